// The seventh tab's installation into a synthetic pause-menu entry list, its
// readiness from a synthetic Exit plate, the port sprite numbers and the
// host steps of the tab routines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/synthetic_guest.h"

extern "C" void sub_0021A960(void);

namespace {

constexpr uint32_t ENTRY_LIST = 0x00428E78, MENU_POINTERS = 0x0042A280;
constexpr uint32_t EXIT_TEXTURE = 500;

class PauseTabInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    g_regs.esp = guest_.stack_top();
    vxm_pause_tab_reset_for_tests();
    vxm_settings_reset_for_tests();
    vxm_exit_plate_reset_for_tests();
    vxm_text_reset_for_tests();
  }
  void TearDown() override {
    unsetenv("VXM_NO_SETTINGS_TAB");
    vxm_pause_tab_reset_for_tests();
    vxm_pause_page_tex = vxm_guest_tex{};
    vxm_text_reset_for_tests();
  }
  // A tab list of six items {index, action 10 + index} on the guest heap.
  static uint32_t tab_list() {
    uint32_t at = xbox_HeapAlloc(28 * 7, 4);
    std::memset(guest_ptr(at), 0, 28 * 7);
    for (uint32_t i = 0; i < 6; ++i) {
      guest_write8(at + 28 * i, uint8_t(i));
      guest_write8(at + 28 * i + 1, uint8_t(10 + i));
    }
    guest_write8(at + 28 * 6, 0xFF);
    return at;
  }
  // Entries {kind, list}, then the end.
  static void entries(const std::vector<std::pair<uint8_t, uint32_t>>& list) {
    std::memset(guest_ptr(ENTRY_LIST), 0, 24 * (list.size() + 1));
    for (size_t i = 0; i < list.size(); ++i) {
      guest_write8(ENTRY_LIST + 24 * uint32_t(i), list[i].first);
      guest_write8(ENTRY_LIST + 24 * uint32_t(i) + 2, 5);
      guest_write32(ENTRY_LIST + 24 * uint32_t(i) + 12, list[i].second);
    }
    guest_write8(ENTRY_LIST + 24 * uint32_t(list.size()), 0xFF);
    for (uint32_t i = 0; i < 16; ++i) guest_write32(MENU_POINTERS + 4 * i, i == 3 || i == 9 ? ENTRY_LIST : 0x1234);
  }
  // The game's Exit plate, w x h: a light plate with a dark word, as sprite 375.
  static void exit_plate(int32_t w, int32_t h) {
    vxm_guest_tex tex{};
    ASSERT_EQ(vxm_guest_texture_create(&tex, w, h, 0x2A), 1);
    std::vector<uint32_t> px(size_t(w) * size_t(h), 0xFFB0A890u);
    for (int32_t y = 8 * h / 64; y < 40 * h / 64; ++y)
      for (int32_t x = 34 * w / 128; x < 90 * w / 128; x += 3) px[size_t(y) * size_t(w) + size_t(x)] = 0xFF101010u;
    vxm_guest_texture_upload(&tex, px.data());
    testkit::put_texture_entry(EXIT_TEXTURE, tex.header, 0);
    uint32_t def = xbox_HeapAlloc(24, 4);
    testkit::put_sprite_def(def, 0, 0, 1, 1, EXIT_TEXTURE);
    guest_write16(def + 20, uint16_t(w));
    guest_write16(def + 22, uint16_t(h));
    testkit::put_sprite_group(5, 375, 1, def);
  }

  testkit::SyntheticGuest guest_;
};

