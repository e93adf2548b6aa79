// A fresh directory per test, and helpers to lay out and read back file trees.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

namespace fs = std::filesystem;

// Creates an empty directory under `parent` (by default the system's
// temporary directory, on the disk) and removes it, with everything in it,
// when it goes out of scope.
struct Sandbox {
  explicit Sandbox(const fs::path& parent = fs::temp_directory_path());
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  fs::path root;
};

// A directory on another file system than the temporary directory (RAM),
// where the kernel refuses to copy between files of the two.
inline const fs::path kOtherFileSystem = "/dev/shm";

// True when the two paths lie on the same file system (device).
bool same_file_system(const fs::path& a, const fs::path& b);

void write_file(const fs::path& path, const std::string& bytes);

// Everything `file` holds, read from its start; it stays open.
std::string read_stream(std::FILE* file);

// What an in-process run printed into `messages` (a temporary file, which is
// closed), with every occurrence of the sandbox's path written as "SANDBOX",
// so that runs in different sandboxes can be compared.
std::string printed_text(std::FILE* messages, const fs::path& sandbox);
std::string read_file(const fs::path& path);

// Every file and directory below `dir`, by relative generic path: a file maps
// to its contents, a directory to "<dir>". Links are listed as "<link>".
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& dir);

inline const std::string kDirectory = "<dir>";

}  // namespace testing_support
