#include "mount/kernel_channel.h"

#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace krob_mount {

namespace {

// Newer than the kernel headers this is built against may be: bit 36 of the
// INIT flags, the 4th of flags2.
constexpr std::uint32_t kDirectIoAllowMmap = 1u << (36 - 32);

// One mount per process, and INIT is read and answered before any other
// request, so plain statics suffice.
std::uint64_t init_unique = 0;
bool init_seen = false;
bool mapping_offered = false;

// Reads the next request. When none is there yet, it waits a little while
// awake before it sleeps: a reader going through a file sends its next
// request within microseconds, and waking a sleeping thread (above all on a
// virtual machine) takes far longer than that.
constexpr std::int64_t kAwakeNanoseconds = 50000;

std::int64_t now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The signals that stop serving, held back while the serving thread works
// and let through only while it sleeps for a request: one that came between
// the last look for a request and the sleep would otherwise be noticed only
// at the next request.
bool stop_signals_held = false;
sigset_t sleeping_mask;

ssize_t next_request(int fd, void* buffer, size_t length) {
  static bool nonblocking = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
  if (!nonblocking) {
    return read(fd, buffer, length);
  }
  const std::int64_t until = now_ns() + kAwakeNanoseconds;
  for (;;) {
    const ssize_t got = read(fd, buffer, length);
    if (got >= 0 || errno != EAGAIN) {
      return got;
    }
    if (now_ns() < until) {
      continue;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    if (ppoll(&ready, 1, nullptr, stop_signals_held ? &sleeping_mask : nullptr) < 0) {
      return -1;  // EINTR above all: libfuse looks whether it is to stop
    }
  }
}

ssize_t read_request(int fd, void* buffer, size_t length, void*) {
  const ssize_t got = next_request(fd, buffer, length);
  if (!init_seen && got >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
    fuse_in_header header;
    std::memcpy(&header, buffer, sizeof header);
    if (header.opcode == FUSE_INIT) {
      init_seen = true;
      init_unique = header.unique;
      fuse_init_in init;  // a kernel older than this header sends less
      if (got >= static_cast<ssize_t>(sizeof header + sizeof init)) {
        std::memcpy(&init, static_cast<const char*>(buffer) + sizeof header, sizeof init);
        mapping_offered = (init.flags & FUSE_INIT_EXT) != 0 &&
                          (init.flags2 & kDirectIoAllowMmap) != 0 &&
                          init_reply_rewritten_with(fuse_version());
      }
    }
  }
  return got;
}

ssize_t write_reply(int fd, struct iovec* iov, int count, void*) {
  fuse_out_header header;
  fuse_init_out init;
  if (mapping_offered && count == 2 && iov[0].iov_len == sizeof header &&
      iov[1].iov_len == sizeof init) {
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    std::memcpy(&init, iov[1].iov_base, sizeof init);
    if (header.unique == init_unique && header.error == 0 && (init.flags & FUSE_INIT_EXT) != 0) {
      init.flags2 |= kDirectIoAllowMmap;
      struct iovec patched[2] = {iov[0], {&init, sizeof init}};
      return writev(fd, patched, 2);
    }
  }
  return writev(fd, iov, count);
}

ssize_t splice_both(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                    unsigned int flags, void*) {
  return splice(in, in_offset, out, out_offset, length, flags);
}

const struct fuse_custom_io channel = {write_reply, read_request, splice_both, splice_both};

}  // namespace

const struct fuse_custom_io& kernel_channel() {
  return channel;
}

bool shared_mapping_of_direct_files() {
  return mapping_offered;
}

bool init_reply_rewritten_with(int version) {
  // write_reply takes the reply as two pieces, the header and a whole
  // fuse_init_out as the kernel headers here lay it out, which is how
  // libfuse 3.14 writes it. Another libfuse may write it otherwise, or ask
  // for shared mappings itself.
  return version == FUSE_MAKE_VERSION(3, 14);
}

bool hold_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  stop_signals_held = pthread_sigmask(SIG_BLOCK, &stop, &sleeping_mask) == 0;
  return stop_signals_held;
}

void release_stop_signals() {
  if (stop_signals_held) {
    pthread_sigmask(SIG_SETMASK, &sleeping_mask, nullptr);
    stop_signals_held = false;
  }
}

}  // namespace krob_mount
