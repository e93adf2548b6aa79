// Directories opened beneath a directory handle (POSIX): openat2, or level by
// level without following links where it is missing; missing levels made.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "os/platform.h"
#include "os/posix/posix_shared.h"

namespace rozuvi {

using posix::fd_of;
using posix::kDirectoryFlags;

namespace {

// openat2 is missing from older kernels and may be refused by a sandbox's
// system-call filter; then the levels are opened one by one, never following
// a link.
std::atomic<bool> openat2_missing{false};

int open_directory_beneath(int base, const char* relative) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename anywhere on the system (this run's own directories
    // taking their names among them) raced a ".." the resolution went
    // through, and the kernel could not be sure it stayed beneath; asked
    // again, as the kernel's documentation says to.
    long fd = -1;
    for (int attempt = 0; attempt < 64; ++attempt) {
      fd = syscall(SYS_openat2, base, relative, &how, sizeof how);
      if (fd >= 0 || errno != EAGAIN) {
        break;
      }
    }
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      return static_cast<int>(fd);
    }
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  // Level by level without following links: a link among the levels fails.
  std::string_view rest(relative);
  int current = fcntl(base, F_DUPFD_CLOEXEC, 0);
  while (current >= 0 && !rest.empty()) {
    const std::size_t stop = std::min(rest.find('/'), rest.size());
    const std::string component(rest.substr(0, stop));
    rest.remove_prefix(std::min(stop + 1, rest.size()));
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    const int next = openat(current, component.c_str(), kDirectoryFlags | O_NOFOLLOW);
    const int error = errno;
    ::close(current);
    errno = error;
    current = next;
  }
  return current;
}

}  // namespace

Outcome open_user_directory(const std::string& path, MakeLevels make, DirectoryHandle& directory) {
  const char* name = path.empty() ? "." : path.c_str();
  int fd = open(name, kDirectoryFlags);
  int made_error = 0;  // why a level could not be made, which says more than ENOENT
  if (fd < 0 && errno == ENOENT && make == MakeLevels::yes) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if ((i == path.size() || path[i] == '/') && mkdir(path.substr(0, i).c_str(), 0777) != 0 &&
          errno != EEXIST && made_error == 0) {
        made_error = errno;
      }
    }
    fd = open(name, kDirectoryFlags);
  }
  if (fd < 0) {
    return Outcome{errno == ENOENT && made_error != 0 ? made_error : errno};
  }
  directory.file = SystemFile(fd);
  directory.path.clear();
  return Outcome{};
}

Outcome open_beneath(const DirectoryHandle& base, std::string_view relative, MakeLevels make,
                     DirectoryHandle& directory) {
  const std::string whole(relative.empty() ? "." : relative);
  int fd = open_directory_beneath(fd_of(base), whole.c_str());
  if (fd >= 0) {
    directory.file = SystemFile(fd);
    return Outcome{};
  }
  if (errno != ENOENT || make == MakeLevels::no) {
    return Outcome{errno};
  }
  // Some level is missing: each is opened in turn, and a missing one is made
  // in the level above it, held open, so no level is reached by a path that
  // could have changed since. Each level is opened beneath the base, not the
  // level above, so that a link among them is judged by the same rule as
  // when every level exists.
  SystemFile above(fcntl(fd_of(base), F_DUPFD_CLOEXEC, 0));
  if (!above.is_open()) {
    return Outcome{errno};
  }
  for (std::size_t start = 0; start < whole.size();) {
    const std::size_t stop = std::min(whole.find('/', start), whole.size());
    const std::string component = whole.substr(start, stop - start);
    const std::string levels = whole.substr(0, stop);
    start = stop + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    fd = open_directory_beneath(fd_of(base), levels.c_str());
    if (fd < 0 && errno == ENOENT) {
      if (mkdirat(static_cast<int>(above.value), component.c_str(), 0777) != 0 && errno != EEXIST) {
        return Outcome{errno};
      }
      fd = open_directory_beneath(fd_of(base), levels.c_str());
    }
    if (fd < 0) {
      return Outcome{errno};
    }
    above = SystemFile(fd);
  }
  directory.file = std::move(above);
  return Outcome{};
}

}  // namespace rozuvi
