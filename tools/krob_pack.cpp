// krob_pack [--back-to-back] [--alternate] SOURCE_DIR ARCHIVE
//
// Packs every regular file below SOURCE_DIR into a krob archive, in sorted
// order, each stored as "\" followed by its relative path with backslashes:
// SOURCE_DIR/maps/a.lvl is stored as \maps\a.lvl, so `rozuvi ARCHIVE OUT`
// recreates the tree under OUT. The data comes first and the directory after
// it. File contents are streamed, so entries of any size take little memory.
//
// The data of a file of 64 KiB or more starts at a multiple of 4 KiB, the gap
// before it left zero: its offset in the archive then matches its offset in
// the extracted file page for page, and the kernel copies it whole pages at a
// time, about a third faster than from an unaligned start. Smaller files
// follow each other directly, as every file does with --back-to-back.
//
// With --alternate, consecutive records go to different directories: the
// first file of each directory in turn, then the second of each, and so on
// (the order of an archive that was not packed directory by directory).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "krob_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPositionLimit = 0x80000000u;  // positions are signed 32-bit
constexpr std::uint64_t kAlignFrom = 64 * 1024;
constexpr std::uint64_t kAlignment = 4096;

int fail(const std::string& message) {
  std::fprintf(stderr, "krob_pack: %s\n", message.c_str());
  return 1;
}

// Fails and removes the unfinished archive, so that no valid-looking empty or
// partial archive is left behind.
int fail_removing(const char* archive, const std::string& message) {
  std::error_code ignored;
  fs::remove(archive, ignored);
  return fail(message);
}

std::string stored_name_for(const fs::path& relative) {
  std::string name;
  for (const fs::path& part : relative) {
    name += '\\';
    name += part.string();
  }
  return name;
}

// The files taken one from each directory in turn, each directory's in order.
std::vector<fs::path> alternating(const std::vector<fs::path>& sorted) {
  std::map<fs::path, std::vector<fs::path>> by_directory;
  for (const fs::path& file : sorted) {
    by_directory[file.parent_path()].push_back(file);
  }
  std::vector<fs::path> order;
  for (std::size_t round = 0; order.size() < sorted.size(); ++round) {
    for (const auto& [directory, files] : by_directory) {
      if (round < files.size()) {
        order.push_back(files[round]);
      }
    }
  }
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  bool back_to_back = false;
  bool alternate = false;
  int arg = 1;
  for (; arg < argc && std::string(argv[arg]).starts_with("--"); ++arg) {
    const std::string option = argv[arg];
    if (option == "--back-to-back") {
      back_to_back = true;
    } else if (option == "--alternate") {
      alternate = true;
    } else {
      return fail("unknown option " + option);
    }
  }
  if (argc - arg != 2) {
    return fail("usage: krob_pack [--back-to-back] [--alternate] SOURCE_DIR ARCHIVE");
  }
  argv += arg - 1;  // SOURCE_DIR and ARCHIVE at argv[1] and argv[2]
  const fs::path source = argv[1];
  std::error_code error;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) {
      // Lexically, so that a link is stored under its own name, not its target's.
      files.push_back(it->path().lexically_relative(source));
    }
  }
  if (error) {
    return fail("cannot read " + source.string() + ": " + error.message());
  }
  std::sort(files.begin(), files.end());
  if (alternate) {
    files = alternating(files);
  }

  std::ofstream archive(argv[2], std::ios::binary | std::ios::trunc);
  if (!archive) {
    return fail(std::string("cannot create ") + argv[2]);
  }
  // The header is rewritten once the directory's place is known.
  archive << krob::header_bytes(krob::kFirstWord, 0, 0);
  std::string directory;
  std::uint64_t position = krob::kHeaderSize;
  std::vector<char> chunk(1 << 20);
  for (const fs::path& relative : files) {
    const std::string name = stored_name_for(relative);
    if (name.size() >= krob::kStoredNameSize) {
      return fail_removing(argv[2], "stored name longer than 63 bytes: " + name);
    }
    std::ifstream in(source / relative, std::ios::binary);
    if (!back_to_back && fs::file_size(source / relative, error) >= kAlignFrom && !error) {
      const std::uint64_t gap = (kAlignment - position % kAlignment) % kAlignment;
      archive.write(std::string(gap, '\0').data(), static_cast<std::streamsize>(gap));
      position += gap;
    }
    const std::uint64_t start = position;
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      archive.write(chunk.data(), in.gcount());
      position += static_cast<std::uint64_t>(in.gcount());
    }
    if (!in.eof() || position > kPositionLimit) {
      return fail_removing(argv[2], "cannot pack " + (source / relative).string());
    }
    directory += krob::record_bytes(name, static_cast<std::uint32_t>(start),
                                    static_cast<std::uint32_t>(position - start));
  }
  if (position >= kPositionLimit) {
    return fail_removing(argv[2], "archive data exceeds 2 GiB");
  }
  archive << directory;
  archive.seekp(0);
  archive << krob::header_bytes(krob::kFirstWord, static_cast<std::uint32_t>(files.size()),
                                static_cast<std::uint32_t>(position));
  archive.close();
  if (!archive) {
    return fail_removing(argv[2], std::string("cannot write ") + argv[2]);
  }
  std::printf("packed %zu files into %s\n", files.size(), argv[2]);
  return 0;
}
