// Directories built under a hidden name and named when done (POSIX): their
// making, naming and removal, and files made in them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/platform.h"
#include "os/posix/posix_shared.h"
#include "os/temporary_names.h"

namespace rozuvi {

using posix::begin_naming;
using posix::end_naming;
using posix::fd_of;
using posix::kDirectoryFlags;
using posix::kSlotNameSize;
using posix::published_directory_mode;
using posix::register_staged;
using posix::set_staged_directory;

namespace {

// The mode mkdir(..., 0777) gives: the umask taken off. Read while the
// process starts, before any thread: reading the umask means setting it for a
// moment.
const mode_t kNewDirectoryMode = [] {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0777 & ~mask);
}();

}  // namespace

namespace posix {

// The mode mkdir(..., 0777) would have given the staged directory `fd`, made
// with 0700 in the same place: the umask taken off, or where the directory
// above has a default ACL (which the staged one took over as its own
// default), the bits that ACL gives, the umask left aside as mkdir leaves
// it; and the set-group-ID bit it was made with, taken over from above.
// Safe in a signal handler.
mode_t published_directory_mode(int fd) {
  struct stat st;
  const mode_t inherited = fstat(fd, &st) == 0 ? (st.st_mode & S_ISGID) : 0;
  // The xattr form of an ACL: a 4-byte version, then 8-byte entries of tag,
  // permissions (16 bits each) and id.
  unsigned char acl[4 + 8 * 256];
  const ssize_t size = fgetxattr(fd, "system.posix_acl_default", acl, sizeof acl);
  if (size < 4 || (size - 4) % 8 != 0) {
    return kNewDirectoryMode | inherited;
  }
  mode_t owner = 0;
  mode_t group = 0;
  mode_t mask = 8;  // none yet
  mode_t other = 0;
  for (ssize_t at = 4; at < size; at += 8) {
    const unsigned tag = acl[at] | (acl[at + 1] << 8);
    const mode_t permissions = (acl[at + 2] | (acl[at + 3] << 8)) & 7;
    if (tag == 0x01) {
      owner = permissions;
    } else if (tag == 0x04) {
      group = permissions;
    } else if (tag == 0x10) {
      mask = permissions;
    } else if (tag == 0x20) {
      other = permissions;
    }
  }
  return (owner << 6) | ((mask != 8 ? mask : group) << 3) | other | inherited;
}

}  // namespace posix

Outcome make_staged_directory(const DirectoryHandle& above, const char* prefix, const char* name,
                              unsigned slot, unsigned naming_slot, std::string& hidden,
                              DirectoryHandle& made) {
  int error = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    hidden = temporary_name(prefix);
    if (!register_staged(slot, above, hidden, name)) {
      return Outcome{ENAMETOOLONG};
    }
    // A stop meanwhile waits until the directory is made and open, or not
    // made, so that it finds it registered with its descriptor.
    begin_naming(naming_slot);
    if (mkdirat(fd_of(above), hidden.c_str(), 0700) != 0) {
      error = errno;
      end_naming(naming_slot);
      clear_staged(slot);
      if (error == EEXIST) {
        continue;
      }
      return Outcome{error};
    }
    const int fd = openat(fd_of(above), hidden.c_str(), kDirectoryFlags | O_NOFOLLOW);
    struct stat st;
    // What was made is this user's and empty; anything else took its place.
    error = fd < 0                                       ? errno
            : fstat(fd, &st) != 0                        ? errno
            : st.st_uid != geteuid() || st.st_nlink != 2 ? EEXIST
                                                         : 0;
    if (error != 0) {
      clear_staged(slot);
      end_naming(naming_slot);
      if (fd >= 0) {
        ::close(fd);
      }
      return Outcome{error};
    }
    set_staged_directory(slot, fd);
    end_naming(naming_slot);
    made.file = SystemFile(fd);
    return Outcome{};
  }
  return Outcome{error};
}

Outcome publish_staged_directory(const DirectoryHandle& above, const std::string& hidden,
                                 const DirectoryHandle& made, const char* name) {
  if (fchmod(fd_of(made), published_directory_mode(fd_of(made))) != 0) {
    return Outcome{errno};
  }
  if (syscall(SYS_renameat2, fd_of(above), hidden.c_str(), fd_of(above), name, RENAME_NOREPLACE) !=
      0) {
    return Outcome{errno == ENOSYS ? EINVAL : errno};
  }
  return Outcome{};
}

namespace {

// Removes everything in the directory `fd`, which it closes. Only a
// directory of this user's is entered: one this run made, never another's
// put in its place.
void remove_contents(int fd) {
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* item = readdir(listing)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    if (unlinkat(fd, item->d_name, 0) != 0 && errno == EISDIR) {
      const int inner = openat(fd, item->d_name, kDirectoryFlags | O_NOFOLLOW);
      struct stat st;
      if (inner >= 0 && fstat(inner, &st) == 0 && st.st_uid == geteuid()) {
        remove_contents(inner);
      } else if (inner >= 0) {
        ::close(inner);
      }
      unlinkat(fd, item->d_name, AT_REMOVEDIR);
    }
  }
  closedir(listing);
}

}  // namespace

void remove_staged_directory(const DirectoryHandle& above, const std::string& hidden,
                             const DirectoryHandle& made) {
  // Emptied through its own handle: whatever has taken the hidden name
  // meanwhile is not looked into, and the name goes only while it is still
  // that directory's.
  struct stat own;
  if (fstat(fd_of(made), &own) != 0) {
    return;
  }
  fchmod(fd_of(made), 0700);
  const int fd = fcntl(fd_of(made), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    remove_contents(fd);
  }
  struct stat named;
  if (fstatat(fd_of(above), hidden.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
    unlinkat(fd_of(above), hidden.c_str(), AT_REMOVEDIR);
  }
}

Outcome create_in_staged(const DirectoryHandle& directory, const char* name, unsigned slot,
                         UnnamedFile& file) {
  if (std::strlen(name) >= kSlotNameSize) {
    return Outcome{ENAMETOOLONG};  // longer than a stop could find it by
  }
  file.temporary = name;
  register_temporary(slot, directory, name);
  begin_naming(slot);
  const int fd =
      openat(fd_of(directory), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int error = fd < 0 ? errno : 0;
  end_naming(slot);
  if (fd < 0) {
    clear_temporary(slot);
    file.temporary.clear();
    return Outcome{error};
  }
  file.file = SystemFile(fd);
  file.in_staged = true;
  return Outcome{};
}

}  // namespace rozuvi
