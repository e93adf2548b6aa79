// The one reader: what opening, loading the directory and reading a range
// answer for each kind of file and header, as Fault and errno.
#include "format/archive_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "krob_writer.h"
#include "support/sandbox.h"

namespace {

using rozuvi::Fault;
using testing_support::Sandbox;

// What one call is expected to return: whether it succeeds and, only when it fails, which Fault
// and errno value it reports.
struct Expected {
  bool ok;
  Fault fault;
  int error;
};

// The fault and error given here are never compared, because expect_outcome checks them only when
// a failure is expected.
constexpr Expected kOk{true, Fault::system, 0};

// Tags each check with the case's description so that a failing case in a table can be identified.
void expect_outcome(const rozuvi::Outcome& outcome, const Expected& expected,
                    const std::string& what) {
  EXPECT_EQ(outcome.ok(), expected.ok) << what;
  if (!expected.ok) {
    EXPECT_EQ(outcome.fault, expected.fault) << what;
    EXPECT_EQ(outcome.error, expected.error) << what;
  }
}

TEST(ArchiveReaderTest, OpeningAndLoadingEachKindOfFile) {
  Sandbox sandbox;
  // The FIFO is made once, before the loop, so the "fifo" case opens a real named pipe; "none" is
  // never created and "." is the sandbox root itself.
  ASSERT_EQ(mkfifo((sandbox.root / "fifo").c_str(), 0600), 0);
  const struct {
    const char* what;
    const char* name;
    std::string bytes;  // laid under `name` unless it is "fifo", "none" or "."
    Expected opened;
    Expected loaded;
    std::uint32_t records;
  } cases[] = {
      {"missing file", "none", "", {false, Fault::system, ENOENT}, {}, 0},
      {"directory", ".", "", {false, Fault::not_regular, EISDIR}, {}, 0},
      {"fifo", "fifo", "", {false, Fault::not_regular, EINVAL}, {}, 0},
      {"empty file", "a.krob", "", kOk, {false, Fault::no_directory, EINVAL}, 0},
      {"header cut short", "a.krob", "KROB\1\0\0\0", kOk, {false, Fault::no_directory, EINVAL}, 0},
      {"negative count",
       "a.krob",
       krob::header_bytes(0, 0x80000000u, 12),
       kOk,
       {false, Fault::no_directory, EINVAL},
       0},
      {"negative position",
       "a.krob",
       krob::header_bytes(0, 1, 0x80000000u),
       kOk,
       {false, Fault::no_directory, EINVAL},
       0},
      {"records past the end",
       "a.krob",
       krob::header_bytes(0, 3, 12) + std::string(150, 'r'),
       kOk,
       {false, Fault::no_directory, EINVAL},
       0},
      // No records: nothing to read, wherever the directory is said to be.
      {"no records, directory past the end", "a.krob", krob::header_bytes(0, 0, 4000), kOk, kOk, 0},
      {"two records", "a.krob", krob::build_archive({{"\\a", "alpha"}, {"\\b", ""}}), kOk, kOk, 2},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    // Only the "a.krob" cases lay bytes on disk, and each overwrites the file left by the case
    // before it.
    if (name == "a.krob") {
      testing_support::write_file(sandbox.root / name, c.bytes);
    }
    rozuvi::ArchiveFile archive;
    expect_outcome(rozuvi::open_archive((sandbox.root / name).c_str(), archive), c.opened, c.what);
    // The stream must be set exactly when opening succeeds, so a failed open leaves nothing behind
    // to close.
    EXPECT_EQ(archive.stream != nullptr, c.opened.ok) << c.what;
    // A failed open skips the size and directory checks, so `loaded` in those rows is never read.
    if (!c.opened.ok) {
      continue;
    }
    EXPECT_EQ(archive.size, c.bytes.size()) << c.what;
    rozuvi::EntryDirectory directory;
    expect_outcome(rozuvi::load_directory(archive, directory), c.loaded, c.what);
    // Checked even when loading fails, so a failed load must leave the count at zero.
    EXPECT_EQ(directory.entry_count, c.records) << c.what;
  }
}

TEST(ArchiveReaderTest, RecordsAndRanges) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  std::string bytes = krob::build_archive({{"\\a", "alpha"}, {std::string(64, 'n'), "xyz"}});
  // Writes a 32-bit word 68 bytes into record 1, four bytes past where the position is stored,
  // making that record's range extend beyond the file.
  krob::put_le32(bytes, krob::record_offset(bytes, 1) + 68, 4000);  // runs past the end
  testing_support::write_file(path, bytes);
  rozuvi::ArchiveFile archive;
  ASSERT_TRUE(rozuvi::open_archive(path.c_str(), archive).ok());
  rozuvi::EntryDirectory directory;
  ASSERT_TRUE(rozuvi::load_directory(archive, directory).ok());
  ASSERT_EQ(directory.entry_count, 2u);

  const rozuvi::RecordFields a = rozuvi::record_fields(directory, 0);
  const rozuvi::RecordFields far = rozuvi::record_fields(directory, 1);
  EXPECT_EQ(a.name, "\\a");
  EXPECT_EQ(a.data_position, 12u);
  EXPECT_EQ(a.data_length, 5u);
  EXPECT_EQ(far.name, std::string(64, 'n'));  // no NUL stored: all 64 bytes
  EXPECT_EQ(rozuvi::directory_record(directory, 1).stored_name, far.name);
  EXPECT_TRUE(rozuvi::data_in_file(archive, a.data_position, a.data_length));
  EXPECT_FALSE(rozuvi::data_in_file(archive, far.data_position, far.data_length));
  // With its top bit set, the position counts as negative and is refused even though the length is
  // zero.
  EXPECT_FALSE(rozuvi::data_in_file(archive, 0x80000000u, 0));  // a negative position
  // An empty range that starts exactly at the end of the file is accepted.
  EXPECT_TRUE(rozuvi::data_in_file(archive, static_cast<std::uint32_t>(bytes.size()), 0));

  const std::size_t size = bytes.size();
  // `into` holds 8 bytes, so no row may ask for more than 8. For example, "across the end" asks
  // for 8 at size-3 and gets the 3 that exist.
  const struct {
    const char* what;
    std::uint64_t position;
    std::size_t length;
    Expected read;
    std::size_t delivered;
  } cases[] = {
      {"the data", 12, 5, kOk, 5},
      {"nothing at the end", size, 0, kOk, 0},
      {"across the end", size - 3, 8, {false, Fault::cut_short, EIO}, 3},
      {"past the end", size + 10, 1, {false, Fault::cut_short, EIO}, 0},
  };
  for (const auto& c : cases) {
    char into[8] = {};
    // Starts at 99, so even a result of 0 proves that read_range wrote the count.
    std::size_t delivered = 99;
    expect_outcome(rozuvi::read_range(archive, c.position, into, c.length, &delivered), c.read,
                   c.what);
    EXPECT_EQ(delivered, c.delivered) << c.what;
    // When nothing is delivered, the expected text is empty. Calling substr at size+10 would throw
    // std::out_of_range.
    EXPECT_EQ(std::string(into, delivered),
              delivered == 0 ? "" : bytes.substr(c.position, delivered))
        << c.what;
  }

  // A default ArchiveFile that was never opened; reading from it must fail with EBADF, and here
  // the delivered count is not requested.
  rozuvi::ArchiveFile closed;
  char into[1];
  expect_outcome(rozuvi::read_range(closed, 0, into, 1), {false, Fault::system, EBADF}, "closed");
}

}  // namespace
