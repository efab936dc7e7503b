// The pause menu's Settings tab with the shell itself: keys arrive through
// the real window hook and pause-tab queue on the settable input clock,
// settings and bindings go through the real settings and controls modules
// in a temporary config folder, and the menu sound is a fake game function.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/launch.h"
#include "devices/usb/usb.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "game/prompts/prompts.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/review_sheet.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/temp_dir.h"
#include "tests/standins/standins.h"

namespace {

constexpr uint32_t MENU_SOUND = 0x001E3400;

uint64_t g_now = 0;
uint64_t now() { return g_now; }

// A key pressed in the window (0: none), through the shell's window hook.
void press(SDL_Keycode key, uint32_t window = 0) {
  if (!key) return;
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  e.key.windowID = window;
  nv2a_window_event_hook(&e);
}

class PauseTab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    g_regs.esp = guest_.stack_top();
    setenv("VXM_CONFIG_DIR", dir_.path().c_str(), 1);
    vxm_settings_forget();
    vxm_bind_forget();
    g_now = 1000000;
    vxm_input_clock_for_tests(now);
    standin_input_set_keyboard_active(1);
    vxm_shell_setup();  // every entry the shell's own function
    vxm_settings_reset_for_tests();
    vxm_controls_panel_reset_for_tests();
    vxm_exit_plate_reset_for_tests();
    vxm_game_clock_for_tests(now);
    testkit::fakes()[MENU_SOUND] = testkit::Fake{};
  }
  void TearDown() override {
    testkit::fakes().clear();
    standin_input_set_pad(0, nullptr);
    vxm_game_clock_for_tests(nullptr);
    g_now += 10000;
    vxm_pause_tab_key(&vxm_settings_state.focused);
    vxm_input_clock_for_tests(nullptr);
    vxm_bind_forget();
    vxm_settings_forget();
    unsetenv("VXM_CONFIG_DIR");
    vxm_shell_install(nullptr);
  }

  // One game frame of the tab, after the key (an SDL key, 0 for none) was
  // pressed in the window.
  void frame(SDL_Keycode key = 0) {
    press(key);
    vxm_settings_page_step();
    g_now += 16;
  }
  // Focuses the tab: the first frame makes the tab a reader, Return takes the pad.
  void focus() {
    frame();
    frame(SDLK_RETURN);
    ASSERT_EQ(vxm_settings_state.focused, 1);
    ASSERT_EQ(vxm_settings_state.row, -1);
  }
  std::vector<uint32_t> sounds() {
    std::vector<uint32_t> out;
    for (const auto& c : testkit::fakes()[MENU_SOUND].calls) out.push_back(c.args[0]);
    testkit::fakes()[MENU_SOUND].calls.clear();
    return out;
  }
  std::string settings_file() {
    std::ifstream in(dir_.path() + "/settings.ini");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string controls_file() {
    std::ifstream in(dir_.path() + "/controls.ini");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // All Difficulties, a saved unlock field, unlocks the cheats.
  void unlock_cheats() { vxm_pc_set_setting(14, 1); }

  testkit::SyntheticGuest guest_;
  testkit::TempDir dir_;
};

TEST_F(PauseTab, FocusStartsOnTheCaptionsWithAcceptSound) {
  frame();
  EXPECT_TRUE(sounds().empty());
  frame(SDLK_RETURN);
  EXPECT_EQ(vxm_settings_state.focused, 1);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{6});
  frame(SDLK_ESCAPE);
  EXPECT_EQ(vxm_settings_state.focused, 0);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{3});
}

TEST_F(PauseTab, LockedCheatsAreSkippedAndHaveNoHitRange) {
  ASSERT_EQ(vxm_cheats_unlocked(), 0);
  vxm_settings_state.page = 4;  // left over from an unlock undone
  frame();
  EXPECT_EQ(vxm_settings_state.page, 5);
  EXPECT_EQ(vxm_settings_state.hit[4][0], -1.0f);
  EXPECT_EQ(vxm_settings_state.hit[4][1], -1.0f);
  EXPECT_LT(vxm_settings_state.hit[3][1], vxm_settings_state.hit[5][0]);
  vxm_settings_state.page = 3;
  focus();
  frame(SDLK_RIGHT);
  EXPECT_EQ(vxm_settings_state.page, 5);
  frame(SDLK_LEFT);
  EXPECT_EQ(vxm_settings_state.page, 3);
  vxm_settings_state.page = 6;
  frame();
  EXPECT_EQ(vxm_settings_state.page, 5);
}

TEST_F(PauseTab, RowsWrapThroughTheCaptions) {
  vxm_settings_state.page = 2;  // two rows
  focus();
  frame(SDLK_UP);
  EXPECT_EQ(vxm_settings_state.row, 1);
  frame(SDLK_DOWN);
  EXPECT_EQ(vxm_settings_state.row, -1);
  frame(SDLK_RETURN);
  EXPECT_EQ(vxm_settings_state.row, 0);
}

