/*
 * Walks the paths given to pack and builds a SourceTree: the regular files to store, each with the
 * size and identity it had when it was opened, plus a note for everything that is skipped, refused
 * or only warned about. One Walk runs in one of three modes. With links followed, a survey pass
 * first records every directory reached without a link, and the store pass then uses that map so
 * that a linked directory is stored only under its own path. A left-out directory gets a count
 * walk of its own, which tallies the files below it. The public pruning steps then drop files the
 * archive cannot hold, and each dropped file gets a note.
 */
#include "create/source_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "format/krob_records.h"
#include "os/file_io.h"
#include "os/temporary_names.h"
#include "os/windows_names.h"

namespace rozuvi {

namespace {

// Directories by identity, and the path each was reached by.
using DirectoryPaths = std::map<std::pair<std::uint64_t, std::uint64_t>, std::string>;

enum class WalkMode {
  store,   // files opened and listed to be stored, everything noted
  survey,  // only the directories reached without following a link, into `walked`
  count,   // below a directory left out: files listed unopened, so as to be counted
};

// The state of one walk; its notes and files go into `tree`, which for a survey or a count walk is
// a throwaway tree of its own.
struct Walk {
  const TreeOptions& options;
  SourceTree& tree;
  WalkMode mode = WalkMode::store;
  std::vector<FileIdentity> above;  // the directories on the way down
  // With --follow-links: every directory walked, by identity, and its path.
  DirectoryPaths walked;
  // With --follow-links: the directories reached without following a link,
  // which such a path stores rather than a link to them.
  const DirectoryPaths* real = nullptr;
};

// Appends a note; `detail` is empty unless the kind carries extra text.
void note(Walk& walk, NoteKind kind, const std::string& path, std::string detail = {}) {
  walk.tree.notes.push_back({kind, path, std::move(detail)});
}

// Notes a name Windows would not give back. It is stored all the same: the
// archive may never go there.
void check_windows_name(Walk& walk, const std::string& path, const std::string& component) {
  // Checked in this order, a component gets at most one Windows warning.
  if (windows_device_name(component)) {
    note(walk, NoteKind::windows_device_name, path, component);
  } else if (windows_takes_as_parent(component)) {
    note(walk, NoteKind::windows_parent, path, component);
  } else if (component.find(':') != std::string::npos) {
    note(walk, NoteKind::windows_colon, path, component);
  }
}

bool excluded(const Walk& walk, const std::string& stored_name, EntryKind kind) {
  // With no filter set, nothing is excluded.
  return walk.options.excluded && walk.options.excluded(stored_name, kind);
}

// Adds the file open as `file`, listed as it is now: size and identity.
void add_opened_file(Walk& walk, const FileHandle& file, const std::string& path,
                     std::string stored_name, FollowLinks follow, const std::string& component) {
  // Size and identity start empty and are filled from the open handle, not from the directory
  // entry.
  SourceFile source{std::move(stored_name), path, 0, {}, follow};
  if (!regular_file(file.get(), source.size, source.identity).ok()) {
    note(walk, NoteKind::other_kind, path);  // replaced by something else meanwhile
    return;
  }
  // Compared by identity, so the archive being written is recognized under any path or link and is
  // never packed into itself.
  if (walk.options.has_archive && source.identity == walk.options.archive) {
    note(walk, NoteKind::the_archive, path);
    return;
  }
  if (source.stored_name.size() > kStoredNameSize) {
    note(walk, NoteKind::name_too_long, path, source.stored_name);
    return;
  }
  unsigned char first = 0;
  // A size of 0 that still yields a byte, as a /proc file does, is refused: copying it would read
  // more than its listed size.
  if (source.size == 0 && read_at(file.get(), 0, &first, 1).ok()) {
    note(walk, NoteKind::size_unknown, path);
    return;
  }
  walk.tree.files.push_back(std::move(source));
  // Warned only once the file is actually listed, so a refused file gets a single note.
  check_windows_name(walk, path, component);
}

NoteKind kind_not_stored(SourceKind kind) {
  switch (kind) {
    case SourceKind::fifo:
      return NoteKind::fifo;
    case SourceKind::device:
      return NoteKind::device;
    case SourceKind::socket:
      return NoteKind::socket;
    default:
      return NoteKind::other_kind;
  }
}

// Declared ahead because count_files_below and visit_directory recurse into it.
bool walk_directory(Walk& walk, const SourceDirectory& dir, const FileIdentity& identity,
                    const std::string& prefix);

// The files below the directory `name` in `parent`, as the walk would store
// them were their names allowed: for the count of a directory left out.
std::uint64_t count_files_below(const Walk& walk, const SourceDirectory& parent,
                                const std::string& name, FollowLinks follow,
                                const std::string& stored_name) {
  SourceTree counted;
  // The count walk inherits `above` and `real`, so loops and link duplicates are judged as in the
  // store walk, but it starts with an empty `walked` map.
  Walk counting{walk.options, counted, WalkMode::count, walk.above, {}, walk.real};
  SourceDirectory dir;
  FileIdentity identity;
  if (!open_source_directory_at(parent, name, follow, dir, identity).ok()) {
    // A directory that can no longer be opened counts as one file.
    return 1;
  }
  walk_directory(counting, dir, identity, stored_name);
  // The files listed unopened, plus those that failure notes inside the count walk already account
  // for.
  return counted.files.size() + files_left_out(counted);
}

// Notes a directory left out, with the files below it.
void note_directory_left_out(Walk& walk, NoteKind kind, const SourceDirectory& parent,
                             const std::string& name, FollowLinks follow,
                             const std::string& stored_name, std::string detail = {}) {
  note(walk, kind, parent.path + "/" + name, std::move(detail));
  // Only a store walk pays for a count; survey notes are dropped, and count walks never reach this
  // function.
  if (walk.mode == WalkMode::store) {
    walk.tree.notes.back().files = count_files_below(walk, parent, name, follow, stored_name);
  }
}

// Opens the directory `name` in `parent` and walks it; notes when it cannot.
void visit_directory(Walk& walk, const SourceDirectory& parent, const std::string& name,
                     FollowLinks follow, const std::string& stored_name) {
  const std::string path = parent.path + "/" + name;
  // Any file below needs at least a backslash and one more byte. A directory one byte short of the
  // limit is left out whole, while one two bytes short is still walked. Count walks skip this
  // check because they tally files as if every name were allowed.
  if (walk.mode != WalkMode::count && stored_name.size() + 2 > kStoredNameSize) {
    // Every file below, a backslash and a name further, would be too long.
    note_directory_left_out(walk, NoteKind::name_too_long, parent, name, follow, stored_name,
                            stored_name + "\\...");
    return;
  }
  SourceDirectory dir;
  FileIdentity identity;
  const Outcome opened = open_source_directory_at(parent, name, follow, dir, identity);
  if (!opened.ok()) {
    note(walk, NoteKind::unreadable, path, std::strerror(opened.error));
    return;
  }
  // A directory that was not walked (empty, unreadable or already seen) stores nothing under its
  // name, so its name gets no Windows warning.
  if (walk_directory(walk, dir, identity, stored_name)) {
    check_windows_name(walk, path, name);
  }
}

// One entry of `parent`, of its own `kind` (a link not followed).
void visit(Walk& walk, const SourceDirectory& parent, const SourceEntry& entry,
           const std::string& prefix) {
  const std::string path = parent.path + "/" + entry.name;
  const std::string stored_name = prefix + "\\" + entry.name;
  // A backslash in a name would split it into levels on extraction. A link that is to be followed
  // is resolved first, so that a directory gets its files counted; a link that cannot be resolved
  // is noted as a single entry.
  if (walk.mode != WalkMode::count && entry.name.find('\\') != std::string::npos) {
    SourceKind kind = entry.kind;
    const FollowLinks follow =
        kind == SourceKind::link ? walk.options.follow_links : FollowLinks::no;
    if (follow == FollowLinks::yes && !followed_kind_at(parent, entry.name, kind).ok()) {
      kind = SourceKind::other;
    }
    if (kind == SourceKind::directory) {
      note_directory_left_out(walk, NoteKind::backslash_in_name, parent, entry.name, follow,
                              stored_name);
    } else {
      note(walk, NoteKind::backslash_in_name, path);
    }
    return;
  }
  SourceKind kind = entry.kind;
  FollowLinks follow = FollowLinks::no;
  if (kind == SourceKind::link) {
    // A survey never follows links, so its `walked` map holds only directories reached without
    // one.
    if (walk.options.follow_links == FollowLinks::no || walk.mode == WalkMode::survey) {
      note(walk, NoteKind::symbolic_link, path);
      return;
    }
    const Outcome followed = followed_kind_at(parent, entry.name, kind);
    if (!followed.ok()) {
      note(walk, NoteKind::unreadable, path, std::strerror(followed.error));
      return;
    }
    follow = FollowLinks::yes;
  }
  if (kind == SourceKind::directory) {
    if (!excluded(walk, stored_name, EntryKind::directory)) {
      visit_directory(walk, parent, entry.name, follow, stored_name);
    }
    return;
  }
  if (kind != SourceKind::regular) {
    note(walk, kind_not_stored(kind), path);
    return;
  }
  // Temporary names are noted even when the exclusion filter would have skipped them.
  if (is_temporary_name(entry.name)) {
    note(walk, NoteKind::temporary_file, path);
    return;
  }
  if (excluded(walk, stored_name, EntryKind::file)) {
    return;
  }
  // A count walk lists the file unopened, with size 0 and no identity, only so it can be counted;
  // a survey ignores files.
  if (walk.mode != WalkMode::store) {
    if (walk.mode == WalkMode::count) {
      walk.tree.files.push_back({stored_name, path, 0, {}, follow});
    }
    return;
  }
  FileHandle file;
  const Outcome opened = open_source_file_at(parent, entry.name, follow, file);
  if (!opened.ok()) {
    note(walk, NoteKind::unreadable, path, std::strerror(opened.error));
    return;
  }
  // The entry name is passed as the component to check for Windows names.
  add_opened_file(walk, file, path, stored_name, follow, entry.name);
}

// With --follow-links a directory is walked once: false (after a note) when
// it lies above itself, was walked already, or is reached through a link
// while a path without one leads to it.
bool first_visit(Walk& walk, const SourceDirectory& dir, const FileIdentity& identity) {
  // Without link following, a directory can be reached only once, so no bookkeeping is kept.
  if (walk.options.follow_links == FollowLinks::no) {
    return true;
  }
  // `above` holds the chain of directories currently being walked, so a match here means a link
  // back into its own ancestry.
  if (std::find(walk.above.begin(), walk.above.end(), identity) != walk.above.end()) {
    note(walk, NoteKind::link_loop, dir.path);
    return false;
  }
  const std::pair key(identity.volume, identity.index);
  if (walk.real != nullptr) {
    const auto real = walk.real->find(key);
    // The survey reached this directory without a link under another path. That path stores it, so
    // this linked one is skipped. The same path passes.
    if (real != walk.real->end() && real->second != dir.path) {
      note(walk, NoteKind::directory_again, dir.path, real->second);
      return false;
    }
  }
  // The first path to reach a directory is the one kept, and later arrivals are noted with that
  // path.
  const auto [found, added] = walk.walked.emplace(key, dir.path);
  if (!added) {
    note(walk, NoteKind::directory_again, dir.path, found->second);
    return false;
  }
  return true;
}

// Visits the directory's entries; false when it has none or cannot be read.
bool walk_directory(Walk& walk, const SourceDirectory& dir, const FileIdentity& identity,
                    const std::string& prefix) {
  if (!first_visit(walk, dir, identity)) {
    return false;
  }
  std::vector<SourceEntry> entries;
  const Outcome listed = list_source_directory(dir, entries);
  if (!listed.ok()) {
    note(walk, NoteKind::unreadable, dir.path, std::strerror(listed.error));
    return false;
  }
  if (entries.empty()) {
    // An empty directory is noted only when it has a stored prefix; with an empty prefix it goes
    // unnoted.
    if (!prefix.empty()) {
      note(walk, NoteKind::empty_directory, dir.path);
    }
    return false;
  }
  // Sorted bytewise by name, so the file order, and with it the archive, does not depend on the
  // order the system lists entries in.
  std::sort(entries.begin(), entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
  // Pushed only around the children and popped after them, so `above` always matches the current
  // depth.
  walk.above.push_back(identity);
  for (const SourceEntry& entry : entries) {
    visit(walk, dir, entry, prefix);
  }
  walk.above.pop_back();
  return true;
}

// A path given to pack: a link there is followed, as it was named.
void visit_operand(Walk& walk, const Operand& operand) {
  SourceDirectory dir;
  FileIdentity identity;
  // The operand is tried as a directory first, following a link because the path was named
  // directly. ENOTDIR means it is something else, and it is then tried as a file.
  const Outcome opened = open_source_directory(operand.path, FollowLinks::yes, dir, identity);
  if (opened.ok()) {
    if (!excluded(walk, operand.stored_name, EntryKind::directory)) {
      walk_directory(walk, dir, identity, operand.stored_name);
    }
    return;
  }
  if (opened.error != ENOTDIR) {
    note(walk, NoteKind::unreadable, operand.path, std::strerror(opened.error));
    return;
  }
  // Only a store walk lists a file operand.
  if (walk.mode != WalkMode::store || excluded(walk, operand.stored_name, EntryKind::file)) {
    return;
  }
  FileHandle file;
  const Outcome file_opened = open_source_file(operand.path, FollowLinks::yes, file);
  if (!file_opened.ok()) {
    note(walk, NoteKind::unreadable, operand.path, std::strerror(file_opened.error));
    return;
  }
  const std::size_t last = operand.stored_name.rfind('\\');
  // The Windows check gets the last component of the stored name, the part after its last
  // backslash.
  add_opened_file(walk, file, operand.path, operand.stored_name, FollowLinks::yes,
                  operand.stored_name.substr(last == std::string::npos ? 0 : last + 1));
}

// Removes the files marked in `left_out`, keeping the order of the rest.
void remove_files(std::vector<SourceFile>& files, const std::vector<bool>& left_out) {
  // Compacts in place and keeps the order; `left_out` must have one entry per file. A file is
  // moved only when its slot changes, so nothing is moved onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!left_out[i]) {
      if (kept != i) {
        files[kept] = std::move(files[i]);
      }
      ++kept;
    }
  }
  files.resize(kept);
}

}  // namespace

