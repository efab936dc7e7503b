// In-game menus: the menu and quick-menu state that input mapping follows.
#pragma once

#include <cstdint>

union SDL_Event;

// One text or glyph run that the game's menus drew, in game picture
// coordinates (720 x 480).
struct vxm_menu_item {
  float left, top, right, bottom;
  float highlight;  // higher for the selected item
  uint32_t tag;     // the group
  uint32_t index;   // place in the group; for a prompt its analog-button mask
  uint32_t kind;    // 0 text, 1 tab, 2 list row, 3 button prompt
};

extern "C" {

// Installs the settings entries, pages and texts into the game's menus; boot
// thread, just before the entry point.
void vxm_pc_menu_init(void);
// Keeps the game folder for the quick menu's file reads.
void vxm_quick_set_game_dir(const char* path);
// The main thread's poll of the quick menu's input, once per main-loop turn.
void vxm_quick_poll(void);

// 1 while one of the game's menus ran within the last 3 game frames.
int32_t vxm_menu_up_controls(void);
// 1 while the open quick menu freezes the game.
int32_t vxm_quick_frozen(void);
// 1 while the quick menu owns the controls (open, or its buttons held).
int32_t vxm_quick_controls_active(void);
// Non-zero when the open quick menu consumed the window event.
int32_t vxm_quick_event(const SDL_Event* event);
// 1 when the game's menu code ran in the last 150 ms.
int32_t vxm_menu_up(void);
// Newest first, up to capacity records of the newest draw batch; their number.
int32_t vxm_menu_items(vxm_menu_item* buffer, int32_t capacity);
// Rows of the menu engine's list run in the last 150 ms (first row stored), or 0.
int32_t vxm_engine_rows(int32_t* first);
// The list's current row, -1 when the engine did not run in the last 150 ms.
int32_t vxm_engine_row(void);

// The pause menu's Settings tab: 2 confirm dialog, 3 Controls panel, 1 exit
// page, 0 rows. The hit tests take game coordinates and return a hit code,
// negative for none; side is -1 on a row's left value part (x 512..599), +1
// from x 600, else 0.
int32_t vxm_pause_tab_page(void);
int32_t vxm_pause_tab_hit(int32_t* side, float x, float y);
int32_t vxm_pause_exit_hit(float x, float y);
int32_t vxm_confirm_hit(float x, float y);
int32_t vxm_controls_hit(float x, float y);

}  // extern "C"
