/*
 * Shares one virtual CPU among attached host threads by keeping each waiting thread asleep on its
 * own condition variable until the scheduler names it holder. Attaching, blocking, yielding and
 * detaching change the holder under one lock, through the same pick and hand-over steps. A ticker
 * thread watches the holder's quantum and sends it a signal; the handler then yields, defers, or
 * leaves the request recorded for a later check. Each thread's busy count and host-section depth
 * tell that handler whether it may take the lock or stop the thread. The start-up step runs once,
 * on the first attach, before any record exists.
 */
#include "runtime/vcpu.h"

#include <errno.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <cstdlib>

#include "runtime/log.h"
#include "runtime/vcpu_private.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_io.h"

namespace {

constexpr int kMaxRanges = 4;

struct Scheduler {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  VcpuRecord* slots[VCPU_SLOTS] = {};
  // Written under the lock; read without it only by vcpu_holds_cpu.
  std::atomic<VcpuRecord*> holder{nullptr};
  // Raised under the lock each time a thread becomes ready, so no two waiting threads share a
  // value and every tie has a winner.
  uint64_t arrival = 0;
  // Set by hand_over along with the holder; the ticker measures the quantum from it.
  int64_t quantum_start = 0;
  VcpuRecord* all = nullptr;

  int range_count = 0;
  uintptr_t range_lo[kMaxRanges] = {};
  uintptr_t range_hi[kMaxRanges] = {};

  // -1 until vcpu_enabled reads the environment, then 0 or 1. Threads racing on the first call
  // read the same setting and store the same value.
  std::atomic<int> enabled{-1};
  // Read once at start-up: the preemption handler reaches it through the
  // pick, and a handler reads no environment.
  int64_t starve_ms = VCPU_STARVE_MS_DEFAULT;
  pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once_t ranges_once = PTHREAD_ONCE_INIT;
  pthread_key_t exit_key;
};

Scheduler s;

// constinit rules out initialisation at run time, so the signal handler can read these variables
// on a thread that has never touched them.
constinit thread_local VcpuRecord* t_self = nullptr;
constinit thread_local int32_t t_anywhere = 0;
constinit thread_local int32_t t_host_depth = 0;

int preempt_signal() { return SIGRTMIN + 4; }

int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }

int64_t starve_ms() { return s.starve_ms; }

// Text that is not a number parses as 0 and negative values are raised to 0. At 0 every ready
// thread counts as starving, so priority no longer decides.
void read_starve_ms() {
  const char* e = getenv("RECOMP_VCPU_STARVE_MS");
  const int64_t v = e ? strtoll(e, nullptr, 10) : static_cast<int64_t>(VCPU_STARVE_MS_DEFAULT);
  s.starve_ms = v < 0 ? 0 : v;
}

// Raised before the scheduler lock is taken and dropped after its release. A preemption signal
// landing in between would otherwise make the handler lock a mutex its own thread already holds,
// and deadlock.
void busy_enter(VcpuRecord* r) { r->busy.fetch_add(1); }
void busy_exit(VcpuRecord* r) { r->busy.fetch_sub(1); }

// Ties at equal ready-since go to the earlier arrival, so with a threshold
// of 0 the CPU passes strictly in the order threads became ready.
VcpuRecord* pick_starving(int64_t now) {
  const int64_t threshold = starve_ms();
  VcpuRecord* best = nullptr;
  for (VcpuRecord* r : s.slots) {
    // With a threshold of 50, a thread ready since 100 is passed over at 149 (49 ms) and qualifies
    // at 150.
    if (!r || !r->ready || now - r->ready_since < threshold) continue;
    if (!best || r->ready_since < best->ready_since ||
        (r->ready_since == best->ready_since && r->arrival < best->arrival))
      best = r;
  }
  return best;
}

