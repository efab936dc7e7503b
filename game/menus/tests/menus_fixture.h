// Fixtures of the menus' tests: a synthetic guest with the menus' state reset
// (the kit's menu_font.h lays the synthetic game menu font into it), and the
// presenter's two frame-rate queries answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/menus/menus.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/synthetic_guest.h"

namespace mt {

// Straight RGBA bytes of a premultiplied 0xAARRGGBB picture, for review sheets.
std::vector<uint8_t> straight_rgba(const uint32_t* pixels, int w, int h);

// The presenter's answers: overlay switch and text.
void set_presenter(bool show_fps, const char* text);

class MenusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  testkit::SyntheticGuest guest_;
};

}  // namespace mt
