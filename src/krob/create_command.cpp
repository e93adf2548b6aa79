#include "krob/create_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "format/archive_writer.h"
#include "format/printable_name.h"
#include "krob/command_support.h"
#include "krob/source_tree.h"
#include "os/platform.h"

namespace {

using namespace rozuvi;

constexpr int kStatusDone = 0;
constexpr int kStatusFilesFailed = 1;
constexpr int kStatusUnusable = 2;

struct CreateOptions {
  bool no_align = false;
  bool follow_links = false;
  std::string archive;
  std::vector<std::string> dirs;
};

void print_about(const std::string& path, const char* text, const std::string& detail = {}) {
  std::fprintf(stderr, "krob: %s: %s%s\n", printable_name(path).c_str(), text,
               printable_name(detail).c_str());
}

void print_note(const TreeNote& note) {
  switch (note.kind) {
    case NoteKind::empty_directory:
      return print_about(note.path, "not stored: an empty directory");
    case NoteKind::symbolic_link:
      return print_about(note.path,
                         "not stored: a symbolic link (--follow-links stores what it points to)");
    case NoteKind::fifo:
      return print_about(note.path, "not stored: a FIFO");
    case NoteKind::device:
      return print_about(note.path, "not stored: a device");
    case NoteKind::socket:
      return print_about(note.path, "not stored: a socket");
    case NoteKind::other_kind:
      return print_about(note.path, "not stored: not a regular file");
    case NoteKind::link_loop:
      return print_about(note.path, "not stored: a link to a directory it lies in");
    case NoteKind::the_archive:
      return print_about(note.path, "not stored: the archive being written");
    case NoteKind::windows_device_name:
      return print_about(note.path, "warning: Windows takes this name as a device: ", note.detail);
    case NoteKind::windows_parent:
      return print_about(note.path,
                         "warning: Windows takes this name as the parent directory: ", note.detail);
    case NoteKind::windows_colon:
      return print_about(note.path, "warning: Windows refuses ':' in a name: ", note.detail);
    case NoteKind::unreadable:
      return print_about(note.path, "cannot read: ", note.detail);
    case NoteKind::backslash_in_name:
      return print_about(note.path,
                         "cannot store: the name holds a backslash, which extraction takes as "
                         "a separator");
    case NoteKind::name_too_long:
      return print_about(note.path,
                         "cannot store: stored name longer than 64 bytes: ", note.detail);
    case NoteKind::same_name:
      return print_about(note.path, "cannot store: the same stored name as ", note.detail);
    case NoteKind::name_is_a_level:
      return print_about(note.path, "cannot store: its stored name is a directory level of ",
                         note.detail);
  }
}

// False (after a message) when `dir` is not a directory that can be packed.
bool check_source_dir(const std::string& dir) {
  std::error_code error;
  const auto type = std::filesystem::status(dir, error).type();
  if (error) {
    print_about(dir, "cannot read: ", error.message());
    return false;
  }
  if (type != std::filesystem::file_type::directory) {
    print_about(dir, "not a directory");
    return false;
  }
  return true;
}

// The archive there already, which the new one replaces: its identity, so
// that it is not packed into its successor. False (after a message) when
// something other than a regular file stands under the name.
bool find_old_archive(const std::string& archive, TreeOptions& options) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(archive, error))) {
    return true;
  }
  const FileHandle file = open_for_reading(archive.c_str());
  std::uint64_t size = 0;
  if (file && regular_file_info(file.get(), &size, &options.archive)) {
    options.has_archive = true;
    return true;
  }
  if (std::filesystem::is_regular_file(archive, error)) {
    return true;  // there but unreadable: it cannot be packed either, and is replaced
  }
  print_about(archive, "cannot replace: not a regular file");
  return false;
}

// A progress line on a terminal.
WriteProgress progress_line(const std::vector<SourceFile>& files) {
  if (!is_terminal(stderr)) {
    return {};
  }
  std::uint64_t total = 0;
  for (const SourceFile& file : files) {
    total += file.size;
  }
  auto line = std::make_shared<krob_cli::ProgressLine>();
  return [total, line, count = files.size()](std::size_t done, std::uint64_t bytes) {
    krob_cli::draw_progress(*line, done, count, "files", bytes, total);
  };
}

