// The pad's two small round buttons, the sticks and the direction pad.
#include <algorithm>
#include <cmath>

#include "game/prompts/draw_private.h"

using gp::clamp01;

namespace {

// Anti-aliased disc of radius R and band |d - c| < w at scale k.
double disc_cov(double radius, double r, double k) { return clamp01((radius - r) * k + 0.5); }
// w is half the band's width. As with the disc, coverage is 0.5 on the edge itself and goes from 0
// to 1 across one output pixel.
double band_cov(double d, double c, double w, double k) { return clamp01(0.5 - (std::fabs(d - c) - w) * k); }

// A pixel of a p x p picture at scale k, from its centre.
gp::Spot spot(int i, int j, int size, double k) { return gp::Spot(i, j, k, size / (2 * k), size / (2 * k)); }

// White halo around both small buttons, from the measured profile, fading
// toward the picture's edge.
double halo_alpha(const gp::Spot& p, double disc, int size, double k) {
  const float* h = vxm_gp_small_model.halo;
  // Position in the halo table, which holds two entries per unit from radius 7.5. Radius 8.2 gives
  // 1.4, so the value lies 0.4 of the way from entry 1 to entry 2.
  const double e = 2 * (p.r - 7.5);
  double f;
  if (e <= 0) {
    // Closer in than the table reaches, the first slope is continued, capped at 1.6 times the
    // first entry.
    f = std::min(1.6 * h[0], h[0] - (h[0] - h[1]) * e);
  } else if (e < 13) {
    const int i = static_cast<int>(e);
    f = h[i] + (h[i + 1] - h[i]) * (e - i);
  } else {
    f = 0;
  }
  return (1 - disc) * f * clamp01((size / (2 * k) - p.r) / 2);
}

void set_grey(float* px, double grey, double alpha) {
  px[0] = px[1] = px[2] = static_cast<float>(grey);
  px[3] = static_cast<float>(alpha);
}

// Source over of one grey layer on one pixel.
void layer(float* d, double grey, double alpha) {
  const double sa = clamp01(alpha), da = d[3], oa = da * (1 - sa) + sa;
  if (oa <= 0) {
    d[0] = d[1] = d[2] = d[3] = 0;
    return;
  }
  // Colours are stored unmultiplied, so the weighted sum is divided by the new alpha. White at 0.5
  // over black at 0.5 gives alpha 0.75 and grey 0.67.
  for (int c = 0; c < 3; c++) d[c] = static_cast<float>((grey * sa + d[c] * da * (1 - sa)) / std::max(oa, 0.000001));
  d[3] = static_cast<float>(oa);
}

// The points must ascend in their first column; values beyond either end take the end point's
// value. In the vertical profile, y 1 lies halfway between -1 and 3 and gives 0.415.
double lerp_table(const double (*pts)[2], int n, double v) {
  if (v <= pts[0][0]) return pts[0][1];
  for (int i = 1; i < n; i++)
    if (v <= pts[i][0])
      return pts[i - 1][1] + (pts[i][1] - pts[i - 1][1]) * (v - pts[i - 1][0]) / (pts[i][0] - pts[i - 1][0]);
  return pts[n - 1][1];
}

double vertical_profile(double y) {
  static const double kPts[][2] = {{-11, 0.17}, {-3, 0.27}, {-1, 0.33}, {3, 0.5}, {7, 0.6}, {11, 0.74}};
  return lerp_table(kPts, 6, y);
}

double horizontal_profile(double x) {
  static const double kLeft[][2] = {{3, 0.1}, {6, 0.32}, {9, 0.5}, {11, 0.62}};
  static const double kRight[][2] = {{3, 0.2}, {6, 0.38}, {11, 0.52}};
  return x < 0 ? lerp_table(kLeft, 4, -x) : lerp_table(kRight, 3, x);
}

double cross_at(double x, double y, double k) {
  const double v = clamp01(0.5 - std::max(std::fabs(x) - 3, std::fabs(y) - 11.5) * k);
  const double h = clamp01(0.5 - std::max(std::fabs(y) - 3, std::fabs(x) - 11.5) * k);
  // The larger of the two bars is taken, since adding them would count the middle square twice.
  return std::max(v, h);
}

const int kArm[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};  // up, down, left, right

}  // namespace

