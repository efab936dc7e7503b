// The touch-control pieces: the pad's buttons, triggers, sticks, direction
// pad and six round icons, each with its lit form, drawn at touch scale; two
// icons take their look from the game's own HUD sprites on disk.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "game/integration/game.h"
#include "game/prompts/draw_private.h"
#include "game/prompts/pictures_private.h"

// Draws each touch piece as a float RGBA canvas with straight alpha and stores it as bytes under a
// fixed index. vxm_gp_touch_compose drives it all: it builds a plain piece, derives the lit form
// from it with lit_glow or lit_bright, stores both, then releases the arena. The icons are mostly
// masks turned into coverage maps and painted onto a small round button, while windjump_icon and
// ninpo_icon measure a sprite and redraw it at the larger size. This flag goes to 1 when such a
// sprite yields no pixels; the icon then stays a plain button.
int32_t vxm_gp_touch_incomplete = 0;

namespace {

using gp::clamp01;
constexpr int kSide = 384;
// Equals 6.4 units at 22 pixels each, the same rim windjump_icon computes for its disc.
constexpr double kDisc = 140.8;  // the round buttons' radius in pixels

float* px(vxm_gp_canvas c, int x, int y) { return c.pixels + (static_cast<size_t>(y) * c.width + x) * 4; }

using gp::path_of;

// Canvases passed by value still share their pixels, so anything that must leave its source intact
// starts from this deep copy.
vxm_gp_canvas copy_of(vxm_gp_canvas c) {
  vxm_gp_canvas out = vxm_gp_canvas_new(c.width, c.height);
  std::memcpy(out.pixels, c.pixels, sizeof(float) * 4 * c.width * c.height);
  return out;
}

// Straight-alpha source over one pixel.
void over(float* d, float r, float g, float b, float a) {
  const float oa = a + d[3] * (1 - a);
  // Both layers are fully clear here, so the division below would be by zero. Otherwise the
  // colours are weighted by alpha: 0.5 over 0.5 gives 0.75, with the new colour counting two
  // thirds and the old one third.
  if (oa <= 0) return;
  const float s[3] = {r, g, b};
  for (int k = 0; k < 3; k++) d[k] = (s[k] * a + d[k] * d[3] * (1 - a)) / oa;
  d[3] = oa;
}

// ---- lit forms ----

vxm_gp_canvas lit_glow(vxm_gp_canvas piece, double s) {
  // The solid part of the piece (alpha above 0.6) is blurred into a white halo, and a slightly
  // brightened copy of the piece goes on top. s is the piece's pixels per unit, so blur and edge
  // fade grow with it.
  const int w = piece.width, h = piece.height;
  vxm_gp_map mask = vxm_gp_map_new(w, h);
  for (int i = 0; i < w * h; i++) mask.values[i] = piece.pixels[i * 4 + 3] > 0.6f ? 1.0f : 0.0f;
  const vxm_gp_map blur = vxm_gp_map_blur(mask, s * 1.3 * 0.55);
  vxm_gp_canvas glow = vxm_gp_canvas_new(w, h);
  vxm_gp_canvas copy = copy_of(piece);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int i = y * w + x;
      const double e = std::min({x + 0.5, w - x - 0.5, y + 0.5, h - y - 0.5});
      float* g = px(glow, x, y);
      g[0] = g[1] = g[2] = 1;
      // The factor 1 - mask keeps the halo outside the solid shape, and the last one fades it out
      // towards the canvas border so that it is not cut off in a straight line. At s = 16 that
      // fade spans the outer 24 pixels.
      g[3] = static_cast<float>(std::pow(clamp01(blur.values[i] * 1.9), 1.5) * 0.8 * (1 - mask.values[i]) *
                                clamp01(e / (1.5 * s)));
      float* c = px(copy, x, y);
      for (int k = 0; k < 3; k++) c[k] = static_cast<float>(clamp01(c[k] * 1.14 + 0.03));
      // Soft surroundings such as a shadow are held to a quarter alpha, or they would cover the
      // halo lying beneath them.
      if (mask.values[i] == 0) c[3] = std::min(c[3], 0.25f);
    }
  vxm_gp_canvas_over(glow, copy, 0, 0);
  return glow;
}

// Unlike lit_glow this adds no halo: the disc gets brighter and whatever lies outside it gets more
// opaque. The disc test assumes a canvas of kSide with its middle at 192. A channel of 0.4 inside
// becomes 0.4 * 1.25 + 0.05 = 0.55.
vxm_gp_canvas lit_bright(vxm_gp_canvas piece) {
  vxm_gp_canvas out = copy_of(piece);
  for (int y = 0; y < out.height; y++)
    for (int x = 0; x < out.width; x++) {
      float* p = px(out, x, y);
      if (std::hypot(x + 0.5 - 192, y + 0.5 - 192) <= kDisc) {
        for (int k = 0; k < 3; k++) p[k] = static_cast<float>(clamp01(p[k] * 1.25 + 0.05));
      } else {
        p[3] = static_cast<float>(clamp01(p[3] * 1.9));
      }
    }
  return out;
}

