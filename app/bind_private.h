// Shared by the bindings, the capture and the input mapping inside the app
// library: the action table, a consistent copy of the bindings, the game's
// button assignment and the code helpers.
#pragma once

#include <cstdint>

#include "app/controls.h"

// One row of the fixed action table.
struct vxm_bind_action {
  const char* name;
  const char* key;  // the "controls.ini" key
  const char* help;
  uint32_t default1, default2, default_pad;
  uint16_t kind;   // BIND_KIND_*
  uint16_t value;  // bits, pad button, axis or quick-menu bit, by kind
  uint16_t sign;   // stick direction 1 negative; a combination's second button
};

enum : uint16_t {
  BIND_KIND_PAD_BITS = 0,
  BIND_KIND_GAME_BUTTON = 1,
  BIND_KIND_COMBO = 2,
  BIND_KIND_STICK = 3,
  BIND_KIND_QUICK = 4,
};

// Actions with a meaning of their own in the rules.
enum {
  BIND_NINPO = 4,
  BIND_WIND_RUN = 5,
  BIND_PAUSE = 10,
  BIND_FIRST_STICK = 14,
  BIND_LAST_STICK = 21,
  BIND_DPAD_UP = 22
};

const vxm_bind_action& bind_action(int32_t a);
// The Xbox name of pad button 0..15, as the file writes it.
const char* bind_xbox_name(int32_t b);

struct BindState {
  uint32_t code[VXM_BIND_ACTIONS][3];
  int32_t invert[4];  // view * 2 + axis
  int32_t third_person_on_load;
  int32_t start_back_reset;
  int32_t dpad_camera_charging;
  int32_t mouse_sensitivity;
  int32_t button_prompts;
  int32_t button_resolution;
  int32_t customised_pad;  // a pad binding differs from the table
};

// A consistent copy of the bindings, loaded first when needed.
BindState bind_snapshot();

// The ten entries in force: the game's from guest memory when it has a
// usable one, else the default. Returns whether that is the default.
bool bind_assignment(int32_t out[10]);
// The game function code an action triggers, 0 when none.
int32_t bind_function_code(int32_t a);

inline bool bind_is_pad(uint32_t code) {
  return code >= VXM_INPUT_PAD && code <= VXM_INPUT_PAD + 15;
}
inline bool bind_is_pair(uint32_t code) {
  uint32_t b1 = (code & 0xFFFF) - VXM_INPUT_PAD;
  uint32_t b2 = (code >> 16) - 1;
  return (code & 0xFFFF) >= VXM_INPUT_PAD && b1 <= 15 && (code >> 16) >= 1 && b2 <= 15 && b1 < b2;
}
inline int32_t bind_pair_first(uint32_t code) {
  return static_cast<int32_t>((code & 0xFFFF) - VXM_INPUT_PAD);
}
inline int32_t bind_pair_second(uint32_t code) { return static_cast<int32_t>((code >> 16) - 1); }
inline uint32_t bind_make_pair(int32_t b1, int32_t b2) {
  if (b1 > b2) {
    int32_t t = b1;
    b1 = b2;
    b2 = t;
  }
  return VXM_INPUT_PAD + static_cast<uint32_t>(b1) + (static_cast<uint32_t>(b2 + 1) << 16);
}

// The 16 pad values of a state: analog bytes for buttons 0..7, 0 or 255 for
// Start, Back, the stick clicks and the d-pad.
void bind_pad_values(const XboxInputState& s, int32_t v[16]);

// Whether an input code is held in a keyboard state and mouse mask.
bool bind_held(uint32_t code, const uint8_t* keys, uint32_t mouse_buttons);

// Mouse motion on the right stick's scale: any motion starts past the
// game's camera dead zone.
int32_t keymap_mouse_to_stick(int32_t v);

// Clears the mapping's memory (keymap.cpp) and the capture (bind_capture.cpp).
void keymap_forget();
void capture_forget();
