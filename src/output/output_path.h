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

// The length of that root, which is a prefix of the archive name.
std::size_t root_length(std::string_view archive_name) noexcept;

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

// True for '\' and '/', both of which separate levels in a stored name.
bool is_any_separator(char c);

// `name` without the separators it begins with: \maps\a.lvl gives maps\a.lvl.
std::string_view without_leading_separators(std::string_view name);

// True when some component of `path` (split at '\' and '/') that ends after
// offset `from` passes `test`: with `from` at the root's end, the components
// that hold a byte of the stored name.
bool has_component_after(std::string_view path, std::size_t from,
                         bool (*test)(std::string_view component));

// True when `stored_name` begins with a separator and `root` is one that
// `bare_root` takes as bare: the output path then starts at the top of a
// file system.
bool absolute_under(std::string_view root, std::string_view stored_name,
                    bool (*bare_root)(std::string_view root));

// Where an entry's file goes, as parts of its output path in native form:
// the directory the user named (`base`: resolved as usual), the levels below
// it that hold bytes of the stored name (`levels`: each reached from the one
// above), and the file's own name (`leaf`, empty for a path that ends in a
// separator). The base ends at the last separator at or before the root's
// end: root "out" and name "\maps\a" give "out", "maps", "a"; root "lev"
// and name "els\a" give "", "levels", "a".
struct OutputPlace {
  std::string_view base;
  std::string_view levels;
  std::string_view leaf;
};

OutputPlace split_output_path(std::string_view path, std::size_t root_end);

}  // namespace rozuvi
