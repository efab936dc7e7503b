// Guest exception unwinding: the RtlUnwind export runs, and removes from the
// chain headed at fs:[0], the handlers of the registrations that lie between
// the chain head and a target frame.
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "kernel/services_private.h"

namespace {

enum : uint32_t {
  RECORD_SIZE = 80,
  STATUS_UNWIND = 0xC0000027,
  FLAG_UNWINDING = 0x2,
  FLAG_EXIT_UNWIND = 0x4,
  MAX_STEPS = 64,
  CHAIN_END = 0xFFFFFFFF,
};

// The calling thread's stack: the boot stack, or the heap block a worker's
// stack was taken from (the registrations live above the current esp).
struct StackRange {
  uint32_t lo, hi;
};

StackRange stack_range(uint32_t esp) {
  if (esp >= XBOX_BOOT_STACK_LIMIT && esp <= XBOX_BOOT_ESP) return StackRange{XBOX_BOOT_STACK_LIMIT, XBOX_BOOT_ESP};
  const uint32_t above = xbox_HeapBlockSize(esp);
  return above ? StackRange{esp, esp + above} : StackRange{0, 0};
}

recomp_func_t resolve_handler(uint32_t va) {
  recomp_func_t fn = recomp_lookup(va);
  if (!fn) fn = recomp_lookup_manual(va);
  if (!fn && va >= XBOX_THUNK_VA && va < XBOX_THUNK_VA + 4 * XBOX_KERNEL_THUNKS) fn = recomp_lookup_kernel(va);
  return fn;
}

}  // namespace

void xbox_bridge_RtlUnwind(void) {
  const uint32_t target = xbox_arg(0);
  uint32_t record = xbox_arg(2);
  const uint32_t eax = g_regs.eax;
  const uint32_t entry_esp = g_regs.esp;
  const uint32_t head_va = g_regs.fs_base;
  if (!xbox_guest_fits(head_va, 4) || head_va == 0) return;
  const StackRange range = stack_range(entry_esp);
  if (record == 0 || !xbox_guest_fits(record, 8)) {
    g_regs.esp -= RECORD_SIZE;
    record = g_regs.esp;
    memset(guest_ptr(record), 0, RECORD_SIZE);
    guest_write32(record, STATUS_UNWIND);
  }
  guest_write32(record + 4, guest_read32(record + 4) | FLAG_UNWINDING | (target == 0 ? uint32_t(FLAG_EXIT_UNWIND) : 0u));

  uint32_t previous = 0;
  for (uint32_t step = 0; step < MAX_STEPS; ++step) {
    const uint32_t reg = guest_read32(head_va);
    if (reg == 0 || reg == CHAIN_END || reg == target || (reg & 3) || reg < range.lo || reg + 8 > range.hi ||
        reg <= previous)
      break;
    previous = reg;
    guest_write32(head_va, guest_read32(reg));
    const uint32_t handler = guest_read32(reg + 4);
    recomp_func_t fn = handler ? resolve_handler(handler) : nullptr;
    if (!fn) continue;
    // Restored whatever the handler pops, so a stdcall or kernel handler
    // cannot unbalance the walk.
    const uint32_t esp = g_regs.esp;
    const uint32_t args[4] = {record, reg, 0, 0};
    recomp_call_guest_fn(fn, args, 4, 0);
    g_regs.esp = esp;
  }
  if (target != 0 && target != CHAIN_END) guest_write32(head_va, target);
  g_regs.esp = entry_esp;
  g_regs.eax = eax;
}
