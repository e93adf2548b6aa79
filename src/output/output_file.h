// Reaching the directory an entry's file goes into. The directory the user
// named is opened as usual; every level below it that comes from a stored
// name is reached from an open handle of the level above (open_beneath), so
// that a level swapped for a link meanwhile cannot lead the file elsewhere.
// Each worker keeps the directories it opened last, as consecutive entries
// mostly go into the same one or a few.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/platform.h"
#include "output/output_path.h"

namespace rozuvi {

// Hashing that looks strings up by std::string_view, with no copy.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};

template <typename Value>
using ByPath = std::unordered_map<std::string, Value, ViewHash, std::equal_to<>>;

struct DirectoryCache {
  std::string base_path;
  DirectoryHandle base;
  // The level directories opened last, by their path below the base; at
  // most `capacity`, each holding a descriptor. Archives whose records
  // alternate between directories find theirs here.
  ByPath<DirectoryHandle> levels;
  std::size_t capacity = 1;
};
// Why the directory of an entry could not be had: the error of the call that
// failed, and whether that was the user's own directory (base) or a level
// that comes from the stored name.
struct DirectoryResult {
  const DirectoryHandle* directory = nullptr;  // valid until the next call
  int error = 0;
};

// Opens, or finds in `cache`, the directory that holds `place.leaf`, making
// missing levels: those of the base as the user's path names them, those
// below it each in the level above (with MakeLevels::no, ENOENT instead).
DirectoryResult open_entry_directory(DirectoryCache& cache, const OutputPlace& place,
                                     MakeLevels make = MakeLevels::yes);

// Opens, or finds in `cache` under `levels`, the directory `relative` below
// `from` (a level that `levels` lies in), making missing levels as `make`
// says.
DirectoryResult open_level_below(DirectoryCache& cache, std::string_view levels,
                                 const DirectoryHandle& from, std::string_view relative,
                                 MakeLevels make = MakeLevels::yes);

}  // namespace rozuvi
