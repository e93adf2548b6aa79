// The whole platform seam: everything that differs between operating systems
// is declared here and defined once per platform (platform_posix.cpp,
// platform_windows.cpp), chosen by the build. No other file tests the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Process-wide set-up before the run: on POSIX a write over the file-size
// limit must fail like any other write instead of killing the process.
void prepare_process();

// Opens `path` for binary reading. Empty when it cannot be opened.
FileHandle open_for_reading(const char* path);

// A binary stream for writing over a duplicate of descriptor `fd`, sharing
// its file position. Empty when the descriptor cannot be duplicated.
FileHandle stream_over_descriptor(int fd);

enum class NewFile {
  created,  // a new, empty file open for writing
  exists,   // something stands under the name already; it was neither opened nor followed
  failed,
};

// Creates `path` as a new file open for binary writing, exclusively: nothing
// that stands under the name, a link included, is opened or followed.
NewFile create_new_file(const char* path, FileHandle& file);

// What stands under a name that an output file is to replace, and what the
// new file takes over from it.
struct ReplacedFile {
  bool link = false;          // a symbolic link: the link itself is replaced
  bool has_identity = false;  // false for a link that leads nowhere
  FileIdentity identity;      // of the file, or of the file the link leads to
  std::uint32_t mode = 0;     // permission bits (POSIX) or attributes (Windows)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// Looks at what stands under `path` without changing it. True for a regular
// file that this process may write and for a symbolic link, whatever it leads
// to; false for anything else (a directory, pipe, socket or device, a file
// this process may not write) and when nothing can be learnt.
bool examine_replaced(const char* path, ReplacedFile* replaced);

// Creates `path` exclusively, like create_new_file, as the file that is to
// take the place of `replaced`: with its permission bits and, where this
// process may set them, its owner and group.
NewFile create_replacement(const char* path, const ReplacedFile& replaced, FileHandle& file);

// Puts the closed file `from` in the place of `to` in one step: whoever opens
// `to` finds either what stood there or the whole new file. A link under `to`
// is replaced, not followed.
bool replace_with(const char* from, const char* to);

// Where the last component of `path` starts: past its last directory
// separator (and on Windows past a drive's colon), or 0.
std::size_t file_name_start(std::string_view path);

// Size and identity of an open stream. False when it is not a regular file
// (a directory, a pipe, a device): such a stream cannot serve as an archive.
bool regular_file_info(std::FILE* file, std::uint64_t* size, FileIdentity* identity);

// Identity of an open stream of any kind. False when it cannot be had.
bool file_identity(std::FILE* file, FileIdentity* identity);

// Reads up to `length` bytes at absolute `position`, independently of any
// earlier read. Returns the number of bytes delivered; fewer than `length`
// means the end of the file or an error.
std::size_t read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length);

// Writes all `length` bytes at the stream's current position. False on a
// short or failed write.
bool write_all(std::FILE* file, const void* buffer, std::size_t length);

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
CopyOutcome copy_in_kernel(std::FILE* from, std::uint64_t position, std::uint64_t length,
                           std::FILE* to);

// Creates one directory level with default attributes. The caller may ignore
// the result: an existing level or an impossible name simply fails.
bool make_directory(const char* path);

// Makes `file` pass bytes unchanged: on Windows a text-mode stream (standard
// output) would write each \n as \r\n. Nothing to do on POSIX.
void use_binary_mode(std::FILE* file);

// True when `file` is a terminal (a person is watching, not a script).
bool is_terminal(std::FILE* file);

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
  FileIdentity identity;       // for a directory and a file
  bool may_fold_names = true;  // for a directory: a lookup in it may find a name that
                               // differs in its bytes (case folding); true when unknown
  NameFolding folding = NameFolding::unknown;  // for a directory that may fold names
};

// Looks at `path` without following a link at its last component, unless
// `follow_link` is set. On a platform that cannot tell, the kind is unknown:
// such a platform runs entries one at a time.
PathInfo inspect_path(const char* path, bool follow_link);

// Processors this process may run on (its affinity), at least 1.
unsigned processor_count();

// Runs body(0) on the calling thread and body(1) .. body(extra) on threads of
// their own at the same time; returns once all have ended. A thread that
// cannot be started is left out, and so is its index: at worst body(0) runs
// alone.
void run_on_threads(unsigned extra, const std::function<void(unsigned)>& body);

}  // namespace rozuvi
