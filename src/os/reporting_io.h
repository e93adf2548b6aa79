// Opening and reading an archive with the reason for each failure: the
// errno of the call that failed, taken right after it. The installed library
// reads through these, so that every failure it reports carries its reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/platform.h"

namespace rozuvi {

// Opens `path` for binary reading. On failure the handle is empty and
// `*error` holds the errno of the open.
FileHandle open_reporting(const char* path, int* error);

// Size and identity of an open regular file. Gives 0, the errno of the call
// that failed, or EISDIR for a directory and EINVAL for anything else that is
// not a regular file.
int regular_file_reporting(std::FILE* file, std::uint64_t* size, FileIdentity* identity);

// The count of bytes moved and, when it falls short, why: the errno of the
// call that failed, or 0 when the file ended first.
struct IoCount {
  std::size_t count = 0;
  int error = 0;
};

// Reads up to `length` bytes at absolute `position`, independently of any
// other read (several threads may read one file at once where the platform
// allows; the Windows side takes a lock).
IoCount read_at_reporting(std::FILE* file, std::uint64_t position, void* buffer,
                          std::size_t length);

// Writes all `length` bytes to descriptor `fd` at its current position.
IoCount write_reporting(int fd, const void* buffer, std::size_t length);

// The descriptor under an open stream.
int descriptor_of(std::FILE* file);

}  // namespace rozuvi
