// krob test ARCHIVE: checks, without writing anything, that every record
// would be extracted on Linux and on Windows.
#pragma once

#include <CLI/CLI.hpp>

void add_test_command(CLI::App& app, int& exit_status);
