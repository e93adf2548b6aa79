// peak_memory PROGRAM [ARGS...]
//
// Runs PROGRAM and writes its peak resident memory, in KiB, to descriptor 3,
// then ends as PROGRAM ended: with its exit status, or by the signal that
// killed it.
//
// Why a separate program: on Linux, a child forked from a large process and
// then exec'd keeps that process's resident size as the floor of its own
// peak (ru_maxrss), so measuring the program straight from a test would
// report the test's memory. This small program is exec'd first and forks the
// one to be measured from its own small image.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 127;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    return 127;
  }
  if (pid == 0) {
    close(3);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  dprintf(3, "%ld\n", usage.ru_maxrss);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
