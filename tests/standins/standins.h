// Stand-ins for libraries not built yet: the least behaviour that keeps
// programs linking, with every call recorded for tests. Each file goes away in
// the commit that lands the real library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "devices/usb/usb.h"
#include "game/menus/menus.h"
#include "runtime/recomp.h"

struct StandinCall {
  std::string name;
  uint64_t a = 0;
  uint64_t b = 0;
};

std::vector<StandinCall> standin_calls();
void standin_reset();
void standin_record(const char* name, uint64_t a = 0, uint64_t b = 0);

// NV2A device model: register file behind nv2a_reg_read32/write32.
void standin_nv2a_set_live(int live);
void standin_nv2a_set_reg(uint32_t offset, uint32_t value);
// USB: one register page answered at 0xFED00000..0xFED00FFF when on.
void standin_ohci_set_on(int on);
// USB host input: pad 0..3 states (connected or not), the keyboard-active
// answer, the pad family and the mouse stick.
void standin_input_set_pad(int32_t pad, const XboxInputState* state);  // null: not connected
void standin_input_set_keyboard_active(int32_t on);
void standin_input_set_family(int32_t playstation, int32_t nintendo);
void standin_input_set_mouse(int16_t x, int16_t y);
// NV2A renderer: the window extent (0 x 0: no window).
void standin_nv2a_set_extent(int32_t width, int32_t height);
// Game integration: charging and first-person answers; cheats read back what
// vxm_cheat_set stored.
void standin_game_set_charging(int32_t on);
void standin_game_set_first_person(int32_t on);
void standin_game_reset_cheats();
// In-game menus: the three state answers.
void standin_menus_set(int32_t menu_up, int32_t quick_frozen, int32_t quick_active);
// vxm_menu_up's answer, and whether vxm_quick_event consumes every event.
void standin_menus_set_up(int32_t menu_up, int32_t quick_consumes);
void standin_menus_set_items(const vxm_menu_item* items, int32_t count);
void standin_menus_set_engine(int32_t rows, int32_t first, int32_t row);
// The pause tab's page, and the code (and side) every hit test answers.
void standin_menus_set_tab(int32_t page, int32_t hit, int32_t side);
// Game integration: the HUD shape (1.0 at start) and the stretched-2D answer.
void standin_game_set_hud(float shape, int32_t stretched);
// NV2A renderer: the presentation aspect picture_rect uses (0 fills), and the
// window mode answer.
void standin_nv2a_set_aspect(double aspect);
