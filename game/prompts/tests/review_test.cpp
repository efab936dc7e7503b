// Review sheets of every picture builder (build tree's review/prompts/): the
// synthetic art, the letters with their advance boxes, and every builder at
// scale 4 in both modes and at the touch-control scales. The sheets are for
// the eye; the test checks only that round pictures are not clipped.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "game/prompts/tests/art_fixture.h"
#include "tests/kit/game/review_sheet.h"

namespace {

class ReviewTest : public PromptsTest {
 protected:
  void write(const testkit::ReviewSheet& sheet, const char* name) {
    std::string error;
    const std::string path = sheet.write("prompts", name, &error);
    ASSERT_FALSE(path.empty()) << error;
    printf("review sheet: %s\n", path.c_str());
  }
};

void add(testkit::ReviewSheet& sheet, const std::string& caption, vxm_gp_canvas c) {
  sheet.add(caption, c.width, c.height, c.pixels);
}

// White ink on a dark card with the box drawn in red.
vxm_gp_canvas card(const vxm_gp_mask& m, double bx0, double by0, double bx1, double by1) {
  const int w = m.width * m.scale, h = m.height * m.scale, k = m.scale;
  vxm_gp_canvas c = vxm_gp_canvas_new(w, h);
  for (int i = 0; i < w * h; i++) {
    float* p = c.pixels + i * 4;
    p[0] = p[1] = p[2] = 0.12f;
    p[3] = 1;
  }
  vxm_gp_paint(c, vxm_gp_mask_coverage(&m), 1.0f);
  const int x0 = static_cast<int>(bx0 * k), x1 = static_cast<int>(bx1 * k) - 1;
  const int y0 = static_cast<int>(by0 * k), y1 = static_cast<int>(by1 * k) - 1;
  for (int y = std::max(y0, 0); y <= std::min(y1, h - 1); y++)
    for (int x = std::max(x0, 0); x <= std::min(x1, w - 1); x++)
      if (x == x0 || x == x1 || y == y0 || y == y1) {
        float* p = c.pixels + (static_cast<size_t>(y) * w + x) * 4;
        p[0] = 0.9f, p[1] = 0.2f, p[2] = 0.2f;
      }
  return c;
}

TEST_F(ReviewTest, GameArt) {
  testkit::ReviewSheet sheet(3, 4);
  const char* names[VXM_GP_ART_COUNT] = {"face sheet", "small 1", "small 2", "direction pad", "font 0", "font 1"};
  for (int i = 0; i < 4; i++) add(sheet, names[i], vxm_gp_game_art[i]);
  write(sheet, "game_art");
  testkit::ReviewSheet fonts(2, 2);
  for (int i = 4; i < 6; i++) add(fonts, names[i], vxm_gp_game_art[i]);
  write(fonts, "game_fonts");
}

TEST_F(ReviewTest, Letters) {
  testkit::ReviewSheet sheet(6);
  const int k = 10;
  for (const char* p = "123ABLRSXYZ"; *p; p++) {
    vxm_gp_mask m = vxm_gp_mask_new(16, 14, k);
    const double advance = vxm_gp_glyph(&m, *p, 2, 12.5, 1.0);
    add(sheet, std::string("glyph ") + *p + " advance " + std::to_string(advance).substr(0, 4),
        card(m, 2, 2, 2 + advance, 12.5));
  }
  const char* face = "XYBA";
  for (int n = 0; n < 4; n++) {
    vxm_gp_mask m = vxm_gp_mask_new(21, 23, k / 2 + 1);
    vxm_gp_face_letter(&m, n, 10.5, 10.5, n == 3 ? 2.5 : 2.925, n == 3 ? 1.18 : 1.008);
    add(sheet, std::string("face letter ") + face[n], card(m, 0, 0, 21, 23));
  }
  write(sheet, "letters");
}

// Every builder at scale 4 in both modes, then the touch-control scales.
TEST_F(ReviewTest, Builders) {
  testkit::ReviewSheet sheet(10);
  std::vector<vxm_gp_canvas> round;  // pictures that must fade out before their edges
  auto put = [&](const std::string& caption, vxm_gp_canvas c, bool is_round = false) {
    add(sheet, caption, c);
    if (is_round) round.push_back(c);
  };
  const double colours[][3] = {{0.115, 0.115, 0.135}, {0.14, 0.14, 0.15}, {0.17, 0.17, 0.18}, {0.8, 0.3, 0.3}};
  for (int high : {0, 1}) {
    vxm_gp_high_mode = high;
    const std::string mode = high ? " high" : " normal";
    for (int n = 0; n < 4; n++) put(std::string("face ") + "XYBA"[n] + mode, vxm_gp_face_button(n, 4), true);
    for (const auto& c : colours) put("round" + mode, vxm_gp_round_button(c, 4), true);
    for (int v = 0; v < 3; v++) put("small v" + std::to_string(v) + mode, vxm_gp_small_round(4, v, 100), true);
    // Its 13-unit picture holds the 6.4-unit disc edge to edge.
    put("textured 52" + mode, vxm_gp_small_textured(4, 52));
    for (int pressed : {0, 1})
      for (int letter : {'L', 'R'})
        put(std::string("stick ") + static_cast<char>(letter) + (pressed ? " click" : "") + mode,
            vxm_gp_stick(letter, pressed), true);
    const char* arms[4] = {"up", "down", "left", "right"};
    for (int a = 0; a < 4; a++) put(std::string("dpad ") + arms[a] + mode, vxm_gp_dpad(a), true);
    for (int a = 0; a < 5; a++) put("dpad shape " + std::to_string(a) + mode, vxm_gp_dpad_shape(a, 100, 4), true);
    put("cap 21" + mode, vxm_gp_key_cap(21));
    put("cap 17" + mode, vxm_gp_key_cap(17));
    put("cap tall" + mode, vxm_gp_key_cap_tall());
    for (int d = 0; d < 4; d++) put("arrow " + std::to_string(d) + mode, vxm_gp_arrow_key(d));
    put("win" + mode, vxm_gp_win_key());
    put("Page Up" + mode, vxm_gp_two_label_key("Page", "Up"));
    put("Prt Scr" + mode, vxm_gp_two_label_key("Prt", "Scr"));
    put("text L1 17" + mode, vxm_gp_text_key("L1", 17, 0.8));
    put("text ZR 21" + mode, vxm_gp_text_key("ZR", 21, 0.76));
    put("text R 21" + mode, vxm_gp_text_key("R", 21, 1.0));
    for (int ch : {'L', 'M', 'R', 'X'}) put(std::string("mouse ") + static_cast<char>(ch) + mode, vxm_gp_mouse(ch));
    put("small base" + mode, vxm_gp_small_base(), true);
    for (int s : {'C', 'O', '+', '-'})
      put(std::string("small ") + static_cast<char>(s) + mode, vxm_gp_small_button(s), true);
    put("start" + mode, vxm_gp_start_back(1), true);
    put("back" + mode, vxm_gp_start_back(0), true);
  }
  // The touch-control art draws these in high mode at 16 and 22.
  vxm_gp_high_mode = 1;
  for (int n = 0; n < 4; n++) put(std::string("touch face ") + "XYBA"[n] + " 16", vxm_gp_face_button(n, 16), true);
  put("touch small v0 22", vxm_gp_small_round(22, 0, 384), true);
  put("touch small v1 22", vxm_gp_small_round(22, 1, 384), true);
  put("touch small v2 22", vxm_gp_small_round(22, 2, 384), true);
  put("touch textured 22", vxm_gp_small_textured(22, 384), true);
  for (const char* t : {"L", "R"}) {
    vxm_gp_canvas cap = vxm_gp_key_cap_smooth(21, 16);
    vxm_gp_cap_text(cap, t, 21, 16, 1.0);
    put(std::string("touch trigger ") + t + " 16", cap);
  }
  for (int letter : {'L', 'R'}) {
    vxm_gp_canvas c = vxm_gp_round_button(colours[2], 16);
    vxm_gp_stick_mark(c, letter, 1, 16);
    put(std::string("touch click ") + static_cast<char>(letter) + " 16", c, true);
  }
  put("touch nub 16", vxm_gp_round_button(colours[2], 16), true);
  for (int a = 0; a < 5; a++) put("touch dpad " + std::to_string(a) + " 16", vxm_gp_dpad_shape(a, 384, 16), true);
  vxm_gp_high_mode = 0;
  write(sheet, "builders");

  // Nothing clipped: round pictures are clear along their outermost pixels,
  // but for the faint end of a drop shadow set off to the lower right (the
  // pad's reaches past its 24-unit touch picture).
  for (size_t n = 0; n < round.size(); n++) {
    const vxm_gp_canvas& c = round[n];
    float edge = 0;
    for (int x = 0; x < c.width; x++) edge = std::max({edge, pixel(c, x, 0)[3], pixel(c, x, c.height - 1)[3]});
    for (int y = 0; y < c.height; y++) edge = std::max({edge, pixel(c, 0, y)[3], pixel(c, c.width - 1, y)[3]});
    EXPECT_LT(edge, 0.2f) << "round picture " << n << " is cut at its edge";
  }
}

}  // namespace
