/*
 * Draws a textured quad in two frames and works out on the CPU where it has to appear. Scene::Draw
 * and Project both rely on the same matrices and the same depth of 10, so a change to one must be
 * made in the other. Found measures the quad in a finished picture by its colour, and ExpectBox
 * compares that box with the projected one.
 */
#include "d3d/vulkan/tests/turning_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "d3d/vulkan/draw.h"

namespace turning {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Writes 16 floats in a row from the first element, keeping the row order of Mat.
void Put(gpu::State& s, int index, const Mat& m) {
  for (int k = 0; k < 16; ++k) (&s.transform[index][0][0])[k] = float(m[size_t(k)]);
}

}  // namespace

Mat Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
// With row vectors a positive angle moves points ahead towards +x: at 30 degrees (0, 0, 10)
// becomes (5, 0, 8.66).
Mat TurnY(double deg) {
  const double r = deg * kPi / 180, c = std::cos(r), n = std::sin(r);
  Mat m = Identity();
  m[0] = c;
  m[2] = -n;
  m[8] = n;
  m[10] = c;
  return m;
}
// The vertical field is 60 degrees, and 0.75 fits x to 640 x 480. Depth 1 maps to 0 and depth 100
// to 1; w takes the view z.
Mat Perspective() {
  const double f = 1 / std::tan(30 * kPi / 180), q = 100.0 / 99.0;
  return {f * 0.75, 0, 0, 0, 0, f, 0, 0, 0, 0, q, 1, 0, 0, -q, 0};
}

// 100 pixels are 0.3125 of the half width 320; multiplied by depth 10 and divided by the x scale
// 1.299 this gives 2.405.
double Move() { return 0.3125 * 10 / (1 / std::tan(30 * kPi / 180) * 0.75); }

Box Project(double world_x, const Mat& view, const Mat& projection) {
  Box b{1e9, 1e9, -1e9, -1e9};
  for (double cx : {-1.0, 1.0})
    for (double cy : {-1.0, 1.0}) {
      double p[4] = {cx + world_x, cy, 10, 1}, v[4] = {}, c[4] = {};
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) v[j] += p[k] * view[size_t(k * 4 + j)];
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) c[j] += v[k] * projection[size_t(k * 4 + j)];
      // Screen y runs down, hence the flip. Unmoved and unturned, the quad spans x 278.4 to 361.6.
      const double x = (c[0] / c[3] + 1) * 320, y = (1 - c[1] / c[3]) * 240;
      b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
    }
  return b;
}

// If no pixel matches, the box stays inside out at 1e9 and fails ExpectBox.
Box Found(const vt::Picture& p, uint32_t rgb, int tolerance) {
  Box b{1e9, 1e9, -1e9, -1e9};
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* px = p.at(x, y);
      bool in = true;
      for (int c = 0; c < 3; ++c) in = in && std::abs(int(px[c]) - int(rgb >> (16 - 8 * c) & 0xFF)) <= tolerance;
      if (!in) continue;
      // The upper bounds are exclusive, so a single pixel gives a box one wide.
      b = {std::min(b.x0, double(x)), std::min(b.y0, double(y)), std::max(b.x1, x + 1.0), std::max(b.y1, y + 1.0)};
    }
  return b;
}

// Whole pixels are compared with fractional edges, so one pixel of difference is allowed.
void ExpectBox(const Box& got, const Box& want, const char* what) {
  EXPECT_NEAR(got.x0, want.x0, 1) << what;
  EXPECT_NEAR(got.x1, want.x1, 1) << what;
  EXPECT_NEAR(got.y0, want.y0, 1) << what;
  EXPECT_NEAR(got.y1, want.y1, 1) << what;
}

Scene::Scene(scenes::Kit& k) : kit(k) {
  target = kit.Colour(640, 480);
  // One colour throughout, so filtering cannot blur it away from what Found looks for.
  const std::vector<uint32_t> texels(64, 0xFF000000u | kQuadRgb);
  texture = kit.Texture(0x06, 3, 1, texels.data(), 256);
  const float quad[4][5] = {{-1, 1, 0, 0, 0}, {1, 1, 0, 1, 0}, {-1, -1, 0, 0, 1}, {1, -1, 0, 1, 1}};
  vb = kit.Buffer(quad, sizeof quad);
}

void Scene::Draw(int frame, double turn) {
  gpu::State s = kit.Screen(target, 0xFF000000);
  scenes::Kit::Textured(s, texture);
  s.vertex_shader_handle = 0x102;  // position, one float2 set
  s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  // Five floats per vertex: position, then the texture pair.
  s.stream[0] = {vb, 20};
  Mat world = Identity();
  // Row vectors keep the translation in elements 12 to 14.
  world[12] = frame ? Move() : 0;
  world[14] = 10;
  Put(s, 256, world);
  Put(s, 2, TurnY(frame ? turn : 0));
  Put(s, 3, Perspective());
  Put(s, 16, Identity());
  kit.out->Draw(s, scenes::STRIP, 0, 4, nullptr);
}

}  // namespace turning
