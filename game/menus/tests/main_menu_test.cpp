// The title menu, the general page, the missions view and the settings pages
// of the main menu on a synthetic guest: the game's kept bodies and its
// action and sound functions are fakes; settings, bindings, the confirm
// dialog's keys and the unlock switches are the real ones (temporary config
// folder, keys through the shell's window hook).
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/temp_dir.h"
#include "tests/standins/standins.h"

namespace {

// The first two are guest functions the tests replace with recording fakes; ACTION_BYTE receives
// the low byte of what ACTION_CALL returns.
constexpr uint32_t MENU_SOUND = 0x001E3400, ACTION_CALL = 0x0017E6C0, ACTION_BYTE = 0x00DA41DE;
// A list holds its entries' address at +0, their count at +4 and cursor words at +80 and +84.
// TITLE_MENU holds the action at +144 and the chosen entry at +148.
constexpr uint32_t TITLE_LIST = 0x00C07600, TITLE_MENU = 0x00C075C0, OTHER_LIST = 0x00C074E0;
constexpr uint32_t OTHER_WORD = 0x0045A9C4;
constexpr uint32_t CAPTIONS = 0x0043618C;  // five pairs, 12 bytes apart
constexpr uint32_t PAGE_TABLE_WORD = 0x0042A28C;
constexpr uint32_t LEVEL = 0x00DA41D0, ROW_WORD = 0x008DE468, DEPTH_WORD = 0x008DE430, INDEX_WORD = 0x008DE4CC;
constexpr uint32_t OPTION_FLAG = 0x00D21748, PAGE_CHANGE = 0x00DA4808;
constexpr uint32_t MISSION_FLAGS = 0x00DB95AC, MISSION_GRADES = 0x00DB9610;
// Where the synthetic game keeps its entries, page table and general list.
constexpr uint32_t ENTRIES = 0x00600000, ENTRIES_2 = 0x00600100, PAGES = 0x00601000, GENERAL = 0x00602000;
constexpr uint32_t OTHER_ENTRIES = 0x00603000;

// What the game's kept bodies saw and do.
struct Kept {
  // A count that stays at 0 proves that the override answered the call itself and did not hand it
  // to the game's body.
  int list_runs = 0, choice_runs = 0, action_runs = 0;
  // Three caption pairs copied while the list body runs, since the override puts them back before
  // the test could look.
  uint32_t captions[6] = {};
  // Runs inside the choice body, the one moment when a routed action can be seen in guest memory.
  std::function<void()> choice;
  // What kept_001DB520 returns; 0 means that the game's own flag does not open the entry.
  uint32_t flag_answer = 0;
};
// Replaced whole in SetUp, so a callback that captured a finished test's locals is never run by
// the next one.
Kept g_kept;

// Serves as both the input clock and the game clock. It moves when a test adds to it, so key
// timing does not depend on the machine's speed.
uint64_t g_now = 0;
uint64_t now() { return g_now; }

// Sends a key-down through the same window hook the shell listens on. No key-up follows, so the
// key counts as pressed until something resets it.
void press(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  nv2a_window_event_hook(&e);
}

// Reads up to the zero byte; address 0 gives an empty string.
std::string guest_string(uint32_t va) {
  std::string out;
  while (va && guest_read8(va)) out += char(guest_read8(va++));
  return out;
}

}  // namespace

extern "C" {
void sub_0017A010(void);
void sub_0017B010(void);
void sub_0017CC80(void);
void sub_00220870(void);
}

// Records the captions as the game's list code would find them. Adding 4 to esp takes off the
// return address as the guest's ret would; without it call_sub would see an unbalanced stack.
extern "C" void kept_0017A010(void) {
  ++g_kept.list_runs;
  for (uint32_t k = 0; k < 3; ++k) {
    g_kept.captions[2 * k] = guest_read32(CAPTIONS + 12 * k);
    g_kept.captions[2 * k + 1] = guest_read32(CAPTIONS + 12 * k + 4);
  }
  g_regs.eax = 0x55;
  g_regs.esp += 4;
}

// The callback runs before the return, while the override's changes to the menu record still
// stand.
extern "C" void kept_0017B010(void) {
  ++g_kept.choice_runs;
  if (g_kept.choice) g_kept.choice();
  g_regs.esp += 4;
}

// 0x77 marks an answer from the game's body, so a test can tell it from one the override made.
extern "C" void kept_0017CC80(void) {
  ++g_kept.action_runs;
  g_regs.eax = 0x77;
  g_regs.esp += 4;
}

// Answers the flag question from g_kept, letting a test open an entry on the game's side while its
// unlock switch is off.
extern "C" void kept_001DB520(void) {
  g_regs.eax = g_kept.flag_answer;
  g_regs.esp += 4;
}

