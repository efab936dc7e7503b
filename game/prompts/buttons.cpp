// Face and round buttons: the game's four face buttons re-created at any
// scale, round buttons of any colour with the same rim and shading, and
// symbols laid on them with a drop shadow.
#include <algorithm>
#include <cmath>
#include <vector>

#include "game/prompts/draw_private.h"

using gp::clamp01;
using gp::kPi;

namespace {

// Pictures of 21k x 23k pixels are computed from a shading model: each pixel becomes a radius and
// an angle around (10.5, 10.5) in cell units, and body, rim, seam and highlight are blended from
// these. vxm_gp_face_button takes its colour from a blurred game cell and then presses the letter
// in with vxm_gp_letter_relief, while vxm_gp_round_button combines a given colour with the
// measured shading. Both call vxm_gp_measure_face first, because it fills the tables they read.
// Relief and symbols change a finished canvas in place, so they must come last.
constexpr int kW = 21, kH = 23;

// Dividing a blurred map by the equally blurred disc undoes the fading that a blur causes at the
// disc's edge. The floor of 0.001 keeps far-off pixels from dividing by zero.
vxm_gp_map ratio(vxm_gp_map num, vxm_gp_map den) {
  vxm_gp_map out = vxm_gp_map_new(num.width, num.height);
  for (int i = 0; i < num.width * num.height; i++) out.values[i] = num.values[i] / std::max(den.values[i], 0.001f);
  return out;
}

// Gain that carries the fine shading the four buttons share, 1 outside the disc.
vxm_gp_map face_gain(vxm_gp_map disc, vxm_gp_map wide) {
  float med[4];
  float lum[4][kW * kH];
  for (int c = 0; c < 4; c++) {
    vxm_gp_canvas cell = vxm_gp_game_cell(c);
    std::vector<float> inside;
    for (int i = 0; i < kW * kH; i++) {
      lum[c][i] = gp::luminance(cell.pixels + i * 4);
      if (disc.values[i] > 0) inside.push_back(lum[c][i]);
    }
    std::sort(inside.begin(), inside.end());
    // Each button is later divided by its own median, which makes four differently coloured
    // buttons comparable around 1.
    med[c] = inside.empty() ? 0.0f : inside[inside.size() / 2];
  }
  vxm_gp_map u = vxm_gp_map_new(kW, kH);
  for (int i = 0; i < kW * kH; i++) {
    float four[4];
    for (int c = 0; c < 4; c++) four[c] = med[c] > 0 ? lum[c][i] / med[c] : 0.0f;
    std::sort(four, four + 4);
    // The two middle values of four are averaged, which drops the extremes: 0.4, 0.9, 1.1 and 1.6
    // give 1.0. A stroke found in just one button's letter thus has little effect.
    u.values[i] = disc.values[i] * (four[1] + four[2]) / 2;
  }
  vxm_gp_map coarse = ratio(vxm_gp_map_blur(u, 2), wide);
  vxm_gp_map fine = ratio(vxm_gp_map_blur(u, 0.8), vxm_gp_map_blur(disc, 0.8));
  vxm_gp_map gain = vxm_gp_map_new(kW, kH);
  for (int i = 0; i < kW * kH; i++) {
    const float w = coarse.values[i];
    // Fine over coarse leaves only the detail between the two blur widths. The caller multiplies
    // it onto a colour blurred by 2, which already has the coarse part.
    gain.values[i] = disc.values[i] > 0 && w > 0.001f ? std::clamp(fine.values[i] / w, 0.3f, 2.0f) : 1.0f;
  }
  return gain;
}

// Marks the pixels that a 4-connected flood from (0, 0) through P < 0.5
// reaches; the rest with ink inside them are the letter's counters.
std::vector<uint8_t> outside_region(vxm_gp_map p) {
  const int w = p.width, h = p.height;
  std::vector<uint8_t> seen(static_cast<size_t>(w) * h, 0);
  // When the corner itself is ink the flood cannot start, and no pixel counts as outside.
  if (w <= 0 || h <= 0 || p.values[0] >= 0.5f) return seen;
  std::vector<int> stack{0};
  seen[0] = 1;
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const int x = i % w, y = i / w;
    const int next[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
    for (int n : next)
      if (n >= 0 && !seen[n] && p.values[n] < 0.5f) {
        // Marking on push, not on pop, keeps a pixel from entering the stack twice.
        seen[n] = 1;
        stack.push_back(n);
      }
  }
  return seen;
}

}  // namespace

