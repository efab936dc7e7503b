// Dispatcher objects and waits, timers and deferred calls, interrupt lines
// and the kernel timer thread, per-thread IRQL, and guest threads. Host-form
// services take host pointers and host handles and answer NTSTATUS; the
// bridges that serve the guest's imports live beside them.
#pragma once

#include <cstdint>

#include "kernel/kernel_calls.h"
#include "runtime/win32_handle.h"

extern "C" {

enum : uint32_t {
  XBOX_INTERRUPT_LINES = 32,
  XBOX_DPC_RING = 64,  // one entry stays free
  XBOX_GUEST_TIMERS = 32,
  XBOX_WORKER_SLOTS = 16,
  XBOX_WORKER_STACK_ESP = 0x007BFFF0,  // slot n: + n * XBOX_WORKER_STACK_STRIDE
  XBOX_WORKER_STACK_STRIDE = 0x40000,
  XBOX_TIMER_THREAD_PRIORITY = 64,
  XBOX_IRQL_DISPATCH = 2,
  XBOX_IRQL_INTERRUPT = 16,
  XBOX_TIB_IRQL = 0x24,  // the guest's copy of the thread's IRQL byte
  XBOX_WORKER_HOST_STACK = 16u << 20,  // guest call depth is host call depth
  XBOX_STATUS_MUTANT_NOT_OWNED = 0xC0000046,
  XBOX_STATUS_BUFFER_OVERFLOW = 0x80000005,
};

// ---- Events, semaphores, mutants, waits -------------------------------------

uint32_t xbox_NtCreateEvent(HANDLE* out, const void* attributes, uint32_t type, uint32_t initial);
uint32_t xbox_NtSetEvent(HANDLE event, int32_t* previous);
uint32_t xbox_NtClearEvent(HANDLE event);
uint32_t xbox_KeSetEvent(HANDLE event);
uint32_t xbox_NtCreateSemaphore(HANDLE* out, const void* attributes, int32_t initial, int32_t maximum);
uint32_t xbox_NtReleaseSemaphore(HANDLE semaphore, int32_t count, int32_t* previous);
uint32_t xbox_NtCreateMutant(HANDLE* out, const void* attributes, uint32_t initial_owner);
uint32_t xbox_NtReleaseMutant(HANDLE mutant, int32_t* previous);
// Timeouts as xbox_nt_timeout_to_ms reads them; results are wait statuses
// (0 + index, 0x80, 0x101 alerted, 0x102 timeout, else 0xC0000001).
uint32_t xbox_NtWaitForSingleObject(HANDLE object, uint8_t alertable, const void* timeout);
uint32_t xbox_NtWaitForSingleObjectEx(HANDLE object, uint32_t mode, uint8_t alertable, const void* timeout);
// Wait type 0 waits for all, any other value for any.
uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, const HANDLE* objects, uint32_t wait_type,
                                         uint8_t alertable, const void* timeout);
uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const HANDLE* objects, uint32_t wait_type,
                                       uint32_t reason, uint32_t mode, uint8_t alertable,
                                       const void* timeout, void* wait_blocks);

// ---- Host-form timers and deferred calls -------------------------------------

struct XboxHostDpc;
typedef void (*XboxHostDpcRoutine)(XboxHostDpc* dpc, void* context, void* argument1, void* argument2);
struct XboxHostDpc {
  XboxHostDpcRoutine routine;
  void* context;
  void* argument1;
  void* argument2;
};
struct XboxHostTimer {
  HANDLE timer;  // the timer-queue timer while inserted
  HANDLE event;  // set each time the timer fires
  XboxHostDpc* dpc;
  uint8_t inserted;
  int32_t period_ms;
};

void xbox_KeInitializeTimerEx(XboxHostTimer* timer, uint32_t type);
uint8_t xbox_KeSetTimer(XboxHostTimer* timer, int64_t due, XboxHostDpc* dpc);
// Due as an NT timeout (negative relative, positive absolute); returns
// whether the timer was inserted before.
uint8_t xbox_KeSetTimerEx(XboxHostTimer* timer, int64_t due, int32_t period_ms, XboxHostDpc* dpc);
uint8_t xbox_KeCancelTimer(XboxHostTimer* timer);
void xbox_KeInitializeDpc(XboxHostDpc* dpc, XboxHostDpcRoutine routine, void* context);
// Runs the routine on a pool thread; 1 when queued or run, 0 without routine.
uint8_t xbox_KeInsertQueueDpc(XboxHostDpc* dpc, void* argument1, void* argument2);
uint8_t xbox_KeRemoveQueueDpc(XboxHostDpc* dpc);
uint8_t xbox_KeSynchronizeExecution(void* interrupt, uint8_t (*routine)(void* context), void* context);

// ---- Pool, object references, counted strings -------------------------------

