/*
 * Pure string predicates for the names Windows treats specially: dot-and-blank components,
 * reserved device names, bare drive roots and the colon. None touches the file system, so each
 * gives the same answer on any platform.
 */
#include "os/windows_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace rozuvi {

bool windows_takes_as_parent(std::string_view component) {
  // "..." has three dots and nothing but dots and blanks, so it is true; "." has one dot, and
  // ".a." fails the second test.
  return std::count(component.begin(), component.end(), '.') >= 2 &&
         component.find_first_not_of(". ") == std::string_view::npos;
}

bool windows_device_name(std::string_view component) {
  // The base is what stands before the first dot, less trailing blanks.
  std::string_view base = component.substr(0, component.find('.'));
  // "COM1 ." gives the base "COM1 ", trimmed here to "COM1".
  while (!base.empty() && base.back() == ' ') {
    base.remove_suffix(1);
  }
  // Reserved names run from three letters ("CON") to seven ("CONOUT$"), so any other length is
  // refused before upper-casing.
  if (base.size() < 3 || base.size() > 7) {
    return false;
  }
  std::string upper(base);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kNames.begin(), kNames.end(), upper) != kNames.end()) {
    return true;
  }
  const std::string_view prefix = std::string_view(upper).substr(0, 3);
  // COM or LPT followed by a single digit: "com1" and "LPT0" pass, while "COM10" is five long and
  // fails.
  return upper.size() == 4 && (prefix == "COM" || prefix == "LPT") &&
         std::isdigit(static_cast<unsigned char>(upper[3]));
}

bool windows_bare_root(std::string_view root) {
  return root.empty() || root.back() == ':';
}

bool windows_refused_char(char c) {
  return c == ':';
}

bool windows_trims_away(std::string_view component) {
  // ". " and "..." are true; "." and ".." are excluded as ordinary levels, and an empty component
  // is false.
  return !component.empty() && component.find_first_not_of(". ") == std::string_view::npos &&
         component != "." && component != "..";
}

}  // namespace rozuvi
