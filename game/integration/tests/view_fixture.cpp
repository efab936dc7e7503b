/*
 * Runs view tests on the game fixture's guest, with five shell services added that read or count
 * in one shared ViewShell.
 */
#include "game/integration/tests/view_fixture.h"

namespace gt {

ViewShell& view_shell() {
  static ViewShell s;
  return s;
}

void ViewTest::SetUp() {
  GameTest::SetUp();
  // A fresh ViewShell also drops the previous test's follow_window callback.
  view_shell() = ViewShell{};
  // The game fixture's table with this unit's services added.
  vxm_shell t = *vxm_shell_get();
  t.bind_camera_boost = [] { return view_shell().boost; };
  t.bind_third_person_start = [] { return view_shell().third_person_start; };
  t.skip_button = [] { return view_shell().skip_button; };
  t.karma_window_press = [] { ++view_shell().karma_presses; };
  t.aspect_follow_window = [] {
    if (view_shell().follow_window) view_shell().follow_window();
  };
  vxm_shell_install(&t);
  vxm_aspect_reset_for_tests();
  vxm_camera_reset_for_tests();
  vxm_hud_reset_for_tests();
  vxm_movies_reset_for_tests();
  vxm_responsive_reset_for_tests();
}

void ViewTest::TearDown() {
  // Observer and clock are removed before the game fixture goes, so neither outlives its test.
  vxm_aspect_write_observer_for_tests(nullptr);
  vxm_game_clock_for_tests(nullptr);
  vxm_aspect_reset_for_tests();
  GameTest::TearDown();
}

}  // namespace gt
