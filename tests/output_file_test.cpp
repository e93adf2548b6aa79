// Opening output files, creating missing directory levels on demand.
#include "output/output_file.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace {

using testing_support::kDirectory;
using testing_support::Sandbox;
using testing_support::snapshot;

using rozuvi::OpenedOutput;

bool write_text(const std::string& path, const std::string& text) {
  rozuvi::FileHandle file;
  const OpenedOutput opened = rozuvi::open_output_file(path, file);
  return opened != OpenedOutput::failed &&
         rozuvi::write_all(file.get(), text.data(), text.size()) &&
         rozuvi::close_output_file(std::move(file), path, text.size(),
                                   opened == OpenedOutput::existing);
}

OpenedOutput open_only(const std::string& path) {
  rozuvi::FileHandle file;
  return rozuvi::open_output_file(path, file);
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
  EXPECT_EQ(open_only(sandbox.root.string()), OpenedOutput::failed);
  EXPECT_EQ(open_only(sandbox.root.string() + "/"), OpenedOutput::failed);
  EXPECT_EQ(snapshot(sandbox.root), testing_support::Tree{});
}

TEST(OutputFileTest, LevelBlockedByFileFailsButKeepsLevelsMadeOnTheWay) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a/blocker", "file");
  EXPECT_EQ(open_only(sandbox.root.string() + "/a/blocker/b/c"), OpenedOutput::failed);
  EXPECT_EQ(testing_support::read_file(sandbox.root / "a/blocker"), "file");
}

TEST(OutputFileTest, ExistingFileIsEmptiedAndRewritten) {
  Sandbox sandbox;
  const std::string path = (sandbox.root / "f").string();
  testing_support::write_file(path, "old and longer");
  ASSERT_TRUE(write_text(path, "new"));
  EXPECT_EQ(testing_support::read_file(path), "new");
}

// A new name is created; an existing file, or the target of a link even when
// it is missing, is opened without losing a byte until the data is in.
TEST(OutputFileTest, NewNamesAreCreatedExistingFilesOpenedUntouched) {
  Sandbox sandbox;
  const std::string root = sandbox.root.string();
  testing_support::write_file(sandbox.root / "kept", "kept bytes");
  std::filesystem::create_symlink("target", sandbox.root / "link");

  EXPECT_EQ(open_only(root + "/new"), OpenedOutput::created);
  EXPECT_EQ(open_only(root + "/kept"), OpenedOutput::existing);
  EXPECT_EQ(open_only(root + "/link"), OpenedOutput::existing);
  EXPECT_EQ(testing_support::read_file(sandbox.root / "new"), "");
  EXPECT_EQ(testing_support::read_file(sandbox.root / "kept"), "kept bytes");
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.root / "link"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.root / "target"));
}

}  // namespace
