// Kernel replacement: ports, time-stamp counter, spin pause.
#include "tests/standins/standins.h"

// Records spin pauses and port accesses, and replaces the processor's time-stamp counter with one
// that steps by 1000 on each read.
void recomp_spin_pause(uint32_t loop_va) { standin_record("recomp_spin_pause", loop_va); }

uint32_t xbox_PortIn(uint16_t port, int size) {
  standin_record("xbox_PortIn", port, static_cast<uint64_t>(size));
  return 0xFFFFFFFFu;
}

void xbox_PortOut(uint16_t port, uint32_t value, int size) {
  // The size goes in the upper half: a 2-byte write of 0x1234 records 0x0000000200001234.
  standin_record("xbox_PortOut", port, (static_cast<uint64_t>(size) << 32) | value);
}

uint64_t xbox_ReadTimeStampCounter(void) {
  static uint64_t counter = 0;
  return counter += 1000;
}
