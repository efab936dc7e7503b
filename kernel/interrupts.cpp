// Interrupt lines and the guest routines connected to them, the per-thread
// interrupt request level with the count of threads at dispatch level or
// above (which tells the kernel timer thread to hold back), and the HAL and
// interrupt bridges.
#include <cstdio>
#include <cstring>

#include "kernel/dispatcher.h"
#include "kernel/dispatcher_private.h"
#include "kernel/bridges_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

enum : uint32_t {
  HOLDERS = 8,
  TRACE_LINES = 20,
  MISUSE_LINES = 20,
  INTERRUPT_RECORD = 44,
  IRQL_BYTE_LIMIT = 0x04000000,  // the TIB copy is written only inside guest RAM
};

// Device threads raise and lower lines at any time: every field here is
// changed with atomic operations only.
struct InterruptLines {
  uint32_t pending;
  // Guest address of the interrupt record connected to each line, 0 for none.
  uint32_t connected[XBOX_INTERRUPT_LINES];
  int32_t running[XBOX_INTERRUPT_LINES];  // calls inside xbox_run_guest_isr, counted before the routine is read
  // This and the counters below are only totals for xbox_kernel_debug_counts; no decision here
  // depends on them.
  int32_t raised;
  int32_t isr_calls;
  int32_t claimed;
  int32_t dpcs;
};
InterruptLines s_lines;

// A thread at or above dispatch level, kept for xbox_IrqlDumpHolders. The tid doubles as the claim
// flag: the thread whose compare-exchange sets it owns the slot and then fills in the other
// fields.
struct Holder {
  uint32_t tid;  // 0: free
  void* from;
  uint32_t guest_ret;
  uint32_t guest_esp;
};
struct IrqlState {
  // Number of threads now at or above dispatch level. xbox_IrqlBlocksInterrupts reports whether it
  // is nonzero.
  int32_t raised;
  int32_t transitions;
  Holder holders[HOLDERS];
  int32_t traced;
  int32_t misuse;
};
IrqlState s_irql;

// The calling thread's level. Decisions in these functions read this value; the byte in the
// guest's TIB is a copy that store() writes.
thread_local uint8_t t_irql;
thread_local uint32_t t_in_isr;  // lines whose routine this thread is running

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void count(int32_t* p) { __atomic_add_fetch(p, 1, __ATOMIC_RELAXED); }

// Takes the first free slot. With all HOLDERS slots taken the raise simply goes unlisted, while
// the depth in s_irql.raised still includes it.
void claim_holder(void* from) {
  const uint32_t tid = GetCurrentThreadId();
  for (Holder& h : s_irql.holders) {
    // Must be reset for each slot, because a failed compare-exchange overwrites it with the tid
    // found there.
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&h.tid, &expected, tid, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;
    const uint32_t esp = g_regs.esp;
    h.from = from;
    h.guest_esp = esp;
    h.guest_ret = esp != 0 && g_xbox_mem_offset != 0 ? guest_read32(esp) : 0;
    return;
  }
}

