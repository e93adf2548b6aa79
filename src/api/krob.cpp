// The installed interface (include/krob/krob.h) over the reading code that
// both programs use.
#include "krob/krob.h"

#include "format/archive_reader.h"
#include "os/platform.h"
#include "output/entry_copy.h"
#include "output/name_check.h"

namespace krob {

struct ArchiveState {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
};

void ArchiveStateDeleter::operator()(ArchiveState* state) const {
  delete state;
}

namespace {

rozuvi::DirectoryRecord directory_record_of(const Record& record) {
  return {record.name, record.position, record.length};
}

}  // namespace

OpenResult open_archive(const char* path, Archive& archive) {
  archive.state.reset(new (std::nothrow) ArchiveState);
  if (!archive.state) {
    return OpenResult::out_of_memory;
  }
  OpenResult result = OpenResult::opened;
  if (!rozuvi::open_archive(path, archive.state->file)) {
    result = OpenResult::cannot_open;
  } else {
    switch (rozuvi::load_directory(archive.state->file, archive.state->directory)) {
      case rozuvi::DirectoryOutcome::loaded:
        return OpenResult::opened;
      case rozuvi::DirectoryOutcome::buffer_unavailable:
        result = OpenResult::out_of_memory;
        break;
      case rozuvi::DirectoryOutcome::not_found:
        result = OpenResult::no_directory;
        break;
    }
  }
  archive.state.reset();
  return result;
}

std::uint32_t record_count(const Archive& archive) {
  return archive.state ? archive.state->directory.entry_count : 0;
}

std::uint64_t archive_size(const Archive& archive) {
  return archive.state ? archive.state->file.size : 0;
}

Record record_at(const Archive& archive, std::uint32_t index) {
  rozuvi::DirectoryRecord stored = rozuvi::directory_record(archive.state->directory, index);
  return {index, std::move(stored.stored_name), stored.data_position, stored.data_length};
}

bool name_problem_windows_only(NameProblem problem) {
  return rozuvi::windows_only(problem);
}

const char* name_problem_text(NameProblem problem) {
  return rozuvi::name_problem_text(problem);
}

NameProblems name_problems(std::string_view root, std::string_view name) {
  return rozuvi::stored_name_problems(root, name);
}

RecordCheck check_record(const Archive& archive, const Record& record, std::string_view root) {
  const rozuvi::DirectoryRecord stored = directory_record_of(record);
  RecordCheck check;
  check.name_problems = rozuvi::stored_name_problems(root, record.name);
  check.data_in_file = rozuvi::entry_data_in_archive(archive.state->file, stored);
  check.data_readable =
      check.data_in_file && rozuvi::entry_data_readable(archive.state->file, stored);
  return check;
}

static DataResult data_result(rozuvi::EntryOutcome outcome) {
  switch (outcome) {
    case rozuvi::EntryOutcome::written:
      return DataResult::copied;
    case rozuvi::EntryOutcome::buffer_unavailable:
      return DataResult::out_of_memory;
    case rozuvi::EntryOutcome::data_missing:
      return DataResult::data_missing;
    case rozuvi::EntryOutcome::write_failed:
      break;
  }
  return DataResult::write_failed;
}

DataResult copy_data(const Archive& archive, const Record& record, int fd) {
  const rozuvi::DirectoryRecord stored = directory_record_of(record);
  if (!rozuvi::entry_data_in_archive(archive.state->file, stored)) {
    return DataResult::data_missing;
  }
  rozuvi::FileHandle out = rozuvi::stream_over_descriptor(fd);
  if (!out) {
    return DataResult::write_failed;
  }
  return data_result(rozuvi::write_entry(archive.state->file, stored, out.get()));
}

DataResult read_data(const Archive& archive, const Record& record, unsigned char* into) {
  const rozuvi::DirectoryRecord stored = directory_record_of(record);
  if (!rozuvi::entry_data_in_archive(archive.state->file, stored)) {
    return DataResult::data_missing;
  }
  return rozuvi::read_at(archive.state->file.stream.get(), record.position, into, record.length) ==
                 record.length
             ? DataResult::copied
             : DataResult::data_missing;
}

}  // namespace krob
