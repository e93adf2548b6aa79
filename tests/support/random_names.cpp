/*
 * Builds one random stored name from a caller's list of levels; every choice is drawn from
 * `random` in a fixed order, so the same seed and list give the same name.
 */
#include "random_names.h"

namespace testing_support {

std::string random_stored_name(std::mt19937& random, const std::vector<std::string>& levels,
                               std::size_t longest) {
  std::string name;
  // Zero levels is allowed, giving an empty name, or a lone backslash when the trailing one is
  // drawn.
  const int level_count = std::uniform_int_distribution<int>(0, 4)(random);
  const bool leading = std::uniform_int_distribution<int>(0, 5)(random) != 0;
  for (int i = 0; i < level_count; ++i) {
    if (i > 0 || leading) {
      name += std::uniform_int_distribution<int>(0, 3)(random) == 0 ? '/' : '\\';
    }
    name += levels[std::uniform_int_distribution<std::size_t>(0, levels.size() - 1)(random)];
  }
  if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
    name += '\\';
  }
  // The cut can fall inside a level or just after a separator.
  return name.substr(0, longest);
}

}  // namespace testing_support
