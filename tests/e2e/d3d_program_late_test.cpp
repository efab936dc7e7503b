// The title's Direct3D program's scenes 5 to 8 through the real game program
// under its own Xvfb, on the NV2A renderer's device with validation, as the
// presenter shows them (its captures) against pictures computed here from
// the scenes' own values: the 21:9 menu with its bars, edge colours, gamma
// ramp and the four overlay layers; the 16:9 HUD anchored to its corners,
// side and centre; the glow chain softened in glow mode 2. With frame
// interpolation on, the intermediate picture between two frames of the
// moving quad against a CPU reference of the matrix blend, shown before its
// real picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/d3d_run.h"
#include "tests/kit/temp_dir.h"
#include "tests/title/title_d3d_program_late.h"

namespace {

using namespace d3d_e2e;

constexpr uint32_t W = TD3L_WIDTH, H = TD3L_HEIGHT;

// What a picture shows at a pixel and how far the GPU may be from it;
// unchecked where the scene makes no exact promise (a filtered or rasterised
// edge).
struct Want {
  bool checked = true;
  uint32_t rgb = 0;
  int tolerance = 0;
};
using Expected = std::function<Want(uint32_t x, uint32_t y)>;

uint32_t Rgb(uint32_t argb) { return argb & 0xFFFFFF; }

// True when `v` lies within `margin` of the interval edges a or b.
bool NearEdge(double v, double a, double b, double margin) {
  return std::abs(v - a) < margin || std::abs(v - b) < margin;
}

// ---- Scene 5 -------------------------------------------------------------------------

// Where the overlay layers land on the W x H picture, from the placement
// rules the back end follows: q squeezes the texts and the crosshair to the
// display's aspect, t is the text scale of the frame-rate text's height.
struct Box {
  double x0, y0, x1, y1;
  bool Holds(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  // Within `m` of an edge, inside or out.
  bool Edge(double x, double y, double m) const {
    const bool near_x = x > x0 - m && x < x1 + m, near_y = y > y0 - m && y < y1 + m;
    return near_x && near_y && (NearEdge(x, x0, x1, m) || NearEdge(y, y0, y1, m));
  }
};
struct Layers {
  Box fps, version, crosshair, quick;
};
Layers OverlayBoxes() {
  const double a = kLateAspect219, q = W / (H * a);
  const double size = std::round(std::clamp(0.021 * H, 9.0, 40.0)), t = 0.021 * H / size;
  Layers l;
  const double fx = 0.012 * H * q, fy = 0.004 * H;
  l.fps = {fx, fy, fx + kLateFps.width * q * t, fy + kLateFps.height * t};
  const double vx = W - 0.012 * H * q - kLateVersion.width * q * t, vy = H - 0.012 * H - kLateVersion.height * t;
  l.version = {vx, vy, vx + kLateVersion.width * q * t, vy + kLateVersion.height * t};
  const double s = 0.0275 * H;  // aiming straight ahead: centred
  l.crosshair = {W / 2.0 - s * q / 2, H / 2.0 - s / 2, W / 2.0 + s * q / 2, H / 2.0 + s / 2};
  const double sx = double(W) / (720 * a), sy = H / 720.0;  // quick-menu scale 100 %
  l.quick = {0, H - kLateQuick.height * sy, kLateQuick.width * sx, double(H)};
  return l;
}

// The menu laid for 16:9 on a 21:9 display: squeezed about the middle by
// 4s/3, side bars of (1 - 4s/3) / 2 of the width filled with the colour
// along the picture's inner edges (the raw colour, before the ramp), the
// ramp on the picture, and the layers over it all.
Want Scene5(uint32_t x, uint32_t y) {
  const double squeeze = std::min(1.0, 4.0 * kLateShape219 / 3.0);
  const double bar = std::round((1 - squeeze) / 2 * 10000) / 10000;
  const double u = (x + 0.5) / W;
  Want w;
  if (u < bar || u > 1 - bar) {
    w.rgb = Rgb(kLateMenu[u < bar ? TD3L_MENU_LEFT : TD3L_MENU_RIGHT].argb);
  } else {
    uint32_t c = Rgb(kLateMenuClear);
    for (const TitleLateRect& r : kLateMenu) {
      // Vertices half a pixel before the covered columns, squeezed about W/2.
      const double x0 = W / 2.0 + (r.x0 - 0.5 - W / 2.0) * squeeze, x1 = W / 2.0 + (r.x1 - 0.5 - W / 2.0) * squeeze;
      if (NearEdge(x, x0, x1, 0.75) && y >= r.y0 && y < r.y1) w.checked = false;
      if (x >= x0 && x < x1 && y >= r.y0 && y < r.y1) c = Rgb(r.argb);
    }
    w.rgb = 0;
    for (uint32_t ch = 0; ch < 3; ++ch) w.rgb |= uint32_t(title_late_ramp(ch, (c >> (16 - 8 * ch)) & 0xFF)) << (16 - 8 * ch);
  }
  if (NearEdge(u * W, bar * W, (1 - bar) * W, 1.0)) w.checked = false;
  // The layers in the order drawn, bilinearly filtered at their edges.
  const Layers l = OverlayBoxes();
  const double px = x + 0.5, py = y + 0.5;
  const std::pair<const Box*, const TitleLateLayer*> layers[] = {
      {&l.crosshair, &kLateCrosshair}, {&l.quick, &kLateQuick}, {&l.fps, &kLateFps}, {&l.version, &kLateVersion}};
  for (const auto& [box, layer] : layers) {
    if (box->Edge(px, py, 1.5)) w.checked = false;
    if (box->Holds(px, py)) w.rgb = Rgb(layer->argb);
  }
  return w;
}

// ---- Scene 7 -------------------------------------------------------------------------

// The HUD laid for 4:3 on a 16:9 display: every element narrowed by s about
// its anchor (the left edge, the middle or the right edge), rows unchanged.
Want Scene7(uint32_t x, uint32_t y) {
  Want w{true, Rgb(kLateHudClear), 0};
  const double s = kLateShape169;
  for (uint32_t i = 0; i < TD3L_HUD_RECTS; ++i) {
    const TitleLateRect& r = kLateHud[i];
    const double a = kLateHudAnchor[i] * (W / 2.0);
    const double x0 = a + (r.x0 - 0.5 - a) * s, x1 = a + (r.x1 - 0.5 - a) * s;
    if (y < r.y0 || y >= r.y1) continue;
    if (NearEdge(x, x0, x1, 0.75)) w.checked = false;
    if (x >= x0 && x < x1) w.rgb = Rgb(r.argb);
  }
  return w;
}

// ---- Scene 8 -------------------------------------------------------------------------

// A picture of w x h channels (red, green, blue) in 0..255 floats.
struct Plane {
  uint32_t w = 0, h = 0;
  std::vector<std::array<double, 3>> px;
  Plane(uint32_t w_, uint32_t h_) : w(w_), h(h_), px(size_t(w_) * h_) {}
  std::array<double, 3>& at(int x, int y) { return px[size_t(y) * w + x]; }
  const std::array<double, 3>& clamped(int x, int y) const {
    return px[size_t(std::clamp(y, 0, int(h) - 1)) * w + std::clamp(x, 0, int(w) - 1)];
  }
  // Bilinear at texel coordinates (texel centres at k + 0.5), clamped.
  std::array<double, 3> Sample(double u, double v) const {
    const double fx = u - 0.5, fy = v - 0.5;
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const double ax = fx - x0, ay = fy - y0;
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c)
      out[c] = (1 - ay) * ((1 - ax) * clamped(x0, y0)[c] + ax * clamped(x0 + 1, y0)[c]) +
               ay * ((1 - ax) * clamped(x0, y0 + 1)[c] + ax * clamped(x0 + 1, y0 + 1)[c]);
    return out;
  }
  // Stored in an 8-bit target.
  void Round() {
    for (auto& p : px)
      for (double& c : p) c = std::round(std::clamp(c, 0.0, 255.0));
  }
};

// The chain as the scene draws it, pixel centres on whole guest coordinates
// (pixel i of a pass over n pixels reads its source at i / n of the way),
// then the softening of glow mode 2: a separable normalised Gaussian of
// sigma 1.5 texels per 128 and radius 3 sigma at whole-texel steps; then the
// composite, bilinear over the picture, 2 x glow x texture factor added.
Plane GlowPicture() {
  Plane p(W, H);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const TitleLateRect& s = kLateGlowSquare;
      const uint32_t c = x >= s.x0 && x < s.x1 && y >= s.y0 && y < s.y1 ? s.argb : kLateGlowClear;
      p.at(x, y) = {double((c >> 16) & 0xFF), double((c >> 8) & 0xFF), double(c & 0xFF)};
    }
  // Bright extraction into 256 x 256: texel coordinates of the picture.
  Plane g0(TD3L_GLOW_BRIGHT_SIDE, TD3L_GLOW_BRIGHT_SIDE);
  for (uint32_t j = 0; j < g0.h; ++j)
    for (uint32_t i = 0; i < g0.w; ++i) g0.at(i, j) = p.Sample(double(i) * W / g0.w, double(j) * H / g0.h);
  g0.Round();
  const double f = double(kLateGlowFactor & 0xFF) / 255;
  auto blur = [&](const Plane& from, uint32_t w, uint32_t h, bool vertical) {
    Plane to(w, h);
    for (uint32_t j = 0; j < h; ++j)
      for (uint32_t i = 0; i < w; ++i) {
        std::array<double, 3> sum{};
        for (float d : kLateGlowTaps) {
          const double u = double(i) / w + (vertical ? 0 : d), v = double(j) / h + (vertical ? d : 0);
          const auto t = from.Sample(u * from.w, v * from.h);
          for (int c = 0; c < 3; ++c) sum[c] += t[c] * f;
        }
        to.at(i, j) = sum;
      }
    to.Round();
    return to;
  };
  const Plane g1 = blur(g0, TD3L_GLOW_BRIGHT_SIDE, TD3L_GLOW_WIDE_HEIGHT, true);
  Plane g2 = blur(g1, TD3L_GLOW_SMALL_SIDE, TD3L_GLOW_SMALL_SIDE, false);
  const double sigma = std::max(g2.w * 1.5 / 128, 0.3);
  const int radius = int(std::ceil(3 * sigma));
  std::vector<double> g;
  double total = 0;
  for (int i = -radius; i <= radius; ++i) total += g.emplace_back(std::exp(-double(i * i) / (2 * sigma * sigma)));
  for (bool vertical : {false, true}) {
    Plane to(g2.w, g2.h);
    for (uint32_t j = 0; j < g2.h; ++j)
      for (uint32_t i = 0; i < g2.w; ++i) {
        std::array<double, 3> sum{};
        for (int k = -radius; k <= radius; ++k) {
          const auto& t = vertical ? g2.clamped(int(i), int(j) + k) : g2.clamped(int(i) + k, int(j));
          for (int c = 0; c < 3; ++c) sum[c] += t[c] * g[size_t(k + radius)] / total;
        }
        to.at(i, j) = sum;
      }
    to.Round();
    g2 = to;
  }
  const double tf = double(kLateGlowTextureFactor & 0xFF) / 255;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const auto glow = g2.Sample(double(x) / W * g2.w, double(y) / H * g2.h);
      for (int c = 0; c < 3; ++c) p.at(x, y)[c] += std::min(255.0, 2 * glow[c] * tf);
    }
  p.Round();
  return p;
}

