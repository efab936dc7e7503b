// The 3D class's state, draw and transform methods through pgraph_method:
// registers and fields per family, the draw lists with their limits, the
// constant file and the program launch; and a complete draw through the real
// FIFO thread reaching a recording renderer.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/nv2a_vsh.h"
#include "nv2a/device/tests/fifo_fixture.h"
#include "tests/kit/child.h"
#include "tests/kit/pushbuf.h"

namespace {

using nv2a_test::DeviceTest;

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// ---- Recording renderer ----------------------------------------------------------------

// What the renderer saw at one operation.
struct Seen {
  std::string op;  // "begin", "flush", "end", "surface"
  uint32_t primitive = 0;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<uint32_t> elements;
  uint32_t array_words = 0;
  uint32_t buffer_vertices = 0;
  uint32_t blend = 0;         // register 0x1804
  uint32_t color_format = 0;  // surface layout
  uint64_t ctxdma_a = 0;
  uint32_t attr0_format = 0, attr0_stride = 0;
  uint32_t constant5_x = 0;
  bool constant5_dirty = false;
};

struct RendererLog {
  std::mutex lock;
  std::vector<Seen> seen;
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> lk(lock);
    return std::move(seen);
  }
};
RendererLog g_log;

void snap(const char* op, NV2ADeviceState* d) {
  const NV2APgraphState& pg = d->pgraph;
  Seen s;
  s.op = op;
  s.primitive = pg.open_primitive;
  for (uint32_t i = 0; i < pg.draw_array_count; i++) {
    s.ranges.emplace_back(pg.kelvin.draw_array_first[i], pg.kelvin.draw_array_size[i]);
  }
  s.elements.assign(pg.kelvin.inline_elements, pg.kelvin.inline_elements + pg.inline_element_count);
  s.array_words = pg.kelvin.inline_array_count;
  s.buffer_vertices = pg.kelvin.inline_buffer_vertices;
  s.blend = pg.regs[0x1804];
  s.color_format = pg.surface_layout.color_format;
  s.ctxdma_a = pg.kelvin.ctxdma_a;
  s.attr0_format = pg.vertex_attrs[0].format;
  s.attr0_stride = pg.vertex_attrs[0].stride;
  s.constant5_x = pg.vertex_constants[5][0];
  s.constant5_dirty = pg.vertex_constants_dirty[5];
  std::lock_guard<std::mutex> lk(g_log.lock);
  g_log.seen.push_back(std::move(s));
}

void rec_begin(NV2ADeviceState* d) { snap("begin", d); }
void rec_end(NV2ADeviceState* d) { snap("end", d); }
void rec_flush(NV2ADeviceState* d) { snap("flush", d); }
void rec_surface(NV2ADeviceState* d, bool, bool, bool) { snap("surface", d); }

// The Null renderer with its draws recorded; in the Null renderer's slot.
const PGRAPHRendererEntry g_recording = [] {
  PGRAPHRendererEntry e = pgraph_null_renderer;
  e.name = "Recording";
  e.ops.draw_begin = rec_begin;
  e.ops.draw_end = rec_end;
  e.ops.flush_draw = rec_flush;
  e.ops.surface_update = rec_surface;
  return e;
}();

// The graphics engine without a FIFO thread: methods go straight to
// pgraph_method on subchannel 0, bound to the 3D class.
class KelvinTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    NV2APgraphState& pg = d_->pgraph;
    memset(&pg.kelvin, 0, sizeof pg.kelvin);
    memset(pg.vertex_constants, 0, sizeof pg.vertex_constants);
    memset(pg.vertex_constants_dirty, 0, sizeof pg.vertex_constants_dirty);
    for (PGRAPHVertexAttr& a : pg.vertex_attrs) {
      float* buffer = a.inline_buffer;
      a = PGRAPHVertexAttr{};
      a.inline_buffer = buffer;
    }
    pgraph_init(d_);
    pg.renderer = &g_recording;
    pg.regs[0x160] = 0x97;  // subchannel 0's object class
    g_log.take();
  }
  void TearDown() override {
    std::atomic_ref<uint8_t>(nv2a_draws_off).store(0);
    d_->pgraph.renderer = nullptr;
    g_nv2a = nullptr;
    DeviceTest::TearDown();
  }

  NV2APgraphState& pg() { return d_->pgraph; }
  // One method run; returns the words consumed.
  uint32_t send(uint32_t method, std::vector<uint32_t> words, bool incrementing = true) {
    std::lock_guard<std::mutex> lk(pg().lock);
    return pgraph_method(d_, 0, method, words[0], words.data(), words.size(), words.size(),
                         incrementing);
  }
  void send1(uint32_t method, uint32_t word) { send(method, {word}); }
  uint32_t reg(uint32_t r) { return pg().regs[r]; }
};

