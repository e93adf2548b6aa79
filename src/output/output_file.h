// Opening an entry's output file, creating missing directory levels on
// demand, and closing it so that a file that did not get all its data is
// removed rather than left partial.
#pragma once

#include <cstdint>
#include <string>

#include "os/platform.h"

namespace rozuvi {

// Opens `path` (in native form) for binary writing, without emptying a file
// that is already there (see open_for_writing). When that fails, asks for
// every directory level the path names, shortest prefix first, ignoring each
// answer, and tries once more. Nothing is remembered between calls, so the
// common case of existing directories costs a single open.
OpenedOutput open_output_file(const std::string& path, FileHandle& file);

// Closes an output file whose `length` bytes of data have been written from
// its start. A file that `existed` is first cut to `length`, dropping what
// it held beyond the new data. When either step fails, the file at `path` is
// removed and false returned.
bool close_output_file(FileHandle file, const std::string& path, std::uint64_t length,
                       bool existed);

// Closes an output file that did not get its data and removes it.
void discard_output_file(FileHandle file, const std::string& path);

}  // namespace rozuvi
