// The game program's settings: the record kept in "settings.ini", the
// window-size lists of the five aspect ratios, the value steps the menus use,
// and the PC-setting numbers through which every other subsystem reads and
// changes one setting. Bindings and input mapping are in app/controls.h.
#pragma once

#include <cstdint>

extern "C" {

// Field names are the keys of "settings.ini"; the comment gives the
// PC-setting number and the values a loaded record holds.
struct vxm_settings {
  int32_t aspect;        // 7: 0 4:3, 1 16:9, 2 16:10, 3 21:9, 4 32:9
  int32_t window_width;  // 6, with the height: an entry of the aspect's list
  int32_t window_height;
  int32_t fullscreen;                // 3: 0 windowed, 1 fullscreen, 2 borderless
  int32_t render_scale;              // 0: 1..10, multiples of 720x480
  int32_t vsync;                     // 4: 0 Off, 1 Mailbox, 2 Adaptive, 3 FIFO
  int32_t show_fps;                  // 5
  int32_t anisotropic_filtering;     // 1: 0, 2, 4, 8, 16
  int32_t msaa;                      // 10: 1 (off), 2, 4, 8
  int32_t shadow_resolution;         // 2: 1 (original), 2, 4, 8, 10
  int32_t quick_menu_freeze;         // 19
  int32_t quick_menu_scale;          // 20: 0 (quick menu off) or 25..150 in steps of 25
  int32_t skip_intro;                // 8
  int32_t show_settings_at_startup;  // 9
  int32_t unlock_all_difficulties;   // 14
  int32_t unlock_all_costumes;       // 16
  int32_t unlock_missions;           // 26
  int32_t unlock_arcade;             // 27
  int32_t unlock_movie_theater;      // 28
  int32_t movie_ratio;               // 17: 0 16:9, 1 4:3
  int32_t positional_audio;          // 23: 0 Off, 1 Console, 2 Clear, 3 Mixed
  int32_t show_hud;                  // 24
  int32_t hud_style;                 // 41
  int32_t talisman_of_rebirth;       // 43
  int32_t frame_interpolation;       // 45: 0..3
  int32_t text_language;             // none: 0 auto, 1 english, 2 japanese
  int32_t bow_crosshair;             // 44
  int32_t touch_layout;              // 48
  int32_t touch_opacity;             // 49: 30..100 in steps of 10
  int32_t touch_autohide;            // 50
  int32_t shuriken_icon;             // 47
  int32_t cheats_unlocked;           // 46
  int32_t hud_aspect;                // 42
  int32_t audio_output;              // 25: 0..2
  int32_t bloom;                     // 18: 2 or 3
  int32_t detail_under_load;         // 29
  int32_t render_thread;             // 30
  int32_t intercept;                 // 31: 0..2
  int32_t essence_only_charging;     // 33
  int32_t skip_any_cutscene;         // 34
  int32_t responsive_menus;          // 36
};
static_assert(sizeof(vxm_settings) == 41 * 4, "the record is copied as 41 integers");

// Room for any path these functions write (folder at most 1023 characters).
enum { VXM_CONFIG_PATH_MAX = 1100 };

// ---- Records and the file ---------------------------------------------------

// Defaults, then the file's valid lines; a missing file leaves the defaults.
void vxm_settings_load(vxm_settings* record);
// Writes "settings.ini" through a temporary file; 0 on success, -1 (with a
// message on standard error) when the old file had to stay.
int32_t vxm_settings_save(const vxm_settings* record);
// buffer holds VXM_CONFIG_PATH_MAX bytes. -1 and an empty text when the
// folder's name is too long. create makes the folders.
int32_t vxm_settings_path(char* buffer, int32_t create);

// ---- Window sizes and aspect ----------------------------------------------------

// An aspect outside 0..4 uses the 16:9 list.
int32_t vxm_settings_size_count(int32_t aspect);
// i outside 0..count-1 gives 0 x 0.
void vxm_settings_size_at(int32_t aspect, int32_t i, int32_t* width, int32_t* height);
// -1 when the record's size is not in its aspect's list.
int32_t vxm_settings_size_index(const vxm_settings* record);
// Moves the size to the list entry of the nearest height (the earlier on a tie).
void vxm_settings_snap_size(vxm_settings* record);
// 21:9 follows the window's drawable size within 2.0..2.4, else 64/27.
double vxm_settings_aspect_ratio(const vxm_settings* record);
// Once per frame (game integration): passes a changed 21:9 window ratio on.
void vxm_aspect_follow_window(void);

// ---- Value steps the menus use ------------------------------------------------

int32_t vxm_touch_opacity_value(int32_t v);
int32_t vxm_quick_scale_value(int32_t v);
// Cycle 150, 125, ..., 25, 0; direction >= 0 moves down the cycle.
int32_t vxm_quick_scale_step(int32_t v, int32_t direction);
const char* vxm_vsync_name(int32_t v);
// Menu order Off, Mailbox, FIFO, Adaptive, cyclic.
int32_t vxm_vsync_step(int32_t v, int32_t direction);
// Cycle 1, 3, 2, 0; direction > 0 forward.
int32_t vxm_positional_step(int32_t v, int32_t direction);
int32_t vxm_glow_step(int32_t v);

// ---- The live record --------------------------------------------------------------
// Loaded from the file on first use; safe to use from any thread. Every change
// rewrites the file unless VXM_NO_SETTINGS is set.

// n 0..50; numbers 35, 40 and any outside 0..50 read as number 5.
int32_t vxm_pc_setting(int32_t n);
// Stores the value (clamped to what the file could hold), applies it to the
// window, presenter, audio or game, and saves; cheat numbers do not save.
void vxm_pc_set_setting(int32_t n, int32_t value);
void vxm_text_language_chosen(int32_t japanese);
// Sets cheats_unlocked once an unlock field or a cheat is on; returns 1, the
// cheat's value, or 0.
int32_t vxm_cheats_unlocked(void);
// Start-up hands its edited copy over; it replaces the live record.
void vxm_menu_set_running(const vxm_settings* record);
// A copy of the live record.
void vxm_settings_live(vxm_settings* out);
// Runs edit on the live record under its lock; when edit returns non-zero the
// record is saved afterwards (unless VXM_NO_SETTINGS is set). Nothing is
// applied to the window, presenter or game.
void vxm_settings_edit(int32_t (*edit)(vxm_settings* live, void* context), void* context);

// Test-only: forgets the live record so that the next use reads the file
// again, and clears the followed window extent.
void vxm_settings_forget(void);

}  // extern "C"
