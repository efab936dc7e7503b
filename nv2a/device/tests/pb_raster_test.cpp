// The CPU executor's rasterisers on a small surface in bare guest RAM:
// coverage against an exact integer count, the pixel writer's blending,
// masks and stores, triangle assembly, and the transformed-triangle edges
// (clipping, depth, the 1024 cut, alpha test, stage clip, fog, combiners).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "nv2a/device/tests/pb_fixture.h"
#include "tests/kit/child.h"
#include "tests/kit/guest_memory.h"

namespace {

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t SURF = 0x400000;
constexpr uint32_t POS = 0x300000;

NV2APbExecState& x = g_nv2a_pb;

class Raster : public ::testing::Test {
 protected:
  void SetUp() override {
    xbox_SetGuestRamForTest(RAM);
    memset(&g_nv2a_pb, 0, sizeof g_nv2a_pb);
    g_nv2a_pb_raster = {};
    g_nv2a_pb_display = {};
    g_nv2a_pb_draw = NV2APbDrawStats{};
    g_nv2a_pb_raster3d = {};
    x.color_mask = 0x01010101;
    surface(128, 128, 5);
  }
  void TearDown() override { xbox_SetGuestRamForTest(0); }

  void surface(uint32_t w, uint32_t h, uint32_t format) {
    x.clip_x = x.clip_y = 0;
    x.clip_w = w;
    x.clip_h = h;
    x.surface_format = format;
    x.color_pitch = w * ((format & 0xF) == 5 ? 4 : 2);
    x.color_offset = SURF;
    memset(mem_.base() + SURF, 0, x.color_pitch * h);
  }
  uint32_t pixel(uint32_t px, uint32_t py) {
    uint32_t v = 0;
    memcpy(&v, mem_.base() + SURF + py * x.color_pitch + px * 4, 4);
    return v;
  }
  void set_pixel(uint32_t px, uint32_t py, uint32_t v) {
    memcpy(mem_.base() + SURF + py * x.color_pitch + px * 4, &v, 4);
  }
  uint32_t written_pixels() {
    uint32_t n = 0;
    for (uint32_t py = 0; py < x.clip_h; py++)
      for (uint32_t px = 0; px < x.clip_w; px++) n += pixel(px, py) != 0;
    return n;
  }

