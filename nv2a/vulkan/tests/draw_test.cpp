// The draw path on lavapipe through PGRAPH's own methods: the whole Vulkan
// renderer started from the registry, surfaces, vertex arrays and draws set
// up by method words as a push buffer would, pictures downloaded into guest
// memory and compared with a CPU reference (pixel centres inside the
// triangle's edges, exact clear-value encodings). Validation with
// synchronization validation is on; any message fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nv2a/device/pgraph_kelvin.h"
#include "nv2a/device/tests/device_fixture.h"
#include "nv2a/vulkan/draw.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/reports.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/vertex.h"

namespace {

constexpr uint32_t DMA = 0x10;  // one DMA object over all of guest memory
constexpr uint32_t COLOR_AT = 0x100000;
constexpr uint32_t ZETA_AT = 0x400000;
constexpr uint32_t VERTICES_AT = 0x800000;
constexpr uint32_t REPORT_AT = 0x20000;
constexpr uint32_t TRIANGLES = 5;
constexpr uint32_t DIFFUSE = 0xFF20C040;  // A, R, G, B

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// A vertex as the arrays and the inline array hold it: position (x, y, z)
// and a D3D colour, 16 bytes.
struct Vertex {
  float x, y, z;
  uint32_t color;
};

// Pixels whose centre lies inside a triangle with vertices on the 1/16 grid
// the chip snaps to; no centre may lie on an edge (the rasteriser's
// 1/256-pixel grid holds these vertices exactly), so any fill convention
// gives the same pixels.
std::vector<bool> coverage(const Vertex (&v)[3], uint32_t w, uint32_t h) {
  std::vector<bool> inside(size_t{w} * h, false);
  for (uint32_t py = 0; py < h; py++) {
    for (uint32_t px = 0; px < w; px++) {
      const double cx = px + 0.5, cy = py + 0.5;
      double e[3];
      for (int i = 0; i < 3; i++) {
        const Vertex& a = v[i];
        const Vertex& b = v[(i + 1) % 3];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        e[i] = ((cy - a.y) * (b.x - a.x) - (cx - a.x) * (b.y - a.y)) / len;
        EXPECT_GT(std::fabs(e[i]), 0.002) << "a pixel centre on an edge: " << px << "," << py;
      }
      inside[size_t{py} * w + px] = (e[0] > 0 && e[1] > 0 && e[2] > 0) || (e[0] < 0 && e[1] < 0 && e[2] < 0);
    }
  }
  return inside;
}

class DrawTest : public nv2a_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_config.renderer = PGRAPH_RENDERER_VULKAN;
    g_config.validation = vxm_env_set("NV2A_VK_VALIDATION");
    g_config.surface_scale = scale_;
    pgraph_init(d_);
    nv2a_vk_set_draws_off(0);
    pg_ = &d_->pgraph;
    ASSERT_TRUE(pgraph_try_configured_renderer(pg_));
    ASSERT_EQ(pg_->renderer->type, PGRAPH_RENDERER_VULKAN);
    r_ = pgraph_vk_state(pg_);
    ASSERT_NE(r_, nullptr);
    const uint32_t obj[3] = {0x3D, 0x7FFFFFF, 0};
    memcpy(ramin_.data() + DMA, obj, sizeof obj);
    pg_->regs[0x160] = 0x97;  // subchannel 0 holds the 3D class
    for (uint32_t m : {0x194u, 0x198u, 0x19Cu, 0x1A8u}) send(m, {DMA});
    fixed_function_diffuse();
  }

  void TearDown() override {
    if (pg_) pgraph_destroy(pg_);
    g_config.surface_scale = 1;
    pgraph_vk_set_vertex_copies(true);
    DeviceTest::TearDown();
  }

  // One run of method words on subchannel 0.
  void send(uint32_t method, std::vector<uint32_t> words, bool incrementing = true) {
    std::lock_guard<std::mutex> hold(pg_->lock);
    size_t at = 0;
    while (at < words.size()) {
      const uint32_t m = incrementing ? method + 4 * static_cast<uint32_t>(at) : method;
      at += pgraph_method(d_, 0, m, words[at], words.data() + at, words.size() - at,
                          words.size() - at, incrementing);
    }
  }
  void reg(uint32_t r, uint32_t v) { pgraph_reg_set(pg_, r, v); }

  // Positions pass through (identity composite matrix, no viewport offset),
  // the fragment is the diffuse colour: the final combiner's D and G.
  void fixed_function_diffuse() {
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) pg_->vertex_constants[i][j] = bits(i == j ? 1.0f : 0.0f);
    reg(0xFB4, 0);
    reg(0x1944, 0x00000004);
    reg(0x1948, 0x00001400);
    reg(0x1A44, 0x0FFF0000);  // window clip 0 covers everything
    reg(0x1A64, 0x0FFF0000);
    reg(0x194C, 0xFu << 26);
  }

  // A linear target of w x h: colour format (0 none) at COLOR_AT, zeta
  // format (1 Z16 or 2 Z24S8, the chip has no other) at ZETA_AT. A
  // colour-only target is one drawn with the depth and stencil tests off.
  void target(uint32_t color, uint32_t zeta, uint32_t w, uint32_t h, uint32_t antialias = 0) {
    w_ = w;
    h_ = h;
    color_bpp_ = color == 1 || color == 3 ? 2 : color == 9 ? 1 : color == 10 ? 2 : 4;
    send(0x200, {w << 16, h << 16, color | zeta << 4 | 1u << 8 | antialias << 12,
                 (w * color_bpp_) | (w * (zeta == 1 ? 2 : 4)) << 16, COLOR_AT, ZETA_AT});
  }

  // The array layout of Vertex: position float3 at 0, colour as 4 bytes at 12.
  void arrays(uint64_t at, uint32_t stride = 16) {
    send(0x1720, {static_cast<uint32_t>(at)});
    send(0x172C, {static_cast<uint32_t>(at + 12)});
    send(0x1760, {2u | 3u << 4 | stride << 8});
    send(0x176C, {0u | 4u << 4 | stride << 8});
  }
  void no_arrays() {
    send(0x1760, {2u});
    send(0x176C, {2u});
  }
  void put(uint64_t at, const Vertex* v, size_t n, uint32_t stride = 16) {
    for (size_t i = 0; i < n; i++) memcpy(vram_ + at + i * stride, &v[i], sizeof(Vertex));
  }

  void begin(uint32_t primitive = TRIANGLES) { send(0x17FC, {primitive}); }
  void end() { send(0x17FC, {0}); }
  void clear(uint32_t mask, uint32_t color_value, uint32_t zeta_value = 0,
             uint32_t rect_x = 0x0FFF0000, uint32_t rect_y = 0x0FFF0000) {
    send(0x1D98, {rect_x, rect_y});
    send(0x1D8C, {zeta_value, color_value, mask});
  }

  // Everything drawn reaches guest memory.
  void download() {
    pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
    NV2AVkSurfaces* ss = r_->surfaces;
    for (NV2AVkSurface* s : {ss->color_binding, ss->zeta_binding})
      if (s) pgraph_vk_download_surface(d_, s, true);
  }
  uint32_t pixel(uint32_t x, uint32_t y) const {
    uint32_t v = 0;
    memcpy(&v, vram_ + COLOR_AT + (size_t{y} * w_ + x) * color_bpp_, color_bpp_);
    return v;
  }
  uint32_t zeta_word(uint32_t x, uint32_t y) const {
    uint32_t v;
    memcpy(&v, vram_ + ZETA_AT + (size_t{y} * w_ + x) * 4, 4);
    return v;
  }
  std::vector<uint32_t> picture() const {
    std::vector<uint32_t> out;
    for (uint32_t y = 0; y < h_; y++)
      for (uint32_t x = 0; x < w_; x++) out.push_back(pixel(x, y));
    return out;
  }
  // The picture is the clear colour with the reference's pixels in colour.
  void expect_picture(const std::vector<bool>& inside, uint32_t color, uint32_t background) {
    int wrong = 0;
    for (uint32_t y = 0; y < h_; y++) {
      for (uint32_t x = 0; x < w_; x++) {
        const uint32_t want = inside[size_t{y} * w_ + x] ? color : background;
        if (pixel(x, y) != want && wrong++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << pixel(x, y)
                        << " want " << want;
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  // Counts the passing pixels of a 100 x 50 rectangle at (10, 20) into a
  // report record; the count the record holds after the finish.
  uint32_t rectangle_report() {
    const Vertex quad[6] = {{10, 20, 0, DIFFUSE}, {110, 20, 0, DIFFUSE}, {110, 70, 0, DIFFUSE},
                            {10, 20, 0, DIFFUSE}, {110, 70, 0, DIFFUSE}, {10, 70, 0, DIFFUSE}};
    put(VERTICES_AT, quad, 6);
    arrays(VERTICES_AT);
    send(0x17C8, {1});  // the count starts again
    send(0x17CC, {1});  // passing pixels are counted
    begin();
    send(0x1810, {5u << 24});
    end();
    send(0x17D0, {0x01000000 | REPORT_AT});
    send(0x17CC, {0});
    EXPECT_GE(r_->num_queries_in_flight, 1u);
    pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
    uint32_t count;
    memcpy(&count, vram_ + REPORT_AT + 8, 4);
    return count;
  }

  uint32_t scale_ = 1;
  NV2APgraphState* pg_ = nullptr;
  NV2AVkRendererState* r_ = nullptr;
  uint32_t w_ = 0, h_ = 0, color_bpp_ = 4;
};

const Vertex TRIANGLE[3] = {{3.25f, 2.75f, 0, DIFFUSE},
                            {27.5f, 6.125f, 0, DIFFUSE},
                            {10.0625f, 25.875f, 0, DIFFUSE}};

float channel(uint32_t color, int shift) { return static_cast<float>(color >> shift & 0xFF) / 255; }

// One triangle drawn by each of the four kinds, and by draw arrays whose
// positions sit at an offset the GPU cannot read in place, gives the
// reference's pixels.
TEST_F(DrawTest, EveryKindDrawsTheSamePixels) {
  const std::vector<bool> inside = coverage(TRIANGLE, 32, 32);
  const char* kinds[] = {"draw arrays", "inline elements", "inline buffer", "inline array",
                         "unaligned arrays"};
  std::vector<uint32_t> first;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    target(8, 2, 32, 32);
    clear(0xF0, 0xFF000000);
    const std::string k = kind;
    if (k == "draw arrays" || k == "unaligned arrays") {
      const uint64_t at = k == "draw arrays" ? VERTICES_AT : VERTICES_AT + 6;
      put(at, TRIANGLE, 3);
      arrays(at);
      begin();
      send(0x1810, {2u << 24 | 0});
      end();
    } else if (k == "inline elements") {
      // Vertices 5, 2 and 9 of an array where only those hold the triangle.
      const Vertex far = {-100, -100, 0, 0xFFFFFFFF};
      std::vector<Vertex> ring(10, far);
      ring[5] = TRIANGLE[0];
      ring[2] = TRIANGLE[1];
      ring[9] = TRIANGLE[2];
      put(VERTICES_AT, ring.data(), ring.size());
      arrays(VERTICES_AT);
      begin();
      send(0x1808, {5, 2, 9}, false);
      end();
    } else if (k == "inline buffer") {
      no_arrays();
      begin();
      for (const Vertex& v : TRIANGLE) {
        send(0x1A30, {bits(channel(v.color, 16)), bits(channel(v.color, 8)),
                      bits(channel(v.color, 0)), bits(channel(v.color, 24))});
        send(0x1A00, {bits(v.x), bits(v.y), bits(v.z), bits(1.0f)});
      }
      end();
    } else {
      send(0x1760, {2u | 3u << 4});
      send(0x176C, {0u | 4u << 4});
      begin();
      std::vector<uint32_t> words;
      for (const Vertex& v : TRIANGLE) {
        for (uint32_t w : {bits(v.x), bits(v.y), bits(v.z), v.color}) words.push_back(w);
      }
      send(0x1818, words, false);
      end();
    }
    download();
    expect_picture(inside, DIFFUSE, 0xFF000000);
    if (first.empty()) first = picture();
    EXPECT_EQ(picture(), first);
  }
  EXPECT_EQ(r_->failed_draws, 0u);
}

// Ranges that do not touch draw separately; the vertices between them are
// not drawn.
TEST_F(DrawTest, SeveralDrawArrayRangesInOneDraw) {
  target(8, 2, 32, 32);
  clear(0xF0, 0xFF000000);
  std::vector<Vertex> ring(13, Vertex{-50, -50, 0, 0xFFFFFFFF});
  ring[3] = {0, 0, 0, 0xFFFFFFFF};  // a huge triangle no range names
  ring[4] = {64, 0, 0, 0xFFFFFFFF};
  ring[5] = {0, 64, 0, 0xFFFFFFFF};
  const Vertex left[3] = {{1, 1, 0, 0xFF0000FF}, {14, 1, 0, 0xFF0000FF}, {1, 30, 0, 0xFF0000FF}};
  const Vertex right[3] = {{31, 2, 0, 0xFF00FF00}, {31, 31, 0, 0xFF00FF00},
                           {18, 31, 0, 0xFF00FF00}};
  std::copy(left, left + 3, ring.begin());
  std::copy(right, right + 3, ring.begin() + 10);
  put(VERTICES_AT, ring.data(), ring.size());
  arrays(VERTICES_AT);
  begin();
  send(0x1810, {2u << 24 | 0, 2u << 24 | 10}, false);
  end();
  download();
  EXPECT_EQ(pixel(2, 2), 0xFF0000FFu);
  EXPECT_EQ(pixel(29, 29), 0xFF00FF00u);
  EXPECT_EQ(pixel(16, 2), 0xFF000000u);  // only the unnamed triangle covers it
  EXPECT_EQ(pixel(1, 25), 0xFF0000FFu);
  EXPECT_EQ(pixel(30, 6), 0xFF00FF00u);
}

// The CPU rewrites the vertex memory between two draws of one command
// buffer; each draw shows its own vertices, through GPU-side copies and
// without them.
TEST_F(DrawTest, VertexMemoryRewrittenBetweenDraws) {
  for (bool copies : {true, false}) {
    SCOPED_TRACE(copies ? "copies on" : "copies off");
    pgraph_vk_set_vertex_copies(copies);
    target(8, 2, 32, 32);
    clear(0xF0, 0xFF000000);
    const uint32_t dirty_finishes = r_->finish_counts[NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY];
    const uint32_t submits = r_->queue_submits;
    const Vertex left[3] = {{1, 1, 0, 0xFFFF0000}, {14, 1, 0, 0xFFFF0000}, {1, 30, 0, 0xFFFF0000}};
    const Vertex right[3] = {{31, 2, 0, 0xFF00FF00}, {31, 31, 0, 0xFF00FF00},
                             {18, 31, 0, 0xFF00FF00}};
    arrays(VERTICES_AT);
    put(VERTICES_AT, left, 3);
    begin();
    send(0x1810, {2u << 24});
    end();
    ASSERT_TRUE(r_->in_command_buffer);
    put(VERTICES_AT, right, 3);
    begin();
    send(0x1810, {2u << 24});
    end();
    download();
    EXPECT_EQ(pixel(2, 2), 0xFFFF0000u);
    EXPECT_EQ(pixel(29, 29), 0xFF00FF00u);
    EXPECT_EQ(pixel(16, 16), 0xFF000000u);
    const uint32_t finishes = r_->finish_counts[NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY] - dirty_finishes;
    if (copies) {
      EXPECT_EQ(finishes, 0u);
      EXPECT_EQ(r_->queue_submits - submits, 1u);
    } else {
      EXPECT_GE(finishes, 1u);
    }
  }
}

// Full, partial-channel and rectangle clears of colour; the rectangle's
// maximum below its minimum leaves a one-pixel column.
TEST_F(DrawTest, ColorClears) {
  target(8, 2, 16, 8);
  clear(0xF0, 0x11223344);
  download();
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 16; x++) ASSERT_EQ(pixel(x, y), 0x11223344u) << x << "," << y;

  // Bits 4 and 5 are red and green: those come from the new value.
  clear(0x30, 0xAABBCCDD);
  download();
  EXPECT_EQ(pixel(0, 0), 0x11BBCC44u);
  EXPECT_EQ(pixel(15, 7), 0x11BBCC44u);

  clear(0xF0, 0xFF000000);
  clear(0xF0, 0xFFFFFFFF, 0, 9u << 16 | 4, 5u << 16 | 2);  // x 4..9, y 2..5
  clear(0xF0, 0xFF0000FF, 0, 3u << 16 | 12, 7u << 16 | 0);  // x 12, max below min
  download();
  for (uint32_t y = 0; y < 8; y++) {
    for (uint32_t x = 0; x < 16; x++) {
      uint32_t want = 0xFF000000;
      if (x >= 4 && x <= 9 && y >= 2 && y <= 5) want = 0xFFFFFFFF;
      if (x == 12) want = 0xFF0000FF;
      EXPECT_EQ(pixel(x, y), want) << x << "," << y;
    }
  }
}

// Depth and stencil clears separately and together, on D24S8 as the guest's
// Z24S8 words; stencil on a 16-bit depth target clears nothing.
TEST_F(DrawTest, DepthAndStencilClears) {
  target(8, 2, 8, 8);
  reg(0x194C, 0xFu << 26 | 0x3u << 24);
  const struct {
    uint32_t mask, value, want;
  } steps[] = {
      {0x03, 0xFFFFFF00 | 0x5A, 0xFFFFFF5A},  // both
      {0x01, 0x80000000 | 0x11, 0x8000005A},  // depth only keeps the stencil
      {0x02, 0x00000000 | 0x22, 0x80000022},  // stencil only keeps the depth
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.mask);
    clear(s.mask, 0, s.value);
    download();
    EXPECT_EQ(zeta_word(0, 0), s.want) << std::hex << zeta_word(0, 0);
    EXPECT_EQ(zeta_word(7, 7), s.want) << std::hex << zeta_word(7, 7);
  }

  target(8, 1, 8, 8);
  clear(0x01, 0, 0x1234);
  download();
  uint16_t z16;
  memcpy(&z16, vram_ + ZETA_AT, 2);
  EXPECT_EQ(z16, 0x1234);
  clear(0x02, 0, 0xFFFF);
  download();
  memcpy(&z16, vram_ + ZETA_AT, 2);
  EXPECT_EQ(z16, 0x1234);
}

