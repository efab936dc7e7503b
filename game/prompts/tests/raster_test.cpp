// Mask rasterizers: tips, merged runs, stroke widths and ends, the integer
// ellipse, stadiums, and clipping at every mask edge.
#include <cstring>
#include <vector>

#include "game/prompts/tests/art_fixture.h"

namespace {

class RasterTest : public PromptsTest {};

vxm_gp_path path_of(std::initializer_list<vxm_gp_point> pts) {
  vxm_gp_path p{};
  for (const vxm_gp_point& q : pts) vxm_gp_path_add(&p, q.x, q.y);
  return p;
}

int last_row(const vxm_gp_mask& m) {
  for (int y = m.mask_height - 1; y >= 0; y--)
    if (row_count(m, y)) return y;
  return -1;
}

int column_count(const vxm_gp_mask& m, int x) {
  int n = 0;
  for (int y = 0; y < m.mask_height; y++) n += cell(m, x, y) != 0;
  return n;
}

// Guards the tip correction: without it a sharp lower tip leaves a spike of
// several cells, or a wide cap, on its last row.
TEST_F(RasterTest, SharpLowerTipHasOneCell) {
  const vxm_gp_point tips[][3] = {{{1, 1}, {9, 1}, {5, 9}},
                                  {{4, 1}, {6, 1}, {5, 9.7}},
                                  {{1, 2}, {8.3, 1.1}, {2.2, 9.4}},
                                  {{8, 1}, {2, 3}, {7.1, 8.6}}};
  for (const auto& t : tips) {
    vxm_gp_mask m = vxm_gp_mask_new(10, 10, 1);
    vxm_gp_path p = path_of({t[0], t[1], t[2]});
    vxm_gp_mask_fill_polygon(&m, &p, 255);
    const int row = last_row(m);
    SCOPED_TRACE(t[2].y);
    EXPECT_EQ(row, static_cast<int>(t[2].y * 8));
    EXPECT_EQ(row_count(m, row), 1);
  }
}

// Guards the merge of horizontal runs: points in the middle of a top edge
// must not change what is filled.
TEST_F(RasterTest, RepeatedPointsOnARunFillTheSame) {
  vxm_gp_mask a = vxm_gp_mask_new(10, 10, 1), b = vxm_gp_mask_new(10, 10, 1);
  vxm_gp_path with = path_of({{1, 1}, {3, 1}, {6.5, 1}, {9, 1}, {7, 8}, {2, 8.5}});
  vxm_gp_path without = path_of({{1, 1}, {9, 1}, {7, 8}, {2, 8.5}});
  vxm_gp_mask_fill_polygon(&a, &with, 255);
  vxm_gp_mask_fill_polygon(&b, &without, 255);
  EXPECT_EQ(memcmp(a.cells, b.cells, 80 * 80), 0);
  EXPECT_GT(row_count(a, 40), 0);
}

// Guards the two half-widths: a stroke must be exactly its width across,
// with an even width's extra cell below a rightward and right of a downward
// segment.
TEST_F(RasterTest, StrokeWidthAndSide) {
  vxm_gp_mask m = vxm_gp_mask_new(12, 12, 4);  // 32 cells per unit
  vxm_gp_path right = path_of({{2, 5}, {10, 5}});
  vxm_gp_mask_stroke(&m, &right, 0, 1.0);
  EXPECT_EQ(column_count(m, 6 * 32), 32);
  EXPECT_EQ(cell(m, 6 * 32, 160 - 15), 255);
  EXPECT_EQ(cell(m, 6 * 32, 160 + 16), 255);
  EXPECT_EQ(cell(m, 6 * 32, 160 - 16), 0);

  vxm_gp_mask d = vxm_gp_mask_new(12, 12, 4);
  vxm_gp_path down = path_of({{5, 2}, {5, 10}});
  vxm_gp_mask_stroke(&d, &down, 0, 1.0);
  EXPECT_EQ(row_count(d, 6 * 32), 32);
  EXPECT_EQ(cell(d, 160 + 16, 6 * 32), 255);
  EXPECT_EQ(cell(d, 160 - 16, 6 * 32), 0);
}

// Guards the end discs: flag 0 ends flat at the end point, flag 1 adds a
// round cap beyond it.
TEST_F(RasterTest, StrokeEnds) {
  for (int round : {0, 1}) {
    vxm_gp_mask m = vxm_gp_mask_new(12, 12, 4);
    vxm_gp_path p = path_of({{4, 6}, {8, 6}});
    vxm_gp_mask_stroke(&m, &p, round, 2.0);
    int left = 0;
    while (column_count(m, left) == 0) left++;
    SCOPED_TRACE(round);
    if (round) {
      EXPECT_EQ(left, 4 * 32 - 32);
      EXPECT_LT(column_count(m, left), 16);  // the cap's rounded tip
      EXPECT_EQ(cell(m, 4 * 32 - 30, 6 * 32 - 30), 0);
    } else {
      EXPECT_EQ(left, 4 * 32);
      EXPECT_EQ(column_count(m, left), 64);  // square end
    }
  }
}

// Guards the integer ellipse walk and its small-box cases against the
// exact cell counts.
TEST_F(RasterTest, EllipseBoxes) {
  struct Box {
    const char* name;
    int w, h;
    std::vector<int> rows;  // cells per row, top to bottom
  };
  const Box boxes[] = {
      {"3 x 3 plus", 3, 3, {1, 3, 1}},
      {"1 x 5 column", 1, 5, {1, 1, 1, 1, 1}},
      {"one cell draws nothing", 1, 1, {0}},
      {"10 x 10", 10, 10, {4, 6, 8, 10, 10, 10, 10, 8, 6, 4}},
  };
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.name);
    vxm_gp_mask m = vxm_gp_mask_new(2, 2, 1);
    vxm_gp_mask_fill_ellipse(&m, 3, 2, 3 + b.w - 1, 2 + b.h - 1, 255, VXM_GP_NO_CLIP);
    int total = 0;
    for (int y = 0; y < 16; y++) total += row_count(m, y);
    int expected = 0;
    for (size_t r = 0; r < b.rows.size(); r++) {
      expected += b.rows[r];
      const int y = 2 + static_cast<int>(r);
      EXPECT_EQ(row_count(m, y), b.rows[r]) << "row " << r;
      if (b.rows[r]) {  // centred in the box
        EXPECT_EQ(cell(m, 3 + (b.w - b.rows[r]) / 2, y), 255);
        EXPECT_EQ(cell(m, 3 + (b.w + b.rows[r]) / 2 - 1, y), 255);
      }
    }
    EXPECT_EQ(total, expected);
  }
}

