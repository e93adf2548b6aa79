// krob: makes, lists, checks and prints krob archives. Each command is a unit
// of its own that adds itself to the command line and sets the exit status
// when it runs; parse errors, help and --version end here.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "krob/cat_command.h"
#include "krob/command_support.h"
#include "krob/create_command.h"
#include "krob/extract_command.h"
#include "krob/list_command.h"
#include "krob/mount_command.h"
#include "krob/test_command.h"
#include "krob/update_commands.h"
#include "os/platform.h"

namespace {

// The short names of tar's and 7z's habits.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"create", "c"}, {"list", "l"}, {"test", "t"}, {"extract", "x"}};

// Words other tools use for a command of ours.
constexpr std::pair<const char*, const char*> kOtherToolsWords[] = {
    {"unpack", "extract"}, {"unzip", "extract"}, {"e", "extract"}, {"ls", "list"},
    {"check", "test"},     {"verify", "test"},   {"show", "cat"},  {"print", "cat"},
    {"pack", "create"},    {"add", "create"},    {"a", "create"},  {"new", "create"}};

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

// The first word that is not an option names the command. When no command
// has that name, says so with the nearest one and gives true.
bool unknown_command(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.empty() || word.front() == '-') {
      continue;
    }
    const std::vector<const CLI::App*> commands = app.get_subcommands({});
    if (std::any_of(commands.begin(), commands.end(),
                    [&](const CLI::App* command) { return command->check_name(argv[i]); })) {
      return false;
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

int main(int argc, char** argv) {
  // Closed standard descriptors are opened on /dev/null, so that an archive
  // being written cannot take their place; a write past the file-size limit
  // fails like any other.
  rozuvi::prepare_process();
  CLI::App app("krob: make, list, check, print and extract the files in krob archives", "krob");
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
  if (unknown_command(app, argc, argv)) {
    return krob_cli::kExitUnusable;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Prints help or the version to standard output, an error to standard error.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return exit_status;
}