namespace {

using testkit::call_sub;

// Gives each test a fresh guest, a temporary config folder, hand-driven clocks and menu units back
// in their starting state. Helpers lay out the guest records that the overrides read.
class MainMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // The folder must be set before the settings and bindings are forgotten and read again, or a
    // test could load and overwrite the user's own files.
    setenv("VXM_CONFIG_DIR", dir_.path().c_str(), 1);
    vxm_settings_forget();
    vxm_bind_forget();
    g_now = 1000000;
    vxm_input_clock_for_tests(now);
    vxm_game_clock_for_tests(now);
    standin_input_set_keyboard_active(1);
    vxm_shell_setup();
    // Comes after the shell is set up and before the fakes, so each test begins with no menu
    // installed, no mode active and no panel open.
    reset();
    // A default fake records its calls and does nothing else; sounds() reads the first arguments
    // from this record.
    testkit::fakes()[MENU_SOUND] = testkit::Fake{};
    testkit::fakes()[ACTION_CALL] = testkit::Fake{};
    g_kept = Kept{};
  }
  void TearDown() override {
    testkit::fakes().clear();
    reset();
    // The clock jumps ahead and the pause key is polled while the test clock is still installed;
    // after the nullptr calls below g_now no longer counts.
    g_now += 10000;
    int32_t held = 0;
    vxm_pause_tab_key(&held);
    vxm_input_clock_for_tests(nullptr);
    vxm_game_clock_for_tests(nullptr);
    vxm_bind_forget();
    vxm_settings_forget();
    unsetenv("VXM_CONFIG_DIR");
    unsetenv("VXM_KEEP_RANKING");
    vxm_shell_install(nullptr);
  }
  // Used at both ends of a test, because these units keep static state that outlives the fixture.
  static void reset() {
    vxm_main_menu_reset_for_tests();
    vxm_main_menu_pages_reset_for_tests();
    vxm_menu_install_reset_for_tests();
    vxm_exit_plate_reset_for_tests();
    vxm_controls_panel_reset_for_tests();
    vxm_unlocks_reset_for_tests();
    vxm_menu_mode_reset_for_tests();
  }
  // Takes the recorded sounds out as it returns them, so each call reports those played since the
  // call before.
  static std::vector<uint32_t> sounds() { return testkit::take_first_args(MENU_SOUND); }
  std::string settings_file() { return testkit::read_text(dir_ / "settings.ini"); }
  // The title list's eight entries: flag word 100 + i, bytes 4-7 = i, except
  // the three entries the unlock switches govern in the game's order
  // (missions 2, arcade 4, movie theater 5), with the game's flags 10-12.
  void title_list(uint32_t entries = ENTRIES) {
    // Entry 4 gets flag 11 and bytes 4-7 = 4. Those bytes travel with the entry, so they still
    // tell its old place after a reorder.
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t flag = i == 2 ? 10 : i == 4 ? 11 : i == 5 ? 12 : 100 + i;
      guest_write32(entries + 8 * i, flag);
      for (uint32_t b = 4; b < 8; ++b) guest_write8(entries + 8 * i + b, uint8_t(i));
    }
    guest_write32(TITLE_LIST, entries);
    guest_write32(TITLE_LIST + 4, 8);
  }
  // Goes through the list's own pointer, so it follows the list to whichever entries array it
  // currently names.
  uint32_t flag_at(uint32_t i) { return guest_read32(guest_read32(TITLE_LIST) + 8 * i); }
  // Byte 5 of an entry is its shown state: 0 hides it, and the override writes 1 to offer it.
  uint8_t shown(uint32_t i) { return guest_read8(guest_read32(TITLE_LIST) + 8 * i + 5); }
  ::testing::AssertionResult run_list(uint32_t list = TITLE_LIST, uint32_t arg = 0) {
    // The list's address travels in ebx and the argument on the stack, as the guest caller passes
    // them.
    return call_sub(sub_0017A010, {arg}, 0, {.ebx = list});
  }
  ::testing::AssertionResult choose(uint32_t entry) {
    // The action starts as 100 + entry, so an untouched one (103) cannot be mistaken for a routed
    // one (4).
    guest_write32(TITLE_MENU + 148, entry);
    guest_write32(TITLE_MENU + 144, 100 + entry);
    return call_sub(sub_0017B010, {}, 0, {.esi = TITLE_MENU});
  }
  // Captions: pair k holds 0x1000 + 16k and 0x1000 + 16k + 8.
  void captions() {
    // Pair 3 therefore reads 0x1030 and 0x1038; a test can tell from a value alone which pair it
    // came from.
    for (uint32_t k = 0; k < 5; ++k) {
      guest_write32(CAPTIONS + 12 * k, 0x1000 + 16 * k);
      guest_write32(CAPTIONS + 12 * k + 4, 0x1000 + 16 * k + 8);
    }
  }
  // The game's general page: record 1 (byte 0 = 1, last row 6) of a table
  // of three, its seven entries carrying 0xE0 + index in every byte.
  void general_page() {
    // A page record is 24 bytes: the page number at +0, the last row's index at +2 and the address
    // of its entries at +12.
    for (uint32_t p = 0; p < 3; ++p) {
      guest_write8(PAGES + 24 * p, uint8_t(p));
      guest_write8(PAGES + 24 * p + 2, 6);
      guest_write32(PAGES + 24 * p + 12, p == 1 ? GENERAL : 0);
    }
    // Page 0 gets a different last row, so a change made to the wrong record would show.
    guest_write8(PAGES + 24 * 0 + 2, 4);
    // 255 in the number byte ends the page table, and likewise the entry list below.
    guest_write8(PAGES + 24 * 3, 255);
    // The fill survives a copy of the entry, so a test can read from any byte after the first
    // which entry was taken.
    for (uint32_t e = 0; e < 7; ++e) std::memset(guest_ptr(GENERAL + 28 * e), int(0xE0 + e), 28);
    guest_write8(GENERAL + 28 * 7, 255);
    guest_write32(PAGE_TABLE_WORD, PAGES);
  }
  // The engine's level record on a page, with a row, an action and input.
  void level(uint8_t page, uint8_t row, uint8_t action = 255, int8_t input = 0, uint8_t back = 0) {
    // Cleared first, so the state word at +24 and other leftovers of an earlier call do not steer
    // the next one.
    std::memset(guest_ptr(LEVEL), 0, 48);
    guest_write8(LEVEL, page);
    guest_write8(LEVEL + 1, row);
    guest_write8(LEVEL + 12, action);
    guest_write8(LEVEL + 13, back);
    guest_write8(LEVEL + 16, uint8_t(input));
    // All ones stands for no page asked for. Page 0 is a real target, so 0 could not serve here.
    guest_write32(LEVEL + 28, 0xFFFFFFFFu);
    // The record pointer can be filled in once the menu is installed; before that there is no page
    // table and it stays 0.
    if (vxm_recomp_pages) guest_write32(LEVEL + 40, vxm_recomp_pages + 24 * page);
  }
  // Installing comes first because it builds the page table and lists that settings mode works on.
  void settings_mode() {
    vxm_menu_install();
    vxm_recomp_menu_enter();
    ASSERT_EQ(vxm_recomp_menu_active(), 1);
  }

  testkit::SyntheticGuest guest_;
  testkit::TempDir dir_;
};

// ---- Row steps and value texts ----------------------------------------------------------

struct StepCase {
  // The row's code, its present value, the step direction (1 right, -1 left) and the value
  // expected after the step.
  const char* name;
  int32_t code, v, d, want;
};
// Steps wrap at both ends. Window sizes are packed as aspect * 8 + size: 3 * 8 + 4 = 28 is the
// last of aspect 3, so right gives 24, and 32 stepped left gives 35, the last of aspect 4.
const StepCase kSteps[] = {
    {"render scale 10 right", 5, 10, 1, 1},
    {"render scale 1 left", 5, 1, -1, 10},
    {"anisotropy 16 right", 6, 16, 1, 0},
    {"anisotropy 0 left", 6, 0, -1, 16},
    {"anisotropy stored 6 right", 6, 6, 1, 0},
    {"anisotropy 4 right", 6, 4, 1, 8},
    {"shadow 10 right", 7, 10, 1, 1},
    {"shadow 3 left", 7, 3, -1, 8},
    {"shadow 2 left", 7, 2, -1, 1},
    {"msaa 8 right", 16, 8, 1, 1},
    {"msaa 1 left", 16, 1, -1, 8},
    {"msaa 4 left", 16, 4, -1, 2},
    {"aspect 0 left", 12, 0, -1, 4},
    {"aspect 4 right", 12, 4, 1, 0},
    {"display mode 0 left", 8, 0, -1, 2},
    {"window 4:3 last right", 11, 6, 1, 0},
    {"window 4:3 first left", 11, 0, -1, 6},
    {"window 21:9 last right", 11, 3 * 8 + 4, 1, 3 * 8},
    {"window 32:9 first left", 11, 4 * 8, -1, 4 * 8 + 3},
    {"toggle on", 10, 0, -1, 1},
    {"toggle off", 10, 1, 1, 0},
    {"v-sync off right", 9, 0, 1, 1},
    {"v-sync off left", 9, 0, -1, 2},
    {"bloom", 24, 3, 1, 2},
    {"quick scale 150 right", 26, 150, 1, 125},
    {"positional 1 right", 29, 1, 1, 3},
    {"audio output 0 left", 31, 0, -1, 2},
    {"frame interpolation 0 left", 50, 0, -1, 3},
    {"hud style", 46, 1, 1, 0},
    {"link row changes nothing", 4, 3, 1, 3},
    {"code past the table", 52, 3, 1, 3},
};

