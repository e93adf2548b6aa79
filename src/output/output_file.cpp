/*
 * Finds the directory an entry's file goes into, through one DirectoryCache per worker.
 * open_entry_directory reopens the base when none is open or the path changed, and that empties
 * the level map. It then passes the levels below to open_level_below, which looks them up by path
 * or opens them beneath the base.
 */
#include "output/output_file.h"

namespace rozuvi {

DirectoryResult open_level_below(DirectoryCache& cache, std::string_view levels,
                                 const DirectoryHandle& from, std::string_view relative,
                                 MakeLevels make) {
  if (const auto found = cache.levels.find(levels); found != cache.levels.end()) {
    return {&found->second, 0};
  }
  DirectoryHandle level;
  if (const Outcome opened = open_beneath(from, relative, make, level); !opened.ok()) {
    return {nullptr, opened.error};
  }
  // Clearing before the emplace keeps the map at most `capacity` entries; with capacity 1, each
  // new level path drops the previous one.
  if (cache.levels.size() >= cache.capacity) {
    cache.levels.clear();  // full: start again with the directories in use now
  }
  return {&cache.levels.emplace(std::string(levels), std::move(level)).first->second, 0};
}

DirectoryResult open_entry_directory(DirectoryCache& cache, const OutputPlace& place,
                                     MakeLevels make) {
  if (!cache.base.file.is_open() || cache.base_path != place.base) {
    cache.levels.clear();
    cache.base = DirectoryHandle();
    cache.base_path.assign(place.base);
    if (const Outcome opened = open_user_directory(cache.base_path, MakeLevels::yes, cache.base);
        !opened.ok()) {
      cache.base = DirectoryHandle();
      return {nullptr, opened.error};
    }
  }
  if (place.levels.empty()) {
    return {&cache.base, 0};
  }
  return open_level_below(cache, place.levels, cache.base, place.levels, make);
}

}  // namespace rozuvi
