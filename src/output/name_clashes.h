// Clashes between the names of one archive, which no single name shows:
// found record by record in directory order, as extraction meets them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rozuvi {

// What the records seen so far leave in the output directory, by path
// relative to the root: levels split at '\' and '/', empty and "." levels
// dropped, '/' between them, and a leading '/' for names that begin with a
// separator (a name without one is joined to the root's own last level).
struct NameClashes {
  std::map<std::string, std::uint32_t> files;   // path -> last record written there
  std::map<std::string, std::uint32_t> levels;  // directory -> first record that needs it
  std::map<std::string, std::uint32_t> folded;  // path in ASCII lower case -> first record
};

enum class ClashKind {
  repeats,            // an earlier record has the same path; this one replaces it
  is_level_of,        // the path is a directory level of an earlier record
  has_file_as_level,  // a directory level of the path is an earlier record's file
  differs_in_case,    // an earlier record's path differs only in case (one file on Windows)
};

struct Clash {
  ClashKind kind;
  std::uint32_t other;  // the earlier record
};

// The clashes of record `index` with the records noted before it, which it
// then joins. Extraction creates directory levels even for a name that ends
// in a separator, so such a name is noted for its levels.
std::vector<Clash> note_name(NameClashes& clashes, std::uint32_t index,
                             std::string_view stored_name);

}  // namespace rozuvi
