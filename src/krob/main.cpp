// krob: makes, lists, checks and prints krob archives. Each command is a unit
// of its own that adds itself to the command line and sets the exit status
// when it runs; parse errors, help and --version end here.
#include <CLI/CLI.hpp>

#include "krob/cat_command.h"
#include "krob/create_command.h"
#include "krob/extract_command.h"
#include "krob/list_command.h"
#include "krob/test_command.h"
#include "os/platform.h"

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
  int exit_status = 0;
  add_create_command(app, exit_status);
  add_list_command(app, exit_status);
  add_test_command(app, exit_status);
  add_cat_command(app, exit_status);
  add_extract_command(app, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Prints help or the version to standard output, an error to standard error.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return exit_status;
}
