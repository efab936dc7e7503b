// Bridges of the dispatcher objects: initialisation of guest objects (their
// host objects become shadows), handle-based events, semaphores and mutants
// (host objects behind tokens), the waits on handles and on guest objects,
// and object references by name.
#include <cstring>

#include "kernel/bridges_private.h"
#include "kernel/dispatcher.h"
#include "kernel/dispatcher_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

namespace {

// Byte counts, header offsets and type bytes for objects in guest memory. MAX_WAIT_OBJECTS sizes
// the fixed arrays of the wait bridges, so a count has to be checked or clamped against it before
// any array is filled.
enum : uint32_t {
  HEADER = 16,
  TIMER_RECORD = 40,
  RECORD_111 = 32,
  TYPE_EVENT_NOTIFICATION = 0,
  TYPE_EVENT_SYNCHRONIZATION = 1,
  TYPE_TIMER = 8,
  TYPE_SEMAPHORE = 18,
  TYPE_MUTANT = 19,
  SIGNAL = 4,
  MAX_WAIT_OBJECTS = 64,
  CALL_LINES = 20,
};

// Writes all 16 header bytes, one field at a time: the type in byte 0, the size in bytes in byte
// 2, the inserted flag in byte 3, the signal word at 4, and zeros in the two words at 8 and 12.
// Whatever stood in the guest's memory before is gone.
void write_header(uint32_t va, uint8_t type, uint8_t size, uint8_t inserted, uint32_t signal) {
  guest_write8(va, type);
  guest_write8(va + 1, 0);
  guest_write8(va + 2, size);
  guest_write8(va + 3, inserted);
  guest_write32(va + SIGNAL, signal);
  guest_write32(va + 8, 0);
  guest_write32(va + 12, 0);
}

// A handle-creating bridge's token: written to `out`, also 0 after a failure.
uint32_t register_token(uint32_t out, uint32_t status, HANDLE h) {
  if (status != XBOX_STATUS_SUCCESS) {
    if (out) guest_write32(out, 0);
    return 0;
  }
  return xbox_handle_register(out, h);
}

// Turns a guest address into a host pointer, so that a service can store the previous state or
// count straight into guest memory.
int32_t* host_int(uint32_t va) { return static_cast<int32_t*>(xbox_host(va)); }

// What a guest object of a multiple wait stands for: its shadow, or the
// host object of a token. A game-initialised event's host event is brought
// to its SignalState first: its sets always set the host event, but resets
// leave it alone.
HANDLE resolve_object(uint32_t value, bool* guest_event) {
  *guest_event = xbox_is_guest_event(value);
  // The shadow comes first, because a value may be the address of an initialised object. Only a
  // value without a shadow is looked up as a handle token.
  HANDLE h = xbox_ke_shadow_get(value);
  if (h && *guest_event) {
    if (guest_read32(value + SIGNAL) != 0) SetEvent(h);
    else ResetEvent(h);
  }
  return h ? h : xbox_handle_lookup(value);
}

// A game-initialised event that woke the wait: a synchronization event is
// taken; a stale host event (reset in guest memory meanwhile) is not a wake.
bool take_guest_event(uint32_t va, HANDLE h) {
  // The guest's signal word decides, not the host event. At 0 the host event is reset as well, or
  // the next pass of the wait would wake on it at once.
  const uint32_t signal = guest_read32(va + SIGNAL);
  if (signal == 0) {
    ResetEvent(h);
    return false;
  }
  if (guest_read8(va) != TYPE_EVENT_SYNCHRONIZATION) return true;
  // The exchange makes the take exclusive: if two threads both read 1 above, one gets 1 back and
  // wins, while the other gets 0 and has to go on waiting.
  return __atomic_exchange_n(reinterpret_cast<uint32_t*>(guest_ptr(va + SIGNAL)), 0u, __ATOMIC_SEQ_CST) != 0;
}

// Gives back what a satisfied host wait took from an object: a semaphore's
// count, a mutex's ownership, an auto-reset event's signal.
void give_back(HANDLE h) {
  // Must run on the thread that waited, since only the owner can release a mutex. Manual-reset
  // events and other kinds of object lose nothing in a wait, so nothing is returned for them.
  const Win32Handle* r = win32_handle_get(h);
  if (!r) return;
  if (r->type == W32_SEMAPHORE) ReleaseSemaphore(h, 1, nullptr);
  else if (r->type == W32_MUTEX) ReleaseMutex(h);
  else if (r->type == W32_EVENT && !r->manual_reset) SetEvent(h);
}

// The guest events of a satisfied wait-all, all or none: every one must
// still be set, and the synchronization ones are taken together; a race
// lost on one gives back those already taken.
bool take_guest_events(uint32_t count, const uint32_t* values, const HANDLE* handles, const bool* guest) {
  // First pass: it takes nothing, so an event found cleared here needs no rollback.
  for (uint32_t i = 0; i < count; ++i)
    if (guest[i] && guest_read32(values[i] + SIGNAL) == 0) {
      ResetEvent(handles[i]);
      return false;
    }
  for (uint32_t i = 0; i < count; ++i) {
    if (!guest[i] || guest_read8(values[i]) != TYPE_EVENT_SYNCHRONIZATION) continue;
    if (take_guest_event(values[i], handles[i])) continue;
    // Entry i was lost to another thread. Only synchronization events before it were taken, so
    // only those are set again; notification events were never changed.
    for (uint32_t k = 0; k < i; ++k)
      if (guest[k] && guest_read8(values[k]) == TYPE_EVENT_SYNCHRONIZATION) xbox_guest_event_set(values[k]);
    return false;
  }
  return true;
}

uint32_t wait_guest_objects(uint32_t count, const uint32_t* values, uint32_t wait_type, uint8_t alertable,
                            uint32_t timeout) {
  HANDLE handles[MAX_WAIT_OBJECTS];
  bool guest[MAX_WAIT_OBJECTS];
  bool any_guest = false;
  for (uint32_t i = 0; i < count; ++i) {
    handles[i] = resolve_object(values[i], &guest[i]);
    any_guest |= guest[i];
  }
  // Without guest events there is no signal word to reconcile, so one host wait with the guest's
  // own timeout is enough.
  if (!any_guest)
    return xbox_KeWaitForMultipleObjects(count, handles, wait_type, 0, 0, alertable, xbox_host(timeout), nullptr);
  const uint32_t ms = xbox_nt_timeout_to_ms(xbox_host(timeout));
  // The deadline is fixed once, so that repeated passes after stale wakes can't stretch the wait.
  // The 0 for an infinite wait is never read.
  const uint64_t deadline = ms == W32_INFINITE ? 0 : GetTickCount64() + ms;
  for (;;) {
    int64_t left_timeout = 0;
    const void* left = nullptr;
    if (ms != W32_INFINITE) {
      const uint64_t now = GetTickCount64();
      // Each pass waits only for what is left, as a negative relative time in 100 ns units: 250 ms
      // left gives -2500000. Past the deadline it is 0, which makes the pass a mere poll.
      left_timeout = -static_cast<int64_t>((now >= deadline ? 0 : deadline - now) * 10000);
      left = &left_timeout;
    }
    const uint32_t status = xbox_NtWaitForMultipleObjectsEx(count, handles, wait_type, alertable, left);
    // Maps both success ranges to an object index: with three objects, status 2 and abandoned 0x82
    // both give 2. A timeout gives 0x102 - 0x80 = 0x82, which is above any index because count is
    // at most 64.
    const uint32_t index = status < count ? status : status - XBOX_STATUS_ABANDONED;
    if (index >= count) return status;  // a timeout, an alert or a failure
    if (wait_type != 0) {
      if (!guest[index] || take_guest_event(values[index], handles[index])) return status;
    } else {
      // The host objects were taken together; without every guest event the
      // wait takes nothing.
      if (take_guest_events(count, values, handles, guest)) return status;
      // Guest events are skipped here: take_guest_events has already restored their signal words,
      // and the loop below restores their host events.
      for (uint32_t i = 0; i < count; ++i)
        if (!guest[i]) give_back(handles[i]);
    }
    // Brings the host events back in line before waiting again. The satisfied wait may have
    // consumed an auto-reset event whose signal word is still set; without this the next pass
    // could miss it. The returned handles are the ones already held.
    for (uint32_t i = 0; i < count; ++i)
      if (guest[i]) resolve_object(values[i], &guest[i]);
  }
}

}  // namespace

