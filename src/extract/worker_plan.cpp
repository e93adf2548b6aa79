#include "extract/worker_plan.h"

#include <algorithm>
#include <new>

#include "output/entry_copy.h"

namespace rozuvi {

void plan_workers(unsigned wanted, const EntryDirectory& directory, std::string_view root,
                  const std::function<const std::string*(std::uint32_t)>& output_path,
                  const std::function<void(unsigned count)>& make_worker_state, WorkerPlan& plan) {
  if (wanted <= 1) {
    return;
  }
  // Planning is optional: memory that cannot be had for it (the standard
  // containers' bad_alloc, caught here and nowhere else) means one worker.
  try {
    std::uint64_t largest = 0;
    const auto measured_path = [&](std::uint32_t entry) {
      const std::string* path = output_path(entry);
      if (path != nullptr) {
        largest = std::max<std::uint64_t>(largest, directory_record(directory, entry).data_length);
      }
      return path;
    };
    if (plan_entry_chains(directory.entry_count, root, measured_path, plan.chains) !=
        ChainPlan::planned) {
      return;
    }
    // All buffers together within kAllBuffersLimit, however many workers.
    const std::size_t piece_size =
        std::min(copy_piece_size(largest), std::max(kAllBuffersLimit / wanted, kSmallestPiece));
    std::vector<Buffer> pieces(wanted);
    for (Buffer& piece : pieces) {
      if (!allocate_zeroed(piece, piece_size)) {
        return;
      }
    }
    make_worker_state(wanted);
    plan.pieces = std::move(pieces);  // nothing below can fail
    plan.count = wanted;
  } catch (const std::bad_alloc&) {
    // Nothing of the workers was set but the chains, which one worker ignores.
  }
}

Buffer* worker_piece(WorkerPlan& plan, unsigned worker) {
  return plan.pieces.empty() ? nullptr : &plan.pieces[worker];
}

}  // namespace rozuvi
