// The settings installation on a synthetic text table and page table, with
// the shell's real window-size lists, and the settings mode's page-table and
// caption swaps.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/settings.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/standins/standins.h"

namespace {

// Addresses in the game's memory. TEXT_TABLE holds a pointer to rows of 12 bytes (id, then two
// string addresses), and TEXT_COUNT a 16-bit number of rows. The installation may change both, so
// tests read them again each time.
constexpr uint32_t TEXT_TABLE = 0x00436248, TEXT_COUNT = 0x00436270;
// Page records are 24 bytes each. The two page words point to the table in use; the settings mode
// swaps both and puts both back.
constexpr uint32_t GAME_PAGES = 0x00429CB8, PAGE_WORD_A = 0x0042A28C, PAGE_WORD_B = 0x0042A2AC;
// The pause menu's entry list and the first menu pointer.
constexpr uint32_t PAUSE_ENTRIES = 0x00428E78, PAUSE_POINTER = 0x0042A280;
// Entry templates of 28 bytes. A new list entry is a copy of one of them with a few bytes
// replaced.
constexpr uint32_t TEMPLATES[4] = {0x00429968, 0x00429984, 0x004299A0, 0x004299BC};
// Where the synthetic game keeps its own texts, strings and entry lists.
constexpr uint32_t GAME_TEXTS = 0x00500000, GAME_STRINGS = 0x00501000, GAME_LISTS = 0x00510000;

// The game's own texts the port's rows and help lines use.
const std::map<uint32_t, std::string> kGameTexts = {
    {0x20004, "Controller"}, {0x20005, "Sound"},       {0x20011, "Brightness"}, {0x20015, "Vibration"},
    {0x20046, "Help 46"},    {0x20047, "Help 47"},     {0x2003A, "Help 3A"},    {0x2003B, "Help 3B"},
    {0x20016, "On"},         {0x20017, "Off"},
};

// The help numbers of the 52 row codes, in code order (the game shows text
// 0x20000 + number).
constexpr uint16_t kHelp[52] = {
    0x46,  0x47,  0x120, 0x3A,  0x3B,  0x121, 0x122, 0x123, 0x124, 0x125, 0x126, 0x12B, 0x12E,
    0x169, 0x164, 0x165, 0x19D, 0x1A3, 0x1A4, 0x1A5, 0x1A8, 0x1AA, 0x1AC, 0x1AE, 0x1B6, 0x1B8,
    0x1C1, 0x1BC, 0x1BD, 0x1CA, 0x1CC, 0x1D0, 0x1D8, 0x1D9, 0x1DA, 0x1DB, 0x1DD, 0x1DF, 0x1E9,
    0x1EE, 0x1F0, 0x1F2, 0x1F4, 0x1F6, 0x1F8, 0x1FA, 0x1FD, 0x201, 0x205, 0x207, 0x209, 0x216};

// Row codes of pages 10 to 15, in display order. Short rows are padded with 0, which is also a
// real row code, so the length must come from kPageRows and not from looking for a 0.
const uint8_t kPageCodes[6][9] = {{5, 6, 16, 7, 24, 36, 37, 50},   {12, 11, 8, 9, 10, 30, 46, 47, 14},
                                  {29, 31},                        {26, 25, 38, 40, 41, 42, 49, 51},
                                  {17, 18, 19, 21, 27, 28, 45, 35}, {13}};
const uint32_t kPageRows[6] = {8, 9, 2, 8, 8, 1};

// Reads up to the zero byte; address 0 gives an empty string.
std::string guest_string(uint32_t va) {
  std::string s;
  while (va && guest_read8(va)) s += char(guest_read8(va++));
  return s;
}

// Builds a small game in guest memory, with a text table, entry templates and ten page records,
// before each test. The filler bytes differ by template, record and entry, so a test can tell from
// a copied byte where it came from.
class SettingsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    vxm_menu_install_reset_for_tests();
    vxm_pause_tab_reset_for_tests();
    vxm_shell t{};
    // The settings' own size functions, so the window-size labels are checked against the real
    // lists and not a copy of them.
    t.size_count = vxm_settings_size_count;
    t.size_at = vxm_settings_size_at;
    vxm_shell_install(&t);
    // The game's text table, in an order of its own.
    uint32_t row = GAME_TEXTS, str = GAME_STRINGS;
    // Walks the map backwards, so ids fall from 0x20047 to 0x20004. An installation that sorted
    // the table or relied on rising ids would show up.
    for (auto it = kGameTexts.rbegin(); it != kGameTexts.rend(); ++it) {
      std::memcpy(guest_ptr(str), it->second.c_str(), it->second.size() + 1);
      guest_write32(row, it->first);
      guest_write32(row + 4, str);
      // The second string address differs from the first on purpose. The port's own rows hold the
      // same address twice, and the byte comparison of the table would notice if a game row were
      // rewritten that way.
      guest_write32(row + 8, str + 0x800);
      row += 12;
      str += 32;
    }
    game_rows_ = uint32_t(kGameTexts.size());
    guest_write32(TEXT_TABLE, GAME_TEXTS);
    guest_write16(TEXT_COUNT, uint16_t(game_rows_));
    // Kept for comparing after the installation. The array has room for exactly ten rows of 12
    // bytes, so adding a text to kGameTexts means enlarging it as well.
    std::memcpy(game_table_, guest_ptr(GAME_TEXTS), sizeof game_table_);
    // Templates: byte +1 an action of its own, +12 a value count of its own,
    // the rest a pattern that names the template.
    for (uint32_t k = 0; k < 4; ++k) {
      // For example, byte 5 of template 2 is 0x30 + 5 = 0x35. At a given offset the four templates
      // differ, so a copy from the wrong one fails the comparison.
      for (uint32_t b = 0; b < 28; ++b) guest_write8(TEMPLATES[k] + b, uint8_t(0x10 * (k + 1) + b));
      guest_write8(TEMPLATES[k] + 1, uint8_t(k + 1));
      guest_write32(TEMPLATES[k] + 12, 100 + k);
    }
    // Ten page records, record 0's list of five entries.
    for (uint32_t p = 0; p < 10; ++p) {
      const uint32_t r = GAME_PAGES + 24 * p;
      for (uint32_t b = 0; b < 24; ++b) guest_write8(r + b, uint8_t(0xA0 + p));
      guest_write8(r, uint8_t(p));
      // Byte +2 holds the number of rows less one: 4 stands for five entries.
      guest_write8(r + 2, 4);
      guest_write32(r + 12, GAME_LISTS + 0x100 * p);
    }
    for (uint32_t e = 0; e < 5; ++e)
      for (uint32_t b = 0; b < 28; ++b) guest_write8(GAME_LISTS + 28 * e + b, uint8_t(0x60 + e));
    // 240 is 24 x 10, the byte just after the last record. 255 there marks the end of the table.
    guest_write8(GAME_PAGES + 240, 255);
    guest_write32(PAGE_WORD_A, GAME_PAGES);
    guest_write32(PAGE_WORD_B, GAME_PAGES);
    standin_reset();
  }
  // Installation state and the shell's callbacks belong to the process, not to guest_, so they
  // have to be cleared apart from the guest memory.
  void TearDown() override {
    vxm_menu_install_reset_for_tests();
    vxm_pause_tab_reset_for_tests();
    vxm_shell t{};
    vxm_shell_install(&t);
  }
  // Texts by id from the table the game reads now.
  std::map<uint32_t, std::string> texts() {
    std::map<uint32_t, std::string> out;
    // Looks the table up through its pointer each time, because the installation moves it. An id
    // held by two rows collapses into one map entry, so comparing the map's size with the row
    // count finds duplicates.
    const uint32_t table = guest_read32(TEXT_TABLE);
    for (uint32_t i = 0; i < guest_read16(TEXT_COUNT); ++i) {
      const uint32_t row = table + 12 * i;
      if (i >= game_rows_) EXPECT_EQ(guest_read32(row + 4), guest_read32(row + 8)) << std::hex << guest_read32(row);
      out[guest_read32(row)] = guest_string(guest_read32(row + 4));
    }
    return out;
  }
  // Address of record n in the port's table, which exists only after an installation; before that
  // vxm_recomp_pages names no table.
  uint32_t page(uint32_t n) { return vxm_recomp_pages + 24 * n; }
  testkit::SyntheticGuest guest_;
  uint32_t game_rows_ = 0;
  uint8_t game_table_[10 * 12] = {};
};

