#include "format/archive_reader.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "os/file_io.h"

namespace rozuvi {

namespace {

// What a copy of standard input that is not ready comes to.
Outcome spool_outcome(const InputSpool& spool) {
  switch (spool.outcome) {
    case SpoolOutcome::ready:
      return Outcome{};
    case SpoolOutcome::terminal:
      return failure_of(Fault::not_regular, EINVAL);
    case SpoolOutcome::not_an_archive:
      return failure_of(Fault::no_directory, EINVAL);
    case SpoolOutcome::unreadable:
    case SpoolOutcome::cannot_spool:
      break;
  }
  return failure_of(Fault::system, spool.error);
}

// The copy's directory and the filter are held in memory the library asks
// for: running out of it is a value like any other failure.
Outcome spool_within_memory(InputSpool& spool, const RecordFilter& wanted) {
  try {
    spool_standard_input(spool, wanted);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return spool_outcome(spool);
}

}  // namespace

Outcome open_archive(const char* path, ArchiveFile& archive) {
  archive = ArchiveFile();
  FileHandle stream;
  if (const Outcome opened = open_for_reading(path, stream); !opened.ok()) {
    return opened;
  }
  return open_archive_stream(std::move(stream), archive);
}

Outcome open_archive_stream(FileHandle stream, ArchiveFile& archive) {
  archive = ArchiveFile();
  if (!stream) {
    return failure_of(Fault::system, EBADF);
  }
  const Outcome regular = regular_file(stream.get(), archive.size, archive.identity);
  if (regular.ok()) {
    archive.stream = std::move(stream);
  }
  return regular;
}

Outcome open_standard_input(ArchiveFile& archive, InputSpool& spool, const RecordFilter& wanted) {
  archive = ArchiveFile();
  if (const Outcome spooled = spool_within_memory(spool, wanted); !spooled.ok()) {
    return spooled;
  }
  return open_archive_stream(std::move(spool.file), archive);
}

namespace {

// An update rewrites the header's count and position in one 8-byte write; a
// read of the header at that moment may see both, or a mix. The header is
// read again once the directory is loaded, and the load is tried again while
// the two reads differ, a few times at most.
constexpr int kHeaderReads = 4;

Outcome read_header(const ArchiveFile& archive, unsigned char (&bytes)[kHeaderSize]) {
  const Outcome read = read_range(archive, 0, bytes, kHeaderSize);
  return read.ok() ? read
                   : failure_of(Fault::no_directory,
                                read.fault == Fault::cut_short ? EINVAL : read.error);
}

// Loads the directory `header_bytes` points to.
Outcome load_directory_of(const ArchiveFile& archive, const unsigned char* header_bytes,
                          EntryDirectory& directory) {
  directory = EntryDirectory();
  const ArchiveHeader header = decode_header(header_bytes);
  // At most (2^31 - 1) * 72 bytes: no overflow in 64 bits.
  const std::uint64_t block_size = std::uint64_t{header.entry_count} * kRecordSize;
  if (!fits_signed32(header.entry_count) || !fits_signed32(header.directory_position) ||
      (block_size != 0 && header.directory_position + block_size > archive.size)) {
    return failure_of(Fault::no_directory, EINVAL);
  }
  if (!allocate_zeroed(directory.block, block_size)) {
    return out_of_memory();
  }
  const Outcome read = read_range(archive, header.directory_position, directory.block.bytes.get(),
                                  directory.block.size);
  if (!read.ok()) {
    directory = EntryDirectory();
    return failure_of(Fault::no_directory, read.error);  // EIO: the file shrank since it was opened
  }
  directory.entry_count = header.entry_count;
  directory.position = header.directory_position;
  directory.first_word = header.first_word;
  return Outcome{};
}

}  // namespace

Outcome load_directory(const ArchiveFile& archive, EntryDirectory& directory) {
  directory = EntryDirectory();
  unsigned char header_bytes[kHeaderSize];
  Outcome header = read_header(archive, header_bytes);
  Outcome loaded = header;
  for (int read = 1; header.ok(); ++read) {
    loaded = load_directory_of(archive, header_bytes, directory);
    unsigned char again[kHeaderSize];
    header = read_header(archive, again);
    if (!header.ok() || std::equal(again, again + kHeaderSize, header_bytes) ||
        read == kHeaderReads) {
      break;
    }
    std::copy(again, again + kHeaderSize, header_bytes);
  }
  return loaded;
}

RecordFields record_fields(const EntryDirectory& directory, std::uint32_t index) {
  return record_fields(directory.block.bytes.get() + std::size_t{index} * kRecordSize);
}

DirectoryRecord directory_record(const EntryDirectory& directory, std::uint32_t index) {
  return decode_record(directory.block.bytes.get() + std::size_t{index} * kRecordSize);
}

bool data_in_file(const ArchiveFile& archive, std::uint32_t position, std::uint32_t length) {
  return fits_signed32(position) && std::uint64_t{position} + length <= archive.size;
}

bool entry_data_in_archive(const ArchiveFile& archive, const DirectoryRecord& record) {
  return data_in_file(archive, record.data_position, record.data_length);
}

Outcome read_range(const ArchiveFile& archive, std::uint64_t position, void* into,
                   std::size_t length, std::size_t* delivered) {
  if (!archive.stream) {
    if (delivered != nullptr) {
      *delivered = 0;
    }
    return failure_of(Fault::system, EBADF);
  }
  return read_at(archive.stream.get(), position, into, length, delivered);
}

}  // namespace rozuvi
