// The whole platform seam: everything that differs between operating systems
// is declared here and defined once per platform (the files of src/os/posix,
// platform_windows.cpp), chosen by the build. No other file tests the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/outcome.h"

namespace rozuvi {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// An open stream that is closed when it goes out of scope. Where the result
// of the close matters, release it and close it explicitly.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// What makes two names the same file: device and inode on POSIX, volume
// serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.index == b.index;
}

// An open file of the system's own (a descriptor on POSIX, a handle on
// Windows), closed when it goes out of scope. -1 when none.
struct SystemFile {
  std::intptr_t value = -1;
  SystemFile() = default;
  explicit SystemFile(std::intptr_t v) : value(v) {}
  SystemFile(SystemFile&& other) noexcept : value(other.value) { other.value = -1; }
  SystemFile& operator=(SystemFile&& other) noexcept;
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  ~SystemFile();
  bool is_open() const { return value != -1; }
  // Closes it, with the result of the close (where data may be reported lost).
  Outcome close();
};

// Where bytes are written: an open file of the system's own, not owned.
struct WriteTarget {
  std::intptr_t value = -1;
};

// The write target under a stream: what is buffered in the stream is
// flushed first, so bytes written to the target come after it.
WriteTarget write_target(std::FILE* file);

inline WriteTarget write_target(const SystemFile& file) {
  return WriteTarget{file.value};
}

// An open directory from which the levels below it are reached. On POSIX a
// descriptor; on Windows, which cannot hold a directory open by a handle for
// the calls that follow, its checked path with a separator behind it.
struct DirectoryHandle {
  SystemFile file;
  std::string path;
};

enum class MakeLevels { no, yes };

// Opens the directory `path` names (a path the user gave: resolved as usual,
// links followed; empty for the current directory). With MakeLevels::yes,
// missing levels are made first, shortest prefix first.
Outcome open_user_directory(const std::string& path, MakeLevels make, DirectoryHandle& directory);

// Opens `relative` (levels in native form, empty for `base` itself) from
// `base`, every level reached from the one above it: a symbolic link among
// the levels is followed only while it stays beneath `base`, and a link that
// leads out gives EXDEV. With MakeLevels::yes a missing level is made in the
// level above it. On Windows a reparse point among the levels is refused
// (EXDEV) and levels are looked at by path, one after the other.
Outcome open_beneath(const DirectoryHandle& base, std::string_view relative, MakeLevels make,
                     DirectoryHandle& directory);

// A new file in a directory that has no name there yet: anonymous where the
// file system can (O_TMPFILE), otherwise under a temporary name made of
// `prefix` (".rozuvi-", ".krob-") and 16 random hex digits.
struct UnnamedFile {
  SystemFile file;
  std::string temporary;  // empty for an anonymous file
  // Made under its own name in a staged directory (create_in_staged), where
  // no one else can see it: `temporary` holds that name until published.
  bool in_staged = false;
};

// Makes an UnnamedFile in `directory`, open for writing. A temporary name is
// registered in temporary slot `slot` (see register_temporary) before the
// file takes it, so that a stop at any moment finds it.
Outcome create_unnamed(const DirectoryHandle& directory, const char* prefix, unsigned slot,
                       UnnamedFile& file);

// Directories this run makes are built under a hidden name and given their
// own name once everything in them is written, so files inside can be made
// under their names at once: none shows under its path before it is whole.
// Not on Windows (ENOTSUP there), which builds every directory in place.
//
// Makes a new, empty directory in `above` under a temporary name of
// `prefix` (`hidden`), open to this user alone until published, and opens
// it. It is registered in staged slot `slot` (see below) to take the name
// `name` on a stop, the making guarded as a temporary's naming in temporary
// slot `naming_slot`. ENAMETOOLONG where a name is too long to register (the
// directory is then to be made in place).
Outcome make_staged_directory(const DirectoryHandle& above, const char* prefix, const char* name,
                              unsigned slot, unsigned naming_slot, std::string& hidden,
                              DirectoryHandle& made);