// ---- icons ----

vxm_gp_mask icon_mask() { return vxm_gp_mask_new(192, 192, 2); }

// Paints into base itself and returns it, leaving alpha alone. The coverage map must be at least
// as large as base. The shadow is the same map read two pixels up and left, so it falls down and
// right; where it is full and the icon is absent, the button keeps 40% of its colour.
vxm_gp_canvas icon_paint(vxm_gp_canvas base, vxm_gp_map c) {
  for (int y = 0; y < base.height; y++)
    for (int x = 0; x < base.width; x++) {
      float* p = px(base, x, y);
      const float shadow = (x >= 2 && y >= 2) ? c.values[(y - 2) * c.width + x - 2] : 0.0f;
      const float v = c.values[y * c.width + x];
      for (int k = 0; k < 3; k++) p[k] = p[k] * (1 - 0.6f * shadow) * (1 - v) + VXM_GP_GREY * v;
    }
  return base;
}

// Overwrites a with the result, and both maps must have the same size. Taking the maximum instead
// of the sum keeps overlapping shapes from exceeding full coverage.
vxm_gp_map max_of(vxm_gp_map a, vxm_gp_map b) {
  for (int i = 0; i < a.width * a.height; i++) a.values[i] = std::max(a.values[i], b.values[i]);
  return a;
}

// Both corners are inclusive and nothing is clipped, so the rectangle must lie within the mask.
void clear_cells(const vxm_gp_mask& m, int x0, int y0, int x1, int y1) {
  for (int y = y0; y <= y1; y++) std::memset(m.cells + static_cast<size_t>(y) * m.mask_width + x0, 0, x1 - x0 + 1);
}

vxm_gp_canvas swap_icon() {
  vxm_gp_mask m = icon_mask();
  vxm_gp_path right = path_of({{64.65, 74.55}, {100.95, 74.55}, {100.95, 65.64}, {127.35, 79.5}, {100.95, 93.36},
                               {100.95, 84.45}, {64.65, 84.45}});
  vxm_gp_path left = path_of({{127.35, 107.55}, {91.05, 107.55}, {91.05, 98.64}, {64.65, 112.5}, {91.05, 126.36},
                              {91.05, 117.45}, {127.35, 117.45}});
  vxm_gp_mask_fill_polygon(&m, &right, 255);
  vxm_gp_mask_fill_polygon(&m, &left, 255);
  return icon_paint(vxm_gp_small_round(22, 1, kSide), vxm_gp_mask_coverage(&m));
}

// A ring around a half-filled disc. Polygon points elsewhere use units with the middle at 96, but
// ellipses and clear_cells take mask cells, with the middle near 1536.
vxm_gp_canvas opacity_icon() {
  vxm_gp_mask a = icon_mask(), b = icon_mask();
  vxm_gp_mask_fill_ellipse(&a, 1087, 1087, 1983, 1983, 255, VXM_GP_NO_CLIP);
  // Filling with 0 cuts the hole, so it has to follow the larger ellipse. The disc needs its own
  // mask because clearing its right half would otherwise take half the ring too.
  vxm_gp_mask_fill_ellipse(&a, 1176, 1176, 1894, 1894, 0, VXM_GP_NO_CLIP);
  vxm_gp_mask_fill_ellipse(&b, 1230, 1230, 1840, 1840, 255, VXM_GP_NO_CLIP);
  clear_cells(b, 1536, 1087, 1983, 1983);
  return icon_paint(vxm_gp_small_round(22, 1, kSide), max_of(vxm_gp_mask_coverage(&a), vxm_gp_mask_coverage(&b)));
}

vxm_gp_map eye_cover() {
  vxm_gp_mask a = icon_mask(), b = icon_mask();
  vxm_gp_mask_fill_ellipse(&a, 1034, 1245, 2036, 1825, 255, VXM_GP_NO_CLIP);
  vxm_gp_mask_fill_ellipse(&a, 1160, 1335, 1910, 1735, 0, VXM_GP_NO_CLIP);
  vxm_gp_mask_fill_ellipse(&b, 1393, 1393, 1677, 1677, 255, VXM_GP_NO_CLIP);
  return max_of(vxm_gp_mask_coverage(&a), vxm_gp_mask_coverage(&b));
}

