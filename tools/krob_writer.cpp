#include "krob_writer.h"

namespace krob {

void append_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

std::string header_bytes(std::uint32_t first_word, std::uint32_t entry_count,
                         std::uint32_t directory_position) {
  std::string out;
  append_le32(out, first_word);
  append_le32(out, entry_count);
  append_le32(out, directory_position);
  return out;
}

std::string record_bytes(std::string_view name, std::uint32_t data_position,
                         std::uint32_t data_length) {
  std::string out(name.substr(0, kStoredNameSize));
  out.resize(kStoredNameSize, '\0');
  append_le32(out, data_position);
  append_le32(out, data_length);
  return out;
}

std::string build_archive(const std::vector<Entry>& entries, DirectoryAt at,
                          std::uint32_t first_word) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  const std::size_t directory_size = entries.size() * kRecordSize;
  std::size_t data_start = kHeaderSize;
  if (at == DirectoryAt::start) {
    data_start += directory_size;
  }
  std::string data;
  std::string directory;
  for (const Entry& entry : entries) {
    directory += record_bytes(entry.name, static_cast<std::uint32_t>(data_start + data.size()),
                              static_cast<std::uint32_t>(entry.data.size()));
    data += entry.data;
  }
  if (at == DirectoryAt::start) {
    return header_bytes(first_word, count, kHeaderSize) + directory + data;
  }
  return header_bytes(first_word, count, static_cast<std::uint32_t>(kHeaderSize + data.size())) +
         data + directory;
}

std::size_t record_offset(const std::string& archive, std::size_t index) {
  const std::uint32_t directory_position =
      static_cast<std::uint32_t>(static_cast<unsigned char>(archive[8])) |
      static_cast<std::uint32_t>(static_cast<unsigned char>(archive[9])) << 8 |
      static_cast<std::uint32_t>(static_cast<unsigned char>(archive[10])) << 16 |
      static_cast<std::uint32_t>(static_cast<unsigned char>(archive[11])) << 24;
  return directory_position + index * kRecordSize;
}

}  // namespace krob
