/*
 * Opens and reads an archive on POSIX, keeping the errno of the exact step that failed. A stream
 * from open_reporting is checked with regular_file_reporting and then read by descriptor with
 * pread, so reads neither use nor move the stream's own position. write_reporting works on a bare
 * descriptor.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/reporting_io.h"

namespace rozuvi {

FileHandle open_reporting(const char* path, int* error) {
  // Non-blocking, so that a FIFO with no writer cannot hang the open; only a
  // regular file is taken afterwards, and the flag does nothing to one.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return FileHandle();
  }
  FileHandle file(fdopen(fd, "rb"));
  // The descriptor is still open and belongs here when fdopen fails, so it is closed; errno is
  // saved first because close may change it.
  if (!file) {
    *error = errno;
    close(fd);
  }
  return file;
}

int regular_file_reporting(std::FILE* file, std::uint64_t* size, FileIdentity* identity) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  identity->volume = static_cast<std::uint64_t>(st.st_dev);
  identity->index = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

IoCount read_at_reporting(std::FILE* file, std::uint64_t position, void* buffer,
                          std::size_t length) {
  const int fd = fileno(file);
  auto* out = static_cast<unsigned char*>(buffer);
  IoCount result;
  // pread is retried on EINTR, and a return of 0 ends the loop with error 0 and the bytes read so
  // far. Example: 100 bytes at position 90 of a 150-byte file gives 60, then 0, so the result is
  // count 60, error 0.
  while (result.count < length) {
    const ssize_t got = pread(fd, out + result.count, length - result.count,
                              static_cast<off_t>(position + result.count));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      result.error = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    result.count += static_cast<std::size_t>(got);
  }
  return result;
}

IoCount write_reporting(int fd, const void* buffer, std::size_t length) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  IoCount result;
  while (result.count < length) {
    const ssize_t put = write(fd, in + result.count, length - result.count);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      result.error = errno;
      break;
    }
    // A write that moves nothing for a nonzero length would loop forever, so it is reported as
    // EIO.
    if (put == 0) {
      result.error = EIO;
      break;
    }
    result.count += static_cast<std::size_t>(put);
  }
  return result;
}

int descriptor_of(std::FILE* file) {
  return fileno(file);
}

}  // namespace rozuvi