bool note_is_failure(NoteKind kind) {
  // Relies on the declaration order of NoteKind: every kind declared from unreadable onward counts
  // as a failure.
  return kind >= NoteKind::unreadable;
}

std::string note_message(const TreeNote& note) {
  switch (note.kind) {
    case NoteKind::empty_directory:
      return "not stored: an empty directory";
    case NoteKind::symbolic_link:
      return "not stored: a symbolic link (--follow-links stores what it points to)";
    case NoteKind::fifo:
      return "not stored: a FIFO";
    case NoteKind::device:
      return "not stored: a device";
    case NoteKind::socket:
      return "not stored: a socket";
    case NoteKind::other_kind:
      return "not stored: not a regular file";
    case NoteKind::link_loop:
      return "not stored: a link to a directory it lies in";
    case NoteKind::directory_again:
      return "not stored again: the same directory as " + note.detail;
    case NoteKind::the_archive:
      return "not stored: the archive being written";
    case NoteKind::temporary_file:
      return "not stored: a temporary file left by an interrupted run";
    case NoteKind::windows_device_name:
      return "warning: Windows takes this name as a device: " + note.detail;
    case NoteKind::windows_parent:
      return "warning: Windows takes this name as the parent directory: " + note.detail;
    case NoteKind::windows_colon:
      return "warning: Windows refuses ':' in a name: " + note.detail;
    case NoteKind::unreadable:
      return "cannot read: " + note.detail;
    case NoteKind::size_unknown:
      return "cannot store: its size says 0 bytes but it has more (a file of a system such as "
             "/proc)";
    case NoteKind::backslash_in_name:
      return "cannot store: the name holds a backslash, which extraction takes as a separator";
    case NoteKind::name_too_long:
      return "cannot store: stored name longer than 64 bytes: " + note.detail;
    case NoteKind::same_name:
      return "cannot store: the same stored name as " + note.detail;
    case NoteKind::name_is_a_level:
      return "cannot store: its stored name is a directory level of " + note.detail;
    case NoteKind::file_too_large:
      return "cannot store: " + note.detail +
             " bytes; an archive stores files shorter than 4 GiB (4294967296 bytes)";
    case NoteKind::data_beyond_limit:
      return "does not fit: its data would start at byte " + note.detail +
             "; an archive reaches data that starts below 2 GiB (2147483648)";
  }
  // Reached only for a value outside the listed kinds.
  return "not stored";
}

