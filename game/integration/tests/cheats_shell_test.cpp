// The cheat and unlock switches reached through the real shell's PC settings
// in a temporary config folder: cheats live in memory only, unlocks are
// stored and forwarded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/settings.h"
#include "game/integration/game.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/temp_dir.h"

extern "C" void sub_001DB520(void);
// The game's own flag query: no flag set.
extern "C" void kept_001DB520(void) {
  g_regs.eax = 0;
  g_regs.esp += 4;
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CheatsShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    setenv("VXM_CONFIG_DIR", dir_.path().c_str(), 1);
    vxm_settings_forget();
    vxm_cheats_switches_reset_for_tests();
    vxm_unlocks_reset_for_tests();
  }
  void TearDown() override {
    vxm_settings_forget();
    vxm_cheats_switches_reset_for_tests();
    vxm_unlocks_reset_for_tests();
    unsetenv("VXM_CONFIG_DIR");
  }
  uint32_t flag(uint32_t n) {
    const uint32_t esp = g_regs.esp;
    recomp_push32(testkit::CALLER_RETURN);
    g_regs.ecx = n;
    sub_001DB520();
    EXPECT_EQ(g_regs.esp, esp);
    return g_regs.eax;
  }
  testkit::SyntheticGuest guest_;
  testkit::TempDir dir_;
};

TEST_F(CheatsShell, CheatSettingsForwardAndSaveNothing) {
  vxm_pc_set_setting(8, 1);  // some stored setting, so that the file exists
  const std::string file = dir_ / "settings.ini";
  const std::string before = read_file(file);
  ASSERT_FALSE(before.empty());
  testing::internal::CaptureStderr();
  vxm_pc_set_setting(32, 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[CHEAT] all weapons max level"), std::string::npos);
  EXPECT_EQ(vxm_cheat(6), 2u);
  EXPECT_EQ(vxm_pc_setting(32), 2);
  vxm_pc_set_setting(39, 5);
  EXPECT_EQ(vxm_cheat(9), 1u);
  EXPECT_EQ(vxm_pc_setting(39), 1);
  EXPECT_EQ(read_file(file), before);
}

TEST_F(CheatsShell, UnlockSettingsReachTheSwitches) {
  EXPECT_EQ(flag(4), 0u);
  EXPECT_EQ(flag(7), 0u);
  vxm_pc_set_setting(16, 1);
  EXPECT_EQ(flag(4), 1u);
  EXPECT_EQ(flag(7), 0u);
  vxm_pc_set_setting(14, 1);
  EXPECT_EQ(flag(7), 1u);
  for (int32_t n = 26; n <= 28; ++n) {
    EXPECT_EQ(vxm_unlock(uint32_t(n - 26)), 0u);
    vxm_pc_set_setting(n, 1);
    EXPECT_EQ(vxm_unlock(uint32_t(n - 26)), 1u);
    EXPECT_EQ(flag(uint32_t(n - 16)), 1u);
    EXPECT_EQ(vxm_pc_setting(n), 1);
  }
  vxm_pc_set_setting(16, 0);
  EXPECT_EQ(flag(4), 0u);
  // Unlocks are stored, unlike cheats.
  EXPECT_NE(read_file(dir_ / "settings.ini").find("unlock_arcade = 1\n"), std::string::npos);
}

}  // namespace
