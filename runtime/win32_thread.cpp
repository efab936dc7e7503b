#include "runtime/win32_thread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/vcpu_private.h"
#include "runtime/win32_sync.h"

namespace {

constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kBadCount = 0xFFFFFFFFu;
// How often a suspender waiting for the acknowledge looks whether the target
// ended meanwhile (an ending thread no longer answers the signal).
constexpr long kAckPollNs = 10 * 1000 * 1000;
// A target running outside the program's code (inside the C library, say)
// is nudged this often, at most kNudges times; after that it parks at its
// next check instead.
constexpr uint32_t kNudgeUs = 200;
constexpr int kNudges = 2000;

// suspend_pending: 1 parks at the end of the host-code section or at the
// next check; 2 also asks the suspender to signal again.
constexpr uint32_t kPendingAtCheck = 1;
constexpr uint32_t kPendingOutside = 2;
constexpr int kNudge = 1;  // the value queued with a nudge

struct SuspendEvent {
  int64_t us;
  Win32Handle* target;
  Win32Handle* by;
  char kind;  // S suspend, R resume, P parked, W woken
  int32_t count;
  uint32_t parked;
  uint32_t pending;
};

struct ThreadState {
  pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
  uint32_t registry_used[W32_THREAD_REGISTRY] = {};
  pthread_t registry_ident[W32_THREAD_REGISTRY] = {};
  // Written from signal handlers, so only the counter is atomic; the dump is
  // diagnostic and may read an entry being overwritten.
  std::atomic<uint32_t> events{0};
  SuspendEvent ring[W32_SUSPEND_RING] = {};
  pthread_once_t signal_once = PTHREAD_ONCE_INIT;
};

ThreadState s;

constinit thread_local int t_registry_slot = -1;
// Set while this thread runs the parking step: a suspension signal that lands
// there is recorded as pending instead of parking a second time inside it.
constinit thread_local bool t_parking = false;

int suspend_signal() { return SIGRTMIN + 3; }

int64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Async-signal-safe: the parking step records from inside the signal handler.
void record_event(Win32Handle* target, char kind, int32_t count) {
  const uint32_t n = s.events.fetch_add(1);
  SuspendEvent& e = s.ring[n % W32_SUSPEND_RING];
  e.us = monotonic_us();
  e.target = target;
  e.by = win32_thread_self();
  e.kind = kind;
  e.count = count;
  e.parked = __atomic_load_n(&target->parked, __ATOMIC_SEQ_CST);
  e.pending = __atomic_load_n(&target->suspend_pending, __ATOMIC_SEQ_CST);
}

// The interrupted thread sits at a system call (blocked in the kernel, or
// just back from one the signal cut short): it runs no code until it wakes.
bool at_system_call(void* uctx) {
  const greg_t* g = static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs;
  const auto* ip = reinterpret_cast<const uint8_t*>(g[REG_RIP]);
  return (ip[0] == 0x0F && ip[1] == 0x05) ||
         (g[REG_RAX] == -EINTR && ip[-2] == 0x0F && ip[-1] == 0x05);
}

// Parks only where no host library lock can be held: in the program's own
// code, outside host-code sections and scheduler operations. Anywhere else
// (malloc or stdio holding their locks) the request stays pending. The
// suspender's first signal is acknowledged; its later nudges (queued with
// kNudge) are not, and one that finds the request settled does nothing.
void on_suspend_signal(int, siginfo_t* info, void* uctx) {
  const int saved = errno;
  Win32Handle* t = win32_thread_self();
  const bool nudge = info->si_code == SI_QUEUE && info->si_value.sival_int == kNudge;
  if (t && (!nudge || __atomic_load_n(&t->suspend_pending, __ATOMIC_SEQ_CST) == kPendingOutside)) {
    uint32_t pending = 0;
    if (compat_host_depth() > 0 || vcpu_busy() || t_parking)
      pending = kPendingAtCheck;
    else if (!vcpu_may_stop_at(uctx))
      pending = at_system_call(uctx) ? kPendingAtCheck : kPendingOutside;
    if (pending != 0) __atomic_store_n(&t->suspend_pending, pending, __ATOMIC_SEQ_CST);
    if (!nudge) sem_post(&t->ack_sem);
    if (pending == 0) compat_thread_park();
  }
  errno = saved;
}

void install_signal() {
  struct sigaction sa = {};
  vcpu_code_ranges_init();
  sa.sa_sigaction = on_suspend_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(suspend_signal(), &sa, nullptr);
}

Win32Handle* thread_record(HANDLE h) {
  Win32Handle* r = h == W32_PSEUDO_THREAD ? win32_thread_self() : win32_handle_get(h);
  return r && r->type == W32_THREAD ? r : nullptr;
}

void registry_take() {
  VcpuHostSection hs;
  pthread_mutex_lock(&s.registry_lock);
  for (int i = 0; i < W32_THREAD_REGISTRY; ++i) {
    if (s.registry_used[i]) continue;
    s.registry_used[i] = 1;
    s.registry_ident[i] = pthread_self();
    t_registry_slot = i;
    break;
  }
  pthread_mutex_unlock(&s.registry_lock);
}

void registry_give() {
  if (t_registry_slot < 0) return;
  VcpuHostSection hs;
  pthread_mutex_lock(&s.registry_lock);
  s.registry_used[t_registry_slot] = 0;
  pthread_mutex_unlock(&s.registry_lock);
  t_registry_slot = -1;
}

void thread_finish(Win32Handle* r, DWORD code) {
  registry_give();
  vcpu_detach();
  {
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    r->exit_code = code;
    __atomic_store_n(&r->exited, 1, __ATOMIC_SEQ_CST);
    r->signalled = 1;
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
    // From here a suspension signal finds no record and is not answered; the
    // suspender sees the thread exited instead. Unbound before the section
    // ends, so that an ended thread never parks there.
    win32_thread_bind(nullptr);
  }
  win32_handle_unref(r);
}

void* thread_body(void* arg) {
  auto* r = static_cast<Win32Handle*>(arg);
  win32_thread_bind(r);
  {
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    while (__atomic_load_n(&r->suspend_count, __ATOMIC_SEQ_CST) > 0)
      pthread_cond_wait(&r->resume, &r->lock);
    r->running = 1;
    pthread_mutex_unlock(&r->lock);
  }
  registry_take();
  auto start = reinterpret_cast<W32ThreadStart>(r->start_routine);
  const DWORD code = start ? start(r->start_param) : 0;
  thread_finish(r, code);
  return nullptr;
}

// The target answers from its signal handler; one that ends first never does.
void wait_acknowledge(Win32Handle* r) {
  for (;;) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += kAckPollNs;
    if (t.tv_nsec >= 1000000000) {
      t.tv_nsec -= 1000000000;
      ++t.tv_sec;
    }
    if (sem_timedwait(&r->ack_sem, &t) == 0) return;
    if (errno == ETIMEDOUT && __atomic_load_n(&r->exited, __ATOMIC_SEQ_CST)) return;
  }
}

