// measure_run [--io] PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with its standard output sent to /dev/null, waits for it and
// prints "WALL_SECONDS PEAK_RSS_KIB EXIT_STATUS CPU_SECONDS" on one line (exit
// status -1 when a signal ended it; CPU time is user and system time of all
// its threads). The benchmark starts every extraction through it. With --io
// the line goes on with "WCHAR WRITE_BYTES" from the child's /proc/PID/io,
// read once it has ended and before it is reaped: the bytes it handed to
// write calls, and the bytes it sent towards the storage (both -1 when that
// file cannot be read).
//
// The peak resident size that wait4 reports for a child counts the pages of
// the process it was forked from, so a child of the benchmark's Python process
// would show Python's size. This program is linked statically and touches
// little memory, which keeps that floor to a few hundred KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The "wchar" and "write_bytes" fields of /proc/PID/io, -1 where missing.
void written_by(pid_t child, long long& wchar, long long& write_bytes) {
  wchar = -1;
  write_bytes = -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(child));
  std::FILE* io = std::fopen(path, "r");
  if (io == nullptr) {
    return;
  }
  char field[32];
  long long value = 0;
  while (std::fscanf(io, "%31[^:]: %lld ", field, &value) == 2) {
    if (std::strcmp(field, "wchar") == 0) {
      wchar = value;
    } else if (std::strcmp(field, "write_bytes") == 0) {
      write_bytes = value;
    }
  }
  std::fclose(io);
}

}  // namespace

int main(int argc, char** argv) {
  const bool io = argc > 1 && std::strcmp(argv[1], "--io") == 0;
  if (io) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fputs("usage: measure_run [--io] PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  long long wchar = -1;
  long long write_bytes = -1;
  if (io && child > 0) {
    siginfo_t ended = {};
    if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) == 0) {
      written_by(child, wchar, write_bytes);
    }
  }
  int status = 0;
  rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    std::perror("measure_run");
    return 2;
  }
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                      static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  std::printf("%.6f %ld %d %.6f", wall, usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              seconds(usage.ru_utime) + seconds(usage.ru_stime));
  if (io) {
    std::printf(" %lld %lld", wchar, write_bytes);
  }
  std::printf("\n");
  return 0;
}
