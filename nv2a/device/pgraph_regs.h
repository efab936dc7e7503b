// 3D-class registers of PGRAPH (byte offsets) that the method handlers and
// the shader-state capture both read. nv2a/device only.
#pragma once

#include <cstdint>

namespace pgraph_regs {

constexpr uint32_t BLEND = 0x1804;
constexpr uint32_t COLOR_KEY = 0x1870;
constexpr uint32_t COMBINE_FACTOR0 = 0x1880, COMBINE_FACTOR1 = 0x18A0;
constexpr uint32_t COMBINE_ALPHA_I = 0x18C0, COMBINE_ALPHA_O = 0x18E0;
constexpr uint32_t COMBINE_COLOR_I = 0x1900, COMBINE_COLOR_O = 0x1920;
constexpr uint32_t COMBINE_CTL = 0x1940;
constexpr uint32_t FINAL_COMBINER0 = 0x1944, FINAL_COMBINER1 = 0x1948;
constexpr uint32_t CONTROL_0 = 0x194C;
constexpr uint32_t CONTROL_3 = 0x1958;
constexpr uint32_t FOG_COLOR = 0x1980;
constexpr uint32_t POINT_SIZE = 0x198C;
constexpr uint32_t SETUP_RASTER = 0x1990;
constexpr uint32_t SHADER_CTL = 0x1998;
constexpr uint32_t SHADER_PROG = 0x199C;
constexpr uint32_t TEX_CTL0 = 0x19CC;  // each of these + 4 stage
constexpr uint32_t TEX_FILTER = 0x19F4;
constexpr uint32_t TEX_FMT = 0x1A04;
constexpr uint32_t WINDOW_CLIP_X = 0x1A44, WINDOW_CLIP_Y = 0x1A64;
constexpr uint32_t DEPTH_CLAMP = 0x1A84;
constexpr uint32_t DEPTH_CLIP_MIN = 0x1A90, DEPTH_CLIP_MAX = 0x1ABC;
constexpr uint32_t ZOFFSET_BIAS = 0x1AA4, ZOFFSET_FACTOR = 0x1AA8;

}  // namespace pgraph_regs
