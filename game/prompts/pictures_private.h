// The prompt-picture cache, readiness and the touch-control pieces: what the
// units of this library and their tests share beyond the public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/prompts/kit_private.h"

extern "C" {

enum { VXM_GP_CACHE_SIZE = 640, VXM_GP_KEY_SIZE = 56 };

struct vxm_gp_cache_entry {
  char key[VXM_GP_KEY_SIZE];  // the name, "high/" first for high resolution
  vxm_gp_picture picture;
};
// Appended and never removed; pixels never freed. Game thread only.
extern vxm_gp_cache_entry vxm_gp_cache[VXM_GP_CACHE_SIZE];
extern int32_t vxm_gp_cache_count;
// Builds run (cache misses), for tests.
extern int32_t vxm_gp_builds;
// 0 until the game's prompt art is captured and measured, then 1.
extern uint8_t vxm_gp_state;

struct vxm_gp_key_name {
  const char* name;
  const char* first;
  const char* second;  // null for one label line
};
extern const vxm_gp_key_name vxm_gp_key_names[27];

// Bytes of a canvas: each channel 0 below 0, else min(v, 1) x 255 + 0.5 cut.
vxm_gp_picture vxm_gp_to_bytes(vxm_gp_canvas canvas);
// 128 x 128 tab key, 'Q' or 'E'.
vxm_gp_canvas vxm_gp_tab_key_picture(char letter);
// 84 x 92 key cap with a centred label or symbol.
vxm_gp_canvas vxm_gp_label_key(const char* text);
// The look of the game's one-pixel-per-unit art; sides not multiples of 4
// unchanged.
vxm_gp_canvas vxm_gp_low_detail(vxm_gp_canvas canvas);

// One of the game's sprites from its loaded texture into out (malloc'ed, not
// arena): 1, or 0 when it is not there or not as expected.
int32_t vxm_gp_read_sprite(uint32_t sprite, int32_t width, int32_t height, int32_t check, int32_t top,
                           vxm_gp_canvas* out);
// Writes every listed prompt picture into the folder.
void vxm_gp_dump(const char* folder);
// Writes the bytes to path".tmp", then renames it to path: 1 when written
// whole, else 0 (no temporary file is left).
int32_t vxm_gp_write_file(const char* path, const uint8_t* bytes, size_t length);
// PNG of width x height RGBA bytes at folder/name, making the folders the
// name holds; nothing without pixels.
void vxm_gp_save_png(const char* folder, const char* name, int32_t width, int32_t height, const uint8_t* rgba);
// ---- Touch-control pieces ----

enum { VXM_GP_TOUCH_PIECES = 45 };
extern const char* const vxm_gp_touch_names[VXM_GP_TOUCH_PIECES];
// Read from the touch-art folder at start-up (pixels the decoder's); the
// flag is set when all were read.
extern vxm_gp_touch_piece vxm_gp_touch_read[VXM_GP_TOUCH_PIECES];
extern int32_t vxm_gp_touch_read_flag;
// Empty until the save folder's "touch-art" is in use.
extern char vxm_gp_touch_folder[4096];
// "vxm touch art 9, 45 pieces, 1.0.8" and a line feed.
void vxm_gp_touch_version_line(char* out, size_t size);
// Set when a HUD sprite two icons need could not be read: the pieces are
// used but not saved.
extern int32_t vxm_gp_touch_incomplete;
// Made piece index, before the made flag is published.
void vxm_gp_touch_store(int32_t index, vxm_gp_picture picture);
// Draws all 45 pieces (touch-control thread).
void vxm_gp_touch_compose(void);
// Readiness's start of the touch-control thread, under its conditions.
void vxm_gp_touch_after_ready(void);
// The VXM_PROMPT_DUMP folder when set and not empty, else null (read once).
const char* vxm_gp_dump_folder(void);
// The made flag, read with acquire order, and a made piece whatever the flag
// (tests that compose on their own thread).
int32_t vxm_gp_touch_made_for_tests(void);
const vxm_gp_touch_piece* vxm_gp_touch_made_piece_for_tests(int32_t index);
// 1 once the touch-control thread has returned from its last step.
int32_t vxm_gp_touch_finished_for_tests(void);

// The picture laid on a 384 x 384 canvas with (cx, cy) at its centre.
vxm_gp_canvas vxm_gp_touch_frame(vxm_gp_canvas canvas, double cx, double cy);
vxm_gp_canvas vxm_gp_touch_pad(int32_t lit);
vxm_gp_canvas vxm_gp_touch_start_back(int32_t start);
// Sprite n of the HUD sheet ("game.spr" of "demo.afs"); 0 x 0 on any failure.
vxm_gp_canvas vxm_gp_disk_sprite(uint32_t n);
// Points of a closed outline, at most 640.
struct vxm_gp_outline {
  double x[640];
  double y[640];
  int32_t count;
};
struct vxm_gp_spline_point {
  double x, y;
  int32_t corner;  // 1: the point stands for its own neighbour
};
// Appends 16 samples per point of the closed spline through the points.
void vxm_gp_spline_outline(vxm_gp_outline* list, const vxm_gp_spline_point* points, int32_t count);

// Test-only: forgets the pieces (made and read), the flags and the folder.
void vxm_gp_touch_reset_for_tests(void);

// Test-only: forgets readiness, captures, the cache's entries and cached
// switches (the leaked pictures stay leaked).
void vxm_gp_reset_for_tests(void);
// Capture flags and failure count, for tests.
extern int32_t vxm_gp_capture_flags;
extern int32_t vxm_gp_failures;

}  // extern "C"
