// The output root and the output path of each entry.
//
// The output path is the output root immediately followed by the stored name,
// with nothing inserted between them: root "out" and name "\maps\a.lvl" give
// out\maps\a.lvl, root "levels" and name "a.lvl" give levelsa.lvl.
#pragma once

#include <string>
#include <string_view>

namespace rozuvi {

// The root taken from the archive name: the name up to its last ".", when
// that "." lies in the last component (after the last '\' or '/'); otherwise
// the whole name. So "levels.krob" gives "levels" and "../levels" stays whole.
std::string root_from_archive_name(std::string_view archive_name);

// `output_path` is the root joined to a stored name, the name starting at
// `root_end`; separators may be in either form. True when writing the name
// under the root stays inside it and makes a plain file: no component that
// the platform refuses (".."; on Windows also the forms it takes as "..",
// and device names) in the name, and none in the joined path that holds a
// byte of the name (root "." and name ".\x" make "..\x"), splitting at '\'
// and '/'; no character this platform refuses; and under an empty root (or a
// bare drive on Windows) no leading separator that would make the path
// absolute.
bool stored_name_stays_inside(std::string_view output_path, std::size_t root_end);

}  // namespace rozuvi
