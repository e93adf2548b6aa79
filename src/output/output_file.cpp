#include "output/output_file.h"

namespace rozuvi {

DirectoryResult open_entry_directory(DirectoryCache& cache, const OutputPlace& place) {
  if (!cache.base.file.is_open() || cache.base_path != place.base) {
    cache.levels.clear();
    cache.base = DirectoryHandle();
    cache.base_path.assign(place.base);
    if (const Status opened = open_user_directory(cache.base_path, MakeLevels::yes, cache.base);
        !opened.ok()) {
      cache.base = DirectoryHandle();
      return {nullptr, opened.error};
    }
  }
  if (place.levels.empty()) {
    return {&cache.base, 0};
  }
  const std::string levels_path(place.levels);
  if (const auto found = cache.levels.find(levels_path); found != cache.levels.end()) {
    return {&found->second, 0};
  }
  DirectoryHandle levels;
  if (const Status opened = open_beneath(cache.base, levels_path, MakeLevels::yes, levels);
      !opened.ok()) {
    return {nullptr, opened.error};
  }
  if (cache.levels.size() >= cache.capacity) {
    cache.levels.clear();  // full: start again with the directories in use now
  }
  return {&cache.levels.emplace(levels_path, std::move(levels)).first->second, 0};
}

}  // namespace rozuvi
