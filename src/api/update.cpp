// The installed interface's updates: changing an archive in place by
// appending and then flipping the header, and writing it anew without the
// bytes no record names.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/archive_state.h"
#include "api/extraction_tree.h"
#include "api/source_walk.h"
#include "create/archive_writer.h"
#include "create/source_tree.h"
#include "format/krob_records.h"
#include "os/file_io.h"
#include "os/platform.h"
#include "os/source_files.h"
#include "output/entry_copy.h"
#include "output/name_pattern.h"

namespace krob {

namespace {

using rozuvi::kAlignFrom;
using rozuvi::kAlignment;
using rozuvi::kPositionLimit;

// Test builds can stop the update right after one of its steps, as a crash
// there would (std::_Exit: nothing cleaned up, nothing truncated), or make
// the step fail as a full disk would: KROB_UPDATE_STOP_AFTER or
// KROB_UPDATE_FAIL_AFTER names the step. The program that ships has neither.
enum class Step { appended, synced, flipped, done };

#if defined(ROZUVI_UPDATE_FAULTS)
// Step::done breaks out of the switch to the final return, so every value yields a name.
const char* step_name(Step step) noexcept {
  switch (step) {
    case Step::appended:
      return "appended";
    case Step::synced:
      return "synced";
    case Step::flipped:
      return "flipped";
    case Step::done:
      break;
  }
  return "done";
}

// True only when the variable is set and equals the step's name exactly.
bool step_named(const char* variable, Step step) noexcept {
  const char* wanted = std::getenv(variable);
  return wanted != nullptr && std::strcmp(wanted, step_name(step)) == 0;
}

// Stopping exits with status 86 through std::_Exit, so no destructor runs and the file stays as
// the step left it; failing yields an ENOSPC outcome that the caller handles as a write error.
rozuvi::Outcome after_step(Step step) noexcept {
  if (step_named("KROB_UPDATE_STOP_AFTER", step)) {
    std::_Exit(86);
  }
  return rozuvi::Outcome{step_named("KROB_UPDATE_FAIL_AFTER", step) ? ENOSPC : 0};
}
#else
rozuvi::Outcome after_step(Step) noexcept {
  return rozuvi::Outcome{};
}
#endif

// Rounds up to the next multiple of kAlignment only when aligning is asked and the data is at
// least kAlignFrom bytes; smaller data is packed at `offset`. With an alignment of 4096, offset
// 5000 becomes 8192 and 8192 stays 8192.
std::uint64_t aligned(std::uint64_t offset, std::uint64_t size, bool align) noexcept {
  return align && size >= kAlignFrom ? (offset + kAlignment - 1) / kAlignment * kAlignment : offset;
}

void tell(const UpdateOptions& options, const Notice& notice) {
  if (options.notice != nullptr) {
    options.notice(options.context, notice);
  }
}

// The archive opened for writing and locked, its directory loaded. The lock
// belongs to the opening, and goes when `archive` is closed.
Result open_locked(const char* path, bool wait, Archive& archive) noexcept {
  if (path == nullptr) {
    return failure(Status::cannot_open, EINVAL);
  }
  // A compact that ran while we waited has put a new file under the name:
  // the lock taken on the old one guards nothing, so take the new one's.
  for (;;) {
    rozuvi::FileHandle file;
    if (const rozuvi::Outcome opened = rozuvi::open_for_update(path, file); !opened.ok()) {
      return failure(Status::cannot_open, opened.error);
    }
    // EWOULDBLOCK from the lock is reported as busy, any other lock error as cannot_open.
    const rozuvi::Outcome locked = rozuvi::lock_for_update(file.get(), wait);
    if (!locked.ok()) {
      return failure(locked.error == EWOULDBLOCK ? Status::busy : Status::cannot_open,
                     locked.error);
    }
    rozuvi::FileIdentity held;
    rozuvi::FileIdentity named;
    rozuvi::FileHandle again;
    if (const rozuvi::Outcome reopened = rozuvi::open_for_reading(path, again); !reopened.ok()) {
      return result_of(reopened, Status::cannot_open);
    }
    // Only a proven difference retries; if either identity cannot be read, the file already locked
    // is used.
    if (rozuvi::file_identity(file.get(), &held) && rozuvi::file_identity(again.get(), &named) &&
        !(held == named)) {
      continue;
    }
    // The locked file moves into the archive, so the lock lasts as long as the archive stays open.
    const Result opened = open_archive_on(std::move(file), archive);
    if (!opened.ok()) {
      return opened;
    }
    // Anything judge_state does not call an archive is refused with no_directory and EINVAL, and
    // the archive is closed.
    if (judge_state(*archive.state).verdict != Verdict::archive) {
      archive.state.reset();
      return failure(Status::no_directory, EINVAL);
    }
    return Result{};
  }
}

// No bounds check: index must be below entry_count. The bytes are the record exactly as stored.
const unsigned char* stored_record(const ArchiveState& state, std::uint32_t index) noexcept {
  return state.directory.block.bytes.get() + std::size_t{index} * rozuvi::kRecordSize;
}

// Where the bytes the current header, directory and records name end: the
// update writes nothing before it.
std::uint64_t named_end(const ArchiveState& state) noexcept {
  // Starts at the later of the header's end and the directory's end, then extends to the end of
  // each non-empty record whose position passes fits_signed32: a directory at 1000 with 3 records
  // ends at 1000 + 3 × kRecordSize, and a 200-byte record at 5000 moves the end to 5200 if that is
  // later. New data goes here rather than at the file's end, so bytes a stopped update left past
  // it are reused and every byte the current header names stays untouched.
  std::uint64_t end = std::max<std::uint64_t>(
      rozuvi::kHeaderSize,
      state.directory.position + std::uint64_t{state.directory.entry_count} * rozuvi::kRecordSize);
  Record record;
  for (std::uint32_t i = 0; i < state.directory.entry_count; ++i) {
    decode_record(state, i, record);
    if (record.length > 0 && rozuvi::fits_signed32(record.position)) {
      end = std::max<std::uint64_t>(end, std::uint64_t{record.position} + record.length);
    }
  }
  return end;
}

// A record the update adds: a file of the tree, or bytes of a change.
struct Addition {
  std::string name;
  std::uint64_t length = 0;
  std::size_t file = 0;                  // into the tree's files, when `bytes` is null
  const unsigned char* bytes = nullptr;  // add_bytes
  // Set by place_additions, which keeps every position below kPositionLimit.
  std::uint32_t position = 0;
  bool dropped = false;  // superseded by a later addition, or its file could not be copied
};

struct UpdatePlan {
  rozuvi::SourceTree tree;
  // The tree's files in tree order, then the add_bytes changes in the order given.
  std::vector<Addition> additions;
  std::vector<bool> leaving;  // per current record
};

// Gathers the files of the add_path changes and the add_bytes changes.
Result gather_additions(const ArchiveState& state, const Change* changes, std::size_t count,
                        const UpdateOptions& options, UpdateReport& report, UpdatePlan& plan) {
  std::vector<rozuvi::Operand> operands;
  for (std::size_t i = 0; i < count; ++i) {
    if (changes[i].kind == ChangeKind::add_path) {
      operands.push_back({std::string(changes[i].path), std::string(changes[i].name)});
    }
  }
  if (!operands.empty()) {
    const WalkOptions walk{options.follow_links, options.excludes, options.exclude_count,
                           &state.file.identity};
    gather_sources(operands, walk, plan.tree);
    rozuvi::leave_out_files_too_large(plan.tree);
    tell_notes(plan.tree, options.notice, options.context);
    report.left_out += static_cast<std::uint32_t>(rozuvi::files_left_out(plan.tree));
  }
  for (std::size_t i = 0; i < plan.tree.files.size(); ++i) {
    const rozuvi::SourceFile& file = plan.tree.files[i];
    plan.additions.push_back({file.stored_name, file.size, i, nullptr, 0, false});
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (changes[i].kind == ChangeKind::add_bytes) {
      // A null buffer is accepted only with size 0; otherwise the whole update is refused before
      // anything is written.
      if (changes[i].bytes == nullptr && changes[i].size > 0) {
        return failure(Status::out_of_range, EINVAL);
      }
      plan.additions.push_back(
          {std::string(changes[i].name), changes[i].size, 0, changes[i].bytes, 0, false});
    }
  }
  // Every addition is checked for name length and size before any byte is written, so one bad
  // change refuses the whole update.
  for (const Addition& addition : plan.additions) {
    if (addition.name.size() > rozuvi::kStoredNameSize) {
      return failure(Status::out_of_range, EINVAL);
    }
    if (addition.length >= rozuvi::kLengthLimit) {
      return failure(Status::too_large, EFBIG);
    }
  }
  return Result{};
}

// Marks the records that leave: matched by a remove pattern, or with the
// output path of a name added. Of additions with one path the last stays.
Result mark_leaving(const ArchiveState& state, const Change* changes, std::size_t count,
                    const UpdateOptions& options, UpdateReport& report, UpdatePlan& plan) {
  const std::uint32_t records = state.directory.entry_count;
  plan.leaving.assign(records, false);
  Record record;
  for (std::size_t c = 0; c < count; ++c) {
    if (changes[c].kind != ChangeKind::remove) {
      continue;
    }
    bool matched = false;
    for (std::uint32_t i = 0; i < records; ++i) {
      decode_record(state, i, record);
      // A remove pattern may match many records; one matching none is counted as unmatched and
      // told as no_match but does not fail the update.
      if (rozuvi::pattern_matches(changes[c].name, record.name_view())) {
        plan.leaving[i] = true;
        matched = true;
      }
    }
    if (!matched) {
      ++report.unmatched;
      tell(options, {NoticeKind::no_match, {}, changes[c].name, "matches no record", 0});
    }
  }
  std::unordered_map<std::string, std::size_t> added_paths;
  // Walks the additions from last to first, so the first to claim an output path is the last given
  // and earlier ones with that path are dropped: for additions a.txt, b.txt, a.txt the third stays
  // and the first is dropped. An addition whose path normalises to empty claims nothing and is
  // never dropped here.
  for (std::size_t a = plan.additions.size(); a-- > 0;) {
    const std::string path = rozuvi::normal_output_path(plan.additions[a].name);
    if (!path.empty() && !added_paths.emplace(path, a).second) {
      plan.additions[a].dropped = true;
    }
  }
  bool clashed = false;
  for (std::uint32_t i = 0; i < records; ++i) {
    decode_record(state, i, record);
    if (plan.leaving[i]) {
      continue;
    }
    // A current record whose output path equals an added one leaves, and a replaces notice names
    // the addition and gives the record's index; records already removed by a pattern are skipped
    // and not told.
    const auto found = added_paths.find(rozuvi::normal_output_path(record.name_view()));
    if (found == added_paths.end() || found->first.empty()) {
      continue;
    }
    plan.leaving[i] = true;
    clashed = true;
    tell(options, {NoticeKind::replaces,
                   {},
                   plan.additions[found->second].name,
                   options.replace ? "replaces a record" : "would replace a record",
                   i});
  }
  // Without options.replace any clash refuses the whole update with EEXIST, after each clash has
  // been told as "would replace".
  return clashed && !options.replace ? failure(Status::refused, EEXIST) : Result{};
}

// Places the additions' data from `start` on; gives where the directory goes.
Result place_additions(UpdatePlan& plan, std::uint64_t start, bool align,
                       std::uint64_t& directory_position, UpdateReport& report) noexcept {
  // Dropped additions take no space. An empty one gets the current offset, or 0 at or past
  // kPositionLimit, and does not move it. Others start at the aligned offset, and the directory
  // follows the last data byte unaligned: from start 1000 without aligning, lengths 10, 0 and 20
  // get 1000, 1010 and 1010, and the directory goes at 1030.
  std::uint64_t offset = start;
  for (Addition& addition : plan.additions) {
    if (addition.dropped) {
      continue;
    }
    if (addition.length == 0) {
      addition.position = offset < kPositionLimit ? static_cast<std::uint32_t>(offset) : 0;
      continue;
    }
    const std::uint64_t at = aligned(offset, addition.length, align);
    // Reaching kPositionLimit fails as too_large with the offending offset in report.position.
    if (at >= kPositionLimit) {
      report.position = at;
      return failure(Status::too_large, EFBIG);
    }
    addition.position = static_cast<std::uint32_t>(at);
    offset = at + addition.length;
  }
  if (offset >= kPositionLimit) {
    report.position = offset;
    return failure(Status::too_large, EFBIG);
  }
  directory_position = offset;
  return Result{};
}

// Copies the additions' data into place. A file that can no longer be
// copied as it was listed is left out, its bytes then named by nothing.
Result write_additions(std::FILE* out, UpdatePlan& plan, const UpdateOptions& options,
                       UpdateReport& report) {
  for (Addition& addition : plan.additions) {
    if (addition.dropped || addition.length == 0) {
      continue;
    }
    if (addition.bytes != nullptr) {
      const rozuvi::Outcome put = rozuvi::write_all_at(out, addition.position, addition.bytes,
                                                       static_cast<std::size_t>(addition.length));
      if (!put.ok()) {
        return result_of(put, Status::write_failed);
      }
      report.written += addition.length;
      continue;
    }
    // A file's data is copied from the stream's current position, so the stream is first moved to
    // the addition's place.
    if (std::fseek(out, static_cast<long>(addition.position), SEEK_SET) != 0) {
      return failure(Status::write_failed, errno);
    }
    const rozuvi::SourceFile& file = plan.tree.files[addition.file];
    rozuvi::Outcome reason;
    const rozuvi::WriteOutcome copied = rozuvi::copy_source_file(file, out, reason);
    // Only a write error on the archive ends the update; any other outcome drops just this file,
    // which then gets no record, and the additions after it keep the places already given.
    if (copied == rozuvi::WriteOutcome::write_failed) {
      return failure(Status::write_failed, reason.error);
    }
    if (copied != rozuvi::WriteOutcome::written) {
      addition.dropped = true;
      ++report.left_out;
      tell_copy_failure(file, copied, reason, options.notice, options.context);
      continue;
    }
    report.written += addition.length;
  }
  return Result{};
}

// The new directory: the records that stay, byte for byte, then those added.
std::vector<unsigned char> new_directory(const ArchiveState& state, const UpdatePlan& plan,
                                         UpdateReport& report) {
  // Records that stay keep their stored bytes and order; additions follow in plan order with their
  // new positions. The report's removed, added and records are counted here.
  std::vector<unsigned char> block;
  for (std::uint32_t i = 0; i < state.directory.entry_count; ++i) {
    if (!plan.leaving[i]) {
      const unsigned char* stored = stored_record(state, i);
      block.insert(block.end(), stored, stored + rozuvi::kRecordSize);
    } else {
      ++report.removed;
    }
  }
  for (const Addition& addition : plan.additions) {
    if (!addition.dropped) {
      block.resize(block.size() + rozuvi::kRecordSize);
      rozuvi::encode_record(
          {addition.name, addition.position, static_cast<std::uint32_t>(addition.length)},
          block.data() + block.size() - rozuvi::kRecordSize);
      ++report.added;
    }
  }
  report.records = static_cast<std::uint32_t>(block.size() / rozuvi::kRecordSize);
  return block;
}

// Appends, makes durable, flips the header, makes that durable. Before the
// flip any failure cuts the file back to `old_size`.
Result append_and_flip(std::FILE* out, std::uint64_t old_size, UpdatePlan& plan,
                       const ArchiveState& state, std::uint64_t directory_position,
                       const UpdateOptions& options, UpdateReport& report) {
  Result result = write_additions(out, plan, options, report);
  std::vector<unsigned char> block;
  if (result.ok()) {
    block = new_directory(state, plan, report);
    const rozuvi::Outcome put =
        rozuvi::write_all_at(out, directory_position, block.data(), block.size());
    result = result_of(put, Status::write_failed);
    report.written += block.size();
  }
  // Appended runs only the test hook; synced first makes the data and new directory durable with
  // sync_data, before the header changes.
  for (const Step step : {Step::appended, Step::synced}) {
    if (!result.ok()) {
      break;
    }
    rozuvi::Outcome status = step == Step::synced ? rozuvi::sync_data(out) : rozuvi::Outcome{};
    if (status.ok()) {
      status = after_step(step);
    }
    result = result_of(status, Status::write_failed);
  }
  // The header's count and directory position, little-endian, written as one 8-byte piece at
  // offset 4. Until that write the header still names the old directory, which the update never
  // overwrote, because all new bytes lie past named_end.
  unsigned char fields[8];
  rozuvi::write_le32(fields, report.records);
  rozuvi::write_le32(fields + 4, static_cast<std::uint32_t>(directory_position));
  if (result.ok()) {
    const rozuvi::Outcome flipped = rozuvi::write_all_at(out, 4, fields, sizeof fields);
    result = result_of(flipped, Status::write_failed);
  }
  // Any failure up to and including the flip cuts the file back to old_size; the truncation's own
  // result is ignored.
  if (!result.ok()) {
    (void)rozuvi::truncate_file(out, old_size);
    return result;
  }
  report.written += sizeof fields;
  // After the flip a failure is returned but nothing is cut back, since the header may already
  // name the new directory.
  rozuvi::Outcome status = after_step(Step::flipped);
  if (status.ok()) {
    status = rozuvi::sync_data(out);
  }
  if (status.ok()) {
    status = after_step(Step::done);
  }
  if (!status.ok()) {
    return result_of(status, Status::write_failed);
  }
  // Bytes behind the new directory are named by neither directory: what an
  // update that stopped early left.
  const std::uint64_t end = directory_position + block.size();
  // With an old size of 10,000, a directory at 6,000 and a 400-byte block, end is 6,400 and the
  // file is cut to 6,400; if that cut fails report.size stays 10,000.
  report.size = std::max(old_size, end);
  if (old_size > end && rozuvi::truncate_file(out, end).ok()) {
    report.size = end;
  }
  return Result{};
}

UpdateReport update_locked(ArchiveState& state, const Change* changes, std::size_t count,
                           const UpdateOptions& options) {
  UpdateReport report;
  UpdatePlan plan;
  report.result = gather_additions(state, changes, count, options, report, plan);
  if (report.result.ok()) {
    report.result = mark_leaving(state, changes, count, options, report, plan);
  }
  // Size and records are filled from the archive as it is, so a refused or empty update reports it
  // unchanged.
  report.size = state.file.size;
  report.records = state.directory.entry_count;
  if (!report.result.ok()) {
    return report;
  }
  // With nothing leaving and no addition kept, the update succeeds without writing a byte.
  const bool changes_anything =
      std::find(plan.leaving.begin(), plan.leaving.end(), true) != plan.leaving.end() ||
      std::any_of(plan.additions.begin(), plan.additions.end(),
                  [](const Addition& addition) { return !addition.dropped; });
  if (!changes_anything) {
    return report;
  }
  std::uint64_t directory_position = 0;
  report.result =
      place_additions(plan, named_end(state), options.align, directory_position, report);
  if (!report.result.ok()) {
    return report;
  }
  std::size_t kept = 0;
  for (std::uint32_t i = 0; i < state.directory.entry_count; ++i) {
    kept += plan.leaving[i] ? 0 : 1;
  }
  // Counts every addition, dropped ones too, against kPositionLimit.
  if (kept + plan.additions.size() >= kPositionLimit) {
    report.result = failure(Status::too_large, EFBIG);
    return report;
  }
  // The size at opening is passed so that a failure before the flip can cut the file back to it.
  report.result = append_and_flip(state.file.stream.get(), state.file.size, plan, state,
                                  directory_position, options, report);
  return report;
}

}  // namespace

UpdateReport update_archive(const char* path, const Change* changes, std::size_t count,
                            const UpdateOptions& options) noexcept {
  UpdateReport report;
  // A null changes array is accepted only with a count of 0.
  if (changes == nullptr && count > 0) {
    report.result = failure(Status::out_of_range, EINVAL);
    return report;
  }
  Archive archive;
  report.result = open_locked(path, options.wait, archive);
  if (!report.result.ok()) {
    return report;
  }
  // The plan is made of standard containers; running out of memory while
  // they grow is the one exception this call turns into a result.
  try {
    // On out of memory the file is cut back to its size at opening, removing anything appended;
    // the archive and its lock go when it leaves scope.
    return update_locked(*archive.state, changes, count, options);
  } catch (const std::bad_alloc&) {
    (void)rozuvi::truncate_file(archive.state->file.stream.get(), archive.state->file.size);
    report.result = failure(Status::out_of_memory, ENOMEM);
    return report;
  }
}

namespace {

// The compacted archive: header and directory at the front, then each
// distinct range of data once, in the order the records first name it.
struct CompactLayout {
  // The new header followed by a copy of every record, each with its new position.
  std::vector<unsigned char> front;
  // Each source holds only the old position and length, with an empty name.
  std::vector<std::pair<std::uint64_t, rozuvi::DirectoryRecord>> copies;  // new position, source
  std::uint64_t size = 0;
};

// Keeps every record in its order. Records naming exactly the same position and length share one
// copy; ranges that merely overlap are copied separately. With a header of H bytes and three
// records of R bytes each, the first data goes at H + 3R. A non-empty record outside the file
// fails the whole compact.
Result plan_compact(const ArchiveState& state, bool align, CompactLayout& layout,
                    UpdateReport& report) {
  const std::uint32_t records = state.directory.entry_count;
  layout.front.assign(rozuvi::kHeaderSize + std::size_t{records} * rozuvi::kRecordSize, 0);
  rozuvi::encode_header({state.directory.first_word, records, rozuvi::kHeaderSize},
                        layout.front.data());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> placed;
  std::uint64_t offset = layout.front.size();
  Record record;
  for (std::uint32_t i = 0; i < records; ++i) {
    decode_record(state, i, record);
    unsigned char* into =
        layout.front.data() + rozuvi::kHeaderSize + std::size_t{i} * rozuvi::kRecordSize;
    std::memcpy(into, stored_record(state, i), rozuvi::kRecordSize);
    // An empty record gets the current offset, or 0 once that reaches kPositionLimit.
    std::uint32_t position = offset < kPositionLimit ? static_cast<std::uint32_t>(offset) : 0;
    if (record.length > 0) {
      if (!lies_in_file(state, record)) {
        return failure(Status::data_outside, EINVAL);
      }
      const auto key = std::make_pair(record.position, record.length);
      const auto found = placed.find(key);
      if (found != placed.end()) {
        position = found->second;
      } else {
        const std::uint64_t at = aligned(offset, record.length, align);
        if (at >= kPositionLimit) {
          report.position = at;
          return failure(Status::too_large, EFBIG);
        }
        position = static_cast<std::uint32_t>(at);
        placed.emplace(key, position);
        layout.copies.push_back({at, {"", record.position, record.length}});
        offset = at + record.length;
      }
    }
    // The position field follows the kStoredNameSize name bytes within the record; only it is
    // rewritten.
    rozuvi::write_le32(into + rozuvi::kStoredNameSize, position);
  }
  layout.size = offset;
  report.records = records;
  return Result{};
}

Result write_compacted(ArchiveState& state, const char* path, const CompactLayout& layout,
                       UpdateReport& report) {
  rozuvi::ArchiveReplaced replaced;
  if (const rozuvi::Outcome examined = rozuvi::examine_archive(path, replaced); !examined.ok()) {
    return failure(Status::cannot_open, examined.error);
  }
  // Only a regular file is replaced: a link is refused with ELOOP and anything else with EINVAL.
  if (replaced.kind != rozuvi::SourceKind::regular) {
    return failure(Status::cannot_open, replaced.kind == rozuvi::SourceKind::link ? ELOOP : EINVAL);
  }
  rozuvi::ArchiveOutput output;
  if (const rozuvi::Outcome created = rozuvi::create_archive_output(path, replaced, output);
      !created.ok()) {
    return failure(Status::write_failed, created.error);
  }
  std::FILE* out = output.file.get();
  // The front is written first, then each copy at its own offset; alignment gaps are left to the
  // seek.
  rozuvi::Outcome status =
      rozuvi::write_all_to(rozuvi::write_target(out), layout.front.data(), layout.front.size());
  for (const auto& [position, source] : layout.copies) {
    if (!status.ok()) {
      break;
    }
    if (std::fseek(out, static_cast<long>(position), SEEK_SET) != 0) {
      status = rozuvi::Outcome{errno};
      break;
    }
    const rozuvi::DataResult copied =
        rozuvi::copy_entry_data(state.file, source, rozuvi::write_target(out));
    // Data that can no longer be read from the old archive discards the new output and fails as
    // read_failed with EIO.
    if (copied.outcome == rozuvi::EntryOutcome::data_missing) {
      rozuvi::discard_archive_output(output);
      return failure(Status::read_failed, EIO);
    }
    // Any other outcome that is not written becomes its error, or ENOMEM when it gives none.
    status = rozuvi::Outcome{copied.outcome == rozuvi::EntryOutcome::written
                                 ? 0
                                 : (copied.error != 0 ? copied.error : ENOMEM)};
  }
  if (status.ok()) {
    status = rozuvi::sync_data(out);
  }
  if (!status.ok()) {
    rozuvi::discard_archive_output(output);
    return result_of(status, Status::write_failed);
  }
  // Where a file cannot be renamed over while open, the old archive's stream is closed before
  // publishing.
  if (!rozuvi::renames_over_open_files()) {
    state.file.stream.reset();
  }
  if (const rozuvi::Outcome published = rozuvi::publish_archive_output(output, path);
      !published.ok()) {
    return failure(Status::write_failed, published.error);
  }
  report.written = layout.size;
  report.size = layout.size;
  return Result{};
}

}  // namespace

// Opens and locks as update_archive does, then plans and writes a new file; on any failure
// report.size gives the size of the archive that was opened.
UpdateReport compact_archive(const char* path, const UpdateOptions& options) noexcept {
  UpdateReport report;
  Archive archive;
  report.result = open_locked(path, options.wait, archive);
  if (!report.result.ok()) {
    return report;
  }
  try {
    CompactLayout layout;
    report.result = plan_compact(*archive.state, options.align, layout, report);
    if (report.result.ok()) {
      report.result = write_compacted(*archive.state, path, layout, report);
    }
  } catch (const std::bad_alloc&) {
    report.result = failure(Status::out_of_memory, ENOMEM);
  }
  if (!report.result.ok()) {
    report.size = archive.state->file.size;
  }
  return report;
}

// Returns 0 for a closed archive and on out of memory.
std::uint64_t unnamed_bytes(const Archive& archive) noexcept {
  if (!archive.state) {
    return 0;
  }
  const ArchiveState& state = *archive.state;
  // The named ranges, sorted, their union taken in one sweep.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  try {
    ranges.reserve(std::size_t{state.directory.entry_count} + 2);
    ranges.push_back({0, rozuvi::kHeaderSize});
    ranges.push_back({state.directory.position,
                      state.directory.position +
                          std::uint64_t{state.directory.entry_count} * rozuvi::kRecordSize});
    Record record;
    for (std::uint32_t i = 0; i < state.directory.entry_count; ++i) {
      decode_record(state, i, record);
      if (record.length > 0 && lies_in_file(state, record)) {
        ranges.push_back({record.position, std::uint64_t{record.position} + record.length});
      }
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t unnamed = 0;
  std::uint64_t covered = 0;
  for (const auto& [start, end] : ranges) {
    // A gap is not counted when it is padding: shorter than kAlignment, ending on an alignment
    // boundary and followed by a range of at least kAlignFrom bytes. With an alignment of 4096,
    // named bytes covered up to 3,000 and a 10,000-byte record at 4,096 (kAlignFrom at most
    // 10,000), the 1,096-byte gap counts as 0. Gaps are clipped to the file's size.
    if (start > covered) {
      const std::uint64_t gap = start - covered;
      const bool padding = gap < kAlignment && start % kAlignment == 0 && end - start >= kAlignFrom;
      unnamed +=
          padding ? 0 : std::min(start, state.file.size) - std::min(covered, state.file.size);
    }
    // Overlapping or repeated ranges only push covered further, so no byte counts twice.
    covered = std::max(covered, end);
  }
  if (state.file.size > covered) {
    unnamed += state.file.size - covered;
  }
  return unnamed;
}

}  // namespace krob
