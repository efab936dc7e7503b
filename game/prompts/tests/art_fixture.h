// Prompt tests: the synthetic game art installed as the captured art, a
// fixture that gives every test fresh models and an empty arena, and
// helpers to read pictures.
#pragma once

#include <gtest/gtest.h>

#include "game/prompts/draw_private.h"

// Copies the test kit's art into vxm_gp_game_art (once per process); false
// with the reason when the font sheets could not be made.
bool install_test_art(std::string* error);

class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

inline const float* pixel(vxm_gp_canvas c, int x, int y) {
  return c.pixels + (static_cast<size_t>(y) * c.width + x) * 4;
}
inline float value(vxm_gp_map m, int x, int y) { return m.values[static_cast<size_t>(y) * m.width + x]; }
inline uint8_t cell(const vxm_gp_mask& m, int x, int y) { return m.cells[static_cast<size_t>(y) * m.mask_width + x]; }
// Cells set on one mask row.
int row_count(const vxm_gp_mask& m, int y);
