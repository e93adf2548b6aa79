/*
 * Opens and reads an archive on Windows through the C runtime. A positioned read is a seek and an
 * fread, held together under the stream's lock so reads from several threads do not interleave.
 * Large requests go in pieces of at most kMaxChunk bytes. A failure that leaves errno at 0 is
 * reported as EACCES or EIO, so a failure never carries 0.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "os/reporting_io.h"

namespace rozuvi {

namespace {

// The CRT's reads and writes take 32-bit counts; larger requests go in pieces.
constexpr std::size_t kMaxChunk = 0x40000000;

// A positioned read is a seek and a read on the stream: the stream's own
// lock keeps them together.
struct StreamLock {
  std::FILE* file;
  explicit StreamLock(std::FILE* locked) : file(locked) { _lock_file(file); }
  ~StreamLock() { _unlock_file(file); }
  // Copying is deleted because a copy would unlock the stream a second time.
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
};

}  // namespace

FileHandle open_reporting(const char* path, int* error) {
  // errno is cleared so that a failed fopen that sets none can be told apart and reported as
  // EACCES.
  errno = 0;
  FileHandle file(std::fopen(path, "rb"));
  if (!file) {
    *error = errno != 0 ? errno : EACCES;
  }
  return file;
}

int regular_file_reporting(std::FILE* file, std::uint64_t* size, FileIdentity* identity) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  // Any failure to get the handle or its information is reported as EBADF.
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) {
    return EBADF;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EISDIR;
  }
  // The directory test comes first so that it yields EISDIR. Pipes, consoles and character devices
  // then yield EINVAL.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return EINVAL;
  }
  *size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return 0;
}

IoCount read_at_reporting(std::FILE* file, std::uint64_t position, void* buffer,
                          std::size_t length) {
  const StreamLock hold(file);
  IoCount result;
  errno = 0;
  if (_fseeki64(file, static_cast<__int64>(position), SEEK_SET) != 0) {
    result.error = errno != 0 ? errno : EIO;
    return result;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (result.count < length) {
    // kMaxChunk is 2^30, so a 3 GiB request goes as three 1 GiB freads.
    const std::size_t want = std::min(length - result.count, kMaxChunk);
    errno = 0;
    const std::size_t got = std::fread(out + result.count, 1, want, file);
    result.count += got;
    if (got != want) {
      // A short read without the error flag means end of file, reported as error 0. clearerr
      // resets the end and error flags so they do not carry into the next read.
      result.error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
      std::clearerr(file);
      break;
    }
  }
  return result;
}

IoCount write_reporting(int fd, const void* buffer, std::size_t length) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  IoCount result;
  while (result.count < length) {
    const auto want = static_cast<unsigned>(std::min(length - result.count, kMaxChunk));
    errno = 0;
    const int put = _write(fd, in + result.count, want);
    // Both 0 and negative end the write; with errno left at 0, EIO is reported.
    if (put <= 0) {
      result.error = errno != 0 ? errno : EIO;
      break;
    }
    result.count += static_cast<std::size_t>(put);
  }
  return result;
}

int descriptor_of(std::FILE* file) {
  return _fileno(file);
}

}  // namespace rozuvi
