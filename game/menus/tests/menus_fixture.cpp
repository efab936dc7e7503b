/*
 * Answers the presenter's two frame-rate queries from file-local state that set_presenter changes,
 * and converts pictures for viewing. The fixture puts shared menu state back around each test, so
 * one test's settings do not reach the next.
 */
#include "game/menus/tests/menus_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/memory.h"
#include "kernel/paths.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/recomp.h"

namespace {

bool s_show_fps = false;
std::string s_fps_text = "-- FPS";

}  // namespace

// The presenter, as the frame-rate tick asks it.
uint8_t nv2a_present_show_fps(void) { return s_show_fps ? 1 : 0; }
void nv2a_present_fps_text(char* buf, size_t size) { snprintf(buf, size, "%s", s_fps_text.c_str()); }

namespace mt {

std::vector<uint8_t> straight_rgba(const uint32_t* pixels, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint32_t p = pixels[i], a = p >> 24;
    const uint32_t rgb[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
    // Undoes the premultiplication, rounding down: red 64 at alpha 128 gives 64 * 255 / 128 = 127.
    // Alpha 0 would divide by zero, so it gives black; the cap stops a colour above its alpha from
    // wrapping in the byte.
    for (int c = 0; c < 3; ++c) out[i * 4 + c] = uint8_t(a ? std::min<uint32_t>(255, rgb[c] * 255 / a) : 0);
    out[i * 4 + 3] = uint8_t(a);
  }
  return out;
}

void set_presenter(bool show_fps, const char* text) {
  s_show_fps = show_fps;
  // Copies the characters, so the caller's buffer may go away afterwards; text must not be null.
  s_fps_text = text;
}

void MenusTest::SetUp() {
  ASSERT_TRUE(guest_.ok());
  vxm_text_reset_for_tests();
  vxm_fps_reset_for_tests();
  set_presenter(false, "-- FPS");
  xbox_GuestDmaWriteHook = nullptr;
}

void MenusTest::TearDown() {
  xbox_GuestDmaWriteHook = nullptr;
  for (auto& set : vxm_picture_swaps)
    for (vxm_picture_swap& swap : set) swap = vxm_picture_swap{};
}

}  // namespace mt
