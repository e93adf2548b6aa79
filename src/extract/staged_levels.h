// Directories a run makes, built under a hidden name (see
// make_staged_directory): files inside one are made under their own names,
// which costs a system call less than an anonymous file given its name
// afterwards, and the directory takes its name once no entry inside it is
// being written. Entries written inside are held (see parallel_run.h) until
// then, so that none is reported before its file shows under its path, nor
// reported written when giving the directory its name fails: then those
// entries run again the usual way, into the directory that took the name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "os/platform.h"

namespace rozuvi {

// A staged level holds at most this many finished entries before it takes
// its name, so that reports (and progress) move on in archives that put
// everything under one new directory. Entries after that go the usual way.
inline constexpr std::size_t kMostHeldEntries = 1024;

// A level made in place, never staged: one whose name a file system that
// ignores case may take as another's, so that both would be one directory
// there and two here.
inline constexpr std::uint32_t kNeverStaged = 0xffffffff;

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

struct StagedLevels {
  std::atomic<bool> enabled{false};
  const char* prefix = nullptr;  // of the hidden names
  std::mutex lock;
  std::condition_variable named;  // a closing level took its name
  // Selected entries below each levels path (every prefix of each entry's
  // levels, by folded_key), counted before the run; kNeverStaged for a level
  // that is always made in place.
  std::unordered_map<std::string, std::uint32_t> planned;
  // The levels path of each ASCII-lowercased key, to find names that a file
  // system which ignores case would take as one.
  std::unordered_map<std::string, std::string> by_lowercase;
  std::unordered_set<std::string> files;  // the files' paths, by folded_key
  std::unordered_map<std::string, std::unique_ptr<StagedLevel>> staged;
  bool slot_used[kStagedSlots] = {};
  std::function<void(const std::string& levels)> before_naming;  // see ExtractionJob
};

// Counts an entry whose file goes into `entry_levels` (native form, below the
// base) under `entry_name` (its levels and its own name).
void plan_staged_entry(StagedLevels& levels, std::string_view entry_levels,
                       std::string_view entry_name);

// The staged level that `entry_levels` lies in, counted as in progress, or
// null when it lies in none. Waits while that level is closing.
StagedLevel* enter_staged(StagedLevels& levels, std::string_view entry_levels);

// Stages the first missing level of `entry_levels` below `base`, where
// opening it found a level missing, and enters it as enter_staged does
// (`worker`: the caller's temporary slot).
// Null where it is to be made in place instead: staging is off, no slot or
// name room is left, or the level was not counted; `error` is then nonzero
// when a call failed, with its errno.
StagedLevel* stage_missing_level(StagedLevels& levels, const DirectoryHandle& base,
                                 std::string_view entry_levels, unsigned worker, int& error);

// What to do once an entry written in a staged level is done.
struct LevelRelease {
  std::unique_ptr<StagedLevel> level;  // set once the level is done with
  Status named;                        // whether it took its name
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