// The plain eye serves as one icon; with on set, a diagonal bar is struck through it. The wide
// band, about 18 units across, only erases, and the narrow one, about 5.6 units, is drawn, which
// leaves a gap of some 6 units on either side of the bar.
vxm_gp_canvas hide_icon(bool on) {
  vxm_gp_map eye = eye_cover();
  if (on) {
    vxm_gp_mask wide = icon_mask(), narrow = icon_mask();
    vxm_gp_path w = path_of({{75.947, 63.253}, {128.747, 116.053}, {116.053, 128.747}, {63.253, 75.947}});
    vxm_gp_path n = path_of({{71.583, 67.617}, {124.383, 120.417}, {120.417, 124.383}, {67.617, 71.583}});
    vxm_gp_mask_fill_polygon(&wide, &w, 255);
    vxm_gp_mask_fill_polygon(&narrow, &n, 255);
    const vxm_gp_map wc = vxm_gp_mask_coverage(&wide), nc = vxm_gp_mask_coverage(&narrow);
    for (int i = 0; i < eye.width * eye.height; i++)
      eye.values[i] = std::max(nc.values[i], eye.values[i] * (1 - wc.values[i]));
  }
  return icon_paint(vxm_gp_small_round(22, 1, kSide), eye);
}

// ---- outlines ----

struct Outline {
  // Parallel arrays of vertices; the last one joins back to the first. Points beyond 640 are
  // dropped silently. The outlines built here stay below that: 29 flame points at 16 steps each
  // make 464, and the swirl has 4 * 48 = 192.
  std::vector<double> x, y;
  void add(double px, double py) {
    if (x.size() < 640) x.push_back(px), y.push_back(py);
  }
};

// Shortest distance to the closed outline, positive inside (odd crossings of
// a ray towards +x).
double signed_distance(const Outline& o, double px, double py) {
  // j trails i and starts at the last vertex, so the closing edge is covered. An empty outline
  // returns -1e300, which reads as far outside.
  const size_t n = o.x.size();
  double best = 1e300;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const double ax = o.x[j], ay = o.y[j], bx = o.x[i], by = o.y[i];
    const double dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
    // Clamping t keeps the nearest point on the edge itself, not on its endless line. Repeated
    // vertices give a zero-length edge, which is measured as a point.
    const double t = len > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(px - ax - t * dx, py - ay - t * dy));
    // Comparing each end strictly against py counts a vertex shared by two edges once and skips
    // level edges, so by - ay is never zero in the division.
    if ((ay > py) != (by > py) && px < ax + (py - ay) / (by - ay) * dx) inside = !inside;
  }
  return inside ? best : -best;
}

struct Point {
  double x, y;
  int32_t corner;
};

// Appends a closed cubic Hermite curve through the points, with each tangent half the span between
// a point's neighbours. The 16 steps stop short of t = 1 because the next segment begins with that
// very point.
void spline_outline(Outline* o, const Point* p, int n) {
  for (int i = 0; i < n; i++) {
    const Point &p0 = p[i], &p1 = p[(i + 1) % n];
    // At a corner the point stands in for its far neighbour, so the tangent depends on this
    // segment alone and the curve may bend sharply there.
    const Point& before = p0.corner ? p0 : p[(i - 1 + n) % n];
    const Point& after = p1.corner ? p1 : p[(i + 2) % n];
    const double m0x = (p1.x - before.x) / 2, m0y = (p1.y - before.y) / 2;
    const double m1x = (after.x - p0.x) / 2, m1y = (after.y - p0.y) / 2;
    for (int m = 0; m < 16; m++) {
      const double t = m / 16.0, t2 = t * t, t3 = t2 * t;
      const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t, h01 = -2 * t3 + 3 * t2, h11 = t3 - t2;
      o->add(h00 * p0.x + h10 * m0x + h01 * p1.x + h11 * m1x, h00 * p0.y + h10 * m0y + h01 * p1.y + h11 * m1y);
    }
  }
}

// ---- windjump ----

constexpr double kSwirl[4][4][2] = {
    {{14.1, 6.825}, {10.92, 8.344}, {2.218, 13.967}, {2.846, 18.989}},
    {{2.846, 18.989}, {3.711, 25.901}, {15.244, 25.211}, {22.396, 20.739}},
    {{22.396, 20.739}, {15.773, 20.145}, {8.66, 15.345}, {9.858, 12.296}},
    {{9.858, 12.296}, {10.73, 10.078}, {13.007, 8.127}, {14.1, 6.825}},
};

