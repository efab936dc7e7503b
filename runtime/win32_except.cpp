/*
 * Presents five fault signals to registered handlers as Windows exceptions. The signal handler
 * copies the machine registers into a Win32 context, walks the published handler list, and either
 * writes the context back or passes the signal to the action installed before it. Adding or
 * removing a handler builds a new list version under a mutex and publishes it with one pointer
 * store, and the first addition installs the signal handlers. Faults can also be counted in a
 * fixed hash table, which the report empties and prints by rate.
 */
#include "runtime/win32_except.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGTRAP, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr uint32_t kTrapFlag = 0x100;
// Bit 1 of the x86 page-fault error code, set when the access was a write.
constexpr uint64_t kPageFaultWrite = 2;
constexpr int kReportSeconds = 5;

// Signal-context register of each Win32FaultContext register number.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// One published version of the handler list. The dispatch runs in signal
// handlers and cannot lock, so writers never touch a version a dispatch may
// still walk: they fill an idle version and publish it whole. A dispatch
// therefore sees each handler exactly once, however the list changes.
struct HandlerList {
  W32VectoredHandler entries[W32_VEH_MAX];
  int count;
  std::atomic<int> readers;
};

constexpr int kVersions = 16;

// An open-addressed table held in parallel arrays, where key 0 marks a free slot. A claimed slot
// keeps its key for good; reports reset only the counts.
struct FaultStats {
  std::atomic<uint64_t> keys[W32_FAULT_STATS];
  std::atomic<uint32_t> counts[W32_FAULT_STATS];
  uint32_t guest[W32_FAULT_STATS];
  uint64_t host[W32_FAULT_STATS];
  std::atomic<int> on{-1};  // VXM_FAULT_COUNT, -1 until the handlers are installed
  pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
  bool have_last = false;
  timespec last = {};
};

struct ExceptState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  HandlerList versions[kVersions] = {};
  std::atomic<HandlerList*> current{nullptr};
  bool installed = false;
  // Parallel to kSignals, so signal_index finds the entry for a signal.
  struct sigaction previous[kSignalCount] = {};
  FaultStats stats;
};

ExceptState s;

// Set while this thread runs the handlers: a fault inside one goes to the
// previous action instead of walking the list again, which would fault again.
constinit thread_local bool t_dispatching = false;

HandlerList* acquire_list() {
  for (;;) {
    HandlerList* v = s.current.load();
    if (!v) return nullptr;
    v->readers.fetch_add(1);
    // The second look closes a gap: between the first load and the increment, a writer may have
    // published another list and begun refilling this one. If so the count is given back and the
    // new version tried.
    if (s.current.load() == v) return v;
    v->readers.fetch_sub(1);
  }
}

// Under the list mutex: an idle version to fill, waiting out long dispatches.
HandlerList* idle_version() {
  for (;;) {
    HandlerList* cur = s.current.load();
    // The current version is never refilled, even with no readers, because a dispatch may take it
    // at any moment.
    for (HandlerList& v : s.versions)
      if (&v != cur && v.readers.load() == 0) return &v;
    sched_yield();
  }
}

uint32_t exception_code(int sig, const siginfo_t* info, uint32_t flags) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return W32_EXCEPTION_ACCESS_VIOLATION;
    case SIGILL:
      return info->si_code == ILL_PRVOPC ? W32_EXCEPTION_PRIV_INSTRUCTION
                                         : W32_EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      return info->si_code == FPE_INTDIV ? W32_EXCEPTION_INT_DIVIDE_BY_ZERO
                                         : W32_EXCEPTION_FLT_DIVIDE_BY_ZERO;
    default:
      // A step is recognised by the trap flag in the saved flags or by the signal's own code; any
      // other trap is reported as a breakpoint.
      return (flags & kTrapFlag) || info->si_code == TRAP_TRACE ? W32_EXCEPTION_SINGLE_STEP
                                                               : W32_EXCEPTION_BREAKPOINT;
  }
}

