// The frame-rate, version and notice pictures: the size rule, when pictures
// are made, withdrawn and handed out, the notice's frames and log line, the
// presenter's opaque picture and its four-pixel conversion.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/menus/tests/menus_fixture.h"
#include "tests/kit/env_var.h"
#include "nv2a/vulkan/nv2a_vk.h"

namespace {

struct Picture {
  int32_t w = 0, h = 0;
  std::vector<uint32_t> pixels;
  bool operator==(const Picture&) const = default;
};

Picture text_picture(const char* text, float size) {
  Picture p;
  p.pixels.resize(1024 * 128);
  if (!vxm_game_text_picture(text, p.pixels.data(), 1024, 128, &p.w, &p.h, size)) return {};
  p.pixels.resize(size_t(p.w) * p.h);
  return p;
}

// The newest picture of a slot whatever the caller saw before; w = -1 when
// none was handed out.
Picture take(int32_t (*picture)(uint32_t*, uint64_t, int32_t*, int32_t*, int32_t*), int32_t* generation) {
  Picture p;
  p.pixels.resize(1024 * 128);
  p.w = -1;
  if (!picture(p.pixels.data(), p.pixels.size(), &p.w, &p.h, generation)) return Picture{-1, 0, {}};
  p.pixels.resize(size_t(p.w) * p.h);
  return p;
}

class FpsTest : public mt::MenusTest {
 protected:
  void SetUp() override {
    MenusTest::SetUp();
    const std::string error = testkit::lay_menu_font();
    ASSERT_TRUE(error.empty()) << error;
    vxm_body_face();
  }
  int32_t generation_ = 0;
};

// 0.021 x height, 15.12 with no height, within 9..40, halves away from zero.
TEST(FpsCap, SizeRule) {
  const struct {
    int32_t height, size;
    float x;
  } cases[] = {{0, 15, 15.12f}, {-10, 15, 15.12f}, {720, 15, 15.12f}, {1080, 23, 22.68f},
               {400, 9, 8.4f},  {2160, 40, 45.36f}, {500, 11, 10.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    float ratio = 0;
    EXPECT_EQ(vxm_fps_cap(c.height, &ratio), c.size);
    EXPECT_NEAR(ratio, c.x / float(c.size), 1e-6f);
    EXPECT_EQ(vxm_fps_cap(c.height, nullptr), c.size);
  }
}

TEST_F(FpsTest, PictureSizeFollowsTheTargetHeight) {
  mt::set_presenter(true, "60 FPS");
  const struct {
    int32_t height;
    float size;
  } cases[] = {{0, 15}, {1080, 23}, {400, 9}, {2160, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    vxm_fps_target_h = c.height;
    vxm_fps_tick();
    const Picture got = take(vxm_fps_picture, &generation_);
    ASSERT_GT(got.w, 0);
    EXPECT_EQ(got, text_picture("60 FPS", c.size));
  }
}

// The presenter's "%.0f FPS  %.1f ms  max %.1f" keeps frame rate and time only.
TEST_F(FpsTest, TextIsCutBeforeMax) {
  const struct {
    const char* shown;
    const char* pictured;
  } cases[] = {{"60 FPS  16.7 ms  max 20.1", "60 FPS  16.7 ms"}, {"59 FPS", "59 FPS"}, {"-- FPS", "-- FPS"},
               {"  max 3", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    mt::set_presenter(true, c.shown);
    vxm_fps_tick();
    const Picture got = take(vxm_fps_picture, &generation_);
    EXPECT_EQ(got, text_picture(c.pictured, 15));
  }
}

// Steady text costs nothing: no new generation; switching off withdraws the
// picture once.
TEST_F(FpsTest, GenerationsOnChangeAndWithdrawal) {
  mt::set_presenter(true, "60 FPS");
  vxm_fps_tick();
  EXPECT_GT(take(vxm_fps_picture, &generation_).w, 0);
  EXPECT_EQ(generation_, 1);
  vxm_fps_tick();
  EXPECT_EQ(take(vxm_fps_picture, &generation_).w, -1);
  mt::set_presenter(false, "60 FPS");
  vxm_fps_tick();
  const Picture withdrawn = take(vxm_fps_picture, &generation_);
  EXPECT_EQ(withdrawn.w, 0);
  EXPECT_EQ(withdrawn.h, 0);
  EXPECT_EQ(generation_, 2);
  vxm_fps_tick();
  EXPECT_EQ(take(vxm_fps_picture, &generation_).w, -1);
  EXPECT_EQ(generation_, 2);
  mt::set_presenter(true, "61 FPS");
  vxm_fps_tick();
  EXPECT_EQ(take(vxm_fps_picture, &generation_), text_picture("61 FPS", 15));
}

// A buffer too small gets nothing and the same picture is offered again.
TEST_F(FpsTest, SmallBufferKeepsItsGeneration) {
  mt::set_presenter(true, "60 FPS");
  vxm_fps_tick();
  const Picture expected = text_picture("60 FPS", 15);
  std::vector<uint32_t> small(expected.pixels.size() - 1, 0xAAAAAAAA);
  int32_t w = 7, h = 7;
  EXPECT_EQ(vxm_fps_picture(small.data(), small.size(), &w, &h, &generation_), 0);
  EXPECT_EQ(generation_, 0);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(small[0], 0xAAAAAAAAu);
  EXPECT_EQ(take(vxm_fps_picture, &generation_), expected);
}

// The notice's picture stands for 600 frames counted only while it is in the
// slot (not while no picture can be made), is logged once, cut to 95
// characters, and is not inherited by programs started later.
TEST_F(FpsTest, NoticeStandsSixHundredShownFrames) {
  const std::string notice(120, 'n');
  testkit::EnvVar env("VXM_NOTICE", notice.c_str());
  vxm_fps_reset_for_tests();
  EXPECT_EQ(getenv("VXM_NOTICE"), nullptr);
  vxm_text_reset_for_tests();
  const uint32_t map_h = guest_read32(testkit::MENU_FONT_MAP + 4 * 'H');
  guest_write32(testkit::MENU_FONT_MAP + 4 * 'H', 0);  // no font yet: no picture
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) vxm_version_tick();
  EXPECT_EQ(vxm_version_shown(), 0);
  guest_write32(testkit::MENU_FONT_MAP + 4 * 'H', map_h);
  int shown = 0;
  for (int i = 0; i < 700; ++i) {
    vxm_version_tick();
    shown += vxm_version_shown();
    if (i == 0) {
      EXPECT_EQ(take(vxm_version_picture, &generation_), text_picture(notice.substr(0, 95).c_str(), 15));
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, 600);
  EXPECT_EQ(log, "[NOTICE] " + notice.substr(0, 95) + "\n");
  // The version comes back with the main menu.
  vxm_version_seen();
  vxm_version_tick();
  EXPECT_EQ(vxm_version_shown(), 1);
  EXPECT_EQ(take(vxm_version_picture, &generation_), text_picture("v1.0.8", 15));
}

TEST_F(FpsTest, EmptyNoticeIsNoNotice) {
  testkit::EnvVar env("VXM_NOTICE", "");
  vxm_fps_reset_for_tests();
  EXPECT_EQ(getenv("VXM_NOTICE"), nullptr);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) vxm_version_tick();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(vxm_version_shown(), 0);
  EXPECT_EQ(take(vxm_version_picture, &generation_).w, -1);
}

// The main menu seen in one frame shows the version in that frame and the
// next two; with an empty slot the first frame has nothing yet.
TEST_F(FpsTest, VersionShownForThreeFrames) {
  vxm_version_tick();
  vxm_version_seen();
  EXPECT_EQ(vxm_version_shown(), 0);
  vxm_version_tick();
  EXPECT_EQ(vxm_version_shown(), 1);
  EXPECT_EQ(take(vxm_version_picture, &generation_), text_picture("v1.0.8", 15));
  for (int i = 0; i < 3; ++i) vxm_version_tick();
  ASSERT_EQ(vxm_version_shown(), 0);
  vxm_version_seen();
  const int expected[4] = {1, 1, 1, 0};
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    if (frame > 0) vxm_version_tick();
    EXPECT_EQ(vxm_version_shown(), expected[frame]);
  }
  EXPECT_EQ(take(vxm_version_picture, &generation_).w, -1);  // the same picture stood all along
}

// The presenter's picture: opaque over grey 18, only when it fits; the
// target height is set whatever the answer.
TEST_F(FpsTest, PresenterGetsTheOpaquePicture) {
  std::vector<uint32_t> dst(1024 * 128, 0x12345678);
  int32_t w = -1, h = -1;
  EXPECT_FALSE(nv2a_fps_render("x", 30, dst.data(), 1024, 128, &w, &h));
  EXPECT_EQ(vxm_fps_target_h, 1080);
  mt::set_presenter(true, "60 FPS");
  vxm_fps_tick();
  const Picture p = take(vxm_fps_picture, &generation_);
  ASSERT_GT(p.w, 1);
  EXPECT_FALSE(nv2a_fps_render("x", 20, dst.data(), p.w - 1, 128, &w, &h));
  EXPECT_FALSE(nv2a_fps_render("x", 20, dst.data(), p.w, p.h - 1, &w, &h));
  EXPECT_EQ(vxm_fps_target_h, 720);
  EXPECT_EQ(dst[0], 0x12345678u);
  EXPECT_EQ(w, -1);
  ASSERT_TRUE(nv2a_fps_render("x", 20, dst.data(), p.w, p.h, &w, &h));
  ASSERT_EQ(w, p.w);
  ASSERT_EQ(h, p.h);
  for (size_t i = 0; i < p.pixels.size(); ++i) ASSERT_EQ(dst[i], vxm_fps_opaque_pixel(p.pixels[i])) << i;
  EXPECT_EQ(dst[p.pixels.size()], 0x12345678u);
}

// The rule itself, and the four-pixel form equal to it wherever the pixel is
// premultiplied (c <= a), in every lane and in the tail.
TEST(FpsOpaque, FourPixelsEqualOnePixelRule) {
  for (uint32_t a = 0; a < 256; ++a) {
    const uint32_t grey = (255 - a) * 18 / 255;
    EXPECT_EQ(vxm_fps_opaque_pixel(a << 24 | a << 16 | (a / 2) << 8), 0xFF000000u | (a + grey) << 16 | (a / 2 + grey) << 8 | grey);
  }
  std::vector<uint32_t> src, dst;
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t c = 0; c <= a; ++c) src.push_back(a << 24 | c << 16 | (a - c) << 8 | (c / 3));
  for (size_t lane = 0; lane < 4; ++lane) {
    std::vector<uint32_t> shifted(lane, 0x80404040u);
    shifted.insert(shifted.end(), src.begin(), src.end());
    dst.assign(shifted.size(), 0);
    vxm_fps_opaque(shifted.data(), dst.data(), shifted.size());
    int bad = 0;
    for (size_t i = 0; i < shifted.size(); ++i) bad += dst[i] != vxm_fps_opaque_pixel(shifted[i]);
    EXPECT_EQ(bad, 0) << "lane " << lane;
  }
}

}  // namespace
