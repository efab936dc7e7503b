// Host-form dispatcher services on the Win32 layer: events, semaphores,
// mutants and waits; timers on the timer queue and DPCs on the thread pool;
// pool blocks of the process heap; object references; counted strings.
#include <cctype>
#include <cstring>
#include <mutex>

#include "kernel/dispatcher.h"
#include "kernel/paths.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

constexpr DWORD kExecuteOnce = W32_WT_EXECUTEONLYONCE;
// Both string conversions pass this same code page, so text goes to wide and back through one
// mapping.
constexpr uint32_t kNotAnsiCodePage = 0;

// Turns a Win32 wait result into a kernel status. With count 3, result 2 means the third object
// and is returned as it is, while 0x81 is abandoned index 1 and becomes XBOX_STATUS_ABANDONED + 1.
// A failed wait falls to the default case.
uint32_t wait_status(DWORD r, uint32_t count) {
  if (r < count) return r;
  // The caller owns an abandoned mutex at any index, as at index 0.
  if (r >= W32_WAIT_ABANDONED_0 && r - W32_WAIT_ABANDONED_0 < count)
    return XBOX_STATUS_ABANDONED + (r - W32_WAIT_ABANDONED_0);
  switch (r) {
    case W32_WAIT_TIMEOUT: return XBOX_STATUS_TIMEOUT;
    case W32_WAIT_IO_COMPLETION: return XBOX_STATUS_ALERTED;
    default: return XBOX_STATUS_UNSUCCESSFUL;
  }
}

// FILETIME counts 100 ns units from 1601, the unit xbox_KeSetTimerEx needs for absolute due times.
// The high half is widened before the shift so that no bits are lost.
int64_t filetime_now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

// The host timer queue, made once on first use.
struct HostTimers {
  std::mutex lock;
  HANDLE queue = nullptr;
};
HostTimers s_timers;

HANDLE timer_queue() {
  // Declared before the lock guard, so the section is entered before the mutex is taken and left
  // only after it is released.
  VcpuHostSection section;
  std::lock_guard<std::mutex> g(s_timers.lock);
  // A failed creation leaves queue null, so the next call tries again. Callers must cope with a
  // null result.
  if (!s_timers.queue) {
    s_timers.queue = CreateTimerQueue();
    if (!s_timers.queue) xbox_log(0, "TIMER", "Failed to create timer queue (error %u)", GetLastError());
  }
  return s_timers.queue;
}

// Runs on a timer queue thread. The event is set before the DPC routine is called, so a waiter may
// wake while the routine has yet to run.
void timer_fired(void* param, uint8_t) {
  auto* t = static_cast<XboxHostTimer*>(param);
  SetEvent(t->event);
  if (XboxHostDpc* dpc = t->dpc; dpc && dpc->routine) {
    xbox_log(4, "TIMER", "Timer DPC firing: routine=%p", reinterpret_cast<void*>(dpc->routine));
    dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
  }
  // A periodic timer stays inserted between firings, until it is cancelled or set again.
  if (t->period_ms <= 0) t->inserted = 0;
}

// The pool is handed the record itself, not a copy, so the record must stay valid until the
// routine returns, and its arguments are read only at this point.
void dpc_on_pool(void*, void* context) {
  auto* dpc = static_cast<XboxHostDpc*>(context);
  dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
}

}  // namespace

// ---- Events, semaphores, mutants ------------------------------------------------

