// Names of inputs, the prompt family and picture names, and the game's own
// button assignment read from guest memory.
#include <SDL2/SDL_keyboard.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_private.h"
#include "app/bind_private.h"
#include "devices/usb/usb.h"
#include "runtime/recomp.h"

namespace {

// Gives input codes their long and short names, chooses the family of prompts to show and finds
// out which pad button or chord triggers a game function. The family comes from VXM_PAD_PROMPTS if
// set, else from the stored prompt setting, else from the device in use; pad names, picture sets
// and chord texts all ask the same functions and so agree. For game functions, bind_assignment
// supplies ten codes, eight for single buttons and two for chords, which the lookups search. The
// name tables share one button order, 0 to 15, and must keep it.
const char* const kPsNames[16] = {"Cross",    "Circle",     "Square",     "Triangle",   "L1", "R1",
                                  "L2",       "R2",         "Start",      "Select",     "L3", "R3",
                                  "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"};
// Indexed by the Xbox button: the Nintendo pad's button at the same place.
const char* const kNintendoNames[16] = {
    "B", "A", "Y",       "X",       "L",        "R",          "ZL",         "ZR",
    "+", "-", "L Stick", "R Stick", "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"};

// Entries 0 to 15 follow the button order of the name tables; 16 and 17 are the sticks themselves,
// reached only through vxm_pad_picture_p.
const char* const kPsPictures[18] = {"PS3_Cross",
                                     "PS3_Circle",
                                     "PS3_Square",
                                     "PS3_Triangle",
                                     "PS3_L1",
                                     "PS3_R1",
                                     "PS3_L2",
                                     "PS3_R2",
                                     "PS3_Start",
                                     "PS3_Select",
                                     "PS3_Left_Stick_Click",
                                     "PS3_Right_Stick_Click",
                                     "PS3_Dpad_Up",
                                     "PS3_Dpad_Down",
                                     "PS3_Dpad_Left",
                                     "PS3_Dpad_Right",
                                     "PS3_Left_Stick",
                                     "PS3_Right_Stick"};
// Ordered by place on the pad like kNintendoNames, so index 0 is B and index 2 is Y.
const char* const kSwitchPictures[18] = {"Switch_B",
                                         "Switch_A",
                                         "Switch_Y",
                                         "Switch_X",
                                         "Switch_LB",
                                         "Switch_RB",
                                         "Switch_LT",
                                         "Switch_RT",
                                         "Switch_Plus",
                                         "Switch_Minus",
                                         "Switch_Left_Stick_Click",
                                         "Switch_Right_Stick_Click",
                                         "Switch_Dpad_Up",
                                         "Switch_Dpad_Down",
                                         "Switch_Dpad_Left",
                                         "Switch_Dpad_Right",
                                         "Switch_Left_Stick",
                                         "Switch_Right_Stick"};
const char* const kXboxPictures[18] = {"360_A",
                                       "360_B",
                                       "360_X",
                                       "360_Y",
                                       "360_LB",
                                       "360_RB",
                                       "360_LT",
                                       "360_RT",
                                       "360_Start",
                                       "360_Back",
                                       "360_Left_Stick_Click",
                                       "360_Right_Stick_Click",
                                       "360_Dpad_Up",
                                       "360_Dpad_Down",
                                       "360_Dpad_Left",
                                       "360_Dpad_Right",
                                       "360_Left_Stick",
                                       "360_Right_Stick"};

// The game's codes as it ships: A 3, B 4, X 5, Y 6, LB 9, RB 10, LT 7, RT 8,
// then the chords X + A and Y + B.
constexpr int32_t kDefaultAssignment[10] = {3, 4, 5, 6, 9, 10, 7, 8, 2, 1};
constexpr uint32_t kAssignmentVa = 0xDB9420;

enum Forced { FORCED_NONE, FORCED_XBOX, FORCED_PS, FORCED_NINTENDO };

Forced forced_prompts() {
  // The environment is read at the first call and the answer kept, so later changes to the
  // variable do nothing. Any value other than "ps" or "nintendo", even an empty one, forces the
  // Xbox family.
  static const Forced forced = [] {
    const char* v = getenv("VXM_PAD_PROMPTS");
    if (!v) return FORCED_NONE;
    if (app_iequal(v, "ps")) return FORCED_PS;
    if (app_iequal(v, "nintendo")) return FORCED_NINTENDO;
    return FORCED_XBOX;
  }();
  return forced;
}

// b must be 0 to 15, as the tables are read without a check; vxm_bind_input_name tests the code
// with bind_is_pair or bind_is_pad first.
const char* pad_name(int32_t b) {
  if (vxm_pad_prompts_ps()) return kPsNames[b];
  if (vxm_pad_prompts_nintendo()) return kNintendoNames[b];
  return bind_xbox_name(b);
}

const char* short_fixed(uint32_t code) {
  switch (code) {
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER: return "ENT";
    case SDL_SCANCODE_ESCAPE: return "ESC";
    case SDL_SCANCODE_BACKSPACE: return "BS";
    case SDL_SCANCODE_TAB: return "TAB";
    case SDL_SCANCODE_SPACE: return "SPC";
    case SDL_SCANCODE_CAPSLOCK: return "CAP";
    // The key-cap font draws the arrows at character codes 1 to 4.
    case SDL_SCANCODE_UP: return "\x01";
    case SDL_SCANCODE_DOWN: return "\x02";
    case SDL_SCANCODE_LEFT: return "\x03";
    case SDL_SCANCODE_RIGHT: return "\x04";
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL: return "CTL";
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT: return "^";
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT: return "ALT";
    // SDL numbers keypad 0 after keypad 9, so the arithmetic for 1 to 9 in vxm_bind_input_short
    // would turn it into "N10".
    case SDL_SCANCODE_KP_0: return "N0";
    default: return nullptr;
  }
}

}  // namespace

