// The quick menu end to end: the game program with the test title in play
// (an inventory, the item table and the layout marks; the per-frame check
// called every frame), a game folder whose "spr.afs" and "demo.afs" come
// from the archive generator, keys pressed through XTest into its window
// under a private Xvfb, and the Direct3D-level renderer drawing the menu's
// layer on lavapipe with validation. The screenshot is kept beside the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/arcade_run.h"
#include "tests/e2e/e2e_util.h"
#include "tests/kit/game/quick_game.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

namespace {

using namespace arcade_e2e;

constexpr int QW = 384, QH = 312;    // the menu's picture
constexpr uint32_t CLEAR = 0x303030;  // the lingering title's frames

// The newest capture of the menu's picture (quick_NNNN.ppm), RGB.
struct Capture {
  int number = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(size_t(y) * QW + size_t(x)) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};
Capture newest_capture(const fs::path& folder) {
  Capture c;
  fs::path best;
  for (const auto& e : fs::directory_iterator(folder)) {
    int n = 0;
    if (std::sscanf(e.path().filename().c_str(), "quick_%d.ppm", &n) == 1 && n > c.number) {
      c.number = n;
      best = e.path();
    }
  }
  if (best.empty()) return c;
  const std::string data = e2e::read_file(best);
  int w = 0, h = 0, max = 0, used = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || w != QW || h != QH ||
      data.size() < size_t(used) + 1 + size_t(QW) * QH * 3) {
    c.number = 0;
    return c;
  }
  c.rgb.assign(data.begin() + used + 1, data.begin() + used + 1 + long(QW) * QH * 3);
  return c;
}

int channel_gap(uint32_t a, uint32_t b) {
  int gap = 0;
  for (int shift : {16, 8, 0}) gap = std::max(gap, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
  return gap;
}

// The box of window pixels that differ from the frames' clear colour:
// {x0, y0, x1, y1} (exclusive), x1 = 0 when none does.
struct Box {
  int x0, y0, x1, y1;
};
Box changed_box(const std::vector<uint32_t>& px, int w, int h) {
  Box b{w, h, 0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (channel_gap(px[size_t(y) * w + x], CLEAR) > 3) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
      }
  return b;
}

// A key held for 300 ms in the focused window: the main loop polls every
// 2 ms, and a press released within one pass of its loop is not seen.
void press(testkit::XTestInput& input, unsigned long window, const char* key) {
  input.focus(window, 10, 10);
  input.key(key, true);
  usleep(300000);
  input.key(key, false);
}

// The window's pixels once they settle to want (1) or away from the clear
// frames (0); empty after a minute without.
std::vector<uint32_t> settled(testkit::XTestInput& input, unsigned long window, const std::string& png, bool clear,
                              int* width, int* height) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint32_t> px = input.screenshot(window, png, width, height);
    if (!px.empty() && (changed_box(px, *width, *height).x1 == 0) == clear) return px;
    usleep(100000);
  }
  return {};
}

