// libFuzzer target: every input describes an archive of many records over a
// few names and a few things laid in the output tree before the run; the
// archive is extracted once on one worker and once on several, in two
// sandboxes laid out alike, and the two runs must print the same bytes, end
// with the same status and leave the same sandbox (the output tree and what
// lies outside it). Built with ROZUVI_SCHEDULE_JITTER, the workers yield and
// sleep at random, so that the same input meets many interleavings.
//
// Nothing outside out/ may change, on any worker count.
//
// Input: byte 0 chooses what is laid in out/ (see lay_tree), byte
// 1 the worker count of the second run (2 to 4), then every 3 bytes make one
// record: two bytes choose up to three name components from kComponents and
// the separators between them, the third the data length (0 to 31) and,
// with its top bit, data that lies past the end of the archive.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "rozuvi/extraction_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "differential_fuzzer: %s\n", what.c_str());
  std::abort();
}

// In RAM: the file system does the same there, only faster.
const fs::path kSandboxParent = "/dev/shm";

// Few names, most of them also the names of the things lay_tree puts there.
constexpr const char* kComponents[16] = {"a", "b", "d", "l", "m",  "f", "g",        "h",
                                         ".", "",  "c", "A", "..", "x", "sentinel", "e"};

// The low four bits lay at most one thing that lets two names reach one file
// (most values lay none, so that most runs are truly parallel); each of the
// high four bits lays a plain file or directory where the names lead.
void lay_tree(const fs::path& sandbox, std::uint8_t choice) {
  const fs::path out = sandbox / "out";
  if (choice & 0x10) {
    testing_support::write_file(out / "d" / "a", "old d/a");
  }
  if (choice & 0x20) {
    testing_support::write_file(out / "a", "old a");
  }
  if (choice & 0x40) {
    fs::create_directories(out / "b" / "c");
  }
  if (choice & 0x80) {
    testing_support::write_file(out / "x", "old x");
  }
  switch (choice & 15) {
    case 9:
      fs::create_directory_symlink(sandbox / "outside", out / "m");  // outside, by its full path
      break;
    case 10:
      fs::create_directory_symlink("d", out / "l");  // a directory inside, maybe not there yet
      break;
    case 11:
      fs::create_directory_symlink("../outside", out / "m");  // a directory outside
      break;
    case 12:
      fs::create_symlink("a", out / "f");  // a file inside, maybe not there yet
      break;
    case 13:
      fs::create_symlink("../outside/sentinel", out / "g");  // a file outside
      break;
    case 14:
      fs::create_hard_link(sandbox / "outside" / "sentinel", out / "h");
      break;
    case 15:
      fs::create_directory_symlink(".", out / "e");  // the root under another name
      break;
    default:
      break;
  }
}

std::string archive_from(const std::uint8_t* data, std::size_t size) {
  std::vector<krob::Entry> entries;
  std::vector<std::size_t> cut;  // records whose data is moved past the end
  for (std::size_t at = 2; at + 3 <= size && entries.size() < 256; at += 3) {
    const std::uint8_t first = data[at];
    const std::uint8_t second = data[at + 1];
    const std::uint8_t third = data[at + 2];
    std::string name = kComponents[first & 15];
    const char separator = (second & 0x40) ? '/' : '\\';
    if (second & 0x10) {
      name += separator;
      name += kComponents[first >> 4];
    }
    if (second & 0x20) {
      name += separator;
      name += kComponents[second & 15];
    }
    if (second & 0x80) {
      name.insert(0, 1, '\\');
    }
    const std::size_t index = entries.size();
    std::string bytes = std::to_string(index) + ":";
    bytes.resize(third & 31, static_cast<char>('a' + index % 26));
    entries.push_back({name, bytes});
    if (third & 0x80) {
      cut.push_back(index);
    }
  }
  std::string archive = krob::build_archive(entries);
  for (const std::size_t index : cut) {
    krob::put_le32(archive, krob::record_offset(archive, index) + 64,
                   static_cast<std::uint32_t>(archive.size()));
    krob::put_le32(archive, krob::record_offset(archive, index) + 68, 1);
  }
  return archive;
}

// Every item under the sandbox: its kind, and a file's bytes or a link's target.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative would name a link by what it leads to.
    const std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) {
      // A target by full path names the sandbox, which differs between runs.
      std::string target = fs::read_symlink(entry.path()).string();
      if (target.starts_with(root.string())) {
        target.replace(0, root.string().size(), "SANDBOX");
      }
      items[name] = "link to " + target;
    } else if (entry.is_directory()) {
      items[name] = "directory";
    } else if (entry.is_regular_file()) {
      items[name] = "file " + testing_support::read_file(entry.path());
    } else {
      items[name] = "other";
    }
  }
  return items;
}

struct Outcome {
  std::string printed;
  int status;
  std::map<std::string, std::string> items;
};

Outcome run(const std::string& archive, std::uint8_t tree, unsigned workers) {
  testing_support::Sandbox sandbox(kSandboxParent);
  testing_support::write_file(sandbox.root / "archive.krob", archive);
  testing_support::write_file(sandbox.root / "outside" / "sentinel", "sentinel");
  fs::create_directory(sandbox.root / "out");
  lay_tree(sandbox.root, tree);
  const std::string archive_path = (sandbox.root / "archive.krob").string();
  const std::string root = (sandbox.root / "out").string() + "/";
  const char* const args[] = {archive_path.c_str(), root.c_str()};
  std::FILE* messages = std::tmpfile();
  if (!messages) {
    fail("cannot open the message file");
  }
  Outcome outcome;
  outcome.status = rozuvi::run_extraction(args, messages, workers);
  outcome.printed = testing_support::printed_text(messages, sandbox.root);
  outcome.items = listing(sandbox.root);
  return outcome;
}

std::string describe(const std::map<std::string, std::string>& items) {
  std::string text;
  for (const auto& [name, item] : items) {
    text += "  " + name + ": " + item + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string archive = archive_from(data, size);
  const unsigned workers = 2 + data[1] % 3;
  const Outcome sequential = run(archive, data[0], 1);
  const Outcome parallel = run(archive, data[0], workers);
  // Whatever lies in the tree, nothing outside it changes: links that lead
  // out are not followed, and a link or second name of the sentinel is
  // replaced, not written through.
  const std::map<std::string, std::string> untouched = {{"outside", "directory"},
                                                        {"outside/sentinel", "file sentinel"}};
  for (const Outcome* outcome : {&sequential, &parallel}) {
    std::map<std::string, std::string> outside;
    for (const auto& [name, item] : outcome->items) {
      if (name == "outside" || name.starts_with("outside/")) {
        outside[name] = item;
      }
    }
    if (outside != untouched) {
      fail("outside the output root:\n" + describe(outside));
    }
  }
  if (parallel.printed != sequential.printed) {
    fail("printed on one worker:\n" + sequential.printed + "on " + std::to_string(workers) + ":\n" +
         parallel.printed);
  }
  if (parallel.status != sequential.status) {
    fail("status " + std::to_string(sequential.status) + " on one worker, " +
         std::to_string(parallel.status) + " on several");
  }
  if (parallel.items != sequential.items) {
    fail("tree on one worker:\n" + describe(sequential.items) + "on " + std::to_string(workers) +
         ":\n" + describe(parallel.items));
  }
  return 0;
}
