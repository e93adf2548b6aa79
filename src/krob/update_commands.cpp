/*
 * Registers the `add`, `remove` and `compact` subcommands, each with its own UpdateCommandOptions
 * filled by CLI11. `add` turns its PATH operands into add_path changes and `remove` turns each
 * PATTERN into a remove change; both go to update_archive as one update through apply_changes,
 * while `compact` calls compact_archive directly. library_options translates the flags into the
 * library's UpdateOptions and routes its notices to print_notice. A failed result goes to
 * report_failure; a successful one prints a summary line and ends through finish_output.
 */
#include "update_commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_support.h"
#include "create_command.h"
#include "krob/krob.h"

namespace {

// One struct serves all three subcommands, and each sets only the flags it registers. For `remove`
// and `compact` the rest keep their defaults, so replacing, waiting and aligning stay on and links
// are not followed (`compact` registers --no-align, so only align can change there).
struct UpdateCommandOptions {
  std::string archive;
  std::vector<std::string> operands;  // add: PATHs; remove: PATTERNs
  std::string base;                   // add -C
  std::vector<std::string> excludes;
  bool follow_links = false;
  bool no_align = false;
  bool no_replace = false;
  bool no_wait = false;
};

// Reaches print_notice through the library's untyped context pointer; `replace` mirrors
// UpdateOptions::replace and is set by library_options.
struct NoticeContext {
  const std::string* archive;
  bool replace = true;
};

// The cast holds only for the NoticeContext that library_options installs. A `replaces` notice is
// silent while replacing is on, since the old record is simply replaced; with --no-replace it
// reports the name that was refused.
void print_notice(void* context, const krob::Notice& notice) {
  const auto& told = *static_cast<const NoticeContext*>(context);
  switch (notice.kind) {
    case krob::NoticeKind::not_stored:
    case krob::NoticeKind::warning:
    case krob::NoticeKind::left_out:
      krob_cli::report_notice(notice);
      return;
    case krob::NoticeKind::replaces:
      if (!told.replace) {
        krob_cli::report_record(*told.archive, notice.name,
                                "already in the archive (record " + std::to_string(notice.record) +
                                    "); not added (--no-replace)");
      }
      return;
    case krob::NoticeKind::no_match:
      krob_cli::report_record(*told.archive, notice.name, krob_cli::no_match_message(notice.name));
      return;
  }
}

// The returned options point at `excludes` and `context` and, through the views, at the strings in
// `options.excludes`. All three must outlive the library call and must not change during it, or
// the pointers dangle. apply_changes and run_compact keep them as locals for exactly that call.
krob::UpdateOptions library_options(const UpdateCommandOptions& options, NoticeContext& context,
                                    std::vector<std::string_view>& excludes) {
  excludes.assign(options.excludes.begin(), options.excludes.end());
  krob::UpdateOptions given;
  given.replace = !options.no_replace;
  given.wait = !options.no_wait;
  given.align = !options.no_align;
  given.follow_links = options.follow_links;
  given.excludes = excludes.data();
  given.exclude_count = excludes.size();
  given.notice = print_notice;
  given.context = &context;
  // Kept in step with `given.replace` so print_notice can tell a refused name from a plain
  // replacement.
  context.replace = given.replace;
  return given;
}

// Reports a failed update or compaction; gives the exit status.
int report_failure(const std::string& archive, const krob::UpdateReport& report) {
  // Computed before the switch but used only for cannot_open and the default case.
  const std::string reason = std::strerror(report.result.error);
  switch (report.result.status) {
    // Only a refusal exits with kExitProblems (status 1), since nothing went wrong with the
    // archive itself; every other status breaks out to kExitUnusable.
    case krob::Status::refused:
      krob_cli::report(archive, "not changed");
      return krob_cli::kExitProblems;
    case krob::Status::busy:
      krob_cli::report(archive, "another krob is changing it; not changed (--no-wait)");
      break;
    case krob::Status::too_large:
      // A nonzero `position` is the byte where new data or the directory would have to start, so
      // the message names it and suggests compacting; zero means the size limit lies in a file or
      // in the record count instead.
      krob_cli::report(archive, report.position != 0
                                    ? "cannot change: data or the directory would start at byte " +
                                          std::to_string(report.position) +
                                          ", where an archive reaches nothing (2 GiB, "
                                          "2147483648); run `krob compact` on it, or make a "
                                          "new archive with `krob create`"
                                    : std::string("cannot change: a file of 4 GiB or more, or "
                                                  "too many records; not changed"));
      break;
    case krob::Status::cannot_open:
      krob_cli::report(archive, "cannot open for writing: " + reason);
      break;
    case krob::Status::no_directory:
      krob_cli::report(archive,
                       "not a krob archive (no directory, or not one at all); not changed");
      break;
    case krob::Status::data_outside:
      krob_cli::report(archive,
                       "the data of some records lies past its end (cut short); not compacted");
      break;
    case krob::Status::out_of_range:
      krob_cli::report(archive, "a stored name longer than 64 bytes; not changed");
      break;
    default:
      krob_cli::report(archive, "cannot write: " + reason + "; not changed");
      break;
  }
  return krob_cli::kExitUnusable;
}

// The status of an update that went through: 1 when something asked for
// was not done.
int finish_update(const std::string& archive, const krob::UpdateReport& report) {
  // Prints the archive's totals after the update, including records that were already present, not
  // just those changed.
  std::printf("%s: %u added, %u removed, %u %s, %llu bytes\n", krob_cli::printable(archive).c_str(),
              report.added, report.removed, report.records,
              report.records == 1 ? "record" : "records",
              static_cast<unsigned long long>(report.size));
  // The update itself went through, but any file left out or any remove pattern that matched
  // nothing yields status 1 instead of 0.
  const int status = report.left_out > 0 || report.unmatched > 0 ? krob_cli::kExitProblems
                                                                 : krob_cli::kExitSuccess;
  return krob_cli::finish_output(archive, status);
}

// Applies `changes` to the archive as one update and reports the outcome.
int apply_changes(const UpdateCommandOptions& options, const std::vector<krob::Change>& changes) {
  // `replace` starts true here; library_options overwrites it before any notice can arrive.
  NoticeContext context{&options.archive};
  std::vector<std::string_view> excludes;
  // library_options runs before update_archive, so the context and the exclude views are ready
  // when the first notice is sent.
  const krob::UpdateReport report =
      krob::update_archive(options.archive.c_str(), changes.data(), changes.size(),
                           library_options(options, context, excludes));
  return report.result.ok() ? finish_update(options.archive, report)
                            : report_failure(options.archive, report);
}

int run_add(const UpdateCommandOptions& options) {
  std::vector<PathToStore> paths;
  // An operand rejected here stops the command before the archive is opened.
  if (!create_operands(options.base, options.operands, paths)) {
    return krob_cli::kExitUnusable;
  }
  std::vector<krob::Change> changes;
  // Each source carries the path to read and the name to store it under; all of them go into a
  // single update.
  for (const krob::Source& source : sources_of(paths)) {
    krob::Change change;
    change.kind = krob::ChangeKind::add_path;
    change.path = source.path;
    change.name = source.name;
    changes.push_back(change);
  }
  return apply_changes(options, changes);
}

int run_remove(const UpdateCommandOptions& options) {
  std::vector<krob::Change> changes;
  for (const std::string& pattern : options.operands) {
    krob::Change change;
    change.kind = krob::ChangeKind::remove;
    // The pattern travels in the name field; the library matches records against it, and a pattern
    // that matches nothing is reported through a no_match notice.
    change.name = pattern;
    changes.push_back(change);
  }
  return apply_changes(options, changes);
}

// Compaction takes no changes, so its summary has no added or removed counts, and once it succeeds
// the status is always kExitSuccess.
int run_compact(const UpdateCommandOptions& options) {
  NoticeContext context{&options.archive};
  std::vector<std::string_view> excludes;
  const krob::UpdateReport report =
      krob::compact_archive(options.archive.c_str(), library_options(options, context, excludes));
  if (!report.result.ok()) {
    return report_failure(options.archive, report);
  }
  std::printf("%s: %u %s, %llu bytes\n", krob_cli::printable(options.archive).c_str(),
              report.records, report.records == 1 ? "record" : "records",
              static_cast<unsigned long long>(report.size));
  return krob_cli::finish_output(options.archive, krob_cli::kExitSuccess);
}

// Shared by all three subcommands, since each one writes the archive and can find another krob
// already changing it.
void add_no_wait(CLI::App& command, UpdateCommandOptions& options) {
  command.add_flag("--no-wait", options.no_wait,
                   "Fail at once (status 2) when another krob is changing ARCHIVE (by default "
                   "wait for it)");
}

}  // namespace