VcpuRecord* pick_best() {
  VcpuRecord* best = nullptr;
  for (VcpuRecord* r : s.slots) {
    if (!r || !r->ready) continue;
    if (!best || r->priority > best->priority ||
        (r->priority == best->priority && r->arrival < best->arrival))
      best = r;
  }
  return best;
}

// Starvation comes before priority: a thread of priority 1 that has waited 50 ms is chosen over
// one of priority 9 that has just become ready.
VcpuRecord* pick(int64_t now, bool* starving) {
  VcpuRecord* r = pick_starving(now);
  *starving = r != nullptr;
  return r ? r : pick_best();
}

VcpuRecord* holder() { return s.holder.load(std::memory_order_relaxed); }

// Called under the lock with no holder set; if nobody is ready the CPU stays idle. Clearing the
// ready flag keeps later picks from choosing the new holder again. The signalled thread goes on
// only once the caller releases the lock.
void hand_over(int64_t now) {
  bool starving;
  VcpuRecord* r = pick(now, &starving);
  if (!r) return;
  r->ready = 0;
  s.holder.store(r, std::memory_order_relaxed);
  s.quantum_start = now;
  pthread_cond_signal(&r->wake);
}

// A new request is flagged and signalled. One the handler deferred is signalled again, as a retry.
// One that is recorded but not deferred gets no further signal, because a later check takes it.
// The calling thread is only flagged, never signalled, and has to check the flag itself.
void request_preempt(VcpuRecord* h) {
  const bool self = h == t_self;
  if (h->preempt_requested && h->preempt_deferred) {
    if (!self) pthread_kill(h->thread, preempt_signal());
  } else if (!h->preempt_requested) {
    h->preempt_requested = 1;
    if (!self) pthread_kill(h->thread, preempt_signal());
  }
}

void mark_ready(VcpuRecord* r, int64_t now) {
  r->ready = 1;
  r->arrival = ++s.arrival;
  r->ready_since = now;
}

// The loop absorbs spurious wake-ups. Requests aimed at an earlier turn are dropped here, or the
// new turn could end as soon as it began.
void wait_for_cpu(VcpuRecord* r) {
  while (holder() != r) pthread_cond_wait(&r->wake, &s.lock);
  r->preempt_requested = 0;
  r->preempt_deferred = 0;
}

// Under the lock.
void become_ready_and_wait(VcpuRecord* r) {
  const int64_t now = now_ms();
  mark_ready(r, now);
  // On an idle CPU the pick already sees r as ready, so somebody gets the CPU; if that is r, the
  // wait ends without sleeping. Otherwise only a strictly higher priority interrupts the holder,
  // and an equal one waits for the ticker or for a voluntary release.
  if (!holder())
    hand_over(now);
  else if (r->priority > holder()->priority)
    request_preempt(holder());
  wait_for_cpu(r);
}

bool in_code_ranges(uintptr_t pc) {
  for (int i = 0; i < s.range_count; ++i)
    if (pc >= s.range_lo[i] && pc < s.range_hi[i]) return true;
  return false;
}

