// Extraction through the installed interface, krob/krob.h, as a third party
// calls it.
#include <gtest/gtest.h>
#include <krob/krob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using krob::EntryFate;
using krob::FailureReason;
using testing_support::Sandbox;
using testing_support::Tree;

// Every report and every progress call of one run.
struct Heard {
  std::vector<krob::EntryReport> reports;
  std::map<std::uint32_t, std::uint64_t> progress;
};

void hear_report(void* context, const krob::EntryReport& report) {
  static_cast<Heard*>(context)->reports.push_back(report);
}

void hear_progress(void* context, std::uint32_t record, std::uint64_t bytes) {
  // Several workers may call at once; the tests that count progress run one.
  static_cast<Heard*>(context)->progress[record] += bytes;
}

struct Outcome {
  krob::ExtractionReport report;
  Heard heard;
};

// Writes `archive_bytes` as a.krob in `sandbox`, opens it and extracts it
// under `root` with `options`, hearing every report.
Outcome extract(const Sandbox& sandbox, const std::string& archive_bytes, const fs::path& root,
                krob::ExtractOptions options) {
  const fs::path path = sandbox.root / "a.krob";
  testing_support::write_file(path, archive_bytes);
  krob::Archive archive;
  Outcome run;
  EXPECT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  options.report = hear_report;
  options.progress = hear_progress;
  options.context = &run.heard;
  run.report = krob::extract_archive(archive, root.c_str(), options);
  return run;
}

std::string path_of(std::string_view root, krob::Joining joining, std::string_view name) {
  std::string path(krob::output_path(root, joining, name, nullptr, 0), '\0');
  krob::output_path(root, joining, name, path.data(), path.size() + 1);
  return path;
}

// How a name joins the root: the path output_path gives, and the file the
// extraction writes there.
TEST(LibraryExtractTest, JoinsNamesToTheRoot) {
  struct Case {
    krob::Joining joining;
    const char* root;  // below the sandbox
    const char* name;
    const char* path;  // below the sandbox
  };
  const Case cases[] = {
      {krob::Joining::below_directory, "out", "\\maps\\a.lvl", "out/maps/a.lvl"},
      {krob::Joining::below_directory, "out/", "\\\\a", "out/a"},
      {krob::Joining::below_directory, "out", "b/c", "out/b/c"},
      {krob::Joining::after_root, "out", "\\maps\\a.lvl", "out/maps/a.lvl"},
      {krob::Joining::after_root, "out", "side", "outside"},
      {krob::Joining::after_root, "out/pre-", "x\\y", "out/pre-x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.name);
    Sandbox sandbox;
    const std::string root = (sandbox.root / c.root).string();
    EXPECT_EQ(path_of(root, c.joining, c.name), (sandbox.root / c.path).string());
    krob::ExtractOptions options;
    options.joining = c.joining;
    const Outcome run = extract(sandbox, krob::build_archive({{c.name, "data"}}), root, options);
    ASSERT_TRUE(run.report.result.ok());
    EXPECT_EQ(run.report.extracted, 1u);
    EXPECT_EQ(testing_support::read_file(sandbox.root / c.path), "data");
  }
  // The room given is filled only when it holds the path and its NUL.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(krob::output_path("out", krob::Joining::after_root, "abc", small, sizeof small), 6u);
  EXPECT_EQ(small[0], 'x');
}

// What becomes of a file that stood there, and of one the run itself wrote
// for an earlier record of the same path (always replaced).
TEST(LibraryExtractTest, ReplacesKeepsOrSkipsWhatStood) {
  struct Case {
    krob::Existing existing;
    EntryFate fate;
    int error;
    const char* left;
  };
  const Case cases[] = {
      {krob::Existing::replace, EntryFate::extracted, 0, "new"},
      {krob::Existing::keep, EntryFate::failed, EEXIST, "old"},
      {krob::Existing::skip, EntryFate::skipped, 0, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.existing));
    Sandbox sandbox;
    testing_support::write_file(sandbox.root / "out/f", "old");
    krob::ExtractOptions options;
    options.existing = c.existing;
    const Outcome run =
        extract(sandbox, krob::build_archive({{"\\f", "new"}, {"\\g", "first"}, {"\\g", "second"}}),
                sandbox.root / "out", options);
    ASSERT_TRUE(run.report.result.ok());
    ASSERT_EQ(run.heard.reports.size(), 3u);
    EXPECT_EQ(run.heard.reports[0].fate, c.fate);
    EXPECT_EQ(run.heard.reports[0].error, c.error);
    EXPECT_EQ(testing_support::read_file(sandbox.root / "out/f"), c.left);
    EXPECT_EQ(run.heard.reports[2].fate, EntryFate::extracted);
    EXPECT_EQ(testing_support::read_file(sandbox.root / "out/g"), "second");
    EXPECT_EQ(run.report.skipped, c.existing == krob::Existing::skip ? 1u : 0u);
    EXPECT_EQ(run.report.failed, c.existing == krob::Existing::keep ? 1u : 0u);
  }
}

