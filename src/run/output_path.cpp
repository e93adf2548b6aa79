/*
 * Takes the output root from an archive name and checks that a stored name, once joined to a root,
 * stays inside it.
 */
#include "run/output_path.h"

#include <algorithm>

#include "output/platform.h"

namespace rozuvi {

static bool is_any_separator(char c) {
  return c == '\\' || c == '/';
}

std::string root_from_archive_name(std::string_view archive_name) {
  const std::size_t dot = archive_name.find_last_of('.');
  const std::size_t separator = archive_name.find_last_of("\\/");
  // A dot before the last separator belongs to a directory: "a/b.c/d" stays whole, while
  // "a/b.krob" gives "a/b".
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) {
    return std::string(archive_name);
  }
  return std::string(archive_name.substr(0, dot));
}

bool stored_name_stays_inside(std::string_view stored_name, bool root_is_empty) {
  // Under an empty root, a leading separator would make the joined path absolute.
  if (root_is_empty && !stored_name.empty() && is_any_separator(stored_name.front())) {
    return false;
  }
  if (std::any_of(stored_name.begin(), stored_name.end(), is_refused_name_char)) {
    return false;
  }
  std::size_t start = 0;
  // The <= bound also tests the empty component after a trailing separator; for example, "a\..\b"
  // is refused at "..".
  while (start <= stored_name.size()) {
    const auto end = std::find_if(stored_name.begin() + start, stored_name.end(), is_any_separator);
    const std::size_t stop = static_cast<std::size_t>(end - stored_name.begin());
    if (stored_name.substr(start, stop - start) == "..") {
      return false;
    }
    start = stop + 1;
  }
  return true;
}

}  // namespace rozuvi
