// The library translations the front end's wrappers keep: each pops what the
// library's routine would (D3DDevice_SetGammaRamp its two arguments).
#include "d3d/front/d3d_front.h"
#include "runtime/recomp.h"

extern "C" {

#define X(row, addr, name, bytes, r1, r2, r3)                                        \
  void d3d_orig_##addr(void) {                                                      \
    g_regs.eax = 0;                                                                 \
    g_regs.esp += 4u + ((row) == 42 ? 8u : ((bytes) > 0 ? uint32_t(bytes) : 0u));   \
  }
#include "d3d/front/d3d_rows.inc"
#undef X

void d3d_orig_001A0BB0(void) { g_regs.esp += 4; }

}  // extern "C"
