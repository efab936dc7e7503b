// The models measured on the game's art: face shading and rim, the small
// buttons' halo and face texture, measured once.
#include <cmath>
#include <cstring>

#include "game/prompts/tests/art_fixture.h"

namespace {

class ModelsTest : public PromptsTest {
 protected:
  // Puts a picture of its own in place of one captured picture until the test ends.
  void replace(int which, vxm_gp_canvas c) { vxm_gp_game_art[which] = c; }
};

// Guards the face model against the synthetic buttons: the shared shading
// is about 1 inside the disc, the rim light reads the dark rim, and each
// cell's base colour is its own.
TEST_F(ModelsTest, FaceModel) {
  vxm_gp_measure_face();
  const vxm_gp_face_tables& fm = vxm_gp_face_model;
  EXPECT_EQ(fm.measured, 1);
  EXPECT_NEAR(fm.shading[10 * 21 + 4], 1.0, 0.15);  // no letter there in any cell
  EXPECT_GT(fm.alpha[10 * 21 + 10], 0.9f);
  EXPECT_LT(fm.alpha[0], 0.1f);
  for (int i = 0; i < 72; i++) {
    ASSERT_GT(fm.rim[i], 0.05f) << i;
    ASSERT_LT(fm.rim[i], 0.6f) << i;
  }
  double blue[3], red[3];
  vxm_gp_face_color(0, blue);
  vxm_gp_face_color(2, red);
  EXPECT_GT(blue[2], blue[0]);
  EXPECT_GT(red[0], red[2]);
}

// Guards the edge cases of the small-button model: no ink beyond 7.15 gives
// an empty halo, no opaque pixel an all-zero face texture (o taken as 1).
TEST_F(ModelsTest, SmallModelEdges) {
  vxm_gp_canvas first = vxm_gp_canvas_new(32, 32), second = vxm_gp_canvas_new(16, 16);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) {
      float* p = first.pixels + (y * 32 + x) * 4;
      p[0] = p[1] = p[2] = 0.8f;
      p[3] = std::hypot(x + 0.5 - 12.5, y + 0.5 - 12.5) <= 7.15 ? 1.0f : 0.0f;
    }
  for (int i = 0; i < 16 * 16; i++) {
    second.pixels[i * 4] = second.pixels[i * 4 + 1] = second.pixels[i * 4 + 2] = 0.7f;
    second.pixels[i * 4 + 3] = 0.98f;
  }
  replace(VXM_GP_ART_SMALL, first);
  replace(VXM_GP_ART_TEXTURED, second);
  vxm_gp_measure_small();
  for (int k = 0; k < 14; k++) EXPECT_EQ(vxm_gp_small_model.halo[k], 0.0f) << k;
  for (int i = 0; i < 13 * 13; i++) ASSERT_EQ(vxm_gp_small_model.face[i], 0.0f);
  EXPECT_NEAR(vxm_gp_small_model.top_luminance, 0.8, 1e-5);
}

// Guards the fixture's small buttons through the model: a halo that fades
// out, a bright top and a face texture scaled to 1 at its brightest.
TEST_F(ModelsTest, SmallModelFromArt) {
  vxm_gp_measure_small();
  const vxm_gp_small_tables& sm = vxm_gp_small_model;
  EXPECT_GT(sm.halo[0], 0.2f);
  EXPECT_EQ(sm.halo[13], 0.0f);
  EXPECT_GT(sm.top_luminance, 0.8f);
  float top = 0;
  for (float v : sm.face) top = std::max(top, v);
  EXPECT_FLOAT_EQ(top, 1.0f);
}

// Guards "measured once": later captures or calls do not rewrite a model
// that threads read without a lock.
TEST_F(ModelsTest, MeasuresOnce) {
  vxm_gp_measure_face();
  vxm_gp_measure_small();
  vxm_gp_face_tables face = vxm_gp_face_model;
  vxm_gp_small_tables small = vxm_gp_small_model;
  for (int i = 0; i < 4; i++) replace(i, vxm_gp_canvas_new(32, 32));
  vxm_gp_measure_face();
  vxm_gp_measure_small();
  EXPECT_EQ(memcmp(&face, &vxm_gp_face_model, sizeof face), 0);
  EXPECT_EQ(memcmp(&small, &vxm_gp_small_model, sizeof small), 0);
}

}  // namespace
