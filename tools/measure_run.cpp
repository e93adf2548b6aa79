// measure_run PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with its standard output sent to /dev/null, waits for it and
// prints "WALL_SECONDS PEAK_RSS_KIB EXIT_STATUS CPU_SECONDS" on one line (exit
// status -1 when a signal ended it; CPU time is user and system time of all
// its threads). The benchmark starts every extraction through it.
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: measure_run PROGRAM [ARGUMENT...]\n", stderr);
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
  std::printf("%.6f %ld %d %.6f\n", wall, usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return 0;
}
