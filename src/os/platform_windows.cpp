// Windows side of the platform seam. Paths are 8-bit strings handed to the
// ANSI calls unchanged: no conversion of code page, case or separators.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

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

FileHandle open_for_reading(const char* path, int* error) {
  FileHandle file(std::fopen(path, "rb"));
  if (!file && error != nullptr) {
    *error = errno;
  }
  return file;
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

bool regular_file_info(std::FILE* file, std::uint64_t* size, FileIdentity* identity, int* error) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  int reason = 0;
  if (handle == INVALID_HANDLE_VALUE) {
    reason = EBADF;
  } else if (GetFileType(handle) != FILE_TYPE_DISK) {
    reason = ESPIPE;
  } else if (!GetFileInformationByHandle(handle, &info)) {
    reason = EIO;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = EISDIR;
  }
  if (reason != 0) {
    if (error != nullptr) {
      *error = reason;
    }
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

std::size_t read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length) {
  if (_fseeki64(file, static_cast<__int64>(position), SEEK_SET) != 0) {
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(length - done, kMaxChunk);
    const std::size_t got = std::fread(out + done, 1, want, file);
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

// Windows reports a closed pipe through the failed write alone.
bool reader_gone(std::FILE*) {
  return false;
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

// Windows has more ways for two names to reach one file than a lookup here
// could rule out (case, trailing dots and blanks, short 8.3 names), so it
// never says a path is safe to work on beside another: entries run one at a
// time, on the calling thread.
PathInfo inspect_path(const char*, bool) {
  return PathInfo();
}

unsigned processor_count() {
  return 1;
}

void run_on_threads(unsigned, const std::function<void(unsigned)>& body) {
  body(0);
}

}  // namespace rozuvi
