// The output root taken from an archive name, and which stored names may be
// written under a root.
#include "run/output_path.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputPathTest, RootFromArchiveName) {
  const struct {
    const char* archive_name;
    const char* root;
  } cases[] = {
      {"levels.krob", "levels"},
      {"levels.tar.krob", "levels.tar"},  // only the last "." cuts
      {"levels.", "levels"},
      {"levels", "levels"},      // no "." at all: the whole name
      {"./levels", "./levels"},  // the "." is in the directory part
      {"../levels", "../levels"},
      {".\\levels", ".\\levels"},
      {"C:\\games.v2\\levels", "C:\\games.v2\\levels"},
      {"C:\\games.v2\\levels.krob", "C:\\games.v2\\levels"},
      {"dir/.krob", "dir/"},
      {".krob", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rozuvi::root_from_archive_name(c.archive_name), c.root) << c.archive_name;
  }
}

TEST(OutputPathTest, StoredNamesThatStayInside) {
  const struct {
    const char* name;
    bool root_is_empty;
    bool inside;
  } cases[] = {
      {"\\maps\\a.lvl", false, true},
      {"\\maps\\a.lvl", true, false},  // would be absolute
      {"/maps/a.lvl", true, false},
      {"maps\\a.lvl", true, true},
      {"", true, true},
      {"..", false, false},
      {"\\..", false, false},
      {"\\..\\x", false, false},
      {"a/../../x", false, false},
      {"a\\..", false, false},
      {"..a", false, true},  // only a whole component ".." climbs
      {"a..\\b...", false, true},
      {"\\.\\a", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rozuvi::stored_name_stays_inside(c.name, c.root_is_empty), c.inside)
        << c.name << " root empty: " << c.root_is_empty;
  }
}

}  // namespace
