// The installed interface's extraction (include/krob/krob.h, "Extraction"):
// the options mapped onto the one extraction engine, its outcomes mapped
// back, and the stop calls a front end's handler makes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "api/archive_state.h"
#include "extract/extraction_engine.h"
#include "extract/parallel_run.h"
#include "extract/stream_extraction.h"
#include "format/input_spool.h"
#include "krob/krob.h"
#include "os/platform.h"
#include "os/temporary_names.h"
#include "output/name_pattern.h"
#include "output/output_path.h"

namespace krob {

namespace {

// The longest own prefix accepted, counted without the "." and "-" that temporary_prefix_of puts
// around it.
constexpr std::size_t kMostOwnPrefix = 8;

// The temporary prefix the options name, or false for an own prefix that
// is not 1 to 8 letters, digits or '_'.
bool temporary_prefix_of(const ExtractOptions& options, std::string& prefix) {
  // The two named prefixes are the engine's own constants and are taken without checks. Only
  // TemporaryPrefix::own falls through to the checks below.
  switch (options.temporary_prefix) {
    case TemporaryPrefix::krob:
      prefix = rozuvi::kKrobTemporaryPrefix;
      return true;
    case TemporaryPrefix::rozuvi:
      prefix = rozuvi::kRozuviTemporaryPrefix;
      return true;
    case TemporaryPrefix::own:
      break;
  }
  // A null own_prefix counts as length 0, so it is refused just as an empty one is.
  const char* own = options.own_prefix;
  const std::size_t length = own != nullptr ? std::strlen(own) : 0;
  if (length == 0 || length > kMostOwnPrefix) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const char c = own[i];
    // Plain ASCII ranges decide, not the locale. Any other byte, a dot or a separator included,
    // refuses the whole prefix.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  // The own name is wrapped as ".name-". For example, "tmp" becomes ".tmp-", so an own prefix is
  // at most 10 characters long.
  prefix = std::string(".") + own + "-";
  return true;
}

// The root as the engine takes it: in native form, and for a directory with
// one separator behind it unless it is empty (the current directory, names
// relative to it) or ends in one already.
std::string engine_root(std::string_view root, Joining joining) {
  // For example, "out" below a directory gains a separator and then takes native form, while ""
  // stays empty, meaning names relative to the current directory. A root such as "out/" that
  // already ends in a separator gains nothing.
  std::string native(root);
  if (joining == Joining::below_directory && !native.empty() &&
      !rozuvi::is_any_separator(native.back())) {
    native += '\\';
  }
  rozuvi::to_native_separators(native);
  return native;
}

// The job for `options` over an open archive; false for a bad own prefix or
// selection flags that are not one per record.
bool make_job(const ArchiveState& state, std::string_view root, const ExtractOptions& options,
              std::string& prefix, rozuvi::ExtractionJob& job) {
  // The prefix is checked before any job field is filled. `prefix` belongs to the caller because
  // policy.temporary_prefix points into it, so it must stay alive and unchanged while the job is
  // used.
  if (!temporary_prefix_of(options, prefix)) {
    return false;
  }
  job.archive = &state.file;
  job.directory = &state.directory;
  job.root = engine_root(root, options.joining);
  rozuvi::ExtractionPolicy& policy = job.policy;
  policy.joining = options.joining == Joining::after_root ? rozuvi::NameJoining::after_root
                                                          : rozuvi::NameJoining::below_directory;
  policy.existing = options.existing == Existing::keep   ? rozuvi::ExistingFiles::keep
                    : options.existing == Existing::skip ? rozuvi::ExistingFiles::skip
                                                         : rozuvi::ExistingFiles::replace;
  policy.refuse_no_file_names =
      options.refuse_no_file_names ? rozuvi::RefuseNoFileNames::yes : rozuvi::RefuseNoFileNames::no;
  policy.buffer_failure = options.buffer_failure_ends_run ? rozuvi::BufferFailure::ends_run
                                                          : rozuvi::BufferFailure::fails_entry;
  policy.temporary_prefix = prefix.c_str();
  const std::uint32_t count = state.directory.entry_count;
  // Zero workers leaves the count to the engine, which chooses it from the number of entries.
  policy.workers = options.workers != 0 ? options.workers : rozuvi::automatic_worker_count(count);
  if (options.selected != nullptr) {
    // The flags are read as exactly one byte per record. A different count refuses the job rather
    // than reading too few or too many.
    if (options.selected_count != count) {
      return false;  // flags for another archive, or cut short: never read past them
    }
    // The flags are copied, so the caller's array is not needed after make_job returns.
    job.selected.assign(options.selected, options.selected + count);
  } else if (options.select != nullptr) {
    // With a select callback, every record is decoded and passed to it once, in index order,
    // before extraction starts. With neither flags nor callback, job.selected stays empty.
    job.selected.assign(count, 0);
    Record record;
    for (std::uint32_t index = 0; index < count; ++index) {
      decode_record(state, index, record);
      job.selected[index] = options.select(options.context, record) ? 1 : 0;
    }
  }
  return true;
}

// An empty flag vector means every entry counts. Otherwise `entry` must be below the vector's
// size, which make_job sets to the directory's entry count.
bool is_selected(const rozuvi::ExtractionJob& job, std::uint32_t entry) {
  return job.selected.empty() || job.selected[entry] != 0;
}

// Fate and reason are mapped independently, status to fate and failure kind to reason. The error
// comes from the outcome, except for an aborted entry.
EntryReport report_of(std::uint32_t entry, const rozuvi::ExtractionOutcome& outcome) {
  EntryReport report;
  report.record = entry;
  switch (outcome.status) {
    case rozuvi::EntryStatus::not_selected:
    case rozuvi::EntryStatus::extracted:
      report.fate = EntryFate::extracted;
      break;
    case rozuvi::EntryStatus::skipped:
      report.fate = EntryFate::skipped;
      break;
    case rozuvi::EntryStatus::failed:
      report.fate = EntryFate::failed;
      break;
    case rozuvi::EntryStatus::aborted:
      report.fate = EntryFate::aborted;
      // An aborted entry always reports ENOMEM. The check after the second switch keeps
      // outcome.error from overwriting it.
      report.error = ENOMEM;
      break;
  }
  switch (outcome.failure) {
    case rozuvi::FailureKind::none:
      report.reason = FailureReason::none;
      break;
    case rozuvi::FailureKind::refused_name:
      report.reason = FailureReason::refused_name;
      // Only a refused name carries a name problem, converted to the interface's kind by
      // interface_problem.
      report.problem = interface_problem(outcome.problem);
      break;
    case rozuvi::FailureKind::data_outside:
      report.reason = FailureReason::data_outside;
      break;
    case rozuvi::FailureKind::data_unreadable:
      report.reason = FailureReason::data_unreadable;
      break;
    case rozuvi::FailureKind::the_archive:
      report.reason = FailureReason::the_archive;
      break;
    case rozuvi::FailureKind::leaves_root:
      report.reason = FailureReason::leaves_root;
      break;
    case rozuvi::FailureKind::system:
      report.reason = FailureReason::system;
      break;
  }
  if (report.fate != EntryFate::aborted) {
    report.error = outcome.error;
  }
  return report;
}

// The lambdas stored in `job` capture `report`, `stream` and `options` by reference, so the job
// must not be used after this function returns.
ExtractionReport run(ArchiveState& state, const char* root, const ExtractOptions& options) {
  ExtractionReport report;
  std::string prefix;
  rozuvi::ExtractionJob job;
  if (!make_job(state, root, options, prefix, job)) {
    // A bad own prefix and a mismatched flag count both come back as out_of_range with EINVAL.
    report.result = failure(Status::out_of_range, EINVAL);
    return report;
  }
  rozuvi::StreamedArchive stream;
  if (options.stream) {
    // Only the pipe the archive was opened on holds the data, and only once.
    if (!state.unread_stream) {
      report.result = failure(Status::out_of_range, EINVAL);
      return report;
    }
    // The flag is cleared before planning. Even a failed plan spends the stream, and any later
    // streamed extraction on this archive is refused.
    state.unread_stream = false;
    stream.archive = &state.file;
    stream.taken = state.file.size;
    if (!rozuvi::plan_stream(stream, state.directory, job.selected)) {
      report.result = failure(Status::out_of_memory, ENOMEM);
      return report;
    }
    // cannot_spool passes through as InputTrouble::cannot_spool, and every other trouble becomes
    // unreadable. Without a handler, trouble is not reported.
    stream.trouble = [&options](rozuvi::StreamTrouble trouble, int error) {
      if (options.input_trouble != nullptr) {
        options.input_trouble(options.context,
                              trouble == rozuvi::StreamTrouble::cannot_spool
                                  ? InputTrouble::cannot_spool
                                  : InputTrouble::unreadable,
                              error);
      }
    };
    // When streaming, each entry's data is copied from the stream instead of read from the archive
    // file. `moved` is left empty unless the caller asked for progress.
    job.copy_data = [&](std::uint32_t entry, const rozuvi::DirectoryRecord& record,
                        rozuvi::WriteTarget out) {
      rozuvi::CopyProgress moved;
      if (options.progress != nullptr) {
        moved = [&options, entry](std::uint64_t bytes) {
          options.progress(options.context, entry, bytes);
        };
      }
      return rozuvi::copy_streamed_data(stream, entry, record, out, moved);
    };
  }
  if (options.progress != nullptr) {
    job.progress = [&options](std::uint32_t entry, std::uint64_t bytes) {
      options.progress(options.context, entry, bytes);
    };
  }
  // Each outcome is counted after conversion, with aborted entries counted as failed. The caller's
  // report callback sees the converted report only after the counts are updated.
  job.report = [&](std::uint32_t entry, const rozuvi::ExtractionOutcome& outcome) {
    const EntryReport entry_report = report_of(entry, outcome);
    switch (entry_report.fate) {
      case EntryFate::extracted:
        ++report.extracted;
        break;
      case EntryFate::skipped:
        ++report.skipped;
        break;
      case EntryFate::failed:
      case EntryFate::aborted:
        ++report.failed;
        break;
    }
    if (options.report != nullptr) {
      options.report(options.context, entry_report);
    }
  };
  // A false return from the engine is reported as a run cut short for lack of memory. The counts
  // gathered up to then are kept.
  if (!rozuvi::run_extraction_job(job)) {
    report.aborted = true;
    report.result = failure(Status::out_of_memory, ENOMEM);
  }
  return report;
}

// Orders directory paths level by level: '/' before any other byte, so
// that a path comes right before the paths below it.
bool before_by_levels(const std::string& a, const std::string& b) {
  // Mapping '/' to -1 puts it below every byte. For example, "a/b" sorts before "a-c", although
  // '-' is below '/' in plain byte order. So "a", "a/b", "a-c" keep the paths below "a" right
  // after it.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const int kx = x == '/' ? -1 : static_cast<unsigned char>(x);
    const int ky = y == '/' ? -1 : static_cast<unsigned char>(y);
    return kx < ky;
  });
}

