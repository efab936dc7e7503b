// The sprite-range dump comes with the sprite-drawing override; until then
// the costume menu's call of it does nothing.
#include "game/menus/menus.h"

void vxm_sprite_range_dump(void) {}
