// Routing of window events by the event hook: which queue, press or request
// each event ends up in for each state of the overlay, the pause tab and the
// game's menus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/tests/ui_fixture.h"
#include "app/settings.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/standins/standins.h"

namespace {

// How far the pause tab has got before the event arrives: untouched, asked for its key once, or
// holding the pad.
enum Tab { NOT_POLLING, POLLING, HAS_PAD };

// Rows fill the members by position and stop at the last one that differs from its default, so a
// new member belongs at the end. An expected queue left empty is still checked and means that
// nothing may arrive there.
struct RouteCase {
  const char* name;
  SDL_Event event;
  bool overlay_open = false;
  bool menu_up = false;
  Tab tab = NOT_POLLING;
  int32_t page = 0;
  int32_t hit = -1;
  // Which part of the row was hit: -1 makes a click step left (key 3), and 1 makes it step right
  // (key 4).
  int32_t side = 0;
  bool f1_menu = false;
  bool keyboard = true;
  std::vector<uint32_t> keys = {};
  std::vector<uint32_t> presses = {};
  std::vector<uint32_t> overlay = {};
  int32_t open_request = 0;
  uint32_t clicks = 0;
};

// Marks a key queue entry that selects an item instead of carrying a key code, so H | 9 selects
// item 9.
constexpr uint32_t H = 0x10000;

// Codes in the key and overlay lists are 1 up, 2 down, 3 left, 4 right, 5 select, 6 back and 7
// delete. A click on row 5 without the pad expects 5, H | 5, 3: take the pad, select the row, step
// left. Order matters, as a step sent first would act on whichever row was selected before. Item
// 130 is selected and confirmed, but 131, with both low bits set, is only selected.
std::vector<RouteCase> cases() {
  return {
      {"F1 without the switch does nothing", ui_key(SDLK_F1)},
      {"F1 opens the overlay", ui_key(SDLK_F1), false, false, NOT_POLLING, 0, -1, 0, true,
       true, {}, {}, {}, 1},
      {"F1 repeat does not open", ui_key(SDLK_F1, true), false, false, NOT_POLLING, 0, -1, 0,
       true},
      {"F1 on the open overlay goes back", ui_key(SDLK_F1), true, false, NOT_POLLING, 0, -1, 0,
       true, true, {}, {}, {6}},
      {"F1 on the open overlay without the switch", ui_key(SDLK_F1), true},
      {"overlay: W is up", ui_key(SDLK_w), true, false, NOT_POLLING, 0, -1, 0, false, true, {},
       {}, {1}},
      {"overlay: D repeat is right", ui_key(SDLK_d, true), true, false, NOT_POLLING, 0, -1, 0,
       false, true, {}, {}, {4}},
      {"overlay: Space selects", ui_key(SDLK_SPACE), true, false, NOT_POLLING, 0, -1, 0, false,
       true, {}, {}, {5}},
      {"overlay: Alt+Return selects nothing", ui_key(SDLK_RETURN, false, KMOD_LALT), true},
      {"overlay: Backspace goes back", ui_key(SDLK_BACKSPACE), true, false, NOT_POLLING, 0, -1,
       0, false, true, {}, {}, {6}},
      {"overlay: wheel with precise 0.3 is ignored", ui_wheel(0, 0.3f), true},
      {"overlay: wheel with precise -0.6 is down", ui_wheel(0, -0.6f), true, false, NOT_POLLING,
       0, -1, 0, false, true, {}, {}, {2}},
      {"overlay: wheel up", ui_wheel(1, 1.0f), true, false, NOT_POLLING, 0, -1, 0, false, true,
       {}, {}, {1}},
      {"overlay: right click goes back", ui_button(SDL_BUTTON_RIGHT), true, false, NOT_POLLING,
       0, -1, 0, false, true, {}, {}, {6}},
      {"overlay: left click is a click entry", ui_button(SDL_BUTTON_LEFT, 0, 0), true, false,
       NOT_POLLING, 0, -1, 0, false, true, {}, {}, {OVERLAY_CLICK}},
      {"overlay: no mouse while keyboard and mouse are not the input",
       ui_button(SDL_BUTTON_RIGHT), true, false, NOT_POLLING, 0, -1, 0, false, false},
      {"Escape on a game menu presses B", ui_key(SDLK_ESCAPE), false, true, NOT_POLLING, 0, -1,
       0, false, true, {}, {PRESS_B}},
      {"Escape repeat presses nothing", ui_key(SDLK_ESCAPE, true), false, true},
      {"Escape with the tab polling but without the pad presses B", ui_key(SDLK_ESCAPE), false,
       true, POLLING, 0, -1, 0, false, true, {}, {PRESS_B}},
      {"Escape with the tab holding the pad is back", ui_key(SDLK_ESCAPE), false, true, HAS_PAD,
       0, -1, 0, false, true, {6}},
      {"tab keys: Up", ui_key(SDLK_UP), false, true, HAS_PAD, 0, -1, 0, false, true, {1}},
      {"tab keys: Right repeat", ui_key(SDLK_RIGHT, true), false, true, HAS_PAD, 0, -1, 0, false,
       true, {4}},
      {"tab keys: keypad Enter", ui_key(SDLK_KP_ENTER), false, true, HAS_PAD, 0, -1, 0, false,
       true, {5}},
      {"tab keys: Alt+Return queues nothing", ui_key(SDLK_RETURN, false, KMOD_RALT), false, true,
       HAS_PAD},
      {"tab keys: Delete", ui_key(SDLK_DELETE), false, true, HAS_PAD, 0, -1, 0, false, true, {7}},
      {"no tab keys while the tab is not polling", ui_key(SDLK_UP), false, true},
      {"game menu: right click presses B", ui_button(SDL_BUTTON_RIGHT), false, true, NOT_POLLING,
       0, -1, 0, false, true, {}, {PRESS_B}},
      {"game menu: side button 1 presses LT", ui_button(SDL_BUTTON_X1), false, true, NOT_POLLING,
       0, -1, 0, false, true, {}, {PRESS_LT}},
      {"game menu: side button 2 presses RT", ui_button(SDL_BUTTON_X2), false, true, NOT_POLLING,
       0, -1, 0, false, true, {}, {PRESS_RT}},
      {"game menu: middle button does nothing", ui_button(SDL_BUTTON_MIDDLE), false, true},
      {"game menu: wheel down presses down", ui_wheel(-1, -1.0f), false, true, NOT_POLLING, 0,
       -1, 0, false, true, {}, {PRESS_DOWN}},
      {"game menu: left click counts a click", ui_button(SDL_BUTTON_LEFT), false, true,
       NOT_POLLING, 0, -1, 0, false, true, {}, {}, {}, 0, 1},
      {"no game menu: right click does nothing", ui_button(SDL_BUTTON_RIGHT)},
      {"tab without the pad: a click on a row takes the pad first",
       ui_button(SDL_BUTTON_LEFT), false, true, POLLING, 0, 5, -1, false, true, {5, H | 5, 3}},
      {"tab with the pad: a click on a row's right part steps right",
       ui_button(SDL_BUTTON_LEFT), false, true, HAS_PAD, 0, 5, 1, false, true, {H | 5, 4}},
      {"tab with the pad: a click on a bar item selects it", ui_button(SDL_BUTTON_LEFT), false,
       true, HAS_PAD, 0, 130, 0, false, true, {H | 130, 5}},
      {"tab with the pad: a click on a bar item with both low bits", ui_button(SDL_BUTTON_LEFT),
       false, true, HAS_PAD, 0, 131, 0, false, true, {H | 131}},
      {"tab exit page: a click confirms", ui_button(SDL_BUTTON_LEFT), false, true, HAS_PAD, 1, 2,
       0, false, true, {H | 2, 5}},
      {"tab confirm dialog: a click chooses and confirms", ui_button(SDL_BUTTON_LEFT), false,
       true, POLLING, 2, 1, 0, false, true, {H | 1, 5}},
      {"tab with the pad: right click is back", ui_button(SDL_BUTTON_RIGHT), false, true,
       HAS_PAD, 0, -1, 0, false, true, {6}},
      {"tab without the pad: right click presses B for the game", ui_button(SDL_BUTTON_RIGHT),
       false, true, POLLING, 0, -1, 0, false, true, {}, {PRESS_B}},
      {"tab with the pad: wheel up", ui_wheel(2, 2.0f), false, true, HAS_PAD, 0, -1, 0, false,
       true, {1}},
      {"tab with the pad: motion onto a row selects it", ui_motion(10, 10), false, true, HAS_PAD,
       0, 9, 0, false, true, {H | 9}},
      {"tab without the pad: motion selects nothing", ui_motion(10, 10), false, true, POLLING, 0,
       9},
      {"tab with the pad: a click beside everything is swallowed", ui_button(SDL_BUTTON_LEFT),
       false, true, HAS_PAD},
  };
}

class EventRouting : public UiTest {};

// Guards the routing table of the event hook: a key, button or wheel event
// reaching the wrong queue makes the overlay, the pause tab or the game's
// menus act on input meant for another.
TEST_F(EventRouting, Table) {
  for (const RouteCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // Rows share the process-wide UI state, so the reset has to come before the row's own state is
    // set up below.
    vxm_ui_reset_for_tests();
    // Both branches act, so a switch set by one row cannot carry over into the next.
    if (c.f1_menu)
      setenv("VXM_F1_MENU", "1", 1);
    else
      unsetenv("VXM_F1_MENU");
    standin_input_set_keyboard_active(c.keyboard);
    standin_menus_set(c.menu_up, 0, 0);
    standin_menus_set_tab(c.page, c.hit, c.side);
    if (c.overlay_open) ui_overlay().open.store(1);
    if (c.tab == HAS_PAD) vxm_tab_take_pad();
    // One call for the tab's key is what makes it count as polling. The value handed back through
    // has_pad is not needed here.
    if (c.tab == POLLING) {
      int32_t has_pad = 0;
      vxm_pause_tab_key(&has_pad);
    }
    nv2a_window_event_hook(&c.event);
    // All three queues are compared whole in each row, so an event that reaches the right queue
    // and also a wrong one still fails.
    EXPECT_EQ(ui_take_keys(), c.keys);
    EXPECT_EQ(ui_take_presses(), c.presses);
    std::vector<uint32_t> overlay = ui_take_overlay();
    for (uint32_t& e : overlay)
      if (e & (OVERLAY_CLICK | OVERLAY_MOTION)) e &= ~0x0FFFFFFFu;  // positions aside
    EXPECT_EQ(overlay, c.overlay);
    EXPECT_EQ(ui_overlay().open_request.load(), c.open_request);
    EXPECT_EQ(ui_mouse().clicks.load(), c.clicks);
  }
}

// Guards F7 and F8: the requests must be raised even when a later step
// (bindings, overlay) takes the key, and not when the quick menu took it.
TEST_F(EventRouting, FunctionKeyRequests) {
  SDL_Event f7 = ui_key(SDLK_F7), f8 = ui_key(SDLK_F8);
  nv2a_window_event_hook(&f7);
  nv2a_window_event_hook(&f8);
  EXPECT_EQ(vxm_trace_request, 1);
  EXPECT_EQ(vxm_pos_request, 1);

  // The first part left both requests at 1, so the check for 0 below depends on this reset
  // clearing them.
  vxm_ui_reset_for_tests();
  standin_menus_set_up(0, 1);
  nv2a_window_event_hook(&f8);
  EXPECT_EQ(vxm_pos_request, 0);
}

// Guards a click on one of the game's tabs while the pause tab holds the pad:
// the pad must come back to the game at once so that its tab switch works.
TEST_F(EventRouting, ClickOnGameTabReleasesThePad) {
  // The dummy video driver lets SDL create a window on a machine without a display.
  ui_sdl_dummy();
  // The window has the size of the game's 720 x 480 space and the aspect is set to 1.5, so window
  // and game positions agree and game_x must come out as 130.
  SDL_Window* w = SDL_CreateWindow("t", 0, 0, 720, 480, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr);
  standin_nv2a_set_aspect(1.5);
  vxm_menu_item tab{100, 40, 160, 60, 1.0f, 0x20, 1, 1};
  standin_menus_set_items(&tab, 1);
  standin_menus_set(1, 0, 0);
  standin_menus_set_tab(0, 4, 0);
  vxm_tab_take_pad();
  // Without this check the later test for 0 would also pass if taking the pad had never blocked
  // it.
  ASSERT_EQ(usb_gamepad_block, 1);
  // The point is inside the item: 130 lies between 100 and 160, and 50 between 40 and 60.
  SDL_Event click = ui_button(SDL_BUTTON_LEFT, 130, 50);
  // The position is converted according to the window's size, so the event has to name the window
  // it belongs to.
  click.button.windowID = SDL_GetWindowID(w);
  nv2a_window_event_hook(&click);
  EXPECT_EQ(ui_tab().pad_taken.load(), 0);
  EXPECT_EQ(usb_gamepad_block, 0);
  EXPECT_EQ(ui_mouse().clicks.load(), 1u);
  EXPECT_EQ(ui_mouse().game_x.load(), 130);
  EXPECT_TRUE(ui_take_keys().empty());
  SDL_DestroyWindow(w);
}

// Guards the kept window mode: a key-driven fullscreen switch must reach the
// settings file and the overlay's working copy.
TEST_F(EventRouting, ModeChangeIsKept) {
  nv2a_window_mode_changed(1);
  // Forgetting comes before loading so that the value has to come from the file and not from a
  // record still held in memory.
  vxm_settings_forget();
  vxm_settings saved;
  vxm_settings_load(&saved);
  EXPECT_EQ(saved.fullscreen, 1);
  EXPECT_EQ(ui_overlay().copy.fullscreen, 1);
}

}  // namespace