bool odd_records(void*, const krob::Record& record) {
  return record.index % 2 == 1;
}

// Only the selected records are written and reported, by flags or by a
// callback; flags win when both are given.
TEST(LibraryExtractTest, ExtractsTheSelectionOnly) {
  const std::string bytes =
      krob::build_archive({{"\\a", "0"}, {"\\b", "1"}, {"\\c", "2"}, {"\\d", "3"}});
  const unsigned char flags[] = {1, 0, 0, 1};
  for (const bool by_flags : {true, false}) {
    SCOPED_TRACE(by_flags ? "flags" : "callback");
    Sandbox sandbox;
    krob::ExtractOptions options;
    options.select = odd_records;
    options.selected = by_flags ? flags : nullptr;
    options.selected_count = by_flags ? sizeof flags : 0;
    const Outcome run = extract(sandbox, bytes, sandbox.root / "out", options);
    ASSERT_TRUE(run.report.result.ok());
    const std::vector<std::uint32_t> expected =
        by_flags ? std::vector<std::uint32_t>{0, 3} : std::vector<std::uint32_t>{1, 3};
    std::vector<std::uint32_t> reported;
    for (const krob::EntryReport& report : run.heard.reports) {
      reported.push_back(report.record);
    }
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"),
              (by_flags ? Tree{{"a", "0"}, {"d", "3"}} : Tree{{"b", "1"}, {"d", "3"}}));
  }
}

// Records that fail say why, each in record order and on several workers
// as on one; nothing is made for a refused name or data outside the file.
TEST(LibraryExtractTest, ReportsEachFailureWithItsReason) {
  std::string bytes = krob::build_archive({{"\\ok", "1"},
                                           {"..\\up", "2"},
                                           {"\\dir\\", "3"},
                                           {"\\far", "4"},
                                           {"\\ok\\below", "5"},
                                           {"\\last", "6"}});
  krob::put_le32(bytes, krob::record_offset(bytes, 3) + 68, 4000);  // \far runs past the end
  struct Expected {
    EntryFate fate;
    FailureReason reason;
    int error;
  };
  for (const bool refuse_no_file_names : {true, false}) {
    for (const unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, refusing " +
                   std::to_string(refuse_no_file_names));
      Sandbox sandbox;
      krob::ExtractOptions options;
      options.workers = workers;
      options.refuse_no_file_names = refuse_no_file_names;
      const Outcome run = extract(sandbox, bytes, sandbox.root / "out", options);
      ASSERT_TRUE(run.report.result.ok());
      const Expected expected[] = {
          {EntryFate::extracted, FailureReason::none, 0},
          {EntryFate::failed, FailureReason::refused_name, 0},
          refuse_no_file_names ? Expected{EntryFate::failed, FailureReason::refused_name, 0}
                               : Expected{EntryFate::failed, FailureReason::system, EISDIR},
          {EntryFate::failed, FailureReason::data_outside, 0},
          {EntryFate::failed, FailureReason::system, ENOTDIR},
          {EntryFate::extracted, FailureReason::none, 0},
      };
      ASSERT_EQ(run.heard.reports.size(), std::size(expected));
      for (std::uint32_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.heard.reports[i].record, i);
        EXPECT_EQ(run.heard.reports[i].fate, expected[i].fate);
        EXPECT_EQ(run.heard.reports[i].reason, expected[i].reason);
        EXPECT_EQ(run.heard.reports[i].error, expected[i].error);
      }
      EXPECT_EQ(run.heard.reports[1].problem, krob::NameProblem::parent_level);
      if (refuse_no_file_names) {
        EXPECT_EQ(run.heard.reports[2].problem, krob::NameProblem::names_directory);
      }
      EXPECT_EQ(run.report.extracted, 2u);
      EXPECT_EQ(run.report.failed, 4u);
      // rozuvi's way makes the levels of a name that names a directory.
      Tree expected_tree{{"ok", "1"}, {"last", "6"}};
      if (!refuse_no_file_names) {
        expected_tree["dir"] = testing_support::kDirectory;
      }
      EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"), expected_tree);
      EXPECT_FALSE(fs::exists(sandbox.root / "up"));
    }
  }
}

