// The system calls `krob create` packs through: each failure comes back with
// the errno of the call that failed, and what succeeds fills its out-parameters.
#include "os/source_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using rozuvi::Fault;
using rozuvi::FollowLinks;
using rozuvi::Outcome;
using testing_support::Sandbox;

void expect_failure(const Outcome& outcome, int error) {
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error, error) << std::strerror(outcome.error);
  EXPECT_EQ(outcome.fault, Fault::system);
}

// Each path is opened both as a directory and as a file; in the table, 0 means the open succeeds.
TEST(SourceFilesTest, OpeningSaysWhyAPathIsNoDirectoryOrFile) {
  Sandbox box;
  testing_support::write_file(box.root / "file", "bytes");
  fs::create_directory(box.root / "dir");
  struct Case {
    const char* name;
    int directory_error;  // from open_source_directory
    int file_error;       // from open_source_file
  };
  // A file named as a directory must fail with ENOTDIR: the walk then opens
  // it as a file instead.
  const Case cases[] = {
      {"missing", ENOENT, ENOENT},
      {"file", ENOTDIR, 0},
      {"file/below", ENOTDIR, ENOTDIR},
      {"dir", 0, 0},
  };
  // "file/below" passes through a regular file, so both opens give ENOTDIR. "dir" opens as a file
  // too, since its file error is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (box.root / c.name).string();
    rozuvi::SourceDirectory dir;
    rozuvi::FileIdentity identity;
    const Outcome opened = rozuvi::open_source_directory(path, FollowLinks::yes, dir, identity);
    if (c.directory_error == 0) {
      EXPECT_TRUE(opened.ok());
      // A successful directory open leaves a usable descriptor.
      EXPECT_GE(dir.handle.fd, 0);
    } else {
      expect_failure(opened, c.directory_error);
    }
    rozuvi::FileHandle file;
    const Outcome file_opened = rozuvi::open_source_file(path, FollowLinks::yes, file);
    if (c.file_error == 0) {
      EXPECT_TRUE(file_opened.ok());
      EXPECT_TRUE(file);
    } else {
      expect_failure(file_opened, c.file_error);
      // A failed open leaves the handle empty, so a caller can test the handle alone.
      EXPECT_FALSE(file);
    }
  }
}

TEST(SourceFilesTest, ListingAndFollowingInsideAnOpenDirectory) {
  Sandbox box;
  fs::create_directory(box.root / "dir");
  testing_support::write_file(box.root / "dir" / "a", "a");
  fs::create_directory_symlink("..", box.root / "dir" / "up");
  rozuvi::SourceDirectory dir;
  rozuvi::FileIdentity identity;
  ASSERT_TRUE(
      rozuvi::open_source_directory((box.root / "dir").string(), FollowLinks::no, dir, identity)
          .ok());

  std::vector<rozuvi::SourceEntry> entries;
  ASSERT_TRUE(rozuvi::list_source_directory(dir, entries).ok());
  // Two entries, "a" and "up", so "." and ".." are not listed.
  ASSERT_EQ(entries.size(), 2u);
  // Listing order is not fixed; sorting by name puts "a" before "up".
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(entries[0].kind, rozuvi::SourceKind::regular);
  // The listing reports the link itself and does not follow it.
  EXPECT_EQ(entries[1].kind, rozuvi::SourceKind::link);

  rozuvi::SourceKind kind = rozuvi::SourceKind::other;
  // Following "up" reaches "..", which is a directory.
  EXPECT_TRUE(rozuvi::followed_kind_at(dir, "up", kind).ok());
  EXPECT_EQ(kind, rozuvi::SourceKind::directory);
  expect_failure(rozuvi::followed_kind_at(dir, "gone", kind), ENOENT);

  rozuvi::SourceDirectory below;
  // With FollowLinks::no, the link is refused with ENOTDIR, not opened.
  expect_failure(rozuvi::open_source_directory_at(dir, "up", FollowLinks::no, below, identity),
                 ENOTDIR);
  EXPECT_TRUE(rozuvi::open_source_directory_at(dir, "up", FollowLinks::yes, below, identity).ok());
  rozuvi::FileHandle file;
  expect_failure(rozuvi::open_source_file_at(dir, "gone", FollowLinks::no, file), ENOENT);
  EXPECT_TRUE(rozuvi::open_source_file_at(dir, "a", FollowLinks::no, file).ok());
}

TEST(SourceFilesTest, ArchiveIsExaminedWrittenAndPublishedOrSaysWhyNot) {
  Sandbox box;
  const std::string archive = (box.root / "out.krob").string();
  rozuvi::ArchiveReplaced replaced;
  // A missing archive path is not a failure; it only clears exists.
  ASSERT_TRUE(rozuvi::examine_archive(archive, replaced).ok());  // nothing there is no failure
  EXPECT_FALSE(replaced.exists);

  rozuvi::ArchiveOutput output;
  // The parent is missing, so nothing can be made and the output stays empty.
  expect_failure(
      rozuvi::create_archive_output((box.root / "missing" / "a.krob").string(), replaced, output),
      ENOENT);
  EXPECT_FALSE(output.file);

  ASSERT_TRUE(rozuvi::create_archive_output(archive, replaced, output).ok());
  ASSERT_GE(std::fputs("new", output.file.get()), 0);
  // The bytes are flushed so the snapshot after publishing sees them.
  ASSERT_EQ(std::fflush(output.file.get()), 0);
  ASSERT_TRUE(rozuvi::publish_archive_output(output, archive).ok());
  // Only the published name remains, so the output left nothing else in the directory.
  EXPECT_EQ(testing_support::snapshot(box.root), (testing_support::Tree{{"out.krob", "new"}}));

  ASSERT_TRUE(rozuvi::examine_archive(archive, replaced).ok());
  EXPECT_TRUE(replaced.exists);
  EXPECT_EQ(replaced.kind, rozuvi::SourceKind::regular);
  // The archive is now a regular file, so a path below it gives ENOTDIR.
  expect_failure(rozuvi::examine_archive(archive + "/x", replaced), ENOTDIR);

  // Publishing where no name can be given leaves nothing behind.
  ASSERT_TRUE(rozuvi::create_archive_output(archive, replaced, output).ok());
  // The output is ready, but its name cannot be given. The unchanged tree shows the failed publish
  // removed it.
  expect_failure(rozuvi::publish_archive_output(output, (box.root / "missing" / "a.krob").string()),
                 ENOENT);
  EXPECT_EQ(testing_support::snapshot(box.root), (testing_support::Tree{{"out.krob", "new"}}));
}

TEST(SourceFilesTest, ScratchFileIsNamelessOrSaysWhyNot) {
  Sandbox box;
  rozuvi::FileHandle file;
  // A missing directory gives ENOENT.
  expect_failure(rozuvi::create_scratch_file((box.root / "missing").string(), file), ENOENT);
  ASSERT_TRUE(rozuvi::create_scratch_file(box.root.string(), file).ok());
  ASSERT_TRUE(file);
  // Even with the handle open, the directory lists nothing: the file has no name.
  EXPECT_TRUE(testing_support::snapshot(box.root).empty());
}

}  // namespace
