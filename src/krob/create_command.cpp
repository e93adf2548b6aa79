#include "create_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "create/archive_writer.h"
#include "create/source_tree.h"
#include "command_support.h"
#include "format/name_pattern.h"
#include "os/platform.h"
#include "os/source_files.h"

namespace {

using namespace rozuvi;

constexpr int kStatusDone = 0;
constexpr int kStatusFilesFailed = 1;
constexpr int kStatusUnusable = 2;

struct CreateOptions {
  bool no_align = false;
  bool follow_links = false;
  bool strict = false;
  std::string base;  // -C: PATHs are stored relative to it
  std::vector<std::string> excludes;
  std::string archive;
  std::vector<std::string> paths;
};

const char* const kStandardStream = "-";

void print_about(const std::string& path, const char* text, const std::string& detail = {}) {
  std::fprintf(stderr, "krob: %s: %s%s\n", krob_cli::printable(path).c_str(), text,
               krob_cli::printable(detail).c_str());
}

void print_note(const TreeNote& note) {
  std::fprintf(stderr, "krob: %s: %s\n", krob_cli::printable(note.path).c_str(),
               krob_cli::printable(note_message(note)).c_str());
}

// A path as given, without the separators at its end (other than a lone one).
std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// The stored name of `path`, relative to the base directory: a backslash
// before each of its components, "." components dropped. False when it is
// absolute or climbs out with "..".
bool stored_name_below(const std::string& path, std::string& stored_name) {
  stored_name.clear();
  if (path.empty() || path[0] == '/') {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    end = end == std::string::npos ? path.size() : end;
    const std::string component = path.substr(start, end - start);
    if (component == "..") {
      return false;
    }
    if (!component.empty() && component != ".") {
      stored_name += "\\" + component;
    }
    start = end + 1;
  }
  return true;
}

// What each PATH is stored as. One directory alone: its contents at the
// root. With -C BASE: each PATH under its path relative to BASE. Otherwise
// each PATH under its last component. False (after a message) for a path
// that cannot be named so, or that is not there.
bool make_operands(const CreateOptions& options, std::vector<Operand>& operands) {
  for (const std::string& given : options.paths) {
    Operand operand;
    operand.path =
        without_trailing_separators(options.base.empty() ? given : options.base + "/" + given);
    std::error_code error;
    const auto type = std::filesystem::status(operand.path, error).type();
    if (error) {
      print_about(operand.path, "cannot read: ", error.message());
      return false;
    }
    if (!options.base.empty()) {
      if (!stored_name_below(given, operand.stored_name)) {
        print_about(given, "cannot store: not a path below the directory given with -C");
        return false;
      }
    } else if (options.paths.size() > 1 || type != std::filesystem::file_type::directory) {
      const std::string name =
          std::filesystem::path(operand.path).lexically_normal().filename().string();
      if (name.empty() || name == "." || name == ".." || name == "/") {
        print_about(given, "cannot store: it has no name of its own; give -C and a path below it");
        return false;
      }
      operand.stored_name = "\\" + name;
    }
    operands.push_back(std::move(operand));
  }
  return true;
}

// The archive there already, which the new one replaces: its attributes,
// which the new one takes over, and its identity, so that it is not packed
// into its successor. False (after a message) when something other than a
// regular file stands under the name: a symbolic link is refused, not
// followed.
bool find_old_archive(const std::string& archive, ArchiveReplaced& replaced, TreeOptions& options) {
  const int error = examine_archive(archive, replaced);
  if (error != 0) {
    print_about(archive, "cannot read: ", std::strerror(error));
    return false;
  }
  if (!replaced.exists) {
    return true;
  }
  if (replaced.kind == SourceKind::link) {
    print_about(archive, "cannot replace: a symbolic link (give the path of the file it leads to)");
    return false;
  }
  if (replaced.kind != SourceKind::regular) {
    print_about(archive, "cannot replace: not a regular file");
    return false;
  }
  options.has_archive = true;
  options.archive = replaced.identity;
  return true;
}

bool has_wildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

// Leaves out what an --exclude pattern matches, at any depth unless the
// pattern is anchored; a directory only for a pattern without wildcards,
// which then leaves out all below it.
std::function<bool(std::string_view, EntryKind)> exclusion(std::vector<std::string> patterns) {
  if (patterns.empty()) {
    return {};
  }
  return [patterns = std::move(patterns)](std::string_view stored_name, EntryKind kind) {
    for (const std::string& pattern : patterns) {
      if ((kind == EntryKind::file || !has_wildcard(pattern)) &&
          krob_cli::exclude_matches(pattern, stored_name)) {
        return true;
      }
    }
    return false;
  };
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
  if (result.outcome == LayoutOutcome::planned) {
    return kStatusDone;
  }
  if (result.outcome == LayoutOutcome::too_many_files) {
    char text[96];
    std::snprintf(text, sizeof text, "%zu files; an archive holds fewer than 2147483648",
                  files.size());
    print_about(archive, "cannot store ", text);
  } else {
    print_note(note_of_layout(result, files[result.file]));
  }
  print_about(archive, "not written");
  return kStatusFilesFailed;
}

// Reports a file that could not be copied into the archive.
void print_file_failure(const FileFailure& failure, const std::vector<SourceFile>& files) {
  const std::string& path = files[failure.file].path;
  switch (failure.outcome) {
    case WriteOutcome::source_unreadable:
      return print_about(path, "cannot read: ", failure.error.message());
    case WriteOutcome::source_changed:
      return print_about(path, "cannot store: it changed after it was listed");
    default:
      return print_about(path,
                         "cannot store: it read fewer or more bytes than its size (it changed, "
                         "or it is a file of a system such as /proc or /sys)");
  }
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
      print_file_failure({result.file, result.outcome, result.error}, files);
      status = kStatusFilesFailed;
      break;
    case WriteOutcome::source_changed:
    case WriteOutcome::source_misread:
      print_file_failure({result.file, result.outcome, result.error}, files);
      status = kStatusFilesFailed;
      break;
    case WriteOutcome::write_failed:
      print_about(archive, "cannot write: ", result.error.message());
      break;
    case WriteOutcome::cannot_replace:
      print_about(archive, "cannot replace: ", result.error.message());
      break;
  }
  print_about(archive, archive == kStandardStream ? "cut short" : "not written");
  return status;
}

