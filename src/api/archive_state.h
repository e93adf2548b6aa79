// What the installed interface's handles hold, shared by its units.
#pragma once

#include "api/extraction_tree.h"
#include "format/archive_reader.h"
#include "format/input_spool.h"
#include "krob/krob.h"

namespace krob {

struct ArchiveState {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
};

struct TreeState {
  rozuvi::ExtractionTree tree;
};

// Record `index` (below the directory's count) of a loaded directory, with
// nothing allocated.
void decode_record(const ArchiveState& state, std::uint32_t index, Record& record) noexcept;

// Whether the record's data lies wholly inside the file as it was opened.
bool lies_in_file(const ArchiveState& state, const Record& record) noexcept;

// Opens the archive on `stream`, a file open for reading (standard input or
// its copy), as open_archive opens a path.
Result open_archive_on(rozuvi::FileHandle stream, Archive& archive) noexcept;

// What open_standard_input gives for a copy of standard input that is not
// ready: cannot_open (EINVAL for a terminal, else the errno of the call that
// failed), or no_directory (EINVAL) for a header no archive has.
Result spool_result(const rozuvi::InputSpool& spool) noexcept;

// judge_archive for an archive opened by the program's own code.
Judgement judge_state(const ArchiveState& state) noexcept;

// A failed Result.
inline Result failure(Status status, int error) noexcept {
  return Result{status, error};
}

}  // namespace krob
