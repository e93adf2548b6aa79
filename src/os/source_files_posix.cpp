#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/file_rights_posix.h"
#include "os/posix/posix_shared.h"
#include "os/source_files.h"
#include "os/temporary_names.h"

namespace rozuvi {

using posix::identity_of;
using posix::stream_over;

namespace {

constexpr int kNameAttempts = 100;

// The failure of the system call that just failed, by the errno it left.
Outcome failed_call() {
  return failure_of(Fault::system, errno);
}

SourceKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return SourceKind::regular;
  }
  if (S_ISDIR(mode)) {
    return SourceKind::directory;
  }
  if (S_ISLNK(mode)) {
    return SourceKind::link;
  }
  if (S_ISFIFO(mode)) {
    return SourceKind::fifo;
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return SourceKind::device;
  }
  return S_ISSOCK(mode) ? SourceKind::socket : SourceKind::other;
}

int no_follow(FollowLinks follow) {
  return follow == FollowLinks::no ? O_NOFOLLOW : 0;
}

Outcome open_directory(int at, const char* name, FollowLinks follow, SourceDirectory& dir,
                       FileIdentity& identity) {
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow(follow));
  if (fd < 0) {
    return failed_call();
  }
  dir.handle = Descriptor(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return failed_call();
  }
  identity = identity_of(st);
  return {};
}

// Opens for reading without blocking on a FIFO or device, and turns the
// descriptor into a stream.
Outcome open_file(int at, const char* name, FollowLinks follow, FileHandle& file) {
  const int fd = openat(at, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | no_follow(follow));
  return fd < 0 ? failed_call() : stream_over(fd, "rb", file);
}

std::string temporary_path(const std::string& directory) {
  return directory + "/" + temporary_name(kKrobTemporaryPrefix);
}

// The mode a new file gets from the process's mask.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Gives the new archive the permission bits it takes over from the file it
// replaces (see mode_taken_over); a new one keeps the mode it was made with.
// A failure leaves the file private (0600), so it is not a reason to fail.
void take_over_attributes(int fd, const ArchiveReplaced& replaced) {
  if (replaced.exists) {
    fchmod(fd, mode_taken_over(fd, replaced.owner, replaced.group, replaced.mode, new_file_mode()));
  }
}

// Opens a new file in `directory` with `access` (O_WRONLY, O_RDWR): one
// with no name where the file system makes them (O_TMPFILE), else a named
// temporary, made O_EXCL, whose name is left in `temporary`.
Outcome open_new_file(const std::string& directory, int access, mode_t mode, std::string& temporary,
                      int& fd) {
  temporary.clear();
  fd = open(directory.c_str(), O_TMPFILE | access | O_CLOEXEC, mode);
  if (fd >= 0) {
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return failed_call();
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary = temporary_path(directory);
    fd = open(temporary.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      return {};
    }
    if (errno != EEXIST) {
      break;
    }
  }
  const Outcome failed = failed_call();  // EEXIST when every name was taken
  temporary.clear();
  return failed;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) {
      close(fd);
    }
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd >= 0) {
    close(fd);
  }
}

Outcome open_source_directory(const std::string& path, FollowLinks follow, SourceDirectory& dir,
                              FileIdentity& identity) {
  dir.path = path;
  return open_directory(AT_FDCWD, path.c_str(), follow, dir, identity);
}

Outcome open_source_directory_at(const SourceDirectory& parent, const std::string& name,
                                 FollowLinks follow, SourceDirectory& dir, FileIdentity& identity) {
  dir.path = parent.path + "/" + name;
  return open_directory(parent.handle.fd, name.c_str(), follow, dir, identity);
}

Outcome list_source_directory(const SourceDirectory& dir, std::vector<SourceEntry>& entries) {
  entries.clear();
  const int fd = fcntl(dir.handle.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return failed_call();
  }
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const Outcome failed = failed_call();
    close(fd);
    return failed;
  }
  rewinddir(stream);
  Outcome listed;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      listed = Outcome{errno};  // 0 at the end of the directory
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    struct stat st;
    if (fstatat(dir.handle.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since it was read: what it was no longer matters.
      entries.push_back({entry->d_name, SourceKind::other});
      continue;
    }
    entries.push_back({entry->d_name, kind_of(st.st_mode)});
  }
  closedir(stream);
  return listed;
}

