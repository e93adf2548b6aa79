// libFuzzer target: every input is an archive, extracted in process by the
// same run_extraction the program calls, inside a fresh sandbox that holds
//
//   archive.krob       the input, byte for byte
//   outside/sentinel   a file the run has no business touching
//   out/               the output root, given as "out/"
//
// The run's working directory is the sandbox, so a path that drops the root
// or climbs out of it lands where the checks below see it. The fuzzer aborts
// when the run
//   - adds, changes or removes anything outside out/ (the archive included);
//   - leaves a file under out/ that is not exactly the data of the last
//     record it reported extracted to that path;
//   - prints anything but the messages that the records and the tree left
//     behind call for, or ends with a status other than 0 or 1;
//   - makes a single allocation larger than the archive plus kAllocationSlack.
// It also judges whether the input looks like a krob archive at all
// (krob::judge_archive), which krob's commands do before they read it: a
// refusal is an outcome like any other, but the verdict must not change when
// the file is cut short anywhere after its directory, for truncation is
// damage and never a sign of a foreign file.
//
// Because the run changes the working directory for a moment, give libFuzzer
// an absolute -artifact_prefix so that crash inputs are not written into a
// sandbox.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "krob/krob.h"
#include "rozuvi/extraction_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

using fuzz_support::data_in_archive;
using fuzz_support::readable_directory;
using fuzz_support::Record;

[[noreturn]] void fail(const std::string& what) {
  fuzz_support::fail("extraction_fuzzer", what);
}

// One item of the sandbox: its kind and, for a regular file, its bytes.
struct Item {
  fs::file_type type;
  std::string bytes;
  bool operator==(const Item&) const = default;
};
using Listing = std::map<std::string, Item>;  // by path relative to the sandbox

Listing list_tree(const fs::path& root) {
  Listing listing;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_type type = entry.symlink_status().type();
    listing[fs::relative(entry.path(), root).generic_string()] = {
        type, type == fs::file_type::regular ? testing_support::read_file(entry.path()) : ""};
  }
  return listing;
}

bool inside_out(const std::string& path) {
  return path.starts_with("out/");
}

// A ".." level between any of the separators '\' and '/' is refused.
bool climbs_out(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = name.find_first_of("\\/", start);
    if (stop == std::string::npos) {
      stop = name.size();
    }
    if (name.compare(start, stop - start, "..") == 0) {
      return true;
    }
    start = stop + 1;
  }
  return false;
}