TEST_F(SettingsInstall, TextTableGrowsBy214KeepingTheGamesRows) {
  // A pause-menu entry list of no entries, named by one menu pointer: the
  // pause tab's installation moves the pointer to its copy.
  guest_write8(PAUSE_ENTRIES, 0xFF);
  guest_write32(PAUSE_POINTER, PAUSE_ENTRIES);
  vxm_pc_menu_init();
  const uint32_t pause_copy = guest_read32(PAUSE_POINTER);
  EXPECT_NE(pause_copy, PAUSE_ENTRIES) << "the pause tab was installed";
  EXPECT_EQ(guest_string(guest_read32(0x004361B0)), "RECOMP SETTINGS") << "the main menu was set up";
  ASSERT_EQ(guest_read16(TEXT_COUNT), game_rows_ + 214);
  const uint32_t table = guest_read32(TEXT_TABLE);
  ASSERT_NE(table, GAME_TEXTS);
  // The game's rows must come first and byte for byte the same, string addresses included; the
  // port's 214 follow them. With ten game rows the count is 224.
  EXPECT_EQ(std::memcmp(guest_ptr(table), game_table_, 12 * game_rows_), 0) << "order, ids and texts kept";
  const std::map<uint32_t, std::string> t = texts();
  EXPECT_EQ(t.size(), game_rows_ + 214) << "no id twice";
  EXPECT_EQ(t.at(0x20100), "PC Settings");
  EXPECT_EQ(t.at(0x20216), "On: the HUD shows the Shuriken or Windmill Shuriken when one is equipped.");
  EXPECT_EQ(t.at(0x201BC),
            "Healing items, the Talisman of Rebirth and the Jewel of the Demon Seal are not used up.\n"
            "For this session only.");
  // A second init or an entry adds nothing.
  vxm_pc_menu_init();
  // Entering the settings mode installs whatever is needed too, so the row count and both pointers
  // are checked after it as well as after the second init.
  vxm_recomp_menu_enter();
  EXPECT_EQ(guest_read16(TEXT_COUNT), game_rows_ + 214);
  EXPECT_EQ(guest_read32(TEXT_TABLE), table);
  EXPECT_EQ(guest_read32(PAUSE_POINTER), pause_copy) << "the pause tab is installed once";
}