// ---- Scene 6 and the matrix blend -----------------------------------------------------

using Matrix = std::array<float, 16>;

Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) out[4 * i + j] += a[4 * i + k] * b[4 * k + j];
  return out;
}

Matrix ElementBlend(const Matrix& a, const Matrix& b, float t) {
  Matrix out;
  for (int k = 0; k < 16; ++k) out[k] = a[k] == b[k] ? b[k] : a[k] + (b[k] - a[k]) * t;
  return out;
}

// The eye that `view` maps to the origin: e R = -t.
bool Eye(const Matrix& v, double e[3]) {
  const double r[3][3] = {{v[0], v[1], v[2]}, {v[4], v[5], v[6]}, {v[8], v[9], v[10]}};
  const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                     r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                     r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
  if (std::abs(det) < 1e-12) return false;
  // e = -t R^-1, R^-1 by cofactors.
  double inv[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      inv[i][j] = (r[a][c] * r[b][d] - r[a][d] * r[b][c]) / det;
    }
  for (int j = 0; j < 3; ++j) e[j] = -(v[12] * inv[0][j] + v[13] * inv[1][j] + v[14] * inv[2][j]);
  return true;
}

// The blend of the matrices of two frames at t: element-wise (mode 0), rigid
// for world matrices (mode 1: element-wise while only the translation changed
// or the turn is under 60 degrees), always decomposed with the eye moving on
// a straight line for views (mode 2).
Matrix BlendMatrix(const Matrix& a, const Matrix& b, int mode, float t) {
  if (mode == 0 || a == b) return ElementBlend(a, b, t);
  const int upper[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
  if (mode == 1 && std::all_of(upper, upper + 9, [&](int k) { return a[k] == b[k]; })) return ElementBlend(a, b, t);
  double ra[3][3], rb[3][3], sa[3], sb[3];
  for (int i = 0; i < 3; ++i) {
    sa[i] = std::sqrt(double(a[4 * i]) * a[4 * i] + double(a[4 * i + 1]) * a[4 * i + 1] + double(a[4 * i + 2]) * a[4 * i + 2]);
    sb[i] = std::sqrt(double(b[4 * i]) * b[4 * i] + double(b[4 * i + 1]) * b[4 * i + 1] + double(b[4 * i + 2]) * b[4 * i + 2]);
    if (sa[i] < 1e-6 || sb[i] < 1e-6) return ElementBlend(a, b, t);
    for (int j = 0; j < 3; ++j) ra[i][j] = a[4 * i + j] / sa[i], rb[i][j] = b[4 * i + j] / sb[i];
  }
  auto quaternion = [](const double m[3][3], double q[4]) {
    const double trace = m[0][0] + m[1][1] + m[2][2];
    if (trace > 0) {
      const double s = std::sqrt(trace + 1) * 2;
      q[3] = s / 4, q[0] = (m[2][1] - m[1][2]) / s, q[1] = (m[0][2] - m[2][0]) / s, q[2] = (m[1][0] - m[0][1]) / s;
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
      const double s = std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]) * 2;
      q[3] = (m[2][1] - m[1][2]) / s, q[0] = s / 4, q[1] = (m[0][1] + m[1][0]) / s, q[2] = (m[0][2] + m[2][0]) / s;
    } else if (m[1][1] > m[2][2]) {
      const double s = std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]) * 2;
      q[3] = (m[0][2] - m[2][0]) / s, q[0] = (m[0][1] + m[1][0]) / s, q[1] = s / 4, q[2] = (m[1][2] + m[2][1]) / s;
    } else {
      const double s = std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]) * 2;
      q[3] = (m[1][0] - m[0][1]) / s, q[0] = (m[0][2] + m[2][0]) / s, q[1] = (m[1][2] + m[2][1]) / s, q[2] = s / 4;
    }
  };
  double qa[4], qb[4];
  quaternion(ra, qa);
  quaternion(rb, qb);
  double d = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
  if (d < 0) {
    for (double& v : qb) v = -v;
    d = -d;
  }
  if (mode == 1 && d > 0.8660254) return ElementBlend(a, b, t);
  double wa = 1 - t, wb = t;
  if (d < 0.9995) {
    const double theta = std::acos(d);
    wa = std::sin((1 - t) * theta) / std::sin(theta);
    wb = std::sin(t * theta) / std::sin(theta);
  }
  double q[4], n = 0;
  for (int i = 0; i < 4; ++i) q[i] = wa * qa[i] + wb * qb[i], n += q[i] * q[i];
  for (double& v : q) v /= std::sqrt(n);
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  Matrix out;
  for (int i = 0; i < 3; ++i) {
    const double s = sa[i] + (sb[i] - sa[i]) * t;
    for (int j = 0; j < 3; ++j) out[4 * i + j] = float(rot[i][j] * s);
  }
  for (int k : {3, 7, 11, 12, 13, 14, 15}) out[k] = a[k] + (b[k] - a[k]) * t;
  double ea[3], eb[3];
  if (mode == 2 && Eye(a, ea) && Eye(b, eb)) {
    double e[3];
    for (int j = 0; j < 3; ++j) e[j] = ea[j] + (eb[j] - ea[j]) * t;
    for (int j = 0; j < 3; ++j) out[12 + j] = float(-(e[0] * out[j] + e[1] * out[4 + j] + e[2] * out[8 + j]));
  }
  return out;
}