TEST_F(PauseTabInstall, SharedListsShareOneCopyAndAFifthStaysTheGames) {
  uint32_t a = tab_list(), b = tab_list(), c = tab_list(), d = tab_list(), e = tab_list();
  entries({{0, a}, {1, a}, {14, b}, {5, 0x777}, {0, c}, {1, d}, {14, e}});
  vxm_pause_tab_init();
  uint32_t copy = guest_read32(MENU_POINTERS + 12);
  ASSERT_NE(copy, ENTRY_LIST);
  EXPECT_EQ(guest_read32(MENU_POINTERS + 36), copy);
  EXPECT_EQ(guest_read32(MENU_POINTERS + 4), 0x1234u);
  uint32_t list0 = guest_read32(copy + 12), list1 = guest_read32(copy + 24 + 12);
  EXPECT_EQ(list0, list1);
  EXPECT_NE(list0, a);
  EXPECT_EQ(guest_read32(copy + 72 + 12), 0x777u);       // no tab list
  EXPECT_EQ(guest_read32(copy + 24 * 6 + 12), e);        // the fifth distinct list
  EXPECT_EQ(guest_read8(copy + 24 * 7), 0xFF);
  // Seven items: the added one a copy of Exit with index 6, then the end.
  EXPECT_EQ(guest_read8(list0 + 28 * 6), 6);
  EXPECT_EQ(guest_read8(list0 + 28 * 6 + 1), 15);
  EXPECT_EQ(guest_read8(list0 + 28 * 7), 0xFF);
  EXPECT_EQ(guest_read8(a + 28 * 6), 0xFF);  // the game's list untouched
  // Six tabs until ready: the count byte and Exit's action as the game had them.
  vxm_pause_tab_function_step();
  EXPECT_EQ(guest_read8(copy + 2), 5);
  EXPECT_EQ(guest_read8(list0 + 28 * 5 + 1), 15);
}

TEST_F(PauseTabInstall, NoSettingsTabInstallsNothing) {
  uint32_t a = tab_list();
  entries({{0, a}});
  setenv("VXM_NO_SETTINGS_TAB", "1", 1);
  vxm_pause_tab_init();
  EXPECT_EQ(guest_read32(MENU_POINTERS + 12), ENTRY_LIST);
  EXPECT_EQ(vxm_pause_tab_ready(), 6);
}

TEST_F(PauseTabInstall, SeventhTabOnceTheExitPlateLoads) {
  ASSERT_EQ(testkit::lay_menu_font(), "");
  uint32_t a = tab_list();
  entries({{0, a}});
  vxm_pause_tab_init();
  EXPECT_EQ(vxm_pause_tab_ready(), 6);  // sprite 375 not loaded yet
  EXPECT_EQ(vxm_tab_sprite_def(0x7F00), 0u);
  exit_plate(128, 64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vxm_pause_tab_ready(), 7);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[SETTINGS] pause menu tab ready"), std::string::npos) << log;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t def = vxm_tab_sprite_def(0x7F00 + i);
    ASSERT_NE(def, 0u);
    EXPECT_EQ(guest_read32(def + 16), 1302 + i);
    EXPECT_NE(vxm_pause_tab_texture_entry(1302 + i), 0u);
  }
  EXPECT_EQ(guest_read16(vxm_tab_sprite_def(0x7F00) + 20), 128);
  EXPECT_EQ(guest_read16(vxm_tab_sprite_def(0x7F02) + 20), 450);
  EXPECT_NE(vxm_pause_page_tex.header, 0u);
  EXPECT_EQ(vxm_menu_game_font, 1);
  // Seven tabs: the count byte and both Exit items' actions.
  uint32_t copy = guest_read32(MENU_POINTERS + 12), list = guest_read32(copy + 12);
  vxm_pause_tab_function_step();
  EXPECT_EQ(guest_read8(copy + 2), 6);
  EXPECT_EQ(guest_read8(list + 28 * 5 + 1), 0xFF);
  EXPECT_EQ(guest_read8(list + 28 * 6 + 1), 0xFF);
}

TEST_F(PauseTabInstall, OversizedExitPlateKeepsSixTabsForTheRun) {
  ASSERT_EQ(testkit::lay_menu_font(), "");
  entries({{0, tab_list()}});
  vxm_pause_tab_init();
  exit_plate(300, 64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vxm_pause_tab_ready(), 6);
  EXPECT_EQ(vxm_pause_tab_ready(), 6);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[OPTIONS] the Exit plate is not one read here: six tabs\n");
}

// Through the game's lookup routine: the number in eax's low half (the high
// half is the caller's), the definition back in eax.
TEST_F(PauseTabInstall, PortSpritesOnlyOnceMadeOthersToTheGame) {
  ASSERT_EQ(testkit::lay_menu_font(), "");
  auto lookup = [](uint32_t sprite, uint32_t want) {
    return testkit::call_sub(sub_0021A960, {}, 0, {.eax = 0xABCD0000u | sprite, .esi = 0x5150},
                             {.eax = want, .esi = 0x5150});
  };
  for (uint32_t s = 0x7F00; s <= 0x7F0F; ++s) EXPECT_TRUE(lookup(s, 0)) << std::hex << s;
  const uint32_t glyph = vxm_sprite_def(testkit::MENU_FONT_FIRST_SPRITE);
  ASSERT_NE(glyph, 0u);
  EXPECT_TRUE(lookup(testkit::MENU_FONT_FIRST_SPRITE, glyph));
  EXPECT_TRUE(lookup(0x7EFF, 0)) << "not loaded: the game's search finds nothing";
  ASSERT_EQ(vxm_confirm_open("Exit Game?", 1), 1);
  const uint32_t dialog = vxm_tab_sprite_def(0x7F08);
  ASSERT_NE(dialog, 0u);
  EXPECT_TRUE(lookup(0x7F08, dialog));
  EXPECT_EQ(guest_read32(dialog + 16), 1310u);
}

TEST(TabBar, SevenTabsFitWhereSixWere) {
  EXPECT_EQ(vxm_tab_bar_x(0, 80), 74);
  EXPECT_EQ(vxm_tab_bar_x(1, 180), 162);
  EXPECT_EQ(vxm_tab_bar_x(6, 530), 540);
}

TEST(ControlsPictures, PictureNamesAndShortLabels) {
  struct Name {
    uint32_t code;
    const char* name;  // null: none
  };
  for (const Name& c : {Name{4, "A_Key_Dark"}, Name{29, "Z_Key_Dark"}, Name{30, "1_Key_Dark"}, Name{39, "0_Key_Dark"},
                        Name{58, "F1_Key_Dark"}, Name{69, "F12_Key_Dark"}, Name{225, "Shift_Key_Dark"},
                        Name{53, "Tilda_Key_Dark"}, Name{0x1001, "Mouse_Left_Key_Dark"},
                        Name{0x1003, "Mouse_Right_Key_Dark"}, Name{0x1004, nullptr}, Name{46, nullptr},
                        Name{0, nullptr}}) {
    char buffer[40];
    const char* got = vxm_key_picture_name(c.code, buffer, sizeof buffer);
    EXPECT_EQ(got ? std::string(got) : "(none)", c.name ? c.name : "(none)") << c.code;
  }
  struct Label {
    const char* from;
    const char* to;
  };
  for (const Label& c : {Label{"Left Shift", "Shift"}, Label{"Right GUI", "Win"}, Label{"Return", "Enter"},
                         Label{"Keypad Enter", "Enter"}, Label{"Keypad 5", "KP5"}, Label{"Keypad +", "KP+"},
                         Label{"Keypad 123", "Keypad 123"}, Label{"D-Pad Left", "Left"}, Label{"Q", "Q"}}) {
    char buffer[40];
    EXPECT_STREQ(vxm_key_cap_label(c.from, buffer, sizeof buffer), c.to) << c.from;
  }
  for (const Label& c : {Label{"Switch_LT", "ZL"}, Label{"Switch_Plus", "+"}, Label{"PS3_Left_Stick_Click", "L3"},
                         Label{"360_Left_Stick_Click", "LS"}, Label{"Switch_Right_Stick", "R Stick"},
                         Label{"360_Dpad_Up", "Up"}, Label{"PS3_Cross", "Cross"}, Label{"360_LB", "LB"}}) {
    char buffer[40];
    EXPECT_STREQ(vxm_pad_cap_label(c.from, buffer, sizeof buffer), c.to) << c.from;
  }
}

