// `krob create [--no-align] [--follow-links] ARCHIVE DIR...`: packs the
// contents of each DIR into a new archive, replacing ARCHIVE only once the
// new one is complete.
#pragma once

namespace CLI {
class App;
}

void add_create_command(CLI::App& app, int& exit_status);
