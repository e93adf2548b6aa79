#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

PseudoTerminal::~PseudoTerminal() {
  for (const int fd : {terminal, controller}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

int open_pseudo_terminal(PseudoTerminal& pty) {
  pty.controller = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.controller < 0 || grantpt(pty.controller) != 0 || unlockpt(pty.controller) != 0) {
    return errno;
  }
  pty.terminal = open(ptsname(pty.controller), O_RDWR | O_NOCTTY);
  return pty.terminal < 0 ? errno : 0;
}

namespace {

// An unnamed file in the temporary directory, removed when closed. It is
// closed on exec, so that the child holds it only as the descriptor it is
// given as (dup2 clears the flag there).
int make_capture_file() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rozuvi-capture-XXXXXX").string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot create capture file");
  }
  unlink(pattern.c_str());
  return fd;
}

std::string read_all(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t got;
  off_t offset = 0;
  while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  return bytes;
}

void set_limit(int resource, long long value) {
  if (value > 0) {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    setrlimit(resource, &limit);
  }
}

// In a build with AddressSanitizer an address-space limit cannot be set (the
// sanitizer reserves terabytes of shadow at start), so there either limit
// becomes one on each allocation, through ASAN_OPTIONS; elsewhere the address
// space is limited and a library that fails the large allocations preloaded.
void limit_memory(const ProcessLimits& limits) {
  if (kAddressSanitizer) {
    for (const long long bytes : {limits.address_space_bytes, limits.largest_allocation_bytes}) {
      if (bytes > 0) {
        const char* given = std::getenv("ASAN_OPTIONS");
        std::string options = given ? std::string(given) + ":" : "";
        options +=
            "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(bytes >> 20);
        setenv("ASAN_OPTIONS", options.c_str(), 1);
      }
    }
    return;
  }
  set_limit(RLIMIT_AS, limits.address_space_bytes);
  if (limits.largest_allocation_bytes > 0) {
    setenv("LD_PRELOAD", FAILING_ALLOCATION_LIBRARY, 1);
    setenv("ROZUVI_TEST_LARGEST_ALLOCATION",
           std::to_string(limits.largest_allocation_bytes).c_str(), 1);
  }
}

bool become_user(unsigned user_id) {
  return user_id == 0 || getuid() != 0 ||
         (setgroups(0, nullptr) == 0 && setgid(user_id) == 0 && setuid(user_id) == 0);
}

}  // namespace

RunningProcess start_process(const std::vector<std::string>& argv,
                             const std::filesystem::path& working_directory,
                             const ProcessLimits& limits) {
  // Output goes to fresh temporary files, so a child that fills a pipe can
  // never block and nothing lands inside the tree under test.
  const int out_fd = make_capture_file();
  const int err_fd = make_capture_file();
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || chdir(working_directory.c_str()) != 0) {
      _exit(127);
    }
    for (const int fd : limits.closed_descriptors) {
      close(fd);
    }
    limit_memory(limits);
    set_limit(RLIMIT_FSIZE, limits.file_size_bytes);
    set_limit(RLIMIT_NOFILE, limits.descriptor_count);
    if (limits.user_id == 0 || getuid() != 0) {
      execv(args[0], args.data());
      _exit(127);
    }
    // Another user may not be allowed to reach the program by its path (a
    // build tree below a private directory): it is opened while still root
    // and run from its descriptor.
    const int program = open(args[0], O_RDONLY | O_CLOEXEC);
    if (program < 0 || !become_user(limits.user_id)) {
      _exit(127);
    }
    fexecve(program, args.data(), environ);
    _exit(127);
  }
  return RunningProcess{pid, out_fd, err_fd};
}

bool process_ended(const RunningProcess& process) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == process.pid;
}

ProcessResult finish_process(const RunningProcess& process) {
  const int out_fd = process.out_fd;
  const int err_fd = process.err_fd;
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0) {
  }
  ProcessResult result;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = read_all(out_fd);
  result.err = read_all(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& working_directory,
                          const ProcessLimits& limits) {
  return finish_process(start_process(argv, working_directory, limits));
}

}  // namespace testing_support