  testkit::GuestMemory mem_{RAM};
};

// Pixels whose centre lies inside (edges included), counted in exact integer
// arithmetic on quarter-pixel vertices.
uint32_t reference_coverage(const int64_t v[3][2], uint32_t w, uint32_t h) {
  auto e = [](int64_t qx, int64_t qy, const int64_t* a, const int64_t* b) {
    return (qy - a[1]) * (b[0] - a[0]) - (qx - a[0]) * (b[1] - a[1]);
  };
  const int64_t area = e(v[2][0], v[2][1], v[0], v[1]);
  if (area == 0) return 0;
  // Only pixels whose centre lies in the vertices' box can be inside.
  int64_t lo[2], hi[2];
  for (int c = 0; c < 2; c++) {
    lo[c] = std::max<int64_t>(0, (std::min({v[0][c], v[1][c], v[2][c]}) - 2) / 4 - 1);
    hi[c] = std::min<int64_t>(c ? h : w, (std::max({v[0][c], v[1][c], v[2][c]}) - 2) / 4 + 2);
  }
  uint32_t n = 0;
  for (int64_t py = lo[1]; py < hi[1]; py++)
    for (int64_t px = lo[0]; px < hi[0]; px++) {
      const int64_t qx = 4 * px + 2, qy = 4 * py + 2;
      const int64_t a = e(qx, qy, v[1], v[2]), b = e(qx, qy, v[0], v[1]), c = e(qx, qy, v[2], v[0]);
      n += (a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0);
    }
  return n;
}

// Coverage of random triangles of either winding, partly off the surface,
// equals the independent inside count.
TEST_F(Raster, CoverageMatchesIndependentCount) {
  surface(64, 64, 5);
  std::mt19937 rng(125);
  std::uniform_int_distribution<int64_t> coord(-32, 4 * 72);
  for (int i = 0; i < 10000; i++) {
    int64_t v[3][2];
    float p[3][2];
    for (int k = 0; k < 3; k++)
      for (int c = 0; c < 2; c++) {
        v[k][c] = coord(rng);
        p[k][c] = static_cast<float>(v[k][c]) / 4;
      }
    const uint64_t before = g_nv2a_pb_raster.pixels_written;
    nv2a_pb_raster_triangle(p[0], p[1], p[2], 0xFFFFFFFF, nullptr);
    ASSERT_EQ(g_nv2a_pb_raster.pixels_written - before, reference_coverage(v, 64, 64)) << "triangle " << i;
  }
}

// Centres on a shared edge belong to both triangles; either winding fills
// the same pixels.
TEST_F(Raster, SharedEdgeAndWinding) {
  const float a[2] = {0, 0}, b[2] = {16, 0}, c[2] = {0, 16}, d[2] = {16, 16};
  nv2a_pb_raster_triangle(a, b, c, 0xFF000001, nullptr);
  nv2a_pb_raster_triangle(b, d, c, 0xFF000002, nullptr);
  // The diagonal x + y = 15 passes through the centres (i + 0.5, 14.5 - i).
  const uint64_t total = g_nv2a_pb_raster.pixels_written;
  EXPECT_EQ(total, 256u + 16u);
  EXPECT_EQ(pixel(3, 12), 0xFF000002u);
  EXPECT_EQ(pixel(3, 10), 0xFF000001u);
  surface(128, 128, 5);
  nv2a_pb_raster_triangle(a, c, b, 0xFF000003, nullptr);
  EXPECT_EQ(written_pixels(), 136u);
  // A box entirely left of the clip rectangle is off the surface.
  x.clip_x = 64;
  const float l0[2] = {0, 0}, l1[2] = {10, 0}, l2[2] = {0, 10};
  nv2a_pb_raster_triangle(l0, l1, l2, 1, nullptr);
  EXPECT_EQ(g_nv2a_pb_raster.off_surface, 1u);
}

struct BlendCase {
  const char* name;
  uint32_t enable, src, dst, eq, mask, colour, dest, want;
};

// The pixel writer's blend factors, equations and colour mask on a 4-byte pixel.
TEST_F(Raster, BlendAndMask) {
  const BlendCase cases[] = {
      {"factors 1, 0 write the source", 1, 1, 0, 0x8006, 0x01010101, 0x12345678, 0xFFFFFFFF, 0x12345678},
      {"src alpha over", 1, 0x0302, 0x0303, 0x8006, 0x01010101, 0x80000000, 0xFFFFFFFF, 0xBF7F7F7F},
      {"max ignores factors", 1, 0, 0, 0x8008, 0x01010101, 0x10203040, 0x40302010, 0x40303040},
      {"min ignores factors", 1, 0, 0, 0x8007, 0x01010101, 0x10203040, 0x40302010, 0x10202010},
      {"subtract", 1, 1, 1, 0x800A, 0x01010101, 0x80808080, 0x40404040, 0x40404040},
      {"reverse subtract", 1, 1, 1, 0x800B, 0x01010101, 0x40404040, 0xFFFFFFFF, 0xBFBFBFBF},
      {"constant colour", 1, 0x8001, 0, 0x8006, 0x01010101, 0xFFFFFFFF, 0, 0x80FF0000},
      {"saturate", 1, 0x0308, 0, 0x8006, 0x01010101, 0x80FFFFFF, 0xFF000000, 0x80000000},
      {"dst colour times src", 1, 0x0306, 0, 0x8006, 0x01010101, 0xFFFFFFFF, 0x80402010, 0x80402010},
      {"blending off", 0, 0, 0, 0x8006, 0x01010101, 0x11223344, 0xFFFFFFFF, 0x11223344},
      {"mask alpha only", 0, 0, 0, 0, 0x01000000, 0x11223344, 0xAABBCCDD, 0x11BBCCDD},
      {"mask nothing", 0, 0, 0, 0, 0, 0x11223344, 0xAABBCCDD, 0xAABBCCDD},
  };
  x.blend_color = 0x80FF0000;
  for (const BlendCase& c : cases) {
    SCOPED_TRACE(c.name);
    x.blend_enable = c.enable;
    x.blend_src = c.src;
    x.blend_dst = c.dst;
    x.blend_eq = c.eq;
    x.color_mask = c.mask;
    set_pixel(5, 5, c.dest);
    nv2a_pb_set_surface_base(SURF);
    nv2a_pb_write_pixel(4, 5, 5, c.colour);
    EXPECT_EQ(pixel(5, 5), c.want);
  }
}

// R5G6B5: the store packs, and a blend reads the destination expanded.
TEST_F(Raster, R5G6B5Store) {
  surface(64, 4, 3);
  nv2a_pb_set_surface_base(SURF);
  nv2a_pb_write_pixel(2, 1, 0, 0xFF123456);
  uint16_t v;
  memcpy(&v, mem_.base() + SURF + 2, 2);
  EXPECT_EQ(v, 0x11AA);
  x.blend_enable = 1;
  x.blend_src = 0;
  x.blend_dst = 1;
  x.blend_eq = 0x8006;
  nv2a_pb_write_pixel(2, 1, 0, 0xFFFFFFFF);
  memcpy(&v, mem_.base() + SURF + 2, 2);
  EXPECT_EQ(v, 0x11AA);
  // A flat triangle stores whole runs in the same packing.
  x.blend_enable = 0;
  const float a[2] = {0, 0}, b[2] = {64, 0}, c[2] = {0, 4};
  nv2a_pb_raster_triangle(a, b, c, 0xFF123456, nullptr);
  memcpy(&v, mem_.base() + SURF + 2 * 10, 2);
  EXPECT_EQ(v, 0x11AA);
  memcpy(&v, mem_.base() + SURF + x.color_pitch * 3 + 2 * 63, 2);
  EXPECT_EQ(v, 0);
}

// After a flip the first triangle names the displayed surface; a larger
// clip replaces it, a smaller one does not.
TEST_F(Raster, DisplayedSurface) {
  const float a[2] = {0, 0}, b[2] = {20, 0}, c[2] = {0, 20};
  g_nv2a_pb_display.flip_mark = true;
  const struct {
    uint32_t offset, w, h, shown;
  } steps[] = {{SURF, 64, 64, SURF}, {SURF + 0x200000, 640, 480, SURF + 0x200000}, {SURF, 32, 32, SURF + 0x200000}};
  for (const auto& s : steps) {
    surface(s.w, s.h, 5);
    x.color_offset = s.offset;
    nv2a_pb_raster_triangle(a, b, c, 1, nullptr);
    EXPECT_EQ(g_nv2a_pb_display.offset, s.shown) << s.w;
  }
}

// Triangle assembly: the number of triangles each primitive code gives.
TEST_F(Raster, PrimitiveAssembly) {
  const struct {
    uint32_t prim, n, triangles;
  } rows[] = {{5, 6, 2}, {5, 5, 1}, {6, 5, 3}, {7, 5, 3}, {10, 5, 3}, {8, 3, 0},
              {8, 8, 4}, {9, 6, 4}, {9, 3, 0}, {1, 5, 0}, {6, 2, 0}};
  surface(256, 128, 5);
  for (uint32_t i = 0; i < 8; i++) {
    const float p[2] = {10.0f + 20 * static_cast<float>(i), i % 2 ? 60.0f : 10.0f};
    memcpy(mem_.base() + POS + 8 * i, p, 8);
  }
  x.arrays[0] = {POS, 2, 2, 8};
  for (const auto& r : rows) {
    x.primitive = r.prim;
    x.index_count = r.n;
    for (uint32_t i = 0; i < r.n; i++) x.indices[i] = static_cast<uint16_t>(i);
    const uint32_t before = g_nv2a_pb_raster.triangles;
    nv2a_pb_exec_draw();
    EXPECT_EQ(g_nv2a_pb_raster.triangles - before, r.triangles) << "prim " << r.prim << " n " << r.n;
  }
  // Positions within a 7 x 7 box are taken for object space.
  x.arrays[0] = {POS + 0x1000, 2, 2, 8};
  const float small[3][2] = {{1, 1}, {7, 1}, {1, 7}};
  memcpy(mem_.base() + POS + 0x1000, small, sizeof small);
  x.primitive = 5;
  x.index_count = 3;
  nv2a_pb_exec_draw();
  EXPECT_EQ(g_nv2a_pb_draw.skipped, 1u);
}

// ---- Transformed triangles ----------------------------------------------------------

using pb_test::V;
using pb_test::vertex;

class Raster3d : public Raster {
 protected:
  void SetUp() override {
    Raster::SetUp();
    const float one = 1, zero = 0;
    uint32_t b1, b0;
    memcpy(&b1, &one, 4);
    memcpy(&b0, &zero, 4);
    for (uint32_t c = 0; c < 4; c++) {
      nv2a_vsh_constant_component(58, c, b1);
      nv2a_vsh_constant_component(59, c, b0);
    }
  }
  // A right triangle over [0, 64) x [0, 64) at depth z.
  void draw(float z = 0.5f, float w = 1) {
    V a, b, c;
    vertex(a, 0, 0, z, w);
    vertex(b, 64, 0, z, w);
    vertex(c, 0, 64, z, w);
    nv2a_pb_clip_triangle(a, b, c);
  }
};

TEST_F(Raster3d, EyePlane) {
  V a, b, c;
  vertex(a, 10, 10, 0.5f, 1);
  vertex(b, 100, 10, 0.5f, 1);
  vertex(c, -50, -100, 0.5f, -1);
  nv2a_pb_clip_triangle(a, b, c);
  EXPECT_EQ(g_nv2a_pb_raster3d.drawn, 2u);
  EXPECT_EQ(g_nv2a_pb_raster3d.behind_eye, 0u);
  draw(0.5f, 0.0005f);
  EXPECT_EQ(g_nv2a_pb_raster3d.behind_eye, 1u);
  EXPECT_EQ(g_nv2a_pb_raster3d.drawn, 2u);
}

// Each depth function against a buffer holding the triangle's own depth.
TEST_F(Raster3d, DepthFunctions) {
  const struct {
    uint32_t func;
    bool pass;
  } rows[] = {{0x0200, false}, {0x0201, false}, {0x0202, true}, {0x0203, true},
              {0x0204, false}, {0x0205, false}, {0x0206, true}, {0x0207, true}};
  x.depth_enable = 1;
  float* depth = nv2a_pb_depth_buffer();
  ASSERT_NE(depth, nullptr);
  for (const auto& r : rows) {
    // Depth 0 interpolates exactly, whatever the weights' rounding.
    for (uint32_t i = 0; i < NV2A_PB_DEPTH_SIDE * NV2A_PB_DEPTH_SIDE; i++) depth[i] = 0;
    x.depth_func = r.func;
    const uint64_t px = g_nv2a_pb_raster3d.pixels, failed = g_nv2a_pb_raster3d.depth_failed;
    draw(0);
    EXPECT_EQ(g_nv2a_pb_raster3d.pixels > px, r.pass) << std::hex << r.func;
    EXPECT_EQ(g_nv2a_pb_raster3d.depth_failed > failed, !r.pass) << std::hex << r.func;
  }
  // Less-than with writes on: the first passes, an identical second fails.
  x.depth_func = 0x0201;
  x.depth_mask = 1;
  for (uint32_t i = 0; i < NV2A_PB_DEPTH_SIDE * NV2A_PB_DEPTH_SIDE; i++) depth[i] = 3.4e38f;
  const uint64_t failed = g_nv2a_pb_raster3d.depth_failed;
  draw(0.25f);
  EXPECT_EQ(g_nv2a_pb_raster3d.depth_failed, failed);
  draw(0.25f);
  EXPECT_GT(g_nv2a_pb_raster3d.depth_failed, failed);
}

// The pixel box stops at x = 1024 even on a wider surface.
TEST_F(Raster3d, CutAt1024) {
  surface(2048, 8, 5);
  V a, b, c;
  vertex(a, 1000, 0, 0, 1);
  vertex(b, 1100, 0, 0, 1);
  vertex(c, 1000, 8, 0, 1);
  nv2a_pb_clip_triangle(a, b, c);
  EXPECT_NE(pixel(1020, 0), 0u);
  EXPECT_EQ(pixel(1030, 0), 0u);
}

// Alpha test greater-than 0x80 keeps 0x81, drops 0x80.
TEST_F(Raster3d, AlphaTest) {
  x.alpha_enable = 1;
  x.alpha_func = 0x0204;
  x.alpha_ref = 0x80;
  for (uint32_t alpha : {0x80u, 0x81u}) {
    surface(128, 128, 5);
    V a, b, c;
    vertex(a, 0, 0, 0, 1);
    vertex(b, 64, 0, 0, 1);
    vertex(c, 0, 64, 0, 1);
    for (V* v : {&a, &b, &c}) (*v)[1][3] = static_cast<float>(alpha) / 255;
    nv2a_pb_clip_triangle(a, b, c);
    EXPECT_EQ(pixel(4, 4) != 0, alpha == 0x81) << alpha;
  }
}

// The gathered texel fetch (swizzled 32-bit textures, eight pixels at once)
// against the per-texel fetch it stands for: random triangles, sides,
// formats, address modes, coordinates beyond the texture, stage modes, with
// and without combiners, and textures that do not lie whole in guest memory,
// each drawn both ways into the same surface.
TEST_F(Raster3d, GatheredTexelsMatchThePerTexelFetch) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the gathered fetch runs on AVX2 only";
  std::mt19937 rng(30);
  auto real = [&](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() % 10001) / 10000; };
  const uint32_t formats[] = {0x06, 0x07, 0x05, 0x12};  // two gathered, two not
  for (int t = 0; t < 300; t++) {
    const uint32_t w = 1u << rng() % 8, h = 1u << rng() % 8;
    const uint32_t bytes = w * h * 4;
    const uint32_t tex = rng() % 4 == 0 ? RAM - bytes / 2 - 4 * (rng() % 4) : 0x200000 + 4 * (rng() % 64);
    for (uint32_t i = 0; i < bytes && tex + i < RAM; i++) mem_.base()[tex + i] = static_cast<uint8_t>(rng());
    const uint32_t addr_u = rng() % 3, addr_v = rng() % 3;
    x.stages[0] = {tex, w, h, 4 * w, formats[rng() % 4], addr_u, addr_v, 0, 1, 0, 0, 1};
    x.rc_control_set = rng() % 4 != 0;
    x.rc = {};
    x.rc.control = 1;
    x.rc.stage_program = 1 + rng() % 3;
    x.rc.color_icw[0] = 8u << 24 | 4u << 16;       // texture 0 x diffuse
    x.rc.alpha_icw[0] = (8u | 16u) << 24 | (4u | 16u) << 16;
    x.rc.color_ocw[0] = 12u << 4;
    x.rc.alpha_ocw[0] = 12u << 4;
    V v[3];
    for (V& p : v) {
      vertex(p, real(-20, 116), real(-20, 116), real(0, 1), real(0.5f, 2));
      for (int c = 0; c < 4; c++) p[1][c] = real(0, 1);
      for (int c = 0; c < 4; c++) p[4][c] = c == 3 ? real(0.5f, 2) : real(-3, 3);
    }
    std::vector<uint8_t> pictures[2];
    for (int off = 0; off < 2; off++) {
      g_nv2a_pb_gather_off = off != 0;
      surface(96, 96, 5);
      nv2a_pb_clip_triangle(v[0], v[1], v[2]);
      pictures[off].assign(mem_.base() + SURF, mem_.base() + SURF + 96 * 96 * 4);
    }
    g_nv2a_pb_gather_off = false;
    ASSERT_EQ(pictures[0], pictures[1]) << "case " << t << ": " << w << "x" << h << " format "
                                        << x.stages[0].color_format << " at " << std::hex << tex;
  }
}

