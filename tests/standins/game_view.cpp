// Doubles of the widescreen, HUD, camera and movie functions for the shell's
// unit tests: HUD shape, stretched-2D and first-person answers settable,
// setters recorded; the tick's steps do nothing. Every one the shell's
// objects call is here, so the real units never join those links.
#include <atomic>
#include <cstring>

#include "game/integration/game.h"
#include "tests/standins/standins.h"

namespace {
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

void standin_game_set_first_person(int32_t on) { s_first_person = on; }
int32_t vxm_camera_first_person(void) { return s_first_person; }

void vxm_game_set_aspect(int32_t widescreen, double ratio) {
  uint64_t bits;
  std::memcpy(&bits, &ratio, sizeof bits);
  standin_record("vxm_game_set_aspect", static_cast<uint32_t>(widescreen), bits);
}

void vxm_game_set_aspect_constant(double ratio) {
  standin_record("vxm_game_set_aspect_constant", static_cast<uint64_t>(ratio * 1000000));
}
void vxm_game_aspect_init(int on) { standin_record("vxm_game_aspect_init", static_cast<uint32_t>(on)); }
void vxm_skip_intro(int on) { standin_record("vxm_skip_intro", static_cast<uint32_t>(on)); }
void vxm_movie_read(const char*) {}

void vxm_camera_frame(void) {}
void vxm_responsive_frame(void) {}
void vxm_aspect_frame_end(void) {}
void vxm_aspect_tick(void) {}
