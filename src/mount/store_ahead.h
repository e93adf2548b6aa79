// Storing files into the kernel's cache ahead of a reader, on a thread of
// its own. A store waits for any read of the same pages the kernel has
// already asked for, and only the serving thread can answer that read: so
// stores never run on the serving thread, which only posts the next window.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

struct fuse_session;

namespace krob_mount {

// One file to store: its node and where its bytes lie in the archive.
struct StoredFile {
  std::uint64_t node = 0;
  std::uint64_t position = 0;
  std::uint32_t length = 0;
};

inline constexpr unsigned kWindowFiles = 64;

struct Window {
  StoredFile files[kWindowFiles];
  unsigned count = 0;
};

// A thread of its own, joined when the handle goes. Starting it fails as a
// value, not an exception, as the mount goes on without it.
struct JoiningThread {
  JoiningThread() = default;
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { join(); }

  // Runs `body(argument)` on the thread; false when it cannot be started.
  bool start(void* (*body)(void*), void* argument);
  // Waits for the thread to end, if it was started and not joined yet.
  void join();
  bool started() const { return running; }

  pthread_t thread{};
  bool running = false;
};

struct StoreAhead {
  StoreAhead() = default;
  StoreAhead(const StoreAhead&) = delete;
  StoreAhead& operator=(const StoreAhead&) = delete;
  ~StoreAhead();

  fuse_session* session = nullptr;
  int archive = -1;
  std::unique_ptr<unsigned char[]> buffer;  // the bytes of the window being stored
  std::size_t capacity = 0;
  std::mutex lock;
  std::condition_variable posted;
  // The windows waiting to be stored, oldest first from `first`; when a
  // fifth comes, the oldest is dropped (its reader is past it by then).
  Window waiting[4];
  unsigned first = 0;
  unsigned count = 0;
  bool stopping = false;
  bool stopped = false;  // the thread has left its loop
  bool refused = false;  // the kernel cannot store: stop posting
  // One mark per tree entry (by node - 1): the files handed over and not
  // asked for by a reader since.
  std::unique_ptr<std::uint64_t[]> marks;
  // Last, so that it ends before anything it uses goes.
  JoiningThread thread;
};

// Makes the marks, all clear; false when there is no memory for them.
bool make_marks(StoreAhead& store, std::uint32_t entries);

// Whether the file at tree index `index` was handed over and not asked for
// since; asked for now, it is no longer.
bool take_mark(StoreAhead& store, std::uint32_t index);

// Starts the storing thread with a buffer of `capacity` bytes, at least the
// largest file it is handed; false (with nothing started) when it cannot be.
bool start_store_ahead(StoreAhead& store, fuse_session* session, int archive, std::size_t capacity);

// Marks the window's files and hands it to the thread, after those it has
// not begun.
void post_window(StoreAhead& store, const Window& window);

// Whether stores have been refused by the kernel for good.
bool store_refused(StoreAhead& store);

// Tells the thread to end once its current store is done. That store may
// wait for a read the kernel has asked for: the serving thread answers
// requests until store_ahead_stopped says the thread is done.
void ask_store_ahead_to_stop(StoreAhead& store);

// Whether the thread is done storing (or never ran) since it was asked to stop.
bool store_ahead_stopped(StoreAhead& store);

// Ends the thread once its current store is done, and frees the buffer and
// the marks. Done by the destructor too.
void stop_store_ahead(StoreAhead& store);

}  // namespace krob_mount
