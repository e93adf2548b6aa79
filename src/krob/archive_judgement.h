// The words krob's commands give for the library's judgement of whether a
// file is a krob archive at all (krob::judge_archive).
#pragma once

#include <string>
#include <string_view>

#include "krob/krob.h"

namespace krob_cli {

// "does not look like a krob archive: ..." for a verdict other than archive.
std::string judgement_text(const krob::Judgement& judgement);

// Reports, followed by `advice`, a judgement that the archive is not one or
// that could not be made for want of memory. True when the archive passes.
bool passes_judgement(std::string_view archive_name, const krob::Judgement& judgement,
                      std::string_view advice = "");

}  // namespace krob_cli
