/*
 * Threads get identities, last-error values, locks and waitable objects here, built on pthreads.
 * Critical sections, SRW locks and condition variables keep a pointer to a host object inside the
 * caller's own record, made on first use if it was not initialised. Events, semaphores, mutexes
 * and timers are Win32Handle records: a setter changes the state under the record's lock and
 * broadcasts, and a waiter runs probe to judge the state and take to consume it under that same
 * lock. Internal locks held briefly sit in a VcpuHostSection, while waits that may last run
 * between vcpu_block_begin and vcpu_block_end.
 */
#include "runtime/win32_sync.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/vcpu.h"

namespace {

constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;

// Which thread owns a mutex outlives the thread: a mutex whose owner ended
// is handed to the next waiter as abandoned. Never freed (mutex records may
// point at it), kept reachable through one list.
struct ThreadIdent {
  uint32_t id;
  // Starts at 1 and goes to 0 when the thread's key destructor runs; it is atomic because waiters
  // on other threads read it without a shared lock.
  std::atomic<uint32_t> alive;
  ThreadIdent* next;
};

struct SyncState {
  std::atomic<uint32_t> next_thread_id{0};
  std::atomic<ThreadIdent*> idents{nullptr};
  // The key is created by the first self_ident call, and its destructor is what reports the end of
  // a thread.
  pthread_once_t key_once = PTHREAD_ONCE_INIT;
  pthread_key_t ident_key;
  // Lazy creation of the host objects behind critical sections, SRW locks
  // and condition variables: checked again under it, so first uses never race.
  pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
  // One lock serves every INIT_ONCE, so initialisers run one at a time. It is recursive because an
  // initialiser may itself call InitOnceExecuteOnce for another object on the same thread.
  pthread_mutex_t once_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

SyncState s;

// Constant initialisation lets these be read at any point in a thread's life, with zero or null
// meaning "not set yet".
constinit thread_local DWORD t_last_error = 0;
constinit thread_local DWORD t_thread_id = 0;
constinit thread_local ThreadIdent* t_ident = nullptr;
constinit thread_local Win32Handle* t_thread = nullptr;

// Locks a host mutex that another guest thread may hold for long, giving the
// CPU away only when it must wait.
void lock_releasing_cpu(pthread_mutex_t* m) {
  // The uncontended case stays cheap: when trylock succeeds, the CPU is kept and no block section
  // is entered.
  if (pthread_mutex_trylock(m) == 0) return;
  vcpu_block_begin();
  pthread_mutex_lock(m);
  vcpu_block_end();
}

// Runs at thread exit, as the destructor of ident_key, with the pointer stored by self_ident. The
// record itself stays, because a mutex may still name it as its owner.
void ident_gone(void* p) { static_cast<ThreadIdent*>(p)->alive.store(0); }

void make_key() { pthread_key_create(&s.ident_key, ident_gone); }

// Returns this thread's record, making it on first use. The thread id is settled first, since the
// record copies it.
ThreadIdent* self_ident() {
  if (t_ident) return t_ident;
  if (!t_thread_id) t_thread_id = win32_thread_id_next();
  auto* id = new ThreadIdent{t_thread_id, {1}, s.idents.load()};
  // A failed exchange writes the current list head into id->next, so the loop needs no body: the
  // next try already links to the newer head.
  while (!s.idents.compare_exchange_weak(id->next, id)) {
  }
  pthread_once(&s.key_once, make_key);
  // Without this value the destructor would not run for the thread, and its mutexes would never be
  // seen as abandoned.
  pthread_setspecific(s.ident_key, id);
  t_ident = id;
  return id;
}

// A null ident counts as not dead, so a mutex with no recorded owner thread is not taken for an
// abandoned one.
bool ident_dead(const void* ident) {
  return ident && static_cast<const ThreadIdent*>(ident)->alive.load() == 0;
}

// Deadlines must use CLOCK_REALTIME, the clock pthread_cond_timedwait measures against by default.
timespec realtime_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

timespec add_ms(timespec t, uint32_t ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  // Both parts are below one second, so a single carry is enough. For example, 10 s 900000000 ns
  // plus 1250 ms gives 11 s 1150000000 ns, which becomes 12 s 150000000 ns.
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Null for a handle without a record and also for one of another type, so SetEvent on a mutex, for
// instance, fails and leaves the mutex alone.
Win32Handle* typed(HANDLE h, uint32_t type) {
  Win32Handle* r = win32_handle_get(h);
  return r && r->type == type ? r : nullptr;
}

Win32Handle* new_record(uint32_t type) { return win32_handle_new(type, 1); }

template <typename T>
T* lazy_object(void** word, T* (*make)()) {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object, and can skip the lock.
  if (auto* p = static_cast<T*>(__atomic_load_n(word, __ATOMIC_ACQUIRE))) return p;
  VcpuHostSection hs;
  pthread_mutex_lock(&s.create_lock);
  auto* p = static_cast<T*>(__atomic_load_n(word, __ATOMIC_ACQUIRE));
  if (!p) {
    p = make();
    __atomic_store_n(word, p, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&s.create_lock);
  return p;
}

// A critical section may be entered again by the thread that holds it, so a plain mutex would not
// do.
pthread_mutex_t* make_recursive_mutex() {
  auto* m = new pthread_mutex_t;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return m;
}

pthread_rwlock_t* make_rwlock() {
  auto* l = new pthread_rwlock_t;
  pthread_rwlock_init(l, nullptr);
  return l;
}

pthread_cond_t* make_cond() {
  auto* c = new pthread_cond_t;
  pthread_cond_init(c, nullptr);
  return c;
}

// The mutex pointer lives in LockSemaphore and is stored last, with release order. Another thread
// that finds it non-null therefore also sees the cleared fields; storing it earlier would let the
// resets wipe a count that thread had already raised.
void cs_reset(CRITICAL_SECTION* cs, pthread_mutex_t* m) {
  cs->DebugInfo = 0;
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  cs->OwningThread = 0;
  cs->SpinCount = 0;
  __atomic_store_n(&cs->LockSemaphore, m, __ATOMIC_RELEASE);
}

// A section used without Initialize: its record is zeroed once, under the
// creation lock, by the thread that makes the mutex.
pthread_mutex_t* cs_mutex(CRITICAL_SECTION* cs) {
  if (auto* m = static_cast<pthread_mutex_t*>(__atomic_load_n(&cs->LockSemaphore, __ATOMIC_ACQUIRE)))
    return m;
  VcpuHostSection hs;
  pthread_mutex_lock(&s.create_lock);
  auto* m = static_cast<pthread_mutex_t*>(__atomic_load_n(&cs->LockSemaphore, __ATOMIC_ACQUIRE));
  if (!m) {
    m = make_recursive_mutex();
    cs_reset(cs, m);
  }
  pthread_mutex_unlock(&s.create_lock);
  return m;
}

pthread_rwlock_t* srw(SRWLOCK* l) { return lazy_object<pthread_rwlock_t>(&l->Ptr, make_rwlock); }
pthread_cond_t* cond(CONDITION_VARIABLE* c) { return lazy_object<pthread_cond_t>(&c->Ptr, make_cond); }

}  // namespace

// ---- Identity and last error ----------------------------------------------

DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// The first call returns 1. Zero is reserved: it means "no id yet" in t_thread_id and "no owner"
// in a mutex record.
DWORD win32_thread_id_next(void) { return s.next_thread_id.fetch_add(1) + 1; }

DWORD GetCurrentThreadId(void) {
  if (!t_thread_id) t_thread_id = win32_thread_id_next();
  return t_thread_id;
}

Win32Handle* win32_thread_self(void) { return t_thread; }

void win32_thread_bind(Win32Handle* thread) {
  t_thread = thread;
  if (thread) {
    t_thread_id = thread->thread_id;
    // Drops the cached record, which carries the former id, so that the next self_ident call makes
    // one with the bound id.
    t_ident = nullptr;
  }
}

// A bound thread gets its real record, which other threads can use as well; an unbound one gets
// the pseudo handle.
HANDLE GetCurrentThread(void) { return t_thread ? static_cast<HANDLE>(t_thread) : W32_PSEUDO_THREAD; }
HANDLE GetCurrentProcess(void) { return W32_PSEUDO_PROCESS; }
DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// ---- Critical sections, SRW locks, one-time initialisation ----------------

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  memset(cs, 0, sizeof(*cs));
  cs_reset(cs, make_recursive_mutex());
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spin) {
  InitializeCriticalSection(cs);
  cs->SpinCount = spin;
  return 1;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  lock_releasing_cpu(cs_mutex(cs));
  // Changed only while the mutex is held. SleepConditionVariableCS relies on this count to know
  // how many levels it has to release.
  ++cs->RecursionCount;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  if (pthread_mutex_trylock(cs_mutex(cs)) != 0) return 0;
  ++cs->RecursionCount;
  return 1;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  auto* m = static_cast<pthread_mutex_t*>(__atomic_load_n(&cs->LockSemaphore, __ATOMIC_ACQUIRE));
  if (!m) return;
  // The count goes down before the unlock, because afterwards another thread may own the section
  // and be changing it.
  --cs->RecursionCount;
  pthread_mutex_unlock(m);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  auto* m = static_cast<pthread_mutex_t*>(cs->LockSemaphore);
  if (!m) return;
  pthread_mutex_destroy(m);
  delete m;
  // With the pointer cleared, a second delete does nothing and a later enter makes a new mutex. No
  // thread may hold or wait for the section when it is deleted.
  cs->LockSemaphore = nullptr;
}

void InitializeSRWLock(SRWLOCK* lock) { lock->Ptr = make_rwlock(); }

// An SRW lock can be held across a CPU release too, so a contended acquire
// gives the CPU away like every other blocking wait.
void AcquireSRWLockShared(SRWLOCK* lock) {
  pthread_rwlock_t* l = srw(lock);
  if (pthread_rwlock_tryrdlock(l) == 0) return;
  vcpu_block_begin();
  pthread_rwlock_rdlock(l);
  vcpu_block_end();
}

void AcquireSRWLockExclusive(SRWLOCK* lock) {
  pthread_rwlock_t* l = srw(lock);
  if (pthread_rwlock_trywrlock(l) == 0) return;
  vcpu_block_begin();
  pthread_rwlock_wrlock(l);
  vcpu_block_end();
}

void ReleaseSRWLockShared(SRWLOCK* lock) { pthread_rwlock_unlock(srw(lock)); }
void ReleaseSRWLockExclusive(SRWLOCK* lock) { pthread_rwlock_unlock(srw(lock)); }

BOOL InitOnceExecuteOnce(INIT_ONCE* once, PINIT_ONCE_FN fn, void* parameter, void** context) {
  // Once an initialiser has succeeded, callers return here without the lock; the acquire load
  // makes its results visible to them.
  if (__atomic_load_n(&once->Ptr, __ATOMIC_ACQUIRE)) return 1;
  lock_releasing_cpu(&s.once_lock);
  BOOL ok = once->Ptr != nullptr;
  // If fn returns 0, Ptr stays null and the call returns 0, so the next caller runs the
  // initialiser again.
  if (!ok && fn(once, parameter, context)) {
    __atomic_store_n(&once->Ptr, reinterpret_cast<void*>(1), __ATOMIC_RELEASE);
    ok = 1;
  }
  pthread_mutex_unlock(&s.once_lock);
  return ok;
}

// ---- Condition variables --------------------------------------------------

void InitializeConditionVariable(CONDITION_VARIABLE* cv) { cv->Ptr = make_cond(); }

// The caller must hold the section. With a depth of 3, two levels are unlocked here and the third
// by the host wait; on return the wait has retaken one level, two more are locked, and the count
// is 3 again. Returning 1 does not prove that the awaited condition holds, since host waits can
// wake spuriously, so callers must test it again.
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD timeout_ms) {
  pthread_cond_t* c = cond(cv);
  pthread_mutex_t* m = cs_mutex(cs);
  // The host wait releases one level of the recursive mutex; the others are
  // released here so that the section is free for the waker.
  const LONG depth = cs->RecursionCount > 0 ? cs->RecursionCount : 1;
  for (LONG i = 1; i < depth; ++i) pthread_mutex_unlock(m);
  // Still under the last level of the mutex, so the next thread to enter starts counting from
  // zero.
  cs->RecursionCount = 0;

  int rc;
  vcpu_block_begin();
  if (timeout_ms == W32_INFINITE) {
    rc = pthread_cond_wait(c, m);
  } else {
    const timespec deadline = add_ms(realtime_now(), timeout_ms);
    rc = pthread_cond_timedwait(c, m, &deadline);
  }
  vcpu_block_end();

  // The host wait returns with the mutex held, even on a timeout, so these extra locks cannot
  // block.
  for (LONG i = 1; i < depth; ++i) pthread_mutex_lock(m);
  cs->RecursionCount = depth;
  if (rc == ETIMEDOUT) {
    SetLastError(W32_ERROR_TIMEOUT);
    return 0;
  }
  return 1;
}

void WakeConditionVariable(CONDITION_VARIABLE* cv) { pthread_cond_signal(cond(cv)); }
void WakeAllConditionVariable(CONDITION_VARIABLE* cv) { pthread_cond_broadcast(cond(cv)); }

// ---- Handles and objects --------------------------------------------------

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* result, DWORD, BOOL, DWORD options) {
  if (!result) return 0;
  // The pseudo handle means "the calling thread" wherever it is used, so it is replaced by the
  // real record before being handed out.
  if (source == W32_PSEUDO_THREAD && t_thread) source = t_thread;
  Win32Handle* r = win32_handle_get(source);
  *result = source;
  if (r) {
    // The new reference is added before the source's is dropped, so the count cannot reach zero in
    // between. With close-source the total is unchanged. A handle without a record is simply
    // copied.
    __atomic_add_fetch(&r->references, 1, __ATOMIC_ACQ_REL);
    if (options & W32_DUPLICATE_CLOSE_SOURCE) win32_handle_unref(r);
  }
  return 1;
}

