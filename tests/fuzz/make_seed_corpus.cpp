// make_seed_corpus DIR
//
// Writes the fuzzer's seed corpus into DIR: small valid archives made by our
// own writer, covering nested names, empty names, entries of length 0, two
// records sharing data, control bytes in names (refused ones, whose
// messages print them, and an extracted one), and the directory placed after
// the data and before it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krob_writer.h"

namespace {

using krob::build_archive;
using krob::DirectoryAt;

struct Seed {
  std::string file;
  std::string bytes;
};

std::vector<Seed> seeds() {
  const std::vector<krob::Entry> nested = {
      {"\\maps\\a.lvl", "alpha"},
      {"\\maps\\deep\\b.lvl", "bravo"},
      {"\\readme.txt", "hello"},
  };
  const std::vector<krob::Entry> odd_names = {
      {"", "root itself"},
      {"\\empty", ""},
      {"plain", "no leading separator"},
      {"\\x/y\\.\\z", "mixed separators and a dot level"},
      {"\\" + std::string(63, 'n'), "a name that fills its field"},
      {"\\empty", "same name again"},
  };
  // Three records over two stretches of data, out of data order.
  std::string shared = krob::header_bytes(krob::kFirstWord, 3, 12);
  shared += krob::record_bytes("\\same", 12 + 3 * 72 + 3, 3);
  shared += krob::record_bytes("\\same", 12 + 3 * 72, 3);
  shared += krob::record_bytes("\\copy\\of\\it", 12 + 3 * 72, 6);
  shared += "AAABBB";
  return {
      {"nested-directory-last", build_archive(nested)},
      {"nested-directory-first", build_archive(nested, DirectoryAt::start)},
      {"odd-names-directory-last", build_archive(odd_names)},
      {"odd-names-directory-first", build_archive(odd_names, DirectoryAt::start)},
      {"shared-data", shared},
      {"no-entries", krob::header_bytes(krob::kFirstWord, 0, 12)},
      {"only-empty-entries", build_archive({{"\\a", ""}, {"\\b\\c", ""}}, DirectoryAt::start)},
      {"control-bytes", build_archive({{"\\..\\a\nRozuvibed 9 files.", "x"},
                                       {"\\\x1b[31m\\..", "y"},
                                       {"\\tab\there\x7f", "z"}})},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpus DIR\n");
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const Seed& seed : seeds()) {
    std::ofstream out(dir / seed.file, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_seed_corpus: cannot write %s\n", (dir / seed.file).c_str());
      return 1;
    }
  }
  return 0;
}
