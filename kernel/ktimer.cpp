// The kernel timer thread, the one thread that plays the processor's
// interrupt and dispatch levels: it runs the guest interrupt routines of
// raised lines, drains the ring of queued guest DPCs and fires the guest
// timers, as a guest thread of its own on the virtual CPU. Also the guest
// timer, DPC and timer-cancel bridges, and the host-form timers and DPCs on
// the Win32 layer's timer queue and thread pool.
#include <cstring>

#include "kernel/bridges_private.h"
#include "kernel/dispatcher.h"
#include "kernel/dispatcher_private.h"
#include "kernel/memory_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

// Set by the entry debug tools while a captured function runs; weak so the
// kernel links without them.
extern "C" __attribute__((weak)) uint32_t g_recomp_capture_busy;

namespace {

enum : uint32_t {
  PASS_MS = 10,
  CAPTURE_STEP_MS = 5,
  MAX_DEFERRALS = 80,
  VBLANK_MS = 16,
  VBLANK_VECTOR = 3,
  VBLANK_LINES = 3,
  NV2A_VBLANK_STATUS = 0xFD600100,
  NV2A_MASTER_STATUS = 0xFD000100,
  DPC_RECORD = 32,
  DPC_TYPE = 19,
  DPC_INSERTED = 2,
  DPC_ROUTINE = 12,
  DPC_CONTEXT = 16,
  DPC_ARGUMENT1 = 20,
  DPC_ARGUMENT2 = 24,
  TIMER_SIGNAL = 4,
  DPC_MUTE_AFTER = 20,
  FULL_TABLE_LINES = 8,
};

struct GuestTimerEntry {
  uint32_t timer;  // 0: free
  uint32_t dpc;    // 0: none
  int64_t due;     // GetTickCount64 milliseconds
  int64_t period;  // <= 0: one-shot
};

struct DpcQueueEntry {
  uint32_t dpc;  // 0: removed
  uint32_t argument1;
  uint32_t argument2;
};

struct TimerThread {
  int32_t started;  // won by compare-exchange
  int32_t ready;
  int32_t stop;
  HANDLE wake;    // auto-reset
  HANDLE thread;  // kept so a fresh layout can stop it
  CRITICAL_SECTION timer_lock;
  GuestTimerEntry timers[XBOX_GUEST_TIMERS];
  uint32_t deferrals;
  bool vblank;  // RECOMP_VBLANK, read when the thread starts
  uint64_t next_vblank;
  uint32_t vblank_lines;
  uint32_t full_reports;
};
TimerThread s_thread;

// Ring written by the queueing bridges on guest threads, read by the timer thread.
struct DpcRing {
  CRITICAL_SECTION lock;
  DpcQueueEntry entries[XBOX_DPC_RING];
  int32_t head, tail;
};
DpcRing s_ring;

// Trace state of RECOMP_DPC_TRACE; the timer thread is its one writer.
struct DpcTrace {
  long long budget = -1;  // -1: not read yet
  uint32_t last_routine;
  uint32_t run;
};
DpcTrace s_trace;

int64_t tick() { return static_cast<int64_t>(GetTickCount64()); }

int64_t filetime_now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

// Milliseconds until an NT due time: negative relative, positive absolute.
int64_t due_delay_ms(int64_t due) {
  if (due < 0) return static_cast<int64_t>((0 - static_cast<uint64_t>(due)) / 10000u);
  if (due == 0) return 0;
  const int64_t left = due - filetime_now();
  return left <= 0 ? 0 : left / 10000;
}

uint32_t bound_ms() {
  int64_t bound = PASS_MS;
  const int64_t now = tick();
  EnterCriticalSection(&s_thread.timer_lock);
  for (const GuestTimerEntry& e : s_thread.timers)
    if (e.timer != 0 && e.due - now < bound) bound = e.due - now;
  LeaveCriticalSection(&s_thread.timer_lock);
  return bound <= 0 ? 0 : static_cast<uint32_t>(bound);
}

bool stopping() { return __atomic_load_n(&s_thread.stop, __ATOMIC_ACQUIRE) != 0; }

void vblank() {
  if (!s_thread.vblank) return;
  const uint64_t now = GetTickCount64();
  if (now < s_thread.next_vblank) return;
  s_thread.next_vblank = now + VBLANK_MS;
  const uint32_t object = xbox_GetConnectedInterrupt(VBLANK_VECTOR);
  if (object == 0) return;
  // A graphics model that owns the aperture delivers its own vertical blank.
  if (!device_word_or(NV2A_VBLANK_STATUS, 1u) || !device_word_or(NV2A_MASTER_STATUS, 1u << 24)) return;
  const int r = xbox_run_guest_isr(VBLANK_VECTOR);
  if (s_thread.vblank_lines < VBLANK_LINES) {
    ++s_thread.vblank_lines;
    vxm_log("  [NV2A] vblank -> ISR %s\n", r == 1 ? "claimed it" : r == 0 ? "declined it" : "not callable");
  }
}

void drain_dpcs() {
  for (;;) {
    EnterCriticalSection(&s_ring.lock);
    if (s_ring.head == s_ring.tail) {
      LeaveCriticalSection(&s_ring.lock);
      return;
    }
    const DpcQueueEntry e = s_ring.entries[s_ring.head];
    s_ring.head = (s_ring.head + 1) % int32_t(XBOX_DPC_RING);
    if (e.dpc != 0) guest_write8(e.dpc + DPC_INSERTED, 0);
    LeaveCriticalSection(&s_ring.lock);
    if (e.dpc == 0) continue;
    xbox_run_guest_dpc(e.dpc, e.argument1, e.argument2);
    xbox_interrupts_count_dpc();
  }
}

void fire_timers() {
  const int64_t now = tick();
  for (uint32_t i = 0; i < XBOX_GUEST_TIMERS; ++i) {
    EnterCriticalSection(&s_thread.timer_lock);
    GuestTimerEntry& slot = s_thread.timers[i];
    if (slot.timer == 0 || now < slot.due) {
      LeaveCriticalSection(&s_thread.timer_lock);
      continue;
    }
    const GuestTimerEntry e = slot;
    if (e.period > 0) slot.due = now + e.period;
    else slot = GuestTimerEntry{};
    LeaveCriticalSection(&s_thread.timer_lock);
    if (e.dpc != 0) xbox_run_guest_dpc(e.dpc, 0, 0);
    if (HANDLE h = xbox_ke_shadow_get(e.timer)) {
      SetEvent(h);
      guest_write32(e.timer + TIMER_SIGNAL, 1);
    }
  }
}

// One pass: the raised lines, the vertical blank, the DPC ring, due timers.
// Host code throughout, so a preemption waits for the guest calls.
void pass() {
  compat_host_enter();
  xbox_interrupts_service();
  vblank();
  drain_dpcs();
  fire_timers();
  compat_host_leave();
}

void wait_wake(uint32_t ms) { WaitForSingleObject(s_thread.wake, ms); }

void loop() {
  while (!stopping()) {
    if (const uint32_t ms = bound_ms()) wait_wake(ms);
    while (&g_recomp_capture_busy && __atomic_load_n(&g_recomp_capture_busy, __ATOMIC_ACQUIRE) && !stopping())
      wait_wake(CAPTURE_STEP_MS);
    if (stopping()) break;
    // A thread at dispatch level holds interrupts back, but only for about
    // 80 ms, so one that never lowers cannot stop them for good.
    if (xbox_IrqlBlocksInterrupts() && s_thread.deferrals < MAX_DEFERRALS) {
      ++s_thread.deferrals;
      wait_wake(1);
      SetEvent(s_thread.wake);
      continue;
    }
    s_thread.deferrals = 0;
    pass();
  }
}

DWORD timer_thread_main(void*) {
  const int slot = xbox_worker_stack_alloc();
  if (slot < 0) {
    vxm_log("  [KERNEL] timer thread has no worker stack; timer DPCs will not run\n");
    return 0;
  }
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = XBOX_WORKER_STACK_ESP + uint32_t(slot) * XBOX_WORKER_STACK_STRIDE;
  const uint32_t tib = xbox_AllocThreadTib();
  if (tib == 0) {
    vxm_log("  [KERNEL] timer thread has no TIB; timer DPCs will not run\n");
    xbox_worker_stack_free(slot);
    return 0;
  }
  g_regs.fs_base = tib;
  vcpu_attach(XBOX_TIMER_THREAD_PRIORITY);
  loop();
  vcpu_detach();
  xbox_HeapFree(tib);
  xbox_worker_stack_free(slot);
  return 0;
}

// Counted per boot, so each fresh layout reports its own first ones.
void log_full_table(uint32_t timer) {
  if (__atomic_fetch_add(&s_thread.full_reports, 1, __ATOMIC_RELAXED) < FULL_TABLE_LINES)
    vxm_log("  [KERNEL] KeSetTimer: all %u guest timers are armed; timer 0x%08X NOT armed\n",
            static_cast<unsigned>(XBOX_GUEST_TIMERS), timer);
}

}  // namespace

