/*
 * Tracks, record by record, the paths earlier names put in the output and the directory levels
 * they need, and reports how a new name collides with them. paths_of turns a stored name into its
 * file path and its chain of directory levels. note_name checks these against the three maps in
 * NameClashes, then adds the new record. Calls must therefore follow directory order for "earlier"
 * to hold.
 */
#include "output/name_clashes.h"

#include <algorithm>

#include "output/output_path.h"

namespace rozuvi {

namespace {

struct Paths {
  std::string file;                 // empty when the name names no file
  std::vector<std::string> levels;  // the directory levels, shortest first
};

// The levels are the path up to each separator, the file the whole path
// unless the name ends in a separator or a "." level.
Paths paths_of(std::string_view stored_name) {
  Paths paths;
  // "\\a/./b//c" gives the levels "/a" and "/a/b" and the file "/a/b/c"; "a/b/" gives the levels
  // "a" and "a/b" and no file.
  std::string path = !stored_name.empty() && is_any_separator(stored_name.front()) ? "/" : "";
  std::size_t start = 0;
  while (true) {
    const auto end = std::find_if(stored_name.begin() + static_cast<std::ptrdiff_t>(start),
                                  stored_name.end(), is_any_separator);
    const std::size_t stop = static_cast<std::size_t>(end - stored_name.begin());
    const std::string_view level = stored_name.substr(start, stop - start);
    const bool last = stop == stored_name.size();
    if (!level.empty() && level != ".") {
      path += path.empty() || path.back() == '/' ? "" : "/";
      path += level;
      if (last) {
        paths.file = path;
      }
    }
    if (last) {
      return paths;
    }
    // Comparing with back() keeps a skipped empty or "." level from repeating the level before it.
    if (!path.empty() && path != "/" && (paths.levels.empty() || paths.levels.back() != path)) {
      paths.levels.push_back(path);
    }
    start = stop + 1;
  }
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    // Only A to Z are folded, so names that differ in case outside ASCII are not reported.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

}  // namespace

std::vector<Clash> note_name(NameClashes& clashes, std::uint32_t index,
                             std::string_view stored_name) {
  const Paths paths = paths_of(stored_name);
  std::vector<Clash> found;
  for (const std::string& level : paths.levels) {
    if (const auto file = clashes.files.find(level); file != clashes.files.end()) {
      found.push_back({ClashKind::has_file_as_level, file->second});
    }
  }
  if (!paths.file.empty()) {
    if (const auto file = clashes.files.find(paths.file); file != clashes.files.end()) {
      found.push_back({ClashKind::repeats, file->second});
    }
    if (const auto level = clashes.levels.find(paths.file); level != clashes.levels.end()) {
      found.push_back({ClashKind::is_level_of, level->second});
    }
    const auto folded = clashes.folded.emplace(ascii_lower(paths.file), index);
    // folded keeps the first record for each lower-cased path, and an identical path is already
    // reported as repeats, so only a path not seen exactly counts as a case clash.
    if (!folded.second && clashes.files.count(paths.file) == 0) {
      found.push_back({ClashKind::differs_in_case, folded.first->second});
    }
    // files keeps the last record written to a path, since a later record replaces the earlier
    // one; levels keeps the first, because emplace never overwrites.
    clashes.files[paths.file] = index;
  }
  for (const std::string& level : paths.levels) {
    clashes.levels.emplace(level, index);
  }
  return found;
}

}  // namespace rozuvi
