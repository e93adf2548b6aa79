// peek ARCHIVE NAME [OFFSET [COUNT]]: writes COUNT bytes (default: to the
// end) of the file NAME from OFFSET (default 0) to standard output, as the
// file stands once the archive is extracted, without extracting anything:
// lookup by name in the extraction tree, then range reads.
#include <krob/krob.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, const krob::Result& result) {
  std::fprintf(stderr, "peek: %s: %s\n", what, std::strerror(result.error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: peek ARCHIVE NAME [OFFSET [COUNT]]\n");
    return 2;
  }
  std::uint64_t offset = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  std::uint64_t left = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : UINT64_MAX;
  krob::Archive archive;
  krob::Result result = krob::open_archive(argv[1], archive);
  if (!result.ok()) {
    return fail(argv[1], result);
  }
  krob::Tree tree;
  result = krob::build_tree(archive, tree);
  if (!result.ok()) {
    return fail(argv[1], result);
  }
  krob::Record record;
  result = krob::find_file(archive, tree, argv[2], record);
  if (!result.ok()) {
    return fail(argv[2], result);
  }
  unsigned char piece[64 * 1024];
  while (left > 0) {
    const std::size_t wanted = left < sizeof piece ? static_cast<std::size_t>(left) : sizeof piece;
    const krob::Range range = krob::read_range(archive, record, offset, piece, wanted);
    if (!range.result.ok()) {
      return fail(argv[2], range.result);
    }
    if (range.count == 0) {
      break;  // the end of the file
    }
    std::fwrite(piece, 1, range.count, stdout);
    offset += range.count;
    left -= range.count;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
