// Letters, the models measured on the game's prompt art, and the builders of
// the button, stick, pad, key and mouse pictures. Every canvas and map comes
// from the calling thread's kit arena.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "game/prompts/kit_private.h"

extern "C" {

// Slanted outline alphabet "123ABLRSXYZ": draws into the mask when there is
// one, at origin (x0, y0) in units (left end of the baseline) and size s;
// returns the advance in units, 0 for characters outside the alphabet.
double vxm_gp_glyph(const vxm_gp_mask* mask, int32_t ch, double x0, double y0, double size);
// Stroked face letter: 0 X, 1 Y, 2 B, any other A.
void vxm_gp_face_letter(const vxm_gp_mask* mask, int32_t letter, double cx, double cy, double width, double scale);
// Centres up to 9 slanted characters on a 21-unit-wide cap, in grey 178/255.
void vxm_gp_cap_text(vxm_gp_canvas canvas, const char* text, int32_t cap_height, int32_t scale, double size);
vxm_gp_canvas vxm_gp_text_key(const char* text, int32_t cap_height, double size);

// Sheet, row and column of a character in the game's font; 0 when it has none.
int32_t vxm_gp_font_slot(int32_t ch, int32_t* sheet, int32_t* row, int32_t* column);
// 16 x 16 ink of a character of the game's font; zero when it has none.
vxm_gp_map vxm_gp_font_cell(int32_t ch);
// The text's characters side by side, 16 rows high (at most 31 characters).
vxm_gp_map vxm_gp_label_strip(const char* text);
vxm_gp_map vxm_gp_label_scale(vxm_gp_map map, double factor);
vxm_gp_map vxm_gp_label_smooth(vxm_gp_map map, double factor);

// Shading the four face buttons share and the small buttons' look, measured
// once on the captured art and read-only afterwards.
struct vxm_gp_face_tables {
  float shading[23 * 21];
  float alpha[23 * 21];
  float luminance[23 * 21];
  float rim[72];  // per 5 degrees
  int32_t measured;
};
struct vxm_gp_small_tables {
  float ring[72];  // per 5 degrees
  float halo[14];  // radii 7.5, 8.0, ..., 14.0
  float top_luminance;
  float face[13 * 13];
  int32_t measured;
};
extern vxm_gp_face_tables vxm_gp_face_model;
extern vxm_gp_small_tables vxm_gp_small_model;

// Cell n (0 X, 1 Y, 2 B, 3 A) of the face-button sheet, 21 x 23.
vxm_gp_canvas vxm_gp_game_cell(int32_t n);
// The sheet's 21 x 21 key-cap tile at column 85.
vxm_gp_canvas vxm_gp_game_cap_tile(void);
void vxm_gp_face_color(int32_t n, double rgb[3]);
void vxm_gp_measure_face(void);
void vxm_gp_measure_small(void);

// Face button n (0 X, 1 Y, 2 B, 3 A) at scale k: 21k x 23k.
vxm_gp_canvas vxm_gp_face_button(int32_t n, int32_t k);
// The letter's coverage pressed into the button: closed counters darkened,
// lit and shaded edges (shifted neighbours below scale 5, else the gradient).
void vxm_gp_letter_relief(vxm_gp_canvas canvas, vxm_gp_map coverage, int32_t k);
vxm_gp_canvas vxm_gp_round_button(const double rgb[3], int32_t k);
// Symbol of the coverage with a drop shadow and a top-to-bottom shade.
vxm_gp_canvas vxm_gp_paint_shadowed(vxm_gp_canvas canvas, vxm_gp_map coverage, const float rgb[3], float opacity);

vxm_gp_canvas vxm_gp_small_round(int32_t k, int32_t variant, int32_t size);
vxm_gp_canvas vxm_gp_small_textured(int32_t k, int32_t size);
vxm_gp_canvas vxm_gp_stick(int32_t letter, int32_t pressed);
void vxm_gp_stick_mark(vxm_gp_canvas canvas, int32_t letter, int32_t pressed, int32_t k);
// Lit arm 0 up, 1 down, 2 left, 3 right.
vxm_gp_canvas vxm_gp_dpad(int32_t arm);
// Lit arm 0 none, 1 up, 2 down, 3 left, 4 right.
vxm_gp_canvas vxm_gp_dpad_shape(int32_t arm, int32_t size, double k);

vxm_gp_canvas vxm_gp_key_cap(int32_t height);
vxm_gp_canvas vxm_gp_key_cap_smooth(int32_t height, int32_t k);
vxm_gp_canvas vxm_gp_key_cap_tall(void);
// Direction 0 up, 1 right, 2 down, 3 left.
vxm_gp_canvas vxm_gp_arrow_key(int32_t direction);
vxm_gp_canvas vxm_gp_win_key(void);
vxm_gp_canvas vxm_gp_two_label_key(const char* first, const char* second);
// 'L', 'R' or 'M' lights that button; any other character none.
vxm_gp_canvas vxm_gp_mouse(int32_t ch);
vxm_gp_map vxm_gp_mouse_body(double dx, double dy, double inset);
vxm_gp_canvas vxm_gp_small_base(void);
// 'C' frame, 'O' play triangle, '+' plus, any other minus.
vxm_gp_canvas vxm_gp_small_button(int32_t symbol);
// Pointing right when non-zero, else left.
vxm_gp_canvas vxm_gp_start_back(int32_t right);

}  // extern "C"

// Small helpers the builders share.
namespace gp {

constexpr double kPi = 3.14159265358979323846;

inline double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
inline float luminance(const float* rgb) { return 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2]; }

// Angle of (dx, dy) in degrees 0..360, y downwards.
inline double angle_of(double dx, double dy) {
  const double a = std::atan2(dy, dx) * 180 / kPi;
  return a < 0 ? a + 360 : a;
}

// Distance of two angles in degrees, 0..180.
inline double angle_gap(double a, double b) {
  double d = std::fmod(a - b + 180, 360);
  if (d < 0) d += 360;
  return std::fabs(d - 180);
}

// A table of 72 entries, one per 5 degrees, read at an angle with linear
// interpolation (the last entry wraps to the first).
inline double per_5_degrees(const float* table, double a) {
  const double f = a / 5;
  const int i = static_cast<int>(std::floor(f));
  return table[((i % 72) + 72) % 72] * (1 - (f - i)) + table[(((i + 1) % 72) + 72) % 72] * (f - i);
}

inline vxm_gp_path path_of(std::initializer_list<vxm_gp_point> pts) {
  vxm_gp_path p{};
  for (const vxm_gp_point& q : pts) vxm_gp_path_add(&p, q.x, q.y);
  return p;
}

// Pixel (i, j) at scale k from the centre (cx, cy) in units.
struct Spot {
  double x, y, r, a;
  Spot(int i, int j, double k, double cx, double cy)
      : x((i + 0.5) / k - cx), y((j + 0.5) / k - cy), r(std::hypot(x, y)), a(angle_of(x, y)) {}
};

}  // namespace gp
