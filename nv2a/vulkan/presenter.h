// State the window, the presenter and the external-picture queue share. Only
// nv2a/vulkan/ and its tests include this.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "nv2a/vulkan/nv2a_vk.h"

struct SDL_Window;

namespace nv2a_present {

// The one program window (null until made); main thread writes it once.
SDL_Window* window(void);

// Window pump and presenter handshake; see the mode change in window.cpp.
extern std::atomic<uint8_t> rebuild;            // make the swapchain again
extern std::atomic<int32_t> present_under_way;  // a present runs (exchange only)
extern std::atomic<int32_t> mode_change;        // SDL changes the window mode (exchange only)
extern std::atomic<uint64_t> mode_hold_until_us;
extern std::atomic<double> aspect;
extern std::atomic<int32_t> vsync;
extern std::atomic<int32_t> refresh_hz;
extern std::atomic<int32_t> capture_counter;  // F9: frames still to write
extern std::atomic<uint8_t> show_fps;

// The current external picture, read by the presenter under its lock.
struct Current {
  uint64_t image;
  int32_t width;
  int32_t height;
};
Current current(void);
// Queue statistics the frame-rate text reads and resets.
uint32_t show_count(void);
uint64_t take_max_show_interval_us(void);
bool take_queued_use(void);

// Presents the current external picture at once (external side); false when
// the picture may only be recorded now.
bool present_external(void);
// Returns once no present is under way, so a present that had already read a
// withdrawn picture has recorded its last use of it.
void wait_present_done(void);
// At exit: no present of either side starts from now on, and the one under
// way has ended; false when it had not within wait_ms.
bool park(int wait_ms);
// A quality change waits for the next NV2A-side present.
bool quality_pending(void);
// NV2A side: a pending quality change goes to the renderer.
void apply_pending_quality(NV2ADeviceState* d);

// The letterbox rectangle at a given aspect.
void picture_rect(double aspect, int32_t w, int32_t h, int32_t* x, int32_t* y, int32_t* rw,
                  int32_t* rh);

// The SDL video-driver hint for these environment values (null: give none).
const char* driver_hint(const char* sdl_videodriver, const char* gamescope_wayland_display,
                        const char* xdg_current_desktop);

// The present mode for a vsync value from those offered; hold: the mode
// change hold time has not passed (held tells whether it chose FIFO for it).
VkPresentModeKHR choose_present_mode(int32_t vsync, const std::vector<VkPresentModeKHR>& offered,
                                     bool hold, bool* held);

// Test seam: called with each picture as it is shown and the clock then.
using ShowSeam = void (*)(uint64_t image, uint64_t now_us);
void set_show_seam(ShowSeam seam);
// Test seam: the queue's length.
int queue_length(void);
// Test seam: at most this many halving blits (0 to 4; 4 by default).
void set_max_halvings(int k);
// Test seam: the layer's state (0 not tried, 1 ready, -1 set-up failed).
int layer_state(void);

}  // namespace nv2a_present

// (Re)makes the swapchain for the window surface; false leaves none.
bool nv2a_host_vk_swapchain_create(void);
// How many times a w x h picture is halved on its way into a rw x rh
// rectangle (0 to 4): while both halves still cover the rectangle.
int nv2a_present_downscale_steps(int32_t w, int32_t h, int32_t rw, int32_t rh);
// The exact-area pass: whether it can draw into the current swapchain (made
// on first use), and the pass from step image `step` (sw x sh) into the
// rectangle of swapchain image `index`; see presenter.cpp.
bool nv2a_host_vk_area_pipeline(void);
bool nv2a_host_vk_area_draw(VkCommandBuffer cmd, uint32_t index, int step, int32_t sw, int32_t sh, int32_t x0,
                            int32_t y0, int32_t rw, int32_t rh, bool flip);
// Fills the rectangle (x0, y0, rw, rh) of base (row length W) with the area
// average of src (w x h words 0xAARRGGBB, rows top down), opaque.
void nv2a_overlay_area_average(const uint32_t* src, int32_t w, int32_t h, uint32_t* base, int32_t W,
                               int32_t x0, int32_t y0, int32_t rw, int32_t rh);
// Writes the current picture as a binary PPM file (NV2A_CAPTURE prefix, or
// the F9 folder while F9's frames are being written).
void nv2a_present_capture(void);
// The built-in font's glyph rows for a character, or null.
const uint8_t* nv2a_fps_glyph(char c);
// The frame-rate text in the built-in font for a window of win_w x win_h,
// into dst (row length *out_w).
void nv2a_fps_draw_builtin(const char* text, int32_t win_w, int32_t win_h, uint32_t* dst,
                           int32_t* out_w, int32_t* out_h);
