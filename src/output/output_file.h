// Opening an entry's output file, creating missing directory levels on
// demand, and closing it so that a file that did not get all its data is
// removed rather than left partial. A new name gets its file directly; a
// file that is there already is replaced whole, through a temporary file
// beside it that takes the name only once its data is complete, so that it
// keeps its contents on every failure and other links to it keep theirs.
#pragma once

#include <string>

#include "os/platform.h"

namespace rozuvi {

struct OutputFile {
  FileHandle stream;
  // Where the data goes when a file is replaced: a name in the same directory
  // made of a dot, the program's name and a random part. Empty when the file
  // was created under its own name.
  std::string temporary;
};

// Names tried for a temporary before giving up: each is taken only by a file
// that appeared under that very random name meanwhile.
inline constexpr int kTemporaryAttempts = 16;

// `path` with its last component replaced by a fresh temporary name. The
// leading dot and the program's name tell a temporary left by a killed run
// from the archive's files; 64 random bits keep it from meeting a stored name.
std::string temporary_path(const std::string& path);

// Opens the output file for `path` (in native form). A new name is created
// exclusively. What stands under a name already is replaced when it is a file
// this process may write or a symbolic link (see examine_replaced), unless it
// is `kept` (the archive, reached by any name or link). When that fails, asks
// for every directory level the path names, shortest prefix first, ignoring
// each answer, and tries once more. Nothing is remembered between calls, so
// the common case of existing directories costs a single open.
bool open_output_file(const std::string& path, const FileIdentity& kept, OutputFile& output);

// Opens the output file for `path` as open_output_file does, directory levels
// included, but only as a new file: whatever stands under the name already (a
// file, a link, a directory) is left as it is and gives exists.
NewFile open_new_output_file(const std::string& path, OutputFile& output);

// Closes an output file whose data is complete and, for a replacement, puts
// it in the place of `path`. When either step fails, what was written is
// removed, a replaced file stays as it was, and false is returned with errno
// as the failed step left it.
bool close_output_file(OutputFile& output, const std::string& path);

// Closes an output file that did not get its data and removes it: the new
// file, or the temporary, leaving a replaced file as it was.
void discard_output_file(OutputFile& output, const std::string& path);

}  // namespace rozuvi
