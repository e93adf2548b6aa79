// Setting up the workers of a run on several workers (see parallel_run.h):
// the groups of entries that may meet, and each worker's copy buffer,
// obtained before any entry runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/entry_conflicts.h"
#include "format/archive_reader.h"

namespace rozuvi {

// The copy buffers of all workers together stay within this; each is at
// least kSmallestPiece (a worker count that would need smaller ones is
// capped by the descriptors first).
inline constexpr std::size_t kAllBuffersLimit = std::size_t{64} << 20;
inline constexpr std::size_t kSmallestPiece = std::size_t{64} << 10;

// One worker obtains nothing ahead: its copy buffer is obtained entry by
// entry, as in the sequential run.
struct WorkerPlan {
  unsigned count = 1;
  EntryChains chains;
  std::vector<Buffer> pieces;  // one per worker, when there are several
};

// Plans `wanted` workers where entries can be kept from meeting (see
// entry_conflicts.h) and every worker's copy buffer can be obtained before
// any entry runs; otherwise one. So no worker can fail to obtain its buffer
// half way: a buffer that cannot be had only shows on one worker, where no
// later entry has run. `output_path` is as plan_entry_chains takes it; the
// buffers are as large as the largest entry it gives a path for needs (a run
// that can hold them all at once would have obtained each in turn).
// `make_worker_state(count)` makes what the caller keeps per worker, last,
// when all else is had; memory that cannot be had there too means one worker.
void plan_workers(unsigned wanted, const EntryDirectory& directory, std::string_view root,
                  const std::function<const std::string*(std::uint32_t)>& output_path,
                  const std::function<void(unsigned count)>& make_worker_state, WorkerPlan& plan);

// Worker `worker`'s copy buffer for copy_entry_data: nullptr on one worker.
Buffer* worker_piece(WorkerPlan& plan, unsigned worker);

}  // namespace rozuvi
