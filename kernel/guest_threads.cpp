// Guest threads: the game's first system thread runs inline on the boot
// thread (so its main thread is the boot thread itself); later ones run on
// host threads of their own with a guest stack and a TIB each, attached to
// the virtual CPU. Also the worker stack slots of host threads that run
// guest routines, and the host-side thread services.
#include <cstdlib>
#include <new>
#include <cstring>

#include "kernel/bridges_private.h"
#include "kernel/dispatcher.h"
#include "kernel/dispatcher_private.h"
#include "kernel/paths.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

enum : uint32_t {
  NO_STACK_LINES = 16,
  SPAWN_FAIL_LINES = 16,
  DUPLICATE_CLOSE_SOURCE = 1,
};

// Guest threads call in one at a time on the virtual CPU; the slots are
// also claimed by device threads and so are atomic.
struct Threads {
  int32_t creations;
  // 0 lets the first creation run inline on its caller; any other value sends it through
  // start_worker like the rest. xbox_threads_reset leaves it alone.
  int mode;
  HANDLE game_thread;  // a reference of our own
  uint32_t slots[XBOX_WORKER_SLOTS];
  int32_t stacks_exhausted_reported;
};
Threads s_threads;

// Set on threads begun by worker_entry and left 0 on the boot thread, even while that runs workers
// inline; the terminate bridge decides by it whether to end the host thread.
thread_local uint32_t t_worker;
// The starting stack pointer, kept since xbox_FreeThreadStack needs that exact value and
// g_regs.esp moves as guest code runs. 0 once freed.
thread_local uint32_t t_worker_stack;

// Allocated by worker_spawn. Once the host thread exists it belongs to worker_entry, which deletes
// it; if creation fails, worker_spawn does.
struct WorkerStart {
  recomp_func_t system_routine;
  uint32_t start_routine;
  uint32_t start_context;
  uint32_t esp;
  uint32_t tib;
};

// The environment is read on the first call and the answer kept, so later changes have no effect.
bool workers_inline() {
  static const bool on = [] {
    const char* e = getenv("RECOMP_WORKERS");
    return e && strcmp(e, "inline") == 0;
  }();
  return on;
}

// routine(start routine, start context) on the calling thread's guest stack.
uint32_t run_inline(recomp_func_t fn, uint32_t routine, uint32_t context) {
  const uint32_t args[2] = {routine, context};
  return xbox_call_guest_routine(fn, args, 2);
}

// Copies and deletes its parameter before any guest code, since a worker that ends through
// xbox_bridge_PsTerminateSystemThread never comes back here.
DWORD worker_entry(void* param) {
  const WorkerStart start = *static_cast<WorkerStart*>(param);
  delete static_cast<WorkerStart*>(param);
  t_worker = 1;
  t_worker_stack = start.esp;
  // The full register reset comes first, or it would wipe the stack pointer and TIB base set after
  // it.
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = start.esp;
  g_regs.fs_base = start.tib;
  compat_thread_set_user(vcpu_attach(GetThreadPriority(GetCurrentThread())));
  const uint32_t eax = run_inline(start.system_routine, start.start_routine, start.start_context);
  vxm_log("  [KERNEL] worker thread returned (eax=0x%08X)\n", eax);
  // Reached only when the routine returns; a worker that terminates itself has its stack freed by
  // the terminate bridge.
  xbox_FreeThreadStack(t_worker_stack);
  t_worker_stack = 0;
  return 0;
}

// Starts a worker on a new host thread with its own TIB; a thread that
// cannot have one is not started. The stack is the worker's from here on.
uint32_t worker_spawn(recomp_func_t fn, uint32_t routine, uint32_t context, uint32_t esp, bool suspended,
                      HANDLE* thread) {
  *thread = nullptr;
  const uint32_t tib = xbox_AllocThreadTib();
  HANDLE h = nullptr;
  if (tib != 0) {
    auto* start = new WorkerStart{fn, routine, context, esp, tib};
    h = CreateThread(nullptr, XBOX_WORKER_HOST_STACK, worker_entry, start, suspended ? DWORD{W32_CREATE_SUSPENDED} : DWORD{0},
                     nullptr);
    if (!h) delete start;
  }
  // On failure both the TIB and the stack go back here, so the caller must not free esp itself.
  if (!h) {
    static LogBudget budget(SPAWN_FAIL_LINES);
    if (budget.take())
      vxm_log("  [KERNEL] worker 0x%08X not started: %s (error %u)\n", routine,
              tib ? "the host thread could not start" : "no TIB of its own", GetLastError());
    if (tib) xbox_HeapFree(tib);
    xbox_FreeThreadStack(esp);
    return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  }
  // Takes a duplicate, so the owner of h can still close it; the newest worker replaces the
  // earlier one as game thread.
  xbox_set_game_thread(h);
  *thread = h;
  return XBOX_STATUS_SUCCESS;
}

