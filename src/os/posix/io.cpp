// Files through descriptors and streams (POSIX): opening, reading, writing,
// syncing, truncating and locking them, free space, terminals.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "os/platform.h"
#include "os/posix/posix_shared.h"

namespace rozuvi {

using posix::identity_of;

// Takes ownership of `fd`: it ends up either inside the stream or closed.
Outcome posix::stream_over(int fd, const char* mode, FileHandle& file) {
  std::FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    // Saved before close, which may set errno itself.
    const int error = errno;
    close(fd);
    return failure_of(Fault::system, error);
  }
  file.reset(stream);
  return Outcome{};
}

// The stream gets a duplicate, so closing the stream leaves the caller's `fd` open; a failed
// fdopen closes only the duplicate.
Outcome stream_over_descriptor(int fd, FileHandle& file) {
  const int copy = dup(fd);
  if (copy < 0) {
    return failure_of(Fault::system, errno);
  }
  return posix::stream_over(copy, "wb", file);
}

// `identity` is left untouched when fstat fails.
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
  // If no stream can be made, the descriptor is closed and the file removed; O_EXCL guarantees
  // that this call created it.
  file.reset(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    unlink(path);
    return NewFile::failed;
  }
  return NewFile::created;
}

// The umask is taken off 0666 as usual.
NewFile create_new_file(const char* path, FileHandle& file) {
  return create_exclusively(path, 0666, file);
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
  // A zero timeout makes poll answer at once; a pipe that can still be written reports only
  // POLLOUT, so the result is false.
  return poll(&end, 1, 0) == 1 && (end.revents & (POLLERR | POLLHUP)) != 0;
}

void use_binary_mode(std::FILE*) {}

bool remove_file(const char* path) {
  return unlink(path) == 0;
}

Outcome free_space(const char* path, FreeSpace& space) {
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) {
    return Outcome{errno};
  }
  // Blocks free to unprivileged users times the fragment size, for example 1000 × 4096 = 4,096,000
  // bytes.
  space.bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  // Never 0, even when the file system reports a fragment size of 0.
  space.block = std::max<std::uint64_t>(fs.f_frsize, 1);
  // File systems that make inodes as they go (btrfs, some FUSE ones) say 0.
  space.files = fs.f_files != 0 ? std::uint64_t{fs.f_favail} : FreeSpace::kUnknownFileCount;
  return Outcome{};
}

// Closes the descriptor held now, then takes over the other's; the other is set to -1 so its
// destructor closes nothing. The self-check keeps a self-move from closing its own descriptor.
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
  // Cleared before the close, so the destructor never closes this number a second time.
  value = -1;
  // The descriptor is gone whatever close answers; EINTR is not retried.
  return Outcome{fd >= 0 && ::close(fd) != 0 ? errno : 0};
}

WriteTarget write_target(std::FILE* file) {
  // Bytes still in the stream's buffer reach the descriptor before any raw writes that follow.
  std::fflush(file);
  return WriteTarget{fileno(file)};
}

Outcome write_all_to(WriteTarget to, const void* buffer, std::size_t length) {
  const int fd = static_cast<int>(to.value);
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // Short writes are continued from where they stopped, EINTR is retried, and a write of 0 bytes
    // is reported as ENOSPC.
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

Outcome open_for_update(const char* path, FileHandle& file) {
  // O_NONBLOCK keeps a FIFO from making the open wait for a writer.
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return failure_of(Fault::system, errno);
  }
  return posix::stream_over(fd, "r+b", file);
}

Outcome lock_for_update(std::FILE* file, bool wait) {
  // Zeroed: l_start 0 and l_len 0 cover the whole file, however large it grows, and l_pid is 0 as
  // OFD locks require.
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
    // A lock held elsewhere is always reported as EWOULDBLOCK, whichever of EACCES or EAGAIN the
    // kernel gave.
    return Outcome{error == EACCES || error == EAGAIN ? EWOULDBLOCK : error};
  }
}

Outcome sync_data(std::FILE* file) {
  if (std::fflush(file) != 0) {
    return Outcome{errno};
  }
  // The stream is flushed first so that its buffered bytes are among those fdatasync makes
  // durable.
  return Outcome{fdatasync(fileno(file)) == 0 ? 0 : errno};
}

Outcome write_all_at(std::FILE* file, std::uint64_t position, const void* buffer,
                     std::size_t length) {
  if (std::fflush(file) != 0) {
    return Outcome{errno};
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    // pwrite leaves the file offset alone. For example, 4096 bytes put out of 10000 moves `bytes`
    // and `position` forward by 4096 and leaves 5904 to write.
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
  // Flushed first, so buffered bytes are not written out past the new size afterwards.
  std::fflush(file);
  return Outcome{ftruncate(fileno(file), static_cast<off_t>(size)) == 0 ? 0 : errno};
}

}  // namespace rozuvi
