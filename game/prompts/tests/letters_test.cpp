// Letters: the slanted alphabet's advances and ink, caption layout, font
// cells, label strips and label smoothing.
#include <cmath>
#include <cstring>

#include "game/prompts/tests/art_fixture.h"

namespace {

class LettersTest : public PromptsTest {};

bool has_ink(const vxm_gp_mask& m) {
  for (int i = 0; i < m.mask_width * m.mask_height; i++)
    if (m.cells[i]) return true;
  return false;
}

// Guards the alphabet's tables: every letter draws inside its advance box
// (plus its slant), and characters outside it neither draw nor advance.
TEST_F(LettersTest, GlyphAdvancesAndInk) {
  for (const char* p = "123ABLRSXYZ"; *p; p++) {
    SCOPED_TRACE(*p);
    vxm_gp_mask m = vxm_gp_mask_new(30, 30, 1);
    const double s = 2, x0 = 3, y0 = 25;
    const double advance = vxm_gp_glyph(&m, *p, x0, y0, s);
    EXPECT_GT(advance, 5 * s);
    EXPECT_EQ(advance, vxm_gp_glyph(nullptr, *p, 0, 0, s));
    int x_lo = 1 << 30, x_hi = -1, y_lo = 1 << 30, y_hi = -1;
    for (int y = 0; y < m.mask_height; y++)
      for (int x = 0; x < m.mask_width; x++)
        if (cell(m, x, y))
          x_lo = std::min(x_lo, x), x_hi = std::max(x_hi, x), y_lo = std::min(y_lo, y), y_hi = std::max(y_hi, y);
    ASSERT_GE(x_hi, 0);
    EXPECT_GE(x_lo, (x0 - 0.3) * 8);
    EXPECT_LE(x_hi, (x0 + advance + 0.17 * 10.5 * s + 0.3) * 8);
    EXPECT_GE(y_lo, (y0 - 10.5 * s - 0.3) * 8);
    EXPECT_LE(y_hi, (y0 + 0.3) * 8);
  }
  for (int ch : {'a', 'l', 'z', '0', '4', '9', 'C', ' ', '\0'}) {
    vxm_gp_mask m = vxm_gp_mask_new(30, 30, 1);
    EXPECT_EQ(vxm_gp_glyph(&m, ch, 3, 25, 2), 0.0) << ch;
    EXPECT_FALSE(has_ink(m)) << ch;
  }
}

// Guards the caption layout: "L1" at size 1 starts at 2.784125 units on the
// baseline 15.4 of a 21-unit cap, then advances by 8.6 + 0.15.
TEST_F(LettersTest, CaptionStartsWhereTheLayoutSays) {
  vxm_gp_canvas got = vxm_gp_canvas_new(84, 84);
  vxm_gp_cap_text(got, "L1", 21, 4, 1.0);
  vxm_gp_mask m = vxm_gp_mask_new(21, 21, 4);
  // The baseline 15.4 as the layout computes it (15.399999999999999): the
  // literal lands some slanted points in the next cell.
  const double baseline = 5.25 + (21 - 0.6) / 2 - 0.05;
  vxm_gp_glyph(&m, 'L', 2.784125, baseline, 1.0);
  vxm_gp_glyph(&m, '1', 2.784125 + 8.6 + 0.15, baseline, 1.0);
  vxm_gp_canvas want = vxm_gp_canvas_new(84, 84);
  vxm_gp_paint(want, vxm_gp_mask_coverage(&m), VXM_GP_GREY);
  int differ = 0;
  for (int i = 0; i < 84 * 84 * 4; i++) differ += got.pixels[i] != want.pixels[i];
  EXPECT_EQ(differ, 0);
  EXPECT_GT(pixel(got, 20, 50)[0] + pixel(got, 60, 50)[0], 0.0f);
}

// Guards the font cells against the slot layout: ink where the game's sheet
// has the letter, nothing for a character without a slot.
TEST_F(LettersTest, FontCells) {
  for (int ch : {'A', 'a', 'Z', 'z', '5', '?', '%', '@'}) {
    vxm_gp_map c = vxm_gp_font_cell(ch);
    int ink = 0;
    for (int i = 0; i < 256; i++) ink += c.values[i] > 0.5f;
    EXPECT_GE(ink, 4) << static_cast<char>(ch);
  }
  for (int ch : {int{'_'}, int{0}, int{'$'}, 300}) {
    int sheet, row, column;
    EXPECT_EQ(vxm_gp_font_slot(ch, &sheet, &row, &column), 0) << ch;
    vxm_gp_map c = vxm_gp_font_cell(ch);
    for (int i = 0; i < 256; i++) ASSERT_EQ(c.values[i], 0.0f) << ch;
  }
}

// Guards the strip layout: characters cut to their ink, a 3-column space, one
// empty column between characters.
TEST_F(LettersTest, LabelStrip) {
  vxm_gp_map empty = vxm_gp_label_strip("");
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 16);
  vxm_gp_map a = vxm_gp_label_strip("a"), b = vxm_gp_label_strip("b"), ab = vxm_gp_label_strip("a b");
  ASSERT_GT(a.width, 2);
  ASSERT_GT(b.width, 2);
  ASSERT_EQ(ab.width, a.width + 1 + 3 + 1 + b.width);
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < a.width; x++) ASSERT_EQ(value(ab, x, y), value(a, x, y));
    for (int x = a.width; x < a.width + 5; x++) ASSERT_EQ(value(ab, x, y), 0.0f);
    for (int x = 0; x < b.width; x++) ASSERT_EQ(value(ab, a.width + 5 + x, y), value(b, x, y));
  }
  vxm_gp_map bracket = vxm_gp_label_strip("[");
  EXPECT_EQ(bracket.width, 4);
  EXPECT_EQ(value(bracket, 3, 2), 1.0f);
  EXPECT_EQ(value(bracket, 0, 13), 1.0f);
  EXPECT_EQ(value(bracket, 1, 14), 0.0f);
}