// Five aspects have eight label slots each, and slots past an aspect's sizes show "-". Aspect 0
// has seven sizes, so 0x20146 is its last real label and 0x20147 a dash; aspect 4 has four, ending
// at 0x201E3.
TEST_F(SettingsInstall, WindowSizeLabelsFromTheShellsLists) {
  ASSERT_EQ(vxm_settings_size_count(0), 7);
  ASSERT_EQ(vxm_settings_size_count(4), 4);
  vxm_menu_install();
  const std::map<uint32_t, std::string> t = texts();
  for (int32_t aspect = 0; aspect < 5; ++aspect) {
    for (int32_t i = 0; i < 8; ++i) {
      const uint32_t v = uint32_t(aspect * 8 + i);
      // The 40 ids are not contiguous: slots 0 to 31 are 0x20140 to 0x2015F, and slots 32 to 39
      // continue at 0x201E0 to 0x201E7, since 0x201C0 + 32 is 0x201E0.
      const uint32_t id = v < 32 ? 0x20140 + v : 0x201C0 + v;
      std::string want = "-";
      if (i < vxm_settings_size_count(aspect)) {
        int32_t w, h;
        vxm_settings_size_at(aspect, i, &w, &h);
        want = std::to_string(w) + " x " + std::to_string(h);
      }
      EXPECT_EQ(t.at(id), want) << std::hex << id;
    }
  }
  EXPECT_EQ(t.at(0x20147), "-");
  EXPECT_NE(t.at(0x20146), "-");
  EXPECT_NE(t.at(0x201E3), "-");
  EXPECT_EQ(t.at(0x201E4), "-");
  EXPECT_EQ(t.at(0x201E7), "-");
}

// Every label and help line a settings row can show is a text of the table:
// a wrong or missing id among the installed texts shows up here.
TEST_F(SettingsInstall, EveryLabelAndHelpResolves) {
  vxm_menu_install();
  const std::map<uint32_t, std::string> t = texts();
  for (int32_t code = 0; code < VXM_ROW_CODES; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(t.count(vxm_row_label(code)), 1u) << std::hex << vxm_row_label(code);
    EXPECT_EQ(t.count(0x20000u + kHelp[code]), 1u) << std::hex << kHelp[code];
  }
  // The codes just outside 0 to 51 give 0, which stands for no text.
  EXPECT_EQ(vxm_row_label(-1), 0u);
  EXPECT_EQ(vxm_row_label(52), 0u);
}

