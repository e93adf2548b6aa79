/*
 * Converts between the archive's bytes and its header and record structs, reading and writing
 * every integer as a 32-bit little-endian word. The decoders check nothing and rely on the caller
 * to pass kHeaderSize or kRecordSize bytes. decode_record builds on record_fields, which reads a
 * record in place without copying its name, and the encoders write the same offsets back.
 */
#include "format/krob_records.h"

#include <algorithm>
#include <cstring>

namespace rozuvi {

std::uint32_t read_le32(const unsigned char* bytes) {
  // Each byte is widened before it is shifted, so byte 3 shifted by 24 stays unsigned; the bytes
  // 01 02 00 00 give 0x0201, which is 513.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_le32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

ArchiveHeader decode_header(const unsigned char* bytes) {
  ArchiveHeader header;
  header.first_word = read_le32(bytes + 0);
  header.entry_count = read_le32(bytes + 4);
  header.directory_position = read_le32(bytes + 8);
  return header;
}

RecordFields record_fields(const unsigned char* bytes) {
  // The search covers only the 64 name bytes and never reaches the two words after them, so a name
  // with no NUL takes all 64 bytes.
  const void* nul = std::memchr(bytes, '\0', kStoredNameSize);
  const std::size_t name_length =
      nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes)
          : kStoredNameSize;
  return {std::string_view(reinterpret_cast<const char*>(bytes), name_length),
          read_le32(bytes + kStoredNameSize), read_le32(bytes + kStoredNameSize + 4)};
}

DirectoryRecord decode_record(const unsigned char* bytes) {
  const RecordFields fields = record_fields(bytes);
  return {std::string(fields.name), fields.data_position, fields.data_length};
}

void encode_header(const ArchiveHeader& header, unsigned char* bytes) {
  write_le32(bytes + 0, header.first_word);
  write_le32(bytes + 4, header.entry_count);
  write_le32(bytes + 8, header.directory_position);
}

void encode_record(const DirectoryRecord& record, unsigned char* bytes) {
  const std::size_t name_length = std::min(record.stored_name.size(), kStoredNameSize);
  std::memcpy(bytes, record.stored_name.data(), name_length);
  std::memset(bytes + name_length, 0, kStoredNameSize - name_length);
  write_le32(bytes + kStoredNameSize, record.data_position);
  write_le32(bytes + kStoredNameSize + 4, record.data_length);
}

}  // namespace rozuvi
