// The one virtual guest CPU: host threads that run guest code take turns on it,
// as the guest's code expects of its single processor. Only the holder runs;
// it gives the CPU away when it blocks, yields or is preempted (a ticker
// signals a holder whose 10 ms quantum is over; the signal is taken only in
// the program's own code, outside quiet and host-code sections).
//
// Host-code sections bracket host code that guest threads call (kernel
// bridges, device models, renderer entry points): preemption and thread
// suspension wait until the outermost section ends.
//
// Switched off by RECOMP_VCPU=0: attach then returns null and every operation
// here returns at once. RECOMP_VCPU_STARVE_MS (default 50) is the wait after
// which a ready thread is picked before any other.
#pragma once

#include <cstdint>

extern "C" {

struct VcpuRecord;

enum {
  VCPU_SLOTS = 256,          // threads attached at once
  VCPU_QUANTUM_MS = 10,
  VCPU_TICK_US = 5000,
  VCPU_MAX_DEFERRALS = 10,   // signals a holder outside the program's code may let pass
  VCPU_STARVE_MS_DEFAULT = 50,
};

int vcpu_enabled(void);
// Returns once the caller holds the CPU; the existing record when already
// attached. Null when the CPU is switched off, or (logged) when all
// VCPU_SLOTS slots are taken: the caller then runs unattached.
VcpuRecord* vcpu_attach(int priority);
// Leaves for good, handing the CPU on. Also runs by itself when an attached
// thread ends without it.
void vcpu_detach(void);
VcpuRecord* vcpu_self(void);
int vcpu_busy(void);
// Advisory for other threads' state; exact for the question "do I hold it".
int vcpu_holds_cpu(void);

// Release the CPU around a blocking host wait; pairs nest.
void vcpu_block_begin(void);
void vcpu_block_end(void);

// To a ready thread of equal or higher priority, or a starving one.
void vcpu_yield(void);
// To any ready thread.
void vcpu_yield_any(void);

// While the counter is not 0 a preemption signal yields wherever it lands.
void vcpu_yield_anywhere_begin(void);
void vcpu_yield_anywhere_end(void);
// Not nested. A preemption that arrives meanwhile stays requested until the
// next check, host-code section end, priority change, yield or wait.
void vcpu_quiet_begin(void);
void vcpu_quiet_end(void);
void vcpu_check_preempt(void);

// Any attached thread's record; preempts the holder if now due.
void vcpu_set_priority(VcpuRecord* r, int priority);
int vcpu_get_priority(VcpuRecord* r);
// Sleeps without releasing the CPU, resuming after signals.
void vcpu_nap_us(uint32_t us);

void compat_host_enter(void);
// At depth 0: takes a requested preemption, then a pending suspension.
void compat_host_leave(void);
int compat_host_depth(void);
// Around host code calling guest code from inside a host-code section: the
// depth is 0 for the guest call (enter parks first if a suspension is
// pending) and restored afterwards.
int compat_guest_enter(void);
void compat_guest_leave(int depth);
void compat_park_if_pending(void);

}  // extern "C"

// A lock that a guest thread may take is taken inside a host-code section: a
// thread preempted while holding one outside a section makes the next guest
// thread block on that lock with the virtual CPU in hand, until the
// scheduler's escape frees it some 50 ms later. Device models, renderers and
// game layers take their locks this way.
struct VcpuHostSection {
  VcpuHostSection() { compat_host_enter(); }
  ~VcpuHostSection() { compat_host_leave(); }
  VcpuHostSection(const VcpuHostSection&) = delete;
  VcpuHostSection& operator=(const VcpuHostSection&) = delete;
};
