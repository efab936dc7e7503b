// Matrix blends against references built here in double precision from
// angles, scales and eye positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "d3d/front/interp.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Mat {
  float m[16];
};

// Rows scaled by s0..s2, rotated by `deg` about y (row vectors), with a
// translation and an optional mirror of row 2.
Mat World(double deg, double s0, double s1, double s2, double tx = 0, double ty = 0, double tz = 0,
          bool mirror = false) {
  const double r = deg * kPi / 180, c = std::cos(r), s = std::sin(r);
  const double rows[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
  const double scale[3] = {s0, s1, mirror ? -s2 : s2};
  Mat out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i * 4 + j] = float(rows[i][j] * scale[i]);
  out.m[12] = float(tx);
  out.m[13] = float(ty);
  out.m[14] = float(tz);
  out.m[15] = 1;
  return out;
}

// A camera at `eye` looking at the origin from an orbit about y: its view
// maps the eye to the origin.
Mat OrbitView(double deg, double distance, double eye[3]) {
  const double r = deg * kPi / 180;
  eye[0] = distance * std::sin(r);
  eye[1] = 0;
  eye[2] = -distance * std::cos(r);
  // Camera axes (right, up, forward) as the rows of its world matrix; the
  // view is its inverse: the transposed axes, then -eye through them.
  const double fwd[3] = {-eye[0] / distance, 0, -eye[2] / distance};
  const double right[3] = {fwd[2], 0, -fwd[0]};
  const double up[3] = {0, 1, 0};
  const double* axes[3] = {right, up, fwd};
  Mat v{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) v.m[i * 4 + j] = float(axes[j][i]);
  for (int j = 0; j < 3; ++j) v.m[12 + j] = float(-(eye[0] * axes[j][0] + eye[1] * axes[j][1] + eye[2] * axes[j][2]));
  v.m[15] = 1;
  return v;
}

void ExpectNear(const float* got, const Mat& want, double tolerance, const char* what) {
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(got[k], want.m[k], tolerance) << what << " element " << k;
}

Mat ElementBlend(const Mat& a, const Mat& b, float t) {
  Mat out;
  for (int k = 0; k < 16; ++k) out.m[k] = a.m[k] == b.m[k] ? b.m[k] : a.m[k] + (b.m[k] - a.m[k]) * t;
  return out;
}

TEST(BlendMatrix, EndsAreExactAndEqualElementsStayBitIdentical) {
  // Dyadic values: the element blend's a + (b - a) is exact at t = 1.
  Mat a{{2, 0.5f, -0.0f, 0, -1, 4, 0, 0, 0.25f, 0, 8, 0, 3, -2, 1, 1}};
  Mat b{{6, 0.5f, 0.0f, 0, -3, 4, 0, 0, 0.75f, 0, 16, 0, 5, -2, 9, 1}};
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    float out[16];
    gpu::BlendMatrix(a.m, b.m, 0, out, 0);
    EXPECT_EQ(std::memcmp(out, ElementBlend(a, b, 0).m, 64), 0);
    gpu::BlendMatrix(a.m, b.m, mode, out, 0);
    for (int k : {3, 7, 11, 12, 13, 14, 15}) EXPECT_EQ(out[k], a.m[k]) << k;
    gpu::BlendMatrix(a.m, b.m, mode, out, 1);
    for (int k : {3, 7, 11, 12, 13, 14, 15}) EXPECT_EQ(out[k], b.m[k]) << k;
  }
  float out[16];
  gpu::BlendMatrix(a.m, b.m, 0, out, 1);
  EXPECT_EQ(std::memcmp(out, b.m, 64), 0) << "t = 1 gives b, -0 and 0 as b has them";
  gpu::BlendMatrix(a.m, b.m, 0, out, 0.37f);
  for (int k : {1, 2, 13}) {
    uint32_t got, want;
    std::memcpy(&got, &out[k], 4);
    std::memcpy(&want, &b.m[k], 4);
    EXPECT_EQ(got, want) << k;
  }
}

