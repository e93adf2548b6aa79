#include "output/output_path.h"

#include <algorithm>

#include "os/platform.h"

namespace rozuvi {

bool is_any_separator(char c) {
  return c == '\\' || c == '/';
}

std::string_view without_leading_separators(std::string_view name) {
  const std::size_t start = name.find_first_not_of("\\/");
  return start == std::string_view::npos ? std::string_view() : name.substr(start);
}

std::size_t root_length(std::string_view archive_name) noexcept {
  const std::size_t dot = archive_name.find_last_of('.');
  const std::size_t separator = archive_name.find_last_of("\\/");
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) {
    return archive_name.size();
  }
  return dot;
}

std::string root_from_archive_name(std::string_view archive_name) {
  return std::string(archive_name.substr(0, root_length(archive_name)));
}

bool has_component_after(std::string_view path, std::size_t from,
                         bool (*test)(std::string_view component)) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::find_if(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(),
                                  is_any_separator);
    const std::size_t stop = static_cast<std::size_t>(end - path.begin());
    if (stop > from && test(path.substr(start, stop - start))) {
      return true;
    }
    start = stop + 1;
  }
  return false;
}

bool absolute_under(std::string_view root, std::string_view stored_name,
                    bool (*bare_root)(std::string_view root)) {
  return bare_root(root) && !stored_name.empty() && is_any_separator(stored_name.front());
}

bool stored_name_stays_inside(std::string_view output_path, std::size_t root_end) {
  const std::string_view root = output_path.substr(0, root_end);
  const std::string_view stored_name = output_path.substr(root_end);
  if (absolute_under(root, stored_name, is_bare_root)) {
    return false;
  }
  if (std::any_of(stored_name.begin(), stored_name.end(), is_refused_name_char)) {
    return false;
  }
  // The name is joined to the root with nothing between, so its first
  // component may complete the root's last one: root "." and name ".\x" make
  // "..\x", root "C" and name "ON" make the device CON. Neither the name's
  // components nor those of the joined path may be refused.
  return !has_component_after(stored_name, 0, is_refused_component) &&
         !has_component_after(output_path, root_end, is_refused_component);
}

OutputPlace split_output_path(std::string_view path, std::size_t root_end) {
  OutputPlace place;
  // Levels are made at this platform's directory separator only: on Windows
  // a '/' stays inside the file's name, for the system to take as it will.
  std::size_t leaf_start = path.size();
  while (leaf_start > 0 && !is_directory_separator(path[leaf_start - 1])) {
    --leaf_start;
  }
  if (leaf_start == 0 && path.size() >= 2 && is_bare_root(path.substr(0, 2))) {
    leaf_start = 2;
  }
  if (leaf_start > 0 && !is_directory_separator(path[leaf_start - 1])) {
    // Windows' "X:name": the name lies in drive X's current directory.
    place.base = path.substr(0, leaf_start);
    place.leaf = path.substr(leaf_start);
    return place;
  }
  std::size_t base_end = std::min(root_end + 1, leaf_start);
  while (base_end > 0 && !is_directory_separator(path[base_end - 1])) {
    --base_end;
  }
  // base_end is past the base's separator, or 0 for the current directory.
  place.base = path.substr(0, base_end == 0 ? 0 : base_end - 1);
  if (base_end == 1) {
    place.base = path.substr(0, 1);  // the top of the file system
  }
  const std::size_t levels_end = leaf_start > base_end ? leaf_start - 1 : base_end;
  place.levels = path.substr(base_end, levels_end - base_end);
  // Repeated separators after the base are empty levels, not the top.
  while (!place.levels.empty() && is_directory_separator(place.levels.front())) {
    place.levels.remove_prefix(1);
  }
  place.leaf = path.substr(leaf_start);
  return place;
}

}  // namespace rozuvi
