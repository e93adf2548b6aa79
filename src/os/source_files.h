// What `krob create` needs of the system beyond the platform seam: walking a
// tree through open directories without following links, opening the file
// that was listed and no other, writing the archive so that a killed run
// leaves nothing behind, and the standard input an archive may be read from.
//
// Every function that can fail says so as an Outcome: the errno of the call
// that failed, taken right where it failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/outcome.h"
#include "os/platform.h"

namespace rozuvi {

enum class FollowLinks { no, yes };

// An open descriptor, closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
};

// A directory of the tree being packed, open so that what lies in it is
// reached through it and not by its path again. `path` names it in messages
// (and, where the platform has no descriptors for directories, reaches it).
struct SourceDirectory {
  Descriptor handle;
  std::string path;
};

enum class SourceKind { regular, directory, link, fifo, device, socket, other };

struct SourceEntry {
  std::string name;
  SourceKind kind = SourceKind::other;  // of the entry itself, a link not followed
};

// Opens `path` as a directory, a link at its end followed or not.
Outcome open_source_directory(const std::string& path, FollowLinks follow, SourceDirectory& dir,
                              FileIdentity& identity);

// Opens the directory `name` inside `parent`, a link followed or not.
Outcome open_source_directory_at(const SourceDirectory& parent, const std::string& name,
                                 FollowLinks follow, SourceDirectory& dir, FileIdentity& identity);

// The entries of `dir` other than "." and "..", in no particular order.
Outcome list_source_directory(const SourceDirectory& dir, std::vector<SourceEntry>& entries);

// The kind of what `name` inside `parent` leads to, a link followed.
Outcome followed_kind_at(const SourceDirectory& parent, const std::string& name, SourceKind& kind);

// Opens the file `name` inside `parent` for reading, a link followed or not.
// A FIFO or device put there does not block the open.
Outcome open_source_file_at(const SourceDirectory& parent, const std::string& name,
                            FollowLinks follow, FileHandle& file);

// Opens the file at `path` for reading, as open_source_file_at does.
Outcome open_source_file(const std::string& path, FollowLinks follow, FileHandle& file);

// The archive being written: a file with no name yet where the system has
// them (nothing is left behind when the run is killed), else a named
// temporary, `.krob-` and 16 hex digits, in the archive's directory.
struct ArchiveOutput {
  FileHandle file;
  std::string directory;  // where the archive goes, "." for a bare name
  std::string temporary;  // the named temporary, or empty
};

// What stands under ARCHIVE: its permission bits, owner and group pass to
// the new archive.
struct ArchiveReplaced {
  bool exists = false;
  SourceKind kind = SourceKind::other;
  FileIdentity identity;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// Looks at what stands under `path` without following a link. Not finding
// anything (ENOENT) is no failure: `exists` is then false.
Outcome examine_archive(const std::string& path, ArchiveReplaced& replaced);

// Creates the new archive's file for `archive_path`, with the bits, owner
// and group of `replaced` where it exists (the owner and group where this
// process may set them).
Outcome create_archive_output(const std::string& archive_path, const ArchiveReplaced& replaced,
                              ArchiveOutput& output);

// Gives the complete, flushed output the name `archive_path` in one step,
// replacing what stood there (a link itself, not what it leads to), and
// closes it.
Outcome publish_archive_output(ArchiveOutput& output, const std::string& archive_path);

// Closes the output and removes its named temporary, if any.
void discard_archive_output(ArchiveOutput& output);

// Standard input, when it is a regular file, as a stream of its own that can
// be read at any position; `file` stays empty for anything else.
Outcome standard_input_if_regular(FileHandle& file);

// Where temporary files go: $TMPDIR, or /tmp (on Windows the system's
// temporary directory).
std::string temporary_directory();

// A new file in `directory`, open for reading and writing, that no name
// reaches and that goes when it is closed: one with no name where the file
// system makes them (O_TMPFILE), else a private named temporary (`.krob-`
// and 16 hex digits, mode 0600, created exclusively) removed at once.
Outcome create_scratch_file(const std::string& directory, FileHandle& file);

// Reads up to `size` bytes of standard input, as one read of the system's
// asks no more of a pipe than that; `got` is 0 at its end.
Outcome read_standard_input(void* into, std::size_t size, std::size_t& got);

}  // namespace rozuvi
