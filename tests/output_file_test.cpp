// Opening output files, creating missing directory levels on demand.
#include "output/output_file.h"

#include "format/archive_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/sandbox.h"

namespace {

using testing_support::kDirectory;
using testing_support::Sandbox;
using testing_support::snapshot;

bool write_text(const std::string& path, const std::string& text) {
  rozuvi::OutputFile file;
  return rozuvi::open_output_file(path, rozuvi::FileIdentity(), file) &&
         rozuvi::write_all(file.stream.get(), text.data(), text.size()) &&
         rozuvi::close_output_file(file, path);
}

bool open_only(const std::string& path) {
  rozuvi::OutputFile file;
  return rozuvi::open_output_file(path, rozuvi::FileIdentity(), file);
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
  EXPECT_EQ(open_only(sandbox.root.string()), false);
  EXPECT_EQ(open_only(sandbox.root.string() + "/"), false);
  EXPECT_EQ(snapshot(sandbox.root), testing_support::Tree{});
}

TEST(OutputFileTest, LevelBlockedByFileFailsButKeepsLevelsMadeOnTheWay) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a/blocker", "file");
  EXPECT_EQ(open_only(sandbox.root.string() + "/a/blocker/b/c"), false);
  EXPECT_EQ(testing_support::read_file(sandbox.root / "a/blocker"), "file");
}

TEST(OutputFileTest, ExistingFileIsReplacedWhole) {
  Sandbox sandbox;
  const std::string path = (sandbox.root / "f").string();
  testing_support::write_file(path, "old and longer");
  ASSERT_TRUE(write_text(path, "new"));
  EXPECT_EQ(snapshot(sandbox.root), (testing_support::Tree{{"f", "new"}}));
}

// A new name is written directly; an existing file is not touched until its
// replacement, a hidden temporary beside it, is complete. Discarding either
// leaves the directory as it was.
TEST(OutputFileTest, ReplacementGoesToATemporaryUntilClosed) {
  Sandbox sandbox;
  const std::string root = sandbox.root.string();
  testing_support::write_file(sandbox.root / "kept", "kept bytes");

  rozuvi::OutputFile created;
  ASSERT_TRUE(rozuvi::open_output_file(root + "/new", rozuvi::FileIdentity(), created));
  EXPECT_EQ(created.temporary, "");
  rozuvi::OutputFile replacing;
  ASSERT_TRUE(rozuvi::open_output_file(root + "/kept", rozuvi::FileIdentity(), replacing));
  ASSERT_TRUE(rozuvi::write_all(replacing.stream.get(), "data", 4));
  EXPECT_TRUE(replacing.temporary.starts_with(root + "/.rozuvi-")) << replacing.temporary;
  EXPECT_EQ(snapshot(sandbox.root),
            (testing_support::Tree{{"new", ""},
                                   {"kept", "kept bytes"},
                                   {replacing.temporary.substr(root.size() + 1), "data"}}));

  rozuvi::discard_output_file(created, root + "/new");
  rozuvi::discard_output_file(replacing, root + "/kept");
  EXPECT_EQ(snapshot(sandbox.root), (testing_support::Tree{{"kept", "kept bytes"}}));
}

// The file that must be kept (the archive) is refused under another name and
// through a link, and stays as it was.
TEST(OutputFileTest, KeptFileIsRefusedUnderAnyName) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "archive", "archive");
  std::filesystem::create_hard_link(sandbox.root / "archive", sandbox.root / "hard");
  std::filesystem::create_symlink("archive", sandbox.root / "soft");
  rozuvi::ArchiveFile archive;
  ASSERT_TRUE(rozuvi::open_archive((sandbox.root / "archive").c_str(), archive));
  for (const char* name : {"archive", "hard", "soft"}) {
    SCOPED_TRACE(name);
    rozuvi::OutputFile file;
    EXPECT_FALSE(rozuvi::open_output_file((sandbox.root / name).string(), archive.identity, file));
  }
  EXPECT_EQ(
      snapshot(sandbox.root),
      (testing_support::Tree{{"archive", "archive"}, {"hard", "archive"}, {"soft", "<link>"}}));
}

// Only as a new file: missing levels are made, and whatever stands under
// the name is left alone and reported as there.
TEST(OutputFileTest, NewFileOnlyLeavesWhatIsThere) {
  Sandbox sandbox;
  const std::string root = sandbox.root.string();
  testing_support::write_file(sandbox.root / "file", "file");
  std::filesystem::create_symlink("nowhere", sandbox.root / "link");
  std::filesystem::create_directory(sandbox.root / "dir");
  for (const char* name : {"file", "link", "dir"}) {
    SCOPED_TRACE(name);
    rozuvi::OutputFile file;
    EXPECT_EQ(rozuvi::open_new_output_file(root + "/" + name, file), rozuvi::NewFile::exists);
    EXPECT_FALSE(file.stream);
  }
  rozuvi::OutputFile file;
  ASSERT_EQ(rozuvi::open_new_output_file(root + "/new/level/f", file), rozuvi::NewFile::created);
  ASSERT_TRUE(rozuvi::write_all(file.stream.get(), "new", 3));
  ASSERT_TRUE(rozuvi::close_output_file(file, root + "/new/level/f"));
  EXPECT_EQ(snapshot(sandbox.root), (testing_support::Tree{{"file", "file"},
                                                           {"link", "<link>"},
                                                           {"dir", kDirectory},
                                                           {"new", kDirectory},
                                                           {"new/level", kDirectory},
                                                           {"new/level/f", "new"}}));
}

// A close that fails leaves errno as the failed step set it, not as the
// removal after it did: here the temporary is made a directory behind the
// open stream, so the rename fails (ENOTDIR) and so does the removal (EISDIR).
TEST(OutputFileTest, FailedCloseKeepsTheReason) {
  Sandbox sandbox;
  const std::string path = (sandbox.root / "f").string();
  testing_support::write_file(path, "old");
  rozuvi::OutputFile file;
  ASSERT_TRUE(rozuvi::open_output_file(path, rozuvi::FileIdentity(), file));
  ASSERT_FALSE(file.temporary.empty());
  ASSERT_TRUE(std::filesystem::remove(file.temporary));
  ASSERT_TRUE(std::filesystem::create_directory(file.temporary));
  errno = 0;
  EXPECT_FALSE(rozuvi::close_output_file(file, path));
  EXPECT_EQ(errno, ENOTDIR) << std::strerror(errno);
  EXPECT_EQ(testing_support::read_file(path), "old");
}

}  // namespace
