#include "krob/extract_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extract/parallel_run.h"
#include "extract/worker_plan.h"
#include "format/printable_name.h"
#include "krob/command_support.h"
#include "krob/name_pattern.h"
#include "os/platform.h"
#include "output/entry_copy.h"
#include "output/name_check.h"
#include "output/output_file.h"
#include "output/output_path.h"

namespace {

using namespace rozuvi;

enum class Existing { replace, keep, skip };

struct ExtractOptions {
  std::string archive_name;
  std::string dir = ".";
  unsigned jobs = 0;  // 0: one per processor
  bool keep_existing = false;
  bool skip_existing = false;
  bool progress = false;
  std::vector<std::string> patterns;
};

enum class Outcome : std::uint8_t { not_selected, selected, extracted, skipped, failed };

// Why an entry failed, when it did.
enum class Reason : std::uint8_t {
  none,
  system,           // `error` holds the errno of the call that failed
  refused_name,     // `problem` says why
  data_outside,     // the record's data does not lie in the archive
  data_unreadable,  // the archive ended before the data did
  the_archive,      // the output path reaches the archive itself
};

// What became of one entry: written by the worker that runs it, read by the
// report once every entry before it is reported.
struct EntrySlot {
  Outcome outcome = Outcome::not_selected;
  Reason reason = Reason::none;
  NameProblem problem = NameProblem::empty;
  int error = 0;
};

struct Extraction {
  Existing existing = Existing::replace;
  krob_cli::OpenedArchive archive;
  std::string root;  // DIR in native form and a separator behind it
  std::vector<EntrySlot> slots;
  std::vector<std::string> paths;  // one output path per worker, reused from entry to entry
};

// The output root: DIR in native form and one separator, unless DIR is empty
// (the current directory, with names relative to it) or ends in one already.
std::string output_root(std::string dir) {
  if (!dir.empty() && !is_any_separator(dir.back())) {
    dir += '\\';
  }
  to_native_separators(dir);
  return dir;
}

void set_output_path(const std::string& root, std::string_view stored_name, std::string& path) {
  path = root;
  path += without_leading_separators(stored_name);
  to_native_separators(path);
}

// The problem to name for a refused name: the one that refuses it here, so
// a problem of both systems before one of Windows only.
NameProblem refusal(NameProblems problems, bool stays_inside) {
  for (const bool windows : {false, true}) {
    for (int i = 0; i < kNameProblemCount; ++i) {
      const auto problem = static_cast<NameProblem>(i);
      const bool names_no_file =
          problem == NameProblem::empty || problem == NameProblem::names_directory;
      if (has_name_problem(problems, problem) && windows_only(problem) == windows &&
          (stays_inside || !names_no_file)) {
        return problem;
      }
    }
  }
  return NameProblem::parent_level;
}

EntrySlot failure(Reason reason, int error = 0) {
  EntrySlot slot;
  slot.outcome = Outcome::failed;
  slot.reason = reason;
  slot.error = error;
  return slot;
}

// True when what stands at `path` is the archive, by any name or link.
bool is_the_archive(const std::string& path, const FileIdentity& archive) {
  ReplacedFile found;
  return examine_replaced(path.c_str(), &found) && found.has_identity && found.identity == archive;
}

// Opens the entry's output file as --keep-existing and --skip-existing ask.
// Fills `slot` when it cannot be opened.
bool open_entry_file(const Extraction& run, const std::string& path, OutputFile& file,
                     EntrySlot& slot) {
  errno = 0;
  if (run.existing == Existing::replace) {
    if (open_output_file(path, run.archive.file.identity, file)) {
      return true;
    }
    const int error = errno;
    slot = error == EEXIST && is_the_archive(path, run.archive.file.identity)
               ? failure(Reason::the_archive)
               : failure(Reason::system, error);
    return false;
  }
  switch (open_new_output_file(path, file)) {
    case NewFile::created:
      return true;
    case NewFile::exists:
      slot = run.existing == Existing::skip ? EntrySlot{Outcome::skipped}
                                            : failure(Reason::system, EEXIST);
      return false;
    case NewFile::failed:
      break;
  }
  slot = failure(Reason::system, errno);
  return false;
}

// Builds the record's output path in `path` and says whether the entry gets
// as far as opening it: a refused name and data outside the archive are
// refused before anything is opened, so a file already there stays as it
// was. When not, `slot` says why.
bool entry_is_opened(const Extraction& run, const DirectoryRecord& record, std::string& path,
                     EntrySlot& slot) {
  set_output_path(run.root, record.stored_name, path);
  const std::string_view name = without_leading_separators(record.stored_name);
  const NameProblems problems = stored_name_problems(run.root, name);
  const bool stays_inside = stored_name_stays_inside(path, run.root.size());
  if (!stays_inside || has_name_problem(problems, NameProblem::empty) ||
      has_name_problem(problems, NameProblem::names_directory)) {
    slot = failure(Reason::refused_name);
    slot.problem = refusal(problems, stays_inside);
    return false;
  }
  if (!entry_data_in_archive(run.archive.file, record)) {
    slot = failure(Reason::data_outside);
    return false;
  }
  return true;
}

// One entry from start to end, on worker `worker`. It prints nothing: what
// became of it goes to its slot, which report_entry prints.
void extract_entry(Extraction& run, unsigned worker, std::uint32_t entry, Buffer* piece) {
  EntrySlot& slot = run.slots[entry];
  if (slot.outcome != Outcome::selected) {
    return;
  }
  const DirectoryRecord record = directory_record(run.archive.directory, entry);
  std::string& path = run.paths[worker];
  if (!entry_is_opened(run, record, path, slot)) {
    return;
  }
  OutputFile file;
  if (!open_entry_file(run, path, file, slot)) {
    return;
  }
  errno = 0;
  const EntryOutcome outcome = write_entry(run.archive.file, record, file.stream.get(), piece);
  if (outcome != EntryOutcome::written) {
    const int error = errno;
    discard_output_file(file, path);  // a file that was there stays as it was
    switch (outcome) {
      case EntryOutcome::buffer_unavailable:
        slot = failure(Reason::system, ENOMEM);
        return;
      case EntryOutcome::data_missing:
        slot = failure(Reason::data_unreadable);
        return;
      default:
        slot = failure(Reason::system, error);
        return;
    }
  }
  errno = 0;
  if (!close_output_file(file, path)) {
    slot = failure(Reason::system, errno);
    return;
  }
  slot.outcome = Outcome::extracted;
}

std::string reason_text(const EntrySlot& slot) {
  switch (slot.reason) {
    case Reason::system:
      return slot.error != 0 ? std::strerror(slot.error) : "failed for a reason not given";
    case Reason::refused_name:
      return std::string("refused: ") + rozuvi::name_problem_text(slot.problem);
    case Reason::data_outside:
      return "its data does not lie in the archive";
    case Reason::data_unreadable:
      return "its data cannot be read to its end";
    case Reason::the_archive:
      return "it is the archive being extracted, which is never replaced";
    case Reason::none:
      break;
  }
  return "";
}

struct Tally {
  std::uint32_t extracted = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  // For the progress line: selected entries and their bytes, done and all.
  std::uint32_t selected = 0;
  std::uint64_t bytes_selected = 0;
  std::uint64_t bytes_done = 0;
  bool progress = false;
  krob_cli::ProgressLine line;
  std::string path;  // the reporter's own output path
};

// Prints what one entry calls for and counts it. Called in entry order.
void report_entry(Extraction& run, const std::string& archive_name, std::uint32_t entry,
                  Tally& tally) {
  const EntrySlot& slot = run.slots[entry];
  const DirectoryRecord record = directory_record(run.archive.directory, entry);
  switch (slot.outcome) {
    case Outcome::not_selected:
    case Outcome::selected:
      return;
    case Outcome::extracted:
      ++tally.extracted;
      break;
    case Outcome::skipped:
      ++tally.skipped;
      break;
    case Outcome::failed:
      ++tally.failed;
      set_output_path(run.root, record.stored_name, tally.path);
      krob_cli::clear_progress(tally.line);
      krob_cli::report_record(archive_name, tally.path, reason_text(slot));
      break;
  }
  tally.bytes_done += record.data_length;
  if (tally.progress) {
    krob_cli::draw_progress(tally.line, tally.extracted + tally.skipped + tally.failed,
                            tally.selected, "entries", tally.bytes_done, tally.bytes_selected);
  }
}

// Marks the records that are extracted: all of them, or those a pattern
// matches. Reports each pattern that matches none; false when there is one.
bool select_entries(const ExtractOptions& options, Extraction& run, Tally& tally) {
  const EntryDirectory& directory = run.archive.directory;
  run.slots.assign(directory.entry_count, EntrySlot{});
  std::vector<bool> matched(options.patterns.size(), false);
  for (std::uint32_t entry = 0; entry < directory.entry_count; ++entry) {
    const DirectoryRecord record = directory_record(directory, entry);
    bool selected = options.patterns.empty();
    for (std::size_t i = 0; i < options.patterns.size(); ++i) {
      if (krob_cli::pattern_matches(options.patterns[i], record.stored_name)) {
        matched[i] = true;
        selected = true;
      }
    }
    if (selected) {
      run.slots[entry].outcome = Outcome::selected;
      ++tally.selected;
      tally.bytes_selected += record.data_length;
    }
  }
  bool all_matched = true;
  for (std::size_t i = 0; i < options.patterns.size(); ++i) {
    if (!matched[i]) {
      krob_cli::report_record(options.archive_name, options.patterns[i],
                              "no record matches this pattern");
      all_matched = false;
    }
  }
  return all_matched;
}

int run_extract(const ExtractOptions& options) {
  Extraction run;
  if (!krob_cli::open_with_directory(options.archive_name, run.archive)) {
    return krob_cli::kExitUnusable;
  }
  run.existing = options.keep_existing   ? Existing::keep
                 : options.skip_existing ? Existing::skip
                                         : Existing::replace;
  run.root = output_root(options.dir);
  Tally tally;
  tally.progress = options.progress || is_terminal(stderr);
  const bool all_matched = select_entries(options, run, tally);
  // Each worker builds its output paths in a string of its own.
  run.paths.assign(1, std::string());
  std::string planned;
  EntrySlot unused;
  const auto output_path = [&](std::uint32_t entry) -> const std::string* {
    const bool opened =
        run.slots[entry].outcome == Outcome::selected &&
        entry_is_opened(run, directory_record(run.archive.directory, entry), planned, unused);
    return opened ? &planned : nullptr;
  };
  WorkerPlan plan;
  plan_workers(
      options.jobs != 0 ? options.jobs : processor_count(), run.archive.directory, run.root,
      output_path, [&](unsigned count) { run.paths = std::vector<std::string>(count); }, plan);
  EntryJob job;
  job.entry_count = run.archive.directory.entry_count;
  job.run = [&](unsigned worker, std::uint32_t entry) {
    extract_entry(run, worker, entry, worker_piece(plan, worker));
    // Nothing aborts the run: with one worker a copy buffer that cannot be
    // had fails its entry alone, and several workers have theirs already.
    return run.slots[entry].outcome == Outcome::failed ? EntryResult::failed
                                                       : EntryResult::extracted;
  };
  job.report = [&](std::uint32_t entry, EntryResult) {
    report_entry(run, options.archive_name, entry, tally);
  };
  run_entries(job, plan.chains, plan.count);
  std::printf("%s: %" PRIu32 " extracted, %" PRIu32 " skipped, %" PRIu32 " failed\n",
              printable_name(options.archive_name).c_str(), tally.extracted, tally.skipped,
              tally.failed);
  const bool complete = all_matched && tally.failed == 0;
  return krob_cli::finish_output(options.archive_name,
                                 complete ? krob_cli::kExitSuccess : krob_cli::kExitProblems);
}

}  // namespace

void add_extract_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* command = app.add_subcommand(
      "extract", "Write the records of ARCHIVE, or those a PATTERN matches, into files under DIR");
  command->add_option("-C,--directory", options->dir,
                      "Directory to extract into (default: the current one), made if missing");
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
  command->add_flag("--progress", options->progress,
                    "Show entries and bytes done on standard error (the default on a terminal)");
  command->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  command->add_option("PATTERN", options->patterns,
                      "Extract only the records a pattern matches: '*' and '?' within a level, "
                      "'**' across levels, [...] a set; '/' and '\\' both separate levels");
  command->callback([options, &exit_status] { exit_status = run_extract(*options); });
}
