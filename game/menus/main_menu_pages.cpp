// The port's settings pages inside the game's options menu: what each row
// changes and shows, its help line, the Unlocks list on the cheats page and
// the cheats question, as the steps the game's options code takes at its
// changed points, and its help-text function written whole.
#include <cstdint>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// The menu engine's first level record and the words around it.
constexpr uint32_t LEVEL = 0x00DA41D0;
// Fields of the level record at +1, +2, +17 and +24. The functions that take a level argument read
// the row and state at the same offsets.
constexpr uint32_t LEVEL_ROW = 0x00DA41D1, LEVEL_ROW_COPY = 0x00DA41D2, LEVEL_COUNTDOWN = 0x00DA41E1,
                   LEVEL_STATE = 0x00DA41E8;
constexpr uint32_t ROW_WORD = 0x008DE468, DEPTH_WORD = 0x008DE430, INDEX_WORD = 0x008DE4CC;
constexpr uint32_t PAGE_CHANGE = 0x00DA4808, PAGE_CHANGE_ASKED = 129;
constexpr uint32_t OPTION_FLAG = 0x00D21748, GAME_VALUE_INDEX = 0x00DA42EF;
constexpr uint32_t PAGE_BYTES = 24, CHEATS_PAGE = 14, CONTROLS_PAGE = 15;
constexpr uint16_t CONTROLS_HELP = 0x1B4;
constexpr uint32_t ON = 0x20016, OFF = 0x20017, YES = 0x20162, NO = 0x20163;
// Action codes of a row: 255 steps a value through the tables below, 16 opens the Unlocks list.
constexpr uint8_t ACTION_VALUE = 255, ACTION_UNLOCKS = 16;

// Help text numbers indexed by row code. HELP and ROWS share that index, so a new code needs its
// entry at the same place in both.
constexpr uint16_t HELP[VXM_ROW_CODES] = {
    0x46,  0x47,  0x120, 0x3A,  0x3B,  0x121, 0x122, 0x123, 0x124, 0x125, 0x126, 0x12B, 0x12E,
    0x169, 0x164, 0x165, 0x19D, 0x1A3, 0x1A4, 0x1A5, 0x1A8, 0x1AA, 0x1AC, 0x1AE, 0x1B6, 0x1B8,
    0x1C1, 0x1BC, 0x1BD, 0x1CA, 0x1CC, 0x1D0, 0x1D8, 0x1D9, 0x1DA, 0x1DB, 0x1DD, 0x1DF, 0x1E9,
    0x1EE, 0x1F0, 0x1F2, 0x1F4, 0x1F6, 0x1F8, 0x1FA, 0x1FD, 0x201, 0x205, 0x207, 0x209, 0x216};

// How a row's value steps and reads.
enum Kind : uint8_t {
  NONE, TOGGLE_ON, TOGGLE_YES, SCALE, ANISOTROPY, SHADOW, MOD3, VSYNC, WINDOW, MOD5, MSAA, GLOW, QUICK_SCALE,
  POSITIONAL, MOD4, HUD_STYLE, HUD_ASPECT
};
// The port setting behind a row, or -1 for a row without one, and how its value steps and reads.
struct Row {
  int8_t setting;
  Kind kind;
};
// Row codes and setting numbers are separate numberings: code 31 holds setting 25, while setting
// 31 belongs to code 38.
constexpr Row ROWS[VXM_ROW_CODES] = {
    {-1, NONE},        {-1, NONE},       {-1, NONE},        {-1, NONE},        {-1, NONE},
    {0, SCALE},        {1, ANISOTROPY},  {2, SHADOW},       {3, MOD3},         {4, VSYNC},
    {5, TOGGLE_ON},    {6, WINDOW},      {7, MOD5},         {-1, NONE},        {8, TOGGLE_YES},
    {9, TOGGLE_YES},   {10, MSAA},       {11, TOGGLE_ON},   {12, TOGGLE_ON},   {13, TOGGLE_ON},
    {14, TOGGLE_YES},  {15, TOGGLE_ON},  {16, TOGGLE_YES},  {-1, NONE},        {18, GLOW},
    {19, TOGGLE_ON},   {20, QUICK_SCALE}, {21, TOGGLE_ON},  {22, TOGGLE_ON},   {23, POSITIONAL},
    {24, TOGGLE_ON},   {25, MOD3},       {26, TOGGLE_YES},  {27, TOGGLE_YES},  {28, TOGGLE_YES},
    {-1, NONE},        {29, TOGGLE_ON},  {30, TOGGLE_ON},   {31, MOD3},        {32, MOD3},
    {33, TOGGLE_ON},   {34, TOGGLE_ON},  {36, TOGGLE_ON},   {37, TOGGLE_ON},   {38, TOGGLE_ON},
    {39, TOGGLE_ON},   {41, HUD_STYLE},  {42, HUD_ASPECT},  {43, TOGGLE_ON},   {44, TOGGLE_ON},
    {45, MOD4},        {47, TOGGLE_ON}};