TEST_F(SettingsInstall, EntryListsFollowTheRowCodes) {
  // Code 5 takes template 1 and a value count of its own, 9. Code 2 keeps its template's count of
  // 100. Code 35 also uses template 0, but its action becomes 16 instead of 1.
  struct Case {
    uint8_t code;
    uint32_t tmpl;   // index into TEMPLATES
    uint32_t values; // u32 +12
    uint8_t action;  // byte +1
  } cases[] = {{0, 0, 100, 1},  {2, 0, 100, 1},  {35, 0, 100, 16}, {3, 2, 102, 3}, {4, 3, 103, 4},
               {13, 3, 103, 4}, {5, 1, 9, 2},    {6, 1, 4, 2},     {7, 1, 4, 2},   {9, 1, 3, 2},
               {12, 1, 3, 2},   {16, 1, 3, 2},   {23, 1, 3, 2},    {11, 1, 6, 2},  {26, 1, 10, 2},
               {1, 1, 1, 2},    {51, 1, 1, 2}};
  std::vector<uint8_t> codes;
  for (const Case& c : cases) codes.push_back(c.code);
  // Called without vxm_menu_install before it: building a list needs the templates but not the
  // text table's installation.
  const uint32_t list = vxm_menu_entry_list(codes.data(), uint32_t(codes.size()));
  ASSERT_NE(list, 0u);
  EXPECT_EQ(list % 4, 0u);
  for (uint32_t j = 0; j < codes.size(); ++j) {
    const Case& c = cases[j];
    SCOPED_TRACE(int(c.code));
    const uint32_t e = list + 28 * j;
    // Byte 0 is the entry's position in the list, not its row code, so code 2 in second place gets
    // 1.
    EXPECT_EQ(guest_read8(e), j);
    EXPECT_EQ(guest_read8(e + 1), c.action);
    EXPECT_EQ(guest_read32(e + 12), c.values);
    // Bytes 2 to 11 and 16 to 27 must be the template's own. What lies between them is the value
    // count, and bytes 0 and 1 are the position and the action.
    EXPECT_EQ(std::memcmp(guest_ptr(e + 2), guest_ptr(TEMPLATES[c.tmpl] + 2), 10), 0);
    EXPECT_EQ(std::memcmp(guest_ptr(e + 16), guest_ptr(TEMPLATES[c.tmpl] + 16), 12), 0);
  }
  const uint32_t end = list + 28 * uint32_t(codes.size());
  // The list closes with a whole entry of 28 bytes: 255 first, the rest zero.
  EXPECT_EQ(guest_read8(end), 255);
  for (uint32_t b = 1; b < 28; ++b) EXPECT_EQ(guest_read8(end + b), 0) << b;
}