int signal_index(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

// Lock-free and bounded: device-register traps fault on every access.
void count_fault(uint64_t address, uint64_t rip) {
  FaultStats& st = s.stats;
  if (st.on.load(std::memory_order_relaxed) != 1) return;
  const uint32_t guest = static_cast<uint32_t>(address - g_xbox_mem_offset);
  // Guest address above, low half of rip below, with rip bits 32 to 55 mixed into the top. Guest
  // 0x1000 and rip 0x555512345678 give 0x0055450012345678.
  uint64_t key = ((static_cast<uint64_t>(guest) << 32) | (rip & 0xFFFFFFFFu)) ^
                 ((rip << 8) & 0xFFFFFF0000000000ull);
  if (key == 0) key = 1;
  // The top 10 bits of the product give a start from 0 to 1023; probing then goes slot by slot and
  // wraps round. When every slot belongs to another key, the fault goes uncounted.
  const uint32_t start = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 54);
  for (uint32_t n = 0; n < W32_FAULT_STATS; ++n) {
    const uint32_t i = (start + n) % W32_FAULT_STATS;
    uint64_t k = st.keys[i].load();
    if (k == 0) {
      uint64_t expected = 0;
      // If another thread claims the slot first, expected receives that thread's key. It may be
      // the same key, and then the fault is still counted here.
      if (st.keys[i].compare_exchange_strong(expected, key)) k = key;
      else k = expected;
    }
    if (k != key) continue;
    st.counts[i].fetch_add(1);
    st.guest[i] = guest;
    st.host[i] = rip;
    return;
  }
}

void pass_on(int sig, siginfo_t* info, void* uc) {
  const struct sigaction& p = s.previous[signal_index(sig)];
  // SA_SIGINFO tells which of the two handler forms the saved action uses.
  if (p.sa_flags & SA_SIGINFO) {
    if (p.sa_sigaction) {
      p.sa_sigaction(sig, info, uc);
      return;
    }
  } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
    p.sa_handler(sig);
    return;
  }
  // An ignored signal ends up here too and gets the default action. Once that is in place,
  // returning runs the faulting instruction again and the kernel ends the process.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A breakpoint is not executed again on return, nor is a signal another
  // process sent: only a real fault ends the process by running again.
  if (sig == SIGTRAP || info->si_code <= 0) raise(sig);
}

// The first handler to accept ends the walk. The reader count is held throughout, so a handler may
// be removed during the walk without its entry being overwritten; the change shows in later
// dispatches.
bool run_handlers(Win32ExceptionPointers* ptrs) {
  HandlerList* v = acquire_list();
  if (!v) return false;
  bool accepted = false;
  for (int i = 0; i < v->count && !accepted; ++i)
    if (W32VectoredHandler h = v->entries[i])
      accepted = h(ptrs) == W32_EXCEPTION_CONTINUE_EXECUTION;
  v->readers.fetch_sub(1);
  return accepted;
}

