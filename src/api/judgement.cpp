// The installed interface's judgement of whether a file whose directory
// loads is a krob archive at all: by what no writer makes, never by what a
// file cut short lacks.
#include <algorithm>
#include <cerrno>

#include "api/archive_state.h"
#include "format/krob_records.h"
#include "krob/krob.h"

namespace krob {

namespace {

bool has_control_byte(std::string_view name) noexcept {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Whether the half-open ranges [a_start, a_end) and [b_start, b_end) share a byte.
bool ranges_meet(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                 std::uint64_t b_end) noexcept {
  return a_start < b_end && b_start < a_end;
}

// Non-empty data that no writer puts where the record says: starting at a
// negative position, or lying over the header or the directory. Data past
// the end of the file is only missing, and data shared with other records
// is legal.
bool data_misplaced(const ArchiveState& state, const Record& record) noexcept {
  if (record.length == 0) {
    return false;
  }
  if (!rozuvi::fits_signed32(record.position)) {
    return true;
  }
  const std::uint64_t start = record.position;
  const std::uint64_t end = start + record.length;
  const std::uint64_t directory_end = state.directory.position + state.directory.block.size;
  return ranges_meet(start, end, 0, rozuvi::kHeaderSize) ||
         ranges_meet(start, end, state.directory.position, directory_end);
}

// Whether the first word begins as another format's file does: gzip, zip,
// ELF, PNG, bzip2, xz, zstd and 7-Zip. Read as the bytes stored first.
bool foreign_signature(std::uint32_t first_word) noexcept {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(first_word), static_cast<unsigned char>(first_word >> 8),
      static_cast<unsigned char>(first_word >> 16), static_cast<unsigned char>(first_word >> 24)};
  static constexpr struct {
    unsigned char bytes[4];
    std::size_t length;
  } kSignatures[] = {
      {{0x1f, 0x8b, 0x08}, 3},        // gzip
      {{'P', 'K', 3, 4}, 4},          // zip
      {{'P', 'K', 5, 6}, 4},          // an empty zip
      {{'P', 'K', 7, 8}, 4},          // a spanned zip
      {{0x7f, 'E', 'L', 'F'}, 4},     // ELF
      {{0x89, 'P', 'N', 'G'}, 4},     // PNG
      {{'B', 'Z', 'h'}, 3},           // bzip2
      {{0xfd, '7', 'z', 'X'}, 4},     // xz
      {{0x28, 0xb5, 0x2f, 0xfd}, 4},  // zstd
      {{'7', 'z', 0xbc, 0xaf}, 4},    // 7-Zip
  };
  for (const auto& signature : kSignatures) {
    if (std::equal(signature.bytes, signature.bytes + signature.length, bytes)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Judgement judge_state(const ArchiveState& state) noexcept {
  Judgement judgement;
  judgement.records = state.directory.entry_count;
  // The header alone: every writer puts the directory behind it, and one
  // with no records no further than the end of what it wrote.
  if (state.directory.position < rozuvi::kHeaderSize) {
    judgement.verdict = Verdict::directory_in_header;
    return judgement;
  }
  if (judgement.records == 0) {
    if (state.directory.position > state.file.size) {
      judgement.verdict = Verdict::directory_past_end;
    } else if (foreign_signature(state.directory.first_word)) {
      judgement.verdict = Verdict::foreign_signature;
    }
    return judgement;
  }
  std::uint32_t control = 0;
  std::uint32_t misplaced = 0;
  for (std::uint32_t index = 0; index < judgement.records; ++index) {
    Record record;
    decode_record(state, index, record);
    control += has_control_byte(record.name_view()) ? 1 : 0;
    misplaced += data_misplaced(state, record) ? 1 : 0;
  }
  const auto most = [&](std::uint32_t count) { return count > judgement.records / 2; };
  if (most(control)) {
    judgement.verdict = Verdict::control_names;
    judgement.offending = control;
  } else if (most(misplaced)) {
    judgement.verdict = Verdict::data_misplaced;
    judgement.offending = misplaced;
  }
  return judgement;
}

Judgement judge_archive(const Archive& archive) noexcept {
  if (!archive.state) {
    Judgement judgement;
    judgement.result = failure(Status::closed, EBADF);
    return judgement;
  }
  return judge_state(*archive.state);
}

}  // namespace krob