constexpr int32_t ANISOTROPY_VALUES[5] = {0, 2, 4, 8, 16};
constexpr int32_t SHADOW_VALUES[5] = {1, 2, 4, 8, 10};
constexpr int32_t MSAA_VALUES[4] = {1, 2, 4, 8};

// The cheats question passes through here: question is set while it is open, leave after a refusal
// until the idle step takes it up. controls_in_options is -1 until its switch has been read.
struct State {
  uint8_t question = 0;
  int32_t leave = 0;
  int8_t controls_in_options = -1;
};
State s;

// Wraps into 0 to n - 1 for negative v too, where % alone would give a negative result: wrap(-1,
// 5) is 4.
int32_t wrap(int32_t v, int32_t n) { return ((v % n) + n) % n; }

// Place of a value in ANISOTROPY_VALUES. One that is not in the list, such as 3, counts as the
// last place, so a step up from it wraps to 0.
int32_t anisotropy_position(int32_t v) {
  static constexpr int32_t P[9] = {0, 4, 1, 4, 2, 4, 4, 4, 3};
  return v >= 0 && v <= 8 ? P[v] : 4;
}

// 1, 2, 4 and 8 are powers of two at places 0 to 3; 10 and anything unlisted take place 4.
int32_t shadow_position(int32_t v) {
  for (int32_t p = 0; p <= 4; ++p)
    if (v == 1 << p) return p;
  return 4;
}

int32_t msaa_position(int32_t v) {
  switch (v) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
  }
}

template <typename F>
int32_t shell(F f) {
  return ptab::shell_call([&f](const vxm_shell& sh) { return f(sh); });
}

// The value packs an aspect group and a size as aspect * 8 + size, and a step stays within the
// group. With 3 sizes, 9 steps up to 10 and 10 wraps to 8. A group with no sizes leaves the value
// alone.
int32_t window_step(int32_t v, int32_t d) {
  const int32_t aspect = v / 8, count = shell([aspect](const vxm_shell& sh) { return sh.size_count(aspect); });
  if (count <= 0) return v;
  return aspect * 8 + wrap(v % 8 + d, count);
}

// A text id within [first, first + n), else none: a stored value out of its
// range shows nothing rather than a text the game does not have.
uint32_t ranged(uint32_t first, int32_t v, int32_t n) { return v >= 0 && v < n ? first + uint32_t(v) : 0; }

bool settings_page(uint32_t page) { return page >= 10 && page <= 15; }

uint8_t page() { return guest_read8(LEVEL); }

bool cheats_page_in_settings() { return vxm_recomp_menu_active() && page() == CHEATS_PAGE; }

// The row is held in three places: row input reads the level record and the help text reads
// ROW_WORD, so they have to change together.
void set_row(uint8_t row) {
  guest_write8(LEVEL_ROW_COPY, row);
  guest_write8(LEVEL_ROW, row);
  guest_write16(ROW_WORD, row);
}