void report_no_stack(const char* bridge, uint32_t routine) {
  if (!__atomic_exchange_n(&s_threads.stacks_exhausted_reported, 1, __ATOMIC_RELAXED))
    vxm_log("  [KERNEL] *** all %u guest thread stacks are in use: further workers run inline and their "
            "creators wait until they return ***\n",
            static_cast<unsigned>(XBOX_THREAD_STACKS));
  static LogBudget budget(NO_STACK_LINES);
  if (budget.take())
    vxm_log("  [KERNEL] %s: out of thread stacks, running worker 0x%08X inline\n", bridge, routine);
}

// A worker for both creation exports: inline when asked or when no stack is
// left, else a new host thread whose token goes to `handle_out`.
uint32_t start_worker(const char* bridge, recomp_func_t fn, uint32_t routine, uint32_t context, bool suspended,
                      uint32_t handle_out, uint32_t shown) {
  if (workers_inline()) {
    vxm_log("  [KERNEL] RECOMP_WORKERS=inline: running worker 0x%08X on this thread\n", shown);
    return run_inline(fn, routine, context);
  }
  const uint32_t esp = xbox_AllocThreadStack();
  if (esp == 0) {
    // The worker borrows the caller's guest stack, and a request to start suspended is ignored.
    // The creator gets success after the worker has returned.
    report_no_stack(bridge, shown);
    run_inline(fn, routine, context);
    return XBOX_STATUS_SUCCESS;
  }
  HANDLE h = nullptr;
  const uint32_t status = worker_spawn(fn, routine, context, esp, suspended, &h);
  vxm_log("  [KERNEL] %s: spawned worker 0x%08X (ctx=0x%08X, stack top 0x%08X)\n", bridge, shown, routine, esp);
  if (status != XBOX_STATUS_SUCCESS) return status;
  if (handle_out) {
    if (xbox_handle_register(handle_out, h) == 0) return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  } else {
    // Closing the host handle does not stop the thread; with no handle_out there is no token to
    // own it.
    CloseHandle(h);
  }
  return XBOX_STATUS_SUCCESS;
}

recomp_func_t find_routine(const char* bridge, uint32_t routine) {
  recomp_func_t fn = xbox_resolve_routine(routine);
  if (!fn) vxm_log("  [KERNEL] %s: start routine 0x%08X not found in dispatch!\n", bridge, routine);
  return fn;
}

HANDLE thread_handle(uint32_t value) {
  return value == XBOX_HANDLE_CURRENT_THREAD ? GetCurrentThread() : xbox_handle_lookup(value);
}

// Win32 thread priorities apart from 0; xbox_KeQueryBasePriorityThread turns whatever fails this
// test, including an error return, into 0.
bool known_priority(int p) { return p == -15 || p == -2 || p == -1 || p == 1 || p == 2 || p == 15; }

// Has no work to do: its delivery alone ends an alertable wait.
void empty_apc(uintptr_t) {}

// Owned by host_thread_entry once the thread exists. start_routine is not called there but passed
// to routine as its argument.
struct HostStart {
  XboxSystemRoutine routine;
  void* start_routine;
};

DWORD host_thread_entry(void* param) {
  const HostStart start = *static_cast<HostStart*>(param);
  delete static_cast<HostStart*>(param);
  const DWORD id = GetCurrentThreadId();
  xbox_log(3, "THREAD", "Thread %u starting at %p", id, start.start_routine);
  start.routine(start.start_routine);
  xbox_log(3, "THREAD", "Thread %u returned normally", id);
  return 0;
}

}  // namespace

// ---- Creation bridges -------------------------------------------------------------