// Each colour format's clear value lands in guest memory in that format's
// own encoding; the formats the clear does not decode show magenta.
TEST_F(DrawTest, ClearValuePerColorFormat) {
  const struct {
    uint32_t format, value, want;
  } cases[] = {
      {1, 0x00007C1F, 0xFC1F},            // X1R5G5B5: red and blue, alpha bit set
      {3, 0x0000F81F, 0xF81F},            // R5G6B5
      {4, 0x00102030, 0xFF102030},        // X8R8G8B8: alpha is 1
      {8, 0x80102030, 0x80102030},        // A8R8G8B8
      {9, 0x00000000, 0xFF},              // an 8-bit target takes red: 1
      {10, 0x00000000, 0x00FF},           // two channels: red 1, green 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    target(c.format, 2, 8, 4);
    clear(0xF0, c.value);
    download();
    EXPECT_EQ(pixel(3, 2), c.want) << std::hex << pixel(3, 2);
  }
}

// A colour format without a table entry leaves colour unbound; depth is
// drawn and tested all the same.
TEST_F(DrawTest, UnknownColorFormatDrawsDepth) {
  target(5, 2, 32, 32);
  reg(0x194C, 0xFu << 26 | 0x3u << 24 | 1u << 14 | 7u << 16);  // depth test always
  clear(0x03, 0, 0xFFFFFF00);
  EXPECT_EQ(r_->surfaces->color_binding, nullptr);
  ASSERT_NE(r_->surfaces->zeta_binding, nullptr);
  put(VERTICES_AT, TRIANGLE, 3);
  arrays(VERTICES_AT);
  begin();
  send(0x1810, {2u << 24});
  end();
  EXPECT_TRUE(pg_->kelvin.zeta_surface.drawn);
  EXPECT_TRUE(r_->surfaces->zeta_binding->draw_dirty);
  download();
  const std::vector<bool> inside = coverage(TRIANGLE, 32, 32);
  for (uint32_t y = 0; y < 32; y++) {
    for (uint32_t x = 0; x < 32; x++) {
      if (inside[y * 32 + x]) {
        EXPECT_EQ(zeta_word(x, y) >> 8, 0u) << x << "," << y;
      } else {
        EXPECT_EQ(zeta_word(x, y), 0xFFFFFF00u) << x << "," << y;
      }
    }
  }
}

