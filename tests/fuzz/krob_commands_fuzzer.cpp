// libFuzzer target: every input is an archive, read in process by krob's
// reading commands, parsed from their command lines as the program parses
// them:
//
//   krob list archive.krob          krob test archive.krob
//   krob list --json archive.krob   krob cat archive.krob NAME...
//
// with NAME the stored names of the first records, given as they are stored
// and as typed ('/' for '\', no leading separator), and a name no record has.
// The working directory is a fresh sandbox holding only the archive;
// standard output and standard error go to unnamed files. The fuzzer aborts
// when a command
//   - adds, changes or removes anything in the sandbox (the archive included);
//   - ends with a status other than 0, 1 or 2, or with 2 while the archive
//     has a directory (or not with 2 while it has none), unless it refused
//     the archive as not looking like one: then list, test and cat must all
//     refuse it before printing anything, and are run again with --force;
//   - lists other than one line per record and a count (one JSON object per
//     record with the stored name in hex), or tests without a summary;
//   - prints with cat other than the data of the records the names stand for;
//   - makes a single allocation larger than the archive plus kAllocationSlack.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/extraction_tree.h"
#include "cat_command.h"
#include "format/archive_reader.h"
#include "fuzz_support.h"
#include "list_command.h"
#include "support/sandbox.h"
#include "test_command.h"

namespace {

namespace fs = std::filesystem;
using fuzz_support::Record;

constexpr const char* kTarget = "krob_commands_fuzzer";

[[noreturn]] void fail(const std::string& what) {
  fuzz_support::fail(kTarget, what);
}

struct Printed {
  int status;
  std::string out;
  std::string err;
};

// Runs krob with `args` as main does, standard output and error caught.
Printed run_krob(const std::vector<std::string>& args, std::size_t archive_size) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (!out || !err) {
    fail("cannot open the output files");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);

  std::vector<const char*> argv{"krob"};
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  int status = 0;
  {
    CLI::App app("krob", "krob");
    app.require_subcommand(1);
    add_list_command(app, status);
    add_test_command(app, status);
    add_cat_command(app, status);
    fuzz_support::largest_allocation = 0;
    fuzz_support::watching = true;
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError&) {
      status = -1;
    }
    fuzz_support::watching = false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  if (status == -1) {
    fail("the command line did not parse");
  }
  fuzz_support::check_allocations(kTarget, archive_size);
  Printed printed{status, testing_support::read_stream(out), testing_support::read_stream(err)};
  std::fclose(out);
  std::fclose(err);
  return printed;
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? testing_support::read_file(entry.path()) : "<other>";
  }
  return tree;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The name as a user types it: '/' for '\', no leading separator.
std::string typed(const std::string& name) {
  const std::string with_slashes = slashed(name);
  return !with_slashes.empty() && with_slashes.front() == '/' ? with_slashes.substr(1)
                                                              : with_slashes;
}

// What `krob cat` prints for `name`: the data of the record whose file
// extraction leaves under that path (the extraction tree, which the mount
// tests hold against real extraction), when it lies in the archive.
std::string cat_expected(const std::string& name, std::string_view archive) {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
  rozuvi::ExtractionTree tree;
  if (!rozuvi::open_archive("archive.krob", file).ok() ||
      !rozuvi::load_directory(file, directory).ok()) {
    fail("the archive cannot be read back");
  }
  rozuvi::build_extraction_tree(file, directory, tree);
  const std::uint32_t node = rozuvi::find_node(tree, name);
  if (node == rozuvi::kNoNode || tree.nodes[node].kind != rozuvi::TreeNodeKind::file) {
    return "";
  }
  const rozuvi::DirectoryRecord record =
      rozuvi::directory_record(directory, tree.nodes[node].record);
  if (!rozuvi::entry_data_in_archive(file, record)) {
    return "";
  }
  return std::string(archive.substr(record.data_position, record.data_length));
}

const std::string kJudged = "krob: archive.krob: does not look like a krob archive: ";

