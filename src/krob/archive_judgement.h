// The words krob's commands give for the library's judgement of whether a
// file is a krob archive at all (krob::judge_archive).
#pragma once

#include <string>
#include <string_view>

#include "krob/krob.h"

namespace CLI {
class App;
}

namespace krob_cli {

// "does not look like a krob archive: ..." for a verdict other than archive.
std::string judgement_text(const krob::Judgement& judgement);

// Adds --force to `command`: use ARCHIVE even when it is judged not to be one.
void add_force_option(CLI::App& command, bool& force);

// Whether the command may go on with the archive: with --force always,
// otherwise when it passes the judgement; when it does not, says why,
// followed by "; --force DOES it anyway" (`does`: "lists", "extracts").
bool judged_usable(std::string_view archive_name, const krob::Judgement& judgement, bool force,
                   std::string_view does);

}  // namespace krob_cli
