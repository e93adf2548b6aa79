// Reading a krob archive: the header, the whole entry directory, and where
// each entry's data lies (output/entry_copy copies it). Every read is bounded
// by the size of the archive file, so a damaged or hostile header cannot make
// us ask for memory the file cannot back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "format/krob_records.h"
#include "os/platform.h"

namespace rozuvi {

struct FreeDeleter {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// A zero-filled block of memory and its length.
struct Buffer {
  std::unique_ptr<unsigned char[], FreeDeleter> bytes;
  std::size_t size = 0;
};

// Obtains a zero-filled buffer of `size` bytes. False when it cannot be had
// (including sizes this process cannot address). A size of 0 always succeeds.
bool allocate_zeroed(Buffer& buffer, std::uint64_t size);

// The archive, open for reading for the whole run.
struct ArchiveFile {
  FileHandle stream;
  std::uint64_t size = 0;
  FileIdentity identity;
};

// Opens `name` as an archive. False when it cannot be opened or is not a
// regular file; `error`, when given, then says why (see regular_file_info).
bool open_archive(const char* name, ArchiveFile& archive, int* error = nullptr);

// Takes `stream`, open already, as the archive. False when it is not a
// regular file.
bool open_archive_stream(FileHandle stream, ArchiveFile& archive);

// The entry directory, held whole: `entry_count` records of kRecordSize bytes.
struct EntryDirectory {
  Buffer block;
  std::uint32_t entry_count = 0;
  std::uint64_t position = 0;    // where the records start in the file
  std::uint32_t first_word = 0;  // the header's first word, as stored
};

enum class DirectoryOutcome {
  loaded,
  buffer_unavailable,
  not_found,  // short header, count or position negative, or records past the end of the file
};

// Reads the header and loads the directory it points to.
DirectoryOutcome load_directory(const ArchiveFile& archive, EntryDirectory& directory);

// Record `index` (below `entry_count`) of a loaded directory.
DirectoryRecord directory_record(const EntryDirectory& directory, std::uint32_t index);

enum class EntryOutcome {
  written,             // the data is in the output file
  buffer_unavailable,  // the buffer to copy through cannot be obtained; nothing was written
  data_missing,        // position negative, data ending past the end of the file, or a short
                       // read (the file shrank); part of the data may have been written
  write_failed,        // part of the data may be in the output file
};

// True when the record's data lies wholly inside the archive as it was opened.
bool entry_data_in_archive(const ArchiveFile& archive, const DirectoryRecord& record);

// True when the record's data lies in the archive and every byte of it can
// be read, in pieces of a fixed size, so that memory does not grow with it.
bool entry_data_readable(const ArchiveFile& archive, const DirectoryRecord& record);

}  // namespace rozuvi
