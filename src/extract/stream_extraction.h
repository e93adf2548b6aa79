// Extracting an archive that arrives on a pipe as its bytes arrive.
//
// Standard input has been copied up to the end of the directory (see
// input_spool.h). From there on the data of an entry is written to its file
// straight from standard input when it arrives in entry order: it starts at
// or after where the stream stands once every entry before it is done, and
// no other selected entry's data shares a byte with it. So an archive laid
// out as `krob create` writes it (header, directory, then the data in entry
// order) is written with no copy of its data, each file complete as soon as
// its last byte has arrived. Only the data of the other entries (data that
// comes before where the stream stands by then, or that entries share) is
// kept in the copy of standard input as it passes, and read back from there.
// Reading stops at the end of the farthest data a selected entry needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "format/archive_reader.h"
#include "output/entry_copy.h"

namespace rozuvi {

// Archive bytes [start, end) lie in the copy from `at` on.
struct CopiedBytes {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t at = 0;
};

// What went wrong with standard input or its copy, said once each.
enum class StreamTrouble {
  unreadable,    // standard input could not be read (`error`)
  cannot_spool,  // the copy could not be written (`error`)
};

struct StreamedArchive {
  // The copy of standard input, which holds its first `taken` bytes when
  // plan_stream is called. Its size is what the directory says the archive
  // reaches until standard input ends, and then what it held.
  ArchiveFile* archive = nullptr;
  std::uint64_t taken = 0;  // the bytes read from standard input
  bool ended = false;       // standard input ended, or could not be read
  int read_error = 0;
  int spool_error = 0;
  std::uint64_t reach = 0;  // reading stops here
  std::uint64_t copy_size = 0;
  std::vector<std::uint8_t> streamed;  // per entry: 1 when written as its bytes arrive
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;  // sorted, disjoint, past `taken`
  std::size_t next_kept = 0;
  std::vector<CopiedBytes> copied;  // in order of `start`
  Buffer piece;
  bool kernel_refused = false;
  std::function<void(StreamTrouble trouble, int error)> trouble;
};

// Works out which of the entries `selected` marks (all when it is empty)
// are written as their bytes arrive, and which bytes are kept, from the
// directory that `stream.archive` holds `stream.taken` bytes of. False when
// the buffer to read through cannot be had.
bool plan_stream(StreamedArchive& stream, const EntryDirectory& directory,
                 const std::vector<std::uint8_t>& selected);

// The data of `entry`, whose record is `record`, written to `out`: read on
// from standard input as far as it ends and no further. `moved`, when not
// empty, hears of the bytes as they are written. Entries must come in entry
// order; an entry left out (never asked for) costs only its bytes passing.
DataResult copy_streamed_data(StreamedArchive& stream, std::uint32_t entry,
                              const DirectoryRecord& record, WriteTarget out,
                              const CopyProgress& moved);

}  // namespace rozuvi
