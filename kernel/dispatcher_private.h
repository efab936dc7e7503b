// Shared between the kernel's call units only: the bridges of dispatcher
// objects, timers, deferred calls, interrupts, IRQL and guest threads that
// the export table names.
#pragma once

#include <cstdint>

#include "runtime/recomp.h"

// Initialisation of guest objects.
void xbox_bridge_KeInitializeEvent(void);
void xbox_bridge_KeInitializeMutant(void);
void xbox_bridge_KeInitializeSemaphore(void);
void xbox_bridge_KeInitializeTimerEx(void);
void xbox_bridge_KeInitializeRecord32(void);  // ordinal 111
void xbox_bridge_KeInitializeDpc(void);
void xbox_bridge_KeInitializeInterrupt(void);

// Handle-based objects and waits.
void xbox_bridge_NtCreateEvent(void);
void xbox_bridge_NtCreateSemaphore(void);
void xbox_bridge_NtCreateMutant(void);
void xbox_bridge_NtSetEvent(void);
void xbox_bridge_NtClearEvent(void);
void xbox_bridge_NtReleaseSemaphore(void);
void xbox_bridge_NtReleaseMutant(void);
void xbox_bridge_NtWaitForSingleObject(void);
void xbox_bridge_NtWaitForSingleObjectEx(void);
void xbox_bridge_NtWaitForMultipleObjectsEx(void);
void xbox_bridge_KeWaitForMultipleObjects(void);
void xbox_bridge_ObReferenceObjectByName(void);
void xbox_bridge_ObfReferenceObject(void);  // also ObfDereferenceObject

// Guest timers, deferred calls, interrupts.
void xbox_bridge_KeSetTimer(void);
void xbox_bridge_KeSetTimerEx(void);
void xbox_bridge_KeCancelTimer(void);
void xbox_bridge_KeInsertQueueDpc(void);
void xbox_bridge_KeRemoveQueueDpc(void);
void xbox_bridge_KeConnectInterrupt(void);
void xbox_bridge_KeDisconnectInterrupt(void);
void xbox_bridge_KeSynchronizeExecution(void);

// IRQL (new level in the low byte of ecx).
void xbox_bridge_KfRaiseIrql(void);
void xbox_bridge_KfLowerIrql(void);
void xbox_bridge_KeRaiseIrqlToDpcLevel(void);

// Guest threads.
void xbox_bridge_PsCreateSystemThread(void);
void xbox_bridge_PsCreateSystemThreadEx(void);
void xbox_bridge_PsTerminateSystemThread(void);
void xbox_bridge_KeDelayExecutionThread(void);
void xbox_bridge_KeAlertThread(void);
void xbox_bridge_NtYieldExecution(void);
void xbox_bridge_NtSuspendThread(void);
void xbox_bridge_NtResumeThread(void);
void xbox_bridge_NtDuplicateObject(void);

// The per-thread IRQL byte, stored with its guest copy at TIB + 0x24 and the
// raised-thread accounting. `from` is the raising call's host return address.
void xbox_irql_set(uint8_t irql, void* from);

// Between the interrupt lines and the timer thread: wake it (starting it on
// first use), serve the raised lines once, count a DPC run.
void xbox_kernel_timer_wake(void);
void xbox_interrupts_service(void);
void xbox_interrupts_count_dpc(void);
// Calls a resolved guest routine with stdcall arguments (first nearest the
// return address) on the calling thread's guest stack, which is restored
// afterwards whatever the routine popped; eax is returned.
uint32_t xbox_call_guest_routine(recomp_func_t fn, const uint32_t* args, uint32_t count);
recomp_func_t xbox_resolve_routine(uint32_t va);
// Forget guest addresses before a layout goes away.
void xbox_interrupts_reset(void);
void xbox_threads_reset(void);