// A texture lying on the pixels being drawn: each pixel's texel is read
// after every pixel drawn before it is written, so drawn with the gathered
// fetch and with the per-texel fetch the pictures agree (the gathered
// fetch's path runs several groups of pixels through the combiners at once
// only where the texture lies apart from the pixels).
TEST_F(Raster3d, TextureOnTheSurfaceReadsThePixelsDrawnBefore) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the gathered fetch runs on AVX2 only";
  std::mt19937 rng(32);
  auto real = [&](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() % 10001) / 10000; };
  constexpr uint32_t SIDE = 96;
  std::vector<uint8_t> start(SIDE * SIDE * 4);
  for (int t = 0; t < 100; t++) {
    const uint32_t w = 16u << rng() % 3, h = 16u << rng() % 3;
    // Anywhere on the surface, from its first row to its last.
    const uint32_t tex = SURF + 4 * static_cast<uint32_t>(rng() % (SIDE * SIDE - w * h));
    const uint32_t addr_u = static_cast<uint32_t>(rng() % 3), addr_v = static_cast<uint32_t>(rng() % 3);
    x.stages[0] = {tex, w, h, 4 * w, 0x06, addr_u, addr_v, 0, 1, 0, 0, 1};
    x.rc_control_set = 1;
    x.rc = {};
    x.rc.control = 1;
    x.rc.stage_program = 1;
    x.rc.color_icw[0] = 8u << 24 | 4u << 16;  // texture 0 x diffuse
    x.rc.color_ocw[0] = 12u << 4;
    V v[3];
    for (V& p : v) {
      vertex(p, real(-8, SIDE + 8), real(-8, SIDE + 8), 0.5f, real(0.5f, 2));
      for (int c = 0; c < 4; c++) p[1][c] = real(0.5f, 1);
      for (int c = 0; c < 4; c++) p[4][c] = c == 3 ? 1.0f : real(-2, 2);
    }
    for (uint8_t& b : start) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> pictures[2];
    for (int off = 0; off < 2; off++) {
      g_nv2a_pb_gather_off = off != 0;
      surface(SIDE, SIDE, 5);
      memcpy(mem_.base() + SURF, start.data(), start.size());
      nv2a_pb_clip_triangle(v[0], v[1], v[2]);
      pictures[off].assign(mem_.base() + SURF, mem_.base() + SURF + start.size());
    }
    g_nv2a_pb_gather_off = false;
    ASSERT_EQ(pictures[0], pictures[1]) << "case " << t << ": " << w << "x" << h << " at " << std::hex << tex;
  }
}

