// Keyboard, mouse and pad state through the bindings: the keyboard map's menu
// and play layouts, the pad remap with its pairs, taps and chord guard, the
// quick-menu bits, and the window tick that captures the mouse.
#include <SDL2/SDL_events.h>
#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_mouse.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/app_private.h"
#include "app/bind_private.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

namespace {

// The range is kept symmetric, so a clamped axis value can be negated and still fit 16 bits.
constexpr int32_t kFull = 32767;
// A pad button counts as pressed above this value.
constexpr int32_t kPressed = 40;
// A paired button pressed alone waits this long for its partner...
constexpr uint64_t kPairWaitMs = 60;
// ...and a tap shorter than that is delivered this long after its release.
constexpr uint64_t kTapHoldMs = 50;
// Two presses this close count as the game's own two-button chord.
constexpr uint64_t kChordWindowMs = 99;
// A trigger seen held counts as a modifier only while the last read of pad 0 is younger than this.
constexpr uint64_t kModifierMs = 500;
// How long vxm_mouse_settling reports true after the mouse capture was switched.
constexpr uint64_t kSettlingMs = 300;

// Keys whose press in a menu must not act again in play until released.
constexpr SDL_Scancode kRemembered[4] = {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER,
                                         SDL_SCANCODE_SPACE, SDL_SCANCODE_ESCAPE};

// Pad button bits of buttons 8..15 (Start, Back, stick clicks, d-pad).
constexpr uint16_t kButtonBits[8] = {0x10, 0x20, 0x40, 0x80, 0x01, 0x02, 0x04, 0x08};

// One pad's remap memory; each is written only by the reads of its pad.
struct PadSlot {
  // Set when both buttons of the action's pair are down and cleared only when both are up, so
  // letting go of one first does not fire its own action.
  uint8_t pair_active[VXM_BIND_ACTIONS];
  int64_t first_press[16];  // -1 when clear
  // Until this time a tap that was too short to be passed on reads as fully pressed.
  uint64_t hold_until[16];
  uint64_t press_time[8];
  bool pressed[8];
  // Set for the button swallowed by chord_guard, and kept until that button is released.
  bool chord[8];
  uint32_t held_from_menu;  // 1 A, 2 B, 4 Start, 8 Back
  // Directions last used to turn the camera; they stay hidden from the game until released.
  uint16_t dpad_latch;