TEST(BlendMatrix, RotationsByModeAgainstAngles) {
  struct Row {
    const char* name;
    double from, to;
    int mode;
    bool element;   // expected: the plain element blend
    double at_half;  // else the expected angle at t = 0.5
    bool mirror;
  } rows[] = {
      {"90 degrees, mode 1: 45 degrees", 0, 90, 1, false, 45, false},
      {"20 degrees, mode 1: element blend", 10, 30, 1, true, 0, false},
      {"20 degrees, mode 3: 10 degrees", 10, 30, 3, false, 20, false},
      {"mirrored pair, mode 3: mirrored at 45", 0, 90, 3, false, 45, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Mat a = World(r.from, 2, 3, 0.5, 1, 2, 3, r.mirror), b = World(r.to, 2, 3, 0.5, 5, 2, -1, r.mirror);
    float out[16];
    gpu::BlendMatrix(a.m, b.m, r.mode, out, 0.5f);
    if (r.element) {
      EXPECT_EQ(std::memcmp(out, ElementBlend(a, b, 0.5f).m, 64), 0);
      continue;
    }
    ExpectNear(out, World(r.at_half, 2, 3, 0.5, 3, 2, 1, r.mirror), 1e-5, "rotated");
    const double lengths[3] = {2, 3, 0.5};
    for (int i = 0; i < 3; ++i) {
      const double len = std::sqrt(out[i * 4] * out[i * 4] + out[i * 4 + 1] * out[i * 4 + 1] +
                                   out[i * 4 + 2] * out[i * 4 + 2]);
      EXPECT_NEAR(len, lengths[i], 1e-5) << "row " << i << " keeps its length";
    }
  }
  // Mirrored against unmirrored: element by element.
  const Mat a = World(0, 1, 1, 1, 0, 0, 0, true), b = World(90, 1, 1, 1);
  float out[16];
  gpu::BlendMatrix(a.m, b.m, 3, out, 0.5f);
  EXPECT_EQ(std::memcmp(out, ElementBlend(a, b, 0.5f).m, 64), 0);
}

TEST(BlendMatrix, ViewEyeMovesOnTheChord) {
  double ea[3], eb[3], em[3];
  const Mat a = OrbitView(0, 10, ea), b = OrbitView(90, 10, eb);
  float out[16];
  gpu::BlendMatrix(a.m, b.m, 2, out, 0.5f);
  float x, y, z;
  ASSERT_TRUE(gpu::CameraPosition(out, x, y, z));
  EXPECT_NEAR(x, (ea[0] + eb[0]) / 2, 1e-4);
  EXPECT_NEAR(y, 0, 1e-4);
  EXPECT_NEAR(z, (ea[2] + eb[2]) / 2, 1e-4);
  EXPECT_NEAR(std::sqrt(x * x + z * z), 10 / std::sqrt(2.0), 1e-4) << "inside the arc";
  // Its rotation is the camera's at 45 degrees.
  const Mat half = OrbitView(45, 10, em);
  for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_NEAR(out[k], half.m[k], 1e-5) << k;
  ASSERT_TRUE(gpu::CameraPosition(a.m, x, y, z));
  EXPECT_NEAR(z, -10, 1e-5);
}

TEST(BlendMatrix, InvertAndMultiply) {
  Mat zero_column = World(30, 1, 2, 3, 4, 5, 6);
  for (int i = 0; i < 4; ++i) zero_column.m[i * 4 + 1] = 0;
  float out[16];
  for (float& v : out) v = 7;
  EXPECT_FALSE(gpu::InvertMatrix(zero_column.m, out));
  for (float v : out) EXPECT_EQ(v, 7);
  const Mat m = World(30, 1, 2, 3, 4, 5, 6);
  ASSERT_TRUE(gpu::InvertMatrix(m.m, out));
  float product[16];
  gpu::MultiplyMatrix(m.m, out, product);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(product[k], k % 5 == 0 ? 1 : 0, 1e-5) << k;
}

}  // namespace
