// Builders on the synthetic game art: relief and counters, round-button
// alpha, shadowed paint, small buttons and halo, sticks, the direction pad,
// key caps, the mouse, arrows and the start and back buttons.
#include <cmath>
#include <cstring>
#include <vector>

#include "game/prompts/tests/art_fixture.h"

namespace {

class BuildersTest : public PromptsTest {};

vxm_gp_canvas flat(int w, int h, float grey) {
  vxm_gp_canvas c = vxm_gp_canvas_new(w, h);
  for (int i = 0; i < w * h; i++) {
    float* p = c.pixels + i * 4;
    p[0] = p[1] = p[2] = grey;
    p[3] = 1;
  }
  return c;
}

bool differs(const float* a, const float* b) { return std::memcmp(a, b, 3 * sizeof(float)) != 0; }

// Guards the two relief kinds: at scale 4 the edges are the neighbours
// shifted by (2, 2) pixels with their exact factors, at 16 a smooth gradient
// that darkens the upper-left edge and lights the lower-right.
TEST_F(BuildersTest, ReliefByScale) {
  for (int k : {4, 16}) {
    SCOPED_TRACE(k);
    const int n = 15 * k, lo = 5 * k, hi = 10 * k;  // a square of ink
    vxm_gp_map p = vxm_gp_map_new(n, n);
    for (int y = lo; y < hi; y++)
      for (int x = lo; x < hi; x++) p.values[y * n + x] = 1;
    vxm_gp_canvas c = flat(n, n, 0.5f);
    vxm_gp_letter_relief(c, p, k);
    EXPECT_FLOAT_EQ(pixel(c, lo - 1, lo - 1)[0], 0.5f);                  // outside the ink: untouched
    EXPECT_FLOAT_EQ(pixel(c, (lo + hi) / 2, (lo + hi) / 2)[0], 0.515f);  // deep inside: 1.03
    if (k == 4) {
      EXPECT_FLOAT_EQ(pixel(c, lo, lo)[0], 0.5f * 0.61f);
      EXPECT_FLOAT_EQ(pixel(c, lo + 1, lo + 1)[0], 0.5f * 0.61f);
      EXPECT_FLOAT_EQ(pixel(c, lo + 2, lo + 2)[0], 0.515f);
      EXPECT_FLOAT_EQ(pixel(c, hi - 1, hi - 1)[0], 0.5f * 1.28f * 1.03f);
    } else {
      EXPECT_LT(pixel(c, lo + 1, lo + 1)[0], 0.5f);
      EXPECT_GT(pixel(c, hi - 2, hi - 2)[0], 0.515f);
      EXPECT_NE(pixel(c, lo + 1, lo + 1)[0], pixel(c, lo + 4, lo + 4)[0]);  // graded, not a band
    }
  }
}

// Guards the counters: the closed insides of B are darkened to 0.625, X has
// none, and the open outside is never touched.
TEST_F(BuildersTest, CountersOfBAndX) {
  for (int letter : {2, 0}) {
    vxm_gp_mask m = vxm_gp_mask_new(21, 23, 4);
    vxm_gp_face_letter(&m, letter, 10.05, 10.5, 2.925, 1.008);
    vxm_gp_map p = vxm_gp_mask_coverage(&m);
    vxm_gp_canvas c = flat(84, 92, 0.5f);
    vxm_gp_letter_relief(c, p, 4);
    int counters = 0;
    for (int i = 0; i < 84 * 92; i++)
      if (p.values[i] == 0) {
        const float v = c.pixels[i * 4];
        ASSERT_TRUE(v == 0.5f || v == 0.5f * 0.625f) << v;
        counters += v != 0.5f;
      }
    SCOPED_TRACE(letter);
    if (letter == 2) {
      EXPECT_GT(counters, 20);
    } else {
      EXPECT_EQ(counters, 0);
    }
  }
}

// Guards the round button's alpha: solid inside the body, the game's own
// shadow (at most 0.5) outside it.
TEST_F(BuildersTest, RoundButtonAlpha) {
  const double grey[3] = {0.5, 0.5, 0.5};
  const int k = 4;
  vxm_gp_canvas c = vxm_gp_round_button(grey, k);
  ASSERT_EQ(c.width, 84);
  ASSERT_EQ(c.height, 92);
  const float* game = vxm_gp_map_resize(vxm_gp_face_model.alpha, 21, 23, 84, 92);
  int outside = 0;
  for (int j = 0; j < 92; j++)
    for (int i = 0; i < 84; i++) {
      const double r = std::hypot((i + 0.5) / k - 10.5, (j + 0.5) / k - 10.5);
      const float a = pixel(c, i, j)[3];
      if (r <= 9.7 - 0.5 / k) {
        ASSERT_EQ(a, 1.0f) << i << "," << j;
      }
      if (r >= 9.7 + 0.5 / k) {
        ASSERT_FLOAT_EQ(a, std::min(0.5f, std::clamp(game[j * 84 + i], 0.0f, 1.0f))) << i << "," << j;
        outside += a > 0.1f;
      }
    }
  EXPECT_GT(outside, 0);  // the fixture's shadow shows
}

// Guards the shadowed paint: opacity 0 leaves the shaded symbol alone, full
// opacity puts the shadow two pixels down and right.
TEST_F(BuildersTest, ShadowedPaint) {
  vxm_gp_map p = vxm_gp_map_new(20, 20);
  for (int y = 4; y < 12; y++)
    for (int x = 4; x < 12; x++) p.values[y * 20 + x] = 1;
  const float rgb[3] = {0.9f, 0.5f, 0.2f};
  vxm_gp_canvas c = vxm_gp_paint_shadowed(flat(24, 24, 0.4f), p, rgb, 0);
  for (int y = 0; y < 24; y++)
    for (int x = 0; x < 24; x++) {
      const bool ink = x >= 4 && x < 12 && y >= 4 && y < 12;
      const float f = 1.12f - 0.28f * y / 20;
      for (int ch = 0; ch < 3; ch++)
        ASSERT_FLOAT_EQ(pixel(c, x, y)[ch], ink ? std::clamp(rgb[ch] * f, 0.0f, 1.0f) : 0.4f);
    }
  vxm_gp_canvas s = vxm_gp_paint_shadowed(flat(24, 24, 0.4f), p, rgb, 1);
  EXPECT_FLOAT_EQ(pixel(s, 13, 13)[2], 0.03f);
  EXPECT_FLOAT_EQ(pixel(s, 14, 14)[2], 0.4f);
}

// Guards the variants of the first small button and the halo's end: the
// dot and the sharp highlight only where the variant has them, no halo past
// 13 steps.
TEST_F(BuildersTest, SmallRoundVariantsAndHalo) {
  const int k = 4, size = 100;
  vxm_gp_canvas v[3];
  for (int i = 0; i < 3; i++) v[i] = vxm_gp_small_round(k, i, size);
  auto at = [&](int i, double x, double y) {
    return pixel(v[i], static_cast<int>((x + 12.5) * k), static_cast<int>((y + 12.5) * k));
  };
  EXPECT_GT(at(0, -1.9, -0.9)[0], at(2, -1.9, -0.9)[0] + 0.2f);   // sharp highlight
  EXPECT_GT(at(1, 0.4, -4.3)[0], at(2, 0.4, -4.3)[0] + 0.05f);    // variant 1's dot
  EXPECT_NEAR(at(1, -1.9, -0.9)[0], at(2, -1.9, -0.9)[0], 1e-5);  // no highlight in 1 either
  EXPECT_NEAR(at(0, 3, 3)[0], at(2, 3, 3)[0], 1e-5);              // the soft light is in all
  int halo = 0;
  for (int j = 0; j < size; j++)
    for (int i = 0; i < size; i++) {
      const double r = std::hypot((i + 0.5) / k - 12.5, (j + 0.5) / k - 12.5);
      const float* p = pixel(v[2], i, j);
      if (r >= 14) {
        ASSERT_EQ(p[3], 0.0f) << i << "," << j;
      }
      if (r > 7 && r < 14) {
        ASSERT_EQ(p[0], 1.0f);  // white
        halo += p[3] > 0.05f;
      }
    }
  EXPECT_GT(halo, 0);
}

// Guards the stick mark: pressed draws a smaller letter higher up and the
// chevron under it; unpressed only the letter.
TEST_F(BuildersTest, StickMark) {
  const double stick[3] = {0.17, 0.17, 0.18};
  vxm_gp_canvas base = vxm_gp_round_button(stick, 4);
  auto rows = [&](vxm_gp_canvas c, int* top, int* bottom, int y_limit) {
    *top = 1000, *bottom = -1;
    for (int j = 0; j < y_limit; j++)
      for (int i = 0; i < 84; i++)
        if (differs(pixel(c, i, j), pixel(base, i, j))) *top = std::min(*top, j), *bottom = std::max(*bottom, j);
  };
  vxm_gp_canvas up = vxm_gp_stick('L', 0), down = vxm_gp_stick('L', 1), r = vxm_gp_stick('R', 0);
  int t0, b0, t1, b1;
  rows(up, &t0, &b0, 92);
  rows(down, &t1, &b1, 54);  // the pressed letter, above the chevron
  EXPECT_LT(t1, t0);
  EXPECT_LT(b1 - t1, b0 - t0);
  EXPECT_TRUE(differs(pixel(down, 42, 67), pixel(base, 42, 67)));  // chevron
  EXPECT_FALSE(differs(pixel(up, 42, 67), pixel(base, 42, 67)));
  EXPECT_FALSE(differs(pixel(r, 42, 67), pixel(base, 42, 67)));
}

// Guards the two arm numberings: vxm_gp_dpad counts from 0 = up,
// vxm_gp_dpad_shape from 1 = up with 0 lighting nothing.
TEST_F(BuildersTest, DpadArms) {
  auto brighter_above = [](vxm_gp_canvas lit, vxm_gp_canvas plain, double cy) {
    double above = 0, below = 0;
    for (int j = 0; j < lit.height; j++)
      for (int i = 0; i < lit.width; i++) {
        const double d = pixel(lit, i, j)[0] - pixel(plain, i, j)[0];
        ((j + 0.5) / 4 < cy ? above : below) += std::fabs(d);
      }
    // The glow's blur may spill a little past the centre line.
    return above > 20 * below ? 1 : (below > 20 * above ? -1 : 0);
  };
  vxm_gp_canvas none = vxm_gp_dpad_shape(0, 100, 4), up = vxm_gp_dpad_shape(1, 100, 4),
                down = vxm_gp_dpad_shape(2, 100, 4);
  EXPECT_EQ(brighter_above(up, none, 12.5), 1);
  EXPECT_EQ(brighter_above(down, none, 12.5), -1);
  for (int high : {0, 1}) {
    vxm_gp_high_mode = high;
    vxm_gp_canvas a0 = vxm_gp_dpad(0), a1 = vxm_gp_dpad(1);
    const double cy = high ? 12.5 : 11.0;
    SCOPED_TRACE(high);
    EXPECT_EQ(a0.width, high ? 100 : 92);
    EXPECT_EQ(a0.height, high ? 100 : 88);
    EXPECT_EQ(brighter_above(a0, vxm_gp_dpad(-1), cy), 1);
    EXPECT_EQ(brighter_above(a1, vxm_gp_dpad(-1), cy), -1);
  }
}

// Guards the stretched key cap: the face flat 63/255, the tile's rings one
// tile pixel (four picture pixels) wide on every side, the height chosen.
TEST_F(BuildersTest, KeyCapNormal) {
  vxm_gp_canvas cap = vxm_gp_key_cap(21), low = vxm_gp_key_cap(17), tile = vxm_gp_game_cap_tile();
  ASSERT_EQ(cap.width, 84);
  ASSERT_EQ(cap.height, 84);
  EXPECT_EQ(low.width, 84);
  EXPECT_EQ(low.height, 68);
  for (int y = 8; y < 76; y++)
    for (int x = 8; x < 76; x++) ASSERT_EQ(pixel(cap, x, y)[0], 63 / 255.0f) << x << "," << y;
  const int rings[][4] = {{1, 42, 0, 10},   {5, 42, 1, 10},   {42, 1, 10, 0},   {42, 5, 10, 1}, {82, 42, 20, 10},
                          {78, 42, 19, 10}, {42, 82, 10, 20}, {42, 78, 10, 19}, {1, 1, 0, 0},   {82, 82, 20, 20}};
  for (const auto& r : rings)
    for (int ch = 0; ch < 4; ch++)
      EXPECT_EQ(pixel(cap, r[0], r[1])[ch], pixel(tile, r[2], r[3])[ch]) << r[0] << "," << r[1];
  for (int ch = 0; ch < 4; ch++) EXPECT_EQ(pixel(low, 42, 67)[ch], pixel(tile, 10, 20)[ch]);
}

// Guards the smooth cap's tie: a sample as far from the left as from the top
// edge takes the left edge's ring.
TEST_F(BuildersTest, SmoothCapTieGoesLeft) {
  std::vector<float> copy(vxm_gp_game_art[VXM_GP_ART_FACE].pixels,
                          vxm_gp_game_art[VXM_GP_ART_FACE].pixels + 128 * 32 * 4);
  vxm_gp_canvas sheet = {128, 32, copy.data()};
  const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  memcpy(copy.data() + (3 * 128 + 85 + 0) * 4, red, sizeof red);     // left outer ring, row 3
  memcpy(copy.data() + (0 * 128 + 85 + 10) * 4, blue, sizeof blue);  // top outer ring
  vxm_gp_game_art[VXM_GP_ART_FACE] = sheet;
  vxm_gp_canvas cap = vxm_gp_key_cap_smooth(21, 4);
  // Of the corner pixel's 16 samples 6 lie nearer the left, 6 nearer the
  // top and 4 on the diagonal.
  EXPECT_FLOAT_EQ(pixel(cap, 0, 0)[0], 10 / 16.0f);
  EXPECT_FLOAT_EQ(pixel(cap, 0, 0)[2], 6 / 16.0f);
  EXPECT_EQ(pixel(cap, 0, 0)[3], 1.0f);
  EXPECT_FLOAT_EQ(pixel(cap, 40, 40)[1], 63 / 255.0f);
}

// Guards the mouse's lit parts: no button lit for 'X' and a dark wheel,
// the left button white for 'L', the wheel white for 'M'.
TEST_F(BuildersTest, Mouse) {
  vxm_gp_canvas x = vxm_gp_mouse('X'), l = vxm_gp_mouse('L'), m = vxm_gp_mouse('M');
  EXPECT_FLOAT_EQ(pixel(x, 42, 20)[0], 88 / 255.0f);
  EXPECT_FLOAT_EQ(pixel(m, 42, 20)[0], 224 / 255.0f);
  EXPECT_FLOAT_EQ(pixel(l, 28, 16)[0], 224 / 255.0f);
  EXPECT_FLOAT_EQ(pixel(x, 28, 16)[0], 63 / 255.0f);
  EXPECT_FLOAT_EQ(pixel(x, 56, 16)[0], 63 / 255.0f);
  EXPECT_EQ(pixel(x, 2, 46)[3], 0.0f);  // transparent beside the body
}

// Guards the arrow's rotation: direction 1 points right with its tip at
// (16.1, 10.5) units.
TEST_F(BuildersTest, ArrowTip) {
  vxm_gp_canvas cap = vxm_gp_key_cap_tall(), right = vxm_gp_arrow_key(1);
  int last = -1;
  for (int j = 0; j < 92; j++)
    for (int i = 0; i < 84; i++)
      if (differs(pixel(right, i, j), pixel(cap, i, j))) last = std::max(last, i);
  EXPECT_EQ(last, static_cast<int>(16.1 * 4));
  EXPECT_TRUE(differs(pixel(right, 63, 41), pixel(cap, 63, 41)) || differs(pixel(right, 63, 42), pixel(cap, 63, 42)));
  EXPECT_FALSE(differs(pixel(right, 64, 30), pixel(cap, 64, 30)));
}

// Guards Back's direction: 0 must point left (not draw a flat triangle), the
// mirror of Start about x = 50 except along the slanted edges.
TEST_F(BuildersTest, StartAndBackMirror) {
  for (int high : {0, 1}) {
    SCOPED_TRACE(high);
    vxm_gp_high_mode = high;
    vxm_gp_canvas base = vxm_gp_small_base(), start = vxm_gp_start_back(1), back = vxm_gp_start_back(0);
    auto changed = [&](vxm_gp_canvas c, int i, int j) {
      return i >= 0 && j >= 0 && i < 100 && j < 100 && differs(pixel(c, i, j), pixel(base, i, j));
    };
    int on_start = 0, on_back = 0, mismatched = 0;
    for (int j = 0; j < 100; j++)
      for (int i = 0; i < 100; i++) {
        on_start += changed(start, i, j);
        on_back += changed(back, i, j);
        if (changed(start, i, j) == changed(back, 99 - i, j)) continue;
        mismatched++;
        // Only on the boundary of Start's changed region.
        bool edge = false;
        for (int d = -1; d <= 1; d += 2)
          edge = edge || changed(start, i + d, j) != changed(start, i, j) ||
                 changed(start, i, j + d) != changed(start, i, j);
        EXPECT_TRUE(edge) << i << "," << j;
      }
    EXPECT_GT(on_start, 300);
    EXPECT_GT(on_back, 300);
    EXPECT_LT(mismatched, on_start / 10);
  }
}

}  // namespace
