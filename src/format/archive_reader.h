// The one reader of krob archives, for both programs and the installed
// interface: it opens a path or standard input, loads the header and the
// whole entry directory, decodes records, tells whether a record's data lies
// in the file, and reads a range at an absolute position. Every failure is an
// Outcome with the errno of the call that failed. Every read is bounded by
// the size of the archive file, so a damaged or hostile header cannot make
// us ask for memory the file cannot back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/input_spool.h"
#include "format/krob_records.h"
#include "os/buffer.h"
#include "os/outcome.h"
#include "os/platform.h"

namespace rozuvi {

// The archive, open for reading: always a regular file, whose size is taken
// once, when it is opened.
struct ArchiveFile {
  FileHandle stream;
  std::uint64_t size = 0;
  FileIdentity identity;
};

// Opens `path` as the archive. Fault::not_regular (EISDIR for a directory,
// EINVAL for a pipe, socket or device) when it is not a regular file, or the
// errno of the open that failed. `archive` is left closed on failure.
Outcome open_archive(const char* path, ArchiveFile& archive);

// Takes `stream`, open already, as the archive, as open_archive takes a path
// (EBADF for an empty handle).
Outcome open_archive_stream(FileHandle stream, ArchiveFile& archive);

// Standard input as the archive: itself when it is a regular file, otherwise
// its bounded copy (spool_standard_input) as far as the data of the records
// `wanted` reaches. `spool` says what became of the copy (where it lies, what
// the header lacked). Fault::not_regular (EINVAL) for a terminal, no_directory
// (EINVAL) for a header no archive has, out_of_memory, or the errno of the
// call that failed to read or to copy standard input.
Outcome open_standard_input(ArchiveFile& archive, InputSpool& spool,
                            const RecordFilter& wanted = {});

// The entry directory, held whole: `entry_count` records of kRecordSize bytes.
struct EntryDirectory {
  Buffer block;
  std::uint32_t entry_count = 0;
  std::uint64_t position = 0;    // where the records start in the file
  std::uint32_t first_word = 0;  // the header's first word, as stored
};

// Reads the header and loads the directory it points to. Fault::no_directory
// when the header is cut short, its count or position is negative or the
// records run past the end of the file (EINVAL), or the directory cannot be
// read (the read's errno; EIO when the file shrank); Fault::out_of_memory
// when there is no room for the directory.
Outcome load_directory(const ArchiveFile& archive, EntryDirectory& directory);

// Record `index` (below `entry_count`) of a loaded directory, read in place
// (the name views the directory's bytes) or copied.
RecordFields record_fields(const EntryDirectory& directory, std::uint32_t index);
DirectoryRecord directory_record(const EntryDirectory& directory, std::uint32_t index);

// True when `length` bytes at `position` lie wholly inside the archive as it
// was opened (a negative position never does).
bool data_in_file(const ArchiveFile& archive, std::uint32_t position, std::uint32_t length);

// True when the record's data lies wholly inside the archive as it was opened.
bool entry_data_in_archive(const ArchiveFile& archive, const DirectoryRecord& record);

// Reads `length` bytes at absolute `position` of the archive (see read_at in
// os/file_io.h): Fault::cut_short (EIO) when the file ends first, or the
// errno of the read that failed. `*delivered`, when given, gets the bytes
// read, also on failure.
Outcome read_range(const ArchiveFile& archive, std::uint64_t position, void* into,
                   std::size_t length, std::size_t* delivered = nullptr);

}  // namespace rozuvi