TEST_F(MainMenu, RowStepsFollowTheEdgeList) {
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vxm_row_next_value(c.code, c.v, c.d), c.want);
  }
}

// A window size whose aspect offers no sizes must not divide by zero.
TEST_F(MainMenu, WindowSizeIsKeptWhenTheAspectHasNoSizes) {
  // A copy of the live shell with one callback replaced, so everything else the row code asks for
  // still works.
  vxm_shell t = *vxm_shell_get();
  t.size_count = [](int32_t) { return 0; };
  vxm_shell_install(&t);
  // 8 + 3 is size 3 of aspect 1; with a count of 0 both directions must give it back unchanged.
  EXPECT_EQ(vxm_row_next_value(11, 8 + 3, 1), 8 + 3);
  EXPECT_EQ(vxm_row_next_value(11, 8 + 3, -1), 8 + 3);
}

// A want of 0 means that the row draws no value text.
struct TextCase {
  int32_t code, v;
  uint32_t want;
};
// Most codes add the value to a base: code 5 maps 1 to 0x20180 and 10 to 0x20189. Code 11 changes
// base at 32: 31 gives 0x20140 + 31 = 0x2015F, but 32 gives 0x201E0.
const TextCase kTexts[] = {
    {5, 1, 0x20180},   {5, 10, 0x20189},  {5, 0, 0},         {6, 0, 0x20190},   {6, 1, 0x20190},
    {6, 2, 0x20191},   {6, 4, 0x20192},   {6, 8, 0x20193},   {6, 16, 0x20194},  {7, 1, 0x2011A},
    {7, 2, 0x2011B},   {7, 4, 0x2011C},   {7, 8, 0x2011D},   {7, 10, 0x2019E},  {8, 0, 0x2011F},
    {8, 1, 0x2011E},   {8, 2, 0x2012C},   {9, 0, 0x20017},   {9, 1, 0x20128},   {9, 2, 0x20127},
    {9, 3, 0x20129},   {10, 0, 0x20017},  {10, 1, 0x20016},  {11, 0, 0x20140},  {11, 31, 0x2015F},
    {11, 32, 0x201E0}, {11, 39, 0x201E7}, {12, 0, 0x20170},  {12, 4, 0x20174},  {14, 0, 0x20163},
    {14, 1, 0x20162},  {16, 1, 0x20198},  {16, 2, 0x20199},  {16, 4, 0x2019A},  {16, 8, 0x2019B},
    {24, 2, 0x20210},  {24, 3, 0x20211},  {26, 0, 0x201C8},  {26, 150, 0x201C2}, {26, 25, 0x201C7},
    {29, 0, 0x20017},  {29, 1, 0x201CD},  {29, 2, 0x201CE},  {29, 3, 0x201FB},  {31, 0, 0x201D1},
    {31, 2, 0x201D3},  {38, 0, 0x201EA},  {38, 2, 0x201EC},  {39, 0, 0x20212},  {39, 2, 0x20214},
    {46, 0, 0x20119},  {46, 1, 0x201FF},  {47, 0, 0x20202},  {47, 1, 0x20203},  {50, 0, 0x2020A},
    {50, 3, 0x2020D},  {32, 1, 0x20162},  {45, 1, 0x20016},  {0, 1, 0},         {35, 1, 0},
};

TEST_F(MainMenu, ValueTextsAtTheBoundaries) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " value " << c.v);
    EXPECT_EQ(vxm_row_value_text(c.code, c.v), c.want);
  }
}

// The row's input reaches the real settings module, which saves the file.
TEST_F(MainMenu, RowInputChangesTheSettingAndSaves) {
  settings_mode();
  struct Case {
    // The setting's number is separate from the page and row: row 2 of page 10 drives setting 10.
    // The line is what settings.ini must contain afterwards.
    uint8_t page, row;
    int8_t input;
    int32_t setting, from, want;
    const char* line;
  };
  // Each case steps over the end of its value list, where a wrong wrap would show.
  const Case cases[] = {
      {10, 0, 1, 0, 10, 1, "render_scale = 1"},           {10, 0, -1, 0, 1, 10, "render_scale = 10"},
      {10, 1, 1, 1, 16, 0, "anisotropic_filtering = 0"},  {10, 2, -1, 10, 1, 8, "msaa = 8"},
      {10, 3, 1, 2, 10, 1, "shadow_resolution = 1"},      {11, 0, -1, 7, 0, 4, "aspect = 32:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    vxm_pc_set_setting(c.setting, c.from);
    // Action 255 means no button, so the sideways input alone must cause the change.
    level(c.page, c.row, 255, c.input);
    EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_DONE);
    EXPECT_EQ(vxm_pc_setting(c.setting), c.want);
    EXPECT_NE(settings_file().find(c.line), std::string::npos) << settings_file();
    // Exactly one sound, number 1, for each change; taking it leaves the record empty for the next
    // pass.
    EXPECT_EQ(sounds(), std::vector<uint32_t>{1});
  }
  // No input, a link row and another page change nothing.
  vxm_pc_set_setting(0, 3);
  level(10, 0, 255, 0);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_DONE);
  // Row 200 is no row of this page, yet the answer is still DONE: the override keeps the page to
  // itself without touching the setting.
  level(10, 200, 255, 1);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_DONE);
  EXPECT_EQ(vxm_pc_setting(0), 3);
  EXPECT_TRUE(sounds().empty());
  // The game's own page-4 row 1 runs its own handling; other actions are the game's.
  guest_write8(OPTION_FLAG, 1);
  // The same row gives two answers: without an action GAME_ROW, with action 3 plain GAME.
  level(4, 1, 255, 1);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_GAME_ROW);
  level(4, 1, 3, 1);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_GAME);
}