// Each row: a register preset, one method word, the field it must hold.
TEST_F(KelvinTest, RegisterFamilies) {
  const struct {
    const char* name;
    uint32_t method, param, reg, preset, mask, want;
  } cases[] = {
      {"blend source 0x0302", 0x0344, 0x0302, 0x1804, 0, 0xF0, 4 << 4},
      {"blend source 0x0309 ignored", 0x0344, 0x0309, 0x1804, 0x70, 0xF0, 0x70},
      {"blend destination 0x8004", 0x0348, 0x8004, 0x1804, 0, 0xF00, 15 << 8},
      {"blend equation 0xF006", 0x0350, 0xF006, 0x1804, 0, 7, 6},
      {"blend equation outside ignored", 0x0350, 0x1234, 0x1804, 3, 7, 3},
      {"stencil fail 0x1E00", 0x0370, 0x1E00, 0x1954, 0, 0xF, 1},
      {"stencil fail outside", 0x0370, 0x9999, 0x1954, 0, 0xF, 1},
      {"stencil depth fail 0x8508", 0x0374, 0x8508, 0x1954, 0, 0xF0, 8 << 4},
      {"stencil pass 0 (zero)", 0x0378, 0, 0x1954, 0, 0xF00, 2 << 8},
      {"fog mode 0x2601", 0x029C, 0x2601, 0x1958, 7 << 16, 7 << 16, 0},
      {"fog mode 0x804", 0x029C, 0x804, 0x1958, 0, 7 << 16, 4 << 16},
      {"fog colour red and blue exchanged", 0x02A8, 0x11223344, 0x1980, 0, ~0u, 0x11443322},
      {"point size 511", 0x043C, 511, 0x198C, 7, ~0u, 511},
      {"point size 512 ignored", 0x043C, 512, 0x198C, 7, ~0u, 7},
      {"depth function 0x203", 0x0354, 0x203, 0x194C, 0, 0xF << 16, 3 << 16},
      {"depth function 0x208 ignored", 0x0354, 0x208, 0x194C, 5 << 16, 0xF << 16, 5 << 16},
      {"colour mask alpha and blue", 0x0358, 0x01000001, 0x194C, 0, 0xFu << 26,
       1u << 26 | 1u << 29},
      {"front polygon mode fill", 0x038C, 0x1B01, 0x1990, 0, 3, 2},
      {"back polygon mode 0x1B00", 0x0390, 0x1B00, 0x1990, 0, 0xC, 4},
      {"cull back faces", 0x039C, 0x405, 0x1990, 0, 3 << 21, 2 << 21},
      {"front face counter-clockwise", 0x03A0, 0x901, 0x1990, 0, 1 << 23, 1 << 23},
      {"front face outside ignored", 0x03A0, 0x902, 0x1990, 1 << 23, 1 << 23, 1 << 23},
      {"flat shading", 0x037C, 0x1D00, 0x1958, 0x80, 0x80, 0},
      {"control 0 bits", 0x0290, 0x00011001, 0x194C, 0, 1 << 25 | 1 << 23, 1 << 25 | 1 << 23},
      {"control 0 float depth", 0x0290, 0x00001000, 0x1990, 0, 1 << 29, 1 << 29},
      {"depth clamp on", 0x1D78, 0x10, 0x1A84, 0, 0x10, 0x10},
      {"depth clamp off", 0x1D78, 0x01, 0x1A84, 0x10, 0x10, 0},
      {"depth clamp other kept", 0x1D78, 0x20, 0x1A84, 0x10, 0x10, 0x10},
      {"smoothing of lines", 0x0320, 1, 0x1990, 0, 1 << 10, 1 << 10},
      {"combiner colour output 1", 0x1E44, 0xABCD, 0x1924, 0, ~0u, 0xABCD},
      {"combiner factor 0 of stage 1", 0x0A64, 0x1234, 0x1884, 0, ~0u, 0x1234},
      {"colour key of stage 2", 0x0AE8, 0x5678, 0x1878, 0, ~0u, 0x5678},
      {"register 0x1AB0", 0x1820, 0x9ABC, 0x1AB0, 0, ~0u, 0x9ABC},
      {"texgen sphere map, stage 1 T", 0x03D4, 0x2402, 0xFC0, 0, 7 << 23, 3 << 23},
      {"texgen normal map, stage 2 R", 0x03E8, 0x8511, 0xFBC, 0, 7 << 10, 4 << 10},
      {"texgen off", 0x03C0, 0, 0xFC0, 7 << 4, 7 << 4, 0},
      {"fog generation 6", 0x02A0, 6, 0xFB4, 0, 7 << 22, 4 << 22},
      {"fog generation 4", 0x02A0, 4, 0xFB4, 7 << 22, 7 << 22, 0},
      {"colour material sources", 0x0298, 0xE4, 0xFB8, 0, 0xFFu << 19,
       0u << 25 | 1u << 23 | 2u << 21 | 3u << 19},
      {"light control", 0x0294, 0x00030001, 0xFB8, 0, 1u << 18 | 1u << 30 | 1u << 17,
       1u << 18 | 1u << 30 | 1u << 17},
      {"execution mode", 0x1E94, 6, 0xFB4, 0, 3u << 30 | 1u << 18, 2u << 30 | 1u << 18},
      {"texture format, kept bits", 0x1B44, 0x12345672, 0x1A08, 0x8031, ~0u, 0x1234D6F3},
      {"texture palette, kept bits", 0x1BE0, 0xFFFFFFFF, 0x1A40, 0, ~0u, 0xFFFFFFCD},
      {"bump scale of stage 1", 0x1B78, 0x3F800000, 0x1858, 0, ~0u, 0x3F800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pg().regs[c.reg] = c.preset;
    send1(c.method, c.param);
    EXPECT_EQ(reg(c.reg) & c.mask, c.want) << std::hex << reg(c.reg);
  }
}

TEST_F(KelvinTest, DmaHandlesAndSurfaces) {
  const struct {
    uint32_t method;
    uint64_t PGRAPHKelvinState::*field;
  } handles[] = {
      {0x0180, &PGRAPHKelvinState::ctxdma_notify},   {0x0184, &PGRAPHKelvinState::ctxdma_a},
      {0x0188, &PGRAPHKelvinState::ctxdma_b},        {0x0190, &PGRAPHKelvinState::ctxdma_state},
      {0x0194, &PGRAPHKelvinState::ctxdma_color},    {0x0198, &PGRAPHKelvinState::ctxdma_zeta},
      {0x019C, &PGRAPHKelvinState::ctxdma_vertex_a}, {0x01A0, &PGRAPHKelvinState::ctxdma_vertex_b},
  };
  for (const auto& h : handles) {
    send1(h.method, 0x1000 + h.method);
    EXPECT_EQ(pg().kelvin.*h.field, 0x1000u + h.method) << std::hex << h.method;
  }
  PGRAPHKelvinState& k = pg().kelvin;
  EXPECT_TRUE(k.color_surface.binding_changed);
  EXPECT_TRUE(k.zeta_surface.binding_changed);
  // Only the colour DMA handle flushes the surfaces.
  auto seen = g_log.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, "surface");

  // A new surface type marks both surfaces; the same type with other formats neither.
  k.color_surface.binding_changed = k.zeta_surface.binding_changed = false;
  send1(0x0208, 0x09080228);
  EXPECT_EQ(k.surface_kind, 2u);
  EXPECT_TRUE(k.color_surface.binding_changed && k.zeta_surface.binding_changed);
  const PGRAPHSurfaceLayout& l = pg().surface_layout;
  EXPECT_EQ(l.color_format, 8u);
  EXPECT_EQ(l.zeta_format, 2u);
  EXPECT_EQ(l.log2_width, 8u);
  EXPECT_EQ(l.log2_height, 9u);
  k.color_surface.binding_changed = k.zeta_surface.binding_changed = false;
  send1(0x0208, 0x00001213);
  EXPECT_FALSE(k.color_surface.binding_changed || k.zeta_surface.binding_changed);
  EXPECT_EQ(l.antialias, 1u);

  // Pitches: only the surface whose pitch changed.
  send1(0x020C, 0x05000A00);
  k.color_surface.binding_changed = k.zeta_surface.binding_changed = false;
  send1(0x020C, 0x06000A00);
  EXPECT_FALSE(k.color_surface.binding_changed);
  EXPECT_TRUE(k.zeta_surface.binding_changed);
  EXPECT_EQ(k.zeta_surface.pitch, 0x600u);

  send1(0x0210, 0x1000);
  EXPECT_TRUE(k.color_surface.binding_changed);
  send1(0x0204, 0x01E00010);
  EXPECT_EQ(l.clip_y, 0x10u);
  EXPECT_EQ(l.clip_height, 0x1E0u);

  // Writes seen: set when writes were enabled before the mask changed.
  send1(0x0358, 0x01010101);
  EXPECT_FALSE(k.color_surface.writes_seen);
  send1(0x0358, 0);
  EXPECT_TRUE(k.color_surface.writes_seen);
}

