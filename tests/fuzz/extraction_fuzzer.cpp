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
//
// Because the run changes the working directory for a moment, give libFuzzer
// an absolute -artifact_prefix so that crash inputs are not written into a
// sandbox.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/extraction_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Room for what the run allocates whatever the archive: paths, the strings of
// one record, stdio's FILE records (the largest, at 472 bytes on glibc).
constexpr std::size_t kAllocationSlack = 4096;

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest_allocation{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (watching.load(std::memory_order_relaxed) &&
      size > largest_allocation.load(std::memory_order_relaxed)) {
    largest_allocation.store(size, std::memory_order_relaxed);
  }
}

void on_free(const volatile void*) {}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "extraction_fuzzer: %s\n", what.c_str());
  std::abort();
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

std::uint32_t le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

struct Record {
  std::string name;
  std::uint32_t position;
  std::uint32_t length;
};

// The directory the run has to work through, or nothing when it has to stop
// with "Can't find Internal krob directory.": a header cut short, a count or
// position that is negative as a signed number, records past the end.
std::optional<std::vector<Record>> readable_directory(std::string_view archive) {
  if (archive.size() < 12) {
    return std::nullopt;
  }
  const std::uint64_t count = le32(archive, 4);
  const std::uint64_t position = le32(archive, 8);
  if (count >= 0x80000000u || position >= 0x80000000u ||
      (count != 0 && position + count * 72 > archive.size())) {
    return std::nullopt;
  }
  std::vector<Record> records;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view raw = archive.substr(position + i * 72, 72);
    const std::string_view name = raw.substr(0, 64);
    records.push_back({std::string(name.substr(0, name.find('\0'))), le32(raw, 64), le32(raw, 68)});
  }
  return records;
}

bool data_in_archive(const Record& record, std::size_t archive_size) {
  return record.position < 0x80000000u &&
         std::uint64_t{record.position} + record.length <= archive_size;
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free)) {
    fail("cannot install the allocation hooks");
  }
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
  largest_allocation = 0;
  watching = true;
  const int status = rozuvi::run_extraction(args, messages);
  watching = false;
  fs::current_path(working_directory);

  std::string printed;
  std::rewind(messages);
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, messages)) > 0;) {
    printed.append(chunk, got);
  }
  std::fclose(messages);

  if (largest_allocation > size + kAllocationSlack) {
    fail("an allocation of " + std::to_string(largest_allocation) + " bytes for an archive of " +
         std::to_string(size));
  }
  const Listing after = list_tree(sandbox.root);
  if (outside_out(before) != outside_out(after)) {
    fail("something outside out/ was added, changed or removed");
  }
  check_run(archive, after, printed, status);
  return 0;
}
