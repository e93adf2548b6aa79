/*
 * Assembles archive bytes in memory from the header and record encodings of rozuvi, and reads back
 * where a record lies. build_archive first settles where the data begins, then encodes one record
 * per entry while appending its data, and joins header, directory and data in the chosen order.
 * record_offset relies only on the directory position stored in an archive's header.
 */
#include "krob_writer.h"

namespace krob {

void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  // The caller must keep offset plus 4 within bytes.
  rozuvi::write_le32(reinterpret_cast<unsigned char*>(bytes.data()) + offset, value);
}

std::string header_bytes(std::uint32_t first_word, std::uint32_t entry_count,
                         std::uint32_t directory_position) {
  std::string out(kHeaderSize, '\0');
  rozuvi::encode_header({first_word, entry_count, directory_position},
                        reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string record_bytes(std::string_view name, std::uint32_t data_position,
                         std::uint32_t data_length) {
  std::string out(kRecordSize, '\0');
  rozuvi::encode_record({std::string(name), data_position, data_length},
                        reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string build_archive(const std::vector<Entry>& entries, DirectoryAt at,
                          std::uint32_t first_word) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  const std::size_t directory_size = entries.size() * kRecordSize;
  std::size_t data_start = kHeaderSize;
  if (at == DirectoryAt::start) {
    // With the directory first, the data shifts past it: two entries start their data at
    // kHeaderSize + 2 * kRecordSize.
    data_start += directory_size;
  }
  std::string data;
  std::string directory;
  for (const Entry& entry : entries) {
    // Each position is data_start plus the data appended so far, so entries lie back to back.
    directory += record_bytes(entry.name, static_cast<std::uint32_t>(data_start + data.size()),
                              static_cast<std::uint32_t>(entry.data.size()));
    data += entry.data;
  }
  if (at == DirectoryAt::start) {
    return header_bytes(first_word, count, kHeaderSize) + directory + data;
  }
  // Here the directory follows all data, at kHeaderSize plus the total data length.
  return header_bytes(first_word, count, static_cast<std::uint32_t>(kHeaderSize + data.size())) +
         data + directory;
}

std::size_t record_offset(const std::string& archive, std::size_t index) {
  // The word at byte 8 of the header is read as the directory position.
  const std::uint32_t directory_position =
      rozuvi::read_le32(reinterpret_cast<const unsigned char*>(archive.data()) + 8);
  return directory_position + index * kRecordSize;
}

}  // namespace krob