TEST_F(PauseTab, ConfirmStepsLikeRightAndSaves) {
  vxm_settings_state.page = 0;  // row 0: Render Resolution
  vxm_pc_set_setting(0, 9);
  focus();
  frame(SDLK_RETURN);
  ASSERT_EQ(vxm_settings_state.row, 0);
  frame(SDLK_RETURN);
  EXPECT_EQ(vxm_pc_setting(0), 10);
  frame(SDLK_RIGHT);
  EXPECT_EQ(vxm_pc_setting(0), 1);
  frame(SDLK_LEFT);
  EXPECT_EQ(vxm_pc_setting(0), 10);
  EXPECT_NE(settings_file().find("render_scale = 10"), std::string::npos) << settings_file();
}

TEST_F(PauseTab, CheatRowsReachTheCheatsAndLeaveTheFile) {
  unlock_cheats();
  vxm_settings_state.page = 4;  // row 0: Infinite Health
  focus();
  frame(SDLK_RETURN);
  std::string before = settings_file();
  frame(SDLK_RIGHT);
  EXPECT_EQ(vxm_cheat(0), 1u);  // infinite health
  EXPECT_EQ(settings_file(), before);
  frame(SDLK_RIGHT);
  EXPECT_EQ(vxm_cheat(0), 0u);
}

TEST_F(PauseTab, UnlocksOpenTheirPageAndBackReturns) {
  unlock_cheats();
  vxm_settings_state.page = 4;
  focus();
  for (int i = 0; i < 8; ++i) frame(SDLK_DOWN);  // row 7, Unlocks
  ASSERT_EQ(vxm_settings_state.row, 7);
  frame(SDLK_RIGHT);
  EXPECT_EQ(vxm_settings_state.page, 6);
  EXPECT_EQ(vxm_settings_state.row, 0);
  sounds();
  frame(SDLK_ESCAPE);
  EXPECT_EQ(vxm_settings_state.page, 4);
  EXPECT_EQ(vxm_settings_state.row, 7);
  EXPECT_EQ(vxm_settings_state.focused, 1);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{3});
}

TEST_F(PauseTab, RedrawOnlyOnAChange) {
  vxm_settings_state.page = 0;
  frame();
  EXPECT_EQ(vxm_pause_page_uploads, 1u);
  frame();
  frame();
  EXPECT_EQ(vxm_pause_page_uploads, 1u);
  vxm_pc_set_setting(5, 1);  // any setting 0-47 changed elsewhere
  frame();
  EXPECT_EQ(vxm_pause_page_uploads, 2u);
  frame(SDLK_RETURN);  // focus
  EXPECT_EQ(vxm_pause_page_uploads, 3u);
  frame(SDLK_DOWN);  // key
  EXPECT_EQ(vxm_pause_page_uploads, 4u);
  frame();
  EXPECT_EQ(vxm_pause_page_uploads, 4u);
}

