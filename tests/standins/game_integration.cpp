// Game integration: unlock and aspect setters recorded; cheats kept so that
// they read back; charging and first-person answers settable.
#include <atomic>
#include <cstring>

#include "game/integration/game.h"
#include "tests/standins/standins.h"

namespace {
// Answers the game integration calls from atomics that the standin_game_* setters fill, so a test
// can set a value on one thread while another reads it without a lock. The other calls leave only
// a record of their name and arguments; vxm_cheat_set records and stores, and vxm_cheat reads the
// stored value back. State lasts from one test to the next, and only the cheats have a reset here.
std::atomic<uint32_t> s_cheats[10];
std::atomic<int32_t> s_charging{0};
std::atomic<int32_t> s_first_person{0};
std::atomic<float> s_hud_shape{1.0f};
std::atomic<int32_t> s_stretched{0};
}  // namespace

void standin_game_set_hud(float shape, int32_t stretched) {
  s_hud_shape = shape;
  s_stretched = stretched;
}

float vxm_hud_shape(void) { return s_hud_shape; }
int32_t vxm_2d_stretched(void) { return s_stretched; }
void vxm_boot_over(void) { standin_record("vxm_boot_over"); }

void standin_game_set_charging(int32_t on) { s_charging = on; }
void standin_game_set_first_person(int32_t on) { s_first_person = on; }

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

// Numbers above 9 read as 0, since vxm_cheat_set stores nothing for them.
uint32_t vxm_cheat(uint32_t n) { return n < 10 ? s_cheats[n].load() : 0; }

void vxm_cheat_set(uint32_t n, int32_t value) {
  // Recorded before the range check and the clamp, so the call list shows the raw request even
  // when nothing is stored.
  standin_record("vxm_cheat_set", n, static_cast<uint32_t>(value));
  if (n >= 10) return;
  // Cheat 6 takes 0 to 2, the others 0 or 1. A value of 5 is stored as 2 for cheat 6 and as 1
  // elsewhere; -3 is stored as 0.
  uint32_t max = n == 6 ? 2 : 1;
  s_cheats[n] = value < 0 ? 0 : (static_cast<uint32_t>(value) > max ? max : value);
}

void vxm_game_set_aspect(int32_t widescreen, double ratio) {
  uint64_t bits;
  // Copies the bit pattern, so the record holds the exact double: 1.0 appears as
  // 0x3FF0000000000000.
  std::memcpy(&bits, &ratio, sizeof bits);
  standin_record("vxm_game_set_aspect", static_cast<uint32_t>(widescreen), bits);
}

int32_t vxm_ut_charging(void) { return s_charging; }
int32_t vxm_camera_first_person(void) { return s_first_person; }

void vxm_hud_set_game_dir(const char*) { standin_record("vxm_hud_set_game_dir"); }
void vxm_game_set_aspect_constant(double ratio) {
  // Recorded in millionths with the rest cut off: 1.5 becomes 1500000.
  standin_record("vxm_game_set_aspect_constant", static_cast<uint64_t>(ratio * 1000000));
}
void vxm_game_aspect_init(int on) { standin_record("vxm_game_aspect_init", static_cast<uint32_t>(on)); }
void vxm_skip_intro(int on) { standin_record("vxm_skip_intro", static_cast<uint32_t>(on)); }
void vxm_movie_read(const char*) {}
void vxm_save_slots_fix(const char*) { standin_record("vxm_save_slots_fix"); }