// The output path of a record, and the file it names.
std::string output_path(const std::string& name) {
  std::string path = "out/" + name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string file_named(const std::string& path) {
  return fs::path(path).lexically_normal().generic_string();
}

// A path as messages print it: a byte below 0x20 and 0x7F as a backslash and
// three octal digits, every other byte as it is.
std::string escaped(const std::string& path) {
  std::string text;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text;
}

Listing outside_out(const Listing& listing) {
  Listing outside;
  for (const auto& [path, item] : listing) {
    if (!inside_out(path)) {
      outside.emplace(path, item);
    }
  }
  return outside;
}

// Given the tree the run left, whether each record had to fail is settled:
// its data lies outside the archive, its name climbs out, or no file exists
// where it points (a path that opened once keeps opening, one that failed
// keeps failing, and nothing here removes files). From that follow the exact
// messages and the contents of every file.
void check_run(std::string_view archive, const Listing& after, const std::string& printed,
               int status) {
  const std::optional<std::vector<Record>> records = readable_directory(archive);
  if (!records) {
    if (status != 1 || printed != "Can't find Internal krob directory.\n Aborting Rozuvi. \n") {
      fail("expected the directory-not-found abort, got status " + std::to_string(status) +
           " and:\n" + printed);
    }
    for (const auto& [path, item] : after) {
      if (inside_out(path)) {
        fail("the run stopped early but left " + path);
      }
    }
    return;
  }

  std::string expected;
  int extracted = 0;
  int failed = 0;
  std::map<std::string, const Record*> last_extracted;  // by file name
  for (const Record& record : *records) {
    const std::string path = output_path(record.name);
    const auto file = after.find(file_named(path));
    const bool written = data_in_archive(record, archive.size()) && !climbs_out(record.name) &&
                         file != after.end() && file->second.type == fs::file_type::regular;
    if (written) {
      ++extracted;
      last_extracted[file->first] = &record;
    } else {
      ++failed;
      expected += "Failed to doride " + escaped(path) + "\n";
    }
  }
  expected += "Rozuvibed " + std::to_string(extracted) + " files.\n";
  if (failed != 0) {
    expected += "Failed to rozuvi " + std::to_string(failed) + " files.\n";
  }
  if (status != 0 || printed != expected) {
    fail("status " + std::to_string(status) + ", printed:\n" + printed + "expected:\n" + expected);
  }

  for (const auto& [path, item] : after) {
    if (!inside_out(path) || item.type == fs::file_type::directory) {
      continue;
    }
    const auto writer = last_extracted.find(path);
    if (item.type != fs::file_type::regular || writer == last_extracted.end()) {
      fail(path + " is left under out/ but no record was extracted to it");
    }
    const Record& record = *writer->second;
    if (item.bytes != archive.substr(record.position, record.length)) {
      fail(path + " does not hold the data of the last record extracted to it");
    }
  }
}

// The verdict on `path`, or nothing when it has no directory.
std::optional<krob::Judgement> judged(const fs::path& path) {
  krob::Archive archive;
  if (!krob::open_archive(path.c_str(), archive).ok()) {
    return std::nullopt;
  }
  const krob::Judgement judgement = krob::judge_archive(archive);
  if (!judgement.result.ok()) {
    fail("an open archive could not be judged");
  }
  return judgement;
}

// The archive's verdict against that of copies of it cut short at the end of
// its directory, half way to the end of the file and one byte short of it.
void check_judgement(const std::string& archive, const fs::path& sandbox) {
  const std::optional<krob::Judgement> whole = judged(sandbox / "archive.krob");
  if (!whole) {
    return;
  }
  // The header stays whole too, wherever the directory is.
  const std::uint64_t directory_end =
      std::max<std::uint64_t>(12, std::uint64_t{fuzz_support::le32(archive, 8)} +
                                      std::uint64_t{fuzz_support::le32(archive, 4)} * 72);
  const fs::path cut_path = sandbox / "cut.krob";
  for (const std::uint64_t size :
       {directory_end, (directory_end + archive.size()) / 2, std::uint64_t{archive.size()} - 1}) {
    if (size < directory_end || size >= archive.size()) {
      continue;
    }
    testing_support::write_file(cut_path, archive.substr(0, size));
    const std::optional<krob::Judgement> cut = judged(cut_path);
    if (!cut || cut->verdict != whole->verdict || cut->offending != whole->offending) {
      fail("judged otherwise when cut short to " + std::to_string(size) +
           " bytes, after its directory");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::install_allocation_hooks("extraction_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  testing_support::Sandbox sandbox;
  testing_support::write_file(sandbox.root / "archive.krob", archive);
  testing_support::write_file(sandbox.root / "outside" / "sentinel", "sentinel");
  fs::create_directory(sandbox.root / "out");
  const Listing before = list_tree(sandbox.root);

  // Messages go to an unnamed file with a fixed buffer, so that printing
  // allocates nothing that grows with the output.
  static char message_buffer[4096];
  std::FILE* messages = std::tmpfile();
  if (!messages || std::setvbuf(messages, message_buffer, _IOFBF, sizeof message_buffer) != 0) {
    fail("cannot open the message file");
  }
  const fs::path working_directory = fs::current_path();
  fs::current_path(sandbox.root);
  const char* const args[] = {"archive.krob", "out/"};
  fuzz_support::largest_allocation = 0;
  fuzz_support::watching = true;
  const int status = rozuvi::run_extraction(args, messages);
  fuzz_support::watching = false;
  fs::current_path(working_directory);

  const std::string printed = testing_support::read_stream(messages);
  std::fclose(messages);

  fuzz_support::check_allocations("extraction_fuzzer", size);
  const Listing after = list_tree(sandbox.root);
  if (outside_out(before) != outside_out(after)) {
    fail("something outside out/ was added, changed or removed");
  }
  check_run(archive, after, printed, status);
  check_judgement(archive, sandbox.root);
  return 0;
}