void gather_tree(const std::vector<Operand>& operands, const TreeOptions& options,
                 SourceTree& tree) {
  // Following links, the directories reached without one are found first,
  // so that wherever a link to one of them comes in the walk, the directory
  // is stored under its own path.
  SourceTree surveyed;
  // The survey's tree is thrown away; only its `walked` map is used, by the store walk below,
  // within this function's lifetime.
  Walk survey{options, surveyed, WalkMode::survey, {}, {}, nullptr};
  if (options.follow_links == FollowLinks::yes) {
    for (const Operand& operand : operands) {
      visit_operand(survey, operand);
    }
  }
  Walk walk{options, tree, WalkMode::store, {}, {}, &survey.walked};
  for (const Operand& operand : operands) {
    visit_operand(walk, operand);
  }
}

TreeNote note_of_layout(const LayoutResult& result, const SourceFile& file) {
  switch (result.outcome) {
    case LayoutOutcome::name_too_long:
      return {NoteKind::name_too_long, file.path, file.stored_name};
    case LayoutOutcome::file_too_long:
      return {NoteKind::file_too_large, file.path, std::to_string(file.size)};
    default:
      // Besides the two kinds above, files_that_do_not_fit gives only file_beyond_limit.
      return {NoteKind::data_beyond_limit, file.path, std::to_string(result.position)};
  }
}