// Writes the archive to ARCHIVE, or to standard output for "-".
WriteResult write_to(const CreateOptions& options, const ArchiveReplaced& replaced,
                     const SourceTree& tree, const ArchiveLayout& layout) {
  const WriteProgress progress = progress_line(tree.files);
  if (options.archive != kStandardStream) {
    return write_archive(options.archive, replaced, tree.files, layout,
                         options.strict ? OnFileFailure::stop : OnFileFailure::leave_out, progress);
  }
  int error = 0;
  const FileHandle out = stream_over_descriptor(1, &error);
  if (!out) {
    return {WriteOutcome::cannot_create, 0, std::error_code(error, std::generic_category()), {}};
  }
  return write_archive_stream(out.get(), tree.files, layout, progress);
}

// The files and notes of every PATH, checked: false (after a message) when
// the run must stop before anything is written.
bool list_sources(const CreateOptions& options, ArchiveReplaced& replaced, SourceTree& tree) {
  TreeOptions tree_options;
  tree_options.follow_links = options.follow_links ? FollowLinks::yes : FollowLinks::no;
  tree_options.excluded = exclusion(options.excludes);
  std::vector<Operand> operands;
  if (!make_operands(options, operands)) {
    return false;
  }
  if (options.archive == kStandardStream) {
    // An archive sent into the tree is not packed into itself either.
    tree_options.has_archive = file_identity(stdout, &tree_options.archive);
  } else if (!find_old_archive(options.archive, replaced, tree_options)) {
    return false;
  }
  gather_tree(operands, tree_options, tree);
  check_stored_names(tree);
  leave_out_what_does_not_fit(tree, !options.no_align);
  return true;
}

