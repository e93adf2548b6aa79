// The patterns `krob extract` selects records with, as a table of cases.
#include "output/name_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PatternCase {
  const char* pattern;
  std::string name;
  bool matches;
};

TEST(NamePatternTest, Table) {
  const PatternCase cases[] = {
      // The whole name, either separator, leading separators left out of both.
      {"maps/a.lvl", "\\maps\\a.lvl", true},
      {"maps/a.lvl", "maps\\a.lvl", true},
      {"maps\\a.lvl", "\\maps/a.lvl", true},
      {"/maps/a.lvl", "\\\\maps\\a.lvl", true},
      {"maps/a.lvl", "\\maps\\a.lvl2", false},
      {"maps/a", "\\maps\\a.lvl", false},
      {"a.lvl", "\\maps\\a.lvl", false},
      {"Maps/a.lvl", "\\maps\\a.lvl", false},  // case counts
      // A pattern without wildcards that names a directory level matches all
      // below it; a trailing separator says the same; a leading "./" is left out.
      {"maps", "\\maps\\a.lvl", true},
      {"maps", "\\maps\\sub\\a.lvl", true},
      {"maps/", "\\maps\\a.lvl", true},
      {"maps\\\\", "\\maps", true},
      {"maps/sub", "\\maps\\sub\\a.lvl", true},
      {"maps", "\\mapsx\\a.lvl", false},
      {"maps/a", "\\maps\\a.lvl", false},
      {"ma?s", "\\maps\\a.lvl", false},  // with a wildcard: the whole name only
      {"maps/*", "\\maps\\sub\\a.lvl", false},
      {"./maps/a.lvl", "\\maps\\a.lvl", true},
      {".\\./maps", "\\maps\\a.lvl", true},
      {"./*.txt", "\\top.txt", true},
      {"../maps", "\\maps\\a.lvl", false},
      {".maps", "\\maps\\a.lvl", false},
      // '*' and '?' stay within a level.
      {"maps/*.lvl", "\\maps\\a.lvl", true},
      {"maps/*.lvl", "\\maps\\.lvl", true},
      {"maps/*.lvl", "\\maps\\sub\\a.lvl", false},
      {"*", "\\top.txt", true},
      {"*", "\\maps\\a.lvl", false},
      {"*/*", "\\maps\\a.lvl", true},
      {"m*s/a*", "\\maps\\a.lvl", true},
      {"maps/?.lvl", "\\maps\\a.lvl", true},
      {"maps/?.lvl", "\\maps\\ab.lvl", false},
      {"maps?a.lvl", "\\maps\\a.lvl", false},
      {"*a*a*a*a*a*a*a*b", std::string(60, 'a'), false},
      {"*a*a*a*a*a*a*a*b", std::string(60, 'a') + "b", true},
      // '**' crosses levels; "**/" is any number of whole levels, none included.
      {"**", "\\maps\\sub\\a.lvl", true},
      {"maps/**", "\\maps\\sub\\a.lvl", true},
      {"maps/**", "\\maps", false},
      {"**.lvl", "\\maps\\sub\\a.lvl", true},
      {"**/a.lvl", "\\a.lvl", true},
      {"**/a.lvl", "\\maps\\sub\\a.lvl", true},
      {"**/a.lvl", "\\maps\\ba.lvl", false},
      {"maps/**/a.lvl", "\\maps\\a.lvl", true},
      {"maps/**/a.lvl", "\\maps\\x\\y\\a.lvl", true},
      {"maps/**/a.lvl", "\\mapsx\\a.lvl", false},
      // Sets: characters, ranges, negation, ']' first, never a separator.
      {"maps/[ab].lvl", "\\maps\\b.lvl", true},
      {"maps/[ab].lvl", "\\maps\\c.lvl", false},
      {"maps/[a-c].lvl", "\\maps\\c.lvl", true},
      {"maps/[!a-c].lvl", "\\maps\\c.lvl", false},
      {"maps/[^a-c].lvl", "\\maps\\d.lvl", true},
      {"maps/[]x].lvl", "\\maps\\].lvl", true},
      {"maps/[a-].lvl", "\\maps\\-.lvl", true},
      {"maps[!x]a.lvl", "\\maps\\a.lvl", false},
      {"[*]", "\\*", true},
      {"[*]", "\\a", false},
      {"a[b", "\\a[b", true},  // no closing ']': a plain '['
      {"[", "\\[", true},
      // Empty names and patterns.
      {"", "", true},
      {"", "\\", true},
      {"", "\\a", false},
      {"*", "", true},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(rozuvi::pattern_matches(c.pattern, c.name), c.matches)
        << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"";
  }
}

// --exclude patterns: without a separator at any depth, a plain one taking
// all below the level it names; with one, from the top level as above.
TEST(NamePatternTest, ExcludePatterns) {
  const PatternCase cases[] = {
      {"*.o", "\\src\\main.o", true},
      {"*.o", "\\main.o", true},
      {"*.o", "\\a\\b\\c.o", true},
      {"*.o", "\\src\\main.c", false},
      {"*.o", "\\x.o\\main.c", false},  // a wildcard takes whole names only
      {"node_modules", "\\a\\node_modules\\x.js", true},
      {"node_modules", "\\a\\node_modules", true},
      {"node_modules/", "\\a\\node_modules\\x.js", true},
      {"node_modules", "\\a\\my_node_modules\\x.js", false},
      {"node_modules", "\\a\\node_modules2", false},
      {"?.lvl", "maps/a.lvl", true},
      // A separator anchors the pattern at the top level.
      {"maps/*.lvl", "\\maps\\a.lvl", true},
      {"maps/*.lvl", "\\old\\maps\\a.lvl", false},
      {"/a.lvl", "\\maps\\a.lvl", false},
      {"./a.lvl", "\\maps\\a.lvl", false},
      {"./a.lvl", "\\a.lvl", true},
      {"**/b", "\\a\\b", true},
      // What follows a trailing separator is no level of its own.
      {"", "\\a\\", false},
      {"*", "\\a\\", false},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(rozuvi::exclude_matches(c.pattern, c.name), c.matches)
        << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"";
  }
}

// Names as a user types them for `krob cat`: either separator, leading
// separators and "./" left out, nothing else loosened.
TEST(NamePatternTest, TypedNames) {
  const PatternCase cases[] = {
      {"maps/a.lvl", "\\maps\\a.lvl", true},   {"maps\\a.lvl", "\\maps\\a.lvl", true},
      {"./maps/a.lvl", "\\maps\\a.lvl", true}, {"\\maps/a.lvl", "maps\\a.lvl", true},
      {"maps", "\\maps\\a.lvl", false},        {"maps/*.lvl", "\\maps\\a.lvl", false},
      {"Maps/a.lvl", "\\maps\\a.lvl", false},  {"maps/a.lvl/", "\\maps\\a.lvl", false},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(rozuvi::typed_name_matches(c.pattern, c.name), c.matches)
        << "typed \"" << c.pattern << "\", name \"" << c.name << "\"";
  }
}

}  // namespace
