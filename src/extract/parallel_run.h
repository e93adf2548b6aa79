// Running the entries of a run on several workers, with every observable
// result of running them one after the other: the same files, and the same
// messages in the same order, each printed as soon as every entry before it
// is done.
#pragma once

#include <cstdint>
#include <functional>

#include "extract/entry_conflicts.h"

namespace rozuvi {

enum class EntryResult : std::uint8_t {
  extracted = 1,
  failed,
  aborted,
  // Failed for want of space, quota, descriptors or memory. On several
  // workers the entry is run again, once every worker has stopped, and the
  // rest of the run goes on one worker in entry order; alone it is a failure.
  failed_short,
  // Done, with its result to come through release_entry: until then neither
  // it nor any entry after it is reported.
  held,
};

// The results of the run in progress.
struct RunResults;

// Gives the held entry `entry` its result, and reports what that lets be
// reported. Any thread, once per held entry, before run_entries returns.
void release_entry(RunResults& run, std::uint32_t entry, EntryResult result);

struct EntryJob {
  std::uint32_t entry_count = 0;
  // Does entry `entry` on worker `worker` (0 up to the worker count) and
  // prints nothing. Entries of one group run on one worker in order, others
  // at the same time on other workers. `results` is null where entries may
  // not be held (the results could not be kept).
  std::function<EntryResult(RunResults* results, unsigned worker, std::uint32_t entry)> run;
  // Prints and counts what the result calls for. Called in entry order, one
  // call at a time, on any of the workers' threads; never after an aborted
  // entry's call.
  std::function<void(std::uint32_t entry, EntryResult result)> report;
  // Called once every worker has stopped (when entries could be held):
  // releases every entry still held.
  std::function<void(RunResults& results)> finish;
};

// Runs the job's entries on `workers` workers, the groups taken from
// `chains`; with one worker (chains unused) that is the sequential run on the
// calling thread. When an entry aborts, its report is the last and false is
// returned. Entries after an aborted one may have run on other workers by
// then, so with more than one worker `run` must not abort (see
// run_extraction: each worker's buffer is obtained before they start).
bool run_entries(const EntryJob& job, const EntryChains& chains, unsigned workers);

// rozuvi's own choice: one worker per processor up to kMaxWorkers, and one
// worker for an archive of fewer than kFewEntries entries, where starting
// threads and planning cost more than they save.
inline constexpr unsigned kMaxWorkers = 4;
inline constexpr std::uint32_t kFewEntries = 16;
unsigned automatic_worker_count(std::uint32_t entry_count);

}  // namespace rozuvi
