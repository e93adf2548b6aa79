#include "output/output_file.h"

namespace rozuvi {

FileHandle open_output_file(const std::string& path) {
  if (FileHandle file = open_for_writing(path.c_str())) {
    return file;
  }
  // The last component is the file itself and is never made a directory.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_directory_separator(path[i])) {
      make_directory(path.substr(0, i).c_str());
    }
  }
  return open_for_writing(path.c_str());
}

bool write_output_file(FileHandle file, const std::string& path, const void* bytes,
                       std::size_t length) {
  const bool written = write_all(file.get(), bytes, length);
  const bool closed = std::fclose(file.release()) == 0;
  if (written && closed) {
    return true;
  }
  remove_file(path.c_str());
  return false;
}

}  // namespace rozuvi