// ---- The timer thread --------------------------------------------------------

void xbox_kernel_timer_start(void) {
  if (__atomic_load_n(&s_thread.ready, __ATOMIC_ACQUIRE)) return;
  int32_t expected = 0;
  if (!__atomic_compare_exchange_n(&s_thread.started, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    while (!__atomic_load_n(&s_thread.ready, __ATOMIC_ACQUIRE)) Sleep(0);
    return;
  }
  InitializeCriticalSection(&s_thread.timer_lock);
  InitializeCriticalSection(&s_ring.lock);
  s_thread.wake = CreateEventW(nullptr, 0, 0, nullptr);
  s_thread.vblank = vxm_env_set("RECOMP_VBLANK");
  __atomic_store_n(&s_thread.stop, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&s_thread.ready, 1, __ATOMIC_RELEASE);
  s_thread.thread = CreateThread(nullptr, XBOX_WORKER_HOST_STACK, timer_thread_main, nullptr, 0, nullptr);
  if (!s_thread.thread) vxm_log("  [KERNEL] timer thread could not start (error %u)\n", GetLastError());
}

void xbox_kernel_timer_wake(void) {
  xbox_kernel_timer_start();
  SetEvent(s_thread.wake);
}

void xbox_dispatcher_shutdown(void) {
  if (__atomic_load_n(&s_thread.ready, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&s_thread.stop, 1, __ATOMIC_RELEASE);
    SetEvent(s_thread.wake);
    if (s_thread.thread) {
      WaitForSingleObject(s_thread.thread, W32_INFINITE);
      CloseHandle(s_thread.thread);
    }
    CloseHandle(s_thread.wake);
    DeleteCriticalSection(&s_thread.timer_lock);
    DeleteCriticalSection(&s_ring.lock);
  }
  s_thread = TimerThread{};
  s_ring = DpcRing{};
  s_trace = DpcTrace{};
  xbox_interrupts_reset();
  xbox_threads_reset();
}

void xbox_run_guest_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  const uint32_t routine = guest_read32(dpc + DPC_ROUTINE);
  if (routine == 0) return;
  const uint32_t context = guest_read32(dpc + DPC_CONTEXT);
  if (s_trace.budget < 0) s_trace.budget = vxm_env_int("RECOMP_DPC_TRACE", 0);
  if (s_trace.budget > 0) {
    // A routine that runs over and over is muted until another one runs.
    s_trace.run = routine == s_trace.last_routine ? s_trace.run + 1 : 1;
    s_trace.last_routine = routine;
    if (s_trace.run <= DPC_MUTE_AFTER) {
      --s_trace.budget;
      vxm_log("  [DPC] 0x%08X ctx=0x%08X a1=0x%08X a2=0x%08X\n", routine, context, argument1, argument2);
    }
  }
  recomp_func_t fn = xbox_resolve_routine(routine);
  if (!fn) {
    vxm_log("  [KERNEL] DPC routine 0x%08X not in dispatch\n", routine);
    return;
  }
  guest_write32(dpc + DPC_ARGUMENT1, argument1);
  guest_write32(dpc + DPC_ARGUMENT2, argument2);
  const uint32_t args[4] = {dpc, context, argument1, argument2};
  const uint8_t old = xbox_IrqlEnterInterrupt(XBOX_IRQL_DISPATCH);
  xbox_call_guest_routine(fn, args, 4);
  xbox_IrqlLeaveInterrupt(old);
}