TEST(ControlsPictures, FittingAveragesByAlpha) {
  // A 4 x 2 picture, left half opaque red, right half clear: into a 2 x 1
  // box each pixel averages four.
  std::vector<uint8_t> rgba(4 * 2 * 4, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      rgba[(y * 4 + x) * 4 + 0] = 255;
      rgba[(y * 4 + x) * 4 + 3] = 255;
    }
  rgba[(1 * 4 + 2) * 4 + 2] = 255;  // one half-covered blue pixel on the right
  rgba[(1 * 4 + 2) * 4 + 3] = 128;
  std::vector<uint32_t> px(4 * 3, 0);
  vxm_pic_target t{px.data(), 4, 3};
  vxm_fit_picture(&t, rgba.data(), 4, 2, 1, 0, 2, 3);  // centred: y 1..2
  EXPECT_EQ(px[0 * 4 + 1], 0u) << "above the fitted picture";
  EXPECT_EQ(px[1 * 4 + 1], 0xFFFF0000u);
  EXPECT_EQ(px[1 * 4 + 2], 0x200000FFu) << "a quarter of half alpha, its colour whole";
  EXPECT_EQ(px[2 * 4 + 1], 0u) << "below it";
  // Enlarged: every pixel takes the one source pixel under it.
  const uint8_t one[4] = {10, 20, 30, 255};
  std::fill(px.begin(), px.end(), 0u);
  vxm_fit_picture(&t, one, 1, 1, -0.5f, 0, 4, 3);  // 3 x 3 from x 0
  EXPECT_EQ(px[3], 0u) << "right of it";
  EXPECT_EQ(px[0], 0xFF0A141Eu);
  EXPECT_EQ(px[2 * 4 + 2], 0xFF0A141Eu);
}

TEST(ControlsPictures, PadSymbolsAreStrokesOnACap) {
  constexpr int32_t S = 64;
  struct Case {
    const char* name;
    float dx, dy;  // a point on the stroke, from the centre
    uint32_t colour;
  };
  const float v = 0.27f * 0.9f * S;  // the cap is 0.9 of the box, the symbol 0.27 of the cap
  for (const Case& c : {Case{"PS3_Cross", 0, 0, 0x8CB8F0}, Case{"PS3_Circle", v, 0, 0xF07878},
                        Case{"PS3_Square", 0.82f * v, 0, 0xE89CD0}, Case{"PS3_Triangle", 0, 0.78f * v, 0x48D8A8}}) {
    std::vector<uint32_t> px(size_t(S) * S, 0);
    vxm_pic_target t{px.data(), S, S};
    vxm_pad_button_draw(&t, c.name, 0, 0, S, S);
    const int32_t x = int32_t(S / 2 + c.dx), y = int32_t(S / 2 + c.dy);
    EXPECT_EQ(px[size_t(y) * S + size_t(std::min(x, S - 1))], 0xFF000000u | c.colour) << c.name;
    EXPECT_EQ(px[size_t(S / 2) * S + 1], 0xFF5A5A64u) << c.name << ": the cap's edge";
    EXPECT_EQ(px[0], 0u) << c.name << ": its round corner";
  }
  // Key names are never drawn as pad buttons.
  std::vector<uint32_t> px(size_t(S) * S, 0);
  vxm_pic_target t{px.data(), S, S};
  vxm_pad_button_draw(&t, "Q_Key_Dark", 0, 0, S, S);
  EXPECT_EQ(std::count(px.begin(), px.end(), 0u), S * S);
}

}  // namespace