TEST(SettingsValues, TextsAndSteps) {
  struct Case {
    int32_t n, v, d;
    const char* text;
    int32_t next;
  };
  const Case cases[] = {
      {0, 10, 1, "10x 7200x4800", 1},   {0, 1, -1, "1x 720x480", 10},     {1, 16, 1, "16x", 0},
      {1, 3, 1, "3x", 0},                {1, 0, -1, "Off", 16},            {2, 8, 1, "8x", 10},
      {2, 10, 1, "10x", 1},              {2, 16, 1, "16x", 1},             {2, 1, 1, "1x (console)", 2},
      {3, 0, -1, "Windowed", 2},         {3, 2, 1, "Borderless", 0},       {7, 5, 1, "16:9", 1},
      {7, 0, -1, "4:3", 4},              {8, 0, 1, "No", 1},               {10, 1, 1, "Off", 2},
      {10, 16, 1, "16x", 1},             {23, 7, 0, "Console", 7},         {25, 2, 1, "5.1", 0},
      {31, 2, 1, "Skelvar", 0},          {32, 1, 1, "Level 1", 2},         {41, 1, 1, "Compact", 0},
      {42, 0, 1, "Stretched", 1},        {45, 7, 1, "Full Rate", 0},       {45, 0, -1, "Off", 3},
      {11, 0, 1, "Off", 1},              {11, 1, -1, "On", 0},
  };
  for (const Case& c : cases) {
    char text[64];
    vxm_settings_value_text(c.n, c.v, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.n << " " << c.v;
    if (c.d != 0) EXPECT_EQ(vxm_settings_next_value(c.n, c.v, c.d), c.next) << c.n << " " << c.v;
  }
}

TEST(SettingsHits, PagesRowsAndSides) {
  vxm_settings_reset_for_tests();
  vxm_settings_state.page = 0;
  vxm_settings_state.hit[2][0] = 100;
  vxm_settings_state.hit[2][1] = 150;
  struct Case {
    float x, y;
    int32_t hit, side;
  };
  const Case cases[] = {
      {250 + 300, 118 + 60, 0, -1}, {250 + 400, 118 + 60, 0, 1}, {250 + 100, 118 + 60, 0, 0},
      {250 + 100, 118 + 50 + 24 * 7 + 1, 7, 0}, {250 + 100, 118 + 50 + 24 * 8, -1, 0},
      {250 + 120, 118 + 10, 66, 0}, {250 + 200, 118 + 10, -1, 0}, {250 + 450, 118 + 60, -1, 0},
  };
  for (const Case& c : cases) {
    int32_t side = 7;
    EXPECT_EQ(vxm_pause_tab_hit(&side, c.x, c.y), c.hit) << c.x << "," << c.y;
    EXPECT_EQ(side, c.side) << c.x << "," << c.y;
  }
  vxm_settings_state.page = 1;  // nine rows at a pitch of 23
  int32_t side = 0;
  EXPECT_EQ(vxm_pause_tab_hit(&side, 260, 118 + 50 + 23 * 8 + 1), 8);
  // The Controls page: rows of 27 from y' 74, cells by column.
  vxm_settings_state.page = 5;
  vxm_settings_state.top = 10;
  EXPECT_EQ(vxm_pause_tab_hit(&side, 250 + 420, 118 + 74 + 1), 128 + 4 * 10 + 2);
  EXPECT_EQ(vxm_pause_tab_hit(&side, 250 + 343, 118 + 74 + 28), 128 + 4 * 11 + 1);
  EXPECT_EQ(vxm_pause_tab_hit(&side, 250 + 252, 118 + 74 + 28), 128 + 4 * 11 + 0);
  EXPECT_EQ(vxm_pause_tab_hit(&side, 250 + 50, 118 + 74 + 28), 128 + 4 * 11 + 3);
  vxm_settings_state.top = 0;
  EXPECT_EQ(vxm_pause_tab_hit(&side, 250 + 420, 118 + 74 + 1), 128);
  vxm_settings_reset_for_tests();
}

TEST(SettingsHits, ExitPlateDialogAndPanel) {
  vxm_settings_reset_for_tests();
  EXPECT_EQ(vxm_pause_exit_hit(250 + 10, 118 + 12), 0);
  EXPECT_EQ(vxm_pause_exit_hit(250 + 10, 118 + 43), 1);
  EXPECT_EQ(vxm_pause_exit_hit(250 + 10, 118 + 104), 2);
  EXPECT_EQ(vxm_pause_exit_hit(250 + 10, 118 + 105), -1);
  EXPECT_EQ(vxm_pause_exit_hit(250 + 10, 118 + 11), -1);
  // "Yes" centred at (292.8, 268), "No" at (427.2, 268).
  EXPECT_EQ(vxm_confirm_hit(292.8f, 268), 0);
  EXPECT_EQ(vxm_confirm_hit(427.2f, 268), 1);
  EXPECT_EQ(vxm_confirm_hit(150 + 86.7f, 268), -1);
  EXPECT_EQ(vxm_confirm_hit(150 + 199.0f, 268), -1);
  EXPECT_EQ(vxm_confirm_hit(150 + 221.2f, 268), 1);
  EXPECT_EQ(vxm_confirm_hit(150 + 333.5f, 268), -1);
  EXPECT_EQ(vxm_confirm_hit(292.8f, 188 + 98), -1);
  // The panel at (62, 86) scaled by 1.16: cell centres hit their cells.
  EXPECT_EQ(vxm_controls_hit(62 + 420 * 1.16f, 86 + (74 + 27 * 3 + 13) * 1.16f), 0x80 + 4 * 3);
  EXPECT_EQ(vxm_controls_hit(62 + 343 * 1.16f, 86 + (74 + 27 * 5 + 13) * 1.16f), 0x80 + 4 * 5);
  vxm_settings_state.top = 9;
  EXPECT_EQ(vxm_controls_hit(62 + 420 * 1.16f, 86 + (74 + 13) * 1.16f), 0x80 + 4 * 9 + 2);
  EXPECT_EQ(vxm_controls_hit(62 + 343 * 1.16f, 86 + (74 + 13) * 1.16f), 0x80 + 4 * 9 + 1);
  EXPECT_EQ(vxm_controls_hit(62 + 252 * 1.16f, 86 + (74 + 13) * 1.16f), 0x80 + 4 * 9 + 0);
  EXPECT_EQ(vxm_controls_hit(62 + 452 * 1.16f, 86 + (74 + 13) * 1.16f), -1);
  vxm_settings_reset_for_tests();
}

TEST_F(PauseTab, ControlsPageHandsDownFromTheLastRowToTheCaptions) {
  vxm_settings_state.page = 5;
  focus();
  frame(SDLK_UP);  // the last row, "Default Controls"
  ASSERT_EQ(vxm_settings_state.row, 42);
  frame();  // scrolling follows the row on the next frame
  EXPECT_EQ(vxm_settings_state.top, 37);
  frame(SDLK_DOWN);
  EXPECT_EQ(vxm_settings_state.row, -1);
  EXPECT_EQ(vxm_settings_state.top, 0);
  // The panel's own step does not wrap.
  int32_t row = 42;
  vxm_controls_page_input(2, &row, 0);
  EXPECT_EQ(row, 42);
}

TEST_F(PauseTab, StickPadCellMovesToKeyTwo) {
  vxm_settings_state.page = 5;
  focus();
  vxm_settings_state.row = 9 + 14;  // the first stick action: its pad input is fixed
  vxm_settings_state.column = 2;
  frame();
  EXPECT_EQ(vxm_settings_state.column, 1);
  frame(SDLK_RIGHT);  // and Right does not reach it
  EXPECT_EQ(vxm_settings_state.column, 1);
}

TEST_F(PauseTab, ClearAndDefaultControls) {
  vxm_settings_state.page = 5;
  focus();
  int32_t row = 9;  // action 0
  vxm_settings_state.column = 1;  // key 2
  uint32_t was = vxm_bind_get(0, 1);
  ASSERT_NE(was, 0u);
  vxm_bind_defaults();
  ASSERT_EQ(vxm_bind_save(), 0);
  std::string defaults = controls_file();
  sounds();
  vxm_controls_page_input(7, &row, 1);
  EXPECT_EQ(vxm_bind_get(0, 1), 0u);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{3});
  EXPECT_NE(controls_file(), defaults);
  row = 42;
  vxm_controls_page_input(5, &row, 1);
  EXPECT_EQ(vxm_bind_get(0, 1), was);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{6});
  EXPECT_EQ(controls_file(), defaults);
}

