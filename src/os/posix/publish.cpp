// Output files made without a name and given one when whole (POSIX): unnamed
// files, linking or renaming into place, examining what stands there.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "os/file_rights_posix.h"
#include "os/platform.h"
#include "os/posix/posix_shared.h"
#include "os/temporary_names.h"

namespace rozuvi {

using posix::begin_naming;
using posix::end_naming;
using posix::fd_of;
using posix::identity_of;
using posix::new_file_mode;

namespace {

std::atomic<bool> tmpfile_refused{false};

}  // namespace

namespace posix {

// The mode a new file would get from open(..., 0666): the umask taken off.
// Read while the process starts, before any thread: reading the umask means
// setting it for a moment.
const mode_t kNewFileMode = [] {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}();

mode_t new_file_mode() {
  return kNewFileMode;
}

}  // namespace posix

Outcome create_unnamed(const DirectoryHandle& directory, const char* prefix, unsigned slot,
                       UnnamedFile& file) {
  file.temporary.clear();
  if (!tmpfile_refused.load(std::memory_order_relaxed)) {
    const int fd = openat(fd_of(directory), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file.file = SystemFile(fd);
      return Outcome{};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Outcome{errno};
    }
    tmpfile_refused.store(true, std::memory_order_relaxed);  // this file system, or the kernel
  }
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    file.temporary = temporary_name(prefix);
    register_temporary(slot, directory, file.temporary.c_str());
    begin_naming(slot);
    // Private until published, so that nobody else may open it meanwhile.
    const int fd = openat(fd_of(directory), file.temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int error = fd < 0 ? errno : 0;
    end_naming(slot);
    if (fd >= 0) {
      file.file = SystemFile(fd);
      return Outcome{};
    }
    clear_temporary(slot);
    if (error != EEXIST) {
      file.temporary.clear();
      return Outcome{error};
    }
  }
  file.temporary.clear();
  return Outcome{EEXIST};
}

Outcome examine_standing(const DirectoryHandle& directory, const char* name, StandingFile& found) {
  found = StandingFile();
  struct stat st;
  if (fstatat(fd_of(directory), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Outcome{} : Outcome{errno};
  }
  if (S_ISLNK(st.st_mode)) {
    found.kind = StandingKind::link;
    struct stat target;
    // Where the link leads is only looked at, to tell the archive.
    if (fstatat(fd_of(directory), name, &target, 0) == 0) {
      found.has_identity = true;
      found.identity = identity_of(target);
    }
    return Outcome{};
  }
  found.kind = S_ISREG(st.st_mode)   ? StandingKind::file
               : S_ISDIR(st.st_mode) ? StandingKind::directory
                                     : StandingKind::other;
  found.has_identity = true;
  found.identity = identity_of(st);
  found.mode = st.st_mode & 07777;
  found.owner = st.st_uid;
  found.group = st.st_gid;
  return Outcome{};
}

Outcome directory_writable(const DirectoryHandle& directory) {
  return Outcome{faccessat(fd_of(directory), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno};
}

Outcome check_writable(const DirectoryHandle& directory, const char* name) {
  // O_NONBLOCK and O_NOFOLLOW keep a pipe or a link put there meanwhile from
  // hanging the open or leading elsewhere; the fstat sees what was opened.
  const int fd =
      openat(fd_of(directory), name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Outcome{errno};
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return Outcome{regular ? 0 : EINVAL};
}

namespace {

// Links an anonymous file into `directory` under `name`. Root may link a
// descriptor directly; others go through its name in /proc.
Outcome link_anonymous(int fd, int directory, const char* name) {
  static std::atomic<bool> empty_path_refused{false};
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
      return Outcome{};
    }
    if (errno != ENOENT && errno != EPERM) {
      return Outcome{errno};
    }
    empty_path_refused.store(true, std::memory_order_relaxed);
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return Outcome{linkat(AT_FDCWD, proc, directory, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno};
}

}  // namespace

Outcome publish_new(const DirectoryHandle& directory, UnnamedFile& file, const char* name) {
  const int dir = fd_of(directory);
  if (file.in_staged) {
    const Outcome closed = file.file.close();
    if (closed.ok()) {
      file.temporary.clear();  // whole under its name: no longer the caller's to remove
      file.in_staged = false;
    }
    return closed;
  }
  if (file.temporary.empty()) {
    const Outcome linked = link_anonymous(static_cast<int>(file.file.value), dir, name);
    if (linked.ok()) {
      static_cast<void>(file.file.close());  // the name is given; the data was written
    }
    return linked;
  }
  if (fchmod(static_cast<int>(file.file.value), new_file_mode()) != 0) {
    return Outcome{errno};
  }
  if (syscall(SYS_renameat2, dir, file.temporary.c_str(), dir, name, RENAME_NOREPLACE) == 0) {
    file.temporary.clear();
    static_cast<void>(file.file.close());
    return Outcome{};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return Outcome{errno};
  }
  // No RENAME_NOREPLACE here: a second name, then the temporary's removed.
  if (linkat(dir, file.temporary.c_str(), dir, name, 0) != 0) {
    return Outcome{errno};
  }
  unlinkat(dir, file.temporary.c_str(), 0);
  file.temporary.clear();
  static_cast<void>(file.file.close());
  return Outcome{};
}

namespace {

// Gives the new file `fd` the permission bits it takes over from what it
// replaces (see mode_taken_over); a link, which has none, leaves the mode of
// any new file. An anonymous file was made with that mode; a named temporary
// is private until published.
Outcome take_replaced_mode(int fd, const UnnamedFile& file, const StandingFile& replaced) {
  if (replaced.kind == StandingKind::file) {
    const mode_t mode = mode_taken_over(fd, replaced.owner, replaced.group,
                                        static_cast<mode_t>(replaced.mode), new_file_mode());
    return Outcome{fchmod(fd, mode) == 0 ? 0 : errno};
  }
  if (!file.temporary.empty() && fchmod(fd, new_file_mode()) != 0) {
    return Outcome{errno};
  }
  return Outcome{};
}

}  // namespace

Outcome publish_replacing(const DirectoryHandle& directory, UnnamedFile& file, const char* name,
                          const StandingFile& replaced, const char* prefix, unsigned slot) {
  const int fd = static_cast<int>(file.file.value);
  if (const Outcome moded = take_replaced_mode(fd, file, replaced); !moded.ok()) {
    return moded;
  }
  const int dir = fd_of(directory);
  if (file.temporary.empty()) {
    // An anonymous file needs a name to be renamed from.
    std::string temporary;
    Outcome linked{EEXIST};
    for (int attempt = 0; attempt < kTemporaryAttempts && linked.error == EEXIST; ++attempt) {
      temporary = temporary_name(prefix);
      // Registered before the link: a signal is taken as the call returns,
      // and a stop then must still find the name to remove.
      register_temporary(slot, directory, temporary.c_str());
      begin_naming(slot);
      linked = link_anonymous(fd, dir, temporary.c_str());
      end_naming(slot);
    }
    if (!linked.ok()) {
      clear_temporary(slot);
      return linked;
    }
    file.temporary = temporary;
  } else if (const Outcome closed = file.file.close(); !closed.ok()) {
    return closed;  // lost data, reported by the close on some file systems (NFS)
  }
  if (renameat(dir, file.temporary.c_str(), dir, name) != 0) {
    return Outcome{errno};  // the temporary stays for discard_unnamed to remove
  }
  file.temporary.clear();
  // An anonymous file's close comes after it has its name; local file
  // systems, the only ones with O_TMPFILE, report nothing at the close.
  static_cast<void>(file.file.close());
  return Outcome{};
}

void discard_unnamed(const DirectoryHandle& directory, UnnamedFile& file) {
  static_cast<void>(file.file.close());
  if (!file.temporary.empty()) {
    unlinkat(fd_of(directory), file.temporary.c_str(), 0);
    file.temporary.clear();
  }
  file.in_staged = false;
}

bool renames_over_open_files() {
  return true;
}

}  // namespace rozuvi
