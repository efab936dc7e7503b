// Faulty title code in translated form for the crash report and watchdog.
#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_diag.h"

extern "C" {

// push ebp / mov ebp,esp / push 5 / call sub_00011640 / mov esp,ebp / pop ebp / ret
void sub_00011600(void) {
  RECOMP_ENTRY(0x00011600);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_push32(5);
  recomp_call(sub_00011640, TITLE_WILD_RET_OUTER);
  g_regs.esp = ebp;
  ebp = recomp_pop32();
  g_regs.ebp = ebp;
  RECOMP_RET(0);
}

// mov eax,[esp+4] / mov [0BADF00Ch],eax / ret 4
void sub_00011640(void) {
  RECOMP_ENTRY(0x00011640);
  g_regs.eax = guest_read32(g_regs.esp + 4);
  guest_write32(TITLE_WILD_STORE_VA, g_regs.eax);
  RECOMP_RET(4);
}

// L: inc dword [TITLE_STUCK_WORD] / jmp L
void sub_00011680(void) {
  RECOMP_ENTRY(0x00011680);
  for (;;) {
    recomp_loop_pass(1, 0x00011680);
    guest_write32(TITLE_STUCK_WORD, guest_read32(TITLE_STUCK_WORD) + 1);
  }
}

}  // extern "C"
