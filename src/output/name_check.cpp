/*
 * Judges one stored name against an output root and collects every problem into a bit set instead
 * of stopping at the first. It joins root and name, then runs the component checks of
 * output_path.h with plain predicates and with the Windows ones. Most checks look only at levels
 * past the root, so the root's own components are not blamed. windows_only and name_problem_text
 * let a caller filter the bits by platform and phrase each one.
 */
#include "output/name_check.h"

#include <string>

#include "os/windows_names.h"
#include "output/output_path.h"

namespace rozuvi {

namespace {

bool is_parent_level(std::string_view component) {
  return component == "..";
}

bool is_current_level(std::string_view component) {
  return component == ".";
}

bool is_empty_root(std::string_view root) {
  return root.empty();
}

}  // namespace

NameProblems stored_name_problems(std::string_view root, std::string_view stored_name) {
  const std::string joined = std::string(root) + std::string(stored_name);
  const std::size_t root_end = root.size();
  NameProblems problems = 0;
  // Each problem sets bit 1 << its enum value, so finding one again leaves the set unchanged.
  const auto add = [&](NameProblem problem) { problems |= 1u << static_cast<int>(problem); };
  if (stored_name.empty()) {
    add(NameProblem::empty);
  } else {
    // The last level of the output path, when it holds a byte of the name.
    const std::size_t last_separator = joined.find_last_of("\\/");
    const std::size_t last_start = last_separator == std::string::npos ? 0 : last_separator + 1;
    // Root "out/" with name "a/." joins to "out/a/.", whose last level starts at 6, past the
    // root's end at 4, and is ".", so the name names a directory.
    if (is_any_separator(joined.back()) ||
        (last_start >= root_end && is_current_level(std::string_view(joined).substr(last_start)))) {
      add(NameProblem::names_directory);
    }
  }
  // The name is checked alone from its start and again within the joined path from the root's end;
  // a ".." found either way sets the bit.
  if (has_component_after(stored_name, 0, is_parent_level) ||
      has_component_after(joined, root_end, is_parent_level)) {
    add(NameProblem::parent_level);
  }
  // windows_bare_root is also true for an empty root, so the else keeps such a name from being
  // reported as both kinds of absolute.
  if (absolute_under(root, stored_name, is_empty_root)) {
    add(NameProblem::absolute);
  } else if (absolute_under(root, stored_name, windows_bare_root)) {
    add(NameProblem::windows_absolute);
  }
  // Every colon sets the same bit, so several colons still give one problem.
  for (const char c : stored_name) {
    if (windows_refused_char(c)) {
      add(NameProblem::colon);
    }
  }
  if (has_component_after(joined, root_end, windows_trims_away)) {
    add(NameProblem::dots_and_blanks);
  }
  if (has_component_after(joined, root_end, windows_device_name)) {
    add(NameProblem::device_name);
  }
  return problems;
}

// Empty, names_directory, parent_level and absolute stop extraction on every platform; the four
// listed here stop it on Windows only.
bool windows_only(NameProblem problem) {
  switch (problem) {
    case NameProblem::windows_absolute:
    case NameProblem::colon:
    case NameProblem::dots_and_blanks:
    case NameProblem::device_name:
      return true;
    default:
      return false;
  }
}

const char* name_problem_text(NameProblem problem) {
  switch (problem) {
    case NameProblem::empty:
      return "the name is empty, so the output path is the output directory itself";
    case NameProblem::names_directory:
      return "the name ends in a separator or a \".\" level, so it names a directory";
    case NameProblem::parent_level:
      return "a \"..\" level leads out of the output directory";
    case NameProblem::absolute:
      return "a leading separator behind an empty output root makes the path absolute";
    case NameProblem::windows_absolute:
      return "a leading separator behind a bare drive makes the path absolute";
    case NameProblem::colon:
      return "a ':' names a drive or a data stream";
    case NameProblem::dots_and_blanks:
      return "a level of only dots and blanks is trimmed to another name";
    case NameProblem::device_name:
      return "a level is a reserved device name";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

}  // namespace rozuvi
