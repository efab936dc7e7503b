#include "tests/title/title.h"

void title_prepare(uint32_t dev_pointer, uint32_t spin_passes) {
  guest_write32(TITLE_FPTRS + 0, 0x00011040);
  guest_write32(TITLE_FPTRS + 4, 0);
  guest_write32(TITLE_JUMP_TABLE + 0, 0x00011090);
  guest_write32(TITLE_JUMP_TABLE + 4, 0x00011098);
  guest_write32(TITLE_JUMP_TABLE + 8, 0x000110A0);
  guest_write32(TITLE_JUMP_TABLE + 12, 0x000110C0);  // another function: leaves by indirect jump
  guest_write32(TITLE_IMPORTS, 0xFE000004);          // kernel import slot 1
  guest_write32(TITLE_DEV_POINTER, dev_pointer);
  guest_write32(TITLE_SPIN_WORD, spin_passes);
  guest_write32(TITLE_REPLACED_ORIGINAL, 0);
  for (uint32_t i = 0; i < 10; ++i) guest_write32(TITLE_RESULTS + 4 * i, 0);
}

TitleRun title_run() {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = TITLE_STACK_TOP;
  TitleRun run{};
  run.eax = recomp_call_guest_fn(xbe_entry_point, nullptr, 0, 0);
  run.esp_after = g_regs.esp;
  for (uint32_t i = 0; i < 10; ++i) run.results[i] = guest_read32(TITLE_RESULTS + 4 * i);
  return run;
}