vxm_gp_map enlarged(vxm_gp_map strip, double f) {
  vxm_gp_map t = vxm_gp_map_trim(strip);
  const int w = static_cast<int>(std::rint(4 * f * t.width)), h = static_cast<int>(std::rint(4 * f * t.height));
  vxm_gp_map out = {w, h, vxm_gp_map_resize(t.values, t.width, t.height, w, h)};
  for (int i = 0; i < w * h; i++) out.values[i] = std::clamp(out.values[i], 0.0f, 1.0f);
  return out;
}

// Guards the two smoothing paths: a little enlargement only raises the
// contrast; from 4f = 3 the outline is blurred with sigma 1.68 f and cut again.
TEST_F(LettersTest, LabelSmoothing) {
  vxm_gp_map strip = vxm_gp_label_strip("Ag");
  vxm_gp_map low = vxm_gp_label_smooth(strip, 0.5), plain = enlarged(strip, 0.5);
  ASSERT_EQ(low.width, plain.width);
  for (int i = 0; i < low.width * low.height; i++)
    ASSERT_FLOAT_EQ(low.values[i], std::clamp((plain.values[i] - 0.5f) * 2 + 0.5f, 0.0f, 1.0f));

  vxm_gp_map high = vxm_gp_label_smooth(strip, 1.0), big = enlarged(strip, 1.0);
  auto cut = [&](double sigma) {
    vxm_gp_map padded = vxm_gp_map_new(big.width + 8, big.height + 8);
    for (int y = 0; y < big.height; y++)
      memcpy(padded.values + (y + 4) * padded.width + 4, big.values + y * big.width, sizeof(float) * big.width);
    vxm_gp_map b = vxm_gp_map_blur(padded, sigma);
    int differ = 0;
    for (int y = 0; y < big.height; y++)
      for (int x = 0; x < big.width; x++)
        differ += std::fabs(std::clamp((value(b, x + 4, y + 4) - 0.42f) * 3.2f + 0.5f, 0.0f, 1.0f) -
                            value(high, x, y)) > 1e-6f;
    return differ;
  };
  ASSERT_EQ(high.width, big.width);
  EXPECT_EQ(cut(1.68), 0);
  EXPECT_GT(cut(1.2), 0);
}

}  // namespace