TEST_F(MainMenu, RowCodesByPageAndOptionVariant) {
  vxm_menu_install();
  // Page 11 has nine rows, so 8 is the last valid index; 9 and -1 must both be refused with -1.
  guest_write8(LEVEL, 11);
  EXPECT_EQ(vxm_row_code(0), 12);
  EXPECT_EQ(vxm_row_code(8), 14);
  EXPECT_EQ(vxm_row_code(9), -1);
  EXPECT_EQ(vxm_row_code(-1), -1);
  guest_write8(LEVEL, 14);
  EXPECT_EQ(vxm_row_code(7), 35);
  // While the unlocks stand in page 14 its rows carry other codes: row 0 becomes 20 and row 7
  // changes from 35 to 44.
  vxm_unlocks_show(1, -1);
  EXPECT_EQ(vxm_row_code(0), 20);
  EXPECT_EQ(vxm_row_code(7), 44);
  vxm_unlocks_show(0, -1);
  guest_write8(LEVEL, 4);
  // The flag picks page 4's variant. With it row 2 exists and has code 3; without it the page ends
  // at row 1.
  guest_write8(OPTION_FLAG, 1);
  EXPECT_EQ(vxm_row_code(2), 3);
  guest_write8(OPTION_FLAG, 0);
  EXPECT_EQ(vxm_row_code(1), 4);
  EXPECT_EQ(vxm_row_code(2), -1);
}

// ---- Help text --------------------------------------------------------------------------

struct HelpCase {
  // c, i and r go into the depth, index and row words; want is the help number for them, 0 for
  // none.
  const char* name;
  bool settings;
  uint8_t page;
  uint16_t c, i, r;
  uint16_t want;
};
// Several cases sit one past a group's last row, where the lookup must give 0 and not a
// neighbour's number.
const HelpCase kHelp[] = {
    {"settings page 15", true, 15, 0, 0, 0, 0x1B4},
    {"settings page 10 row 0", true, 10, 5, 5, 0, 0x121},
    {"settings page 12 row 1", true, 12, 5, 5, 1, 0x1D0},
    {"settings page 12 past the last row", true, 12, 0, 0, 2, 0},
    {"settings root 0", true, 0, 0, 0, 0, 0x166},
    {"settings root 2", true, 0, 0, 2, 0, 0x168},
    {"settings root 3", true, 0, 0, 3, 0, 0x1B9},
    {"settings root 4", true, 0, 0, 4, 0, 0x1A6},
    {"settings root 5", true, 0, 0, 5, 0, 0x1B4},
    {"settings root 6", true, 0, 0, 6, 0, 54},
    {"top 0", false, 0, 0, 0, 0, 72},
    {"top 5", false, 0, 0, 5, 0, 54},
    {"top 6", false, 0, 0, 6, 0, 0},
    {"general row 4", false, 0, 1, 0, 4, 74},
    {"general row 6", false, 0, 1, 0, 6, 59},
    {"general row 7", false, 0, 1, 0, 7, 0},
    {"depth 1 index 1 row 3", false, 0, 1, 1, 3, 63},
    {"depth 1 index 1 row 6", false, 0, 1, 1, 6, 0},
    {"depth 1 index 2 row 0", false, 0, 1, 2, 0, 64},
    {"depth 1 index 2 row 5", false, 0, 1, 2, 5, 59},
    {"depth 1 index 3 option row 1", false, 4, 1, 3, 1, 0x47},
    {"depth 1 index 3 past the rows", false, 4, 1, 3, 4, 0},
    {"depth 1 index 4", false, 0, 1, 4, 0, 0},
    {"controller page row 9", false, 0, 2, 2, 9, 65},
    {"controller page row 10", false, 0, 2, 2, 10, 58},
    {"depth 2 index 1", false, 0, 2, 1, 0, 0},
    {"depth 3", false, 0, 3, 2, 0, 0},
};

TEST_F(MainMenu, HelpNumbersByDepthIndexAndRow) {
  constexpr uint32_t OUT = 0x00604000;
  vxm_menu_install();
  guest_write8(OPTION_FLAG, 1);
  for (const HelpCase& c : kHelp) {
    SCOPED_TRACE(c.name);
    // Settings mode from the previous case must end here, or a later case with settings = false
    // would be answered from the wrong table.
    vxm_menu_install_reset_for_tests();
    vxm_menu_install();
    if (c.settings) settings_mode();
    guest_write8(LEVEL, c.page);
    guest_write16(DEPTH_WORD, c.c);
    guest_write16(INDEX_WORD, c.i);
    guest_write16(ROW_WORD, c.r);
    // Filled with ones first, so an expected 0 proves that the function wrote its result.
    guest_write16(OUT, 0xFFFF);
    // The output address goes in through ecx, and the number comes back both there and in eax.
    EXPECT_TRUE(call_sub(sub_00220870, {}, 0, {.ecx = OUT}, {.eax = c.want}));
    EXPECT_EQ(guest_read16(OUT), c.want);
  }
  // The reworked general page moves its help lines up one row.
  general_page();
  vxm_general_page_init();
  // Confirms that the rework took place; otherwise the rows below would be checked against the
  // game's seven-row page.
  ASSERT_EQ(vxm_general_no_flag(), 1);
  guest_write16(DEPTH_WORD, 1);
  guest_write16(INDEX_WORD, 0);
  // Row 4 gave 74 on the game's own page. With the fifth entry gone it gives 58, and rows 5 and 6
  // both give 59.
  for (uint16_t r : {4, 5, 6}) {
    guest_write16(ROW_WORD, r);
    EXPECT_TRUE(call_sub(sub_00220870, {}, 0, {.ecx = OUT}, {.eax = r == 4 ? 58u : 59u}));
  }
}

// The game's own controller page shows the Controls panel only when asked.
TEST_F(MainMenu, ControlsInOptionsShowsThePanelOnTheGamesControllerPage) {
  constexpr uint32_t OUT = 0x00604000;
  guest_write16(DEPTH_WORD, 2);
  guest_write16(INDEX_WORD, 2);
  guest_write16(ROW_WORD, 3);
  // The default comes first: the game's help number 65 and a closed panel.
  EXPECT_TRUE(call_sub(sub_00220870, {}, 0, {.ecx = OUT}, {.eax = 65}));
  EXPECT_EQ(vxm_controls_panel_open(), 0);
  // The call above has already run without the variable, so the page state is reset before it is
  // set.
  vxm_main_menu_pages_reset_for_tests();
  setenv("VXM_CONTROLS_IN_OPTIONS", "1", 1);
  EXPECT_TRUE(call_sub(sub_00220870, {}, 0, {.ecx = OUT}, {.eax = 0x1B4}));
  unsetenv("VXM_CONTROLS_IN_OPTIONS");
  EXPECT_EQ(vxm_controls_panel_open(), 1) << "the panel was ticked open";
  EXPECT_NE(vxm_controls_panel_sprite(), 0u);
}

