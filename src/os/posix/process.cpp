// The process (POSIX): its standard descriptors and signals at the start,
// processors, threads and free descriptors.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "os/platform.h"

namespace rozuvi {

void prepare_process() {
  // A standard descriptor left closed by whoever started us would go to the
  // next file we open, the archive or an output file, and whatever is then
  // printed or read on it would be written to or read from that file. Each
  // is held by /dev/null instead; open takes the lowest free number, which
  // going upwards is the one just found closed. Should /dev/null be missing,
  // the number stays free, and the run still prints no message while an
  // output file is open.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      open("/dev/null", O_RDWR);
    }
  }
  // A write over the file-size limit fails like any other write, and a reader
  // of our messages that goes away does not end the extraction half way.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
  return static_cast<unsigned>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

namespace {

struct ThreadStart {
  const std::function<void(unsigned)>* body;
  unsigned index;
};

void* thread_main(void* argument) {
  const auto* start = static_cast<const ThreadStart*>(argument);
  (*start->body)(start->index);
  return nullptr;
}

}  // namespace

void run_on_threads(unsigned extra, const std::function<void(unsigned)>& body) {
  std::vector<ThreadStart> starts(extra);
  std::vector<pthread_t> threads;
  threads.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    starts[i] = {&body, i + 1};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_main, &starts[i]) == 0) {
      threads.push_back(thread);
    }
  }
  body(0);
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
}

bool is_shortage(int error) {
  return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE ||
         error == ENOMEM;
}

unsigned descriptors_available() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1u << 20;
  }
  // Count the descriptors open now among the first few hundred; beyond that
  // the limit is ample for any worker count anyway.
  const rlim_t scanned = std::min<rlim_t>(limit.rlim_cur, 1024);
  rlim_t open_now = 0;
  for (rlim_t fd = 0; fd < scanned; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      ++open_now;
    }
  }
  const rlim_t free_count = limit.rlim_cur > open_now ? limit.rlim_cur - open_now : 0;
  return static_cast<unsigned>(std::min<rlim_t>(free_count, 1u << 20));
}

}  // namespace rozuvi