// A two-word run at 0x02C4 fills slots 1-7 with word 0, then slots 2-7 with
// word 1; slot 0 keeps its value.
TEST_F(KelvinTest, WindowClipRunFillsTheRemainingSlots) {
  pg().regs[0x1A44] = 0x77;
  EXPECT_EQ(send(0x02C4, {0xAAAA, 0xBBBB}), 2u);
  EXPECT_EQ(reg(0x1A44), 0x77u);
  EXPECT_EQ(reg(0x1A48), 0xAAAAu);
  for (uint32_t j = 2; j < 8; j++) EXPECT_EQ(reg(0x1A44 + 4 * j), 0xBBBBu) << j;
}

TEST_F(KelvinTest, TextureStageMethods) {
  // Stage 0 has no bump matrix; stage 2's four words land in its registers.
  for (uint32_t k = 0; k < 4; k++) send1(0x1B28 + 4 * k, 0x100 + k);
  for (uint32_t r = 0x181C; r < 0x1848; r += 4) EXPECT_EQ(reg(r), 0u) << std::hex << r;
  for (uint32_t k = 0; k < 4; k++) send1(0x1BA8 + 4 * k, 0x200 + k);
  EXPECT_EQ(reg(0x1820), 0x200u);
  EXPECT_EQ(reg(0x182C), 0x201u);
  EXPECT_EQ(reg(0x1844), 0x202u);
  EXPECT_EQ(reg(0x1838), 0x203u);

  // Image methods mark the stage changed; address and border colour do not.
  send1(0x1B48, 5);
  send1(0x1B64, 6);
  EXPECT_FALSE(pg().kelvin.texture_changed[1]);
  send1(0x1B5C, 0x00400040);
  EXPECT_TRUE(pg().kelvin.texture_changed[1]);
  EXPECT_EQ(reg(0x1A18), 0x00400040u);
  EXPECT_EQ(reg(0x19C0), 5u);
  EXPECT_EQ(reg(0x1810), 6u);
}