// The number of levels `path` has ("a/b" has 2), and of those it shares
// with `other` from the top.
std::uint64_t levels_of(std::string_view path) {
  // The empty path is the root and has no levels. Trailing '/' would be miscounted, which is why
  // plan_writes strips them.
  return path.empty() ? 0
                      : 1 + static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/'));
}
// Counts the '/' in the common prefix, plus one if that prefix ends a level in both paths. For
// example, "a/b" and "a/b/c" share 2 levels, while "a/b" and "a/bc" share 1.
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

// The plan for `job` on a file system that hands out space in blocks of
// `block` bytes (see plan_extraction).
void plan_writes(const rozuvi::ExtractionJob& job, std::uint64_t block, bool look,
                 ExtractionPlan& plan) {
  // Holds the identity and disk bytes of each existing file that would be overwritten. Files
  // reached through several names can then be counted once.
  std::vector<std::pair<rozuvi::FileIdentity, std::uint64_t>> replaced;
  std::vector<std::string> levels;  // the directory part of each path written, below the root
  std::string path;
  for (std::uint32_t entry = 0; entry < job.directory->entry_count; ++entry) {
    const rozuvi::DirectoryRecord record = rozuvi::directory_record(*job.directory, entry);
    // Entries that are not selected, or whose data lies outside the archive, are never written and
    // add nothing.
    if (!is_selected(job, entry) || !rozuvi::entry_data_in_archive(*job.archive, record)) {
      continue;
    }
    const std::size_t root_end = rozuvi::build_output_path(job, record, path);
    // Only with `look` is the file system consulted. Without it, every selected entry counts as
    // new and nothing counts as replaced.
    if (look) {
      const rozuvi::PathInfo info = rozuvi::inspect_path(path.c_str(), false);
      const bool taken =
          info.kind != rozuvi::PathKind::missing && info.kind != rozuvi::PathKind::unknown;
      // An existing path that the policy keeps or skips writes nothing and adds nothing to the
      // plan.
      if (taken && job.policy.existing != rozuvi::ExistingFiles::replace) {
        continue;
      }
      if (info.kind == rozuvi::PathKind::file) {
        replaced.emplace_back(info.identity, info.disk_bytes);
      }
    }
    plan.bytes += record.data_length;
    // Rounds each file up to whole blocks. With 4096-byte blocks, 5000 bytes count as 8192 and 0
    // bytes count as 0.
    plan.space += (std::uint64_t{record.data_length} + block - 1) / block * block;
    plan.files += 1;
    // The directory part between the root and the file name, with '/' for every separator and no
    // trailing one. For example, "maps\sub\a.lvl" gives "maps/sub", and a file directly in the
    // root gives "".
    std::string level = path.substr(root_end, rozuvi::file_name_start(path) - root_end);
    std::replace_if(level.begin(), level.end(), rozuvi::is_any_separator, '/');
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
    // For example, the sorted "maps", "maps/sub", "music" make 1, 1 and 1 levels. A repeated
    // "maps" shares 1 level and makes 0.
    std::uint64_t made = levels_of(levels[i]) - shared;
    // Only the whole directory path is checked. When it is missing, every level it would make
    // counts, whether or not some of them exist.
    if (look && made != 0 &&
        rozuvi::inspect_path((job.root + levels[i]).c_str(), true).kind ==
            rozuvi::PathKind::directory) {
      made = 0;  // there already, and so are the levels above it
    }
    plan.files += made;
    // Each new directory costs one file entry and one block.
    plan.space += made * block;
  }
  // Sorting by volume and then index brings equal identities together, so each replaced file's
  // disk bytes are added once.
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
}

