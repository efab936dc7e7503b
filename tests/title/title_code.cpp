// The test title's "translated" code, hand-written in exactly the form the
// recompiler emits: sub_ functions over g_regs and guest memory, the entry
// hook, both ebp channels, direct and indirect calls, a jump table, a replaced
// function, an untranslated-target stub, kernel imports (calls with stack
// arguments and a data import) and a polling loop.
// The guest assembly each function stands for is in its comment.
#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_program.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_d3d_scenes_3d.h"
#include "tests/title/title_dsound.h"
#include "tests/title/title_fibers.h"
#include "tests/title/title_files.h"
#include "tests/title/title_game.h"
#include "tests/title/title_gpu.h"
#include "tests/title/title_kernel.h"

extern "C" {

// The Direct3D interception's wrappers under the library's translated names,
// in programs that link it (title_d3d); elsewhere their rows hold no function.
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void) __attribute__((weak));
#include "d3d/front/d3d_rows.inc"
#undef X
void sub_001A0BB0(void) __attribute__((weak));
void sub_003CAE80(void) __attribute__((weak));

void sub_00011000(void);
void sub_00011040(void);
void sub_00011080(void);
void sub_000110C0(void);
void sub_00011100(void);
void sub_00011140(void);
void sub_000111C0(void);
void sub_00011200(void);
void sub_00011240(void);
void sub_00011280(void);
void sub_000112C0(void);
void sub_00011300(void);
void sub_00011340(void);
void sub_00011380(void);
void xbe_entry_point(void);

// push ebp / mov ebp,esp / mov eax,[ebp+8] / add eax,[ebp+0Ch] / pop ebp / ret
void sub_00011000(void) {
  RECOMP_ENTRY(0x00011000);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = ebp;
  g_regs.seh_ebp = ebp;
  g_regs.eax = guest_read32(ebp + 8);
  g_regs.eax += guest_read32(ebp + 12);
  ebp = recomp_pop32();
  (void)ebp;
  RECOMP_RET(0);
}

// stdcall: mov eax,[esp+4] / imul eax,[esp+8] / ret 8
void sub_00011040(void) {
  RECOMP_ENTRY(0x00011040);
  g_regs.eax = guest_read32(g_regs.esp + 4);
  g_regs.eax = static_cast<uint32_t>(static_cast<int32_t>(g_regs.eax) *
                                     static_cast<int32_t>(guest_read32(g_regs.esp + 8)));
  RECOMP_RET(8);
}

//   mov eax,[esp+4] / cmp eax,3 / ja L_110A8 / jmp [TITLE_JUMP_TABLE+eax*4]
//   L_11090: mov eax,100 / ret      L_11098: mov eax,101 / ret
//   L_110A0: mov eax,102 / ret      L_110A8: or eax,-1 / ret
void sub_00011080(void) {
  RECOMP_ENTRY(0x00011080);
  uint32_t ebp = g_regs.seh_ebp;
  g_regs.eax = guest_read32(g_regs.esp + 4);
  if (g_regs.eax > 3u) goto L_110A8;
  {
    uint32_t t = guest_read32(TITLE_JUMP_TABLE + g_regs.eax * 4);
    switch (t) {
      case 0x00011090: goto L_11090;
      case 0x00011098: goto L_11098;
      case 0x000110A0: goto L_110A0;
      case 0x000110A8: goto L_110A8;
      default: return recomp_ijump(t, ebp);
    }
  }
L_11090:
  g_regs.eax = 100;
  RECOMP_RET(0);
L_11098:
  g_regs.eax = 101;
  RECOMP_RET(0);
L_110A0:
  g_regs.eax = 102;
  RECOMP_RET(0);
L_110A8:
  g_regs.eax = 0xFFFFFFFFu;
  RECOMP_RET(0);
}

// mov eax,7 / ret
void sub_000110C0(void) {
  RECOMP_ENTRY(0x000110C0);
  g_regs.eax = 7;
  RECOMP_RET(0);
}

// Frame helper that returns with EBP set for its caller:
// lea ebp,[esp+4] / ret
void sub_00011100(void) {
  RECOMP_ENTRY(0x00011100);
  uint32_t ebp = g_regs.seh_ebp;
  ebp = g_regs.esp + 4;
  g_regs.ebp = ebp;
  g_regs.seh_ebp = ebp;
  RECOMP_RET(0);
}

