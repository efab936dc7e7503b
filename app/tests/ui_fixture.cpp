/*
 * Puts the UI state back to known values around each test, builds SDL events field by field from
 * zeroed memory, and drains the input queues into vectors. The event helpers only return the
 * event; the test decides where to send it. A drain consumes what it reads, so a second call sees
 * only later input.
 */
#include "app/tests/ui_fixture.h"

#include <cstdlib>
#include <cstring>

#include "app/ui.h"
#include "app/ui_private.h"
#include "tests/standins/standins.h"

namespace {
void reset_ui() {
  vxm_ui_reset_for_tests();
  standin_menus_set_up(0, 0);
  standin_menus_set_items(nullptr, 0);
  standin_menus_set_engine(0, 0, -1);
  standin_menus_set_tab(0, -1, 0);
  standin_game_set_hud(1.0f, 0);
  standin_nv2a_set_aspect(4.0 / 3.0);
  // Running at both ends of a test keeps a switch set by one test out of the next.
  for (const char* v : {"VXM_F1_MENU", "VXM_MOUSE_LOG", "VXM_MENU_TEST", "VXM_MOUSE_TEST",
                        "VXM_NO_SETTINGS", "VXM_OPTIONS_TEST", "VXM_TO_MAIN_MENU"})
    unsetenv(v);
}
}  // namespace

void UiTest::SetUp() {
  ConfigDirTest::SetUp();
  reset_ui();
}

void UiTest::TearDown() {
  // Reverse of SetUp: the UI goes first, while the base fixture is still up.
  reset_ui();
  ConfigDirTest::TearDown();
}

SDL_Event ui_key(SDL_Keycode sym, bool repeat, uint16_t mod) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.repeat = repeat;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event ui_button(uint8_t button, int32_t x, int32_t y, bool down) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event ui_motion(int32_t x, int32_t y) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  e.motion.xrel = 1;
  return e;
}

SDL_Event ui_wheel(int32_t y, float precise) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = y;
  e.wheel.preciseY = precise;
  return e;
}

std::vector<uint32_t> ui_take_keys() {
  // Zero means empty, so a queued 0 would end the drain early.
  std::vector<uint32_t> out;
  while (uint32_t c = ui_tab().keys.take()) out.push_back(c);
  return out;
}

std::vector<uint32_t> ui_take_presses() {
  vxm_tab_input& t = ui_tab();
  std::vector<uint32_t> out;
  // The counters run on and only the slot wraps: read 14, write 18 visits slots 14, 15, 0, 1.
  for (uint32_t r = t.press_read.load(); r != t.press_write.load(); r++)
    out.push_back(t.presses[r % 16].load());
  t.press_read.store(t.press_write.load());
  return out;
}

std::vector<uint32_t> ui_take_overlay() {
  std::vector<uint32_t> out;
  while (uint32_t c = vxm_overlay_queue.take()) out.push_back(c);
  return out;
}

void ui_sdl_dummy() {
  // The first result is kept, so a failed start fails every later call too.
  static bool done = [] {
    // SDL picks its driver during init, so this must come first.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    return SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  }();
  ASSERT_TRUE(done) << SDL_GetError();
}