// ---- Guest timers -----------------------------------------------------------------

namespace {

// 1: the timer had an entry, 0: a new one, -1: the table is full.
int32_t set_entry(uint32_t timer, int64_t due, int64_t period, uint32_t dpc) {
  const int64_t delay = due_delay_ms(due);
  xbox_kernel_timer_start();
  int32_t result = -1;
  EnterCriticalSection(&s_thread.timer_lock);
  GuestTimerEntry* entry = nullptr;
  for (GuestTimerEntry& e : s_thread.timers)
    if (e.timer == timer) {
      entry = &e;
      result = 1;
      break;
    }
  if (!entry)
    for (GuestTimerEntry& e : s_thread.timers)
      if (e.timer == 0) {
        entry = &e;
        result = 0;
        break;
      }
  if (entry) *entry = GuestTimerEntry{timer, dpc, tick() + delay, period};
  LeaveCriticalSection(&s_thread.timer_lock);
  if (!entry) {
    log_full_table(timer);
    return -1;
  }
  if (HANDLE h = xbox_ke_shadow_get(timer)) ResetEvent(h);
  SetEvent(s_thread.wake);  // an earlier due time than the current wait
  return result;
}

}  // namespace

uint32_t xbox_timer_set_guest(uint32_t timer, int64_t due, int64_t period_ms, uint32_t dpc) {
  return set_entry(timer, due, period_ms, dpc) == 1;
}

