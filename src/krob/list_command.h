// krob list [--json] ARCHIVE: one line per record in directory order.
#pragma once

#include <CLI/CLI.hpp>

void add_list_command(CLI::App& app, int& exit_status);
