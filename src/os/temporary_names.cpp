/*
 * Builds temporary file names from a prefix and 16 lowercase hex digits, and recognizes names of
 * exactly that shape for either program's prefix. Each thread draws its digits from its own 64-bit
 * Mersenne Twister.
 */
#include "os/temporary_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

namespace rozuvi {

std::string temporary_name(std::string_view prefix) {
  // The generator is seeded once per thread with 64 bits joined from two device draws.
  static thread_local std::mt19937_64 random = [] {
    std::random_device device;
    return std::mt19937_64(std::uint64_t{device()} << 32 | device());
  }();
  char digits[17];
  // "%016llx" always gives 16 lowercase digits, which with the terminator fill 17 bytes; lowercase
  // is all is_temporary_name accepts.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(prefix) + digits;
}

bool is_temporary_name(std::string_view name) {
  for (const std::string_view prefix : {kKrobTemporaryPrefix, kRozuviTemporaryPrefix}) {
    if (name.size() == prefix.size() + 16 && name.starts_with(prefix)) {
      const std::string_view digits = name.substr(prefix.size());
      return std::all_of(digits.begin(), digits.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
  }
  return false;
}

}  // namespace rozuvi