  PadSlot() { clear(); }
  // Leaves hold_until, held_from_menu and dpad_latch alone: a menu read calls this and then
  // records the held buttons anew, and the camera latch must outlast it.
  void clear_timing() {
    std::memset(pair_active, 0, sizeof pair_active);
    for (int64_t& t : first_press) t = -1;
    std::memset(press_time, 0, sizeof press_time);
    std::memset(pressed, 0, sizeof pressed);
    std::memset(chord, 0, sizeof chord);
  }
  void clear() {
    clear_timing();
    std::memset(hold_until, 0, sizeof hold_until);
    held_from_menu = 0;
    dpad_latch = 0;
  }
};

// State of the keyboard, mouse and window side plus the pad slots. key_memory runs parallel to
// kRemembered, so the two must keep the same length and order.
struct Keymap {
  bool key_memory[4] = {};
  uint32_t mouse_memory = 0;
  uint32_t keyboard_dpad_latch = 0;
  PadSlot pads[5];          // pads 0..3, then one for any other index
  int32_t key_layout = -1;  // last layout logged, -1 none
  int32_t pad_layout = -1;
  bool relative = false;
  bool relative_changed = false;
  uint64_t relative_time = 0;
  bool cursor_shown = true;  // SDL shows the cursor until told otherwise
  uint32_t sens_log_count = 0;
};

Keymap s_map;
// One per PadSlot: a pad is remapped by the USB poll thread and by the menus'
// readers, and its pairs, taps and chord times must see one read at a time.
std::mutex s_pad_locks[5];
// Written by the reads of pad 0 and read by the modifier queries, which do not take the pad locks;
// hence atomic.
std::atomic<bool> s_rt_held{false};
std::atomic<bool> s_lt_held{false};
std::atomic<uint64_t> s_modifier_time{0};

// This and the four switches below look up their variable on the first call only; changing it
// later has no effect.
bool no_mouse_capture() {
  static const bool set = vxm_env_set("VXM_NO_MOUSE_CAPTURE");
  return set;
}
bool fixed_keys() {
  static const bool set = vxm_env_set("VXM_FIXED_KEYS");
  return set;
}
bool menu_up_log() {
  static const bool set = vxm_env_set("VXM_MENU_UP_LOG");
  return set;
}
bool camera_sens_log() {
  static const bool set = vxm_env_set("VXM_CAMERA_SENS_LOG");
  return set;
}
bool no_pad_remap() {
  static const bool set = vxm_env_set("VXM_NO_PAD_REMAP");
  return set;
}

int32_t clamp_axis(int32_t v) { return v < -kFull ? -kFull : (v > kFull ? kFull : v); }

bool held_key(const uint8_t* keys, SDL_Scancode sc) { return keys[sc] != 0; }

// Looks through all three slots of the quick actions: 0 and 1 hold keys or mouse buttons, 2 holds
// the pad input.
bool bound_to_quick(const BindState& b, uint32_t code) {
  for (int32_t a = VXM_BIND_PLAY_ACTIONS; a < VXM_BIND_ACTIONS; a++) {
    for (int32_t k = 0; k < 3; k++) {
      if (b.code[a][k] == code) return true;
    }
  }
  return false;
}

// Presses what an action stands for with strength s (0..255).
void apply_action(int32_t a, int32_t s, const int32_t as[10], XboxInputState* out, int32_t acc[4]) {
  // as[0..7] gives the function code each analog button carries; as[8] is the chord of buttons 2
  // and 0, as[9] that of 3 and 1. A button only ever rises, so when two actions press it with 90
  // and 200 it ends at 200 in either order.
  const vxm_bind_action& row = bind_action(a);
  auto press = [&](int32_t k) {
    if (out->analog[k] < s) out->analog[k] = static_cast<uint8_t>(s);
  };
  switch (row.kind) {
    case BIND_KIND_PAD_BITS:
      if (s > 30) out->buttons |= row.value;
      break;
    case BIND_KIND_GAME_BUTTON:
    case BIND_KIND_COMBO: {
      int32_t w = bind_function_code(a);
      // Zero means the action has no function code; searching on would match any entry that is
      // zero as well.
      if (w == 0) break;
      // A single button carrying the function wins over a chord, and the first match ends the
      // search.
      for (int32_t k = 0; k < 8; k++) {
        if (as[k] == w) return press(k);
      }
      if (as[8] == w) {
        press(2);
        press(0);
      } else if (as[9] == w) {
        press(3);
        press(1);
      }
      break;
    }
    case BIND_KIND_STICK:
      // Adds instead of assigning, so opposite directions cancel to 0. The sum may leave the
      // 16-bit range and has to be clamped before it is stored.
      if (s > 30) acc[row.value] += row.sign ? -kFull : kFull;
      break;
    default: break;
  }
}

// Invert, then slow turns below 100 % sensitivity down past the game's dead
// zone; faster turns go through vxm_bind_camera_boost instead.
void camera_adjust(int16_t* rx, int16_t* ry, const BindState& b) {
  // Entries 0 and 1 of invert are x and y outside first person, 2 and 3 are x and y in it.
  int32_t view = vxm_camera_first_person() ? 1 : 0;
  // An axis of -32768 has no positive 16-bit counterpart, so the lowest values become 32767.
  auto invert = [](int32_t v) { return v <= -kFull ? kFull : -v; };
  int32_t x = *rx, y = *ry;
  if (b.invert[view * 2]) x = invert(x);
  if (b.invert[view * 2 + 1]) y = invert(y);
  int32_t sens = b.mouse_sensitivity;
  int32_t start = vxm_bind_camera_start();
  // Only the part beyond the start value shrinks, so a slowed turn still clears it. With a start
  // of 8000 and 50 %, 20000 becomes 12000 * 50 / 100 + 8000 = 14000. Values up to the start pass
  // unchanged, as does everything at 100 % or more.
  auto scale = [&](int32_t v) {
    int32_t m = std::abs(v);
    if (m <= start || sens >= 100) return v;
    int32_t r = (m - start) * sens / 100 + start;
    return clamp_axis(v < 0 ? -r : r);
  };
  int32_t before = x;
  x = scale(x);
  y = scale(y);
  if (camera_sens_log() && before != 0 && s_map.sens_log_count++ % 30 == 0)
    vxm_log("[CAMERA] sensitivity %d%%: right stick x %d -> %d\n", sens, before, x);
  *rx = static_cast<int16_t>(x);
  *ry = static_cast<int16_t>(y);
}

// Fixed key layout, used in menus and, with menu false, in play when fixed_keys is set; Escape,
// the mouse buttons and several letter keys differ between the two uses.
void menu_layout(const uint8_t* keys, uint32_t mask, XboxInputState* out, bool menu) {
  // Every menu read overwrites the memory with what is held now, so the last one before play
  // leaves exactly the keys and mouse buttons play_layout has to hide.
  if (menu) {
    for (int i = 0; i < 4; i++) s_map.key_memory[i] = held_key(keys, kRemembered[i]);
    s_map.mouse_memory = mask;
  }
  auto k = [keys](SDL_Scancode sc) { return held_key(keys, sc); };
  bool left = mask & SDL_BUTTON_LMASK, right = mask & SDL_BUTTON_RMASK;
  bool middle = mask & SDL_BUTTON_MMASK;
  uint16_t b = 0;
  if (k(SDL_SCANCODE_UP)) b |= 0x01;
  if (k(SDL_SCANCODE_DOWN)) b |= 0x02;
  if (k(SDL_SCANCODE_LEFT)) b |= 0x04;
  if (k(SDL_SCANCODE_RIGHT)) b |= 0x08;
  // Escape acts as Start only outside menus; in a menu this layout gives it no button.
  if (k(SDL_SCANCODE_RETURN) || k(SDL_SCANCODE_KP_ENTER) || (!menu && k(SDL_SCANCODE_ESCAPE)))
    b |= 0x10;
  if (k(SDL_SCANCODE_BACKSPACE)) b |= 0x20;
  if (k(SDL_SCANCODE_Z)) b |= 0x40;
  if (k(SDL_SCANCODE_V)) b |= 0x80;
  out->buttons = b;
  auto on = [](bool v) { return static_cast<uint8_t>(v ? 255 : 0); };
  out->analog[0] = on(k(SDL_SCANCODE_C) || k(SDL_SCANCODE_SPACE));
  out->analog[2] = on(k(SDL_SCANCODE_J) || k(SDL_SCANCODE_C) || (!menu && left));
  out->analog[3] = on(k(SDL_SCANCODE_K) || k(SDL_SCANCODE_F) || (!menu && right));
  out->analog[4] = on(k(SDL_SCANCODE_TAB));
  out->analog[5] = on(k(SDL_SCANCODE_R));
  if (menu) {
    out->analog[1] = 0;
    out->analog[6] = on(k(SDL_SCANCODE_Q));
    out->analog[7] = on(k(SDL_SCANCODE_E));
  } else {
    out->analog[1] = on(k(SDL_SCANCODE_F) || k(SDL_SCANCODE_E));
    out->analog[6] = on(k(SDL_SCANCODE_LSHIFT) || k(SDL_SCANCODE_RSHIFT));
    out->analog[7] = on(k(SDL_SCANCODE_Q) || middle);
  }
  auto dir = [&](SDL_Scancode plus, SDL_Scancode minus) {
    return (k(plus) ? kFull : 0) - (k(minus) ? kFull : 0);
  };
  int32_t rx = dir(SDL_SCANCODE_KP_6, SDL_SCANCODE_KP_4);
  int32_t ry = dir(SDL_SCANCODE_KP_8, SDL_SCANCODE_KP_5);
  // The mouse is added to the number pad's full deflection in 32 bits and clamped below. For
  // example 32767 + 20000 = 52767 would turn into -12769 if merely narrowed to 16 bits.
  if (!menu && SDL_GetRelativeMouseMode()) {
    int16_t mx = 0, my = 0;
    xbox_InputMouseStick(&mx, &my, 900.0f);
    rx += mx;
    ry += my;
  }
  out->axis[0] = static_cast<int16_t>(dir(SDL_SCANCODE_D, SDL_SCANCODE_A));
  out->axis[1] = static_cast<int16_t>(dir(SDL_SCANCODE_W, SDL_SCANCODE_S));
  out->axis[2] = static_cast<int16_t>(clamp_axis(rx));
  out->axis[3] = static_cast<int16_t>(clamp_axis(ry));
}

// Applies the bindings to a copy of the key state in which presses left over from a menu are
// blanked; the caller's array stays untouched.
void play_layout(const uint8_t* keys, uint32_t mask, XboxInputState* out) {
  uint8_t copy[SDL_NUM_SCANCODES];
  std::memcpy(copy, keys, sizeof copy);
  // A released key is forgotten and its next press counts; one still held since the menu reads as
  // up.
  for (int i = 0; i < 4; i++) {
    if (!keys[kRemembered[i]])
      s_map.key_memory[i] = false;
    else if (s_map.key_memory[i])
      copy[kRemembered[i]] = 0;
  }
  // Mouse buttons follow the same rule as bits. If left (1) is held since the menu and right (4)
  // is pressed, mask is 5 and pass is 4; once left is released its memory bit drops and the next
  // click gets through.
  uint32_t pass = mask & ~s_map.mouse_memory;
  s_map.mouse_memory &= mask;
  int32_t mx = 0, my = 0;
  if (SDL_GetRelativeMouseMode()) {
    int16_t x = 0, y = 0;
    xbox_InputMouseStick(&x, &y, 900.0f);
    mx = keymap_mouse_to_stick(x);
    my = keymap_mouse_to_stick(y);
  }
  vxm_bind_play_state(copy, pass, out, mx, my);
}

// Hides A, B, Start and Back while they stay down since the menu. The first read that finds one up
// drops its bit, so the next press reaches the game.
void held_from_menu_rule(XboxInputState* st, PadSlot* sl) {
  struct Rule {
    uint32_t bit;
    int analog;  // -1: a button bit
    uint16_t button;
  };
  static constexpr Rule kRules[] = {{1, 0, 0}, {2, 1, 0}, {4, -1, 0x10}, {8, -1, 0x20}};
  for (const Rule& r : kRules) {
    if (!(sl->held_from_menu & r.bit)) continue;
    bool down = r.analog >= 0 ? st->analog[r.analog] > kPressed : (st->buttons & r.button) != 0;
    if (!down) {
      sl->held_from_menu &= ~r.bit;
    } else if (r.analog >= 0) {
      st->analog[r.analog] = 0;
    } else {
      st->buttons &= static_cast<uint16_t>(~r.button);
    }
  }
}

// Logs pad 0 only, and only when the layout changes; the initial -1 makes the first read count as
// a change.
void log_pad_layout(int32_t pad, bool menu, uint64_t now) {
  if (pad != 0 || !menu_up_log() || s_map.pad_layout == menu) return;
  s_map.pad_layout = menu;
  vxm_log("[PADMODE] %s at %llu ms\n", menu ? "menu (as it is)" : "play (as bound)",
          static_cast<unsigned long long>(now));
}

// Pairs and the taps of paired buttons (steps g to i of the remap).
void resolve_pairs(const BindState& b, const int32_t as[10], PadSlot* sl, int32_t v[16],
                   XboxInputState* st, uint64_t now) {
  // Edits v in place so that the caller's loop over single buttons sees only what is left. The
  // first pass fires pairs and marks their buttons; the later ones delay or replay buttons that
  // belong to a pair but were pressed alone.
  bool paired[16] = {}, consumed[16] = {};
  int32_t acc[4] = {};
  for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
    uint32_t code = b.code[a][2];
    if (!bind_is_pair(code)) continue;
    int32_t b1 = bind_pair_first(code), b2 = bind_pair_second(code);
    paired[b1] = paired[b2] = true;
    // A pair acts with the weaker of its two pressures, and counts as released only when both
    // buttons are up.
    if (v[b1] > kPressed && v[b2] > kPressed) {
      apply_action(a, v[b1] < v[b2] ? v[b1] : v[b2], as, st, acc);
      sl->pair_active[a] = 1;
    } else if (v[b1] <= kPressed && v[b2] <= kPressed) {
      sl->pair_active[a] = 0;
    }
    // Holds even with just one of the two still down, so neither button's own action fires while
    // the pair is being let go.
    if (sl->pair_active[a]) consumed[b1] = consumed[b2] = true;
  }
  bool suppressed[16] = {};
  for (int32_t k = 0; k < 16; k++) {
    if (!paired[k]) continue;
    // A paired button pressed alone at 1000 ms is held back through 1059 and passes from 1060 on
    // if still down. Released at 1040 it would have been lost, so hold_until becomes 1090 and the
    // tap is replayed until then.
    int64_t& first = sl->first_press[k];
    if (consumed[k]) {
      suppressed[k] = true;
      first = -1;
    } else if (v[k] > kPressed) {
      if (first < 0) first = static_cast<int64_t>(now);
      if (now - static_cast<uint64_t>(first) < kPairWaitMs) suppressed[k] = true;
    } else {
      if (first >= 0 && now - static_cast<uint64_t>(first) < kPairWaitMs)
        sl->hold_until[k] = now + kTapHoldMs;
      first = -1;
    }
  }
  // Suppression comes before the replay, so a button that is waiting or used up by a pair cannot
  // also deliver an older tap.
  for (int32_t k = 0; k < 16; k++) {
    if (suppressed[k])
      v[k] = 0;
    else if (now < sl->hold_until[k] && v[k] == 0)
      v[k] = 255;
  }
}

