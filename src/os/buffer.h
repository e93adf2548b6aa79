// Zero-filled blocks of memory whose failure to be had is a value, not an
// exception: the directory, the copy buffers and the spool's piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace rozuvi {

struct FreeDeleter {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// A zero-filled block of memory and its length.
struct Buffer {
  std::unique_ptr<unsigned char[], FreeDeleter> bytes;
  std::size_t size = 0;
};

// Obtains a zero-filled buffer of `size` bytes. False when it cannot be had
// (including sizes this process cannot address). A size of 0 always succeeds.
bool allocate_zeroed(Buffer& buffer, std::uint64_t size);

}  // namespace rozuvi
