// Windows stages no directory (see make_staged_directory): every level is
// made in place, and no entry is ever held.
#include "extract/staged_levels.h"

namespace rozuvi {

// Windows keeps no staged levels: every call here does nothing or returns an empty result. Staging
// reports off, no level is entered or made, and nothing is released, so each level is made in
// place.
struct StagedLevels {};

void StagedLevelsDeleter::operator()(StagedLevels* levels) const {
  delete levels;
}

StagedLevelsHandle make_staged_levels(const char*, std::function<void(const std::string&)>) {
  // With nothrow new, a failed allocation gives an empty handle instead of throwing.
  return StagedLevelsHandle(new (std::nothrow) StagedLevels);
}

void start_staging(StagedLevels&) {}

bool staging_on(const StagedLevels&) {
  return false;
}

void plan_staged_entry(StagedLevels&, std::string_view, std::string_view) {}

void finish_planning(StagedLevels&) {}

StagedLevel* enter_staged(StagedLevels&, std::string_view) {
  return nullptr;
}

Outcome stage_missing_level(StagedLevels&, const DirectoryHandle&, std::string_view, unsigned,
                            StagedLevel*& level) {
  // No staged level is ever made, so `level` is always cleared and the empty Outcome reports
  // success.
  level = nullptr;
  return Outcome{};
}

LevelRelease leave_staged(StagedLevels&, StagedLevel*, std::uint32_t, bool) {
  return LevelRelease{};
}

std::vector<LevelRelease> release_all_staged(StagedLevels&) {
  return {};
}

void level_settled(StagedLevels&, const StagedLevel&) {}

}  // namespace rozuvi