// ---- Cheats question and Unlocks --------------------------------------------------------

class CheatsQuestion : public MainMenu {
 protected:
  // The cheats page freshly opened (state bit 1, countdown 1).
  void open_page() {
    // Settings mode has to be active before level(), which takes page 14's record from the
    // installed page table.
    settings_mode();
    level(14, 0, 0);
    // The state word 2 is bit 1, and the countdown of 1 below makes the next step the one that
    // asks.
    guest_write32(LEVEL + 24, 2);
    guest_write8(LEVEL + 17, 1);
  }
  // One frame: the key arrives before the step that reads it, and the clock moves on afterwards so
  // the next key falls in a later frame.
  void run(SDL_Keycode key = 0) {
    if (key) press(key);
    vxm_options_cheats_step();
    g_now += 16;
  }
};

TEST_F(CheatsQuestion, DecliningReturnsToTheSettingsRootAtTheNextIdleRun) {
  // A precondition: with cheats already unlocked the question would not appear and the test would
  // prove nothing.
  ASSERT_EQ(vxm_cheats_unlocked(), 0);
  open_page();
  run();
  ASSERT_EQ(vxm_confirm_is_open(), 1);
  run(SDLK_RETURN);  // No is selected when it opens
  EXPECT_EQ(vxm_confirm_is_open(), 0);
  guest_write32(LEVEL + 24, 0x10);  // still moving: nothing yet
  // Declining leaves a request that waits: with 0x10 in the state word the step returns 0 and
  // keeps it for a later run.
  EXPECT_EQ(vxm_options_idle_step(LEVEL), 0);
  // The top bit alone does not count as moving, so the waiting page change goes through now.
  guest_write32(LEVEL + 24, 0x80000000u);
  EXPECT_EQ(vxm_options_idle_step(LEVEL), 1);
  EXPECT_EQ(guest_read32(LEVEL + 28), 0u) << "the root, byte +6 of page 14's record";
  EXPECT_EQ(guest_read32(PAGE_CHANGE), 129u);
  // The request is used up by the run that served it; a second one would change the page again.
  EXPECT_EQ(vxm_options_idle_step(LEVEL), 0) << "once";
  EXPECT_EQ(vxm_pc_setting(46), 0);
}

TEST_F(CheatsQuestion, AcceptingLeavesThePageOpenAndUnlocksCheats) {
  open_page();
  run();
  ASSERT_EQ(vxm_confirm_is_open(), 1);
  // Left moves from No to Yes, and Return in the next frame confirms it.
  run(SDLK_LEFT);
  run(SDLK_RETURN);
  EXPECT_EQ(vxm_confirm_is_open(), 0);
  EXPECT_EQ(vxm_pc_setting(46), 1);
  guest_write32(LEVEL + 24, 0);
  // The page is idle, but no return was asked for, so page target and page change keep their
  // starting values.
  EXPECT_EQ(vxm_options_idle_step(LEVEL), 0);
  EXPECT_EQ(guest_read32(LEVEL + 28), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read32(PAGE_CHANGE), 0u);
  // With cheats unlocked the page opens without a question.
  run();
  EXPECT_EQ(vxm_confirm_is_open(), 0);
}

TEST_F(MainMenu, UnlocksRowShowsTheUnlocksAndBackingOutRestoresPage14) {
  settings_mode();
  // Records are 24 bytes, so page 14 lies 336 bytes into the table.
  const uint32_t record = vxm_recomp_pages + 24 * 14;
  // Row 7 with action 16 is the press that opens the unlocks.
  level(14, 7, 16);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_DONE);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{5});
  EXPECT_EQ(vxm_recomp_unlocks_shown, 1);
  // The page number stays 14; the record's entry list is exchanged, so the engine keeps running
  // the same page.
  EXPECT_EQ(guest_read32(record + 12), vxm_recomp_lists.unlocks_entries);
  EXPECT_EQ(guest_read8(record + 2), 7);
  // These two addresses are LEVEL + 1 and LEVEL + 2. Together with the row word they must all go
  // to 0, or the cursor would be drawn on another row than the one that acts.
  EXPECT_EQ(guest_read8(0x00DA41D1), 0);
  EXPECT_EQ(guest_read8(0x00DA41D2), 0);
  EXPECT_EQ(guest_read16(ROW_WORD), 0);
  uint32_t labels = 0;
  EXPECT_EQ(vxm_options_rows(&labels), 8u);
  EXPECT_EQ(labels, vxm_recomp_lists.unlocks_labels);
  EXPECT_EQ(vxm_row_code(0), 20);
  // Backs out from row 3, so the row restored below cannot simply be the one the cursor was on.
  level(14, 3, 255, 0, 1);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_DONE);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{3});
  EXPECT_EQ(vxm_recomp_unlocks_shown, 0);
  EXPECT_EQ(guest_read32(record + 12), vxm_recomp_lists.page14_entries);
  EXPECT_EQ(guest_read8(record + 2), 7);
  // The cursor returns to row 7, the row that opened the unlocks.
  EXPECT_EQ(guest_read8(0x00DA41D1), 7);
  EXPECT_EQ(guest_read8(0x00DA41D2), 7);
  EXPECT_EQ(guest_read16(ROW_WORD), 7);
  // Backing out elsewhere is the game's.
  level(14, 3, 255, 0, 1);
  EXPECT_EQ(vxm_options_row_input(LEVEL), VXM_OPTIONS_GAME);
}

