// The title's fiber runtime in translated form. The switch and the deletion
// are replacements bound by name to the title's addresses; translated code
// reaches the switch only through the lookup chain (a call of the constant
// replaced address), as it reaches the game's.
#include "tests/title/title_fibers.h"

#include <xmmintrin.h>

#include "app/fiber.h"
#include "runtime/recomp_ops.h"

namespace {

const VxmFiberGuest kTitleFibers = {
    TITLE_FIBER_TLS_INDEX,
    sub_00011480,
    TITLE_FIBER_RELEASE_PTR,
    TITLE_FIBER_RELEASE_RET,
};

// Host floating-point modes that differ per key: MXCSR rounding control and
// the x87 rounding control.
uint32_t mxcsr_for(uint32_t key) { return 0x1F80u | ((key & 3u) << 13); }
uint16_t fpu_cw_for(uint32_t key) { return static_cast<uint16_t>(0x037Fu | ((key & 3u) << 10)); }

uint16_t fpu_cw() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void set_fpu_cw(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

}  // namespace

extern "C" {

void sub_00011400(void) { vxm_fiber_switch(&kTitleFibers); }

void sub_00011440(void) {
  RECOMP_ENTRY(TITLE_FIBER_DELETE);
  vxm_fiber_delete(&kTitleFibers);
}

// lea esi,[esp+8]                    ; the fiber record
// push [esi+8] / call [esi+4]        ; the body
// push [esi] / call 00011400h        ; back to the fiber that started it
// ret                                ; only if an ended fiber is switched to
void sub_00011480(void) {
  RECOMP_ENTRY(TITLE_FIBER_ENTRY);
  g_regs.esi = g_regs.esp + 8;
  recomp_push32(guest_read32(g_regs.esi + 8));
  recomp_icall(guest_read32(g_regs.esi + 4), 0x0001148A);
  recomp_push32(guest_read32(g_regs.esi));
  recomp_icall(TITLE_FIBER_SWITCH, 0x00011492);
  RECOMP_RET(0);
}

// mov eax,[esp+4] / mov [R],eax / mov eax,[esp+8] / mov [R+4],eax /
// inc dword [R+8] / ret 8
void sub_000114C0(void) {
  RECOMP_ENTRY(TITLE_FIBER_RELEASE);
  g_regs.eax = guest_read32(g_regs.esp + 4);
  guest_write32(TITLE_FIBER_RELEASED, g_regs.eax);
  g_regs.eax = guest_read32(g_regs.esp + 8);
  guest_write32(TITLE_FIBER_RELEASED + 4, g_regs.eax);
  guest_write32(TITLE_FIBER_RELEASED + 8, guest_read32(TITLE_FIBER_RELEASED + 8) + 1);
  RECOMP_RET(8);
}

// The ping-pong body (argument: the block). Each round sets ebx, esi,
// edi, the exception-list head and the host MXCSR and x87 control word to
// values of its own, switches to the peer, and counts the round as an error
// when any of them, or esp, differs on its return.
void sub_00011500(void) {
  RECOMP_ENTRY(TITLE_FIBER_BODY);
  const uint32_t saved_ebx = g_regs.ebx, saved_esi = g_regs.esi, saved_edi = g_regs.edi;
  const uint32_t blk = guest_read32(g_regs.esp + 4);
  const uint32_t key = guest_read32(blk + TITLE_PP_KEY);
  const uint32_t rounds = guest_read32(blk + TITLE_PP_ROUNDS);
  for (uint32_t r = 0; r < rounds; ++r) {
    g_regs.ebx = 0x10000000u * key + r;
    g_regs.esi = 0x20000000u * key + r;
    g_regs.edi = 0x30000000u * key + r;
    guest_write32(g_regs.fs_base, 0x40000000u * key + r);
    _mm_setcsr(mxcsr_for(key));
    set_fpu_cw(fpu_cw_for(key));
    const uint32_t esp = g_regs.esp;
    recomp_push32(guest_read32(blk + TITLE_PP_PEER));
    recomp_icall(TITLE_FIBER_SWITCH, 0x00011530);
    const bool same = g_regs.ebx == 0x10000000u * key + r && g_regs.esi == 0x20000000u * key + r &&
                      g_regs.edi == 0x30000000u * key + r &&
                      guest_read32(g_regs.fs_base) == 0x40000000u * key + r && g_regs.esp == esp &&
                      (_mm_getcsr() & ~0x3Fu) == mxcsr_for(key) && fpu_cw() == fpu_cw_for(key);
    if (!same) guest_write32(blk + TITLE_PP_ERRORS, guest_read32(blk + TITLE_PP_ERRORS) + 1);
    guest_write32(blk + TITLE_PP_DONE, r + 1);
  }
  _mm_setcsr(0x1F80);
  set_fpu_cw(0x037F);
  g_regs.ebx = saved_ebx;
  g_regs.esi = saved_esi;
  g_regs.edi = saved_edi;
  RECOMP_RET(4);
}

}  // extern "C"