// ---- Initialisation of guest objects --------------------------------------------

void xbox_bridge_KeInitializeEvent(void) {
  const uint32_t va = xbox_arg(0), type = xbox_arg(1), state = xbox_arg(2);
  g_regs.eax = 0;
  // Type 0 is a notification event, hence manual reset; any other value gives an auto-reset event,
  // and the header below follows the same split.
  HANDLE h = CreateEventW(nullptr, type == 0, state != 0, nullptr);
  if (!h) {
    vxm_log("  [KERNEL] KeInitializeEvent: CreateEventW failed (error %u)\n", GetLastError());
    return;
  }
  xbox_ke_shadow_set(va, h);
  if (va) write_header(va, type != 0 ? TYPE_EVENT_SYNCHRONIZATION : TYPE_EVENT_NOTIFICATION, HEADER, 1, state != 0);
}

void xbox_bridge_KeInitializeMutant(void) {
  const uint32_t va = xbox_arg(0), owner = xbox_arg(1);
  g_regs.eax = 0;
  // With an initial owner, the mutex belongs to the thread that runs this bridge, and that same
  // thread has to release it.
  HANDLE h = CreateMutexW(nullptr, owner != 0, nullptr);
  if (!h) {
    vxm_log("  [KERNEL] KeInitializeMutant: CreateMutexW failed (error %u)\n", GetLastError());
    return;
  }
  xbox_ke_shadow_set(va, h);
  if (va) write_header(va, TYPE_MUTANT, HEADER, 1, owner != 0);
}

