// Copying an entry's data from the archive into its output file.
#pragma once

#include <cstddef>
#include <functional>

#include "format/archive_reader.h"

namespace rozuvi {

// The largest buffer an entry's data passes through: entries up to this size
// go through one buffer of their own length, larger ones in pieces of this
// size, so memory stays bounded whatever the entry's length.
inline constexpr std::size_t kCopyPieceSize = std::size_t{4} << 20;

enum class EntryOutcome {
  written,             // the data is in the output file
  buffer_unavailable,  // the buffer to copy through cannot be obtained; nothing was written
  data_missing,        // position negative, data ending past the end of the file, or a short
                       // read (the file shrank); part of the data may have been written
  write_failed,        // part of the data may be in the output file
};

// What became of an entry's data, with the error of the write or copy that
// failed (write_failed; 0 otherwise).
struct DataResult {
  EntryOutcome outcome = EntryOutcome::write_failed;
  int error = 0;
};

// Writes the record's data to `out` (see os/platform.h) at its current
// position (the start of a freshly made output file, or behind an earlier
// entry in the same stream). The bytes are copied inside the kernel where the
// platform can do that for this pair of files, so no buffer of ours holds
// them; otherwise through one buffer of copy_piece_size bytes (`piece`, when
// given, obtained beforehand with at least that size for every entry it
// serves, or one obtained for this entry), read and written in turn. Gives
// written, buffer_unavailable (nothing written), data_missing or write_failed
// with the error of the write or copy that failed (part of the data may be
// written: the caller discards the file). `kernel_refused`, when given,
// remembers from entry to entry that the kernel refused to copy between
// these file systems, so that it is not asked again.
DataResult copy_entry_data(const ArchiveFile& archive, const DirectoryRecord& record,
                           WriteTarget out, Buffer* piece = nullptr,
                           bool* kernel_refused = nullptr);

// Bytes of an entry's data just written to its output file.
using CopyProgress = std::function<void(std::uint64_t bytes)>;

// The piece of an entry's data copy_entry_data_reporting copies at a time
// when progress is asked for, so that a large file shows movement.
inline constexpr std::uint64_t kProgressSlice = std::uint64_t{16} << 20;

// copy_entry_data, calling `moved` (when not empty) after every slice of
// kProgressSlice bytes or less with the bytes of that slice, for an entry
// larger than one slice.
DataResult copy_entry_data_reporting(const ArchiveFile& archive, const DirectoryRecord& record,
                                     WriteTarget out, Buffer* piece, bool* kernel_refused,
                                     const CopyProgress& moved);

// The buffer size an entry of `data_length` bytes is copied through: its
// length, up to kCopyPieceSize.
std::size_t copy_piece_size(std::uint64_t data_length);

}  // namespace rozuvi
