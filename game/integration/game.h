// Game integration: unlocks, cheats, aspect and the game-state queries the
// shell reads.
#pragma once

#include <cstdint>

extern "C" {

void vxm_set_all_difficulties(int32_t on);
void vxm_set_all_costumes(int32_t on);
// n: 0 missions, 1 arcade, 2 movie theater.
void vxm_set_unlock(uint32_t n, int32_t on);
// Cheat n (0 to 9); 0 above 9.
uint32_t vxm_cheat(uint32_t n);
// Cheat 6 takes 0, 1 or 2 (negative means 0), the others 0 or 1.
void vxm_cheat_set(uint32_t n, int32_t value);
// The aspect ratio is 4/3 when widescreen is 0.
void vxm_game_set_aspect(int32_t widescreen, double ratio);
// 1 while the player character is charging (0 before guest memory exists).
int32_t vxm_ut_charging(void);
int32_t vxm_camera_first_person(void);
// Width of the 4:3 picture as a fraction of the display width.
float vxm_hud_shape(void);
// 1 while the game stretches its 2D layer over a widescreen frame.
int32_t vxm_2d_stretched(void);
// The logos and intros are over.
void vxm_boot_over(void);

// Start-up: the game folder for the HUD's archive reads, the widescreen
// aspect constant, the widescreen logic (1 on, honouring
// VXM_GAME_WIDESCREEN), and the intro-skip option.
void vxm_hud_set_game_dir(const char* path);
void vxm_game_set_aspect_constant(double ratio);
void vxm_game_aspect_init(int on);
void vxm_skip_intro(int on);
// Every guest file read, from the intro read hook: notes the intro movies.
void vxm_movie_read(const char* host_path);
// Repairs the save slots under the save folder's "UserData"; boot thread,
// before the guest runs.
void vxm_save_slots_fix(const char* save_dir);

}  // extern "C"
