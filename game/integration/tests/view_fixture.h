// Fixture of the widescreen, HUD, camera, movie and cutscene tests: the game
// fixture's synthetic guest and settings, plus the shell services these
// units call (stick boost, stick mode after loading, Start, karma-window
// presses, window follow), each one answered or counted here.
#pragma once

#include <cstdint>
#include <functional>

#include "game/integration/tests/game_fixture.h"

namespace gt {

struct ViewShell {
  float boost = 1.0f;
  int32_t third_person_start = 0;
  int32_t skip_button = 0;
  int32_t karma_presses = 0;
  std::function<void()> follow_window;
};
ViewShell& view_shell();

class ViewTest : public GameTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace gt
