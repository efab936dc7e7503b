// Prompt and touch-control pictures: the picture records, the game's prompt
// art that the pictures are fitted to, and what the shell's start-up calls.
#pragma once

#include <cstdint>

extern "C" {

// A colour picture: width x height pixels, rows from the top, four f32 per
// pixel (red, green, blue, alpha, each 0..1), straight alpha.
struct vxm_gp_canvas {
  int32_t width;
  int32_t height;
  float* pixels;
};

// One f32 channel (coverage, luminance, ratios or weights), rows from the top.
struct vxm_gp_map {
  int32_t width;
  int32_t height;
  float* values;
};

// Places in vxm_gp_game_art.
enum {
  VXM_GP_ART_FACE = 0,      // 128 x 32 face-button sheet: X, Y, B, A cells, key-cap tile at x 85
  VXM_GP_ART_SMALL = 1,     // 32 x 32 first small round button
  VXM_GP_ART_TEXTURED = 2,  // 16 x 16 second small round button
  VXM_GP_ART_DPAD = 3,      // 32 x 32 direction pad
  VXM_GP_ART_FONT0 = 4,     // 256 x 256 font sheet: capitals, digits, punctuation
  VXM_GP_ART_FONT1 = 5,     // 256 x 256 font sheet: lower case
  VXM_GP_ART_COUNT = 6
};

// The game's prompt art, captured once and kept for the life of the process;
// a picture not captured is 0 x 0. The pixels are not kit arena blocks.
extern vxm_gp_canvas vxm_gp_game_art[VXM_GP_ART_COUNT];

// ---- Prompt pictures (game thread) ---------------------------------------------

// A prompt picture: straight-alpha bytes red, green, blue, alpha; made 0 for
// a name without a picture (then all else is 0). Kept for the process's life.
struct vxm_gp_picture {
  int32_t width;
  int32_t height;
  uint8_t* pixels;
  int32_t made;
};

// The game's blank dark key sprite, the one "*_Key_Dark" name the game's
// set has without a label; the controls page takes its picture by it.
#define VXM_GP_BLANK_KEY "Blank_Key_Dark"

// Picture of a game prompt sprite name ("PS3_Cross", "F10_Key_Dark"); null
// before readiness and for names without one.
vxm_gp_picture* vxm_gp_prompt(const char* name);
// Picture by its own name ("ps/Cross", "keys/Enter"); cached.
vxm_gp_picture* vxm_gp_build(const char* name);
// The 128 x 128 tab key: E when e is non-zero, else Q.
vxm_gp_picture* vxm_gp_tab_key(int32_t e);
// A key cap showing the text (up to 12 characters of the game font).
vxm_gp_picture* vxm_gp_key_label(const char* text);
// 1 once the prompt pictures can be made; never goes back to 0.
int32_t vxm_gp_ready(void);
// Watches for the game's prompt art at every sprite the game draws; 1 once
// ready.
int32_t vxm_gp_poll(void);

// ---- Touch-control pieces ----------------------------------------------------

// A touch-control piece: straight-alpha bytes red, green, blue, alpha.
struct vxm_gp_touch_piece {
  int32_t width;
  int32_t height;
  uint8_t* pixels;
};

// The piece of that name ("button_a", "dpad_north_lit"), or null when there
// is none or no pieces exist yet.
vxm_gp_touch_piece* vxm_gp_touch(const char* name);

// Starts the touch-control thread once the prompt pictures are ready, unless
// the pieces were read from disk and no dump is asked for, or it ran before;
// the thread handle, 0 when none was started.
unsigned long vxm_gp_touch_start(void);

// With VXM_TOUCH_ART set, loads the touch-control pieces kept in the save
// folder's "touch-art" when their version line matches.
void vxm_gp_touch_saved(const char* save_dir);

}  // extern "C"