// push ebp / call sub_00011100 / mov eax,[ebp+8] / mov [TITLE_FRAME_SEEN],ebp / pop ebp / ret
void sub_00011140(void) {
  RECOMP_ENTRY(0x00011140);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  recomp_call(sub_00011100, 0x00011146);
  ebp = g_regs.seh_ebp;
  g_regs.eax = guest_read32(ebp + 8);
  guest_write32(TITLE_FRAME_SEEN, ebp);
  ebp = recomp_pop32();
  (void)ebp;
  RECOMP_RET(0);
}

// push ebp / mov ebp,esp / push 1234h / jmp sub_00011200
void sub_000111C0(void) {
  RECOMP_ENTRY(0x000111C0);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = ebp;
  g_regs.seh_ebp = ebp;
  recomp_push32(0x1234);
  g_regs.seh_ebp = ebp;
  return sub_00011200();
}

// mov eax,[ebp-4] / mov esp,ebp / pop ebp / ret
void sub_00011200(void) {
  RECOMP_ENTRY(0x00011200);
  uint32_t ebp = g_regs.seh_ebp;
  g_regs.eax = guest_read32(ebp - 4);
  g_regs.esp = ebp;
  ebp = recomp_pop32();
  (void)ebp;
  RECOMP_RET(0);
}

}  // extern "C"

// The generated body of the replaced function, kept under a file-local name:
// mov eax,1 / ret
static void gen_00011240(void) {
  RECOMP_ENTRY(0x00011240);
  g_regs.eax = 1;
  RECOMP_RET(0);
}

