// Copying a run of bytes from one open file to another: how a file being
// packed reaches the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "os/outcome.h"
#include "os/platform.h"

namespace rozuvi {

// The largest buffer a copy through memory uses.
inline constexpr std::size_t kByteCopyPiece = std::size_t{1} << 20;

// Copies `count` bytes of `from`, starting at absolute `position`, to `to`
// at its current position: inside the kernel where the platform can do that
// for this pair of files, else through one buffer of up to kByteCopyPiece
// bytes. Faults: cut_short (EIO) when `from` ends before `count` bytes (part
// may be written), out_of_memory (nothing written), system with the errno
// of the write or copy that failed.
Outcome copy_bytes(std::FILE* from, std::uint64_t position, std::uint64_t count, WriteTarget to);

}  // namespace rozuvi
