// POSIX side of the platform seam.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "output/platform.h"

namespace rozuvi {

void prepare_process() {
  // With SIGXFSZ ignored, a write past the file size limit fails with an error instead of ending
  // the process, so write_all returns false.
  signal(SIGXFSZ, SIG_IGN);
}

FileHandle open_for_reading(const char* path) {
  // Non-blocking, so that a FIFO with no writer cannot hang the open; the
  // caller takes nothing but a regular file, on which the flag has no effect.
  const int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    return FileHandle();
  }
  FileHandle file(fdopen(fd, "rb"));
  // If fdopen fails, the descriptor is still open and nothing owns it, so it is closed here before
  // the empty handle is returned.
  if (!file) {
    close(fd);
  }
  return file;
}

FileHandle open_for_writing(const char* path) {
  return FileHandle(std::fopen(path, "wb"));
}

// Device and inode number together identify a file, so equal identities from two paths or handles
// mean the same file.
static FileIdentity identity_of(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

bool regular_file_info(std::FILE* file, std::uint64_t* size, FileIdentity* identity) {
  struct stat st;
  // A directory, FIFO or device gives false, and size and identity are left untouched.
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  *identity = identity_of(st);
  return true;
}

bool path_identity(const char* path, FileIdentity* identity) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return false;
  }
  *identity = identity_of(st);
  return true;
}

std::size_t read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length) {
  const int fd = fileno(file);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  // The result is the count of bytes read; fewer than `length` means end of file or a read error,
  // and the two are not told apart.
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
    // A zero return counts as failure, so the loop cannot spin without progress.
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool make_directory(const char* path) {
  return mkdir(path, 0777) == 0;
}

bool remove_file(const char* path) {
  return unlink(path) == 0;
}

void to_native_separators(std::string& path) {
  // On POSIX, every stored '\' becomes '/', so it always starts a new directory level and never
  // stays part of a file name.
  std::replace(path.begin(), path.end(), '\\', '/');
}

bool is_directory_separator(char c) {
  return c == '/';
}

bool is_parent_component(std::string_view component) {
  return component == "..";
}

// POSIX refuses no byte here, so names are rejected only by their components or a leading
// separator.
bool is_refused_name_char(char) {
  return false;
}

}  // namespace rozuvi