// A closed archive, and an own temporary prefix that is not a short name,
// are refused before anything is made; a good one is taken.
TEST(LibraryExtractTest, RefusesClosedArchivesBadPrefixesAndSelections) {
  Sandbox sandbox;
  const krob::Archive closed{};
  krob::ExtractOptions options;
  EXPECT_EQ(krob::extract_archive(closed, (sandbox.root / "out").c_str(), options).result.status,
            krob::Status::closed);
  options.temporary_prefix = krob::TemporaryPrefix::own;
  const std::string bytes = krob::build_archive({{"\\a", "x"}});
  for (const char* prefix : {static_cast<const char*>(nullptr), "", "toolongname", "a/b", "t.x"}) {
    options.own_prefix = prefix;
    const Outcome run = extract(sandbox, bytes, sandbox.root / "out", options);
    EXPECT_EQ(run.report.result.status, krob::Status::out_of_range);
    EXPECT_EQ(run.report.result.error, EINVAL);
    EXPECT_FALSE(fs::exists(sandbox.root / "out"));
  }
  options.own_prefix = "mine_2";
  // Selection flags are one per record, or the run is refused before
  // anything is read of them or written.
  const unsigned char flags[] = {1, 1};
  options.selected = flags;
  for (const std::size_t count : {std::size_t{0}, std::size_t{2}}) {
    options.selected_count = count;
    const Outcome refused = extract(sandbox, bytes, sandbox.root / "out", options);
    EXPECT_EQ(refused.report.result.status, krob::Status::out_of_range) << count;
    EXPECT_EQ(refused.report.result.error, EINVAL);
    EXPECT_FALSE(fs::exists(sandbox.root / "out"));
  }
  options.selected_count = 1;
  const Outcome run = extract(sandbox, bytes, sandbox.root / "out", options);
  EXPECT_TRUE(run.report.result.ok());
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/a"), "x");
}

// Progress tells every byte of a large record, 16 MiB at a time.
TEST(LibraryExtractTest, ProgressCountsEveryByte) {
  Sandbox sandbox;
  const std::string big((40 << 20) + 5, 'b');
  krob::ExtractOptions options;
  const Outcome run = extract(sandbox, krob::build_archive({{"\\s", "small"}, {"\\big", big}}),
                              sandbox.root / "out", options);
  ASSERT_TRUE(run.report.result.ok());
  ASSERT_EQ(run.heard.progress.count(1), 1u);
  EXPECT_EQ(run.heard.progress.at(1), big.size());
  EXPECT_LE(run.heard.progress.count(0) != 0 ? run.heard.progress.at(0) : 0, 5u);
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/big").size(), big.size());
}

