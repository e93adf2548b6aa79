/*
 * Reads and writes files through the CRT stream and the Win32 handle under it, each failure an
 * Outcome: system errors go through errno_of, and an end of file reached early becomes
 * Fault::cut_short. Requests above kMaxChunk are split so that every count fits the 32-bit types
 * ReadFile and _write take.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "os/file_io.h"
#include "os/windows_errors.h"

namespace rozuvi {

namespace {

// The CRT's reads and writes take 32-bit counts; larger requests go in pieces.
constexpr std::size_t kMaxChunk = 0x40000000;

// The Win32 handle under the stream's CRT descriptor, INVALID_HANDLE_VALUE when there is none.
HANDLE handle_of(std::FILE* file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

}  // namespace

Outcome open_for_reading(const char* path, FileHandle& file) {
  // Cleared so that an fopen failing without setting errno reports EACCES, not a stale value.
  errno = 0;
  file.reset(std::fopen(path, "rb"));
  if (!file) {
    return failure_of(Fault::system, errno != 0 ? errno : EACCES);
  }
  return Outcome{};
}

Outcome regular_file(std::FILE* file, std::uint64_t& size, FileIdentity& identity) {
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) {
    return failure_of(Fault::system, EBADF);
  }
  // A directory can still pass this test; its attribute is checked below.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return failure_of(Fault::not_regular, EINVAL);  // a pipe, a console, a device
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    return failure_of(Fault::system, errno_of(GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failure_of(Fault::not_regular, EISDIR);
  }
  // Both halves joined: high 1 and low 5 give 4294967301.
  size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return Outcome{};
}

// A positioned read on the stream's handle, which leaves the stream itself
// alone: several workers read one archive stream at the same time, and a seek
// followed by a read could take another worker's position.
Outcome read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length,
                std::size_t* delivered) {
  const HANDLE handle = handle_of(file);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  Outcome outcome;
  // A zero-length read on a bad handle still succeeds, delivering nothing.
  if (handle == INVALID_HANDLE_VALUE && length > 0) {
    outcome = failure_of(Fault::system, EBADF);
  }
  while (outcome.ok() && done < length) {
    const std::uint64_t at = position + done;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // Capped at kMaxChunk (1 GiB) so the count fits a DWORD: a 3 GiB request takes three reads.
    const auto want = static_cast<DWORD>(std::min(length - done, kMaxChunk));
    DWORD got = 0;
    if (!ReadFile(handle, out + done, want, &got, &where)) {
      const DWORD error = GetLastError();
      // ERROR_HANDLE_EOF, a read starting at or past the end, counts as a file cut short.
      outcome = error == ERROR_HANDLE_EOF ? failure_of(Fault::cut_short, EIO)
                                          : failure_of(Fault::system, errno_of(error));
      break;
    }
    done += got;
    if (got == 0) {
      outcome = failure_of(Fault::cut_short, EIO);
    }
  }
  if (delivered != nullptr) {
    *delivered = done;
  }
  return outcome;
}

Outcome write_all_to_descriptor(int fd, const void* buffer, std::size_t length) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const auto want = static_cast<unsigned>(std::min(length - done, kMaxChunk));
    // Cleared so that a failing _write that sets no errno reports EIO; a zero count fails too
    // instead of repeating the call.
    errno = 0;
    const int put = _write(fd, in + done, want);
    if (put <= 0) {
      return failure_of(Fault::system, errno != 0 ? errno : EIO);
    }
    done += static_cast<std::size_t>(put);
  }
  return Outcome{};
}

int descriptor_of(std::FILE* file) {
  return _fileno(file);
}

}  // namespace rozuvi