HANDLE CreateEventA(void*, BOOL manual_reset, BOOL initial_state, const char*) {
  Win32Handle* h = new_record(W32_EVENT);
  h->signalled = initial_state != 0;
  h->manual_reset = manual_reset != 0;
  return h;
}

HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, const uint16_t*) {
  return CreateEventA(attributes, manual_reset, initial_state, nullptr);
}

// Set, reset and pulse in one step under the record's lock. A pulse sets and clears the flag
// before any waiter can look, so waiters on a manual-reset event recognise it by pulse_count: a
// wait that began at 4 finds 5 and is released. The same count releases them when SetEvent is
// quickly followed by ResetEvent.
static BOOL event_change(HANDLE event, bool set, bool pulse) {
  Win32Handle* h = typed(event, W32_EVENT);
  if (!h) return 0;
  VcpuHostSection hs;
  pthread_mutex_lock(&h->lock);
  if (set) {
    h->signalled = 1;
    ++h->pulse_count;
    pthread_cond_broadcast(&h->changed);
  }
  if (!set || pulse) h->signalled = 0;
  pthread_mutex_unlock(&h->lock);
  return 1;
}

BOOL SetEvent(HANDLE event) { return event_change(event, true, false); }
BOOL ResetEvent(HANDLE event) { return event_change(event, false, false); }
BOOL PulseEvent(HANDLE event) { return event_change(event, true, true); }

