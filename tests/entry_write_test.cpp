// Writing one entry's data to its output file (copy_entry_data, which every
// extraction runs): copied inside the kernel when archive and output share a
// file system, through one bounded buffer, piece by piece, when the kernel
// refuses the pair (archive in RAM, output on the disk) or has refused it
// before.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "output/entry_copy.h"
#include "support/sandbox.h"

namespace {

using rozuvi::ArchiveFile;
using rozuvi::CopyOutcome;
using rozuvi::DataResult;
using rozuvi::DirectoryRecord;
using rozuvi::EntryOutcome;
using rozuvi::kCopyPieceSize;
using testing_support::kOtherFileSystem;
using testing_support::read_file;
using testing_support::Sandbox;

// Bytes that differ from position to position, so an offset error shows.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

struct Placement {
  const char* name;
  bool same_file_system;  // archive beside the output on the disk, or in RAM
  bool kernel_refused;    // the kernel refused an earlier entry's copy: pieces at once
};

const Placement kPlacements[] = {{"same file system", true, false},
                                 {"archive in RAM", false, false},
                                 {"same file system, kernel refused before", true, true}};

// An archive file holding `bytes`, opened as the run opens it, and an output
// file on the disk.
struct Files {
  explicit Files(const Placement& placement, const std::string& bytes)
      : archive_dir(placement.same_file_system ? disk.root : ram.root),
        kernel_refused(placement.kernel_refused) {
    if (testing_support::same_file_system(ram.root, disk.root)) {
      ADD_FAILURE() << kOtherFileSystem << " is not on another file system than " << disk.root;
    }
    testing_support::write_file(archive_dir / "a.krob", bytes);
    EXPECT_TRUE(rozuvi::open_archive((archive_dir / "a.krob").c_str(), archive).ok());
    out.reset(std::fopen((disk.root / "out").c_str(), "wb"));
  }
  Sandbox disk;
  Sandbox ram{kOtherFileSystem};
  std::filesystem::path archive_dir;
  ArchiveFile archive;
  rozuvi::FileHandle out;
  bool kernel_refused = false;
  DataResult copy(const DirectoryRecord& record) {
    return rozuvi::copy_entry_data(archive, record, rozuvi::write_target(out.get()), nullptr,
                                   &kernel_refused);
  }
  std::string output() {
    out.reset();
    return read_file(disk.root / "out");
  }
};

TEST(EntryWriteTest, KernelCopiesOnOneFileSystemAndRefusesAcross) {
  const std::string bytes = pattern_bytes(3 << 20);
  for (const Placement& placement : {kPlacements[0], kPlacements[1]}) {
    SCOPED_TRACE(placement.name);
    Files files(placement, bytes);
    const rozuvi::KernelCopy copy = rozuvi::copy_in_kernel_to(
        files.archive.stream.get(), 1000, (2 << 20) + 3, rozuvi::write_target(files.out.get()));
    EXPECT_EQ(copy.error, 0);
    if (placement.same_file_system) {
      EXPECT_EQ(copy.outcome, CopyOutcome::copied);
      EXPECT_EQ(files.output(), bytes.substr(1000, (2 << 20) + 3));
    } else {
      EXPECT_EQ(copy.outcome, CopyOutcome::unsupported);
      EXPECT_EQ(files.output(), "");
    }
  }
}

// Whichever way the bytes go, the output file holds exactly the entry: one
// that takes three pieces and ends inside the last, one byte, nothing. A
// refusal by the kernel is remembered for the next entry; a copy it made
// leaves nothing to remember.
TEST(EntryWriteTest, EntryArrivesWholeOnBothPaths) {
  const std::string bytes = pattern_bytes(2 * kCopyPieceSize + 12345);
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    for (const DirectoryRecord& record :
         {DirectoryRecord{"\\a", 12, static_cast<std::uint32_t>(bytes.size() - 12)},
          DirectoryRecord{"\\b", 4097, 1}, DirectoryRecord{"\\empty", 50, 0}}) {
      SCOPED_TRACE(record.stored_name);
      Files files(placement, bytes);
      const DataResult copied = files.copy(record);
      EXPECT_EQ(copied.outcome, EntryOutcome::written);
      EXPECT_EQ(copied.error, 0);
      EXPECT_EQ(files.output(), bytes.substr(record.data_position, record.data_length));
      if (record.data_length != 0) {
        EXPECT_EQ(files.kernel_refused, !placement.same_file_system || placement.kernel_refused);
      }
    }
  }
}

// Entries written one after another into one stream follow each other, as
// when several are printed to standard output.
TEST(EntryWriteTest, EntriesFollowEachOtherInOneStream) {
  const std::string bytes = pattern_bytes(kCopyPieceSize + (1 << 20));
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    Files files(placement, bytes);
    const DirectoryRecord first{"\\a", 12, kCopyPieceSize + 70000};
    const DirectoryRecord second{"\\b", 5, 300};
    EXPECT_EQ(files.copy(first).outcome, EntryOutcome::written);
    EXPECT_EQ(files.copy(second).outcome, EntryOutcome::written);
    EXPECT_EQ(files.output(), bytes.substr(12, kCopyPieceSize + 70000) + bytes.substr(5, 300));
  }
}

// The archive loses its tail after it was opened and measured, before the
// entry's first byte is read or after its first piece: every path finds the
// data missing (the caller then discards what was written).
TEST(EntryWriteTest, ArchiveThatShrankIsCaughtOnBothPaths) {
  const std::string bytes = pattern_bytes(3 * kCopyPieceSize);
  struct Cut {
    std::size_t archive_size;
    DirectoryRecord record;
  };
  for (const Cut& cut : {Cut{5000, {"\\a", 100, 100000}},
                         Cut{kCopyPieceSize + 5000, {"\\b", 100, 2 * kCopyPieceSize}}}) {
    for (const Placement& placement : kPlacements) {
      SCOPED_TRACE(placement.name + std::string(" ") + cut.record.stored_name);
      Files files(placement, bytes);
      std::filesystem::resize_file(files.archive_dir / "a.krob", cut.archive_size);
      EXPECT_EQ(files.copy(cut.record).outcome, EntryOutcome::data_missing);
    }
  }
}

// A write that fails carries the error of the call that failed: /dev/full
// takes no copy from the kernel, and refuses the write with ENOSPC.
TEST(EntryWriteTest, FailedWriteCarriesItsError) {
  const std::string bytes = pattern_bytes(100000);
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    Files files(placement, bytes);
    files.out.reset(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(files.out) << "/dev/full cannot be opened";
    const DataResult copied = files.copy(DirectoryRecord{"\\a", 12, 90000});
    EXPECT_EQ(copied.outcome, EntryOutcome::write_failed);
    EXPECT_EQ(copied.error, ENOSPC);
  }
}

}  // namespace
