// What the installed interface's handles hold, shared by its units.
#pragma once

#include "api/extraction_tree.h"
#include "format/archive_reader.h"
#include "krob/krob.h"
#include "os/outcome.h"
#include "output/name_check.h"

namespace krob {

struct ArchiveState {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
  // Opened by open_standard_input_stream on a pipe whose data is yet to be
  // read: one streamed extraction may read it.
  bool unread_stream = false;
};

struct TreeState {
  rozuvi::ExtractionTree tree;
};

// Record `index` (below the directory's count) of a loaded directory, with
// nothing allocated.
void decode_record(const ArchiveState& state, std::uint32_t index, Record& record) noexcept;

// Whether the record's data lies wholly inside the file as it was opened.
bool lies_in_file(const ArchiveState& state, const Record& record) noexcept;

// Opens the archive on `stream`, a file open for reading, as open_archive
// opens a path.
Result open_archive_on(rozuvi::FileHandle stream, Archive& archive) noexcept;

// open_standard_input, with the copy of a pipe taken only as far as the data
// of the records `wanted` takes reaches; `copied` says whether standard input
// was copied (a pipe) rather than read as the file it is.
Result open_standard_input_for(Archive& archive, const rozuvi::RecordFilter& wanted,
                               bool& copied) noexcept;

// What a failure below the interface comes to: its fault decides the Status,
// with its errno, and a plain system failure takes `system_status` (the
// status of the step that failed: cannot_open, read_failed, write_failed).
Result result_of(rozuvi::Outcome outcome, Status system_status) noexcept;

// judge_archive for an archive opened by the program's own code.
Judgement judge_state(const ArchiveState& state) noexcept;

// The interface's name problem for the name check's.
NameProblem interface_problem(rozuvi::NameProblem problem) noexcept;

// A failed Result.
inline Result failure(Status status, int error) noexcept {
  return Result{status, error};
}

}  // namespace krob
