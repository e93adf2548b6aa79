// krob: reading, extracting, creating and updating krob archives.
//
// A krob archive is one file holding many files, each stored byte for byte
// under a relative name (up to 64 bytes, levels separated by '\'), with a
// directory of 72-byte records giving each file's name, data position and
// data length. This header is the whole interface: open an archive, walk its
// records, judge whether it is a krob archive at all, check a record and
// the clashes between names, read or copy a record's data, and see the tree
// of files that extracting the archive writes, with lookup by name in it;
// extract an archive under a directory, create one from files and
// directories, and change one in place. Both programs, rozuvi and krob, run
// on these calls.
//
// Nothing throws: every call that can fail gives a Result (a Status and the
// errno that goes with it) to test where it is returned, out of memory
// included, and is noexcept. A closed or never opened Archive is safe to
// pass anywhere: it has no records, and asking it for data gives
// Status::closed. Reads are bounded by the size of the file, so a damaged or
// hostile archive cannot make the library ask for more memory than the file
// could back. Calls on one open Archive may run on several threads at once.
//
//   krob::Archive archive;
//   if (!krob::open_archive("levels.krob", archive).ok()) { ... }
//   krob::Tree tree;
//   krob::Record record;
//   if (krob::build_tree(archive, tree).ok() &&
//       krob::find_file(archive, tree, "maps/a.lvl", record).ok()) {
//     unsigned char head[16];
//     const krob::Range range = krob::read_range(archive, record, 0, head, sizeof head);
//   }
//
// Calls and fields marked "Experimental:" may still change shape (names,
// parameters, fields) from one minor version to the next; the rest changes
// only with the major version.
//
// Link with the CMake target krob::krob (find_package(krob CONFIG)) or with
// pkg-config's krob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "krob/version.h"

// The interface is all a shared libkrob shows; the rest of it is hidden. On
// Windows a shared krob.dll exports it (KROB_BUILDING, defined while the
// library itself is built) and its users import it (KROB_SHARED, defined for
// them by the CMake target krob::krob and by pkg-config's krob when the
// library installed is shared); the static library needs neither.
#if defined(_WIN32)
#if defined(KROB_BUILDING)
#define KROB_API __declspec(dllexport)
#elif defined(KROB_SHARED)
#define KROB_API __declspec(dllimport)
#else
#define KROB_API
#endif
#elif defined(__GNUC__)
#define KROB_API __attribute__((visibility("default")))
#else
#define KROB_API
#endif

