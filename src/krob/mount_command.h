#pragma once

#include <CLI/CLI.hpp>

// Adds `krob mount [-f] [-o OPTION,...] ARCHIVE DIR`, which sets `exit_status` when it runs.
void add_mount_command(CLI::App& app, int& exit_status);