// Frees the slot of the calling thread. If its raise found the table full there is none, and the
// loop ends without a change.
void release_holder() {
  const uint32_t tid = GetCurrentThreadId();
  for (Holder& h : s_irql.holders) {
    uint32_t expected = tid;
    if (__atomic_compare_exchange_n(&h.tid, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
  }
}

// Only a change across dispatch level counts.
void transition(uint8_t old_irql, uint8_t new_irql, void* from) {
  const bool raise = old_irql < XBOX_IRQL_DISPATCH && new_irql >= XBOX_IRQL_DISPATCH;
  const bool lower = old_irql >= XBOX_IRQL_DISPATCH && new_irql < XBOX_IRQL_DISPATCH;
  if (!raise && !lower) return;
  // A thread adds one when it crosses dispatch level upwards and takes one off when it crosses
  // back, however many steps lie between, so this counts threads and not nested raises.
  const int32_t depth = __atomic_add_fetch(&s_irql.raised, raise ? 1 : -1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&s_irql.transitions, 1, __ATOMIC_SEQ_CST);
  if (raise) claim_holder(from);
  else release_holder();
  // A function static, so the environment is read once, at the first crossing.
  static const bool trace = vxm_env_set("RECOMP_IRQL_TRACE");
  if (trace && __atomic_fetch_add(&s_irql.traced, 1, __ATOMIC_RELAXED) < int32_t(TRACE_LINES))
    vxm_log("  [IRQL] tid %lu %s %d->%d depth=%ld\n", static_cast<unsigned long>(GetCurrentThreadId()),
            raise ? "raise" : "lower", old_irql, new_irql, static_cast<long>(depth));
}

void store(uint8_t irql) {
  t_irql = irql;
  const uint32_t tib = g_regs.fs_base;
  // A thread with no TIB, or one running before guest memory exists, keeps its level in t_irql
  // alone.
  if (tib != 0 && g_xbox_mem_offset != 0 && tib + XBOX_TIB_IRQL < IRQL_BYTE_LIMIT)
    guest_write8(tib + XBOX_TIB_IRQL, irql);
}

}  // namespace

// ---- IRQL ---------------------------------------------------------------------

void xbox_irql_set(uint8_t irql, void* from) {
  // Must come before store(), which overwrites the old level that the comparison needs.
  transition(t_irql, irql, from);
  store(irql);
}

uint8_t xbox_IrqlCurrent(void) { return t_irql; }

uint8_t xbox_IrqlEnterInterrupt(uint8_t irql) {
  const uint8_t old = t_irql;
  // The return address is taken in the entry function itself, so that the holder list names the
  // code that asked for the level and not a helper in between.
  if (irql != old) xbox_irql_set(irql, __builtin_return_address(0));
  return old;
}

void xbox_IrqlLeaveInterrupt(uint8_t irql) {
  if (irql != t_irql) xbox_irql_set(irql, __builtin_return_address(0));
}

uint8_t xbox_KfRaiseIrql(uint8_t irql) {
  const uint8_t old = t_irql;
  // A call in the wrong direction is only logged; the level asked for is still set below.
  if (irql < old) xbox_log(1, "HAL", "KfRaiseIrql: attempt to lower IRQL from %d to %d (use KfLowerIrql)", old, irql);
  xbox_irql_set(irql, __builtin_return_address(0));
  return old;
}

void xbox_KfLowerIrql(uint8_t irql) {
  const uint8_t old = t_irql;
  if (irql > old) {
    if (__atomic_fetch_add(&s_irql.misuse, 1, __ATOMIC_RELAXED) < int32_t(MISUSE_LINES))
      vxm_log("  [IRQLBUG] tid %lu KfLowerIrql(%d) while at %d -- counted as a raise, depth is now stuck\n",
              static_cast<unsigned long>(GetCurrentThreadId()), irql, old);
    xbox_log(1, "HAL", "KfLowerIrql: attempt to raise IRQL from %d to %d (use KfRaiseIrql)", old, irql);
  }
  xbox_irql_set(irql, __builtin_return_address(0));
}

uint8_t xbox_KeRaiseIrqlToDpcLevel(void) {
  const uint8_t old = t_irql;
  xbox_irql_set(XBOX_IRQL_DISPATCH, __builtin_return_address(0));
  return old;
}

int xbox_IrqlBlocksInterrupts(void) { return __atomic_load_n(&s_irql.raised, __ATOMIC_SEQ_CST) != 0; }
int32_t xbox_IrqlRaisedCount(void) { return __atomic_load_n(&s_irql.raised, __ATOMIC_SEQ_CST); }
int32_t xbox_IrqlTransitions(void) { return __atomic_load_n(&s_irql.transitions, __ATOMIC_SEQ_CST); }

void xbox_IrqlDumpHolders(void) {
  vxm_log("  [IRQLHOLD] depth=%d transitions=%d, raised threads:\n", xbox_IrqlRaisedCount(),
          xbox_IrqlTransitions());
  for (const Holder& h : s_irql.holders) {
    const uint32_t tid = __atomic_load_n(&h.tid, __ATOMIC_ACQUIRE);
    if (tid != 0)
      vxm_log("  [IRQLHOLD]   tid %lu raised from host %p, guest ret %08X (esp %08X)\n",
              static_cast<unsigned long>(tid), h.from, h.guest_ret, h.guest_esp);
  }
}

void xbox_bridge_KfRaiseIrql(void) { g_regs.eax = xbox_KfRaiseIrql(static_cast<uint8_t>(g_regs.ecx)); }

void xbox_bridge_KfLowerIrql(void) {
  // Read before the call, which replaces it; xbox_KfLowerIrql itself returns nothing.
  const uint8_t old = t_irql;
  xbox_KfLowerIrql(static_cast<uint8_t>(g_regs.ecx));
  g_regs.eax = old;
}

void xbox_bridge_KeRaiseIrqlToDpcLevel(void) { g_regs.eax = xbox_KeRaiseIrqlToDpcLevel(); }

// ---- Interrupt lines ----------------------------------------------------------

void xbox_InterruptLine(uint32_t line, int level) {
  if (line >= XBOX_INTERRUPT_LINES) return;
  const uint32_t bit = 1u << line;
  if (level == 0) {
    __atomic_and_fetch(&s_lines.pending, ~bit, __ATOMIC_SEQ_CST);
    return;
  }
  count(&s_lines.raised);
  // The bit is set before the wake, so a thread woken by it finds the line already pending.
  __atomic_or_fetch(&s_lines.pending, bit, __ATOMIC_SEQ_CST);
  xbox_kernel_timer_wake();
}

uint32_t xbox_GetConnectedInterrupt(uint32_t vector) {
  return vector < XBOX_INTERRUPT_LINES ? load(&s_lines.connected[vector]) : 0;
}

// Tries the regular lookup first and the manual one second. The result is null for address 0 or a
// routine neither knows, so callers must test it.
recomp_func_t xbox_resolve_routine(uint32_t va) {
  if (va == 0) return nullptr;
  recomp_func_t fn = recomp_lookup(va);
  return fn ? fn : recomp_lookup_manual(va);
}

uint32_t xbox_call_guest_routine(recomp_func_t fn, const uint32_t* args, uint32_t n) {
  // Saved and put back around the call so that the guest stack pointer ends where it was, whatever
  // the routine popped.
  const uint32_t esp = g_regs.esp;
  const int depth = compat_guest_enter();
  const uint32_t eax = recomp_call_guest_fn(fn, args, n, 0);
  compat_guest_leave(depth);
  g_regs.esp = esp;
  return eax;
}

namespace {

// Gives -1 when there is nothing to run, 0 when the routine ran but did not claim the interrupt,
// and 1 when it did. xbox_interrupts_service repeats the call only on 1.
int run_connected(uint32_t vector) {
  const uint32_t object = __atomic_load_n(&s_lines.connected[vector], __ATOMIC_SEQ_CST);
  if (object == 0) return -1;
  recomp_func_t fn = xbox_resolve_routine(guest_read32(object));
  if (!fn) return -1;
  // The routine gets the record's address and its context word. The record holds the routine at
  // +0, the context at +4 and the vector at +8, as xbox_bridge_KeInitializeInterrupt writes them.
  const uint32_t args[2] = {object, guest_read32(object + 4)};
  const uint8_t old = xbox_IrqlEnterInterrupt(XBOX_IRQL_INTERRUPT);
  // The whole mask is saved instead of clearing the bit afterwards, so a nested run of the same
  // line on this thread leaves the outer run's bit set.
  const uint32_t outer = t_in_isr;
  t_in_isr |= 1u << vector;
  const uint32_t eax = xbox_call_guest_routine(fn, args, 2);
  t_in_isr = outer;
  xbox_IrqlLeaveInterrupt(old);
  count(&s_lines.isr_calls);
  // Only the lowest bit of eax counts: 0x00000100 is not a claim, 0x00000001 is.
  if (!(eax & 1)) return 0;
  count(&s_lines.claimed);
  return 1;
}

}  // namespace

// Counted as running before the connected routine is read: a disconnect
// that clears the line and then sees no call running knows none will start.
int xbox_run_guest_isr(uint32_t vector) {
  if (vector >= XBOX_INTERRUPT_LINES) return -1;
  // Sequentially consistent on purpose. This side counts itself and then reads the record, the
  // disconnecting side clears the record and then reads the count, so at least one of them sees
  // the other's write. Weaker ordering could let both miss it.
  __atomic_add_fetch(&s_lines.running[vector], 1, __ATOMIC_SEQ_CST);
  const int r = run_connected(vector);
  __atomic_sub_fetch(&s_lines.running[vector], 1, __ATOMIC_SEQ_CST);
  return r;
}

// Lowest line first; a claiming routine runs again while its line stays
// raised, at most four calls per line per pass.
void xbox_interrupts_service(void) {
  // The snapshot decides which lines this pass looks at, so one raised later waits for the next
  // pass. The inner loop reads pending again, so a line that has dropped meanwhile isn't run.
  const uint32_t snapshot = load(&s_lines.pending);
  for (uint32_t line = 0; line < XBOX_INTERRUPT_LINES; ++line) {
    const uint32_t bit = 1u << line;
    if (!(snapshot & bit)) continue;
    for (int run = 0; run < 4 && (load(&s_lines.pending) & bit); ++run)
      if (xbox_run_guest_isr(line) != 1) break;
  }
}

void xbox_interrupts_count_dpc(void) { count(&s_lines.dpcs); }

// The running counts are left alone, because a call still in progress will take its own one off
// when it returns.
void xbox_interrupts_reset(void) {
  __atomic_store_n(&s_lines.pending, 0, __ATOMIC_SEQ_CST);
  for (uint32_t& c : s_lines.connected) __atomic_store_n(&c, 0, __ATOMIC_SEQ_CST);
}

int xbox_guest_set_event(uint32_t event) {
  HANDLE h = nullptr;
  // Two kinds of value are accepted: a token in the top byte with a table index in the low 24
  // bits, where index 0 and those past the table are refused, or a host handle used as it is.
  if ((event & 0xFF000000u) == XBOX_HANDLE_TOKEN) {
    const uint32_t index = event & 0x00FFFFFFu;
    if (index < 1 || index >= XBOX_HANDLE_SLOTS) return 0;
    h = xbox_handle_lookup(event);
  } else if (event != 0) {
    h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event));
  }
  return h != nullptr && xbox_NtSetEvent(h, nullptr) == XBOX_STATUS_SUCCESS;
}