// Keeps the game's own two-button chord for Ninpo or Wind Run from firing
// once the player moved that action to another pad input.
void chord_guard(const BindState& b, const int32_t as[10], PadSlot* sl, const int32_t v[16],
                 XboxInputState* st, uint64_t now) {
  // Press times are taken from the remapped buttons, not the raw pad, because those are what the
  // game sees. A button going up also ends its swallowing.
  for (int32_t k = 0; k < 8; k++) {
    if (st->analog[k] == 0) {
      sl->chord[k] = false;
      sl->pressed[k] = false;
    } else if (!sl->pressed[k]) {
      sl->pressed[k] = true;
      sl->press_time[k] = now;
    }
  }
  for (int32_t a : {BIND_NINPO, BIND_WIND_RUN}) {
    uint32_t code = b.code[a][2];
    // The guard stands aside when the action's own pair is active or when it has no pad input at
    // all; the game's chord is then left working.
    if (sl->pair_active[a] || code == 0) continue;
    // While the action's bound input is down, apply_action itself presses the chord, and that must
    // get through.
    if (bind_is_pad(code) && v[code - VXM_INPUT_PAD] != 0) continue;
    int32_t c = bind_function_code(a);
    // If a single button carries the function, the action does not depend on a chord and nothing
    // needs guarding.
    bool own_button = false;
    for (int32_t k = 0; k < 8; k++) own_button |= as[k] == c;
    if (own_button) continue;
    int32_t x, y;  // the chord's buttons; y wins a tie
    if (as[8] == c) {
      x = 2, y = 0;
    } else if (as[9] == c) {
      x = 3, y = 1;
    } else {
      continue;
    }
    // One swallowed button already breaks the chord, so a second is never taken from the same
    // press.
    if (!st->analog[x] || !st->analog[y] || sl->chord[x] || sl->chord[y]) continue;
    // Buttons pressed at 1000 and 1080 are 80 ms apart, within the window, so the later one is
    // swallowed until released. At 120 ms apart both stay. The larger time is subtracted from,
    // since the values are unsigned.
    uint64_t tx = sl->press_time[x], ty = sl->press_time[y];
    if ((tx > ty ? tx - ty : ty - tx) > kChordWindowMs) continue;
    sl->chord[tx > ty ? x : y] = true;
  }
  for (int32_t k = 0; k < 8; k++) {
    if (sl->chord[k]) st->analog[k] = 0;
  }
}

}  // namespace

