// Windows side of the platform seam. Paths are 8-bit strings handed to the
// ANSI calls unchanged: no conversion of code page, case or separators.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "os/platform.h"
#include "os/temporary_names.h"
#include "os/windows_errors.h"
#include "os/windows_names.h"

namespace rozuvi {

namespace {

// The CRT's reads and writes take 32-bit counts; larger requests go in pieces.
constexpr std::size_t kMaxChunk = 0x40000000;

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return identity;
}

}  // namespace

// Standard output stays in text mode: each \n reaches the console or a
// redirected file as \r\n. Nothing is done for missing standard streams:
// a handle we open never becomes a standard handle, and the C runtime keeps
// descriptors 0 to 2 for the standard streams even when they have no handle,
// so no file we open can take their numbers.
void prepare_process() {}

Outcome stream_over_descriptor(int fd, FileHandle& file) {
  const int copy = _dup(fd);
  if (copy < 0) {
    return failure_of(Fault::system, errno);
  }
  file.reset(_fdopen(copy, "wb"));
  if (!file) {
    const int error = errno;
    _close(copy);
    return failure_of(Fault::system, error);
  }
  return Outcome{};
}

namespace {

// Shared like fopen's files, and with the right to read attributes for the
// identity check and to set them on a replacement.
constexpr DWORD kOutputAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

NewFile create_exclusively(const char* path, FileHandle& file) {
  const HANDLE handle = CreateFileA(path, kOutputAccess, kSharing, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFile::exists
                                                                       : NewFile::failed;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    DeleteFileA(path);
    return NewFile::failed;
  }
  file.reset(_fdopen(fd, "wb"));
  if (!file) {
    _close(fd);
    DeleteFileA(path);
    return NewFile::failed;
  }
  return NewFile::created;
}

// The attributes a replacement takes over; read-only is not among them, as a
// read-only file is refused before it is replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

NewFile create_new_file(const char* path, FileHandle& file) {
  return create_exclusively(path, file);
}

std::size_t file_name_start(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string_view::npos) {
    return separator + 1;
  }
  return path.size() >= 2 && path[1] == ':' ? 2 : 0;  // X:name is relative to drive X
}

bool file_identity(std::FILE* file, FileIdentity* identity) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) {
    return false;
  }
  *identity = identity_of(info);
  return true;
}

bool is_terminal(std::FILE* file) {
  return _isatty(_fileno(file)) != 0;
}

bool raw_c1_bytes_printable() {
  return true;
}

// Windows reports a closed pipe through the failed write alone.
bool reader_gone(std::FILE*) {
  return false;
}

void use_binary_mode(std::FILE* file) {
  std::fflush(file);
  _setmode(_fileno(file), _O_BINARY);
}

bool remove_file(const char* path) {
  return DeleteFileA(path) != 0;
}

// Windows takes the archive's backslashes as they are.
void to_native_separators(std::string&) {}

bool is_directory_separator(char c) {
  return c == '\\';
}

bool is_refused_component(std::string_view component) {
  return windows_takes_as_parent(component) || windows_device_name(component);
}

bool is_bare_root(std::string_view root) {
  return windows_bare_root(root);
}

bool is_refused_name_char(char c) {
  return windows_refused_char(c);
}

namespace {

// FILE_CASE_SENSITIVE_INFO's flag for a directory whose lookups compare
// names exactly (set with fsutil; Windows 10 1803 and later).
constexpr ULONG kCaseSensitiveDirectory = 0x1;

// How a directory open as `handle` folds names. Where the flag cannot be read
// (older systems, FAT), no directory compares exactly, so all fold as Windows
// does. One that compares exactly is not followed: a lookup under the case
// another entry gives could find another file, and so no plan is made there.
NameFolding directory_folding(HANDLE handle) {
  FILE_CASE_SENSITIVE_INFO sensitivity = {};
  if (GetFileInformationByHandleEx(handle, FileCaseSensitiveInfo, &sensitivity,
                                   sizeof sensitivity) &&
      (sensitivity.Flags & kCaseSensitiveDirectory) != 0) {
    return NameFolding::unknown;
  }
  return NameFolding::windows;
}

}  // namespace