int xbox_kernel_debug_counts(char* text, uint32_t size, uint32_t device_cell) {
  if (!text || size == 0) return 0;
  // Stays all ones when there is no device cell or the cell holds 0, which the text shows as
  // 4294967295.
  uint32_t vblank = 0xFFFFFFFFu;
  if (device_cell != 0 && g_xbox_mem_offset != 0)
    if (const uint32_t p = guest_read32(device_cell)) vblank = guest_read32(p + 0x1DC0);
  const int n = snprintf(text, size,
                         "[KERNEL] irq raised %ld, lines %08lX, isr calls %ld claimed %ld, dpcs %ld, event "
                         "sets %ld | vblank event state %u",
                         static_cast<long>(s_lines.raised), static_cast<unsigned long>(load(&s_lines.pending)),
                         static_cast<long>(s_lines.isr_calls), static_cast<long>(s_lines.claimed),
                         static_cast<long>(s_lines.dpcs), static_cast<long>(xbox_kernel_event_sets()), vblank);
  // snprintf returns the length the whole text would have had. With a size of 10 and a text of 200
  // characters, the buffer holds 9, and 9 is what the caller gets.
  return n < 0 ? 0 : n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}

// ---- Interrupt bridges -----------------------------------------------------------

void xbox_bridge_KeInitializeInterrupt(void) {
  const uint32_t record = xbox_arg(0);
  if (!xbox_warn_unmapped("KeInitializeInterrupt", record, INTERRUPT_RECORD) || record == 0) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // Clears the whole record first, so everything past the three words written below starts as 0.
  memset(guest_ptr(record), 0, INTERRUPT_RECORD);
  guest_write32(record, xbox_arg(1));
  guest_write32(record + 4, xbox_arg(2));
  guest_write32(record + 8, xbox_arg(3));
  g_regs.eax = 0;
}