extern "C" {

// Hand-written replacement of guest 0x00011240: answers 42, and keeps the
// generated body reachable for a caller that wants the original.
void sub_00011240(void) {
  if (guest_read32(TITLE_REPLACED_ORIGINAL) != 0) return gen_00011240();
  g_regs.eax = 42;
  g_regs.esp += 4;
}

// Device-register function: mov ecx,[TITLE_DEV_POINTER] / mov eax,[ecx] /
// mov [ecx+4],eax / ret (checked form for the accesses through ecx).
void sub_00011280(void) {
  RECOMP_ENTRY(0x00011280);
  g_regs.ecx = guest_read32(TITLE_DEV_POINTER);
  g_regs.eax = recomp_dev_read32(g_regs.ecx);
  recomp_dev_write32(g_regs.ecx + 4, g_regs.eax);
  RECOMP_RET(0);
}

// Polling loop (instrumented, counter 0):
// L: mov eax,[TITLE_SPIN_WORD] / test eax,eax / jz done / dec eax /
//    mov [TITLE_SPIN_WORD],eax / jmp L
// done: ret
void sub_000112C0(void) {
  RECOMP_ENTRY(0x000112C0);
  for (;;) {
    recomp_loop_pass(0, 0x000112C0);
    g_regs.eax = guest_read32(TITLE_SPIN_WORD);
    if (g_regs.eax == 0) break;
    g_regs.eax -= 1;
    guest_write32(TITLE_SPIN_WORD, g_regs.eax);
  }
  RECOMP_RET(0);
}

// Kernel import (KeResetEvent: the event's previous state):
// push ebp / mov ebp,esp / push TITLE_EVENT / call [TITLE_IMPORTS] /
// mov esp,ebp / pop ebp / ret
void sub_00011300(void) {
  RECOMP_ENTRY(0x00011300);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_push32(TITLE_EVENT);
  recomp_icall(guest_read32(TITLE_IMPORTS), 0x0001130C);
  g_regs.esp = ebp;
  ebp = recomp_pop32();
  g_regs.ebp = ebp;
  RECOMP_RET(0);
}

// Kernel calls with stack arguments and a data import:
// push ebp / mov ebp,esp
// push 0 / push 0 / push TITLE_EVENT / call [TITLE_IMPORTS+4] / mov [K+0],eax      (KeSetEvent)
// push TITLE_ZERO_TIMEOUT / push 0 / push 0 / push 0 / push TITLE_EVENT /
//   call [TITLE_IMPORTS+8] / mov [K+4],eax                                         (KeWaitForSingleObject)
// mov ecx,[TITLE_IMPORTS+0Ch] / movzx eax,word [ecx+4] / mov [K+8],eax            (kernel version, build)
// mov eax,esp / sub eax,ebp / mov [K+0Ch],eax                                     (what the callees left)
// mov esp,ebp / pop ebp / ret
void sub_00011380(void) {
  RECOMP_ENTRY(0x00011380);
  const uint32_t k = TITLE_KERNEL_RESULTS;
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(TITLE_EVENT);
  recomp_icall(guest_read32(TITLE_IMPORTS + 4), 0x00011394);
  guest_write32(k + 0, g_regs.eax);
  recomp_push32(TITLE_ZERO_TIMEOUT);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(TITLE_EVENT);
  recomp_icall(guest_read32(TITLE_IMPORTS + 8), 0x000113AE);
  guest_write32(k + 4, g_regs.eax);
  g_regs.ecx = guest_read32(TITLE_IMPORTS + 12);
  g_regs.eax = guest_read16(g_regs.ecx + 4);
  guest_write32(k + 8, g_regs.eax);
  g_regs.eax = g_regs.esp - ebp;
  guest_write32(k + 12, g_regs.eax);
  g_regs.esp = ebp;
  ebp = recomp_pop32();
  g_regs.ebp = ebp;
  RECOMP_RET(0);
}

// Function whose guest body is empty: only the entry hook and a host return.
void sub_00011340(void) { RECOMP_ENTRY(0x00011340); }

// A call target that has no translation.
RECOMP_STUB(sub_00011F00)

// push ebp / mov ebp,esp
// push 4 / push 3 / call sub_00011000 / add esp,8 / mov [R+0],eax
// push 6 / push 7 / call [TITLE_FPTRS] / mov [R+4],eax
// push 2 / call sub_00011080 / add esp,4 / mov [R+8],eax
// push 3 / call sub_00011080 / add esp,4 / mov [R+0Ch],eax
// push 9 / call sub_00011140 / add esp,4 / mov [R+10h],eax
// call sub_000111C0 / mov [R+14h],eax
// call 00011240h (replaced) / mov [R+18h],eax
// call 00011F00h (untranslated)
// call sub_00011300 / mov [R+1Ch],eax
// call sub_00011380
// call sub_00011280 / mov [R+20h],eax
// call [TITLE_FPTRS+4] / mov [R+24h],eax
// call sub_000112C0
// call sub_00011E00
// xor eax,eax / mov ecx,8 / L: add eax,[R+ecx*4-4] / loop L
// pop ebp / ret
void xbe_entry_point(void) {
  RECOMP_ENTRY(TITLE_ENTRY);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = ebp;
  g_regs.seh_ebp = ebp;
  const uint32_t r = TITLE_RESULTS;

  recomp_push32(4);
  recomp_push32(3);
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011000, 0x00011810);
  g_regs.esp += 8;
  guest_write32(r + 0x00, g_regs.eax);

  recomp_push32(6);
  recomp_push32(7);
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_icall(guest_read32(TITLE_FPTRS), 0x00011820);
  guest_write32(r + 0x04, g_regs.eax);

  recomp_push32(2);
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011080, 0x00011830);
  g_regs.esp += 4;
  guest_write32(r + 0x08, g_regs.eax);

  recomp_push32(3);
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011080, 0x00011840);
  g_regs.esp += 4;
  guest_write32(r + 0x0C, g_regs.eax);

  recomp_push32(9);
  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011140, 0x00011850);
  g_regs.esp += 4;
  guest_write32(r + 0x10, g_regs.eax);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_000111C0, 0x00011860);
  guest_write32(r + 0x14, g_regs.eax);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_icall(0x00011240, 0x00011870);
  guest_write32(r + 0x18, g_regs.eax);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011F00, 0x00011880);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011300, 0x00011890);
  guest_write32(r + 0x1C, g_regs.eax);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011380, 0x00011895);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011280, 0x000118A0);
  guest_write32(r + 0x20, g_regs.eax);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_icall(guest_read32(TITLE_FPTRS + 4), 0x000118B0);
  guest_write32(r + 0x24, g_regs.eax);

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_000112C0, 0x000118C0);

  // The DirectSound scenario, in programs that link it (title_dsound).
  if (recomp_func_t sound = sub_0037D000) {
    g_regs.ebp = g_regs.seh_ebp = ebp;
    recomp_call(sound, 0x000118C3);
  }

  // The Direct3D scenario, in programs that link it (title_d3d).
  if (recomp_func_t scene = sub_003D2800) {
    g_regs.ebp = g_regs.seh_ebp = ebp;
    recomp_call(scene, 0x000118C4);
  }

  // The Direct3D scenes, in programs that link them (title_d3d).
  if (recomp_func_t scenes = sub_003D2C00) {
    g_regs.ebp = g_regs.seh_ebp = ebp;
    recomp_call(scenes, 0x000118C4);
  }
  if (recomp_func_t scenes = sub_003D3000) {
    g_regs.ebp = g_regs.seh_ebp = ebp;
    recomp_call(scenes, 0x000118C4);
  }
  // The Direct3D program, in programs that link it (title_d3d).
  if (recomp_func_t program = sub_003D3400) {
    g_regs.ebp = g_regs.seh_ebp = ebp;
    recomp_call(program, 0x000118C4);
  }

  // The game layers' scenario, in the game program (title_game).
  if (recomp_func_t game = sub_001DB000) {
    g_regs.ebp = g_regs.seh_ebp = ebp;
    recomp_call(game, 0x000118C4);
  }

  g_regs.ebp = g_regs.seh_ebp = ebp;
  recomp_call(sub_00011E00, 0x000118C5);

  g_regs.eax = 0;
  g_regs.ecx = 8;
  do {
    g_regs.eax += guest_read32(r + g_regs.ecx * 4 - 4);
  } while (--g_regs.ecx != 0);

  ebp = recomp_pop32();
  (void)ebp;
  RECOMP_RET(0);
}