// Reports a layout the format cannot hold; gives the exit status.
int report_layout(const LayoutResult& result, const std::vector<SourceFile>& files,
                  const std::string& archive) {
  const SourceFile& file = files[result.file];
  char text[160];
  switch (result.outcome) {
    case LayoutOutcome::planned:
      return kStatusDone;
    case LayoutOutcome::too_many_files:
      std::snprintf(text, sizeof text, "%zu files; an archive holds fewer than 2147483648",
                    files.size());
      print_about(archive, "cannot store ", text);
      break;
    case LayoutOutcome::name_too_long:
      print_about(file.path, "cannot store: stored name longer than 64 bytes: ", file.stored_name);
      break;
    case LayoutOutcome::file_too_long:
      std::snprintf(text, sizeof text,
                    "%llu bytes; an archive stores files shorter than 4 GiB (4294967296 bytes)",
                    static_cast<unsigned long long>(file.size));
      print_about(file.path, "cannot store: ", text);
      break;
    case LayoutOutcome::file_beyond_limit:
      std::snprintf(text, sizeof text,
                    "its data would start at byte %llu; an archive reaches data that starts "
                    "below 2 GiB (2147483648)",
                    static_cast<unsigned long long>(result.position));
      print_about(file.path, "does not fit: ", text);
      break;
  }
  print_about(archive, "not written");
  return kStatusFilesFailed;
}

// Reports a failed write; gives the exit status.
int report_write(const WriteResult& result, const std::vector<SourceFile>& files,
                 const std::string& archive) {
  int status = kStatusUnusable;
  switch (result.outcome) {
    case WriteOutcome::written:
      return kStatusDone;
    case WriteOutcome::cannot_create:
      print_about(archive, "cannot create: ", result.error.message());
      break;
    case WriteOutcome::source_unreadable:
      print_about(files[result.file].path, "cannot read: ", result.error.message());
      status = kStatusFilesFailed;
      break;
    case WriteOutcome::source_changed:
      print_about(files[result.file].path, "changed while the archive was being written");
      status = kStatusFilesFailed;
      break;
    case WriteOutcome::write_failed:
      print_about(archive, "cannot write: ", result.error.message());
      break;
    case WriteOutcome::cannot_replace:
      print_about(archive, "cannot replace: ", result.error.message());
      break;
  }
  print_about(archive, "not written");
  return status;
}

int run_create(const CreateOptions& options) {
  TreeOptions tree_options;
  tree_options.follow_links = options.follow_links;
  for (const std::string& dir : options.dirs) {
    if (!check_source_dir(dir)) {
      return kStatusUnusable;
    }
  }
  if (!find_old_archive(options.archive, tree_options)) {
    return kStatusUnusable;
  }
  SourceTree tree;
  for (const std::string& dir : options.dirs) {
    gather_tree(dir, tree_options, tree);
  }
  check_stored_names(tree);
  std::size_t failures = 0;
  for (const TreeNote& note : tree.notes) {
    print_note(note);
    failures += note_is_failure(note.kind) ? 1 : 0;
  }
  if (failures > 0) {
    print_about(options.archive, "not written");
    return kStatusFilesFailed;
  }

  ArchiveLayout layout;
  const LayoutResult planned = plan_layout(tree.files, !options.no_align, layout);
  if (planned.outcome != LayoutOutcome::planned) {
    return report_layout(planned, tree.files, options.archive);
  }
  const WriteResult written =
      write_archive(options.archive, tree.files, layout, progress_line(tree.files));
  if (written.outcome != WriteOutcome::written) {
    return report_write(written, tree.files, options.archive);
  }
  std::uint64_t data = 0;
  for (const SourceFile& file : tree.files) {
    data += file.size;
  }
  std::printf("%s: %zu files, %llu bytes of data, %llu bytes in all\n",
              printable_name(options.archive).c_str(), tree.files.size(),
              static_cast<unsigned long long>(data),
              static_cast<unsigned long long>(layout.archive_size));
  return kStatusDone;
}

}  // namespace

void add_create_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* command = app.add_subcommand("create", "Pack the contents of directories into ARCHIVE");
  command->add_flag("--no-align", options->no_align,
                    "Lay every file right behind the previous one (by default files of 64 KiB "
                    "or more start on a 4 KiB boundary)");
  command->add_flag("--follow-links", options->follow_links,
                    "Store what a symbolic link points to (by default links are not stored)");
  command->add_option("ARCHIVE", options->archive, "The archive to write")->required();
  command->add_option("DIR", options->dirs, "Directories whose contents are packed")->required();
  command->callback([options, &exit_status] { exit_status = run_create(*options); });
}
