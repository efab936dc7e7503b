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

// The game's tables lie in one stretch of its data; one range check covers
// them all (each check is a call, and the refresh runs before every draw).
constexpr uint32_t TABLES_LO = TEXTURE_STATES, TABLES_HI = SIMPLE_METHODS + 92 * 4;
static_assert(RENDER_STATES > TABLES_LO && SIMPLE_VALUES > TABLES_LO && CONSTANT_SHADOW + 3072 < TABLES_HI);

// Which simple render states are 3D-class methods the mirror keeps. The
// methods are the library's constant table: rebuilt only when it differs.
struct SimpleMap {
  uint32_t methods[92] = {};
  uint16_t slot[92] = {};
  uint8_t index[92] = {};
  uint32_t n = 0;
  bool built = false;
};
SimpleMap s_simple;

void Simple(State& st) {
  const uint8_t* table = guest_ptr(SIMPLE_METHODS);
  SimpleMap& map = s_simple;
  if (!map.built || std::memcmp(map.methods, table, sizeof map.methods) != 0) {
    std::memcpy(map.methods, table, sizeof map.methods);
    map.n = 0;
    for (uint32_t i = 0; i < 92; ++i) {
      uint32_t m = map.methods[i];
      if ((m & 0x1F00) != 0x300 && (m & 0x1FFC) != 0x1D78) continue;
      map.slot[map.n] = uint16_t((m & 0x1FFC) / 4);
      map.index[map.n++] = uint8_t(i);
    }
    map.built = true;
  }
  for (uint32_t k = 0; k < map.n; ++k) st.method[map.slot[k]] = guest_read32(SIMPLE_VALUES + 4 * map.index[k]);
}

void Refresh(State& st) {
  if (xbox_guest_fits_inline(TABLES_LO, TABLES_HI - TABLES_LO)) {
    std::memcpy(st.render_state, guest_ptr(RENDER_STATES), sizeof st.render_state);
    Simple(st);
    for (uint32_t s = 0; s < 4; ++s) std::memcpy(st.texture_state[s], guest_ptr(TEXTURE_STATES + 128 * s), 22 * 4);
    CopyFromGuest(st.vs_constant, CONSTANT_SHADOW, sizeof st.vs_constant);
  }
  uint32_t device = xbox_guest_fits_inline(DEVICE_POINTER, 4) ? guest_read32(DEVICE_POINTER) : 0;
  if (device && xbox_guest_fits_inline(device + 0xC60, 0xF00 + 68 - 0xC60)) {
    for (int i = 0; i < 10; ++i) CopyFromGuest(st.transform[kMatrixSlots[i]], device + kMatrixOffsets[i], 64);
    std::memcpy(st.material, guest_ptr(device + 0xF00), sizeof st.material);
  }
}

// The fog values last logged.
struct FogLog {
  uint32_t last[5] = {};
};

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
  if (g_dispatch.d3d_backend) g_dispatch.d3d_backend->Draw(st, primitive, start, count, indices);
}

}  // namespace gpu
