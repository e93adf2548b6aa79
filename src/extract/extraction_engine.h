// The one extraction engine of both programs: which entries are written
// where, on how many workers, and what became of each. The front ends only
// choose the policy (how a name joins the root, what happens to files that
// exist, the workers, the selection) and format the reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/archive_reader.h"
#include "os/temporary_names.h"
#include "output/entry_copy.h"
#include "output/name_check.h"

namespace rozuvi {

// How a stored name joins the output root.
enum class NameJoining {
  after_root,       // the root, then the name with nothing between (rozuvi)
  below_directory,  // the root is a directory path with a separator behind it; the
                    // name follows without its leading separators (krob extract)
};

// What happens to a file that stood under an entry's name before the run.
enum class ExistingFiles { replace, keep, skip };

// Whether a name that names no file (empty, or ending in a separator) is
// refused before anything is made for it, with a reason.
enum class RefuseNoFileNames { no, yes };

// Whether an entry whose copy buffer cannot be had ends the run (rozuvi) or
// fails alone (krob extract).
enum class BufferFailure { ends_run, fails_entry };

struct ExtractionPolicy {
  NameJoining joining = NameJoining::after_root;
  ExistingFiles existing = ExistingFiles::replace;
  RefuseNoFileNames refuse_no_file_names = RefuseNoFileNames::no;
  BufferFailure buffer_failure = BufferFailure::ends_run;
  const char* temporary_prefix = kRozuviTemporaryPrefix;  // names the program that left a temporary
  unsigned workers = 1;  // asked for; capped by the limits (see below)
};

enum class EntryStatus : std::uint8_t { not_selected, extracted, skipped, failed, aborted };

enum class FailureKind : std::uint8_t {
  none,
  refused_name,     // `problem` says why
  data_outside,     // the record's data does not lie in the archive
  data_unreadable,  // the archive ended before the data did
  the_archive,      // the output path reaches the archive itself
  leaves_root,      // a symbolic link among the levels leads out of the output directory
  system,           // `error` holds the errno of the call that failed
};

// What became of one entry.
struct ExtractionOutcome {
  EntryStatus status = EntryStatus::not_selected;
  FailureKind failure = FailureKind::none;
  NameProblem problem = NameProblem::empty;
  int error = 0;
};

struct ExtractionJob {
  const ArchiveFile* archive = nullptr;
  const EntryDirectory* directory = nullptr;
  std::string root;  // in native form
  ExtractionPolicy policy;
  // One flag per entry, or empty for every entry.
  std::vector<std::uint8_t> selected;
  // Called once per selected entry, in entry order, one call at a time, as
  // soon as every entry before it is done; never after an aborted entry.
  std::function<void(std::uint32_t entry, const ExtractionOutcome& outcome)> report;
  // Where entries' data comes from when it is not read from `archive` at the
  // record's position (an archive arriving on a pipe): called for each entry
  // that gets as far as its data, in entry order, so only with one worker.
  // `archive` still serves to judge whether the data lies in it.
  std::function<DataResult(std::uint32_t entry, const DirectoryRecord& record, WriteTarget out)>
      copy_data;
  // Called as an entry's data is written, with the bytes just written, from
  // the worker that writes it: several at a time on several workers.
  std::function<void(std::uint32_t entry, std::uint64_t bytes)> progress;
  // Called, when set, just before a directory the run made under a hidden
  // name takes its own (`levels`: its path below the root's directory), for
  // tests to put something in its way.
  std::function<void(const std::string& levels)> before_naming_level;
};

// Runs the job. False when an entry aborted the run (BufferFailure::ends_run).
// It installs no signal handler: a stop is the front end's to handle (see
// remove_temporaries_on_stop in os/platform.h).
//
// Workers: at most `policy.workers`, fewer where descriptors (RLIMIT_NOFILE)
// or memory would not hold them, with all copy buffers together at most
// 64 MiB (kAllBuffersLimit in worker_plan.h); one where entries could meet in ways the planning
// cannot see (see entry_conflicts.h). Every result is that of one worker, except after the first
// failure for want of space, quota, descriptors or memory: from then on the run goes on with one
// worker in entry order, and which entries fail may depend on timing.
bool run_extraction_job(const ExtractionJob& job);

// The output path of `record` under the job's root, in native form, and the
// offset where the stored name's part starts.
std::size_t build_output_path(const ExtractionJob& job, const DirectoryRecord& record,
                              std::string& path);

}  // namespace rozuvi
