// Whether a file whose directory loads looks like a krob archive at all. The
// header's first word may hold anything, so any file whose count and
// directory position happen to fit passes the directory check; what its
// records say is judged instead, before anything is written.
#pragma once

#include <cstdint>
#include <string>

#include "krob/command_support.h"

namespace krob_cli {

enum class Verdict {
  archive,        // looks like one, or like one cut short
  data_outside,   // most records' data do not lie in the file, and they overlap
  control_names,  // most names hold a byte below 0x20
};

struct Judgement {
  Verdict verdict = Verdict::archive;
  std::uint32_t offending = 0;  // the records that tipped it
  std::uint32_t records = 0;
};

// Judges the archive. Not a krob archive when it has records and either
// more than half of the names hold a byte below 0x20, or more than half of
// the records' data do not lie wholly in the file while the data of some
// records overlap one another, the header or the directory. An archive cut
// short behind an intact directory has its data laid one after the other,
// so however many records lie past its end it is an archive.
Judgement judge_archive(const OpenedArchive& archive);

// "does not look like a krob archive: ..." for a verdict other than archive.
std::string judgement_text(const Judgement& judgement);

}  // namespace krob_cli
