// Copies from the archive to an output file inside the kernel (POSIX).
#include <errno.h>
#include <unistd.h>

#include "os/platform.h"

namespace rozuvi {

// What copy_file_range answers, before copying anything, for a pair of files
// it cannot handle: different file systems, a file system or file kind that
// does not support it, a kernel without it, an output opened for appending
// (EBADF; a descriptor that is bad outright fails the write that follows).
static bool copy_refused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

KernelCopy copy_in_kernel_to(std::FILE* from, std::uint64_t position, std::uint64_t length,
                             WriteTarget to) {
  off_t from_offset = static_cast<off_t>(position);
  const int out = static_cast<int>(to.value);
  std::uint64_t done = 0;
  while (done < length) {
    // The kernel copies at most about 2 GiB a call; loop on every short count.
    const ssize_t copied = copy_file_range(fileno(from), &from_offset, out, nullptr,
                                           static_cast<std::size_t>(length - done), 0);
    if (copied < 0 && errno == EINTR) {
      continue;
    }
    if (copied < 0) {
      const int error = errno;
      if (done == 0 && copy_refused(error)) {
        return {CopyOutcome::unsupported, 0};
      }
      return {CopyOutcome::failed, error};
    }
    if (copied == 0) {
      return {CopyOutcome::short_copy, 0};
    }
    done += static_cast<std::uint64_t>(copied);
  }
  return {CopyOutcome::copied, 0};
}

}  // namespace rozuvi