// The columns and rows the quad covers (pixel centres on whole screen
// coordinates) with the world, view and projection matrices given.
Box QuadOnScreen(const Matrix& world, const Matrix& view, const Matrix& projection) {
  const Matrix m = Multiply(Multiply(world, view), projection);
  Box b{1e30, 1e30, -1e30, -1e30};
  const float h = kLateMotion.side / 2;
  for (float cx : {-h, h})
    for (float cy : {-h, h}) {
      const float p[4] = {cx, cy, 0, 1};
      float c[4] = {};
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) c[j] += p[k] * m[4 * k + j];
      const double sx = (c[0] / c[3] + 1) * W / 2, sy = (1 - c[1] / c[3]) * H / 2;
      b = {std::min(b.x0, sx), std::min(b.y0, sy), std::max(b.x1, sx), std::max(b.y1, sy)};
    }
  return {std::ceil(b.x0), std::ceil(b.y0), std::ceil(b.x1) - 1, std::ceil(b.y1) - 1};
}

Matrix Motion(void (*make)(uint32_t, float*), uint32_t frame) {
  Matrix m;
  make(frame, m.data());
  return m;
}

// The quad's covered columns and rows in a picture (x1, y1 inclusive); x0
// above x1 when the quad is not there.
Box QuadIn(const Picture& p) {
  Box b{1e30, 1e30, -1e30, -1e30};
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x)
      if (p.at(x, y) == Rgb(kLateMotion.argb))
        b = {std::min(b.x0, double(x)), std::min(b.y0, double(y)), std::max(b.x1, double(x)), std::max(b.y1, double(y))};
  return b;
}

