#include <cstdio>
#include <exception>
#include <new>
#include <span>

#include <krob/krob.h>

#include "rozuvi/extraction_run.h"

// rozuvi's own messages go to standard output; what escapes as an exception
// (memory the run asks for beyond what it tests) is said on standard error,
// with a status no finished or aborted run gives.
int main(int argc, char** argv) try {
  krob::prepare_process();
  const int arg_count = argc > 0 ? argc - 1 : 0;  // argv[0] may be missing altogether
  return rozuvi::run_extraction(std::span<const char* const>(argv + argc - arg_count, arg_count),
                                stdout);
} catch (const std::bad_alloc&) {
  std::fputs("rozuvi: out of memory\n", stderr);
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "rozuvi: %s\n", error.what());
  return 2;
}
