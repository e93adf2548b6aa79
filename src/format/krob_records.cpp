#include "format/krob_records.h"

#include <cstring>

namespace rozuvi {

std::uint32_t read_le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

ArchiveHeader decode_header(const unsigned char* bytes) {
  ArchiveHeader header;
  header.first_word = read_le32(bytes + 0);
  header.entry_count = read_le32(bytes + 4);
  header.directory_position = read_le32(bytes + 8);
  return header;
}

DirectoryRecord decode_record(const unsigned char* bytes) {
  DirectoryRecord record;
  const void* nul = std::memchr(bytes, '\0', kStoredNameSize);
  const std::size_t name_length =
      nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes)
          : kStoredNameSize;
  record.stored_name.assign(reinterpret_cast<const char*>(bytes), name_length);
  record.data_position = read_le32(bytes + kStoredNameSize);
  record.data_length = read_le32(bytes + kStoredNameSize + 4);
  return record;
}

}  // namespace rozuvi