std::string Describe(const Box& b) {
  std::ostringstream s;
  s << "columns " << b.x0 << ".." << b.x1 << ", rows " << b.y0 << ".." << b.y1;
  return s.str();
}

// ---- The run --------------------------------------------------------------------------

// Pixels of `p` that miss `want`, with the first few described in *why.
uint32_t Wrong(const Picture& p, const Expected& want, std::string* why) {
  if (p.width != W || p.height != H) {
    if (why) *why = "a picture of " + std::to_string(p.width) + " x " + std::to_string(p.height);
    return W * H;
  }
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const Want w = want(x, y);
      if (!w.checked || Near(p.at(x, y), w.rgb, w.tolerance)) continue;
      if (why && wrong < 6) {
        char line[96];
        snprintf(line, sizeof line, "  at %u, %u: %06X instead of %06X\n", x, y, p.at(x, y), w.rgb);
        *why += line;
      }
      ++wrong;
    }
  return wrong;
}

// One run of the program in direct mode with frame interpolation on, every
// frame held for the window to show it: the log and the pictures the
// presenter showed, each run of equal captures once.
struct LateRun {
  std::string error, out;
  std::vector<Picture> shown;
};

const LateRun& TheRun() {
  static const LateRun run = [] {
    LateRun r;
    testkit::TempDir captures;
    ScenesRun program("d3d-program", kQualities[0],
                      {"NV2A_CAPTURE=" + captures / "c_", "NV2A_CAPTURE_EVERY=1", "NV2A_SHOW_FPS=1", "VXM_INTERP=3",
                       "VXM_INTERP_ANY_HZ=1"},
                      "d3d", {"d3d-program-hold-long"}, "aspect = 21:9\nquick_menu_scale = 100\n");
    r.error = program.error();
    r.out = program.out_now();
    std::string last;
    for (const fs::path& p : PpmFiles(captures.path())) {
      std::string bytes = read_file(p);
      if (bytes == last) continue;
      last = std::move(bytes);
      r.shown.push_back(ReadPpm(p));
    }
    return r;
  }();
  return run;
}

