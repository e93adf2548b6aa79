#include "test_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_judgement.h"
#include "command_support.h"
#include "format/krob_records.h"
#include "krob/krob.h"
#include "output/name_pattern.h"

namespace {

using krob::NameProblem;

struct Tally {
  std::uint32_t failed = 0;
  std::uint32_t warnings = 0;
};

struct RecordAt {
  const std::string& archive_name;
  std::uint32_t index;
  const krob::Record& record;
};

void problem(const RecordAt& at, const std::string& text) {
  krob_cli::report_record(at.archive_name, at.record.name_view(),
                          "record " + std::to_string(at.index) + ": " + text);
}

void warning(const RecordAt& at, Tally& tally, const std::string& text) {
  problem(at, "warning: " + text);
  ++tally.warnings;
}

bool begins_with_separator(std::string_view name) {
  return !name.empty() && (name.front() == '\\' || name.front() == '/');
}

const char* clash_text(krob::ClashKind kind) {
  switch (kind) {
    case krob::ClashKind::repeats:
      return "repeats the name of record %u; extraction leaves this one";
    case krob::ClashKind::is_level_of:
      return "is a directory level of the name of record %u; one of the two fails on extraction";
    case krob::ClashKind::has_file_as_level:
      return "has a directory level that record %u writes as a file; one of the two fails on "
             "extraction";
    case krob::ClashKind::differs_in_case:
      return "differs from the name of record %u only in case, which is one file on Windows";
  }
  return "";
}

// Names that only Windows refuses fail where krob runs on Windows, and
// with --portable anywhere; elsewhere each is a warning.
#ifdef _WIN32
constexpr bool kWindowsHost = true;
#else
constexpr bool kWindowsHost = false;
#endif

// Checks one record and reports each problem. True when it fails.
bool check_record(const krob::Archive& archive, const std::string& root, krob::ClashNotes& clashes,
                  const RecordAt& at, bool portable, Tally& tally) {
  const std::string_view name = at.record.name_view();
  bool failed = false;
  bool written_on_linux = true;  // reaches the open; otherwise it leaves nothing behind
  const krob::RecordCheck check = krob::check_record(archive, at.record, root);
  for (int i = 0; i < krob::kNameProblemCount; ++i) {
    const auto kind = static_cast<NameProblem>(i);
    if (krob::has_name_problem(check.name_problems, kind)) {
      const bool windows = krob::name_problem_windows_only(kind);
      const std::string text =
          std::string(krob::name_problem_text(kind)) + (windows ? " (Windows only)" : "");
      if (windows && !portable && !kWindowsHost) {
        warning(at, tally, text + "; --portable fails it");
      } else {
        problem(at, text);
        failed = true;
      }
      written_on_linux &=
          windows || kind == NameProblem::empty || kind == NameProblem::names_directory;
    }
  }
  if (root == at.archive_name && at.archive_name != "-" &&
      (name.empty() || begins_with_separator(name))) {
    // No extension: the archive's name is the root, and the archive is a file
    // (standard input has no name rozuvi could be given).
    problem(at,
            "the archive's name has no extension, so the output directory would be the "
            "archive itself");
    failed = true;
  }
  if (!check.data_in_file) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "its data (position %" PRIu32 ", length %" PRIu32
                  ") does not lie in the file (%" PRIu64 " bytes)",
                  at.record.position, at.record.length, krob::archive_size(archive));
    problem(at, text);
    failed = true;
    written_on_linux = false;
  } else if (!check.data_readable) {
    problem(at, check.result.status == krob::Status::out_of_memory
                    ? "not enough memory to read its data"
                    : "its data cannot be read to its end");
    failed = true;
    written_on_linux = false;
  }
  if (!name.empty() && !begins_with_separator(name)) {
    warning(at, tally,
            "does not begin with a separator, so it is joined to the output directory's name "
            "with nothing between");
  }
  if (written_on_linux) {
    const krob::RecordClashes found = krob::note_clashes(clashes, at.record);
    if (!found.result.ok()) {
      warning(at, tally, "not enough memory to compare its name with the others");
    }
    for (std::uint32_t i = 0; i < found.count; ++i) {
      char text[160];
      std::snprintf(text, sizeof text, clash_text(found.clashes[i].kind),
                    static_cast<unsigned>(found.clashes[i].other));
      warning(at, tally, text);
    }
  }
  return failed;
}

// The data of the records checked whose data lies in the file, for what
// extraction writes: data that records share is written once for each.
struct CheckedData {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // non-empty: [start, end)
  std::uint64_t written = 0;
};

