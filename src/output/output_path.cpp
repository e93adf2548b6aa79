#include "output/output_path.h"

#include <algorithm>

#include "os/platform.h"

namespace rozuvi {

static bool is_any_separator(char c) {
  return c == '\\' || c == '/';
}

std::string root_from_archive_name(std::string_view archive_name) {
  const std::size_t dot = archive_name.find_last_of('.');
  const std::size_t separator = archive_name.find_last_of("\\/");
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) {
    return std::string(archive_name);
  }
  return std::string(archive_name.substr(0, dot));
}

// True when a component of `path` that ends after offset `from` is one the
// platform refuses: the parent directory, or a device.
static bool refused_component_after(std::string_view path, std::size_t from) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::find_if(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(),
                                  is_any_separator);
    const std::size_t stop = static_cast<std::size_t>(end - path.begin());
    if (stop > from && is_refused_component(path.substr(start, stop - start))) {
      return true;
    }
    start = stop + 1;
  }
  return false;
}

bool stored_name_stays_inside(std::string_view output_path, std::size_t root_end) {
  const std::string_view root = output_path.substr(0, root_end);
  const std::string_view stored_name = output_path.substr(root_end);
  if (is_bare_root(root) && !stored_name.empty() && is_any_separator(stored_name.front())) {
    return false;
  }
  if (std::any_of(stored_name.begin(), stored_name.end(), is_refused_name_char)) {
    return false;
  }
  // The name is joined to the root with nothing between, so its first
  // component may complete the root's last one: root "." and name ".\x" make
  // "..\x", root "C" and name "ON" make the device CON. Neither the name's
  // components nor those of the joined path may be refused.
  return !refused_component_after(stored_name, 0) &&
         !refused_component_after(output_path, root_end);
}

}  // namespace rozuvi
