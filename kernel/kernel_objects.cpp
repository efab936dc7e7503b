// Guest handles and the host objects kept beside guest kernel objects: the
// token table, the shadow table, the generation counters of guest events and
// the event bridges (set, pulse, reset, wait), released mutants and
// semaphores, and the open worker of the file-creating bridges.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "kernel/bridges_private.h"
#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

namespace {

constexpr uint32_t LAST_INDEX = XBOX_HANDLE_SLOTS - 1;  // the last resort, tested after the run

enum : uint32_t {
  FIRST_USE_LINES = 16,
  HEADER_TYPE = 0,
  HEADER_SIZE = 2,
  HEADER_SIGNAL = 4,
  EVENT_NOTIFICATION = 0,
  EVENT_SYNCHRONIZATION = 1,
  GUEST_EVENT_SIZE = 4,  // the game's own initialisation writes Size in words
  DEGRADED_SLICE_MS = 10,
  NAP_US = 1000,
};

// Bridges run one at a time on the virtual CPU, which is what the token table
// relies on: it has no lock.
HANDLE s_handles[XBOX_HANDLE_SLOTS];

struct Shadow {
  uint32_t va;
  uint32_t in_use;
  HANDLE host;
};
// The kernel timer thread reads shadows to signal timers: one lock.
struct Shadows {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  Shadow entries[XBOX_KE_SHADOWS];
  bool overflowed;  // a registration was dropped: unknown objects no longer wait as signalled
  uint32_t first_use_lines;
};
Shadows s_shadows;

// Never released. Changed only atomically, so a set on one thread and a wait
// on another agree without a lock. `waiters` counts threads inside a wait.
struct Generation {
  uint32_t va;
  uint32_t counter;
  uint32_t waiters;
};
Generation s_generations[XBOX_KE_GENERATIONS];
uint64_t s_event_sets;

uint32_t* signal_word(uint32_t va) { return reinterpret_cast<uint32_t*>(guest_ptr(va + HEADER_SIGNAL)); }
uint32_t exchange_signal(uint32_t va, uint32_t v) {
  return __atomic_exchange_n(signal_word(va), v, __ATOMIC_SEQ_CST);
}
uint32_t load_signal(uint32_t va) { return __atomic_load_n(signal_word(va), __ATOMIC_SEQ_CST); }

Generation* generation(uint32_t va) {
  for (Generation& g : s_generations) {
    uint32_t cur = __atomic_load_n(&g.va, __ATOMIC_ACQUIRE);
    if (cur == va) return &g;
    if (cur != 0) continue;
    if (__atomic_compare_exchange_n(&g.va, &cur, va, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) || cur == va)
      return &g;
  }
  return nullptr;
}

uint32_t load_counter(const Generation* g) { return __atomic_load_n(&g->counter, __ATOMIC_SEQ_CST); }

void bump(Generation* g) {
  if (!g) return;
  __atomic_add_fetch(&g->counter, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, &g->counter, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the counter still holds `seen`, at most `ms` (0xFFFFFFFF:
// no limit), releasing the virtual CPU. The futex's answer (woken, value
// already moved, timed out, interrupted) is not needed: the caller tests the
// event again in every case.
void sleep_on_counter(Generation* g, uint32_t seen, uint32_t ms) {
  timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  vcpu_block_begin();
  syscall(SYS_futex, &g->counter, FUTEX_WAIT_PRIVATE, seen, ms == W32_INFINITE ? nullptr : &limit, nullptr, 0);
  vcpu_block_end();
}

uint64_t now_ms() { return GetTickCount64(); }

HANDLE shadow_find(uint32_t va) {
  HANDLE h = nullptr;
  pthread_mutex_lock(&s_shadows.lock);
  for (const Shadow& s : s_shadows.entries)
    if (s.in_use && s.va == va) {
      h = s.host;
      break;
    }
  pthread_mutex_unlock(&s_shadows.lock);
  return h;
}

bool shadows_overflowed() {
  pthread_mutex_lock(&s_shadows.lock);
  const bool full = s_shadows.overflowed;
  pthread_mutex_unlock(&s_shadows.lock);
  return full;
}

}  // namespace

void xbox_objects_reset(void) {
  pthread_mutex_lock(&s_shadows.lock);
  for (Shadow& s : s_shadows.entries) {
    if (s.in_use && s.host) CloseHandle(s.host);
    s = Shadow{};
  }
  s_shadows.overflowed = false;
  s_shadows.first_use_lines = 0;
  pthread_mutex_unlock(&s_shadows.lock);
  memset(s_generations, 0, sizeof(s_generations));
}

uint64_t xbox_kernel_event_sets(void) { return __atomic_load_n(&s_event_sets, __ATOMIC_RELAXED); }

// ---- Token table ----------------------------------------------------------

namespace {

// `merge`: a host handle registered again keeps its token.
uint32_t register_token(uint32_t out, HANDLE host, bool merge) {
  uint32_t token = 0;
  if (host != nullptr && host != INVALID_HANDLE_VALUE) {
    uint32_t free_index = 0;
    for (uint32_t i = 1; i < LAST_INDEX && token == 0; ++i) {
      if (merge && s_handles[i] == host) token = XBOX_HANDLE_TOKEN + i;
      else if (s_handles[i] == nullptr && free_index == 0) free_index = i;
      else if (!merge && free_index != 0) break;
    }
    if (token == 0 && merge && s_handles[LAST_INDEX] == host) token = XBOX_HANDLE_TOKEN + LAST_INDEX;
    if (token == 0 && free_index == 0 && s_handles[LAST_INDEX] == nullptr) free_index = LAST_INDEX;
    if (token == 0 && free_index != 0) {
      s_handles[free_index] = host;
      token = XBOX_HANDLE_TOKEN + free_index;
    }
    if (token == 0) {
      // Nothing could ever name the object again: close it, and let the
      // creating export report the failure.
      vxm_log("  [BRIDGE] handle table full\n");
      CloseHandle(host);
    }
  }
  if (out != 0) guest_write32(out, token);
  return token;
}

}  // namespace

uint32_t xbox_handle_register(uint32_t out, HANDLE host) { return register_token(out, host, true); }
uint32_t xbox_handle_register_copy(uint32_t out, HANDLE host) { return register_token(out, host, false); }

HANDLE xbox_handle_lookup(uint32_t value) {
  const uint32_t index = value - XBOX_HANDLE_TOKEN;
  return index >= 1 && index < XBOX_HANDLE_SLOTS ? s_handles[index] : nullptr;
}

bool xbox_handle_close(uint32_t value) {
  const uint32_t index = value - XBOX_HANDLE_TOKEN;
  if (index < 1 || index >= XBOX_HANDLE_SLOTS) return false;
  HANDLE h = s_handles[index];
  s_handles[index] = nullptr;
  if (h) CloseHandle(h);
  return true;
}

// ---- Shadows ----------------------------------------------------------------

void xbox_ke_shadow_set(uint32_t va, HANDLE host) {
  if (va == 0) return;
  HANDLE old = nullptr;
  bool stored = false;
  pthread_mutex_lock(&s_shadows.lock);
  for (Shadow& s : s_shadows.entries)
    if (s.in_use && s.va == va) {
      if (s.host != host) old = s.host;
      s.host = host;
      stored = true;
      break;
    }
  if (!stored)
    for (Shadow& s : s_shadows.entries)
      if (!s.in_use) {
        s = Shadow{va, 1, host};
        stored = true;
        break;
      }
  if (!stored) s_shadows.overflowed = true;
  pthread_mutex_unlock(&s_shadows.lock);
  if (old) CloseHandle(old);
  if (!stored) {
    static LogBudget budget(16);
    if (budget.take()) vxm_log("  [KERNEL] Ke shadow table full; dropping VA 0x%08X\n", va);
    if (host) CloseHandle(host);
  }
}

bool xbox_is_guest_event(uint32_t va) {
  const uint64_t end = uint64_t{va} + 16;
  const bool ram = va >= 0x10000 && end <= XBOX_RAM_DEFAULT && end <= xbox_GetMappedSize();
  const bool contig = va >= XBOX_CONTIG_BASE && end <= uint64_t{XBOX_CONTIG_BASE} + XBOX_CONTIG_SIZE;
  if (!ram && !contig) return false;
  const uint8_t type = guest_read8(va + HEADER_TYPE);
  return (type == EVENT_NOTIFICATION || type == EVENT_SYNCHRONIZATION) &&
         guest_read8(va + HEADER_SIZE) == GUEST_EVENT_SIZE;
}

HANDLE xbox_ke_shadow_get(uint32_t va) {
  if (va == 0) return nullptr;
  if (HANDLE h = shadow_find(va)) return h;
  if (!xbox_is_guest_event(va)) return nullptr;
  const uint8_t type = guest_read8(va + HEADER_TYPE);
  const bool set = load_signal(va) != 0;
  // Manual reset for both kinds: waiters reset it themselves.
  xbox_ke_shadow_set(va, CreateEventA(nullptr, 1, set, nullptr));
  pthread_mutex_lock(&s_shadows.lock);
  const bool report = s_shadows.first_use_lines < FIRST_USE_LINES;
  if (report) ++s_shadows.first_use_lines;
  pthread_mutex_unlock(&s_shadows.lock);
  if (report)
    vxm_log("  [KERNEL] event at 0x%08X first used without KeInitializeEvent: %s, %s\n", va,
            type == EVENT_SYNCHRONIZATION ? "synchronization" : "notification", set ? "signalled" : "clear");
  return shadow_find(va);
}

// ---- Guest events ---------------------------------------------------------------

namespace {

// Set and pulse share this: SignalState first, then the counter, then the
// host event, so no waiter between its test and its sleep misses the change.
uint32_t guest_event_signal(uint32_t va, bool pulse) {
  HANDLE h = xbox_ke_shadow_get(va);
  Generation* g = generation(va);
  const uint32_t old = exchange_signal(va, 1);
  const bool sync = guest_read8(va + HEADER_TYPE) == EVENT_SYNCHRONIZATION;
  // A pulse of a synchronization event with a waiter leaves the state set for
  // exactly one of them to take; otherwise a pulse clears it again and the
  // counter alone tells notification waiters.
  const bool keep = !pulse || (sync && g && __atomic_load_n(&g->waiters, __ATOMIC_SEQ_CST) != 0);
  if (!keep) exchange_signal(va, 0);
  bump(g);
  if (h) SetEvent(h);
  __atomic_add_fetch(&s_event_sets, 1, __ATOMIC_RELAXED);
  return old;
}

// Satisfied now? A synchronization event is taken (one waiter per set); a
// notification event stays set and is also satisfied by any set or pulse
// since the wait began.
bool event_satisfied(uint32_t va, const Generation* g, uint32_t g0) {
  if (guest_read8(va + HEADER_TYPE) == EVENT_SYNCHRONIZATION) return exchange_signal(va, 0) != 0;
  return load_signal(va) != 0 || (g && load_counter(g) != g0);
}

uint32_t remaining_ms(bool infinite, uint64_t deadline) {
  if (infinite) return W32_INFINITE;
  const uint64_t now = now_ms();
  return now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
}

// The counter is the doorbell: read it before testing, sleep only while it
// has not moved.
uint32_t wait_on_counter(uint32_t va, Generation* g, uint32_t g0, uint32_t ms) {
  const bool infinite = ms == W32_INFINITE;
  const uint64_t deadline = infinite ? 0 : now_ms() + ms;
  for (;;) {
    const uint32_t seen = load_counter(g);
    if (event_satisfied(va, g, g0)) return XBOX_STATUS_SUCCESS;
    const uint32_t left = remaining_ms(infinite, deadline);
    if (left == 0) return XBOX_STATUS_TIMEOUT;
    sleep_on_counter(g, seen, left);
  }
}

// Without a counter (its table is full) the host event is the doorbell;
// other waiters reset it too, so each sleep is kept short.
uint32_t wait_on_host_event(uint32_t va, HANDLE h, uint32_t ms) {
  const bool infinite = ms == W32_INFINITE;
  const uint64_t deadline = infinite ? 0 : now_ms() + ms;
  for (;;) {
    if (event_satisfied(va, nullptr, 0)) return XBOX_STATUS_SUCCESS;
    ResetEvent(h);
    if (load_signal(va) != 0) continue;
    const uint32_t left = remaining_ms(infinite, deadline);
    if (left == 0) return XBOX_STATUS_TIMEOUT;
    if (WaitForSingleObject(h, left < DEGRADED_SLICE_MS ? left : DEGRADED_SLICE_MS) == W32_WAIT_FAILED) {
      HANDLE again = xbox_ke_shadow_get(va);
      if (again == h) vcpu_nap_us(NAP_US);
      if (!again) return XBOX_STATUS_INSUFFICIENT_RESOURCES;
      h = again;
    }
  }
}

uint32_t guest_event_wait_counted(uint32_t va, HANDLE h, Generation* g, uint32_t ms) {
  const uint32_t g0 = g ? load_counter(g) : 0;
  if (event_satisfied(va, g, g0)) return XBOX_STATUS_SUCCESS;
  if (ms == 0) return XBOX_STATUS_TIMEOUT;
  if (g) return wait_on_counter(va, g, g0, ms);
  if (h) return wait_on_host_event(va, h, ms);
  static LogBudget budget(16);
  if (budget.take()) vxm_log("  [KERNEL] wait on event 0x%08X failed: no counter and no host event left\n", va);
  return XBOX_STATUS_INSUFFICIENT_RESOURCES;
}

// Counted as a waiter from before the first test, so a pulse of a
// synchronization event that lands meanwhile is kept for it.
uint32_t guest_event_wait(uint32_t va, uint32_t timeout) {
  const uint32_t ms = xbox_nt_timeout_to_ms(xbox_host(timeout));
  HANDLE h = xbox_ke_shadow_get(va);
  Generation* g = generation(va);
  if (g) __atomic_add_fetch(&g->waiters, 1, __ATOMIC_SEQ_CST);
  const uint32_t status = guest_event_wait_counted(va, h, g, ms);
  if (g) __atomic_sub_fetch(&g->waiters, 1, __ATOMIC_SEQ_CST);
  return status;
}

}  // namespace

void xbox_guest_event_set(uint32_t va) { guest_event_signal(va, false); }

namespace {

// A wait too long for 32 bits is the longest finite wait, never a short one.
uint32_t finite_ms(uint64_t ms) { return ms >= W32_INFINITE ? W32_INFINITE - 1 : static_cast<uint32_t>(ms); }

}  // namespace

uint32_t xbox_nt_timeout_to_ms(const void* timeout) {
  if (!timeout) return W32_INFINITE;
  int64_t t;
  memcpy(&t, timeout, 8);
  if (t == 0) return 0;
  if (t < 0) {
    const uint32_t q = finite_ms((0 - static_cast<uint64_t>(t)) / 10000u);
    return q < 2 ? 1 : q;
  }
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const int64_t now = static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  return t - now <= 0 ? 0 : finite_ms(static_cast<uint64_t>(t - now) / 10000u);
}

uint32_t xbox_KeWaitForSingleObject(HANDLE object, uint32_t, uint32_t, uint8_t alertable, const void* timeout) {
  const DWORD r = WaitForSingleObjectEx(object, xbox_nt_timeout_to_ms(timeout), alertable);
  switch (r) {
    case W32_WAIT_OBJECT_0: return XBOX_STATUS_SUCCESS;
    case W32_WAIT_ABANDONED_0: return XBOX_STATUS_ABANDONED;
    case W32_WAIT_TIMEOUT: return XBOX_STATUS_TIMEOUT;
    case W32_WAIT_IO_COMPLETION: return XBOX_STATUS_ALERTED;
    default: return XBOX_STATUS_UNSUCCESSFUL;
  }
}

void xbox_bridge_KeSetEvent(void) {
  const uint32_t va = xbox_arg(0);
  if (xbox_is_guest_event(va)) {
    g_regs.eax = guest_event_signal(va, false);
    return;
  }
  HANDLE h = xbox_ke_shadow_get(va);
  if (!h) h = xbox_handle_lookup(va);
  g_regs.eax = h ? static_cast<uint32_t>(SetEvent(h)) : 0;
}

void xbox_bridge_KeSetEventNoResult(void) {
  const uint32_t va = xbox_arg(0);
  if (xbox_is_guest_event(va)) {
    guest_event_signal(va, false);
  } else if (HANDLE h = xbox_ke_shadow_get(va)) {
    SetEvent(h);
  }
  g_regs.eax = 0;
}

void xbox_bridge_KePulseEvent(void) {
  const uint32_t va = xbox_arg(0);
  if (xbox_is_guest_event(va)) {
    g_regs.eax = guest_event_signal(va, true);
    return;
  }
  if (HANDLE h = xbox_ke_shadow_get(va)) PulseEvent(h);
  g_regs.eax = 0;
}

// The host event is left alone: waiters reset it themselves.
void xbox_bridge_KeResetEvent(void) {
  const uint32_t va = xbox_arg(0);
  if (xbox_is_guest_event(va)) {
    g_regs.eax = exchange_signal(va, 0);
    return;
  }
  if (HANDLE h = xbox_ke_shadow_get(va)) ResetEvent(h);
  g_regs.eax = 0;
}

// The guest header is not changed: the shadow holds the state.
void xbox_bridge_KeReleaseMutant(void) {
  if (HANDLE h = xbox_ke_shadow_get(xbox_arg(0))) ReleaseMutex(h);
  g_regs.eax = 0;
}

void xbox_bridge_KeReleaseSemaphore(void) {
  if (HANDLE h = xbox_ke_shadow_get(xbox_arg(0))) ReleaseSemaphore(h, static_cast<LONG>(xbox_arg(2)), nullptr);
  g_regs.eax = 0;
}

// Reason, mode and the alertable flag matter only for host objects.
void xbox_bridge_KeWaitForSingleObject(void) {
  const uint32_t va = xbox_arg(0), alertable = xbox_arg(3), timeout = xbox_arg(4);
  if (xbox_is_guest_event(va)) {
    g_regs.eax = guest_event_wait(va, timeout);
    return;
  }
  HANDLE h = xbox_ke_shadow_get(va);
  if (!h) h = xbox_handle_lookup(va);
  if (!h && shadows_overflowed()) {
    // The object may be one whose shadow was dropped: do not pretend it is signalled.
    static LogBudget budget(16);
    if (budget.take()) vxm_log("  [KERNEL] wait on 0x%08X failed: no host object (shadow table full)\n", va);
    g_regs.eax = XBOX_STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  g_regs.eax = xbox_KeWaitForSingleObject(h, xbox_arg(1), xbox_arg(2), static_cast<uint8_t>(alertable),
                                          xbox_host(timeout));
}