void xbox_bridge_KeConnectInterrupt(void) {
  const uint32_t record = xbox_arg(0);
  if (record != 0) {
    const uint32_t vector = guest_read32(record + 8);
    if (vector < XBOX_INTERRUPT_LINES) {
      // The release store makes the record's words visible to a thread that picks up its address
      // with an acquiring load. A record already on the line is replaced.
      __atomic_store_n(&s_lines.connected[vector], record, __ATOMIC_RELEASE);
      vxm_log("  [KERNEL] KeConnectInterrupt: vector %u -> routine 0x%08X context 0x%08X\n", vector,
              guest_read32(record), guest_read32(record + 4));
    }
  }
  g_regs.eax = 1;
}

// Removes the record from its line and returns only when its routine is no
// longer running anywhere (a routine that disconnects itself excepted); the
// virtual CPU is given up meanwhile, as the running call may need it. eax:
// whether it was connected.
void xbox_bridge_KeDisconnectInterrupt(void) {
  const uint32_t record = xbox_arg(0);
  uint32_t was = 0;
  // Every line is searched instead of trusting the vector in guest memory, which may have changed
  // since the connect. The compare-exchange clears a line only while it still holds this very
  // record.
  for (uint32_t line = 0; record != 0 && line < XBOX_INTERRUPT_LINES; ++line) {
    uint32_t expected = record;
    if (!__atomic_compare_exchange_n(&s_lines.connected[line], &expected, 0u, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
      continue;
    was = 1;
    // One when this thread is inside that line's routine. Its own call can't finish before this
    // function returns, so waiting for a count of 0 would never end.
    const int32_t own = (t_in_isr >> line) & 1;
    if (__atomic_load_n(&s_lines.running[line], __ATOMIC_SEQ_CST) <= own) continue;
    // Entered only when another call is really running. The begin and end calls must stay paired
    // around the wait.
    vcpu_block_begin();
    while (__atomic_load_n(&s_lines.running[line], __ATOMIC_SEQ_CST) > own) Sleep(1);
    vcpu_block_end();
  }
  xbox_log(3, "HAL", "KeDisconnectInterrupt: interrupt=0x%08X was_connected=%u", record, was);
  g_regs.eax = was;
}

void xbox_bridge_KeSynchronizeExecution(void) {
  const uint32_t routine = xbox_arg(1), context = xbox_arg(2);
  recomp_func_t fn = xbox_resolve_routine(routine);
  if (!fn) {
    vxm_log("  [KERNEL] KeSynchronizeExecution: routine 0x%08X not in dispatch\n", routine);
    g_regs.eax = 0;
    return;
  }
  // The routine runs on the calling thread with the context as its single argument, and its eax
  // becomes the result.
  g_regs.eax = xbox_call_guest_routine(fn, &context, 1);
}
