// Rectangle copies between surfaces and the write-epoch table, on a real
// layout: surface data lives in the contiguous window.
#include <array>
#include <random>

#include "d3d/front/tests/front_fixture.h"
#include "tests/kit/layout.h"

namespace {

using namespace ft;

// Checks a rectangle copy against an independent model of where each texel or compressed block
// must land. Each table row becomes two surface descriptions, which write their headers to RAM;
// the source is filled with non-zero bytes and the destination with zeros. The expected image is
// built before the copy runs, using the same offset function that sizes the buffers, and then
// compared byte for byte along with the write epoch. A second test repeats one clipping case with
// hand-picked values, so that an error in the model would show, and a third covers the epoch
// counter alone.
enum Kind { LIN32, LIN16, SWZ32, DXT1, DXT5 };

// A surface whose header sits in RAM and whose texels sit in the contiguous
// window.
struct Surf {
  Kind kind;
  uint32_t w, h;
  uint32_t hdr = 0, data = 0;
  uint32_t pitch = 64;

  // Bytes in one unit, which is a single texel, or a 4x4 block for the DXT kinds. The columns and
  // rows passed to `at` count these units, not texels.
  uint32_t unit() const { return kind == DXT1 ? 8 : kind == DXT5 ? 16 : kind == LIN16 ? 2 : 4; }
  bool blocks() const { return kind == DXT1 || kind == DXT5; }
  // Rounds up, so a partly filled block at the edge still counts as a unit.
  int64_t units_w() const { return blocks() ? (w + 3) / 4 : w; }
  int64_t units_h() const { return blocks() ? (h + 3) / 4 : h; }
  // Byte offset of a unit, by the surface's own order.
  uint64_t at(int64_t c, int64_t r) const {
    if (blocks()) return uint64_t(c + r * units_w()) * unit();
    // Swizzled sizes must be powers of two: `log2_up` would round another size up, and the last
    // unit might then not have the highest offset, which `bytes` relies on.
    if (kind == SWZ32) return swizzle_encode(uint32_t(c), uint32_t(r), 0, log2_up(w), log2_up(h), 0) * 4;
    return uint64_t(c) * unit() + uint64_t(r) * pitch;
  }
  // Ends at the last unit, not at the end of its row: 8x4 LIN32 gives 3 * 64 + 7 * 4 + 4 = 224
  // bytes.
  uint64_t bytes() const { return at(units_w() - 1, units_h() - 1) + unit(); }
  // Linear kinds carry width, height and pitch in the size word; the others carry log2 sizes in
  // the format word and leave the size word zero. The header holds the data address without bit
  // 31.
  void write_header() const {
    const uint32_t guest = data & 0x7FFFFFFF;
    switch (kind) {
      case LIN32: header(hdr, TEXTURE_COMMON, guest, 0x1200, size_word(w, h, pitch)); break;
      case LIN16: header(hdr, TEXTURE_COMMON, guest, 0x1100, size_word(w, h, pitch)); break;
      case SWZ32: header(hdr, TEXTURE_COMMON, guest, format_word(0x06, log2_up(w), log2_up(h), 1), 0); break;
      case DXT1: header(hdr, TEXTURE_COMMON, guest, format_word(0x0C, log2_up(w), log2_up(h), 1), 0); break;
      case DXT5: header(hdr, TEXTURE_COMMON, guest, format_word(0x0F, log2_up(w), log2_up(h), 1), 0); break;
    }
  }
  gpu::Surface surface() const { return {hdr, 0, 0, 0}; }
};

constexpr uint32_t SRC_HDR = 0x100000, DST_HDR = 0x100040, RECTS = 0x101000, POINTS = 0x102000;
constexpr uint32_t SRC_DATA = 0x81000000, DST_DATA = 0x82000000;

class SurfaceCopy : public ::testing::Test {
 protected:
  testkit::Layout layout_{testkit::layout_spec()};

