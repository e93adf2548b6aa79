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

FileHandle open_for_reading(const char* path) {
  return FileHandle(std::fopen(path, "rb"));
}

FileHandle stream_over_descriptor(int fd) {
  const int copy = _dup(fd);
  if (copy < 0) {
    return FileHandle();
  }
  FileHandle file(_fdopen(copy, "wb"));
  if (!file) {
    _close(copy);
  }
  return file;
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

bool examine_replaced(const char* path, ReplacedFile* replaced) {
  *replaced = ReplacedFile();
  // Opening for writing without emptying asks whether this process may write
  // it; a directory or a read-only file cannot be opened so.
  const HANDLE handle = CreateFileA(path, kOutputAccess, kSharing | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(handle) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(handle, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(handle);
  if (!regular) {
    return false;
  }
  replaced->has_identity = true;
  replaced->identity = identity_of(info);
  replaced->mode = info.dwFileAttributes & kKeptAttributes;
  return true;
}

NewFile create_replacement(const char* path, const ReplacedFile& replaced, FileHandle& file) {
  const NewFile created = create_exclusively(path, file);
  if (created == NewFile::created && replaced.mode != 0) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = replaced.mode;
    SetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.get()))),
                               FileBasicInfo, &basic, sizeof basic);
  }
  return created;
}

bool replace_with(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

std::size_t file_name_start(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string_view::npos) {
    return separator + 1;
  }
  return path.size() >= 2 && path[1] == ':' ? 2 : 0;  // X:name is relative to drive X
}

bool regular_file_info(std::FILE* file, std::uint64_t* size, FileIdentity* identity) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  *size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  *identity = identity_of(info);
  return true;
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

// A positioned read on the stream's handle, which leaves the stream itself
// alone: several workers read one archive stream at the same time, and a seek
// followed by a read could take another worker's position.
std::size_t read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) {
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t at = position + done;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto want = static_cast<DWORD>(std::min(length - done, kMaxChunk));
    DWORD got = 0;
    if (!ReadFile(handle, out + done, want, &got, &where)) {
      if (GetLastError() != ERROR_HANDLE_EOF) {
        errno = EIO;
      }
      break;
    }
    done += got;
    if (got != want) {
      break;
    }
  }
  return done;
}

bool write_all(std::FILE* file, const void* buffer, std::size_t length) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(length - done, kMaxChunk);
    if (std::fwrite(in + done, 1, want, file) != want) {
      return false;
    }
    done += want;
  }
  return true;
}

// Every entry goes through the buffered copy here.
CopyOutcome copy_in_kernel(std::FILE*, std::uint64_t, std::uint64_t, std::FILE*) {
  return CopyOutcome::unsupported;
}

bool make_directory(const char* path) {
  return CreateDirectoryA(path, nullptr) != 0;
}

bool is_terminal(std::FILE* file) {
  return _isatty(_fileno(file)) != 0;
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
