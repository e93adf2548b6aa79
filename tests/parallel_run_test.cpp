// The parallel run: reports in entry order and as soon as they can be made,
// groups kept in order on one worker, the early end, and whole extractions
// giving the same messages, status and tree on one worker and on several.
#include "extract/parallel_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "krob_writer.h"
#include "rozuvi/extraction_run.h"
#include "support/sandbox.h"

namespace {

using rozuvi::EntryChains;
using rozuvi::EntryJob;
using rozuvi::EntryResult;
using rozuvi::kNoEntry;
using testing_support::Sandbox;
namespace fs = std::filesystem;

// Chains that put entry i in group i % `groups`.
EntryChains modulo_chains(std::uint32_t count, std::uint32_t groups) {
  EntryChains chains;
  chains.next.assign(count, kNoEntry);
  for (std::uint32_t i = 0; i + groups < count; ++i) {
    chains.next[i] = i + groups;
  }
  rozuvi::find_group_heads(chains);
  return chains;
}

EntryResult result_of(std::uint32_t entry) {
  return entry % 5 == 0 ? EntryResult::failed : EntryResult::extracted;
}

TEST(ParallelRunTest, ReportsInOrderAndKeepsEachGroupOnOneWorkerInOrder) {
  constexpr std::uint32_t kCount = 300;
  constexpr std::uint32_t kGroups = 7;
  const EntryChains chains = modulo_chains(kCount, kGroups);
  for (const unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    std::mutex lock;
    std::vector<std::vector<std::uint32_t>> ran(kGroups);
    std::vector<std::set<unsigned>> group_workers(kGroups);
    std::set<std::thread::id> threads;
    std::vector<std::pair<std::uint32_t, EntryResult>> reports;
    EntryJob job;
    job.entry_count = kCount;
    job.run = [&](rozuvi::RunResults*, unsigned worker, std::uint32_t entry) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      const std::lock_guard<std::mutex> guard(lock);
      ran[entry % kGroups].push_back(entry);
      group_workers[entry % kGroups].insert(worker);
      threads.insert(std::this_thread::get_id());
      return result_of(entry);
    };
    job.report = [&](std::uint32_t entry, EntryResult result) {
      reports.emplace_back(entry, result);  // one call at a time, no lock
    };
    EXPECT_TRUE(rozuvi::run_entries(job, chains, workers));

    std::vector<std::pair<std::uint32_t, EntryResult>> expected;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      expected.emplace_back(i, result_of(i));
    }
    EXPECT_EQ(reports, expected);
    for (std::uint32_t group = 0; group < kGroups; ++group) {
      EXPECT_TRUE(std::is_sorted(ran[group].begin(), ran[group].end()));
      EXPECT_EQ(ran[group].size(), (kCount - group + kGroups - 1) / kGroups);
      EXPECT_EQ(group_workers[group].size(), 1u);
    }
    if (workers == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_GT(threads.size(), 1u);
    }
  }
}

// An entry waits until every entry before it is reported: if reports were
// held back (to the end, or until some later entry is done), it would wait in
// vain.
TEST(ParallelRunTest, ReportsAsSoonAsEveryEarlierEntryIsDone) {
  constexpr std::uint32_t kCount = 100;
  constexpr std::uint32_t kWaiting = 60;
  const EntryChains chains = modulo_chains(kCount, kCount);
  std::mutex lock;
  std::condition_variable reported;
  std::uint32_t report_count = 0;
  bool saw_earlier_reports = false;
  EntryJob job;
  job.entry_count = kCount;
  job.run = [&](rozuvi::RunResults*, unsigned, std::uint32_t entry) {
    if (entry == kWaiting) {
      std::unique_lock<std::mutex> guard(lock);
      saw_earlier_reports = reported.wait_for(guard, std::chrono::seconds(20),
                                              [&] { return report_count == kWaiting; });
    }
    return EntryResult::extracted;
  };
  job.report = [&](std::uint32_t, EntryResult) {
    const std::lock_guard<std::mutex> guard(lock);
    ++report_count;
    reported.notify_all();
  };
  EXPECT_TRUE(rozuvi::run_entries(job, chains, 2));
  EXPECT_TRUE(saw_earlier_reports);
  EXPECT_EQ(report_count, kCount);
}

