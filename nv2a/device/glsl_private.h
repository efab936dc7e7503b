// Registers and small helpers the shader-state, uniform and generator files
// share. nv2a/device only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/pgraph_regs.h"

namespace nv2a_glsl {

using namespace pgraph_regs;

// Further PGRAPH registers (byte offsets) the shader state and uniforms read.
constexpr uint32_t XF_MODE = 0x0FB4;      // light kinds, fog generation, skinning, mode
constexpr uint32_t XF_LIGHTING = 0x0FB8;  // lighting switches, material sources, start slot
constexpr uint32_t XF_TEXGEN_23 = 0x0FBC;
constexpr uint32_t XF_TEXGEN_01 = 0x0FC0;
constexpr uint32_t BUMP_MAT = 0x181C;  // four runs 12 bytes apart, + 4 (stage - 1)
constexpr uint32_t BUMP_OFFSET = 0x184C;
constexpr uint32_t BUMP_SCALE = 0x1858;
constexpr uint32_t FOG_PARAM0 = 0x1984, FOG_PARAM1 = 0x1988;
constexpr uint32_t SHADOW_COMPARE = 0x1994;
constexpr uint32_t SHADOW_FUNC = 0x19A4;
constexpr uint32_t FINAL_CONST0 = 0x19AC, FINAL_CONST1 = 0x19B0;

enum : uint32_t {
  PRIM_POINTS = 1,
  PRIM_LINES = 2,
  PRIM_LINE_LOOP = 3,
  PRIM_LINE_STRIP = 4,
  PRIM_TRIANGLES = 5,
  PRIM_TRIANGLE_STRIP = 6,
  PRIM_TRIANGLE_FAN = 7,
  PRIM_QUADS = 8,
  PRIM_QUAD_STRIP = 9,
  PRIM_POLYGON = 10,
};

// The state and the register file hold eight stages, whatever the count says.
inline unsigned combiner_stage_count(uint32_t combiner_control) {
  return std::min<uint32_t>(combiner_control & 0xFF, PGRAPH_COMBINER_STAGES);
}

inline float as_float(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

inline uint32_t surface_scale(const NV2APgraphState* pg) {
  return std::max<uint32_t>(pg->kelvin.surface_scale_factor, 1);
}

}  // namespace nv2a_glsl