// Gives the staged directory `made` (`hidden` in `above`) the mode of any new
// directory and the name `name`, only if nothing stands there (EEXIST
// otherwise; EINVAL where the file system cannot refuse to replace).
Outcome publish_staged_directory(const DirectoryHandle& above, const std::string& hidden,
                                 const DirectoryHandle& made, const char* name);

// Removes everything in the staged directory `made`, all of it this run's
// own, and the directory's name `hidden` in `above` while it still names it:
// another user who may write in `above` may have put something else there.
void remove_staged_directory(const DirectoryHandle& above, const std::string& hidden,
                             const DirectoryHandle& made);

// Makes the file `name` in `directory`, a level inside a staged directory,
// open for writing: EEXIST when something stands there (an earlier record of
// the same name). The name is registered in temporary slot `slot` as a named
// temporary's is, so that a stop removes a file it cut short.
Outcome create_in_staged(const DirectoryHandle& directory, const char* name, unsigned slot,
                         UnnamedFile& file);

// The staged directories of a run, which a stop publishes after removing the
// run's temporaries (so every file left in them is whole): at most
// kStagedSlots at once, each cleared once it took its name or is gone.
inline constexpr unsigned kStagedSlots = 32;
void clear_staged(unsigned slot);

// What stands under a name in a directory, looked at without following a
// link at the name.
enum class StandingKind {
  nothing,
  file,  // a regular file
  link,  // a symbolic link, whatever it leads to
  directory,
  other,  // a pipe, socket or device
};

