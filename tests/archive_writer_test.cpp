// The writer's layout, planned from sizes alone (so the limits near 2 GiB and
// 4 GiB cost nothing to check), and archives it writes, read back by our reader.
#include "create/archive_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "format/archive_reader.h"
#include "os/file_io.h"
#include "support/sandbox.h"

namespace {

using rozuvi::ArchiveLayout;
using rozuvi::LayoutOutcome;
using rozuvi::OnFileFailure;
using rozuvi::SourceFile;
using rozuvi::WriteOutcome;
using testing_support::Sandbox;

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

rozuvi::WriteResult write(const std::filesystem::path& archive,
                          const std::vector<SourceFile>& files, const ArchiveLayout& layout) {
  return rozuvi::write_archive(archive.string(), {}, files, layout, OnFileFailure::stop);
}

std::vector<SourceFile> files_of(const std::vector<std::uint64_t>& sizes) {
  std::vector<SourceFile> files;
  for (const std::uint64_t size : sizes) {
    files.push_back({"\\f" + std::to_string(files.size()), "", size, {}, {}});
  }
  return files;
}

TEST(LayoutTest, DirectoryFirstThenDataAlignedFrom64KiBUnlessAskedNotTo) {
  const auto files = files_of({70000, 5, 65536, 0, 65535});
  ArchiveLayout layout;
  ASSERT_EQ(plan_layout(files, true, layout).outcome, LayoutOutcome::planned);
  EXPECT_EQ(layout.directory_position, 12u);
  const std::uint32_t third = (4096 + 70000 + 5 + 4095) / 4096 * 4096;
  EXPECT_EQ(layout.positions,
            (std::vector<std::uint32_t>{4096, 4096 + 70000, third, third + 65536, third + 65536}));
  EXPECT_EQ(layout.archive_size, third + 65536 + 65535);

  ASSERT_EQ(plan_layout(files, false, layout).outcome, LayoutOutcome::planned);
  const std::uint32_t data = 12 + 5 * 72;
  EXPECT_EQ(layout.positions, (std::vector<std::uint32_t>{data, data + 70000, data + 70005,
                                                          data + 135541, data + 135541}));
  EXPECT_EQ(layout.archive_size, data + 135541 + 65535);

  // The largest file the format holds, aligned behind the directory; an empty
  // file behind it still has a position the reader can take.
  ASSERT_EQ(plan_layout(files_of({k4GiB - 1, 0}), true, layout).outcome, LayoutOutcome::planned);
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
      {"data starting at 2 GiB",
       {k2GiB - 12 - 3 * 72, 1, 1},
       LayoutOutcome::file_beyond_limit,
       1,
       k2GiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ArchiveLayout layout;
    const auto result = plan_layout(files_of(c.sizes), false, layout);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.file, c.file);
    EXPECT_EQ(result.position, c.position);
  }
  std::vector<SourceFile> names = {{std::string(64, 'n'), "", 1, {}, {}}};
  ArchiveLayout layout;
  EXPECT_EQ(plan_layout(names, true, layout).outcome, LayoutOutcome::planned);
  names.push_back({std::string(65, 'n'), "", 1, {}, {}});
  const auto result = plan_layout(names, true, layout);
  EXPECT_EQ(result.outcome, LayoutOutcome::name_too_long);
  EXPECT_EQ(result.file, 1u);
}

