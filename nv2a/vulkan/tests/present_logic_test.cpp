// The presenter's rules without a device: the video-driver hint, the
// letterbox rectangle, the present-mode table, quality normalisation and the
// built-in frame-rate font's size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/renderer.h"

namespace {

// A non-null first argument, even an empty string, gives a null hint whatever the other two say.
// Otherwise a non-null second argument, or a third that spells gamescope in mixed case, moves x11
// to the front.
TEST(VideoDriverHint, FromEnvironment) {
  struct Case {
    const char* sdl;
    const char* gamescope;
    const char* desktop;
    const char* hint;
  } cases[] = {
      {nullptr, nullptr, nullptr, "wayland,x11"},
      {nullptr, "gamescope-0", nullptr, "x11,wayland"},
      {nullptr, nullptr, "GameScope", "x11,wayland"},
      {nullptr, nullptr, "GNOME", "wayland,x11"},
      {"x11", "gamescope-0", "gamescope", nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = nv2a_present::driver_hint(c.sdl, c.gamescope, c.desktop);
    // Null is replaced by the same printable text on both sides, so an expected missing hint
    // matches a missing result.
    EXPECT_STREQ(got ? got : "(none)", c.hint ? c.hint : "(none)")
        << (c.sdl ? c.sdl : "-") << " " << (c.gamescope ? c.gamescope : "-") << " "
        << (c.desktop ? c.desktop : "-");
  }
}

// Aspect 0 fills the window. Otherwise the picture takes the largest centred rectangle of that
// shape: 16:9 in 1280 x 1024 is 1280 * 9 / 16 = 720 high, with (1024 - 720) / 2 = 152 above it.
TEST(Letterbox, Rectangles) {
  struct Case {
    double aspect;
    int32_t w, h, x, y, rw, rh;
  } cases[] = {
      {0, 1280, 1024, 0, 0, 1280, 1024},
      {16.0 / 9.0, 1280, 1024, 0, 152, 1280, 720},
      {4.0 / 3.0, 1920, 1080, 240, 0, 1440, 1080},
      {4.0 / 3.0, 1280, 720, 160, 0, 960, 720},
      {4.0 / 3.0, 640, 480, 0, 0, 640, 480},
      {16.0 / 9.0, 640, 480, 0, 60, 640, 360},
  };
  for (const Case& c : cases) {
    int32_t x, y, w, h;
    nv2a_present::picture_rect(c.aspect, c.w, c.h, &x, &y, &w, &h);
    EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({c.x, c.y, c.rw, c.rh}))
        << c.aspect << " in " << c.w << "x" << c.h;
  }
}

// Setting 0 prefers immediate, then mailbox, then FIFO. Setting 1 takes mailbox or falls back to
// FIFO, even if immediate is offered. Setting 2 puts relaxed FIFO between those two, 3 stays on
// FIFO, and the out-of-range 7 still picks mailbox. A hold turns the immediate choice of setting 0
// into FIFO and reports it, but leaves mailbox under setting 1 alone.
TEST(PresentMode, ByVsyncFromWhatIsOffered) {
  const VkPresentModeKHR I = VK_PRESENT_MODE_IMMEDIATE_KHR, M = VK_PRESENT_MODE_MAILBOX_KHR,
                         F = VK_PRESENT_MODE_FIFO_KHR, R = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  struct Case {
    int32_t vsync;
    std::vector<VkPresentModeKHR> offered;
    bool hold;
    VkPresentModeKHR mode;
    bool held;
  } cases[] = {
      {0, {F, M, I}, false, I, false}, {0, {F, M}, false, M, false}, {0, {F}, false, F, false},
      {0, {F, M, I}, true, F, true},   {1, {F, M, I}, false, M, false}, {1, {F, I}, false, F, false},
      {2, {F, R, M}, false, M, false}, {2, {F, R}, false, R, false}, {2, {F}, false, F, false},
      {3, {F, M, I}, false, F, false}, {7, {F, M}, false, M, false},  {1, {F, M}, true, M, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so a call that doesn't write it fails the check
    // below.
    bool held = !c.held;
    EXPECT_EQ(nv2a_present::choose_present_mode(c.vsync, c.offered, c.hold, &held), c.mode)
        << "vsync " << c.vsync << " hold " << c.hold << " offered " << c.offered.size();
    EXPECT_EQ(held, c.held);
  }
}

// The first and third values are clamped to 1 through 10. The second and fourth drop to a power of
// two, so 15 becomes 8 and 3 becomes 2; zero stays 0 in the second but becomes 1 in the fourth.
TEST(Quality, NormalisedValues) {
  struct Case {
    int32_t in[4];
    int32_t out[4];
  } cases[] = {
      {{0, 3, 15, 6}, {1, 2, 10, 4}},  {{12, 16, 0, 9}, {10, 16, 1, 8}},
      {{4, 8, 5, 2}, {4, 8, 5, 2}},    {{1, 0, 1, 1}, {1, 0, 1, 1}},
      {{1, 5, 1, 3}, {1, 4, 1, 2}},    {{1, 15, 1, 0}, {1, 8, 1, 1}},
  };
  for (const Case& c : cases) {
    nv2a_set_quality(c.in[0], c.in[1], c.in[2], c.in[3]);
    int32_t got[4];
    nv2a_quality_get(&got[0], &got[1], &got[2], &got[3]);
    EXPECT_EQ(std::vector<int32_t>(got, got + 4), std::vector<int32_t>(c.out, c.out + 4))
        << c.in[0] << "," << c.in[1] << "," << c.in[2] << "," << c.in[3];
  }
  // Nothing in this test applies the settings, so the last one is still waiting.
  EXPECT_TRUE(nv2a_present::quality_pending());
  nv2a_quality_get(nullptr, nullptr, nullptr, nullptr);  // null pointers are skipped
}

// Before any nv2a_set_quality the anisotropy comes from NV2A_TEX_FILTER (read
// once) when the renderer has no smoothing value of its own; MSAA from
// NV2A_MSAA, normalised.
TEST(Quality, EnvironmentBeforeAnySetting) {
  // Both variables must be in place before the first read below, because the filter variable is
  // looked up just once.
  setenv("NV2A_TEX_FILTER", "original", 1);
  setenv("NV2A_MSAA", "6", 1);
  // This global outlives the test, so it is put back at the end. The -1 stands for no value of the
  // renderer's own.
  const int32_t saved = pgraph_vk_tex_smooth;
  pgraph_vk_tex_smooth = -1;
  int32_t a = -1, m = -1;
  nv2a_quality_get(nullptr, &a, nullptr, &m);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(m, 4);
  pgraph_vk_tex_smooth = 5;  // the renderer's own value wins
  nv2a_quality_get(nullptr, &a, nullptr, nullptr);
  // The renderer's value is rounded down to a power of two as well: 5 gives 4.
  EXPECT_EQ(a, 4);
  pgraph_vk_tex_smooth = saved;
  unsetenv("NV2A_TEX_FILTER");
  unsetenv("NV2A_MSAA");
}

// A step is taken while the halved size, rounded down, still covers the rectangle both ways. 2560
// goes through 1280 to 640, which covers 639, so two steps; 1279 would halve to 639, short of 640,
// so none.
TEST(Downscale, HalvingStepCount) {
  struct Case {
    int32_t w, h, rw, rh, k;
  } cases[] = {
      {1280, 960, 640, 480, 1},  // the step already has the rectangle's size
      {1280, 960, 500, 375, 1},  // 640 x 480, then the rest
      {640, 480, 1920, 1080, 0}, // enlarged: no steps
      {2560, 1920, 640, 480, 2}, {2560, 1920, 639, 480, 2}, {2560, 1920, 100, 75, 4},
      {10000, 10000, 1, 1, 4},   // at most four
      {1281, 961, 640, 480, 1},  {1279, 960, 640, 480, 0}, {3, 3, 1, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nv2a_present_downscale_steps(c.w, c.h, c.rw, c.rh), c.k)
        << c.w << "x" << c.h << " into " << c.rw << "x" << c.rh;
}

// The text is cut to fit: four bytes hold three characters and the terminator.
TEST(FpsText, BeforeTheFirstReport) {
  char buf[48];
  nv2a_present_fps_text(buf, sizeof buf);
  EXPECT_STREQ(buf, "-- FPS");
  char small[4];
  nv2a_present_fps_text(small, sizeof small);
  EXPECT_STREQ(small, "-- ");
}

// Before any cut the width is 6 blocks per character plus 5, and the height 13 blocks. Six
// characters make 41 blocks, or 82 pixels at scale 2; forty make 245, or 1960 at scale 8.
TEST(FpsText, BuiltInPictureSize) {
  struct Case {
    int32_t win_w, win_h;
    size_t len;
    int32_t w, h;
  } cases[] = {
      {1280, 720, 6, 2 * 41, 26},   // 2 x 2 blocks
      {3840, 2160, 6, 6 * 41, 78},  // 6 x 6 blocks
      {5000, 3000, 40, 1600, 104},  // scale 8 would need 1960: cut at 1600
      {100, 100, 6, 82, 26},        // smallest scale is 2
      {60, 20, 6, 60, 20},          // never bigger than the window
  };
  // The draw call gets no buffer size, so this must hold the largest picture, here 1600 x 104.
  std::vector<uint32_t> buf(1600 * 160);
  for (const Case& c : cases) {
    const std::string text(c.len, '8');
    int32_t w = 0, h = 0;
    nv2a_fps_draw_builtin(text.c_str(), c.win_w, c.win_h, buf.data(), &w, &h);
    EXPECT_EQ(w, c.w) << c.win_w << "x" << c.win_h;
    EXPECT_EQ(h, c.h) << c.win_w << "x" << c.win_h;
  }
}

}  // namespace