// The free space of the file system `dir` is on, or will be made on: that
// of its nearest level that exists.
rozuvi::Outcome free_space_for(std::string dir, rozuvi::FreeSpace& space) {
  // Walks upward until free_space gives anything but ENOENT. For example, "out/new/deep" tries
  // "out/new/", then "out/", then "", which is queried as ".".
  for (;;) {
    const rozuvi::Outcome status = rozuvi::free_space(dir.empty() ? "." : dir.c_str(), space);
    if (status.error != ENOENT || dir.empty()) {
      return status;
    }
    std::string above = dir;
    while (above.size() > 1 && rozuvi::is_any_separator(above.back())) {
      above.pop_back();
    }
    above.resize(rozuvi::file_name_start(above));
    // When cutting gives back the same string, as for a bare separator root, the last status is
    // returned instead of looping.
    if (above == dir) {
      return status;
    }
    dir = above;
  }
}

}  // namespace

// A closed archive gives closed with EBADF, and a null root gives cannot_open with EINVAL. An
// allocation failure inside run comes back as out_of_memory and does not leave this noexcept call.
ExtractionReport extract_archive(const Archive& archive, const char* root,
                                 const ExtractOptions& options) noexcept {
  if (!archive.state || root == nullptr) {
    ExtractionReport report;
    report.result =
        !archive.state ? failure(Status::closed, EBADF) : failure(Status::cannot_open, EINVAL);
    return report;
  }
  try {
    return run(*archive.state, root, options);
  } catch (const std::bad_alloc&) {
    ExtractionReport report;
    report.result = failure(Status::out_of_memory, ENOMEM);
    return report;
  }
}

