// POSIX side of the platform seam.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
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

FileHandle open_for_reading(const char* path) {
  // Non-blocking, so that a FIFO with no writer cannot hang the open; the
  // caller takes nothing but a regular file, on which the flag has no effect.
  const int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    return FileHandle();
  }
  FileHandle file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
  }
  return file;
}

FileHandle stream_over_descriptor(int fd) {
  const int copy = dup(fd);
  if (copy < 0) {
    return FileHandle();
  }
  FileHandle file(fdopen(copy, "wb"));
  if (!file) {
    close(copy);
  }
  return file;
}

static FileIdentity identity_of(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

bool regular_file_info(std::FILE* file, std::uint64_t* size, FileIdentity* identity) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  *identity = identity_of(st);
  return true;
}

bool file_identity(std::FILE* file, FileIdentity* identity) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    return false;
  }
  *identity = identity_of(st);
  return true;
}

// O_EXCL: a new file or nothing, never a file or link that was there.
static NewFile create_exclusively(const char* path, mode_t mode, FileHandle& file) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    return errno == EEXIST ? NewFile::exists : NewFile::failed;
  }
  file.reset(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    unlink(path);
    return NewFile::failed;
  }
  return NewFile::created;
}

NewFile create_new_file(const char* path, FileHandle& file) {
  return create_exclusively(path, 0666, file);
}

bool examine_replaced(const char* path, ReplacedFile* replaced) {
  *replaced = ReplacedFile();
  struct stat st;
  if (lstat(path, &st) != 0) {
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    replaced->link = true;
    struct stat target;
    if (stat(path, &target) == 0) {
      replaced->has_identity = true;
      replaced->identity = identity_of(target);
    }
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    return false;
  }
  // Whether this process may write the file is asked of the system itself,
  // by opening it for writing without emptying it: permission bits, access
  // lists, a read-only mount, a running program all count. O_NONBLOCK and
  // O_NOFOLLOW keep a pipe or link put there since the lstat from hanging or
  // leading elsewhere; the fstat below sees what was opened.
  const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) {
    return false;
  }
  replaced->has_identity = true;
  replaced->identity = identity_of(st);
  replaced->mode = st.st_mode & 07777;
  replaced->owner = st.st_uid;
  replaced->group = st.st_gid;
  return true;
}

NewFile create_replacement(const char* path, const ReplacedFile& replaced, FileHandle& file) {
  if (replaced.link) {
    return create_exclusively(path, 0666, file);  // a link has no bits to pass on
  }
  // Private until it has the replaced file's bits, so that the data of a
  // file only its owner could read is never readable by others here.
  const NewFile created = create_exclusively(path, 0600, file);
  if (created != NewFile::created) {
    return created;
  }
  // Owner and group first: changing them clears the set-user and set-group
  // bits. Where they cannot be kept, neither may those bits.
  const int fd = fileno(file.get());
  const bool same_owner = fchown(fd, replaced.owner, replaced.group) == 0;
  fchmod(fd, same_owner ? replaced.mode : replaced.mode & 0777);
  return NewFile::created;
}

bool replace_with(const char* from, const char* to) {
  return rename(from, to) == 0;
}

std::size_t file_name_start(std::string_view path) {
  const std::size_t separator = path.rfind('/');
  return separator == std::string_view::npos ? 0 : separator + 1;
}

