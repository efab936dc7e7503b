// NV2A Vulkan renderer: the window, the presenter and the quality values the
// rest of the program hands to it, and the hooks the game program defines.
#pragma once

#include <cstdint>

struct SDL_Window;
union SDL_Event;

extern "C" {

// ---- Window (main thread) ------------------------------------------------------

// mode 0 windowed, 1 fullscreen, 2 borderless; vsync is the settings' value;
// aspect > 0 sets the presentation aspect, < 0 fills the window. 0, or -1
// with "nv2a: SDL video: ..." or "nv2a: window: ..." on standard error.
int nv2a_window_create(const char* title, int32_t width, int32_t height, int32_t mode,
                       int32_t vsync, double aspect);
// Handles pending requests and all queued events; 0 once SDL_QUIT is seen.
int nv2a_window_pump(void);
// -1 without a window, 1 fullscreen, 2 borderless, else 0 and the window size.
int nv2a_window_mode(int* width, int* height);
// Installs the window code's mouse event filter again (after another screen
// used its own) and forgets its remembered window geometry.
void nv2a_mouse_filter_install(void);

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
// 1 shows a blank picture instead of the game's; any thread.
void nv2a_present_set_blank(int blank);
// The rectangle the presented picture takes inside a drawable of that size
// at the current presentation aspect.
void nv2a_present_picture_rect(int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w,
                               int32_t* h);
// 1 while the presenter runs its overlay loop (vblank ticks held).
extern int32_t nv2a_vblank_hold;
// The Vulkan features the arcade renderer needs and this GPU lacks, or null.
const char* nv2a_vk_missing_draw_features(void);
// Picked up by both renderers at their next frame.
void nv2a_set_quality(int32_t render_scale, int32_t anisotropy, int32_t shadow_resolution,
                      int32_t msaa);

// Hooks of the game program. The renderer keeps weak do-nothing defaults.
// Called by the window pump once per pump, on the main thread.
void nv2a_window_tick(void);
// Once, right after the window is made.
void nv2a_window_made(SDL_Window* window);
// Every event of the pump but SDL_QUIT, after the pump's own keys.
void nv2a_window_event_hook(const SDL_Event* event);
// After a key-driven switch: 1 fullscreen, else the restored 0 or 2.
void nv2a_window_mode_changed(int32_t mode);
// Once per presented frame on the presenter's thread; 1 starts the overlay loop.
uint8_t nv2a_overlay_wanted(void);
// Fills pixels (width x height, 0xAARRGGBB) over the last picture; the loop
// goes on while it returns 1.
uint8_t nv2a_overlay_frame(uint32_t* pixels, int32_t width, int32_t height,
                           const uint32_t* picture);
// No usable Vulkan device; does not return. The default prints the text and
// exits with status 1.
[[noreturn]] void nv2a_renderer_fatal(const char* message);

}  // extern "C"
