// Archives built in memory, record by record, for the tests and the fuzz
// corpus: unlike the library's writer (create/archive_writer.h), it can make
// any header and records, damaged ones included. It is not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/krob_records.h"

namespace krob {

using rozuvi::kFirstWord;
using rozuvi::kHeaderSize;
using rozuvi::kRecordSize;
using rozuvi::kStoredNameSize;

// Overwrites the 32-bit little-endian word at `offset` of `bytes`.
void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value);

std::string header_bytes(std::uint32_t first_word, std::uint32_t entry_count,
                         std::uint32_t directory_position);

// A 72-byte record. `name` is NUL-padded to 64 bytes; a name of exactly 64
// bytes has no NUL, a longer one is cut.
std::string record_bytes(std::string_view name, std::uint32_t data_position,
                         std::uint32_t data_length);

struct Entry {
  std::string name;
  std::string data;
};

enum class DirectoryAt { end, start };

// A whole archive: header, then the data of each entry back to back and the
// directory after it (or the directory right after the header, then the data).
std::string build_archive(const std::vector<Entry>& entries, DirectoryAt at = DirectoryAt::end,
                          std::uint32_t first_word = kFirstWord);

// Offset of record `index` in an archive made by build_archive.
std::size_t record_offset(const std::string& archive, std::size_t index);

}  // namespace krob