// The Unlocks list shares page 14 with the cheats rows, so the flag decides whose codes are used.
// A row past the end of the list gives 0, no help.
uint16_t settings_help(uint32_t p, uint32_t r) {
  uint32_t n = 0;
  const uint8_t* codes =
      vxm_row_codes(p == CHEATS_PAGE && vxm_recomp_unlocks_shown ? int32_t(VXM_UNLOCKS_LIST) : int32_t(p), &n);
  return r < n ? vxm_row_help(codes[r]) : 0;
}

// Help for menus outside the settings pages, picked by depth c, index i and row r; 0 means no
// text. With the settings menu active, depth 0 has its own numbers, 0x166 to 0x168 for the first
// three entries.
uint16_t depth_help(uint32_t c, uint32_t i, uint32_t r) {
  static constexpr uint16_t TOP[6] = {72, 50, 51, 52, 53, 54};
  static constexpr uint16_t GENERAL[7] = {73, 55, 56, 57, 74, 58, 59};
  static constexpr uint16_t GENERAL_REWORKED[7] = {73, 55, 56, 57, 58, 59, 59};
  static constexpr uint16_t PAGE_1[6] = {60, 61, 62, 63, 58, 59};
  static constexpr uint16_t PAGE_2[6] = {64, 67, 68, 69, 58, 59};
  const bool settings = vxm_recomp_menu_active() != 0;
  if (c == 0) {
    if (settings) {
      if (i <= 2) return uint16_t(0x166 + i);
      if (i == 3) return 0x1B9;
      if (i == 4) return 0x1A6;
      if (i == 5) return CONTROLS_HELP;
      return 54;
    }
    return i <= 5 ? TOP[i] : 0;
  }
  if (c == 1) {
    if (i == 0 && r <= 6) return vxm_general_no_flag() ? GENERAL_REWORKED[r] : GENERAL[r];
    if (i == 1 && r < 6) return PAGE_1[r];
    if (i == 2 && r < 6) return PAGE_2[r];
    if (i == 3) return vxm_row_help(vxm_row_code(int32_t(r)));
    return 0;
  }
  if (c == 2 && i == 2) return r < 10 ? 65 : 58;
  return 0;
}

// Each path ticks the controls panel once, with on or off, before the number is settled, so the
// panel also hears when its page has been left.
uint16_t help_number() {
  vxm_menu_install();
  const uint32_t c = guest_read16(DEPTH_WORD), i = guest_read16(INDEX_WORD), r = guest_read16(ROW_WORD);
  if (vxm_recomp_menu_active()) {
    const uint32_t p = page();
    vxm_controls_panel_tick(p == CONTROLS_PAGE);
    if (p == CONTROLS_PAGE) return CONTROLS_HELP;
    if (settings_page(p)) return settings_help(p, r);
  } else if (c == 2 && i == 2) {
    if (s.controls_in_options < 0) s.controls_in_options = vxm_env_set("VXM_CONTROLS_IN_OPTIONS");
    vxm_controls_panel_tick(s.controls_in_options);
    if (s.controls_in_options) return CONTROLS_HELP;
  } else {
    vxm_controls_panel_tick(0);
  }
  return depth_help(c, i, r);
}

}  // namespace

// Finds the list on screen and the row's code in it, -1 past its end. Outside the settings pages,
// bit 0 of OPTION_FLAG chooses between lists 4 and 6. Stepping, value text and help all start from
// this code.
int32_t vxm_row_code(int32_t row) {
  const uint32_t p = page();
  int32_t list;
  if (p == CHEATS_PAGE && vxm_recomp_unlocks_shown) list = VXM_UNLOCKS_LIST;
  else if (settings_page(p)) list = int32_t(p);
  else list = guest_read8(OPTION_FLAG) & 1 ? 4 : 6;
  uint32_t n = 0;
  const uint8_t* codes = vxm_row_codes(list, &n);
  return row >= 0 && uint32_t(row) < n ? codes[row] : -1;
}

int32_t vxm_row_setting(int32_t code) { return code >= 0 && code < VXM_ROW_CODES ? ROWS[code].setting : -1; }