// Sums light terms into one grey value per pixel. Variants 0 and 1 get a glossy oval, at different
// places and sizes; other values get none.
vxm_gp_canvas vxm_gp_small_round(int32_t k, int32_t variant, int32_t size) {
  vxm_gp_measure_small();
  const vxm_gp_small_tables& sm = vxm_gp_small_model;
  vxm_gp_canvas out = vxm_gp_canvas_new(size, size);
  for (int j = 0; j < size; j++)
    for (int i = 0; i < size; i++) {
      const gp::Spot p = spot(i, j, size, k);
      const double q = disc_cov(6.4, p.r, k);
      const double ring = gp::per_5_degrees(sm.ring, p.a);
      double n = ring * 1.25 * std::pow(clamp01((p.r - 4.9) / 1.5), 2.2) + 0.02;
      // A thin arc at radius 4.7, brightest at 212 degrees and gone 34 degrees to either side.
      n += 0.3 * std::exp(-std::pow((p.r - 4.7) / 0.42, 2)) * std::pow(clamp01(1 - gp::angle_gap(p.a, 212) / 34), 1.3);
      n += 0.26 * std::exp(-1.3 * (std::pow((p.x + 2.6) / 2.3, 2) + std::pow((p.y - 3.9) / 1.2, 2)));
      if (variant == 0) n += 0.4 * std::exp(-(std::pow(p.x + 1.9, 2) + std::pow(p.y + 0.9, 2)) / 0.3);
      if (variant == 0 || variant == 1) {
        const double c = variant == 0 ? 1.0 : 0.4, d = variant == 0 ? -2.75 : -4.3, s = variant == 0 ? 1.0 : 0.7;
        const double qq = std::hypot((p.x - c) / (1.4 * s), (p.y - d) / (1.05 * s));
        n += 0.22 * std::exp(-qq * qq / 1.6);
        // Blends toward the measured top brightness instead of adding to it. qq is 1 on the oval's
        // edge, and the factor turns the distance from there into pixels, giving an edge about two
        // pixels soft.
        n = (sm.top_luminance - n) * clamp01((1 - qq) * 1.05 * s * k / 2 + 0.5) + n;
      }
      // The grey goes to white as the disc's coverage ends, so the halo outside is white and the
      // edge between them has no dark fringe.
      set_grey(out.pixels + (static_cast<size_t>(j) * size + i) * 4, clamp01(n) * q + (1 - q),
               std::max(q, halo_alpha(p, q, size, k)));
    }
  return out;
}

vxm_gp_canvas vxm_gp_small_textured(int32_t k, int32_t size) {
  vxm_gp_measure_small();
  const int t = 13 * k;
  if (t <= 0) return vxm_gp_canvas_new(size, size);
  const float* tex = vxm_gp_map_resize(vxm_gp_small_model.face, 13, 13, t, t);
  vxm_gp_canvas out = vxm_gp_canvas_new(size, size);
  for (int j = 0; j < size; j++)
    for (int i = 0; i < size; i++) {
      const gp::Spot p = spot(i, j, size, k);
      const double q = disc_cov(6.4, p.r, k);
      // Radius 6.4 of the drawn disc is mapped to 6.35 in the texture, just inside its border: at
      // scale 4, x 6.4 gives column 51, the last one. The clamp serves pixels outside the disc.
      const int tx = std::clamp(static_cast<int>(std::trunc((p.x * 6.35 / 6.4 + 6.5) * k)), 0, t - 1);
      const int ty = std::clamp(static_cast<int>(std::trunc((p.y * 6.35 / 6.4 + 6.5) * k)), 0, t - 1);
      const double tv = tex[static_cast<size_t>(ty) * t + tx];
      // The texture acts at 80 percent, so its darkest value still leaves 0.2, and the last
      // stretch to the edge darkens by up to a fifth.
      double a = (1 - 0.8 * (1 - tv)) * (p.r > 5.2 ? 1 - 0.2 * std::pow(clamp01((p.r - 5.2) / 1.2), 2) : 1.0);
      a += (0.3 - a) * 0.5 * band_cov(p.r, 6.3, 0.1, k);
      // Both highlights scale what is left up to 1, so they cannot push a value in range past
      // white.
      a += (1 - a) * 0.55 * std::exp(-(std::pow(p.x + 3.5, 2) + std::pow(p.y + 2.9, 2)) / 0.9);
      a += (1 - a) * clamp01((1 - std::hypot((p.x - 1) / 1.3, (p.y + 3.6) / 0.9)) * 0.9 * k / 2 + 0.5);
      set_grey(out.pixels + (static_cast<size_t>(j) * size + i) * 4, clamp01(a) * q + (1 - q),
               std::max(q, halo_alpha(p, q, size, k)));
    }
  return out;
}