// Sorts the caller's vector in place and needs at least one element; an even count averages the
// middle two.
double median(std::vector<float>& v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Enlarging the sprite would blur it, so the swirl is redrawn from curves traced in sprite pixels.
// The sprite supplies only the halo: how its alpha falls off with distance from the swirl, and its
// colour.
vxm_gp_canvas windjump_icon() {
  vxm_gp_canvas base = vxm_gp_small_round(22, 2, kSide);
  const vxm_gp_canvas sprite = vxm_gp_disk_sprite(58);
  if (!sprite.width) {
    vxm_gp_touch_incomplete = 1;
    return base;
  }
  // An oversized sprite also leaves the plain button, but without raising vxm_gp_touch_incomplete.
  if (sprite.width > 64 || sprite.height > 64) return base;
  Outline o;
  for (const auto& seg : kSwirl)
    for (int s = 0; s < 48; s++) {
      const double t = s / 48.0, u = 1 - t;
      const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      o.add(a * seg[0][0] + b * seg[1][0] + c * seg[2][0] + d * seg[3][0],
            a * seg[0][1] + b * seg[1][1] + c * seg[2][1] + d * seg[3][1]);
    }
  double bin[13] = {}, weight[13] = {};
  std::vector<float> samples[3];
  for (int y = 0; y < sprite.height; y++)
    for (int x = 0; x < sprite.width; x++) {
      const float* p = px(sprite, x, y);
      const double d = signed_distance(o, x + 0.5, y + 0.5);
      for (int k = 0; k <= 12; k++) {
        // Bin k stands for a distance of 0.5 * k outside the outline, and each pixel is shared
        // between its two nearest bins. For d = -1.2, bin 2 gets 0.6 and bin 3 gets 0.4. Keeping
        // the weights allows a true average afterwards.
        const double w = 1 - 2 * std::fabs(-0.5 * k - d);
        if (w > 0 && d < 0.3) bin[k] += w * p[3], weight[k] += w;
      }
      // Halo colour is taken only well away from the swirl, where its edge pixels cannot tint the
      // median. The three channel lists grow together, so testing the first for emptiness covers
      // all of them.
      if (p[3] > 0.5f && d < -1.2)
        for (int k = 0; k < 3; k++) samples[k].push_back(p[k]);
    }
  double profile[12];
  for (int k = 0; k < 12; k++) profile[k] = weight[k] > 0 ? bin[k] / weight[k] : 0;
  double halo[3] = {0.0, 0.66, 1.0};
  if (!samples[0].empty())
    for (int k = 0; k < 3; k++) halo[k] = median(samples[k]);
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      const double qx = x + 0.5 - 192, qy = y + 0.5 - 192;
      const double e = clamp01((6.4 - std::hypot(qx, qy) / 22) * 22 + 0.5);
      if (e == 0) continue;
      // Maps a piece pixel back to sprite space at 8.2 pixels per sprite pixel; sprite point (13,
      // 15.6) lands 13.2 pixels below the middle. Distances come back in sprite pixels, hence the
      // factor 8.2 in the next line, which makes the edge one piece pixel wide.
      const double d = signed_distance(o, qx / 8.2 + 13, (qy - 13.2) / 8.2 + 15.6);
      const double b = clamp01(8.2 * d + 0.5);
      double f;
      if (d > 0) {
        f = 1;
      } else if (-d >= 6) {
        f = 0;
      } else if (-d >= 5.5) {
        f = profile[11] * (6 + d) / 0.5;  // to 0 at a distance of 6
      } else {
        const double at = -d / 0.5;
        // Here -d is below 5.5, so k is at most 10 and k + 1 stays within the profile. At a
        // distance of 1.3, at is 2.6 and the result lies 60% of the way from profile[2] to
        // profile[3].
        const int k = static_cast<int>(at);
        f = profile[k] + (profile[k + 1] - profile[k]) * (at - k);
      }
      f *= e;
      float* p = px(base, x, y);
      for (int k = 0; k < 3; k++)
        p[k] = static_cast<float>(((p[k] * (1 - f) + halo[k] * f) * (1 - b) + b) * e + p[k] * (1 - e));
    }
  return base;
}

// ---- ninpo ----

constexpr Point kFlameOuter[29] = {
    {14.6, 26.5, 0}, {10.9, 25.5, 0}, {8.4, 22.8, 0},  {7.7, 19.6, 0},  {8.2, 16.4, 0},  {9.2, 12.6, 0},
    {10.0, 15.2, 0}, {10.6, 17.4, 0}, {10.1, 13.6, 0}, {10.6, 10.8, 0}, {12.2, 8.2, 0},  {13.1, 5.0, 0},
    {13.9, 1.0, 0},  {14.8, 4.2, 0},  {15.7, 6.5, 0},  {17.3, 5.3, 0},  {18.5, 3.0, 0},  {18.7, 6.2, 0},
    {19.1, 9.0, 0},  {20.6, 11.2, 0}, {20.9, 14.0, 0}, {20.4, 18.4, 0}, {21.4, 15.5, 0}, {22.8, 12.3, 0},
    {23.7, 16.0, 0}, {23.9, 19.5, 0}, {23.0, 22.8, 0}, {20.6, 25.2, 0}, {17.8, 26.3, 0}};
// In sprite pixel coordinates, like the outer outline. The drawn flame is the outer shape minus
// this one, so the background shows through here.
constexpr Point kFlameInner[10] = {{13.9, 14.3, 0}, {15.5, 16.3, 0}, {16.6, 18.8, 0}, {16.8, 21.2, 0},
                                   {16.1, 23.1, 0}, {14.7, 23.8, 0}, {13.5, 22.8, 0}, {13.1, 20.6, 0},
                                   {13.3, 18.0, 0}, {13.7, 16.0, 0}};

