// create ARCHIVE PATH...: packs each PATH, a file or a directory, into a new
// ARCHIVE under its last name (a directory's files below it), as `krob
// create` would, through the krob library; says why anything was not stored.
#include <krob/krob.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void tell(void*, const krob::Notice& notice) {
  std::fprintf(stderr, "create: %.*s: %.*s\n", static_cast<int>(notice.path.size()),
               notice.path.data(), static_cast<int>(notice.text.size()), notice.text.data());
}

// `path` without the separators at its end: "dir/maps/" is "dir/maps".
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: create ARCHIVE PATH...\n");
    return 2;
  }
  // Each path and the name it is stored under: "\" and its last level.
  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    paths.push_back(trimmed(argv[i]));
    names.push_back("\\" + paths.back().substr(paths.back().find_last_of('/') + 1));
  }
  std::vector<krob::Source> sources;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    sources.push_back({paths[i], names[i]});
  }
  krob::CreateOptions options;
  options.notice = tell;
  const krob::CreateReport report =
      krob::create_archive(argv[1], sources.data(), sources.size(), options);
  if (!report.result.ok()) {
    std::fprintf(stderr, "create: %s: not written: %s\n", argv[1],
                 std::strerror(report.result.error));
    return 2;
  }
  std::printf("%s: %u files, %llu bytes\n", argv[1], static_cast<unsigned>(report.stored),
              static_cast<unsigned long long>(report.size));
  return report.left_out == 0 ? 0 : 1;
}
