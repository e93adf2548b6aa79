// Preloaded into a program under test (LD_PRELOAD) so that every allocation
// of more than ROZUVI_TEST_LARGEST_ALLOCATION bytes fails as it would when
// memory runs out, while smaller ones go to the C library as usual. The
// program itself carries nothing of this.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

}  // extern "C"

namespace {

std::size_t largest_allocation() {
  // Read once; getenv allocates nothing, so it is safe inside malloc.
  static std::size_t largest = 0;
  if (largest == 0) {
    const char* given = std::getenv("ROZUVI_TEST_LARGEST_ALLOCATION");
    largest = given != nullptr ? std::strtoull(given, nullptr, 10) : SIZE_MAX;
    largest = largest == 0 ? SIZE_MAX : largest;
  }
  return largest;
}

bool refused(std::size_t size) {
  if (size <= largest_allocation()) {
    return false;
  }
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return refused(size) ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  const bool overflows = size != 0 && count > SIZE_MAX / size;
  return !overflows && refused(count * size) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  return refused(size) ? nullptr : __libc_realloc(block, size);
}

}  // extern "C"
