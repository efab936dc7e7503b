// Timer-queue timers, thread-pool submissions and waitable timers. Timer and
// pool threads are plain host threads, never attached to the virtual CPU.
#include <time.h>

#include <cstdlib>

#include "runtime/win32_thread.h"

namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr int64_t kEpochDelta = 116444736000000000LL;
constexpr int64_t kUnitsPerSecond = 10000000;

struct PoolWork {
  W32PoolCallback callback;
  void* context;
};

bool cancelled(Win32Handle* r) { return __atomic_load_n(&r->cancelled, __ATOMIC_ACQUIRE) != 0; }

void* timer_body(void* arg) {
  auto* r = static_cast<Win32Handle*>(arg);
  auto callback = reinterpret_cast<W32TimerCallback>(r->callback);
  const uint32_t first_period = __atomic_load_n(&r->period_ms, __ATOMIC_ACQUIRE);
  const uint32_t due = __atomic_load_n(&r->due_ms, __ATOMIC_ACQUIRE);
  if (due != 0) Sleep(due);
  if (!cancelled(r) && callback) callback(r->callback_param, 1);
  if (first_period != 0) {
    while (!cancelled(r)) {
      // A period changed to 0 ends the timer: sleeping 0 between callbacks
      // would call back in a busy loop.
      const uint32_t period = __atomic_load_n(&r->period_ms, __ATOMIC_ACQUIRE);
      if (period == 0) break;
      Sleep(period);
      if (cancelled(r)) break;
      if (callback) callback(r->callback_param, 1);
    }
  }
  win32_handle_unref(r);
  return nullptr;
}

void* pool_body(void* arg) {
  auto* work = static_cast<PoolWork*>(arg);
  const PoolWork w = *work;
  free(work);
  w.callback(nullptr, w.context);
  return nullptr;
}

Win32Handle* typed(HANDLE h, uint32_t type) {
  Win32Handle* r = win32_handle_get(h);
  return r && r->type == type ? r : nullptr;
}

}  // namespace

HANDLE CreateTimerQueue(void) { return win32_handle_new(W32_TIMER_QUEUE, 1); }

BOOL DeleteTimerQueue(HANDLE queue) {
  if (Win32Handle* r = typed(queue, W32_TIMER_QUEUE)) win32_handle_unref(r);
  return 1;
}

BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE, W32TimerCallback callback, void* param,
                           DWORD due_ms, DWORD period_ms, DWORD flags) {
  Win32Handle* r = win32_handle_new(W32_TIMER_QUEUE, 2);
  r->callback = reinterpret_cast<void*>(callback);
  r->callback_param = param;
  r->due_ms = due_ms;
  r->period_ms = (flags & W32_WT_EXECUTEONLYONCE) ? 0 : period_ms;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, timer_body, r) != 0) {
    r->references = 1;
    win32_handle_unref(r);
    return 0;
  }
  pthread_detach(thread);
  if (timer) *timer = r;
  return 1;
}

BOOL ChangeTimerQueueTimer(HANDLE, HANDLE timer, DWORD due_ms, DWORD period_ms) {
  Win32Handle* r = typed(timer, W32_TIMER_QUEUE);
  if (!r) return 0;
  __atomic_store_n(&r->due_ms, due_ms, __ATOMIC_RELEASE);
  __atomic_store_n(&r->period_ms, period_ms, __ATOMIC_RELEASE);
  return 1;
}

BOOL DeleteTimerQueueTimer(HANDLE, HANDLE timer, HANDLE completion_event) {
  Win32Handle* r = typed(timer, W32_TIMER_QUEUE);
  if (!r) return 0;
  __atomic_store_n(&r->cancelled, 1, __ATOMIC_RELEASE);
  if (Win32Handle* ev = typed(completion_event, W32_EVENT)) {
    pthread_mutex_lock(&ev->lock);
    ev->signalled = 1;
    ++ev->pulse_count;
    pthread_cond_broadcast(&ev->changed);
    pthread_mutex_unlock(&ev->lock);
  }
  win32_handle_unref(r);
  return 1;
}

BOOL TrySubmitThreadpoolCallback(W32PoolCallback callback, void* context, void*) {
  if (!callback) return 0;
  auto* work = static_cast<PoolWork*>(malloc(sizeof(PoolWork)));
  if (!work) return 0;
  *work = PoolWork{callback, context};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, pool_body, work);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    free(work);
    return 0;
  }
  return 1;
}

HANDLE CreateWaitableTimerW(void*, BOOL manual_reset, const uint16_t*) {
  Win32Handle* r = win32_handle_new(W32_WAITABLE_TIMER, 1);
  r->timer_manual_reset = manual_reset ? 1 : 0;
  return r;
}

BOOL SetWaitableTimer(HANDLE timer, const int64_t* due, LONG, void*, void*, BOOL) {
  Win32Handle* r = win32_handle_get(timer);
  if (!r || !due || r->type != W32_WAITABLE_TIMER) return 0;
  const int64_t d = *due;
  int64_t sec, nsec;
  if (d > 0) {
    // Floor division keeps the nanoseconds positive for times before 1970.
    const int64_t units = d - kEpochDelta;
    sec = units / kUnitsPerSecond;
    int64_t rest = units % kUnitsPerSecond;
    if (rest < 0) {
      rest += kUnitsPerSecond;
      --sec;
    }
    nsec = rest * 100;
  } else {
    // Unsigned negation: the most negative due time stays defined.
    const uint64_t units = 0 - static_cast<uint64_t>(d);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    sec = now.tv_sec + static_cast<int64_t>(units / kUnitsPerSecond);
    nsec = now.tv_nsec + static_cast<int64_t>(units % kUnitsPerSecond) * 100;
    if (nsec >= 1000000000) {
      nsec -= 1000000000;
      ++sec;
    }
  }
  pthread_mutex_lock(&r->lock);
  r->due_sec = sec;
  r->due_nsec = nsec;
  r->timer_signalled = 0;
  r->armed = 1;
  pthread_mutex_unlock(&r->lock);
  pthread_cond_broadcast(&r->changed);
  return 1;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  Win32Handle* r = win32_handle_get(timer);
  if (!r || r->type != W32_WAITABLE_TIMER) return 0;
  pthread_mutex_lock(&r->lock);
  r->timer_signalled = 0;
  r->armed = 0;
  pthread_mutex_unlock(&r->lock);
  return 1;
}