void xbox_bridge_PsCreateSystemThreadEx(void) {
  // The system routine in argument 9 is what runs, with the start routine and context as its two
  // arguments.
  const uint32_t handle_out = xbox_arg(0), routine = xbox_arg(5), context = xbox_arg(6);
  const bool suspended = static_cast<uint8_t>(xbox_arg(7)) != 0;
  const uint32_t system = xbox_arg(9);
  // Counted before the routine is checked, so a failed first attempt uses up the inline start: the
  // next creation is number 2 and goes to start_worker.
  const int32_t n = ++s_threads.creations;
  vxm_log("  [KERNEL] PsCreateSystemThreadEx #%d: routine=0x%08X ctx1=0x%08X ctx2=0x%08X\n", n, system, routine,
          context);
  // A placeholder that stays when the worker runs inline; for one on a host thread, the registered
  // token replaces it.
  if (handle_out) guest_write32(handle_out, XBOX_HANDLE_THREAD_EX);
  recomp_func_t fn = system ? find_routine("PsCreateSystemThreadEx", system) : nullptr;
  if (!fn) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // On this path the bridge returns only after the whole routine has finished, and the suspended
  // flag has no effect.
  if (n == 1 && s_threads.mode == 0) {
    const uint32_t eax = run_inline(fn, routine, context);
    vxm_log("  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x%08X)\n", eax);
    g_regs.eax = XBOX_STATUS_SUCCESS;
    return;
  }
  g_regs.eax = start_worker("PsCreateSystemThreadEx", fn, routine, context, suspended, handle_out, system);
}

// Has no separate system routine: argument 6 is called directly with arguments 4 and 5, and the
// worker is never created suspended.
void xbox_bridge_PsCreateSystemThread(void) {
  const uint32_t handle_out = xbox_arg(0), first = xbox_arg(4), second = xbox_arg(5), routine = xbox_arg(6);
  const int32_t n = ++s_threads.creations;
  if (handle_out) guest_write32(handle_out, XBOX_HANDLE_THREAD);
  recomp_func_t fn = routine ? find_routine("PsCreateSystemThread", routine) : nullptr;
  if (!fn) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  if (n == 1 && s_threads.mode == 0) {
    run_inline(fn, first, second);
    g_regs.eax = XBOX_STATUS_SUCCESS;
    return;
  }
  g_regs.eax = start_worker("PsCreateSystemThread", fn, first, second, false, handle_out, routine);
}

// A worker gives its stack back and ends with ExitThread, so worker_entry does not resume. On
// other threads the call returns to the guest with the status in eax.
void xbox_bridge_PsTerminateSystemThread(void) {
  const uint32_t status = xbox_arg(0);
  vxm_log("  [KERNEL] PsTerminateSystemThread: status=0x%08X%s\n", status, t_worker ? " (worker)" : " (main)");
  g_regs.eax = status;
  if (!t_worker) return;
  xbox_FreeThreadStack(t_worker_stack);
  t_worker_stack = 0;
  ExitThread(status);
}

// ---- Slots, mode, game thread ---------------------------------------------------------

void xbox_SetThreadMode(int mode) { s_threads.mode = mode; }

// Claims the lowest free slot, or returns -1 when all are taken. The compare-and-swap gives a
// contested slot to one thread, which also sees what the last owner wrote before releasing it.
int xbox_worker_stack_alloc(void) {
  for (uint32_t i = 0; i < XBOX_WORKER_SLOTS; ++i) {
    // Set again for each slot, because a failed compare writes the value it found into expected.
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&s_threads.slots[i], &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return static_cast<int>(i);
  }
  return -1;
}

// Out-of-range values are ignored, so the -1 of a failed claim may be passed in.
void xbox_worker_stack_free(int slot) {
  if (slot >= 0 && slot < static_cast<int>(XBOX_WORKER_SLOTS))
    __atomic_exchange_n(&s_threads.slots[slot], 0u, __ATOMIC_ACQ_REL);
}

// Stores a duplicate, leaving the caller its handle; null clears. The atomic exchange hands each
// old handle to one caller, so none is closed twice.
void xbox_set_game_thread(HANDLE thread) {
  HANDLE own = nullptr;
  if (thread) DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, 0, 0);
  HANDLE old = __atomic_exchange_n(&s_threads.game_thread, own, __ATOMIC_ACQ_REL);
  if (old) CloseHandle(old);
}

// The handle stays owned here: callers must not close it, and the next xbox_set_game_thread does.
HANDLE xbox_thread_debug_handle(void) { return __atomic_load_n(&s_threads.game_thread, __ATOMIC_ACQUIRE); }

// Clears the creation count, so the next creation is a first one again. Workers still running are
// not stopped and the thread mode is kept.
void xbox_threads_reset(void) {
  xbox_set_game_thread(nullptr);
  s_threads.creations = 0;
  s_threads.stacks_exhausted_reported = 0;
  for (uint32_t& slot : s_threads.slots) __atomic_store_n(&slot, 0u, __ATOMIC_RELEASE);
}

