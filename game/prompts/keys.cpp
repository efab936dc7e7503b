// Key caps, the keyboard's symbol keys, the mouse and the small symbol
// buttons (start, back, plus, minus and the like).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "game/prompts/draw_private.h"

namespace {

using gp::kPi;
// Draws key caps, a mouse and small round buttons by laying grey shapes over bases taken from the
// game's art or built smoothly from its colours. Shapes are given in units, with four canvas
// pixels to a unit: keys and the mouse use 21 x 23 units on an 84 x 92 canvas, small buttons 25 x
// 25. The usual path is a mask filled with shapes, turned into a coverage map and painted over the
// base. vxm_gp_high_mode chooses between enlarged game pixels and smooth drawing for both the caps
// and the small base.
constexpr float kFace = 63.0f / 255.0f;

const float* tile_px(vxm_gp_canvas tile, int row, int column) {
  return tile.pixels + (static_cast<size_t>(row) * tile.width + column) * 4;
}

// Cells from (x0, y0) up to (x1, y1) units, right and bottom edges excluded.
void fill_units(const vxm_gp_mask* m, double x0, double y0, double x1, double y1) {
  const int c = m->cells_per_unit;
  // The casts cut fractions off and the bounds are clamped to the mask, so a rectangle may reach
  // outside it. As the far edges are left out, rectangles that share an edge do not overlap.
  for (int y = std::max(0, static_cast<int>(y0 * c)); y < std::min(m->mask_height, static_cast<int>(y1 * c)); y++)
    for (int x = std::max(0, static_cast<int>(x0 * c)); x < std::min(m->mask_width, static_cast<int>(x1 * c)); x++)
      m->cells[static_cast<size_t>(y) * m->mask_width + x] = 255;
}

using gp::path_of;

// Lays a grey layer whose alpha is the map over the canvas, source over.
void grey_layer(vxm_gp_canvas c, vxm_gp_map alpha, float grey) {
  vxm_gp_canvas layer = vxm_gp_canvas_new(c.width, c.height);
  // One index walks both buffers, so the map must be as wide as the canvas or its rows would drift
  // sideways; the second test only guards against reading past a shorter map.
  for (int i = 0; i < c.width * c.height && i < alpha.width * alpha.height; i++) {
    float* px = layer.pixels + static_cast<size_t>(i) * 4;
    px[0] = px[1] = px[2] = grey;
    px[3] = alpha.values[i];
  }
  vxm_gp_canvas_over(c, layer, 0, 0);
}

// Intersects two coverages. Where both shapes share a soft edge at 0.5 the result stays 0.5, while
// a product would thin it to 0.25. The loop follows a's size, so b must be at least as large.
vxm_gp_map min_of(vxm_gp_map a, vxm_gp_map b) {
  vxm_gp_map out = vxm_gp_map_new(a.width, a.height);
  for (int i = 0; i < a.width * a.height; i++) out.values[i] = std::min(a.values[i], b.values[i]);
  return out;
}

vxm_gp_map units_cov(double x0, double y0, double x1, double y1) {
  vxm_gp_mask m = vxm_gp_mask_new(21, 23, 4);
  fill_units(&m, x0, y0, x1, y1);
  return vxm_gp_mask_coverage(&m);
}

vxm_gp_map round_rect_cov(double x0, double y0, double x1, double y1, double radius) {
  vxm_gp_mask m = vxm_gp_mask_new(21, 23, 4);
  vxm_gp_mask_fill_round_rect(&m, 255, x0, y0, x1, y1, radius);
  return vxm_gp_mask_coverage(&m);
}

// Paints a 25 x 25-unit symbol mask onto a small base.
vxm_gp_canvas symbol_on_base(const vxm_gp_mask& mask) {
  vxm_gp_canvas base = vxm_gp_small_base();
  vxm_gp_paint(base, vxm_gp_mask_coverage(&mask), VXM_GP_GREY);
  return base;
}

}  // namespace