namespace krob {

// The version of the library linked in, "MAJOR.MINOR.PATCH"; may differ from
// the header's KROB_VERSION_* when a shared library was replaced.
KROB_API const char* version() noexcept;

enum class Status {
  ok,
  closed,         // the archive is not open (EBADF)
  out_of_range,   // no record with this index, a Record the archive does not hold, or an
                  // offset past the data (EINVAL)
  too_small,      // the buffer cannot hold the data; nothing was written (ERANGE)
  cannot_open,    // the file cannot be opened or is not a regular file (the system's errno,
                  // EISDIR for a directory, EINVAL for a pipe, device, socket, terminal on
                  // standard input or a null path)
  no_directory,   // header cut short, a negative count or position, records past the end
                  // (EINVAL), or the directory could not be read (the system's errno)
  data_outside,   // the record's data does not lie wholly in the file (EINVAL)
  read_failed,    // the data could not be read to its end (the system's errno, or EIO when
                  // the file has shrunk); part of it may have been delivered
  write_failed,   // part of the data may have been written (the system's errno)
  not_found,      // no file or directory has this name in the tree (ENOENT)
  not_a_file,     // the name is a directory in the tree (EISDIR)
  out_of_memory,  // (ENOMEM)
  // Since 0.5.0, from update_archive and compact_archive:
  busy,       // another update holds the archive's lock and the call was not to wait
              // (EWOULDBLOCK)
  too_large,  // data or the directory would start at 2^31 or later, or a file is 4 GiB or
              // more: nothing was written (EFBIG)
  refused,    // a name added would replace records and replacing was not allowed: nothing
              // was written (EEXIST)
};

// What became of a call: `error` is 0 for Status::ok and an errno otherwise,
// either the one of the system call that failed or the one given above.
struct Result {
  Status status = Status::ok;
  int error = 0;
  bool ok() const noexcept { return status == Status::ok; }
};

struct ArchiveState;
struct KROB_API ArchiveStateDeleter {
  void operator()(ArchiveState* state) const noexcept;
};

// An open archive with its directory in memory. Closed when it goes out of
// scope; it can be moved, not copied.
struct Archive {
  std::unique_ptr<ArchiveState, ArchiveStateDeleter> state;
};

// Opens the archive at `path` and loads its directory into `archive`, which
// is closed first. On failure `archive` stays closed; a null path is
// cannot_open (EINVAL).
KROB_API Result open_archive(const char* path, Archive& archive) noexcept;

// Opens standard input as the archive, as open_archive does a path: itself
// when it is a regular file. A terminal is refused before anything is read
// (cannot_open, EINVAL). Anything else is first copied into a temporary file
// that no name reaches (under $TMPDIR, or /tmp; where that file system has no
// files without a name, a private named one removed at once), which goes
// when the archive is closed. The copy stops where the archive does: the
// 12-byte header is read first, and one no archive has (a negative count or
// position, a directory starting inside the header, or more than
// 59,652,323 records, a directory past 4 GiB) is no_directory (EINVAL) after
// those 12 bytes; then come the directory and the data up to the farthest
// end its records name, and nothing more is read. Otherwise cannot_open with
// the errno of the call that failed.
KROB_API Result open_standard_input(Archive& archive) noexcept;

// Closes the archive; the same as letting it go out of scope.
KROB_API void close_archive(Archive& archive) noexcept;

// The number of records, and the size of the file when it was opened: 0 for
// a closed archive.
KROB_API std::uint32_t record_count(const Archive& archive) noexcept;
KROB_API std::uint64_t archive_size(const Archive& archive) noexcept;

// The file descriptor the archive is read through, for callers that hand
// reads to the system themselves (read at absolute positions only: the
// descriptor's own position is not ours to move), or -1 when closed.
KROB_API int archive_descriptor(const Archive& archive) noexcept;

// A record as record_at gives it. Every call that takes one back checks it
// first: a name_length over 64, or a position or length other than the
// archive's record at `index` gives out_of_range (EINVAL), with nothing read.
// The name's bytes are the caller's to spell (check_record judges the name
// it is given).
struct Record {
  std::uint32_t index = 0;
  // The stored bytes up to the first NUL (all 64 when there is none), then a
  // NUL: any bytes, not checked.
  char name[65] = {};
  std::uint32_t name_length = 0;
  std::uint32_t position = 0;
  std::uint32_t length = 0;
  std::string_view name_view() const noexcept { return std::string_view(name, name_length); }
};

// Fills `record` with record `index`, in directory order: out_of_range when
// `index` is not below record_count(archive).
KROB_API Result record_at(const Archive& archive, std::uint32_t index, Record& record) noexcept;

// Whether an open archive looks like a krob archive at all. Any file whose
// record count and directory position fit passes open_archive, so it is
// judged by what no writer makes, never by what a copy cut short lacks:
// records whose data lie past the end of the file (a download cut short)
// and records that share data are an archive's. Not an archive when
//   - its directory starts inside the 12-byte header, whatever the count
//     (directory_in_header: a tar whose first entry is "./", zeros);
//   - it has no records and its directory starts past the end of the file
//     (directory_past_end): with no records the header is all there is to
//     judge, and bytes after it are no sign either way;
//   - it has no records and its header begins as a file of another format
//     does: gzip, zip, ELF, PNG, bzip2, xz, zstd, 7-Zip (foreign_signature;
//     a large `gzip -n` file may have its "directory" inside it);
//   - more than half of the names hold a byte below 0x20 (control_names);
//   - more than half of the records have data that no writer puts there:
//     non-empty, and starting at a negative position (2^31 or more) or lying
//     over the header or the directory (data_misplaced).
// Since 0.4.0; 0.3 had data_outside, which judged by data past the end.
enum class Verdict {
  archive,
  directory_in_header,
  directory_past_end,
  control_names,
  data_misplaced,
  foreign_signature
};

struct Judgement {
  Result result;  // closed, or ok; the verdict counts only when ok
  Verdict verdict = Verdict::archive;
  std::uint32_t offending = 0;  // the records that tipped control_names or data_misplaced
  std::uint32_t records = 0;    // the records judged: all of them
};

// Judges the archive; reads nothing from the file.
KROB_API Judgement judge_archive(const Archive& archive) noexcept;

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

inline bool has_name_problem(NameProblems problems, NameProblem problem) noexcept {
  return (problems >> static_cast<int>(problem) & 1) != 0;
}

KROB_API bool name_problem_windows_only(NameProblem problem) noexcept;

// A short English phrase for the problem.
KROB_API const char* name_problem_text(NameProblem problem) noexcept;

// The problems of `name` written behind `root` (an existing, empty
// directory, as extraction takes it: "levels" for levels.krob, or a
// directory the user gives). A name that cannot be judged for want of
// memory gives every problem.
KROB_API NameProblems name_problems(std::string_view root, std::string_view name) noexcept;

struct RecordCheck {
  Result result;  // out_of_range (a name over 64 bytes: no name problems then), closed,
                  // data_outside, read_failed, or ok
  NameProblems name_problems = 0;
  bool data_in_file = false;   // the data lies wholly inside the file
  bool data_readable = false;  // and every byte of it was read
};

// Checks a record's name behind `root` and reads its data through, in
// pieces of a fixed size.
KROB_API RecordCheck check_record(const Archive& archive, const Record& record,
                                  std::string_view root) noexcept;

// The output root `rozuvi ARCHIVE` takes from the archive's name, a prefix
// of it: the name up to its last '.' when that '.' lies in the last level
// (after the last '\' or '/'), otherwise the whole name. "levels.krob" gives
// "levels"; "../levels" stays whole, and is then a file, not a directory.
KROB_API std::string_view default_root(std::string_view archive_name) noexcept;

// Clashes between the names of one archive, which no single name shows, as
// `rozuvi ARCHIVE` meets them in directory order: each name right behind the
// root, its levels split at '\' and '/', empty and "." levels left out. A
// name that begins with a separator and one that does not never clash (the
// second is joined to the root's own last level). A name that ends in a
// separator names no file, but extraction still makes its levels.
enum class ClashKind {
  repeats,            // an earlier record has the same path; extraction leaves this one
  is_level_of,        // the path is a directory level of an earlier record's name
  has_file_as_level,  // a directory level of the path is an earlier record's file
  differs_in_case,    // an earlier record's path differs only in ASCII case: one file on Windows
};

struct Clash {
  ClashKind kind = ClashKind::repeats;
  std::uint32_t other = 0;  // the index of the earlier record
};

// The most clashes one name of up to 64 bytes can have: one for each of its
// at most 31 levels below a file, and three for the file itself.
inline constexpr std::uint32_t kMaxClashes = 34;

struct RecordClashes {
  Result result;  // out_of_range for a name longer than 64 bytes, out_of_memory, or ok
  std::uint32_t count = 0;
  Clash clashes[kMaxClashes];  // the levels' clashes, shortest level first, then the file's
};

// The names noted so far; empty when made, released when it goes out of scope.
struct ClashNotesState;
struct KROB_API ClashNotesStateDeleter {
  void operator()(ClashNotesState* state) const noexcept;
};
struct ClashNotes {
  std::unique_ptr<ClashNotesState, ClashNotesStateDeleter> state;
};

// The clashes of `record`'s name with the names noted before it, which it
// then joins. Noted in directory order, records that extraction writes, this
// gives what extraction meets. On out_of_memory the name may be noted in part.
// Each call changes `notes`: one thread at a time for one ClashNotes.
KROB_API RecordClashes note_clashes(ClashNotes& notes, const Record& record) noexcept;

// Whether the record's data lies wholly inside the file as it was opened
// (false for a closed archive); reads nothing.
KROB_API bool data_in_file(const Archive& archive, const Record& record) noexcept;

// Writes the record's data to descriptor `fd` at its current position,
// which moves past it, through a buffer of at most 1 MiB.
KROB_API Result copy_data(const Archive& archive, const Record& record, int fd) noexcept;

// Reads the record's whole data into `into`, which holds `capacity` bytes:
// too_small, with nothing written, when record.length is more.
KROB_API Result read_data(const Archive& archive, const Record& record, unsigned char* into,
                          std::size_t capacity) noexcept;

// The bytes a range read delivered, and what became of it.
struct Range {
  Result result;
  std::size_t count = 0;
};

// Reads the record's data from `offset` on into `into`, as much as
// `capacity` holds and the data has: a count below `capacity` means the end
// of the data. An offset equal to the length reads nothing; one past it is
// out_of_range.
KROB_API Range read_range(const Archive& archive, const Record& record, std::uint64_t offset,
                          unsigned char* into, std::size_t capacity) noexcept;

// The tree of files that `krob extract -C DIR ARCHIVE` writes into an empty
// DIR, in memory: the output path of a record is its stored name without
// leading separators, split at '\' and '/', with empty and "." levels left
// out; names that extraction refuses and records whose data is not in the
// file are absent; of records with one path, the last wins; a record that
// needs a level an earlier record made a file, or whose path is a directory
// already, adds nothing. The tree refers to the archive it was built from,
// which must stay open while the tree is used.
struct TreeState;
struct KROB_API TreeStateDeleter {
  void operator()(TreeState* state) const noexcept;
};
struct Tree {
  std::unique_ptr<TreeState, TreeStateDeleter> state;
};

// Builds the tree of an open archive into `tree`.
KROB_API Result build_tree(const Archive& archive, Tree& tree) noexcept;

inline constexpr std::uint32_t kNoEntry = 0xffffffffu;

enum class EntryKind { directory, file };

// One file or directory of the tree. Entry 0 is the root (the output
// directory itself, path ""); each directory's entries, in the order
// extraction makes them, run from first_child along next_sibling. The views
// point into the tree and live as long as it does.
struct TreeEntry {
  std::string_view path;  // the levels joined by '/': "maps/a.lvl"
  std::string_view name;  // the last level: "a.lvl"
  EntryKind kind = EntryKind::directory;
  std::uint32_t record = 0;  // for a file: the index of the record that wins it
  std::uint32_t parent = 0;  // the root is its own parent
  std::uint32_t first_child = kNoEntry;
  std::uint32_t next_sibling = kNoEntry;
};

// The number of entries, the root included (0 for a tree never built).
KROB_API std::uint32_t tree_size(const Tree& tree) noexcept;

// Fills `entry` with entry `index`: out_of_range when there is none.
KROB_API Result tree_entry(const Tree& tree, std::uint32_t index, TreeEntry& entry) noexcept;

// The entry `name` stands for, by the tree's rule: '\' and '/' alike, empty
// and "." levels and leading separators left out ("maps/a.lvl",
// "\maps\a.lvl" and "maps//./a.lvl" are one). not_found when none.
KROB_API Result find_entry(const Tree& tree, std::string_view name, std::uint32_t& index) noexcept;

// The child of directory entry `parent` whose name (its last level, as
// TreeEntry::name gives it) is `name`, byte for byte: no separators, no case
// folding. Unlike find_entry it puts no path together and takes none apart,
// for callers that walk the tree one level at a time (a file system's
// lookups). not_found when there is none (ENOENT; ENOTDIR when `parent` is
// a file), out_of_range when there is no entry `parent`. Since 0.6.0.
KROB_API Result find_child(const Tree& tree, std::uint32_t parent, std::string_view name,
                           std::uint32_t& index) noexcept;

// Whether names `a` and `b` stand for one output path by the tree's rule
// (see find_entry), whether or not extraction writes anything there.
KROB_API bool same_path(std::string_view a, std::string_view b) noexcept;

// Lookup by name: the record whose data the file `name` holds after
// extraction (see find_entry), filled into `record`; not_a_file for a
// directory.
KROB_API Result find_file(const Archive& archive, const Tree& tree, std::string_view name,
                          Record& record) noexcept;

// Changing an archive in place. An update appends the data it adds and then
// a whole new directory behind every byte the current directory names, makes
// them durable (fdatasync; FlushFileBuffers on Windows), rewrites the
// header's record count and directory position in one 8-byte write and makes
// that durable. The header's first word is kept. No byte the current
// directory names, nor the directory itself, is ever written over, so a
// reader that opened the archive before or during the update (a mount
// included) keeps reading the archive it found, and one that opens it
// afterwards finds the new one: never a mix. A failure before the header is
// rewritten cuts the file back to its old size; a crash there leaves bytes
// that no record names, which compact_archive removes.
//
// Updates of one archive take turns by an exclusive lock on it (an open file
// description lock on Linux, LockFileEx on Windows); readers take none.
//
// Since 0.5.0. Experimental: the update calls, their options, notices and
// report.
enum class ChangeKind {
  add_path,   // stores a file as `name`, or a directory's files below `name` ("" for the
              // root), as `krob create` stores them
  add_bytes,  // stores `size` bytes at `bytes` as `name`
  remove,     // drops the records whose names match the pattern `name` (krob extract's
              // patterns: `*`, `?`, `[...]` within a level, `**` across levels)
};

struct Change {
  ChangeKind kind = ChangeKind::add_bytes;
  std::string_view name;
  std::string_view path;                 // add_path: the file or directory on disk
  const unsigned char* bytes = nullptr;  // add_bytes: the data, read during the call
  std::size_t size = 0;
};

// What an update has to say on the way, each said once.
enum class NoticeKind {
  not_stored,  // add_path: something below a path that is not stored (a link, a FIFO, an
               // empty directory, the archive itself); stored files are added all the same
  warning,     // add_path: stored, but `text` says why Windows would not give it back
  left_out,    // add_path: a file that cannot be stored, left out; `text` says why
  replaces,    // `name` replaces the record `record` (its path is the same)
  no_match,    // the remove pattern `name` matched no record
};

struct Notice {
  NoticeKind kind = NoticeKind::not_stored;
  std::string_view path;  // the file on disk, for add_path's notices
  std::string_view name;  // the stored name or pattern
  std::string_view text;  // a short English phrase
  std::uint32_t record = 0;
};

struct UpdateOptions {
  bool replace = true;        // false: refuse the whole update when a name added would replace
  bool wait = true;           // false: fail with busy at once when another update is running
  bool align = true;          // files of 64 KiB or more start on a 4 KiB boundary
  bool follow_links = false;  // add_path: store what symbolic links lead to
  // add_path: stored names to leave out, as `krob create --exclude` does.
  const std::string_view* excludes = nullptr;
  std::size_t exclude_count = 0;
  // Called on the calling thread for every notice, with `context`; the
  // notice's views live until it returns.
  void (*notice)(void* context, const Notice& notice) = nullptr;
  void* context = nullptr;
};

struct UpdateReport {
  // ok (the notices may still tell of files left out and patterns that
  // matched nothing), cannot_open (the archive cannot be opened for writing,
  // or is a symbolic link for compact: ELOOP), busy, no_directory (no
  // directory, or not a krob archive at all by judge_archive: EINVAL),
  // out_of_range (a stored name over 64 bytes: EINVAL), data_outside
  // (compact: a record's data is not wholly in the file), too_large,
  // refused, read_failed, write_failed (the system's errno; before the
  // header was rewritten the archive is as it was), out_of_memory.
  Result result;
  std::uint32_t records = 0;    // records in the archive after the call
  std::uint32_t added = 0;      // records added
  std::uint32_t removed = 0;    // records removed or replaced
  std::uint32_t left_out = 0;   // files that could not be stored
  std::uint32_t unmatched = 0;  // remove patterns that matched nothing
  std::uint64_t written = 0;    // bytes written into the archive (or the new file)
  std::uint64_t size = 0;       // the archive's size after the call
  std::uint64_t position = 0;   // too_large: where data or the directory would start
};

// Applies `changes` (`count` of them) to the archive at `path` as one update:
// every record stays in its order unless a remove pattern matches it or a
// name added has the same output path (find_entry's rule); the records added
// follow, those of add_path sorted by stored name, then those of add_bytes in
// their order. Nothing is written when nothing changes. Blocks while another
// update holds the lock (unless options.wait is false); calls on different
// archives may run on several threads at once.
KROB_API UpdateReport update_archive(const char* path, const Change* changes, std::size_t count,
                                     const UpdateOptions& options) noexcept;

// Writes the archive at `path` anew without the bytes no record names: the
// header (its first word kept), the directory right behind it, then each
// range of data once however many records share it, laid out as `krob
// create` lays files out (options.align). The records keep their order,
// names (all 64 stored bytes) and lengths. The new file takes the old one's
// place in one step, with its permission bits and owner where the rule of
// extraction's files allows (the user's own file keeps its rwx bits), and
// is made durable first. Holds the update lock meanwhile; only `wait` and
// `align` of the options count.
KROB_API UpdateReport compact_archive(const char* path, const UpdateOptions& options) noexcept;

// The bytes of the archive that no record names: outside the header, the
// directory and every record's data, and not the zeros before data that
// starts on a 4 KiB boundary with fewer than 4096 bytes of them (alignment).
// Since 0.5.0. Experimental.
KROB_API std::uint64_t unnamed_bytes(const Archive& archive) noexcept;

// Extraction: writing an archive's files under a root directory, as both
// programs do. The library enforces what the options say; the caller
// chooses them and says what became of each record. Every file appears
// under its name only once it is whole: its data goes into a file with no
// name (O_TMPFILE) or under a temporary name beside it, then takes its
// name, replacing what stood there in one step. A directory the run makes
// (Linux) is built under a hidden name and takes its own once its files
// are written. Levels below the root are reached from open handles of the
// level above: a symbolic link among them is followed only while it stays
// inside the root. Names with a ".." level, names that would make an
// absolute path and names that lead to the archive itself are refused.
//
// The library installs no signal handler: a program that wants a stop
// (SIGINT, SIGTERM, SIGHUP; Ctrl+C on a console) to leave no file cut short
// under a temporary name either calls install_stop_handlers around the run
// or calls remove_temporaries_on_stop from a handler of its own.
//
//   krob::ExtractOptions options;  // krob extract's choices
//   const krob::ExtractionReport report = krob::extract_archive(archive, "out", options);
//   if (!report.result.ok() || report.failed != 0) { ... }
//
// Since 0.6.0.

// How a stored name joins the root.
enum class Joining {
  below_directory,  // the root is a directory: a separator follows it (unless it is empty,
                    // the current directory, or ends in one), then the name without its
                    // leading separators ("out" and "\maps\a" give "out\maps\a")
  after_root,       // the root, then the name with nothing between, as `rozuvi ARCHIVE ROOT`
                    // does ("out" and "\maps\a" give "out\maps\a", "out" and "a" "outa")
};

// What becomes of a file that stood under a record's output path before the
// run (a file the run itself wrote for an earlier record of the same path
// is always replaced: the last record wins).
enum class Existing {
  replace,  // replaced in one step; on POSIX the new file is the caller's, with the old
            // one's rwx bits when that was the caller's own, else 0666 less the umask
  keep,     // left; the record fails (EEXIST)
  skip,     // left; the record is skipped
};

// The names temporaries (and directories built under a hidden name) take:
// a dot, a prefix, a '-' and 16 hex digits.
enum class TemporaryPrefix {
  krob,    // ".krob-"
  rozuvi,  // ".rozuvi-"
  own,     // "." + ExtractOptions::own_prefix + "-"
};

// What became of one selected record.
enum class EntryFate {
  extracted,
  skipped,  // Existing::skip found something under its output path
  failed,   // `reason` says why; nothing else was made or changed for it
  aborted,  // its copy buffer could not be had and buffer_failure_ends_run is set: the
            // run ends here, and no record after it is reported
};

enum class FailureReason {
  none,
  refused_name,     // `problem` says why
  data_outside,     // the record's data does not lie wholly in the archive
  data_unreadable,  // the archive ended, or could not be read, before the data did
  the_archive,      // the output path is the archive being extracted (never replaced)
  leaves_root,      // a symbolic link among its levels leads out of the root (EXDEV)
  system,           // `error` holds the errno of the call that failed (EEXIST for keep)
};

struct EntryReport {
  std::uint32_t record = 0;
  EntryFate fate = EntryFate::extracted;
  FailureReason reason = FailureReason::none;
  NameProblem problem = NameProblem::empty;  // for refused_name
  int error = 0;                             // the errno, for system and leaves_root
};

// What went wrong reading standard input on a streamed run (see `stream`),
// said once each; the records it leaves without data fail as unreadable.
enum class InputTrouble {
  unreadable,    // standard input could not be read
  cannot_spool,  // the copy of standard input could not be written
};

struct ExtractOptions {
  Joining joining = Joining::below_directory;
  Existing existing = Existing::replace;
  // A name that names no file (empty, or ending in a separator or a "."
  // level) is refused before anything is made for it. False: its levels are
  // made and it fails with EISDIR, as rozuvi does.
  bool refuse_no_file_names = true;
  // A record whose copy buffer cannot be had aborts the run (rozuvi) rather
  // than failing alone (ENOMEM).
  bool buffer_failure_ends_run = false;
  TemporaryPrefix temporary_prefix = TemporaryPrefix::krob;
  // For TemporaryPrefix::own: 1 to 8 ASCII letters, digits or '_'; anything
  // else makes extract_archive fail with out_of_range (EINVAL).
  const char* own_prefix = nullptr;
  // Workers writing at once: at most this many, fewer where descriptors or
  // memory would not hold them, one where records could meet in ways the
  // planning cannot see. 0: one per processor up to 4, and one for fewer than
  // 16 records (rozuvi's choice). Whatever the count, the files, the reports
  // and their order are those of one worker, except after a failure for want
  // of space, quota, descriptors or memory, when the run goes on with one.
  unsigned workers = 1;
  // The records to extract: `selected`, when set, holds `selected_count`
  // flags, one per record, non-zero to extract (a count other than
  // record_count(archive) is refused: out_of_range, EINVAL, nothing
  // written); else `select`, when set, is asked of each record on the
  // calling thread before anything is written; else every record.
  const unsigned char* selected = nullptr;
  std::size_t selected_count = 0;
  bool (*select)(void* context, const Record& record) = nullptr;
  // The archive was opened by open_standard_input_stream, which said
  // `streaming`: the data is read from standard input as it comes, on one
  // worker, and written straight into the files of records whose data comes
  // in record order (the rest is kept in the copy as it passes). Set it only
  // then, for one run: any other run with it is refused (out_of_range).
  bool stream = false;
  // Called once per selected record, in record order, one call at a time,
  // as soon as every record before it is done (from any thread); never after
  // an aborted record.
  void (*report)(void* context, const EntryReport& report) = nullptr;
  // Called as a record's data is written, with the bytes just written, from
  // the worker that writes it: several at once on several workers. A record
  // of more than 16 MiB is written 16 MiB at a time, each piece said; a
  // smaller one is said once, or not at all (its report says it is done).
  void (*progress)(void* context, std::uint32_t record, std::uint64_t bytes) = nullptr;
  // Called on a streamed run when standard input or its copy fails.
  void (*input_trouble)(void* context, InputTrouble trouble, int error) = nullptr;
  void* context = nullptr;
};

struct ExtractionReport {
  // ok when every selected record was tried (each may still have failed),
  // closed, cannot_open (a null root: EINVAL), out_of_range (own_prefix, or
  // `stream` on an archive not opened as a stream or streamed already:
  // EINVAL), out_of_memory (the run could not be set up, or a record aborted
  // it: `aborted`).
  Result result;
  std::uint32_t extracted = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;  // the aborted record included
  bool aborted = false;
};

// Extracts the selected records of `archive` under `root` (a path in the
// system's form; '\' and '/' both separate levels on Windows). Missing
// levels are made, the root's own with Joining::below_directory too. Blocks
// until done; calls on several archives may run at once, but one process
// runs one stop: see remove_temporaries_on_stop.
KROB_API ExtractionReport extract_archive(const Archive& archive, const char* root,
                                          const ExtractOptions& options) noexcept;

// The output path of `name` (a stored name) under `root` as extract_archive
// forms it, with the system's separators: written into `into` with a NUL
// when `capacity` holds it, and its length (without the NUL) returned; 0,
// with nothing written, when there is no memory to form it.
KROB_API std::size_t output_path(std::string_view root, Joining joining, std::string_view name,
                                 char* into, std::size_t capacity) noexcept;

// Makes `directory` with its missing levels and checks that files can be
// made in it (cannot_open with the errno: EACCES, EROFS, ENOTDIR, ...), so
// that a directory that cannot serve is one problem rather than one per
// record.
KROB_API Result prepare_directory(const char* directory) noexcept;

// What extracting the selected records under the directory `root`
// (Joining::below_directory) would write, worked out before writing, and
// what the file system there has free. With `look` it also looks at what
// stands under each output path: a record whose path is taken writes nothing
// with keep and skip, and otherwise replaces it (a regular file with one name
// gives its space back, counted once); an existing level is not made.
// Without it every level counts as made: a bound from above.
struct ExtractionPlan {
  Result result;               // as ExtractionReport's, without aborted runs
  std::uint64_t bytes = 0;     // the data of the selected records that lies in the file
  std::uint64_t space = 0;     // that data in whole blocks, and one block a level made
  std::uint64_t files = 0;     // files and directory levels made
  std::uint64_t replaced = 0;  // the space of the regular files it replaces
  bool free_known = false;     // the free space of the nearest existing level was had
  std::uint64_t free_bytes = 0;
  std::uint64_t free_files = kUnknownFiles;  // files that may still be made
  static constexpr std::uint64_t kUnknownFiles = ~std::uint64_t{0};
};
KROB_API ExtractionPlan plan_extraction(const Archive& archive, const char* root,
                                        const ExtractOptions& options, bool look) noexcept;

// Processors this process may run on (its affinity), at least 1.
KROB_API unsigned processor_count() noexcept;

// Selecting records by name as `krob extract PATTERN... --exclude PATTERN`
// does. pattern_matches: `pattern` matches the whole stored name, or one of
// its directory levels (and so every name below it); leading separators and
// "./" levels are left out, '/' and '\' are one separator; '*' and '?'
// within a level, "**" across levels ("**/" any number of whole levels),
// "[...]" a set ("[!...]" not in it). exclude_matches: a pattern with a
// separator before its trailing ones as pattern_matches takes it, any other
// at any depth ("*.o" as "**/*.o"). False without memory to match in.
KROB_API bool pattern_matches(std::string_view pattern, std::string_view name) noexcept;
KROB_API bool exclude_matches(std::string_view pattern, std::string_view name) noexcept;

// Opens standard input as open_standard_input does, except that a pipe is
// copied only up to the end of its directory (`streaming` is then true): its
// data is for extract_archive with ExtractOptions::stream, once. A regular
// file on standard input is taken whole (`streaming` false).
KROB_API Result open_standard_input_stream(Archive& archive, bool& streaming) noexcept;

// For a stop: removes the temporaries of every extraction running in this
// process and gives each directory built under a hidden name its own name
// (everything left in it is whole by then; one made but not yet open is
// removed), so that no file cut short is left under any name. Async-signal-
// safe: made to be called from a signal handler (or a console control
// handler), after which the process must end, as no extraction in it names
// another file (its workers wait). A second call, from any thread, waits
// for the first to end the process: it never returns. Does nothing on
// Windows, where a stop ends the process at once and its temporaries stay.
KROB_API void remove_temporaries_on_stop() noexcept;

// Opt-in: makes SIGINT, SIGTERM and SIGHUP (on POSIX; signals the caller
// ignores stay ignored) call remove_temporaries_on_stop and then end the
// process as that signal would (status 128 + the signal), until
// restore_stop_handlers puts back the handlers found. Calls nest: the
// handlers go back at the last restore. A console's Ctrl+C on Windows ends
// the process as it always does.
KROB_API void install_stop_handlers() noexcept;
KROB_API void restore_stop_handlers() noexcept;

// The process and its messages: the set-up a program that extracts or
// creates archives makes first, and names and paths as its messages print
// them, so that no stored name (any run of bytes) can end a line, steer a
// terminal or reorder the line it is on.
//
// Since 0.6.0.

// The process-wide set-up a program calls first, before it opens any file.
// On POSIX each of the standard descriptors 0, 1 and 2 found closed is held
// open on /dev/null (the next file opened would take its number, and what is
// printed or read on it would go to that file), and SIGXFSZ and SIGPIPE are
// ignored (a write over the file-size limit, or to a reader that went away,
// fails with EFBIG or EPIPE instead of ending the process). Nothing on
// Windows.
KROB_API void prepare_process() noexcept;

// How printable_name writes a name.
enum class Printing {
  controls,  // each byte below 0x20 and 0x7F as a backslash and three octal digits (a
             // newline as \012, ESC as \033), every other byte as it is: rozuvi's messages
  text,      // controls, and each byte of the C1 controls U+0080..U+009F and of the
             // bidirectional embeddings, overrides and isolates U+202A..U+202E and
             // U+2066..U+2069 in UTF-8 as \ooo too; a byte 0x80..0x9F that is not part of
             // valid UTF-8 as text_raw_c1_escaped does on POSIX, where a terminal may take
             // it as a C1 control, and as text_raw_c1_kept on Windows, where it is a
             // character of the console's code page: krob's messages
  text_raw_c1_escaped,  // text, such a byte always as \ooo
  text_raw_c1_kept,     // text, such a byte always as it is
};

// `name` as `how` prints it, written into `into` with a NUL when `capacity`
// holds that (its length and one; 4 * name.size() + 1 always does), and
// nothing written otherwise; its length, without the NUL, returned. Valid
// UTF-8 other than the sequences above stays as it is ("é", "€").
KROB_API std::size_t printable_name(std::string_view name, Printing how, char* into,
                                    std::size_t capacity) noexcept;

// Creation: a new archive of files and directories on disk, as `krob
// create` makes it. The layout is planned from the files' sizes before
// anything is written; the header, the directory and each file's data then
// go out in that order in one pass. A new archive is written into a file
// beside the name it is for and takes that name, in one step, only once it
// is complete and closed, with the permission bits, owner and group of the
// archive it replaces; on any failure nothing is left behind and what stood
// under the name stays as it was. The same files always give the same
// bytes: nothing but names and data is stored.
//
// Since 0.6.0.

// One path to store: a file stored as `name`, or a directory whose files
// are stored below `name` ("" for the archive's root), walked through open
// descriptors in name order, each level's name behind a '\'.
struct Source {
  std::string_view path;
  std::string_view name;
};

struct CreateOptions {
  bool align = true;          // files of 64 KiB or more start on a 4 KiB boundary
  bool follow_links = false;  // store what symbolic links lead to
  bool strict = false;        // write nothing when a file cannot be stored
  // Stored names to leave out, silently: a pattern as krob extract takes
  // one, matched at any depth unless it holds a separator ("*.o" leaves out
  // "\src\main.o"); one without wildcards leaves out a directory and all
  // below it too.
  const std::string_view* excludes = nullptr;
  std::size_t exclude_count = 0;
  // Called on the calling thread for every notice (not_stored, warning and
  // left_out, with `path` and `text`), with `context`; the notice's views
  // live until it returns. Files that could not be copied while writing are
  // told once the archive is in place (or, when they stop it, before the
  // call returns).
  void (*notice)(void* context, const Notice& notice) = nullptr;
  void* context = nullptr;
  // Called after each file's data is in: the files and bytes of data done,
  // out of those listed to be stored.
  void (*progress)(void* context, std::size_t files_done, std::size_t files,
                   std::uint64_t bytes_done, std::uint64_t bytes) = nullptr;
};

// Where a failed creation stopped, for saying what went wrong.
enum class CreateStep {
  none,       // it did not fail
  examining,  // the archive's name could not be looked at (cannot_open, the system's errno)
  replacing,  // something other than a regular file stands under the name: cannot_open,
              // ELOOP for a symbolic link (never followed), EINVAL for anything else
  listing,    // the files cannot all be stored and options.strict (refused, ECANCELED),
              // or too many files (too_large, EFBIG: `listed` says how many)
  creating,   // the new file could not be made (cannot_open, the system's errno)
  reading,    // a file could not be copied as listed (read_failed; EIO when it changed or
              // read more or fewer bytes than its size): strict, or a stream, stops there
  writing,    // writing the archive failed (write_failed, the system's errno)
  naming,     // the complete archive could not take its name (write_failed)
};

struct CreateReport {
  Result result;  // ok (notices may still tell of files left out), as `step` says, or
                  // out_of_memory (ENOMEM; step listing)
  CreateStep step = CreateStep::none;
  std::uint64_t listed = 0;    // files found to store
  std::uint32_t stored = 0;    // records written
  std::uint64_t left_out = 0;  // files that could not be stored, those below a directory
                               // that could not be read included
  std::uint64_t data = 0;      // bytes of data stored
  std::uint64_t size = 0;      // the archive's size
};

// Writes a new archive at `path` holding the files of `sources` (`count` of
// them), sorted by stored name. The archive that stands under `path`, found
// inside a directory walked, is not stored (a not_stored notice), nor are
// links unless options.follow_links, FIFOs, devices, sockets, empty
// directories and temporary files an interrupted writer left. Names that
// Windows would not give back are stored with a warning notice. A file that
// cannot be stored (unreadable, 4 GiB or more, data past 2 GiB, a name over
// 64 bytes or with a '\' of its own, the same name twice) is left out with a
// left_out notice, or with options.strict nothing is written. A null path,
// null sources or excludes with a nonzero count, or a source whose path or
// name holds a NUL, is cannot_open (EINVAL).
KROB_API CreateReport create_archive(const char* path, const Source* sources, std::size_t count,
                                     const CreateOptions& options) noexcept;

// The same archive written straight through to descriptor `fd` (a pipe, a
// terminal is the caller's to refuse) without a seek: a file that cannot be
// copied ends it there, cut short (reading). What `fd` leads to is not
// stored when it is found in a walk.
KROB_API CreateReport create_archive_on(int fd, const Source* sources, std::size_t count,
                                        const CreateOptions& options) noexcept;

}  // namespace krob