// The main menu's Controls panel, clicked through the shell's real window
// hook in a hidden window twice the game's size.
TEST_F(PauseTab, PanelClickOnACellCapturesThroughTheShell) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_Window* w = SDL_CreateWindow("t", 0, 0, 1440, 960, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr);
  standin_nv2a_set_aspect(1.5);
  uint32_t id = SDL_GetWindowID(w);
  auto tick = [&](SDL_Keycode key = 0) {
    press(key, id);
    vxm_menu_mark();  // the main menu's settings screen runs
    vxm_controls_panel_tick(1);
    g_now += 16;
  };
  vxm_menu_mode_reset_for_tests();
  tick();
  ASSERT_EQ(vxm_controls_panel_open(), 1);
  EXPECT_EQ(vxm_pause_tab_page(), 3);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{6});
  for (int i = 0; i < 9; ++i) tick(SDLK_DOWN);  // row 9 (action 0) at the bottom, top 4
  ASSERT_EQ(vxm_settings_state.top, 4);
  // Window position of a game position: the mapping is affine on each axis.
  float g0x, g0y, g1x, g1y;
  vxm_window_to_game(id, 0, 0, &g0x, &g0y);
  vxm_window_to_game(id, 1000, 900, &g1x, &g1y);
  float gx = 62 + 343 * 1.16f, gy = 86 + (74 + 27 * 5 + 13) * 1.16f;  // key 2 of row 9
  SDL_Event click{};
  click.type = SDL_MOUSEBUTTONDOWN;
  click.button.button = SDL_BUTTON_LEFT;
  click.button.windowID = id;
  click.button.x = int32_t(std::lround((gx - g0x) * 1000 / (g1x - g0x)));
  click.button.y = int32_t(std::lround((gy - g0y) * 900 / (g1y - g0y)));
  EXPECT_EQ(vxm_controls_hit(gx, gy), 0x80 + 4 * 9 + 1);
  sounds();
  nv2a_window_event_hook(&click);
  tick();  // the pointer selects key 2
  EXPECT_EQ(vxm_settings_state.column, 1);
  EXPECT_EQ(vxm_bind_capturing(), 0);
  tick();  // the click's Confirm begins the capture
  EXPECT_EQ(vxm_bind_capturing(), 1);
  tick(SDLK_k);
  for (int i = 0; i < 10 && vxm_bind_capturing(); ++i) tick();
  EXPECT_EQ(vxm_bind_capturing(), 0);
  std::vector<uint32_t> heard = sounds();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 6u);
  char name[64];
  vxm_bind_input_name(vxm_bind_get(0, 1), name, sizeof name);
  EXPECT_STREQ(name, "K");
  // Back closes the panel with sound 3; it stays closed while the page is shown.
  tick(SDLK_ESCAPE);
  EXPECT_EQ(vxm_controls_panel_open(), 0);
  EXPECT_EQ(sounds().back(), 3u);
  tick();
  EXPECT_EQ(vxm_controls_panel_open(), 0);
  vxm_controls_panel_tick(0);
  tick();
  EXPECT_EQ(vxm_controls_panel_open(), 1);
  vxm_controls_panel_tick(0);
  SDL_DestroyWindow(w);
}

