// NV2A device model: what the shell's boot thread and diagnostics call.
#pragma once

#include <cstdint>

extern "C" {

// What the boot thread hands to the GPU model's start.
struct NV2AStartParams {
  uint32_t render_scale;  // 0: NV2A_SCALE, else 1
  double refresh_rate;    // 0: the default
  uint8_t null_renderer;  // the Direct3D-level renderer draws; PGRAPH draws nothing
};

// Starts the GPU model and its renderer and takes over the NV2A aperture.
// 0 on success, non-zero on failure.
int xbox_Nv2aVkStart(const NV2AStartParams* params);

// The GPU model's threads and state on standard error; only while it runs.
void nv2a_vk_sample_threads(void);

}  // extern "C"