uintptr_t interrupted_pc(void* uctx) {
  auto* uc = static_cast<ucontext_t*>(uctx);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Async-signal context: no allocation, no stdio; the lock is taken only to
// yield, and only when this thread cannot already hold it (not busy) nor any
// lock of host code (not in a host-code section).
void preempt_handler(int, siginfo_t*, void* uctx) {
  // The interrupted code may be between a failed call and its look at errno.
  const int saved_errno = errno;
  VcpuRecord* r = t_self;
  if (r) {
    // The request flag stays set while the deferred mark is cleared, which stops the ticker from
    // signalling again.
    if (r->busy.load() != 0 || t_host_depth != 0) {
      r->preempt_deferred = 0;
    } else {
      // Up to ten signals in a row may be deferred: the count goes from 0 to 10, and the eleventh
      // signal yields wherever it lands. At one retry per 5 ms tick that is about 50 ms.
      const bool defer = t_anywhere == 0 && s.range_count != 0 &&
                         !in_code_ranges(interrupted_pc(uctx)) &&
                         r->deferral_count < VCPU_MAX_DEFERRALS;
      r->preempt_deferred = defer;
      if (defer) {
        ++r->deferral_count;
        ++r->deferrals_total;
      } else {
        r->deferral_count = 0;
        // Sleeps inside the handler until this thread holds the CPU again; returning then resumes
        // the interrupted code.
        vcpu_yield();
        // A suspension parks only in the program's code, even where the
        // preemption yields anyway: parked, a lock held here stays held.
        if (vcpu_may_stop_at(uctx)) compat_park_if_pending();
      }
    }
  }
  errno = saved_errno;
}

void ticker_step() {
  pthread_mutex_lock(&s.lock);
  VcpuRecord* h = holder();
  const int64_t now = now_ms();
  // True from 10 ms on: for a quantum begun at 100, 109 is too early and 110 is due. A deferred
  // request is retried on every tick, whatever the quantum.
  if (h && (now - s.quantum_start > VCPU_QUANTUM_MS - 1 ||
            (h->preempt_requested && h->preempt_deferred))) {
    bool starving;
    VcpuRecord* cand = pick(now, &starving);
    // The same test as in vcpu_yield, so the holder is not signalled for a candidate it would
    // refuse.
    if (cand && (cand->priority >= h->priority || starving)) request_preempt(h);
  }
  pthread_mutex_unlock(&s.lock);
}

void* ticker_main(void*) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, preempt_signal());
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  for (;;) {
    vcpu_nap_us(VCPU_TICK_US);
    ticker_step();
  }
  return nullptr;
}

// The main executable is the loaded object whose segments hold this
// function; translated code and the runtime are linked into it.
int find_ranges(dl_phdr_info* info, size_t, void*) {
  const auto self = reinterpret_cast<uintptr_t>(&vcpu_attach);
  bool mine = false;
  for (int i = 0; i < info->dlpi_phnum && !mine; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    mine = ph.p_type == PT_LOAD && self >= lo && self < lo + ph.p_memsz;
  }
  // Returning 0 moves dl_iterate_phdr on to the next loaded object; the 1 at the end stops the
  // walk.
  if (!mine) return 0;
  for (int i = 0; i < info->dlpi_phnum && s.range_count < kMaxRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    s.range_lo[s.range_count] = info->dlpi_addr + ph.p_vaddr;
    s.range_hi[s.range_count] = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    ++s.range_count;
  }
  return 1;
}

void on_thread_exit(void*) {
  if (t_self) vcpu_detach();
}

void find_ranges_once() { dl_iterate_phdr(find_ranges, nullptr); }

// The order matters: the handler and the ticker read the threshold and the ranges without
// synchronisation, so both values are set before either one exists.
void start_once() {
  read_starve_ms();
  pthread_once(&s.ranges_once, find_ranges_once);
  vxm_log("[VCPU] preemption yields only in the executable's code: %d range(s)%s\n",
          s.range_count, s.range_count == 0 ? " (not found: yields anywhere)" : "");
  pthread_key_create(&s.exit_key, on_thread_exit);

  struct sigaction sa = {};
  sa.sa_sigaction = preempt_handler;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(preempt_signal(), &sa, nullptr);

  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&t, &attr, ticker_main, nullptr) != 0)
    vxm_log("[VCPU] cannot start the ticker: no preemption\n");
  pthread_attr_destroy(&attr);
}

LogBudget s_full_budget(4);

}  // namespace

int vcpu_enabled(void) {
  int v = s.enabled.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* e = getenv("RECOMP_VCPU");
    // Only the exact text "0" switches the CPU off; an empty value or "00" leaves it on.
    v = (e && e[0] == '0' && e[1] == '\0') ? 0 : 1;
    s.enabled.store(v, std::memory_order_relaxed);
  }
  return v;
}

