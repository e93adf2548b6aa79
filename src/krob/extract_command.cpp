#include "extract_command.h"

#include <krob/krob.h>
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive_judgement.h"
#include "command_support.h"
#include "spin_lock.h"

namespace {

enum class Progress { automatic, on, off };
enum class Verbosity { normal, verbose, quiet };  // -v names each file written; -q only problems

struct ExtractOptions {
  std::string archive_name;
  std::string dir;  // the archive's name less its extension unless -C gives one
  bool dir_given = false;
  unsigned jobs = 0;  // 0: one per processor
  bool keep_existing = false;
  bool skip_existing = false;
  bool force = false;  // extract what does not look like an archive
  Progress progress = Progress::automatic;
  Verbosity verbosity = Verbosity::normal;
  std::vector<std::string> patterns;
  std::vector<std::string> excludes;
};

std::string reason_text(const krob::EntryReport& report) {
  switch (report.reason) {
    case krob::FailureReason::system:
      return report.error != 0 ? std::strerror(report.error) : "failed for a reason not given";
    case krob::FailureReason::refused_name:
      return std::string("refused: ") + krob::name_problem_text(report.problem);
    case krob::FailureReason::data_outside:
      return "its data does not lie in the archive";
    case krob::FailureReason::data_unreadable:
      return "its data cannot be read to its end";
    case krob::FailureReason::the_archive:
      return "it is the archive being extracted, which is never replaced";
    case krob::FailureReason::leaves_root:
      return "a symbolic link among its levels leads out of the output directory";
    case krob::FailureReason::none:
      break;
  }
  // An entry whose copy buffer could not be had fails with ENOMEM.
  return report.error != 0 ? std::strerror(report.error) : "";
}

struct Tally {
  const ExtractOptions* options = nullptr;
  const krob::Archive* archive = nullptr;
  std::string spooled_in;  // where the copy of standard input lies, for its trouble
  std::uint32_t extracted = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  // For the progress line: selected entries and their bytes, done and all.
  std::uint32_t selected = 0;
  std::uint64_t bytes_selected = 0;
  std::uint64_t bytes_done = 0;
  bool progress = false;
  Verbosity verbosity = Verbosity::normal;
  krob_cli::ProgressLine line;
  std::string path;  // the reporter's own output path
  // The bytes written so far of entries not yet reported, each and in all.
  // Workers add to them while the reporter reads them: under `lock`, as is
  // everything the progress line shows.
  std::unordered_map<std::uint32_t, std::uint64_t> moving;
  std::uint64_t bytes_moving = 0;
  krob_cli::SpinLock lock;
};

void draw_tally(Tally& tally) {
  krob_cli::draw_progress(tally.line, tally.extracted + tally.skipped + tally.failed,
                          tally.selected, "entries", tally.bytes_done + tally.bytes_moving,
                          tally.bytes_selected);
}

// Bytes of an entry's data just written: progress moves within a file.
void note_moved(void* context, std::uint32_t entry, std::uint64_t bytes) {
  Tally& tally = *static_cast<Tally*>(context);
  const std::lock_guard<krob_cli::SpinLock> held(tally.lock);
  tally.moving[entry] += bytes;
  tally.bytes_moving += bytes;
  draw_tally(tally);
}

// The output path of `record` under DIR, as the extraction forms it.
const std::string& output_path_of(Tally& tally, const krob::Record& record) {
  const std::size_t length = krob::output_path(tally.options->dir, krob::Joining::below_directory,
                                               record.name_view(), nullptr, 0);
  tally.path.assign(length, '\0');
  krob::output_path(tally.options->dir, krob::Joining::below_directory, record.name_view(),
                    tally.path.data(), length + 1);
  return tally.path;
}

// Prints what one entry calls for and counts it. Called in entry order.
void report_entry(void* context, const krob::EntryReport& report) {
  Tally& tally = *static_cast<Tally*>(context);
  const krob::Record record = krob_cli::record_of(*tally.archive, report.record);
  const std::lock_guard<krob_cli::SpinLock> held(tally.lock);
  if (const auto moved = tally.moving.find(report.record); moved != tally.moving.end()) {
    tally.bytes_moving -= moved->second;
    tally.moving.erase(moved);
  }
  switch (report.fate) {
    case krob::EntryFate::extracted:
      ++tally.extracted;
      if (tally.verbosity == Verbosity::verbose) {
        krob_cli::clear_progress(tally.line);
        std::printf("%s\n", krob_cli::printable(output_path_of(tally, record)).c_str());
      }
      break;
    case krob::EntryFate::skipped:
      ++tally.skipped;
      break;
    case krob::EntryFate::failed:
    case krob::EntryFate::aborted:
      ++tally.failed;
      krob_cli::clear_progress(tally.line);
      krob_cli::report_record(tally.options->archive_name, output_path_of(tally, record),
                              reason_text(report));
      break;
  }
  tally.bytes_done += record.length;
  if (tally.progress) {
    draw_tally(tally);
  }
}

// Says once each what went wrong with standard input or its copy.
void report_input_trouble(void* context, krob::InputTrouble trouble, int error) {
  Tally& tally = *static_cast<Tally*>(context);
  const std::lock_guard<krob_cli::SpinLock> held(tally.lock);
  krob_cli::clear_progress(tally.line);
  if (trouble == krob::InputTrouble::cannot_spool) {
    krob_cli::report_spool_failure(tally.options->archive_name, tally.spooled_in, error);
  } else {
    krob_cli::report(tally.options->archive_name,
                     std::string("cannot read standard input: ") + std::strerror(error));
  }
}

// Marks the records that are extracted: all of them, or those a pattern
// matches, less those an --exclude pattern matches. Reports each pattern
// that matches none (excluded records count as matched); false when there
// is one.
bool select_entries(const ExtractOptions& options, const krob::Archive& archive,
                    std::vector<unsigned char>& selected, Tally& tally) {
  const std::uint32_t count = krob::record_count(archive);
  selected.assign(count, 0);
  std::vector<bool> matched(options.patterns.size(), false);
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    const krob::Record record = krob_cli::record_of(archive, entry);
    bool chosen = options.patterns.empty();
    for (std::size_t i = 0; i < options.patterns.size(); ++i) {
      if (krob::pattern_matches(options.patterns[i], record.name_view())) {
        matched[i] = true;
        chosen = true;
      }
    }
    bool excluded = false;
    for (const std::string& exclude : options.excludes) {
      excluded = excluded || krob::exclude_matches(exclude, record.name_view());
    }
    if (chosen && !excluded) {
      selected[entry] = 1;
      ++tally.selected;
      tally.bytes_selected += record.length;
    }
  }
  bool all_matched = true;
  for (std::size_t i = 0; i < options.patterns.size(); ++i) {
    if (!matched[i]) {
      const std::string& pattern = options.patterns[i];
      krob_cli::report_record(options.archive_name, pattern, krob_cli::no_match_message(pattern));
      all_matched = false;
    }
  }
  return all_matched;
}

