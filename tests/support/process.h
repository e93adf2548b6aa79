// Runs a program as a child process and collects what it printed and how it ended.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessLimits {
  long long address_space_bytes = 0;  // RLIMIT_AS; 0 leaves it as it is
  long long file_size_bytes = 0;      // RLIMIT_FSIZE; 0 leaves it as it is
};

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that ended the child, if any
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) in `working_directory`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& working_directory,
                          const ProcessLimits& limits = {});

}  // namespace testing_support
