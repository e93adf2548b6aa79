// The rights a file this process writes takes over from the file it
// replaces (POSIX). Its bytes are the run's, so it carries the rights of the
// user who runs it, nothing more.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace rozuvi {

// The permission bits for new file `fd`, which takes the place of a file
// with `owner`, `group` and `mode`: that file's rwx bits when it is the
// running user's own, its group kept where this process may set it (else no
// rights for the group); otherwise `new_mode`, the mode of any new file. The
// set-user-ID, set-group-ID and sticky bits are never kept: a file another
// user left, or a hard link to a set-user-ID program, lends them nothing.
inline mode_t mode_taken_over(int fd, uid_t owner, gid_t group, mode_t mode, mode_t new_mode) {
  if (owner != geteuid()) {
    return new_mode;
  }
  if (fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    return mode & 0707;
  }
  return mode & 0777;
}

}  // namespace rozuvi