bool settled(Win32Handle* r) {
  return __atomic_load_n(&r->suspend_pending, __ATOMIC_SEQ_CST) != kPendingOutside ||
         __atomic_load_n(&r->parked, __ATOMIC_SEQ_CST) ||
         __atomic_load_n(&r->exited, __ATOMIC_SEQ_CST) ||
         __atomic_load_n(&r->suspend_count, __ATOMIC_SEQ_CST) <= 0;
}

// The signal found the target outside the program's code: nudge it until it
// parks there or the request is settled some other way, with the CPU given
// away meanwhile.
void nudge_until_parked(Win32Handle* r) {
  if (settled(r)) return;
  vcpu_block_begin();
  const sigval nudge = {kNudge};
  for (int n = 0; n < kNudges && !settled(r); ++n) {
    vcpu_nap_us(kNudgeUs);
    if (pthread_sigqueue(r->thread, suspend_signal(), nudge) != 0) break;
  }
  vcpu_block_end();
  // Still outside: it parks at its next check.
  uint32_t outside = kPendingOutside;
  __atomic_compare_exchange_n(&r->suspend_pending, &outside, kPendingAtCheck, false,
                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace

int (*g_win32_thread_kill)(pthread_t thread, int sig) = pthread_kill;

// ---- Creation and exit ------------------------------------------------------

HANDLE CreateThread(void*, size_t stack_size, W32ThreadStart start, void* param, DWORD flags,
                    DWORD* thread_id) {
  Win32Handle* r = win32_handle_new(W32_THREAD, 1);
  if (sem_init(&r->park_sem, 0, 0) != 0 || sem_init(&r->ack_sem, 0, 0) != 0) {
    fputs("Cannot create thread suspension semaphores\n", stderr);
    abort();
  }
  pthread_once(&s.signal_once, install_signal);
  r->start_routine = reinterpret_cast<void*>(start);
  r->start_param = param;
  r->thread_id = win32_thread_id_next();
  r->suspend_count = (flags & W32_CREATE_SUSPENDED) ? 1 : 0;
  r->references = 2;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0)
    pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size, W32_THREAD_MIN_STACK));
  const int rc = pthread_create(&r->thread, &attr, thread_body, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    r->references = 1;
    win32_handle_unref(r);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  __atomic_store_n(&r->started, 1, __ATOMIC_SEQ_CST);
  if (thread_id) *thread_id = r->thread_id;
  return r;
}

