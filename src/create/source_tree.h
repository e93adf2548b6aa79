// The files `krob create` stores: each file it is given and every regular
// file below each directory it is given, under the stored name extraction
// turns back into the same relative path, and a note for everything it
// cannot or will not store. Directories are walked through open descriptors
// and links are not followed unless asked, so that whoever owns the tree
// cannot lead the walk out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "create/archive_writer.h"
#include "os/platform.h"
#include "os/source_files.h"

namespace rozuvi {

enum class NoteKind {
  // Not stored; the archive is made all the same.
  empty_directory,
  symbolic_link,
  fifo,
  device,
  socket,
  other_kind,
  link_loop,        // a followed link to a directory above it
  directory_again,  // a directory reached once more through a link; detail: where it was stored
  the_archive,      // the archive being replaced, found inside the tree
  temporary_file,   // a temporary file of this program or rozuvi, left by a killed run
  // Stored, but Windows would not give the name back.
  windows_device_name,
  windows_parent,
  windows_colon,
  // Cannot be stored: left out, or with --strict no archive is made.
  unreadable,         // detail: the system's reason
  size_unknown,       // its size says 0 but it has bytes (a file of /proc)
  backslash_in_name,  // extraction would split the name at the backslash
  name_too_long,      // detail: the stored name
  same_name,          // detail: the other file's path
  name_is_a_level,    // detail: the path of the file whose directory level it is
  file_too_large,     // 4 GiB or more; detail: its size in bytes
  data_beyond_limit,  // detail: the byte where its data would start, 2^31 or later
};

struct TreeNote {
  NoteKind kind;
  std::string path;    // the file or directory, as reached from the directory given
  std::string detail;  // see NoteKind
  // For a failure, the files it leaves out: one, or for a directory the
  // files below it as far as they can be listed (a directory that cannot be
  // listed counts as one).
  std::uint64_t files = 1;
};

// True for the notes of files that cannot be stored.
bool note_is_failure(NoteKind kind);

// What is said of the note after its path, as `krob create` words it:
// "not stored: a FIFO", "cannot read: Permission denied".
std::string note_message(const TreeNote& note);

struct SourceTree {
  std::vector<SourceFile> files;  // sorted by stored name once check_stored_names ran
  std::vector<TreeNote> notes;
};

enum class EntryKind { file, directory };

struct TreeOptions {
  FollowLinks follow_links = FollowLinks::no;
  bool has_archive = false;  // an archive is there already, to be replaced
  FileIdentity archive;      // ... and this is its identity
  // True for a stored name that is to be left out, silently.
  std::function<bool(std::string_view stored_name, EntryKind kind)> excluded;
};

// One path to pack: a file stored as `stored_name`, or a directory whose
// files are stored below `stored_name` (at the root when it is empty).
struct Operand {
  std::string path;
  std::string stored_name;
};

// Adds the files of each operand to `tree`. Below a directory, a file is
// stored as the directory's stored name, a backslash and its path relative
// to the directory, with backslashes between levels. Each directory's
// entries are visited in name order, so the notes come out in the same order
// on every run, and with --follow-links each directory once. Every file is
// opened here, so that one that cannot be read is known before anything is
// written, and its identity kept for the copy.
void gather_tree(const std::vector<Operand>& operands, const TreeOptions& options,
                 SourceTree& tree);

// Sorts the files by stored name (byte order), notes names that would not
// come back as two files, and leaves the second file out: the same name
// twice (from two paths given), or a file's name that is a directory level
// of another file's (the first is left out).
void check_stored_names(SourceTree& tree);

// The note for a file that `result` (name_too_long, file_too_long or
// file_beyond_limit) says the format cannot hold.
TreeNote note_of_layout(const LayoutResult& result, const SourceFile& file);

// Leaves out of the files, in their order, each one the format cannot hold
// (see files_that_do_not_fit), with a note for each: with every file checked
// and named so, the rest always lays out. Run after check_stored_names,
// whose order is the layout's.
void leave_out_what_does_not_fit(SourceTree& tree, bool align);

// Leaves out each file of 4 GiB or more, which no record can hold wherever
// its data goes, with a note for each; for files added behind data already
// there, whose positions the caller checks.
void leave_out_files_too_large(SourceTree& tree);

// The files that the failures among the notes leave out.
std::uint64_t files_left_out(const SourceTree& tree);

}  // namespace rozuvi
