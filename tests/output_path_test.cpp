// The output root taken from an archive name, and which stored names may be
// written under a root.
#include "output/output_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    const char* root;
    const char* name;
    bool inside;
  } cases[] = {
      {"out", "\\maps\\a.lvl", true},
      {"", "\\maps\\a.lvl", false},  // would be absolute
      {"", "/maps/a.lvl", false},
      {"", "maps\\a.lvl", true},
      {"", "", true},
      {"out", "..", false},
      {"out", "\\..", false},
      {"out", "\\..\\x", false},
      {"out", "a/../../x", false},
      {"out", "a\\..", false},
      {"out", "..a", true},  // only a whole component ".." climbs
      {"out", "a..\\b...", true},
      {"out", "\\.\\a", true},
      // The name's first component completes the root's last one.
      {".", ".\\x", false},
      {"out/.", ".\\x", false},
      {"out/.", ".", false},
      {"out.", ".\\x", true},  // "out..": a plain name
      {"..", "\\x", true},     // the root the user chose may climb
      {"../", "x", true},
  };
  for (const auto& c : cases) {
    const std::string output_path = std::string(c.root) + c.name;
    EXPECT_EQ(rozuvi::stored_name_stays_inside(output_path, std::strlen(c.root)), c.inside)
        << "root " << c.root << " name " << c.name;
  }
}

}  // namespace
