// The installed interface (include/krob/krob.h): opening, records and data,
// over the reading code that both programs use. Every failure is turned into
// a Result where it happens, with the errno of the call that failed.
#include "krob/krob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "api/archive_state.h"
#include "format/input_spool.h"
#include "format/krob_records.h"
#include "os/reporting_io.h"
#include "os/source_files.h"
#include "output/name_check.h"

namespace krob {

void ArchiveStateDeleter::operator()(ArchiveState* state) const noexcept {
  delete state;
}

#define KROB_TEXT(x) #x
#define KROB_VERSION_TEXT(major, minor, patch) \
  KROB_TEXT(major) "." KROB_TEXT(minor) "." KROB_TEXT(patch)

const char* version() noexcept {
  return KROB_VERSION_TEXT(KROB_VERSION_MAJOR, KROB_VERSION_MINOR, KROB_VERSION_PATCH);
}

bool lies_in_file(const ArchiveState& state, const Record& record) noexcept {
  return rozuvi::fits_signed32(record.position) &&
         std::uint64_t{record.position} + record.length <= state.file.size;
}

namespace {

// The largest piece copy_data and check_record pass data through.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;

// Reads the header and the directory it points to.
Result load_directory(ArchiveState& state) noexcept {
  unsigned char header_bytes[rozuvi::kHeaderSize];
  const rozuvi::IoCount header =
      rozuvi::read_at_reporting(state.file.stream.get(), 0, header_bytes, sizeof header_bytes);
  if (header.count != sizeof header_bytes) {
    return failure(Status::no_directory, header.error != 0 ? header.error : EINVAL);
  }
  const rozuvi::ArchiveHeader fields = rozuvi::decode_header(header_bytes);
  // At most (2^31 - 1) * 72 bytes: no overflow in 64 bits.
  const std::uint64_t block_size = std::uint64_t{fields.entry_count} * rozuvi::kRecordSize;
  if (!rozuvi::fits_signed32(fields.entry_count) ||
      !rozuvi::fits_signed32(fields.directory_position) ||
      (block_size != 0 && fields.directory_position + block_size > state.file.size)) {
    return failure(Status::no_directory, EINVAL);
  }
  if (!rozuvi::allocate_zeroed(state.directory.block, block_size)) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  const rozuvi::IoCount block =
      rozuvi::read_at_reporting(state.file.stream.get(), fields.directory_position,
                                state.directory.block.bytes.get(), state.directory.block.size);
  if (block.count != state.directory.block.size) {
    return failure(Status::no_directory, block.error != 0 ? block.error : EIO);
  }
  state.directory.entry_count = fields.entry_count;
  state.directory.position = fields.directory_position;
  state.directory.first_word = fields.first_word;
  return Result{};
}

// Reads `length` bytes at `position` of the file: read_failed with the
// system's errno, or EIO when the file ended first.
Result read_exactly(const ArchiveState& state, std::uint64_t position, unsigned char* into,
                    std::size_t length) noexcept {
  const rozuvi::IoCount got =
      rozuvi::read_at_reporting(state.file.stream.get(), position, into, length);
  if (got.count != length) {
    return failure(Status::read_failed, got.error != 0 ? got.error : EIO);
  }
  return Result{};
}

// A buffer of up to kPieceSize bytes for the record's data, which is only
// read through it: not zeroed.
struct Piece {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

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
  if (record.name_length > rozuvi::kStoredNameSize || record.index >= state.directory.entry_count) {
    return failure(Status::out_of_range, EINVAL);
  }
  const unsigned char* stored =
      state.directory.block.bytes.get() + std::size_t{record.index} * rozuvi::kRecordSize;
  if (rozuvi::read_le32(stored + rozuvi::kStoredNameSize) != record.position ||
      rozuvi::read_le32(stored + rozuvi::kStoredNameSize + 4) != record.length) {
    return failure(Status::out_of_range, EINVAL);
  }
  return Result{};
}

// closed, out_of_range from check_given, or ok: what every call that reads
// a caller's record asks first.
Result check_use(const Archive& archive, const Record& record) noexcept {
  return archive.state ? check_given(*archive.state, record) : failure(Status::closed, EBADF);
}

// Runs `each` over the record's data in pieces; stops at the first failure.
template <typename Each>
Result for_each_piece(const ArchiveState& state, const Record& record, Each each) noexcept {
  Piece piece;
  if (!obtain_piece(record.length, piece)) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  for (std::uint64_t done = 0; done < record.length;) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size, record.length - done));
    Result result = read_exactly(state, record.position + done, piece.bytes.get(), wanted);
    if (result.ok()) {
      result = each(piece.bytes.get(), wanted);
    }
    if (!result.ok()) {
      return result;
    }
    done += wanted;
  }
  return Result{};
}

// Takes the file `state` was opened on when `error` is 0 and it is a regular
// file, and loads its directory; `archive` is closed on any failure.
Result finish_open(Archive& archive, int error) noexcept {
  ArchiveState& state = *archive.state;
  if (error == 0) {
    error = rozuvi::regular_file_reporting(state.file.stream.get(), &state.file.size,
                                           &state.file.identity);
  }
  Result result = error != 0 ? failure(Status::cannot_open, error) : load_directory(state);
  if (!result.ok()) {
    archive.state.reset();
  }
  return result;
}

}  // namespace