void vxm_bind_input_name(uint32_t code, char* buffer, size_t size) {
  if (size == 0) return;
  if (code == 0) {
    snprintf(buffer, size, "-");
  } else if (bind_is_pair(code)) {
    // A pair code also lies above VXM_INPUT_PAD, so it has to be recognised before the plain pad
    // test. bind_make_pair puts the lower button first: buttons 2 and 0, in either order, read
    // "Cross + Square" in the PlayStation family.
    snprintf(buffer, size, "%s + %s", pad_name(bind_pair_first(code)),
             pad_name(bind_pair_second(code)));
  } else if (code >= VXM_INPUT_PAD) {
    snprintf(buffer, size, "%s", bind_is_pad(code) ? pad_name(code - VXM_INPUT_PAD) : "?");
  } else if (code >= VXM_INPUT_MOUSE) {
    static const char* const kMouse[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4",
                                         "Mouse 5"};
    // Codes count from VXM_INPUT_MOUSE + 1, the left button. VXM_INPUT_MOUSE itself wraps to a
    // huge unsigned number, fails the test below and gives "Mouse ?".
    uint32_t i = code - VXM_INPUT_MOUSE - 1;
    snprintf(buffer, size, "%s", i < 5 ? kMouse[i] : "Mouse ?");
  } else {
    const char* name =
        code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    // SDL answers with an empty string, not null, for a key without a name, so the first character
    // can be read at once.
    snprintf(buffer, size, "%s", name[0] ? name : "?");
  }
}

void vxm_bind_input_short(uint32_t code, char* buffer, size_t size) {
  if (size == 0) return;
  buffer[0] = '\0';
  // No key, or a code beyond the scancodes, leaves the empty text set above.
  if (code == 0 || code >= SDL_NUM_SCANCODES) return;
  if (const char* fixed = short_fixed(code)) {
    snprintf(buffer, size, "%s", fixed);
    return;
  }
  if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9) {
    snprintf(buffer, size, "N%u", code - SDL_SCANCODE_KP_1 + 1);
    return;
  }
  if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) {
    snprintf(buffer, size, "F%u", code - SDL_SCANCODE_F1 + 1);
    return;
  }
  const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
  char caps[4] = {};
  size_t n = 0;
  // Without a short form of its own, a key gets the first three characters of its SDL name, in
  // capitals and without spaces: "Page Up" becomes "PAG" and "AC Back" becomes "ACB". A name of
  // one character is taken as it is. caps has a fourth byte that stays NUL.
  bool single = name[0] && !name[1];
  for (const char* p = name; *p && n < 3; p++) {
    if (*p == ' ' && !single) continue;
    caps[n++] = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (single) break;
  }
  snprintf(buffer, size, "%s", caps);
}

int32_t vxm_pad_prompts_ps(void) {
  Forced f = forced_prompts();
  if (f != FORCED_NONE) return f == FORCED_PS;
  int32_t p = vxm_bind_prompts();
  // In the stored setting 2, 3 and 4 pick PlayStation, Nintendo and keys, and 0 follows the
  // device. With 1 none of the three tests holds, so vxm_pad_set ends at 0, the Xbox set.
  return p == 2 || (p == 0 && xbox_InputPadPlayStation());
}

int32_t vxm_pad_prompts_nintendo(void) {
  Forced f = forced_prompts();
  if (f != FORCED_NONE) return f == FORCED_NINTENDO;
  int32_t p = vxm_bind_prompts();
  return p == 3 || (p == 0 && xbox_InputPadNintendo());
}

int32_t vxm_prompts_keys(void) {
  // Forcing a pad family also rules out key prompts, even while the keyboard is the active device.
  if (forced_prompts() != FORCED_NONE) return 0;
  int32_t p = vxm_bind_prompts();
  return p == 4 || (p == 0 && xbox_InputKeyboardActive());
}

int32_t vxm_bind_nintendo_position(void) { return 1; }

// The numbers are the set numbers vxm_pad_picture_p takes: 0 Xbox, 1 PlayStation, 2 Nintendo.
int32_t vxm_pad_set_pad(void) {
  if (vxm_pad_prompts_ps()) return 1;
  if (vxm_pad_prompts_nintendo()) return 2;
  return 0;
}

