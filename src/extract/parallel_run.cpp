#include "extract/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "os/platform.h"

#if ROZUVI_SCHEDULE_JITTER
#include <chrono>
#include <random>
#include <thread>
#endif

namespace rozuvi {

namespace {

#if ROZUVI_SCHEDULE_JITTER
// Test builds only: random yields and short sleeps inside the workers, so
// that tests and fuzzers see many interleavings. Never built into the program
// that ships.
void disturb_schedule() {
  thread_local std::minstd_rand random(
      static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  const unsigned draw = random() % 16;
  if (draw < 4) {
    std::this_thread::yield();
  } else if (draw == 4) {
    std::this_thread::sleep_for(std::chrono::microseconds(20 + random() % 200));
  }
}
#else
void disturb_schedule() {}
#endif

constexpr std::uint8_t kPending = 0;
constexpr std::uint8_t kHeld = 0xff;  // done; reported once released
constexpr std::uint32_t kBlocksPerWorker = 16;
constexpr std::uint32_t kLargestBlock = 1024;

}  // namespace

struct RunResults {
  const EntryJob* job;
  const EntryChains* chains;
  std::unique_ptr<std::atomic<std::uint8_t>[]> results;
  std::atomic<std::uint32_t> next_claim{0};
  std::atomic<std::uint32_t> next_report{0};
  std::atomic<bool> reporting{false};  // held by the one thread that reports
  std::atomic<bool> stopped{false};
  std::atomic<bool> short_of_resources{false};  // the rest goes on one worker
};

namespace {

using SharedRun = RunResults;

// Reports every entry that is done and has no entry before it still
// running. Whoever finishes an entry calls this; if another thread is
// reporting, that thread looks again after it lets go, so no finished entry
// is left unreported (all the atomics here are sequentially consistent).
void report_ready(SharedRun& run) {
  const std::uint32_t count = run.job->entry_count;
  for (;;) {
    if (run.reporting.exchange(true)) {
      return;
    }
    std::uint32_t entry = run.next_report.load();
    while (!run.stopped.load() && entry < count) {
      const std::uint8_t result = run.results[entry].load();
      if (result == kPending || result == kHeld) {
        break;
      }
      run.job->report(entry, static_cast<EntryResult>(result));
      if (static_cast<EntryResult>(result) == EntryResult::aborted) {
        run.stopped.store(true);
      }
      run.next_report.store(++entry);
    }
    run.reporting.store(false);
    if (run.stopped.load() || entry >= count || run.results[entry].load() == kPending ||
        run.results[entry].load() == kHeld) {
      return;
    }
  }
}

// Keeps a finished entry's result (a held one is marked so) and reports
// what it lets be reported.
void store_result(SharedRun& run, std::uint32_t entry, EntryResult result) {
  // A held entry may be released before this marks it: its result stays.
  std::uint8_t expected = kPending;
  run.results[entry].compare_exchange_strong(
      expected, result == EntryResult::held ? kHeld : static_cast<std::uint8_t>(result));
  report_ready(run);
}

// Runs the group that begins at `first` to its end.
void run_group(SharedRun& run, unsigned worker, std::uint32_t first) {
  for (std::uint32_t entry = first; entry != kNoEntry; entry = run.chains->next[entry]) {
    if (run.stopped.load() || run.short_of_resources.load()) {
      return;
    }
    disturb_schedule();
    const EntryResult result = run.job->run(&run, worker, entry);
    disturb_schedule();
    if (result == EntryResult::failed_short) {
      // Left pending, with the rest of its group, for the run on one worker.
      run.short_of_resources.store(true);
      return;
    }
    store_result(run, entry, result);
  }
}

// One worker: takes the next block of entries, counted with the groups laid
// end to end in the order of their first entries, and runs every group that
// starts in it. Blocks rather than single entries keep the workers apart in
// archives that hold each directory's files together: files created in one
// directory at once wait for each other on the directory's lock. Counting
// whole groups spreads long groups over the workers.
void work(SharedRun& run, unsigned worker, std::uint32_t block) {
  const std::uint32_t count = run.job->entry_count;
  const std::vector<std::uint32_t>& before = run.chains->entries_before;
  for (;;) {
    const std::uint32_t start = run.next_claim.fetch_add(block);
    if (start >= count || run.stopped.load() || run.short_of_resources.load()) {
      return;
    }
    const std::uint32_t end = count - start < block ? count : start + block;
    for (auto group = std::lower_bound(before.begin(), before.end(), start);
         group != before.end() && *group < end; ++group) {
      run_group(run, worker, run.chains->heads[static_cast<std::size_t>(group - before.begin())]);
    }
  }
}

// The sequential run where the results cannot be kept: nothing is held.
bool run_in_order(const EntryJob& job) {
  for (std::uint32_t entry = 0; entry < job.entry_count; ++entry) {
    const EntryResult result = job.run(nullptr, 0, entry);
    job.report(entry, result == EntryResult::failed_short ? EntryResult::failed : result);
    if (result == EntryResult::aborted) {
      return false;
    }
  }
  return true;
}

// Runs, on the calling thread in entry order, every entry from `first` on
// that has no result yet; on one worker, a failure for want of something is
// a failure like any other.
void run_rest_in_order(SharedRun& run, std::uint32_t first) {
  for (std::uint32_t entry = first; entry < run.job->entry_count && !run.stopped.load(); ++entry) {
    if (run.results[entry].load() != kPending) {
      continue;
    }
    EntryResult result = run.job->run(&run, 0, entry);
    if (result == EntryResult::failed_short) {
      result = EntryResult::failed;
    }
    store_result(run, entry, result);
    if (result == EntryResult::aborted) {
      return;  // reported once the entries before it are
    }
  }
}

}  // namespace

void release_entry(RunResults& run, std::uint32_t entry, EntryResult result) {
  run.results[entry].store(static_cast<std::uint8_t>(result));
  report_ready(run);
}

bool run_entries(const EntryJob& job, const EntryChains& chains, unsigned workers) {
  SharedRun run;
  run.results.reset(new (std::nothrow) std::atomic<std::uint8_t>[job.entry_count]());
  if (!run.results) {
    return run_in_order(job);
  }
  run.job = &job;
  run.chains = &chains;
  if (workers > 1) {
    // Some 16 blocks per worker, so that the last blocks end close together.
    const std::uint32_t block =
        std::clamp<std::uint32_t>(job.entry_count / (workers * kBlocksPerWorker), 1, kLargestBlock);
    run_on_threads(workers - 1, [&run, block](unsigned worker) { work(run, worker, block); });
  }
  // Every worker has stopped: what is left (all of it on one worker) runs
  // on one, in entry order.
  run_rest_in_order(run, 0);
  if (job.finish) {
    job.finish(run);
  }
  report_ready(run);  // all released: whatever is left to report goes now
  return !run.stopped.load();
}

unsigned automatic_worker_count(std::uint32_t entry_count) {
  if (entry_count < kFewEntries) {
    return 1;
  }
  return std::min(processor_count(), kMaxWorkers);
}

}  // namespace rozuvi
