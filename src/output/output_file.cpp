#include "output/output_file.h"

namespace rozuvi {

OpenedOutput open_output_file(const std::string& path, FileHandle& file) {
  const OpenedOutput first = open_for_writing(path.c_str(), file);
  if (first != OpenedOutput::failed) {
    return first;
  }
  // The last component is the file itself and is never made a directory.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_directory_separator(path[i])) {
      make_directory(path.substr(0, i).c_str());
    }
  }
  return open_for_writing(path.c_str(), file);
}

bool close_output_file(FileHandle file, const std::string& path, std::uint64_t length,
                       bool existed) {
  const bool cut = !existed || set_file_length(file.get(), length);
  const bool closed = std::fclose(file.release()) == 0;
  if (cut && closed) {
    return true;
  }
  remove_file(path.c_str());
  return false;
}

void discard_output_file(FileHandle file, const std::string& path) {
  file.reset();
  remove_file(path.c_str());
}

}  // namespace rozuvi
