#include "krob/archive_judgement.h"

#include "krob/command_support.h"

namespace krob_cli {

std::string judgement_text(const krob::Judgement& judgement) {
  const std::string counted =
      std::to_string(judgement.offending) + " of " + std::to_string(judgement.records) + " records";
  switch (judgement.verdict) {
    case krob::Verdict::control_names:
      return "does not look like a krob archive: the names of " + counted +
             " hold control characters (bytes below 0x20)";
    case krob::Verdict::data_outside:
      return "does not look like a krob archive: the data of " + counted +
             " do not lie in the file, and records overlap";
    case krob::Verdict::archive:
      break;
  }
  return "";
}

bool passes_judgement(std::string_view archive_name, const krob::Judgement& judgement,
                      std::string_view advice) {
  if (!judgement.result.ok()) {
    report(archive_name,
           "not enough memory to judge whether it is a krob archive" + std::string(advice));
    return false;
  }
  if (judgement.verdict != krob::Verdict::archive) {
    report(archive_name, judgement_text(judgement) + std::string(advice));
    return false;
  }
  return true;
}

}  // namespace krob_cli
