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

// With VXM_TOUCH_ART set, loads the touch-control pieces kept in the save
// folder's "touch-art" when their version line matches.
void vxm_gp_touch_saved(const char* save_dir);

}  // extern "C"
