// A random pixel-shader state for the compile sweeps, sane or not.
#pragma once

#include <random>

#include "nv2a/device/nv2a_glsl.h"

// Draws one state for a shader compile sweep from the caller's generator, so a fixed seed replays
// a run. Every call advances the generator, and a varying number of times because some draws are
// conditional: adding or moving a draw changes all later states. Fields not drawn keep the zero of
// the value initialisation.
inline PGRAPHPshState random_psh(std::mt19937& rng) {
  auto r = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  PGRAPHPshState s{};
  s.combiner_control = r(10) | r(2) << 8 | r(2) << 12 | r(2) << 16;
  s.stage_program = rng() & 0x1FFFFFF;
  s.other_stage_input = rng();
  if (r(4)) {
    s.final_inputs_0 = rng();
    s.final_inputs_1 = rng() & 0xFFFFFFE0;
  }
  for (int k = 0; k < 8; k++) {
    s.rgb_inputs[k] = rng();
    s.alpha_inputs[k] = rng();
    s.rgb_outputs[k] = rng() & 0xFFFFF;
    s.alpha_outputs[k] = rng() & 0x3CFFF;
  }
  s.point_sprite = r(2);
  for (int i = 0; i < 4; i++) {
    s.rect_tex[i] = r(2);
    s.snorm_tex[i] = r(2);
    for (int j = 0; j < 4; j++) s.compare_mode[i][j] = r(2);
    s.alphakill[i] = r(2);
    s.colorkey_mode[i] = r(4);
    s.conv_kernel[i] = r(3);
    s.shadow_map[i] = r(4) == 0;
    // The && skips the draw when there is no shadow map, so this flag is never set alone.
    s.depth24_tex[i] = s.shadow_map[i] && r(2);
    s.dim_tex[i] = r(4);
    s.cubemap[i] = r(3) == 0;
    if (r(3) == 0) {
      for (int c = 0; c < 3; c++) {
        // A power of two from 1 to 128, so size times inverse stays within 1/128 to 1.
        s.border_logical_size[i][c] = static_cast<float>(1u << r(8));
        s.border_inv_real_size[i][c] = 1.0f / 128;
      }
    }
  }
  s.shadow_depth_func = r(8);
  s.alpha_test = r(2);
  s.alpha_func = r(16);
  s.window_clip_exclusive = r(2);
  s.smooth_shading = r(2);
  s.depth_clipping = r(2);
  s.z_perspective = r(2);
  s.zeta_format = 1 + r(2);
  s.depth_format = r(4);
  return s;
}