vxm_gp_canvas vxm_gp_stick(int32_t letter, int32_t pressed) {
  static const double kStick[3] = {0.17, 0.17, 0.18};
  vxm_gp_canvas c = vxm_gp_round_button(kStick, 4);
  vxm_gp_stick_mark(c, letter, pressed, 4);
  return c;
}

// k must be the scale the canvas was drawn at, as the masks are made for 21 x 23 units at k.
void vxm_gp_stick_mark(vxm_gp_canvas canvas, int32_t letter, int32_t pressed, int32_t k) {
  // A pressed stick gets a smaller letter placed higher, which leaves room for the chevron drawn
  // below it from 14.6 to 17.
  const double h = pressed ? 0.74 : 0.9, w = letter == 'L' ? 8.3 : 10.3;
  vxm_gp_mask mask = vxm_gp_mask_new(21, 23, k);
  vxm_gp_glyph(&mask, letter, 10.5 - w * h / 2 - 1.785 * h / 2, pressed ? 13.0 : 15.4, h);
  vxm_gp_map cov = vxm_gp_mask_coverage(&mask);
  vxm_gp_map_center(cov, 10.5 * k, NAN);
  vxm_gp_paint(canvas, cov, VXM_GP_GREY);
  if (!pressed) return;
  vxm_gp_mask chevron = vxm_gp_mask_new(21, 23, k);
  vxm_gp_path path{};
  vxm_gp_path_add(&path, 7.5, 14.6);
  vxm_gp_path_add(&path, 10.5, 17.0);
  vxm_gp_path_add(&path, 13.5, 14.6);
  vxm_gp_mask_stroke(&chevron, &path, 1, 1.5);
  vxm_gp_paint(canvas, vxm_gp_mask_coverage(&chevron), VXM_GP_GREY);
}

