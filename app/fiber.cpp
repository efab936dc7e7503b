/*
 * Switches a host thread from one guest fiber to another by exchanging both the guest registers
 * and the host stack. A switch finds or claims a table slot for each fiber, prepares the target's
 * stack, saves the leaving fiber's guest state, loads the target's and then swaps stacks. Control
 * comes out in the other context, where land marks the fiber just left as no longer running; a new
 * fiber begins in vxm_fiber_start instead. The slot table is shared by all threads, with its lock
 * held while slots are claimed or released, and thread-local variables carry the switch's details
 * across the stack swap.
 */
#include "app/fiber.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/vcpu.h"

#if defined(__SANITIZE_ADDRESS__)
#define VXM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VXM_FIBER_ASAN 1
#endif
#endif
#ifdef VXM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kStartMxcsr = 0x1F80;
constexpr uint16_t kStartFpuCw = 0x037F;
constexpr uint32_t kNoHandler = 0xFFFFFFFFu;  // empty guest exception list

// One fiber's host side. The guest register fields are meaningful only while the fiber is
// suspended.
struct Slot {
  uint32_t fiber;  // guest fiber record, 0 = free
  void* sp;        // host stack pointer of the suspended context
  void* stack;     // 2 MiB mapping, or null (a thread's own stack)
  uint32_t started;
  // Set just before a fiber is switched to and cleared by land only after its stack has been left.
  // Deletion skips the slot while it is set.
  std::atomic<uint32_t> running;
  const void* owner;  // the host thread that last left the fiber
  uint32_t ebx, esi, edi, seh_ebp, esp, seh_head;
  // The context's stack as the address sanitizer must be told at a switch.
  const void* stack_bottom;
  size_t stack_size;
};

struct FiberTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  Slot slots[VXM_FIBER_SLOTS_MAX] = {};
  std::atomic<int> limit{-1};       // VXM_FIBER_SLOTS, read once
  std::atomic<int> trace_left{-1};  // VXM_FIBER_TRACE, read once
  std::atomic<int> trace_skip{VXM_FIBER_TRACE_SKIP};
  std::atomic<bool> moved_reported{false};
};

FiberTable s;

// Slot of the fiber this host thread is on, kNoSlot until its first switch.
constinit thread_local uint32_t t_current = kNoSlot;
// Tells land, on the new stack, which slot was just left.
constinit thread_local uint32_t t_switched_from = kNoSlot;
constinit thread_local const VxmFiberGuest* t_guest = nullptr;
constinit thread_local char t_identity = 0;  // its address names the thread

int env_decimal(const char* name, int fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = strtol(v, &end, 10);
  return end != v ? static_cast<int>(n) : fallback;
}