// Maps mouse motion onto the range beyond the camera's start value, so the slightest movement
// already turns. With a start of 8000, 1 gives 8000 and 32767 gives 32767; 0 stays 0, so a resting
// mouse does not turn.
int32_t keymap_mouse_to_stick(int32_t v) {
  if (v == 0) return 0;
  int32_t start = vxm_bind_camera_start();
  int32_t m = std::abs(v);
  int32_t r = start + (kFull - start) * m / kFull;
  return v < 0 ? -r : r;
}

// Puts analog buttons at 0..7 and digital ones at 8..15 as 0 or 255, so one threshold serves both.
// The index plus VXM_INPUT_PAD is the binding code.
void bind_pad_values(const XboxInputState& s, int32_t v[16]) {
  for (int32_t i = 0; i < 8; i++) v[i] = s.analog[i];
  for (int32_t i = 0; i < 8; i++) v[8 + i] = (s.buttons & kButtonBits[i]) ? 255 : 0;
}

// Codes VXM_INPUT_MOUSE + 1 to + 5 test bits 0 to 4 of the mouse mask; others below
// SDL_NUM_SCANCODES index keys. Code 0 is unbound, and anything else, such as a pad code, reads as
// not held.
bool bind_held(uint32_t code, const uint8_t* keys, uint32_t mouse_buttons) {
  if (code == 0) return false;
  if (code > VXM_INPUT_MOUSE && code <= VXM_INPUT_MOUSE + 5)
    return (mouse_buttons >> (code - VXM_INPUT_MOUSE - 1)) & 1;
  return code < SDL_NUM_SCANCODES && keys && keys[code] != 0;
}

