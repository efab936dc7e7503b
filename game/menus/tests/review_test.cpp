// Review sheets of the menus' pictures (build tree's review/menus/): the
// three embedded faces, the game-font path beside the body face, and the
// frame-rate, version and notice pictures over the checkerboard and as the
// presenter lays them over grey 18. Look for white letters with a soft dark
// shadow down and right, no fringe, and a height of 0.021 x the target.
#include <cstdio>
#include <string>
#include <vector>

#include "game/menus/tests/menus_fixture.h"
#include "tests/kit/game/review_sheet.h"

namespace {

class ReviewTest : public mt::MenusTest {
 protected:
  void write(const testkit::ReviewSheet& sheet, const char* name) {
    std::string error;
    const std::string path = sheet.write("menus", name, &error);
    ASSERT_FALSE(path.empty()) << error;
    printf("review sheet: %s\n", path.c_str());
  }
};

// Coverage as white ink on a dark card.
void add_coverage(testkit::ReviewSheet& sheet, const std::string& caption, const std::vector<uint8_t>& cov, int w,
                  int h) {
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (size_t i = 0; i < cov.size(); ++i) {
    const uint8_t v = uint8_t(40 + cov[i] * 215 / 255);
    rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = v;
    rgba[i * 4 + 3] = 255;
  }
  sheet.add(caption, w, h, rgba.data());
}

TEST_F(ReviewTest, FacesAndPictures) {
  const std::string error = testkit::lay_menu_font();
  ASSERT_TRUE(error.empty()) << error;
  testkit::ReviewSheet faces(1);
  const struct {
    const char* name;
    const stbtt_fontinfo* face;
    const char* text;
  } rows[] = {{"body", vxm_body_face(), "Frame rate & sound, 60 FPS"},
              {"label", vxm_label_face(), "Frame rate & sound, 60 FPS"},
              {"tab", vxm_tab_face(), "Settings"}};
  for (const auto& row : rows)
    for (float px : {12.0f, 19.0f, 28.0f, 58.0f}) {
      ASSERT_NE(row.face, nullptr) << row.name;
      const int w = 900, h = int(px * 1.4f) + 4;
      std::vector<uint8_t> cov(size_t(w) * h, 0);
      vxm_menu_text_draw(cov.data(), w, h, row.face, row.text, px, 1, 4, px);
      add_coverage(faces, std::string(row.name) + " " + std::to_string(int(px)), cov, w, h);
    }
  write(faces, "faces");

  testkit::ReviewSheet game(2, 2);
  ASSERT_EQ(vxm_menu_font_match(), 1);
  for (float px : {19.0f, 28.0f}) {
    const int w = 420, h = int(px * 1.4f) + 4;
    std::vector<uint8_t> cov(size_t(w) * h, 0), body(size_t(w) * h, 0);
    vxm_game_font_text(cov.data(), w, h, "Sound & Music 123", px, 1, 4, px);
    vxm_menu_text_draw(body.data(), w, h, vxm_body_face(), "Sound & Music 123", px, 1, 4, px);
    add_coverage(game, "game font " + std::to_string(int(px)), cov, w, h);
    add_coverage(game, "body face " + std::to_string(int(px)), body, w, h);
  }
  write(game, "game_font");

  testkit::ReviewSheet pictures(2, 2);
  std::vector<uint32_t> out(1024 * 128), opaque(1024 * 128);
  const struct {
    const char* text;
    int32_t height;
  } texts[] = {{"60 FPS  16.7 ms", 480}, {"60 FPS  16.7 ms", 1080}, {"v1.0.8", 720},
               {"The arcade cannot run on this GPU", 1440}};
  for (const auto& t : texts) {
    int32_t w = 0, h = 0;
    const int32_t size = vxm_fps_cap(t.height, nullptr);
    ASSERT_EQ(vxm_game_text_picture(t.text, out.data(), 1024, 128, &w, &h, float(size)), 1);
    const std::string caption = std::string(t.text) + " for " + std::to_string(t.height);
    const std::vector<uint8_t> straight = mt::straight_rgba(out.data(), w, h);
    pictures.add(caption, w, h, straight.data());
    vxm_fps_opaque(out.data(), opaque.data(), size_t(w) * h);
    const std::vector<uint8_t> over = mt::straight_rgba(opaque.data(), w, h);
    pictures.add(caption + " over grey 18", w, h, over.data());
  }
  write(pictures, "overlay_pictures");
}

}  // namespace