// Threads racing here read the same variable and store the same number, so no lock is needed. A
// value outside 3 to 511 selects the full 512 slots.
uint32_t usable_slots() {
  int n = s.limit.load(std::memory_order_relaxed);
  if (n < 0) {
    n = env_decimal("VXM_FIBER_SLOTS", 0);
    if (n < 3 || n > 511) n = VXM_FIBER_SLOTS_MAX;
    s.limit.store(n, std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(n);
}

int trace_budget() {
  int n = s.trace_left.load(std::memory_order_relaxed);
  if (n < 0) {
    n = env_decimal("VXM_FIBER_TRACE", 0);
    // Below 0 means not read yet, so a negative setting is stored as 0.
    if (n < 0) n = 0;
    s.trace_left.store(n, std::memory_order_relaxed);
  }
  return n;
}

// Returns the address of the current-fiber word, not its value, because the switch both reads and
// rewrites it. With index 2, B is read at A + 8 and the result is B + 8.
uint32_t current_fiber_va(const VxmFiberGuest* g) {
  const uint32_t a = guest_read32(g_regs.fs_base + 4);
  const uint32_t b = guest_read32(a + 4 * guest_read32(g->tls_index_va));
  return b + 8;
}

// Under the table lock.
uint32_t find_or_take(uint32_t fiber) {
  // All slots are searched for the fiber before a free one is taken; taking the first free slot at
  // once could give a fiber two slots.
  const uint32_t n = usable_slots();
  for (uint32_t i = 0; i < n; ++i)
    if (s.slots[i].fiber == fiber) return i;
  for (uint32_t i = 0; i < n; ++i) {
    Slot& sl = s.slots[i];
    if (sl.fiber != 0) continue;
    if (sl.stack) munmap(sl.stack, VXM_FIBER_STACK_BYTES);
    sl.fiber = fiber;
    sl.sp = sl.stack = nullptr;
    sl.started = 0;
    sl.running.store(0);
    sl.owner = nullptr;
    sl.ebx = sl.esi = sl.edi = sl.seh_ebp = sl.esp = sl.seh_head = 0;
    sl.stack_bottom = nullptr;
    sl.stack_size = 0;
    return i;
  }
  return kNoSlot;
}

uint32_t slot_for(uint32_t fiber) {
  // The fiber this thread is on needs no lock, as deletion on this thread leaves the current slot
  // alone.
  if (t_current != kNoSlot && s.slots[t_current].fiber == fiber) return t_current;
  VcpuHostSection hs;
  pthread_mutex_lock(&s.lock);
  const uint32_t i = find_or_take(fiber);
  pthread_mutex_unlock(&s.lock);
  return i;
}

void free_stack(Slot& sl) {
  // A null stack means the context runs on a thread's own stack, which must not be unmapped here.
  if (!sl.stack) return;
#ifdef VXM_FIBER_ASAN
  // Frames left on the stack keep their poison in the shadow otherwise.
  __asan_unpoison_memory_region(sl.stack, VXM_FIBER_STACK_BYTES);
#endif
  munmap(sl.stack, VXM_FIBER_STACK_BYTES);
  sl.stack = nullptr;
}

extern "C" void vxm_fiber_start(void);

void map_stack(Slot& sl, uint32_t fiber) {
  void* p = mmap(nullptr, VXM_FIBER_STACK_BYTES, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "[FIBER] no host stack for fiber 0x%08X\n", fiber);
    abort();
  }
  sl.stack = p;
  sl.stack_bottom = p;
  sl.stack_size = VXM_FIBER_STACK_BYTES;
  sl.sp = vxm_ctx_prepare(p, VXM_FIBER_STACK_BYTES, vxm_fiber_start);
}

// Gives the target a stack when it needs one. Leaving a fiber writes the marker with its slot into
// the record, such as 0xF1BE0005 for slot 5. A started slot whose record lacks it therefore
// belongs to an earlier fiber and starts over on a fresh stack.
void prepare(uint32_t idx) {
  Slot& sl = s.slots[idx];
  if (sl.started && guest_read32(sl.fiber + 12) != (VXM_FIBER_MARKER | idx)) {
    // An earlier fiber at the same address: its context is gone with it.
    sl.started = 0;
    free_stack(sl);
    map_stack(sl, sl.fiber);
  } else if (!sl.started && !sl.stack) {
    map_stack(sl, sl.fiber);
  }
}

// Where a switch lands, in the context that was switched to. Not inlined:
// after a switch the thread may be another one, so its thread-locals must be
// looked up afresh.
__attribute__((noinline)) void land(uint32_t idx, void* asan_fake) {
#ifdef VXM_FIBER_ASAN
  const void* from_bottom = nullptr;
  size_t from_size = 0;
  __sanitizer_finish_switch_fiber(asan_fake, &from_bottom, &from_size);
#else
  (void)asan_fake;
#endif
  t_current = idx;
  if (t_switched_from != kNoSlot) {
    Slot& from = s.slots[t_switched_from];
#ifdef VXM_FIBER_ASAN
    // A thread's own stack was not mapped here, so its bounds are learnt from the sanitizer on
    // first leaving it and used when switching back.
    if (!from.stack) {
      from.stack_bottom = from_bottom;
      from.stack_size = from_size;
    }
#endif
    // Only now is the old stack out of use and its stack pointer saved; clearing this earlier
    // would let another thread unmap a stack still being executed on.
    from.running.store(0);
    t_switched_from = kNoSlot;
  }
}

__attribute__((noinline)) void switch_context(uint32_t from, uint32_t to) {
  Slot& a = s.slots[from];
  Slot& b = s.slots[to];
  void* fake = nullptr;
#ifdef VXM_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fake, b.stack_bottom, b.stack_size);
#endif
  // This call returns only when a later switch resumes the fiber that left, possibly on another
  // thread. That is why the next line lands in from, not to.
  vxm_ctx_switch(&a.sp, b.sp);
  land(from, fake);
}

void trace(uint32_t cur, uint32_t next) {
  if (trace_budget() <= 0) return;
  if (s.trace_skip.load() > 0) {
    // The skip count is used up only while tracing is enabled, and skipped switches do not reduce
    // the number to log.
    s.trace_skip.fetch_sub(1);
    return;
  }
  if (s.trace_left.fetch_sub(1) <= 0) return;
  vxm_log("[FIBER] 0x%08X -> 0x%08X from 0x%08X (ret2 0x%08X)\n", cur, next,
          guest_read32(g_regs.esp), guest_read32(g_regs.esp + 8));
}

}  // namespace

void* vxm_ctx_prepare(void* stack_base, size_t size, void (*start)(void)) {
  // Rounded down to 16 bytes. The frame starts 72 bytes below top: 8 for the control words, 48 for
  // six registers, 8 for start and 8 for the zero return address. On entry to start the stack
  // pointer is thus top - 8, the alignment the x86-64 ABI expects in a called function.
  auto top = (reinterpret_cast<uintptr_t>(stack_base) + size) & ~uintptr_t{15};
  auto* words = reinterpret_cast<uint64_t*>(top);
  words[-1] = 0;  // where start finds its return address: none
  words[-2] = reinterpret_cast<uint64_t>(start);
  for (int i = 3; i <= 8; ++i) words[-i] = 0;  // rbp, rbx, r12, r13, r14, r15
  auto* frame = reinterpret_cast<uint8_t*>(&words[-9]);
  const uint32_t mxcsr = kStartMxcsr;
  const uint16_t cw[2] = {kStartFpuCw, 0};
  memcpy(frame, &mxcsr, 4);
  memcpy(frame + 4, cw, 4);
  return frame;
}