struct StandingFile {
  StandingKind kind = StandingKind::nothing;
  bool has_identity = false;  // of the file, or of what a link leads to
  FileIdentity identity;
  std::uint32_t mode = 0;  // permission bits (POSIX) or attributes (Windows)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// Whether files can be made in `directory`: 0, or why not (EACCES, EROFS).
Outcome directory_writable(const DirectoryHandle& directory);

// Looks at `name` in `directory`.
Outcome examine_standing(const DirectoryHandle& directory, const char* name, StandingFile& found);

// Whether this process may write the regular file `name` in `directory`,
// asked of the system by opening it for writing without emptying it and
// without following a link: 0, or the error of that open.
Outcome check_writable(const DirectoryHandle& directory, const char* name);

// Gives `file`, complete and written, the name `name` in `directory`, only
// if nothing stands there (EEXIST otherwise). Once this succeeds the file is
// no longer the caller's to remove. A file made by create_in_staged has its
// name already: it is closed, and a failing close fails the publishing.
Outcome publish_new(const DirectoryHandle& directory, UnnamedFile& file, const char* name);

// Gives `file` the place of what stands under `name` in one step: whoever
// opens the name finds the old file or the whole new one. On POSIX the new
// file belongs to the user who runs this process and never has the
// set-user-ID, set-group-ID or sticky bit: it keeps `replaced`'s permission
// bits (rwx only) when `replaced` is that user's own file, and otherwise has
// the mode of any new file (0666 less the umask). On Windows it takes
// `replaced`'s attributes.
// A name the file takes on the way is registered in temporary slot `slot`
// (see register_temporary) until the rename.
Outcome publish_replacing(const DirectoryHandle& directory, UnnamedFile& file, const char* name,
                          const StandingFile& replaced, const char* prefix, unsigned slot);

// Drops a file that is not to be published: closes it and removes its
// temporary name, if it has one. Never touches any other name.
void discard_unnamed(const DirectoryHandle& directory, UnnamedFile& file);

// Stops the process on SIGINT, SIGTERM and SIGHUP after removing the
// temporary names registered at that moment (see register_temporary), with
// the status a shell shows for that signal (128 + the signal). Returns the
// handlers to what they were when `restore` is called.
void install_stop_handlers();
void restore_stop_handlers();

// What the stop handler does before ending the process, for a handler of
// the program's own: removes the registered temporaries and names the
// staged directories. Async-signal-safe; once called, no naming call of
// this process returns (see begin_naming), and a second caller waits.
void remove_temporaries_on_stop();

// The temporary names of a run that a stop must remove: one slot per
// worker, set while a named temporary exists and cleared when it is gone.
inline constexpr unsigned kTemporarySlots = 256;
void register_temporary(unsigned slot, const DirectoryHandle& directory, const char* name);
void clear_temporary(unsigned slot);

// True for an error that says the system is short of something every
// worker shares: space, quota, descriptors, memory.
bool is_shortage(int error);

// Limits that bound how many workers a run may have: descriptors this
// process may still open (RLIMIT_NOFILE less those open now), or a large
// number where there is no such limit.
unsigned descriptors_available();

// Process-wide set-up before the run: on POSIX a write over the file-size
// limit must fail like any other write instead of killing the process.
void prepare_process();

// Opens into `file` a binary stream for writing over a duplicate of
// descriptor `fd`, sharing its file position; `file` stays empty when the
// descriptor cannot be duplicated or the stream cannot be had.
Outcome stream_over_descriptor(int fd, FileHandle& file);

enum class NewFile {
  created,  // a new, empty file open for writing
  exists,   // something stands under the name already; it was neither opened nor followed
  failed,
};

// Creates `path` as a new file open for binary writing, exclusively: nothing
// that stands under the name, a link included, is opened or followed.
NewFile create_new_file(const char* path, FileHandle& file);

// Where the last component of `path` starts: past its last directory
// separator (and on Windows past a drive's colon), or 0.
std::size_t file_name_start(std::string_view path);

// Identity of an open stream of any kind. False when it cannot be had.
bool file_identity(std::FILE* file, FileIdentity* identity);

enum class CopyOutcome {
  copied,
  unsupported,  // this platform or this pair of files cannot copy in the kernel; nothing was
                // written
  short_copy,   // the source ended before `length` bytes (it shrank since it was measured)
  failed,       // a read or write error part of the way
};

// Copies `length` bytes from absolute `position` of `from` to `to` at its
// current position, without passing them through this process's memory. The
// position of `from` does not move; that of `to` moves past what was copied.
// `error` is that of the call that failed (0 for copied, unsupported and
// short_copy).
struct KernelCopy {
  CopyOutcome outcome = CopyOutcome::failed;
  int error = 0;
};
KernelCopy copy_in_kernel_to(std::FILE* from, std::uint64_t position, std::uint64_t length,
                             WriteTarget to);

// Writes all `length` bytes at the target's current position: 0, or the
// error of the write that failed (ENOSPC for a write that took nothing).
Outcome write_all_to(WriteTarget to, const void* buffer, std::size_t length);

// Makes `file` pass bytes unchanged: on Windows a text-mode stream (standard
// output) would write each \n as \r\n. Nothing to do on POSIX.
void use_binary_mode(std::FILE* file);

// True when `file` is a terminal (a person is watching, not a script).
bool is_terminal(std::FILE* file);

// True where printed bytes 0x80..0x9F that are not part of UTF-8 are
// characters of the console's code page (Windows: letters and signs in 1252,
// box drawing in 437); false where a terminal may take them as C1 controls.
bool raw_c1_bytes_printable();

// True when `file` writes into a pipe or socket whose reading end is closed,
// so that nothing written to it can arrive. False where it cannot be told.
bool reader_gone(std::FILE* file);

// Removes a file (a partial output or a temporary). The result may be ignored.
bool remove_file(const char* path);

// Rewrites the archive's backslash separators into the form this platform's
// file system takes.
void to_native_separators(std::string& path);

// The separator at which missing directory levels are created.
bool is_directory_separator(char c);

// True for a path component that the file system does not take as a plain
// name: the parent directory, ".." everywhere, and on Windows, which drops
// trailing dots and blanks from a component, also forms such as ".. " and
// "..."; and on Windows a reserved device name such as NUL, "con.txt" or
// "COM1 ." (see windows_names.h), which opens the device wherever it stands.
bool is_refused_component(std::string_view component);

// True when a stored name beginning with a separator, put behind `root`,
// would start at the top of a file system: an empty root everywhere, and on
// Windows also a bare drive such as "X:" (X:\name is that drive's top).
bool is_bare_root(std::string_view root);

// True for a character that must not occur in a stored name on this platform
// because the file system gives it a meaning beyond a plain name.
bool is_refused_name_char(char c);

// What stands at a path, as the planning of a parallel run needs it.
enum class PathKind {
  missing,    // nothing, and nothing can be below it (ENOENT, or a level is a file)
  directory,  // a directory, reached without a link at the last component
  file,       // a regular file with no other name (one hard link)
  other,      // a symbolic link, a file with more names, a device, a pipe, a socket
  unknown,    // it could not be looked at; this platform does not say
};

// How a directory that may fold names folds them.
enum class NameFolding {
  unknown,  // in ways that cannot be followed (vfat, network file systems, ...)
  windows,  // as Windows does: ASCII letters match in either case and '/' separates as '\'
            // does; a component with a byte >= 0x80 (folded by the code page), a '~' (a
            // short 8.3 name may stand for another name) or a trailing dot or blank (which
            // the lookup drops) cannot be followed
};

struct PathInfo {
  PathKind kind = PathKind::unknown;
  FileIdentity identity;         // for a directory and a file
  std::uint64_t disk_bytes = 0;  // for a file: the space it takes (its size on Windows)
  bool may_fold_names = true;    // for a directory: a lookup in it may find a name that
                                 // differs in its bytes (case folding); true when unknown
  NameFolding folding = NameFolding::unknown;  // for a directory that may fold names
};

// Looks at `path` without following a link at its last component, unless
// `follow_link` is set. On a platform that cannot tell, the kind is unknown:
// such a platform runs entries one at a time.
PathInfo inspect_path(const char* path, bool follow_link);

// What this process may still make on the file system that holds the
// existing directory `path`: f_bavail * f_frsize bytes, in blocks of
// f_frsize, and f_favail files (statvfs) on POSIX; the caller's free bytes
// (GetDiskFreeSpaceExA) on Windows, in blocks of the cluster size.
struct FreeSpace {
  std::uint64_t bytes = 0;
  std::uint64_t block = 1;  // the unit space is handed out in: a file of one byte takes one
  std::uint64_t files = kUnknownFileCount;  // files and directories that may still be made
  static constexpr std::uint64_t kUnknownFileCount = ~std::uint64_t{0};  // no fixed count
};
Outcome free_space(const char* path, FreeSpace& space);

// Changing an archive in place (krob add, remove and compact).

// Opens the regular file `path` into `file` for reading and writing where it
// stands, without emptying it.
Outcome open_for_update(const char* path, FileHandle& file);

// Takes the exclusive lock that updates of one archive take turns by: on
// Linux an open file description lock over the whole file (held until the
// last descriptor of that opening closes, and never released by closing
// another one), on Windows LockFileEx over one byte far past the data (a
// lock there is mandatory, and readers must not be stopped). With `wait`,
// waits for the holder to let go; otherwise fails at once with EWOULDBLOCK.
// Readers never lock.
Outcome lock_for_update(std::FILE* file, bool wait);

// Makes what has been written to `file` durable: its buffer flushed, then
// fdatasync (FlushFileBuffers on Windows).
Outcome sync_data(std::FILE* file);

// Writes all `length` bytes at absolute `position` in one call where the
// system takes them so (an 8-byte header field is never split); the stream's
// buffer is flushed first and its position is not used.
Outcome write_all_at(std::FILE* file, std::uint64_t position, const void* buffer,
                     std::size_t length);

// Cuts `file` to `size` bytes.
Outcome truncate_file(std::FILE* file, std::uint64_t size);

// Whether a file may be renamed over while this process holds it open: yes
// on POSIX; not on Windows (nor under Wine), where krob compact therefore
// lets go of the archive, and its lock, just before putting the new one in
// its place.
bool renames_over_open_files();

// Processors this process may run on (its affinity), at least 1.
unsigned processor_count();

// Runs body(0) on the calling thread and body(1) .. body(extra) on threads of
// their own at the same time; returns once all have ended. A thread that
// cannot be started is left out, and so is its index: at worst body(0) runs
// alone.
void run_on_threads(unsigned extra, const std::function<void(unsigned)>& body);

}  // namespace rozuvi
