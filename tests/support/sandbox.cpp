/*
 * Creates and removes per-test directories and gives helpers to lay out files, read back streams
 * and files, and capture a whole directory tree as a map for comparison.
 */
#include "sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

Sandbox::Sandbox(const fs::path& parent) {
  std::string pattern = (parent / "rozuvi-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of `pattern` in place, so `root` takes the generated name.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create sandbox");
  }
  root = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // Owner rights are put back on the root first, so that a test that took them away does not stop
  // remove_all; errors are ignored because a destructor must not throw.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root, ignored);
}

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_stream(std::FILE* file) {
  std::string bytes;
  // The writer leaves the position at the end, so reading starts only after a rewind.
  std::rewind(file);
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.append(chunk, got);
  }
  return bytes;
}

std::string printed_text(std::FILE* messages, const fs::path& sandbox) {
  std::string printed = read_stream(messages);
  std::fclose(messages);
  const std::string prefix = sandbox.string();
  for (std::size_t at; (at = printed.find(prefix)) != std::string::npos;) {
    printed.replace(at, prefix.size(), "SANDBOX");
  }
  return printed;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Tree snapshot(const fs::path& dir) {
  Tree tree;
  // By default the iterator does not descend into linked directories, so a link is recorded once
  // and not followed.
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    // Lexically: fs::relative would resolve a link to its target's name.
    const std::string name = item.path().lexically_relative(dir).generic_string();
    // Tested before is_directory, which follows the link and would report its target.
    if (item.is_symlink()) {
      tree[name] = "<link>";
    } else if (item.is_directory()) {
      tree[name] = kDirectory;
    } else {
      tree[name] = read_file(item.path());
    }
  }
  return tree;
}

}  // namespace testing_support