void leave_out_what_does_not_fit(SourceTree& tree, bool align) {
  // Unfit files come in ascending order and take no room, and the directory is sized for all
  // files. The files that remain therefore lay out without failure once the list shrinks.
  const std::vector<LayoutResult> unfit = files_that_do_not_fit(tree.files, align);
  if (unfit.empty()) {
    return;
  }
  std::vector<bool> left_out(tree.files.size(), false);
  for (const LayoutResult& result : unfit) {
    tree.notes.push_back(note_of_layout(result, tree.files[result.file]));
    left_out[result.file] = true;
  }
  remove_files(tree.files, left_out);
}

void leave_out_files_too_large(SourceTree& tree) {
  std::vector<bool> left_out(tree.files.size(), false);
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    const SourceFile& file = tree.files[i];
    // Checks only the length limit, not names or positions.
    if (file.size >= kLengthLimit) {
      tree.notes.push_back({NoteKind::file_too_large, file.path, std::to_string(file.size)});
      left_out[i] = true;
    }
  }
  remove_files(tree.files, left_out);
}

std::uint64_t files_left_out(const SourceTree& tree) {
  std::uint64_t count = 0;
  for (const TreeNote& note : tree.notes) {
    // Only failure notes count, each weighted by its `files` tally; warnings and kinds that are
    // simply not stored add nothing.
    count += note_is_failure(note.kind) ? note.files : 0;
  }
  return count;
}

