// Shell-style patterns over stored names, as `krob extract` selects records,
// and names as a user types them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rozuvi {

// True when `pattern` matches the whole of `stored_name`, or names one of its
// directory levels. Leading separators are left out of both, and so are
// leading "./" levels and trailing separators of the pattern; '/' and '\'
// stand for the same separator in each, so "maps/*.lvl" and "./maps/a.lvl"
// match "\maps\a.lvl". A pattern with no '*', '?' or '[' also matches every
// name below the level it names: "maps" and "maps/" match "\maps\a.lvl".
// In the pattern:
//   *       any run of characters within one level (no separator)
//   ?       one character other than a separator
//   [...]   one character of the set, other than a separator: single
//           characters and ranges such as a-z; [!...] or [^...] for one
//           not in the set; a ']' right after the opening (or after ! or ^)
//           belongs to the set; a '[' with no closing ']' is a plain '['
//   **      any run of characters, separators included; followed by a
//           separator ("**/") it stands for any number of whole levels,
//           none included, so "**/a.lvl" matches "a.lvl" and "x/y/a.lvl"
// Every other character matches itself. There is no escape character, as
// '\' is a separator: "[*]" matches a '*'.
bool pattern_matches(std::string_view pattern, std::string_view stored_name);

// True when `pattern` holds a separator before its trailing ones, and so is
// matched from the top level: "maps/a.lvl",
// "/a.lvl" and "./a.lvl" are, "a.lvl" and "node_modules/" are not.
bool anchored(std::string_view pattern);

// An --exclude pattern, as tar, rsync and git take one: an anchored pattern
// as pattern_matches takes it; any other against each level and all below
// it too, so that "*.o" matches "\src\main.o" and "node_modules" matches
// "\a\node_modules\x.js" as "**/*.o" and "**/node_modules" would.
bool exclude_matches(std::string_view pattern, std::string_view stored_name);

// True when one of the --exclude `patterns` matches `stored_name`.
bool matches_any(const std::vector<std::string>& patterns, std::string_view stored_name);

// True when one of the --exclude `patterns` leaves `stored_name` out of what
// is packed (see exclude_matches): a file when a pattern matches it, a
// directory (and so all below it) only when a pattern without wildcards does.
bool excluded_by(const std::vector<std::string>& patterns, std::string_view stored_name,
                 bool is_directory);

// True when `typed` is `stored_name` as a user types it: '/' or '\' for each
// separator, and leading separators and "./" levels left out of both.
bool typed_name_matches(std::string_view typed, std::string_view stored_name);

}  // namespace rozuvi
