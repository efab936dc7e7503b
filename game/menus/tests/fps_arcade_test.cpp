// The frame-rate unit as the arcade programs link it: without the menus'
// text pictures nothing is made, and the presenter keeps its own text.
#include <gtest/gtest.h>

#include <vector>

#include "game/menus/menus.h"
#include "nv2a/vulkan/nv2a_vk.h"

uint8_t nv2a_present_show_fps(void) { return 1; }
void nv2a_present_fps_text(char* buf, size_t size) { snprintf(buf, size, "60 FPS  16.7 ms  max 17.0"); }

namespace {

TEST(FpsArcade, NoPictureWithoutTheTextPictures) {
  std::vector<uint32_t> dst(1024 * 128, 0x55555555);
  int32_t w = -1, h = -1, generation = 0;
  for (int i = 0; i < 3; ++i) {
    vxm_fps_tick();
    vxm_version_seen();
    vxm_version_tick();
  }
  EXPECT_EQ(vxm_fps_picture(dst.data(), dst.size(), &w, &h, &generation), 0);
  EXPECT_EQ(vxm_version_picture(dst.data(), dst.size(), &w, &h, &generation), 0);
  EXPECT_EQ(vxm_version_shown(), 0);
  EXPECT_FALSE(nv2a_fps_render("60 FPS", 30, dst.data(), 1024, 128, &w, &h));
  EXPECT_EQ(vxm_fps_target_h, 1080);
  EXPECT_EQ(dst[0], 0x55555555u);
  EXPECT_EQ(w, -1);
}

}  // namespace
