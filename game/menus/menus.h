// In-game menus: the menu and quick-menu state that input mapping follows.
#pragma once

#include <cstdint>

extern "C" {

// 1 while one of the game's menus ran within the last 3 game frames.
int32_t vxm_menu_up_controls(void);
// 1 while the open quick menu freezes the game.
int32_t vxm_quick_frozen(void);
// 1 while the quick menu owns the controls (open, or its buttons held).
int32_t vxm_quick_controls_active(void);

}  // extern "C"
