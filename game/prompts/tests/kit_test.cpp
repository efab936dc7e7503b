// The drawing kit's exact numbers: coverage, resize, blur, trim, source over,
// centring and the arena.
#include <cmath>
#include <cstring>
#include <functional>

#include "game/prompts/tests/art_fixture.h"

namespace {

class KitTest : public PromptsTest {};

vxm_gp_map filled(int w, int h, float v) {
  vxm_gp_map m = vxm_gp_map_new(w, h);
  for (int i = 0; i < w * h; i++) m.values[i] = v;
  return m;
}

struct KitCase {
  const char* name;
  std::function<void()> check;
};

// Guards the numbers every picture's anti-aliasing, enlargement and layout
// rest on.
TEST_F(KitTest, Operations) {
  // The cases share one fixture, so the arena isn't released between them. A failed ASSERT returns
  // only from its own lambda, and the later cases still run.
  const KitCase cases[] = {
      {"a full cell block is exactly 1, four cells a row 128/255",
       [] {
         vxm_gp_mask m = vxm_gp_mask_new(1, 1, 1);
         memset(m.cells, 255, 64);
         EXPECT_EQ(value(vxm_gp_mask_coverage(&m), 0, 0), 1.0f);
         // Clears the right half of each 8-cell row, leaving 32 of 64 cells. That is 127.5 of 255,
         // and the expected value is rounded up to 128.
         for (int y = 0; y < 8; y++) memset(m.cells + y * 8 + 4, 0, 4);
         EXPECT_EQ(value(vxm_gp_mask_coverage(&m), 0, 0), 128.0f / 255.0f);
       }},
      {"resize to the same size is an equal copy in a new block",
       [] {
         vxm_gp_map m = vxm_gp_map_new(5, 3);
         for (int i = 0; i < 15; i++) m.values[i] = static_cast<float>(i) / 7;
         const float* r = vxm_gp_map_resize(m.values, 5, 3, 5, 3);
         EXPECT_NE(r, m.values);
         EXPECT_EQ(memcmp(r, m.values, sizeof(float) * 15), 0);
       }},
      {"21 to 5 averages with wide taps",
       [] {
         int32_t* spans;
         double* weights;
         // The step is 21 / 5 = 4.2 source samples; 19 taps fit a reach of 2 * 4.2 = 8.4, rounded
         // up to 9 on both sides of a centre.
         EXPECT_EQ(vxm_gp_resize_weights(21, 5, &spans, &weights), 19);
         EXPECT_GT(spans[2 * 2 + 1], 12);  // the middle sample reaches far both ways
         vxm_gp_map stripes = vxm_gp_map_new(21, 1);
         // Stripes of 0 and 1 average 10 / 21, about 0.48. Taps too narrow to average would return
         // values near 0 or 1 and miss the tolerance.
         for (int x = 0; x < 21; x++) stripes.values[x] = static_cast<float>(x % 2);
         const float* r = vxm_gp_map_resize(stripes.values, 21, 1, 5, 1);
         for (int x = 0; x < 5; x++) EXPECT_NEAR(r[x], 0.5, 0.15) << x;
       }},
      {"a constant map stays constant through any resize",
       [] {
         // Covers enlarging, shrinking, one axis each way and a one-row map; the result stays
         // constant only if each sample's weights sum to 1.
         const int sizes[][4] = {
             {21, 23, 84, 92}, {7, 3, 2, 11}, {100, 1, 3, 1}, {13, 13, 286, 286}, {25, 25, 100, 100}};
         for (const auto& s : sizes) {
           vxm_gp_map m = filled(s[0], s[1], 0.37f);
           const float* r = vxm_gp_map_resize(m.values, s[0], s[1], s[2], s[3]);
           for (int i = 0; i < s[2] * s[3]; i++)
             ASSERT_NEAR(r[i], 0.37f, 1e-5) << s[0] << "x" << s[1] << " to " << s[2];
         }
       }},
      {"sigma 0.1 still reaches the neighbours",
       [] {
         vxm_gp_map m = vxm_gp_map_new(3, 1);
         m.values[1] = 1;
         // The neighbour's weight is about exp(-1 / (2 * 0.01)) = exp(-50), near 2e-22: tiny but
         // still a nonzero float. A kernel cut to its centre tap would give exactly 0.
         vxm_gp_map b = vxm_gp_map_blur(m, 0.1);
         EXPECT_GT(value(b, 0, 0), 0.0f);
         EXPECT_LT(value(b, 0, 0), 1e-20f);
         EXPECT_NEAR(value(b, 1, 0), 1.0f, 1e-6);
       }},
      {"trimming an empty map gives 1 x 1 of 0",
       [] {
         // Values of 0.04 are too faint to count as ink, so the result holds 0 rather than a
         // leftover 0.04.
         vxm_gp_map t = vxm_gp_map_trim(filled(6, 4, 0.04f));
         EXPECT_EQ(t.width, 1);
         EXPECT_EQ(t.height, 1);
         EXPECT_EQ(t.values[0], 0.0f);
         EXPECT_EQ(vxm_gp_map_trim(vxm_gp_map_new(5, 0)).width, 1);
       }},
      {"source over: a clear source keeps, a clear destination copies",
       [] {
         vxm_gp_canvas dst = vxm_gp_canvas_new(2, 1), src = vxm_gp_canvas_new(2, 1);
         // Pixel 0 has a source alpha of 0, pixel 1 a destination alpha of 0. Colour is not
         // premultiplied: pixel 1 must keep red 0.1, not 0.1 * 0.6.
         const float d[8] = {0.2f, 0.4f, 0.6f, 0.8f, 0, 0, 0, 0};
         const float s[8] = {0.9f, 0.9f, 0.9f, 0, 0.1f, 0.5f, 0.7f, 0.6f};
         memcpy(dst.pixels, d, sizeof d);
         memcpy(src.pixels, s, sizeof s);
         vxm_gp_canvas_over(dst, src, 0, 0);
         for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(pixel(dst, 0, 0)[c], d[c]);
         for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(pixel(dst, 1, 0)[c], s[4 + c]);
       }},
      {"centring with y NaN moves only x",
       [] {
         vxm_gp_map m = vxm_gp_map_new(10, 10);
         m.values[2 * 10 + 1] = 1;  // ink at (1, 2)
         // Column 1 has its centre at 1.5, so a target of 6.5 shifts the ink five columns to 6.
         vxm_gp_map_center(m, 6.5, NAN);
         EXPECT_EQ(value(m, 6, 2), 1.0f);
         EXPECT_EQ(value(m, 1, 2), 0.0f);
       }},
  };
  for (const KitCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Guards the arena's growth and release: blocks must survive until the
// caller's release, and nothing may stay listed after it.
TEST_F(KitTest, ArenaGrowsAndEmpties) {
  // Sizes cycle through 0, 1 and 2: even an empty request must return a block and take a slot. The
  // 257th request then doubles the capacity.
  for (int i = 0; i < 256; i++) ASSERT_NE(vxm_gp_arena_alloc(i % 3), nullptr);
  EXPECT_EQ(vxm_gp_arena.capacity, 256);
  const uint8_t* zero = static_cast<const uint8_t*>(vxm_gp_arena_alloc(64));
  for (int i = 0; i < 64; i++) ASSERT_EQ(zero[i], 0);
  EXPECT_EQ(vxm_gp_arena.capacity, 512);
  EXPECT_EQ(vxm_gp_arena.count, 257);
  // TearDown releases again, so releasing an already empty arena must work too.
  vxm_gp_arena_release();
  EXPECT_EQ(vxm_gp_arena.count, 0);
}

}  // namespace
