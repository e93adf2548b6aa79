#include "extract_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extract/extraction_engine.h"
#include "extract/stream_extraction.h"
#include "archive_judgement.h"
#include "command_support.h"
#include "format/name_pattern.h"
#include "spin_lock.h"
#include "os/platform.h"
#include "os/temporary_names.h"
#include "output/name_check.h"
#include "output/output_path.h"

namespace {

using namespace rozuvi;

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

// The output root: DIR in native form and one separator, unless DIR is empty
// (the current directory, with names relative to it) or ends in one already.
std::string output_root(std::string dir) {
  if (!dir.empty() && !is_any_separator(dir.back())) {
    dir += '\\';
  }
  to_native_separators(dir);
  return dir;
}

std::string reason_text(const ExtractionOutcome& outcome) {
  switch (outcome.failure) {
    case FailureKind::system:
      return outcome.error != 0 ? std::strerror(outcome.error) : "failed for a reason not given";
    case FailureKind::refused_name:
      return std::string("refused: ") + rozuvi::name_problem_text(outcome.problem);
    case FailureKind::data_outside:
      return "its data does not lie in the archive";
    case FailureKind::data_unreadable:
      return "its data cannot be read to its end";
    case FailureKind::the_archive:
      return "it is the archive being extracted, which is never replaced";
    case FailureKind::leaves_root:
      return "a symbolic link among its levels leads out of the output directory";
    case FailureKind::none:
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
void note_moved(std::uint32_t entry, std::uint64_t bytes, Tally& tally) {
  const std::lock_guard<krob_cli::SpinLock> held(tally.lock);
  tally.moving[entry] += bytes;
  tally.bytes_moving += bytes;
  draw_tally(tally);
}

// Prints what one entry calls for and counts it. Called in entry order.
void report_entry(const ExtractionJob& job, const std::string& archive_name, std::uint32_t entry,
                  const ExtractionOutcome& outcome, Tally& tally) {
  const DirectoryRecord record = directory_record(*job.directory, entry);
  const std::lock_guard<krob_cli::SpinLock> held(tally.lock);
  if (const auto moved = tally.moving.find(entry); moved != tally.moving.end()) {
    tally.bytes_moving -= moved->second;
    tally.moving.erase(moved);
  }
  switch (outcome.status) {
    case EntryStatus::not_selected:
      return;
    case EntryStatus::extracted:
      ++tally.extracted;
      if (tally.verbosity == Verbosity::verbose) {
        build_output_path(job, record, tally.path);
        krob_cli::clear_progress(tally.line);
        std::printf("%s\n", krob_cli::printable(tally.path).c_str());
      }
      break;
    case EntryStatus::skipped:
      ++tally.skipped;
      break;
    case EntryStatus::failed:
    case EntryStatus::aborted:
      ++tally.failed;
      build_output_path(job, record, tally.path);
      krob_cli::clear_progress(tally.line);
      krob_cli::report_record(archive_name, tally.path, reason_text(outcome));
      break;
  }
  tally.bytes_done += record.data_length;
  if (tally.progress) {
    draw_tally(tally);
  }
}

// Marks the records that are extracted: all of them, or those a pattern
// matches, less those an --exclude pattern matches. Reports each pattern
// that matches none (excluded records count as matched); false when there
// is one.
bool select_entries(const ExtractOptions& options, ExtractionJob& job, Tally& tally) {
  const EntryDirectory& directory = *job.directory;
  job.selected.assign(directory.entry_count, 0);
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
    if (selected && !krob_cli::matches_any(options.excludes, record.stored_name)) {
      job.selected[entry] = 1;
      ++tally.selected;
      tally.bytes_selected += record.data_length;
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

// What the run will write, worked out before it writes: the data of the
// selected entries whose data lies in the archive; the space that takes
// with each file and each directory level made rounded up to whole blocks;
// the files and directories made; and the space of the regular files it
// replaces, which it gives back.
struct PlannedWrite {
  std::uint64_t bytes = 0;
  std::uint64_t space = 0;
  std::uint64_t files = 0;
  std::uint64_t replaced = 0;
};

// Orders directory paths level by level: '/' before any other byte, so
// that a path comes right before the paths below it.
bool before_by_levels(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const int kx = x == '/' ? -1 : static_cast<unsigned char>(x);
    const int ky = y == '/' ? -1 : static_cast<unsigned char>(y);
    return kx < ky;
  });
}

// The number of levels `path` has ("a/b" has 2), and of those it shares
// with `other` from the top.
std::uint64_t levels_of(std::string_view path) {
  return path.empty() ? 0
                      : 1 + static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/'));
}
std::uint64_t shared_levels(std::string_view path, std::string_view other) {
  std::uint64_t shared = 0;
  std::size_t i = 0;
  for (; i < path.size() && i < other.size() && path[i] == other[i]; ++i) {
    shared += path[i] == '/' ? 1 : 0;
  }
  const bool level_ends =
      (i == path.size() || path[i] == '/') && (i == other.size() || other[i] == '/');
  return shared + (i > 0 && level_ends ? 1 : 0);
}

// Works out the plan for `job` on a file system that hands out space in
// blocks of `block` bytes. With `look` set it also looks at what stands
// under each output path: an entry whose name is taken writes nothing with
// --keep-existing and --skip-existing, and otherwise replaces what stands
// there (a regular file with one name gives its space back, counted once
// however many entries name it); a directory level that exists is not made.
// Without it, every level counts as made: a bound from above.
PlannedWrite plan_writes(const ExtractionJob& job, std::uint64_t block, bool look) {
  PlannedWrite plan;
  std::vector<std::pair<FileIdentity, std::uint64_t>> replaced;
  std::vector<std::string> levels;  // the directory part of each path written, below the root
  std::string path;
  for (std::uint32_t entry = 0; entry < job.directory->entry_count; ++entry) {
    const DirectoryRecord record = directory_record(*job.directory, entry);
    if (job.selected[entry] == 0 || !entry_data_in_archive(*job.archive, record)) {
      continue;
    }
    const std::size_t root_end = build_output_path(job, record, path);
    if (look) {
      const PathInfo info = inspect_path(path.c_str(), false);
      const bool taken = info.kind != PathKind::missing && info.kind != PathKind::unknown;
      if (taken && job.policy.existing != ExistingFiles::replace) {
        continue;
      }
      if (info.kind == PathKind::file) {
        replaced.emplace_back(info.identity, info.disk_bytes);
      }
    }
    plan.bytes += record.data_length;
    plan.space += (std::uint64_t{record.data_length} + block - 1) / block * block;
    plan.files += 1;
    std::string level = path.substr(root_end, file_name_start(path) - root_end);
    std::replace_if(level.begin(), level.end(), is_any_separator, '/');
    while (!level.empty() && level.back() == '/') {
      level.pop_back();
    }
    levels.push_back(std::move(level));
  }
  // Each level counted once: in level order a path shares its first levels
  // with the path before it, and makes the rest.
  std::sort(levels.begin(), levels.end(), before_by_levels);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::uint64_t shared = i == 0 ? 0 : shared_levels(levels[i], levels[i - 1]);
    std::uint64_t made = levels_of(levels[i]) - shared;
    if (look && made != 0 &&
        inspect_path((job.root + levels[i]).c_str(), true).kind == PathKind::directory) {
      made = 0;  // there already, and so are the levels above it
    }
    plan.files += made;
    plan.space += made * block;
  }
  const auto before = [](const auto& a, const auto& b) {
    return a.first.volume != b.first.volume ? a.first.volume < b.first.volume
                                            : a.first.index < b.first.index;
  };
  std::sort(replaced.begin(), replaced.end(), before);
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    if (i == 0 || !(replaced[i].first == replaced[i - 1].first)) {
      plan.replaced += replaced[i].second;
    }
  }
  return plan;
}

// The free space of the file system DIR is on, or will be made on: that of
// its nearest level that exists.
Outcome free_space_for(std::string dir, FreeSpace& space) {
  for (;;) {
    const Outcome status = free_space(dir.empty() ? "." : dir.c_str(), space);
    if (status.error != ENOENT || dir.empty()) {
      return status;
    }
    std::string above = dir;
    while (above.size() > 1 && is_any_separator(above.back())) {
      above.pop_back();
    }
    above.resize(file_name_start(above));
    if (above == dir) {
      return status;
    }
    dir = above;
  }
}

// Whether the run may write what it plans to, said before it writes: not
// more than the free space of DIR's file system, and not, through data that
// records share, more than kMostTimesArchive times the archive and more
// than kSharedDataFloor. Reports the figures when it may not. Where the free
// space cannot be had (DIR below a file, a level that cannot be searched),
// that check is left out, and output_directory_usable says what is wrong.
bool within_bounds(const ExtractOptions& options, const ExtractionJob& job) {
  FreeSpace free;
  const Outcome measured = free_space_for(options.dir, free);
  const std::uint64_t archive_bytes = job.archive->size;
  const auto too_much = [&](std::uint64_t bytes) {
    return bytes > kMostTimesArchive * archive_bytes && bytes > kSharedDataFloor;
  };
  const auto beyond_free = [&](const PlannedWrite& plan) {
    return measured.ok() &&
           (plan.space > free.bytes + plan.replaced ||
            (free.files != FreeSpace::kUnknownFileCount && plan.files > free.files));
  };
  PlannedWrite plan = plan_writes(job, free.block, false);
  if (too_much(plan.bytes) || beyond_free(plan)) {
    // Only now is it worth looking at what each entry would meet.
    plan = plan_writes(job, free.block, true);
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
  if (measured.ok() && plan.space > free.bytes + plan.replaced) {
    krob_cli::report_record(
        options.archive_name, options.dir,
        "extraction would take " + std::to_string(plan.space) + " bytes (its " +
            std::to_string(plan.bytes) +
            " bytes of data in whole blocks, and the directories it makes), more than the " +
            std::to_string(free.bytes + plan.replaced) +
            " bytes free on this directory's file system (counting the files it replaces)" +
            advice);
    return false;
  }
  if (beyond_free(plan)) {
    krob_cli::report_record(options.archive_name, options.dir,
                            "extraction would make " + std::to_string(plan.files) +
                                " files and directories, more than the " +
                                std::to_string(free.files) +
                                " this directory's file system can still hold" + advice);
    return false;
  }
  return true;
}

// Makes DIR when missing and checks that files can be made in it, once,
// before any entry: a DIR that cannot serve is one problem, not one per entry.
bool output_directory_usable(const ExtractOptions& options) {
  DirectoryHandle directory;
  Outcome status = open_user_directory(options.dir, MakeLevels::yes, directory);
  if (status.ok()) {
    status = directory_writable(directory);
  }
  if (!status.ok()) {
    krob_cli::report_record(
        options.archive_name, options.dir,
        std::string("cannot extract into this directory: ") + std::strerror(status.error));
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
  options.dir = root_from_archive_name(name);
  if (options.dir.empty() || options.dir == name || is_any_separator(options.dir.back())) {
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
  krob_cli::OpenedArchive archive;
  // A pipe is read up to the end of its directory here, and on as the
  // entries are written (see stream_extraction.h).
  std::string spooled_in;
  if (!krob_cli::open_with_directory(
          options.archive_name, archive,
          options.archive_name == "-" ? krob_cli::directory_only() : RecordFilter(), &spooled_in)) {
    return krob_cli::kExitUnusable;
  }
  if (!krob_cli::judged_usable(options.archive_name, krob::judge_state(archive), options.force,
                               "extracts")) {
    return krob_cli::kExitUnusable;
  }
  ExtractionJob job;
  job.archive = &archive.file;
  job.directory = &archive.directory;
  job.root = output_root(options.dir);
  job.policy.joining = NameJoining::below_directory;
  job.policy.existing = options.keep_existing   ? ExistingFiles::keep
                        : options.skip_existing ? ExistingFiles::skip
                                                : ExistingFiles::replace;
  job.policy.refuse_no_file_names = RefuseNoFileNames::yes;
  job.policy.buffer_failure = BufferFailure::fails_entry;
  job.policy.temporary_prefix = kKrobTemporaryPrefix;
  job.policy.workers = options.jobs != 0 ? options.jobs : processor_count();
  Tally tally;
  tally.verbosity = options.verbosity;
  tally.progress = options.progress == Progress::on ||
                   (options.progress == Progress::automatic &&
                    options.verbosity != Verbosity::quiet && is_terminal(stderr));
  tally.line.style = krob_cli::progress_style_for_stderr();
  const bool all_matched = select_entries(options, job, tally);
  StreamedArchive stream;
  if (!spooled_in.empty()) {
    stream.archive = &archive.file;
    stream.taken = archive.file.size;
    if (!plan_stream(stream, archive.directory, job.selected)) {
      krob_cli::report(options.archive_name, "not enough memory to read standard input");
      return krob_cli::kExitUnusable;
    }
    stream.trouble = [&](StreamTrouble trouble, int error) {
      const std::lock_guard<krob_cli::SpinLock> held(tally.lock);
      krob_cli::clear_progress(tally.line);
      if (trouble == StreamTrouble::cannot_spool) {
        krob_cli::report_spool_failure(options.archive_name, spooled_in, error);
      } else {
        krob_cli::report(options.archive_name,
                         std::string("cannot read standard input: ") + std::strerror(error));
      }
    };
    job.copy_data = [&](std::uint32_t entry, const DirectoryRecord& record, WriteTarget out) {
      CopyProgress moved;
      if (tally.progress) {
        moved = [&tally, entry](std::uint64_t bytes) { note_moved(entry, bytes, tally); };
      }
      return copy_streamed_data(stream, entry, record, out, moved);
    };
  }
  if (tally.progress) {
    job.progress = [&tally](std::uint32_t entry, std::uint64_t bytes) {
      note_moved(entry, bytes, tally);
    };
  }
  if (tally.selected != 0 &&
      ((!options.force && !within_bounds(options, job)) || !output_directory_usable(options))) {
    return krob_cli::kExitUnusable;
  }
  job.report = [&](std::uint32_t entry, const ExtractionOutcome& outcome) {
    report_entry(job, options.archive_name, entry, outcome, tally);
  };
  run_extraction_job(job);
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
