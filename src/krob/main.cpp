// krob: makes, lists, checks and prints krob archives. Each command is a unit
// of its own that adds itself to the command line and sets the exit status
// when it runs; parse errors, help and --version end here.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cat_command.h"
#include "command_support.h"
#include "create_command.h"
#include "extract_command.h"
#include "list_command.h"
#include "mount_command.h"
#include "test_command.h"
#include "update_commands.h"

namespace {

// The short names of tar's and 7z's habits.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"create", "c"}, {"list", "l"}, {"test", "t"}, {"extract", "x"}};

// Words other tools use for a command of ours.
constexpr std::pair<const char*, const char*> kOtherToolsWords[] = {
    {"unpack", "extract"}, {"unzip", "extract"}, {"e", "extract"},     {"ls", "list"},
    {"check", "test"},     {"verify", "test"},   {"show", "cat"},      {"print", "cat"},
    {"pack", "create"},    {"new", "create"},    {"append", "add"},    {"update", "add"},
    {"rm", "remove"},      {"del", "remove"},    {"delete", "remove"}, {"erase", "remove"},
    {"shrink", "compact"}};

// 7z's commands that change an archive in place, and what does that here.
constexpr std::pair<const char*, const char*> kSevenZipChanges[] = {
    {"a", "krob add"},
    {"u", "krob add, which replaces files of the same name"},
    {"d", "krob remove"}};

// tar's way of naming the archive right after the command's letters:
// "xf", "xvf", "-xf" (extract, -v with v), "tf" (names only) and "tvf"
// (lengths and positions too). The command and its options in `words`, or
// nothing for any other word.
std::vector<std::string> tar_spelling(std::string_view word) {
  if (!word.empty() && word.front() == '-') {
    word.remove_prefix(1);
  }
  if (word.size() < 2 || (word.front() != 'x' && word.front() != 't') || word.back() != 'f' ||
      word.substr(1, word.size() - 2).find_first_not_of('v') != std::string_view::npos) {
    return {};
  }
  const bool verbose = word.size() > 2;
  if (word.front() == 'x') {
    return verbose ? std::vector<std::string>{"extract", "-v"}
                   : std::vector<std::string>{"extract"};
  }
  return verbose ? std::vector<std::string>{"list"} : std::vector<std::string>{"list", "-1"};
}

// A word in tar's style that krob does not take: its letters name tar's
// command first (c, x or t) and then only its usual options.
const char* tar_style_command(std::string_view word) {
  if (!word.empty() && word.front() == '-') {
    word.remove_prefix(1);
  }
  if (word.size() < 2 || word.find_first_not_of("ctxvfzjJpP", 1) != std::string_view::npos) {
    return nullptr;
  }
  switch (word.front()) {
    case 'c':
      return "create";
    case 'x':
      return "extract";
    case 't':
      return "list";
    default:
      return nullptr;
  }
}

// Help as CLI11 gives it, less the positional that only keeps "--" working
// (krob_cli::allow_marker_anywhere), which has no group and no place in the
// usage line.
class KrobFormatter : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* option) const override {
    return option->get_group().empty() ? std::string() : CLI::Formatter::make_option_usage(option);
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (const std::size_t blank = usage.find(" \n"); blank != std::string::npos) {
      usage.erase(blank, 1);  // the space before the left-out positional
    }
    return usage;
  }
};

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command `word` most likely stands for: the one other tools call so,
// or else the one fewest edits away.
std::string nearest_command(const CLI::App& app, std::string_view word) {
  for (const auto& [other, ours] : kOtherToolsWords) {
    if (word == other) {
      return ours;
    }
  }
  if (const char* command = tar_style_command(word)) {
    return command;
  }
  std::string nearest;
  std::size_t best = 0;
  for (const CLI::App* command : app.get_subcommands({})) {
    const std::size_t distance = edit_distance(word, command->get_name());
    if (nearest.empty() || distance < best) {
      nearest = command->get_name();
      best = distance;
    }
  }
  return nearest;
}

// The first word that is not an option names the command; so does a first
// word in tar's style ("-xf"). When no command has that name, says so with
// the nearest one and gives true.
bool unknown_command(const CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      return false;
    }
    if (word.empty() || (word.front() == '-' && !(i == 1 && tar_style_command(word)))) {
      continue;
    }
    const std::vector<const CLI::App*> commands = app.get_subcommands({});
    if (std::any_of(commands.begin(), commands.end(),
                    [&](const CLI::App* command) { return command->check_name(word); })) {
      return false;
    }
    for (const auto& [letter, ours] : kSevenZipChanges) {
      if (word == letter) {
        std::fprintf(stderr,
                     "krob: '%s' is not a krob command; 7z's '%s' is %s\n"
                     "Run with --help for more information.\n",
                     letter, letter, ours);
        return true;
      }
    }
    std::fprintf(stderr,
                 "krob: '%s' is not a krob command; did you mean '%s'?\n"
                 "Run with --help for more information.\n",
                 krob_cli::printable(word).c_str(), nearest_command(app, word).c_str());
    return true;
  }
  return false;
}

}  // namespace

// Out of memory is a value wherever the commands ask for memory that an
// archive decides; what still escapes as an exception ends the run here.
int main(int argc, char** argv) try {
  // Closed standard descriptors are opened on /dev/null, so that an archive
  // being written cannot take their place; a write past the file-size limit
  // fails like any other.
  krob::prepare_process();
  CLI::App app("krob: make, list, check, print and extract the files in krob archives", "krob");
  app.formatter(std::make_shared<KrobFormatter>());  // before the commands, which copy it
  app.set_version_flag("--version", "krob " KROB_VERSION);
  // On Windows CLI11 would take "/name" for an option; here it is a path or
  // a stored name, as everywhere. The commands take this over when added.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  // The parser's errors quote arguments, which may be stored names taken
  // from a listing (`krob list -0 | xargs -0`): printable, line by line.
  app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
    const std::string text = CLI::FailureMessage::simple(failed, error);
    std::string shown;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      shown += krob_cli::printable(std::string_view(text).substr(start, end - start));
      if (end < text.size()) {
        shown += '\n';
      }
      start = end + 1;
    }
    return shown;
  });
  int exit_status = 0;
  add_create_command(app, exit_status);
  add_list_command(app, exit_status);
  add_test_command(app, exit_status);
  add_cat_command(app, exit_status);
  add_extract_command(app, exit_status);
  add_mount_command(app, exit_status);
  add_update_commands(app, exit_status);
  for (const auto& [name, alias] : kAliases) {
    app.get_subcommand(name)->alias(alias);
  }
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1) {
    if (std::vector<std::string> command = tar_spelling(args[1]); !command.empty()) {
      args.erase(args.begin() + 1);
      args.insert(args.begin() + 1, command.begin(), command.end());
    }
  }
  if (unknown_command(app, args)) {
    return krob_cli::kExitUnusable;
  }
  try {
    // The parser takes the arguments from the last.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // Prints help or the version to standard output, an error to standard error.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return exit_status;
} catch (const std::bad_alloc&) {
  std::fputs("krob: out of memory\n", stderr);
  return krob_cli::kExitUnusable;
} catch (const std::exception& error) {
  std::fprintf(stderr, "krob: %s\n", error.what());
  return krob_cli::kExitUnusable;
}
