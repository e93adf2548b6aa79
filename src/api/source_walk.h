// The files that a creation and an update's add_path store, gathered as one
// walk with one set of options, and what the interface tells of them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "create/source_tree.h"
#include "krob/krob.h"

namespace krob {

// How the walk goes: the options a creation and an update share.
struct WalkOptions {
  bool follow_links = false;
  const std::string_view* excludes = nullptr;
  std::size_t exclude_count = 0;
  const rozuvi::FileIdentity* archive = nullptr;  // the archive itself, never stored
};

// Gathers the files of `operands` into `tree` and checks their stored names
// (check_stored_names): what is left to the caller is the layout's own rule
// for files that do not fit.
void gather_sources(const std::vector<rozuvi::Operand>& operands, const WalkOptions& options,
                    rozuvi::SourceTree& tree);

// Tells each note of `tree` through `notice` (when set): left_out for a file
// that cannot be stored, warning for a name Windows would not give back,
// not_stored for the rest.
void tell_notes(const rozuvi::SourceTree& tree, void (*notice)(void*, const Notice&),
                void* context);

// Tells `notice` (when set) of a file of `tree` that could not be copied.
void tell_copy_failure(const rozuvi::SourceFile& file, rozuvi::WriteOutcome outcome,
                       const rozuvi::Outcome& reason, void (*notice)(void*, const Notice&),
                       void* context);

}  // namespace krob
