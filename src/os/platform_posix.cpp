// POSIX side of the platform seam.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

OpenedOutput open_for_writing(const char* path, FileHandle& file) {
  // "x" adds O_EXCL: one openat for a new file, and a file we created cannot
  // be the archive or any other file that was there before.
  file.reset(std::fopen(path, "wbx"));
  if (file) {
    return OpenedOutput::created;
  }
  if (errno != EEXIST) {
    return OpenedOutput::failed;
  }
  // O_CREAT without O_EXCL follows a link to a missing target and creates it,
  // as opening with "wb" would; there is no O_TRUNC until we know what it is.
  // O_NONBLOCK keeps a FIFO with no reader from hanging the run: its open
  // fails instead. It changes nothing for a regular file.
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (fd < 0) {
    return OpenedOutput::failed;
  }
  // A pipe or socket standing under the name is no place for an entry.
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    close(fd);
    return OpenedOutput::failed;
  }
  file.reset(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    return OpenedOutput::failed;
  }
  return OpenedOutput::existing;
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

bool set_file_length(std::FILE* file, std::uint64_t length) {
  // A device or pipe reached through a link has no length to cut.
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && !S_ISREG(st.st_mode)) {
    return true;
  }
  return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool make_directory(const char* path) {
  return mkdir(path, 0777) == 0;
}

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

}  // namespace rozuvi
