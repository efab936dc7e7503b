// Timer-queue timers, thread-pool submissions and waitable timers. Timer and
// pool threads are plain host threads, never attached to the virtual CPU.
#include <time.h>

#include <cstdlib>

#include "runtime/vcpu.h"
#include "runtime/win32_thread.h"

namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr int64_t kEpochDelta = 116444736000000000LL;
constexpr int64_t kUnitsPerSecond = 10000000;

struct PoolWork {
  W32PoolCallback callback;
  void* context;
};

// The timer whose callback this thread is running, so that a blocking delete
// from inside it does not wait for itself.
constinit thread_local Win32Handle* t_running_timer = nullptr;

// One callback, unless the timer was cancelled: the check and the count are
// one step under the record's lock, so a delete that found no callback
// running can never see one start afterwards.
bool run_callback(Win32Handle* r, W32TimerCallback callback) {
  {
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    const bool go = !r->cancelled;
    if (go) ++r->in_callback;
    pthread_mutex_unlock(&r->lock);
    if (!go) return false;
  }
  if (callback) {
    t_running_timer = r;
    callback(r->callback_param, 1);
    t_running_timer = nullptr;
  }
  Win32Handle* completion = nullptr;
  {
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    if (--r->in_callback == 0) {
      pthread_cond_broadcast(&r->changed);
      completion = r->completion;
      r->completion = nullptr;
    }
    const bool go = !r->cancelled;
    pthread_mutex_unlock(&r->lock);
    if (completion) {
      SetEvent(completion);
      win32_handle_unref(completion);
    }
    return go;
  }
}

void* timer_body(void* arg) {
  auto* r = static_cast<Win32Handle*>(arg);
  auto callback = reinterpret_cast<W32TimerCallback>(r->callback);
  const uint32_t first_period = __atomic_load_n(&r->period_ms, __ATOMIC_ACQUIRE);
  const uint32_t due = __atomic_load_n(&r->due_ms, __ATOMIC_ACQUIRE);
  if (due != 0) Sleep(due);
  bool go = run_callback(r, callback);
  while (go && first_period != 0) {
    // A period changed to 0 ends the timer: sleeping 0 between callbacks
    // would call back in a busy loop.
    const uint32_t period = __atomic_load_n(&r->period_ms, __ATOMIC_ACQUIRE);
    if (period == 0) break;
    Sleep(period);
    go = run_callback(r, callback);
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
  Win32Handle* ev = typed(completion_event, W32_EVENT);
  const bool wait = completion_event == INVALID_HANDLE_VALUE;
  bool pending = false;
  bool released = false;  // the CPU, for the wait
  {
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    r->cancelled = 1;
    if (r->in_callback != 0) {
      if (t_running_timer == r) {
        // From its own callback: waiting would never end.
        pending = true;
      } else if (wait) {
        vcpu_block_begin();
        released = true;
        while (r->in_callback != 0) pthread_cond_wait(&r->changed, &r->lock);
      } else if (ev && win32_handle_try_ref(ev)) {
        if (r->completion) win32_handle_unref(r->completion);
        r->completion = ev;  // set by the last callback to end
        ev = nullptr;
      }
    }
    pthread_mutex_unlock(&r->lock);
    if (released) vcpu_block_end();
  }
  if (ev) SetEvent(ev);
  win32_handle_unref(r);
  if (pending) {
    SetLastError(W32_ERROR_IO_PENDING);
    return 0;
  }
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
  VcpuHostSection hs;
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
  VcpuHostSection hs;
  pthread_mutex_lock(&r->lock);
  r->timer_signalled = 0;
  r->armed = 0;
  pthread_mutex_unlock(&r->lock);
  return 1;
}