// ---- Host-form thread services ---------------------------------------------------------

uint32_t xbox_KeDelayExecutionThread(uint32_t, uint8_t alertable, const int64_t* interval) {
  if (!interval) return XBOX_STATUS_INVALID_PARAMETER;
  int64_t t;
  // The time counts 100 ns units: negative is relative, positive is an absolute system time, and 0
  // just yields. The copy avoids relying on interval being aligned for an int64.
  memcpy(&t, interval, sizeof(t));
  if (t == 0) {
    SwitchToThread();
    return XBOX_STATUS_SUCCESS;
  }
  uint64_t ms;
  if (t < 0) {
    // Negating as unsigned keeps the smallest int64 defined. -150000 gives 15 ms; -5000 gives 0,
    // raised to 1 so that a short delay still sleeps.
    ms = (0 - static_cast<uint64_t>(t)) / 10000u;
    if (ms < 1) ms = 1;
  } else {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const int64_t now = static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
    if (t <= now) return XBOX_STATUS_SUCCESS;
    ms = static_cast<uint64_t>(t - now) / 10000u;
  }
  // Caps the wait one below W32_INFINITE, which would mean sleeping without end.
  const DWORD wait = ms >= W32_INFINITE ? W32_INFINITE - 1 : static_cast<DWORD>(ms);
  // An APC, such as the one xbox_KeAlertThread queues, cuts an alertable sleep short and gives
  // XBOX_STATUS_ALERTED.
  if (alertable) return SleepEx(wait, 1) == W32_WAIT_IO_COMPLETION ? XBOX_STATUS_ALERTED : XBOX_STATUS_SUCCESS;
  Sleep(wait);
  return XBOX_STATUS_SUCCESS;
}

int32_t xbox_KeQueryBasePriorityThread(HANDLE thread) {
  const int p = GetThreadPriority(thread);
  return known_priority(p) ? p : 0;
}

int32_t xbox_KeSetBasePriorityThread(HANDLE thread, int32_t increment) {
  const int32_t previous = xbox_KeQueryBasePriorityThread(thread);
  // -15 and below becomes -15, -14 to -2 becomes -2, -1 to 2 stay as they are, and 3 and up
  // becomes 15. So -7 sets -2 and 5 sets 15.
  const int win32 = increment <= -15 ? -15 : increment <= -2 ? -2 : increment <= 1 ? increment : increment == 2 ? 2 : 15;
  SetThreadPriority(thread, win32);
  xbox_log(3, "THREAD", "KeSetBasePriorityThread: thread=%p, increment=%d (win32=%d), prev=%d", thread, increment,
           win32, previous);
  return previous;
}

// The alert is a queued APC, so it takes effect when the target waits alertably; a plain Sleep is
// not interrupted.
uint32_t xbox_KeAlertThread(HANDLE thread) {
  if (QueueUserAPC(empty_apc, thread, 0)) return XBOX_STATUS_SUCCESS;
  xbox_log(1, "THREAD", "KeAlertThread: QueueUserAPC failed (error %u)", GetLastError());
  return XBOX_STATUS_UNSUCCESSFUL;
}

uint32_t xbox_NtYieldExecution(void) {
  SwitchToThread();
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtSuspendThread(HANDLE thread, uint32_t* previous) {
  const DWORD count = SuspendThread(thread);
  if (count == 0xFFFFFFFFu) {
    xbox_log(0, "THREAD", "NtSuspendThread: SuspendThread failed (error %u)", GetLastError());
    return XBOX_STATUS_UNSUCCESSFUL;
  }
  if (previous) *previous = count;
  xbox_log(3, "THREAD", "NtSuspendThread: thread=%p previous_count=%u", thread, count);
  return XBOX_STATUS_SUCCESS;
}

// A previous count of 1 means the thread now runs; a higher one means it is still suspended.
uint32_t xbox_NtResumeThread(HANDLE thread, uint32_t* previous) {
  const DWORD count = ResumeThread(thread);
  if (count == 0xFFFFFFFFu) {
    xbox_log(0, "THREAD", "NtResumeThread: ResumeThread failed (error %u)", GetLastError());
    return XBOX_STATUS_UNSUCCESSFUL;
  }
  if (previous) *previous = count;
  xbox_log(3, "THREAD", "NtResumeThread: thread=%p previous_count=%u", thread, count);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtDuplicateObject(HANDLE source, HANDLE* target, uint32_t options) {
  if (!target) return XBOX_STATUS_INVALID_PARAMETER;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), target, 0, 0, options & 3)) {
    xbox_log(0, "THREAD", "NtDuplicateObject: DuplicateHandle failed (error %u)", GetLastError());
    return XBOX_STATUS_UNSUCCESSFUL;
  }
  xbox_log(3, "THREAD", "NtDuplicateObject: source=%p → target=%p (options=0x%X)", source, *target, options);
  return XBOX_STATUS_SUCCESS;
}

