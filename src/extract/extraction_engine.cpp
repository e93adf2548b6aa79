#include "extract/extraction_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>

#include "extract/parallel_run.h"
#include "extract/staged_levels.h"
#include "extract/worker_plan.h"
#include "os/platform.h"
#include "output/entry_copy.h"
#include "output/output_file.h"
#include "output/output_path.h"

namespace rozuvi {

namespace {

// Descriptors one worker may hold at once: its base and level directories,
// a level being opened, the output file, and one to spare.
constexpr unsigned kDescriptorsPerWorker = 5;
// The most level directories one worker keeps open.
constexpr std::size_t kMostCachedDirectories = 256;

// Descriptors the staged levels may hold at once (two each), on top of the
// workers' own.
constexpr unsigned kStagingDescriptors = 2 * kStagedSlots;

struct WorkerState {
  std::string path;
  DirectoryCache directories;
  unsigned directories_generation = 0;
  bool kernel_copy_refused = false;  // by the file systems of this run's files
};

struct Engine {
  const ExtractionJob* job = nullptr;
  std::vector<ExtractionOutcome> outcomes;
  // For keep and skip: the latest earlier entry with the same output path,
  // or kNoEntry. A file that entry wrote is this run's own, and is replaced.
  std::vector<std::uint32_t> earlier_same_path;
  std::vector<WorkerState> workers;
  WorkerPlan plan;
  StagedLevelsHandle staging;  // null when staging is off
  // Moves on when a staged level is removed: the workers' open levels may
  // lie in it, and are dropped.
  std::atomic<unsigned> directories_generation{0};
};

ExtractionOutcome failure(FailureKind kind, int error = 0) {
  ExtractionOutcome outcome;
  outcome.status = EntryStatus::failed;
  outcome.failure = kind;
  outcome.error = error;
  return outcome;
}

ExtractionOutcome system_failure(int error) {
  return failure(FailureKind::system, error);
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

// Builds the entry's output path in `path` and says whether the entry may go
// as far as its directory: a refused name and data outside the archive are
// refused before anything is made, so a file already there stays as it was.
bool entry_is_admitted(const ExtractionJob& job, const DirectoryRecord& record, std::string& path,
                       std::size_t& root_end, ExtractionOutcome& outcome) {
  root_end = build_output_path(job, record, path);
  const bool stays_inside = stored_name_stays_inside(path, root_end);
  if (job.policy.refuse_no_file_names == RefuseNoFileNames::yes) {
    const NameProblems problems =
        stored_name_problems(job.root, without_leading_separators(record.stored_name));
    if (!stays_inside || has_name_problem(problems, NameProblem::empty) ||
        has_name_problem(problems, NameProblem::names_directory)) {
      outcome = failure(FailureKind::refused_name);
      outcome.problem = refusal(problems, stays_inside);
      return false;
    }
  } else if (!stays_inside) {
    outcome = failure(FailureKind::refused_name);
    outcome.problem = NameProblem::parent_level;
    return false;
  }
  if (!entry_data_in_archive(*job.archive, record)) {
    outcome = failure(FailureKind::data_outside);
    return false;
  }
  return true;
}

bool is_the_archive(const StandingFile& standing, const FileIdentity& archive) {
  return standing.has_identity && standing.identity == archive;
}

// Whether what stands under the name may be replaced; when not, `outcome`
// says why. Asked before any data is written, so a refused entry costs no
// copy and leaves nothing.
bool may_replace(const DirectoryHandle& directory, const char* leaf, const StandingFile& standing,
                 const FileIdentity& archive, ExtractionOutcome& outcome) {
  switch (standing.kind) {
    case StandingKind::nothing:
      return true;
    case StandingKind::link:
      // The link is replaced, not followed; one to the archive is left alone.
      if (is_the_archive(standing, archive)) {
        outcome = failure(FailureKind::the_archive);
        return false;
      }
      return true;
    case StandingKind::file:
      if (is_the_archive(standing, archive)) {
        outcome = failure(FailureKind::the_archive);
        return false;
      }
      if (const Outcome writable = check_writable(directory, leaf); !writable.ok()) {
        outcome = system_failure(writable.error);
        return false;
      }
      return true;
    case StandingKind::directory:
      outcome = system_failure(EISDIR);
      return false;
    case StandingKind::other:
      outcome = system_failure(EEXIST);
      return false;
  }
  return false;
}

// The entry's file exists and keep or skip say to leave it.
ExtractionOutcome left_as_it_was(ExistingFiles existing) {
  if (existing == ExistingFiles::skip) {
    ExtractionOutcome outcome;
    outcome.status = EntryStatus::skipped;
    return outcome;
  }
  return system_failure(EEXIST);
}

// The job's progress for one entry's data, or nothing when not asked for.
CopyProgress entry_progress(const ExtractionJob& job, std::uint32_t entry) {
  if (!job.progress) {
    return {};
  }
  return [&job, entry](std::uint64_t bytes) { job.progress(entry, bytes); };
}

// The directory of `place` inside the staged level `level`.
DirectoryResult open_in_staged(WorkerState& state, const StagedLevel& level,
                               const OutputPlace& place) {
  std::string buffer;
  const std::string_view levels =
      is_folded_key(place.levels) ? place.levels : (buffer = folded_key(place.levels, '/'));
  std::string_view below = levels.substr(level.path.size());
  below.remove_prefix(std::min(below.find_first_not_of('/'), below.size()));
  return below.empty() ? DirectoryResult{&level.made, 0}
                       : open_level_below(state.directories, place.levels, level.made, below);
}

// Reaches the directory of `place`: where staging is on, a level the run
// makes is staged (`staged` says which the entry went into), else made in
// place.
DirectoryResult reach_directory(Engine& engine, unsigned worker, const OutputPlace& place,
                                bool may_stage, StagedLevel*& staged) {
  WorkerState& state = engine.workers[worker];
  staged = nullptr;
  const unsigned generation = engine.directories_generation.load();
  if (state.directories_generation != generation) {
    state.directories.levels.clear();
    state.directories_generation = generation;
  }
  // A level staged before staging stopped is still entered.
  may_stage = may_stage && engine.staging != nullptr;
  if (may_stage && !place.levels.empty() &&
      (staged = enter_staged(*engine.staging, place.levels)) != nullptr) {
    return open_in_staged(state, *staged, place);
  }
  const bool staging = may_stage && staging_on(*engine.staging) && !place.levels.empty();
  DirectoryResult reached =
      open_entry_directory(state.directories, place, staging ? MakeLevels::no : MakeLevels::yes);
  if (!staging || reached.directory != nullptr || reached.error != ENOENT) {
    return reached;
  }
  const Outcome staging_outcome =
      stage_missing_level(*engine.staging, state.directories.base, place.levels, worker, staged);
  if (staged != nullptr) {
    return open_in_staged(state, *staged, place);
  }
  if (!staging_outcome.ok()) {
    return {nullptr, staging_outcome.error};
  }
  return open_entry_directory(state.directories, place);
}

// Where one entry's file goes: the directory reached for it, the name it
// takes there, and the staged level it is written in, if any.
struct EntryPlace {
  const DirectoryHandle* directory = nullptr;
  std::string leaf;
  StagedLevel* staged = nullptr;
};

// Admits the entry and reaches its directory (see reach_directory). False,
// with `outcome` set, when the entry ends here: nothing was made for it.
bool reach_entry_place(Engine& engine, unsigned worker, const DirectoryRecord& record,
                       bool may_stage, EntryPlace& place, ExtractionOutcome& outcome) {
  WorkerState& state = engine.workers[worker];
  std::size_t root_end = 0;
  if (!entry_is_admitted(*engine.job, record, state.path, root_end, outcome)) {
    return false;
  }
  const OutputPlace output = split_output_path(state.path, root_end);
  const DirectoryResult reached = reach_directory(engine, worker, output, may_stage, place.staged);
  if (reached.directory == nullptr) {
    outcome = reached.error == EXDEV ? failure(FailureKind::leaves_root, EXDEV)
                                     : system_failure(reached.error);
    return false;
  }
  if (output.leaf.empty()) {
    outcome = system_failure(EISDIR);  // the name ends in a separator: it names a directory
    return false;
  }
  place.directory = reached.directory;
  place.leaf = output.leaf;
  return true;
}

// What becomes of a file that stands under the entry's name. Keep and skip
// judge what stood there before the run; a file this run wrote for an
// earlier record of the same name is replaced, as the last record wins
// everywhere.
ExistingFiles existing_files_for(const Engine& engine, std::uint32_t entry) {
  const ExistingFiles existing = engine.job->policy.existing;
  if (existing == ExistingFiles::replace) {
    return existing;
  }
  const std::uint32_t earlier = engine.earlier_same_path[entry];
  if (earlier != kNoEntry && engine.outcomes[earlier].status == EntryStatus::extracted) {
    return ExistingFiles::replace;
  }
  return existing;
}

// Makes the file the entry's data goes into, before anything is written.
// False, with `outcome` set, when the entry ends here: keep and skip found a
// file under the name, or the file could not be made.
bool create_entry_file(const Engine& engine, unsigned worker, const EntryPlace& place,
                       ExistingFiles existing, UnnamedFile& file, ExtractionOutcome& outcome) {
  const DirectoryHandle& directory = *place.directory;
  const char* leaf = place.leaf.c_str();
  // In a staged level nothing stood before the run: the file is made under
  // its name, unless an earlier record of the same name made it first.
  Outcome created{EEXIST};
  if (place.staged != nullptr) {
    created = create_in_staged(directory, leaf, worker, file);
  }
  if (created.error == EEXIST || created.error == ENAMETOOLONG) {
    // Keep and skip look before anything is written. A new name, the common
    // case, otherwise costs no look: what stands there is looked at only once
    // the name turns out to be taken, or the entry fails (so that a name that
    // may not be replaced fails as such, as if looked at first).
    if (existing != ExistingFiles::replace) {
      StandingFile standing;
      if (const Outcome examined = examine_standing(directory, leaf, standing); !examined.ok()) {
        outcome = system_failure(examined.error);
        return false;
      }
      if (standing.kind != StandingKind::nothing) {
        outcome = left_as_it_was(existing);
        return false;
      }
    }
    created = create_unnamed(directory, engine.job->policy.temporary_prefix, worker, file);
  }
  if (!created.ok()) {
    outcome = system_failure(created.error);
    return false;
  }
  return true;
}

// Copies the entry's data into `file`: from the archive, or from where the
// job says.
DataResult copy_entry(Engine& engine, unsigned worker, std::uint32_t entry,
                      const DirectoryRecord& record, const UnnamedFile& file) {
  const ExtractionJob& job = *engine.job;
  if (job.copy_data) {
    return job.copy_data(entry, record, write_target(file.file));
  }
  return copy_entry_data_reporting(
      *job.archive, record, write_target(file.file), worker_piece(engine.plan, worker),
      &engine.workers[worker].kernel_copy_refused, entry_progress(job, entry));
}

// Gives the whole file its name. `named` says whether it took it, or the
// error of the call that failed. A name taken since the file was made is
// looked at, twice at most, as what stands there may go and come again.
// False, with `outcome` set, when the entry ends otherwise: keep and skip
// leave what appeared, and what may not be replaced stays.
bool name_entry_file(const ExtractionJob& job, unsigned worker, const EntryPlace& place,
                     ExistingFiles existing, UnnamedFile& file, Outcome& named,
                     ExtractionOutcome& outcome) {
  const DirectoryHandle& directory = *place.directory;
  const char* leaf = place.leaf.c_str();
  named = publish_new(directory, file, leaf);
  if (named.error == EEXIST && existing != ExistingFiles::replace) {
    outcome = left_as_it_was(existing);  // appeared since it was looked at
    return false;
  }
  for (int attempt = 0; attempt < 2 && named.error == EEXIST; ++attempt) {
    StandingFile standing;
    if (const Outcome examined = examine_standing(directory, leaf, standing); !examined.ok()) {
      named = examined;
      break;
    }
    if (standing.kind == StandingKind::nothing) {
      named = publish_new(directory, file, leaf);  // gone again meanwhile
    } else if (may_replace(directory, leaf, standing, job.archive->identity, outcome)) {
      named =
          publish_replacing(directory, file, leaf, standing, job.policy.temporary_prefix, worker);
    } else {
      return false;
    }
  }
  return true;
}

// The entry's outcome once its file has its name or is gone, from how its
// data was copied and how the file was named.
ExtractionOutcome entry_outcome(const ExtractionJob& job, const EntryPlace& place,
                                ExistingFiles existing, const DataResult& data,
                                const Outcome& named) {
  ExtractionOutcome outcome;
  // A copy that failed over a name that may not be replaced fails as such,
  // as if what stands there had been looked at first.
  if (data.outcome != EntryOutcome::written && existing == ExistingFiles::replace) {
    StandingFile standing;
    const Outcome examined = examine_standing(*place.directory, place.leaf.c_str(), standing);
    if (examined.ok() && !may_replace(*place.directory, place.leaf.c_str(), standing,
                                      job.archive->identity, outcome)) {
      return outcome;
    }
  }
  switch (data.outcome) {
    case EntryOutcome::written:
      break;
    case EntryOutcome::buffer_unavailable:
      if (job.policy.buffer_failure == BufferFailure::ends_run) {
        outcome.status = EntryStatus::aborted;
        return outcome;
      }
      return system_failure(ENOMEM);
    case EntryOutcome::data_missing:
      return failure(FailureKind::data_unreadable);
    case EntryOutcome::write_failed:
      return system_failure(data.error);
  }
  if (!named.ok()) {
    return system_failure(named.error);
  }
  outcome.status = EntryStatus::extracted;
  return outcome;
}

// One entry from start to end, on worker `worker`. It prints nothing.
// `may_stage`: whether its directory may be staged (its result can be
// held); `staged` says which staged level it was written in, if any.
ExtractionOutcome extract_entry(Engine& engine, unsigned worker, std::uint32_t entry,
                                bool may_stage, StagedLevel*& staged) {
  const ExtractionJob& job = *engine.job;
  const DirectoryRecord record = directory_record(*job.directory, entry);
  ExtractionOutcome outcome;
  EntryPlace place;
  const bool reached = reach_entry_place(engine, worker, record, may_stage, place, outcome);
  staged = place.staged;
  if (!reached) {
    return outcome;
  }
  const ExistingFiles existing = existing_files_for(engine, entry);
  UnnamedFile file;
  if (!create_entry_file(engine, worker, place, existing, file, outcome)) {
    return outcome;
  }
  const DataResult data = copy_entry(engine, worker, entry, record, file);
  Outcome named;
  const bool ends_here = data.outcome == EntryOutcome::written &&
                         !name_entry_file(job, worker, place, existing, file, named, outcome);
  // A file that did not get its name goes; nothing else is ever removed.
  discard_unnamed(*place.directory, file);
  clear_temporary(worker);
  return ends_here ? outcome : entry_outcome(job, place, existing, data, named);
}

// Failures for want of something the whole run shares: after one, the run
// goes on with one worker.
bool short_of_resources(const ExtractionOutcome& outcome) {
  if (outcome.failure != FailureKind::system) {
    return false;
  }
  return is_shortage(outcome.error);
}

bool is_selected(const ExtractionJob& job, std::uint32_t entry) {
  return job.selected.empty() || job.selected[entry] != 0;
}

EntryResult result_of(const ExtractionOutcome& outcome) {
  switch (outcome.status) {
    case EntryStatus::aborted:
      return EntryResult::aborted;
    case EntryStatus::failed:
      return short_of_resources(outcome) ? EntryResult::failed_short : EntryResult::failed;
    default:
      return EntryResult::extracted;
  }
}

// Releases the held entries of a level done with: as they are when it took
// its name; otherwise its files go, and the entries run again the usual way
// (staging is off from then on), in entry order, on worker `worker`.
void settle_level(Engine& engine, RunResults& results, unsigned worker, LevelRelease release) {
  std::vector<std::uint32_t>& held = release.level->held;
  if (!release.named.ok()) {
    remove_staged_directory(release.level->above, release.level->hidden, release.level->made);
    engine.directories_generation.fetch_add(1);
    std::sort(held.begin(), held.end());
    for (const std::uint32_t entry : held) {
      StagedLevel* staged = nullptr;
      engine.outcomes[entry] = extract_entry(engine, worker, entry, false, staged);
    }
    level_settled(*engine.staging, *release.level);
  }
  for (const std::uint32_t entry : held) {
    const EntryResult result = result_of(engine.outcomes[entry]);
    release_entry(results, entry,
                  result == EntryResult::failed_short ? EntryResult::failed : result);
  }
}

// Counts the levels of every entry the run may write, for the staged levels.
void plan_staging(Engine& engine) {
  const ExtractionJob& job = *engine.job;
  std::string path;
  ExtractionOutcome unused;
  for (std::uint32_t entry = 0; entry < job.directory->entry_count; ++entry) {
    std::size_t root_end = 0;
    if (is_selected(job, entry) &&
        entry_is_admitted(job, directory_record(*job.directory, entry), path, root_end, unused)) {
      const OutputPlace place = split_output_path(path, root_end);
      const std::string_view name =
          place.levels.empty() ? place.leaf
                               : std::string_view(path).substr(
                                     static_cast<std::size_t>(place.levels.data() - path.data()));
      plan_staged_entry(*engine.staging, place.levels, name);
    }
  }
}

void find_earlier_same_paths(Engine& engine) {
  const ExtractionJob& job = *engine.job;
  const std::uint32_t count = job.directory->entry_count;
  engine.earlier_same_path.assign(count, kNoEntry);
  std::unordered_map<std::string, std::uint32_t> latest;
  std::string path;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    if (!is_selected(job, entry)) {
      continue;
    }
    build_output_path(job, directory_record(*job.directory, entry), path);
    auto [place, inserted] = latest.try_emplace(folded_key(path, '/'), entry);
    if (!inserted) {
      engine.earlier_same_path[entry] = place->second;
      place->second = entry;
    }
  }
}

}  // namespace

std::size_t build_output_path(const ExtractionJob& job, const DirectoryRecord& record,
                              std::string& path) {
  path = job.root;
  if (job.policy.joining == NameJoining::below_directory) {
    path += without_leading_separators(record.stored_name);
  } else {
    path += record.stored_name;
  }
  to_native_separators(path);
  return job.root.size();
}

bool run_extraction_job(const ExtractionJob& job) {
  Engine engine;
  engine.job = &job;
  const std::uint32_t count = job.directory->entry_count;
  engine.outcomes.assign(count, ExtractionOutcome{});
  if (job.policy.existing != ExistingFiles::replace) {
    find_earlier_same_paths(engine);
  }
  engine.workers.resize(1);

  // Workers: as asked, within what descriptors allow.
  const unsigned descriptors = descriptors_available();  // counted once: it looks at each one
  const unsigned by_descriptors = std::max(1u, descriptors / kDescriptorsPerWorker);
  const unsigned wanted =
      job.copy_data ? 1 : std::min({job.policy.workers, by_descriptors, kTemporarySlots});
  std::string planned;
  ExtractionOutcome unused;
  const auto output_path = [&](std::uint32_t entry) -> const std::string* {
    std::size_t root_end = 0;
    return is_selected(job, entry) &&
                   entry_is_admitted(job, directory_record(*job.directory, entry), planned,
                                     root_end, unused)
               ? &planned
               : nullptr;
  };
  plan_workers(
      wanted, *job.directory, job.root, output_path,
      [&](unsigned workers) { engine.workers.resize(workers); }, engine.plan);
  // The descriptors the workers need for nothing else keep directories open.
  const unsigned spare = descriptors / static_cast<unsigned>(engine.workers.size());
  const std::size_t cached = std::clamp<std::size_t>(
      spare > kDescriptorsPerWorker ? (spare - kDescriptorsPerWorker) / 2 : 1, 1,
      kMostCachedDirectories);
  for (WorkerState& worker : engine.workers) {
    worker.directories.capacity = cached;
  }

  // Levels the run makes are staged where the descriptors allow, and where
  // entries whose level could not take its name can be written again: not
  // from data that goes by once.
  if (!job.copy_data &&
      descriptors >= kStagingDescriptors + kDescriptorsPerWorker * engine.workers.size() + 8) {
    engine.staging = make_staged_levels(job.policy.temporary_prefix, job.before_naming_level);
    if (engine.staging) {
      plan_staging(engine);
      finish_planning(*engine.staging);
      start_staging(*engine.staging);
    }
  }

  EntryJob entries;
  entries.entry_count = count;
  entries.run = [&](RunResults* results, unsigned worker, std::uint32_t entry) {
    if (!is_selected(job, entry)) {
      return EntryResult::extracted;  // nothing to do, nothing to report
    }
    StagedLevel* staged = nullptr;
    const ExtractionOutcome outcome =
        extract_entry(engine, worker, entry, results != nullptr, staged);
    engine.outcomes[entry] = outcome;
    const EntryResult result = result_of(outcome);
    if (staged == nullptr) {
      return result;
    }
    // Held until its level takes its name; one to run again is not held.
    const bool finished = result != EntryResult::failed_short && result != EntryResult::aborted;
    LevelRelease release = leave_staged(*engine.staging, staged, entry, finished);
    if (release.level) {
      settle_level(engine, *results, worker, std::move(release));
    }
    return finished ? EntryResult::held : result;
  };
  entries.finish = [&](RunResults& results) {
    if (!engine.staging) {
      return;
    }
    for (LevelRelease& release : release_all_staged(*engine.staging)) {
      settle_level(engine, results, 0, std::move(release));
    }
  };
  entries.report = [&](std::uint32_t entry, EntryResult) {
    if (is_selected(job, entry)) {
      job.report(entry, engine.outcomes[entry]);
    }
  };
  return run_entries(entries, engine.plan.chains, engine.plan.count);
}

}  // namespace rozuvi