void note_data(const krob::Archive& archive, const krob::Record& record, CheckedData& data) {
  if (!krob::data_in_file(archive, record)) {
    return;
  }
  data.written += record.length;
  if (record.length != 0) {
    data.ranges.emplace_back(record.position, std::uint64_t{record.position} + record.length);
  }
}

// How many of the ranges share bytes with another; sorts them. Once sorted
// by start, a range shares when one before it reaches past its start, or the
// next one starts before its end.
std::uint32_t sharing_count(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::uint32_t sharing = 0;
  std::uint64_t reached = 0;  // the furthest end of the ranges before
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const bool after = i + 1 < ranges.size() && ranges[i + 1].first < ranges[i].second;
    sharing += (i > 0 && ranges[i].first < reached) || after ? 1 : 0;
    reached = std::max(reached, ranges[i].second);
  }
  return sharing;
}

struct TestOptions {
  std::string archive_name;
  std::vector<std::string> excludes;
  bool force = false;     // test what does not look like an archive
  bool portable = false;  // fail names that any platform refuses
};

int run_test(const TestOptions& options) {
  const std::string& archive_name = options.archive_name;
  krob::Archive archive;
  // A pipe is read as far as the data of the records checked reaches.
  const auto checked_data = [&options](const unsigned char* bytes) {
    return !rozuvi::matches_any(options.excludes, rozuvi::decode_record(bytes).stored_name);
  };
  if (!krob_cli::open_library_archive(archive_name, archive, checked_data)) {
    return krob_cli::kExitUnusable;
  }
  if (!krob_cli::judged_usable(archive_name, krob::judge_archive(archive), options.force,
                               "tests")) {
    return krob_cli::kExitUnusable;
  }
  // Judged as `rozuvi ARCHIVE` writes: behind the root it takes from the
  // archive's name, that directory being there and empty.
  const std::string root(krob::default_root(archive_name));
  krob::ClashNotes clashes;
  Tally tally;
  CheckedData data;
  std::uint32_t checked = 0;
  for (std::uint32_t index = 0; index < krob::record_count(archive); ++index) {
    const krob::Record record = krob_cli::record_of(archive, index);
    if (rozuvi::matches_any(options.excludes, record.name_view())) {
      continue;
    }
    ++checked;
    if (check_record(archive, root, clashes, {archive_name, index, record}, options.portable,
                     tally)) {
      ++tally.failed;
    }
    note_data(archive, record, data);
  }
  if (const std::uint32_t sharing = sharing_count(data.ranges); sharing != 0) {
    krob_cli::report(archive_name, "warning: the data of " + std::to_string(sharing) + " of " +
                                       std::to_string(checked) +
                                       " records overlap other records' data: extraction would "
                                       "write " +
                                       std::to_string(data.written) + " bytes from an archive of " +
                                       std::to_string(krob::archive_size(archive)) + " bytes");
    ++tally.warnings;
  }
  std::printf("%s: %" PRIu32 " %s, %" PRIu32 " failed, %" PRIu32 " %s\n",
              krob_cli::printable(archive_name).c_str(), checked,
              checked == 1 ? "record" : "records", tally.failed, tally.warnings,
              tally.warnings == 1 ? "warning" : "warnings");
  // So that users know when compacting pays: left by records removed or
  // replaced, and by updates that stopped before they were done.
  if (const std::uint64_t unnamed = krob::unnamed_bytes(archive); unnamed != 0) {
    std::printf("%s: %llu bytes no record names (krob compact removes them)\n",
                krob_cli::printable(archive_name).c_str(),
                static_cast<unsigned long long>(unnamed));
  }
  const int status = tally.failed == 0 ? krob_cli::kExitSuccess : krob_cli::kExitProblems;
  return krob_cli::finish_output(archive_name, status);
}

}  // namespace

void add_test_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<TestOptions>();
  CLI::App* test = app.add_subcommand(
      "test",
      "Check every record without writing: its data can be read, and its name would be "
      "extracted here (and, with --portable, on Linux and on Windows)");
  test->add_flag("--portable", options->portable,
                 "Fail the names that only Windows refuses, as extraction there would (on "
                 "Linux they are warnings by default; on Windows they always fail)");
  krob_cli::add_exclude_option(*test, options->excludes);
  krob_cli::add_force_option(*test, options->force);
  test->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  krob_cli::allow_marker_anywhere(*test);
  test->callback([options, &exit_status] { exit_status = run_test(*options); });
}