// The used part of the page canvas (450 x 300 units), halved, for a sheet.
// w x h pixels 0xAARRGGBB averaged down by shrink (by alpha) and enlarged by
// zoom into the sheet.
void add_pixels(testkit::ReviewSheet& sheet, const std::string& caption, const uint32_t* px, int32_t w, int32_t h,
                int32_t shrink, int32_t zoom = 1) {
  const int32_t W = w / shrink * zoom, H = h / shrink * zoom;
  std::vector<uint8_t> rgba(size_t(W) * size_t(H) * 4);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      float sum[4] = {};
      for (int32_t dy = 0; dy < shrink; ++dy)
        for (int32_t dx = 0; dx < shrink; ++dx) {
          uint32_t p = px[size_t(y / zoom * shrink + dy) * size_t(w) + size_t(x / zoom * shrink + dx)];
          float a = float(p >> 24);
          sum[0] += float((p >> 16) & 0xFF) * a, sum[1] += float((p >> 8) & 0xFF) * a, sum[2] += float(p & 0xFF) * a;
          sum[3] += a;
        }
      uint8_t* o = &rgba[(size_t(y) * size_t(W) + size_t(x)) * 4];
      for (int32_t k = 0; k < 3; ++k) o[k] = sum[3] > 0 ? uint8_t(std::lround(sum[k] / sum[3])) : 0;
      o[3] = uint8_t(std::lround(sum[3] / float(shrink * shrink)));
    }
  sheet.add(caption, W, H, rgba.data());
}

// The top 684 rows of the page canvas (the 300 units a page uses), halved.
void add_page(testkit::ReviewSheet& sheet, const std::string& caption) {
  add_pixels(sheet, caption, ptab::page_pixels(), VXM_PAGE_SIDE, 684, 2);
}

// One frame of the exit plate after a key.
void plate(SDL_Keycode key = 0) {
  press(key);
  vxm_exit_plate_step();
  g_now += 16;
}

TEST_F(PauseTab, ExitPlateChoicesWrapAndReturnToGameResumes) {
  plate();
  plate(SDLK_RETURN);
  ASSERT_EQ(vxm_settings_state.focused, 1);
  EXPECT_EQ(vxm_pause_tab_page(), 1);
  EXPECT_EQ(usb_gamepad_block, 1);
  plate(SDLK_UP);
  EXPECT_EQ(vxm_settings_state.exit_choice, 2);  // Exit Game
  plate(SDLK_DOWN);
  EXPECT_EQ(vxm_settings_state.exit_choice, 0);  // Return to Game
  sounds();
  plate(SDLK_RETURN);
  EXPECT_EQ(vxm_settings_state.focused, 0);
  EXPECT_EQ(usb_gamepad_block, 0);  // the pause menu is closed with Start
  EXPECT_EQ(sounds(), std::vector<uint32_t>{6});
  EXPECT_FALSE(vxm_confirm_is_open());
}

TEST_F(PauseTab, ExitPlateDialogYesActsBackKeepsThePlate) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
  SDL_FlushEvent(SDL_QUIT);
  plate();
  plate(SDLK_RETURN);
  plate(SDLK_UP);  // Exit Game
  plate(SDLK_RETURN);
  ASSERT_TRUE(vxm_confirm_is_open());
  EXPECT_EQ(vxm_pause_tab_page(), 2);
  EXPECT_EQ(vxm_confirm_selection(), 1);  // always opens on No
  plate(SDLK_ESCAPE);  // Back closes the dialog as No
  EXPECT_FALSE(vxm_confirm_is_open());
  plate();
  EXPECT_EQ(vxm_settings_state.focused, 1);
  EXPECT_EQ(vxm_settings_state.exit_choice, 2);
  plate(SDLK_RETURN);
  ASSERT_TRUE(vxm_confirm_is_open());
  plate(SDLK_LEFT);
  EXPECT_EQ(vxm_confirm_selection(), 0);
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 0);
  plate(SDLK_RETURN);
  EXPECT_FALSE(vxm_confirm_is_open());
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 1);
  SDL_FlushEvent(SDL_QUIT);
  // Return to Main Menu: Yes starts the shell's Start+Back return.
  plate(SDLK_UP);
  EXPECT_EQ(vxm_settings_state.exit_choice, 1);
  plate(SDLK_RETURN);
  plate(SDLK_RIGHT);
  testing::internal::CaptureStderr();
  plate(SDLK_RETURN);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[MENU] Return to Main Menu: Start+Back"), std::string::npos) << log;
  EXPECT_EQ(usb_gamepad_block, 0);
}

