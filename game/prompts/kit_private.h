// The drawing kit: arena, picture operations and mask rasterizers that every
// prompt and touch-control picture is drawn with. Geometry is in units (one
// pixel of the game's prompt sprites); a build draws at a whole number of
// pixels per unit, and a drawing mask has 8 cells per pixel each way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/prompts/prompts.h"

extern "C" {

// 8-bit drawing mask: 0 empty, 255 full.
struct vxm_gp_mask {
  int32_t width;           // in units
  int32_t height;          // in units
  int32_t scale;           // pixels per unit of its coverage map
  int32_t cells_per_unit;  // 8 x scale
  int32_t mask_width;      // width x cells per unit
  int32_t mask_height;     // height x cells per unit
  uint8_t* cells;
};

// Every block the kit allocates, until the caller releases them together.
struct vxm_gp_block_list {
  void** blocks;
  int32_t count;
  int32_t capacity;
};

// Per thread: the prompt builds and the touch-art thread never share blocks.
extern thread_local vxm_gp_block_list vxm_gp_arena;
// Per thread: 1 while a build wants the smoothly drawn look instead of the
// game's pixels enlarged.
extern thread_local int32_t vxm_gp_high_mode;

// Zero-filled block of at least 1 byte; ends the process when memory runs out.
void* vxm_gp_arena_alloc(size_t bytes);
// Frees every block of this thread's arena.
void vxm_gp_arena_release(void);

vxm_gp_canvas vxm_gp_canvas_new(int32_t width, int32_t height);
vxm_gp_map vxm_gp_map_new(int32_t width, int32_t height);
// Empty mask of width x height units at scale pixels per unit.
vxm_gp_mask vxm_gp_mask_new(int32_t width, int32_t height, int32_t scale);

// (width x scale) x (height x scale) map: 8 x 8 cell boxes with two roundings.
vxm_gp_map vxm_gp_mask_coverage(const vxm_gp_mask* mask);
// colour = colour (1 - c) + grey c over the overlap with the coverage's
// top-left at (x, y); alpha kept.
void vxm_gp_paint_at(vxm_gp_canvas canvas, vxm_gp_map coverage, int32_t x, int32_t y, float grey);
void vxm_gp_paint(vxm_gp_canvas canvas, vxm_gp_map coverage, float grey);
#define VXM_GP_GREY (178.0f / 255.0f)

vxm_gp_map vxm_gp_map_blur(vxm_gp_map map, double sigma);
// Catmull-Rom weights from source size to target size: (first, count) pairs
// per target sample and a table of weights; returns the table's row stride.
int32_t vxm_gp_resize_weights(int32_t source, int32_t target, int32_t** spans, double** weights);
// Always a new arena block of target width x target height values.
float* vxm_gp_map_resize(const float* values, int32_t width, int32_t height, int32_t target_width,
                         int32_t target_height);
vxm_gp_canvas vxm_gp_canvas_upscale4(vxm_gp_canvas canvas);
// Columns x0 .. x0 + width - 1 from row 0; outside the source stays zero.
vxm_gp_canvas vxm_gp_canvas_crop(vxm_gp_canvas source, int32_t x0, int32_t width, int32_t height);
// Source over, in place, with the source's top-left at (x, y).
void vxm_gp_canvas_over(vxm_gp_canvas destination, vxm_gp_canvas source, int32_t x, int32_t y);
// Bounding box of the values above 0.04; 1 x 1 zero map when there is none.
vxm_gp_map vxm_gp_map_trim(vxm_gp_map map);
// Moves the content (values above 0.5) to be centred on (x, y) in place; a NaN
// y centres horizontally only.
void vxm_gp_map_center(vxm_gp_map map, double x, double y);
// qsort order of two f32.
int vxm_gp_float_order(const void* a, const void* b);

// Point list in units, y downwards; points past the 192nd are dropped.
struct vxm_gp_point {
  double x, y;
};
struct vxm_gp_path {
  vxm_gp_point points[192];
  int32_t count;
};
void vxm_gp_path_add(vxm_gp_path* path, double x, double y);

// Polygon edge in mask cells.
struct vxm_gp_edge {
  int32_t x_ref, y_ref;  // the edge's first point
  int32_t x_min, y_min, x_max, y_max;
  float step;  // x per row, 0 for a horizontal edge
};

// All rasterizers write whole cells and clip to the mask.
void vxm_gp_mask_fill_edges(const vxm_gp_mask* mask, int32_t count, const vxm_gp_edge* edges, uint8_t fill);
void vxm_gp_mask_fill_polygon(const vxm_gp_mask* mask, const vxm_gp_path* path, uint8_t fill);
// Open polyline of the width in units, always with 255; round joints, and
// round ends when round_ends is 1.
void vxm_gp_mask_stroke(const vxm_gp_mask* mask, const vxm_gp_path* path, int32_t round_ends, double width);
// Ellipse inscribed in the inclusive cell box, limited to the inclusive clip box.
void vxm_gp_mask_fill_ellipse(const vxm_gp_mask* mask, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t fill,
                              int32_t clip_x0, int32_t clip_y0, int32_t clip_x1, int32_t clip_y1);
void vxm_gp_mask_fill_round_rect(const vxm_gp_mask* mask, uint8_t fill, double x0, double y0, double x1, double y1,
                                 double radius);

}  // extern "C"

// Clip box arguments that clip nothing.
#define VXM_GP_NO_CLIP INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX
