/*
 * Opens, inspects and reads files with POSIX calls, each failure an Outcome built from errno right
 * after the call. read_at loops pread over what remains, so no stream offset is used or moved;
 * descriptor writes go to write_all_to.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_io.h"
#include "os/posix/posix_shared.h"

namespace rozuvi {

Outcome open_for_reading(const char* path, FileHandle& file) {
  file.reset();
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return failure_of(Fault::system, errno);
  }
  const Outcome opened = posix::stream_over(fd, "rb", file);
  // A stream that could not be had for lack of memory is reported as Fault::out_of_memory; any
  // other failure passes through unchanged.
  return opened.error == ENOMEM ? out_of_memory() : opened;
}

Outcome regular_file(std::FILE* file, std::uint64_t& size, FileIdentity& identity) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    return failure_of(Fault::system, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return failure_of(Fault::not_regular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  size = static_cast<std::uint64_t>(st.st_size);
  identity = posix::identity_of(st);
  return Outcome{};
}

Outcome read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length,
                std::size_t* delivered) {
  const int fd = fileno(file);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  Outcome outcome;
  while (done < length) {
    // A single read is capped near 2 GiB on Linux; keep going until the end.
    const ssize_t got = pread(fd, out + done, length - done, static_cast<off_t>(position + done));
    // Interrupted before reading anything: the same span is asked for again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      outcome = failure_of(Fault::system, errno);
      break;
    }
    // End of file before `length` bytes: 100 bytes asked at position 950 of a 1000-byte file leave
    // done at 50 and give Fault::cut_short.
    if (got == 0) {
      outcome = failure_of(Fault::cut_short, EIO);
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (delivered != nullptr) {
    *delivered = done;
  }
  return outcome;
}

Outcome write_all_to_descriptor(int fd, const void* buffer, std::size_t length) {
  return write_all_to(WriteTarget{fd}, buffer, length);  // a descriptor is a write target here
}

int descriptor_of(std::FILE* file) {
  return fileno(file);
}

}  // namespace rozuvi
