// Dispatch state shared by the interception's files; guarded by the
// interception mutex unless noted.
#pragma once

#include <memory>
#include <mutex>

#include "d3d/front/d3d_front.h"

namespace gpu {

struct Dispatch {
  uint8_t ready = 0;   // 0: the next call runs the set-up
  uint8_t mirror = 0;  // mirrors the NV2A model instead of drawing to the window
  uint8_t interp_fixed = 0;
  uint8_t state_reset = 0;  // the mirror is reset at the first attempt only
  std::unique_ptr<Backend> backend;
};
extern Dispatch g_dispatch;
extern State g_state;

void d3d_hle_setup();
void d3d_hle_interp_switch();
void d3d_hle_draw(uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices);
// Draws what a push buffer's inline index lists describe.
void d3d_hle_run_push_buffer(uint32_t record);
// c58 and c59 from the viewport, the depth scale and the screen offset.
void ViewportConstants(State& state);

// The interception mutex; a failure to lock is a system error (only memory
// corruption causes one).
std::unique_lock<std::mutex> LockHle();

}  // namespace gpu
