// Whether extraction would write a stored name, judged from the name alone,
// for Linux and Windows at once: the containment rules of output_path.h with
// each platform's predicates, and the Windows component rules of
// os/windows_names.h, so that an archive made or checked on one system can
// be judged for the other. The output root is an existing directory (or an
// empty root, meaning the current one) with nothing in it.
#pragma once

#include <string_view>

#include "krob/krob.h"

namespace rozuvi {

// The problems and their sets are those of the installed interface.
using krob::has_name_problem;
using krob::kNameProblemCount;
using krob::NameProblem;
using krob::NameProblems;

// Every problem of `stored_name` written behind `root`.
NameProblems stored_name_problems(std::string_view root, std::string_view stored_name);

// True for the problems that stop extraction on Windows only.
bool windows_only(NameProblem problem);

// What the problem means, as a phrase to follow the name in a message.
const char* name_problem_text(NameProblem problem);

}  // namespace rozuvi
