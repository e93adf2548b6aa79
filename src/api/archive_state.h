// What the installed interface's handles hold, shared by its units.
#pragma once

#include "extract/extraction_tree.h"
#include "format/archive_reader.h"
#include "krob/krob.h"

namespace krob {

struct ArchiveState {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
};

struct TreeState {
  rozuvi::ExtractionTree tree;
};

// A failed Result.
inline Result failure(Status status, int error) noexcept {
  return Result{status, error};
}

}  // namespace krob
