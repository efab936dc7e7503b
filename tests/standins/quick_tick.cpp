// In-game menus, the quick menu's per-frame tick: a double that does nothing,
// for the shell's tests (the real one is in game_menus).
#include "game/menus/menus.h"

void vxm_quick_tick(void) {}