// Makes a cap 21 units wide and n units tall, always 84 x 4n pixels whichever way it is drawn.
vxm_gp_canvas vxm_gp_key_cap(int32_t n) {
  if (vxm_gp_high_mode) return vxm_gp_key_cap_smooth(n, 4);
  vxm_gp_canvas tile = vxm_gp_game_cap_tile();
  // Flattens all but the two outer rings to one grey, so the row and column stretched below carry
  // no detail that would smear.
  for (int y = 2; y <= 18; y++)
    for (int x = 2; x <= 18; x++) {
      float* px = tile.pixels + (static_cast<size_t>(y) * 21 + x) * 4;
      px[0] = px[1] = px[2] = kFace;
    }
  // The rings stay one tile pixel wide; the middle row and column stretch.
  vxm_gp_canvas out = vxm_gp_canvas_new(84, 4 * n);
  for (int y = 0; y < n; y++) {
    // The first four rows are copied, the last four come from tile rows 17 to 20, and row 10 fills
    // the rest. With n at 40, rows 4 to 35 use row 10, row 36 uses row 17 and row 39 uses row 20.
    const int ty = y < 4 ? y : (y < n - 4 ? 10 : std::clamp(y - n + 21, 0, 20));
    for (int x = 0; x < 21; x++) {
      const int tx = x < 4 ? x : (x <= 16 ? 10 : x);
      const float* src = tile_px(tile, ty, tx);
      // Each tile pixel becomes a 4 x 4 block; 16 bytes are its four floats.
      for (int dy = 0; dy < 4; dy++)
        for (int dx = 0; dx < 4; dx++)
          memcpy(out.pixels + ((static_cast<size_t>(4 * y + dy) * 84) + 4 * x + dx) * 4, src, 16);
    }
  }
  return out;
}

// Redraws the cap at k pixels per unit instead of enlarging tile pixels. Each output pixel
// averages 16 sample points, and each point takes the colour of its nearest edge: the outer ring
// below 1 unit, the inner ring below 2, then the flat face.
vxm_gp_canvas vxm_gp_key_cap_smooth(int32_t n, int32_t k) {
  vxm_gp_canvas tile = vxm_gp_game_cap_tile();
  // Outer then inner ring colour of the left, top, right and bottom edges;
  // the left edge is read on row 3, not the middle row.
  const float* ring[4][2] = {{tile_px(tile, 3, 0), tile_px(tile, 3, 1)},
                             {tile_px(tile, 0, 10), tile_px(tile, 1, 10)},
                             {tile_px(tile, 10, 20), tile_px(tile, 10, 19)},
                             {tile_px(tile, 20, 10), tile_px(tile, 19, 10)}};
  const int W = 21 * k, H = n * k;
  vxm_gp_canvas out = vxm_gp_canvas_new(W, H);
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) {
      double sum[3] = {0, 0, 0};
      for (int s = 0; s < 16; s++) {
        const double x = (j + (s % 4 + 0.5) / 4) / k, y = (i + (s / 4 + 0.5) / 4) / k;
        const double d[4] = {x, y, 21 - x, n - y};
        int e = 0;
        // The order of d must match ring. The strict comparison gives ties to the earlier edge, so
        // the corners meet in a diagonal: pixel (0, 0) averages ten left samples and six top ones.
        for (int q = 1; q < 4; q++)
          if (d[q] < d[e]) e = q;
        for (int c = 0; c < 3; c++) sum[c] += d[e] >= 2 ? kFace : ring[e][d[e] >= 1 ? 1 : 0][c];
      }
      float* px = out.pixels + (static_cast<size_t>(i) * W + j) * 4;
      for (int c = 0; c < 3; c++) px[c] = static_cast<float>(sum[c] / 16);
      px[3] = 1;
    }
  return out;
}

vxm_gp_canvas vxm_gp_key_cap_tall(void) {
  vxm_gp_canvas out = vxm_gp_canvas_new(84, 92);
  vxm_gp_canvas_over(out, vxm_gp_key_cap(21), 0, 0);
  return out;
}

