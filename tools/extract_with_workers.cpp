// extract_with_workers COUNT ARCHIVE [OUTDIR]
//
// For the benchmark only: rozuvi's extraction with the worker count given
// rather than chosen, so that one worker (the sequential run) can be timed
// beside rozuvi's own choice. It is not installed.
#include <cstdlib>
#include <span>

#include "os/platform.h"
#include "rozuvi/extraction_run.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::atoi(argv[1]) < 1) {
    return 2;
  }
  rozuvi::prepare_process();
  return rozuvi::run_extraction(std::span<const char* const>(argv + 2, argc - 2), stdout,
                                static_cast<unsigned>(std::atoi(argv[1])));
}
