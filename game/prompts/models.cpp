// The game's prompt art: cells of the face-button sheet and the two models
// measured on it, which give the drawn buttons the game's own shading.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "game/prompts/draw_private.h"

// Cuts windows out of the captured prompt art and reduces them to tables of shading, rim light,
// halo and texture that the button drawing reads. Two measuring functions fill one global table
// each on their first call and set its measured flag last, so later calls return at once. The art
// has to be captured before that first call: a window on a missing picture reads as zeros, and the
// tables made from it would be kept.
vxm_gp_canvas vxm_gp_game_art[VXM_GP_ART_COUNT];
vxm_gp_face_tables vxm_gp_face_model;
vxm_gp_small_tables vxm_gp_small_model;

namespace {

using gp::angle_gap;
using gp::angle_of;
using gp::luminance;

constexpr int kW = 21, kH = 23;

// Window of a captured picture; zero outside it.
vxm_gp_canvas art_window(int32_t which, int32_t x0, int32_t y0, int32_t w, int32_t h) {
  vxm_gp_canvas out = vxm_gp_canvas_new(w, h);
  const vxm_gp_canvas& art = vxm_gp_game_art[which];
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) {
      const int32_t sx = x0 + x, sy = y0 + y;
      // Skipped pixels stay zero, so a picture that was not captured still gives a window of the
      // requested size.
      if (!art.pixels || sx < 0 || sy < 0 || sx >= art.width || sy >= art.height) continue;
      memcpy(out.pixels + (static_cast<size_t>(y) * w + x) * 4,
             art.pixels + (static_cast<size_t>(sy) * art.width + sx) * 4, 4 * sizeof(float));
    }
  return out;
}

double centre_distance(int x, int y, double c) { return std::hypot(x + 0.5 - c, y + 0.5 - c); }

// Median with the two middle values averaged for an even count.
float median(float* v, int n) {
  if (n <= 0) return 0;
  qsort(v, static_cast<size_t>(n), sizeof(float), vxm_gp_float_order);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// The four cells lie side by side and fill columns 0 to 83; cell 2 starts at column 42.
vxm_gp_canvas vxm_gp_game_cell(int32_t n) { return art_window(VXM_GP_ART_FACE, 21 * n, 0, kW, kH); }

vxm_gp_canvas vxm_gp_game_cap_tile(void) { return art_window(VXM_GP_ART_FACE, 85, 0, 21, 21); }

// Takes a high value rather than the mean, per channel: the 177 pixels within 7.5 of the centre
// are sorted and entry 118, two thirds up, is used. The channels are sorted apart, so the result
// need not be the colour of one pixel.
void vxm_gp_face_color(int32_t n, double rgb[3]) {
  vxm_gp_canvas cell = vxm_gp_game_cell(n);
  float values[kW * kH];
  for (int c = 0; c < 3; c++) {
    int count = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++)
        if (centre_distance(x, y, 10.5) < 7.5) values[count++] = cell.pixels[(y * kW + x) * 4 + c];
    qsort(values, static_cast<size_t>(count), sizeof(float), vxm_gp_float_order);
    rgb[c] = count ? values[2 * count / 3] : 0.0;
  }
}

void vxm_gp_measure_face(void) {
  vxm_gp_face_tables& fm = vxm_gp_face_model;
  if (fm.measured) return;
  float lum[4][kW * kH], alpha[4][kW * kH], scratch[kW * kH];
  float med[4];
  // Dividing a cell's luminance by its own median cancels the button's colour, which makes the
  // four cells comparable.
  for (int k = 0; k < 4; k++) {
    vxm_gp_canvas cell = vxm_gp_game_cell(k);
    int count = 0;
    for (int i = 0; i < kW * kH; i++) {
      lum[k][i] = luminance(cell.pixels + i * 4);
      alpha[k][i] = cell.pixels[i * 4 + 3];
      if (centre_distance(i % kW, i / kW, 10.5) < 7.5) scratch[count++] = lum[k][i];
    }
    // A black cell would divide by zero: its ratios count as 0 instead.
    med[k] = median(scratch, count);
  }
  vxm_gp_map masked = vxm_gp_map_new(kW, kH), disc = vxm_gp_map_new(kW, kH);
  for (int i = 0; i < kW * kH; i++) {
    float four[4];
    for (int k = 0; k < 4; k++) four[k] = med[k] > 0 ? lum[k][i] / med[k] : 0.0f;
    // The median across the cells drops a mark that stands out in one of them: ratios 0.9, 1.0,
    // 1.1 and 3.0 give 1.05.
    const float ratio = median(four, 4);
    for (int k = 0; k < 4; k++) four[k] = alpha[k][i];
    fm.alpha[i] = median(four, 4);
    fm.luminance[i] = (lum[0][i] + lum[1][i] + lum[2][i] + lum[3][i]) / 4;
    const float inside = centre_distance(i % kW, i / kW, 10.5) < 8 ? 1.0f : 0.0f;
    disc.values[i] = inside;
    masked.values[i] = inside * ratio;
  }
  // Blurring the masked ratios and the mask alike, then dividing, takes the weight outside the
  // disc out again. A plain blur would darken the shading toward the disc's edge.
  vxm_gp_map num = vxm_gp_map_blur(masked, 2), den = vxm_gp_map_blur(disc, 2);
  for (int i = 0; i < kW * kH; i++) fm.shading[i] = num.values[i] / std::max(den.values[i], 0.001f);
  for (int e = 0; e < 72; e++) {
    double sw = 0, sl = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        const int i = y * kW + x;
        const double d = centre_distance(x, y, 10.5);
        // Translucent and bright pixels in this ring are left out of the rim average.
        if (!(d > 8.6 && d < 9.6 && fm.alpha[i] > 0.9f && fm.luminance[i] < 0.6f)) continue;
        // Entry e stands for the direction 5 x e degrees. A pixel 16 degrees off weighs exp(-0.5),
        // about 0.61, and one 32 degrees off about 0.14.
        const double gap = angle_gap(angle_of(x + 0.5 - 10.5, y + 0.5 - 10.5), 5.0 * e) / 16;
        const double w = std::exp(-gap * gap / 2);
        sw += w;
        sl += w * fm.luminance[i];
      }
    fm.rim[e] = static_cast<float>(sl / std::max(sw, 0.000001));
  }
  fm.measured = 1;
}