// Returns the length the path needs, and writes it only when `capacity` also leaves room for the
// terminator. Calling with null or too small a buffer yields the size to allocate, minus one.
// Allocation failure returns 0.
std::size_t output_path(std::string_view root, Joining joining, std::string_view name, char* into,
                        std::size_t capacity) noexcept {
  try {
    std::string path = engine_root(root, joining);
    // Below a directory, the name's leading separators are dropped so that "/a" lands inside the
    // root. The after_root joining appends the name as given.
    path += joining == Joining::below_directory ? rozuvi::without_leading_separators(name) : name;
    rozuvi::to_native_separators(path);
    if (into != nullptr && capacity > path.size()) {
      std::memcpy(into, path.data(), path.size());
      into[path.size()] = '\0';
    }
    return path.size();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Missing levels are created first, then the directory is checked for writing. Either failure
// comes back as cannot_open with the system error.
Result prepare_directory(const char* directory) noexcept {
  if (directory == nullptr) {
    return failure(Status::cannot_open, EINVAL);
  }
  try {
    rozuvi::DirectoryHandle handle;
    rozuvi::Outcome status =
        rozuvi::open_user_directory(directory, rozuvi::MakeLevels::yes, handle);
    if (status.ok()) {
      status = rozuvi::directory_writable(handle);
    }
    return status.ok() ? Result{} : failure(Status::cannot_open, status.error);
  } catch (const std::bad_alloc&) {
    return failure(Status::out_of_memory, ENOMEM);
  }
}

ExtractionPlan plan_extraction(const Archive& archive, const char* root,
                               const ExtractOptions& options, bool look) noexcept {
  ExtractionPlan plan;
  if (!archive.state || root == nullptr) {
    plan.result =
        !archive.state ? failure(Status::closed, EBADF) : failure(Status::cannot_open, EINVAL);
    return plan;
  }
  try {
    std::string prefix;
    rozuvi::ExtractionJob job;
    // The plan always joins below a directory, whatever joining the options name. Every other
    // option, including the selection and the existing-file policy, is kept.
    ExtractOptions below = options;
    below.joining = Joining::below_directory;
    if (!make_job(*archive.state, root, below, prefix, job)) {
      plan.result = failure(Status::out_of_range, EINVAL);
      return plan;
    }
    rozuvi::FreeSpace free;
    // When the free space is unknown, free_bytes and free_files keep their defaults.
    plan.free_known = free_space_for(root, free).ok();
    if (plan.free_known) {
      plan.free_bytes = free.bytes;
      plan.free_files = free.files;
    }
    plan_writes(job, free.block, look, plan);
  } catch (const std::bad_alloc&) {
    plan.result = failure(Status::out_of_memory, ENOMEM);
  }
  return plan;
}

unsigned processor_count() noexcept {
  return rozuvi::processor_count();
}

// Matching holds one small buffer; without memory for it, nothing matches.
bool pattern_matches(std::string_view pattern, std::string_view name) noexcept {
  try {
    return rozuvi::pattern_matches(pattern, name);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// As with pattern_matches, an allocation failure reads as no match.
bool exclude_matches(std::string_view pattern, std::string_view name) noexcept {
  try {
    return rozuvi::exclude_matches(pattern, name);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// On success, unread_stream records whether input is streamed. run clears it when the one streamed
// extraction takes the pipe.
Result open_standard_input_stream(Archive& archive, bool& streaming) noexcept {
  // Only the directory is copied: the data is read from the pipe as it comes.
  const Result opened = open_standard_input_for(
      archive, [](const unsigned char*) { return false; }, streaming);
  if (opened.ok()) {
    archive.state->unread_stream = streaming;
  }
  return opened;
}

void remove_temporaries_on_stop() noexcept {
  rozuvi::remove_temporaries_on_stop();
}

// Forwards to the engine's stop handling, as remove_temporaries_on_stop and restore_stop_handlers
// do.
void install_stop_handlers() noexcept {
  rozuvi::install_stop_handlers();
}

void restore_stop_handlers() noexcept {
  rozuvi::restore_stop_handlers();
}

}  // namespace krob