VcpuRecord* vcpu_attach(int priority) {
  if (!vcpu_enabled()) return nullptr;
  if (t_self) return t_self;
  pthread_once(&s.once, start_once);

  auto* r = new VcpuRecord{};
  r->thread = pthread_self();
  r->priority = priority;
  pthread_cond_init(&r->wake, nullptr);
  t_anywhere = 0;
  // The record starts out busy, so a signal arriving after t_self is set finds it but keeps away
  // from the lock held here.
  r->busy = 1;

  pthread_mutex_lock(&s.lock);
  int slot = 0;
  while (slot < VCPU_SLOTS && s.slots[slot]) ++slot;
  if (slot == VCPU_SLOTS) {
    pthread_mutex_unlock(&s.lock);
    pthread_cond_destroy(&r->wake);
    delete r;
    if (s_full_budget.take())
      vxm_log("[VCPU] cannot attach: all %d slots are taken; the thread runs unattached\n",
              VCPU_SLOTS);
    return nullptr;
  }
  s.slots[slot] = r;
  r->next_all = s.all;
  s.all = r;
  t_self = r;
  become_ready_and_wait(r);
  pthread_mutex_unlock(&s.lock);
  busy_exit(r);
  pthread_setspecific(s.exit_key, r);
  return r;
}

void vcpu_detach(void) {
  VcpuRecord* r = t_self;
  if (!r) return;
  busy_enter(r);  // stays set: the record is abandoned
  pthread_mutex_lock(&s.lock);
  // The slot is emptied before the hand-over, so the pick cannot return the departing thread.
  for (VcpuRecord*& slot : s.slots)
    if (slot == r) slot = nullptr;
  r->ready = 0;
  if (holder() == r) {
    s.holder.store(nullptr, std::memory_order_relaxed);
    hand_over(now_ms());
  }
  r->detached = 1;
  pthread_mutex_unlock(&s.lock);
  t_self = nullptr;
  pthread_setspecific(s.exit_key, nullptr);
}

VcpuRecord* vcpu_self(void) { return t_self; }

int vcpu_busy(void) { return t_self && t_self->busy.load() != 0; }

int vcpu_holds_cpu(void) { return t_self && holder() == t_self; }

void vcpu_block_begin(void) {
  VcpuRecord* r = t_self;
  if (!r) return;
  busy_enter(r);
  pthread_mutex_lock(&s.lock);
  // The thread is not marked ready, so no pick can give it the CPU while it waits in the host.
  if (holder() == r) {
    s.holder.store(nullptr, std::memory_order_relaxed);
    hand_over(now_ms());
    ++r->block_depth;
  }
  pthread_mutex_unlock(&s.lock);
  busy_exit(r);
}

void vcpu_block_end(void) {
  VcpuRecord* r = t_self;
  if (!r) return;
  busy_enter(r);
  pthread_mutex_lock(&s.lock);
  if (r->block_depth > 0) {
    --r->block_depth;
    if (holder() != r) become_ready_and_wait(r);
  }
  pthread_mutex_unlock(&s.lock);
  busy_exit(r);
}

static void yield_impl(bool to_any) {
  VcpuRecord* r = t_self;
  if (!r) return;
  busy_enter(r);
  pthread_mutex_lock(&s.lock);
  // Cleared even if no switch follows: the request counts as answered, and the ticker raises a new
  // one if it is still due.
  r->preempt_requested = 0;
  r->preempt_deferred = 0;
  if (holder() == r) {
    const int64_t now = now_ms();
    bool starving;
    VcpuRecord* cand = pick(now, &starving);
    if (cand && (to_any || starving || cand->priority >= r->priority)) {
      s.holder.store(nullptr, std::memory_order_relaxed);
      // The CPU is handed on before r is marked ready. The other way round, r at priority 5 would
      // be picked again ahead of a waiting thread at 1, and vcpu_yield_any would let nobody in.
      hand_over(now);
      mark_ready(r, now);
      if (!holder()) hand_over(now);
      wait_for_cpu(r);
    }
  }
  pthread_mutex_unlock(&s.lock);
  busy_exit(r);
}