void on_fault(int sig, siginfo_t* info, void* uc_void) {
  const int saved_errno = errno;
  if (t_dispatching) {
    pass_on(sig, info, uc_void);
    errno = saved_errno;
    return;
  }
  auto* uc = static_cast<ucontext_t*>(uc_void);
  greg_t* g = uc->uc_mcontext.gregs;
  Win32FaultContext ctx;
  Win32ExceptionRecord rec;
  memset(&ctx, 0, sizeof(ctx));
  memset(&rec, 0, sizeof(rec));
  for (int i = 0; i < 16; ++i) ctx.regs[i] = static_cast<uint64_t>(g[kGreg[i]]);
  ctx.rip = static_cast<uint64_t>(g[REG_RIP]);
  ctx.flags = static_cast<uint32_t>(g[REG_EFL]);
  rec.code = exception_code(sig, info, ctx.flags);
  rec.address = ctx.rip;
  if (sig == SIGSEGV || sig == SIGBUS) {
    const auto address = reinterpret_cast<uint64_t>(info->si_addr);
    rec.parameter_count = 2;
    // 1 for a write and 0 otherwise; the next parameter carries the faulting address.
    rec.parameters[0] = (static_cast<uint64_t>(g[REG_ERR]) & kPageFaultWrite) ? 1 : 0;
    rec.parameters[1] = address;
    count_fault(address, ctx.rip);
  }

  // Neither preemption nor suspension may stop the thread among the handlers.
  const int depth = compat_host_depth();
  compat_host_enter();
  t_dispatching = true;
  Win32ExceptionPointers ptrs = {&rec, &ctx};
  const bool accepted = run_handlers(&ptrs);
  t_dispatching = false;
  // The signal context is changed only on acceptance. Edits made by handlers that all declined are
  // dropped, and the previous action sees the original registers.
  if (accepted) {
    for (int i = 0; i < 16; ++i) g[kGreg[i]] = static_cast<greg_t>(ctx.regs[i]);
    g[REG_RIP] = static_cast<greg_t>(ctx.rip);
    g[REG_EFL] = static_cast<greg_t>(static_cast<uint64_t>(ctx.flags));
    // The registers are already written back, so a yield or park taken here resumes with the
    // handler's result.
    compat_host_leave();
  } else {
    // Restores the depth without yielding or parking before the previous action runs.
    compat_guest_leave(depth);
    pass_on(sig, info, uc_void);
  }
  errno = saved_errno;
}

void install_locked() {
  if (s.installed) return;
  s.installed = true;
  // Read here: the handler may not read the environment.
  s.stats.on.store(vxm_env_set("VXM_FAULT_COUNT") ? 1 : 0);
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER lets a fault inside a handler reach on_fault again, where t_dispatching diverts it;
  // with the signal blocked, the kernel would end the process. SA_ONSTACK uses the thread's
  // alternate stack if it has one, so an overflowed stack can still be handled.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &s.previous[i]);
}

}  // namespace

void* AddVectoredExceptionHandler(uint32_t first, W32VectoredHandler handler) {
  if (!handler) return nullptr;
  VcpuHostSection hs;
  pthread_mutex_lock(&s.lock);
  HandlerList* cur = s.current.load();
  const int count = cur ? cur->count : 0;
  if (count >= W32_VEH_MAX) {
    pthread_mutex_unlock(&s.lock);
    return nullptr;
  }
  install_locked();
  HandlerList* next = idle_version();
  // Adding C to A, B gives C, A, B when first is nonzero and A, B, C when it is 0. For the first
  // handler ever, count and at are both 0, so the null cur is not read.
  const int at = first ? 0 : count;
  for (int i = 0, j = 0; i <= count; ++i)
    next->entries[i] = i == at ? handler : cur->entries[j++];
  next->count = count + 1;
  s.current.store(next);
  pthread_mutex_unlock(&s.lock);
  // The token is the handler's own address, so registering it twice gives equal tokens, and each
  // removal takes out the earliest entry.
  return reinterpret_cast<void*>(handler);
}

BOOL RemoveVectoredExceptionHandler(void* token) {
  VcpuHostSection hs;
  pthread_mutex_lock(&s.lock);
  HandlerList* cur = s.current.load();
  int found = -1;
  for (int i = 0; cur && i < cur->count && found < 0; ++i)
    if (reinterpret_cast<void*>(cur->entries[i]) == token) found = i;
  // An unknown token publishes nothing and returns 0. The signal handlers stay installed even when
  // the list becomes empty.
  if (found >= 0) {
    HandlerList* next = idle_version();
    for (int i = 0, j = 0; i < cur->count; ++i)
      if (i != found) next->entries[j++] = cur->entries[i];
    next->count = cur->count - 1;
    s.current.store(next);
  }
  pthread_mutex_unlock(&s.lock);
  return found >= 0 ? 1 : 0;
}

// Only prints: control returns to the caller and no registered handler is run.
void RaiseException(DWORD code, DWORD, DWORD, const uint64_t*) {
  fprintf(stderr, "[win32_compat] RaiseException(0x%08X): SEH not emulated\n", code);
}

