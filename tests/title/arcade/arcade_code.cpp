// The arcade test title's code in translated form, with its own dispatch
// table: the entry point prints the launch path and the launch data of the
// page the kernel installed, or that there was none.
#include "runtime/recomp_ops.h"
#include "tests/title/arcade/arcade.h"

namespace {
enum : uint32_t {
  A_NO_PAGE = ARCADE_DATA,         // counted string "arcade: no launch data page"
  A_PAGE = ARCADE_DATA + 0x08,     // counted string "arcade: launch data page:"
  A_SHOW = ARCADE_DATA + 0x10,     // counted string over page text
};
}  // namespace

extern "C" {

void sub_00011040(void);
void xbe_entry_point(void);

// Prints the text at [esp+4] (at most 0x80 bytes) through the debug service;
// ret 4.
void sub_00011040(void) {
  RECOMP_ENTRY(0x00011040);
  g_regs.edx = guest_read32(g_regs.esp + 4);
  g_regs.eax = 0;
  while (guest_read8(g_regs.edx + g_regs.eax) != 0 && ++g_regs.eax < 0x80u) {
  }
  guest_write16(A_SHOW, static_cast<uint16_t>(g_regs.eax));
  guest_write16(A_SHOW + 2, static_cast<uint16_t>(g_regs.eax));
  guest_write32(A_SHOW + 4, g_regs.edx);
  if (g_regs.eax != 0) {
    g_regs.eax = 1;
    g_regs.ecx = A_SHOW;
    recomp_debug_int2d();
  }
  RECOMP_RET(4);
}

// mov eax,[ARCADE_IMPORTS] / mov esi,[eax] / test esi,esi / jnz page
// mov eax,1 / mov ecx,A_NO_PAGE / int 2Dh / ret
// page: mov eax,1 / mov ecx,A_PAGE / int 2Dh / lea eax,[esi+8] / push eax / call sub_00011040 /
// lea eax,[esi+400h] / push eax / call sub_00011040 / ret
void xbe_entry_point(void) {
  RECOMP_ENTRY(ARCADE_ENTRY);
  g_regs.eax = guest_read32(ARCADE_IMPORTS);
  g_regs.esi = guest_read32(g_regs.eax);
  g_regs.eax = 1;
  if (g_regs.esi == 0) {
    g_regs.ecx = A_NO_PAGE;
    recomp_debug_int2d();
    RECOMP_RET(0);
  }
  g_regs.ecx = A_PAGE;
  recomp_debug_int2d();
  recomp_push32(g_regs.esi + 8);
  recomp_call(sub_00011040, 0x00011020);
  recomp_push32(g_regs.esi + 0x400);
  recomp_call(sub_00011040, 0x00011028);
  RECOMP_RET(0);
}

const DispatchEntry recomp_dispatch_table[] = {
    {ARCADE_ENTRY, xbe_entry_point},
    {0x00011040, sub_00011040},
};
const uint32_t recomp_dispatch_count = sizeof(recomp_dispatch_table) / sizeof(recomp_dispatch_table[0]);

}  // extern "C"
