// The mouse on the game's menus: window-to-game mapping and the hover step's
// presses and timings, run through the per-frame poll on the test clock.
#include <gtest/gtest.h>

#include <vector>

#include "app/tests/ui_fixture.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/standins/standins.h"

namespace {

struct Press {
  uint64_t ms;
  uint32_t code;
};

class Hover : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    standin_menus_set_up(1, 0);
    standin_menus_set(1, 0, 0);
    test_clock_set(10000);
  }
  void items(const std::vector<vxm_menu_item>& v) {
    standin_menus_set_items(v.data(), static_cast<int32_t>(v.size()));
  }
  // The event hook's part: a mapped position, counted as a motion or click.
  void point(float gx, float gy, bool click) {
    ui_mouse_store(gx, gy);
    if (click)
      ui_mouse().clicks.fetch_add(1);
    else
      ui_mouse().motions.fetch_add(1);
    ui_mouse().motion_time.store(now_);
  }
  // Polls once a millisecond and records every press as it starts.
  std::vector<Press> run(uint64_t ms) {
    std::vector<Press> out;
    uint8_t last_d = usb_gamepad_inject, last_a = usb_gamepad_inject_analog;
    for (uint64_t i = 0; i < ms; i++) {
      test_clock_set(now_);
      nv2a_overlay_wanted();
      uint8_t d = usb_gamepad_inject, a = usb_gamepad_inject_analog;
      if (d & ~last_d) out.push_back({now_ - start_, static_cast<uint32_t>(d & ~last_d)});
      if (a & ~last_a) out.push_back({now_ - start_, 0x100u | (a & ~last_a)});
      last_d = d;
      last_a = a;
      now_++;
    }
    return out;
  }
  uint64_t now_ = 10000;
  uint64_t start_ = 10000;
};

// Three rows of one group, stacked, the first selected.
std::vector<vxm_menu_item> rows(uint32_t kind, float selected_highlight) {
  std::vector<vxm_menu_item> v;
  for (uint32_t i = 0; i < 3; i++)
    v.push_back({100, 100 + 40.0f * i, 300, 130 + 40.0f * i, i == 0 ? selected_highlight : 0.0f,
                 0x10, i, kind});
  return v;
}

// Guards a click on empty space of a game menu: it presses A exactly once.
TEST_F(Hover, ClickOnNothingPressesA) {
  items(rows(0, 1.0f));
  point(600, 400, true);
  std::vector<Press> p = run(500);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, PRESS_A);
}

// Guards the highlight navigation: presses toward the target 130 ms apart,
// and at most 10 of them when the game's selection never follows.
TEST_F(Hover, HighlightNavigationGivesUpAfterTenPresses) {
  items(rows(0, 1.0f));
  point(200, 195, false);
  std::vector<Press> p = run(3000);
  ASSERT_EQ(p.size(), 10u);
  for (size_t i = 0; i < p.size(); i++) {
    EXPECT_EQ(p[i].code, PRESS_DOWN);
    EXPECT_EQ(p[i].ms, 1 + 130 * i);
  }
}

// Guards the click on a row the game already selects: A, without moving.
TEST_F(Hover, ClickOnSelectedRowPressesA) {
  items(rows(0, 1.0f));
  point(200, 115, true);
  std::vector<Press> p = run(500);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, PRESS_A);
}

// Guards the engine-row navigation of list rows: presses 60 ms apart, and one
// press more than the list has rows when the engine's row never follows.
TEST_F(Hover, EngineRowsGiveUpAfterListLengthPlusOne) {
  items(rows(2, 0.0f));
  standin_menus_set_engine(3, 0, 0);
  point(200, 195, false);
  std::vector<Press> p = run(2000);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].code, PRESS_DOWN);
  // The 60 ms step waits for the press queue, which allows one press per 85 ms.
  EXPECT_EQ(p[1].ms - p[0].ms, 85u);
}

// Guards hovering a tab: it must not switch the game's tab; clicking it does,
// with trigger presses.
TEST_F(Hover, TabsMoveOnlyOnClick) {
  std::vector<vxm_menu_item> tabs = {{100, 20, 150, 40, 1.0f, 0x30, 0, 1},
                                     {200, 20, 250, 40, 0.0f, 0x30, 1, 1}};
  items(tabs);
  point(220, 30, false);
  EXPECT_TRUE(run(400).empty());
  point(220, 30, true);
  std::vector<Press> p = run(400);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].code, PRESS_RT);
}

// Guards a click on a button prompt (or the text right after it): that
// prompt's button is pressed at once.
TEST_F(Hover, ClickOnPromptPressesItsButton) {
  std::vector<vxm_menu_item> v = {{500, 440, 520, 460, 0, 0x50, 0x08, 3},
                                  {528, 440, 600, 460, 0, 0x50, 0, 0}};
  items(v);
  point(580, 450, true);
  std::vector<Press> p = run(200);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, 0x108u);
}

// Guards an item alone in its group: it is never a target, so a click on it
// is a click on nothing.
TEST_F(Hover, LoneItemIsNoTarget) {
  std::vector<vxm_menu_item> v = {{100, 100, 300, 130, 1.0f, 0x70, 0, 0}};
  items(v);
  point(200, 115, true);
  std::vector<Press> p = run(300);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, PRESS_A);
}

// Guards the mapping through a letterboxed picture and the HUD shape: bars map
// outside 0..720, and the 2D layer's scale is undone around the centre.
TEST_F(Hover, WindowToGame) {
  ui_sdl_dummy();
  SDL_Window* w = SDL_CreateWindow("t", 0, 0, 1280, 480, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr);
  uint32_t id = SDL_GetWindowID(w);
  struct Case {
    float x, y, shape;
    int32_t stretched;
    float gx, gy;
  } cases[] = {
      {320, 0, 1.0f, 0, 0, 0},      {960, 480, 1.0f, 0, 720, 480}, {100, 240, 1.0f, 0, -1, 240},
      {640, 240, 0.75f, 0, 360, 240}, {800, 240, 0.75f, 0, 360 + 180 / 0.75f, 240},
      {800, 120, 0.75f, 1, 540, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " shape " << c.shape);
    standin_game_set_hud(c.shape, c.stretched);
    float gx, gy;
    vxm_window_to_game(id, c.x, c.y, &gx, &gy);
    if (c.gx < 0)
      EXPECT_LT(gx, 0);
    else
      EXPECT_NEAR(gx, c.gx, 0.01);
    EXPECT_NEAR(gy, c.gy, 0.01);
  }
  SDL_DestroyWindow(w);
}

}  // namespace