// ---- Draw lists ----------------------------------------------------------------------------

TEST_F(KelvinTest, DrawArraysMergeUnlessToldNotTo) {
  send1(0x17FC, 5);
  send1(0x1810, 0x02000010);
  send1(0x1810, 0x02000013);
  ASSERT_EQ(pg().draw_array_count, 1u);
  EXPECT_EQ(pg().kelvin.draw_array_first[0], 16u);
  EXPECT_EQ(pg().kelvin.draw_array_size[0], 6u);
  pgraph_reset_draw_arrays(&pg());
  send1(0x1810, 0x02000010);
  pg().draw_array_no_merge = true;
  send1(0x1810, 0x02000013);
  ASSERT_EQ(pg().draw_array_count, 2u);
  EXPECT_EQ(pg().kelvin.draw_array_size[1], 3u);
  EXPECT_EQ(pg().kelvin.draw_array_min_start, 16u);
  EXPECT_EQ(pg().kelvin.draw_array_max_end, 22u);
  EXPECT_FALSE(pg().draw_array_no_merge);
}

// With indices pending, a draw-arrays method appends its vertices as indices
// and leaves the ranges and their bounds alone.
TEST_F(KelvinTest, DrawArraysWhileIndicesPending) {
  send1(0x17FC, 4);
  send1(0x1808, 7);
  send1(0x1810, 0x01000020);
  EXPECT_EQ(pg().draw_array_count, 0u);
  EXPECT_EQ(pg().kelvin.draw_array_min_start, 0xFFFFFFFFu);
  EXPECT_EQ(pg().kelvin.draw_array_max_end, 0u);
  ASSERT_EQ(pg().inline_element_count, 3u);
  EXPECT_EQ(pg().kelvin.inline_elements[1], 0x20u);
  EXPECT_EQ(pg().kelvin.inline_elements[2], 0x21u);
}

// An element after two ranges: the ranges are drawn first, then only the last
// range turns into indices ahead of the element's own.
TEST_F(KelvinTest, ArrayElementAfterTwoRanges) {
  send1(0x17FC, 4);
  send1(0x1810, 0x01000000);
  send1(0x1810, 0x01000010);
  g_log.take();
  EXPECT_EQ(send(0x1800, {0x00090008, 0x000B000A}, false), 2u);
  const auto seen = g_log.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, "flush");
  EXPECT_EQ(seen[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {16, 2}}));
  EXPECT_EQ(std::vector<uint32_t>(pg().kelvin.inline_elements,
                                  pg().kelvin.inline_elements + pg().inline_element_count),
            (std::vector<uint32_t>{16, 17, 8, 9, 10, 11}));
  EXPECT_EQ(pg().draw_array_count, 0u);
}

// With draws off a non-incrementing run is consumed whole and changes nothing.
TEST_F(KelvinTest, ArrayElementsWithDrawsOff) {
  send1(0x17FC, 4);
  send1(0x1810, 0x01000000);
  std::atomic_ref<uint8_t>(nv2a_draws_off).store(1);
  EXPECT_EQ(send(0x1808, {1, 2, 3}, false), 3u);
  EXPECT_EQ(send(0x1808, {1, 2, 3}, true), 1u);
  EXPECT_EQ(pg().inline_element_count, 0u);
  EXPECT_EQ(pg().draw_array_count, 1u);
}