int32_t vxm_row_next_value(int32_t code, int32_t v, int32_t d) {
  if (code < 0 || code >= VXM_ROW_CODES) return v;
  switch (ROWS[code].kind) {
    case NONE: return v;
    case TOGGLE_ON: case TOGGLE_YES: case HUD_STYLE: case HUD_ASPECT: return !v;
    // Scale runs from 1 to 10, so it is shifted to 0 to 9 for the wrap: 10 stepped up gives 1, and
    // 1 stepped down gives 10.
    case SCALE: return wrap(v + d - 1, 10) + 1;
    case ANISOTROPY: return ANISOTROPY_VALUES[wrap(anisotropy_position(v) + d, 5)];
    case SHADOW: return SHADOW_VALUES[wrap(shadow_position(v) + d, 5)];
    case MSAA: return MSAA_VALUES[wrap(msaa_position(v) + d, 4)];
    // Stepping down adds n - 1, which is the same as -1 once wrapped: 0 stepped down gives 2.
    case MOD3: return wrap(v + (d < 0 ? 2 : 1), 3);
    case MOD4: return wrap(v + (d < 0 ? 3 : 1), 4);
    case MOD5: return wrap(v + (d < 0 ? 4 : 1), 5);
    case WINDOW: return window_step(v, d);
    case VSYNC: return shell([v, d](const vxm_shell& sh) { return sh.vsync_step(v, d); });
    case GLOW: return shell([v](const vxm_shell& sh) { return sh.glow_step(v); });
    case QUICK_SCALE: return shell([v, d](const vxm_shell& sh) { return sh.quick_scale_step(v, d); });
    case POSITIONAL: return shell([v, d](const vxm_shell& sh) { return sh.positional_step(v, d); });
  }
  return v;
}

uint32_t vxm_row_value_text(int32_t code, int32_t v) {
  if (code < 0 || code >= VXM_ROW_CODES) return 0;
  switch (ROWS[code].kind) {
    case NONE: return 0;
    case TOGGLE_ON: return v ? ON : OFF;
    case TOGGLE_YES: return v ? YES : NO;
    case HUD_STYLE: return v ? 0x201FF : 0x20119;
    case HUD_ASPECT: return v ? 0x20203 : 0x20202;
    case SCALE: return v >= 1 && v <= 10 ? 0x2017F + uint32_t(v) : 0;
    // Thresholds instead of exact matches give a text to values between the listed ones too: 6
    // reads like 4.
    case ANISOTROPY: return v > 15 ? 0x20194 : v > 7 ? 0x20193 : v > 3 ? 0x20192 : v > 1 ? 0x20191 : 0x20190;
    case SHADOW: return v > 9 ? 0x2019E : v > 7 ? 0x2011D : v > 3 ? 0x2011C : v > 1 ? 0x2011B : 0x2011A;
    case MSAA: return v > 7 ? 0x2019B : v > 3 ? 0x2019A : v > 1 ? 0x20199 : 0x20198;
    case MOD3:
      // Rows that step alike through three values still have their own texts, so the code picks
      // the range; code 8 has ids that are not in a row.
      switch (code) {
        case 8: return v == 2 ? 0x2012C : v == 0 ? 0x2011F : 0x2011E;
        case 31: return ranged(0x201D1, v, 3);
        case 38: return ranged(0x201EA, v, 3);
        default: return ranged(0x20212, v, 3);
      }
    case VSYNC: return v == 1 ? 0x20128 : v == 2 ? 0x20127 : v == 3 ? 0x20129 : OFF;
    // The text ids lie in two blocks: values 0 to 31 start at 0x20140, and 32 to 39 go on at
    // 0x201E0.
    case WINDOW: return v >= 0 && v < 32 ? 0x20140 + uint32_t(v) : ranged(0x201C0 + 32, v - 32, 8);
    case MOD5: return ranged(0x20170, v, 5);
    case GLOW: return ranged(0x2020E, v, 4);
    // Texts run downwards from 150 in steps of 25: 150 gives 0x201C2, 100 gives 0x201C4 and 25
    // gives 0x201C7. Zero has its own text after those.
    case QUICK_SCALE: return v == 0 ? 0x201C8 : v > 0 && v <= 150 ? 0x201C2 + uint32_t(150 - v) / 25 : 0;
    case POSITIONAL: return v == 3 ? 0x201FB : v == 2 ? 0x201CE : v == 1 ? 0x201CD : OFF;
    case MOD4: return ranged(0x2020A, v, 4);
  }
  return 0;
}