void xbox_bridge_KeInitializeSemaphore(void) {
  const uint32_t va = xbox_arg(0), count = xbox_arg(1), limit = xbox_arg(2);
  g_regs.eax = 0;
  // Creation fails when the count is negative or above the limit, or the limit is not positive.
  // The guest object then keeps its old bytes and gets no new shadow.
  HANDLE h = CreateSemaphoreW(nullptr, static_cast<LONG>(count), static_cast<LONG>(limit), nullptr);
  if (!h) {
    vxm_log("  [KERNEL] KeInitializeSemaphore: CreateSemaphoreW failed (error %u)\n", GetLastError());
    return;
  }
  xbox_ke_shadow_set(va, h);
  if (va) write_header(va, TYPE_SEMAPHORE, HEADER, 1, count);
}

void xbox_bridge_KeInitializeTimerEx(void) {
  const uint32_t va = xbox_arg(0), type = xbox_arg(1);
  g_regs.eax = 0;
  if (va == 0) return;
  // The whole 40-byte record is cleared before the header goes in, so no due time or link from
  // earlier use survives. Unlike the other initialisers, this one fills guest memory before the
  // host event exists.
  memset(guest_ptr(va), 0, TIMER_RECORD);
  // The low bit of the type selects the header type: 8 for type 0, 9 for type 1.
  write_header(va, static_cast<uint8_t>(TYPE_TIMER + (type & 1)), TIMER_RECORD, 0, 0);
  HANDLE h = CreateEventW(nullptr, type == 0, 0, nullptr);
  if (!h) {
    vxm_log("  [KERNEL] KeInitializeTimerEx: CreateEventW failed (error %u)\n", GetLastError());
    return;
  }
  xbox_ke_shadow_set(va, h);
}

