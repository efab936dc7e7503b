// Registers and small helpers the shader-state, uniform and generator files
// share. nv2a/device only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_private.h"

namespace nv2a_glsl {

// PGRAPH registers (byte offsets) the shader state and uniforms read.
constexpr uint32_t XF_MODE = 0x0FB4;      // light kinds, fog generation, skinning, mode
constexpr uint32_t XF_LIGHTING = 0x0FB8;  // lighting switches, material sources, start slot
constexpr uint32_t XF_TEXGEN_23 = 0x0FBC;
constexpr uint32_t XF_TEXGEN_01 = 0x0FC0;
constexpr uint32_t BLEND = 0x1804;
constexpr uint32_t BUMP_MAT = 0x181C;  // four runs 12 bytes apart, + 4 (stage - 1)
constexpr uint32_t BUMP_OFFSET = 0x184C;
constexpr uint32_t BUMP_SCALE = 0x1858;
constexpr uint32_t COLOR_KEY = 0x1870;
constexpr uint32_t COMBINE_FACTOR0 = 0x1880, COMBINE_FACTOR1 = 0x18A0;
constexpr uint32_t COMBINE_ALPHA_I = 0x18C0, COMBINE_ALPHA_O = 0x18E0;
constexpr uint32_t COMBINE_COLOR_I = 0x1900, COMBINE_COLOR_O = 0x1920;
constexpr uint32_t COMBINE_CTL = 0x1940;
constexpr uint32_t FINAL_COMBINER0 = 0x1944, FINAL_COMBINER1 = 0x1948;
constexpr uint32_t CONTROL_0 = 0x194C;
constexpr uint32_t CONTROL_3 = 0x1958;
constexpr uint32_t FOG_COLOR = 0x1980;
constexpr uint32_t FOG_PARAM0 = 0x1984, FOG_PARAM1 = 0x1988;
constexpr uint32_t POINT_SIZE = 0x198C;
constexpr uint32_t SETUP_RASTER = 0x1990;
constexpr uint32_t SHADOW_COMPARE = 0x1994;
constexpr uint32_t SHADER_CTL = 0x1998;
constexpr uint32_t SHADER_PROG = 0x199C;
constexpr uint32_t SHADOW_FUNC = 0x19A4;
constexpr uint32_t FINAL_CONST0 = 0x19AC, FINAL_CONST1 = 0x19B0;
constexpr uint32_t TEX_CTL0 = 0x19CC;  // each of these + 4 stage
constexpr uint32_t TEX_FILTER = 0x19F4;
constexpr uint32_t TEX_FMT = 0x1A04;
constexpr uint32_t WINDOW_CLIP_X = 0x1A44, WINDOW_CLIP_Y = 0x1A64;
constexpr uint32_t DEPTH_CLAMP = 0x1A84;
constexpr uint32_t DEPTH_CLIP_MIN = 0x1A90, DEPTH_CLIP_MAX = 0x1ABC;
constexpr uint32_t ZOFFSET_BIAS = 0x1AA4, ZOFFSET_FACTOR = 0x1AA8;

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
