// Random stored names for the tests that hold two views of an archive
// against each other: levels drawn from a list the test chooses, joined by
// either separator, with or without a leading one, sometimes with a trailing
// one.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// Up to four levels from `levels`, cut to `longest` bytes.
std::string random_stored_name(std::mt19937& random, const std::vector<std::string>& levels,
                               std::size_t longest);

}  // namespace testing_support
