// Shell-style patterns over stored names, as `krob extract` selects records.
#pragma once

#include <string_view>

namespace krob_cli {

// True when `pattern` matches the whole of `stored_name`. Leading separators
// are left out of both, and '/' and '\' stand for the same separator in
// each, so "maps/*.lvl" matches "\maps\a.lvl". In the pattern:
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

}  // namespace krob_cli