// A draw with no colour writes and neither depth nor stencil test records
// nothing and marks nothing.
TEST_F(DrawTest, DrawWithoutWritesRecordsNothing) {
  target(8, 2, 32, 32);
  reg(0x194C, 0);
  put(VERTICES_AT, TRIANGLE, 3);
  arrays(VERTICES_AT);
  begin();
  send(0x1810, {2u << 24});
  end();
  EXPECT_FALSE(r_->in_command_buffer);
  EXPECT_FALSE(pg_->kelvin.color_surface.drawn);
}

class ScaledDrawTest : public DrawTest {
 protected:
  void SetUp() override {
    scale_ = 2;
    DrawTest::SetUp();
  }
};

// A 100 x 50 rectangle of two triangles through the real draw path reports
// 5000 passing pixels, at scale 1 and at scale 2 (20000 samples divided by 4).
TEST_F(DrawTest, OcclusionReportOfARectangle) {
  target(8, 2, 640, 480);
  clear(0xF0, 0xFF000000);
  EXPECT_EQ(rectangle_report(), 5000u);
}

TEST_F(ScaledDrawTest, OcclusionReportOfARectangle) {
  target(8, 2, 640, 480);
  clear(0xF0, 0xFF000000);
  ASSERT_EQ(r_->surfaces->color_binding->scale, 2u);
  EXPECT_EQ(rectangle_report(), 5000u);
  // The picture is drawn at twice the size and comes back at the guest's.
  download();
  EXPECT_EQ(pixel(10, 20), DIFFUSE);
  EXPECT_EQ(pixel(109, 69), DIFFUSE);
  EXPECT_EQ(pixel(110, 70), 0xFF000000u);
  EXPECT_EQ(pixel(9, 19), 0xFF000000u);
}

