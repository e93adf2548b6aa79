/*
 * Turns the interface's walk options into the tree walker's options, gathers and name-checks the
 * files, and passes the walk's notes and copy failures to a caller's notice callback, doing
 * nothing when none is set.
 */
#include "api/source_walk.h"

#include <string>

#include "output/name_pattern.h"

namespace krob {

void gather_sources(const std::vector<rozuvi::Operand>& operands, const WalkOptions& options,
                    rozuvi::SourceTree& tree) {
  rozuvi::TreeOptions tree_options;
  tree_options.follow_links =
      options.follow_links ? rozuvi::FollowLinks::yes : rozuvi::FollowLinks::no;
  if (options.archive != nullptr) {
    tree_options.has_archive = true;
    tree_options.archive = *options.archive;
  }
  // The patterns are copied into strings the filter owns, so it does not depend on the caller's
  // array staying alive.
  if (options.exclude_count > 0) {
    tree_options.excluded = [patterns = std::vector<std::string>(
                                 options.excludes, options.excludes + options.exclude_count)](
                                std::string_view name, rozuvi::EntryKind kind) {
      return rozuvi::excluded_by(patterns, name, kind == rozuvi::EntryKind::directory);
    };
  }
  rozuvi::gather_tree(operands, tree_options, tree);
  rozuvi::check_stored_names(tree);
}

void tell_notes(const rozuvi::SourceTree& tree, void (*notice)(void*, const Notice&),
                void* context) {
  if (notice == nullptr) {
    return;
  }
  for (const rozuvi::TreeNote& note : tree.notes) {
    const bool failed = rozuvi::note_is_failure(note.kind);
    // Kinds from windows_device_name on that are not failures are warnings; every other
    // non-failure is not_stored.
    const bool warned = note.kind >= rozuvi::NoteKind::windows_device_name && !failed;
    const std::string text = rozuvi::note_message(note);
    // Note notices carry the note's path, an empty stored name and index 0.
    notice(context, {failed   ? NoticeKind::left_out
                     : warned ? NoticeKind::warning
                              : NoticeKind::not_stored,
                     note.path,
                     {},
                     text,
                     0});
  }
}

void tell_copy_failure(const rozuvi::SourceFile& file, rozuvi::WriteOutcome outcome,
                       const rozuvi::Outcome& reason, void (*notice)(void*, const Notice&),
                       void* context) {
  if (notice != nullptr) {
    const std::string text = rozuvi::copy_failure_text(outcome, reason);
    notice(context, {NoticeKind::left_out, file.path, file.stored_name, text, 0});
  }
}

}  // namespace krob
