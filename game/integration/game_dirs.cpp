// The game folder's two copies, set once by the start-up before any reader
// runs. Apart from the readers: the save repair needs the folder without the
// kernel's mods lookup.
#include <cstdio>

#include "game/integration/files_private.h"
#include "game/integration/game.h"

namespace {

struct Folders {
  char hud[game::GAME_DIR_BYTES];
  char quick[game::GAME_DIR_BYTES];
};
Folders s;

int32_t set_dir(char* buffer, const char* path) {
  return static_cast<int32_t>(snprintf(buffer, game::GAME_DIR_BYTES, "%s", path ? path : ""));
}

}  // namespace

namespace game {

const char* hud_game_dir() { return s.hud; }
const char* quick_game_dir() { return s.quick; }

}  // namespace game

int32_t vxm_hud_set_game_dir(const char* path) { return set_dir(s.hud, path); }

int32_t vxm_game_file_set_dir(const char* path) { return set_dir(s.quick, path); }
