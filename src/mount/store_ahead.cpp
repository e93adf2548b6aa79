#include "mount/store_ahead.h"

#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

namespace krob_mount {

namespace {

constexpr unsigned kWaiting = sizeof(StoreAhead::waiting) / sizeof(Window);

// The marks are set by the serving thread and cleared by it as a reader asks
// for files, while the storing thread looks at them.
std::atomic_ref<std::uint64_t> mark_word(StoreAhead& store, std::uint32_t index) {
  return std::atomic_ref<std::uint64_t>(store.marks[index / 64]);
}

std::uint64_t mark_bit(std::uint32_t index) {
  return std::uint64_t{1} << (index % 64);
}

bool marked(StoreAhead& store, std::uint64_t node) {
  const auto index = static_cast<std::uint32_t>(node - 1);
  return (mark_word(store, index).load(std::memory_order_relaxed) & mark_bit(index)) != 0;
}

bool stopping(StoreAhead& store) {
  const std::lock_guard<std::mutex> held(store.lock);
  return store.stopping;
}

// Where storing the window goes on from file `at`: when a reader has already
// asked for a file from there on, it is ahead of the stores, and storing the
// file it will ask for next would only race its read and keep the two in
// step; so the stores go on a few files further, and get ahead of it while
// it reads those.
constexpr unsigned kOvertakeBy = 4;

unsigned resume_at(StoreAhead& store, const Window& window, unsigned at) {
  for (unsigned i = window.count; i > at; --i) {
    if (!marked(store, window.files[i - 1].node)) {
      return i + kOvertakeBy;
    }
  }
  return at;
}

// Reads `length` bytes at `position` of the archive into `into`; false on a
// failure or an archive now shorter than that.
bool read_whole(int archive, unsigned char* into, std::size_t length, std::uint64_t position) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(archive, into + done, length - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Stores each file of the window whole; stops at the first the kernel does
// not take (a name it has not seen yet: it will ask for that one itself) or
// that cannot be read. Files are small and mostly lie one after the other in
// the archive, so the window is read in one go where its span fits the
// buffer, and each file is then handed over from memory in one write.
void store_window(StoreAhead& store, const Window& window) {
  if (window.count == 0) {
    return;
  }
  std::uint64_t first = window.files[0].position;
  std::uint64_t end = first;
  for (unsigned i = 0; i < window.count; ++i) {
    first = std::min(first, window.files[i].position);
    end = std::max(end, window.files[i].position + window.files[i].length);
  }
  const bool in_one_go = end - first <= store.capacity;
  if (in_one_go && !read_whole(store.archive, store.buffer.get(), end - first, first)) {
    return;
  }
  for (unsigned i = resume_at(store, window, 0); i < window.count;
       i = resume_at(store, window, i + 1)) {
    const StoredFile& file = window.files[i];
    unsigned char* data = store.buffer.get();
    if (in_one_go) {
      data += file.position - first;
    } else if (file.length > store.capacity ||
               !read_whole(store.archive, data, file.length, file.position)) {
      return;
    }
    struct fuse_bufvec range = FUSE_BUFVEC_INIT(file.length);
    range.buf[0].mem = data;
    const int stored = fuse_lowlevel_notify_store(store.session, file.node, 0, &range,
                                                  static_cast<fuse_buf_copy_flags>(0));
    if (stored == -ENOSYS) {
      const std::lock_guard<std::mutex> held(store.lock);
      store.refused = true;
    }
    if (stored != 0 || stopping(store)) {
      return;
    }
  }
}

void* store_thread(void* argument) {
  StoreAhead& store = *static_cast<StoreAhead*>(argument);
  Window window;
  std::unique_lock<std::mutex> held(store.lock);
  while (!store.stopping) {
    if (store.count == 0) {
      store.posted.wait(held);
      continue;
    }
    window = store.waiting[store.first];
    store.first = (store.first + 1) % kWaiting;
    --store.count;
    held.unlock();
    store_window(store, window);
    held.lock();
  }
  store.stopped = true;
  return nullptr;
}

}  // namespace

bool JoiningThread::start(void* (*body)(void*), void* argument) {
  join();
  running = pthread_create(&thread, nullptr, body, argument) == 0;
  return running;
}

void JoiningThread::join() {
  if (running) {
    pthread_join(thread, nullptr);
    running = false;
  }
}

StoreAhead::~StoreAhead() {
  stop_store_ahead(*this);
}

bool make_marks(StoreAhead& store, std::uint32_t entries) {
  store.marks.reset(new (std::nothrow) std::uint64_t[entries / 64 + 1]());
  return store.marks != nullptr;
}

bool take_mark(StoreAhead& store, std::uint32_t index) {
  if (store.marks == nullptr) {
    return false;
  }
  return (mark_word(store, index).fetch_and(~mark_bit(index), std::memory_order_relaxed) &
          mark_bit(index)) != 0;
}

bool start_store_ahead(StoreAhead& store, fuse_session* session, int archive,
                       std::size_t capacity) {
  store.session = session;
  store.archive = archive;
  store.buffer.reset(new (std::nothrow) unsigned char[capacity]);
  if (store.buffer == nullptr) {
    return false;
  }
  store.capacity = capacity;
  if (!store.thread.start(store_thread, &store)) {
    store.buffer.reset();
    return false;
  }
  return true;
}

void post_window(StoreAhead& store, const Window& window) {
  for (unsigned i = 0; i < window.count; ++i) {
    const auto index = static_cast<std::uint32_t>(window.files[i].node - 1);
    mark_word(store, index).fetch_or(mark_bit(index), std::memory_order_relaxed);
  }
  const std::lock_guard<std::mutex> held(store.lock);
  if (store.count == kWaiting) {
    store.first = (store.first + 1) % kWaiting;
    --store.count;
  }
  store.waiting[(store.first + store.count) % kWaiting] = window;
  ++store.count;
  store.posted.notify_one();
}

bool store_refused(StoreAhead& store) {
  const std::lock_guard<std::mutex> held(store.lock);
  return store.refused || !store.thread.started();
}

void ask_store_ahead_to_stop(StoreAhead& store) {
  const std::lock_guard<std::mutex> held(store.lock);
  store.stopping = true;
  store.posted.notify_one();
}

bool store_ahead_stopped(StoreAhead& store) {
  const std::lock_guard<std::mutex> held(store.lock);
  return store.stopped || !store.thread.started();
}

void stop_store_ahead(StoreAhead& store) {
  if (store.thread.started()) {
    ask_store_ahead_to_stop(store);
    store.thread.join();
  }
  store.buffer.reset();
  store.marks.reset();
}

}  // namespace krob_mount