  // A fatal failure here makes gtest skip the test body, so no test touches guest memory without a
  // layout.
  void SetUp() override { ASSERT_TRUE(layout_.ok()); }
};

// The edge table: incompatible formats refused with nothing written, source
// clipping, units dropped at the destination's edge, null and given
// rectangle and point lists, and the surfaces' own texel orders.
TEST_F(SurfaceCopy, EdgeTable) {
  using Rect = std::array<int32_t, 4>;
  using Point = std::array<int32_t, 2>;
  // When both lists are given they need equal lengths, since the model reads point i for rectangle
  // i. Header and data addresses stay zero here and are filled in by the loop.
  struct Row {
    const char* name;
    Surf src, dst;
    std::vector<Rect> rects;  // empty: null rectangle list
    std::vector<Point> points;  // empty: null point list
    bool ok;
  };
  const Row rows[] = {
      {"DXT1 against DXT5", {DXT1, 16, 16}, {DXT5, 16, 16}, {}, {}, false},
      {"16-bit against 32-bit", {LIN16, 8, 4}, {LIN32, 8, 4}, {}, {}, false},
      {"clipped at the source's right edge", {LIN32, 4, 2}, {LIN32, 8, 4}, {{2, 0, 10, 1}}, {}, true},
      {"units dropped at the destination's edge", {LIN32, 4, 2}, {LIN32, 8, 4}, {{0, 0, 4, 2}}, {{6, 3}}, true},
      {"null rectangle list: the whole source to the origin", {LIN32, 4, 2}, {LIN32, 8, 4}, {}, {}, true},
      {"null rectangle list with points: to point 0", {LIN32, 4, 2}, {LIN32, 8, 4}, {}, {{3, 1}}, true},
      {"two rectangles to two points", {LIN32, 4, 2}, {LIN32, 8, 4}, {{0, 0, 2, 1}, {2, 1, 4, 2}},
       {{5, 0}, {0, 3}}, true},
      {"a corner above and left of the source", {LIN32, 4, 4}, {LIN32, 8, 8}, {{-2, -1, 2, 2}}, {}, true},
      {"16-bit texels", {LIN16, 6, 3}, {LIN16, 4, 4}, {{1, 1, 6, 3}}, {{2, 0}}, true},
      {"swizzled source to linear destination", {SWZ32, 8, 8}, {LIN32, 8, 8}, {{1, 1, 7, 5}}, {{0, 2}}, true},
      {"linear source to swizzled destination", {LIN32, 8, 4}, {SWZ32, 16, 8}, {}, {{5, 3}}, true},
      {"DXT1 blocks", {DXT1, 16, 16}, {DXT1, 16, 16}, {{4, 4, 12, 8}}, {{0, 8}}, true},
  };
  // The fixed seed makes a failing row repeatable.
  std::mt19937 rng(117);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Surf src = row.src, dst = row.dst;
    src.hdr = SRC_HDR, src.data = SRC_DATA, dst.hdr = DST_HDR, dst.data = DST_DATA;
    src.write_header();
    dst.write_header();
    // Setting the low bit keeps every source byte non-zero, so a copied byte always differs from
    // the cleared destination.
    for (uint64_t i = 0; i < src.bytes(); ++i) guest_write8(SRC_DATA + uint32_t(i), uint8_t(rng() | 1));
    memset(guest_ptr(DST_DATA), 0, dst.bytes());
    for (size_t i = 0; i < row.rects.size(); ++i)
      for (int k = 0; k < 4; ++k) guest_write32(RECTS + uint32_t(16 * i + 4 * k), uint32_t(row.rects[i][k]));
    for (size_t i = 0; i < row.points.size(); ++i)
      for (int k = 0; k < 2; ++k) guest_write32(POINTS + uint32_t(8 * i + 4 * k), uint32_t(row.points[i][k]));

    // What lands where: every source unit inside both the rectangle and the
    // source moves by (corner - rectangle origin) and stays only inside the
    // destination.
    std::vector<uint8_t> expect(dst.bytes(), 0);
    const int64_t u = src.blocks() ? 4 : 1;
    const std::vector<Rect> rects = row.rects.empty() ? std::vector<Rect>{{0, 0, int32_t(src.w), int32_t(src.h)}}
                                                      : row.rects;
    // A refused row skips the loop and expects an all-zero destination.
    for (size_t i = 0; i < rects.size() && row.ok; ++i) {
      const Rect& r = rects[i];
      // Without points a rectangle lands at its own corner, so clipping shifts nothing: for {-2,
      // -1, 2, 2}, source texel (0, 0) still lands at (0, 0).
      const Point p = row.points.empty() ? Point{r[0], r[1]} : row.points[i];
      for (int64_t y = 0; y < src.units_h(); ++y)
        for (int64_t x = 0; x < src.units_w(); ++x) {
          // The right and bottom edges round up to whole units. DXT1 {4, 4, 12, 8} covers blocks
          // (1, 1) and (2, 1), which point {0, 8} moves to (0, 2) and (1, 2).
          if (x < r[0] / u || x >= (r[2] + u - 1) / u || y < r[1] / u || y >= (r[3] + u - 1) / u) continue;
          const int64_t dx = x - r[0] / u + p[0] / u, dy = y - r[1] / u + p[1] / u;
          // A 4x2 source sent to {6, 3} in an 8x4 destination keeps only (6, 3) and (7, 3).
          if (dx < 0 || dy < 0 || dx >= dst.units_w() || dy >= dst.units_h()) continue;
          memcpy(&expect[dst.at(dx, dy)], guest_ptr(SRC_DATA + uint32_t(src.at(x, y))), src.unit());
        }
    }
    const uint64_t before = gpu::DirtyEpoch(DST_DATA);
    EXPECT_EQ(row.ok, gpu::CopySurfaceMemory(src.surface(), dst.surface(), uint32_t(row.rects.size()),
                                             row.rects.empty() ? 0 : RECTS, row.points.empty() ? 0 : POINTS));
    // The comparison includes the gaps between linear rows, so a write into the pitch padding
    // fails too.
    EXPECT_EQ(0, memcmp(expect.data(), guest_ptr(DST_DATA), expect.size()));
    if (row.ok) EXPECT_GT(gpu::DirtyEpoch(DST_DATA), before);
    else EXPECT_EQ(before, gpu::DirtyEpoch(DST_DATA));
  }
}