void ExitThread(DWORD exit_code) {
  if (Win32Handle* r = win32_thread_self())
    thread_finish(r, exit_code);
  else
    vcpu_detach();
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  Win32Handle* r = win32_handle_get(thread);
  if (!r || !exit_code || r->type != W32_THREAD) return 0;
  VcpuHostSection hs;
  pthread_mutex_lock(&r->lock);
  *exit_code = r->exited ? r->exit_code : W32_STILL_ACTIVE;
  pthread_mutex_unlock(&r->lock);
  return 1;
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
  static LogBudget budget(1);
  if (!thread_record(thread) || thread == W32_PSEUDO_THREAD) return 0;
  if (budget.take())
    vxm_log("[WIN32] TerminateThread(%p, %u) refused: a cancelled thread could keep the virtual CPU\n",
            thread, exit_code);
  return 0;
}

// ---- Suspension -----------------------------------------------------------

DWORD SuspendThread(HANDLE thread) {
  Win32Handle* r = thread_record(thread);
  if (!r) return kBadCount;
  Win32Handle* self = win32_thread_self();
  const bool outer_section = compat_host_depth() > 0;
  int32_t old;
  bool live;
  {
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    old = __atomic_fetch_add(&r->suspend_count, 1, __ATOMIC_SEQ_CST);
    live = r->running && !r->exited;
    record_event(r, 'S', old + 1);
    pthread_mutex_unlock(&r->lock);
  }
  // A thread still at its start gate stays there: the gate checks the count.
  if (old != 0 || !live) return static_cast<DWORD>(old);

  if (r == self) {
    if (outer_section)
      __atomic_store_n(&r->suspend_pending, 1, __ATOMIC_SEQ_CST);
    else
      compat_thread_park();
    return 0;
  }
  if (g_win32_thread_kill(r->thread, suspend_signal()) != 0) {
    // Nobody will park: a raised count would leave the thread looking
    // suspended while it runs on.
    VcpuHostSection hs;
    pthread_mutex_lock(&r->lock);
    __atomic_fetch_sub(&r->suspend_count, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&r->lock);
    return kBadCount;
  }
  wait_acknowledge(r);
  nudge_until_parked(r);
  return 0;
}

DWORD ResumeThread(HANDLE thread) {
  Win32Handle* r = win32_handle_get(thread);
  if (!r || r->type != W32_THREAD) return kBadCount;
  VcpuHostSection hs;
  pthread_mutex_lock(&r->lock);
  const int32_t old = __atomic_load_n(&r->suspend_count, __ATOMIC_SEQ_CST);
  int32_t now = old;
  if (old > 0) {
    now = __atomic_sub_fetch(&r->suspend_count, 1, __ATOMIC_SEQ_CST);
    if (now == 0) {
      pthread_cond_broadcast(&r->resume);
      __atomic_store_n(&r->suspend_pending, 0, __ATOMIC_SEQ_CST);
      if (__atomic_load_n(&r->parked, __ATOMIC_SEQ_CST)) sem_post(&r->park_sem);
    }
  }
  record_event(r, 'R', now);
  pthread_mutex_unlock(&r->lock);
  return static_cast<DWORD>(old);
}

// Runs in the suspension signal handler too: only semaphores, atomics and the
// virtual CPU's release, which the handler reaches only outside its locks.
void compat_thread_park(void) {
  Win32Handle* t = win32_thread_self();
  if (!t) return;
  t_parking = true;
  __atomic_store_n(&t->suspend_pending, 0, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(&t->parked, 1, __ATOMIC_SEQ_CST);
  record_event(t, 'P', __atomic_load_n(&t->suspend_count, __ATOMIC_SEQ_CST));
  vcpu_block_begin();
  while (__atomic_load_n(&t->suspend_count, __ATOMIC_SEQ_CST) > 0)
    while (sem_wait(&t->park_sem) != 0 && errno == EINTR) {
    }
  __atomic_exchange_n(&t->parked, 0, __ATOMIC_SEQ_CST);
  record_event(t, 'W', __atomic_load_n(&t->suspend_count, __ATOMIC_SEQ_CST));
  vcpu_block_end();
  t_parking = false;
}

void compat_suspend_dump(void) {
  const uint32_t n = s.events.load();
  const uint32_t k = std::min<uint32_t>(n, W32_SUSPEND_RING);
  fprintf(stderr,
          "[SUSPEND] the last %u of %u suspensions and resumes (newest last; t ms before the newest):\n",
          k, n);
  if (k == 0) return;
  const int64_t newest = s.ring[(n - 1) % W32_SUSPEND_RING].us;
  for (uint32_t i = n - k; i != n; ++i) {
    const SuspendEvent& e = s.ring[i % W32_SUSPEND_RING];
    fprintf(stderr, "[SUSPEND] t-%7.1f %c thread %p by %p: count after %d, parked %d, pending %d\n",
            static_cast<double>(newest - e.us) / 1000.0, e.kind, static_cast<void*>(e.target),
            static_cast<void*>(e.by), e.count, static_cast<int>(e.parked),
            static_cast<int>(e.pending));
  }
}

// ---- Priority, sleeps, queued procedures ------------------------------------

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (Win32Handle* r = thread_record(thread)) r->priority = priority;
  return 1;
}