// A reparse point (a symbolic link, a junction, a mount point), a file with
// more than one name and anything that is not a disk file count as "other".
PathInfo inspect_path(const char* path, bool follow_link) {
  PathInfo info;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      info.kind = PathKind::missing;
    }
    return info;
  }
  BY_HANDLE_FILE_INFORMATION file;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    info.kind = PathKind::other;
  } else if (GetFileInformationByHandle(handle, &file)) {
    info.identity = identity_of(file);
    if ((file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      info.kind = PathKind::other;
    } else if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      info.kind = PathKind::directory;
      info.folding = directory_folding(handle);
    } else {
      info.kind = file.nNumberOfLinks == 1 ? PathKind::file : PathKind::other;
      info.disk_bytes = std::uint64_t{file.nFileSizeHigh} << 32 | file.nFileSizeLow;
    }
  }
  CloseHandle(handle);
  return info;
}

unsigned processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
      ++count;
    }
    return count;
  }
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return std::max<unsigned>(system.dwNumberOfProcessors, 1);
}

namespace {

struct ThreadStart {
  const std::function<void(unsigned)>* body;
  unsigned index;
};

// Started through the C runtime (_beginthreadex), which sets up its
// per-thread state (errno among it) for the thread.
unsigned __stdcall thread_main(void* argument) {
  const auto* start = static_cast<const ThreadStart*>(argument);
  (*start->body)(start->index);
  return 0;
}

}  // namespace

void run_on_threads(unsigned extra, const std::function<void(unsigned)>& body) {
  std::vector<ThreadStart> starts(extra);
  std::vector<HANDLE> threads;
  threads.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    starts[i] = {&body, i + 1};
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, thread_main, &starts[i], 0, nullptr);
    if (thread != 0) {
      threads.push_back(reinterpret_cast<HANDLE>(thread));
    }
  }
  body(0);
  for (const HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

}  // namespace rozuvi

// ---------------------------------------------------------------------------
// Output files. Windows cannot reach a file from a directory handle through
// these calls, so a directory is held as its path, checked level by level:
// a reparse point (a symbolic link or junction) among the levels below the
// user's directory is refused. Another program could still swap a level for
// one between the check and the use; NTFS's access rules are what protect
// against that here.

namespace rozuvi {

int errno_of(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    default:
      return EIO;
  }
}

namespace {

Outcome last_error() {
  return Outcome{errno_of(GetLastError())};
}

HANDLE handle_of(const SystemFile& file) {
  return reinterpret_cast<HANDLE>(file.value);
}

// `path` with a separator behind it, unless it is empty (the current
// directory) or ends in one or in a drive's colon.
std::string as_directory_prefix(std::string path) {
  if (!path.empty() && path.back() != '\\' && path.back() != '/' && path.back() != ':') {
    path += '\\';
  }
  return path;
}

Outcome open_directory_path(const std::string& prefix, DirectoryHandle& directory) {
  const std::string name = prefix.empty() ? "." : prefix;
  const HANDLE handle = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool is_directory = GetFileInformationByHandle(handle, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!is_directory) {
    CloseHandle(handle);
    return Outcome{ENOTDIR};
  }
  directory.file = SystemFile(reinterpret_cast<std::intptr_t>(handle));
  directory.path = prefix;
  return Outcome{};
}

}  // namespace

SystemFile& SystemFile::operator=(SystemFile&& other) noexcept {
  if (this != &other) {
    if (value != -1) {
      CloseHandle(reinterpret_cast<HANDLE>(value));
    }
    value = other.value;
    other.value = -1;
  }
  return *this;
}

SystemFile::~SystemFile() {
  if (value != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(value));
  }
}

Outcome SystemFile::close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(value);
  value = -1;
  if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) {
    return last_error();
  }
  return Outcome{};
}

WriteTarget write_target(std::FILE* file) {
  std::fflush(file);
  return WriteTarget{static_cast<std::intptr_t>(_get_osfhandle(_fileno(file)))};
}

