// Path names (POSIX): separators, components refused in stored names.

#include <algorithm>
#include <string>
#include <string_view>

#include "os/platform.h"

namespace rozuvi {

std::size_t file_name_start(std::string_view path) {
  const std::size_t separator = path.rfind('/');
  return separator == std::string_view::npos ? 0 : separator + 1;
}

void to_native_separators(std::string& path) {
  std::replace(path.begin(), path.end(), '\\', '/');
}

bool is_directory_separator(char c) {
  return c == '/';
}

// Device names are plain names here.
bool is_refused_component(std::string_view component) {
  return component == "..";
}

bool is_bare_root(std::string_view root) {
  return root.empty();
}

bool is_refused_name_char(char) {
  return false;
}

}  // namespace rozuvi