vxm_gp_canvas vxm_gp_arrow_key(int32_t direction) {
  static const vxm_gp_point kArrow[7] = {{0, -8}, {8, 0}, {3, 0}, {3, 8}, {-3, 8}, {-3, 0}, {-8, 0}};
  vxm_gp_canvas cap = vxm_gp_key_cap_tall();
  vxm_gp_mask mask = vxm_gp_mask_new(21, 23, 4);
  // Quarter turns clockwise from up, since y grows downward: 0 is up, 1 right, 2 down, 3 left. For
  // 1 the tip (0, -8) turns to (8, 0) and lands at (16.1, 10.5).
  const double a = direction * 90 * kPi / 180, c = std::cos(a), s = std::sin(a);
  vxm_gp_path path{};
  for (const vxm_gp_point& p : kArrow)
    vxm_gp_path_add(&path, (p.x * c - p.y * s) * 0.7 + 10.5, (p.x * s + p.y * c) * 0.7 + 10.5);
  vxm_gp_mask_fill_polygon(&mask, &path, 255);
  vxm_gp_paint(cap, vxm_gp_mask_coverage(&mask), VXM_GP_GREY);
  return cap;
}

vxm_gp_canvas vxm_gp_win_key(void) {
  vxm_gp_canvas cap = vxm_gp_key_cap_tall();
  vxm_gp_mask mask = vxm_gp_mask_new(21, 23, 4);
  // Four panes, each 4 units wide, cover 6 to 10 and 11 to 15 both ways, leaving a one-unit cross
  // centred on 10.5.
  for (int sy : {6, 11})
    for (int sx : {6, 11}) fill_units(&mask, sx, sy, sx + 4, sy + 4);
  vxm_gp_paint(cap, vxm_gp_mask_coverage(&mask), VXM_GP_GREY);
  return cap;
}

vxm_gp_canvas vxm_gp_two_label_key(const char* first, const char* second) {
  vxm_gp_canvas cap = vxm_gp_key_cap_tall();
  const char* texts[2] = {first, second};
  const double centre[2] = {30, 56.4};
  for (int t = 0; t < 2; t++) {
    vxm_gp_map strip = vxm_gp_label_strip(texts[t]);
    // The top two rows of a font cell are always empty.
    vxm_gp_map lines = {strip.width, 14, strip.values + 2 * static_cast<size_t>(strip.width)};
    vxm_gp_map mark = vxm_gp_label_scale(lines, 0.42);
    // Centres each label on x 42, the middle of the 84-pixel cap, rounded to a whole pixel: a mark
    // 20 wide starts at 32.
    vxm_gp_paint_at(cap, mark, static_cast<int32_t>(std::rint(42 - mark.width / 2.0)),
                    static_cast<int32_t>(std::rint(centre[t] - mark.height / 2.0)), VXM_GP_GREY);
  }
  return cap;
}

// The inset moves every side inward and shortens the radius by the same amount, so the inner
// outline stays parallel to the outer one.
vxm_gp_map vxm_gp_mouse_body(double dx, double dy, double inset) {
  return round_rect_cov(4 + inset + dx, inset + dy, 17 - inset + dx, 21 - inset + dy, 6.3 - inset);
}