uint16_t vxm_row_help(int32_t code) { return code >= 0 && code < VXM_ROW_CODES ? HELP[code] : 0; }

// Swaps the entry list in page 14's record between the cheats rows and the Unlocks list, with the
// shown flag kept in step because the row codes and labels follow it. A negative row leaves the
// cursor where it is.
void vxm_unlocks_show(int32_t unlocks, int32_t row) {
  vxm_recomp_unlocks_shown = unlocks != 0;
  if (vxm_recomp_pages) {
    const uint32_t record = vxm_recomp_pages + PAGE_BYTES * CHEATS_PAGE;
    guest_write32(record + 12, unlocks ? vxm_recomp_lists.unlocks_entries : vxm_recomp_lists.page14_entries);
    guest_write8(record + 2, 7);
  }
  if (row >= 0) set_row(uint8_t(row));
}

// Opens the question on the cheats page when the countdown reaches 1 and cheats are still locked.
// Opening is the last condition, so it is not tried unless the others hold. A pending leave blocks
// it, or a refusal would bring the question straight back.
void vxm_options_cheats_step(void) {
  if (vxm_recomp_menu_active() && page() == CHEATS_PAGE && (guest_read32(LEVEL_STATE) & 2) &&
      guest_read8(LEVEL_COUNTDOWN) == 1 && !s.question && !s.leave && !ptab::cheats_unlocked() &&
      vxm_cheats_ask_open())
    s.question = 1;
  if (!s.question) return;
  const int32_t answer = vxm_cheats_ask_tick();
  // A negative answer means the question is still open. Zero asks to leave the page, which
  // vxm_options_idle_step carries out; other answers just close the question.
  if (answer < 0) return;
  s.question = 0;
  s.leave = answer == 0;
}

int32_t vxm_options_idle_step(uint32_t level) {
  const uint32_t state = guest_read32(level + 24);
  // Bits 0 to 30 of the state word must be clear, so the leave waits until the level is idle; bit
  // 31 is ignored.
  if ((state & 0x7FFFFFFFu) != 0 || !s.leave) return 0;
  s.leave = 0;
  // The request is used up either way, but the page change is asked only if the cheats page is
  // still showing. The byte at +6 of the page's record goes into the level before the change is
  // asked.
  if (cheats_page_in_settings()) {
    const uint32_t record = guest_read32(level + 40);
    guest_write32(level + 28, guest_read8(record + 6));
    guest_write32(PAGE_CHANGE, PAGE_CHANGE_ASKED);
  }
  return 1;
}