// Shifted neighbours while pixels are coarse, the blurred gradient from
// scale 5 where a shift of a few pixels would look like a double outline.
void vxm_gp_letter_relief(vxm_gp_canvas c, vxm_gp_map p, int32_t k) {
  const int w = p.width, h = p.height;
  std::vector<uint8_t> outside = outside_region(p);
  auto at = [&](const vxm_gp_map& m, int i, int j) {
    return i < 0 || j < 0 || i >= w || j >= h ? 0.0f : m.values[static_cast<size_t>(j) * w + i];
  };
  vxm_gp_map pb{};
  if (k >= 5) pb = vxm_gp_map_blur(p, std::hypot(0.6, 0.5) * 0.3 * k);
  // rint takes halves to the even number: scale 1 shifts by (1, 0), scale 4 by (2, 2).
  const int o = static_cast<int>(std::rint(0.6 * k)), q = static_cast<int>(std::rint(0.5 * k));
  for (int j = 0; j < std::min(h, c.height); j++)
    for (int i = 0; i < std::min(w, c.width); i++) {
      const size_t idx = static_cast<size_t>(j) * w + i;
      const double pv = p.values[idx];
      // The hole of an A is not reached by the flood and counts in full; an ink pixel of 0.7
      // counts 0.3.
      const double counter = outside[idx] ? 0.0 : 1 - pv;
      if (!(pv > 0 || counter > 0)) continue;
      double lit, shade;
      if (k < 5) {
        lit = (1 - at(p, i - o, j - q)) * pv;
        shade = (1 - at(p, i + o, j + q)) * pv;
      } else {
        const double gx = (at(pb, i + 1, j) - at(pb, i - 1, j)) / 2, gy = (at(pb, i, j + 1) - at(pb, i, j - 1)) / 2;
        const double f = std::hypot(gx, gy);
        const double d = f > 0.000001 ? (0.6 * gx + 0.5 * gy) / std::hypot(0.6, 0.5) / f : 0.0;
        const double z = clamp01(3 * (1 - pb.values[idx])) * pv;
        shade = 1.5 * z * clamp01(-1.4 * d);
        lit = 1.35 * z * clamp01(1.4 * d);
      }
      // The factor lit darkens and shade brightens. Below scale 5, ink at an upper-left edge falls
      // to 1 + 0.03 - 0.42 = 0.61 of its brightness and a lower-right edge gains up to 28% before
      // the 3% lift, so the letter looks sunk in. Holes fall to 62.5%.
      const double m = (1 - 0.375 * counter) * (1 + 0.28 * shade) * (1 + pv * (0.03 - 0.42 * lit));
      float* px = c.pixels + (static_cast<size_t>(j) * c.width + i) * 4;
      for (int ch = 0; ch < 3; ch++) px[ch] = static_cast<float>(clamp01(px[ch] * m));
    }
}

