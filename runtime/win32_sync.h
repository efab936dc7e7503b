// Win32-style synchronisation on POSIX threads: last error, thread ids,
// interlocked operations, critical sections, SRW locks, one-time
// initialisation, condition variables, events, semaphores, mutexes and the
// object waits. Every wait that can block releases the virtual CPU first.
// Object names are accepted and ignored; nothing is shared between processes.
#pragma once

#include <cstdint>

#include "runtime/win32_handle.h"

extern "C" {

typedef int32_t LONG;

enum : DWORD {
  W32_INFINITE = 0xFFFFFFFFu,
  W32_WAIT_OBJECT_0 = 0,
  W32_WAIT_ABANDONED_0 = 0x80,    // plus the index: the owner of a mutex ended
  W32_WAIT_IO_COMPLETION = 0xC0,  // queued procedures ran
  W32_WAIT_TIMEOUT = 0x102,
  W32_WAIT_FAILED = 0xFFFFFFFFu,
};

// Last errors of this unit besides 6 (not a mutex) and 87 (bad wait arguments).
enum : DWORD {
  W32_ERROR_TIMEOUT = 258,
  W32_ERROR_NOT_OWNER = 288,
};

enum { W32_DUPLICATE_CLOSE_SOURCE = 1 };

DWORD GetLastError(void);
void SetLastError(DWORD code);

DWORD GetCurrentThreadId(void);
// The caller's own thread record, or the pseudo handle -2 without one.
HANDLE GetCurrentThread(void);
HANDLE GetCurrentProcess(void);
DWORD GetCurrentProcessId(void);

// For the thread services: the caller's own thread record (null without one),
// binding a new thread to its record (and the record's id), and the next id
// of the process-wide counter.
Win32Handle* win32_thread_self(void);
void win32_thread_bind(Win32Handle* thread);
DWORD win32_thread_id_next(void);

// Provided by the thread services: runs the caller's queued procedures and
// returns how many ran; parks the caller while it is suspended.
int compat_run_apcs(void);
void compat_thread_park(void);

// Full barriers, as the locked instructions they stand for.
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline int64_t InterlockedCompareExchange64(volatile int64_t* p, int64_t exchange, int64_t comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// The 64-bit Win32 layout. The layer uses RecursionCount (the owner's depth),
// LockSemaphore (a recursive host mutex, made on first use when null) and
// stores SpinCount.
struct CRITICAL_SECTION {
  int64_t DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  int64_t OwningThread;
  void* LockSemaphore;
  uint64_t SpinCount;
};

// One word each: the host object, made on first use when null.
struct SRWLOCK { void* Ptr; };
struct CONDITION_VARIABLE { void* Ptr; };
// 0 until an initialisation succeeded, then 1.
struct INIT_ONCE { void* Ptr; };
typedef BOOL (*PINIT_ONCE_FN)(INIT_ONCE* once, void* parameter, void** context);

void InitializeCriticalSection(CRITICAL_SECTION* cs);
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spin);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

void InitializeSRWLock(SRWLOCK* lock);
void AcquireSRWLockShared(SRWLOCK* lock);
void ReleaseSRWLockShared(SRWLOCK* lock);
void AcquireSRWLockExclusive(SRWLOCK* lock);
void ReleaseSRWLockExclusive(SRWLOCK* lock);

BOOL InitOnceExecuteOnce(INIT_ONCE* once, PINIT_ONCE_FN fn, void* parameter, void** context);

void InitializeConditionVariable(CONDITION_VARIABLE* cv);
// Releases the section fully, however often the caller entered it, and
// restores that depth before returning. 0 and last error 258 on timeout.
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD timeout_ms);
void WakeConditionVariable(CONDITION_VARIABLE* cv);
void WakeAllConditionVariable(CONDITION_VARIABLE* cv);

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* result,
                     DWORD access, BOOL inherit, DWORD options);

HANDLE CreateEventA(void* attributes, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, const uint16_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

HANDLE CreateSemaphoreA(void* attributes, LONG initial, LONG maximum, const char* name);
HANDLE CreateSemaphoreW(void* attributes, LONG initial, LONG maximum, const uint16_t* name);
// Past the maximum the count stops at it; that is not an error.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG amount, LONG* previous);

HANDLE CreateMutexA(void* attributes, BOOL initial_owner, const char* name);
HANDLE CreateMutexW(void* attributes, BOOL initial_owner, const uint16_t* name);
BOOL ReleaseMutex(HANDLE mutex);

// Results: 0 (plus the index), W32_WAIT_ABANDONED_0 (plus the index) when the
// caller took a mutex whose owner ended, W32_WAIT_IO_COMPLETION, W32_WAIT_TIMEOUT
// or W32_WAIT_FAILED. 0, -1 and -2 count as signalled.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD timeout_ms, BOOL alertable);
// Waiting for all takes every object in one step, only once all are
// signalled. Fails with last error 87 for no handles to wait any of, a null
// array, or an object given twice to wait all.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms,
                               BOOL alertable);

}  // extern "C"
