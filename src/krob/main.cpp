// krob: one program for everything beyond plain extraction, one command per
// unit (src/krob/<name>_command.cpp).
#include <CLI/CLI.hpp>

#include "krob/create_command.h"
#include "os/platform.h"

int main(int argc, char** argv) {
  rozuvi::prepare_process();
  CLI::App app("krob: make and read krob archives");
  app.require_subcommand(1);
  int exit_status = 0;
  add_create_command(app, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;  // help and --version end well
  }
  return exit_status;
}
