/*
 * Before each test, points the global art table at float copies of the kit's pictures and resets
 * the models and high mode; afterwards, releases the arena. Every call refills the table, so a
 * test may swap in its own sheet without affecting the next one.
 */
#include "game/prompts/tests/art_fixture.h"

#include <vector>

#include "tests/kit/game/game_art.h"

namespace {

vxm_gp_canvas to_canvas(const testkit::GamePicture& p, std::vector<float>& store) {
  store.resize(p.rgba.size());
  for (size_t i = 0; i < p.rgba.size(); i++) store[i] = p.rgba[i] / 255.0f;
  return {p.width, p.height, store.data()};
}

}  // namespace

bool install_test_art(std::string* error) {
  // Static because the canvases only point into these vectors and must outlive this call.
  static std::vector<float> store[VXM_GP_ART_COUNT];
  const testkit::GameArt& art = testkit::game_art();
  // Position here is the art index.
  const testkit::GamePicture* pictures[VXM_GP_ART_COUNT] = {&art.face_sheet, &art.small_round, &art.small_textured,
                                                            &art.dpad,       &art.font[0],     &art.font[1]};
  for (int i = 0; i < VXM_GP_ART_COUNT; i++) vxm_gp_game_art[i] = to_canvas(*pictures[i], store[i]);
  *error = art.error;
  return art.error.empty();
}

void PromptsTest::SetUp() {
  std::string error;
  ASSERT_TRUE(install_test_art(&error)) << error;
  vxm_gp_face_model = {};
  vxm_gp_small_model = {};
  vxm_gp_high_mode = 0;
}

void PromptsTest::TearDown() {
  vxm_gp_arena_release();
  vxm_gp_high_mode = 0;
}

int row_count(const vxm_gp_mask& m, int y) {
  int n = 0;
  for (int x = 0; x < m.mask_width; x++) n += cell(m, x, y) != 0;
  return n;
}