HANDLE CreateSemaphoreA(void*, LONG initial, LONG maximum, const char*) {
  Win32Handle* h = new_record(W32_SEMAPHORE);
  h->count = initial;
  h->maximum = maximum;
  return h;
}

HANDLE CreateSemaphoreW(void* attributes, LONG initial, LONG maximum, const uint16_t*) {
  return CreateSemaphoreA(attributes, initial, maximum, nullptr);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG amount, LONG* previous) {
  Win32Handle* h = typed(semaphore, W32_SEMAPHORE);
  if (!h) return 0;
  VcpuHostSection hs;
  pthread_mutex_lock(&h->lock);
  if (previous) *previous = static_cast<LONG>(h->count);
  h->count += amount;
  // The count is capped at the maximum, and a maximum of 0 means no cap. With count 2, maximum 3
  // and amount 5, *previous gets 2 and the count ends at 3.
  if (h->maximum != 0 && h->count > h->maximum) h->count = h->maximum;
  // One release may satisfy several waiters; each probes again under the lock, and those that find
  // the count at zero go back to waiting.
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->lock);
  return 1;
}

HANDLE CreateMutexA(void*, BOOL initial_owner, const char*) {
  Win32Handle* h = new_record(W32_MUTEX);
  // No lock is needed here, because no other thread has the handle yet.
  if (initial_owner) {
    h->owner_ident = self_ident();
    h->owner = GetCurrentThreadId();
    h->recursion = 1;
  }
  return h;
}

