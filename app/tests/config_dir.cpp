/*
 * Gives each test an empty temporary directory, points VXM_CONFIG_DIR at it, then drops the loaded
 * settings and bindings so that a later load looks there. Tear-down drops that state again before
 * it deletes the directory. Time is a file-local counter installed as the input clock; it stands
 * still until a test sets or advances it.
 */
#include "app/tests/config_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/controls.h"
#include "app/settings.h"
#include "tests/standins/standins.h"

namespace {
uint64_t s_now = 0;
uint64_t test_now() { return s_now; }

void forget_all() {
  vxm_settings_forget();
  vxm_bind_forget();
  vxm_input_clock_for_tests(test_now);
  s_now = 0;
  standin_reset();
  standin_game_reset_cheats();
  standin_game_set_charging(0);
  standin_game_set_first_person(0);
  standin_menus_set(0, 0, 0);
  standin_nv2a_set_extent(0, 0);
  standin_input_set_keyboard_active(1);
  standin_input_set_family(0, 0);
  standin_input_set_mouse(0, 0);
  for (int pad = 0; pad < 4; pad++) standin_input_set_pad(pad, nullptr);
}
}  // namespace

void test_clock_set(uint64_t ms) { s_now = ms; }
void test_clock_advance(uint64_t ms) { s_now += ms; }

void ConfigDirTest::SetUp() {
  // mkdtemp rewrites the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/vxm-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  setenv("VXM_CONFIG_DIR", dir_.c_str(), 1);
  forget_all();
}

void ConfigDirTest::TearDown() {
  forget_all();
  std::filesystem::remove_all(dir_);
}

std::string ConfigDirTest::read(const char* name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ConfigDirTest::write(const char* name, const std::string& text) const {
  std::ofstream out(file(name), std::ios::binary);
  out << text;
}
