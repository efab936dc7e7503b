// Developer diagnostics of the draw path: the debug pixel-shader variants of
// VXM_D3D_PSDEBUG and the draw log of VXM_D3D_LOGDRAWS. None changes the
// picture except the debug variants.
#pragma once

#include <cstdint>
#include <string>

#include "d3d/front/d3d_front.h"

namespace gpu::vkb {

// What decides which debug variant a draw gets.
struct PsDebugDraw {
  bool bump0 = false;     // stage 0 is a bump map
  bool texture2 = false;  // stage 2 has a texture
  bool shadow0 = false;   // stage 0 is a shadow map
  bool sprite = false;    // a point-sprite draw
};
// The pixel text of the debug variant `word` for this draw: the normal text
// up to its entry point, then the variant's; the normal text itself when
// the variant does not apply to the draw.
std::string PsDebugText(const std::string& word, const std::string& normal, const PsDebugDraw& draw);

// VXM_D3D_LOGDRAWS, read at the first call: true while logged draws remain
// (each true takes one).
bool TakeDrawLog();
// The draw log's lines of one draw.
struct DrawLogIn {
  uint32_t primitive = 0, count = 0;
  bool pre = false, prog = false;
  uint32_t target_w = 0, target_h = 0;      // the colour target's image
  int32_t scissor[4] = {};                  // as recorded
};
std::string DrawLogText(const State& state, const Assembled& a, const DrawLogIn& in);

// VXM_D3D_STAMP_CHECK (a non-zero integer, read once): textures that the
// dirty stamp calls unchanged are hashed anyway.
bool StampCheckOn();
// One such check: a line when the content changed unseen; the hash to use.
uint64_t StampCheck(uint64_t kept, uint64_t fresh, uint32_t address, uint32_t width, uint32_t height,
                    uint32_t format, uint64_t bytes);
struct StampCounts {
  uint64_t checks = 0, changed = 0;
};
StampCounts StampChecked();

}  // namespace gpu::vkb