// Resets the pad slots without taking their locks, so no pad read may run at the same time.
void keymap_forget() {
  s_map = Keymap{};
  s_rt_held = false;
  s_lt_held = false;
  s_modifier_time = 0;
}

// Returns 0 only for a null out; a null keys array stands for no key held. The layout is chosen
// anew on each read, so a menu opening or closing takes effect at once.
int xbox_keyboard_map(const uint8_t* keys, uint32_t mouse_buttons, XboxInputState* out) {
  static const uint8_t kNoKeys[SDL_NUM_SCANCODES] = {};
  if (!out) return 0;
  if (!keys) keys = kNoKeys;
  bool menu = vxm_menu_up_controls() != 0;
  bool menu_layout_on = menu || fixed_keys();
  if (menu_up_log() && s_map.key_layout != static_cast<int32_t>(menu_layout_on)) {
    s_map.key_layout = menu_layout_on;
    vxm_log("[KEYS] %s\n", menu_layout_on ? "menu layout (a game menu ran)" : "play: the bindings");
  }
  if (menu_layout_on)
    menu_layout(keys, mouse_buttons, out, menu);
  else
    play_layout(keys, mouse_buttons, out);
  return 1;
}

void vxm_bind_play_state(const uint8_t* keys, uint32_t mouse_buttons, XboxInputState* out,
                         int32_t mouse_x, int32_t mouse_y) {
  // One snapshot serves the whole read, so a binding changed meanwhile cannot mix old and new
  // codes.
  BindState b = bind_snapshot();
  out->buttons = 0;
  std::memset(out->analog, 0, sizeof out->analog);
  if (vxm_quick_frozen()) {
    std::memset(out->axis, 0, sizeof out->axis);
    return;
  }
  // The mouse enters as the starting value of the right stick, and bound stick keys and the camera
  // d-pad add to it.
  int32_t acc[4] = {0, 0, mouse_x, mouse_y};
  bool q = vxm_quick_controls_active() != 0;
  bool dpad_camera = b.dpad_camera_charging && vxm_ut_charging() && !q;
  int32_t as[10];
  bind_assignment(as);
  auto held = [&](int32_t a, int32_t slot) {
    return bind_held(b.code[a][slot], keys, mouse_buttons);
  };
  for (int32_t a = 0; a < VXM_BIND_PLAY_ACTIONS; a++) {
    // The d-pad actions are the last of the play actions, in the order up, down, left, right,
    // which gives each its latch bit.
    if (a >= BIND_DPAD_UP) {
      uint32_t bit = 1u << (a - BIND_DPAD_UP);
      bool down = held(a, 0) || held(a, 1);
      if (dpad_camera) {
        // While the d-pad turns the camera, the latch follows the held directions. Once that ends,
        // a direction still down is skipped until released, so turning does not run on into a
        // d-pad press.
        s_map.keyboard_dpad_latch =
            down ? s_map.keyboard_dpad_latch | bit : s_map.keyboard_dpad_latch & ~bit;
        continue;
      }
      if (!down) s_map.keyboard_dpad_latch &= ~bit;
      if (s_map.keyboard_dpad_latch & bit) continue;
    }
    bool down = false;
    for (int32_t slot = 0; slot < 2 && !down; slot++) {
      // With the quick controls active, an input bound to one of them no longer triggers its play
      // action; the action's other slot still can.
      if (q && bound_to_quick(b, b.code[a][slot])) continue;
      down = held(a, slot);
    }
    if (down) apply_action(a, 255, as, out, acc);
  }
  if (dpad_camera) {
    auto dpad = [&](int32_t a) { return held(a, 0) || held(a, 1) ? kFull : 0; };
    acc[3] += dpad(BIND_DPAD_UP) - dpad(BIND_DPAD_UP + 1);
    acc[2] += dpad(BIND_DPAD_UP + 3) - dpad(BIND_DPAD_UP + 2);
  }
  for (int32_t i = 0; i < 4; i++) out->axis[i] = static_cast<int16_t>(clamp_axis(acc[i]));
  camera_adjust(&out->axis[2], &out->axis[3], b);
}