// Guards the stadium case: a radius past half the width must round the top
// and bottom whole, not leave straight corners.
TEST_F(RasterTest, RoundRectBecomesStadium) {
  vxm_gp_mask m = vxm_gp_mask_new(8, 16, 1);
  vxm_gp_mask_fill_round_rect(&m, 255, 2, 2, 6, 14, 3);
  EXPECT_EQ(row_count(m, 64), 32);   // straight middle, full width
  EXPECT_LT(row_count(m, 16), 12);   // narrow round top
  EXPECT_LT(row_count(m, 111), 12);  // narrow round bottom
  EXPECT_EQ(cell(m, 16, 17), 0);     // no square corner
  EXPECT_EQ(cell(m, 47, 110), 0);
  for (int y = 16; y < 112; y++) {
    int first = 0, last = 63;
    while (first < 64 && !cell(m, first, y)) first++;
    while (last >= 0 && !cell(m, last, y)) last--;
    ASSERT_LE(std::abs((first - 16) - (47 - last)), 1) << y;  // symmetric
  }
}

// Guards the clipping of every rasterizer: shapes that cross all four mask
// edges give exactly the window of the same shapes on a large mask, and
// nothing is written outside the mask (the sanitizer build watches too).
TEST_F(RasterTest, FillsClipAtEveryEdge) {
  constexpr int kUnits = 6, kGuard = 4096;
  auto draw = [](const vxm_gp_mask& m, double o) {
    vxm_gp_path poly = path_of({{-2 + o, 3 + o}, {3 + o, -2.5 + o}, {8.25 + o, 3 + o}, {3 + o, 8.5 + o}});
    vxm_gp_mask_fill_polygon(&m, &poly, 255);
    vxm_gp_path hole = path_of({{1 + o, 3 + o}, {3 + o, 1 + o}, {5 + o, 3 + o}, {3 + o, 5 + o}});
    vxm_gp_mask_fill_polygon(&m, &hole, 0);
    vxm_gp_path line = path_of({{-1 + o, -1 + o}, {7 + o, 5.5 + o}, {-1.5 + o, 7 + o}});
    vxm_gp_mask_stroke(&m, &line, 1, 1.5);
    const int c = m.cells_per_unit, oc = static_cast<int>(o * c);
    vxm_gp_mask_fill_ellipse(&m, -20 + oc, 30 + oc, 60 + oc, 70 + oc, 255, VXM_GP_NO_CLIP);
    vxm_gp_mask_fill_ellipse(&m, 20 + oc, -30 + oc, 80 + oc, 10 + oc, 255, 10 + oc, -40 + oc, 70 + oc, 5 + oc);
    vxm_gp_mask_fill_round_rect(&m, 255, 4 + o, -1 + o, 7.5 + o, 2 + o, 0.75);
    vxm_gp_mask_fill_round_rect(&m, 255, -1 + o, 4.5 + o, 2 + o, 7.5 + o, 5);
  };
  vxm_gp_mask small = vxm_gp_mask_new(kUnits, kUnits, 1);
  const int n = small.mask_width * small.mask_height;
  uint8_t* block = static_cast<uint8_t*>(vxm_gp_arena_alloc(n + 2 * kGuard));
  memset(block, 0xAB, n + 2 * kGuard);
  small.cells = block + kGuard;
  memset(small.cells, 0, n);
  draw(small, 0);
  // Wild edges: far beyond the mask and beyond the i32 range.
  const vxm_gp_edge wild[2] = {{-2000000000, -50, -2000000000, -50, 2000000000, 500, 1e7f},
                               {2000000000, -50, -2000000000, -50, 2000000000, 500, -1e7f}};
  vxm_gp_mask_fill_edges(&small, 2, wild, 0);
  for (int i = 0; i < kGuard; i++) {
    ASSERT_EQ(block[i], 0xAB) << "written before the mask";
    ASSERT_EQ(block[kGuard + n + i], 0xAB) << "written after the mask";
  }

  vxm_gp_mask big = vxm_gp_mask_new(3 * kUnits, 3 * kUnits, 1);
  draw(big, kUnits);
  vxm_gp_mask again = vxm_gp_mask_new(kUnits, kUnits, 1);
  draw(again, 0);
  int differ = 0, ink = 0;
  for (int y = 0; y < again.mask_height; y++)
    for (int x = 0; x < again.mask_width; x++) {
      differ += cell(again, x, y) != cell(big, x + kUnits * 8, y + kUnits * 8);
      ink += cell(again, x, y) != 0;
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(ink, n / 4);
}

}  // namespace