void xbox_bridge_KeInitializeRecord32(void) {
  const uint32_t va = xbox_arg(0);
  // The record's address is the result, set before the null check so that a null argument returns
  // 0.
  g_regs.eax = va;
  if (va == 0) return;
  memset(guest_ptr(va), 0, RECORD_111);
  guest_write8(va + 3, 1);
  guest_write32(va + 12, xbox_arg(1));
}

// ---- Handle-based objects -------------------------------------------------------

void xbox_bridge_NtCreateEvent(void) {
  const uint32_t out = xbox_arg(0), type = xbox_arg(2), initial = xbox_arg(3);
  HANDLE h = nullptr;
  uint32_t status = xbox_NtCreateEvent(&h, nullptr, type, initial);
  uint32_t token = 0;
  if (out) {
    token = register_token(out, status, h);
    // An event the guest has no token for is unusable, so a failed registration turns the success
    // into an error status.
    if (status == XBOX_STATUS_SUCCESS && token == 0) status = XBOX_STATUS_INSUFFICIENT_RESOURCES;
  } else if (h) {
    CloseHandle(h);  // nothing could ever name it
  }
  // The handle shown is the low half of the host handle, not the token the guest received.
  vxm_log("  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u → status=0x%08X handle=0x%08X\n", out,
          type, initial, status, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)));
  g_regs.eax = status;
}

void xbox_bridge_NtCreateSemaphore(void) {
  const uint32_t out = xbox_arg(0);
  HANDLE h = nullptr;
  uint32_t status = xbox_NtCreateSemaphore(&h, nullptr, static_cast<int32_t>(xbox_arg(2)),
                                           static_cast<int32_t>(xbox_arg(3)));
  // Registration is tried only after a successful creation. After a failure nothing is written to
  // the guest's handle variable here, whereas NtCreateEvent stores 0 there.
  if (status == XBOX_STATUS_SUCCESS && out && xbox_handle_register(out, h) == 0)
    status = XBOX_STATUS_INSUFFICIENT_RESOURCES;
  g_regs.eax = status;
}

void xbox_bridge_NtCreateMutant(void) {
  const uint32_t out = xbox_arg(0), attributes = xbox_arg(1);
  XboxHostObjectAttributes oa{};
  XboxHostString name{};
  // Attributes that can't be converted end the call before a mutant exists, so there is nothing to
  // close.
  if (attributes && !xbox_object_attributes_to_host(attributes, &oa, &name)) {
    g_regs.eax = XBOX_STATUS_OBJECT_NAME_INVALID;
    return;
  }
  HANDLE h = nullptr;
  uint32_t status = xbox_NtCreateMutant(&h, attributes ? &oa : nullptr, xbox_arg(2));
  if (status == XBOX_STATUS_SUCCESS && out && xbox_handle_register(out, h) == 0)
    status = XBOX_STATUS_INSUFFICIENT_RESOURCES;
  g_regs.eax = status;
}

void xbox_bridge_NtSetEvent(void) {
  g_regs.eax = xbox_NtSetEvent(xbox_handle_lookup(xbox_arg(0)), host_int(xbox_arg(1)));
}

void xbox_bridge_NtClearEvent(void) { g_regs.eax = xbox_NtClearEvent(xbox_handle_lookup(xbox_arg(0))); }

void xbox_bridge_NtReleaseSemaphore(void) {
  g_regs.eax = xbox_NtReleaseSemaphore(xbox_handle_lookup(xbox_arg(0)), static_cast<int32_t>(xbox_arg(1)),
                                       host_int(xbox_arg(2)));
}

void xbox_bridge_NtReleaseMutant(void) {
  g_regs.eax = xbox_NtReleaseMutant(xbox_handle_lookup(xbox_arg(0)), host_int(xbox_arg(1)));
}

// ---- Waits ------------------------------------------------------------------------

void xbox_bridge_NtWaitForSingleObject(void) {
  g_regs.eax = xbox_NtWaitForSingleObject(xbox_handle_lookup(xbox_arg(0)), static_cast<uint8_t>(xbox_arg(1)),
                                          xbox_host(xbox_arg(2)));
}