// What plan_extraction counts: data, files and levels, and with a look at
// what stands there, what keep leaves and what replace gives back.
TEST(LibraryExtractTest, PlansWhatItWouldWrite) {
  Sandbox sandbox;
  std::string bytes = krob::build_archive(
      {{"\\a\\b\\one", "12345"}, {"\\a\\two", "123"}, {"\\three", "1"}, {"\\x", ""}});
  krob::put_le32(bytes, krob::record_offset(bytes, 3) + 64, 9000);
  testing_support::write_file(sandbox.root / "a.krob", bytes);
  testing_support::write_file(sandbox.root / "out/three", "old");
  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive((sandbox.root / "a.krob").c_str(), archive).ok());
  krob::ExtractOptions options;
  const std::string root = (sandbox.root / "out").string();
  const krob::ExtractionPlan bound = krob::plan_extraction(archive, root.c_str(), options, false);
  ASSERT_TRUE(bound.result.ok());
  EXPECT_EQ(bound.bytes, 9u);  // \x's data is outside the file
  EXPECT_EQ(bound.files, 5u);  // three files and the levels a, a/b
  EXPECT_EQ(bound.replaced, 0u);
  EXPECT_TRUE(bound.free_known);
  const krob::ExtractionPlan looked = krob::plan_extraction(archive, root.c_str(), options, true);
  EXPECT_EQ(looked.bytes, 9u);
  EXPECT_GT(looked.replaced, 0u);  // out/three gives its space back
  options.existing = krob::Existing::keep;
  const krob::ExtractionPlan kept = krob::plan_extraction(archive, root.c_str(), options, true);
  EXPECT_EQ(kept.bytes, 8u);
  EXPECT_EQ(kept.files, 4u);
  EXPECT_EQ(kept.replaced, 0u);
  // prepare_directory makes the levels, and says why a path cannot serve.
  EXPECT_TRUE(krob::prepare_directory((sandbox.root / "new/deep").c_str()).ok());
  EXPECT_TRUE(fs::is_directory(sandbox.root / "new/deep"));
  const krob::Result under_file = krob::prepare_directory((sandbox.root / "out/three/x").c_str());
  EXPECT_EQ(under_file.status, krob::Status::cannot_open);
  EXPECT_EQ(under_file.error, ENOTDIR);
}

// The name and exclude patterns krob extract selects with.
TEST(LibraryExtractTest, MatchesPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
    bool excludes;
  };
  const Case cases[] = {
      {"maps/*.lvl", "\\maps\\a.lvl", true, true},   {"maps", "\\maps\\deep\\a.lvl", true, true},
      {"*.lvl", "\\maps\\a.lvl", false, true},       {"**/a.lvl", "\\x\\y\\a.lvl", true, true},
      {"m?ps/[ab].lvl", "maps/c.lvl", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(krob::pattern_matches(c.pattern, c.name), c.matches);
    EXPECT_EQ(krob::exclude_matches(c.pattern, c.name), c.excludes);
  }
}

