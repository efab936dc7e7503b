// Colours the title's Direct3D scenes promise, computed from the scenes' own
// values, for the tests that compare their pictures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tests/title/title_d3d_scenes_3d.h"

namespace d3d_e2e {

// 0xRRGGBB of three channels in [0, 1] (clamped, rounded).
inline uint32_t Rgb(const double c[3]) {
  uint32_t out = 0;
  for (int i = 0; i < 3; ++i) out |= uint32_t(std::lround(std::clamp(c[i], 0.0, 1.0) * 255)) << (16 - 8 * i);
  return out;
}
// Channel i (0 red, 1 green, 2 blue) of a colour, in [0, 1].
inline double Channel(uint32_t argb, int i) { return double((argb >> (16 - 8 * i)) & 0xFF) / 255.0; }

// The 3D scenes' lit triangle's colour: ambient material (1) x ambient light
// + diffuse material x (directional + point, both straight on), fogged
// linearly by the depth towards the fog colour.
inline uint32_t LitColour() {
  const double ambient = Channel(kTitleD3d3Ambient, 0);
  const double fog = (kTitleD3d3FogEnd - kTitleD3d3LitDepth) / (kTitleD3d3FogEnd - kTitleD3d3FogStart);
  double c[3];
  for (int i = 0; i < 3; ++i) {
    const double lit = ambient + kTitleD3d3Diffuse[i] * (kTitleD3d3Directional + kTitleD3d3Point);
    const double f = Channel(kTitleD3d3FogColour, i);
    c[i] = f + (lit - f) * fog;
  }
  return Rgb(c);
}

}  // namespace d3d_e2e