TEST_F(MainMenu, DrawerRowsValuesStepAndClosingArgument) {
  settings_mode();
  uint32_t labels = 0;
  guest_write8(LEVEL, 11);
  EXPECT_EQ(vxm_options_rows(&labels), 9u);
  EXPECT_EQ(labels, vxm_recomp_lists.labels[1]);
  // Nine rows tighten the step from 40 to 32; page 12 with its two rows keeps the 40 it is given.
  EXPECT_EQ(vxm_options_row_step(40), 32u);
  EXPECT_EQ(vxm_options_closing_arg(), 1u);
  vxm_pc_set_setting(7, 2);
  // Row 0 of page 11 has code 12, so setting 7 at value 2 shows text 0x20170 + 2.
  EXPECT_EQ(vxm_options_value(0, 0), 0x20172u);
  guest_write8(LEVEL, 12);
  EXPECT_EQ(vxm_options_rows(&labels), 2u);
  EXPECT_EQ(vxm_options_row_step(40), 40u);
  guest_write8(LEVEL, 14);
  EXPECT_EQ(vxm_options_row_step(40), 32u) << "the cheats page in settings mode";
  guest_write8(LEVEL, 4);
  // Without the flag page 4 uses its two-row label list and closes with 3, where page 11 closed
  // with 1.
  guest_write8(OPTION_FLAG, 0);
  EXPECT_EQ(vxm_options_rows(&labels), 2u);
  EXPECT_EQ(labels, vxm_recomp_lists.option2_labels);
  EXPECT_EQ(vxm_options_closing_arg(), 3u);
  guest_write8(OPTION_FLAG, 1);
  EXPECT_EQ(vxm_options_rows(&labels), 4u);
  // Code 1 shows the game's own value from the draw record.
  constexpr uint32_t DRAW = 0x00605000;
  guest_write8(0x00DA42EF, 2);
  // The value is taken from offset 128 of the draw record, so the word put here must come back
  // unchanged.
  guest_write32(DRAW + 120 + 8, 0x20033);
  EXPECT_EQ(vxm_options_value(1, DRAW), 0x20033u);
  EXPECT_EQ(vxm_options_value(0, DRAW), 0u) << "a link row draws no value";
  // The argument 0x13 must give 16 state bytes: 3 at index 3 and 2 in the others.
  const uint32_t states = vxm_options_row_states(0x13);
  ASSERT_EQ(states, vxm_row_states);
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(guest_read8(states + k), k == 3 ? 3 : 2) << k;
}

// ---- General page and missions ----------------------------------------------------------

TEST_F(MainMenu, GeneralPageKeepsSixRowsWithoutTheFifth) {
  general_page();
  captions();
  // Page table and captions must be in guest memory before this, since it reads both and replaces
  // parts of them.
  vxm_general_page_init();
  EXPECT_EQ(vxm_general_no_flag(), 1);
  const uint32_t record = PAGES + 24;
  EXPECT_EQ(guest_read8(record + 2), 5);
  const uint32_t list = guest_read32(record + 12);
  // The six entries are laid out in a block of their own and the record is pointed at it, leaving
  // the game's list as it was.
  ASSERT_NE(list, GENERAL);
  // Entry 4 is missing, so new row 4 carries the fill 0xE5. Byte 0 is rewritten to the new row
  // number, while bytes 1 to 27 come over unchanged.
  const uint8_t kept[6] = {0, 1, 2, 3, 5, 6};
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(guest_read8(list + 28 * n), n);
    for (uint32_t b = 1; b < 28; ++b) ASSERT_EQ(guest_read8(list + 28 * n + b), 0xE0 + kept[n]) << n << " " << b;
  }
  // The shorter list needs its own end mark after the sixth entry, or a walk over it would run on.
  EXPECT_EQ(guest_read8(list + 28 * 6), 255);
  EXPECT_EQ(guest_read8(PAGES + 2), 4) << "other pages untouched";
  EXPECT_EQ(guest_string(guest_read32(CAPTIONS + 36)), "RECOMP SETTINGS");
  // Both words of pair 3 share one string, so the caption reads the same whichever of the two is
  // drawn.
  EXPECT_EQ(guest_read32(CAPTIONS + 36), guest_read32(CAPTIONS + 40));
  EXPECT_EQ(guest_string(guest_read32(CAPTIONS + 48)), "EXIT GAME");
  EXPECT_EQ(vxm_general_rows(), 6u);
  EXPECT_EQ(vxm_general_label(4), 0x20004u);
  EXPECT_EQ(vxm_general_value_drawn(3), 1);
  EXPECT_EQ(vxm_general_value_drawn(4), 0);
}

// The set-up's blocks come from the guest heap; without them the game's
// captions and page stay.
TEST_F(MainMenu, ExhaustedHeapLeavesCaptionsAsTheyWere) {
  general_page();
  captions();
  // Takes 64 MiB blocks until none is left, then halves the size down to 16 bytes, which also
  // fills the gaps. After that no request of 16 bytes or more can succeed.
  for (uint32_t size = 1u << 26; size >= 16; size /= 2)
    while (xbox_HeapAlloc(size, 4)) {
    }
  // Messages about the failed allocations are expected here, so they are caught and dropped.
  testing::internal::CaptureStderr();
  vxm_general_page_init();
  testing::internal::GetCapturedStderr();
  // All or nothing: a failure must not leave some captions replaced or the page half rebuilt.
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(guest_read32(CAPTIONS + 12 * k), 0x1000 + 16 * k);
  EXPECT_EQ(guest_read32(PAGES + 24 + 12), GENERAL);
  EXPECT_EQ(vxm_general_no_flag(), 0);
  EXPECT_EQ(vxm_general_rows(), 7u);
}

TEST_F(MainMenu, MissionsReadAsOpenedWithTheMissionsUnlock) {
  guest_write8(MISSION_FLAGS + 7, 0);
  guest_write8(MISSION_GRADES + 7, 0);
  guest_write8(MISSION_FLAGS + 9, 2);
  // Mission 100 is locked but graded 1, so a wrongly applied unlock would show in both values.
  guest_write8(MISSION_FLAGS + 100, 0);
  guest_write8(MISSION_GRADES + 100, 1);
  EXPECT_EQ(vxm_mission_flags(7), 0);
  EXPECT_EQ(vxm_mission_caption(7), 2004u);
  vxm_set_unlock(0, 1);
  // The unlock changes what is read: flag bit 0 is set, the grade becomes 4 and the caption moves
  // from 2004 to 1899 + 7 = 1906.
  EXPECT_EQ(vxm_mission_flags(7), 1);
  EXPECT_EQ(vxm_mission_grade(7), 4);
  EXPECT_EQ(vxm_mission_caption(7), 1899u + 7);
  // The unlock adds bit 0 to the stored 2, giving 3; replacing the byte would lose bit 1.
  EXPECT_EQ(vxm_mission_flags(9), 3) << "bit 1 as stored";
  // Mission 100 lies outside the unlock, so flag, grade and caption stay as stored.
  EXPECT_EQ(vxm_mission_flags(100), 0);
  EXPECT_EQ(vxm_mission_grade(100), 1);
  EXPECT_EQ(vxm_mission_caption(100), 2004u);
  EXPECT_EQ(guest_read8(MISSION_FLAGS + 7), 0) << "the game's bytes are not written";
}

// ---- Title menu ------------------------------------------------------------------------