void* xbox_ExAllocatePool(uint32_t size);
void* xbox_ExAllocatePoolWithTag(uint32_t size, uint32_t tag);
void xbox_ExFreePool(void* block);
uint32_t xbox_ExQueryPoolBlockSize(void* block);
void xbox_ObfReferenceObject(void* object);
void xbox_ObfDereferenceObject(void* object);
uint32_t xbox_ObReferenceObjectByHandle(HANDLE handle, void* type, void** object);
uint32_t xbox_ObReferenceObjectByName(const XboxHostString* name, uint32_t attributes, void* access,
                                      void* type, void** object);

struct XboxHostWideString {
  uint16_t Length;  // bytes
  uint16_t MaximumLength;
  uint16_t* Buffer;
};
uint16_t xbox_RtlInitAnsiString(XboxHostString* string, const char* text);
uint16_t xbox_RtlInitUnicodeString(XboxHostWideString* string, const uint16_t* text);
// With `allocate` the buffer comes from the process heap (ExFreePool frees it).
uint32_t xbox_RtlAnsiStringToUnicodeString(XboxHostWideString* out, const XboxHostString* in, uint8_t allocate);
uint32_t xbox_RtlUnicodeStringToAnsiString(XboxHostString* out, const XboxHostWideString* in, uint8_t allocate);
uint8_t xbox_RtlEqualString(const XboxHostString* a, const XboxHostString* b, uint8_t case_insensitive);
// Bytes from the start that match the pattern, in whole 32-bit words.
uint32_t xbox_RtlCompareMemoryUlong(const void* buffer, uint32_t length, uint32_t pattern);

// ---- Interrupt lines, guest timers, the kernel timer thread ----------------

// Any thread. Level not 0 raises the line and wakes the timer thread (started
// on first use); 0 lowers it. Lines above 31 are ignored.
void xbox_InterruptLine(uint32_t line, int level);
// The guest interrupt object connected at `vector`, 0 when none.
uint32_t xbox_GetConnectedInterrupt(uint32_t vector);
// A guest handle token or a host event handle; 1 when it was set.
int xbox_guest_set_event(uint32_t event);
// Arms guest timer `timer` (relative due when negative, else the next pass);
// 1 when it had an entry already. A full table is reported and answers 0.
uint32_t xbox_timer_set_guest(uint32_t timer, int64_t due, int64_t period_ms, uint32_t dpc);
int xbox_kernel_cancel_timer(uint32_t timer);
void xbox_kernel_timer_start(void);
// On the timer thread (or a device model's own): -1 not callable, 0
// declined, 1 claimed.
int xbox_run_guest_isr(uint32_t vector);
void xbox_run_guest_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
int xbox_kernel_debug_counts(char* text, uint32_t size, uint32_t device_cell);
// Stops the timer thread and forgets every guest address (timers, DPC ring,
// connected routines, creation count). Before a layout goes away.
void xbox_dispatcher_shutdown(void);

// ---- IRQL -------------------------------------------------------------------

uint8_t xbox_IrqlEnterInterrupt(uint8_t irql);
void xbox_IrqlLeaveInterrupt(uint8_t irql);
uint8_t xbox_KfRaiseIrql(uint8_t irql);
void xbox_KfLowerIrql(uint8_t irql);
uint8_t xbox_KeRaiseIrqlToDpcLevel(void);
uint8_t xbox_IrqlCurrent(void);
int xbox_IrqlBlocksInterrupts(void);
int32_t xbox_IrqlRaisedCount(void);
int32_t xbox_IrqlTransitions(void);
void xbox_IrqlDumpHolders(void);

// ---- Guest threads ------------------------------------------------------------

void xbox_SetThreadMode(int mode);
// Slot 0 ... 15 (its guest stack at XBOX_WORKER_STACK_ESP + slot * stride),
// -1 when all are taken. Any thread.
int xbox_worker_stack_alloc(void);
void xbox_worker_stack_free(int slot);
void xbox_set_game_thread(HANDLE thread);
HANDLE xbox_thread_debug_handle(void);
uint32_t xbox_KeDelayExecutionThread(uint32_t mode, uint8_t alertable, const int64_t* interval);
int32_t xbox_KeSetBasePriorityThread(HANDLE thread, int32_t increment);
int32_t xbox_KeQueryBasePriorityThread(HANDLE thread);
uint32_t xbox_KeAlertThread(HANDLE thread);
uint32_t xbox_NtYieldExecution(void);
uint32_t xbox_NtSuspendThread(HANDLE thread, uint32_t* previous);
uint32_t xbox_NtResumeThread(HANDLE thread, uint32_t* previous);
uint32_t xbox_NtDuplicateObject(HANDLE source, HANDLE* target, uint32_t options);
// Host threads running a host routine: routine(start_routine).
typedef void (*XboxSystemRoutine)(void* start_routine);
uint32_t xbox_PsCreateSystemThreadEx(HANDLE* thread, uint32_t extension_size, uint32_t stack_size,
                                     uint32_t tls_size, uint32_t* thread_id, void* start_routine,
                                     void* start_context, uint8_t suspended, uint8_t debugger,
                                     XboxSystemRoutine system_routine);
[[noreturn]] void xbox_PsTerminateSystemThread(uint32_t status);

}  // extern "C"
