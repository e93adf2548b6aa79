#include "output/output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace rozuvi {

std::string temporary_path(const std::string& path) {
  // One generator per thread: entries are opened on several workers at once.
  static thread_local std::mt19937_64 random = [] {
    std::random_device device;
    return std::mt19937_64(std::uint64_t{device()} << 32 | device());
  }();
  char name[32];
  std::snprintf(name, sizeof name, ".rozuvi-%016llx", static_cast<unsigned long long>(random()));
  return path.substr(0, file_name_start(path)) + name;
}

namespace {

bool replace_existing(const std::string& path, const FileIdentity& kept, OutputFile& output) {
  ReplacedFile replaced;
  if (!examine_replaced(path.c_str(), &replaced) ||
      (replaced.has_identity && replaced.identity == kept)) {
    return false;
  }
  NewFile created = NewFile::exists;
  for (int attempt = 0; attempt < kTemporaryAttempts && created == NewFile::exists; ++attempt) {
    output.temporary = temporary_path(path);
    created = create_replacement(output.temporary.c_str(), replaced, output.stream);
  }
  if (created == NewFile::created) {
    return true;
  }
  output.temporary.clear();
  return false;
}

bool open_once(const std::string& path, const FileIdentity& kept, OutputFile& output) {
  output.temporary.clear();
  switch (create_new_file(path.c_str(), output.stream)) {
    case NewFile::created:
      return true;
    case NewFile::exists:
      return replace_existing(path, kept, output);
    case NewFile::failed:
      break;
  }
  return false;
}

// Asks for every directory level `path` names, shortest prefix first. The
// last component is the file itself and is never made a directory.
void make_levels(const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_directory_separator(path[i])) {
      make_directory(path.substr(0, i).c_str());
    }
  }
}

}  // namespace

bool open_output_file(const std::string& path, const FileIdentity& kept, OutputFile& output) {
  if (open_once(path, kept, output)) {
    return true;
  }
  make_levels(path);
  return open_once(path, kept, output);
}

NewFile open_new_output_file(const std::string& path, OutputFile& output) {
  output.temporary.clear();
  NewFile created = create_new_file(path.c_str(), output.stream);
  if (created == NewFile::failed) {
    make_levels(path);
    created = create_new_file(path.c_str(), output.stream);
  }
  return created;
}

bool close_output_file(OutputFile& output, const std::string& path) {
  const bool closed = std::fclose(output.stream.release()) == 0;
  if (closed &&
      (output.temporary.empty() || replace_with(output.temporary.c_str(), path.c_str()))) {
    return true;
  }
  const int error = errno;  // the reason, which the removal must not overwrite
  remove_file(output.temporary.empty() ? path.c_str() : output.temporary.c_str());
  errno = error;
  return false;
}

void discard_output_file(OutputFile& output, const std::string& path) {
  output.stream.reset();
  remove_file(output.temporary.empty() ? path.c_str() : output.temporary.c_str());
}

}  // namespace rozuvi
