/*
 * Builds the `create` subcommand and carries it out. CLI11 fills a CreateCommandOptions that the
 * command's callback shares; run_create then refuses a terminal as the output, turns each PATH
 * into a stored name through create_operands, and hands the sources to the library with notice and
 * progress callbacks that share one progress line. A failed creation is reported according to the
 * step it stopped at. A success prints a summary and gives kExitProblems when files were left out.
 */
#include "create_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_support.h"
#include "krob/krob.h"

namespace {

using krob_cli::report;

// Held through a shared_ptr in add_create_command, so the fields CLI11 writes into are still alive
// when the callback runs after parsing.
struct CreateCommandOptions {
  bool no_align = false;
  bool follow_links = false;
  bool strict = false;
  std::string base;  // -C: PATHs are stored relative to it
  std::vector<std::string> excludes;
  std::string archive;
  std::vector<std::string> paths;
};

const char* const kStandardStream = "-";

// A path as given, without the separators at its end (other than a lone one).
std::string without_trailing_separators(std::string path) {
  // A lone "/" is kept, so the root stays the root: "a/b//" gives "a/b", "/" gives "/".
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// The stored name of `path`, relative to the base directory: a backslash
// before each of its components, "." components dropped. False when it is
// absolute or climbs out with "..".
bool stored_name_below(const std::string& path, std::string& stored_name) {
  // The loop runs while start <= size, so the text after the last '/' is also taken as a
  // component. "./a//b/" gives ".", "a", "", "b", "" and so "\a\b". Any "..", even in "a/../b", is
  // refused.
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

}  // namespace

// What each PATH is stored as (see create_command.h): with -C BASE each PATH
// under its path relative to BASE; otherwise one directory alone at the root
// and anything else under its last component.
bool create_operands(const std::string& base, const std::vector<std::string>& paths,
                     std::vector<PathToStore>& operands) {
  for (const std::string& given : paths) {
    PathToStore operand;
    // With -C the status is checked on BASE/PATH, but the name is formed from PATH as given.
    operand.path = without_trailing_separators(base.empty() ? given : base + "/" + given);
    std::error_code error;
    const auto type = std::filesystem::status(operand.path, error).type();
    // Any error reading the status stops the whole command before anything is written.
    if (error) {
      report(operand.path, "cannot read: " + krob_cli::printable(error.message()));
      return false;
    }
    if (!base.empty()) {
      if (!stored_name_below(given, operand.name)) {
        report(given, "cannot store: not a path below the directory given with -C");
        return false;
      }
    } else if (paths.size() > 1 || type != std::filesystem::file_type::directory) {
      const std::string name =
          std::filesystem::path(operand.path).lexically_normal().filename().string();
      // lexically_normal leaves "a/." as "a/", and the root "/" has no filename either; neither
      // can give a stored name.
      if (name.empty() || name == "." || name == ".." || name == "/") {
        report(given, "cannot store: it has no name of its own; give -C and a path below it");
        return false;
      }
      operand.name = "\\" + name;
    }
    operands.push_back(std::move(operand));
  }
  return true;
}

namespace {

// What the library tells on the way, and the progress line it moves.
struct CreateContext {
  // Shared by print_notice and draw_progress so that a notice can clear the line first.
  krob_cli::ProgressLine line;
};

void print_notice(void* context, const krob::Notice& notice) {
  // The line is cleared first so the notice starts at the left margin instead of after the
  // progress text.
  krob_cli::clear_progress(static_cast<CreateContext*>(context)->line);
  krob_cli::report_notice(notice);
}

void draw_progress(void* context, std::size_t files_done, std::size_t files,
                   std::uint64_t bytes_done, std::uint64_t bytes) {
  krob_cli::draw_progress(static_cast<CreateContext*>(context)->line, files_done, files, "files",
                          bytes_done, bytes);
}

std::string reason(const krob::CreateReport& created) {
  return std::strerror(created.result.error);
}

// Reports a creation that wrote no archive; gives the exit status.
int report_failure(const std::string& archive, const krob::CreateReport& created) {
  // Most steps end at the shared closing message with kExitUnusable. Listing without memory breaks
  // to that message too, while other listing failures return kExitProblems right away.
  int status = krob_cli::kExitUnusable;
  switch (created.step) {
    case krob::CreateStep::examining:
      report(archive, "cannot read: " + reason(created));
      return status;
    case krob::CreateStep::replacing:
      report(archive, created.result.error == ELOOP
                          ? "cannot replace: a symbolic link (give the path of the file it "
                            "leads to)"
                          : "cannot replace: not a regular file");
      return status;
    case krob::CreateStep::listing:
      // With too_large, the count of listed files is named first, and "not written" follows.
      if (created.result.status == krob::Status::out_of_memory) {
        report(archive, "not enough memory to list the files");
        break;
      }
      if (created.result.status == krob::Status::too_large) {
        report(archive, "cannot store " + std::to_string(created.listed) +
                            " files; an archive holds fewer than 2147483648");
      }
      report(archive, "not written");
      return krob_cli::kExitProblems;
    case krob::CreateStep::creating:
      report(archive, "cannot create: " + reason(created));
      break;
    case krob::CreateStep::reading:
      // No message of its own, only the closing one, because the library's notice has already
      // named the file.
      status = krob_cli::kExitProblems;  // the file has been named
      break;
    case krob::CreateStep::writing:
    case krob::CreateStep::none:
      report(archive, "cannot write: " + reason(created));
      break;
    case krob::CreateStep::naming:
      report(archive, "cannot replace: " + reason(created));
      break;
  }
  // When the output is standard output the closing message is "cut short", and otherwise "not
  // written".
  report(archive, archive == kStandardStream ? "cut short" : "not written");
  return status;
}

int run_create(const CreateCommandOptions& options) {
  const bool to_stream = options.archive == kStandardStream;
  // The check runs before any path is looked at, so nothing is read for an archive that would be
  // refused.
  if (to_stream && krob_cli::is_terminal_stream(stdout)) {
    report(options.archive, "an archive is not written to a terminal");
    return krob_cli::kExitUnusable;
  }
  std::vector<PathToStore> paths;
  if (!create_operands(options.base, options.paths, paths)) {
    return krob_cli::kExitUnusable;
  }
  // Both vectors hold views into `paths` and `options.excludes`, which must outlive the create
  // call below.
  const std::vector<krob::Source> sources = sources_of(paths);
  const std::vector<std::string_view> excludes(options.excludes.begin(), options.excludes.end());
  CreateContext context;
  krob::CreateOptions given;
  given.align = !options.no_align;
  given.follow_links = options.follow_links;
  given.strict = options.strict;
  given.excludes = excludes.data();
  given.exclude_count = excludes.size();
  given.notice = print_notice;
  given.context = &context;
  // Progress is drawn only on a terminal; on other output no progress callback is set at all.
  if (krob_cli::is_terminal_stream(stderr)) {
    given.progress = draw_progress;
  }
  const krob::CreateReport created =
      to_stream
          ? krob::create_archive_on(1, sources.data(), sources.size(), given)
          : krob::create_archive(options.archive.c_str(), sources.data(), sources.size(), given);
  if (!created.result.ok()) {
    return report_failure(options.archive, created);
  }
  // The summary goes where the archive does not.
  std::FILE* summary = to_stream ? stderr : stdout;
  std::fprintf(summary, "%s: %u %s, %llu bytes of data, %llu bytes in all\n",
               krob_cli::printable(options.archive).c_str(), created.stored,
               created.stored == 1 ? "file" : "files",
               static_cast<unsigned long long>(created.data),
               static_cast<unsigned long long>(created.size));
  if (created.left_out == 0) {
    return krob_cli::kExitSuccess;
  }
  // Flushing stdout makes the summary appear before the left-out count on stderr when both go to
  // the same place.
  std::fflush(stdout);
  report(options.archive, std::to_string(created.left_out) +
                              (created.left_out == 1 ? " file left out" : " files left out"));
  return krob_cli::kExitProblems;
}

}  // namespace

// Each Source is built from the path and its stored name; the header says these are views into the
// strings in `paths`.
std::vector<krob::Source> sources_of(const std::vector<PathToStore>& paths) {
  std::vector<krob::Source> sources;
  for (const PathToStore& path : paths) {
    sources.push_back({path.path, path.name});
  }
  return sources;
}

void add_create_command(CLI::App& app, int& exit_status) {
  // The callback's copy of this pointer keeps the options alive after this function returns.
  auto options = std::make_shared<CreateCommandOptions>();
  CLI::App* command = app.add_subcommand("create", "Pack files and directories into ARCHIVE");
  krob_cli::add_no_align_option(*command, options->no_align);
  krob_cli::add_follow_links_option(*command, options->follow_links);
  command->add_flag("--strict", options->strict,
                    "Write no archive at all when a file cannot be stored (by default it is "
                    "left out and the rest written)");
  krob_cli::add_exclude_option(*command, options->excludes,
                               "Leave out the files whose stored name matches PATTERN (krob "
                               "extract's syntax), at any depth unless it holds a separator; a "
                               "PATTERN without wildcards also leaves out a directory and all "
                               "below it");
  krob_cli::add_base_option(*command, options->base);
  command->add_option("ARCHIVE", options->archive, "The archive to write; - for standard output")
      ->required();
  command
      ->add_option("PATH", options->paths,
                   "Files and directories to pack (one directory alone: its contents)")
      ->required();
  // Called after the two operands are added, as allow_marker_anywhere requires all of a command's
  // own options to be there first.
  krob_cli::allow_marker_anywhere(*command);
  // `exit_status` is captured by reference, so the caller's variable must outlive the parse.
  command->callback([options, &exit_status] { exit_status = run_create(*options); });
}