TEST_F(PauseTab, TriggerClosesTheDialogAsNo) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
  plate();
  plate(SDLK_RETURN);
  plate(SDLK_UP);
  plate(SDLK_RETURN);
  plate(SDLK_LEFT);  // Yes selected
  ASSERT_EQ(vxm_confirm_selection(), 0);
  XboxInputState pad{};
  pad.analog[6] = 255;
  standin_input_set_pad(0, &pad);
  SDL_FlushEvent(SDL_QUIT);
  plate();
  EXPECT_FALSE(vxm_confirm_is_open());
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 0);
  plate();
  EXPECT_EQ(vxm_settings_state.focused, 0);
}

TEST_F(PauseTab, TalismanToggleNeedsThePageUpFirst) {
  constexpr uint32_t PLAYER = 0x00DB932E, PRESSED = 0x00D219A8;
  guest_write8(PLAYER, 1);
  auto page = [&](uint32_t pressed, uint64_t after) {
    g_now += after;
    guest_write32(PRESSED + 120, pressed);
    vxm_talisman_item_page();
  };
  int32_t was = vxm_pc_setting(43);
  page(0x100, 0);  // the press that opens the page
  EXPECT_EQ(vxm_pc_setting(43), was);
  page(0, 16);
  sounds();
  page(0x400, 16);  // a new press edge while the page is up
  EXPECT_EQ(vxm_pc_setting(43), was ? 0 : 1);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{was ? 3u : 6u});
  page(0x400, 16);  // held: no edge
  EXPECT_EQ(vxm_pc_setting(43), was ? 0 : 1);
  page(0, 16);
  page(0x100, 101);  // the page was away
  EXPECT_EQ(vxm_pc_setting(43), was ? 0 : 1);
  page(0, 16);
  page(0x100, 16);
  EXPECT_EQ(vxm_pc_setting(43), was);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{was ? 6u : 3u});
}


// Every page unfocused, on its captions and on a row; the exit plate with each
// choice; the Controls panel normally and while capturing, in the body face.
// Columns of one page-picture row whose colour is exactly rgb at full alpha:
// {first, last}, or {-1, -1}.
std::pair<int32_t, int32_t> span_of(const uint32_t* px, int32_t width, int32_t row, int32_t x0, int32_t x1, uint32_t rgb) {
  std::pair<int32_t, int32_t> out{-1, -1};
  for (int32_t x = x0; x < x1; ++x)
    if (px[size_t(row) * size_t(width) + size_t(x)] == (0xFF000000u | rgb)) {
      if (out.first < 0) out.first = x;
      out.second = x;
    }
  return out;
}

TEST_F(PauseTab, KeyCellsShowDrawnCapsBeforeThePromptPictures) {
  ASSERT_EQ(vxm_gp_ready(), 0);
  vxm_bind_set(0, 0, 225);  // Left Shift on the first action's key 1
  vxm_settings_state.top = 9;
  ptab::page_clear();
  vxm_controls_page_draw(ptab::page_pixels(), ptab::page_coverage(), 1, 9);
  // The cell's box is 17 units high: f = 15.3 units, "Shift" takes 1.6 f.
  constexpr float K = 1024.0f / 450.0f;
  const int32_t row = int32_t((74 + 5 + 8.5f) * K);
  const auto edge = span_of(ptab::page_pixels(), VXM_PAGE_SIDE, row, int32_t(212 * K), int32_t(292 * K), 0x5A5A64);
  ASSERT_GE(edge.first, 0) << "no drawn cap in the key cell";
  EXPECT_NEAR(float(edge.second - edge.first + 1), 1.6f * 0.9f * 17 * K, 2.0f);
  EXPECT_NEAR(float(edge.first + edge.second + 1) / 2, 252 * K, 1.5f) << "centred in the cell";
  // Its label in light grey between the cap's edges.
  int32_t label = 0;
  for (int32_t y = int32_t(79 * K); y < int32_t(96 * K); ++y)
    label += span_of(ptab::page_pixels(), VXM_PAGE_SIDE, y, edge.first, edge.second, 0xE4E4E4).first >= 0;
  EXPECT_GT(label, 4);
}