TEST_F(SettingsInstall, PagesOfThePortsTable) {
  vxm_menu_install();
  // The option page's two variants.
  EXPECT_EQ(guest_read8(GAME_PAGES + 24 * 4 + 2), 3);
  EXPECT_EQ(guest_read8(GAME_PAGES + 24 * 6 + 2), 1);
  const uint32_t four = guest_read32(GAME_PAGES + 24 * 4 + 12);
  EXPECT_EQ(guest_read32(four + 28 + 12), 1u) << "code 1 is a value row";
  EXPECT_EQ(guest_read8(four + 28 * 4), 255);
  EXPECT_EQ(guest_read8(guest_read32(GAME_PAGES + 24 * 6 + 12) + 28 * 2), 255);
  // The port's table: the game's ten records as rebuilt, root, pages 10-15, end.
  ASSERT_NE(vxm_recomp_pages, 0u);
  // Starts at record 1 because record 0 becomes the root page of the settings and differs from the
  // game's.
  EXPECT_EQ(std::memcmp(guest_ptr(page(1)), guest_ptr(GAME_PAGES + 24), 24 * 9), 0);
  EXPECT_EQ(guest_read8(page(0) + 2), 5);
  const uint32_t root = guest_read32(page(0) + 12);
  for (uint32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(guest_read8(root + 28 * k), k);
    EXPECT_EQ(guest_read8(root + 28 * k + 1), 10 + k);
    // The game's list has five entries and the root needs six, so the sixth copies the fifth: its
    // byte 2 is 0x64, like the one before it. Byte 1 is 10 + k, the number of the page that row
    // belongs to.
    EXPECT_EQ(guest_read8(root + 28 * k + 2), 0x60 + (k < 5 ? k : 4));
  }
  EXPECT_EQ(guest_read8(root + 28 * 6), 255);
  for (uint32_t m = 0; m < 6; ++m) {
    SCOPED_TRACE(m);
    const uint32_t r = page(10 + m);
    EXPECT_EQ(guest_read8(r), 10 + m);
    EXPECT_EQ(guest_read8(r + 1), 0xA9) << "the rest from the game's record 9";
    EXPECT_EQ(guest_read8(r + 2), kPageRows[m] - 1);
    EXPECT_EQ(guest_read8(r + 6), 0);
    EXPECT_EQ(guest_read8(r + 7), m);
    const uint32_t list = guest_read32(r + 12);
    EXPECT_EQ(guest_read8(list + 28 * kPageRows[m]), 255);
    // The label array runs parallel to the entry list, four bytes a row. Page 11 begins with code
    // 12, so its first label must be that of code 12.
    for (uint32_t j = 0; j < kPageRows[m]; ++j)
      EXPECT_EQ(guest_read32(vxm_recomp_lists.labels[m] + 4 * j), vxm_row_label(kPageCodes[m][j]));
  }
  // The eighth row of page 14 is code 35, whose action is 16.
  EXPECT_EQ(guest_read8(guest_read32(page(14) + 12) + 28 * 7 + 1), 16) << "the Unlocks row";
  EXPECT_EQ(guest_read8(page(16)), 255);
  // The page's usual list is remembered apart from the record, because the record's pointer is
  // changed while the unlocks are shown and must be put back from here.
  EXPECT_EQ(vxm_recomp_lists.page14_entries, guest_read32(page(14) + 12));
  ASSERT_NE(vxm_recomp_lists.unlocks_entries, 0u);
  EXPECT_EQ(guest_read8(vxm_recomp_lists.unlocks_entries + 28 * 8), 255);
  const uint32_t unlocks[8] = {0x201A7, 0x201AB, 0x201D4, 0x201D5, 0x201D6, 0x201ED, 0x201F5, 0x201F7};
  // The unlocks list is no page record of its own; its eight rows have separate entries and labels
  // that take the place of page 14's.
  for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(guest_read32(vxm_recomp_lists.unlocks_labels + 4 * j), unlocks[j]);
  const uint32_t option4[4] = {0x20011, 0x20015, 0x20004, 0x20005};
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(guest_read32(vxm_recomp_lists.option4_labels + 4 * j), option4[j]);
  EXPECT_EQ(guest_read32(vxm_recomp_lists.option2_labels + 4), 0x20005u);
  EXPECT_NE(vxm_row_states, 0u);
}

// A tick alone keeps the mode. Once the caption has been seen, the next tick ends it and returns
// both page words to the game's table.
TEST_F(SettingsInstall, SettingsModeSwapsThePageTable) {
  vxm_recomp_menu_enter();
  EXPECT_EQ(guest_read32(PAGE_WORD_A), vxm_recomp_pages);
  EXPECT_EQ(guest_read32(PAGE_WORD_B), vxm_recomp_pages);
  EXPECT_EQ(vxm_recomp_menu_active(), 1);
  vxm_recomp_menu_tick();
  EXPECT_EQ(vxm_recomp_menu_active(), 1) << "no caption drawn yet";
  EXPECT_EQ(guest_read32(PAGE_WORD_A), vxm_recomp_pages);
  vxm_recomp_menu_seen();
  vxm_recomp_menu_tick();
  EXPECT_EQ(vxm_recomp_menu_active(), 0);
  EXPECT_EQ(guest_read32(PAGE_WORD_A), GAME_PAGES);
  EXPECT_EQ(guest_read32(PAGE_WORD_B), GAME_PAGES);
  // Inactive: seen stays clear and the tick does nothing.
  vxm_recomp_menu_seen();
  // 0x1234 is neither table's address, so a tick that wrote either pointer in the inactive state
  // would be noticed.
  guest_write32(PAGE_WORD_A, 0x1234);
  vxm_recomp_menu_tick();
  EXPECT_EQ(guest_read32(PAGE_WORD_A), 0x1234u);
}