std::size_t read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length) {
  const int fd = fileno(file);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // A single read is capped near 2 GiB on Linux; keep going until the end.
    const ssize_t got = pread(fd, out + done, length - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool write_all(std::FILE* file, const void* buffer, std::size_t length) {
  const int fd = fileno(file);
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fd, in + done, length - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// What copy_file_range answers, before copying anything, for a pair of files
// it cannot handle: different file systems, a file system or file kind that
// does not support it, a kernel without it, an output opened for appending
// (EBADF; a descriptor that is bad outright fails the write that follows).
static bool copy_refused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

CopyOutcome copy_in_kernel(std::FILE* from, std::uint64_t position, std::uint64_t length,
                           std::FILE* to) {
  off_t from_offset = static_cast<off_t>(position);
  std::uint64_t done = 0;
  while (done < length) {
    // The kernel copies at most about 2 GiB a call; loop on every short count.
    const ssize_t copied = copy_file_range(fileno(from), &from_offset, fileno(to), nullptr,
                                           static_cast<std::size_t>(length - done), 0);
    if (copied < 0 && errno == EINTR) {
      continue;
    }
    if (copied < 0) {
      return done == 0 && copy_refused(errno) ? CopyOutcome::unsupported : CopyOutcome::failed;
    }
    if (copied == 0) {
      return CopyOutcome::short_copy;
    }
    done += static_cast<std::uint64_t>(copied);
  }
  return CopyOutcome::copied;
}

bool make_directory(const char* path) {
  return mkdir(path, 0777) == 0;
}

bool is_terminal(std::FILE* file) {
  return isatty(fileno(file)) == 1;
}

void use_binary_mode(std::FILE*) {}

bool remove_file(const char* path) {
  return unlink(path) == 0;
}

void to_native_separators(std::string& path) {
  std::replace(path.begin(), path.end(), '\\', '/');
}

bool is_directory_separator(char c) {
  return c == '/';
}

// Device names are plain names here.
bool is_refused_component(std::string_view component) {
  return component == "..";
}

bool is_bare_root(std::string_view root) {
  return root.empty();
}

bool is_refused_name_char(char) {
  return false;
}

// The head of XFS's geometry record (struct xfs_fsop_geom_v1), for the flag
// a file system made with ASCII case-insensitive names carries.
struct XfsGeometry {
  std::uint32_t sizes[8];
  std::uint64_t blocks[4];
  unsigned char uuid[16];
  std::uint32_t sunit;
  std::uint32_t swidth;
  std::int32_t version;
  std::uint32_t flags;
  std::uint32_t sector_sizes[3];
};
constexpr unsigned long kXfsGetGeometry = _IOR('X', 100, XfsGeometry);
constexpr std::uint32_t kXfsCaseInsensitive = 0x1000;

// True unless the directory is known to compare names byte for byte: a file
// system that never folds names, or one that folds per directory (ext4, f2fs,
// tmpfs, and overlayfs, which passes the attribute through) without the
// folding attribute on this directory. Anything else may fold (vfat, ntfs,
// network file systems, zfs, ...) and counts as folding.
static bool directory_may_fold_names(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) {
    return true;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case BTRFS_SUPER_MAGIC:
      return false;
    case XFS_SUPER_MAGIC: {
      XfsGeometry geometry;
      return ioctl(fd, kXfsGetGeometry, &geometry) != 0 ||
             (geometry.flags & kXfsCaseInsensitive) != 0;
    }
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        return (flags & FS_CASEFOLD_FL) != 0;
      }
      // No attributes at all: then no folding attribute either.
      return errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL;
    }
    default:
      return true;
  }
}

PathInfo inspect_path(const char* path, bool follow_link) {
  PathInfo info;
  struct stat st;
  if ((follow_link ? stat(path, &st) : lstat(path, &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      info.kind = PathKind::missing;
    }
    return info;
  }
  info.identity = identity_of(st);
  if (S_ISREG(st.st_mode)) {
    info.kind = st.st_nlink == 1 ? PathKind::file : PathKind::other;
    return info;
  }
  if (!S_ISDIR(st.st_mode)) {
    info.kind = PathKind::other;
    return info;
  }
  const int fd =
      open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return info;  // unknown
  }
  struct stat opened;
  const bool same = fstat(fd, &opened) == 0 && identity_of(opened) == info.identity;
  info.may_fold_names = !same || directory_may_fold_names(fd);
  close(fd);
  info.kind = same ? PathKind::directory : PathKind::unknown;
  return info;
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

}  // namespace rozuvi
