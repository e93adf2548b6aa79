// The writer's layout, planned from sizes alone (so the limits near 2 GiB and
// 4 GiB cost nothing to check), and archives it writes, read back by our reader.
#include "format/archive_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/archive_reader.h"
#include "support/sandbox.h"

namespace {

using rozuvi::ArchiveLayout;
using rozuvi::LayoutOutcome;
using rozuvi::SourceFile;
using rozuvi::WriteOutcome;
using testing_support::Sandbox;

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

std::vector<SourceFile> files_of(const std::vector<std::uint64_t>& sizes) {
  std::vector<SourceFile> files;
  for (const std::uint64_t size : sizes) {
    files.push_back({"\\f" + std::to_string(files.size()), "", size});
  }
  return files;
}

TEST(LayoutTest, DataFirstAlignsFilesOf64KiBOrMoreUnlessAskedNotTo) {
  const auto files = files_of({70000, 5, 65536, 0, 65535});
  ArchiveLayout layout;
  ASSERT_EQ(plan_layout(files, true, layout).outcome, LayoutOutcome::planned);
  EXPECT_FALSE(layout.directory_first);
  const std::uint32_t third = (4096 + 70000 + 5 + 4095) / 4096 * 4096;
  EXPECT_EQ(layout.positions,
            (std::vector<std::uint32_t>{4096, 4096 + 70000, third, third + 65536, third + 65536}));
  EXPECT_EQ(layout.directory_position, third + 65536 + 65535);
  EXPECT_EQ(layout.archive_size, layout.directory_position + 5 * 72);

  ASSERT_EQ(plan_layout(files, false, layout).outcome, LayoutOutcome::planned);
  EXPECT_EQ(layout.positions, (std::vector<std::uint32_t>{12, 70012, 70017, 135553, 135553}));
  EXPECT_EQ(layout.directory_position, 135553 + 65535);
}

TEST(LayoutTest, DirectoryGoesFirstOnlyWhenItWouldStartAt2GiBOrLater) {
  ArchiveLayout layout;
  ASSERT_EQ(plan_layout(files_of({k2GiB - 13}), false, layout).outcome, LayoutOutcome::planned);
  EXPECT_FALSE(layout.directory_first);
  EXPECT_EQ(layout.directory_position, k2GiB - 1);

  ASSERT_EQ(plan_layout(files_of({100, k2GiB}), false, layout).outcome, LayoutOutcome::planned);
  EXPECT_TRUE(layout.directory_first);
  EXPECT_EQ(layout.directory_position, 12u);
  EXPECT_EQ(layout.positions, (std::vector<std::uint32_t>{12 + 2 * 72, 112 + 2 * 72}));
  EXPECT_EQ(layout.archive_size, 112 + 2 * 72 + k2GiB);

  // The largest file the format holds, aligned behind the directory; an empty
  // file behind it still has a position the reader can take.
  ASSERT_EQ(plan_layout(files_of({k4GiB - 1, 0}), true, layout).outcome, LayoutOutcome::planned);
  EXPECT_TRUE(layout.directory_first);
  EXPECT_EQ(layout.positions, (std::vector<std::uint32_t>{4096, 0}));
}

TEST(LayoutTest, WhatTheFormatCannotHoldNamesTheFileAndWhereItWouldStart) {
  struct Case {
    const char* title;
    std::vector<std::uint64_t> sizes;
    LayoutOutcome outcome;
    std::size_t file;
    std::uint64_t position;
  };
  const std::vector<Case> cases = {
      {"a file of 4 GiB", {10, k4GiB}, LayoutOutcome::file_too_long, 1, 0},
      {"data starting at 2 GiB", {k2GiB - 12, 1, 1}, LayoutOutcome::file_beyond_limit, 1, k2GiB},
      // Data first, the entries fit but the directory would start at 2 GiB;
      // directory first, the second entry is pushed past the limit.
      {"directory fits in neither place",
       {k2GiB - 13, 1},
       LayoutOutcome::file_beyond_limit,
       1,
       k2GiB - 1 + 2 * 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ArchiveLayout layout;
    const auto result = plan_layout(files_of(c.sizes), false, layout);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.file, c.file);
    EXPECT_EQ(result.position, c.position);
  }
  std::vector<SourceFile> names = {{std::string(64, 'n'), "", 1}};
  ArchiveLayout layout;
  EXPECT_EQ(plan_layout(names, true, layout).outcome, LayoutOutcome::planned);
  names.push_back({std::string(65, 'n'), "", 1});
  const auto result = plan_layout(names, true, layout);
  EXPECT_EQ(result.outcome, LayoutOutcome::name_too_long);
  EXPECT_EQ(result.file, 1u);
}

struct ReadBack {
  std::uint32_t first_word = 0;
  std::uint32_t directory_position = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // name, data
};

ReadBack read_back(const std::filesystem::path& path) {
  ReadBack back;
  rozuvi::ArchiveFile archive;
  EXPECT_TRUE(rozuvi::open_archive(path.c_str(), archive));
  const std::string bytes = testing_support::read_file(path);
  back.first_word = rozuvi::read_le32(reinterpret_cast<const unsigned char*>(bytes.data()));
  back.directory_position =
      rozuvi::read_le32(reinterpret_cast<const unsigned char*>(bytes.data()) + 8);
  rozuvi::EntryDirectory directory;
  EXPECT_EQ(load_directory(archive, directory), rozuvi::DirectoryOutcome::loaded);
  for (std::uint32_t i = 0; i < directory.entry_count; ++i) {
    const auto record = directory_record(directory, i);
    back.entries.emplace_back(record.stored_name,
                              bytes.substr(record.data_position, record.data_length));
  }
  return back;
}

std::vector<SourceFile> write_sources(
    const Sandbox& sandbox, const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<SourceFile> files;
  for (const auto& [name, data] : items) {
    const auto path = sandbox.root / "src" / name.substr(1);
    testing_support::write_file(path, data);
    files.push_back({name, path.string(), data.size()});
  }
  return files;
}

TEST(WriterTest, BothLayoutsReadBackAsWritten) {
  Sandbox sandbox;
  const std::vector<std::pair<std::string, std::string>> items = {
      {"\\big", std::string(70000, 'b')}, {"\\empty", ""}, {"\\small", "tiny"}};
  const auto files = write_sources(sandbox, items);
  const auto archive = sandbox.root / "out.krob";

  ArchiveLayout layout;
  ASSERT_EQ(plan_layout(files, true, layout).outcome, LayoutOutcome::planned);
  ASSERT_EQ(write_archive(archive.string(), files, layout).outcome, WriteOutcome::written);
  ReadBack back = read_back(archive);
  EXPECT_EQ(back.first_word, rozuvi::kFirstWord);
  EXPECT_EQ(back.directory_position, layout.directory_position);
  EXPECT_EQ(back.entries, items);
  const std::string bytes = testing_support::read_file(archive);
  EXPECT_EQ(bytes.size(), layout.archive_size);
  EXPECT_EQ(bytes.substr(12, 4096 - 12), std::string(4096 - 12, '\0'));

  // The directory-first layout as plan_layout makes it past 2 GiB, here for
  // small files: directory behind the header, then the data.
  layout.directory_first = true;
  layout.directory_position = 12;
  layout.positions = {4096, 4096 + 70000, 4096 + 70000};
  layout.archive_size = 4096 + 70004;
  ASSERT_EQ(write_archive(archive.string(), files, layout).outcome, WriteOutcome::written);
  back = read_back(archive);
  EXPECT_EQ(back.directory_position, 12u);
  EXPECT_EQ(back.entries, items);
  EXPECT_EQ(testing_support::read_file(archive).size(), layout.archive_size);
}

// Where the kernel refuses to copy between the two files (here a source in
// RAM, the archive on the disk), the data goes through memory in pieces;
// a file of several pieces, cut off in the middle of the last, keeps every
// byte in place.
TEST(WriterTest, CopiesThroughMemoryAcrossFileSystems) {
  Sandbox disk;
  Sandbox ram{testing_support::kOtherFileSystem};
  ASSERT_FALSE(testing_support::same_file_system(disk.root, ram.root));
  std::string large((5 << 19) + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  const std::vector<std::pair<std::string, std::string>> items = {{"\\large", large},
                                                                  {"\\small", "tiny"}};
  const auto files = write_sources(ram, items);
  const auto archive = disk.root / "out.krob";
  ArchiveLayout layout;
  ASSERT_EQ(plan_layout(files, true, layout).outcome, LayoutOutcome::planned);
  ASSERT_EQ(write_archive(archive.string(), files, layout).outcome, WriteOutcome::written);
  EXPECT_EQ(read_back(archive).entries, items);
}

// A file that went or changed since it was listed fails the write; the
// archive that was there stays, and no temporary file is left.
TEST(WriterTest, FailureKeepsTheOldArchiveAndRemovesTheTemporary) {
  Sandbox sandbox;
  const auto archive = sandbox.root / "out.krob";
  for (const WriteOutcome expected :
       {WriteOutcome::source_unreadable, WriteOutcome::source_changed}) {
    auto files = write_sources(sandbox, {{"\\a", "alpha"}, {"\\b", "bravo"}});
    testing_support::write_file(archive, "old archive");
    ArchiveLayout layout;
    ASSERT_EQ(plan_layout(files, true, layout).outcome, LayoutOutcome::planned);
    if (expected == WriteOutcome::source_unreadable) {
      std::filesystem::remove(files[1].path);
    } else {
      testing_support::write_file(files[1].path, "bravo!");
    }
    const auto result = write_archive(archive.string(), files, layout);
    EXPECT_EQ(result.outcome, expected);
    EXPECT_EQ(result.file, 1u);
    EXPECT_EQ(testing_support::read_file(archive), "old archive");
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(sandbox.root)) {
      left.push_back(item.path().filename().string());
    }
    EXPECT_EQ(left.size(), 2u) << "a temporary file was left";
  }
}

}  // namespace
