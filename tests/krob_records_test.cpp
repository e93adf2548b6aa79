// Decoding of the on-disk records, from inputs written out byte by byte.
#include "format/krob_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rozuvi::decode_header;
using rozuvi::decode_record;

TEST(KrobRecordsTest, HeaderFieldsAreLittleEndian) {
  const unsigned char bytes[rozuvi::kHeaderSize] = {
      0x4b, 0x52, 0x4f, 0x42,  // first word "KROB", not interpreted
      0x03, 0x02, 0x01, 0x00,  // entry count 0x00010203
      0xff, 0xff, 0xff, 0x80,  // directory position 0x80ffffff: negative as signed
  };
  const rozuvi::ArchiveHeader header = decode_header(bytes);
  EXPECT_EQ(header.first_word, 0x424f524bu);
  EXPECT_EQ(header.entry_count, 0x00010203u);
  EXPECT_EQ(header.directory_position, 0x80ffffffu);
  EXPECT_TRUE(rozuvi::fits_signed32(header.entry_count));
  EXPECT_FALSE(rozuvi::fits_signed32(header.directory_position));
  EXPECT_TRUE(rozuvi::fits_signed32(0x7fffffffu));
}

TEST(KrobRecordsTest, RecordNameEndsAtFirstNulAndFieldsFollowAt64) {
  unsigned char bytes[rozuvi::kRecordSize] = {};
  const std::string name = "\\maps\\a.lvl";
  std::copy(name.begin(), name.end(), bytes);
  bytes[name.size() + 1] = 'x';  // after the NUL: not part of the name
  bytes[63] = 'y';               // last byte of the name field: not part of the name
  bytes[64] = 0x10;              // data position 0x00000010
  bytes[68] = 0xff;              // data length 0xffffffff: unsigned
  bytes[69] = 0xff;
  bytes[70] = 0xff;
  bytes[71] = 0xff;
  const rozuvi::DirectoryRecord record = decode_record(bytes);
  EXPECT_EQ(record.stored_name, name);
  EXPECT_EQ(record.data_position, 0x10u);
  EXPECT_EQ(record.data_length, 0xffffffffu);
}

TEST(KrobRecordsTest, NameWithoutNulTakesAllSixtyFourBytes) {
  unsigned char bytes[rozuvi::kRecordSize] = {};
  std::fill(bytes, bytes + 64, 'n');
  bytes[64] = 1;  // data position 1; must not leak into the name
  EXPECT_EQ(decode_record(bytes).stored_name, std::string(64, 'n'));
}

TEST(KrobRecordsTest, EmptyNameWhenFieldStartsWithNul) {
  unsigned char bytes[rozuvi::kRecordSize] = {};
  bytes[1] = 'a';  // after the leading NUL
  EXPECT_EQ(decode_record(bytes).stored_name, "");
}

}  // namespace