void check_stored_names(SourceTree& tree) {
  std::vector<SourceFile>& files = tree.files;
  // A stable sort keeps walk order among equal names, so the first file walked under a name is the
  // one kept. Afterwards the files stay in stored-name order.
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    return a.stored_name < b.stored_name;
  });
  const auto by_name = [](const SourceFile& file, const std::string& name) {
    return file.stored_name < name;
  };
  std::vector<bool> left_out(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].stored_name;
    // Each duplicate is compared with the entry just before it, so with three equal names the
    // third is noted against the second's path.
    if (i > 0 && files[i - 1].stored_name == name) {
      tree.notes.push_back({NoteKind::same_name, files[i].path, files[i - 1].path});
      left_out[i] = true;
    }
    // The search starts at 1, so a leading backslash yields no empty level. For "\a\b" the level
    // "\a" is looked up, and a file stored as "\a" is dropped, because extraction needs a
    // directory of that name. A file with several files below it is noted once per such file.
    for (std::size_t slash = name.find('\\', 1); slash != std::string::npos;
         slash = name.find('\\', slash + 1)) {
      const std::string level = name.substr(0, slash);
      // The binary search is valid because the files are sorted by stored name.
      const auto found = std::lower_bound(files.begin(), files.end(), level, by_name);
      if (found != files.end() && found->stored_name == level) {
        tree.notes.push_back({NoteKind::name_is_a_level, found->path, files[i].path});
        left_out[static_cast<std::size_t>(found - files.begin())] = true;
      }
    }
  }
  remove_files(files, left_out);
}

}  // namespace rozuvi