int GetThreadPriority(HANDLE thread) {
  Win32Handle* r = thread_record(thread);
  return r ? r->priority : 0;
}

void SwitchToThread(void) {
  if (vcpu_self())
    vcpu_yield_any();
  else
    sched_yield();
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    if (vcpu_self())
      vcpu_yield();
    else
      sched_yield();
    return;
  }
  // A host-code section: a suspension signal during the sleep parks when it
  // ends. Parked inside the sleep, the park's CPU release would be the
  // sleep's, and the rest of the sleep would run holding the CPU.
  VcpuHostSection hs;
  vcpu_block_begin();
  timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  vcpu_block_end();
}

namespace {

// An alertable sleep waits on the thread's own record, so that a procedure
// queued while it sleeps ends the sleep (an infinite one otherwise never
// would). Returns when the time is up or a procedure is queued.
void sleep_alertable(Win32Handle* t, DWORD ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  VcpuHostSection hs;
  vcpu_block_begin();
  pthread_mutex_lock(&t->lock);
  while (t->apc_count == 0) {
    if (ms == W32_INFINITE) {
      pthread_cond_wait(&t->changed, &t->lock);
    } else if (pthread_cond_timedwait(&t->changed, &t->lock, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  pthread_mutex_unlock(&t->lock);
  vcpu_block_end();
}

}  // namespace

DWORD SleepEx(DWORD ms, BOOL alertable) {
  if (!alertable) {
    Sleep(ms);
    return 0;
  }
  if (compat_run_apcs() > 0) return W32_WAIT_IO_COMPLETION;
  if (Win32Handle* t = win32_thread_self(); t && ms != 0)
    sleep_alertable(t, ms);
  else
    Sleep(ms);
  return compat_run_apcs() > 0 ? DWORD{W32_WAIT_IO_COMPLETION} : DWORD{0};
}

BOOL QueueUserAPC(W32ApcRoutine routine, HANDLE thread, uintptr_t param) {
  Win32Handle* r = thread_record(thread);
  if (!r) return 0;
  VcpuHostSection hs;
  pthread_mutex_lock(&r->lock);
  const bool room = r->apc_count < W32_APC_MAX;
  if (room) {
    r->apc_routine[r->apc_count] = routine;
    r->apc_param[r->apc_count] = param;
    ++r->apc_count;
    pthread_cond_broadcast(&r->changed);  // wakes an alertable sleep
  }
  pthread_mutex_unlock(&r->lock);
  return room ? 1 : 0;
}

int compat_run_apcs(void) {
  Win32Handle* t = win32_thread_self();
  if (!t) return 0;
  int ran = 0;
  for (;;) {
    W32ApcRoutine routine;
    uintptr_t param;
    {
      VcpuHostSection hs;
      pthread_mutex_lock(&t->lock);
      if (t->apc_count == 0) {
        pthread_mutex_unlock(&t->lock);
        break;
      }
      routine = t->apc_routine[0];
      param = t->apc_param[0];
      for (uint32_t i = 1; i < t->apc_count; ++i) {
        t->apc_routine[i - 1] = t->apc_routine[i];
        t->apc_param[i - 1] = t->apc_param[i];
      }
      --t->apc_count;
      pthread_mutex_unlock(&t->lock);
    }
    if (routine) routine(param);
    ++ran;
  }
  return ran;
}

// ---- Queries ----------------------------------------------------------------

void compat_thread_set_user(void* user) {
  if (Win32Handle* t = win32_thread_self()) t->user = user;
}

void* compat_thread_user(HANDLE thread) {
  Win32Handle* r = thread_record(thread);
  return r ? r->user : nullptr;
}

int compat_is_thread(HANDLE thread) {
  return thread == W32_PSEUDO_THREAD || thread_record(thread) ? 1 : 0;
}

int compat_thread_list(pthread_t* out, int capacity) {
  if (capacity <= 0 || !out) return 0;
  int n = 0;
  VcpuHostSection hs;
  pthread_mutex_lock(&s.registry_lock);
  for (int i = 0; i < W32_THREAD_REGISTRY && n < capacity; ++i)
    if (s.registry_used[i]) out[n++] = s.registry_ident[i];
  pthread_mutex_unlock(&s.registry_lock);
  return n;
}

void compat_signal_stack(void) {}
