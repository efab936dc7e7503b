// The start-up pieces main runs in order, in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/launch.h"
#include "app/startup.h"
#include "devices/usb/usb.h"
#include "tests/standins/standins.h"

namespace fs = std::filesystem;

namespace {

// Guards against misreading "env.txt": blanks, quotes, comments, empty
// values, keys already set, and keys outside the system's families.
TEST(StartupEnvFile, LinesAsTheFileFormatSays) {
  struct Case {
    const char* line;
    const char* key;
    const char* preset;  // null: unset before
    const char* expect;  // null: still unset
  };
  const Case cases[] = {
      {"VXM_E2E_A = \"two words\" ", "VXM_E2E_A", nullptr, "two words"},
      {"VXM_E2E_B=''", "VXM_E2E_B", nullptr, nullptr},
      {"VXM_E2E_C=", "VXM_E2E_C", nullptr, nullptr},
      {"# VXM_E2E_D=1", "VXM_E2E_D", nullptr, nullptr},
      {"\t VXM_E2E_E\t=\t'x'", "VXM_E2E_E", nullptr, "x"},
      {"VXM_E2E_F=file", "VXM_E2E_F", "real", "real"},
      {"=VXM_E2E_G", "VXM_E2E_G", nullptr, nullptr},
      {"VXM_E2E_H \"quoted key\"", "VXM_E2E_H", nullptr, nullptr},
      {"LD_E2E_PRELOAD=/x.so", "LD_E2E_PRELOAD", nullptr, nullptr},
      {"VXM_=1", "VXM_", nullptr, nullptr},
      {"NV2A_E2E_I=a=b\r", "NV2A_E2E_I", nullptr, "a=b"},
  };
  const fs::path file = fs::temp_directory_path() / ("vxm-env-" + std::to_string(getpid()) + ".txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    unsetenv(c.key);
    if (c.preset) setenv(c.key, c.preset, 1);
    std::ofstream(file) << c.line << "\n";
    ASSERT_EQ(vxm_env_file_read(file.c_str()), 1);
    const char* got = getenv(c.key);
    if (c.expect) EXPECT_STREQ(got, c.expect);
    else EXPECT_EQ(got, nullptr);
    unsetenv(c.key);
  }
  fs::remove(file);
  EXPECT_EQ(vxm_env_file_read(file.c_str()), 0);
}

// Guards against a "--settings" left in the vector (taken as the game source)
// and a vector that loses its terminator.
TEST(StartupArguments, SettingsFlagRemovedEverywhere) {
  char a0[] = "Vexmoor", s1[] = "--settings", src[] = "/disc.iso", s2[] = "--settings";
  char* argv[] = {a0, s1, src, s2, nullptr};
  int argc = 4;
  EXPECT_EQ(vxm_take_settings_flag(&argc, argv), 1);
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "/disc.iso");
  EXPECT_EQ(argv[2], nullptr);
}

// Guards against the save folder rule taking an empty variable for a value.
TEST(StartupSaveFolder, RuleInOrder) {
  struct Case {
    const char* save;
    const char* xdg;
    const char* home;
    const char* expect;
  };
  const Case cases[] = {
      {"/s", "/x", "/h", "/s"},
      {"", "/x", "/h", "/x/Vexmoor"},
      {nullptr, "", "/h", "/h/.local/share/Vexmoor"},
      {nullptr, nullptr, "", "./.local/share/Vexmoor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("VXM_SAVE_DIR", c.save);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    char out[VXM_PATH_MAX];
    vxm_default_save_dir(out, sizeof out);
    EXPECT_STREQ(out, c.expect);
  }
}

// Guards against accepting a partial VXM_LAUNCH_WINDOW or a zero width.
TEST(LaunchWindow, ParsedOnlyWhenComplete) {
  setenv("VXM_LAUNCH_WINDOW", "1000 0", 1);
  EXPECT_EQ(vxm_launch_window_w(), 1280);
  EXPECT_EQ(vxm_launch_window_h(), 960);
  EXPECT_EQ(vxm_launch_fullscreen(), 0);
}

}  // namespace

namespace {

int blank_calls(uint64_t value) {
  int n = 0;
  for (const StandinCall& c : standin_calls()) n += c.name == "nv2a_present_set_blank" && c.a == value;
  return n;
}

// Guards against Start presses begun by the wrong read (another offset, a
// name that only contains "demo.afs"), begun twice, or pressed after the
// game has moved on to another file.
TEST(IntroReadHook, StartPressesOnlyForTheDemoRead) {
  vxm_intro_reset_for_tests();
  standin_reset();
  vxm_intro_read_hook(nullptr, 0x151000, 16);
  vxm_intro_read_hook("/game/demo.afs", 0x150000, 16);
  vxm_intro_read_hook("/game/xdemo.afs", 0x151000, 16);
  EXPECT_EQ(blank_calls(1), 0);
  vxm_intro_read_hook("D:\\media\\demo.afs", 0x151000, 16);
  EXPECT_EQ(blank_calls(1), 1);
  vxm_intro_read_hook("/game/demo.afs", 0x151000, 16);
  vxm_intro_read_hook("/game/bgm.afs", 0, 16);
  EXPECT_EQ(blank_calls(1), 1);
  // Another file before the first press (500 ms in): no press at all, and the
  // picture comes back 300 ms later.
  vxm_intro_read_hook("/game/menu.afs", 0, 16);
  bool pressed = false;
  for (int i = 0; i < 500 && blank_calls(0) == 0; ++i) {
    pressed |= (std::atomic_ref<uint8_t>(usb_gamepad_inject).load() & 0x10) != 0;
    usleep(10000);
  }
  EXPECT_EQ(blank_calls(0), 1);
  EXPECT_FALSE(pressed);
  vxm_intro_reset_for_tests();
}

}  // namespace
