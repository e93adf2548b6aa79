// `krob add`, `krob remove` and `krob compact`: change an archive in place
// through the library's update_archive and compact_archive.
#pragma once

namespace CLI {
class App;
}

void add_update_commands(CLI::App& app, int& exit_status);
