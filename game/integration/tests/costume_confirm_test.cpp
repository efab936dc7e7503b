// The costume confirmation with the shell's real modifier queries, driven by
// pad 0's triggers through the shell's pad remap on its settable input clock,
// and the real PC settings in a temporary config folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/controls.h"
#include "app/settings.h"
#include "devices/usb/usb.h"
#include "game/integration/files_private.h"
#include "game/integration/game.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/temp_dir.h"

namespace {

constexpr uint32_t GAME_ENTRIES = 0x003E9D0C, MENU = 0x00D00000, MODE_WORD = 0x00C07650;
constexpr uint32_t VOICE_VOLUME = 0x0044D460, VOICE_LANGUAGE = 0x00DB9413;

// Milliseconds; the clock stands still until the fixture or a test changes it, so hold times are
// exact.
uint64_t g_now = 0;
uint64_t now() { return g_now; }

class CostumeConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    setenv("VXM_CONFIG_DIR", dir_.path().c_str(), 1);
    vxm_settings_forget();
    vxm_bind_forget();
    vxm_input_clock_for_tests(now);
    g_now = 1000000;
    // Only the settings query and the two modifier queries are filled in; they are the shell's
    // real ones, so a trigger reaches the confirmation through the remap.
    vxm_shell t{};
    t.pc_setting = vxm_pc_setting;
    t.curse_modifier_held = vxm_curse_modifier_held;
    t.falcon_modifier_held = vxm_falcon_modifier_held;
    vxm_shell_install(&t);
    vxm_costumes_reset_for_tests();
    vxm_voice_reset_for_tests();
    // Five 12-byte entries: the first word is 1860 to 1864, and the word at offset 8 is the
    // costume, 0 to 3 and then 255 for entry 4.
    for (uint32_t i = 0; i < 5; ++i) {
      guest_write32(GAME_ENTRIES + 12 * i, 1860 + i);
      guest_write32(GAME_ENTRIES + 12 * i + 8, i == 4 ? 255 : i);
    }
    vxm_costume_menu_setup();
    // Volume 0 keeps confirmations silent; the voice test raises it itself.
    guest_write32(VOICE_VOLUME, 0);
  }
  void TearDown() override {
    // Releases the triggers and passes the 500 ms window while the test clock is still installed,
    // so no held modifier reaches the next test.
    triggers(0, 0);
    g_now += 1000;
    vxm_input_clock_for_tests(nullptr);
    vxm_bind_forget();
    vxm_settings_forget();
    unsetenv("VXM_CONFIG_DIR");
    vxm_shell_install(nullptr);
  }
  // Pad 0's left and right triggers as the remap sees them.
  static void triggers(uint8_t lt, uint8_t rt) {
    XboxInputState st{};
    st.analog[6] = lt;
    st.analog[7] = rt;
    xbox_pad_remap(&st, 0);
  }
  // Confirms entry 4 (costume 255) and returns the log and the costume chosen.
  std::string confirm(int32_t entry = 4) {
    testing::internal::CaptureStderr();
    vxm_costume_confirm(MENU, entry);
    // Waits about a second (500 times 2 ms) for the voice threads before giving up, so that the
    // log and the rate heard are complete when a test checks them.
    for (int i = 0; i < 500 && vxm_voice_threads_running() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return testing::internal::GetCapturedStderr();
  }
  int32_t variant() {
    int32_t costume = 0, v = 0;
    vxm_costume_choice(&costume, &v);
    return v;
  }
  testkit::SyntheticGuest guest_;
  testkit::TempDir dir_;
};

TEST_F(CostumeConfirm, BothModifiersChooseTheCursedVariant) {
  vxm_pc_set_setting(16, 1);
  triggers(255, 255);
  // The triggers were read once, at 1000000; at 1000499 they still count as held, and one
  // millisecond later they do not.
  g_now += 499;
  const std::string log = confirm(1);
  EXPECT_NE(log.find("[COSTUME] costume 1 chosen, cursed"), std::string::npos) << log;
  EXPECT_EQ(variant(), 1);
  // The 500 ms window has passed: nothing held.
  g_now += 1;
  EXPECT_NE(confirm(1).find("[COSTUME] costume 1 chosen\n"), std::string::npos);
  EXPECT_EQ(variant(), -1);
}

