// The installed interface (include/krob/krob.h): opening, records and data,
// over the one reader both programs use (format/archive_reader). What fails
// below comes up as an Outcome and becomes a Result in result_of.
#include "krob/krob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "api/archive_state.h"
#include "format/archive_reader.h"
#include "format/krob_records.h"
#include "os/file_io.h"
#include "output/name_check.h"

namespace krob {

// The deleter behind Archive's state pointer; deleting a null pointer does nothing, so resetting
// an Archive that holds no state is harmless.
void ArchiveStateDeleter::operator()(ArchiveState* state) const noexcept {
  delete state;
}

// Two levels so that a macro argument is expanded before # turns it into text: with major 2, minor
// 0 and patch 5 the result is the literal "2.0.5".
#define KROB_TEXT(x) #x
#define KROB_VERSION_TEXT(major, minor, patch) \
  KROB_TEXT(major) "." KROB_TEXT(minor) "." KROB_TEXT(patch)

const char* version() noexcept {
  return KROB_VERSION_TEXT(KROB_VERSION_MAJOR, KROB_VERSION_MINOR, KROB_VERSION_PATCH);
}

// An ok outcome gives a default Result. Faults with a fixed meaning map to a fixed status;
// Fault::system, and any value the switch does not list, falls through to `system_status`, so each
// caller chooses what a system error means (read_failed for a read, cannot_open for an opening).
// In every failing case outcome.error is carried through as the errno.
Result result_of(rozuvi::Outcome outcome, Status system_status) noexcept {
  if (outcome.ok()) {
    return Result{};
  }
  switch (outcome.fault) {
    case rozuvi::Fault::system:
      break;
    case rozuvi::Fault::out_of_memory:
      return failure(Status::out_of_memory, outcome.error);
    case rozuvi::Fault::not_regular:
      return failure(Status::cannot_open, outcome.error);
    case rozuvi::Fault::no_directory:
      return failure(Status::no_directory, outcome.error);
    case rozuvi::Fault::data_outside:
      return failure(Status::data_outside, outcome.error);
    case rozuvi::Fault::cut_short:
      return failure(Status::read_failed, outcome.error);
  }
  return failure(system_status, outcome.error);
}

// Judged on the position and length held in `record` itself; callers that take a caller's record
// run check_given first, so these match the directory.
bool lies_in_file(const ArchiveState& state, const Record& record) noexcept {
  return rozuvi::data_in_file(state.file, record.position, record.length);
}

namespace {

// The largest piece copy_data and check_record pass data through.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;

// Reads `length` bytes at `position` of the file: read_failed with the
// system's errno, or EIO when the file ended first.
Result read_exactly(const ArchiveState& state, std::uint64_t position, unsigned char* into,
                    std::size_t length) noexcept {
  return result_of(rozuvi::read_range(state.file, position, into, length), Status::read_failed);
}

// A buffer of up to kPieceSize bytes for the record's data, which is only
// read through it: not zeroed.
struct Piece {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// Clamps the size to at least 1 and at most kPieceSize, so an empty record still gets a real
// allocation whose success can be tested: a length of 100 gives 100 bytes, 3,000,000 gives
// 1,048,576, and 0 gives 1. Returns false when the non-throwing new fails.
bool obtain_piece(std::uint32_t length, Piece& piece) noexcept {
  piece.size = std::max<std::size_t>(1, std::min<std::size_t>(length, kPieceSize));
  piece.bytes.reset(new (std::nothrow) unsigned char[piece.size]);
  return piece.bytes != nullptr;
}

// Whether a caller's `record` can be used: a name of at most 64 bytes
// (name_length is the caller's to set, and nothing past name[64] is ours to
// read), and the position and length the archive gives the record at
// `record.index`. The name's bytes stay the caller's.
Result check_given(const ArchiveState& state, const Record& record) noexcept {
  // Both a name_length over kStoredNameSize and an index past the directory are out_of_range with
  // EINVAL; the index test also keeps record_fields inside the directory.
  if (record.name_length > rozuvi::kStoredNameSize || record.index >= state.directory.entry_count) {
    return failure(Status::out_of_range, EINVAL);
  }
  // Position and length must equal what the directory stores for that index, so a record whose
  // range was altered after record_at is refused and reads cover only ranges the directory names.
  const rozuvi::RecordFields stored = rozuvi::record_fields(state.directory, record.index);
  if (stored.data_position != record.position || stored.data_length != record.length) {
    return failure(Status::out_of_range, EINVAL);
  }
  return Result{};
}

// closed, out_of_range from check_given, or ok: what every call that reads
// a caller's record asks first.
Result check_use(const Archive& archive, const Record& record) noexcept {
  // A null state means the archive was never opened, failed to open or was closed; that is
  // reported as closed with EBADF before the record is looked at.
  return archive.state ? check_given(*archive.state, record) : failure(Status::closed, EBADF);
}

// Runs `each` over the record's data in pieces; stops at the first failure.
template <typename Each>
Result for_each_piece(const ArchiveState& state, const Record& record, Each each) noexcept {
  Piece piece;
  if (!obtain_piece(record.length, piece)) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  // Each turn reads min(piece.size, what is left) at position + done: 2,621,440 bytes with a
  // 1,048,576-byte piece are read as 1,048,576, 1,048,576 and 524,288. A length of 0 makes no read
  // at all.
  for (std::uint64_t done = 0; done < record.length;) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size, record.length - done));
    Result result = read_exactly(state, record.position + done, piece.bytes.get(), wanted);
    if (result.ok()) {
      // `each` sees only bytes read in full; its own failure stops the walk as a read failure
      // does.
      result = each(piece.bytes.get(), wanted);
    }
    if (!result.ok()) {
      return result;
    }
    done += wanted;
  }
  return Result{};
}