// Held entries wait for their results, and hold back every report after
// them: reports stay in entry order, each once, with the released result.
TEST(ParallelRunTest, HeldEntriesAreReportedInOrderOnceReleased) {
  constexpr std::uint32_t kCount = 300;
  const EntryChains chains = modulo_chains(kCount, 7);
  for (const unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    std::mutex lock;
    std::vector<std::uint32_t> waiting;  // held and not yet released
    std::vector<std::pair<std::uint32_t, EntryResult>> reports;
    EntryJob job;
    job.entry_count = kCount;
    job.run = [&](rozuvi::RunResults* results, unsigned, std::uint32_t entry) {
      std::vector<std::uint32_t> released;
      {
        const std::lock_guard<std::mutex> guard(lock);
        if (entry % 3 == 0) {
          waiting.push_back(entry);
          return EntryResult::held;
        }
        if (entry % 3 == 1) {
          released.swap(waiting);  // released outside the lock, as reports may follow
        }
      }
      for (const std::uint32_t held : released) {
        rozuvi::release_entry(*results, held, EntryResult::extracted);
      }
      return EntryResult::failed;
    };
    job.report = [&](std::uint32_t entry, EntryResult result) {
      reports.emplace_back(entry, result);
    };
    std::size_t released_at_end = 0;
    job.finish = [&](rozuvi::RunResults& results) {
      for (const std::uint32_t held : waiting) {
        rozuvi::release_entry(results, held, EntryResult::extracted);
      }
      released_at_end = waiting.size();
      waiting.clear();
    };
    EXPECT_TRUE(rozuvi::run_entries(job, chains, workers));
    ASSERT_EQ(reports.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(reports[i].first, i);
      EXPECT_EQ(reports[i].second, i % 3 == 0 ? EntryResult::extracted : EntryResult::failed);
    }
    EXPECT_LT(released_at_end, kCount / 3);  // most were released during the run
  }
}

TEST(ParallelRunTest, AbortedEntryIsTheLastReported) {
  constexpr std::uint32_t kCount = 200;
  constexpr std::uint32_t kAborting = 77;
  const EntryChains chains = modulo_chains(kCount, kCount);
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    std::vector<std::uint32_t> reports;
    EntryJob job;
    job.entry_count = kCount;
    job.run = [&](rozuvi::RunResults*, unsigned, std::uint32_t entry) {
      return entry == kAborting ? EntryResult::aborted : EntryResult::extracted;
    };
    job.report = [&](std::uint32_t entry, EntryResult) { reports.push_back(entry); };
    EXPECT_FALSE(rozuvi::run_entries(job, chains, workers));
    ASSERT_EQ(reports.size(), kAborting + 1);
    EXPECT_EQ(reports.back(), kAborting);
  }
}