Outcome open_user_directory(const std::string& path, MakeLevels make, DirectoryHandle& directory) {
  if (make == MakeLevels::yes) {
    // Missing levels are made at each backslash, shortest prefix first.
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '\\') {
        CreateDirectoryA(path.substr(0, i).c_str(), nullptr);  // an existing level fails
      }
    }
  }
  return open_directory_path(as_directory_prefix(path), directory);
}

Outcome open_beneath(const DirectoryHandle& base, std::string_view relative, MakeLevels make,
                     DirectoryHandle& directory) {
  std::string prefix = base.path;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t stop = relative.find('\\', start);
    if (stop == std::string_view::npos) {
      stop = relative.size();
    }
    prefix.append(relative.substr(start, stop - start));
    start = stop + 1;
    if (stop == start - 1 && prefix.empty()) {
      continue;
    }
    DWORD attributes = GetFileAttributesA(prefix.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && make == MakeLevels::yes) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return Outcome{errno_of(error)};
      }
      if (!CreateDirectoryA(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return last_error();
      }
      attributes = GetFileAttributesA(prefix.c_str());
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return last_error();
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Outcome{EXDEV};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Outcome{ENOTDIR};
    }
    prefix += '\\';
  }
  return open_directory_path(prefix, directory);
}

// Every directory is built in place here: the engine stages none.
Outcome make_staged_directory(const DirectoryHandle&, const char*, const char*, unsigned, unsigned,
                              std::string&, DirectoryHandle&) {
  return Outcome{ENOTSUP};
}

Outcome publish_staged_directory(const DirectoryHandle&, const std::string&, const DirectoryHandle&,
                                 const char*) {
  return Outcome{ENOTSUP};
}

void remove_staged_directory(const DirectoryHandle&, const std::string&, const DirectoryHandle&) {}

Outcome create_in_staged(const DirectoryHandle&, const char*, unsigned, UnnamedFile&) {
  return Outcome{ENOTSUP};
}

void clear_staged(unsigned) {}

Outcome create_unnamed(const DirectoryHandle& directory, const char* prefix, unsigned,
                       UnnamedFile& file) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    file.temporary = temporary_name(prefix);
    const std::string path = directory.path + file.temporary;
    const HANDLE handle = CreateFileA(path.c_str(), kOutputAccess, kSharing, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      file.file = SystemFile(reinterpret_cast<std::intptr_t>(handle));
      return Outcome{};
    }
    const Outcome failed = last_error();
    if (failed.error != EEXIST) {
      file.temporary.clear();
      return failed;
    }
  }
  file.temporary.clear();
  return Outcome{EEXIST};
}

Outcome directory_writable(const DirectoryHandle&) {
  return Outcome{};  // asked of the system when the first file is made
}

Outcome examine_standing(const DirectoryHandle& directory, const char* name, StandingFile& found) {
  found = StandingFile();
  const std::string path = directory.path + name;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? Outcome{} : Outcome{errno_of(error)};
  }
  const HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
      found.has_identity = true;
      found.identity = identity_of(info);
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      found.kind = StandingKind::other;
    }
    CloseHandle(handle);
  }
  if (found.kind == StandingKind::other) {
    return Outcome{};
  }
  found.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? StandingKind::link
               : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? StandingKind::directory
                                                                : StandingKind::file;
  found.mode = attributes & kKeptAttributes;
  return Outcome{};
}

Outcome check_writable(const DirectoryHandle& directory, const char* name) {
  // Opening for writing without emptying asks whether this process may write
  // it; a read-only file cannot be opened so.
  const std::string path = directory.path + name;
  const HANDLE handle = CreateFileA(path.c_str(), kOutputAccess, kSharing | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  CloseHandle(handle);
  return Outcome{};
}

Outcome publish_new(const DirectoryHandle& directory, UnnamedFile& file, const char* name) {
  if (const Outcome closed = file.file.close(); !closed.ok()) {
    return closed;
  }
  const std::string from = directory.path + file.temporary;
  const std::string to = directory.path + name;
  if (!MoveFileExA(from.c_str(), to.c_str(), 0)) {
    return last_error();
  }
  file.temporary.clear();
  return Outcome{};
}

Outcome publish_replacing(const DirectoryHandle& directory, UnnamedFile& file, const char* name,
                          const StandingFile& replaced, const char*, unsigned) {
  if (replaced.kind == StandingKind::file && replaced.mode != 0 && file.file.is_open()) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = replaced.mode;
    SetFileInformationByHandle(handle_of(file.file), FileBasicInfo, &basic, sizeof basic);
  }
  if (const Outcome closed = file.file.close(); !closed.ok()) {
    return closed;
  }
  const std::string from = directory.path + file.temporary;
  const std::string to = directory.path + name;
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return last_error();
  }
  file.temporary.clear();
  return Outcome{};
}