// Records that share data let a small archive name far more than it holds:
// a run may write up to kMostTimesArchive times the archive's size, or
// kSharedDataFloor, whichever is more.
constexpr std::uint64_t kMostTimesArchive = 100;
constexpr std::uint64_t kSharedDataFloor = std::uint64_t{1} << 30;

// Whether the run may write what it plans to, said before it writes: not
// more than the free space of DIR's file system, and not, through data that
// records share, more than kMostTimesArchive times the archive and more
// than kSharedDataFloor. Reports the figures when it may not. Where the free
// space cannot be had (DIR below a file, a level that cannot be searched),
// that check is left out, and output_directory_usable says what is wrong.
bool within_bounds(const ExtractOptions& options, const krob::Archive& archive,
                   const krob::ExtractOptions& extraction) {
  const std::uint64_t archive_bytes = krob::archive_size(archive);
  const auto too_much = [&](std::uint64_t bytes) {
    return bytes > kMostTimesArchive * archive_bytes && bytes > kSharedDataFloor;
  };
  const auto beyond_free = [&](const krob::ExtractionPlan& plan) {
    return plan.free_known && (plan.space > plan.free_bytes + plan.replaced ||
                               (plan.free_files != krob::ExtractionPlan::kUnknownFiles &&
                                plan.files > plan.free_files));
  };
  krob::ExtractionPlan plan =
      krob::plan_extraction(archive, options.dir.c_str(), extraction, false);
  if (too_much(plan.bytes) || beyond_free(plan)) {
    // Only now is it worth looking at what each entry would meet.
    plan = krob::plan_extraction(archive, options.dir.c_str(), extraction, true);
  }
  if (!plan.result.ok()) {
    krob_cli::report(options.archive_name, "not enough memory to plan the extraction");
    return false;
  }
  const std::string advice = "; --force extracts it anyway";
  if (too_much(plan.bytes)) {
    krob_cli::report(options.archive_name,
                     "extraction would write " + std::to_string(plan.bytes) + " bytes, more than " +
                         std::to_string(kMostTimesArchive) + " times the archive's " +
                         std::to_string(archive_bytes) + " bytes, because its records share data" +
                         advice);
    return false;
  }
  if (plan.free_known && plan.space > plan.free_bytes + plan.replaced) {
    krob_cli::report_record(
        options.archive_name, options.dir,
        "extraction would take " + std::to_string(plan.space) + " bytes (its " +
            std::to_string(plan.bytes) +
            " bytes of data in whole blocks, and the directories it makes), more than the " +
            std::to_string(plan.free_bytes + plan.replaced) +
            " bytes free on this directory's file system (counting the files it replaces)" +
            advice);
    return false;
  }
  if (beyond_free(plan)) {
    krob_cli::report_record(options.archive_name, options.dir,
                            "extraction would make " + std::to_string(plan.files) +
                                " files and directories, more than the " +
                                std::to_string(plan.free_files) +
                                " this directory's file system can still hold" + advice);
    return false;
  }
  return true;
}

