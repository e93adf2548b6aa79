// Runs a program as a child process and collects what it printed and how it ended.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A pseudo-terminal, both ends closed when it goes: `controller` is the end
// a test writes to, `terminal` the end a reader takes as its terminal.
struct PseudoTerminal {
  int controller = -1;
  int terminal = -1;
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
};

// Opens both ends into `pty`: 0, or the errno of the call that failed.
int open_pseudo_terminal(PseudoTerminal& pty);

// True in a build with AddressSanitizer, which builds the programs under
// test with it as well.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

struct ProcessLimits {
  long long address_space_bytes = 0;  // RLIMIT_AS; 0 leaves it as it is
  long long file_size_bytes = 0;      // RLIMIT_FSIZE; 0 leaves it as it is
  long long descriptor_count = 0;     // RLIMIT_NOFILE; 0 leaves it as it is
  // Every allocation of more bytes than this fails, as when memory runs out,
  // while smaller ones succeed: through a preloaded library that wraps
  // malloc and calloc (tests/support/failing_allocation.cpp), or in a build
  // with AddressSanitizer through ASAN_OPTIONS. 0 leaves allocations alone.
  long long largest_allocation_bytes = 0;
  // When the tests run as root: the child runs as this user and group
  // instead (0 keeps root), for checks of what a user may not do.
  unsigned user_id = 0;
  // Standard descriptors (0, 1, 2) the child starts with closed, as the
  // shell's `<&- >&-` leaves them; what it prints there is not captured.
  std::vector<int> closed_descriptors;
};

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that ended the child, if any
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) in `working_directory`.
// In a build with AddressSanitizer an address-space limit cannot be set (the
// sanitizer reserves terabytes of shadow at start), so there the limit is
// put on each single allocation instead, through ASAN_OPTIONS, and a failed
// allocation returns null as it would under the real limit.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& working_directory,
                          const ProcessLimits& limits = {});

// A child started by start_process and not yet waited for.
struct RunningProcess {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// run_process in two halves, for tests that act while the child runs.
RunningProcess start_process(const std::vector<std::string>& argv,
                             const std::filesystem::path& working_directory,
                             const ProcessLimits& limits = {});
// Whether the child has ended (without waiting for it).
bool process_ended(const RunningProcess& process);
ProcessResult finish_process(const RunningProcess& process);

}  // namespace testing_support
