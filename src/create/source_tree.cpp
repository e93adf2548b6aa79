#include "krob/source_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "format/krob_records.h"
#include "os/windows_names.h"

namespace rozuvi {

namespace {

namespace fs = std::filesystem;

struct Walk {
  const TreeOptions& options;
  SourceTree& tree;
  std::vector<fs::path> followed;  // directories on the way down, for loop checks
};

void note(Walk& walk, NoteKind kind, const fs::path& path, std::string detail = {}) {
  walk.tree.notes.push_back({kind, path.string(), std::move(detail)});
}

// Notes a name Windows would not give back. It is stored all the same: the
// archive may never go there.
void check_windows_name(Walk& walk, const fs::path& path, const std::string& component) {
  if (windows_device_name(component)) {
    note(walk, NoteKind::windows_device_name, path, component);
  } else if (windows_takes_as_parent(component)) {
    note(walk, NoteKind::windows_parent, path, component);
  } else if (component.find(':') != std::string::npos) {
    note(walk, NoteKind::windows_colon, path, component);
  }
}

void add_file(Walk& walk, const fs::path& path, std::string stored_name,
              const std::string& component) {
  errno = 0;
  const FileHandle file = open_for_reading(path.string().c_str());
  if (!file) {
    note(walk, NoteKind::unreadable, path, std::strerror(errno));
    return;
  }
  SourceFile source{std::move(stored_name), path.string(), 0};
  FileIdentity identity;
  if (!regular_file_info(file.get(), &source.size, &identity)) {
    note(walk, NoteKind::other_kind, path);  // replaced by something else meanwhile
    return;
  }
  if (walk.options.has_archive && identity == walk.options.archive) {
    note(walk, NoteKind::the_archive, path);
    return;
  }
  if (source.stored_name.size() > kStoredNameSize) {
    note(walk, NoteKind::name_too_long, path, source.stored_name);
    return;
  }
  walk.tree.files.push_back(std::move(source));
  check_windows_name(walk, path, component);
}

NoteKind kind_not_stored(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return NoteKind::fifo;
    case fs::file_type::block:
    case fs::file_type::character:
      return NoteKind::device;
    case fs::file_type::socket:
      return NoteKind::socket;
    default:
      return NoteKind::other_kind;
  }
}

bool walk_directory(Walk& walk, const fs::path& dir, const std::string& prefix);

// One entry of a directory: `path` is its path, `type` its own kind (a link
// not followed).
void visit(Walk& walk, const fs::path& path, const std::string& component, fs::file_type type,
           const std::string& prefix) {
  if (component.find('\\') != std::string::npos) {
    note(walk, NoteKind::backslash_in_name, path);
    return;
  }
  const std::string stored_name = prefix + "\\" + component;
  std::error_code error;
  if (type == fs::file_type::symlink) {
    if (!walk.options.follow_links) {
      note(walk, NoteKind::symbolic_link, path);
      return;
    }
    type = fs::status(path, error).type();
    if (error) {
      note(walk, NoteKind::unreadable, path, error.message());
      return;
    }
    if (type == fs::file_type::directory) {
      for (const fs::path& above : walk.followed) {
        if (fs::equivalent(path, above, error)) {
          note(walk, NoteKind::link_loop, path);
          return;
        }
      }
    }
  }
  if (type == fs::file_type::regular) {
    add_file(walk, path, stored_name, component);
  } else if (type == fs::file_type::directory) {
    if (stored_name.size() + 2 > kStoredNameSize) {
      // Every file below, a backslash and a name further, would be too long.
      note(walk, NoteKind::name_too_long, path, stored_name + "\\...");
      return;
    }
    if (walk_directory(walk, path, stored_name)) {
      check_windows_name(walk, path, component);
    }
  } else {
    note(walk, kind_not_stored(type), path);
  }
}

// Visits the directory's entries; false when it has none or cannot be read.
bool walk_directory(Walk& walk, const fs::path& dir, const std::string& prefix) {
  std::error_code error;
  std::vector<std::pair<std::string, fs::file_type>> entries;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    entries.emplace_back(it->path().filename().string(), it->symlink_status(type_error).type());
  }
  if (error) {
    note(walk, NoteKind::unreadable, dir, error.message());
    return false;
  }
  if (entries.empty()) {
    if (!prefix.empty()) {
      note(walk, NoteKind::empty_directory, dir);
    }
    return false;
  }
  std::sort(entries.begin(), entries.end());
  walk.followed.push_back(dir);
  for (const auto& [name, type] : entries) {
    visit(walk, dir / name, name, type, prefix);
  }
  walk.followed.pop_back();
  return true;
}

}  // namespace

bool note_is_failure(NoteKind kind) {
  return kind >= NoteKind::unreadable;
}

void gather_tree(const std::string& dir, const TreeOptions& options, SourceTree& tree) {
  Walk walk{options, tree, {}};
  walk_directory(walk, dir, "");
}

void check_stored_names(SourceTree& tree) {
  std::vector<SourceFile>& files = tree.files;
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    return a.stored_name < b.stored_name;
  });
  const auto by_name = [](const SourceFile& file, const std::string& name) {
    return file.stored_name < name;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].stored_name;
    if (i > 0 && files[i - 1].stored_name == name) {
      tree.notes.push_back({NoteKind::same_name, files[i].path, files[i - 1].path});
    }
    for (std::size_t slash = name.find('\\', 1); slash != std::string::npos;
         slash = name.find('\\', slash + 1)) {
      const std::string level = name.substr(0, slash);
      const auto found = std::lower_bound(files.begin(), files.end(), level, by_name);
      if (found != files.end() && found->stored_name == level) {
        tree.notes.push_back({NoteKind::name_is_a_level, found->path, files[i].path});
      }
    }
  }
}

}  // namespace rozuvi