// Whether the command refused the archive as not looking like one: one line
// that says so, nothing else printed, status 2.
bool refused_as_judged(const Printed& printed) {
  return printed.status == 2 && printed.out.empty() && printed.err.starts_with(kJudged) &&
         line_count(printed.err) == 1;
}

void check_commands(std::string_view archive) {
  const auto records = fuzz_support::readable_directory(archive);
  const std::size_t size = archive.size();
  const int unusable = 2;

  // A directory whose records do not look like an archive's is refused by
  // each command alike, before anything is printed, and then read with
  // --force as any other.
  const Printed first = run_krob({"list", "archive.krob"}, size);
  const bool judged = refused_as_judged(first);
  if (judged) {
    if (!records) {
      fail("list judged an archive without a directory");
    }
    if (!refused_as_judged(run_krob({"test", "archive.krob"}, size)) ||
        !refused_as_judged(run_krob({"cat", "archive.krob", "a"}, size))) {
      fail("list refused the archive, and test or cat did not");
    }
  }
  // The arguments with --force behind the command when the archive was judged.
  const auto args = [judged](std::vector<std::string> args) {
    if (judged) {
      args.insert(args.begin() + 1, "--force");
    }
    return args;
  };

  for (const bool json : {false, true}) {
    const Printed list =
        run_krob(args(json ? std::vector<std::string>{"list", "--json", "archive.krob"}
                           : std::vector<std::string>{"list", "archive.krob"}),
                 size);
    if (!records) {
      if (list.status != unusable || !list.out.empty()) {
        fail("list of an archive without a directory: status " + std::to_string(list.status));
      }
      continue;
    }
    if (list.status != 0 || !list.err.empty() ||
        line_count(list.out) != records->size() + (json ? 0 : 1)) {
      fail("list: status " + std::to_string(list.status) + ", printed:\n" + list.out + list.err);
    }
    if (json) {
      std::size_t from = 0;
      for (const Record& record : *records) {
        from = list.out.find("\"name_hex\": \"" + hex_of(record.name) + "\"", from);
        if (from == std::string::npos) {
          fail("list --json lost the name " + hex_of(record.name));
        }
      }
    }
  }

  const Printed test = run_krob(args({"test", "archive.krob"}), size);
  if (!records ? test.status != unusable
               : (test.status != 0 && test.status != 1) ||
                     test.out.find(records->size() == 1 ? " record, " : " records, ") ==
                         std::string::npos) {
    fail("test: status " + std::to_string(test.status) + ", printed:\n" + test.out + test.err);
  }
  if (!records) {
    return;
  }

  // After "--", so that a name beginning with '-' is taken as a name.
  std::vector<std::string> cat_args = args({"cat", "archive.krob", "--"});
  const std::size_t names_from = cat_args.size();
  for (std::size_t i = 0; i < std::min<std::size_t>(records->size(), 4); ++i) {
    cat_args.push_back((*records)[i].name);
    cat_args.push_back(typed((*records)[i].name));
  }
  cat_args.push_back(std::string(65, 'z'));  // longer than any stored name
  std::string expected;
  for (std::size_t i = names_from; i < cat_args.size(); ++i) {
    expected += cat_expected(cat_args[i], archive);
  }
  const Printed cat = run_krob(cat_args, size);
  if (cat.status != 1 || cat.out != expected) {
    fail("cat: status " + std::to_string(cat.status) + ", " + std::to_string(cat.out.size()) +
         " bytes where " + std::to_string(expected.size()) + " were due");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::install_allocation_hooks(kTarget);
  // A fixed buffer for standard output, so that printing allocates nothing
  // that grows with the output.
  static char out_buffer[4096];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  testing_support::Sandbox sandbox;
  testing_support::write_file(sandbox.root / "archive.krob", archive);
  const auto before = tree_of(sandbox.root);
  const fs::path working_directory = fs::current_path();
  fs::current_path(sandbox.root);
  check_commands(archive);
  fs::current_path(working_directory);
  if (tree_of(sandbox.root) != before) {
    fail("a command changed the file system");
  }
  return 0;
}
