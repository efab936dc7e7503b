// The kernel services translated code calls, for programs that do not link
// the kernel library (the runtime's own tests): the import trampoline records
// the slot and returns to the guest caller with eax = slot, popping only the
// return address; ports, time-stamp counter and spin pause record their calls.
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

void recomp_spin_pause(uint32_t loop_va) { standin_record("recomp_spin_pause", loop_va); }

uint32_t xbox_PortIn(uint16_t port, int size) {
  standin_record("xbox_PortIn", port, static_cast<uint64_t>(size));
  return 0xFFFFFFFFu;
}

void xbox_PortOut(uint16_t port, uint32_t value, int size) {
  standin_record("xbox_PortOut", port, (static_cast<uint64_t>(size) << 32) | value);
}

uint64_t xbox_ReadTimeStampCounter(void) {
  static uint64_t counter = 0;
  return counter += 1000;
}
