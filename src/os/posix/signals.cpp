// Stops by signal (POSIX): the registry of this run's temporaries and staged
// directories, and the handler that removes or names them before the process
// ends as the signal would end it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/platform.h"
#include "os/posix/posix_shared.h"

namespace rozuvi {

using posix::fd_of;
using posix::kSlotNameSize;
using posix::published_directory_mode;

namespace {

struct TemporarySlot {
  std::atomic<int> directory{-1};  // -1: free
  std::atomic<long> naming{0};     // the thread inside a naming call, or 0
  char name[kSlotNameSize] = {};
};

TemporarySlot temporary_slots[kTemporarySlots];

struct StagedSlot {
  std::atomic<int> above{-1};  // -1: free
  std::atomic<int> made{-1};   // -1: not made and open yet
  char hidden[48] = {};
  char name[kSlotNameSize] = {};
};

StagedSlot staged_slots[kStagedSlots];
std::atomic<bool> stopping{false};

// Asked of the system once per thread; constant-initialized, so that a
// signal handler may read it.
thread_local long known_thread_id = 0;

long this_thread_id() {
  if (known_thread_id == 0) {
    known_thread_id = syscall(SYS_gettid);
  }
  return known_thread_id;
}

}  // namespace

namespace posix {

void begin_naming(unsigned slot) {
  TemporarySlot& entry = temporary_slots[slot % kTemporarySlots];
  entry.naming.store(this_thread_id());
  if (stopping.load()) {
    entry.naming.store(0);
    for (;;) {
      pause();  // the stop ends the process
    }
  }
}

void end_naming(unsigned slot) {
  temporary_slots[slot % kTemporarySlots].naming.store(0);
}

}  // namespace posix

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[3];
std::atomic<int> handlers_installed{0};

}  // namespace

void remove_temporaries_on_stop() {
  // A naming call this thread was in when the signal came has returned or
  // never began; its name is registered either way.
  const long self = this_thread_id();
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.naming.load() == self) {
      slot.naming.store(0);
    }
  }
  if (stopping.exchange(true)) {
    for (;;) {
      pause();  // another thread's stop removes the temporaries and ends the process
    }
  }
  for (TemporarySlot& slot : temporary_slots) {
    while (slot.naming.load() != 0) {
      sched_yield();
    }
    const int directory = slot.directory.load();
    if (directory >= 0) {
      unlinkat(directory, slot.name, 0);
    }
  }
  // Every file left in a staged directory is whole now: each takes its name.
  // One not open yet was made, if at all, by this thread, the signal taken
  // as its mkdirat returned: it is empty, and goes.
  for (StagedSlot& slot : staged_slots) {
    const int above = slot.above.load();
    const int made = slot.made.load();
    if (above >= 0 && made < 0) {
      unlinkat(above, slot.hidden, AT_REMOVEDIR);
    } else if (above >= 0 && fchmod(made, published_directory_mode(made)) == 0) {
      syscall(SYS_renameat2, above, slot.hidden, above, slot.name, RENAME_NOREPLACE);
    }
  }
}

namespace {

extern "C" void stop_on_signal(int signal_number) {
  remove_temporaries_on_stop();
  // The default action ends the process as killed by this signal: the shell
  // shows 128 + its number.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

}  // namespace

void install_stop_handlers() {
  if (handlers_installed.fetch_add(1) != 0) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = stop_on_signal;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int i = 0; i < 3; ++i) {
    sigaction(kStopSignals[i], nullptr, &previous_actions[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (previous_actions[i].sa_handler != SIG_IGN) {
      sigaction(kStopSignals[i], &action, nullptr);
    }
  }
}

void restore_stop_handlers() {
  if (handlers_installed.fetch_sub(1) != 1) {
    return;
  }
  for (int i = 0; i < 3; ++i) {
    sigaction(kStopSignals[i], &previous_actions[i], nullptr);
  }
}

void register_temporary(unsigned slot, const DirectoryHandle& directory, const char* name) {
  TemporarySlot& entry = temporary_slots[slot % kTemporarySlots];
  entry.directory.store(-1);
  std::snprintf(entry.name, sizeof entry.name, "%s", name);
  entry.directory.store(fd_of(directory));
}

void clear_temporary(unsigned slot) {
  temporary_slots[slot % kTemporarySlots].directory.store(-1);
}

namespace posix {

bool register_staged(unsigned slot, const DirectoryHandle& above, const std::string& hidden,
                     const char* name) {
  StagedSlot& entry = staged_slots[slot % kStagedSlots];
  entry.above.store(-1);
  if (hidden.size() >= sizeof entry.hidden || std::strlen(name) >= sizeof entry.name) {
    return false;
  }
  entry.made.store(-1);
  std::snprintf(entry.hidden, sizeof entry.hidden, "%s", hidden.c_str());
  std::snprintf(entry.name, sizeof entry.name, "%s", name);
  entry.above.store(fd_of(above));
  return true;
}

void set_staged_directory(unsigned slot, int made) {
  staged_slots[slot % kStagedSlots].made.store(made);
}

}  // namespace posix

void clear_staged(unsigned slot) {
  staged_slots[slot % kStagedSlots].above.store(-1);
}

}  // namespace rozuvi