// Solves a x = b in place (6 x 6) by elimination with partial pivoting.
bool solve6(double a[6][6], double b[6]) {
  // Destroys a and leaves the solution in b. On a false return both are partly reduced and must
  // not be used.
  for (int c = 0; c < 6; c++) {
    int pivot = c;
    for (int r = c + 1; r < 6; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    // No usable pivot means the samples do not determine all six coefficients.
    if (std::fabs(a[pivot][c]) < 1e-12) return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < 6; r++) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 6; k++) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (int c = 5; c >= 0; c--) {
    for (int k = c + 1; k < 6; k++) b[c] -= a[c][k] * b[k];
    b[c] /= a[c][c];
  }
  return true;
}

// The six terms of a quadratic surface. Fitting and drawing both go through here, so the
// coefficient order in Flame::model always agrees.
void basis(double X, double Y, double t[6]) {
  t[0] = 1, t[1] = X, t[2] = Y, t[3] = X * X, t[4] = X * Y, t[5] = Y * Y;
}

// What the ninpo piece is drawn from, measured on sprite 69.
struct Flame {
  Outline outer, inner;
  // Middle and radius of the sprite's disc, in sprite pixels. Positions divided by r are what
  // model is fitted on, which lets the same coefficients shade a disc of another size.
  double cx = 0, cy = 0, r = 0;
  double model[3][6] = {};
  double ramp[12][3] = {};
  bool ramp_has[12] = {};
  std::vector<double> row_v;  // per sprite row, -1 for none
};

// Splits the sprite into a smooth background, fitted per channel by least squares, and a flame,
// kept as a colour ramp plus one brightness per row. False means too little was found; f is then
// only partly filled.
bool measure_flame(vxm_gp_canvas s, Flame* f) {
  spline_outline(&f->outer, kFlameOuter, 29);
  spline_outline(&f->inner, kFlameInner, 10);
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < s.height; y++)
    for (int x = 0; x < s.width; x++) {
      const double a = px(s, x, y)[3];
      sum += a, sx += a * (x + 0.5), sy += a * (y + 0.5);
    }
  if (sum <= 0) return false;
  // The centre is weighted by alpha, and the radius is that of a circle with the same total: a sum
  // of about 804 gives r = 16.
  f->cx = sx / sum, f->cy = sy / sum, f->r = std::sqrt(sum / gp::kPi);
  double ata[6][6] = {}, atb[3][6] = {};
  std::vector<std::vector<double>> rows(s.height);
  double bin_w[12] = {};
  for (int y = 0; y < s.height; y++)
    for (int x = 0; x < s.width; x++) {
      const float* p = px(s, x, y);
      const double d = signed_distance(f->outer, x + 0.5, y + 0.5);
      const double X = (x + 0.5 - f->cx) / f->r, Y = (y + 0.5 - f->cy) / f->r;
      // Only opaque pixels clear of both the flame and the rim feed the background fit, since
      // blended edge pixels would skew it.
      if (p[3] > 0.98f && d < -1.2 && std::hypot(x + 0.5 - f->cx, y + 0.5 - f->cy) < f->r - 1) {
        double t[6];
        basis(X, Y, t);
        for (int i = 0; i < 6; i++) {
          for (int j = 0; j < 6; j++) ata[i][j] += t[i] * t[j];
          for (int c = 0; c < 3; c++) atb[c][i] += t[i] * p[c];
        }
      }
      if (d > 0.3 && p[1] > 0.3f) {
        const double v = p[1] + p[2];
        rows[y].push_back(v);
        for (int b = 0; b < 12; b++) {
          // Bins are centred 0.15 apart starting at 0.3, and a pixel is shared between neighbours:
          // v = 0.5 gives about 0.67 to bin 1 and 0.33 to bin 2.
          const double w = 1 - std::fabs(v - (0.3 + 0.15 * b)) / 0.15;
          if (w <= 0) continue;
          bin_w[b] += w;
          for (int c = 0; c < 3; c++) f->ramp[b][c] += w * p[c];
        }
      }
    }
  for (int c = 0; c < 3; c++) {
    double a[6][6];
    // solve6 wrecks its matrix, so every channel starts from a fresh copy of the shared sums.
    std::memcpy(a, ata, sizeof a);
    std::memcpy(f->model[c], atb[c], sizeof f->model[c]);
    if (!solve6(a, f->model[c])) return false;
  }
  bool any = false;
  for (int b = 0; b < 12; b++)
    if (bin_w[b] > 0) {
      for (int c = 0; c < 3; c++) f->ramp[b][c] /= bin_w[b];
      f->ramp_has[b] = any = true;
    }
  if (!any) return false;
  std::vector<double> raw(s.height, -1);
  for (int y = 0; y < s.height; y++) {
    if (rows[y].size() < 2) continue;
    std::sort(rows[y].begin(), rows[y].end());
    // The 85th percentile follows a row's bright part without hanging on a single brightest pixel.
    // With 21 values it picks index 17.
    raw[y] = rows[y][static_cast<size_t>(0.85 * (rows[y].size() - 1) + 0.5)];
  }
  static constexpr double kSmooth[5] = {0.1, 0.2, 0.4, 0.2, 0.1};
  f->row_v.assign(s.height, -1);
  for (int y = 0; y < s.height; y++) {
    if (raw[y] < 0) continue;
    double v = 0, w = 0;
    for (int k = -2; k <= 2; k++) {
      const double at = raw[std::clamp(y + k, 0, s.height - 1)];
      // Rows without a value are left out and the remaining weights renormalised. The row itself
      // always counts, so w is at least about 0.4.
      if (at >= 0) v += kSmooth[k + 2] * at, w += kSmooth[k + 2];
    }
    f->row_v[y] = v / w;
  }
  return true;
}