// After an entry fails for want of a shared resource on one of several
// workers, every worker stops, and what is left (that entry first among its
// group) runs on worker 0 in entry order, each entry once; the reports stay
// in entry order and the retried entry's second result is the one reported.
TEST(ParallelRunTest, ShortageFinishesOnOneWorkerInEntryOrder) {
  constexpr std::uint32_t kCount = 400;
  constexpr std::uint32_t kShort = 123;
  const EntryChains chains = modulo_chains(kCount, 9);
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    std::mutex lock;
    std::vector<unsigned> runs(kCount, 0);
    std::vector<std::pair<std::uint32_t, unsigned>> after_shortage;  // entry, worker
    bool short_seen = false;
    std::vector<std::pair<std::uint32_t, EntryResult>> reports;
    EntryJob job;
    job.entry_count = kCount;
    job.run = [&](rozuvi::RunResults*, unsigned worker, std::uint32_t entry) {
      const std::lock_guard<std::mutex> guard(lock);
      ++runs[entry];
      if (short_seen) {
        after_shortage.emplace_back(entry, worker);
      }
      if (entry == kShort && runs[entry] == 1) {
        short_seen = true;
        return EntryResult::failed_short;
      }
      return EntryResult::extracted;
    };
    job.report = [&](std::uint32_t entry, EntryResult result) {
      reports.emplace_back(entry, result);
    };
    EXPECT_TRUE(rozuvi::run_entries(job, chains, workers));
    ASSERT_EQ(reports.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(reports[i].first, i);
    }
    if (workers == 1) {
      EXPECT_EQ(runs[kShort], 1u);  // alone, a shortage is a failure like any other
      EXPECT_EQ(reports[kShort].second, EntryResult::failed);
      continue;
    }
    EXPECT_EQ(runs[kShort], 2u);
    EXPECT_EQ(reports[kShort].second, EntryResult::extracted);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(runs[i], i == kShort ? 2u : 1u) << i;
    }
    // The entry runs again only once the other workers are done: from then
    // on everything runs on worker 0, in entry order.
    std::size_t retried = 0;
    while (retried < after_shortage.size() && after_shortage[retried].first != kShort) {
      ++retried;
    }
    ASSERT_LT(retried, after_shortage.size());
    for (std::size_t i = retried; i < after_shortage.size(); ++i) {
      EXPECT_EQ(after_shortage[i].second, 0u);
      if (i > retried) {
        EXPECT_LT(after_shortage[i - 1].first, after_shortage[i].first);
      }
    }
  }
}

// The messages, status and tree of a whole extraction.
struct Outcome {
  std::string printed;
  int status;
  testing_support::Tree tree;
};

Outcome extract(const std::string& archive, unsigned workers) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a.krob", archive);
  testing_support::write_file(sandbox.root / "out/blocked", "a file where a level goes");
  const std::string archive_path = (sandbox.root / "a.krob").string();
  const std::string root = (sandbox.root / "out").string() + "/";
  const char* const args[] = {archive_path.c_str(), root.c_str()};
  std::FILE* messages = std::tmpfile();
  Outcome outcome;
  outcome.status = rozuvi::run_extraction(args, messages, workers);
  outcome.printed = testing_support::printed_text(messages, sandbox.root);
  outcome.tree = testing_support::snapshot(sandbox.root / "out");
  return outcome;
}

// Many records over few names: repeats, names that are levels of others, "."
// and empty components, a level blocked by a file, refused names and data
// outside the archive. Several groups replace their files at the same time.
// (No empty name: the root itself is a level of every path and would put all
// entries in one group.)
TEST(ParallelRunTest, ExtractionOnSeveralWorkersIsTheSequentialRun) {
  const std::vector<std::string> names = {
      "a",    "b\\c",  "a\\b",       "b",       "a\\.\\b", "a\\\\b\\c", "e",
      "c\\a", "..\\x", "blocked\\x", "b\\c\\d", "d\\e",    "a\\b\\",    ".\\d\\e",
  };
  std::vector<krob::Entry> entries;
  for (std::size_t i = 0; i < 600; ++i) {
    entries.push_back({names[(i * 7 + i / 13) % names.size()], "data " + std::to_string(i)});
  }
  std::string archive = krob::build_archive(entries);
  krob::put_le32(archive, krob::record_offset(archive, 5) + 68, 1u << 30);  // data past the end
  const Outcome sequential = extract(archive, 1);
  EXPECT_NE(sequential.printed.find("Failed to doride"), std::string::npos);
  EXPECT_NE(sequential.tree.size(), 0u);
  for (int round = 0; round < 5; ++round) {
    const Outcome parallel = extract(archive, 4);
    EXPECT_EQ(parallel.printed, sequential.printed);
    EXPECT_EQ(parallel.status, sequential.status);
    EXPECT_EQ(parallel.tree, sequential.tree);
  }
}

}  // namespace