TEST_F(MainMenu, EntriesAreReorderedOncePerEntriesAddress) {
  title_list();
  ASSERT_TRUE(run_list());
  // The arcade and movie entries (11 and 12) move ahead of 103; the other entries keep their
  // order.
  const uint32_t order[8] = {100, 101, 10, 11, 12, 103, 106, 107};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(flag_at(i), order[i]) << i;
  // A second run on the same array must not move them again, since reordering a reordered list
  // would scramble it.
  ASSERT_TRUE(run_list());
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(flag_at(i), order[i]) << "not again, " << i;
  title_list(ENTRIES_2);
  ASSERT_TRUE(run_list());
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(flag_at(i), order[i]) << "a new list, " << i;
  EXPECT_EQ(g_kept.list_runs, 3);
  // Entries 5 and 6 are offered; entry 5's byte 6 cleared.
  EXPECT_EQ(shown(5), 1);
  EXPECT_EQ(shown(6), 1);
  // Entry 5 is the old entry 3, whose byte 6 held 3, so the 0 shows that it was cleared.
  EXPECT_EQ(guest_read8(ENTRIES_2 + 8 * 5 + 6), 0);
}

TEST_F(MainMenu, ArcadeEntryFollowsItsUnlockAndTheGamesFlag) {
  title_list();
  // The first run also moves the arcade entry to index 3, where the checks below look for it.
  ASSERT_TRUE(run_list());
  EXPECT_EQ(shown(3), 4) << "the game's own state at first (the old entry 4)";
  vxm_set_unlock(1, 1);
  ASSERT_TRUE(run_list());
  EXPECT_EQ(shown(3), 1) << "on at once";
  EXPECT_EQ(guest_read8(ENTRIES + 8 * 3 + 4), 1);
  vxm_set_unlock(1, 0);
  ASSERT_TRUE(run_list());
  EXPECT_EQ(shown(3), 0) << "off: hidden";
  // From here the game's own flag says yes, so switching the unlock off again must fall back to
  // shown.
  g_kept.flag_answer = 1;
  vxm_set_unlock(1, 1);
  ASSERT_TRUE(run_list());
  vxm_set_unlock(1, 0);
  ASSERT_TRUE(run_list());
  EXPECT_EQ(shown(3), 1) << "off, but the game's own flag says yes";
  // The byte still holds 2 from title_list(): changing the arcade unlock must not rewrite its
  // neighbour.
  EXPECT_EQ(shown(2), 2) << "the missions entry untouched";
}

TEST_F(MainMenu, CaptionsAreExchangedAroundTheBodyAndRestored) {
  general_page();
  captions();
  vxm_general_page_init();
  title_list();
  // Taken after the page set-up, so it holds the replaced captions of pairs 3 and 4 and shows that
  // those come back too.
  uint32_t before[10];
  for (uint32_t k = 0; k < 5; ++k) {
    before[2 * k] = guest_read32(CAPTIONS + 12 * k);
    before[2 * k + 1] = guest_read32(CAPTIONS + 12 * k + 4);
  }
  ASSERT_TRUE(run_list());
  // Seen by the body: 0x0043618C the game's pair of 0x00436198, 0x00436198
  // that of 0x004361A4 and 0x004361A4 the game's exit pair.
  EXPECT_EQ(g_kept.captions[0], 0x1010u);
  EXPECT_EQ(g_kept.captions[1], 0x1018u);
  EXPECT_EQ(g_kept.captions[2], 0x1020u);
  EXPECT_EQ(g_kept.captions[3], 0x1028u);
  // Pair 4 already reads EXIT GAME in guest memory, so 0x1040 can come only from the game's pair
  // saved during set-up.
  EXPECT_EQ(g_kept.captions[4], 0x1040u);
  EXPECT_EQ(g_kept.captions[5], 0x1048u);
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_EQ(guest_read32(CAPTIONS + 12 * k), before[2 * k]) << k;
    EXPECT_EQ(guest_read32(CAPTIONS + 12 * k + 4), before[2 * k + 1]) << k;
  }
  // Another list of eight is left as the game has it.
  guest_write32(OTHER_LIST, OTHER_ENTRIES);
  guest_write32(OTHER_LIST + 4, 8);
  ASSERT_TRUE(run_list(OTHER_LIST));
  EXPECT_EQ(g_kept.captions[0], 0x1000u);
}

TEST_F(MainMenu, RecompSettingsEntersSettingsModeAndTheCursorComesBack) {
  title_list();
  ASSERT_TRUE(run_list());
  vxm_menu_frame();
  uint32_t action_seen = 0;
  // Reads the action during the game's body; after the call it has already been put back.
  g_kept.choice = [&] { action_seen = guest_read32(TITLE_MENU + 144); };
  ASSERT_TRUE(choose(6));
  EXPECT_EQ(vxm_recomp_menu_active(), 1);
  EXPECT_EQ(action_seen, 7u) << "routed to the game's options";
  EXPECT_EQ(guest_read32(TITLE_MENU + 144), 6u) << "the chosen entry back afterwards";
  // The game's options run for a while; the game leaves its cursor on the
  // routed action.
  vxm_recomp_menu_seen();
  for (int f = 0; f < 5; ++f) vxm_menu_frame();
  // Both cursor words are set to the routed 7, as the options leave them; the list run must turn
  // them back into 6, the entry the player chose.
  guest_write32(TITLE_LIST + 80, 7);
  guest_write32(TITLE_LIST + 84, 7);
  ASSERT_TRUE(run_list(TITLE_LIST, 7));
  EXPECT_EQ(guest_read32(TITLE_LIST + 80), 6u);
  EXPECT_EQ(guest_read32(TITLE_LIST + 84), 6u);
  EXPECT_EQ(vxm_recomp_menu_active(), 0) << "settings mode ends at the list's next run";
}

TEST_F(MainMenu, PlayEntriesAndRoutes) {
  title_list();
  struct Case {
    uint32_t entry, routed;
  };
  // Undoes the reorder for the game's code: the arcade entry now stands at 3 but is still action
  // 4. Entry 5 goes to 7, the same options action that entry 6 uses.
  for (const Case c : {Case{3, 4}, Case{4, 5}, Case{5, 7}}) {
    SCOPED_TRACE(c.entry);
    uint32_t seen = 0;
    g_kept.choice = [&] { seen = guest_read32(TITLE_MENU + 144); };
    ASSERT_TRUE(choose(c.entry));
    EXPECT_EQ(seen, c.routed);
  }
  // Entry 5 opens the options as the game has them, so settings mode must stay off although the
  // action is the same.
  EXPECT_EQ(vxm_recomp_menu_active(), 0);
  g_kept.choice = nullptr;
  ASSERT_TRUE(choose(1));
  EXPECT_EQ(guest_read32(TITLE_MENU + 144), 101u) << "play entries are the game's";
}