// An archive on a pipe is read up to its directory by the opening, and its
// data as it comes by the streamed extraction, records out of order (data
// that comes before) included. In a child, whose standard input the pipe is.
TEST(LibraryExtractTest, StreamsAnArchiveFromAPipe) {
  Sandbox sandbox;
  // The directory first, then the data; the third record names the data of
  // the first again, which has gone by when its turn comes.
  std::string bytes = krob::build_archive(
      {{"\\a", "first"}, {"\\b\\c", "second"}, {"\\again", "other"}}, krob::DirectoryAt::start);
  krob::put_le32(bytes, krob::record_offset(bytes, 2) + 64,
                 krob::kHeaderSize + 3 * krob::kRecordSize);
  const std::string root = (sandbox.root / "out").string();
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(feed[1]);
    dup2(feed[0], 0);
    krob::Archive archive;
    bool streaming = false;
    if (!krob::open_standard_input_stream(archive, streaming).ok() || !streaming) {
      _exit(3);
    }
    krob::ExtractOptions options;
    options.stream = true;
    const krob::ExtractionReport report = krob::extract_archive(archive, root.c_str(), options);
    _exit(report.result.ok() && report.extracted == 3 ? 0 : 4);
  }
  close(feed[0]);
  EXPECT_EQ(write(feed[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(feed[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"),
            (Tree{{"a", "first"},
                  {"again", "first"},
                  {"b", testing_support::kDirectory},
                  {"b/c", "second"}}));
}

// `stream` belongs to an archive open_standard_input_stream opened as a
// stream, once: on any other archive it is refused before anything is read
// or made. Were it taken, the directory's word would stretch the archive, and
// a record whose data lies past the file's end would be filled from
// whatever the process's standard input holds.
TEST(LibraryExtractTest, RefusesStreamingAnArchiveNotOpenedAsAStream) {
  Sandbox sandbox;
  std::string bytes = krob::build_archive({{"\\a", "first"}, {"\\far", "4"}});
  // \far's data lies wholly past the file's end.
  krob::put_le32(bytes, krob::record_offset(bytes, 1) + 64,
                 static_cast<std::uint32_t>(bytes.size() + 8));
  testing_support::write_file(sandbox.root / "a.krob", bytes);
  const std::string archive_path = (sandbox.root / "a.krob").string();
  const std::string root = (sandbox.root / "out").string();
  const std::string other(200, 'S');  // what standard input holds
  // Standard input holds all it will before the run: the pipe's buffer
  // takes it, and the child is not asked to read it.
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  ASSERT_EQ(write(feed[1], other.data(), other.size()), static_cast<ssize_t>(other.size()));
  close(feed[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(feed[0], 0);
    krob::Archive archive;
    if (!krob::open_archive(archive_path.c_str(), archive).ok()) {
      _exit(3);
    }
    krob::ExtractOptions options;
    options.stream = true;
    const krob::ExtractionReport report = krob::extract_archive(archive, root.c_str(), options);
    _exit(report.result.status == krob::Status::out_of_range && report.result.error == EINVAL ? 0
                                                                                              : 4);
  }
  close(feed[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(sandbox.root / "out/far"));
  EXPECT_FALSE(fs::exists(sandbox.root / "out"));
}

// The stop a front end's handler makes, in a child process so that this one
// can go on extracting: a SIGTERM while a large file is being written in a
// directory the run made removes the file cut short and gives the
// directory its name; nothing hidden is left.
struct StopChild {
  const char* archive = nullptr;
  const char* root = nullptr;
};

extern "C" void stop_and_exit(int) {
  krob::remove_temporaries_on_stop();
  _exit(42);
}

void stop_in_progress(void*, std::uint32_t, std::uint64_t) {
  raise(SIGTERM);
}

TEST(LibraryExtractTest, StopCallRemovesTheRunsTemporaries) {
  Sandbox sandbox;
  const std::string big(40 << 20, 'b');
  testing_support::write_file(
      sandbox.root / "a.krob",
      krob::build_archive({{"\\d\\small", "s"}, {"\\d\\big", big}, {"\\e\\late", "l"}}));
  const std::string archive_path = (sandbox.root / "a.krob").string();
  const std::string root = (sandbox.root / "out").string();
  for (const bool own_prefix : {false, true}) {
    SCOPED_TRACE(own_prefix ? "own prefix" : "krob's prefix");
    fs::remove_all(sandbox.root / "out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct sigaction action {};
      action.sa_handler = stop_and_exit;
      sigaction(SIGTERM, &action, nullptr);
      krob::Archive archive;
      if (!krob::open_archive(archive_path.c_str(), archive).ok()) {
        _exit(3);
      }
      krob::ExtractOptions options;
      options.progress = stop_in_progress;
      if (own_prefix) {
        options.temporary_prefix = krob::TemporaryPrefix::own;
        options.own_prefix = "t";
      }
      krob::extract_archive(archive, root.c_str(), options);
      _exit(4);  // the stop never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    // The small file was whole; the big one was cut short and is gone; the
    // level of the record after it was never begun.
    std::map<std::string, std::size_t> sizes;  // a cut-short file shown by its size
    for (const auto& [name, bytes] : testing_support::snapshot(sandbox.root / "out")) {
      sizes[name] = bytes == testing_support::kDirectory ? 0 : bytes.size();
    }
    EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"d", 0}, {"d/small", 1}}));
  }
}

}  // namespace