vxm_gp_canvas vxm_gp_face_button(int32_t n, int32_t k) {
  vxm_gp_measure_face();
  vxm_gp_canvas cell = vxm_gp_game_cell(n);
  vxm_gp_map disc = vxm_gp_map_new(kW, kH);
  for (int j = 0; j < kH; j++)
    for (int i = 0; i < kW; i++) disc.values[j * kW + i] = std::hypot(i + 0.5 - 10.5, j + 0.5 - 10.5) < 8 ? 1.0f : 0.0f;
  vxm_gp_map wide = vxm_gp_map_blur(disc, 2);
  vxm_gp_map gain = face_gain(disc, wide);
  const int W = kW * k, H = kH * k;
  float* v[3];
  for (int c = 0; c < 3; c++) {
    vxm_gp_map channel = vxm_gp_map_new(kW, kH);
    // Masking before the blur keeps the surroundings of the disc from tinting its edge.
    for (int i = 0; i < kW * kH; i++) channel.values[i] = cell.pixels[i * 4 + c] * disc.values[i];
    vxm_gp_map blurred = ratio(vxm_gp_map_blur(channel, 2), wide);
    for (int i = 0; i < kW * kH; i++) blurred.values[i] *= gain.values[i];
    v[c] = vxm_gp_map_resize(blurred.values, kW, kH, W, H);
  }
  double base[3];
  vxm_gp_face_color(n, base);
  // The small addend keeps a black base from dividing by zero. A grey base leaves the rim factors
  // at about 1; a coloured one tints the rim by 45% of its deviation from grey.
  const double l = 0.299 * base[0] + 0.587 * base[1] + 0.114 * base[2] + 0.000001;
  double rim_factor[3];
  for (int c = 0; c < 3; c++) rim_factor[c] = 1 + 0.45 * (base[c] / l - 1);

  vxm_gp_canvas out = vxm_gp_canvas_new(W, H);
  for (int j = 0; j < H; j++)
    for (int i = 0; i < W; i++) {
      const gp::Spot p(i, j, k, 10.5, 10.5);
      // Both edges are one pixel wide at any scale: at scale 4 body is 0.5 at radius 9.7 and 1 at
      // radius 9.575.
      const double body = clamp01((9.7 - p.r) * k + 0.5), rim = clamp01((p.r - 8.75) * k + 0.5);
      const double light = gp::per_5_degrees(vxm_gp_face_model.rim, p.a) *
                           (0.42 * std::sin(clamp01((p.r - 8.75) / 0.95) * kPi) + 0.8) * 1.025;
      // Measured from a centre moved down and a little left, so the darkening of up to 9% gathers
      // at the top edge.
      const double crescent = 0.09 * clamp01((std::hypot(p.x + 0.4, p.y - 1.7) - 8.3) / 0.45);
      const double e0 = clamp01((p.r - 6.4) / 2.35), edge = p.r < 6.4 ? 0.0 : 0.12 * e0 * e0;
      const double ring =
          0.12 * std::exp(-std::pow((p.r - 6.6) / 0.9, 2)) * std::pow(clamp01(1 - gp::angle_gap(p.a, 200) / 62), 1.5);
      const double seam = 0.4 * clamp01(0.5 - (std::fabs(p.r - 8.75) - 0.1) * k);
      const double u = p.x + 10.5 - 6.3, w = p.y + 10.5 - 2.6;
      // q is 1 on a tilted ellipse around (6.3, 2.6) with half axes 1.25 and 0.85; the highlight
      // is a firm core inside a soft glow.
      const double q = std::hypot((0.894 * u - 0.447 * w) / 1.25, (-0.447 * u - 0.894 * w) / 0.85);
      const double hi = std::max(0.55 * std::exp(-q * q / 0.9), clamp01((0.7 - q) * 0.85 * k / 2 + 0.5));
      float* px = out.pixels + (static_cast<size_t>(j) * W + i) * 4;
      for (int c = 0; c < 3; c++) {
        double K = clamp01(v[c][static_cast<size_t>(j) * W + i]) * (1 - edge) * (1 - crescent);
        K = (((1 - K) * ring + K) * (1 - rim) + rim_factor[c] * light * rim) * (1 - seam);
        K = K + (0.97 - K) * hi;
        px[c] = static_cast<float>(clamp01(K) * body + 0.02 * (1 - body));
      }
      // Outside the body, alpha is a shadow disc moved right and down, at most half opaque and
      // gone at radius 10.25.
      px[3] = static_cast<float>(std::max(body, 0.5 * clamp01((10.25 - std::hypot(p.x - 0.45, p.y - 0.75)) / 1.3)));
    }

  static const double kOffset[4][2] = {{-0.3, 0}, {-0.4, 0.35}, {-0.45, 0}, {-0.6, -0.2}};
  const int letter = std::clamp(n, 0, 3);
  vxm_gp_mask mask = vxm_gp_mask_new(kW, kH, k);
  vxm_gp_face_letter(&mask, letter, 10.5 + kOffset[letter][0], 10.5 + kOffset[letter][1], letter == 3 ? 2.5 : 2.925,
                     letter == 3 ? 1.18 : 1.008);
  vxm_gp_letter_relief(out, vxm_gp_mask_coverage(&mask), k);
  return out;
}