// Each subcommand owns a separate options object held by a shared_ptr that its callback captures,
// so the options live as long as the app. `exit_status` is captured by reference and must outlive
// parsing.
void add_update_commands(CLI::App& app, int& exit_status) {
  auto add = std::make_shared<UpdateCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "add", "Store files and directories into ARCHIVE in place, as create stores them");
  command->add_flag("--no-replace", add->no_replace,
                    "Refuse (status 1, nothing changed) when a name added is in the archive "
                    "already (by default its records are replaced)");
  krob_cli::add_no_align_option(*command, add->no_align);
  krob_cli::add_follow_links_option(*command, add->follow_links);
  krob_cli::add_exclude_option(
      *command, add->excludes,
      "Leave out the files whose stored name matches PATTERN, as create does; repeatable");
  krob_cli::add_base_option(*command, add->base);
  add_no_wait(*command, *add);
  command->add_option("ARCHIVE", add->archive, "The archive to change")->required();
  command->add_option("PATH", add->operands, "Files and directories to store")->required();
  command->callback([add, &exit_status] { exit_status = run_add(*add); });

  auto remove = std::make_shared<UpdateCommandOptions>();
  command = app.add_subcommand("remove", "Drop the records that PATTERNs match from ARCHIVE");
  add_no_wait(*command, *remove);
  command->add_option("ARCHIVE", remove->archive, "The archive to change")->required();
  command
      ->add_option("PATTERN", remove->operands,
                   "Records to drop, as krob extract selects them; no data is moved")
      ->required();
  command->callback([remove, &exit_status] { exit_status = run_remove(*remove); });

  auto compact = std::make_shared<UpdateCommandOptions>();
  command = app.add_subcommand(
      "compact", "Write ARCHIVE anew without the bytes no record names, replacing it whole");
  krob_cli::add_no_align_option(*command, compact->no_align);
  add_no_wait(*command, *compact);
  command->add_option("ARCHIVE", compact->archive, "The archive to compact")->required();
  command->callback([compact, &exit_status] { exit_status = run_compact(*compact); });
}
