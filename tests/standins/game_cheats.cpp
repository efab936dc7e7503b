// Doubles of the cheats and unlocks for the shell's tests: unlock setters
// recorded, cheats kept so that they read back; the tick's passes and the
// session hooks do nothing. Every symbol the real units define that another
// library calls is here, so a test never pulls a real unit in beside them.
#include <atomic>

#include "game/integration/game.h"
#include "tests/standins/standins.h"

namespace {
std::atomic<uint32_t> s_cheats[10];
}  // namespace

void standin_game_reset_cheats() {
  for (auto& c : s_cheats) c = 0;
}

void vxm_set_all_difficulties(int32_t on) {
  standin_record("vxm_set_all_difficulties", static_cast<uint32_t>(on));
}

void vxm_set_all_costumes(int32_t on) {
  standin_record("vxm_set_all_costumes", static_cast<uint32_t>(on));
}

void vxm_set_unlock(uint32_t n, int32_t on) {
  standin_record("vxm_set_unlock", n, static_cast<uint32_t>(on));
}

uint32_t vxm_cheat(uint32_t n) { return n < 10 ? s_cheats[n].load() : 0; }

void vxm_cheat_set(uint32_t n, int32_t value) {
  standin_record("vxm_cheat_set", n, static_cast<uint32_t>(value));
  if (n >= 10) return;
  uint32_t max = n == 6 ? 2 : 1;
  s_cheats[n] = value < 0 ? 0 : (static_cast<uint32_t>(value) > max ? max : value);
}

uint32_t vxm_unlock(uint32_t) { return 0; }
void vxm_cheat_frame(void) {}
void vxm_weapons_frame(void) {}
void vxm_cheats_menu_shown(void) {}
void vxm_cheats_play_chosen(void) {}
void vxm_cheats_area_started(void) {}
