/*
 * Turns the library's judgement of a file into the words and the go-ahead that krob's commands
 * give. judged_usable decides whether a command may go on. Unless --force is set, it asks
 * passes_judgement. That function reports either a judgement that could not be made, with the
 * system's error text, or a verdict other than archive, through judgement_text with advice
 * appended. The command goes on only when neither is reported.
 */
#include "archive_judgement.h"

#include <CLI/CLI.hpp>
#include <cstring>

#include "command_support.h"

namespace krob_cli {

namespace {

// Reports, followed by `advice`, a judgement that the archive is not one,
// or one that could not be made. True when the archive passes.
bool passes_judgement(std::string_view archive_name, const krob::Judgement& judgement,
                      std::string_view advice) {
  // A failed judgement is reported before its verdict is looked at, with the error alone and no
  // --force advice.
  if (!judgement.result.ok()) {
    report(archive_name, std::string("cannot judge whether it is a krob archive: ") +
                             std::strerror(judgement.result.error));
    return false;
  }
  if (judgement.verdict != krob::Verdict::archive) {
    report(archive_name, judgement_text(judgement) + std::string(advice));
    return false;
  }
  return true;
}

}  // namespace

std::string judgement_text(const krob::Judgement& judgement) {
  // This text is built for every verdict, though only two messages use it; with 3 of 10 records
  // offending it reads "3 of 10 records".
  const std::string counted =
      std::to_string(judgement.offending) + " of " + std::to_string(judgement.records) + " records";
  switch (judgement.verdict) {
    case krob::Verdict::directory_in_header:
      return "does not look like a krob archive: its directory would start inside the 12-byte "
             "header";
    case krob::Verdict::directory_past_end:
      return "does not look like a krob archive: it has no records, and its directory would "
             "start past the end of the file";
    case krob::Verdict::foreign_signature:
      return "does not look like a krob archive: it has no records, and it begins as a "
             "compressed, zip, executable or image file does";
    case krob::Verdict::control_names:
      return "does not look like a krob archive: the names of " + counted +
             " hold control characters (bytes below 0x20)";
    case krob::Verdict::data_misplaced:
      return "does not look like a krob archive: the data of " + counted +
             " start at a negative position or lie over the header or the directory";
    case krob::Verdict::archive:
      break;
  }
  // The archive verdict, or any value no case names, gives an empty text.
  return "";
}

void add_force_option(CLI::App& command, bool& force) {
  command.add_flag("--force", force, "Use ARCHIVE even when it does not look like a krob archive");
}

bool judged_usable(std::string_view archive_name, const krob::Judgement& judgement, bool force,
                   std::string_view does) {
  return force ||
         passes_judgement(archive_name, judgement, "; --force " + std::string(does) + " it anyway");
}

}  // namespace krob_cli
