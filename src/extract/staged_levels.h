// Directories a run makes, built under a hidden name (see
// make_staged_directory): files inside one are made under their own names,
// which costs a system call less than an anonymous file given its name
// afterwards, and the directory takes its name once no entry inside it is
// being written. Entries written inside are held (see parallel_run.h) until
// then, so that none is reported before its file shows under its path, nor
// reported written when giving the directory its name fails: then those
// entries run again the usual way, into the directory that took the name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/platform.h"

namespace rozuvi {

// A staged level holds at most this many finished entries before it takes
// its name, so that reports (and progress) move on in archives that put
// everything under one new directory. Entries after that go the usual way.
inline constexpr std::size_t kMostHeldEntries = 1024;

struct StagedLevel {
  std::string path;    // its levels below the base, as folded_key gives them
  std::string leaf;    // its own name in the level above
  std::string hidden;  // its name there while staged
  DirectoryHandle above;
  DirectoryHandle made;
  unsigned slot = 0;              // its staged slot, for a stop
  std::uint32_t pending = 0;      // selected entries below it not finished
  std::uint32_t in_progress = 0;  // entries being written in it now
  bool closing = false;           // takes its name as soon as none is in progress
  // Could not take its name: kept, closed, until its entries have run
  // again, so that no later entry of the same name runs before them.
  bool settling = false;
  std::vector<std::uint32_t> held;
};

// The staged levels of a run, shared by its workers. On Windows, which
// stages nothing (see make_staged_directory), every call below finds none.
struct StagedLevels;

struct StagedLevelsDeleter {
  void operator()(StagedLevels* levels) const;
};
using StagedLevelsHandle = std::unique_ptr<StagedLevels, StagedLevelsDeleter>;

// Staged levels named with `prefix`; `before_naming` as in ExtractionJob.
// Staging is off until start_staging.
StagedLevelsHandle make_staged_levels(const char* prefix,
                                      std::function<void(const std::string& levels)> before_naming);

// Turns staging on, once every entry is planned (see plan_staged_entry).
void start_staging(StagedLevels& levels);

// Whether new levels are staged: off once a level could not take its name.
bool staging_on(const StagedLevels& levels);

// Counts an entry whose file goes into `entry_levels` (native form, below the
// base) under `entry_name` (its levels and its own name).
void plan_staged_entry(StagedLevels& levels, std::string_view entry_levels,
                       std::string_view entry_name);

// Settles which levels are never staged, once every entry is counted.
void finish_planning(StagedLevels& levels);

// The staged level that `entry_levels` lies in, counted as in progress, or
// null when it lies in none. Waits while that level is closing.
StagedLevel* enter_staged(StagedLevels& levels, std::string_view entry_levels);

// Stages the first missing level of `entry_levels` below `base`, where
// opening it found a level missing, and enters it as enter_staged does
// (`worker`: the caller's temporary slot), into `level`. `level` is null
// where it is to be made in place instead: staging is off, no slot or name
// room is left, or the level was not counted; or where a call failed, which
// the Outcome gives.
Outcome stage_missing_level(StagedLevels& levels, const DirectoryHandle& base,
                            std::string_view entry_levels, unsigned worker, StagedLevel*& level);

// What to do once an entry written in a staged level is done.
struct LevelRelease {
  std::unique_ptr<StagedLevel> level;  // set once the level is done with
  Outcome named;                       // whether it took its name
};

// Counts the entry done in `level` (`finished`: false for an entry to run
// again, which is not held), and gives the level back when it is to take
// its name now, after trying to; the caller releases its held entries (or
// runs them again, then removes the level, when it did not take its name).
LevelRelease leave_staged(StagedLevels& levels, StagedLevel* level, std::uint32_t entry,
                          bool finished);

// Every level still staged, each after trying to give it its name; for the
// end of a run, once no entry is in progress.
std::vector<LevelRelease> release_all_staged(StagedLevels& levels);

// Lets entries into the place of a level that could not take its name, once
// its entries have run again.
void level_settled(StagedLevels& levels, const StagedLevel& level);

}  // namespace rozuvi