// Takes `opened`, the opening of the file `archive` holds, and loads its
// directory; `archive` is closed on any failure.
Result finish_open(Archive& archive, rozuvi::Outcome opened) noexcept {
  ArchiveState& state = *archive.state;
  Result result = result_of(opened, Status::cannot_open);
  if (result.ok()) {
    // The directory is loaded only when the opening succeeded; its system errors become
    // no_directory.
    result = result_of(rozuvi::load_directory(state.file, state.directory), Status::no_directory);
  }
  if (!result.ok()) {
    // Any failure leaves `archive` closed, so record_count and the others then report an empty
    // archive.
    archive.state.reset();
  }
  return result;
}

// A new, empty state for `archive`, closed first.
Result new_state(Archive& archive) noexcept {
  // Resetting first drops any state the archive held before; a failed non-throwing new leaves it
  // null, that is closed.
  archive.state.reset(new (std::nothrow) ArchiveState);
  return archive.state ? Result{} : failure(Status::out_of_memory, ENOMEM);
}

}  // namespace

// Every failing path, a null path included, leaves `archive` closed.
Result open_archive(const char* path, Archive& archive) noexcept {
  if (path == nullptr) {
    archive.state.reset();
    return failure(Status::cannot_open, EINVAL);
  }
  if (const Result made = new_state(archive); !made.ok()) {
    return made;
  }
  return finish_open(archive, rozuvi::open_archive(path, archive.state->file));
}

// The stream is moved into the new state's file, so it belongs to the archive from here on.
Result open_archive_on(rozuvi::FileHandle stream, Archive& archive) noexcept {
  if (const Result made = new_state(archive); !made.ok()) {
    return made;
  }
  return finish_open(archive, rozuvi::open_archive_stream(std::move(stream), archive.state->file));
}

