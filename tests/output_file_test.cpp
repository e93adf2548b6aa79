// Opening output files, creating missing directory levels on demand.
#include "output/output_file.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace {

using testing_support::kDirectory;
using testing_support::Sandbox;
using testing_support::snapshot;

bool write_text(const std::string& path, const std::string& text) {
  rozuvi::FileHandle file = rozuvi::open_output_file(path);
  return file && rozuvi::write_output_file(std::move(file), path, text.data(), text.size());
}

TEST(OutputFileTest, CreatesRootAndNameLevelsWhenMissing) {
  Sandbox sandbox;
  const std::string root = sandbox.root.string() + "/new/root";
  ASSERT_TRUE(write_text(root + "/maps/deep/a.lvl", "alpha"));
  ASSERT_TRUE(write_text(root + "/maps/b.lvl", "bravo"));  // its directory exists now
  EXPECT_EQ(snapshot(sandbox.root), (testing_support::Tree{
                                        {"new", kDirectory},
                                        {"new/root", kDirectory},
                                        {"new/root/maps", kDirectory},
                                        {"new/root/maps/b.lvl", "bravo"},
                                        {"new/root/maps/deep", kDirectory},
                                        {"new/root/maps/deep/a.lvl", "alpha"},
                                    }));
}

TEST(OutputFileTest, ExistingDirectoryCannotBeOpenedAsFile) {
  Sandbox sandbox;
  EXPECT_FALSE(rozuvi::open_output_file(sandbox.root.string()));
  EXPECT_FALSE(rozuvi::open_output_file(sandbox.root.string() + "/"));
  EXPECT_EQ(snapshot(sandbox.root), testing_support::Tree{});
}

TEST(OutputFileTest, LevelBlockedByFileFailsButKeepsLevelsMadeOnTheWay) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a/blocker", "file");
  EXPECT_FALSE(rozuvi::open_output_file(sandbox.root.string() + "/a/blocker/b/c"));
  EXPECT_EQ(testing_support::read_file(sandbox.root / "a/blocker"), "file");
}

TEST(OutputFileTest, ExistingFileIsEmptiedAndRewritten) {
  Sandbox sandbox;
  const std::string path = (sandbox.root / "f").string();
  testing_support::write_file(path, "old and longer");
  ASSERT_TRUE(write_text(path, "new"));
  EXPECT_EQ(testing_support::read_file(path), "new");
}

}  // namespace