// A transformed, textured, combined triangle against a reference worked out
// here pixel by pixel from the one-pixel pieces (nv2a_pb_sample_stage,
// nv2a_rc_eval, nv2a_pb_pack_colour) with the rasteriser's own expressions:
// edges, barycentric weights, attributes and coordinates over w. Random
// triangles, combiner programs (mostly of the simple shape the rasteriser
// runs inline, some general stages and final combiners; registers that start
// at zero written and read again), stage-0 modes 0, 1 and 4 and formats the
// texels of which are gathered or fetched one by one; then again with q 1 at
// every vertex (stage coordinates that are not projective) and some vertices
// close to the eye plane.
TEST_F(Raster3d, CombinedPixelsMatchAPerPixelReference) {
  std::mt19937 rng(27);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto real = [&](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(pick(10001)) / 10000; };
  const uint32_t formats[] = {0x06, 0x07, 0x05, 0x12};
  const uint8_t regs[] = {0, 3, 4, 5, 8, 9, 12, 13, 6};
  constexpr uint32_t SIDE = 96, TEX = 0x200000;  // boxes wider and narrower than a row span pays for
  for (int t = 0; t < 800; t++) {
    const bool unit_q = t >= 400;
    const uint32_t w = 1u << pick(6), h = 1u << pick(6);
    for (uint32_t i = 0; i < w * h * 4; i++) mem_.base()[TEX + i] = static_cast<uint8_t>(rng());
    x.stages[0] = {TEX, w, h, 4 * w, formats[pick(4)], pick(3), pick(3), 0, 1, 0, 0, 1};
    x.rc_control_set = 1;
    x.rc = {};
    const uint32_t stages = 1 + pick(3);
    x.rc.control = stages | (pick(2) ? 0x100u : 0u);
    const uint32_t modes[] = {0, 1, 4};
    x.rc.stage_program = modes[pick(3)];
    x.fog_color = rng();
    for (uint32_t i = 0; i < stages; i++) {
      const bool simple = pick(4) != 0;
      for (int k = 0; k < 4; k++) {
        const uint32_t reg = regs[pick(sizeof regs)];
        const uint32_t map = simple ? (reg == 0 ? pick(8) : 0) : pick(8);
        x.rc.color_icw[i] |= (reg | (pick(5) == 0 ? 16u : 0u) | map << 5) << (24 - 8 * k);
      }
      const uint32_t dest[] = {0, 12, 13, 6, 4};
      const uint32_t ab = dest[pick(5)], cd = dest[pick(5)], sum = dest[pick(5)];
      x.rc.color_ocw[i] = ab << 4 | cd | sum << 8 | (pick(4) == 0 ? 0x80000u : 0u);
      if (!simple) {
        x.rc.color_ocw[i] |= (rng() & 0x7F000u);
        x.rc.alpha_icw[i] = rng();
        x.rc.alpha_ocw[i] = rng() & 0xFFFFF;
      }
      x.rc.factor0[i] = rng();
      x.rc.factor1[i] = rng();
    }
    if (pick(3) == 0) {
      x.rc.final0 = rng();
      x.rc.final1 = rng() & 0xFFFFFFE0;
    }
    V v[3];
    for (V& p : v) {
      const float px = real(-8, SIDE + 8), py = real(-8, SIDE + 8);
      const float w_clip = unit_q && pick(4) == 0 ? real(0.0011f, 0.01f) : real(0.5f, 2);
      vertex(p, px, py, 0.5f, w_clip);
      for (int r = 1; r < 3; r++)
        for (int c = 0; c < 4; c++) p[r][c] = real(-0.2f, 1.2f);
      for (int c = 0; c < 4; c++)
        p[4][c] = c == 3 ? (unit_q ? 1.0f : pick(8) == 0 ? 0.0f : real(0.5f, 2)) : real(-3, 3);
    }
    surface(SIDE, SIDE, 5);
    memset(mem_.base() + SURF, 0x5A, SIDE * SIDE * 4);
    g_nv2a_pb_raster = {};
    g_nv2a_pb_raster.brightest = 0x00000040u;
    nv2a_pb_clip_triangle(v[0], v[1], v[2]);
    uint64_t written = 0;
    uint32_t brightest = 0x00000040u;  // the writer's rising order keeps the first of the brightest

    const float *p0 = v[0][0], *p1 = v[1][0], *p2 = v[2][0];
    const float area = (p2[1] - p0[1]) * (p1[0] - p0[0]) - (p2[0] - p0[0]) * (p1[1] - p0[1]);
    const float dx0 = p2[0] - p1[0], dy0 = p2[1] - p1[1], dx1 = p1[0] - p0[0], dy1 = p1[1] - p0[1];
    const float dx2 = p0[0] - p2[0], dy2 = p0[1] - p2[1];
    float fog[4], iw[3], tc[3][4];
    for (int c = 0; c < 3; c++) fog[c] = static_cast<float>(x.fog_color >> (8 * c) & 0xFF) / 255.0f;
    for (int k = 0; k < 3; k++) {
      iw[k] = 1 / v[k][0][3];
      for (int c = 0; c < 4; c++) tc[k][c] = v[k][4][c] / v[k][0][3];
    }
    for (uint32_t py = 0; py < SIDE; py++)
      for (uint32_t px = 0; px < SIDE; px++) {
        const float qx = static_cast<float>(px) + 0.5f, qy = static_cast<float>(py) + 0.5f;
        const float e0 = (qy - p1[1]) * dx0 - (qx - p1[0]) * dy0, e1 = (qy - p0[1]) * dx1 - (qx - p0[0]) * dy1;
        const float e2 = (qy - p2[1]) * dx2 - (qx - p2[0]) * dy2;
        const bool in = (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
        uint32_t want = 0x5A5A5A5A;
        if (in) {
          const float b[3] = {e0 / area, e2 / area, e1 / area};
          const auto weigh = [&](float a0, float a1, float a2) { return b[0] * a0 + b[1] * a1 + b[2] * a2; };
          const float w_in = weigh(iw[0], iw[1], iw[2]);
          float diffuse[4], specular[4], tex[4][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
          for (int c = 0; c < 4; c++) {
            diffuse[c] = weigh(v[0][1][c], v[1][1][c], v[2][1][c]);
            specular[c] = weigh(v[0][2][c], v[1][2][c], v[2][2][c]);
          }
          fog[3] = weigh(1, 1, 1);  // fog off: every vertex's factor is 1
          float coords[4];
          for (int c = 0; c < 4; c++) coords[c] = weigh(tc[0][c], tc[1][c], tc[2][c]) / w_in;
          if (x.rc.stage_program == 1) {
            const float q = coords[3] == 0 ? 1 : coords[3];
            nv2a_pb_sample_stage(coords[0] / q, coords[1] / q, &x.stages[0], 0, tex[0]);
          } else if (x.rc.stage_program == 4) {
            for (int c = 0; c < 4; c++) tex[0][c] = std::clamp(coords[c], 0.0f, 1.0f);
          }
          float out[4];
          nv2a_rc_eval(&x.rc, diffuse, specular, fog, tex, out);
          want = nv2a_pb_pack_colour(out);
          written++;
          if ((want & 0xFFFFFF) > (brightest & 0xFFFFFF)) brightest = want;
        }
        ASSERT_EQ(pixel(px, py), want) << "case " << t << " pixel " << px << ", " << py << " mode "
                                       << x.rc.stage_program << " format " << x.stages[0].color_format;
      }
    EXPECT_EQ(g_nv2a_pb_raster.pixels_written, written) << "case " << t;
    ASSERT_EQ(g_nv2a_pb_raster.brightest, brightest) << "case " << t;
  }
}

// Stage mode 5 with clip bits 0 discards pixels whose s is negative.
TEST_F(Raster3d, StageClipMode) {
  x.rc_control_set = 1;
  x.rc.stage_program = 5;
  memset(mem_.base() + SURF, 0xFF, x.color_pitch * 128);
  V a, b, c;
  vertex(a, 0, 0, 0, 1);
  vertex(b, 64, 0, 0, 1);
  vertex(c, 0, 64, 0, 1);
  a[4][0] = -1;
  b[4][0] = 1;
  c[4][0] = -1;
  nv2a_pb_clip_triangle(a, b, c);
  EXPECT_EQ(pixel(2, 2), 0xFFFFFFFFu);   // s < 0: discarded
  EXPECT_EQ(pixel(50, 2), 0x00000000u);  // s > 0: R0 of the empty combiner
}

// Fog mode 0x0802 with coordinate 0 and parameter 0 = 1.0 gives 0.5, seen
// through a final combiner that outputs the fog factor.
TEST_F(Raster3d, FogFactor) {
  x.rc_control_set = 1;
  x.fog_enable = 1;
  x.fog_mode = 0x0802;
  const float one = 1;
  memcpy(&x.fog_p0, &one, 4);
  x.rc.final0 = 1u << 5 << 24 | (3u | 0x10) << 16;  // A = 1, B = fog alpha
  x.rc.final1 = (0u | 0x10 | 1u << 5) << 8;         // G = 1
  draw();
  EXPECT_EQ(pixel(4, 4), 0xFF808080u);
}

}  // namespace
