// The installed interface's judgement of whether a file whose directory
// loads is a krob archive at all, from its records alone.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "api/archive_state.h"
#include "format/krob_records.h"
#include "krob/krob.h"

namespace krob {

namespace {

bool has_control_byte(std::string_view name) noexcept {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A part of the file [start, end), or of where the file would go on.
struct Region {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// True when two of the `count` regions overlap; sorts them.
bool any_overlap(Region* regions, std::size_t count) noexcept {
  std::sort(regions, regions + count, [](const Region& a, const Region& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::uint64_t reached = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (regions[i].start < reached) {
      return true;
    }
    reached = std::max(reached, regions[i].end);
  }
  return false;
}

// Whether the header, the directory and the records' non-empty data overlap:
// out_of_memory when the regions cannot be held.
Result laid_over_one_another(const ArchiveState& state, bool& overlap) noexcept {
  const std::uint32_t records = state.directory.entry_count;
  const std::unique_ptr<Region[]> regions(new (std::nothrow) Region[std::size_t{records} + 2]);
  if (!regions) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  std::size_t count = 0;
  regions[count++] = {0, rozuvi::kHeaderSize};
  regions[count++] = {state.directory.position,
                      state.directory.position + state.directory.block.size};
  for (std::uint32_t index = 0; index < records; ++index) {
    Record record;
    decode_record(state, index, record);
    if (record.length != 0) {
      regions[count++] = {record.position, std::uint64_t{record.position} + record.length};
    }
  }
  overlap = any_overlap(regions.get(), count);
  return Result{};
}

}  // namespace

Judgement judge_state(const ArchiveState& state) noexcept {
  Judgement judgement;
  judgement.records = state.directory.entry_count;
  std::uint32_t outside = 0;
  std::uint32_t control = 0;
  for (std::uint32_t index = 0; index < judgement.records; ++index) {
    Record record;
    decode_record(state, index, record);
    outside += lies_in_file(state, record) ? 0 : 1;
    control += has_control_byte(record.name_view()) ? 1 : 0;
  }
  const auto most = [&](std::uint32_t count) { return count > judgement.records / 2; };
  if (most(control)) {
    judgement.verdict = Verdict::control_names;
    judgement.offending = control;
  } else if (most(outside)) {
    bool overlap = false;
    judgement.result = laid_over_one_another(state, overlap);
    if (judgement.result.ok() && overlap) {
      judgement.verdict = Verdict::data_outside;
      judgement.offending = outside;
    }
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
