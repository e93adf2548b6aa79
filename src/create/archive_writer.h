// Writing a krob archive from files on disk, streamed: the layout is planned
// from the files' sizes before anything is written, so an archive the format
// cannot hold fails before it takes any space, and the header, the directory
// and every file's data then go out in that order in one pass, without a
// seek, each file copied inside the kernel where the platform can. The
// directory first keeps a cut-short copy readable, and lets the archive go
// down a pipe.
//
// The same files and sizes always give the same bytes: the first header word
// is kFirstWord, gaps are zero, and nothing else (times, owners) is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "os/outcome.h"
#include "os/platform.h"
#include "os/source_files.h"

namespace rozuvi {

// Data and the directory must start below 2^31 (positions are signed 32-bit
// words); a length is an unsigned 32-bit word.
inline constexpr std::uint64_t kPositionLimit = 0x80000000u;
inline constexpr std::uint64_t kLengthLimit = 0x100000000u;
// Files of kAlignFrom bytes or more start on a multiple of kAlignment when
// aligning: their offset in the archive then matches their offset in the
// extracted file page for page, so the kernel copies (or, on a file system
// that shares extents, clones) whole pages.
inline constexpr std::uint64_t kAlignFrom = 64 * 1024;
inline constexpr std::uint64_t kAlignment = 4096;

// One file to store: its name in the archive, where to read it, and the size
// and identity it had when it was listed. Only that file, still of that size,
// is copied: `follow` says whether a link at the end of `path` leads to it.
struct SourceFile {
  std::string stored_name;
  std::string path;
  std::uint64_t size = 0;
  FileIdentity identity;
  FollowLinks follow = FollowLinks::no;
};

// Where everything goes: the directory right behind the header, the data
// behind the directory.
struct ArchiveLayout {
  std::uint32_t directory_position = 0;
  std::vector<std::uint32_t> positions;  // data position of each file, in order
  std::uint64_t archive_size = 0;
};

enum class LayoutOutcome {
  planned,
  too_many_files,     // the entry count must be below 2^31
  name_too_long,      // a stored name longer than 64 bytes
  file_too_long,      // a file of 2^32 bytes or more
  file_beyond_limit,  // a file's data would start at 2^31 or later
};

struct LayoutResult {
  LayoutOutcome outcome = LayoutOutcome::planned;
  std::size_t file = 0;        // the file that does not fit
  std::uint64_t position = 0;  // file_beyond_limit: where its data would start
};

// The files, in their order, that the format cannot hold: a stored name
// longer than 64 bytes, 4 GiB of data or more, or data that would start at
// 2^31 or later. A file found so takes no room: those behind it start where
// it would have. The directory is counted for all of `files`, so the rest,
// with a smaller directory, lays out without a failure.
std::vector<LayoutResult> files_that_do_not_fit(const std::vector<SourceFile>& files, bool align);

// Lays `files` out in their order. With `align`, files of kAlignFrom bytes or
// more start on a kAlignment boundary; without, every file follows the
// previous one directly.
LayoutResult plan_layout(const std::vector<SourceFile>& files, bool align, ArchiveLayout& layout);

enum class WriteOutcome {
  written,
  cannot_create,  // the temporary file beside the archive
  source_unreadable,
  source_changed,  // a file is no longer the regular file, of the size, it was listed as
  source_misread,  // a file read fewer or more bytes than its size
  write_failed,    // writing the archive (or copying into it) failed
  cannot_replace,  // the finished archive could not be renamed over the archive's name
};

// A file that could not be copied.
struct FileFailure {
  std::size_t file = 0;
  WriteOutcome outcome = WriteOutcome::source_unreadable;  // one of the source_ outcomes
  Outcome reason;                                          // source_unreadable: the reason
};

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::written;
  std::size_t file = 0;  // the file being copied when a source_ outcome or write_failed ended it
  Outcome reason;        // the system's reason, where it gave one (else ok)
  std::vector<FileFailure> left_out;  // files left out of a written archive
};

// What a file that cannot be copied does to the archive.
enum class OnFileFailure {
  leave_out,  // its data is zeroed, its record dropped, and the rest written
  stop,       // no archive (a stream ends where it is)
};

// Called after each file's data is in, with the files and bytes done so far.
using WriteProgress = std::function<void(std::size_t files_done, std::uint64_t bytes_done)>;

// Writes the archive laid out by plan_layout into a new file in the
// directory of `archive_path`, with the attributes of `replaced`, and gives
// it that name once it is complete and closed. On any failure nothing is
// left behind and whatever was at `archive_path` stays as it was.
WriteResult write_archive(const std::string& archive_path, const ArchiveReplaced& replaced,
                          const std::vector<SourceFile>& files, const ArchiveLayout& layout,
                          OnFileFailure on_failure, const WriteProgress& progress = {});

// Copies `file`'s data to `out` at its current position, only the file that
// was listed and only when it still holds exactly its listed size: written,
// a source_ outcome, or write_failed, with the system's reason, where it
// gave one, in `reason`.
WriteOutcome copy_source_file(const SourceFile& file, std::FILE* out, Outcome& reason);

// What is said of a file that could not be copied (a source_ outcome), after
// its path: "cannot read: Permission denied".
std::string copy_failure_text(WriteOutcome outcome, const Outcome& reason);

// Writes the archive to `out` straight through, never seeking: a file that
// cannot be copied ends it there (source_ outcomes), cut short.
WriteResult write_archive_stream(std::FILE* out, const std::vector<SourceFile>& files,
                                 const ArchiveLayout& layout, const WriteProgress& progress = {});

}  // namespace rozuvi