TEST_F(MainMenu, ExitEntryAsksAndTheMenuTakesNoInputMeanwhile) {
  title_list();
  ASSERT_TRUE(choose(7));
  // The choice is held back until the question is answered, so the game's body must not have run.
  EXPECT_EQ(g_kept.choice_runs, 0);
  EXPECT_EQ(vxm_confirm_is_open(), 1);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{6});
  // With the question open the list answers 1 at once and skips its body, so the same key cannot
  // also move the menu.
  ASSERT_TRUE(call_sub(sub_0017A010, {0}, 0, {.ebx = TITLE_LIST}, {.eax = 1}));
  EXPECT_EQ(g_kept.list_runs, 0);
  press(SDLK_RETURN);  // No
  // This run reads the key, closes the question and goes on to the game's body in the same call.
  ASSERT_TRUE(run_list());
  EXPECT_EQ(vxm_confirm_is_open(), 0);
  EXPECT_EQ(g_kept.list_runs, 1);
}

TEST_F(MainMenu, KeepRankingLeavesTheMenuAsTheGameHasIt) {
  // Set ahead of both the page set-up and the list run, as it must hold back the changes of each.
  setenv("VXM_KEEP_RANKING", "1", 1);
  general_page();
  captions();
  vxm_general_page_init();
  EXPECT_EQ(guest_read32(CAPTIONS + 36), 0x1030u);
  EXPECT_EQ(vxm_general_no_flag(), 0);
  EXPECT_EQ(guest_read32(PAGES + 24 + 12), GENERAL);
  title_list();
  ASSERT_TRUE(run_list());
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(flag_at(i), i == 2 ? 10 : i == 4 ? 11 : i == 5 ? 12 : 100 + i);
  EXPECT_EQ(g_kept.captions[0], 0x1000u);
  EXPECT_EQ(shown(6), 6) << "entries 5 and 6 not forced";
  vxm_set_unlock(1, 1);
  // The unlock works without the reorder; the entry is then found at index 4 by its flag and not
  // at a fixed place.
  ASSERT_TRUE(run_list());
  EXPECT_EQ(shown(4), 1) << "the arcade entry at the game's place";
  uint32_t seen = 0;
  g_kept.choice = [&] { seen = guest_read32(TITLE_MENU + 144); };
  ASSERT_TRUE(choose(6));
  // 100 + 6 means that the action passed through unrouted.
  EXPECT_EQ(seen, 106u);
  EXPECT_EQ(vxm_recomp_menu_active(), 0);
  ASSERT_TRUE(choose(7));
  // Entries 6 and 7 both reach the game's body, so the exit question never gets in between.
  EXPECT_EQ(g_kept.choice_runs, 2);
  EXPECT_EQ(vxm_confirm_is_open(), 0);
}

TEST_F(MainMenu, ListAndChoiceLogLines) {
  setenv("VXM_MENU_LOG", "1", 1);
  setenv("VXM_LIST_LOG", "1", 1);
  title_list();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_list());
  // Nothing has changed since the first run, so this one must add neither a list line nor a cursor
  // line.
  ASSERT_TRUE(run_list());
  // Moves the cursor word alone, which must give a new cursor line without listing the entries
  // again.
  guest_write32(TITLE_LIST + 84, 2);
  ASSERT_TRUE(run_list());
  ASSERT_TRUE(choose(1));
  const std::string log = testing::internal::GetCapturedStderr();
  unsetenv("VXM_MENU_LOG");
  unsetenv("VXM_LIST_LOG");
  // Flags are printed in hex, so 0x64 is 100. The fourth entry already reads 0B with bytes 04, so
  // the list is logged after the reorder.
  const size_t list = log.find("[MAINMENU] list 00C07600 n 8: [00000064 00 00 00 00] [00000065 01 01 01 01] "
                              "[0000000A 02 02 02 02] [0000000B 04 04 04 04]");
  EXPECT_NE(list, std::string::npos) << log;
  EXPECT_EQ(log.find("[MAINMENU] list", list + 1), std::string::npos) << "not again before the 301st run";
  EXPECT_NE(log.find("[MAINMENU] cursor 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[MAINMENU] cursor 2\n"), std::string::npos) << log;
  const size_t shown = log.find("[LIST] 00C07600 n 8 shown ");
  ASSERT_NE(shown, std::string::npos) << log;
  EXPECT_EQ(log.find("[LIST]", shown + 1), std::string::npos) << "only on a change";
  EXPECT_NE(log.find("[MAINMENU] chosen: entry 1 id 101\n"), std::string::npos) << log;
}

TEST_F(MainMenu, OtherListOfFiveSwapsTheWordWhileShown) {
  // An odd value that no list writes, so it can be recognised when it is put back.
  guest_write16(OTHER_WORD, 0x1234);
  guest_write32(OTHER_LIST, OTHER_ENTRIES);
  guest_write32(OTHER_LIST + 4, 5);
  // Byte 5 marks the five entries as shown.
  for (uint32_t i = 0; i < 5; ++i) guest_write8(OTHER_ENTRIES + 8 * i + 5, 1);
  ASSERT_TRUE(run_list(OTHER_LIST));
  EXPECT_EQ(guest_read16(OTHER_WORD), 38);
  // The second run finds 38 in the word and must not save that as the game's value, or the restore
  // below would fail.
  ASSERT_TRUE(run_list(OTHER_LIST));
  EXPECT_EQ(guest_read16(OTHER_WORD), 38);
  title_list();
  // Running a different list is the sign that the list of five is gone, and it brings the word
  // back.
  ASSERT_TRUE(run_list());
  EXPECT_EQ(guest_read16(OTHER_WORD), 0x1234);
}

TEST_F(MainMenu, MenuActionFromThreeCallsTheGamesFunction) {
  // The answer is wider than a byte on purpose: 0x1F2 must be cut to 0xF2 both in eax and in the
  // stored byte.
  testkit::fakes()[ACTION_CALL].body = [](const testkit::FakeCall&) { g_regs.eax = 0x1F2; };
  ASSERT_TRUE(call_sub(sub_0017CC80, {}, 0, {.eax = 3}, {.eax = 0xF2}));
  ASSERT_EQ(testkit::fakes()[ACTION_CALL].calls.size(), 1u);
  // The action arrives in eax but has to be handed to the game's function as a stack argument.
  EXPECT_EQ(testkit::fakes()[ACTION_CALL].calls[0].args[0], 3u);
  EXPECT_EQ(guest_read8(ACTION_BYTE), 0xF2);
  EXPECT_EQ(g_kept.action_runs, 0);
  // 2 is just below the limit, so it goes to the game's body and gives its 0x77.
  ASSERT_TRUE(call_sub(sub_0017CC80, {}, 0, {.eax = 2}, {.eax = 0x77}));
  EXPECT_EQ(g_kept.action_runs, 1);
}

}  // namespace