TEST_F(KelvinTest, BeginEndHandsTheListsToTheRenderer) {
  send1(0x17FC, 0);  // end outside a block: no draw
  send1(0x17FC, 6);
  send1(0x17FC, 7);  // begin inside a block is dropped
  EXPECT_EQ(send(0x1818, {10, 11, 12}, false), 3u);
  send1(0x17FC, 0);
  const auto seen = g_log.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].op, "begin");
  EXPECT_EQ(seen[1].op, "end");
  EXPECT_EQ(seen[1].primitive, 6u);
  EXPECT_EQ(seen[1].array_words, 3u);
  EXPECT_EQ(pg().open_primitive, 0u);
  EXPECT_EQ(pg().kelvin.inline_array_count, 0u);
  EXPECT_EQ(pg().kelvin.inline_array[2], 12u);
}

// The first diffuse value after three position-only vertices back-fills them
// with the diffuse value current before it.
TEST_F(KelvinTest, ImmediateModeBackFill) {
  PGRAPHVertexAttr& diffuse = pg().vertex_attrs[NV2A_VERTEX_ATTR_DIFFUSE];
  diffuse.inline_value[0] = 0.25f;
  diffuse.inline_value[3] = 1.0f;
  send1(0x17FC, 5);
  for (int v = 0; v < 3; v++) {
    EXPECT_EQ(send(0x1500, {bits(v), bits(2.0f * v), bits(0)}), 3u);
  }
  EXPECT_EQ(pg().kelvin.inline_buffer_vertices, 3u);
  send1(0x156C, 0xFF0000FF);  // red, alpha 255 as bytes
  send(0x1500, {bits(9), bits(9), bits(9)});
  ASSERT_EQ(pg().kelvin.inline_buffer_vertices, 4u);
  const float* buf = diffuse.inline_buffer;
  for (int v = 0; v < 3; v++) {
    EXPECT_EQ(buf[4 * v], 0.25f) << v;
    EXPECT_EQ(buf[4 * v + 3], 1.0f) << v;
  }
  EXPECT_EQ(buf[12], 1.0f);
  EXPECT_EQ(buf[13], 0.0f);
  const float* pos = pg().vertex_attrs[0].inline_buffer;
  EXPECT_EQ(pos[4 * 2 + 1], 4.0f);
  EXPECT_EQ(pos[4 * 2 + 3], 1.0f);
}

TEST_F(KelvinTest, ImmediateAttributeConversions) {
  const struct {
    const char* name;
    uint32_t method;
    std::vector<uint32_t> words;
    unsigned attr;
    float want[4];
  } cases[] = {
      {"weight 0x169C", 0x169C, {bits(0.5f)}, NV2A_VERTEX_ATTR_WEIGHT, {0.5f, 0, 0, 1}},
      {"fog to all four", 0x1698, {bits(3.0f)}, NV2A_VERTEX_ATTR_FOG, {3, 3, 3, 3}},
      {"normal s16 pairs",
       0x1540,
       {0x80007FFF, 0x00004000},
       NV2A_VERTEX_ATTR_NORMAL,
       {1, -1, 16384 / 32767.0f, 0}},
      {"texture1 s16 pair", 0x15C0, {0xFFFE0003}, NV2A_VERTEX_ATTR_TEXTURE0 + 1, {3, -2, 0, 1}},
      {"texture3 four floats",
       0x1620,
       {bits(1), bits(2), bits(3), bits(4)},
       NV2A_VERTEX_ATTR_TEXTURE0 + 3,
       {1, 2, 3, 4}},
      {"generic 4ub of attribute 7", 0x195C, {0x00FF8000}, 7, {0, 128 / 255.0f, 1, 0}},
      {"generic 2f of attribute 4", 0x18A0, {bits(5), bits(6)}, 4, {5, 6, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.method, c.words), c.words.size());
    const float* v = pg().vertex_attrs[c.attr].inline_value;
    for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], c.want[i]) << i;
  }
}

