/*
 * Hands the arguments after argv[0] to run_extraction, printing to standard output.
 */
#include <span>

#include "output/platform.h"
#include "run/extraction_run.h"

int main(int argc, char** argv) {
  rozuvi::prepare_process();
  return rozuvi::run_extraction(std::span<const char* const>(argv + 1, argv + argc), stdout);
}
