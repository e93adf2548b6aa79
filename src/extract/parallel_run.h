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
};

struct EntryJob {
  std::uint32_t entry_count = 0;
  // Does entry `entry` on worker `worker` (0 up to the worker count) and
  // prints nothing. Entries of one group run on one worker in order, others
  // at the same time on other workers.
  std::function<EntryResult(unsigned worker, std::uint32_t entry)> run;
  // Prints and counts what the result calls for. Called in entry order, one
  // call at a time, on any of the workers' threads; never after an aborted
  // entry's call.
  std::function<void(std::uint32_t entry, EntryResult result)> report;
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