// Rewrites one pad's state in place. Frozen and menu reads end early; otherwise the camera is
// adjusted first, then the buttons are rebuilt from the bindings unless nothing was customised.
void xbox_pad_remap(XboxInputState* st, int32_t pad) {
  if (!st) return;
  // Any index outside 0..3 shares the fifth slot and its lock.
  const int slot = pad >= 0 && pad <= 3 ? pad : 4;
  PadSlot* sl = &s_map.pads[slot];
  // Declared before the lock, so on every return the lock is released before this section ends.
  VcpuHostSection section;
  std::lock_guard<std::mutex> hold(s_pad_locks[slot]);
  uint64_t now = app_now_ms();
  if (vxm_quick_frozen()) {
    st->buttons = 0;
    std::memset(st->analog, 0, sizeof st->analog);
    std::memset(st->axis, 0, sizeof st->axis);
    sl->clear();
    return;
  }
  BindState b = bind_snapshot();
  // Taken from the raw triggers before any remapping. A frozen read returns earlier, so the time
  // then ages and the modifier lapses.
  if (pad == 0) {
    s_rt_held = st->analog[7] > kPressed;
    s_lt_held = st->analog[6] > kPressed;
    s_modifier_time = now;
  }
  bool menu = vxm_menu_up_controls() != 0;
  log_pad_layout(pad, menu, now);
  // A menu gets the buttons as they are. Those held now are recorded so that the press that closes
  // the menu does not act in play.
  if (menu) {
    sl->clear_timing();
    sl->held_from_menu = (st->analog[0] > kPressed ? 1u : 0u) |
                         (st->analog[1] > kPressed ? 2u : 0u) | (st->buttons & 0x10 ? 4u : 0u) |
                         (st->buttons & 0x20 ? 8u : 0u);
    return;
  }
  uint16_t raw_dpad = st->buttons & 0xF;
  // Released directions leave the latch first; those still down since the camera use are then
  // hidden. With Up latched as 0x01, a read of 0x01 hides it, a read of 0 clears it and the next
  // press is seen.
  sl->dpad_latch &= raw_dpad;
  st->buttons &= static_cast<uint16_t>(~sl->dpad_latch);
  bool q = vxm_quick_controls_active() != 0;
  if (b.dpad_camera_charging && vxm_ut_charging() && !q) {
    sl->dpad_latch = raw_dpad;
    if (raw_dpad) {
      auto on = [&](uint16_t bit) { return raw_dpad & bit ? kFull : 0; };
      st->axis[2] = static_cast<int16_t>(clamp_axis(st->axis[2] + on(0x08) - on(0x04)));
      st->axis[3] = static_cast<int16_t>(clamp_axis(st->axis[3] + on(0x01) - on(0x02)));
      st->buttons &= static_cast<uint16_t>(~0xF);
    }
  }
  // Runs before the shortcut below, so inversion and sensitivity also apply to a pad with default
  // buttons.
  camera_adjust(&st->axis[2], &st->axis[3], b);
  int32_t as[10];
  bool default_assignment = bind_assignment(as);
  int32_t v[16];
  // Default bindings need no rebuilding, so the buttons pass as they are and the timing and menu
  // memory are dropped. Active quick controls rule the shortcut out, as their inputs must be
  // removed from play.
  if (!q && ((!b.customised_pad && default_assignment) || no_pad_remap())) {
    sl->clear_timing();
    sl->held_from_menu = 0;
    return;
  }
  // Has to come before the values are read, so that a button held since the menu counts as up for
  // pairs and single bindings alike.
  held_from_menu_rule(st, sl);
  bind_pad_values(*st, v);
  if (q) {
    for (uint32_t k = 0; k < 16; k++) {
      if (bound_to_quick(b, VXM_INPUT_PAD + k)) v[k] = 0;
    }
  }
  // The buttons are rebuilt from v alone; the stick axes keep their adjusted values.
  st->buttons = 0;
  std::memset(st->analog, 0, sizeof st->analog);
  // Pairs go first because they change v, which the loop below turns into actions. The chord guard
  // goes last because it judges the finished buttons.
  resolve_pairs(b, as, sl, v, st, now);
  int32_t acc[4] = {};
  for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
    uint32_t code = b.code[a][2];
    if (bind_is_pad(code) && v[code - VXM_INPUT_PAD] != 0)
      apply_action(a, v[code - VXM_INPUT_PAD], as, st, acc);
  }
  chord_guard(b, as, sl, v, st, now);
}