// The ramp's colour at brightness v, between the nearest filled bins.
void ramp_at(const Flame& f, double v, double out[3]) {
  // At least one bin must be filled, which measure_flame guarantees when it succeeds. Past either
  // end the nearest filled bin is used alone. With bins 2 and 5 filled (0.6 and 1.05), v = 0.75
  // gives t = 1/3.
  int lo = -1, hi = -1;
  for (int b = 0; b < 12; b++)
    if (f.ramp_has[b]) {
      if (0.3 + 0.15 * b <= v) lo = b;
      if (0.3 + 0.15 * b >= v && hi < 0) hi = b;
    }
  if (lo < 0) lo = hi;
  if (hi < 0) hi = lo;
  const double t = hi == lo ? 0 : (v - (0.3 + 0.15 * lo)) / (0.15 * (hi - lo));
  for (int c = 0; c < 3; c++) out[c] = f.ramp[lo][c] * (1 - t) + f.ramp[hi][c] * t;
}

// Redraws sprite 69 on the button's disc from the measurements in Flame. The fitted background
// takes on the button's own shading, while the flame colours are laid in unshaded.
vxm_gp_canvas ninpo_icon() {
  vxm_gp_canvas plain = vxm_gp_small_round(22, 2, kSide);
  const vxm_gp_canvas s = vxm_gp_disk_sprite(69);
  if (!s.width) vxm_gp_touch_incomplete = 1;
  Flame f;
  if (!s.width || s.width > 64 || s.height > 64) return plain;
  vxm_gp_measure_small();
  if (!measure_flame(s, &f)) return plain;
  // The plain button's own shading, relative to its middle.
  const float* mid = px(plain, 192, 192);
  // The floor of 0.05 keeps a very dark middle from blowing up the shade ratio.
  const double mid_l = std::max(0.05f, gp::luminance(mid));
  vxm_gp_canvas out = copy_of(plain);
  const double scale = kDisc / f.r;  // piece pixels per sprite pixel
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      const double qx = x + 0.5 - 192, qy = y + 0.5 - 192;
      const double e = clamp01(kDisc - std::hypot(qx, qy) + 0.5);
      if (e == 0) continue;
      const double X = qx / kDisc, Y = qy / kDisc;
      const double sx = f.cx + X * f.r, sy = f.cy + Y * f.r;
      double t[6], background[3];
      basis(X, Y, t);
      for (int c = 0; c < 3; c++) {
        background[c] = 0;
        for (int i = 0; i < 6; i++) background[c] += f.model[c][i] * t[i];
      }
      float* p = px(out, x, y);
      const double shade = std::clamp(gp::luminance(p) / mid_l, 0.0, 1.6);
      // Multiplying by scale turns sprite distances into piece pixels, so the outline's soft edge
      // is one pixel wide whatever the sprite's size.
      const double outer = clamp01(signed_distance(f.outer, sx, sy) * scale + 0.5);
      const double inner = clamp01(signed_distance(f.inner, sx, sy) * scale + 0.5);
      const double flame = outer * (1 - inner);
      // The disc can reach beyond the sprite's rows, so the nearest row is used there; rows
      // without a measurement fall back to 1.2.
      const int row = std::clamp(static_cast<int>(sy), 0, s.height - 1);
      double v = f.row_v[row];
      if (v < 0) v = 1.2;
      double fire[3];
      ramp_at(f, v, fire);
      for (int c = 0; c < 3; c++) {
        const double inside = clamp01(background[c] * shade) * (1 - flame) + clamp01(fire[c]) * flame;
        p[c] = static_cast<float>(inside * e + p[c] * (1 - e));
      }
    }
  return out;
}

// ---- frames, pad, d-pad ----

vxm_gp_canvas face_piece(int n) { return vxm_gp_touch_frame(vxm_gp_face_button(n, 16), 168, 168); }

