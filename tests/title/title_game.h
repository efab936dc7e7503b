// The test title's game part: a scenario that runs with the game layers in
// the program (the frame tick behind the present hook, the replaced area
// picture routine), and the three game routines that routine calls. Its
// code and data sections are part of the title's executable in every build;
// the functions are linked only by the game program (object library
// title_game).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/kit/xbe_writer.h"

enum : uint32_t {
  TITLE_GAME_CODE_LO = 0x001DB000,  // the scenario; spans the area routine 0x001DB1C0
  TITLE_GAME_SCENARIO = 0x001DB000,
  TITLE_GAME_QUICK_FRAMES = 0x001DB400,  // the quick-menu frame loop
  TITLE_GAME_CODE_HI = 0x001DC000,
  TITLE_GAME_DATA = 0x001DC000,
  TITLE_GAME_OA = TITLE_GAME_DATA + 0x000,  // OBJECT_ATTRIBUTES of the flag file
  TITLE_GAME_NAME = TITLE_GAME_DATA + 0x010,
  TITLE_GAME_NAME_TEXT = TITLE_GAME_DATA + 0x020,
  TITLE_GAME_LINE = TITLE_GAME_DATA + 0x100,  // counted string and its text
  TITLE_GAME_TEXTS = TITLE_GAME_DATA + 0x200,  // 0x40 bytes each
  TITLE_GAME_POKED = TITLE_GAME_DATA + 0x800,  // a byte the title writes before each present
  TITLE_GAME_AREA = TITLE_GAME_DATA + 0x900,   // an area record
  TITLE_GAME_RUNS = TITLE_GAME_DATA + 0xA00,   // runs of the three picture routines
  // The quick-menu frame: its flag file, state (0 not looked, 1 in play, 2
  // no flag), the kept body's runs and a 64-bit relative wait of 10 ms.
  TITLE_GAME_QUICK_OA = TITLE_GAME_DATA + 0xB00,
  TITLE_GAME_QUICK_NAME = TITLE_GAME_DATA + 0xB10,
  TITLE_GAME_QUICK_NAME_TEXT = TITLE_GAME_DATA + 0xB20,
  TITLE_GAME_QUICK_STATE = TITLE_GAME_DATA + 0xB40,
  TITLE_GAME_QUICK_KEPT = TITLE_GAME_DATA + 0xB44,
  TITLE_GAME_QUICK_WAIT = TITLE_GAME_DATA + 0xB48,
  TITLE_GAME_DATA_END = 0x001DD000,
  // The game's picture routines the area routine calls.
  TITLE_GAME_FN_LO = 0x00317000,
  TITLE_GAME_FN_HI = 0x0031F000,
  // The game's aspect constants, 4:3 in the executable; the widescreen logic
  // writes them.
  TITLE_GAME_ASPECT_LO = 0x00414000,
  TITLE_GAME_ASPECT_MAIN = 0x00414AF4,
  TITLE_GAME_ASPECT_SECOND = 0x00414AF8,
  TITLE_GAME_ASPECT_HI = 0x00415000,
};

enum : uint32_t {
  TG_T_BEFORE,
  TG_T_X,
  TG_T_Y,
  TG_T_Z,
  TG_T_COPY,
  TG_T_POKED,
  TG_T_GAMMA,
  TG_T_PICTURES,
  TG_T_AREA,
  TG_T_STACK,
  TG_T_HOOKS,
  TG_T_ASPECT_MAIN,
  TG_T_ASPECT_SECOND,
  TG_T_DONE,
  TG_T_QUICK,
  TG_T_COUNT
};
inline constexpr const char* kTitleGameTexts[TG_T_COUNT] = {
    "game: position before the present x ",
    "game: position x ",
    "game: position y ",
    "game: position z ",
    "game: copy x ",
    "game: poked byte after the present ",
    "game: gamma ramp calls ",
    "game: picture routines run ",
    "game: area routine returned ",
    "game: stack moved by ",
    "game: hook entries missing ",
    "game: aspect constant ",
    "game: second aspect constant ",
    "game: scenario done ",
    "game: quick menu in play, items ",
};
inline constexpr char kTitleGameFlag[] = "D:\\game-scenario";
inline constexpr char kTitleQuickFlag[] = "D:\\quick-menu";

extern "C" {
// The scenario, called by xbe_entry_point where it is linked; weak, so the
// title's other users need no game layers. Runs only with "D:\game-scenario"
// in the game folder.
void sub_001DB000(void) __attribute__((weak));
void sub_00317C50(void) __attribute__((weak));
void sub_0031E630(void) __attribute__((weak));
void sub_0031E790(void) __attribute__((weak));
// The game layers' area picture routine.
void sub_001DB1C0(void) __attribute__((weak));
// With "D:\quick-menu" in the game folder, frames of play for the quick
// menu until the program ends: the game's state in play (an inventory, the
// item table, the layout marks), then per frame a present and the game's
// per-frame pause-menu check (the quick menu's game side), 10 ms apart.
// Returns at once without the flag. Called by the lingering title.
void sub_001DB400(void) __attribute__((weak));
// The game's routines the quick menu calls: its pause-menu permission
// (allowed) and its menu sound (silent).
void sub_00166BD0(void) __attribute__((weak));
void sub_001E3400(void) __attribute__((weak));
// The game layers' replacement of the per-frame check.
void sub_00166960(void) __attribute__((weak));
}

// The title's code and data sections of its game part.
std::vector<testkit::XbeSectionSpec> title_game_sections();
