// Our own writer of the krob format, for the packer, the tests, the fuzz
// corpus and the benchmarks. It is not part of the installed program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krob {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kRecordSize = 72;
inline constexpr std::size_t kStoredNameSize = 64;
// What our writer puts in the first header word ("KROB"); readers ignore it.
inline constexpr std::uint32_t kFirstWord = 0x424f524b;

void append_le32(std::string& out, std::uint32_t value);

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