vxm_gp_canvas trigger_piece(const char* letter) {
  vxm_gp_canvas cap = vxm_gp_key_cap_smooth(21, 16);
  vxm_gp_cap_text(cap, letter, 21, 16, 1.0);
  return vxm_gp_touch_frame(cap, cap.width / 2.0, cap.height / 2.0);
}

// A letter of 0 gives the stick without a mark.
vxm_gp_canvas stick_piece(int letter) {
  static constexpr double kColour[3] = {0.17, 0.17, 0.18};
  vxm_gp_canvas c = vxm_gp_round_button(kColour, 16);
  if (letter) vxm_gp_stick_mark(c, letter, 1, 16);
  return vxm_gp_touch_frame(c, 168, 168);
}

// Cuts one lit arm out of the full pad as a 192-pixel tile. arm runs from 1 to 4: up, down, left,
// right.
vxm_gp_canvas dpad_arm(int arm) {
  static constexpr int kDir[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  const int dx = kDir[arm - 1][0], dy = kDir[arm - 1][1];
  const vxm_gp_canvas lit = vxm_gp_dpad_shape(arm, kSide, 16);
  vxm_gp_canvas out = vxm_gp_canvas_new(192, 192);
  for (int wy = 0; wy < 192; wy++)
    for (int wx = 0; wx < 192; wx++) {
      // The tile is centred 128 pixels from the pad's middle, so it overhangs the source. For the
      // up arm y = wy - 32, and the first 32 rows are skipped.
      const int x = wx + 96 + 128 * dx, y = wy + 96 + 128 * dy;
      if (x < 0 || y < 0 || x >= lit.width || y >= lit.height) continue;
      const float* s = px(lit, x, y);
      float* d = px(out, wx, wy);
      std::memcpy(d, s, sizeof(float) * 3);
      // Alpha alone trims the arm: full up to 48 pixels either side of its axis and gone at 58,
      // and rising from 30 to 46 pixels out from the middle, so neighbouring arms do not show.
      d[3] = static_cast<float>(s[3] * clamp01((58 - std::abs((x - 192) * dy - (y - 192) * dx)) / 10.0) *
                                clamp01(((x - 192) * dx + (y - 192) * dy - 30) / 16.0));
    }
  return out;
}

void keep(int index, vxm_gp_canvas c) {
  vxm_gp_touch_store(index, vxm_gp_to_bytes(c));
  vxm_gp_arena_release();
}

}  // namespace

// Places the point (cx, cy) of the canvas on the frame's middle at 192; a centre of 168 means an
// offset of 24 pixels.
vxm_gp_canvas vxm_gp_touch_frame(vxm_gp_canvas canvas, double cx, double cy) {
  vxm_gp_canvas out = vxm_gp_canvas_new(kSide, kSide);
  vxm_gp_canvas_over(out, canvas, static_cast<int32_t>(std::lround(192 - cx)),
                     static_cast<int32_t>(std::lround(192 - cy)));
  return out;
}

vxm_gp_canvas vxm_gp_touch_pad(int32_t lit) {
  vxm_gp_canvas out = vxm_gp_canvas_new(kSide, kSide);
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      // Distance in units of 16 pixels. The fill ends at 11.6 units, the ring sits at 11.5 and is
      // 3.2 pixels wide, and the lit form adds a glow fading out 9.6 pixels to either side of it.
      const double d = std::hypot((x + 0.5) / 16 - 12, (y + 0.5) / 16 - 12);
      float* p = px(out, x, y);
      p[0] = 0.03f, p[1] = 0.03f, p[2] = 0.035f;
      p[3] = static_cast<float>(clamp01((d - 11.6) * -16 + 0.5) * (lit ? 0.28 : 0.22));
      over(p, 1, 1, 1, static_cast<float>(clamp01((std::fabs(d - 11.5) - 0.1) * -16 + 0.5) * (lit ? 0.9 : 0.38)));
      if (lit) over(p, 1, 1, 1, static_cast<float>(std::pow(clamp01(1 - std::fabs(d - 11.5) / 0.6), 1.5) * 0.45));
    }
  return out;
}

vxm_gp_canvas vxm_gp_touch_start_back(int32_t start) {
  // The sign of k mirrors the triangle: start has its tip at x = 127.35, back at 64.65.
  const double k = start ? 33 : -33;
  vxm_gp_mask m = icon_mask();
  vxm_gp_path tri = path_of({{96 - 0.75 * k, 63}, {96 + 0.95 * k, 96}, {96 - 0.75 * k, 129}});
  vxm_gp_mask_fill_polygon(&m, &tri, 255);
  return icon_paint(vxm_gp_small_round(22, 1, kSide), vxm_gp_mask_coverage(&m));
}