// A new fiber's host stack begins here.
extern "C" void vxm_fiber_start(void) {
  // vxm_fiber_switch set t_current to the new slot before swapping stacks, so it identifies this
  // fiber.
  const uint32_t idx = t_current;
  land(idx, nullptr);
  const uint32_t fiber = s.slots[idx].fiber;
  g_regs.esp = fiber - 8;
  g_regs.ebx = g_regs.esi = g_regs.edi = g_regs.seh_ebp = 0;
  guest_write32(g_regs.fs_base, kNoHandler);
  // There is no caller beneath this frame, so a return from the entry routine can only end the
  // process.
  if (t_guest && t_guest->entry) t_guest->entry();
  fprintf(stderr, "[FIBER] fiber 0x%08X returned from its start routine\n", fiber);
  abort();
}

void vxm_fiber_switch(const VxmFiberGuest* guest) {
  const uint32_t next = guest_read32(g_regs.esp + 4);
  const uint32_t cur_va = current_fiber_va(guest);
  const uint32_t cur = guest_read32(cur_va);
  trace(cur, next);
  // Pops the return address and the argument, as a stdcall callee does. It precedes the early
  // returns and the saving of esp, so a resumed fiber continues as if its call had completed.
  g_regs.esp += 8;
  if (next == cur) return;
  if (cur == 0 || next == 0) {
    // A thread that never became a fiber, or no fiber to go to: a slot keyed
    // 0 reads as free, so the switch would lose its context.
    static LogBudget budget(4);
    if (budget.take()) vxm_log("[FIBER] switch 0x%08X -> 0x%08X refused: no fiber\n", cur, next);
    return;
  }

  const uint32_t from = slot_for(cur);
  const uint32_t to = slot_for(next);
  if (from == kNoSlot || to == kNoSlot) {
    fputs("[FIBER] fiber table full\n", stderr);
    abort();
  }
  prepare(to);

  // Saves the registers a guest call must preserve, plus the stack pointer and exception-list
  // head. eax, ecx and edx need no saving, since a caller expects them to change.
  Slot& a = s.slots[from];
  a.ebx = g_regs.ebx;
  a.esi = g_regs.esi;
  a.edi = g_regs.edi;
  a.seh_ebp = g_regs.seh_ebp;
  a.esp = g_regs.esp;
  a.seh_head = guest_read32(g_regs.fs_base);
  a.started = 1;
  a.owner = &t_identity;
  guest_write32(cur + 12, VXM_FIBER_MARKER | from);

  Slot& b = s.slots[to];
  if (b.started && b.owner != &t_identity && !s.moved_reported.exchange(true))
    vxm_log("[FIBER] fiber %08X resumed on another host thread\n", next);

  // The guest runtime's own record of the current fiber must follow the switch, or the next one
  // would save state under the wrong fiber.
  guest_write32(cur_va, next);
  b.running.store(1);
  t_switched_from = from;
  t_guest = guest;
  // A fiber entered for the first time has no saved registers; vxm_fiber_start sets its initial
  // ones.
  if (b.started) {
    g_regs.ebx = b.ebx;
    g_regs.esi = b.esi;
    g_regs.edi = b.edi;
    g_regs.seh_ebp = b.seh_ebp;
    g_regs.esp = b.esp;
    guest_write32(g_regs.fs_base, b.seh_head);
  } else {
    b.started = 1;
  }
  t_current = to;
  switch_context(from, to);
}

void vxm_fiber_delete(const VxmFiberGuest* guest) {
  const uint32_t entry_esp = g_regs.esp;
  const uint32_t fiber = guest_read32(entry_esp + 4);
  vxm_fiber_deleted(fiber);
  // The word at +8 is pushed first, so the word at +4 becomes the release routine's first
  // argument.
  recomp_push32(guest_read32(fiber + 8));
  recomp_push32(guest_read32(fiber + 4));
  recomp_icall(guest_read32(guest->release_fn_va), guest->release_ret_va);
  // Set from the value at entry, so the result does not depend on how many arguments the release
  // routine popped.
  g_regs.esp = entry_esp + 8;
}

void vxm_fiber_deleted(uint32_t fiber) {
  VcpuHostSection hs;
  pthread_mutex_lock(&s.lock);
  for (uint32_t i = 0; i < VXM_FIBER_SLOTS_MAX; ++i) {
    Slot& sl = s.slots[i];
    // t_current protects the fiber on this thread, and running protects one on another thread or
    // still being left.
    if (sl.fiber != fiber || i == t_current || sl.running.load()) continue;
    free_stack(sl);
    sl.fiber = 0;
    sl.started = 0;
    sl.sp = nullptr;
    break;
  }
  pthread_mutex_unlock(&s.lock);
}

int vxm_fiber_live(void) {
  VcpuHostSection hs;
  pthread_mutex_lock(&s.lock);
  int n = 0;
  for (const Slot& sl : s.slots) n += sl.fiber != 0;
  pthread_mutex_unlock(&s.lock);
  return n;
}