void vcpu_yield(void) { yield_impl(false); }
void vcpu_yield_any(void) { yield_impl(true); }

void vcpu_yield_anywhere_begin(void) { ++t_anywhere; }
void vcpu_yield_anywhere_end(void) { --t_anywhere; }

void vcpu_quiet_begin(void) {
  // Sets one bit above the operation count: an operation inside the section makes busy 0x10001,
  // and ending the section leaves 1. A second begin adds nothing, so the first end already lifts
  // the quiet.
  if (t_self) t_self->busy.fetch_or(VCPU_BUSY_QUIET);
}

void vcpu_quiet_end(void) {
  if (t_self) t_self->busy.fetch_and(~VCPU_BUSY_QUIET);
}

void vcpu_check_preempt(void) {
  VcpuRecord* r = t_self;
  if (r && r->preempt_requested.load(std::memory_order_relaxed) && r->busy.load() == 0)
    vcpu_yield();
}

void vcpu_set_priority(VcpuRecord* r, int priority) {
  if (!r) return;
  VcpuRecord* me = t_self;
  if (me) busy_enter(me);
  pthread_mutex_lock(&s.lock);
  r->priority = priority;
  if (VcpuRecord* h = holder()) {
    bool starving;
    VcpuRecord* cand = pick(now_ms(), &starving);
    // Only a strictly higher priority preempts here; a merely starving thread is left to the
    // ticker.
    if (cand && cand->priority > h->priority) request_preempt(h);
  }
  pthread_mutex_unlock(&s.lock);
  if (me) {
    busy_exit(me);
    // Picks up a request against the caller itself, which was flagged without a signal, as well as
    // one that arrived while it was busy.
    if (me->preempt_requested) vcpu_yield();
  }
}

int vcpu_get_priority(VcpuRecord* r) { return r ? r->priority : 0; }

void vcpu_nap_us(uint32_t us) {
  // 1500000 us becomes 1 s and 500000000 ns. After a signal the loop sleeps only the time that
  // remained.
  timespec req = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

static bool suspension_pending() {
  Win32Handle* t = win32_thread_self();
  return t && __atomic_load_n(&t->suspend_pending, __ATOMIC_ACQUIRE) != 0;
}

void compat_host_enter(void) { ++t_host_depth; }

void compat_host_leave(void) {
  // An inner section ends without stopping the thread, since the outer one may still hold a lock.
  if (--t_host_depth != 0) return;
  vcpu_check_preempt();
  if (t_host_depth == 0 && suspension_pending()) compat_thread_park();
}

int compat_host_depth(void) { return t_host_depth; }

int compat_guest_enter(void) {
  const int depth = t_host_depth;
  // Zeroed before the park check, which does nothing at any other depth. A caller at depth 2 gets
  // 2 back and must hand it to compat_guest_leave.
  t_host_depth = 0;
  compat_park_if_pending();
  return depth;
}

// A plain store: unlike compat_host_leave it takes no pending preemption or suspension.
void compat_guest_leave(int depth) { t_host_depth = depth; }

void compat_park_if_pending(void) {
  if (t_host_depth == 0 && suspension_pending()) compat_thread_park();
}

int vcpu_ready_count(void) {
  VcpuRecord* me = t_self;
  if (me) busy_enter(me);
  pthread_mutex_lock(&s.lock);
  int n = 0;
  for (VcpuRecord* r : s.slots) n += r && r->ready;
  pthread_mutex_unlock(&s.lock);
  if (me) busy_exit(me);
  return n;
}

int vcpu_code_range_count(void) { return s.range_count; }

void vcpu_code_ranges_init(void) { pthread_once(&s.ranges_once, find_ranges_once); }

int vcpu_may_stop_at(void* uctx) {
  return s.range_count == 0 || in_code_ranges(interrupted_pc(uctx)) ? 1 : 0;
}