TEST_F(KelvinTest, VertexArrayMethodsAndInlineValues) {
  send1(0x1764, 0x00001024);
  const PGRAPHVertexAttr& a = pg().vertex_attrs[1];
  EXPECT_EQ(a.format, 4u);
  EXPECT_EQ(a.components, 2u);
  EXPECT_EQ(a.stride, 0x10u);
  EXPECT_EQ(a.component_size, 1u);
  send1(0x1768, 0x00000C36);
  EXPECT_EQ(pg().kelvin.packed_attr_mask, 1u << 2);
  send1(0x1768, 0x00000C32);
  EXPECT_EQ(pg().kelvin.packed_attr_mask, 0u);
  send1(0x1728, 0x80001000);
  EXPECT_TRUE(pg().vertex_attrs[2].from_dma_b);
  EXPECT_EQ(pg().vertex_attrs[2].offset, 0x1000u);

  // Packed 11:11:10: 0x3FF is x = 1; 0x400 is x = -1024/1023, limited to -1.
  PGRAPHVertexAttr packed{};
  packed.format = NV2A_VTXFMT_PACKED;
  packed.components = 3;
  const struct {
    uint32_t word;
    float want[4];
  } words[] = {{0x000003FF, {1, 0, 0, 1}},
               {0x00000400, {-1, 0, 0, 1}},
               {0x80000000, {0, 0, -1, 1}},
               {0x1FF << 22 | 0x3FF << 11, {0, 1, 1, 1}}};
  for (const auto& w : words) {
    pgraph_update_inline_value(&packed, reinterpret_cast<const uint8_t*>(&w.word));
    for (int i = 0; i < 4; i++) EXPECT_EQ(packed.inline_value[i], w.want[i]) << std::hex << w.word;
  }
  // An element claiming seven float components is read as four (the source
  // holds exactly four: a fifth read trips the address sanitizer).
  PGRAPHVertexAttr wide{};
  wide.format = NV2A_VTXFMT_FLOAT;
  wide.components = 7;
  auto four = std::make_unique<float[]>(4);
  for (int i = 0; i < 4; i++) four[i] = i + 1.0f;
  pgraph_update_inline_value(&wide, reinterpret_cast<const uint8_t*>(four.get()));
  EXPECT_EQ(wide.inline_value[3], 4.0f);

  pg().vertex_attrs[3].inline_value[1] = 7;
  pg().vertex_attrs[9].inline_value[2] = 9;
  float values[16][4];
  int count = 0;
  pgraph_get_inline_values(&pg(), 1u << 3 | 1u << 9, values, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(values[0][1], 7.0f);
  EXPECT_EQ(values[1][2], 9.0f);
}

// 1251 ranges in one draw: the full list is drawn at the 1251st and collection
// restarts, so the renderer sees every range once.
TEST_F(KelvinTest, FullRangeListIsDrawnNotOverrun) {
  send1(0x17FC, 5);
  for (uint32_t i = 0; i < NV2A_MAX_BATCH_LENGTH + 1; i++) send1(0x1810, 10 * i);
  send1(0x17FC, 0);
  const auto seen = g_log.take();
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (const Seen& s : seen) {
    if (s.op == "flush" || s.op == "end") all.insert(all.end(), s.ranges.begin(), s.ranges.end());
  }
  ASSERT_EQ(all.size(), NV2A_MAX_BATCH_LENGTH + 1);
  for (uint32_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], std::make_pair(10 * i, 1u)) << i;
  EXPECT_EQ(seen[1].op, "flush");
  EXPECT_EQ(seen[1].ranges.size(), NV2A_MAX_BATCH_LENGTH);
}

// Past 0x7FFFF indices the rest of the draw is dropped with one line; the
// array is never written past its end.
TEST_F(KelvinTest, FullElementListDropsWithOneLine) {
  send1(0x17FC, 4);
  std::vector<uint32_t> words(NV2A_INLINE_CAPACITY + 10);
  for (uint32_t i = 0; i < words.size(); i++) words[i] = i;
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(0x1808, words, false), words.size());
  send(0x1818, std::vector<uint32_t>(NV2A_INLINE_CAPACITY + 3, 1), false);
  send1(0x17FC, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::output_count(err, "nv2a: draw lists full"), 1u);
  EXPECT_TRUE(testkit::output_has(err, "dropped 10 inline elements, 3 inline-array words"));
  const auto seen = g_log.take();
  ASSERT_EQ(seen.back().op, "end");
  EXPECT_EQ(seen.back().elements.size(), NV2A_INLINE_CAPACITY);
  EXPECT_EQ(seen.back().elements.back(), NV2A_INLINE_CAPACITY - 1);
  EXPECT_EQ(seen.back().array_words, NV2A_INLINE_CAPACITY);
}

// ---- Transform and lighting ---------------------------------------------------------------

TEST_F(KelvinTest, MatrixFamiliesFillTheirRows) {
  std::vector<uint32_t> m(16);
  for (uint32_t i = 0; i < 16; i++) m[i] = 100 + i;
  EXPECT_EQ(send(0x0480, m), 16u);
  EXPECT_EQ(send(0x04C0, m), 16u);
  for (uint32_t i = 0; i < 16; i++) {
    EXPECT_EQ(pg().vertex_constants[0x08 + i / 4][i % 4], 100 + i);
    EXPECT_EQ(pg().vertex_constants[0x10 + i / 4][i % 4], 100 + i);
  }
  for (uint32_t r = 0; r < NV2A_VERTEX_CONSTANTS; r++) {
    const bool written = (r >= 0x08 && r < 0x0C) || (r >= 0x10 && r < 0x14);
    EXPECT_EQ(pg().vertex_constants_dirty[r], written) << r;
  }
  send(0x0A50, {1, 2, 3, 4});
  EXPECT_EQ(pg().vertex_constants[0x38][3], 4u);
  send(0x09C0, {5, 6, 7});
  EXPECT_EQ(pg().kelvin.ltctxa[0x15][2], 7u);
  EXPECT_TRUE(pg().kelvin.ltctxa_dirty[0x15]);
  EXPECT_EQ(reg(0x1984), 5u);
  EXPECT_EQ(reg(0x1988), 6u);
}

