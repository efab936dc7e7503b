// The quick menu's copy of the game folder lives with the shared reader of
// game files, which searches it.
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"

// Called once at start-up: the moment to say that the item-name table is empty.
int32_t vxm_quick_set_game_dir(const char* path) {
  quick::report_names();
  return vxm_game_file_set_dir(path);
}