// -1 stands for key prompts; both picture functions answer it with null.
int32_t vxm_pad_set(void) { return vxm_prompts_keys() ? -1 : vxm_pad_set_pad(); }

// Numbers the sets differently from vxm_pad_picture_p: Xbox is 3 here, and 0 gives null. Only the
// first eight buttons have a row.
const char* vxm_pad_picture(int32_t set, int32_t row) {
  if (row < 0 || row > 7) return nullptr;
  switch (set) {
    case 1: return kPsPictures[row];
    case 2: return kSwitchPictures[row];
    case 3: return kXboxPictures[row];
    default: return nullptr;
  }
}

const char* vxm_pad_picture_p(int32_t set, int32_t button) {
  if (button < 0 || button > 17) return nullptr;
  switch (set) {
    case 0: return kXboxPictures[button];
    case 1: return kPsPictures[button];
    case 2: return kSwitchPictures[button];
    default: return nullptr;
  }
}

uint32_t vxm_bind_prompt(int32_t row) {
  // The actions the game's prompts for A, B, X, Y, LB, RB, LT, RT stand for.
  static constexpr int32_t kRowAction[8] = {2, 3, 0, 1, 8, 9, 6, 7};
  if (row < 0 || row > 7) return 0;
  // Slot 0 is preferred and slot 1 steps in when it is empty; the pad slot 2 is not asked. Row 0,
  // the prompt for A, looks up action 2. The result is 0 when both slots are empty.
  uint32_t first = vxm_bind_get(kRowAction[row], 0);
  return first ? first : vxm_bind_get(kRowAction[row], 1);
}

bool bind_assignment(int32_t out[10]) {
  // The default goes in first, so each early return below leaves a complete table in out and
  // truthfully reports the default.
  std::memcpy(out, kDefaultAssignment, sizeof kDefaultAssignment);
  // With an offset of 0 guest memory is not touched.
  if (g_xbox_mem_offset == 0) return true;
  int32_t game[10];
  bool any = false;
  for (uint32_t i = 0; i < 10; i++) {
    game[i] = static_cast<int32_t>(guest_read32(kAssignmentVa + 4 * i));
    // A single entry outside 0 to 10 rejects the whole table; game is copied to out only after all
    // ten have passed, so the two are not mixed.
    if (game[i] < 0 || game[i] > 10) return true;
    any |= game[i] != 0;
  }
  // A table of nothing but zeros assigns no function, so the default stays in force.
  if (!any) return true;
  std::memcpy(out, game, sizeof game);
  return std::memcmp(game, kDefaultAssignment, sizeof game) == 0;
}

// Uses the default table on purpose of identity, not the one in force: a row with value 2 means
// code 5 wherever the game has since put that function. The lookups then search the current
// assignment for that code.
int32_t bind_function_code(int32_t a) {
  const vxm_bind_action& row = bind_action(a);
  if (row.kind == BIND_KIND_GAME_BUTTON) return row.value <= 7 ? kDefaultAssignment[row.value] : 0;
  if (row.kind == BIND_KIND_COMBO) return a == BIND_NINPO ? 1 : (a == BIND_WIND_RUN ? 2 : 0);
  return 0;
}

int32_t vxm_game_button_for(int32_t code) {
  int32_t as[10];
  bind_assignment(as);
  // Entries 8 and 9 are chords and are left out, so a function found only there gives -1. With the
  // default table code 5 gives button 2.
  for (int32_t k = 0; k < 8; k++) {
    if (as[k] == code) return k;
  }
  return -1;
}

int32_t vxm_bind_pad_combo_slot(int32_t action) {
  if (action < 0 || action >= VXM_BIND_ACTIONS) return -1;
  uint16_t kind = bind_action(action).kind;
  if (kind != BIND_KIND_GAME_BUTTON && kind != BIND_KIND_COMBO) return -1;
  int32_t c = bind_function_code(action);
  int32_t as[10];
  bind_assignment(as);
  // A function that sits on a single button needs no chord, so that ends the search with -1. In
  // the default table BIND_NINPO has code 1, which is in none of the first eight entries but in
  // the last, so the result is 9.
  for (int32_t k = 0; k < 8; k++) {
    if (as[k] == c) return -1;
  }
  if (as[8] == c) return 8;
  if (as[9] == c) return 9;
  return -1;
}

const char* vxm_bind_pad_combo(int32_t action) {
  int32_t slot = vxm_bind_pad_combo_slot(action);
  if (slot < 0) return nullptr;
  // Asks for the pad family alone, so the text names pad buttons even while key prompts are shown.
  int32_t family = vxm_pad_prompts_ps() ? 1 : (vxm_pad_prompts_nintendo() ? 2 : 0);
  // The row is the chord, slot 8 or 9, and the column the family. The Nintendo column looks
  // swapped because the letters trade places on that pad: the buttons at X and A are Y and B
  // there. Slot 9 in the PlayStation family gives "Triangle + Circle".
  static const char* const kChords[2][3] = {{"X + A", "Square + Cross", "Y + B"},
                                            {"Y + B", "Triangle + Circle", "X + A"}};
  return kChords[slot - 8][family];
}