void discard_unnamed(const DirectoryHandle& directory, UnnamedFile& file) {
  static_cast<void>(file.file.close());
  if (!file.temporary.empty()) {
    DeleteFileA((directory.path + file.temporary).c_str());
    file.temporary.clear();
  }
}

// A console's Ctrl+C ends the process at once; the temporaries of that
// moment stay (see the man page).
void install_stop_handlers() {}
void restore_stop_handlers() {}
void remove_temporaries_on_stop() {}
void register_temporary(unsigned, const DirectoryHandle&, const char*) {}
void clear_temporary(unsigned) {}

bool is_shortage(int error) {
  return error == ENOSPC || error == EMFILE || error == ENOMEM;
}

unsigned descriptors_available() {
  return 1u << 20;  // handles are limited by memory alone
}

KernelCopy copy_in_kernel_to(std::FILE*, std::uint64_t, std::uint64_t, WriteTarget) {
  return {CopyOutcome::unsupported, 0};
}

Outcome free_space(const char* path, FreeSpace& space) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(path, &available, nullptr, nullptr)) {
    return last_error();
  }
  space.bytes = available.QuadPart;
  // The cluster size is known for a drive's root only; NTFS's usual one.
  space.block = 4096;
  return Outcome{};
}

Outcome write_all_to(WriteTarget to, const void* buffer, std::size_t length) {
  const auto handle = reinterpret_cast<HANDLE>(to.value);
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const DWORD want = static_cast<DWORD>(std::min(length - done, kMaxChunk));
    DWORD put = 0;
    if (!WriteFile(handle, in + done, want, &put, nullptr)) {
      return last_error();
    }
    if (put == 0) {
      return Outcome{ENOSPC};
    }
    done += put;
  }
  return Outcome{};
}

Outcome open_for_update(const char* path, FileHandle& file) {
  file.reset(std::fopen(path, "r+b"));
  return file ? Outcome{} : failure_of(Fault::system, errno);
}

namespace {

HANDLE stream_handle(std::FILE* file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Locks on Windows are mandatory: a read of a locked byte through any other
// handle fails. Updaters therefore take turns by one byte far past anything
// an archive holds (2^62), which no reader ever reads, rather than by the
// whole file.
constexpr DWORD kLockOffsetHigh = DWORD{1} << 30;

}  // namespace

Outcome lock_for_update(std::FILE* file, bool wait) {
  OVERLAPPED where = {};
  where.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(stream_handle(file), flags, 0, 1, 0, &where)) {
    return Outcome{};
  }
  const DWORD error = GetLastError();
  return Outcome{error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                            : errno_of(error)};
}

Outcome sync_data(std::FILE* file) {
  if (std::fflush(file) != 0) {
    return Outcome{errno};
  }
  return FlushFileBuffers(stream_handle(file)) ? Outcome{} : last_error();
}

Outcome write_all_at(std::FILE* file, std::uint64_t position, const void* buffer,
                     std::size_t length) {
  if (std::fflush(file) != 0) {
    return Outcome{errno};
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    const auto want = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(stream_handle(file), bytes, want, &put, &where)) {
      return last_error();
    }
    if (put == 0) {
      return Outcome{ENOSPC};
    }
    bytes += put;
    length -= put;
    position += put;
  }
  return Outcome{};
}

Outcome truncate_file(std::FILE* file, std::uint64_t size) {
  std::fflush(file);
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(stream_handle(file), FileEndOfFileInfo, &end, sizeof end)
             ? Outcome{}
             : last_error();
}

bool renames_over_open_files() {
  return false;
}

}  // namespace rozuvi