vxm_gp_canvas vxm_gp_round_button(const double rgb[3], int32_t k) {
  vxm_gp_measure_face();
  const int W = kW * k, H = kH * k;
  const float* shading = vxm_gp_map_resize(vxm_gp_face_model.shading, kW, kH, W, H);
  const float* alpha = vxm_gp_map_resize(vxm_gp_face_model.alpha, kW, kH, W, H);
  const bool high = vxm_gp_high_mode != 0;
  vxm_gp_canvas out = vxm_gp_canvas_new(W, H);
  for (int j = 0; j < H; j++)
    for (int i = 0; i < W; i++) {
      const gp::Spot p(i, j, k, 10.5, 10.5);
      const size_t idx = static_cast<size_t>(j) * W + i;
      const double s = shading[idx];
      double light = gp::per_5_degrees(vxm_gp_face_model.rim, p.a), rim, seam = 0;
      if (high) {
        rim = clamp01((p.r - 8.75) * k + 0.5);
        light *= 0.42 * std::sin(clamp01((p.r - 8.75) / 0.95) * kPi) + 0.8;
        seam = 0.4 * clamp01(0.5 - (std::fabs(p.r - 8.75) - 0.1) * k);
      } else {
        // The low look starts the rim over k / 2 pixels, so over two at scale 4, where the high
        // look takes one.
        rim = clamp01((p.r - 8.55) * k / std::max(k / 2.0, 1.0) + 0.5);
      }
      const double spot = std::pow(clamp01(1.3 - std::hypot(p.x + 10.5 - 6.2, p.y + 10.5 - 2.2) / 1.1), 1.5);
      const double body = clamp01((9.7 - p.r) * k + 0.5);
      // Strong shading also adds some white, from 0 at 0.95 up to 0.14 at 2.25, because
      // multiplying a black rgb would show no sheen.
      const double f = 0.14 * clamp01((s - 0.95) / 1.3);
      float* px = out.pixels + idx * 4;
      for (int c = 0; c < 3; c++) {
        const double F = clamp01(1.5 * rgb[c] * s);
        const double o = ((((f + F) * (1 - rim) + light * rim) * (1 - seam)) * (1 - 0.9 * spot) + 0.837 * spot) * body;
        px[c] = static_cast<float>(o + 0.02 * (1 - body));
      }
      // The measured alpha counts only beyond radius 9.2 and up to one half; in high mode above
      // scale 4 a computed shadow replaces it.
      double a = std::max(body, std::min(0.5, p.r > 9.2 ? clamp01(alpha[idx]) : 0.0));
      if (high && k > 4) a = std::max(body, 0.5 * clamp01((10.25 - std::hypot(p.x - 0.45, p.y - 0.75)) / 1.3));
      px[3] = static_cast<float>(a);
    }
  return out;
}

vxm_gp_canvas vxm_gp_paint_shadowed(vxm_gp_canvas canvas, vxm_gp_map cov, const float rgb[3], float opacity) {
  const int w = std::min(canvas.width, cov.width), h = std::min(canvas.height, cov.height);
  // The shadow goes down first, or it would cover the symbol. It is the same coverage moved two
  // pixels right and down, which is why both loops start at 2.
  if (cov.width >= 3)
    for (int y = 2; y < h; y++)
      for (int x = 2; x < w; x++) {
        const float c = opacity * cov.values[static_cast<size_t>(y - 2) * cov.width + (x - 2)];
        float* px = canvas.pixels + (static_cast<size_t>(y) * canvas.width + x) * 4;
        const float shadow[3] = {0.02f, 0.02f, 0.03f};
        for (int ch = 0; ch < 3; ch++) px[ch] = px[ch] * (1 - c) + c * shadow[ch];
      }
  for (int y = 0; y < h; y++) {
    // The symbol's brightness falls from 1.12 at the top towards 0.84 at the bottom.
    const float f = 1.12f - 0.28f * y / cov.height;
    for (int x = 0; x < w; x++) {
      const float p = cov.values[static_cast<size_t>(y) * cov.width + x];
      float* px = canvas.pixels + (static_cast<size_t>(y) * canvas.width + x) * 4;
      for (int ch = 0; ch < 3; ch++) px[ch] = px[ch] * (1 - p) + p * std::clamp(rgb[ch] * f, 0.0f, 1.0f);
    }
  }
  return canvas;
}