// Spot checks of the table's model on the clipping row: columns 2 and 3 of
// row 0 arrive, nothing else.
TEST_F(SurfaceCopy, ClippedRowLandsInPlace) {
  Surf src{LIN32, 4, 2, SRC_HDR, SRC_DATA}, dst{LIN32, 8, 4, DST_HDR, DST_DATA};
  src.write_header();
  dst.write_header();
  // Each texel gets its own non-zero value: row 0 holds 1 to 4 and row 1 holds 0x101 to 0x104.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) guest_write32(SRC_DATA + uint32_t(src.at(x, y)), 0x100 * y + x + 1);
  memset(guest_ptr(DST_DATA), 0, dst.bytes());
  const int32_t rect[] = {2, 0, 10, 1};
  memcpy(guest_ptr(RECTS), rect, 16);
  ASSERT_TRUE(gpu::CopySurfaceMemory(src.surface(), dst.surface(), 1, RECTS, 0));
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x)
      EXPECT_EQ(y == 0 && (x == 2 || x == 3) ? x + 1 : 0u, guest_read32(DST_DATA + uint32_t(dst.at(x, y))))
          << x << "," << y;
}

TEST_F(SurfaceCopy, Epochs) {
  // This data address differs from those the copy tests use, so their marks do not disturb the
  // zero expected first.
  header(DST_HDR, TEXTURE_COMMON, 0x03000000, 0, size_word(4, 4, 64));
  EXPECT_EQ(0u, gpu::DirtyEpoch(0x83000000));  // never marked
  gpu::MarkDirty(DST_HDR);
  const uint64_t first = gpu::DirtyEpoch(0x83000000);
  EXPECT_NE(0u, first);
  gpu::MarkDirty(DST_HDR);
  EXPECT_EQ(first + 1, gpu::DirtyEpoch(0x83000000));
  EXPECT_EQ(0u, gpu::DirtyEpoch(0x03000000));  // the caller sets bit 31
  gpu::MarkDirty(0);                           // nothing for no surface
  EXPECT_EQ(first + 1, gpu::DirtyEpoch(0x83000000));
}

}  // namespace
