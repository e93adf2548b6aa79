// krob: reading krob archives.
//
// A krob archive is one file holding many files, each stored byte for byte
// under a relative name (up to 63 bytes, levels separated by '\'), with a
// directory of 72-byte records giving each file's name, data position and
// data length. This header is the whole interface: open an archive, walk
// its records, check a record, and copy a record's data to a file
// descriptor or into memory. Nothing throws; every result is a value to
// test where it is returned. Reads are bounded by the size of the file, so
// a damaged or hostile archive cannot make the library ask for more memory
// than the file could back.
//
//   krob::Archive archive;
//   if (krob::open_archive("levels.krob", archive) != krob::OpenResult::opened) { ... }
//   for (std::uint32_t i = 0; i < krob::record_count(archive); ++i) {
//     const krob::Record record = krob::record_at(archive, i);
//     // record.name, record.position, record.length
//   }
//
// Link with the CMake target krob::krob (find_package(krob CONFIG)) or with
// pkg-config's krob.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace krob {

struct ArchiveState;
struct ArchiveStateDeleter {
  void operator()(ArchiveState* state) const;
};

// An open archive with its directory in memory. Closed when it goes out of
// scope; it can be moved, not copied.
struct Archive {
  std::unique_ptr<ArchiveState, ArchiveStateDeleter> state;
};

enum class OpenResult {
  opened,
  cannot_open,    // missing, unreadable, or not a regular file
  no_directory,   // header cut short, a negative count or position, records past the end
  out_of_memory,  // no memory for the directory
};

// Opens the archive at `path` and loads its directory into `archive`.
OpenResult open_archive(const char* path, Archive& archive);

// The number of records, and the size of the file when it was opened.
std::uint32_t record_count(const Archive& archive);
std::uint64_t archive_size(const Archive& archive);

struct Record {
  std::uint32_t index = 0;
  std::string name;  // the stored bytes, up to the first NUL: any bytes, not checked
  std::uint32_t position = 0;
  std::uint32_t length = 0;
};

// Record `index`, which must be below record_count(archive).
Record record_at(const Archive& archive, std::uint32_t index);

// What stops a name from being extracted behind an output root, on Linux
// or, for the ones name_problem_windows_only() says, on Windows alone.
enum class NameProblem {
  empty,             // the output path is the root itself
  names_directory,   // ends in a separator or a "." level
  parent_level,      // a ".." level
  absolute,          // a leading separator behind an empty root
  windows_absolute,  // a leading separator behind a bare drive root ("X:")
  colon,             // a ':', which Windows takes as a drive or a data stream
  dots_and_blanks,   // a level of only dots and blanks other than "." and ".."
  device_name,       // a level that Windows opens as a device (CON, nul.txt, COM1)
};
inline constexpr int kNameProblemCount = 8;

// A set of name problems: bit (1 << problem) for each.
using NameProblems = unsigned;

inline bool has_name_problem(NameProblems problems, NameProblem problem) {
  return (problems >> static_cast<int>(problem) & 1) != 0;
}

bool name_problem_windows_only(NameProblem problem);

// A short English phrase for the problem.
const char* name_problem_text(NameProblem problem);

// The problems of `name` written behind `root` (an existing, empty
// directory, as extraction takes it: "levels" for levels.krob, or a
// directory the user gives).
NameProblems name_problems(std::string_view root, std::string_view name);

struct RecordCheck {
  NameProblems name_problems = 0;
  bool data_in_file = false;   // the data lies wholly inside the file
  bool data_readable = false;  // and every byte of it was read
};

// Checks a record's name behind `root` and reads its data through, in
// pieces of a fixed size.
RecordCheck check_record(const Archive& archive, const Record& record, std::string_view root);

enum class DataResult {
  copied,
  data_missing,   // the data does not lie in the file or cannot be read; nothing was written
  out_of_memory,  // no memory for the copy; nothing was written
  write_failed,   // part of the data may have been written
};

// Writes the record's data to descriptor `fd` at its current position,
// which moves past it. Inside the kernel where the system can.
DataResult copy_data(const Archive& archive, const Record& record, int fd);

// Reads the record's data into `into`, which holds record.length bytes.
DataResult read_data(const Archive& archive, const Record& record, unsigned char* into);

}  // namespace krob