TEST_F(CostumeConfirm, CursedTwoFiftyFiveWearsCostumeThreeNormally) {
  guest_write8(0x00DB9474, 1);  // variants allowed by the game
  triggers(0, 255);
  confirm();
  EXPECT_EQ(guest_read8(MENU + 61), 3u);
  EXPECT_EQ(variant(), 0);
}

TEST_F(CostumeConfirm, FalconTurnsTwoFiftyFiveIntoZeroWhenAllowed) {
  struct Case {
    const char* name;
    int32_t setting16;
    uint8_t first_unlock;
    uint8_t costume;
  };
  // Either the setting or the byte is enough for the left trigger to turn 255 into 0; with neither
  // it stays 255.
  const Case cases[] = {{"neither", 0, 0, 255}, {"setting 16", 1, 0, 0}, {"byte 0x00DB9472", 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_pc_set_setting(16, c.setting16);
    guest_write8(0x00DB9472, c.first_unlock);
    triggers(255, 0);
    confirm();
    EXPECT_EQ(guest_read8(MENU + 61), c.costume);
  }
}

// Each bank's line rate tells which bank and line played.
std::atomic<uint32_t> g_rate{0};
void heard(const int16_t*, uint32_t, uint32_t rate, float) { g_rate = rate; }

void put_archive(const std::string& path, const std::vector<testkit::AfsMember>& members) {
  const std::vector<uint8_t> bytes = testkit::afs_build(members);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST_F(CostumeConfirm, VoiceLinesFollowTheChoiceAndTheLanguage) {
  testkit::TempDir game;
  const testkit::VoiceRecord quiet{std::vector<uint8_t>(36, 0), 8000};
  // The banks are just long enough for their highest lines, 76 and 46; the other records keep rate
  // 8000, so a wrong line shows up as 8000.
  std::vector<testkit::VoiceRecord> main(77, quiet), main_j(77, quiet), boss(47, quiet), boss_j(47, quiet);
  main[71].rate = 11071, main_j[76].rate = 11076, boss[32].rate = 12032, boss_j[46].rate = 12046;
  put_archive(game / "cmn.afs", {{"kesh.wva", testkit::voice_bank_build(main)},
                                 {"kesh_j.wva", testkit::voice_bank_build(main_j)}});
  put_archive(game / "chr_vorrak.afs", {{"vorrak.wva", testkit::voice_bank_build(boss)},
                                        {"vorrak_j.wva", testkit::voice_bank_build(boss_j)}});
  vxm_game_file_set_dir(game.path().c_str());
  vxm_voice_sink_for_tests(heard);
  struct Case {
    uint8_t lt, rt, language;
    uint32_t mode, rate;  // rate 0: no line
  };
  // The left trigger plays a kesh line and the right a vorrak line; language 0 takes the _j bank.
  // Mode 1 silences the left trigger's line but not the right's.
  const Case cases[] = {
      {255, 0, 1, 0, 11071}, {255, 0, 0, 0, 11076}, {0, 255, 1, 0, 12032},
      {0, 255, 0, 1, 12046}, {255, 0, 1, 1, 0},     {0, 0, 1, 0, 0},
  };
  vxm_pc_set_setting(16, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lt) + " " + std::to_string(c.rt) + " " + std::to_string(c.language));
    guest_write32(VOICE_VOLUME, 60);
    guest_write8(VOICE_LANGUAGE, c.language);
    guest_write32(MODE_WORD, c.mode);
    triggers(c.lt, c.rt);
    // Cleared so that a silent case does not see the rate of the case before.
    g_rate = 0;
    confirm();
    EXPECT_EQ(g_rate.load(), c.rate);
  }
  // Language 1 and mode 0 remain from the last case, so at volume 60 this trigger would give
  // 12032.
  guest_write32(VOICE_VOLUME, 0);
  triggers(0, 255);
  g_rate = 0;
  confirm();
  EXPECT_EQ(g_rate.load(), 0u) << "volume 0";
  vxm_voice_sink_for_tests(nullptr);
  vxm_game_file_set_dir("");
}

}  // namespace