// Constant upload sets a row's flag only when its value changes; the load
// pointer advances after each fourth word, modulo 256, and pointers beyond
// the file drop their words.
TEST_F(KelvinTest, ConstantAndProgramUpload) {
  send1(0x1EA4, 5);
  std::vector<uint32_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(send(0x0B80, eight), 8u);
  EXPECT_EQ(pg().vertex_constants[5][3], 4u);
  EXPECT_EQ(pg().vertex_constants[6][0], 5u);
  EXPECT_EQ((reg(0xFC4) >> 8) & 0xFF, 7u);
  EXPECT_TRUE(pg().vertex_constants_dirty[5] && pg().vertex_constants_dirty[6]);
  memset(pg().vertex_constants_dirty, 0, sizeof pg().vertex_constants_dirty);
  send1(0x1EA4, 5);
  send(0x0B80, eight);
  for (bool f : pg().vertex_constants_dirty) EXPECT_FALSE(f);

  // Single words take the per-word path; the pointer moves after the fourth.
  send1(0x1EA4, 20);
  for (uint32_t c = 0; c < 3; c++) send1(0x0B80 + 4 * c, 7 + c);
  EXPECT_EQ((reg(0xFC4) >> 8) & 0xFF, 20u);
  send1(0x0B8C, 10);
  EXPECT_EQ((reg(0xFC4) >> 8) & 0xFF, 21u);
  EXPECT_EQ(pg().vertex_constants[20][1], 8u);
  EXPECT_EQ(pg().vertex_constants[20][3], 10u);

  send1(0x1EA4, 255);
  send(0x0B80, {9, 9, 9, 9, 10});
  EXPECT_EQ((reg(0xFC4) >> 8) & 0xFF, 0u);
  EXPECT_EQ(pg().vertex_constants[0][0], 10u);

  send1(0x1E9C, 255);
  EXPECT_EQ(send(0x0B00, {1, 2, 3, 4}), 4u);
  EXPECT_EQ(reg(0xFC4) & 0xFF, 0u);
  EXPECT_FALSE(pg().kelvin.program_changed);
  send(0x0B00, {11, 12, 13, 14, 15});
  EXPECT_EQ(pg().kelvin.program_slots[0][3], 14u);
  EXPECT_EQ(pg().kelvin.program_slots[1][0], 15u);
  EXPECT_TRUE(pg().kelvin.program_changed);
  EXPECT_EQ(reg(0xFC4) & 0xFF, 1u);
}

TEST_F(KelvinTest, LightsAndSpecular) {
  send1(0x11A4, 0x42);  // light 3, word 9
  EXPECT_EQ(pg().kelvin.ltc1[7][0], 0x42u);
  EXPECT_TRUE(pg().kelvin.ltc1_dirty[7]);
  std::vector<uint32_t> light(32);
  for (uint32_t i = 0; i < 32; i++) light[i] = bits(static_cast<float>(i));
  EXPECT_EQ(send(0x1080, light), 32u);  // light 1
  EXPECT_EQ(pg().kelvin.ltctxb[6 + 1][2], bits(5));
  EXPECT_EQ(pg().kelvin.lightInfiniteDirection[1][2], 15.0f);
  EXPECT_EQ(pg().kelvin.ltctxa[3][3], bits(22));
  EXPECT_EQ(pg().kelvin.lightLocalAttenuation[1][2], 28.0f);
  send(0x0C40, {1, 2, 3, 4, 5, 6, 7, 8, 9});  // light 1, second colours
  EXPECT_EQ(pg().kelvin.ltctxb[6 + 5][2], 9u);
  EXPECT_TRUE(pg().kelvin.ltctxb_dirty[11]);

  send(0x09E0, {bits(0.1f), bits(1), bits(0.5f), 0, 0, 0});
  EXPECT_EQ(pg().kelvin.specularPower, 0.5f - 2 * 0.1f);
  const struct {
    float p[6];
    uint32_t want;
  } fits[] = {
      {{0.1f, 1, 0.5f, 0, 0, 0}, bits(0.5f - 2 * 0.1f)},  // 0.3
      {{0.2f, 0, 0.5f, 0, 0, 0}, 0x38D1B717},             // 0.0001
      {{-0.9996f, 0, 0, -0.9996f, 0, 0}, 0},              // beyond every band
  };
  for (const auto& f : fits) EXPECT_EQ(bits(pgraph_specular_power_fit(f.p)), f.want);
}

