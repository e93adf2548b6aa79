// What the POSIX files of the platform seam (src/os/posix, file_io_posix.cpp,
// source_files_posix.cpp) share among themselves: the identity of a stat
// record, a stream over a descriptor, a directory handle's descriptor, the
// modes new files and directories are given, and the stop registry's calls
// around naming. Not for use outside src/os.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/platform.h"

namespace rozuvi::posix {

inline FileIdentity identity_of(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

// Takes descriptor `fd` as a stream opened in `mode`; when that fails, `fd`
// is closed and the errno of the fdopen is given.
Outcome stream_over(int fd, const char* mode, FileHandle& file);

inline int fd_of(const DirectoryHandle& directory) {
  return static_cast<int>(directory.file.value);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The mode a new file would get from open(..., 0666): the umask taken off.
mode_t new_file_mode();

// The mode mkdir(..., 0777) would have given the staged directory `fd`
// (staged.cpp). Safe in a signal handler.
mode_t published_directory_mode(int fd);

// Around a call that gives a registered temporary its name: a stop taken on
// another thread meanwhile waits for the call to return before it removes the
// run's temporaries, and once a stop has begun no such call starts.
void begin_naming(unsigned slot);
void end_naming(unsigned slot);

// Room for a name in a slot a stop reads: a temporary name, or a stored
// name's last level (at most 64 bytes).
constexpr std::size_t kSlotNameSize = 80;

// Registers staged slot `slot` (made: -1 until opened); false when a name
// does not fit.
bool register_staged(unsigned slot, const DirectoryHandle& above, const std::string& hidden,
                     const char* name);
void set_staged_directory(unsigned slot, int made);

}  // namespace rozuvi::posix