// The dispatch table: sorted, one row per translated entry, the replacement
// in the row of the address it replaces, no rows for stubs.
const DispatchEntry recomp_dispatch_table[] = {
    {0x00011000, sub_00011000}, {0x00011040, sub_00011040}, {0x00011080, sub_00011080},
    {0x000110C0, sub_000110C0}, {0x00011100, sub_00011100}, {0x00011140, sub_00011140},
    {0x000111C0, sub_000111C0}, {0x00011200, sub_00011200}, {0x00011240, sub_00011240},
    {0x00011280, sub_00011280}, {0x000112C0, sub_000112C0}, {0x00011300, sub_00011300},
    {0x00011340, sub_00011340}, {0x00011380, sub_00011380}, {0x00011400, sub_00011400}, {0x00011440, sub_00011440},
    {0x00011480, sub_00011480}, {0x000114C0, sub_000114C0}, {0x00011500, sub_00011500},
    {TITLE_ENTRY, xbe_entry_point},
    {TK_MAIN, sub_00011A00}, {TK_SYSTEM, sub_00011C40}, {TK_WORKER, sub_00011C80}, {TK_DPC, sub_00011CC0},
    {TK_ISR, sub_00011D00}, {TK_ENTRY, sub_00011DC0},
    {0x00011E00, sub_00011E00}, {0x00011E40, sub_00011E40}, {0x00011E80, sub_00011E80}, {0x00011EC0, sub_00011EC0},
    {0x00011F40, sub_00011F40}, {0x00011F80, sub_00011F80}, {0x00011FC0, sub_00011FC0},
    {TITLE_GPU_MAIN, sub_00012000}, {TITLE_GPU_ISR, sub_00012400}, {0x00012480, sub_00012480},
    {0x000124C0, sub_000124C0}, {0x00012500, sub_00012500}, {0x00012580, sub_00012580},
    {TITLE_GPU_PICTURE, sub_00012600}, {TITLE_GPU_WAIT_GET, sub_00012700}, {TITLE_GPU_SCENE_MAIN, sub_00012800},
    {0x00012A00, sub_00012A00}, {0x00012B00, sub_00012B00}, {0x00012C00, sub_00012C00},
    // The interception's wrappers (no function where it is not linked).
    // The game's routines the quick menu calls (only in the game program).
    {0x00166BD0, sub_00166BD0},
    {0x001A0BB0, sub_001A0BB0},
    // The game part: the scenario, the game layers' area routine and the
    // picture routines it calls (no function where they are not linked).
    {TITLE_GAME_SCENARIO, sub_001DB000}, {0x001DB1C0, sub_001DB1C0}, {TITLE_GAME_QUICK_FRAMES, sub_001DB400},
    {0x001E3400, sub_001E3400}, {0x00317C50, sub_00317C50},
    {0x0031E630, sub_0031E630}, {0x0031E790, sub_0031E790},
    {0x003C5260, sub_003C5260}, {0x003C52A0, sub_003C52A0}, {0x003C52E0, sub_003C52E0},
    {0x003C5340, sub_003C5340}, {0x003C53C0, sub_003C53C0}, {0x003C5410, sub_003C5410}, {0x003C5460, sub_003C5460},
    {0x003C5500, sub_003C5500}, {0x003C55B0, sub_003C55B0}, {0x003C5630, sub_003C5630}, {0x003C56A0, sub_003C56A0},
    {0x003C5710, sub_003C5710}, {0x003C57A0, sub_003C57A0}, {0x003C57E0, sub_003C57E0}, {0x003C5850, sub_003C5850},
    {0x003C58C0, sub_003C58C0}, {0x003C58E0, sub_003C58E0}, {0x003C5900, sub_003C5900}, {0x003C5920, sub_003C5920},
    {0x003C59D0, sub_003C59D0}, {0x003C5A00, sub_003C5A00}, {0x003C5A30, sub_003C5A30}, {0x003C5A70, sub_003C5A70},
    {0x003C5A90, sub_003C5A90}, {0x003C5AB0, sub_003C5AB0}, {0x003C5B10, sub_003C5B10}, {0x003C5B60, sub_003C5B60},
    {0x003C5B80, sub_003C5B80}, {0x003C5BE0, sub_003C5BE0}, {0x003C5C30, sub_003C5C30}, {0x003C5C60, sub_003C5C60},
    {0x003C5C90, sub_003C5C90}, {0x003C5DA0, sub_003C5DA0}, {0x003C5E10, sub_003C5E10}, {0x003C5E60, sub_003C5E60},
    {0x003C5EA0, sub_003C5EA0}, {0x003C5FD0, sub_003C5FD0}, {0x003C63B0, sub_003C63B0}, {0x003C6490, sub_003C6490},
    {0x003C67B0, sub_003C67B0}, {0x003C69D0, sub_003C69D0}, {0x003C6A80, sub_003C6A80}, {0x003C6D90, sub_003C6D90},
    {0x003C6E10, sub_003C6E10}, {0x003C7160, sub_003C7160}, {0x003C7270, sub_003C7270}, {0x003C7490, sub_003C7490},
    {0x003C7850, sub_003C7850}, {0x003C79A0, sub_003C79A0}, {0x003C7B50, sub_003C7B50}, {0x003C7C50, sub_003C7C50},
    {0x003C7CB0, sub_003C7CB0}, {0x003C7CE0, sub_003C7CE0}, {0x003C7DB0, sub_003C7DB0}, {0x003C8120, sub_003C8120},
    {0x003C82B0, sub_003C82B0}, {0x003C82F0, sub_003C82F0}, {0x003C8710, sub_003C8710}, {0x003C88A0, sub_003C88A0},
    {0x003C8930, sub_003C8930}, {0x003C89F0, sub_003C89F0}, {0x003C8DC0, sub_003C8DC0}, {0x003C9030, sub_003C9030},
    {0x003C91A0, sub_003C91A0}, {0x003C9200, sub_003C9200}, {0x003C92B0, sub_003C92B0}, {0x003C9300, sub_003C9300},
    {0x003C9510, sub_003C9510}, {0x003C97E0, sub_003C97E0}, {0x003C98C0, sub_003C98C0}, {0x003C9A70, sub_003C9A70},
    {0x003C9B40, sub_003C9B40}, {0x003C9E20, sub_003C9E20}, {0x003C9EC0, sub_003C9EC0}, {0x003C9FD0, sub_003C9FD0},
    {0x003CA010, sub_003CA010}, {0x003CA060, sub_003CA060}, {0x003CA270, sub_003CA270}, {0x003CA720, sub_003CA720},
    {0x003CAA10, sub_003CAA10}, {0x003CAB80, sub_003CAB80}, {0x003CACC0, sub_003CACC0}, {0x003CACD0, sub_003CACD0},
    {0x003CADF0, sub_003CADF0}, {0x003CAE80, sub_003CAE80}, {0x003CAFC0, sub_003CAFC0}, {0x003CC160, sub_003CC160},
    {0x003CC310, sub_003CC310}, {0x003CDE80, sub_003CDE80}, {0x003CE090, sub_003CE090}, {0x003CEA10, sub_003CEA10},
    {0x003CEEF5, sub_003CEEF5}, {0x003D04D9, sub_003D04D9}, {0x003D1EF0, sub_003D1EF0}, {0x003D20A0, sub_003D20A0},
    // The Direct3D program: its frame thread and its scenes' routines (no
    // function where they are not linked).
    {TD3P_THREAD, sub_003D3480}, {0x003D3500, sub_003D3500}, {0x003D3580, sub_003D3580}, {0x003D3600, sub_003D3600},
    {0x003D3680, sub_003D3680}, {0x003D3700, sub_003D3700}, {0x003D3780, sub_003D3780}, {0x003D3800, sub_003D3800},
    {0x003D3880, sub_003D3880}, {TD3P_SOUND_CODE, sub_003D3900},
};
const uint32_t recomp_dispatch_count = sizeof(recomp_dispatch_table) / sizeof(recomp_dispatch_table[0]);

}  // extern "C"
