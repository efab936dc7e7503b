/*
 * Creates, counts references to and retires the records behind handles. win32_handle_try_ref
 * raises a count only from above zero; the win32_handle_unref that reaches zero marks the record
 * W32_CLOSED, wakes waiters, releases what its kind owns and swaps it into a fixed ring. The ring
 * delays the free, so a stale handle used soon after closing finds W32_CLOSED instead of freed
 * memory.
 */
#include "runtime/win32_handle.h"

#include <unistd.h>

#include <cstdlib>

#include "runtime/vcpu.h"

namespace {

constexpr int kClosedRing = 4096;

struct ClosedRing {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  Win32Handle* records[kClosedRing] = {};
  int next = 0;
};

ClosedRing s_closed;

bool is_pseudo(HANDLE h) {
  auto v = reinterpret_cast<intptr_t>(h);
  return v == 0 || v == -1 || v == -2;
}

void destroy(Win32Handle* h) {
  pthread_mutex_destroy(&h->lock);
  pthread_cond_destroy(&h->changed);
  pthread_cond_destroy(&h->resume);
  free(h->path);
  free(h);
}

}  // namespace

Win32Handle* win32_handle_new(uint32_t type, int32_t references) {
  VcpuHostSection hs;  // the allocator's lock too
  auto* h = static_cast<Win32Handle*>(calloc(1, sizeof(Win32Handle)));
  if (!h) abort();
  pthread_mutex_init(&h->lock, nullptr);
  pthread_cond_init(&h->changed, nullptr);
  pthread_cond_init(&h->resume, nullptr);
  h->type = type;
  h->references = references;
  h->fd = -1;
  return h;
}

Win32Handle* win32_handle_get(HANDLE h) {
  return is_pseudo(h) ? nullptr : static_cast<Win32Handle*>(h);
}

bool win32_handle_try_ref(Win32Handle* h) {
  int32_t c = __atomic_load_n(&h->references, __ATOMIC_ACQUIRE);
  while (c > 0) {
    // A failed exchange reloads c, so the loop tests the fresh count and gives up once it is 0.
    if (__atomic_compare_exchange_n(&h->references, &c, c + 1, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return true;
  }
  return false;
}

void win32_handle_unref(Win32Handle* h) {
  if (__atomic_sub_fetch(&h->references, 1, __ATOMIC_ACQ_REL) > 0) return;
  VcpuHostSection hs;
  pthread_mutex_lock(&h->lock);
  // A surplus close takes the count from 0 to -1 and ends here; otherwise the record would enter
  // the ring twice and be freed twice.
  if (h->type == W32_CLOSED) {
    pthread_mutex_unlock(&h->lock);
    return;
  }
  const uint32_t type = h->type;
  h->type = W32_CLOSED;
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->lock);

  switch (type) {
    case W32_THREAD:
      if (h->started) pthread_detach(h->thread);
      sem_destroy(&h->park_sem);
      sem_destroy(&h->ack_sem);
      break;
    case W32_FILE_MAPPING:
    case W32_FILE:
      if (h->fd >= 0) close(h->fd);
      h->fd = -1;
      free(h->path);
      // destroy() frees path again later, so it must be null by then.
      h->path = nullptr;
      break;
    default:
      break;
  }

  pthread_mutex_lock(&s_closed.lock);
  Win32Handle* old = s_closed.records[s_closed.next];
  s_closed.records[s_closed.next] = h;
  s_closed.next = (s_closed.next + 1) % kClosedRing;
  pthread_mutex_unlock(&s_closed.lock);
  // The slot is null until the ring has gone round once.
  if (old) destroy(old);
}

BOOL CloseHandle(HANDLE h) {
  if (Win32Handle* r = win32_handle_get(h)) win32_handle_unref(r);
  return 1;
}
