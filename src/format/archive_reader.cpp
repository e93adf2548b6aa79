#include "format/archive_reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace rozuvi {

bool allocate_zeroed(Buffer& buffer, std::uint64_t size) {
  buffer.bytes.reset();
  buffer.size = 0;
  if (size == 0) {
    return true;
  }
  if (size > SIZE_MAX) {
    return false;
  }
  buffer.bytes.reset(static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size), 1)));
  if (!buffer.bytes) {
    return false;
  }
  buffer.size = static_cast<std::size_t>(size);
  return true;
}

bool open_archive(const char* name, ArchiveFile& archive, int* error) {
  archive.stream = open_for_reading(name, error);
  if (!archive.stream) {
    return false;
  }
  if (!regular_file_info(archive.stream.get(), &archive.size, &archive.identity, error)) {
    archive.stream.reset();
    return false;
  }
  return true;
}

bool open_archive_stream(FileHandle stream, ArchiveFile& archive) {
  archive.stream = std::move(stream);
  if (!archive.stream ||
      !regular_file_info(archive.stream.get(), &archive.size, &archive.identity)) {
    archive.stream.reset();
    return false;
  }
  return true;
}

DirectoryOutcome load_directory(const ArchiveFile& archive, EntryDirectory& directory) {
  unsigned char header_bytes[kHeaderSize];
  if (read_at(archive.stream.get(), 0, header_bytes, kHeaderSize) != kHeaderSize) {
    return DirectoryOutcome::not_found;
  }
  const ArchiveHeader header = decode_header(header_bytes);
  if (!fits_signed32(header.entry_count) || !fits_signed32(header.directory_position)) {
    return DirectoryOutcome::not_found;
  }
  // At most (2^31 - 1) * 72 bytes: no overflow in 64 bits.
  const std::uint64_t block_size = std::uint64_t{header.entry_count} * kRecordSize;
  if (block_size != 0 && header.directory_position + block_size > archive.size) {
    return DirectoryOutcome::not_found;
  }
  if (!allocate_zeroed(directory.block, block_size)) {
    return DirectoryOutcome::buffer_unavailable;
  }
  if (read_at(archive.stream.get(), header.directory_position, directory.block.bytes.get(),
              directory.block.size) != directory.block.size) {
    return DirectoryOutcome::not_found;  // the file shrank since it was opened
  }
  directory.entry_count = header.entry_count;
  directory.position = header.directory_position;
  directory.first_word = header.first_word;
  return DirectoryOutcome::loaded;
}

DirectoryRecord directory_record(const EntryDirectory& directory, std::uint32_t index) {
  return decode_record(directory.block.bytes.get() + std::size_t{index} * kRecordSize);
}

bool entry_data_in_archive(const ArchiveFile& archive, const DirectoryRecord& record) {
  return fits_signed32(record.data_position) &&
         std::uint64_t{record.data_position} + record.data_length <= archive.size;
}

bool entry_data_readable(const ArchiveFile& archive, const DirectoryRecord& record) {
  if (!entry_data_in_archive(archive, record)) {
    return false;
  }
  unsigned char piece[64 * 1024];
  for (std::uint64_t done = 0; done < record.data_length;) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, record.data_length - done));
    if (read_at(archive.stream.get(), record.data_position + done, piece, wanted) != wanted) {
      return false;
    }
    done += wanted;
  }
  return true;
}

}  // namespace rozuvi
