#include "krob/archive_judgement.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "format/krob_records.h"

namespace krob_cli {

namespace {

bool has_control_byte(const std::string& name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// True when two of the regions [start, end) overlap.
bool any_overlap(std::vector<std::pair<std::uint64_t, std::uint64_t>>& regions) {
  std::sort(regions.begin(), regions.end());
  std::uint64_t reached = 0;
  for (const auto& [start, end] : regions) {
    if (start < reached) {
      return true;
    }
    reached = std::max(reached, end);
  }
  return false;
}

// The header, the directory and each record's non-empty data, as regions of
// the file (or past its end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> laid_regions(const OpenedArchive& archive) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  regions.emplace_back(0, rozuvi::kHeaderSize);
  unsigned char header[rozuvi::kHeaderSize];
  if (rozuvi::read_at(archive.file.stream.get(), 0, header, sizeof header) == sizeof header) {
    const std::uint64_t position = rozuvi::decode_header(header).directory_position;
    regions.emplace_back(position, position + archive.directory.block.size);
  }
  for (std::uint32_t index = 0; index < archive.directory.entry_count; ++index) {
    const rozuvi::DirectoryRecord record = rozuvi::directory_record(archive.directory, index);
    if (record.data_length != 0) {
      regions.emplace_back(record.data_position,
                           std::uint64_t{record.data_position} + record.data_length);
    }
  }
  return regions;
}

}  // namespace

Judgement judge_archive(const OpenedArchive& archive) {
  Judgement judgement;
  judgement.records = archive.directory.entry_count;
  std::uint32_t outside = 0;
  std::uint32_t control = 0;
  for (std::uint32_t index = 0; index < judgement.records; ++index) {
    const rozuvi::DirectoryRecord record = rozuvi::directory_record(archive.directory, index);
    outside += rozuvi::entry_data_in_archive(archive.file, record) ? 0 : 1;
    control += has_control_byte(record.stored_name) ? 1 : 0;
  }
  const auto most = [&](std::uint32_t count) { return count > judgement.records / 2; };
  if (most(control)) {
    judgement.verdict = Verdict::control_names;
    judgement.offending = control;
  } else if (most(outside)) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = laid_regions(archive);
    if (any_overlap(regions)) {
      judgement.verdict = Verdict::data_outside;
      judgement.offending = outside;
    }
  }
  return judgement;
}

std::string judgement_text(const Judgement& judgement) {
  const std::string counted =
      std::to_string(judgement.offending) + " of " + std::to_string(judgement.records) + " records";
  switch (judgement.verdict) {
    case Verdict::control_names:
      return "does not look like a krob archive: the names of " + counted +
             " hold control characters (bytes below 0x20)";
    case Verdict::data_outside:
      return "does not look like a krob archive: the data of " + counted +
             " do not lie in the file, and records overlap";
    case Verdict::archive:
      break;
  }
  return "";
}

}  // namespace krob_cli
