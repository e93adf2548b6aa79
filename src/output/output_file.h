// Opening an entry's output file, creating missing directory levels on
// demand, and writing it so that a failed write leaves no partial file.
#pragma once

#include <cstddef>
#include <string>

#include "output/platform.h"

namespace rozuvi {

// Opens `path` (in native form) for binary writing. When that fails, asks for
// every directory level the path names, shortest prefix first, ignoring each
// answer, and tries once more. Nothing is remembered between calls, so the
// common case of existing directories costs a single open. Empty on failure.
FileHandle open_output_file(const std::string& path);

// Writes `length` bytes to the freshly opened `file` and closes it. On a short
// write or a failing close the file at `path` is removed and false returned.
bool write_output_file(FileHandle file, const std::string& path, const void* bytes,
                       std::size_t length);

}  // namespace rozuvi