int32_t vxm_options_row_input(uint32_t level) {
  const uint8_t p = guest_read8(level), row = guest_read8(level + 1), action = guest_read8(level + 12);
  const bool back = guest_read8(level + 13) != 0;
  const bool settings = vxm_recomp_menu_active() != 0;
  if (back) {
    // Back inside the Unlocks list returns to row 7 of the cheats page instead of leaving the
    // page; any other back is the game's to handle.
    if (!(settings && p == CHEATS_PAGE && vxm_recomp_unlocks_shown)) return VXM_OPTIONS_GAME;
    vxm_menu_sound(3);
    vxm_unlocks_show(0, 7);
    return VXM_OPTIONS_DONE;
  }
  if (action == ACTION_UNLOCKS && settings && p == CHEATS_PAGE) {
    vxm_menu_sound(5);
    vxm_unlocks_show(1, 0);
    return VXM_OPTIONS_DONE;
  }
  if (action != ACTION_VALUE) return VXM_OPTIONS_GAME;
  vxm_menu_install();
  if (p != 4 && p != 6 && !settings_page(p)) return VXM_OPTIONS_DONE;
  const int32_t code = vxm_row_code(row);
  // This row holds the game's own value, not a port setting, so the game changes it;
  // vxm_options_value reads it from the game as well.
  if (p == 4 && row == 1 && code == 1) return VXM_OPTIONS_GAME_ROW;
  const int32_t n = vxm_row_setting(code);
  const int8_t input = int8_t(guest_read8(level + 16));
  if (n < 0 || input == 0) return VXM_OPTIONS_DONE;
  const int32_t v = ptab::setting(n);
  // Only the sign of the input counts, so a stronger push still moves the value by one step.
  const int32_t next = vxm_row_next_value(code, v, input < 0 ? -1 : 1);
  shell([n, next](const vxm_shell& sh) {
    sh.pc_set_setting(n, next);
    return 0;
  });
  vxm_menu_sound(1);
  return VXM_OPTIONS_DONE;
}

uint32_t vxm_options_closing_arg(void) {
  const uint32_t p = page();
  // Pages 10 to 15 become 0 to 5; other pages pass 3.
  return settings_page(p) ? p - 10 : 3;
}

uint32_t vxm_options_row_states(uint32_t selected) {
  vxm_menu_install();
  if (!vxm_row_states) return 0;
  // Sixteen state bytes, 2 for a plain row and 3 for the selected one. The mask keeps the index
  // inside the array, so a selected row of 17 marks entry 1.
  for (uint32_t k = 0; k < 16; ++k) guest_write8(vxm_row_states + k, 2);
  guest_write8(vxm_row_states + (selected & 15), 3);
  return vxm_row_states;
}

// Gives the labels and the row count of the list on screen. The choice has to match vxm_row_code,
// or labels and values would come from different lists.
uint32_t vxm_options_rows(uint32_t* labels) {
  vxm_menu_install();
  const uint32_t p = page();
  uint32_t n = 0;
  if (p == CHEATS_PAGE && vxm_recomp_menu_active() && vxm_recomp_unlocks_shown) {
    *labels = vxm_recomp_lists.unlocks_labels;
    vxm_row_codes(VXM_UNLOCKS_LIST, &n);
  } else if (settings_page(p)) {
    *labels = vxm_recomp_lists.labels[p - 10];
    vxm_row_codes(int32_t(p), &n);
  } else if (guest_read8(OPTION_FLAG) & 1) {
    *labels = vxm_recomp_lists.option4_labels;
    n = 4;
  } else {
    *labels = vxm_recomp_lists.option2_labels;
    n = 2;
  }
  return n;
}

uint32_t vxm_options_value(int32_t row, uint32_t draw) {
  const int32_t code = vxm_row_code(row);
  // Code 1 has no port setting; its text comes from the words at +120 of the game's draw data,
  // picked by the game's own value index.
  if (code == 1) return guest_read32(draw + 120 + 4 * guest_read8(GAME_VALUE_INDEX));
  const int32_t n = vxm_row_setting(code);
  return n < 0 ? 0 : vxm_row_value_text(code, ptab::setting(n));
}

uint32_t vxm_options_row_step(uint32_t game_step) {
  uint32_t labels = 0;
  // More than 7 rows are drawn 8 closer together. The cheats page gets the short step whatever its
  // count, so its two lists keep the same spacing.
  const bool shorter = vxm_options_rows(&labels) > 7 || cheats_page_in_settings();
  return shorter ? game_step - 8 : game_step;
}

extern "C" void sub_00220870(void) {
  RECOMP_ENTRY(0x00220870);
  // The caller passes the output address in ecx; the number is stored there as a halfword and also
  // returned in eax.
  const uint32_t out = g_regs.ecx;
  const uint16_t n = help_number();
  guest_write16(out, n);
  g_regs.eax = n;
  RECOMP_RET(0);
}

void vxm_main_menu_pages_reset_for_tests(void) { s = State{}; }
