// Keys, texts and sizes of the back end's own passes, shared by the pass
// files and their tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

constexpr uint64_t EDGE_PS = 0xF1130000F1130000ull;     // | h | v << 20
constexpr uint64_t COMPOSE_PS = 0xF1110000F1120000ull;  // | h | gamma << 16 | whole << 17 | edge << 18 | v << 20
constexpr uint64_t S2_VS = 0xF113000000000001ull;
constexpr uint64_t LAYER_PS = 0xF113000000000002ull;
constexpr uint64_t QMB_DARKEN = 0xF113000000000003ull;
constexpr uint64_t QMB_REDUCE = 0xF113000000000004ull;
constexpr uint64_t QMB_BLUR_H = 0xF113000000000005ull;
constexpr uint64_t QMB_BLUR_V = 0xF113000000000006ull;

// The 13-tap blur: the centre weight, then six pairs of bilinear taps, as
// written into the shader text.
constexpr const char* BLUR_CENTRE = "0.099908";
constexpr size_t BLUR_TAPS = 6;
constexpr const char* BLUR_OFFSETS[BLUR_TAPS] = {"1.476580", "3.445530", "5.414899",
                                                 "7.384912", "9.355775", "11.327668"};
constexpr const char* BLUR_WEIGHTS[BLUR_TAPS] = {"0.185003", "0.136012", "0.078177",
                                                 "0.035128", "0.012338", "0.003387"};

// The copy of the quick-menu background: at most 1920 wide, the height in
// proportion (at least 1).
inline void QuickCopySize(uint32_t& width, uint32_t& height) {
  if (width <= 1920) return;
  height = static_cast<uint32_t>(static_cast<uint64_t>(height) * 1920 / width);
  if (height < 2) height = 1;
  width = 1920;
}

// Integer bar width in ten-thousandths: 4900 above 0.49.
inline uint32_t BarWidth(float fraction) {
  if (fraction > 0.49f) return 4900;
  return static_cast<uint32_t>(std::lround(std::max(fraction, 0.0f) * 10000.0f));
}

// The full-screen triangle with a texture coordinate (the layer passes' copy
// of the text).
std::string S2Text();
// The key of a pass pipeline: one triangle list into one B8G8R8A8 picture.
PipelineKey PassKey(uint64_t vs, uint64_t ps, uint32_t blend, uint32_t src, uint32_t dst, uint32_t op);

}  // namespace gpu::vkb