// The first picture shown from `from` on that equals `want`; -1 with the
// nearest one's faults in *why when none does.
int Find(const LateRun& r, const Expected& want, size_t from, std::string* why) {
  uint32_t best = ~0u;
  for (size_t i = from; i < r.shown.size(); ++i) {
    std::string w;
    const uint32_t wrong = Wrong(r.shown[i], want, &w);
    if (wrong == 0) return int(i);
    if (wrong < best) best = wrong, *why = "the nearest picture, " + std::to_string(i) + ", misses " +
                                        std::to_string(wrong) + " pixels:\n" + w;
  }
  return -1;
}

void SavePicture(const Picture& p, const std::string& name) {
  std::ofstream f(fs::path(VXM_SHOT_DIR) / name, std::ios::binary);
  f << "P6\n" << p.width << " " << p.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
}

class D3dProgramLate : public testing::Test {
 protected:
  void SetUp() override {
    const LateRun& r = TheRun();
    ASSERT_EQ(r.error, "") << r.out;
    ASSERT_EQ(RunFailure(r.out), "") << r.out;
  }
};

// Guards against scenes 5, 7 and 8 going wrong anywhere on their way: the
// title's own hook entries (display shape, screen flags, pictures), the 2D
// layout's squeeze about the middle and its anchors, the bars and their edge
// colours, the gamma ramp, the overlay layers' places and the glow chain's
// recognition and mode-2 softening.
TEST_F(D3dProgramLate, ScenesShowTheirMaths) {
  const LateRun& r = TheRun();
  const Plane glow = GlowPicture();
  const Expected glow_want = [&](uint32_t x, uint32_t y) {
    const auto& c = glow.px[size_t(y) * W + x];
    return Want{true, uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | uint32_t(c[2]), 3};
  };
  const struct {
    const char* name;
    Expected want;
  } scenes[] = {{"menu-21x9", Scene5}, {"hud-16x9", Scene7}, {"glow", glow_want}};
  size_t from = 0;
  for (const auto& s : scenes) {
    SCOPED_TRACE(s.name);
    std::string why;
    const int at = Find(r, s.want, from, &why);
    EXPECT_GE(at, 0) << why;
    if (at < 0) continue;
    SavePicture(r.shown[size_t(at)], std::string("d3d-program-late-") + s.name + ".ppm");
    from = size_t(at) + 1;
  }
}

