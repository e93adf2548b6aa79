// The files `krob create` stores: every regular file below each directory it
// is given, under the stored name extraction turns back into the same
// relative path, and a note for everything it cannot or will not store.
#pragma once

#include <string>
#include <vector>

#include "format/archive_writer.h"
#include "os/platform.h"

namespace rozuvi {

enum class NoteKind {
  // Not stored; the archive is made all the same.
  empty_directory,
  symbolic_link,
  fifo,
  device,
  socket,
  other_kind,
  link_loop,    // a followed link to a directory above it
  the_archive,  // the archive being replaced, found inside the tree
  // Stored, but Windows would not give the name back.
  windows_device_name,
  windows_parent,
  windows_colon,
  // Cannot be stored: no archive is made.
  unreadable,         // detail: the system's reason
  backslash_in_name,  // extraction would split the name at the backslash
  name_too_long,      // detail: the stored name
  same_name,          // detail: the other file's path
  name_is_a_level,    // detail: the path of the file whose directory level it is
};

struct TreeNote {
  NoteKind kind;
  std::string path;    // the file or directory, as reached from the directory given
  std::string detail;  // see NoteKind
};

// True for the notes that stop the archive from being made.
bool note_is_failure(NoteKind kind);

struct SourceTree {
  std::vector<SourceFile> files;  // sorted by stored name once check_stored_names ran
  std::vector<TreeNote> notes;
};

struct TreeOptions {
  bool follow_links = false;
  bool has_archive = false;  // an archive is there already, to be replaced
  FileIdentity archive;      // ... and this is its identity
};

// Adds the files below `dir` (which must be a directory) to `tree`, each
// stored as a backslash and its path relative to `dir`, with backslashes
// between levels. Each directory's entries are visited in name order, so the
// notes come out in the same order on every run. Every file is opened once
// here, so that one that cannot be read is known before anything is written.
void gather_tree(const std::string& dir, const TreeOptions& options, SourceTree& tree);

// Sorts the files by stored name (byte order) and notes names that would not
// come back as two files: the same name twice (from two directories given),
// or a file's name that is a directory level of another file's.
void check_stored_names(SourceTree& tree);

}  // namespace rozuvi