void xbox_bridge_NtWaitForSingleObjectEx(void) {
  const uint32_t token = xbox_arg(0), timeout = xbox_arg(3);
  HANDLE h = xbox_handle_lookup(token);
  static LogBudget budget(CALL_LINES);
  if (budget.take())
    vxm_log("  [BRIDGE] NtWaitForSingleObjectEx: token=0x%08X host=%p timeout=%s\n", token, h,
            timeout ? "finite" : "INFINITE");
  g_regs.eax = xbox_NtWaitForSingleObjectEx(h, xbox_arg(1), static_cast<uint8_t>(xbox_arg(2)), xbox_host(timeout));
}

void xbox_bridge_NtWaitForMultipleObjectsEx(void) {
  const uint32_t count = xbox_arg(0), array = xbox_arg(1), wait_type = xbox_arg(2);
  // Checked before the array below is filled; a count over 64 is refused here, while
  // KeWaitForMultipleObjects cuts it down to 64.
  if (count < 1 || count > MAX_WAIT_OBJECTS || array == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  HANDLE handles[MAX_WAIT_OBJECTS];
  static LogBudget budget(CALL_LINES);
  // Taken once per call, so that the heading and its object lines are printed or dropped together.
  const bool show = budget.take();
  if (show)
    vxm_log("  [BRIDGE] NtWaitForMultipleObjectsEx: count=%u type=%s timeout=%s\n", count,
            wait_type == 0 ? "all" : "any", xbox_arg(5) ? "finite" : "INFINITE");
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t token = guest_read32(array + 4 * i);
    handles[i] = xbox_handle_lookup(token);
    if (show) vxm_log("      [%u] token=0x%08X host=%p\n", i, token, handles[i]);
  }
  g_regs.eax = xbox_NtWaitForMultipleObjectsEx(count, handles, wait_type, static_cast<uint8_t>(xbox_arg(4)),
                                               xbox_host(xbox_arg(5)));
}

// Guest objects are found through their shadows, not taken for handles.
void xbox_bridge_KeWaitForMultipleObjects(void) {
  uint32_t count = xbox_arg(0);
  const uint32_t array = xbox_arg(1);
  if (count == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // Objects past the 64th are left out: with a count of 70, the wait covers the first 64.
  if (count > MAX_WAIT_OBJECTS) count = MAX_WAIT_OBJECTS;
  uint32_t values[MAX_WAIT_OBJECTS] = {};
  for (uint32_t i = 0; array != 0 && i < count; ++i) values[i] = guest_read32(array + 4 * i);
  // The wait reason, the mode and the guest's wait blocks (arguments 3, 4 and 7) are not used.
  g_regs.eax = wait_guest_objects(count, values, xbox_arg(2), static_cast<uint8_t>(xbox_arg(5)), xbox_arg(6));
}

// ---- Object references -----------------------------------------------------------

void xbox_bridge_ObReferenceObjectByName(void) {
  const uint32_t name = xbox_arg(0), out = xbox_arg(4);
  if (name == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // The guest string holds a 32-bit buffer address at offset 4, so it is rebuilt field by field
  // instead of being cast. If the buffer can't be used, the pointer stays null while Length keeps
  // its value.
  XboxHostString host{guest_read16(name), guest_read16(name + 2), nullptr};
  const uint32_t buffer = guest_read32(name + 4);
  if (buffer != 0 && xbox_warn_unmapped("ObReferenceObjectByName", buffer, host.Length))
    host.Buffer = reinterpret_cast<char*>(guest_ptr(buffer));
  void* object = nullptr;
  g_regs.eax = xbox_ObReferenceObjectByName(&host, 0, nullptr, nullptr, &object);
  // The guest's variable is set to 0 whatever the status; the host pointer is not handed over.
  if (out) guest_write32(out, 0);
}

// No count is kept for guest objects; the call only clears eax.
void xbox_bridge_ObfReferenceObject(void) { g_regs.eax = 0; }