// Makes DIR when missing and checks that files can be made in it, once,
// before any entry: a DIR that cannot serve is one problem, not one per entry.
bool output_directory_usable(const ExtractOptions& options) {
  const krob::Result prepared = krob::prepare_directory(options.dir.c_str());
  if (!prepared.ok()) {
    krob_cli::report_record(
        options.archive_name, options.dir,
        std::string("cannot extract into this directory: ") + std::strerror(prepared.error));
    return false;
  }
  return true;
}

// Without -C the files go where rozuvi puts them: under the archive's name
// less its extension, beside it ("dl/levels.krob" gives "dl/levels").
// Standard input has no name to take one from, nor has a name without an
// extension one that is not the archive itself: for those, false, reported.
bool choose_directory(ExtractOptions& options) {
  if (options.dir_given) {
    return true;
  }
  const std::string& name = options.archive_name;
  if (name == "-") {
    krob_cli::report(name,
                     "standard input has no name to take a directory from: give one with -C DIR "
                     "(-C . for the current directory)");
    return false;
  }
  options.dir = std::string(krob::default_root(name));
  const char last = options.dir.empty() ? '\0' : options.dir.back();
  if (options.dir.empty() || options.dir == name || last == '/' || last == '\\') {
    krob_cli::report(name,
                     "its name has no extension to leave out for a directory: give one with -C "
                     "DIR (-C . for the current directory)");
    return false;
  }
  return true;
}

