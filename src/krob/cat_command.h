// krob cat ARCHIVE NAME...: the data of each named record to standard
// output, in the order given, byte for byte.
#pragma once

#include <CLI/CLI.hpp>

void add_cat_command(CLI::App& app, int& exit_status);
