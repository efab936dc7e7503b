// Queued procedures and parking belong to the thread services, which replace
// this file: until then no thread has a queue, and a suspension (which only
// those services can request) parks here without their event log.
#include <errno.h>
#include <semaphore.h>

#include "runtime/vcpu.h"
#include "runtime/win32_sync.h"

int compat_run_apcs(void) { return 0; }

void compat_thread_park(void) {
  Win32Handle* t = win32_thread_self();
  if (!t) return;
  __atomic_store_n(&t->suspend_pending, 0, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(&t->parked, 1, __ATOMIC_SEQ_CST);
  vcpu_block_begin();
  while (__atomic_load_n(&t->suspend_count, __ATOMIC_ACQUIRE) > 0)
    while (sem_wait(&t->park_sem) != 0 && errno == EINTR) {
    }
  __atomic_exchange_n(&t->parked, 0, __ATOMIC_SEQ_CST);
  vcpu_block_end();
}