// Guards against a glow chain in mode 2 whose first blur reads the bright
// pass as drawn at a render scale above 1: the pass, larger than 256 x 256
// on the host, is averaged down to 256 x 256 first.
TEST(D3dProgramLateScale, GlowBrightPassIsReducedBeforeTheFirstBlur) {
  const Quality& q = kQualities[1];
  ScenesRun run("d3d-program", q, {}, "d3d", {}, "aspect = 21:9\n");
  ASSERT_EQ(run.error(), "") << run.out();
  ASSERT_EQ(RunFailure(run.out()), "") << run.out();
  char line[160];
  snprintf(line, sizeof line, "[GLOW] Corrected: the bright pass %ux%u averaged to 256x256 for the blur into %ux%u",
           TD3L_GLOW_BRIGHT_SIDE * q.scale, TD3L_GLOW_BRIGHT_SIDE * q.scale, TD3L_GLOW_BRIGHT_SIDE * q.scale,
           TD3L_GLOW_WIDE_HEIGHT * q.scale);
  EXPECT_NE(run.out().find(line), std::string::npos) << run.out();
}

// Guards against intermediate pictures that move the quad elsewhere than
// the blend of the two frames' matrices (view decomposed with a straight
// eye, world rigid, projection element-wise, t = 0.5) puts it, and against
// pictures shown out of order: each intermediate picture comes before its
// frame's real picture.
TEST_F(D3dProgramLate, IntermediatePicturesOfTheMovingQuad) {
  const LateRun& r = TheRun();
  Matrix projection;
  title_late_motion_projection(projection.data());
  // The real frames, then between them the blended ones.
  std::vector<Box> real, between;
  for (uint32_t f = 0; f < kTitleD3dProgramFrames[6]; ++f)
    real.push_back(QuadOnScreen(Motion(title_late_motion_world, f), Motion(title_late_motion_view, f), projection));
  for (uint32_t f = 1; f < kTitleD3dProgramFrames[6]; ++f) {
    const Matrix world = BlendMatrix(Motion(title_late_motion_world, f - 1), Motion(title_late_motion_world, f), 1, 0.5f);
    const Matrix view = BlendMatrix(Motion(title_late_motion_view, f - 1), Motion(title_late_motion_view, f), 2, 0.5f);
    between.push_back(QuadOnScreen(world, view, BlendMatrix(projection, projection, 0, 0.5f)));
  }
  auto near = [](const Box& got, const Box& want) {
    return std::abs(got.x0 - want.x0) <= 1 && std::abs(got.x1 - want.x1) <= 1 && std::abs(got.y0 - want.y0) <= 1 &&
           std::abs(got.y1 - want.y1) <= 1;
  };
  // The pictures that show the quad, in the order shown.
  std::vector<Box> seen;
  for (const Picture& p : r.shown)
    if (const Box b = QuadIn(p); b.x0 <= b.x1) seen.push_back(b);
  std::string listed;
  for (const Box& b : seen) listed += "  " + Describe(b) + "\n";
  // Frame 0, then each intermediate picture directly before its real one.
  size_t at = 0;
  auto expect_next = [&](const Box& want, const std::string& what) {
    SCOPED_TRACE(what + ": " + Describe(want));
    while (at < seen.size() && !near(seen[at], want)) ++at;
    ASSERT_LT(at, seen.size()) << "not shown; the quad was shown at\n" << listed;
    ++at;
  };
  expect_next(real[0], "frame 0");
  for (size_t f = 1; f < real.size(); ++f) {
    expect_next(between[f - 1], "between frames " + std::to_string(f - 1) + " and " + std::to_string(f));
    ASSERT_LT(at, seen.size()) << listed;
    EXPECT_TRUE(near(seen[at], real[f])) << "frame " << f << " does not follow its intermediate picture: "
                                         << Describe(seen[at]) << " instead of " << Describe(real[f]);
    ++at;
  }
}

}  // namespace