int xbox_kernel_cancel_timer(uint32_t timer) {
  if (!__atomic_load_n(&s_thread.ready, __ATOMIC_ACQUIRE) || timer == 0) return 0;
  int found = 0;
  EnterCriticalSection(&s_thread.timer_lock);
  for (GuestTimerEntry& e : s_thread.timers)
    if (e.timer == timer) {
      e = GuestTimerEntry{};
      found = 1;
    }
  LeaveCriticalSection(&s_thread.timer_lock);
  return found;
}

void xbox_bridge_KeSetTimer(void) {
  const int64_t due = static_cast<int64_t>(uint64_t{xbox_arg(1)} | uint64_t{xbox_arg(2)} << 32);
  g_regs.eax = xbox_timer_set_guest(xbox_arg(0), due, 0, xbox_arg(3));
}

void xbox_bridge_KeSetTimerEx(void) {
  const int64_t due = static_cast<int64_t>(uint64_t{xbox_arg(1)} | uint64_t{xbox_arg(2)} << 32);
  g_regs.eax = xbox_timer_set_guest(xbox_arg(0), due, int64_t{xbox_arg(3)}, xbox_arg(4));
}

void xbox_bridge_KeCancelTimer(void) {
  const uint32_t timer = xbox_arg(0);
  g_regs.eax = static_cast<uint32_t>(xbox_kernel_cancel_timer(timer));
  xbox_log(3, "TIMER", "KeCancelTimer: timer=%p, was_inserted=%d", xbox_host(timer), 0);
}

// ---- Guest DPCs -------------------------------------------------------------------

void xbox_bridge_KeInitializeDpc(void) {
  const uint32_t dpc = xbox_arg(0);
  if (dpc == 0 || !xbox_warn_unmapped("KeInitializeDpc", dpc, DPC_RECORD)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  memset(guest_ptr(dpc), 0, DPC_RECORD);
  guest_write16(dpc, DPC_TYPE);
  guest_write32(dpc + DPC_ROUTINE, xbox_arg(1));
  guest_write32(dpc + DPC_CONTEXT, xbox_arg(2));
  g_regs.eax = 0;
}

void xbox_bridge_KeInsertQueueDpc(void) {
  const uint32_t dpc = xbox_arg(0);
  g_regs.eax = 0;
  if (dpc == 0) return;
  xbox_kernel_timer_start();
  EnterCriticalSection(&s_ring.lock);
  const int32_t next = (s_ring.tail + 1) % int32_t(XBOX_DPC_RING);
  if (guest_read8(dpc + DPC_INSERTED) != 0) {
    LeaveCriticalSection(&s_ring.lock);
    return;
  }
  if (next == s_ring.head) {
    LeaveCriticalSection(&s_ring.lock);
    vxm_log("  [KERNEL] DPC queue full, dropping 0x%08X\n", dpc);
    return;
  }
  s_ring.entries[s_ring.tail] = DpcQueueEntry{dpc, xbox_arg(1), xbox_arg(2)};
  s_ring.tail = next;
  guest_write8(dpc + DPC_INSERTED, 1);
  LeaveCriticalSection(&s_ring.lock);
  SetEvent(s_thread.wake);
  g_regs.eax = 1;
}

void xbox_bridge_KeRemoveQueueDpc(void) {
  const uint32_t dpc = xbox_arg(0);
  g_regs.eax = 0;
  if (dpc == 0 || !__atomic_load_n(&s_thread.ready, __ATOMIC_ACQUIRE)) return;
  EnterCriticalSection(&s_ring.lock);
  if (guest_read8(dpc + DPC_INSERTED) != 0) {
    for (int32_t i = s_ring.head; i != s_ring.tail; i = (i + 1) % int32_t(XBOX_DPC_RING))
      if (s_ring.entries[i].dpc == dpc) s_ring.entries[i].dpc = 0;
    guest_write8(dpc + DPC_INSERTED, 0);
    g_regs.eax = 1;
  }
  LeaveCriticalSection(&s_ring.lock);
}