// `copied` is set false first so every early return leaves it false; it becomes true only when the
// opening succeeded and the spool's directory is non-empty. The spool is local and ends with this
// call.
Result open_standard_input_for(Archive& archive, const rozuvi::RecordFilter& wanted,
                               bool& copied) noexcept {
  copied = false;
  if (const Result made = new_state(archive); !made.ok()) {
    return made;
  }
  rozuvi::InputSpool spool;
  const Result opened =
      finish_open(archive, rozuvi::open_standard_input(archive.state->file, spool, wanted));
  copied = opened.ok() && !spool.directory.empty();
  return opened;
}

Result open_standard_input(Archive& archive) noexcept {
  bool copied = false;
  return open_standard_input_for(archive, {}, copied);
}

void close_archive(Archive& archive) noexcept {
  archive.state.reset();
}

std::uint32_t record_count(const Archive& archive) noexcept {
  return archive.state ? archive.state->directory.entry_count : 0;
}

std::uint64_t archive_size(const Archive& archive) noexcept {
  return archive.state ? archive.state->file.size : 0;
}

// Gives -1 for a closed archive, otherwise whatever descriptor_of reports for the open stream.
int archive_descriptor(const Archive& archive) noexcept {
  return archive.state ? rozuvi::descriptor_of(archive.state->file.stream.get()) : -1;
}

Result record_at(const Archive& archive, std::uint32_t index, Record& record) noexcept {
  if (!archive.state) {
    return failure(Status::closed, EBADF);
  }
  if (index >= archive.state->directory.entry_count) {
    return failure(Status::out_of_range, EINVAL);
  }
  decode_record(*archive.state, index, record);
  return Result{};
}

// Does no bounds check: `index` must be below entry_count, as record_at and the loops over
// entry_count ensure, and record.name must hold the stored name plus its terminator.
void decode_record(const ArchiveState& state, std::uint32_t index, Record& record) noexcept {
  // Decoded in place, so that nothing is allocated.
  const rozuvi::RecordFields fields = rozuvi::record_fields(state.directory, index);
  record.index = index;
  record.name_length = static_cast<std::uint32_t>(fields.name.size());
  std::memcpy(record.name, fields.name.data(), fields.name.size());
  record.name[record.name_length] = '\0';
  record.position = fields.data_position;
  record.length = fields.data_length;
}

// The interface's problems are the name check's, value for value, so that a
// set of them passes through as it is.
static_assert(kNameProblemCount == rozuvi::kNameProblemCount);
static_assert(
    static_cast<int>(NameProblem::empty) == static_cast<int>(rozuvi::NameProblem::empty) &&
    static_cast<int>(NameProblem::names_directory) ==
        static_cast<int>(rozuvi::NameProblem::names_directory) &&
    static_cast<int>(NameProblem::parent_level) ==
        static_cast<int>(rozuvi::NameProblem::parent_level) &&
    static_cast<int>(NameProblem::absolute) == static_cast<int>(rozuvi::NameProblem::absolute) &&
    static_cast<int>(NameProblem::windows_absolute) ==
        static_cast<int>(rozuvi::NameProblem::windows_absolute) &&
    static_cast<int>(NameProblem::colon) == static_cast<int>(rozuvi::NameProblem::colon) &&
    static_cast<int>(NameProblem::dots_and_blanks) ==
        static_cast<int>(rozuvi::NameProblem::dots_and_blanks) &&
    static_cast<int>(NameProblem::device_name) ==
        static_cast<int>(rozuvi::NameProblem::device_name));

NameProblem interface_problem(rozuvi::NameProblem problem) noexcept {
  return static_cast<NameProblem>(problem);
}

bool name_problem_windows_only(NameProblem problem) noexcept {
  return rozuvi::windows_only(static_cast<rozuvi::NameProblem>(problem));
}

const char* name_problem_text(NameProblem problem) noexcept {
  return rozuvi::name_problem_text(static_cast<rozuvi::NameProblem>(problem));
}

