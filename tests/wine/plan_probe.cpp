// plan_probe ROOT NAME...
//
// For the Wine tests only: the worker planning as it comes out on this
// platform for entries whose output paths are ROOT followed by each NAME.
// Prints "one worker", or each group's entries (their places among the
// NAMEs, from 0) on a line of their own, in the order the group runs them.
#include <cstdio>
#include <string>
#include <vector>

#include "extract/entry_conflicts.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  const std::string root = argv[1];
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    paths.push_back(root + argv[i]);
  }
  rozuvi::EntryChains chains;
  const auto output_path = [&paths](std::uint32_t entry) { return &paths[entry]; };
  if (rozuvi::plan_entry_chains(static_cast<std::uint32_t>(paths.size()), root, output_path,
                                chains) != rozuvi::ChainPlan::planned) {
    std::puts("one worker");
    return 0;
  }
  for (const std::uint32_t head : chains.heads) {
    for (std::uint32_t entry = head; entry != rozuvi::kNoEntry; entry = chains.next[entry]) {
      std::printf(entry == head ? "%u" : " %u", static_cast<unsigned>(entry));
    }
    std::puts("");
  }
  return 0;
}
