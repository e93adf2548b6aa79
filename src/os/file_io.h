// Opening a file for reading, telling whether it is a regular file, reading
// at an absolute position and writing to a descriptor, each failure an
// Outcome with the errno of the call that failed, taken right after it.
// Every read of an archive, of standard input's copy and of a file being
// stored goes through read_at here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "os/outcome.h"
#include "os/platform.h"

namespace rozuvi {

// Opens `path` for binary reading into `file`. A FIFO with no writer does
// not hang the open (POSIX opens without blocking; only a regular file is
// read afterwards, and the flag does nothing to one).
Outcome open_for_reading(const char* path, FileHandle& file);

// Size and identity of `file` when it is a regular file. Otherwise
// Fault::not_regular with EISDIR for a directory and EINVAL for anything
// else (a pipe, socket, device or terminal), or the errno of the call that
// failed.
Outcome regular_file(std::FILE* file, std::uint64_t& size, FileIdentity& identity);

// Reads `length` bytes at absolute `position`, independently of any other
// read (several threads may read one file at once; the stream's own position
// is neither used nor moved). `*delivered`, when given, gets the bytes read,
// also on failure. Fault::cut_short (EIO) when the file ends first, or the
// errno of the read that failed.
Outcome read_at(std::FILE* file, std::uint64_t position, void* buffer, std::size_t length,
                std::size_t* delivered = nullptr);

// Writes all `length` bytes to descriptor `fd` at its current position: the
// errno of the write that failed (see write_all_to).
Outcome write_all_to_descriptor(int fd, const void* buffer, std::size_t length);

// The descriptor under an open stream.
int descriptor_of(std::FILE* file);

}  // namespace rozuvi