Result open_archive(const char* path, Archive& archive) noexcept {
  if (path == nullptr) {
    archive.state.reset();
    return failure(Status::cannot_open, EINVAL);
  }
  archive.state.reset(new (std::nothrow) ArchiveState);
  if (!archive.state) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  int error = 0;
  archive.state->file.stream = rozuvi::open_reporting(path, &error);
  return finish_open(archive, archive.state->file.stream ? 0 : error);
}

Result open_archive_on(rozuvi::FileHandle stream, Archive& archive) noexcept {
  archive.state.reset(new (std::nothrow) ArchiveState);
  if (!archive.state) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  archive.state->file.stream = std::move(stream);
  return finish_open(archive, archive.state->file.stream ? 0 : EBADF);
}

Result spool_result(const rozuvi::InputSpool& spool) noexcept {
  switch (spool.outcome) {
    case rozuvi::SpoolOutcome::ready:
      return Result{};
    case rozuvi::SpoolOutcome::terminal:
      return failure(Status::cannot_open, EINVAL);
    case rozuvi::SpoolOutcome::not_an_archive:
      return failure(Status::no_directory, EINVAL);
    case rozuvi::SpoolOutcome::unreadable:
    case rozuvi::SpoolOutcome::cannot_spool:
      break;
  }
  return failure(Status::cannot_open, spool.error);
}

Result open_standard_input(Archive& archive) noexcept {
  archive.state.reset();
  rozuvi::InputSpool spool;
  try {  // the copy's directory is a std::string
    rozuvi::spool_standard_input(spool);
  } catch (const std::bad_alloc&) {
    return failure(Status::out_of_memory, ENOMEM);
  }
  const Result spooled = spool_result(spool);
  return spooled.ok() ? open_archive_on(std::move(spool.file), archive) : spooled;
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

void decode_record(const ArchiveState& state, std::uint32_t index, Record& record) noexcept {
  // Decoded in place, so that nothing is allocated.
  const unsigned char* stored =
      state.directory.block.bytes.get() + std::size_t{index} * rozuvi::kRecordSize;
  const auto* name_end =
      static_cast<const unsigned char*>(std::memchr(stored, 0, rozuvi::kStoredNameSize));
  record.index = index;
  record.name_length =
      static_cast<std::uint32_t>(name_end != nullptr ? name_end - stored : rozuvi::kStoredNameSize);
  std::memcpy(record.name, stored, record.name_length);
  record.name[record.name_length] = '\0';
  record.position = rozuvi::read_le32(stored + rozuvi::kStoredNameSize);
  record.length = rozuvi::read_le32(stored + rozuvi::kStoredNameSize + 4);
}

bool name_problem_windows_only(NameProblem problem) noexcept {
  return rozuvi::windows_only(problem);
}

const char* name_problem_text(NameProblem problem) noexcept {
  return rozuvi::name_problem_text(problem);
}

NameProblems name_problems(std::string_view root, std::string_view name) noexcept {
  try {
    return rozuvi::stored_name_problems(root, name);
  } catch (const std::bad_alloc&) {
    return (NameProblems{1} << kNameProblemCount) - 1;
  }
}

RecordCheck check_record(const Archive& archive, const Record& record,
                         std::string_view root) noexcept {
  RecordCheck check;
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
  check.result = for_each_piece(*archive.state, record,
                                [](const unsigned char*, std::size_t) { return Result{}; });
  check.data_readable = check.result.ok();
  return check;
}

bool data_in_file(const Archive& archive, const Record& record) noexcept {
  return check_use(archive, record).ok() && lies_in_file(*archive.state, record);
}

Result copy_data(const Archive& archive, const Record& record, int fd) noexcept {
  if (const Result given = check_use(archive, record); !given.ok()) {
    return given;
  }
  if (!lies_in_file(*archive.state, record)) {
    return failure(Status::data_outside, EINVAL);
  }
  return for_each_piece(
      *archive.state, record, [fd](const unsigned char* bytes, std::size_t length) {
        const rozuvi::IoCount put = rozuvi::write_reporting(fd, bytes, length);
        return put.count == length ? Result{} : failure(Status::write_failed, put.error);
      });
}

Result read_data(const Archive& archive, const Record& record, unsigned char* into,
                 std::size_t capacity) noexcept {
  if (const Result given = check_use(archive, record); !given.ok()) {
    return given;
  }
  if (record.length > capacity) {
    return failure(Status::too_small, ERANGE);
  }
  if (!lies_in_file(*archive.state, record)) {
    return failure(Status::data_outside, EINVAL);
  }
  return read_exactly(*archive.state, record.position, into, record.length);
}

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
    const rozuvi::IoCount got = rozuvi::read_at_reporting(archive.state->file.stream.get(),
                                                          record.position + offset, into, wanted);
    range.count = got.count;
    if (got.count != wanted) {
      range.result = failure(Status::read_failed, got.error != 0 ? got.error : EIO);
    }
  }
  return range;
}

}  // namespace krob