vxm_gp_canvas vxm_gp_mouse(int32_t ch) {
  vxm_gp_map body = vxm_gp_mouse_body(0, 0, 0), up_left = vxm_gp_mouse_body(-1, -1, 0);
  vxm_gp_map down_right = vxm_gp_mouse_body(1, 1, 0), inner = vxm_gp_mouse_body(0, 0, 1);
  vxm_gp_canvas out = vxm_gp_canvas_new(84, 92);
  // Layer order makes the bevel. The dark body goes first, then a lighter grey wherever the body
  // shifted up and left still covers it, so a dark rim stays at the right and bottom. The face
  // leaves out the top-left rim too, where the lighter grey shows. At y 10, x 16.5 stays at 16/255
  // and x 4.5 at 110/255.
  grey_layer(out, body, 16 / 255.0f);
  grey_layer(out, min_of(body, up_left), 110 / 255.0f);
  vxm_gp_map face = min_of(up_left, down_right);
  for (int i = 0; i < face.width * face.height; i++) face.values[i] *= inner.values[i];
  grey_layer(out, face, 63 / 255.0f);
  // The lit button is clipped to the inner outline, so the bevel stays visible: the left one shows
  // from x 5 to 10, the right one from 11 to 16. Any other value of ch lights neither.
  if (ch == 'L' || ch == 'R') {
    const double x0 = ch == 'L' ? 4 : 11;
    grey_layer(out, min_of(units_cov(x0, 0, x0 + 6, 9), inner), 224 / 255.0f);
  }
  // Drawn after the buttons so that the dividing lines stay on top; the wheel then covers the
  // middle of the upright one.
  vxm_gp_mask seams = vxm_gp_mask_new(21, 23, 4);
  fill_units(&seams, 10, 1, 11, 9);
  fill_units(&seams, 5, 9, 16, 10);
  grey_layer(out, min_of(vxm_gp_mask_coverage(&seams), inner), 29 / 255.0f);
  grey_layer(out, round_rect_cov(9, 2.5, 12, 7.5, 1.5), 29 / 255.0f);
  grey_layer(out, round_rect_cov(9.6, 3.1, 11.4, 6.9, 0.9), (ch == 'M' ? 224 : 88) / 255.0f);
  return out;
}

vxm_gp_canvas vxm_gp_small_base(void) {
  // The other branch crops the captured small sprite, so that art must already be held. Its 25 x
  // 25 pixels become 100 x 100, which matches the symbol masks.
  if (vxm_gp_high_mode) return vxm_gp_small_round(4, 1, 100);
  return vxm_gp_canvas_upscale4(vxm_gp_canvas_crop(vxm_gp_game_art[VXM_GP_ART_SMALL], 0, 25, 25));
}

vxm_gp_canvas vxm_gp_small_button(int32_t symbol) {
  vxm_gp_mask mask = vxm_gp_mask_new(25, 25, 4);
  if (symbol == 'C') {
    vxm_gp_mask_fill_round_rect(&mask, 255, 8.5, 10.9, 16.5, 14.7, 1.9);
    // Clears the middle of the shape just filled, so it must come second; it leaves an outline 1.3
    // units thick at the sides and 1.2 above and below.
    vxm_gp_mask_fill_round_rect(&mask, 0, 9.8, 12.1, 15.2, 13.5, 0.7);
  } else if (symbol == 'O') {
    vxm_gp_path tri = path_of({{10.1, 9.3}, {15.7, 12.5}, {10.1, 15.7}});
    vxm_gp_mask_fill_polygon(&mask, &tri, 255);
  } else {
    // Every symbol other than 'C' and 'O' gets the horizontal bar, and '+' adds the upright to it.
    vxm_gp_path bar = path_of({{9, 12.5}, {16, 12.5}});
    vxm_gp_mask_stroke(&mask, &bar, 0, 1.7);
    if (symbol == '+') {
      vxm_gp_path upright = path_of({{12.5, 9}, {12.5, 16}});
      vxm_gp_mask_stroke(&mask, &upright, 0, 1.7);
    }
  }
  return symbol_on_base(mask);
}

vxm_gp_canvas vxm_gp_start_back(int32_t right) {
  // Back passes 0 for "left": the triangle's sign must then be -1, not 0,
  // or the arrow has no width at all.
  const double s = right ? 1 : -1;
  vxm_gp_mask mask = vxm_gp_mask_new(25, 25, 4);
  // The sign mirrors the triangle about x 12.5: to the right its base is at 9.94 and its tip at
  // 15.7, to the left they are at 15.06 and 9.3.
  vxm_gp_path tri = path_of({{12.5 - 2.56 * s, 9.3}, {12.5 + 3.2 * s, 12.5}, {12.5 - 2.56 * s, 15.7}});
  vxm_gp_mask_fill_polygon(&mask, &tri, 255);
  return symbol_on_base(mask);
}