void RtlUnwind(void*, void*, void*, void*) {}

int MessageBoxA(void*, const char* text, const char* caption, uint32_t) {
  fprintf(stderr, "[%s] %s\n", caption ? caption : "MessageBox", text ? text : "");
  // 1 is IDOK, so the caller goes on as if the box had been confirmed.
  return 1;
}

// ---- Fault statistics report ------------------------------------------------

namespace {

void print_slot(uint32_t slot, uint32_t count, double elapsed) {
  const FaultStats& st = s.stats;
  const uint64_t ip = st.host[slot];
  Dl_info dl = {};
  const bool have = dladdr(reinterpret_cast<void*>(ip), &dl) != 0;
  const char* file = "?";
  if (have && dl.dli_fname) {
    const char* slash = strrchr(dl.dli_fname, '/');
    file = slash ? slash + 1 : dl.dli_fname;
  }
  // With a symbol at 0x401000, an ip of 0x401024 prints as +0x24. Without a symbol the raw address
  // is printed and the name is "?".
  const bool sym = have && dl.dli_saddr;
  const unsigned long off =
      sym ? static_cast<unsigned long>(ip - reinterpret_cast<uint64_t>(dl.dli_saddr)) : ip;
  fprintf(stderr, "[FAULTS]   %8.0f/s  xbox %08X  code %s+0x%lx (%s)\n", count / elapsed,
          st.guest[slot], file, off, sym && dl.dli_sname ? dl.dli_sname : "?");
}

}  // namespace

void compat_fault_report(void) {
  FaultStats& st = s.stats;
  if (st.on.load() != 1) return;
  VcpuHostSection hs;
  pthread_mutex_lock(&st.report_lock);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double elapsed = 0;
  if (st.have_last) {
    // The nanosecond part may be negative: from 10.9 s to 16.1 s is 6 - 0.8 = 5.2.
    elapsed = static_cast<double>(now.tv_sec - st.last.tv_sec) +
              static_cast<double>(now.tv_nsec - st.last.tv_nsec) / 1e9;
    // Returning early leaves the counts and the last time alone, so they go on building up for the
    // next call.
    if (elapsed < kReportSeconds) {
      pthread_mutex_unlock(&st.report_lock);
      return;
    }
  }
  st.have_last = true;
  st.last = now;

  uint64_t sum = 0;
  uint32_t top_slot[W32_FAULT_REPORT_TOP];
  uint32_t top_count[W32_FAULT_REPORT_TOP];
  int kept = 0;
  for (uint32_t i = 0; i < W32_FAULT_STATS; ++i) {
    // Reads and clears in one step, so a fault arriving meanwhile falls into the next report and
    // none is lost.
    const uint32_t c = st.counts[i].exchange(0);
    if (c == 0) continue;
    sum += c;
    // Insertion keeps the earlier slot ahead among equal counts.
    int at = kept;
    while (at > 0 && top_count[at - 1] < c) --at;
    if (at >= W32_FAULT_REPORT_TOP) continue;
    const int last = kept < W32_FAULT_REPORT_TOP ? kept : W32_FAULT_REPORT_TOP - 1;
    // With 9 and 4 kept, a count of 7 lands at index 1 and the 4 moves to 2. When the list is
    // full, the last entry drops out.
    for (int j = last; j > at; --j) {
      top_slot[j] = top_slot[j - 1];
      top_count[j] = top_count[j - 1];
    }
    top_slot[at] = i;
    top_count[at] = c;
    if (kept < W32_FAULT_REPORT_TOP) ++kept;
  }
  // The first report has no earlier time to measure from, so it only clears the counts and starts
  // the clock.
  if (elapsed > 0) {
    fprintf(stderr, "[FAULTS] %.0f a second over %.1f s; the most:\n", sum / elapsed, elapsed);
    for (int i = 0; i < kept; ++i) print_slot(top_slot[i], top_count[i], elapsed);
  }
  pthread_mutex_unlock(&st.report_lock);
}
