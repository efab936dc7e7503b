// Text on the synthetic game menu font and the embedded faces, with
// stb_truetype's own metrics and rendering as the oracle, and the shadowed
// text pictures against a model of their layers.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "game/menus/tests/menus_fixture.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/game/game_art.h"

namespace {

using mt::MenusTest;

// The H's ink in the font sheet, straight from the synthetic art.
void art_h_metrics(float* cap, float* top) {
  int sheet, x, y;
  ASSERT_TRUE(testkit::game_font_cell('H', &sheet, &x, &y));
  const testkit::GamePicture& p = testkit::game_art().font[sheet];
  int first = -1, last = -1;
  for (int row = y; row < y + 16; ++row)
    for (int col = x; col < x + 16; ++col)
      if (p.rgba[(size_t(row) * p.width + col) * 4 + 3] / 255.0f > 0.5f) {
        if (first < 0) first = row;
        last = row;
      }
  *cap = float(last + 1 - first);
  *top = float(first - y);
}

class TextTest : public MenusTest {
 protected:
  void SetUp() override {
    MenusTest::SetUp();
    const std::string error = testkit::lay_menu_font();
    ASSERT_TRUE(error.empty()) << error;
  }
};

TEST_F(TextTest, GameFontGivesItsHMetrics) {
  ASSERT_EQ(vxm_menu_font_match(), 1);
  float cap = 0, top = 0;
  art_h_metrics(&cap, &top);
  EXPECT_EQ(vxm_menu_cap_height, cap);
  EXPECT_EQ(vxm_menu_cap_top, top);
  EXPECT_GT(cap, 5);
  float rect[4];
  EXPECT_EQ(vxm_game_glyph('H', rect), 0);
  int sheet, x, y;
  testkit::game_font_cell('H', &sheet, &x, &y);
  EXPECT_EQ(rect[0], float(x));
  EXPECT_EQ(rect[1], float(y));
  EXPECT_EQ(rect[2], float(x + 16));
  EXPECT_EQ(rect[3], float(y + 16));
  EXPECT_EQ(vxm_game_glyph('a', rect), 1);  // the second sheet
  EXPECT_EQ(vxm_game_glyph('^', rect), -1);
}

TEST_F(MenusTest, NoGameFontNoMatch) {
  EXPECT_EQ(vxm_menu_font_match(), 0);
  uint32_t out[64];
  int32_t w, h;
  EXPECT_EQ(vxm_game_text_picture("60 FPS", out, 8, 8, &w, &h, 20), 0);
}

// Cells are 16 texels wide: A and B 16 each, the space half of its 16, an
// unmapped character nothing; '&' takes the body face's advance although the
// font map names a cell for it.
TEST_F(TextTest, GameFontAdvances) {
  ASSERT_EQ(vxm_menu_font_match(), 1);
  const float px = 30, k = 0.66f * px / vxm_menu_cap_height;
  const stbtt_fontinfo* body = vxm_body_face();
  ASSERT_NE(body, nullptr);
  int ascent, descent, gap, advance, lsb;
  stbtt_GetFontVMetrics(body, &ascent, &descent, &gap);
  stbtt_GetCodepointHMetrics(body, '&', &advance, &lsb);
  const float amp = advance * 0.92f * px / float(ascent - descent);
  const struct {
    const char* text;
    float xscale, expected;
  } cases[] = {
      {"A B", 1, 40 * k},
      {"A^B", 1, 32 * k},
      {"AB", 0.5f, 16 * k},
      {"&", 1, amp},
      {"&", 2, 2 * amp},
      {"A&", 1, 16 * k + amp},
      {"", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(vxm_game_font_text(nullptr, 0, 0, c.text, px, c.xscale, 5, 0), c.expected, 1e-3f);
  }
  vxm_menu_game_font = 1;
  EXPECT_NEAR(vxm_menu_text_width(nullptr, "A B", px, 1), 40 * k, 1e-3f);
}

// '&' is the body face's own bitmap, placed at the pen and the baseline.
TEST_F(TextTest, AmpersandIsDrawnFromTheBodyFace) {
  ASSERT_EQ(vxm_menu_font_match(), 1);
  const int W = 96, H = 64;
  const float px = 40;
  std::vector<uint8_t> buf(W * H, 0);
  vxm_game_font_text(buf.data(), W, H, "&", px, 1, 10.7f, 44.2f);
  const stbtt_fontinfo* body = vxm_body_face();
  int ascent, descent, gap;
  stbtt_GetFontVMetrics(body, &ascent, &descent, &gap);
  const float s = 0.92f * px / float(ascent - descent);
  int x0, y0, x1, y1;
  stbtt_GetCodepointBitmapBox(body, '&', s, s, &x0, &y0, &x1, &y1);
  std::vector<uint8_t> glyph(size_t(x1 - x0) * (y1 - y0));
  stbtt_MakeCodepointBitmap(body, glyph.data(), x1 - x0, y1 - y0, x1 - x0, s, s, '&');
  std::vector<uint8_t> expected(W * H, 0);
  for (int y = 0; y < y1 - y0; ++y)
    for (int x = 0; x < x1 - x0; ++x) expected[size_t(44 + y0 + y) * W + 10 + x0 + x] = glyph[y * (x1 - x0) + x];
  EXPECT_EQ(buf, expected);
}

// The glyph cache holds four sheets: a glyph on a fifth texture is missing
// although that texture could be read.
TEST_F(TextTest, FifthTextureIsNeverRead) {
  const uint32_t defs = xbox_HeapAlloc(24 * 5, 16);
  testkit::put_sprite_group(1, 500, 5, defs);
  const char codes[5] = {'H', 'a', '[', ']', '{'};  // on textures 1000 to 1004
  const uint32_t sheet = guest_read32(testkit::TEXTURE_TABLE + 8 * testkit::MENU_FONT_TEXTURE);
  for (uint32_t i = 2; i < 5; ++i) {
    testkit::put_sprite_def(defs + 24 * i, 0, 0, 0.5f, 0.5f, testkit::MENU_FONT_TEXTURE + i);
    testkit::put_texture_entry(testkit::MENU_FONT_TEXTURE + i, sheet, 0);
    guest_write32(testkit::MENU_FONT_MAP + 4 * uint8_t(codes[i]), 500 + i);
  }
  float rect[4];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(vxm_game_glyph(uint8_t(codes[i]), rect), i) << codes[i];
  EXPECT_EQ(vxm_game_glyph('{', rect), -1);
  ASSERT_EQ(vxm_menu_font_match(), 1);
  EXPECT_NEAR(vxm_game_font_text(nullptr, 0, 0, "H{", 30, 1, 0, 0), vxm_game_font_text(nullptr, 0, 0, "H", 30, 1, 0, 0),
              1e-4f);
}

// TrueType text: advances with kerning as stb_truetype gives them, each
// glyph the face's own bitmap at the pen's sub-pixel shift.
TEST_F(MenusTest, TrueTypeTextFollowsTheFace) {
  const stbtt_fontinfo* faces[3] = {vxm_body_face(), vxm_label_face(), vxm_tab_face()};
  for (const stbtt_fontinfo* f : faces) ASSERT_NE(f, nullptr);
  const stbtt_fontinfo* f = vxm_body_face();
  int ascent, descent, gap;
  stbtt_GetFontVMetrics(f, &ascent, &descent, &gap);
  const float px = 28, s = px / float(ascent - descent);
  int aw, av, lsb;
  stbtt_GetCodepointHMetrics(f, 'A', &aw, &lsb);
  stbtt_GetCodepointHMetrics(f, 'V', &av, &lsb);
  const float kern = float(stbtt_GetCodepointKernAdvance(f, 'A', 'V'));
  EXPECT_NE(kern, 0);
  for (float xscale : {1.0f, 0.75f})
    EXPECT_NEAR(vxm_menu_text_width(f, "AV", px, xscale), (aw + kern + av) * s * xscale, 1e-3f);
  EXPECT_EQ(vxm_menu_text_width(f, "", px, 1), 0);

  const int W = 80, H = 48;
  std::vector<uint8_t> buf(W * H, 0);
  const float pen = 12.375f;
  vxm_menu_text_draw(buf.data(), W, H, f, "V", px, 1, pen, 30.4f);
  const float shift = pen - std::floor(pen);
  int x0, y0, x1, y1;
  stbtt_GetCodepointBitmapBoxSubpixel(f, 'V', s, s, shift, 0, &x0, &y0, &x1, &y1);
  std::vector<uint8_t> glyph(size_t(x1 - x0) * (y1 - y0));
  stbtt_MakeCodepointBitmapSubpixel(f, glyph.data(), x1 - x0, y1 - y0, x1 - x0, s, s, shift, 0, 'V');
  std::vector<uint8_t> expected(W * H, 0);
  for (int y = 0; y < y1 - y0; ++y)
    for (int x = 0; x < x1 - x0; ++x) expected[size_t(30 + y0 + y) * W + 12 + x0 + x] = glyph[y * (x1 - x0) + x];
  EXPECT_EQ(buf, expected);
  // Drawn near an edge, what falls outside the buffer is dropped.
  std::vector<uint8_t> small(8 * 8, 0);
  vxm_menu_text_draw(small.data(), 8, 8, f, "VV", px, 1, -3, 4);
}

// The model of a text picture: coverage drawn as the game font draws it,
// the shadow offset by o and blurred three times with radius o (mean of the
// samples inside the picture), white over it.
std::vector<uint32_t> model_picture(const char* text, float size, int o, int w, int h) {
  const float cap = vxm_menu_cap_height, top = vxm_menu_cap_top;
  const int m = int(std::ceil(0.2f * size)) + (o - 1);
  const float x0 = float(m + 3), y0 = (cap + top) * size / cap + x0;
  std::vector<uint8_t> cov(size_t(w) * h, 0);
  vxm_game_font_text(cov.data(), w, h, text, size / 0.66f, 1, x0, y0);
  std::vector<double> sh(size_t(w) * h, 0), tmp(sh.size());
  for (int y = o; y < h; ++y)
    for (int x = o; x < w; ++x) sh[size_t(y) * w + x] = cov[size_t(y - o) * w + x - o] / 255.0;
  for (int pass = 0; pass < 6; ++pass) {
    const bool rows = pass % 2 == 0;
    std::vector<double>& from = rows ? sh : tmp;
    std::vector<double>& to = rows ? tmp : sh;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double sum = 0;
        int n = 0;
        for (int d = -o; d <= o; ++d) {
          const int xx = rows ? x + d : x, yy = rows ? y : y + d;
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          sum += from[size_t(yy) * w + xx];
          ++n;
        }
        to[size_t(y) * w + x] = sum / n;
      }
  }
  std::vector<uint32_t> out(sh.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const double c = cov[i] / 255.0, a = c + (1 - c) * 0.9 * std::min(1.6 * sh[i], 1.0);
    const uint32_t v = uint32_t(std::lround(c * 255));
    out[i] = uint32_t(std::lround(a * 255)) << 24 | v * 0x010101u;
  }
  return out;
}

// Off by one channel step anywhere: wrong offset or radius.
int mismatches(const std::vector<uint32_t>& a, const uint32_t* b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t p = a[i], q = b[i];
    for (int shift = 0; shift < 32; shift += 8)
      n += std::abs(int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF)) > 1;
  }
  return n;
}

