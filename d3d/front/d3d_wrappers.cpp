// One wrapper per intercepted function under the function's translated name,
// so every direct and indirect guest call reaches it; the kept translations
// are named d3d_orig_ plus the same digits.
#include "d3d/front/d3d_front.h"
#include "d3d/front/hle_private.h"

extern "C" {

#define X(row, addr, name, bytes, r1, r2, r3) \
  void d3d_orig_##addr(void);                 \
  void sub_##addr(void) { gpu::d3d_wrap<row>(d3d_orig_##addr); }
#include "d3d/front/d3d_rows.inc"
#undef X

// Starts a visibility test; the game's own code always runs.
void d3d_orig_001A0BB0(void);
void sub_001A0BB0(void) {
  d3d_visibility_hook();
  d3d_orig_001A0BB0();
}

}  // extern "C"
