#include "output/output_file.h"

namespace rozuvi {

DirectoryResult open_entry_directory(DirectoryCache& cache, const OutputPlace& place) {
  if (!cache.base.file.is_open() || cache.base_path != place.base) {
    cache.levels = DirectoryHandle();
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
  if (!cache.levels.file.is_open() || cache.levels_path != place.levels) {
    cache.levels = DirectoryHandle();
    cache.levels_path.assign(place.levels);
    if (const Status opened =
            open_beneath(cache.base, cache.levels_path, MakeLevels::yes, cache.levels);
        !opened.ok()) {
      cache.levels = DirectoryHandle();
      return {nullptr, opened.error};
    }
  }
  return {&cache.levels, 0};
}

}  // namespace rozuvi