// Paints the pad pixel by pixel, back to front: disc, cross, shading along the edges, rim, then
// the shadow outside. An arm from 1 to 4 is lit in a second pass; other values give the plain pad.
vxm_gp_canvas vxm_gp_dpad_shape(int32_t arm, int32_t size, double k) {
  vxm_gp_canvas out = vxm_gp_canvas_new(size, size);
  const bool lit = arm >= 1 && arm <= 4;
  vxm_gp_map glow = vxm_gp_map_new(size, size);
  for (int j = 0; j < size; j++)
    for (int i = 0; i < size; i++) {
      const gp::Spot p = spot(i, j, size, k);
      const double x = p.x, y = p.y, ax = std::fabs(x), ay = std::fabs(y);
      const double D = disc_cov(10.9, p.r, k), X = cross_at(x, y, k);
      float* px = out.pixels + (static_cast<size_t>(j) * size + i) * 4;
      layer(px, 0.165 + 0.085 * clamp01((y + 11) / 22), D);
      // The side arms have their own shading; the vertical bar, middle square included, uses the
      // table. At x 5.5, y 0 the body is 0.99 x 0.315, about 0.31.
      const double body = ax > 3 ? (0.86 + 0.26 * (1 - std::min(ax / 11, 1.0))) * (0.22 + 0.19 * clamp01((y + 3) / 6))
                                 : vertical_profile(y);
      layer(px, body, clamp01(X * D));
      // The cross moved by 0.28 minus the cross itself leaves a thin strip along its right side,
      // and on the next line along its lower side, darkened as a shadow.
      layer(px, 0, clamp01(cross_at(x - 0.28, y, k) - X) * D * 0.45);
      layer(px, 0, clamp01(cross_at(x, y - 0.28, k) - X) * D * 0.45);
      // The comparisons count as 0 or 1 and confine the light line to the upper edge of the side
      // arms.
      layer(px, 1, (ax > 3 && ax < 11.5) * band_cov(y, -2.625, 0.375, k) * horizontal_profile(x) * D);
      layer(px, 1, band_cov(x, -2.625, 0.375, k) * (y > -11.5 && y < -3) * 0.3 * D);
      layer(px, 1, (ax < 3) * clamp01(1 - (y + 11) / 1.5) * 0.75 * D);
      layer(px, 1, clamp01(1 - (x + 11.2) / 1.3) * (ay < 3) * 0.36 * D);
      layer(px, 1, band_cov(x, 9.9, 0.3, k) * (ay < 3) * 0.2 * D);
      layer(px, 0.78, band_cov(p.r, 10.55, 0.33, k) * 0.55);
      // The shadow's centre lies 0.35 right and 0.5 down, so it shows more on those sides; the
      // factor 1 - D keeps it from covering the disc.
      layer(px, 0, (1 - D) * clamp01(1 - (std::hypot(x - 0.35, y - 0.5) - 10.9) / 1.2) * 0.35);
      if (lit) {
        const int dx = kArm[arm - 1][0], dy = kArm[arm - 1][1];
        // Marks the chosen arm from 3 units outward, without the middle square. It goes into a map
        // first because the blur needs the whole picture before the glow can be drawn.
        glow.values[static_cast<size_t>(j) * size + i] =
            static_cast<float>(clamp01((x * dx + y * dy - 3) * k + 0.5) * band_cov(x * dy - y * dx, 0, 3, k) * X);
      }
    }
  if (!lit) return out;
  vxm_gp_map spread = vxm_gp_map_blur(glow, 1.1 * k);
  for (int j = 0; j < size; j++)
    for (int i = 0; i < size; i++) {
      const gp::Spot p = spot(i, j, size, k);
      const size_t idx = static_cast<size_t>(j) * size + i;
      const double g = glow.values[idx], D = disc_cov(10.9, p.r, k);
      float* px = out.pixels + idx * 4;
      // The factor 1 - g keeps the spill off the lit arm, which the next step brightens itself; D
      // keeps it on the disc.
      layer(px, 1, clamp01(D * (1 - g) * std::pow(clamp01(1.7 * spread.values[idx]), 1.4) * 0.55));
      for (int c = 0; c < 3; c++) px[c] = static_cast<float>(px[c] + (0.86 - px[c]) * 0.55 * g);
    }
  return out;
}

// Here arms count from 0 to 3, not from 1 as in the shape function, and other values return the
// unlit pad. The base is drawn in high mode and otherwise enlarged from the captured art, so its
// centre differs: 12.5 both ways, or half of 23 x 22.
vxm_gp_canvas vxm_gp_dpad(int32_t arm) {
  vxm_gp_canvas base;
  double cx, cy;
  if (vxm_gp_high_mode) {
    base = vxm_gp_dpad_shape(0, 100, 4);
    cx = cy = 12.5;
  } else {
    base = vxm_gp_canvas_upscale4(vxm_gp_canvas_crop(vxm_gp_game_art[VXM_GP_ART_DPAD], 0, 23, 22));
    cx = 11.5, cy = 11.0;
  }
  if (arm < 0 || arm > 3) return base;
  const int dx = kArm[arm][0], dy = kArm[arm][1];
  for (int j = 0; j < base.height; j++)
    for (int i = 0; i < base.width; i++) {
      const double x = (i + 0.5) / 4 - cx, y = (j + 0.5) / 4 - cy;
      const double along = x * dx + y * dy, across = std::fabs(x * dy - y * dx);
      // Coverage of a bar from 2.6 to 9.6 along the arm and 2.9 to either side, with edges one
      // pixel soft at scale 4.
      const double c =
          clamp01((along - 2.6) * 4 + 0.5) * clamp01((9.6 - along) * 4 + 0.5) * clamp01((2.9 - across) * 4 + 0.5);
      float* px = base.pixels + (static_cast<size_t>(j) * base.width + i) * 4;
      // Mixes 85 percent toward 0.93 and leaves alpha alone, so a grey of 0.3 becomes about 0.84
      // and the pad's outline is unchanged.
      for (int ch = 0; ch < 3; ch++) px[ch] = static_cast<float>(px[ch] * (1 - 0.85 * c) + 0.85 * c * 0.93);
    }
  return base;
}
