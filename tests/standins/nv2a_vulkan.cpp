// NV2A Vulkan renderer: window and presenter setters recorded, a settable
// window extent and aspect, for the shell's tests that cannot open a window.
// The game program's hooks are not defined here; a target links either this
// or nv2a_vulkan, never both.
#include <cstring>

#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/standins/standins.h"

namespace {
// Plays a window and presenter that exist only as numbers: a test sets an extent and an aspect,
// and the size queries and the picture rectangle follow from them. Setter calls are recorded with
// their arguments packed into the two 64-bit values, and do not alter the extent or aspect. These
// are plain variables without a lock, so set them before another thread reads them.
int32_t s_width = 0;
int32_t s_height = 0;
double s_aspect = 4.0 / 3.0;

uint64_t pack(int32_t hi, int32_t lo) {
  // Casting lo to uint32_t first stops a negative value from spreading its sign bits over hi:
  // pack(1, -1) is 0x00000001FFFFFFFF.
  return (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | static_cast<uint32_t>(lo);
}
}  // namespace

void standin_nv2a_set_extent(int32_t width, int32_t height) {
  s_width = width;
  s_height = height;
}

void standin_nv2a_set_aspect(double aspect) { s_aspect = aspect; }

int nv2a_window_create(const char* title, int32_t width, int32_t height, int32_t mode,
                       int32_t vsync, double aspect) {
  (void)title;
  (void)vsync;
  (void)aspect;
  standin_record("nv2a_window_create", pack(width, height), static_cast<uint32_t>(mode));
  // Returned whatever the arguments, even when a test has set an extent.
  return -1;
}

int nv2a_window_pump(void) { return 0; }

int nv2a_window_mode(int* width, int* height) {
  // One side at 0 or below is enough to mean no window; the outputs are then left unwritten.
  if (s_width <= 0 || s_height <= 0) return -1;
  *width = s_width;
  *height = s_height;
  return 0;
}

void nv2a_mouse_filter_install(void) { standin_record("nv2a_mouse_filter_install"); }

void nv2a_present_set_blank(int blank) {
  standin_record("nv2a_present_set_blank", static_cast<uint32_t>(blank));
}

// The presenter's letterbox rule.
void nv2a_present_picture_rect(int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w,
                               int32_t* h) {
  int32_t rw = width;
  // Tries the full width first. At 1920 x 1080 and 4:3 the height would be 1440, too tall, so the
  // branch below takes height 1080 and width 1440, and x becomes 240. An aspect of 0 or less keeps
  // the full height.
  int32_t rh = s_aspect > 0 ? static_cast<int32_t>(width / s_aspect) : height;
  if (rh > height) {
    // Reached only with a positive aspect, since otherwise rh equals height, so the product below
    // cannot turn negative for a positive height.
    rh = height;
    rw = static_cast<int32_t>(height * s_aspect);
  }
  *x = (width - rw) / 2;
  *y = (height - rh) / 2;
  *w = rw;
  *h = rh;
}

int nv2a_window_extent(int* width, int* height) {
  // Unlike nv2a_window_mode, this query is recorded, even when it then fails.
  standin_record("nv2a_window_extent");
  if (s_width <= 0 || s_height <= 0) return -1;
  *width = s_width;
  *height = s_height;
  return 0;
}

void nv2a_window_request(int32_t width, int32_t height, int32_t mode) {
  standin_record("nv2a_window_request", pack(width, height), static_cast<uint32_t>(mode));
}

void nv2a_present_set_aspect(double ratio) {
  uint64_t bits;
  std::memcpy(&bits, &ratio, sizeof bits);
  standin_record("nv2a_present_set_aspect", bits);
}

void nv2a_present_set_vsync(int32_t mode) {
  standin_record("nv2a_present_set_vsync", static_cast<uint32_t>(mode));
}

void nv2a_present_set_show_fps(int32_t on) {
  standin_record("nv2a_present_set_show_fps", static_cast<uint32_t>(on));
}

void nv2a_set_quality(int32_t render_scale, int32_t anisotropy, int32_t shadow_resolution,
                      int32_t msaa) {
  // First value: render scale above, anisotropy below. Second value: shadow resolution above, msaa
  // below.
  standin_record("nv2a_set_quality", pack(render_scale, anisotropy), pack(shadow_resolution, msaa));
}

const char* nv2a_vk_missing_draw_features(void) {
  standin_record("nv2a_vk_missing_draw_features");
  return nullptr;
}
