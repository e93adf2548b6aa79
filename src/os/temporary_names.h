// The names of temporary files, shared by both programs and the platform
// sources: a leading dot, the name of the program that made it, and 16
// random hex digits, so that a temporary left behind says who left it and
// krob create can tell it from the files of a tree.
#pragma once

#include <string>
#include <string_view>

namespace rozuvi {

inline constexpr const char* kRozuviTemporaryPrefix = ".rozuvi-";
inline constexpr const char* kKrobTemporaryPrefix = ".krob-";

// Names tried for a temporary before giving up: each is taken only by a file
// that appeared under that very random name meanwhile.
inline constexpr int kTemporaryAttempts = 16;

// `prefix` and 16 random hex digits; each thread draws from its own generator.
std::string temporary_name(std::string_view prefix);

// True for a name temporary_name makes with either program's prefix.
bool is_temporary_name(std::string_view name);

}  // namespace rozuvi
