// NV2A Vulkan renderer: the window, the presenter and the quality values the
// rest of the program hands to it, and the hooks the game program defines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv2a/device/nv2a.h"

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
// Fits a window of w x h (0: its current size) into the usable room of its
// display, keeping its shape; centre moves it to the middle of that room.
void nv2a_window_fit(int32_t w, int32_t h, bool centre);
// Switches to mode 0, 1 or 2 on the main thread, after any present under way.
void nv2a_window_apply_mode(int32_t mode, int32_t width, int32_t height);
// The display's refresh rate as the pump last read it; 0 before that.
int32_t nv2a_present_refresh_hz(void);

// Presentation aspect ratio; 0 or below fills the window.
void nv2a_present_set_aspect(double ratio);
// The settings' vsync value: 0 Off, 1 Mailbox, 2 Adaptive, 3 FIFO.
void nv2a_present_set_vsync(int32_t mode);
int32_t nv2a_present_vsync(void);
void nv2a_present_set_show_fps(int32_t on);
uint8_t nv2a_present_show_fps(void);
// The frame-rate text ("-- FPS" before the first report), NUL-terminated.
void nv2a_present_fps_text(char* buf, size_t size);
// Non-zero: the Direct3D-level renderer draws the frame-rate text itself.
extern int32_t nv2a_fps_drawn_outside;
// 1 shows a blank picture instead of the game's; any thread.
void nv2a_present_set_blank(int blank);
// The rectangle the presented picture takes inside a drawable of that size
// at the current presentation aspect.
void nv2a_present_picture_rect(int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w,
                               int32_t* h);
// Picked up by both renderers at their next frame.
void nv2a_set_quality(int32_t render_scale, int32_t anisotropy, int32_t shadow_resolution,
                      int32_t msaa);
// The normalised quality values; null pointers are skipped.
void nv2a_quality_get(int32_t* render_scale, int32_t* anisotropy, int32_t* shadow_scale,
                      int32_t* msaa);

// ---- External pictures (the Direct3D-level renderer) ------------------------------
// A finished picture: B8G8R8A8 pixels, rows top down, in the transfer-source
// layout; the caller keeps it alive and unchanged while it is current or queued.
struct NV2AExternalPicture {
  uint64_t image;  // VkImage
  int32_t width;
  int32_t height;
  int64_t due;  // presenter-clock microseconds
};
// The presenter clock: monotonic microseconds.
uint64_t nv2a_present_now_us(void);
// Shows every queued picture, then this one; image 0 drops the queue unseen
// and withdraws the external picture.
void nv2a_present_set_external(uint64_t image, int32_t width, int32_t height);
// Queues a picture to be shown at its due time by the pacer thread.
void nv2a_present_set_external_at(uint64_t image, int32_t width, int32_t height, int64_t due);
// Shows every queued picture at once, in due order.
void nv2a_present_flush_held(void);
extern uint64_t nv2a_ext_set_us;

// ---- The shared Vulkan device ------------------------------------------------------
// The renderer brings the device up on the FIFO thread and publishes it here;
// the Direct3D-level renderer uses the same instance, device and queue and
// never destroys them. The handles are Vulkan's dispatchable handles, named
// without the Vulkan headers.

struct VkInstance_T;
struct VkPhysicalDevice_T;
struct VkDevice_T;
struct VkQueue_T;

struct NV2AVkShare {
  VkInstance_T* instance;
  VkPhysicalDevice_T* physical_device;
  VkDevice_T* device;
  uint32_t queue_family;
  VkQueue_T* queue;
  uint8_t dynamic_rendering_usable;  // dynamic rendering and synchronization2
  uint8_t push_descriptors;          // VK_KHR_push_descriptor enabled
  uint32_t api_version;              // (major << 22) | (minor << 12) | patch
};
static_assert(sizeof(NV2AVkShare) == 48, "both renderers read this layout");

// 1 ready (the record is copied out when share is not null), 0 not yet,
// -1 the bring-up failed. Never blocks; any thread.
int nv2a_vk_share(NV2AVkShare* share);
// Around every submission, queue wait and present on the shared queue;
// innermost of all locks. Any thread.
void nv2a_vk_queue_lock(void);
void nv2a_vk_queue_unlock(void);
// The low byte becomes the draws-off flag; while it is 1 the NV2A model draws
// nothing.
void nv2a_vk_set_draws_off(int off);
uint8_t nv2a_vk_draws_off(void);
// Draws still to log to standard error, one four-line entry each; the
// Direct3D side sets it when asked for a step dump.
extern int32_t vxm_nv2a_logdraws;
// Null until a device's features were checked; then the required features
// that device lacks, comma-separated ("" when none).
const char* nv2a_vk_missing_draw_features(void);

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
// A window-sized picture a program blends over every presented frame; the
// defaults draw none. Non-zero while a layer is wanted.
uint8_t nv2a_layer_wanted(void);
// Fills dst (capacity bytes) with the layer picture, premultiplied alpha,
// bytes B, G, R, A, and its size; the generation comes in as the last one
// uploaded (0: none) and goes out as the picture's. 0: no picture.
uint8_t nv2a_overlay_picture(int32_t window_w, int32_t window_h, uint32_t* dst, size_t capacity,
                             int32_t* w, int32_t* h, uint32_t* generation);
// Up to max_count rectangles (x0, y0, x1, y1) changed since the last upload;
// their number, or more than max_count for the whole picture.
uint32_t nv2a_overlay_changed(int32_t* rects, uint32_t max_count);
// The frame-rate picture of the menus: true with a w x h opaque picture in
// dst (at most max_w x max_h); false leaves the built-in font to the presenter.
bool nv2a_fps_render(const char* text, int32_t scale, uint32_t* dst, int32_t max_w,
                     int32_t max_h, int32_t* w, int32_t* h);
// nv2a_renderer_fatal: nv2a/device/nv2a.h.

}  // extern "C"
