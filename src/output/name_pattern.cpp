#include "output/name_pattern.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "output/output_path.h"

namespace rozuvi {

namespace {

using rozuvi::is_any_separator;
using rozuvi::without_leading_separators;

// Where the bracket expression opening at `pattern[open]` ('[') begins its
// set (past a '!' or '^') and ends (one past its ']'); `end` is 0 when it has
// no closing ']', and the '[' is then a plain one. A ']' first in the set
// belongs to it.
struct Bracket {
  std::size_t first = 0;
  std::size_t end = 0;
  bool negated = false;
};

Bracket find_bracket(std::string_view pattern, std::size_t open) {
  Bracket bracket;
  bracket.first = open + 1;
  if (bracket.first < pattern.size() &&
      (pattern[bracket.first] == '!' || pattern[bracket.first] == '^')) {
    bracket.negated = true;
    ++bracket.first;
  }
  const std::size_t close = pattern.find(']', bracket.first + 1);
  if (bracket.first < pattern.size() && close != std::string_view::npos) {
    bracket.end = close + 1;
  }
  return bracket;
}

bool in_bracket(std::string_view pattern, const Bracket& bracket, char c) {
  const auto byte = [](char b) { return static_cast<unsigned char>(b); };
  const std::size_t last = bracket.end - 1;  // the closing ']'
  bool in_set = false;
  for (std::size_t i = bracket.first; i < last; ++i) {
    if (i + 2 < last && pattern[i + 1] == '-') {
      in_set |= byte(pattern[i]) <= byte(c) && byte(c) <= byte(pattern[i + 2]);
      i += 2;
    } else {
      in_set |= pattern[i] == c;
    }
  }
  return in_set != bracket.negated;
}

// Whether one character of the name passes the single-character element
// starting at `pattern[p]` (anything but a star), whose bracket, if it is
// one, is `bracket`.
bool character_matches(std::string_view pattern, std::size_t p, const Bracket& bracket, char c) {
  const char element = pattern[p];
  if (element == '?') {
    return !is_any_separator(c);
  }
  if (element == '[' && bracket.end != 0) {
    return !is_any_separator(c) && in_bracket(pattern, bracket, c);
  }
  return c == element || (is_any_separator(c) && is_any_separator(element));
}

// A name as typed, without leading separators and "./" levels.
std::string_view without_leading_levels(std::string_view typed) {
  for (typed = without_leading_separators(typed);
       typed.size() >= 2 && typed[0] == '.' && is_any_separator(typed[1]);) {
    typed = without_leading_separators(typed.substr(2));
  }
  return typed;
}

// The pattern as it is matched: without leading separators and "./" levels,
// and without trailing separators.
std::string_view trimmed(std::string_view pattern) {
  pattern = without_leading_levels(pattern);
  while (!pattern.empty() && is_any_separator(pattern.back())) {
    pattern.remove_suffix(1);
  }
  return pattern;
}

// Whether `a` and `b` are the same bytes, any separator standing for any.
bool alike(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(is_any_separator(a[i]) && is_any_separator(b[i]))) {
      return false;
    }
  }
  return true;
}

// The elements of a trimmed pattern against a name without leading
// separators. The pattern is taken element by element, carrying the set of positions in
// the name that the elements so far can reach; each element moves the whole
// set at once, so the time is bounded by the pattern's length times the
// name's, whatever the stars.
bool elements_match(std::string_view pattern, std::string_view name) {
  const std::size_t n = name.size();
  std::vector<char> reach(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reach[0] = 1;
  for (std::size_t p = 0; p < pattern.size();) {
    std::fill(next.begin(), next.end(), 0);
    const char token = pattern[p];
    if (token == '*' && p + 1 < pattern.size() && pattern[p + 1] == '*') {
      p += 2;
      if (p < pattern.size() && is_any_separator(pattern[p])) {
        // "**/": nothing, or any run that ends in a separator.
        ++p;
        bool seen = false;
        for (std::size_t j = 0; j <= n; ++j) {
          next[j] = reach[j] || (seen && j > 0 && is_any_separator(name[j - 1]));
          seen |= reach[j] != 0;
        }
      } else {
        for (std::size_t j = 0; j <= n; ++j) {
          next[j] = reach[j] || (j > 0 && next[j - 1]);
        }
      }
    } else if (token == '*') {
      ++p;
      for (std::size_t j = 0; j <= n; ++j) {
        next[j] = reach[j] || (j > 0 && next[j - 1] && !is_any_separator(name[j - 1]));
      }
    } else {
      const Bracket bracket = pattern[p] == '[' ? find_bracket(pattern, p) : Bracket{};
      for (std::size_t j = 0; j < n; ++j) {
        next[j + 1] = reach[j] && character_matches(pattern, p, bracket, name[j]);
      }
      p = bracket.end != 0 ? bracket.end : p + 1;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view stored_name) {
  pattern = trimmed(pattern);
  const std::string_view name = without_leading_separators(stored_name);
  if (elements_match(pattern, name)) {
    return true;
  }
  // A plain pattern naming a directory level: every name below it.
  return !pattern.empty() && pattern.find_first_of("*?[") == std::string_view::npos &&
         name.size() > pattern.size() && is_any_separator(name[pattern.size()]) &&
         alike(pattern, name.substr(0, pattern.size()));
}

bool anchored(std::string_view pattern) {
  while (!pattern.empty() && is_any_separator(pattern.back())) {
    pattern.remove_suffix(1);
  }
  return std::any_of(pattern.begin(), pattern.end(), is_any_separator);
}

bool exclude_matches(std::string_view pattern, std::string_view stored_name) {
  if (anchored(pattern)) {
    return pattern_matches(pattern, stored_name);
  }
  // The name from each of its levels on: "a\\b\\c", "b\\c" and "c".
  std::string_view name = without_leading_separators(stored_name);
  for (;;) {
    if (pattern_matches(pattern, name)) {
      return true;
    }
    const auto separator = std::find_if(name.begin(), name.end(), is_any_separator);
    name = without_leading_separators(name.substr(separator - name.begin()));
    if (name.empty()) {
      return false;
    }
  }
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view stored_name) {
  for (const std::string& pattern : patterns) {
    if (exclude_matches(pattern, stored_name)) {
      return true;
    }
  }
  return false;
}

bool typed_name_matches(std::string_view typed, std::string_view stored_name) {
  return alike(without_leading_levels(typed), without_leading_separators(stored_name));
}

bool excluded_by(const std::vector<std::string>& patterns, std::string_view stored_name,
                 bool is_directory) {
  for (const std::string& pattern : patterns) {
    if ((!is_directory || pattern.find_first_of("*?[") == std::string::npos) &&
        exclude_matches(pattern, stored_name)) {
      return true;
    }
  }
  return false;
}

}  // namespace rozuvi