TEST_F(TextTest, TextPictureShadowFollowsTheSize) {
  ASSERT_EQ(vxm_menu_font_match(), 1);
  std::vector<uint32_t> out(1024 * 128);
  int32_t w = 0, h = 0;
  EXPECT_EQ(vxm_game_text_picture("60 FPS", out.data(), 1024, 128, &w, &h, 3.9f), 0);
  EXPECT_EQ(w, 0);
  const struct {
    float size;
    int offset;
  } cases[] = {{18, 2}, {17.9f, 1}, {4, 1}, {40, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(vxm_game_text_picture("Vexmoor 60 FPS", out.data(), 1024, 128, &w, &h, c.size), 1);
    const int m = int(std::ceil(0.2f * c.size)) + (c.offset - 1);
    const float advance = vxm_game_font_text(nullptr, 0, 0, "Vexmoor 60 FPS", c.size / 0.66f, 1, 0, 0);
    EXPECT_EQ(w, int(std::ceil(advance)) + 2 * (m + 1) + 4);
    EXPECT_EQ(mismatches(model_picture("Vexmoor 60 FPS", c.size, c.offset, w, h), out.data()), 0);
    EXPECT_GT(mismatches(model_picture("Vexmoor 60 FPS", c.size, 3 - c.offset, w, h), out.data()), 0);
  }
}

// The notice can be longer than the picture: cut, not shrunk.
TEST_F(TextTest, TextWiderThanTheLimitIsCut) {
  ASSERT_EQ(vxm_menu_font_match(), 1);
  std::vector<uint32_t> out(200 * 128, 0xDEADBEEF);
  int32_t w = 0, h = 0;
  ASSERT_EQ(vxm_game_text_picture("The arcade cannot run on this GPU", out.data(), 200, 128, &w, &h, 24), 1);
  EXPECT_EQ(w, 200);
  const std::vector<uint32_t> model = model_picture("The arcade cannot run on this GPU", 24, 2, 200, h);
  EXPECT_EQ(mismatches(model, out.data()), 0);
  EXPECT_EQ(out[size_t(w) * h], 0xDEADBEEFu);  // rows are w apart, nothing written past them
  ASSERT_EQ(vxm_game_text_picture("Vexmoor", out.data(), 1024, 10, &w, &h, 24), 1);
  EXPECT_EQ(h, 10);
}

}  // namespace
