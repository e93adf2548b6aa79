// A lock for the short stretches the workers of one krob extract share (its
// tally and progress line). std::mutex is missing from the Windows builds'
// toolchain (MinGW's win32 thread model), so this one spins.
#pragma once

#include <atomic>

namespace krob_cli {

struct SpinLock {
  std::atomic_flag flag = ATOMIC_FLAG_INIT;

  void lock() noexcept {
    while (flag.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() noexcept { flag.clear(std::memory_order_release); }
};

}  // namespace krob_cli
