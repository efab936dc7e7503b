// The shell's user-interface state reset around each test, on top of a fresh
// configuration folder and the test clock; helpers to build SDL events and
// to read the queues the event hook writes.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <vector>

#include "app/tests/config_dir.h"

class UiTest : public ConfigDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

SDL_Event ui_key(SDL_Keycode sym, bool repeat = false, uint16_t mod = 0);
SDL_Event ui_button(uint8_t button, int32_t x = 0, int32_t y = 0, bool down = true);
SDL_Event ui_motion(int32_t x, int32_t y);
SDL_Event ui_wheel(int32_t y, float precise);

// Everything queued so far, oldest first (the queues are emptied).
std::vector<uint32_t> ui_take_keys();
std::vector<uint32_t> ui_take_presses();
std::vector<uint32_t> ui_take_overlay();

// Starts SDL's video and events on the dummy driver (once per process).
void ui_sdl_dummy();
