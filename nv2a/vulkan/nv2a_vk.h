// NV2A Vulkan renderer: the window, the presenter and the quality values the
// rest of the program hands to it, and the hooks the game program defines.
#pragma once

#include <cstdint>

extern "C" {

// The window's last known drawable size: 0 and both written when both are
// positive, else -1 and nothing written.
int nv2a_window_extent(int* width, int* height);
// Stores a window size and mode (0 windowed, 1 fullscreen, 2 borderless);
// the window pump applies it later on the main thread.
void nv2a_window_request(int32_t width, int32_t height, int32_t mode);

// Presentation aspect ratio; 0 or below fills the window.
void nv2a_present_set_aspect(double ratio);
// The settings' vsync value: 0 Off, 1 Mailbox, 2 Adaptive, 3 FIFO.
void nv2a_present_set_vsync(int32_t mode);
void nv2a_present_set_show_fps(int32_t on);
// Picked up by both renderers at their next frame.
void nv2a_set_quality(int32_t render_scale, int32_t anisotropy, int32_t shadow_resolution,
                      int32_t msaa);

// Hooks of the game program. The renderer keeps weak do-nothing defaults.
// Called by the window pump once per pump, on the main thread.
void nv2a_window_tick(void);

}  // extern "C"
