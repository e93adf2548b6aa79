// Reaching an entry's directory: the user's directory as named, the levels
// below it each from the level above, links followed only while they stay
// beneath; and where an output path splits into those parts.
#include "output/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;

TEST(OutputPathSplitTest, BaseLevelsAndLeaf) {
  struct Case {
    const char* path;
    std::size_t root_end;
    const char* base;
    const char* levels;
    const char* leaf;
  };
  const Case cases[] = {
      {"out/maps/deep/a.lvl", 3, "out", "maps/deep", "a.lvl"},
      {"out/a", 3, "out", "", "a"},
      {"out/a", 4, "out", "", "a"},               // root "out/" and name "a"
      {"levels/a", 3, "", "levels", "a"},         // root "lev", name "els/a"
      {"levelsa.lvl", 6, "", "", "levelsa.lvl"},  // no separator at all
      {"out", 3, "", "", "out"},                  // empty name
      {"out/a/", 3, "out", "a", ""},              // a name that names a directory
      {"/x", 1, "/", "", "x"},
      {"t///b", 1, "t", "", "b"},  // empty levels are no levels
      {"t//a/b", 1, "t", "a", "b"},
      {"a/b/c/d", 2, "a", "b/c", "d"},  // root "a/", name "b/c/d"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const rozuvi::OutputPlace place = rozuvi::split_output_path(c.path, c.root_end);
    EXPECT_EQ(place.base, c.base);
    EXPECT_EQ(place.levels, c.levels);
    EXPECT_EQ(place.leaf, c.leaf);
  }
}

// Opens the directory of `levels` below `base`, as an entry would.
int open_levels(const std::string& base, const std::string& levels) {
  rozuvi::DirectoryCache cache;
  rozuvi::OutputPlace place;
  place.base = base;
  place.levels = levels;
  place.leaf = "f";
  return rozuvi::open_entry_directory(cache, place).error;
}

TEST(EntryDirectoryTest, LinksAmongTheLevelsAreFollowedOnlyBeneathTheBase) {
  Sandbox sandbox;
  const auto out = sandbox.root / "out";
  std::filesystem::create_directories(out / "real");
  std::filesystem::create_directories(sandbox.root / "outside");
  std::filesystem::create_symlink("real", out / "inside");
  std::filesystem::create_symlink("../outside", out / "up");
  std::filesystem::create_symlink(sandbox.root / "outside", out / "absolute");
  testing_support::write_file(out / "file", "x");

  EXPECT_EQ(open_levels(out, "new/deep"), 0);  // made, level by level
  EXPECT_TRUE(std::filesystem::is_directory(out / "new/deep"));
  EXPECT_EQ(open_levels(out, "inside/sub"), 0);  // made through the link, inside
  EXPECT_TRUE(std::filesystem::is_directory(out / "real/sub"));
  EXPECT_EQ(open_levels(out, "up/sub"), EXDEV);
  EXPECT_EQ(open_levels(out, "absolute/sub"), EXDEV);
  EXPECT_EQ(open_levels(out, "file/sub"), ENOTDIR);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.root / "outside"));
  // The user's own directory may be a link to anywhere.
  std::filesystem::create_symlink(sandbox.root / "outside", sandbox.root / "mine");
  EXPECT_EQ(open_levels(sandbox.root / "mine", "sub"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.root / "outside/sub"));
}

// The error is that of the call that failed: the mkdir's, not the open's
// ENOENT that came before it.
TEST(EntryDirectoryTest, ReasonIsTheFailedCallsOwn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a part as another user";
  }
  Sandbox sandbox;
  const auto locked = sandbox.root / "locked";
  std::filesystem::create_directories(locked);
  std::filesystem::permissions(sandbox.root, std::filesystem::perms::all);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::others_exec |
                                           std::filesystem::perms::others_read);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(100);
    }
    _exit(open_levels(locked.string(), "mod/deep"));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EACCES);
}

}  // namespace