Outcome followed_kind_at(const SourceDirectory& parent, const std::string& name, SourceKind& kind) {
  struct stat st;
  if (fstatat(parent.handle.fd, name.c_str(), &st, 0) != 0) {
    return failed_call();
  }
  kind = kind_of(st.st_mode);
  return {};
}

Outcome open_source_file_at(const SourceDirectory& parent, const std::string& name,
                            FollowLinks follow, FileHandle& file) {
  return open_file(parent.handle.fd, name.c_str(), follow, file);
}

Outcome open_source_file(const std::string& path, FollowLinks follow, FileHandle& file) {
  return open_file(AT_FDCWD, path.c_str(), follow, file);
}

Outcome examine_archive(const std::string& path, ArchiveReplaced& replaced) {
  replaced = ArchiveReplaced();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Outcome{} : failed_call();
  }
  replaced.exists = true;
  replaced.kind = kind_of(st.st_mode);
  replaced.identity = identity_of(st);
  replaced.mode = st.st_mode & 07777;
  replaced.owner = st.st_uid;
  replaced.group = st.st_gid;
  return {};
}

Outcome create_archive_output(const std::string& archive_path, const ArchiveReplaced& replaced,
                              ArchiveOutput& output) {
  const std::size_t slash = archive_path.rfind('/');
  output.directory = slash == std::string::npos ? "."
                     : slash == 0               ? "/"
                                                : archive_path.substr(0, slash);
  output.temporary.clear();
  // Private until it has the replaced file's bits, so that a tree only its
  // owner could read is never readable by others here.
  const mode_t mode = replaced.exists ? 0600 : new_file_mode();
  int fd = -1;
  if (const Outcome opened = open_new_file(output.directory, O_WRONLY, mode, output.temporary, fd);
      !opened.ok()) {
    return opened;
  }
  take_over_attributes(fd, replaced);
  return stream_over(fd, "wb", output.file);
}

Outcome publish_archive_output(ArchiveOutput& output, const std::string& archive_path) {
  int error = 0;
  if (output.temporary.empty()) {
    // Linked in under a fresh name first: a rename cannot take a file that
    // has no name, and a link cannot replace one.
    const std::string from = "/proc/self/fd/" + std::to_string(fileno(output.file.get()));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string name = temporary_path(output.directory);
      // By the descriptor itself where this process may (it needs
      // CAP_DAC_READ_SEARCH), else through /proc.
      if (linkat(fileno(output.file.get()), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
          (errno != EEXIST &&
           linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
        output.temporary = name;
        break;
      }
      error = errno;
      if (error != EEXIST) {
        break;
      }
    }
    if (output.temporary.empty()) {
      output.file.reset();
      return Outcome{error};
    }
  }
  if (std::fclose(output.file.release()) != 0) {
    error = errno;
  } else if (rename(output.temporary.c_str(), archive_path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(output.temporary.c_str());
  }
  output.temporary.clear();
  return Outcome{error};  // 0 when it took the name
}

void discard_archive_output(ArchiveOutput& output) {
  output.file.reset();
  if (!output.temporary.empty()) {
    unlink(output.temporary.c_str());
    output.temporary.clear();
  }
}

Outcome standard_input_if_regular(FileHandle& file) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) {
    return failed_call();
  }
  if (!S_ISREG(st.st_mode)) {
    return {};
  }
  const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? failed_call() : stream_over(fd, "rb", file);
}

std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

Outcome create_scratch_file(const std::string& directory, FileHandle& file) {
  std::string temporary;
  int fd = -1;
  if (const Outcome opened = open_new_file(directory, O_RDWR, 0600, temporary, fd); !opened.ok()) {
    return opened;
  }
  // Nameless from here on, as an O_TMPFILE file is from the start.
  if (!temporary.empty() && unlink(temporary.c_str()) != 0) {
    const Outcome failed = failed_call();
    close(fd);
    return failed;
  }
  return stream_over(fd, "w+b", file);
}

Outcome read_standard_input(void* into, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, into, size);
    if (count >= 0) {
      got = static_cast<std::size_t>(count);
      return {};
    }
    if (errno != EINTR) {
      return failed_call();
    }
  }
}

}  // namespace rozuvi