uint32_t xbox_NtCreateEvent(HANDLE* out, const void*, uint32_t type, uint32_t initial) {
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  // Type 0 makes a manual-reset event, which stays set for every waiter until cleared; other types
  // reset after releasing one. Only the low byte of initial counts, so 0x100 means not set.
  HANDLE h = CreateEventW(nullptr, type == 0, static_cast<uint8_t>(initial), nullptr);
  if (!h) {
    xbox_log(0, "SYNC", "NtCreateEvent: CreateEventW failed (error %u)", GetLastError());
    return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = h;
  xbox_log(3, "SYNC", "NtCreateEvent: handle=%p, type=%s, initial=%d", h,
           type == 0 ? "notification" : "synchronization", static_cast<uint8_t>(initial));
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtSetEvent(HANDLE event, int32_t* previous) {
  // SetEvent does not tell the earlier state, so previous receives 0 whatever it was.
  if (previous) *previous = 0;
  if (SetEvent(event)) return XBOX_STATUS_SUCCESS;
  xbox_log(0, "SYNC", "NtSetEvent: SetEvent failed for handle %p (error %u)", event, GetLastError());
  return XBOX_STATUS_INVALID_HANDLE;
}

uint32_t xbox_NtClearEvent(HANDLE event) {
  if (ResetEvent(event)) return XBOX_STATUS_SUCCESS;
  xbox_log(0, "SYNC", "NtClearEvent: ResetEvent failed (error %u)", GetLastError());
  return XBOX_STATUS_INVALID_HANDLE;
}

// Returns 0 whether or not the host call worked, unlike xbox_NtSetEvent, which reports a failure.
uint32_t xbox_KeSetEvent(HANDLE event) {
  SetEvent(event);
  return 0;
}

uint32_t xbox_NtCreateSemaphore(HANDLE* out, const void*, int32_t initial, int32_t maximum) {
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  HANDLE h = CreateSemaphoreW(nullptr, initial, maximum, nullptr);
  if (!h) {
    xbox_log(0, "SYNC", "NtCreateSemaphore: CreateSemaphoreW failed (error %u)", GetLastError());
    return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = h;
  xbox_log(3, "SYNC", "NtCreateSemaphore: handle=%p, initial=%d, max=%d", h, initial, maximum);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtReleaseSemaphore(HANDLE semaphore, int32_t count, int32_t* previous) {
  // A release that would pass the maximum fails as a whole and adds nothing to the count.
  if (ReleaseSemaphore(semaphore, count, previous)) return XBOX_STATUS_SUCCESS;
  xbox_log(0, "SYNC", "NtReleaseSemaphore: failed for handle %p (error %u)", semaphore, GetLastError());
  return XBOX_STATUS_INVALID_HANDLE;
}

uint32_t xbox_NtCreateMutant(HANDLE* out, const void*, uint32_t initial_owner) {
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  // A nonzero low byte of initial_owner makes the calling thread the owner, and that same thread
  // must release it.
  HANDLE h = CreateMutexW(nullptr, static_cast<uint8_t>(initial_owner), nullptr);
  if (!h) {
    xbox_log(0, "SYNC", "NtCreateMutant: CreateMutexW failed (error %u)", GetLastError());
    return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = h;
  xbox_log(3, "SYNC", "NtCreateMutant: handle=%p initial_owner=%d", h, static_cast<uint8_t>(initial_owner));
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtReleaseMutant(HANDLE mutant, int32_t* previous) {
  if (ReleaseMutex(mutant)) {
    if (previous) *previous = 0;
    return XBOX_STATUS_SUCCESS;
  }
  // Read before logging, because calls made by the logger could replace the thread's last error.
  const DWORD error = GetLastError();
  xbox_log(0, "SYNC", "NtReleaseMutant: ReleaseMutex failed (error %u)", error);
  // Releasing a mutex held by another thread gets its own status, so the caller can tell it from a
  // bad handle.
  return error == W32_ERROR_NOT_OWNER ? uint32_t{XBOX_STATUS_MUTANT_NOT_OWNED} : uint32_t{XBOX_STATUS_INVALID_HANDLE};
}

// ---- Waits --------------------------------------------------------------------

uint32_t xbox_NtWaitForSingleObject(HANDLE object, uint8_t alertable, const void* timeout) {
  // With a count of 1, only index 0 can come back as signalled or abandoned.
  return wait_status(WaitForSingleObjectEx(object, xbox_nt_timeout_to_ms(timeout), alertable), 1);
}

// The unnamed second parameter has no effect on the wait.
uint32_t xbox_NtWaitForSingleObjectEx(HANDLE object, uint32_t, uint8_t alertable, const void* timeout) {
  return xbox_NtWaitForSingleObject(object, alertable, timeout);
}

uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, const HANDLE* objects, uint32_t wait_type,
                                         uint8_t alertable, const void* timeout) {
  // Type 0 waits for all objects together, other values for whichever comes first. In the second
  // case the status is the index of the object that ended the wait.
  const DWORD r = WaitForMultipleObjectsEx(count, objects, wait_type == 0, xbox_nt_timeout_to_ms(timeout), alertable);
  return wait_status(r, count);
}

uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const HANDLE* objects, uint32_t wait_type, uint32_t,
                                       uint32_t, uint8_t alertable, const void* timeout, void*) {
  // The three unnamed parameters are dropped, so the wait behaves exactly like the Nt form.
  return xbox_NtWaitForMultipleObjectsEx(count, objects, wait_type, alertable, timeout);
}

// ---- Host-form timers ----------------------------------------------------------

void xbox_KeInitializeTimerEx(XboxHostTimer* timer, uint32_t type) {
  if (!timer) return;
  *timer = XboxHostTimer{};
  // A type 0 timer gets a manual-reset event, which stays signalled after firing until
  // xbox_KeSetTimerEx resets it. Other types let one waiter through per signal.
  timer->event = CreateEventW(nullptr, type == 0, 0, nullptr);
  xbox_log(3, "TIMER", "KeInitializeTimerEx: timer=%p, type=%d, event=%p", static_cast<void*>(timer),
           static_cast<int>(type), timer->event);
}

uint8_t xbox_KeSetTimer(XboxHostTimer* timer, int64_t due, XboxHostDpc* dpc) {
  return xbox_KeSetTimerEx(timer, due, 0, dpc);
}

uint8_t xbox_KeSetTimerEx(XboxHostTimer* timer, int64_t due, int32_t period_ms, XboxHostDpc* dpc) {
  if (!timer) return 0;
  HANDLE queue = timer_queue();
  // Taken before anything changes, because the return value tells the caller whether a pending
  // timer was replaced.
  const uint8_t was = timer->inserted;
  // The null last argument makes the deletion return without waiting for a running callback, in
  // contrast to xbox_KeCancelTimer.
  if (was && timer->timer) DeleteTimerQueueTimer(queue, timer->timer, nullptr);
  timer->timer = nullptr;
  timer->inserted = 0;
  // Clears the signal of an earlier firing, so that waits block until the new due time.
  ResetEvent(timer->event);
  timer->dpc = dpc;
  timer->period_ms = period_ms > 0 ? period_ms : 0;
  uint64_t due_ms = 0;
  if (due < 0) {
    // Negative due times are relative, in 100 ns units: -10000000 becomes 1000 ms, and -5000
    // divides to 0 and is raised to 1 ms. Negating as unsigned keeps even the smallest int64_t
    // from overflowing.
    due_ms = (0 - static_cast<uint64_t>(due)) / 10000u;
    if (due_ms < 1) due_ms = 1;
  } else if (const int64_t left = due - filetime_now(); left > 0) {
    // Positive due times are absolute, so the current time has been subtracted first. One that has
    // passed leaves due_ms at 0 and fires at once.
    due_ms = static_cast<uint64_t>(left) / 10000u;
  }
  // Zero here means a single firing, and selects kExecuteOnce in the call below.
  const DWORD period = static_cast<DWORD>(timer->period_ms);
  if (queue && CreateTimerQueueTimer(&timer->timer, queue, timer_fired, timer, static_cast<DWORD>(due_ms), period,
                                     period == 0 ? kExecuteOnce : 0)) {
    timer->inserted = 1;
    xbox_log(3, "TIMER", "KeSetTimerEx: timer=%p, due=%ums, period=%ums, dpc=%p", static_cast<void*>(timer),
             static_cast<unsigned>(due_ms), period, static_cast<void*>(dpc));
  } else {
    // On failure inserted stays 0, and the caller still gets only the earlier state, so the log is
    // the one sign that the timer is not running.
    xbox_log(0, "TIMER", "KeSetTimerEx: CreateTimerQueueTimer failed (error %u)", GetLastError());
  }
  return was;
}

// Waits for a callback (and its DPC) already running, so the caller may free
// the timer and DPC records once it returns; from that DPC itself it cannot
// wait, and the records stay the caller's until the DPC returns.
uint8_t xbox_KeCancelTimer(XboxHostTimer* timer) {
  if (!timer) return 0;
  // Returned at the end: nonzero means the timer was still inserted when the cancel came.
  const uint8_t was = timer->inserted;
  if (was && timer->timer) DeleteTimerQueueTimer(timer_queue(), timer->timer, INVALID_HANDLE_VALUE);
  timer->timer = nullptr;
  timer->inserted = 0;
  xbox_log(3, "TIMER", "KeCancelTimer: timer=%p, was_inserted=%d", static_cast<void*>(timer), was);
  return was;
}

void xbox_KeInitializeDpc(XboxHostDpc* dpc, XboxHostDpcRoutine routine, void* context) {
  if (!dpc) return;
  *dpc = XboxHostDpc{routine, context, nullptr, nullptr};
  xbox_log(3, "DPC", "KeInitializeDpc: dpc=%p, routine=%p", static_cast<void*>(dpc),
           reinterpret_cast<void*>(routine));
}

uint8_t xbox_KeInsertQueueDpc(XboxHostDpc* dpc, void* argument1, void* argument2) {
  if (!dpc || !dpc->routine) return 0;
  // Stored before the submit, since dpc_on_pool takes the arguments from the record and may start
  // at once on another thread.
  dpc->argument1 = argument1;
  dpc->argument2 = argument2;
  if (!TrySubmitThreadpoolCallback(dpc_on_pool, dpc, nullptr)) {
    xbox_log(1, "DPC", "KeInsertQueueDpc: threadpool submit failed, executing synchronously");
    // In this fallback the routine has finished, on the caller's own thread, before the function
    // returns. Callers should not hold a lock the routine needs.
    dpc->routine(dpc, dpc->context, argument1, argument2);
  }
  return 1;
}

// A DPC handed to the thread pool is not taken back, so the answer is that nothing was removed.
uint8_t xbox_KeRemoveQueueDpc(XboxHostDpc*) { return 0; }

// Calls the routine directly on the caller's thread and takes no lock; a null routine gives 0.
uint8_t xbox_KeSynchronizeExecution(void*, uint8_t (*routine)(void*), void* context) {
  return routine ? routine(context) : 0;
}

// ---- Pool and object references ---------------------------------------------

void* xbox_ExAllocatePool(uint32_t size) { return HeapAlloc(GetProcessHeap(), W32_HEAP_ZERO_MEMORY, size); }
// The tag is dropped, so tagged blocks are zero-filled and freed just like untagged ones.
void* xbox_ExAllocatePoolWithTag(uint32_t size, uint32_t) { return xbox_ExAllocatePool(size); }

void xbox_ExFreePool(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

uint32_t xbox_ExQueryPoolBlockSize(void* block) {
  if (!block) return 0;
  const size_t size = HeapSize(GetProcessHeap(), 0, block);
  // HeapSize reports failure as SIZE_MAX, which is turned into 0 here.
  return size == SIZE_MAX ? 0 : static_cast<uint32_t>(size);
}

// Both reference calls do nothing, because xbox_ObReferenceObjectByHandle gives out the handle
// itself as the object and keeps no count. The handle's lifetime stays with whoever closes it.
void xbox_ObfReferenceObject(void*) {}
void xbox_ObfDereferenceObject(void*) {}

uint32_t xbox_ObReferenceObjectByHandle(HANDLE handle, void*, void** object) {
  if (!object) return XBOX_STATUS_INVALID_PARAMETER;
  // Clears the result as well, so a caller that ignores the status does not go on with a stale
  // pointer.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    *object = nullptr;
    return XBOX_STATUS_INVALID_HANDLE;
  }
  *object = handle;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_ObReferenceObjectByName(const XboxHostString* name, uint32_t, void*, void*, void** object) {
  // No name is looked up: with a valid object pointer the result is null and the status is not
  // found.
  if (!object) return XBOX_STATUS_INVALID_PARAMETER;
  *object = nullptr;
  if (name && name->Buffer)
    xbox_log(1, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)", name->Length, name->Buffer);
  else
    xbox_log(1, "OB", "ObReferenceObjectByName: '%s' (not found - stubbed)", "<null>");
  return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- Counted strings -----------------------------------------------------------

uint16_t xbox_RtlInitAnsiString(XboxHostString* string, const char* text) {
  if (!string) return 0;
  // Capped at 0xFFFE so that length + 1, the size with its terminator, still fits in 16 bits.
  const size_t length = text ? strnlen(text, 0xFFFE) : 0;
  string->Length = static_cast<uint16_t>(length);
  string->MaximumLength = text ? static_cast<uint16_t>(length + 1) : 0;
  // Points at the caller's text without copying it, so that text must outlive the string.
  string->Buffer = const_cast<char*>(text);
  return string->Length;
}

uint16_t xbox_RtlInitUnicodeString(XboxHostWideString* string, const uint16_t* text) {
  if (!string) return 0;
  // The limit of 0x7FFE units gives a MaximumLength of 2 * 0x7FFE + 2 = 0xFFFE; one unit more
  // would wrap to 0.
  size_t units = 0;
  while (text && units < 0x7FFE && text[units]) ++units;
  string->Length = static_cast<uint16_t>(2 * units);
  string->MaximumLength = text ? static_cast<uint16_t>(2 * units + 2) : 0;
  string->Buffer = const_cast<uint16_t*>(text);
  // Returns the size with the terminator, where xbox_RtlInitAnsiString returns the length without
  // it.
  return string->MaximumLength;
}

uint32_t xbox_RtlAnsiStringToUnicodeString(XboxHostWideString* out, const XboxHostString* in, uint8_t allocate) {
  if (!out || !in) return XBOX_STATUS_INVALID_PARAMETER;
  // Two bytes for each source byte plus a terminator: 3 bytes need 8. A source of 0x7FFF bytes
  // would need 0x10000, more than the 16-bit length fields hold, and is refused.
  const uint32_t needed = 2u * in->Length + 2;
  if (needed > 0xFFFF) return XBOX_STATUS_INVALID_PARAMETER;
  if (allocate) {
    // The caller owns this buffer and releases it with xbox_ExFreePool.
    out->Buffer = static_cast<uint16_t*>(xbox_ExAllocatePool(needed));
    if (!out->Buffer) return XBOX_STATUS_NO_MEMORY;
    out->MaximumLength = static_cast<uint16_t>(needed);
  } else if (out->MaximumLength < needed) {
    return XBOX_STATUS_BUFFER_OVERFLOW;
  }
  // An empty source is an empty result, not a failed conversion.
  int units = 0;
  if (in->Length != 0) {
    // The source length is passed explicitly, so the source needs no terminator and none is
    // written. The last argument counts units, hence the division by 2.
    units = MultiByteToWideChar(kNotAnsiCodePage, 0, in->Buffer, in->Length, out->Buffer, out->MaximumLength / 2);
    if (units < 1) return XBOX_STATUS_UNSUCCESSFUL;
  }
  out->Length = static_cast<uint16_t>(2 * units);
  // Always fits: there is at most one unit per source byte, and needed has reserved two bytes
  // more.
  out->Buffer[units] = 0;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_RtlUnicodeStringToAnsiString(XboxHostString* out, const XboxHostWideString* in, uint8_t allocate) {
  if (!out || !in) return XBOX_STATUS_INVALID_PARAMETER;
  const uint32_t units = in->Length / 2u;
  if (allocate) {
    // One byte per unit plus a terminator. units is at most 0x7FFF, so the size also fits
    // MaximumLength.
    out->Buffer = static_cast<char*>(xbox_ExAllocatePool(units + 1));
    if (!out->Buffer) return XBOX_STATUS_NO_MEMORY;
    out->MaximumLength = static_cast<uint16_t>(units + 1);
  } else if (units >= out->MaximumLength) {
    return XBOX_STATUS_BUFFER_OVERFLOW;
  }
  int bytes = 0;
  if (units != 0) {
    bytes = WideCharToMultiByte(kNotAnsiCodePage, 0, in->Buffer, static_cast<int>(units), out->Buffer,
                                out->MaximumLength, nullptr, nullptr);
    if (bytes < 1) return XBOX_STATUS_UNSUCCESSFUL;
  }
  out->Length = static_cast<uint16_t>(bytes);
  // A code page with two-byte characters can fill the buffer. With MaximumLength 4, three units
  // that convert to 4 bytes leave no room, and the string stays without a terminator; Length still
  // marks its end.
  if (out->Length < out->MaximumLength) out->Buffer[bytes] = '\0';
  return XBOX_STATUS_SUCCESS;
}

uint8_t xbox_RtlEqualString(const XboxHostString* a, const XboxHostString* b, uint8_t case_insensitive) {
  // Strings of different length are unequal in either mode, so the loop can index both by one
  // length.
  if (!a || !b || a->Length != b->Length) return 0;
  for (uint32_t i = 0; i < a->Length; ++i) {
    // toupper is defined only for EOF and values of unsigned char, so bytes from 0x80 up must not
    // reach it as negative numbers.
    const unsigned char x = static_cast<unsigned char>(a->Buffer[i]), y = static_cast<unsigned char>(b->Buffer[i]);
    if (x != y && !(case_insensitive && toupper(x) == toupper(y))) return 0;
  }
  return 1;
}

uint32_t xbox_RtlCompareMemoryUlong(const void* buffer, uint32_t length, uint32_t pattern) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < length / 4; ++i) {
    uint32_t word;
    // Copied rather than read through a pointer, so the buffer may have any alignment.
    memcpy(&word, bytes + 4 * i, 4);
    // Gives the number of bytes that matched before the first different word: if the third word
    // differs, the result is 8.
    if (word != pattern) return 4 * i;
  }
  // A full match returns the length rounded down to whole words. For length 10 that is 8, and the
  // last 2 bytes are never compared.
  return length & ~3u;
}
