// Preloaded into a program under test (LD_PRELOAD): the first read of the
// 12-byte header at offset 0 sees the count and position given in
// ROZUVI_TEST_FIRST_HEADER ("COUNT,POSITION"), as a reader may when an update
// rewrites those 8 bytes at that very moment; every later read sees the file.
// The program itself carries nothing of this.
#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);

bool first_header_seen = false;

void put_le32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

ssize_t changed_read(const char* name, int fd, void* buffer, std::size_t length, off_t offset) {
  static const auto next = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, name));
  const ssize_t got = next(fd, buffer, length, offset);
  const char* given = std::getenv("ROZUVI_TEST_FIRST_HEADER");
  unsigned count = 0;
  unsigned position = 0;
  if (!first_header_seen && offset == 0 && length == 12 && got == 12 && given != nullptr &&
      std::sscanf(given, "%u,%u", &count, &position) == 2) {
    first_header_seen = true;
    put_le32(static_cast<unsigned char*>(buffer) + 4, count);
    put_le32(static_cast<unsigned char*>(buffer) + 8, position);
  }
  return got;
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset) {
  return changed_read("pread", fd, buffer, length, offset);
}

ssize_t pread64(int fd, void* buffer, std::size_t length, off_t offset) {
  return changed_read("pread64", fd, buffer, length, offset);
}

}  // extern "C"