int run_extract(ExtractOptions& options) {
  if (!choose_directory(options)) {
    return krob_cli::kExitUnusable;
  }
  krob::Archive archive;
  Tally tally;
  // A pipe is read up to the end of its directory here, and on as the
  // entries are written (krob::ExtractOptions::stream).
  const bool opened =
      options.archive_name == "-"
          ? krob_cli::open_library_archive(options.archive_name, archive,
                                           krob_cli::directory_only(), &tally.spooled_in)
          : krob_cli::open_library_archive(options.archive_name, archive);
  if (!opened) {
    return krob_cli::kExitUnusable;
  }
  if (!krob_cli::judged_usable(options.archive_name, krob::judge_archive(archive), options.force,
                               "extracts")) {
    return krob_cli::kExitUnusable;
  }
  tally.options = &options;
  tally.archive = &archive;
  tally.verbosity = options.verbosity;
  tally.progress =
      options.progress == Progress::on ||
      (options.progress == Progress::automatic && options.verbosity != Verbosity::quiet &&
       krob_cli::progress_style_for_stderr() == krob_cli::ProgressStyle::redrawn);
  tally.line.style = krob_cli::progress_style_for_stderr();
  std::vector<unsigned char> selected;
  const bool all_matched = select_entries(options, archive, selected, tally);

  krob::ExtractOptions extraction;
  extraction.joining = krob::Joining::below_directory;
  extraction.existing = options.keep_existing   ? krob::Existing::keep
                        : options.skip_existing ? krob::Existing::skip
                                                : krob::Existing::replace;
  extraction.refuse_no_file_names = true;
  extraction.buffer_failure_ends_run = false;
  extraction.temporary_prefix = krob::TemporaryPrefix::krob;
  extraction.workers = options.jobs != 0 ? options.jobs : krob::processor_count();
  extraction.selected = selected.data();
  extraction.selected_count = selected.size();
  extraction.stream = !tally.spooled_in.empty();
  extraction.report = report_entry;
  extraction.progress = tally.progress ? note_moved : nullptr;
  extraction.input_trouble = report_input_trouble;
  extraction.context = &tally;
  if (tally.selected != 0 && ((!options.force && !within_bounds(options, archive, extraction)) ||
                              !output_directory_usable(options))) {
    return krob_cli::kExitUnusable;
  }
  krob::install_stop_handlers();
  const krob::ExtractionReport report =
      krob::extract_archive(archive, options.dir.c_str(), extraction);
  krob::restore_stop_handlers();
  if (!report.result.ok()) {
    krob_cli::report(options.archive_name, "not enough memory to extract it");
    return krob_cli::kExitProblems;
  }
  if (options.verbosity != Verbosity::quiet) {
    std::printf("%s: %" PRIu32 " extracted, %" PRIu32 " skipped, %" PRIu32 " failed\n",
                krob_cli::printable(options.archive_name).c_str(), tally.extracted, tally.skipped,
                tally.failed);
  }
  const bool complete = all_matched && tally.failed == 0;
  return krob_cli::finish_output(options.archive_name,
                                 complete ? krob_cli::kExitSuccess : krob_cli::kExitProblems);
}

}  // namespace

void add_extract_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* command = app.add_subcommand(
      "extract", "Write the records of ARCHIVE, or those a PATTERN matches, into files under DIR");
  CLI::Option* directory = command->add_option(
      "-C,--directory", options->dir,
      "Directory to extract into, made if missing (default: the archive's name without its "
      "extension, beside it: dl/levels.krob gives dl/levels; -C . for the current directory; "
      "required when ARCHIVE is -)");
  command
      ->add_option("-j,--jobs", options->jobs,
                   "Number of workers (default: one per processor); 1 extracts one entry at a "
                   "time")
      ->check(CLI::Range(1u, 256u));
  CLI::Option* keep = command->add_flag(
      "--keep-existing", options->keep_existing,
      "Leave anything already under an entry's name, and count that entry as failed");
  CLI::Option* skip = command->add_flag(
      "--skip-existing", options->skip_existing,
      "Leave anything already under an entry's name, and count that entry as skipped");
  keep->excludes(skip);
  command->add_flag_function(
      "--progress,!--no-progress",
      [options](std::int64_t count) {
        options->progress = count > 0 ? Progress::on : Progress::off;
      },
      "Show entries and bytes done on standard error (the default on a terminal, unless -q); "
      "elsewhere as plain lines");
  CLI::Option* verbose = command->add_flag_callback(
      "-v,--verbose", [options] { options->verbosity = Verbosity::verbose; },
      "Name each file on standard output as it is written, in entry order");
  CLI::Option* quiet = command->add_flag_callback(
      "-q,--quiet", [options] { options->verbosity = Verbosity::quiet; },
      "Print only problems: no summary, and no progress unless --progress");
  verbose->excludes(quiet);
  krob_cli::add_force_option(*command, options->force);
  krob_cli::add_exclude_option(*command, options->excludes);
  command->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  command->add_option("PATTERN", options->patterns,
                      "Extract only the records a pattern matches: '*' and '?' within a level, "
                      "'**' across levels, [...] a set; '/' and '\\' both separate levels");
  krob_cli::allow_marker_anywhere(*command);
  command->callback([options, directory, &exit_status] {
    options->dir_given = directory->count() != 0;
    exit_status = run_extract(*options);
  });
}
