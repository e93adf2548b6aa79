// The whole run: arguments in, messages and output tree out, exit status back.
#pragma once

#include <cstdio>
#include <span>

namespace rozuvi {

inline constexpr int kStatusCompleted = 0;  // the summary was reached, even with failed entries
inline constexpr int kStatusAborted = 1;    // usage, or the run ended early

// `args` are the command-line arguments without the program name: the archive
// name and, when there are exactly two, the output root. Every message goes to
// `out`. Returns the exit status. The entries run on at most `workers`
// workers, 0 leaving the count to automatic_worker_count; every result is the
// same whatever the count (see parallel_run.h).
int run_extraction(std::span<const char* const> args, std::FILE* out, unsigned workers = 0);

}  // namespace rozuvi
