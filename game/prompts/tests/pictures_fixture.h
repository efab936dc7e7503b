// Fixture of the prompt-picture and readiness tests: a synthetic guest, the
// picture state forgotten, a settable resolution choice and clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "game/prompts/draw_private.h"
#include "game/prompts/pictures_private.h"
#include "tests/kit/game/synthetic_guest.h"

namespace gpt {

extern int g_high;    // what bind_prompt_high answers
extern uint64_t g_now;  // the settable clock

class PicturesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The synthetic art as captured, measured, state 1 (no guest involved).
  void make_ready();
  testkit::SyntheticGuest guest_;
};

// Lays the synthetic art as the game's loaded textures: sprites 5, 11, 12,
// 13, 187 and 188 with their cells at (0, 0). edit may change a picture
// (index as vxm_gp_game_art) before upload.
void lay_game_art(void (*edit)(int art, int w, int h, uint8_t* rgba) = nullptr, bool skip_small = false);

}  // namespace gpt