TEST_F(SettingsInstall, LeavingPutsPage14AndTheCaptionsBack) {
  // Sprites 573 and 584-589 in one loaded group; 573 on texture 40, the rows on 41.
  constexpr uint32_t DEFS = 0x00520000;
  // 17 sprites from 573 reach 589. Definitions are 24 bytes apart, so 584, the first row's sprite,
  // is at index 11 and 589 at index 16.
  testkit::put_sprite_group(0, 573, 17, DEFS);
  testkit::put_sprite_def(DEFS, 0.1f, 0, 0.5f, 1, 40);
  for (uint32_t i = 0; i < 6; ++i) testkit::put_sprite_def(DEFS + 24 * (11 + i), 0.7f, 0, 0.9f, 1, 41);
  testkit::put_texture_entry(40, 0xAAA0, 0);
  testkit::put_texture_entry(41, 0xBBB0, 0);
  // The first number is the header the swap put in, 0x1110 the game's own to return, and the last
  // field says that the picture was made.
  vxm_recomp_captions.title = {{0xAAA0, 0, 64, 64}, 0x1110, 1};
  vxm_recomp_captions.rows = {{0xBBB0, 0, 64, 64}, 0x2220, 1};
  // row_left is the edge the swap set, own_left and own_right the edges to return. own_left
  // differs by row, so values given to the wrong sprite would show.
  for (uint32_t i = 0; i < 6; ++i) {
    vxm_recomp_captions.row_left[i] = 0.7f;
    vxm_recomp_captions.own_left[i] = 0.01f * float(i);
    vxm_recomp_captions.own_right[i] = 0.5f;
  }
  testkit::put_sprite_def(DEFS + 24 * 13, 0.6f, 0, 0.9f, 1, 41);  // sprite 586 moved since

  vxm_recomp_menu_enter();
  // Sets up page 14 as it is while the unlocks are shown. The 2 merely differs from the page's
  // usual 7, so the test can see the byte restored.
  vxm_recomp_unlocks_shown = 1;
  guest_write32(page(14) + 12, vxm_recomp_lists.unlocks_entries);
  guest_write8(page(14) + 2, 2);
  vxm_recomp_menu_seen();
  vxm_recomp_menu_tick();
  EXPECT_EQ(vxm_recomp_unlocks_shown, 0);
  EXPECT_EQ(guest_read32(page(14) + 12), vxm_recomp_lists.page14_entries);
  EXPECT_EQ(guest_read8(page(14) + 2), 7);
  EXPECT_EQ(guest_read32(testkit::TEXTURE_TABLE + 8 * 40), 0x1110u);
  EXPECT_EQ(guest_read32(testkit::TEXTURE_TABLE + 8 * 41), 0x2220u);
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const float left = testkit::guest_f32(DEFS + 24 * (11 + i));
    const float right = testkit::guest_f32(DEFS + 24 * (11 + i) + 8);
    // Index 2 is sprite 586. Its left edge is 0.6 and not the 0.7 the swap set, so something else
    // has moved it since and its edges must stay as they are.
    if (i == 2) {
      EXPECT_EQ(left, 0.6f) << "not the swap's edge: left alone";
      EXPECT_EQ(right, 0.9f);
    } else {
      EXPECT_EQ(left, 0.01f * float(i));
      EXPECT_EQ(right, 0.5f);
    }
  }
}

// A header is put back only when three things hold: the sprite group is loaded, the picture was
// made, and the texture entry still carries the swap's own header. Each part of the test breaks
// one of them.
TEST_F(SettingsInstall, PicturesOffLeavesOthersHeaders) {
  constexpr uint32_t DEFS = 0x00520000;
  testkit::put_sprite_group(0, 573, 17, DEFS);
  testkit::put_sprite_def(DEFS, 0.1f, 0, 0.5f, 1, 40);
  testkit::put_texture_entry(40, 0xCCC0, 0);  // another swap is in place
  vxm_recomp_captions.title = {{0xAAA0, 0, 64, 64}, 0x1110, 1};
  vxm_recomp_pictures_off();
  EXPECT_EQ(guest_read32(testkit::TEXTURE_TABLE + 8 * 40), 0xCCC0u);
  testkit::put_texture_entry(40, 0xAAA0, 0);
  vxm_recomp_captions.title.state = 0;  // not made
  vxm_recomp_pictures_off();
  EXPECT_EQ(guest_read32(testkit::TEXTURE_TABLE + 8 * 40), 0xAAA0u);
  // Nothing loaded: nothing read or written.
  testkit::put_sprite_group(0, 573, 17, DEFS, 0);
  // The entry holds 0xAAA0 and the state is 1 again, so the missing group is the one thing left
  // that prevents the change to 0x1110.
  vxm_recomp_captions.title.state = 1;
  vxm_recomp_pictures_off();
  EXPECT_EQ(guest_read32(testkit::TEXTURE_TABLE + 8 * 40), 0xAAA0u);
}

}  // namespace
