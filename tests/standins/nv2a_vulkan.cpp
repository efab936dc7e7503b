// NV2A Vulkan renderer: window and presenter setters recorded, a settable
// window extent. The game program's hooks are not defined here.
#include <cstring>

#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/standins/standins.h"

namespace {
int32_t s_width = 0;
int32_t s_height = 0;

uint64_t pack(int32_t hi, int32_t lo) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | static_cast<uint32_t>(lo);
}
}  // namespace

void standin_nv2a_set_extent(int32_t width, int32_t height) {
  s_width = width;
  s_height = height;
}

int nv2a_window_extent(int* width, int* height) {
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
  standin_record("nv2a_set_quality", pack(render_scale, anisotropy), pack(shadow_resolution, msaa));
}
