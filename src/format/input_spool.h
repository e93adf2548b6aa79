// Standard input as an archive that can be read at any position. A regular
// file is taken as it is; a pipe is copied into a file of its own, but only
// as far as a krob archive can reach: the header is read first and judged,
// then the directory it points to, then the data its records name. Nothing
// past the farthest of those is read, so an endless stream (`yes |`) ends
// within bytes and a long one is never copied whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "format/krob_records.h"
#include "os/platform.h"

namespace rozuvi {

// Why a header cannot be a krob archive's.
enum class HeaderFault {
  none,
  negative_count,     // the record count is 2^31 or more
  negative_position,  // the directory position is 2^31 or more
  inside_header,      // the directory would start inside the 12-byte header
  too_many_records,   // the directory would be larger than the format can hold
};

// The most records a directory can hold: see header_fault.
inline constexpr std::uint32_t kMaxRecords = 0xffffffffu / kRecordSize;

HeaderFault header_fault(const ArchiveHeader& header);

// Where the archive's directory ends: its position plus 72 bytes a record.
std::uint64_t directory_end(const ArchiveHeader& header);

// Where the data of the record stored in `bytes` (kRecordSize of them) ends;
// 0 for a record whose position is negative, which names no bytes.
std::uint64_t record_data_end(const unsigned char* bytes);

enum class SpoolOutcome {
  ready,           // `file` holds the archive, cut short where standard input ended
  terminal,        // standard input is a terminal; nothing was read
  unreadable,      // standard input could not be looked at or read (`error`)
  cannot_spool,    // the copy could not be made or written in `directory` (`error`)
  not_an_archive,  // the header cannot be a krob archive's (`fault`); 12 bytes were read
};

struct InputSpool {
  SpoolOutcome outcome = SpoolOutcome::ready;
  FileHandle file;
  int error = 0;
  HeaderFault fault = HeaderFault::none;
  std::string directory;    // where the copy goes: empty when standard input is a file
  std::uint64_t taken = 0;  // the bytes read from standard input
};

// Which records' data a copy must hold, asked of each record's kRecordSize
// bytes; empty for every record's. One that holds none ends the copy with
// the directory.
using RecordFilter = std::function<bool(const unsigned char* record)>;

// Takes standard input as an archive into `spool`, as far as the data of
// the records `wanted` reaches.
void spool_standard_input(InputSpool& spool, const RecordFilter& wanted = {});

}  // namespace rozuvi
