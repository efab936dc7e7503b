// Kernel import calls for programs that do not link the kernel library (the
// runtime's own tests): the trampoline records the slot and returns to the
// guest caller with eax = slot, popping only the return address.
#include "tests/standins/standins.h"

namespace {

thread_local uint32_t t_slot;

void trampoline() {
  standin_record("kernel_call", t_slot);
  g_regs.eax = t_slot;
  g_regs.esp += 4;
}

}  // namespace

recomp_func_t recomp_lookup_kernel(uint32_t va) {
  if (va < 0xFE000000u || va > 0xFE0005E7u) return nullptr;
  t_slot = (va - 0xFE000000u) / 4;
  return trampoline;
}