// On out of memory every problem bit is set: with a count of 8, (1 << 8) - 1 = 255. A name that
// could not be checked thus never passes as one with no problems.
NameProblems name_problems(std::string_view root, std::string_view name) noexcept {
  try {
    return rozuvi::stored_name_problems(root, name);
  } catch (const std::bad_alloc&) {
    return (NameProblems{1} << kNameProblemCount) - 1;
  }
}

// Steps run in order and stop at the first failure: name length, name problems, check_use, the
// range test, then a full read of the data into a discarded piece. Name problems are filled in
// even when the archive is closed or the record does not match.
RecordCheck check_record(const Archive& archive, const Record& record,
                         std::string_view root) noexcept {
  RecordCheck check;
  // Repeated ahead of check_use because name_view is read before it, and no byte past the stored
  // name size may be touched.
  if (record.name_length > rozuvi::kStoredNameSize) {
    check.result = failure(Status::out_of_range, EINVAL);
    return check;
  }
  check.name_problems = name_problems(root, record.name_view());
  check.result = check_use(archive, record);
  if (!check.result.ok()) {
    return check;
  }
  check.data_in_file = lies_in_file(*archive.state, record);
  if (!check.data_in_file) {
    check.result = failure(Status::data_outside, EINVAL);
    return check;
  }
  // The lambda keeps nothing: what matters is only whether every byte can be read.
  check.result = for_each_piece(*archive.state, record,
                                [](const unsigned char*, std::size_t) { return Result{}; });
  check.data_readable = check.result.ok();
  return check;
}

bool data_in_file(const Archive& archive, const Record& record) noexcept {
  // The && order matters: lies_in_file dereferences the state only after check_use has proved it
  // non-null.
  return check_use(archive, record).ok() && lies_in_file(*archive.state, record);
}

// Each piece is written to `fd` as soon as it is read; a failure stops the copy with write_failed
// or read_failed, and bytes already written stay in `fd`.
Result copy_data(const Archive& archive, const Record& record, int fd) noexcept {
  if (const Result given = check_use(archive, record); !given.ok()) {
    return given;
  }
  if (!lies_in_file(*archive.state, record)) {
    return failure(Status::data_outside, EINVAL);
  }
  return for_each_piece(
      *archive.state, record, [fd](const unsigned char* bytes, std::size_t length) {
        return result_of(rozuvi::write_all_to_descriptor(fd, bytes, length), Status::write_failed);
      });
}

Result read_data(const Archive& archive, const Record& record, unsigned char* into,
                 std::size_t capacity) noexcept {
  if (const Result given = check_use(archive, record); !given.ok()) {
    return given;
  }
  // Capacity is tested before the range, so a buffer too small gives too_small with ERANGE even
  // for data outside the file.
  if (record.length > capacity) {
    return failure(Status::too_small, ERANGE);
  }
  if (!lies_in_file(*archive.state, record)) {
    return failure(Status::data_outside, EINVAL);
  }
  return read_exactly(*archive.state, record.position, into, record.length);
}

// Reads from `offset` up to `capacity` bytes; an offset equal to the length is allowed and reads
// nothing. For a 100-byte record, offset 40 with capacity 32 reads 32 bytes from position + 40;
// with capacity 1000 it reads 60. The count read comes back in range.count.
Range read_range(const Archive& archive, const Record& record, std::uint64_t offset,
                 unsigned char* into, std::size_t capacity) noexcept {
  Range range;
  range.result = check_use(archive, record);
  if (!range.result.ok()) {
    return range;
  }
  if (offset > record.length) {
    range.result = failure(Status::out_of_range, EINVAL);
  } else if (!lies_in_file(*archive.state, record)) {
    range.result = failure(Status::data_outside, EINVAL);
  } else {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, record.length - offset));
    range.result = result_of(rozuvi::read_range(archive.state->file, record.position + offset, into,
                                                wanted, &range.count),
                             Status::read_failed);
  }
  return range;
}

}  // namespace krob
