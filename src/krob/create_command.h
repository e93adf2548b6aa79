// `krob create [OPTIONS] ARCHIVE PATH...`: packs files and the contents of
// directories into a new archive, replacing ARCHIVE only once the new one is
// complete, or sends it to standard output.
#pragma once

#include <string>
#include <vector>

#include "krob/krob.h"

namespace CLI {
class App;
}

// A path given on the command line and the name it is stored under.
struct PathToStore {
  std::string path;
  std::string name;
};

// What each PATH is stored as, by create's rule (one directory alone at the
// root; with -C BASE under its path relative to BASE; otherwise under its
// last component). False, after a message, for a path that cannot be named
// so or is not there. `krob add` names what it adds the same way.
bool create_operands(const std::string& base, const std::vector<std::string>& paths,
                     std::vector<PathToStore>& operands);

// The paths as the library takes them; the views point into `paths`.
std::vector<krob::Source> sources_of(const std::vector<PathToStore>& paths);

void add_create_command(CLI::App& app, int& exit_status);
