#include "mount/store_ahead.h"

#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>

#include <cerrno>

namespace krob_mount {

namespace {

// Stores each file of the window whole; stops at the first the kernel does
// not take (a name it has not seen yet: it will ask for that one itself).
void store_window(StoreAhead& store, const Window& window) {
  for (unsigned i = 0; i < window.count; ++i) {
    const StoredFile& file = window.files[i];
    struct fuse_bufvec range = FUSE_BUFVEC_INIT(file.length);
    range.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    range.buf[0].fd = store.archive;
    range.buf[0].pos = static_cast<off_t>(file.position);
    const int stored = fuse_lowlevel_notify_store(store.session, file.node, 0, &range,
                                                  static_cast<fuse_buf_copy_flags>(0));
    if (stored == -ENOSYS) {
      pthread_mutex_lock(&store.lock);
      store.refused = true;
      pthread_mutex_unlock(&store.lock);
    }
    if (stored != 0) {
      return;
    }
  }
}

void* store_thread(void* argument) {
  StoreAhead& store = *static_cast<StoreAhead*>(argument);
  Window window;
  pthread_mutex_lock(&store.lock);
  while (!store.stopping) {
    if (store.next.count == 0) {
      pthread_cond_wait(&store.posted, &store.lock);
      continue;
    }
    window = store.next;
    store.next.count = 0;
    pthread_mutex_unlock(&store.lock);
    store_window(store, window);
    pthread_mutex_lock(&store.lock);
  }
  pthread_mutex_unlock(&store.lock);
  return nullptr;
}

}  // namespace

bool start_store_ahead(StoreAhead& store, fuse_session* session, int archive) {
  store.session = session;
  store.archive = archive;
  store.running = pthread_create(&store.thread, nullptr, store_thread, &store) == 0;
  return store.running;
}

void post_window(StoreAhead& store, const Window& window) {
  pthread_mutex_lock(&store.lock);
  store.next = window;
  pthread_cond_signal(&store.posted);
  pthread_mutex_unlock(&store.lock);
}

bool store_refused(StoreAhead& store) {
  pthread_mutex_lock(&store.lock);
  const bool refused = store.refused || !store.running;
  pthread_mutex_unlock(&store.lock);
  return refused;
}

void stop_store_ahead(StoreAhead& store) {
  if (!store.running) {
    return;
  }
  pthread_mutex_lock(&store.lock);
  store.stopping = true;
  pthread_cond_signal(&store.posted);
  pthread_mutex_unlock(&store.lock);
  pthread_join(store.thread, nullptr);
  store.running = false;
}

}  // namespace krob_mount
