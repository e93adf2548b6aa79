/*
 * Obtains a zero-filled block from calloc, reporting failure as false rather than as an exception.
 */
#include "os/buffer.h"

#include <cstdint>

namespace rozuvi {

bool allocate_zeroed(Buffer& buffer, std::uint64_t size) {
  // Emptied first, so a failed or zero-size call leaves no block behind.
  buffer.bytes.reset();
  buffer.size = 0;
  if (size == 0) {
    return true;
  }
  if (size > SIZE_MAX) {
    return false;
  }
  buffer.bytes.reset(static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size), 1)));
  if (!buffer.bytes) {
    return false;
  }
  buffer.size = static_cast<std::size_t>(size);
  return true;
}

}  // namespace rozuvi
