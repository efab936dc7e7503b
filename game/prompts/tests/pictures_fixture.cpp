/*
 * Gives the prompt tests a clean start and two ways to get art. SetUp forgets the picture state,
 * hooks g_high and g_now in as resolution choice and clock, and empties both measured models;
 * TearDown takes the hooks out again. make_ready puts finished art straight in place, while
 * lay_game_art writes textures and sprite definitions into guest memory for a poll to capture.
 * TearDown tells the two apart by the capture flags, which must therefore stay 0 for installed
 * art.
 */
#include "game/prompts/tests/pictures_fixture.h"

#include <cstdlib>
#include <vector>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/prompts/tests/art_fixture.h"
#include "tests/kit/game/game_art.h"
#include "kernel/memory.h"
#include "tests/kit/game/menu_font.h"

namespace gpt {

int g_high = 1;
uint64_t g_now = 100000;

namespace {

int32_t high() { return g_high; }
uint64_t now() { return g_now; }

constexpr uint32_t kFirstTexture = 900;  // texture numbers of the six pictures

}  // namespace

void PicturesTest::SetUp() {
  ASSERT_TRUE(guest_.ok());
  vxm_gp_reset_for_tests();
  vxm_shell table{};
  table.bind_prompt_high = high;
  vxm_shell_install(&table);
  g_high = 1;
  g_now = 100000;
  vxm_game_clock_for_tests(now);
  for (const char* v : {"VXM_GAME_PROMPTS_OFF", "VXM_PROMPT_LOG", "VXM_PROMPT_DUMP"}) unsetenv(v);
  // A model already measured is not measured again, so one left over from an earlier test would be
  // kept.
  vxm_gp_face_model = {};
  vxm_gp_small_model = {};
}

void PicturesTest::TearDown() {
  vxm_gp_arena_release();
  vxm_gp_high_mode = 0;
  vxm_game_clock_for_tests(nullptr);
  vxm_shell table{};
  vxm_shell_install(&table);
  // Captured art is freed by the reset; installed art is the fixture's own.
  if (!vxm_gp_capture_flags)
    for (vxm_gp_canvas& c : vxm_gp_game_art) c = {};
  vxm_gp_reset_for_tests();
}

void PicturesTest::make_ready() {
  std::string error;
  ASSERT_TRUE(install_test_art(&error)) << error;
  vxm_gp_measure_face();
  vxm_gp_measure_small();
  // Emptied here so that a test expecting an arena count of 0 sees just what its own builds left.
  vxm_gp_arena_release();
  vxm_gp_state = 1;
}

void lay_game_art(void (*edit)(int art, int w, int h, uint8_t* rgba), bool skip_small) {
  const testkit::GameArt& art = testkit::game_art();
  const testkit::GamePicture* pictures[VXM_GP_ART_COUNT] = {&art.face_sheet, &art.small_round, &art.small_textured,
                                                            &art.dpad,       &art.font[0],     &art.font[1]};
  static constexpr uint32_t kSprites[VXM_GP_ART_COUNT] = {5, 11, 12, 13, 187, 188};
  // One group for the sprites 0..255; definitions of the others stay empty.
  const uint32_t defs = xbox_HeapAlloc(24 * 256, 16);
  ASSERT_NE(defs, 0u);
  testkit::put_sprite_group(0, 0, 256, defs);
  for (int i = 0; i < VXM_GP_ART_COUNT; i++) {
    if (skip_small && i == VXM_GP_ART_SMALL) continue;
    const testkit::GamePicture& p = *pictures[i];
    // edit works on a copy, because the synthetic art is shared between calls.
    std::vector<uint8_t> rgba = p.rgba;
    if (edit) edit(i, p.width, p.height, rgba.data());
    std::vector<uint32_t> argb(static_cast<size_t>(p.width) * p.height);
    // Bytes in R, G, B, A order become one word with alpha on top: 11 22 33 FF (hex) gives
    // 0xFF112233.
    for (size_t k = 0; k < argb.size(); k++)
      argb[k] = uint32_t(rgba[k * 4 + 3]) << 24 | uint32_t(rgba[k * 4]) << 16 | uint32_t(rgba[k * 4 + 1]) << 8 |
                rgba[k * 4 + 2];
    vxm_guest_tex t{};
    ASSERT_EQ(vxm_guest_texture_create(&t, p.width, p.height, 0x2A), 1);
    vxm_guest_texture_upload(&t, argb.data());
    testkit::put_texture_entry(kFirstTexture + i, t.header, 0);
    testkit::put_sprite_def(defs + 24 * kSprites[i], 0, 0, 1, 1, kFirstTexture + i);
  }
}

}  // namespace gpt
