// POSIX side of the platform seam.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "os/file_rights_posix.h"
#include "os/platform.h"
#include "os/temporary_names.h"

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

FileHandle open_for_reading(const char* path, int* error) {
  // Non-blocking, so that a FIFO with no writer cannot hang the open; the
  // caller takes nothing but a regular file, on which the flag has no effect.
  const int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    if (error != nullptr) {
      *error = errno;
    }
    return FileHandle();
  }
  FileHandle file(fdopen(fd, "rb"));
  if (!file) {
    if (error != nullptr) {
      *error = errno;
    }
    close(fd);
  }
  return file;
}

FileHandle stream_over_descriptor(int fd, int* error) {
  int unused = 0;
  int& failure = error != nullptr ? *error : unused;
  const int copy = dup(fd);
  if (copy < 0) {
    failure = errno;
    return FileHandle();
  }
  FileHandle file(fdopen(copy, "wb"));
  if (!file) {
    failure = errno;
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

bool regular_file_info(std::FILE* file, std::uint64_t* size, FileIdentity* identity, int* error) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    if (error != nullptr) {
      *error = errno;
    }
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error != nullptr) {
      *error = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    }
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
  return write_all_to(write_target(file), buffer, length).ok();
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

bool is_terminal(std::FILE* file) {
  return isatty(fileno(file)) == 1;
}

bool raw_c1_bytes_printable() {
  return false;
}

bool reader_gone(std::FILE* file) {
  // A pipe whose readers are all gone, or a socket whose peer has shut it,
  // polls as an error (or a hang-up) on the writing end.
  struct pollfd end = {fileno(file), POLLOUT, 0};
  return poll(&end, 1, 0) == 1 && (end.revents & (POLLERR | POLLHUP)) != 0;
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
    info.disk_bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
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

Outcome free_space(const char* path, FreeSpace& space) {
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) {
    return Outcome{errno};
  }
  space.bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  space.block = std::max<std::uint64_t>(fs.f_frsize, 1);
  // File systems that make inodes as they go (btrfs, some FUSE ones) say 0.
  space.files = fs.f_files != 0 ? std::uint64_t{fs.f_favail} : FreeSpace::kUnknownFileCount;
  return Outcome{};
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

// ---------------------------------------------------------------------------
// Output files reached from directory descriptors.

#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace rozuvi {

SystemFile& SystemFile::operator=(SystemFile&& other) noexcept {
  if (this != &other) {
    if (value >= 0) {
      ::close(static_cast<int>(value));
    }
    value = other.value;
    other.value = -1;
  }
  return *this;
}

SystemFile::~SystemFile() {
  if (value >= 0) {
    ::close(static_cast<int>(value));
  }
}

Outcome SystemFile::close() {
  const int fd = static_cast<int>(value);
  value = -1;
  // The descriptor is gone whatever close answers; EINTR is not retried.
  return Outcome{fd >= 0 && ::close(fd) != 0 ? errno : 0};
}

WriteTarget write_target(std::FILE* file) {
  std::fflush(file);
  return WriteTarget{fileno(file)};
}

namespace {

int fd_of(const DirectoryHandle& directory) {
  return static_cast<int>(directory.file.value);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

namespace {

std::atomic<bool> tmpfile_refused{false};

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

// The mode mkdir(..., 0777) gives: the umask taken off, read as above.
const mode_t kNewDirectoryMode = [] {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0777 & ~mask);
}();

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

}  // namespace

namespace {

// Around a call that gives a registered temporary its name: a stop taken on
// another thread meanwhile waits for the call to return before it removes the
// run's temporaries, and once a stop has begun no such call starts.
void begin_naming(unsigned slot);
void end_naming(unsigned slot);

// Room for a name in a slot a stop reads: a temporary name, or a stored
// name's last level (at most 64 bytes).
constexpr std::size_t kSlotNameSize = 80;

}  // namespace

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

namespace {

// Registers staged slot `slot` (made: -1 until opened); false when a name
// does not fit.
bool register_staged(unsigned slot, const DirectoryHandle& above, const std::string& hidden,
                     const char* name);
void set_staged_directory(unsigned slot, int made);

}  // namespace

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

// ---------------------------------------------------------------------------
// Temporary names removed on a stop.

namespace {

struct TemporarySlot {
  std::atomic<int> directory{-1};  // -1: free
  std::atomic<long> naming{0};     // the thread inside a naming call, or 0
  char name[kSlotNameSize] = {};
};

TemporarySlot temporary_slots[kTemporarySlots];

struct StagedSlot {
  std::atomic<int> above{-1};  // -1: free
  std::atomic<int> made{-1};   // -1: not made and open yet
  char hidden[48] = {};
  char name[kSlotNameSize] = {};
};

StagedSlot staged_slots[kStagedSlots];
std::atomic<bool> stopping{false};

// Asked of the system once per thread; constant-initialized, so that a
// signal handler may read it.
thread_local long known_thread_id = 0;

long this_thread_id() {
  if (known_thread_id == 0) {
    known_thread_id = syscall(SYS_gettid);
  }
  return known_thread_id;
}

void begin_naming(unsigned slot) {
  TemporarySlot& entry = temporary_slots[slot % kTemporarySlots];
  entry.naming.store(this_thread_id());
  if (stopping.load()) {
    entry.naming.store(0);
    for (;;) {
      pause();  // the stop ends the process
    }
  }
}

void end_naming(unsigned slot) {
  temporary_slots[slot % kTemporarySlots].naming.store(0);
}
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[3];
std::atomic<int> handlers_installed{0};

}  // namespace

void remove_temporaries_on_stop() {
  // A naming call this thread was in when the signal came has returned or
  // never began; its name is registered either way.
  const long self = this_thread_id();
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.naming.load() == self) {
      slot.naming.store(0);
    }
  }
  if (stopping.exchange(true)) {
    for (;;) {
      pause();  // another thread's stop removes the temporaries and ends the process
    }
  }
  for (TemporarySlot& slot : temporary_slots) {
    while (slot.naming.load() != 0) {
      sched_yield();
    }
    const int directory = slot.directory.load();
    if (directory >= 0) {
      unlinkat(directory, slot.name, 0);
    }
  }
  // Every file left in a staged directory is whole now: each takes its name.
  // One not open yet was made, if at all, by this thread, the signal taken
  // as its mkdirat returned: it is empty, and goes.
  for (StagedSlot& slot : staged_slots) {
    const int above = slot.above.load();
    const int made = slot.made.load();
    if (above >= 0 && made < 0) {
      unlinkat(above, slot.hidden, AT_REMOVEDIR);
    } else if (above >= 0 && fchmod(made, published_directory_mode(made)) == 0) {
      syscall(SYS_renameat2, above, slot.hidden, above, slot.name, RENAME_NOREPLACE);
    }
  }
}

namespace {

extern "C" void stop_on_signal(int signal_number) {
  remove_temporaries_on_stop();
  // The default action ends the process as killed by this signal: the shell
  // shows 128 + its number.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

}  // namespace

void install_stop_handlers() {
  if (handlers_installed.fetch_add(1) != 0) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = stop_on_signal;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int i = 0; i < 3; ++i) {
    sigaction(kStopSignals[i], nullptr, &previous_actions[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (previous_actions[i].sa_handler != SIG_IGN) {
      sigaction(kStopSignals[i], &action, nullptr);
    }
  }
}

void restore_stop_handlers() {
  if (handlers_installed.fetch_sub(1) != 1) {
    return;
  }
  for (int i = 0; i < 3; ++i) {
    sigaction(kStopSignals[i], &previous_actions[i], nullptr);
  }
}

void register_temporary(unsigned slot, const DirectoryHandle& directory, const char* name) {
  TemporarySlot& entry = temporary_slots[slot % kTemporarySlots];
  entry.directory.store(-1);
  std::snprintf(entry.name, sizeof entry.name, "%s", name);
  entry.directory.store(fd_of(directory));
}

void clear_temporary(unsigned slot) {
  temporary_slots[slot % kTemporarySlots].directory.store(-1);
}

namespace {

bool register_staged(unsigned slot, const DirectoryHandle& above, const std::string& hidden,
                     const char* name) {
  StagedSlot& entry = staged_slots[slot % kStagedSlots];
  entry.above.store(-1);
  if (hidden.size() >= sizeof entry.hidden || std::strlen(name) >= sizeof entry.name) {
    return false;
  }
  entry.made.store(-1);
  std::snprintf(entry.hidden, sizeof entry.hidden, "%s", hidden.c_str());
  std::snprintf(entry.name, sizeof entry.name, "%s", name);
  entry.above.store(fd_of(above));
  return true;
}

void set_staged_directory(unsigned slot, int made) {
  staged_slots[slot % kStagedSlots].made.store(made);
}

}  // namespace

void clear_staged(unsigned slot) {
  staged_slots[slot % kStagedSlots].above.store(-1);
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

KernelCopy copy_in_kernel_to(std::FILE* from, std::uint64_t position, std::uint64_t length,
                             WriteTarget to) {
  off_t from_offset = static_cast<off_t>(position);
  const int out = static_cast<int>(to.value);
  std::uint64_t done = 0;
  while (done < length) {
    // The kernel copies at most about 2 GiB a call; loop on every short count.
    const ssize_t copied = copy_file_range(fileno(from), &from_offset, out, nullptr,
                                           static_cast<std::size_t>(length - done), 0);
    if (copied < 0 && errno == EINTR) {
      continue;
    }
    if (copied < 0) {
      const int error = errno;
      if (done == 0 && copy_refused(error)) {
        return {CopyOutcome::unsupported, 0};
      }
      return {CopyOutcome::failed, error};
    }
    if (copied == 0) {
      return {CopyOutcome::short_copy, 0};
    }
    done += static_cast<std::uint64_t>(copied);
  }
  return {CopyOutcome::copied, 0};
}

Outcome write_all_to(WriteTarget to, const void* buffer, std::size_t length) {
  const int fd = static_cast<int>(to.value);
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fd, in + done, length - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return Outcome{errno};
    }
    if (put == 0) {
      return Outcome{ENOSPC};
    }
    done += static_cast<std::size_t>(put);
  }
  return Outcome{};
}

FileHandle open_for_update(const char* path, int* error) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error != nullptr) {
      *error = errno;
    }
    return FileHandle();
  }
  FileHandle file(fdopen(fd, "r+b"));
  if (!file) {
    if (error != nullptr) {
      *error = errno;
    }
    close(fd);
  }
  return file;
}

Outcome lock_for_update(std::FILE* file, bool wait) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fileno(file), wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) == 0) {
      return Outcome{};
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    return Outcome{error == EACCES || error == EAGAIN ? EWOULDBLOCK : error};
  }
}

Outcome sync_data(std::FILE* file) {
  if (std::fflush(file) != 0) {
    return Outcome{errno};
  }
  return Outcome{fdatasync(fileno(file)) == 0 ? 0 : errno};
}

Outcome write_all_at(std::FILE* file, std::uint64_t position, const void* buffer,
                     std::size_t length) {
  if (std::fflush(file) != 0) {
    return Outcome{errno};
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t put = pwrite(fileno(file), bytes, length, static_cast<off_t>(position));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Outcome{errno};
    }
    if (put == 0) {
      return Outcome{ENOSPC};
    }
    bytes += put;
    length -= static_cast<std::size_t>(put);
    position += static_cast<std::uint64_t>(put);
  }
  return Outcome{};
}

Outcome truncate_file(std::FILE* file, std::uint64_t size) {
  std::fflush(file);
  return Outcome{ftruncate(fileno(file), static_cast<off_t>(size)) == 0 ? 0 : errno};
}

bool renames_over_open_files() {
  return true;
}

}  // namespace rozuvi
