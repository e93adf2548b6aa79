// Running the built krob (KROB_BINARY, set by the build), for tests that
// exercise it as a user would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

// Runs `krob ARGS...` in `dir`.
inline ProcessResult run_krob(const std::filesystem::path& dir, std::vector<std::string> args,
                              const ProcessLimits& limits = {}) {
  args.insert(args.begin(), KROB_BINARY);
  return run_process(args, dir, limits);
}

}  // namespace testing_support