// The tab-switch prompts beside the tab bar through the game's draw list.
TEST_F(PauseTab, TabSwitchPromptsForKeysAndPadsNotXbox) {
  vxm_pause_tab_reset_for_tests();
  struct Drawn {
    uint32_t sprite;
    int16_t x, y, order;
    float f[4];
  };
  std::vector<Drawn> drawn;
  guest_write32(0x0043B490, 1);
  guest_write32(0x008F7DF8, 64);
  guest_write32(0x008F7DFC, 0);
  guest_write32(0x008F7DF0, 0x00A00000);
  guest_write32(0x008F7DF4, 0x00B00000);
  testkit::Fake& sprite = testkit::fakes()[0x002216B0];
  sprite.pops = 8;
  sprite.body = [&drawn](const testkit::FakeCall& call) {
    Drawn d{guest_read32(call.eax), int16_t(guest_read16(call.eax + 4)), int16_t(guest_read16(call.eax + 6)),
            int16_t(guest_read16(call.eax + 8)), {}};
    memcpy(d.f, guest_ptr(call.eax + 20), 16);
    drawn.push_back(d);
    g_regs.eax = 1;
  };
  testkit::fakes()[0x00221170].pops = 4;

  // Nothing until the first tab was drawn.
  vxm_tab_keys_draw();
  EXPECT_TRUE(drawn.empty());
  EXPECT_EQ(vxm_tab_sprite_def(0x7F09), 0u);
  vxm_pause_drawn = {{40, 30, 120, 70}, {500, 30, 580, 70}, 0.9f, 0.68f};
  vxm_tab_keys_draw();  // the keyboard: Q and E
  ASSERT_EQ(drawn.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(drawn[i].sprite, 0x7F09u + i);
    EXPECT_EQ(drawn[i].x, i ? 636 : 52);
    EXPECT_EQ(drawn[i].y, 31) << "round(50 - 18.5), one up";
    EXPECT_EQ(drawn[i].order, 470);
    EXPECT_FLOAT_EQ(drawn[i].f[0], 1.6190476f);
    EXPECT_FLOAT_EQ(drawn[i].f[1], 1.4782609f);
    EXPECT_FLOAT_EQ(drawn[i].f[2], 0.9f);
    EXPECT_FLOAT_EQ(drawn[i].f[3], 0.8f);
  }
  const uint32_t def = vxm_tab_sprite_def(0x7F0A), entry = vxm_pause_tab_texture_entry(1311);
  ASSERT_NE(def, 0u);
  ASSERT_NE(entry, 0u);
  EXPECT_FLOAT_EQ(testkit::guest_f32(def), 0.5f);
  EXPECT_FLOAT_EQ(testkit::guest_f32(def + 8), 0.828125f);
  EXPECT_EQ(guest_read32(def + 16), 1311u);
  EXPECT_EQ(guest_read16(def + 20), 64);
  const uint32_t keys = guest_read32(entry);
  int32_t w = 0, h = 0;
  uint32_t* px = vxm_guest_texture(keys, 0, &w, &h);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 256);
  // A drawn cap for Q in the first cell, E in the second, nothing between.
  EXPECT_GE(span_of(px, w, 46, 0, 84, 0x5A5A64).first, 0);
  EXPECT_GE(span_of(px, w, 46, 128, 212, 0x5A5A64).first, 0);
  EXPECT_EQ(px[46 * 256 + 100] >> 24, 0u);
  free(px);

  struct Case {
    int32_t playstation, set;
    size_t drawn;
  };
  // A PlayStation pad shows its own trigger pictures, an Xbox pad none.
  standin_input_set_keyboard_active(0);
  XboxInputState state{};
  standin_input_set_pad(0, &state);
  for (const Case c : {Case{1, 1, 2}, Case{0, 0, 0}}) {
    drawn.clear();
    standin_input_set_family(c.playstation, 0);
    ASSERT_EQ(vxm_pad_set(), c.set);
    vxm_tab_keys_draw();
    EXPECT_EQ(drawn.size(), c.drawn) << c.set;
    if (c.set == 1) {
      EXPECT_NE(guest_read32(entry), keys) << "the PlayStation texture in place";
    }
  }
  standin_input_set_family(0, 0);
  px = vxm_guest_texture(guest_read32(entry), 0, &w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[46 * 256 + 2], 0xFF26262Bu) << "the plate under the trigger picture";
  EXPECT_EQ(px[0] >> 24, 0u) << "its round corner";
  free(px);
}

// A port texture as made, shrunk by a whole factor.
void add_texture(testkit::ReviewSheet& sheet, const std::string& caption, uint32_t number, int32_t shrink) {
  const uint32_t entry = vxm_port_texture_entry(number);
  ASSERT_NE(entry, 0u) << caption;
  int32_t w = 0, h = 0;
  uint32_t* px = vxm_guest_texture(guest_read32(entry), 0, &w, &h);
  ASSERT_NE(px, nullptr) << caption;
  add_pixels(sheet, caption, px, w, h, shrink);
  free(px);
}

// A synthetic Exit plate: a lit plate fading left to right with a dark,
// slanted word where the game's stands.
std::vector<uint32_t> synthetic_plate(int32_t w, int32_t h) {
  std::vector<uint32_t> px(size_t(w) * size_t(h), 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const float edge = std::min({float(x), float(w - 1 - x), float(y) * 2, float(h - 1 - y) * 2});
      if (edge < 1) continue;
      const uint32_t v = uint32_t(200 - 60 * x / w - 30 * y / h);
      px[size_t(y) * size_t(w) + size_t(x)] = 0xFF000000u | v << 16 | (v - 8) << 8 | (v - 20);
    }
  for (int32_t y = 9 * h / 64; y < 38 * h / 64; ++y)
    for (int32_t x = 32 * w / 128; x < 94 * w / 128; ++x)
      if ((x + y / 3) % 9 < 3) px[size_t(y) * size_t(w) + size_t(x)] = 0xFF181410u;
  return px;
}