// On success the caller owns the handle in *thread. If CreateThread fails, no thread will delete
// start, so it is deleted here.
uint32_t xbox_PsCreateSystemThreadEx(HANDLE* thread, uint32_t, uint32_t stack_size, uint32_t, uint32_t* thread_id,
                                     void* start_routine, void*, uint8_t suspended, uint8_t,
                                     XboxSystemRoutine system_routine) {
  if (!thread || !system_routine) return XBOX_STATUS_INVALID_PARAMETER;
  auto* start = new (std::nothrow) HostStart{system_routine, start_routine};
  if (!start) return XBOX_STATUS_NO_MEMORY;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, stack_size ? stack_size : W32_THREAD_MIN_STACK, host_thread_entry, start,
                          suspended ? DWORD{W32_CREATE_SUSPENDED} : DWORD{0}, &id);
  if (!h) {
    delete start;
    xbox_log(0, "THREAD", "PsCreateSystemThreadEx: CreateThread failed (error %u)", GetLastError());
    return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  }
  *thread = h;
  if (thread_id) *thread_id = id;
  xbox_log(2, "THREAD", "PsCreateSystemThreadEx: created thread %u (handle=%p, routine=%p, suspended=%d)", id, h,
           start_routine, suspended);
  return XBOX_STATUS_SUCCESS;
}

// Ends whichever thread calls it, without the worker check or the guest stack release of
// xbox_bridge_PsTerminateSystemThread.
void xbox_PsTerminateSystemThread(uint32_t status) {
  xbox_log(3, "THREAD", "PsTerminateSystemThread: thread %u exiting with status 0x%08X", GetCurrentThreadId(),
           status);
  ExitThread(status);
}

// ---- Thread-control bridges ---------------------------------------------------------------

void xbox_bridge_KeDelayExecutionThread(void) {
  g_regs.eax = xbox_KeDelayExecutionThread(xbox_arg(0), static_cast<uint8_t>(xbox_arg(1)),
                                           static_cast<const int64_t*>(xbox_host(xbox_arg(2))));
}

void xbox_bridge_KeAlertThread(void) { g_regs.eax = xbox_KeAlertThread(thread_handle(xbox_arg(0))); }

void xbox_bridge_NtYieldExecution(void) { g_regs.eax = xbox_NtYieldExecution(); }

void xbox_bridge_NtSuspendThread(void) {
  g_regs.eax = xbox_NtSuspendThread(thread_handle(xbox_arg(0)), static_cast<uint32_t*>(xbox_host(xbox_arg(1))));
}

void xbox_bridge_NtResumeThread(void) {
  g_regs.eax = xbox_NtResumeThread(thread_handle(xbox_arg(0)), static_cast<uint32_t*>(xbox_host(xbox_arg(1))));
}

// The copy is a handle of its own: its own token holding its own reference,
// so closing either leaves the other working. Closing the source is done on
// its token, which owns the source's reference.
void xbox_bridge_NtDuplicateObject(void) {
  const uint32_t source = xbox_arg(0), out = xbox_arg(1), options = xbox_arg(2);
  if (out == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  HANDLE copy = nullptr;
  // The close bit is held back: closing the host handle here would leave the source token naming a
  // closed handle.
  uint32_t status = xbox_NtDuplicateObject(thread_handle(source), &copy, options & ~uint32_t{DUPLICATE_CLOSE_SOURCE});
  if (status == XBOX_STATUS_SUCCESS && xbox_handle_register_copy(out, copy) == 0) status = XBOX_STATUS_UNSUCCESSFUL;
  // Done last, so a failed copy or registration leaves the source open.
  if (status == XBOX_STATUS_SUCCESS && (options & DUPLICATE_CLOSE_SOURCE)) xbox_handle_close(source);
  g_regs.eax = status;
}