void vxm_gp_measure_small(void) {
  vxm_gp_small_tables& sm = vxm_gp_small_model;
  if (sm.measured) return;
  vxm_gp_canvas first = art_window(VXM_GP_ART_SMALL, 0, 0, 25, 25);
  auto dist = [](int i) { return centre_distance(i % 25, i / 25, 12.5); };
  sm.top_luminance = 0;
  for (int i = 0; i < 25 * 25; i++)
    if (dist(i) < 5) sm.top_luminance = std::max(sm.top_luminance, luminance(first.pixels + i * 4));
  for (int k = 0; k < 14; k++) {
    // Entries are 0.5 apart, from radius 7.5 to 14. The weight falls to 0 half a unit away, so a
    // pixel at 7.7 adds 0.6 to the first entry and 0.4 to the second.
    const double p = 7.5 + 0.5 * k;
    double sw = 0, sa = 0;
    for (int i = 0; i < 25 * 25; i++) {
      const double d = dist(i), w = 1 - 2 * std::fabs(d - p);
      if (d <= 7.15 || w <= 0) continue;
      sw += w;
      sa += w * first.pixels[i * 4 + 3];
    }
    sm.halo[k] = sw > 0 ? static_cast<float>(sa / sw) : 0.0f;
  }
  for (int e = 0; e < 72; e++) {
    double sw = 0, sl = 0;
    for (int i = 0; i < 25 * 25; i++) {
      const double d = dist(i);
      if (!(d > 5.2 && d < 6.2)) continue;
      const double gap = angle_gap(angle_of(i % 25 + 0.5 - 12.5, i / 25 + 0.5 - 12.5), 5.0 * e) / 20;
      const double w = std::exp(-gap * gap / 2);
      sw += w;
      sl += w * luminance(first.pixels + i * 4);
    }
    sm.ring[e] = static_cast<float>(sl / std::max(sw, 0.000001));
  }
  vxm_gp_canvas second = art_window(VXM_GP_ART_TEXTURED, 0, 0, 13, 13);
  vxm_gp_map lit = vxm_gp_map_new(13, 13), opaque = vxm_gp_map_new(13, 13);
  for (int i = 0; i < 13 * 13; i++) {
    // Pixels that are not nearly opaque count as missing, and the division of the two blurs fills
    // them in from their neighbours.
    opaque.values[i] = second.pixels[i * 4 + 3] > 0.98f ? 1.0f : 0.0f;
    lit.values[i] = luminance(second.pixels + i * 4) * opaque.values[i];
  }
  vxm_gp_map num = vxm_gp_map_blur(lit, 1.5), den = vxm_gp_map_blur(opaque, 1.5);
  float t[13 * 13], top = 0;
  for (int i = 0; i < 13 * 13; i++) {
    t[i] = num.values[i] / std::max(den.values[i], 0.001f);
    // Filled-in pixels have no say in the maximum, hence the clamp to 1 below.
    if (opaque.values[i] > 0) top = std::max(top, t[i]);
  }
  // Without this floor a nearly black or missing texture would be stretched to full brightness or
  // divided by zero.
  if (top <= 0.1f) top = 1;
  for (int i = 0; i < 13 * 13; i++) sm.face[i] = std::clamp(t[i] / top, 0.0f, 1.0f);
  sm.measured = 1;
}
