// `krob create [OPTIONS] ARCHIVE PATH...`: packs files and the contents of
// directories into a new archive, replacing ARCHIVE only once the new one is
// complete, or sends it to standard output.
#pragma once

namespace CLI {
class App;
}

void add_create_command(CLI::App& app, int& exit_status);