TEST_F(PauseTab, ReviewSheet) {
  unlock_cheats();
  testkit::ReviewSheet sheet(3);
  const char* const names[7] = {"Graphics", "Display", "Sound", "Gameplay", "Cheats", "Controls", "Unlocks"};
  frame();
  for (int32_t page = 0; page < 7; ++page) {
    vxm_settings_state.page = page;
    vxm_settings_state.row = page == 6 ? 0 : -1;
    vxm_settings_state.focused = 0;
    vxm_settings_state.shown = 1;
    frame();
    add_page(sheet, std::string(names[page]) + ", unfocused");
    vxm_settings_state.focused = 1;
    vxm_settings_state.row = page == 6 ? 0 : -1;
    vxm_settings_state.shown = 1;
    vxm_tab_take_pad();
    frame();
    if (page != 6) add_page(sheet, std::string(names[page]) + ", captions");
    vxm_settings_state.row = page == 5 ? 12 : 1;
    vxm_settings_state.shown = 1;
    frame();
    add_page(sheet, std::string(names[page]) + ", on a row");
  }
  for (int32_t choice = 0; choice < 3; ++choice) {
    vxm_settings_state.exit_choice = choice;
    vxm_settings_state.focused = 1;
    vxm_settings_state.shown = 0;
    vxm_tab_take_pad();
    plate(0);
    add_page(sheet, std::string("Exit plate, choice ") + char('0' + choice));
  }
  vxm_settings_state.focused = 0;
  vxm_settings_state.top = 0;
  vxm_controls_panel_tick(1);
  add_page(sheet, "Controls panel");
  for (int i = 0; i < 10; ++i) {
    press(SDLK_DOWN);
    vxm_controls_panel_tick(1);
  }
  add_page(sheet, "Controls panel, drawn key caps");
  press(SDLK_RETURN);
  vxm_controls_panel_tick(1);
  vxm_controls_panel_tick(1);
  add_page(sheet, "Controls panel, capturing");
  vxm_bind_capture_cancel();
  vxm_controls_panel_tick(0);
  // The dialog on No, then on Yes.
  vxm_tab_take_pad();
  ASSERT_EQ(vxm_confirm_open("Exit Game?", 1), 1);
  vxm_confirm_tick();
  add_texture(sheet, "Dialog, No", 1310, 2);
  press(SDLK_LEFT);
  vxm_confirm_tick();
  add_texture(sheet, "Dialog, Yes", 1310, 2);
  for (int32_t on = 0; on < 2; ++on) {
    vxm_pc_set_setting(43, on);
    vxm_talisman_item_page();
    add_texture(sheet, on ? "Talisman, equipped" : "Talisman, not equipped", 1317, 1);
  }
  // The tab's two pictures over a synthetic Exit plate.
  constexpr int32_t PW = 128, PH = 64;
  std::vector<uint32_t> tab = synthetic_plate(PW, PH), glow(size_t(PW) * PH, 0);
  add_pixels(sheet, "Synthetic Exit plate", tab.data(), PW, PH, 1, 2);
  vxm_tab_picture(tab.data(), PW, PH);
  add_pixels(sheet, "Settings tab", tab.data(), PW, PH, 1, 2);
  vxm_tab_glow_picture(glow.data(), PW, PH);
  add_pixels(sheet, "Settings tab, highlight", glow.data(), PW, PH, 1, 2);
  // The tab-switch prompts: the keyboard's, a PlayStation and a Nintendo pad's.
  vxm_pause_tab_reset_for_tests();
  vxm_pause_drawn = {{40, 30, 120, 70}, {500, 30, 580, 70}, 1, 1};
  XboxInputState state{};
  struct Keys {
    int32_t playstation, nintendo;
    const char* caption;
  };
  for (const Keys& k : {Keys{-1, 0, "Tab keys, keyboard"}, Keys{1, 0, "Tab keys, PlayStation"},
                        Keys{0, 1, "Tab keys, Nintendo"}}) {
    standin_input_set_keyboard_active(k.playstation < 0);
    standin_input_set_pad(0, k.playstation < 0 ? nullptr : &state);
    standin_input_set_family(std::max(k.playstation, 0), k.nintendo);
    vxm_tab_keys_draw();
    add_texture(sheet, k.caption, 1311, 1);
  }
  standin_input_set_family(0, 0);
  std::string error;
  std::string path = sheet.write("menus", "pause_tab_pages", &error);
  ASSERT_FALSE(path.empty()) << error;
  printf("review sheet: %s\n", path.c_str());
}

}  // namespace
