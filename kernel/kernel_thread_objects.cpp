// Guest thread records for host threads the guest asks about: object
// references by handle, and base priorities of those records.
#include <pthread.h>

#include <cstring>

#include "kernel/bridges_private.h"
#include "kernel/dispatcher.h"
#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

enum : uint32_t {
  THREAD_TYPE = 6,
  SIGNAL_STATE = 4,
};

struct ThreadObject {
  uint32_t va;  // 0: free
  HANDLE thread;  // a reference of our own, so the record outlives the guest's handle
  VcpuRecord* vcpu;
};

// The kernel timer thread asks too: one lock.
struct ThreadObjects {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  ThreadObject entries[XBOX_KE_THREAD_OBJECTS];
};
ThreadObjects s_threads;

// A thread with neither a thread record nor a virtual-CPU record (the boot
// thread with the CPU off) keeps its guest record here, so it does not get a
// new one on every question; valid for the layout it was made in.
struct AnonymousRecord {
  uint32_t va;
  uint32_t epoch;
};
thread_local AnonymousRecord t_anonymous;
uint32_t s_epoch = 1;

bool find(uint32_t va, ThreadObject* out) {
  bool found = false;
  pthread_mutex_lock(&s_threads.lock);
  for (const ThreadObject& t : s_threads.entries)
    if (t.va != 0 && t.va == va) {
      *out = t;
      found = true;
      break;
    }
  pthread_mutex_unlock(&s_threads.lock);
  return found;
}

int priority_of(const ThreadObject& t) {
  return t.thread ? GetThreadPriority(t.thread) : vcpu_get_priority(t.vcpu);
}

// A value that is no thread record may be a thread's handle token: the
// host-form services answer for its thread. One that names no thread gets
// their answer for a failed query (priority 0) and changes nothing.
HANDLE unknown_record(const char* what, uint32_t va) {
  HANDLE h = xbox_handle_lookup(va);
  if (h && compat_is_thread(h)) return h;
  static LogBudget budget(4);
  if (budget.take()) vxm_log("  [KERNEL] %s: 0x%08X is neither a thread record nor a thread handle\n", what, va);
  return nullptr;
}

}  // namespace

void xbox_thread_objects_reset(void) {
  pthread_mutex_lock(&s_threads.lock);
  for (ThreadObject& t : s_threads.entries) {
    if (t.va && t.thread) CloseHandle(t.thread);
    t = ThreadObject{};
  }
  __atomic_add_fetch(&s_epoch, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&s_threads.lock);
}

uint32_t xbox_thread_object(HANDLE thread, VcpuRecord* vcpu) {
  uint32_t va = 0;
  pthread_mutex_lock(&s_threads.lock);
  ThreadObject* free_entry = nullptr;
  for (ThreadObject& t : s_threads.entries) {
    if (t.va == 0) {
      if (!free_entry) free_entry = &t;
      continue;
    }
    if ((thread && t.thread == thread) || (vcpu && t.vcpu == vcpu)) {
      va = t.va;
      break;
    }
  }
  if (va == 0 && free_entry && (va = xbox_HeapAlloc(XBOX_THREAD_RECORD_SIZE, 16)) != 0) {
    memset(guest_ptr(va), 0, XBOX_THREAD_RECORD_SIZE);
    guest_write8(va, THREAD_TYPE);
    HANDLE own = nullptr;
    if (thread) DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, 0, 0);
    *free_entry = ThreadObject{va, own, vcpu};
  }
  pthread_mutex_unlock(&s_threads.lock);
  return va;
}

void xbox_bridge_ObReferenceObjectByHandle(void) {
  const uint32_t value = xbox_arg(0), out = xbox_arg(2);
  uint32_t record = 0;
  bool thread_asked = false;
  if (value == XBOX_HANDLE_CURRENT_THREAD) {
    thread_asked = true;
    HANDLE self = GetCurrentThread();
    const bool is_thread = compat_is_thread(self) != 0;
    VcpuRecord* vcpu = is_thread ? static_cast<VcpuRecord*>(compat_thread_user(self)) : nullptr;
    if (!vcpu) vcpu = vcpu_self();
    if (!is_thread && !vcpu) {
      const uint32_t epoch = __atomic_load_n(&s_epoch, __ATOMIC_ACQUIRE);
      if (t_anonymous.va == 0 || t_anonymous.epoch != epoch)
        t_anonymous = AnonymousRecord{xbox_thread_object(nullptr, nullptr), epoch};
      record = t_anonymous.va;
    } else {
      record = xbox_thread_object(is_thread ? self : nullptr, vcpu);
    }
  } else if (HANDLE h = xbox_handle_lookup(value); h && compat_is_thread(h)) {
    thread_asked = true;
    record = xbox_thread_object(h, static_cast<VcpuRecord*>(compat_thread_user(h)));
    DWORD code = W32_STILL_ACTIVE;
    if (record && GetExitCodeThread(h, &code) && code != W32_STILL_ACTIVE) {
      guest_write32(record + XBOX_THREAD_EXIT_CODE, code);
      guest_write32(record + SIGNAL_STATE, 1);
    }
  }
  if (out) guest_write32(out, record);
  // Other objects answer 0 with success, as the game expects; a thread whose
  // record could not be made is a failure, not a null object.
  g_regs.eax = thread_asked && record == 0 ? XBOX_STATUS_INSUFFICIENT_RESOURCES : XBOX_STATUS_SUCCESS;
}

void xbox_bridge_KeQueryBasePriorityThread(void) {
  const uint32_t va = xbox_arg(0);
  ThreadObject t{};
  if (!find(va, &t)) {
    HANDLE h = unknown_record("KeQueryBasePriorityThread", va);
    g_regs.eax = h ? static_cast<uint32_t>(xbox_KeQueryBasePriorityThread(h)) : 0;
    return;
  }
  g_regs.eax = static_cast<uint32_t>(priority_of(t));
}

void xbox_bridge_KeSetBasePriorityThread(void) {
  const uint32_t va = xbox_arg(0);
  const int priority = static_cast<int32_t>(xbox_arg(1));
  ThreadObject t{};
  if (!find(va, &t)) {
    HANDLE h = unknown_record("KeSetBasePriorityThread", va);
    g_regs.eax = h ? static_cast<uint32_t>(xbox_KeSetBasePriorityThread(h, priority)) : 0;
    return;
  }
  const int old = priority_of(t);
  g_regs.eax = static_cast<uint32_t>(old);
  static const bool trace = vxm_env_set("RECOMP_PRIO_TRACE");
  if (trace)
    vxm_log("  [PRIO] object 0x%08X (%s) %d -> %d, caller 0x%08X\n", va, t.thread ? "thread" : "boot", old,
            priority, g_xbox_kernel_caller);
  if (t.thread) SetThreadPriority(t.thread, priority);
  VcpuRecord* vcpu = t.vcpu ? t.vcpu : t.thread ? static_cast<VcpuRecord*>(compat_thread_user(t.thread)) : nullptr;
  if (vcpu) vcpu_set_priority(vcpu, priority);
}