// What the format cannot hold is found file by file, in the layout's order,
// so that the rest can be written: a file left out takes no room, and the
// files behind it start where it would have.
TEST(LayoutTest, FilesThatDoNotFitAreFoundOneByOneAndTheRestLaysOut) {
  struct Unfit {
    LayoutOutcome outcome;
    std::size_t file;
    std::uint64_t position;
    bool operator==(const Unfit&) const = default;
  };
  struct Case {
    const char* title;
    std::vector<std::uint64_t> sizes;
    bool align;
    std::vector<Unfit> unfit;
  };
  const std::uint64_t directory4 = 12 + 4 * 72;
  const std::vector<Case> cases = {
      {"everything fits", {k2GiB - 12 - 2 * 72 - 1, 1}, false, {}},
      {"a file of 4 GiB takes no room",
       {k4GiB, k2GiB - directory4 - 2, 1, 1},
       false,
       {{LayoutOutcome::file_too_long, 0, 0}}},
      {"data from 2 GiB on: each file named, an empty file kept",
       {k2GiB - directory4, 5, 0, 7},
       false,
       {{LayoutOutcome::file_beyond_limit, 1, k2GiB},
        {LayoutOutcome::file_beyond_limit, 3, k2GiB}}},
      // Aligned, a file of 64 KiB is pushed to 2 GiB while a small file
      // behind it still starts below.
      {"aligned past the limit, a small file behind it fits",
       {k2GiB - 4096 - 50, 65536, 10, 65536},
       true,
       {{LayoutOutcome::file_beyond_limit, 1, k2GiB},
        {LayoutOutcome::file_beyond_limit, 3, k2GiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto files = files_of(c.sizes);
    std::vector<Unfit> unfit;
    for (const auto& result : rozuvi::files_that_do_not_fit(files, c.align)) {
      unfit.push_back({result.outcome, result.file, result.position});
    }
    EXPECT_EQ(unfit, c.unfit);
    for (auto at = unfit.rbegin(); at != unfit.rend(); ++at) {
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(at->file));
    }
    ArchiveLayout layout;
    EXPECT_EQ(plan_layout(files, c.align, layout).outcome, LayoutOutcome::planned);
  }
  std::vector<SourceFile> names = {{std::string(65, 'n'), "", 1, {}, {}},
                                   {std::string(64, 'n'), "", 1, {}, {}}};
  const auto unfit = rozuvi::files_that_do_not_fit(names, true);
  ASSERT_EQ(unfit.size(), 1u);
  EXPECT_EQ(unfit[0].outcome, LayoutOutcome::name_too_long);
  EXPECT_EQ(unfit[0].file, 0u);
}

struct ReadBack {
  std::uint32_t first_word = 0;
  std::uint32_t directory_position = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // name, data
};

ReadBack read_back(const std::filesystem::path& path) {
  ReadBack back;
  rozuvi::ArchiveFile archive;
  EXPECT_TRUE(rozuvi::open_archive(path.c_str(), archive).ok());
  const std::string bytes = testing_support::read_file(path);
  back.first_word = rozuvi::read_le32(reinterpret_cast<const unsigned char*>(bytes.data()));
  back.directory_position =
      rozuvi::read_le32(reinterpret_cast<const unsigned char*>(bytes.data()) + 8);
  rozuvi::EntryDirectory directory;
  EXPECT_TRUE(load_directory(archive, directory).ok());
  for (std::uint32_t i = 0; i < directory.entry_count; ++i) {
    const auto record = directory_record(directory, i);
    back.entries.emplace_back(record.stored_name,
                              bytes.substr(record.data_position, record.data_length));
  }
  return back;
}

// A file as the walk lists it: its size and identity as it is now.
SourceFile listed(const std::string& stored_name, const std::filesystem::path& path) {
  SourceFile file{stored_name, path.string(), 0, {}, rozuvi::FollowLinks::no};
  rozuvi::FileHandle stream;
  EXPECT_TRUE(rozuvi::open_for_reading(path.c_str(), stream).ok() &&
              rozuvi::regular_file(stream.get(), file.size, file.identity).ok());
  return file;
}

std::vector<SourceFile> write_sources(
    const Sandbox& sandbox, const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<SourceFile> files;
  for (const auto& [name, data] : items) {
    const auto path = sandbox.root / "src" / name.substr(1);
    testing_support::write_file(path, data);
    files.push_back(listed(name, path));
  }
  return files;
}

TEST(WriterTest, ReadsBackAsWritten) {
  Sandbox sandbox;
  const std::vector<std::pair<std::string, std::string>> items = {
      {"\\big", std::string(70000, 'b')}, {"\\empty", ""}, {"\\small", "tiny"}};
  const auto files = write_sources(sandbox, items);
  const auto archive = sandbox.root / "out.krob";

  ArchiveLayout layout;
  ASSERT_EQ(plan_layout(files, true, layout).outcome, LayoutOutcome::planned);
  ASSERT_EQ(write(archive, files, layout).outcome, WriteOutcome::written);
  ReadBack back = read_back(archive);
  EXPECT_EQ(back.first_word, rozuvi::kFirstWord);
  EXPECT_EQ(back.directory_position, 12u);
  EXPECT_EQ(back.entries, items);
  const std::string bytes = testing_support::read_file(archive);
  EXPECT_EQ(bytes.size(), layout.archive_size);
  EXPECT_EQ(bytes.substr(12 + 3 * 72, 4096 - 12 - 3 * 72), std::string(4096 - 12 - 3 * 72, '\0'));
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
  ASSERT_EQ(write(archive, files, layout).outcome, WriteOutcome::written);
  EXPECT_EQ(read_back(archive).entries, items);
}

// A file that went, changed or was swapped for a link since it was listed is
// never copied: stopping, the archive that was there stays and no temporary
// is left; leaving it out, the others are written, its record dropped and
// the bytes it took zero. The link leads to a secret file of the same size,
// as a racer would swap it in.
TEST(WriterTest, FileChangedSinceListedIsNeverCopied) {
  struct Case {
    const char* title;
    std::function<void(const std::filesystem::path& file)> change;
    rozuvi::FollowLinks follow;
    WriteOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"removed", [](const auto& file) { std::filesystem::remove(file); }, rozuvi::FollowLinks::no,
       WriteOutcome::source_unreadable},
      {"grown", [](const auto& file) { testing_support::write_file(file, "bravo!"); },
       rozuvi::FollowLinks::no, WriteOutcome::source_changed},
      {"swapped for a link to a secret",
       [](const auto& file) {
         std::filesystem::remove(file);
         std::filesystem::create_symlink("../secret", file);
       },
       rozuvi::FollowLinks::no, WriteOutcome::source_unreadable},
      {"swapped for another file, links followed",
       [](const auto& file) {
         // Renamed over it, as a racer would: the new file is made while the
         // listed one still holds its inode.
         std::filesystem::copy_file(file.parent_path() / "../secret", file.string() + ".new");
         std::filesystem::rename(file.string() + ".new", file);
       },
       rozuvi::FollowLinks::yes, WriteOutcome::source_changed},
  };
  for (const Case& c : cases) {
    for (const OnFileFailure on_failure : {OnFileFailure::stop, OnFileFailure::leave_out}) {
      SCOPED_TRACE(std::string(c.title) +
                   (on_failure == OnFileFailure::stop ? ", stop" : ", leave out"));
      Sandbox sandbox;
      const auto archive = sandbox.root / "out.krob";
      testing_support::write_file(sandbox.root / "secret", "SECRE");
      auto files = write_sources(sandbox, {{"\\a", "alpha"}, {"\\b", "bravo"}, {"\\c", "c"}});
      files[1].follow = c.follow;
      testing_support::write_file(archive, "old archive");
      ArchiveLayout layout;
      ASSERT_EQ(plan_layout(files, false, layout).outcome, LayoutOutcome::planned);
      c.change(files[1].path);
      const auto result = rozuvi::write_archive(archive.string(), {}, files, layout, on_failure);
      const std::string bytes = testing_support::read_file(archive);
      EXPECT_EQ(bytes.find("SECRE"), std::string::npos);
      std::vector<std::string> left;
      for (const auto& item : std::filesystem::directory_iterator(sandbox.root)) {
        left.push_back(item.path().filename().string());
      }
      EXPECT_EQ(left.size(), 3u) << "a temporary file was left";
      if (on_failure == OnFileFailure::stop) {
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.file, 1u);
        EXPECT_EQ(bytes, "old archive");
        continue;
      }
      ASSERT_EQ(result.outcome, WriteOutcome::written);
      ASSERT_EQ(result.left_out.size(), 1u);
      EXPECT_EQ(result.left_out[0].file, 1u);
      EXPECT_EQ(result.left_out[0].outcome, c.outcome);
      EXPECT_EQ(read_back(archive).entries,
                (std::vector<std::pair<std::string, std::string>>{{"\\a", "alpha"}, {"\\c", "c"}}));
      EXPECT_EQ(bytes.substr(layout.positions[1], 5), std::string(5, '\0'));
    }
  }
}

}  // namespace