// More counting draws with a report between each than the query pool holds
// in one command buffer (inline arrays, so no vertex copy finishes first):
// the draw path finishes first, and every pixel is counted once.
TEST_F(DrawTest, ReportsPastTheQueryPool) {
  target(8, 2, 64, 64);
  clear(0xF0, 0xFF000000);
  const Vertex quad[6] = {{1, 2, 0, DIFFUSE}, {11, 2, 0, DIFFUSE}, {11, 12, 0, DIFFUSE},
                          {1, 2, 0, DIFFUSE}, {11, 12, 0, DIFFUSE}, {1, 12, 0, DIFFUSE}};
  std::vector<uint32_t> words;
  for (const Vertex& v : quad) {
    for (uint32_t w : {bits(v.x), bits(v.y), bits(v.z), v.color}) words.push_back(w);
  }
  send(0x1760, {2u | 3u << 4});
  send(0x176C, {0u | 4u << 4});
  const uint32_t finishes = r_->finish_counts[NV2A_VK_FINISH_NEED_BUFFER_SPACE];
  send(0x17C8, {1});
  send(0x17CC, {1});
  constexpr uint32_t DRAWS = NV2A_VK_MAX_QUERIES + 100;
  for (uint32_t i = 0; i < DRAWS; i++) {
    begin();
    send(0x1818, words, false);
    end();
    send(0x17D0, {0x01000000 | REPORT_AT});
  }
  pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
  EXPECT_GE(r_->finish_counts[NV2A_VK_FINISH_NEED_BUFFER_SPACE] - finishes, 1u);
  uint32_t count;
  memcpy(&count, vram_ + REPORT_AT + 8, 4);
  EXPECT_EQ(count, 100u * DRAWS);
}

// Page widening, sorting and merging of the ranges a draw reads.
TEST(VertexRanges, WidenSortAndMerge) {
  NV2AVkRange a[] = {{0x1F00, 0x200}, {0x1010, 0x20}};
  ASSERT_EQ(pgraph_vk_merge_vertex_ranges(a, 2), 1);
  EXPECT_EQ(a[0].start, 0x1000u);
  EXPECT_EQ(a[0].length, 0x2000u);

  NV2AVkRange b[] = {{0x9000, 0x10}, {0x0, 0x1000}, {0x1000, 0x1}, {0x5FFF, 0x2}};
  ASSERT_EQ(pgraph_vk_merge_vertex_ranges(b, 4), 3);
  EXPECT_EQ(b[0].start, 0x0u);
  EXPECT_EQ(b[0].length, 0x2000u);  // touching ranges merge
  EXPECT_EQ(b[1].start, 0x5000u);
  EXPECT_EQ(b[1].length, 0x2000u);
  EXPECT_EQ(b[2].start, 0x9000u);
  EXPECT_EQ(b[2].length, 0x1000u);
}

}  // namespace