// Guards against a quick menu that the player cannot open or move in the
// real program: the main loop's poll of the keyboard, the guest frame that
// opens the menu and the renderer that asks for its picture and lays it in
// the window's lower left corner. The program's item-name table is empty,
// so each category is empty: an empty centre panel between dimmed default
// sprites.
TEST(QuickMenuWindow, KeysOpenTheMenuAndMoveCategoriesOnScreen) {
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Folders f({"Vexmoor"});
  ASSERT_FALSE(f.game.empty());
  ASSERT_TRUE(testkit::quick_game_write(f.game.string(), true));
  for (const char* flag : {"d3d-scenes", "d3d-frames", "linger", "quick-menu"}) f.flag(flag, true);
  // The menu on at full size, without the freeze (whose blur would hide the
  // frames around it).
  std::ofstream(f.root / "config" / "settings.ini") << "aspect = 4:3\nquick_menu_scale = 100\nquick_menu_freeze = 0\n";
  const fs::path captures = f.root / "captures";
  fs::create_directories(captures);
  RunOptions o;
  o.args = {f.game.string()};
  o.env = {"DISPLAY=" + x.display(),
           "SDL_VIDEODRIVER=x11",
           "SDL_AUDIODRIVER=dummy",
           "VXM_SAVE_DIR=" + f.save.string(),
           "VXM_RENDERER=d3d",
           "NV2A_VK_VALIDATION=1",
           "VXM_QUICK_CAPTURE=" + captures.string()};
  Program r(f, f.program("Vexmoor"), o);
  ASSERT_TRUE(r.wait_for("[GUEST] game: quick menu in play, items ", 180)) << r.out();
  ASSERT_TRUE(r.wait_for("[D3D] renderer on (drawing to the window)", 60)) << r.out();
  testkit::XTestInput input(x.display());
  ASSERT_TRUE(input.ok());
  unsigned long window = 0;
  for (int i = 0; i < 500 && !window; ++i) {
    window = input.find_window("Vexmoor");
    if (!window) usleep(20000);
  }
  ASSERT_NE(window, 0ul) << r.out();

  // Before: the frames alone.
  int width = 0, height = 0;
  ASSERT_FALSE(settled(input, window, std::string(VXM_SHOT_DIR) + "/quick-menu-closed.png", true, &width, &height)
                   .empty())
      << "the title's frames never filled the window\n" << r.out();

  // "1" (Category Up) opens the melee weapons. An open request lives 250 ms:
  // under load the guest frame may come later, so the key is pressed again
  // until the menu says it opened.
  const std::string opened = "[QUICK] menu open category=1 ";
  bool open = false;
  for (int attempt = 0; attempt < 10 && !open; ++attempt) {
    press(input, window, "1");
    open = r.wait_for(opened, 10);
  }
  ASSERT_TRUE(open) << r.out();
  // "2" (Category Down) moves on the ring 3-2-1-4: from 1 to 4.
  const size_t from = r.out().find(opened);
  press(input, window, "2");
  ASSERT_TRUE(r.wait_for("[QUICK] category=4\n", 30, from)) << r.out();

  // The screen settles on the picture of category 4: the window's changed
  // pixels stand in the lower left corner, in the picture's proportions.
  Box box{};
  std::vector<uint32_t> after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    after = input.screenshot(window, std::string(VXM_SHOT_DIR) + "/quick-menu-open.png", &width, &height);
    box = changed_box(after, width, height);
    if (box.x1 > 0 && newest_capture(captures).number >= 2) break;
    usleep(100000);
  }
  const std::string out = r.out();
  ASSERT_GT(box.x1, 0) << "the menu's picture never reached the window\n" << out;
  EXPECT_EQ(out.find("Validation Error"), std::string::npos) << out;
  EXPECT_EQ(out.find("vk_result"), std::string::npos) << out;
  EXPECT_NE(out.find("[QUICK] the item-name table is empty"), std::string::npos) << out;
  EXPECT_EQ(out.find("[QUICK] unavailable"), std::string::npos) << out;

  const Capture c = newest_capture(captures);
  ASSERT_GE(c.number, 2) << "one capture per change: the opening and the move";
  // The capture's drawn box, in picture pixels.
  Box drawn{QW, QH, 0, 0};
  for (int y = 0; y < QH; ++y)
    for (int px = 0; px < QW; ++px)
      if (c.at(px, y) != 0) {
        drawn.x0 = std::min(drawn.x0, px), drawn.y0 = std::min(drawn.y0, y);
        drawn.x1 = std::max(drawn.x1, px + 1), drawn.y1 = std::max(drawn.y1, y + 1);
      }
  ASSERT_GT(drawn.x1, 0) << "an empty capture";
  // At 4:3 and full size the picture is drawn at height / 720 of its size
  // in both directions, from the window's lower left corner.
  const double s = double(height) / 720.0;
  const auto near = [&](double got, double want, const char* what) {
    EXPECT_NEAR(got, want, 2.5 + 0.02 * want) << what << "\n" << out;
  };
  near(box.x0, drawn.x0 * s, "left");
  near(box.x1, drawn.x1 * s, "right");
  near(box.y0, height - (QH - drawn.y0) * s, "top");
  near(box.y1, height - (QH - drawn.y1) * s, "bottom");
  // The empty centre panel, in the middle of the drawn box, is the picture's
  // colour laid over the frames: every channel between the two.
  const int cx = (drawn.x0 + drawn.x1) / 2, cy = (drawn.y0 + drawn.y1) / 2;
  const uint32_t want = c.at(cx, cy);
  const uint32_t got =
      after[size_t(height - 1 - int((QH - 0.5 - cy) * s)) * size_t(width) + size_t(int((cx + 0.5) * s))];
  EXPECT_GT(channel_gap(got, CLEAR), 8) << std::hex << got;
  for (int shift : {16, 8, 0}) {
    const int g = int((got >> shift) & 0xFF), a = int((CLEAR >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
    EXPECT_GE(g, std::min(a, b) - 2) << std::hex << got << " between " << CLEAR << " and " << want;
    EXPECT_LE(g, std::max(a, b) + 2) << std::hex << got << " between " << CLEAR << " and " << want;
  }
}

}  // namespace