// Combines the bits of all quick actions held through any of their three slots. A null pad counts
// as nothing pressed.
uint32_t vxm_bind_quick_state(const uint8_t* keys, uint32_t mouse_buttons,
                              const XboxInputState* pad) {
  BindState b = bind_snapshot();
  int32_t v[16] = {};
  if (pad) bind_pad_values(*pad, v);
  uint32_t bits = 0;
  for (int32_t a = VXM_BIND_PLAY_ACTIONS; a < VXM_BIND_ACTIONS; a++) {
    uint32_t pad_code = b.code[a][2];
    if (bind_held(b.code[a][0], keys, mouse_buttons) ||
        bind_held(b.code[a][1], keys, mouse_buttons) ||
        (bind_is_pad(pad_code) && v[pad_code - VXM_INPUT_PAD] > kPressed))
      bits |= bind_action(a).value;
  }
  return bits;
}

void nv2a_window_tick(void) {
  bool keyboard = xbox_InputKeyboardActive() != 0;
  bool menu = vxm_menu_up_controls() != 0;
  // The overlay menu is used with a visible pointer: captured, motion would
  // be relative and clicks would land where the hidden pointer happens to be.
  bool overlay = ui_overlay().open.load() != 0;
  // The mouse is captured only during play with the window focused and the keyboard in use. SDL is
  // called only when this changes, and the wish is stored even if the call fails, so a failure is
  // not retried on every tick.
  bool capture = SDL_GetKeyboardFocus() != nullptr && keyboard && !menu && !overlay && !no_mouse_capture();
  if (capture != s_map.relative) {
    static LogBudget budget(3);
    s_map.relative = capture;
    s_map.relative_changed = true;
    s_map.relative_time = app_now_ms();
    if (SDL_SetRelativeMouseMode(capture ? SDL_TRUE : SDL_FALSE) != 0 && budget.take())
      vxm_log("[KEYS] SDL_SetRelativeMouseMode: %s\n", SDL_GetError());
  }
  bool shown = overlay || (keyboard && menu);
  if (shown != s_map.cursor_shown) {
    s_map.cursor_shown = shown;
    SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE);
  }
}

// False until the first capture change. After a change at 5000 ms it stays true through 5299.
int32_t vxm_mouse_settling(void) {
  return s_map.relative_changed && app_now_ms() - s_map.relative_time < kSettlingMs;
}

// Reads Start on pad 0; a failed read counts as not pressed.
int32_t vxm_skip_button(void) {
  XboxInputState s{};
  return xbox_InputGetState(0, &s) == 0 && (s.buttons & 0x10) != 0;
}

namespace {
// A held key counts directly. The pad flag keeps its last value when reads stop, so it is believed
// only while that read is recent: one at 2000 ms counts through 2499.
bool modifier(SDL_Scancode left, SDL_Scancode right, const std::atomic<bool>& pad_held) {
  const uint8_t* keys = SDL_GetKeyboardState(nullptr);
  if (keys && (keys[left] || keys[right])) return true;
  return pad_held && app_now_ms() - s_modifier_time < kModifierMs;
}
}  // namespace

// Either Shift key or the right trigger of pad 0; the function below pairs the Ctrl keys with the
// left trigger.
int32_t vxm_curse_modifier_held(void) {
  return modifier(SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT, s_rt_held);
}

int32_t vxm_falcon_modifier_held(void) {
  return modifier(SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL, s_lt_held);
}
