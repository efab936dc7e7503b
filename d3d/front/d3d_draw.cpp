// Before every draw the mirror is refreshed from the game's own state tables,
// which the library updates without an intercepted call.
#include <cstring>

#include "d3d/front/hle_private.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace gpu {
namespace {

constexpr uint32_t RENDER_STATES = 0x003D8548;     // 74 deferred render states
constexpr uint32_t SIMPLE_METHODS = 0x003E9278;    // 92 chip methods
constexpr uint32_t SIMPLE_VALUES = 0x003D83D8;     // their values
constexpr uint32_t TEXTURE_STATES = 0x003D5D10;    // 4 stages of 128 bytes
constexpr uint32_t CONSTANT_SHADOW = 0x003D8678;   // 192 x 4 floats
constexpr uint32_t DEVICE_POINTER = 0x003D83C8;
constexpr uint32_t kMatrixOffsets[10] = {0xC60, 0xCA0, 0xCE0, 0xD20, 0xD60, 0xDA0, 0xDE0, 0xE20, 0xE60, 0xEA0};
constexpr uint32_t kMatrixSlots[10] = {2, 3, 16, 17, 18, 19, 256, 257, 258, 259};

void CopyIn(void* to, uint32_t va, uint32_t bytes) {
  if (xbox_guest_fits(va, bytes)) std::memcpy(to, guest_ptr(va), bytes);
}

struct FogLog {
  uint32_t last[5] = {};
};

void Refresh(State& st) {
  CopyIn(st.render_state, RENDER_STATES, sizeof st.render_state);
  if (xbox_guest_fits(SIMPLE_METHODS, 92 * 4) && xbox_guest_fits(SIMPLE_VALUES, 92 * 4)) {
    for (uint32_t i = 0; i < 92; ++i) {
      uint32_t m = guest_read32(SIMPLE_METHODS + 4 * i);
      if ((m & 0x1F00) == 0x300 || (m & 0x1FFC) == 0x1D78) st.method[(m & 0x1FFC) / 4] = guest_read32(SIMPLE_VALUES + 4 * i);
    }
  }
  for (uint32_t s = 0; s < 4; ++s) CopyIn(st.texture_state[s], TEXTURE_STATES + 128 * s, 22 * 4);
  CopyIn(st.vs_constant, CONSTANT_SHADOW, sizeof st.vs_constant);
  uint32_t device = xbox_guest_fits(DEVICE_POINTER, 4) ? guest_read32(DEVICE_POINTER) : 0;
  if (device && xbox_guest_fits(device + 0xC60, 0xF00 + 68 - 0xC60)) {
    for (int i = 0; i < 10; ++i) std::memcpy(st.transform[kMatrixSlots[i]], guest_ptr(device + kMatrixOffsets[i]), 64);
    std::memcpy(st.material, guest_ptr(device + 0xF00), sizeof st.material);
  }
}

void Switches(State& st) {
  static const bool no_light = vxm_env_set("VXM_D3D_NOLIGHT");
  static const bool no_fog = vxm_env_set("VXM_D3D_NOFOG");
  static const bool fog_log = vxm_env_set("VXM_D3D_FOGLOG");
  static FogLog fog;
  if (no_light) st.render_state[10] = 0;
  if (no_fog) st.render_state[0] = 0;
  if (!fog_log) return;
  const uint32_t now[5] = {st.render_state[0], st.render_state[1], st.render_state[2], st.render_state[3],
                           st.render_state[46]};
  if (std::memcmp(now, fog.last, sizeof now) == 0) return;
  std::memcpy(fog.last, now, sizeof now);
  float start, end, density;
  std::memcpy(&start, &st.render_state[2], 4);
  std::memcpy(&end, &st.render_state[3], 4);
  std::memcpy(&density, &st.render_state[4], 4);
  vxm_log("[D3D] fog table %u start %g end %g density %g color %08X range %u\n", st.render_state[1], double(start),
          double(end), double(density), st.render_state[46], st.render_state[5]);
}

}  // namespace

// The game's vertex programs read the viewport from c58 and c59.
void ViewportConstants(State& st) {
  const Viewport& v = st.viewport;
  float w = float(v.width), h = float(v.height);
  float c58[4] = {w * 0.5f, -(h * 0.5f), (v.max_z - v.min_z) * st.depth_scale, 0.0f};
  float c59[4] = {float(v.x) + w * 0.5f + st.screen_offset[0], float(v.y) + h * 0.5f + st.screen_offset[1],
                  v.min_z * st.depth_scale, 0.0f};
  std::memcpy(st.vs_constant[58], c58, sizeof c58);
  std::memcpy(st.vs_constant[59], c59, sizeof c59);
}

void d3d_hle_draw(uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices) {
  State& st = g_state;
  Refresh(st);
  Switches(st);
  ViewportConstants(st);
  if (g_dispatch.backend) g_dispatch.backend->Draw(st, primitive, start, count, indices);
}

}  // namespace gpu
