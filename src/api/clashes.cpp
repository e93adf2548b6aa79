// The installed interface's clashes between names and the root taken from
// an archive's name, over the checks krob test reports.
#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "api/archive_state.h"
#include "format/krob_records.h"
#include "krob/krob.h"
#include "output/name_clashes.h"
#include "output/output_path.h"

namespace krob {

struct ClashNotesState {
  rozuvi::NameClashes clashes;
};

void ClashNotesStateDeleter::operator()(ClashNotesState* state) const noexcept {
  delete state;
}

std::string_view default_root(std::string_view archive_name) noexcept {
  return archive_name.substr(0, rozuvi::root_length(archive_name));
}

namespace {

ClashKind kind_of(rozuvi::ClashKind kind) noexcept {
  switch (kind) {
    case rozuvi::ClashKind::repeats:
      return ClashKind::repeats;
    case rozuvi::ClashKind::is_level_of:
      return ClashKind::is_level_of;
    case rozuvi::ClashKind::has_file_as_level:
      return ClashKind::has_file_as_level;
    case rozuvi::ClashKind::differs_in_case:
      break;
  }
  return ClashKind::differs_in_case;
}

}  // namespace

RecordClashes note_clashes(ClashNotes& notes, const Record& record) noexcept {
  RecordClashes found;
  if (record.name_length > rozuvi::kStoredNameSize) {
    found.result = failure(Status::out_of_range, EINVAL);
    return found;
  }
  // The notes are standard containers; running out of memory while they
  // grow is the one exception this call turns into a result.
  try {
    if (!notes.state) {
      notes.state.reset(new ClashNotesState);
    }
    const std::vector<rozuvi::Clash> clashes =
        rozuvi::note_name(notes.state->clashes, record.index, record.name_view());
    found.count = static_cast<std::uint32_t>(std::min<std::size_t>(clashes.size(), kMaxClashes));
    for (std::uint32_t i = 0; i < found.count; ++i) {
      found.clashes[i] = {kind_of(clashes[i].kind), clashes[i].other};
    }
  } catch (const std::bad_alloc&) {
    found.count = 0;
    found.result = failure(Status::out_of_memory, ENOMEM);
  }
  return found;
}

}  // namespace krob
