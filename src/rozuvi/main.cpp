#include <span>

#include "os/platform.h"
#include "rozuvi/extraction_run.h"

int main(int argc, char** argv) {
  rozuvi::prepare_process();
  const int arg_count = argc > 0 ? argc - 1 : 0;  // argv[0] may be missing altogether
  return rozuvi::run_extraction(std::span<const char* const>(argv + argc - arg_count, arg_count),
                                stdout);
}