// Guards the hit tests' coordinates: every page's hit test of the pause tab
// must get the game position (720 x 480) the window hook computes, not the
// window's own position or one rescaled to another space.
TEST_F(EventRouting, HitTestsGetTheGamePosition) {
  ui_sdl_dummy();
  // At aspect 1.5 this window is twice the game's 720 x 480 in both directions, so 1101, 645
  // becomes 550.5, 322.5. A hit test given window positions would therefore see clearly different
  // numbers.
  SDL_Window* w = SDL_CreateWindow("t", 0, 0, 1440, 960, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr);
  standin_nv2a_set_aspect(1.5);
  const char* const names[4] = {"vxm_pause_tab_hit", "vxm_pause_exit_hit", "vxm_confirm_hit", "vxm_controls_hit"};
  for (int32_t page = 0; page < 4; ++page) {
    SCOPED_TRACE(names[page]);
    vxm_ui_reset_for_tests();
    standin_reset();
    standin_input_set_keyboard_active(1);
    standin_menus_set(1, 0, 0);
    standin_menus_set_tab(page, -1, 0);
    int32_t has_pad = 0;
    // The tab has to be polled once, or it would not count as active and the click would go to the
    // game's menu.
    vxm_pause_tab_key(&has_pad);
    SDL_Event click = ui_button(SDL_BUTTON_LEFT, 1101, 645);
    click.button.windowID = SDL_GetWindowID(w);
    float gx = -1, gy = -1;
    vxm_window_to_game(click.button.windowID, 1101, 645, &gx, &gy);
    ASSERT_GT(gx, 512.0f);  // on the game's scale: a row's value part
    nv2a_window_event_hook(&click);
    int calls = 0;
    for (const StandinCall& c : standin_calls()) {
      if (c.name != names[page]) continue;
      ++calls;
      // Both sides are cut to whole numbers, so 550.5 compares as 550 and a difference in the
      // fraction does not matter.
      EXPECT_EQ(int64_t(c.a), int64_t(gx));
      EXPECT_EQ(int64_t(c.b), int64_t(gy));
    }
    // The loop above checks nothing when no call matches, so a hit test that was never reached has
    // to fail here. More than one call is allowed, provided each gets the game position.
    EXPECT_GE(calls, 1);
  }
  SDL_DestroyWindow(w);
}
