/*
 * Gives a test a fresh Shell behind the installed table, whose callbacks answer from its settings
 * and record calls in it until teardown installs a zeroed table, and lets EnvVar put a variable
 * back on destruction.
 */
#include "game/integration/tests/game_fixture.h"

#include <cstdlib>

namespace gt {

Shell& shell() {
  static Shell s;
  return s;
}

void install_shell() {
  shell() = Shell{};
  vxm_shell t{};
  t.pc_setting = [](int32_t n) -> int32_t {
    // A setting the test never made reads as 0, and find adds no entry for it as operator[] would.
    auto it = shell().settings.find(n);
    return it == shell().settings.end() ? 0 : it->second;
  };
  t.text_language_chosen = [](int32_t japanese) { shell().languages_chosen.push_back(japanese); };
  t.tab_game_frame = [] { ++shell().frames; };
  t.pos_request = &shell().pos_request;
  vxm_shell_install(&t);
}

void GameTest::SetUp() {
  ASSERT_TRUE(guest_.ok());
  install_shell();
  vxm_frame_tick_reset_for_tests();
  vxm_render_nodes_reset_for_tests();
  vxm_ut_charge_reset_for_tests();
}

void GameTest::TearDown() {
  vxm_shell_install(nullptr);
  vxm_shell t{};
  vxm_shell_install(&t);
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* v = getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

EnvVar::~EnvVar() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace gt