// Appends to the points already in the list. The caller's arrays need room for the result, which
// the cap in Outline::add stops from growing past 640. A count of zero or less leaves the list as
// it was.
void vxm_gp_spline_outline(vxm_gp_outline* list, const vxm_gp_spline_point* points, int32_t count) {
  Outline o;
  o.x.assign(list->x, list->x + list->count);
  o.y.assign(list->y, list->y + list->count);
  std::vector<Point> p(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; i++) p[i] = {points[i].x, points[i].y, points[i].corner};
  if (count > 0) spline_outline(&o, p.data(), count);
  list->count = static_cast<int32_t>(o.x.size());
  std::copy(o.x.begin(), o.x.end(), list->x);
  std::copy(o.y.begin(), o.y.end(), list->y);
}

// Reads the sheet anew at every call. Any failure returns a canvas of width 0, which is what
// callers test for.
vxm_gp_canvas vxm_gp_disk_sprite(uint32_t n) {
  uint32_t size = 0;
  uint8_t* sheet = vxm_afs_read(VXM_AFS_TOUCH, "demo.afs", "game.spr", &size, nullptr);
  if (!sheet) return {};
  vxm_gp_canvas out{};
  float rect[4];
  uint32_t texture = 0;
  int32_t w = 0, h = 0;
  const uint8_t *pixels = nullptr, *palette = nullptr;
  if (vxm_xpr_sprite(sheet, size, n, rect, &texture) &&
      vxm_xpr_p8_texture(sheet, size, texture, &w, &h, &pixels, &palette)) {
    const int64_t l = vxm_sprite_coord(rect[0], w), t = vxm_sprite_coord(rect[1], h);
    const int64_t r = vxm_sprite_coord(rect[2], w), b = vxm_sprite_coord(rect[3], h);
    // The rectangle must be non-empty and lie within the texture before any texel is read.
    if (0 <= l && l < r && r <= w && 0 <= t && t < b && b <= h) {
      out = vxm_gp_canvas_new(static_cast<int32_t>(r - l), static_cast<int32_t>(b - t));
      for (int y = 0; y < out.height; y++)
        for (int x = 0; x < out.width; x++) {
          const uint32_t v = vxm_swizzled_texel(pixels, palette, w, h, static_cast<int32_t>(l + x),
                                                static_cast<int32_t>(t + y));
          float* p = px(out, x, y);
          // Texels are packed with alpha in the top byte, then red, green and blue: 0x80FF0000 is
          // red at about half alpha.
          p[0] = ((v >> 16) & 0xFF) / 255.0f;
          p[1] = ((v >> 8) & 0xFF) / 255.0f;
          p[2] = (v & 0xFF) / 255.0f;
          p[3] = (v >> 24) / 255.0f;
        }
    }
  }
  std::free(sheet);
  return out;
}

// Indices are fixed: 0 to 12 plain, 13 to 25 their lit forms, 26 and 27 the stick pad, 28 the
// direction pad, 29 to 32 its arms, 33 to 44 the icons in plain and lit pairs.
void vxm_gp_touch_compose(void) {
  vxm_gp_high_mode = 1;
  static constexpr int kFace[4] = {3, 2, 0, 1};  // A, B, X, Y in the order X, Y, B, A
  for (int i = 0; i <= 12; i++) {
    vxm_gp_canvas c;
    if (i < 4) c = face_piece(kFace[i]);
    else if (i == 4) c = vxm_gp_small_round(22, 0, kSide);
    else if (i == 5) c = vxm_gp_small_textured(22, kSide);
    else if (i == 6 || i == 7) c = trigger_piece(i == 6 ? "L" : "R");
    else if (i == 8 || i == 9) c = vxm_gp_touch_start_back(i == 9);
    else c = stick_piece(i == 10 ? 'L' : i == 11 ? 'R' : 0);
    const bool bright = i == 4 || i == 8 || i == 9;
    // The glow scale follows the scale the piece was drawn at, 22 for the textured round button
    // and 16 for the others.
    const vxm_gp_canvas lit = bright ? lit_bright(c) : lit_glow(c, i == 5 ? 22 : 16);
    // Stored without releasing the arena, which keep does once the lit form is stored as well.
    vxm_gp_touch_store(i, vxm_gp_to_bytes(c));
    keep(i + 13, lit);
  }
  keep(26, vxm_gp_touch_pad(0));
  keep(27, vxm_gp_touch_pad(1));
  keep(28, vxm_gp_dpad_shape(0, kSide, 16));
  for (int arm = 1; arm <= 4; arm++) keep(28 + arm, dpad_arm(arm));
  // The order here sets the stored index: ninpo_icon, at k = 3, goes to 39 and its lit form to 40.
  vxm_gp_canvas (*const icons[6])() = {swap_icon, opacity_icon, windjump_icon, ninpo_icon,
                                       [] { return hide_icon(false); }, [] { return hide_icon(true); }};
  for (int k = 0; k < 6; k++) {
    const vxm_gp_canvas c = icons[k]();
    vxm_gp_touch_store(33 + 2 * k, vxm_gp_to_bytes(c));
    keep(34 + 2 * k, lit_bright(c));
  }
  vxm_gp_high_mode = 0;
}