HANDLE CreateMutexW(void* attributes, BOOL initial_owner, const uint16_t*) {
  return CreateMutexA(attributes, initial_owner, nullptr);
}

BOOL ReleaseMutex(HANDLE mutex) {
  Win32Handle* h = typed(mutex, W32_MUTEX);
  if (!h) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  const DWORD me = GetCurrentThreadId();
  VcpuHostSection hs;
  pthread_mutex_lock(&h->lock);
  if (h->owner != me) {
    pthread_mutex_unlock(&h->lock);
    SetLastError(W32_ERROR_NOT_OWNER);
    return 0;
  }
  // Only the release matching the first acquire frees the mutex and wakes waiters; earlier ones
  // just lower the depth.
  if (--h->recursion <= 0) {
    h->owner = 0;
    h->recursion = 0;
    h->owner_ident = nullptr;
    pthread_cond_broadcast(&h->changed);
  }
  pthread_mutex_unlock(&h->lock);
  return 1;
}

// ---- Waits ----------------------------------------------------------------

namespace {

// What a look at one record found: not available, available, a mutex whose owner thread has ended,
// or a record whose type is now W32_CLOSED.
enum class Probe { kNot, kSignalled, kAbandoned, kClosed };

// Under the record's lock. `pulses` is the pulse count when the wait began.
Probe probe(Win32Handle* h, uint32_t pulses, DWORD me) {
  switch (h->type) {
    case W32_EVENT:
      return h->signalled || (h->manual_reset && h->pulse_count != pulses) ? Probe::kSignalled
                                                                           : Probe::kNot;
    case W32_SEMAPHORE:
      return h->count > 0 ? Probe::kSignalled : Probe::kNot;
    case W32_MUTEX:
      // An owner may take its mutex again, so its own waits succeed at once and only raise the
      // recursion depth.
      if (h->owner == 0 || h->owner == me) return Probe::kSignalled;
      return ident_dead(h->owner_ident) ? Probe::kAbandoned : Probe::kNot;
    case W32_THREAD:
      return h->exited ? Probe::kSignalled : Probe::kNot;
    case W32_WAITABLE_TIMER:
      // No thread fires timers: one becomes signalled when somebody probes it at or after its due
      // time.
      if (!h->timer_signalled && h->armed &&
          !before(realtime_now(), timespec{static_cast<time_t>(h->due_sec), static_cast<long>(h->due_nsec)}))
        h->timer_signalled = 1;
      return h->timer_signalled ? Probe::kSignalled : Probe::kNot;
    case W32_CLOSED:
      return Probe::kClosed;
    default:
      return Probe::kSignalled;
  }
}

// Consumes what probe reported as signalled or abandoned, and must run under the same hold of the
// lock, or another waiter could take it first. Threads and manual-reset objects are left as they
// are, so they satisfy every later wait too.
void take(Win32Handle* h, DWORD me, ThreadIdent* ident) {
  switch (h->type) {
    case W32_EVENT:
      if (!h->manual_reset) h->signalled = 0;
      break;
    case W32_SEMAPHORE:
      --h->count;
      break;
    case W32_MUTEX:
      // Also covers an abandoned mutex: the dead owner is replaced and the depth restarts, ending
      // at 1.
      if (h->owner != me) {
        h->owner = me;
        h->owner_ident = ident;
        h->recursion = 0;
      }
      ++h->recursion;
      break;
    case W32_WAITABLE_TIMER:
      // The timer is disarmed as well; otherwise its past due time would signal it again at the
      // next probe.
      if (!h->timer_manual_reset) h->timer_signalled = h->armed = 0;
      break;
    default:
      break;
  }
}

// A mutex owner that ends wakes nobody, so waits on an owned mutex look again
// this often.
constexpr uint32_t kOwnerCheckMs = 50;

// The single-object wait; timeout 0 is a poll.
DWORD wait_one(Win32Handle* h, DWORD timeout_ms) {
  const DWORD me = GetCurrentThreadId();
  ThreadIdent* ident = self_ident();
  const bool infinite = timeout_ms == W32_INFINITE;
  const timespec deadline = infinite ? timespec{} : add_ms(realtime_now(), timeout_ms);
  VcpuHostSection hs;
  pthread_mutex_lock(&h->lock);
  // Taken once, before the loop, so that every pass compares against the pulses seen when the wait
  // began.
  const uint32_t pulses = h->pulse_count;
  for (;;) {
    const Probe p = probe(h, pulses, me);
    if (p == Probe::kSignalled || p == Probe::kAbandoned) {
      take(h, me, ident);
      pthread_mutex_unlock(&h->lock);
      return p == Probe::kSignalled ? W32_WAIT_OBJECT_0 : W32_WAIT_ABANDONED_0;
    }
    if (p == Probe::kClosed || timeout_ms == 0) {
      pthread_mutex_unlock(&h->lock);
      return p == Probe::kClosed ? W32_WAIT_FAILED : W32_WAIT_TIMEOUT;
    }
    // The host wait ends at the earliest of the caller's deadline, an armed timer's due time and
    // the next owner check. A 120 ms wait on a held mutex thus sleeps about 50, 50 and 20 ms; only
    // the last limit is the deadline itself, so only that timeout ends the wait, while the others
    // lead to another probe.
    bool limited = !infinite;
    timespec limit = deadline;
    auto earlier = [&](const timespec& t) {
      if (!limited || before(t, limit)) limit = t;
      limited = true;
    };
    if (h->type == W32_WAITABLE_TIMER && h->armed)
      earlier(timespec{static_cast<time_t>(h->due_sec), static_cast<long>(h->due_nsec)});
    if (h->type == W32_MUTEX) earlier(add_ms(realtime_now(), kOwnerCheckMs));
    if (!limited) {
      pthread_cond_wait(&h->changed, &h->lock);
    } else if (pthread_cond_timedwait(&h->changed, &h->lock, &limit) == ETIMEDOUT && !infinite &&
               !before(limit, deadline)) {
      pthread_mutex_unlock(&h->lock);
      return W32_WAIT_TIMEOUT;
    }
  }
}

DWORD poll_any(DWORD count, const HANDLE* handles) {
  const DWORD me = GetCurrentThreadId();
  ThreadIdent* ident = self_ident();
  for (DWORD i = 0; i < count; ++i) {
    Win32Handle* h = win32_handle_get(handles[i]);
    // A handle without a record counts as signalled, as in WaitForSingleObject.
    if (!h) return i;
    VcpuHostSection hs;
    pthread_mutex_lock(&h->lock);
    // Passing the record's current count means the pulse test cannot match, so an event counts
    // here only while its flag is set.
    const Probe p = probe(h, h->pulse_count, me);
    if (p == Probe::kSignalled || p == Probe::kAbandoned) take(h, me, ident);
    pthread_mutex_unlock(&h->lock);
    if (p == Probe::kSignalled) return i;
    if (p == Probe::kAbandoned) return W32_WAIT_ABANDONED_0 + i;
    if (p == Probe::kClosed) return W32_WAIT_FAILED;
  }
  return W32_WAIT_TIMEOUT;
}

// Every record is locked (in address order, so two such waits cannot
// deadlock) and all are taken together, or none.
DWORD poll_all(DWORD count, const HANDLE* handles, std::vector<Win32Handle*>& sorted) {
  const DWORD me = GetCurrentThreadId();
  ThreadIdent* ident = self_ident();
  VcpuHostSection hs;
  for (Win32Handle* h : sorted) pthread_mutex_lock(&h->lock);
  DWORD result = W32_WAIT_OBJECT_0;
  // Nothing is consumed in this pass, so one unavailable object leaves the others untouched. The
  // lowest abandoned index is reported: if 1 and 2 are abandoned, the result is
  // W32_WAIT_ABANDONED_0 + 1, unless a later object turns it into a timeout or a failure.
  for (DWORD i = 0; i < count && result != W32_WAIT_TIMEOUT && result != W32_WAIT_FAILED; ++i) {
    Win32Handle* h = win32_handle_get(handles[i]);
    if (!h) continue;
    switch (probe(h, h->pulse_count, me)) {
      case Probe::kNot: result = W32_WAIT_TIMEOUT; break;
      case Probe::kClosed: result = W32_WAIT_FAILED; break;
      case Probe::kAbandoned:
        if (result == W32_WAIT_OBJECT_0) result = W32_WAIT_ABANDONED_0 + i;
        break;
      case Probe::kSignalled: break;
    }
  }
  if (result != W32_WAIT_TIMEOUT && result != W32_WAIT_FAILED)
    for (DWORD i = 0; i < count; ++i)
      if (Win32Handle* h = win32_handle_get(handles[i])) take(h, me, ident);
  for (Win32Handle* h : sorted) pthread_mutex_unlock(&h->lock);
  return result;
}

// Waits on several objects poll instead of sleeping on their conditions, so a signal is noticed at
// the next pass, about a millisecond later. With timeout 0 the deadline has already come after the
// first pass, which makes this a single poll.
DWORD multiple_loop(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms,
                    bool alertable, std::vector<Win32Handle*>& sorted) {
  const bool infinite = timeout_ms == W32_INFINITE;
  const timespec deadline = infinite ? timespec{} : add_ms(realtime_now(), timeout_ms);
  for (;;) {
    // APCs come before the objects are probed, so when any ran the call returns without having
    // taken anything.
    if (alertable && compat_run_apcs() > 0) return W32_WAIT_IO_COMPLETION;
    const DWORD r = wait_all ? poll_all(count, handles, sorted) : poll_any(count, handles);
    if (r != W32_WAIT_TIMEOUT) return r;
    if (!infinite && !before(realtime_now(), deadline)) return W32_WAIT_TIMEOUT;
    vcpu_nap_us(1000);
  }
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  Win32Handle* h = win32_handle_get(handle);
  if (!h) return W32_WAIT_OBJECT_0;
  // Polls first, so an object that is ready costs no CPU handover.
  const DWORD polled = wait_one(h, 0);
  if (polled != W32_WAIT_TIMEOUT || timeout_ms == 0) return polled;
  // The wait holds its own reference while it blocks, so another thread closing the handle cannot
  // release the record under it.
  if (!win32_handle_try_ref(h)) return W32_WAIT_FAILED;
  vcpu_block_begin();
  const DWORD r = wait_one(h, timeout_ms);
  vcpu_block_end();
  win32_handle_unref(h);
  return r;
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD timeout_ms, BOOL alertable) {
  // When an APC ran, the handle is not looked at, so the caller has to wait again.
  if (alertable && compat_run_apcs() > 0) return W32_WAIT_IO_COMPLETION;
  return WaitForSingleObject(handle, timeout_ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return WaitForMultipleObjectsEx(count, handles, wait_all, timeout_ms, 0);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms,
                               BOOL alertable) {
  if (wait_all && count == 0) return W32_WAIT_OBJECT_0;
  if (count == 0 || !handles) {
    SetLastError(kErrorInvalidParameter);
    return W32_WAIT_FAILED;
  }
  // The records behind the handles; for wait-all sorted, the lock order.
  std::vector<Win32Handle*> records;
  for (DWORD i = 0; i < count; ++i)
    if (Win32Handle* h = win32_handle_get(handles[i])) records.push_back(h);
  if (wait_all) {
    std::sort(records.begin(), records.end());
    // poll_all locks every entry of the sorted list, so a repeated object would be locked twice by
    // the same thread. Sorting has put equal records side by side, where this search finds them.
    if (std::adjacent_find(records.begin(), records.end()) != records.end()) {
      SetLastError(kErrorInvalidParameter);
      return W32_WAIT_FAILED;
    }
  }

  // One pass without giving up the CPU or taking references; the blocking loop below runs only if
  // it found nothing.
  const DWORD polled = multiple_loop(count, handles, wait_all, 0, alertable, records);
  if (polled != W32_WAIT_TIMEOUT || timeout_ms == 0) return polled;

  // Every record needs a reference before the long wait. If one cannot be had, the call fails, and
  // just the first `taken` references are given back.
  size_t taken = 0;
  for (; taken < records.size(); ++taken)
    if (!win32_handle_try_ref(records[taken])) break;
  DWORD r = W32_WAIT_FAILED;
  if (taken == records.size()) {
    vcpu_block_begin();
    r = multiple_loop(count, handles, wait_all, timeout_ms, alertable, records);
    vcpu_block_end();
  }
  for (size_t i = 0; i < taken; ++i) win32_handle_unref(records[i]);
  return r;
}
