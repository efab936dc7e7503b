// Win32-style kernel-object handles: one record type for every object kind
// (events, semaphores, mutexes, threads, timers, file mappings, files).
// Handles are plain pointers to the record; nothing is shared between processes.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

extern "C" {

typedef void* HANDLE;
typedef int BOOL;
typedef uint32_t DWORD;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define W32_PSEUDO_PROCESS (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define W32_PSEUDO_THREAD (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))

enum Win32HandleType : uint32_t {
  W32_EVENT = 1,
  W32_SEMAPHORE = 2,
  W32_MUTEX = 3,
  W32_THREAD = 4,
  W32_TIMER_QUEUE = 5,  // timer queue or timer-queue timer
  W32_FILE_MAPPING = 7,
  W32_FILE = 8,
  W32_WAITABLE_TIMER = 9,
  W32_CLOSED = 10,
};

enum { W32_APC_MAX = 16 };

typedef void (*W32ApcRoutine)(uintptr_t param);

struct Win32Handle {
  uint32_t type;
  int32_t references;
  pthread_mutex_t lock;
  pthread_cond_t changed;  // broadcast on every state change and on close

  // event (signalled is also set when a thread ends)
  uint32_t signalled;
  uint32_t manual_reset;
  uint32_t pulse_count;
  // semaphore
  int64_t count;
  int64_t maximum;  // 0: no maximum
  // mutex
  uint32_t owner;  // thread id, 0 when free
  int32_t recursion;
  void* owner_ident;  // the owner's liveness record, to tell an abandoned mutex

  // thread
  pthread_t thread;
  uint32_t started;
  uint32_t thread_id;
  uint32_t exited;
  uint32_t exit_code;
  int32_t suspend_count;
  pthread_cond_t resume;
  uint32_t running;
  uint32_t parked;
  uint32_t suspend_pending;
  sem_t park_sem;
  sem_t ack_sem;
  void* user;
  void* start_routine;
  void* start_param;
  int32_t priority;
  W32ApcRoutine apc_routine[W32_APC_MAX];
  uintptr_t apc_param[W32_APC_MAX];
  uint32_t apc_count;

  // timer-queue timer
  uint32_t cancelled;
  uint32_t in_callback;    // callbacks running now; under the lock
  Win32Handle* completion;  // event (one reference held) set once they drain
  uint32_t due_ms;
  uint32_t period_ms;
  void* callback;
  void* callback_param;

  // waitable timer
  uint32_t timer_manual_reset;
  int64_t due_sec;
  int64_t due_nsec;
  uint32_t timer_signalled;
  uint32_t armed;

  // file and file mapping
  int32_t fd;  // negative when none
  uint64_t mapping_size;
  char* path;  // owned copy or null
};

// A new zeroed record with its lock and condition variables initialised, the
// type set, fd -1, and `references` references (1, or 2 for records that a
// running host thread also holds).
Win32Handle* win32_handle_new(uint32_t type, int32_t references);
// The record behind a handle, or null for 0, -1 and -2.
Win32Handle* win32_handle_get(HANDLE h);
// Takes one more reference unless the record is already being closed.
bool win32_handle_try_ref(Win32Handle* h);
// Drops one reference; the last one closes the record (type 10, waiters
// woken), releases what the kind owns (a started thread is detached, a file's
// or mapping's descriptor closed) and parks it in the closed-record ring,
// which frees the record closed 4096 closes earlier.
void win32_handle_unref(Win32Handle* h);

BOOL CloseHandle(HANDLE h);

}  // extern "C"
