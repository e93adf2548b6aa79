// Copying an entry's data from the archive into its output file.
#pragma once

#include <cstdio>

#include "format/archive_reader.h"

namespace rozuvi {

// Writes the record's data to `out` at its current position (the start of a
// freshly opened output file). The
// bytes are copied inside the kernel where the platform can do that for this
// pair of files, so no buffer of ours holds them; otherwise write_entry_buffered
// runs. Gives written, buffer_unavailable or data_missing (nothing written
// yet), or write_failed (a failed write, or a copy cut short by an archive
// that shrank while we read it).
EntryOutcome write_entry(const ArchiveFile& archive, const DirectoryRecord& record, std::FILE* out);

// The copy through memory: one zero-filled buffer of the entry's full length,
// one read and one write.
EntryOutcome write_entry_buffered(const ArchiveFile& archive, const DirectoryRecord& record,
                                  std::FILE* out);

}  // namespace rozuvi