// A state program launched at 0x1E90 writes constants from the transform
// data and marks exactly the rows it wrote.
TEST_F(KelvinTest, LaunchMarksTheConstantsItWrites) {
  // Slot 3: MOV c[10] = v0; slot 4: MUL c[12].xy = v0 * c[3], final.
  auto slot = [](uint32_t mac, uint32_t a_mux, uint32_t b_mux, uint32_t address, uint32_t mask,
                 bool final) {
    std::vector<uint32_t> w(4, 0);
    w[1] = mac << 21 | 3u << 13 | 0x1B;                    // const 3, a swizzle xyzw
    w[2] = a_mux << 26 | 0x1Bu << 17 | b_mux << 11;        // b swizzle xyzw
    w[3] = mask << 12 | address << 3 | (final ? 1u : 0u);  // constant write (orb 0)
    return w;
  };
  std::vector<uint32_t> program;
  for (auto w : {slot(1, 2, 0, 10, 0xF, false), slot(2, 2, 3, 12, 0xC, true)}) {
    program.insert(program.end(), w.begin(), w.end());
  }
  send1(0x1E9C, 3);
  send(0x0B00, program);
  send(0x1E80, {bits(1), bits(2), bits(3), bits(4)});
  const float c3[4] = {10, 20, 30, 40};
  memcpy(pg().vertex_constants[3], c3, 16);
  pg().vertex_constants_dirty[40] = true;  // another row's flag stays
  send1(0x1E90, 3);
  for (uint32_t r = 0; r < NV2A_VERTEX_CONSTANTS; r++) {
    EXPECT_EQ(pg().vertex_constants_dirty[r], r == 10 || r == 12 || r == 40) << r;
  }
  EXPECT_EQ(pg().vertex_constants[10][3], bits(4));
  EXPECT_EQ(pg().vertex_constants[12][0], bits(10));
  EXPECT_EQ(pg().vertex_constants[12][1], bits(40));
  EXPECT_EQ(pg().vertex_constants[12][2], 0u);

  // A launch from slot 136 or beyond runs nothing.
  memset(pg().vertex_constants_dirty, 0, sizeof pg().vertex_constants_dirty);
  send1(0x1E90, 136);
  send1(0x1E90, 255);
  for (bool f : pg().vertex_constants_dirty) EXPECT_FALSE(f);
}

// ---- Through the FIFO ---------------------------------------------------------------------

// The FIFO thread with the recording renderer in the Null renderer's slot.
class KelvinFifoTest : public nv2a_test::FifoTest {
 protected:
  void SetUp() override {
    pgraph_renderer_register(&g_recording);
    NV2APgraphState& pg = nv2a_vk_state()->pgraph;
    memset(pg.vertex_constants, 0, sizeof pg.vertex_constants);
    memset(pg.vertex_constants_dirty, 0, sizeof pg.vertex_constants_dirty);
    FifoTest::SetUp();
    g_log.take();
  }
  void TearDown() override {
    FifoTest::TearDown();
    pgraph_renderer_register(&pgraph_null_renderer);
  }
};

// A push buffer sets a draw's state and draws: the renderer's draw_end sees
// the lists, registers and fields, the DMA handle translated by the FIFO.
TEST_F(KelvinFifoTest, CompleteDrawReachesTheRenderer) {
  testkit::PushBuffer pb = with_kelvin();
  pb.method(0, 0x0184, {nv2a_test::REPORT_HANDLE})
      .method(0, 0x0208, {0x00000128})
      .method(0, 0x0304, {1})
      .method(0, 0x0344, {0x0302, 0x0303})
      .method(0, 0x1760, {0x00001432})
      .method(0, 0x1EA4, {5})
      .method(0, 0x0B80, {0x3F800000, 0, 0, 0})
      .method(0, 0x17FC, {5})
      .method(0, 0x1810, {0x02000000})
      .method(0, 0x1810, {0x02000003})
      .method(0, 0x17FC, {0});
  load(0, pb);
  start_channel();
  put(pb.bytes());
  ASSERT_TRUE(settle(pb.bytes()));
  ASSERT_EQ(error(), 0u);
  const auto seen = g_log.take();
  std::vector<Seen> draws;
  for (const Seen& s : seen) {
    if (s.op != "surface") draws.push_back(s);
  }
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].op, "begin");
  const Seen& end = draws[1];
  EXPECT_EQ(end.op, "end");
  EXPECT_EQ(end.primitive, 5u);
  EXPECT_EQ(end.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 6}}));
  EXPECT_EQ(end.blend, 1u << 3 | 4u << 4 | 5u << 8);
  EXPECT_EQ(end.color_format, 8u);
  EXPECT_EQ(end.ctxdma_a, nv2a_test::DMA_REPORT_OBJ);
  EXPECT_EQ(end.attr0_format, 2u);
  EXPECT_EQ(end.attr0_stride, 0x14u);
  EXPECT_EQ(end.constant5_x, 0x3F800000u);
  EXPECT_TRUE(end.constant5_dirty);
}

}  // namespace
