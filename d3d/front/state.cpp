// The device-state mirror's reset value, and the pixel-shader constants
// packed into the combiner factor methods.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "d3d/front/d3d_front.h"

namespace gpu {

// Byte ranges of the plain part are compared and copied as they stand, so no
// padding may hide between or after its fields.
static_assert(offsetof(StateFields, depth_scale) + sizeof(float) == sizeof(StateFields));
static_assert(std::is_trivially_copyable_v<StateFields>);

namespace {

enum : uint32_t {
  DEF_C0_MAPPING = 228 / 4,  // stage constant 0 of stage s in bits 4s..4s+3
  DEF_C1_MAPPING = 232 / 4,
  DEF_FINAL_CONSTANTS = 236 / 4,  // final factor 0 in bits 0-3, factor 1 in 4-7
  METHOD_FACTOR0 = 0x0A60 / 4,
  METHOD_FACTOR1 = 0x0A80 / 4,
  METHOD_FINAL_FACTOR0 = 0x1E20 / 4,
  METHOD_FINAL_FACTOR1 = 0x1E24 / 4,
  PIXEL_CONSTANTS = 8,
};

}  // namespace

void State::Reset() {
  memset(static_cast<StateFields*>(this), 0, sizeof(StateFields));
  vertex_shader.reset();
  pixel_shader.reset();
  viewport = {0, 0, 640, 480, 0.0f, 1.0f};
  depth_scale = 16777215.0f;
}

uint32_t PackColor(const float rgba[4]) {
  auto channel = [](float v) { return uint32_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return channel(rgba[3]) << 24 | channel(rgba[0]) << 16 | channel(rgba[1]) << 8 | channel(rgba[2]);
}

void ApplyPixelConstants(State& state, uint32_t first, uint32_t count) {
  if (!state.pixel_shader) return;
  const uint32_t* def = state.pixel_shader->def;
  const uint64_t end = std::min<uint64_t>(uint64_t(first) + count, PIXEL_CONSTANTS);
  auto apply = [&](uint32_t c, uint32_t method) {
    if (first <= c && c < end) state.method[method] = PackColor(state.ps_constant[c]);
  };
  for (uint32_t s = 0; s < 8; ++s) {
    apply((def[DEF_C0_MAPPING] >> (4 * s)) & 0xF, METHOD_FACTOR0 + s);
    apply((def[DEF_C1_MAPPING] >> (4 * s)) & 0xF, METHOD_FACTOR1 + s);
  }
  apply(def[DEF_FINAL_CONSTANTS] & 0xF, METHOD_FINAL_FACTOR0);
  apply((def[DEF_FINAL_CONSTANTS] >> 4) & 0xF, METHOD_FINAL_FACTOR1);
}

}  // namespace gpu
