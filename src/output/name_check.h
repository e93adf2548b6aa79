// Whether extraction would write a stored name, judged from the name alone,
// for Linux and Windows at once: the containment rules of output_path.h with
// each platform's predicates, and the Windows component rules of
// os/windows_names.h, so that an archive made or checked on one system can
// be judged for the other. The output root is an existing directory (or an
// empty root, meaning the current one) with nothing in it.
#pragma once

#include <string_view>

namespace rozuvi {

// What stops a name from being extracted behind a root. The installed
// interface shows the same values as krob::NameProblem (api/krob.cpp checks
// that they agree).
enum class NameProblem {
  empty,             // the output path is the root itself
  names_directory,   // ends in a separator or a "." level
  parent_level,      // a ".." level
  absolute,          // a leading separator behind an empty root
  windows_absolute,  // a leading separator behind a bare drive root ("X:")
  colon,             // a ':', which Windows takes as a drive or a data stream
  dots_and_blanks,   // a level of only dots and blanks other than "." and ".."
  device_name,       // a level that Windows opens as a device (CON, nul.txt, COM1)
};
inline constexpr int kNameProblemCount = 8;

// A set of name problems: bit (1 << problem) for each.
using NameProblems = unsigned;

inline bool has_name_problem(NameProblems problems, NameProblem problem) {
  return (problems >> static_cast<int>(problem) & 1) != 0;
}

// Every problem of `stored_name` written behind `root`.
NameProblems stored_name_problems(std::string_view root, std::string_view stored_name);

// True for the problems that stop extraction on Windows only.
bool windows_only(NameProblem problem);

// What the problem means, as a phrase to follow the name in a message.
const char* name_problem_text(NameProblem problem);

}  // namespace rozuvi
