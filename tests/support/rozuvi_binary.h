// Running the built program, for tests that exercise it as a user would.
// ROZUVI_BINARY is set by the build to the program's path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

inline ProcessResult run_rozuvi(const std::filesystem::path& working_directory,
                                const std::vector<std::string>& args,
                                const ProcessLimits& limits = {}) {
  std::vector<std::string> argv{ROZUVI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, working_directory, limits);
}

}  // namespace testing_support
