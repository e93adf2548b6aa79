/*
 * Copies a run of bytes between open files, first asking the kernel to do it and, only when the
 * platform reports that as unsupported, moving it through one heap buffer that is filled and
 * drained in turn.
 */
#include "create/byte_copy.h"

#include <algorithm>
#include <memory>
#include <new>

#include "os/file_io.h"

namespace rozuvi {

Outcome copy_bytes(std::FILE* from, std::uint64_t position, std::uint64_t count, WriteTarget to) {
  // A zero count returns before any kernel call or allocation.
  if (count == 0) {
    return Outcome{};
  }
  const KernelCopy copy = copy_in_kernel_to(from, position, count, to);
  switch (copy.outcome) {
    case CopyOutcome::copied:
      return Outcome{};
    case CopyOutcome::short_copy:
      return failure_of(Fault::cut_short, EIO);
    case CopyOutcome::failed:
      return failure_of(Fault::system, copy.error);
    case CopyOutcome::unsupported:
      break;
  }
  // The buffer is never larger than the copy itself, so a 10-byte file allocates 10 bytes, not a
  // full kByteCopyPiece.
  const std::size_t piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kByteCopyPiece));
  const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[piece]);
  if (!buffer) {
    return out_of_memory();
  }
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, piece));
    // Reads at absolute offsets, so the stream position of `from` plays no part; a failed read,
    // such as the source ending early, is returned as it is.
    if (const Outcome read = read_at(from, position + done, buffer.get(), size); !read.ok()) {
      return read;
    }
    if (const Outcome written = write_all_to(to, buffer.get(), size); !written.ok()) {
      return written;
    }
    done += size;
  }
  return Outcome{};
}

}  // namespace rozuvi
