// Win32-style threads on POSIX: creation behind a start gate, exit codes,
// counted cooperative suspension (SIGRTMIN+3; the target parks only in the
// program's own code outside host-code sections, else at the next check), queued procedures for alertable waits, sleeps that release the
// virtual CPU, timer-queue timers on threads of their own, one-shot thread-pool
// submissions and waitable timers.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/win32_handle.h"
#include "runtime/win32_sync.h"

extern "C" {

typedef DWORD (*W32ThreadStart)(void* param);
typedef void (*W32TimerCallback)(void* param, uint8_t timer_fired);
typedef void (*W32PoolCallback)(void* instance, void* context);

enum : DWORD {
  W32_CREATE_SUSPENDED = 4,
  W32_STILL_ACTIVE = 259,
  W32_WT_EXECUTEONLYONCE = 8,
  W32_ERROR_IO_PENDING = 997,
  W32_THREAD_MIN_STACK = 65536,
};

enum {
  W32_THREAD_REGISTRY = 256,  // running threads listed for diagnostics
  W32_SUSPEND_RING = 64,      // suspension events kept for the dump
};

// Null and last error 8 when the host thread cannot start. A stack size
// below W32_THREAD_MIN_STACK is raised to it; 0 takes the host default.
HANDLE CreateThread(void* attributes, size_t stack_size, W32ThreadStart start, void* param,
                    DWORD flags, DWORD* thread_id);
[[noreturn]] void ExitThread(DWORD exit_code);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
// Refused (0): cancelling a host thread that may hold the virtual CPU or a
// lock of this layer would stall every other guest thread.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
// Both return the previous count, 0xFFFFFFFF for a non-thread. SuspendThread
// takes -2 for the caller and fails (count unchanged) when the signal cannot
// be sent. It returns once the target has parked, or will park at the end of
// its host-code section or at its next check (a target inside host library
// code is signalled again, with the CPU given away, until it reaches the
// program's own code).
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
// Stored and reported only; the virtual CPU's priority is vcpu_set_priority's.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
void SwitchToThread(void);
void Sleep(DWORD ms);
// Alertable: W32_WAIT_IO_COMPLETION (192) when queued procedures ran.
DWORD SleepEx(DWORD ms, BOOL alertable);
// At most W32_APC_MAX queued per thread; 0 when full or not a thread.
BOOL QueueUserAPC(W32ApcRoutine routine, HANDLE thread, uintptr_t param);

HANDLE CreateTimerQueue(void);
BOOL DeleteTimerQueue(HANDLE queue);
// Each timer runs its callback on a host thread of its own, not attached to
// the virtual CPU. A period changed to 0 makes the timer one-shot.
BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE queue, W32TimerCallback callback, void* param,
                           DWORD due_ms, DWORD period_ms, DWORD flags);
BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, DWORD due_ms, DWORD period_ms);
// No callback starts after it. INVALID_HANDLE_VALUE waits for running
// callbacks to end; an event record is set once they have (at once when none
// runs); null waits for nothing. Called from the timer's own callback it
// cannot wait: 0 and last error W32_ERROR_IO_PENDING, the timer cancelled.
BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completion_event);
BOOL TrySubmitThreadpoolCallback(W32PoolCallback callback, void* context, void* environment);

HANDLE CreateWaitableTimerW(void* attributes, BOOL manual_reset, const uint16_t* name);
// Positive due: absolute, 100 ns units since 1601; 0 or less: relative. Fires
// once; period and completion routine are ignored.
BOOL SetWaitableTimer(HANDLE timer, const int64_t* due, LONG period, void* routine, void* arg,
                      BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

// Sends the suspension signal (pthread_kill); tests replace it to make the
// send fail.
extern int (*g_win32_thread_kill)(pthread_t thread, int sig);

// The caller's own record's user pointer (the kernel keeps the VcpuRecord there).
void compat_thread_set_user(void* user);
void* compat_thread_user(HANDLE thread);
int compat_is_thread(HANDLE thread);
// Host identities of the registered threads in slot order; how many were copied.
int compat_thread_list(pthread_t* out, int capacity);
// The suspension event ring on standard error, oldest first.
void compat_suspend_dump(void);
void compat_signal_stack(void);

}  // extern "C"
