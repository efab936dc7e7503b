// The frame-rate and notice pictures on screen: the game program with the
// test title (whose data holds the synthetic menu font) presenting while it
// lingers, under a private Xvfb on lavapipe. The screenshots are kept beside
// the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/arcade_run.h"
#include "tests/e2e/e2e_util.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"
#include "tests/title/title_d3d_scenes.h"

namespace {

using namespace arcade_e2e;

struct OverlayCase {
  const char* name;
  const char* renderer;
  bool show_fps;
  const char* notice;
};

const OverlayCase kCases[] = {
    {"notice", "d3d", false, "The arcade cannot run on this GPU"},
    {"frame_rate", "d3d", true, nullptr},
    {"frame_rate_nv2a", "nv2a", true, nullptr},
};

// White pixels (the pictures' letters) in a w x h region.
int white_in(const std::vector<uint32_t>& px, int width, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const uint32_t p = px[size_t(y) * width + x];
      n += ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200;
    }
  return n;
}

class OverlayWindow : public testing::TestWithParam<OverlayCase> {};

// Guards against a notice or frame-rate picture that never reaches the
// screen: the game layers' frame tick makes it at the title's presents, and
// the Direct3D-level renderer (or the NV2A renderer's presenter) lays it in
// its corner; the notice is logged once.
TEST_P(OverlayWindow, PictureStandsInItsCorner) {
  const OverlayCase& c = GetParam();
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Folders f({"Vexmoor"});
  ASSERT_FALSE(f.game.empty());
  for (const char* flag : {"linger", "game-scenario", "d3d-frames"}) f.flag(flag, true);
  std::ofstream(f.root / "config" / "settings.ini") << (c.show_fps ? "show_fps = 1\n" : "");
  // The screen is not blanked for the warnings the game shows at start.
  std::vector<std::string> env = {"NV2A_VK_VALIDATION=1", "VXM_KEEP_WARNINGS=1",
                                  std::string("VXM_RENDERER=") + c.renderer};
  if (c.notice) env.push_back(std::string("VXM_NOTICE=") + c.notice);
  Program r(f, f.program("Vexmoor"), windowed(f, x.display(), env));
  ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends", 90)) << r.out();
  testkit::XTestInput input(x.display());
  ASSERT_TRUE(input.ok());
  const unsigned long window = input.find_window("Vexmoor");
  ASSERT_NE(window, 0ul) << r.out();
  // The lingering title presents ten frames a second; the picture comes with
  // the first frame-rate figure or the first notice tick. The screenshot is
  // taken again until it shows, for at most 30 s.
  const std::string shot = std::string(VXM_SHOT_DIR) + "/overlay-" + c.name + ".png";
  int width = 0, height = 0, top_left = 0, bottom_right = 0;
  std::vector<uint32_t> pixels;
  for (int tries = 0; tries < 60; ++tries) {
    usleep(500000);
    pixels = input.screenshot(window, shot, &width, &height);
    if (pixels.empty()) continue;
    const int qw = width / 3, qh = height / 4;
    top_left = white_in(pixels, width, 0, 0, qw, qh);
    bottom_right = white_in(pixels, width, width - qw, height - qh, qw, qh);
    if ((c.notice ? bottom_right : top_left) > 20) break;
  }
  const std::string out = r.out();
  ASSERT_FALSE(pixels.empty()) << out;
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  // Under the picture, the lingering title's frame (the NV2A renderer draws
  // no frame of its own yet).
  if (std::string(c.renderer) == "d3d") {
    int frame = 0, all = 0;
    for (int y = height / 3; y < 2 * height / 3; ++y)
      for (int x = width / 3; x < 2 * width / 3; ++x, ++all)
        frame += (pixels[size_t(y) * width + x] & 0xFFFFFF) == (TD3S_FRAMES_CLEAR & 0xFFFFFF);
    EXPECT_EQ(frame, all) << "the title's frame is not in the window";
  }
  if (c.notice) {
    const size_t at = out.find(std::string("[NOTICE] ") + c.notice + "\n");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("[NOTICE]", at + 1), std::string::npos) << out;
    EXPECT_GT(bottom_right, 20) << "top left " << top_left;
    EXPECT_EQ(top_left, 0);
  } else {
    EXPECT_GT(top_left, 20) << "bottom right " << bottom_right;
    EXPECT_EQ(bottom_right, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, OverlayWindow, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