int run_create(const CreateOptions& options) {
  if (options.archive == kStandardStream && is_terminal(stdout)) {
    print_about(options.archive, "an archive is not written to a terminal");
    return kStatusUnusable;
  }
  ArchiveReplaced replaced;
  SourceTree tree;
  if (!list_sources(options, replaced, tree)) {
    return kStatusUnusable;
  }
  for (const TreeNote& note : tree.notes) {
    print_note(note);
  }
  std::uint64_t left_out = files_left_out(tree);
  if (options.strict && left_out > 0) {
    print_about(options.archive, "not written");
    return kStatusFilesFailed;
  }

  ArchiveLayout layout;
  const LayoutResult planned = plan_layout(tree.files, !options.no_align, layout);
  if (planned.outcome != LayoutOutcome::planned) {
    return report_layout(planned, tree.files, options.archive);
  }
  const WriteResult written = write_to(options, replaced, tree, layout);
  if (written.outcome != WriteOutcome::written) {
    return report_write(written, tree.files, options.archive);
  }
  std::uint64_t data = 0;
  for (const SourceFile& file : tree.files) {
    data += file.size;
  }
  for (const FileFailure& failure : written.left_out) {
    print_file_failure(failure, tree.files);
    data -= tree.files[failure.file].size;
  }
  // The summary goes where the archive does not.
  std::FILE* summary = options.archive == kStandardStream ? stderr : stdout;
  const std::size_t stored = tree.files.size() - written.left_out.size();
  std::fprintf(summary, "%s: %zu %s, %llu bytes of data, %llu bytes in all\n",
               krob_cli::printable(options.archive).c_str(), stored, stored == 1 ? "file" : "files",
               static_cast<unsigned long long>(data),
               static_cast<unsigned long long>(layout.archive_size));
  left_out += written.left_out.size();
  if (left_out == 0) {
    return kStatusDone;
  }
  std::fflush(stdout);
  char text[64];
  std::snprintf(text, sizeof text, "%llu %s left out", static_cast<unsigned long long>(left_out),
                left_out == 1 ? "file" : "files");
  print_about(options.archive, text);
  return kStatusFilesFailed;
}

}  // namespace

bool create_operands(const std::string& base, const std::vector<std::string>& paths,
                     std::vector<rozuvi::Operand>& operands) {
  CreateOptions options;
  options.base = base;
  options.paths = paths;
  return make_operands(options, operands);
}

void add_create_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* command = app.add_subcommand("create", "Pack files and directories into ARCHIVE");
  command->add_flag("--no-align", options->no_align,
                    "Lay every file right behind the previous one (by default files of 64 KiB "
                    "or more start on a 4 KiB boundary)");
  command->add_flag("--follow-links", options->follow_links,
                    "Store what a symbolic link points to (by default links are not stored)");
  command->add_flag("--strict", options->strict,
                    "Write no archive at all when a file cannot be stored (by default it is "
                    "left out and the rest written)");
  command
      ->add_option("--exclude", options->excludes,
                   "Leave out the files whose stored name matches PATTERN (krob extract's "
                   "syntax), at any depth unless it holds a separator; a PATTERN without "
                   "wildcards also leaves out a directory and all below it")
      ->type_name("PATTERN")
      ->take_last()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_option("-C", options->base, "Store each PATH under its path relative to BASE")
      ->type_name("BASE");
  command->add_option("ARCHIVE", options->archive, "The archive to write; - for standard output")
      ->required();
  command
      ->add_option("PATH", options->paths,
                   "Files and directories to pack (one directory alone: its contents)")
      ->required();
  krob_cli::allow_marker_anywhere(*command);
  command->callback([options, &exit_status] { exit_status = run_create(*options); });
}
