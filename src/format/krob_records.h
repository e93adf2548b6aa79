// On-disk records of a krob archive and their decoding.
//
// Layout: a 12-byte header at offset 0, then `entry_count` directory records
// of 72 bytes each starting at `directory_position`. Every integer is a
// 32-bit little-endian word and every position an absolute byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rozuvi {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kRecordSize = 72;
inline constexpr std::size_t kStoredNameSize = 64;
// What our writer puts in the first header word ("KROB"); readers ignore it.
inline constexpr std::uint32_t kFirstWord = 0x424f524b;

// Header fields as stored. Counts and positions are meant as signed 32-bit
// numbers; `fits_signed32` tells whether a word is usable as one.
struct ArchiveHeader {
  std::uint32_t first_word;  // not interpreted
  std::uint32_t entry_count;
  std::uint32_t directory_position;
};

struct DirectoryRecord {
  std::string stored_name;  // up to the first NUL, or all 64 bytes if there is none
  std::uint32_t data_position;
  std::uint32_t data_length;
};

std::uint32_t read_le32(const unsigned char* bytes);
void write_le32(unsigned char* bytes, std::uint32_t value);

// True when `word` is below 2^31, i.e. not negative when read as signed.
inline bool fits_signed32(std::uint32_t word) {
  return word < 0x80000000u;
}

// `bytes` must hold kHeaderSize bytes.
ArchiveHeader decode_header(const unsigned char* bytes);

// A record's fields read in place: `name` views the stored bytes up to the
// first NUL (all 64 when there is none). `bytes` must hold kRecordSize bytes
// and outlive the view.
struct RecordFields {
  std::string_view name;
  std::uint32_t data_position;
  std::uint32_t data_length;
};
RecordFields record_fields(const unsigned char* bytes);

// record_fields with the name copied. `bytes` must hold kRecordSize bytes.
DirectoryRecord decode_record(const unsigned char* bytes);

// The encodings back: `bytes` must hold kHeaderSize (kRecordSize) bytes. The
// stored name is NUL-padded to 64 bytes; a name of exactly 64 bytes has no
// NUL, a longer one is cut.
void encode_header(const ArchiveHeader& header, unsigned char* bytes);
void encode_record(const DirectoryRecord& record, unsigned char* bytes);

}  // namespace rozuvi
