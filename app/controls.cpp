// The action table, the current bindings and options, "controls.ini" and the
// setters with their conflict and swap rules.
#include <SDL2/SDL_keyboard.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app_private.h"
#include "app/bind_private.h"
#include "app/settings.h"
#include "devices/usb/usb.h"
#include "runtime/log.h"

namespace {

constexpr uint32_t kMouseLeft = VXM_INPUT_MOUSE + 1;
constexpr uint32_t kMouseMiddle = VXM_INPUT_MOUSE + 2;
constexpr uint32_t kMouseRight = VXM_INPUT_MOUSE + 3;
// Button 0 becomes 0x2000, not 0, so a table row with pad(0) is bound to A while a plain 0 leaves
// the slot unbound.
constexpr uint32_t pad(uint32_t b) { return VXM_INPUT_PAD + b; }

const char* const kMoveHelp = "Moves Kesh (the left stick).";
const char* const kCameraHelp = "Turns the camera (the right stick; the mouse too).";
const char* const kDpadHelp = "The controller's directional pad.";

// clang-format off
const vxm_bind_action kActions[VXM_BIND_ACTIONS] = {
  {"Attack", "attack", "A quick strike.", kMouseLeft, SDL_SCANCODE_J, pad(2), 1, 2, 0},
  {"Special Attack", "special_attack", "A strong strike.", kMouseRight, SDL_SCANCODE_K, pad(3), 1, 3, 0},
  {"Jump", "jump", "Jump; at a wall, run along it.", SDL_SCANCODE_SPACE, 0, pad(0), 1, 0, 0},
  {"Projectile Weapon", "projectile", "Throws the projectile weapon.", SDL_SCANCODE_E, 0, pad(1), 1, 1, 0},
  {"Ninpo", "ninpo", "Casts the ninpo (Special Attack and Projectile together).", SDL_SCANCODE_F, 0, 0, 2, 3, 1},
  {"Wind Run", "wind_run", "Runs at the nearest enemy (Attack and Jump together).", SDL_SCANCODE_C, 0, 0, 2, 2, 0},
  {"Guard", "guard", "Blocks; with a direction, rolls.", SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT, pad(6), 1, 6, 0},
  {"Center Camera", "center_camera", "Turns the camera behind Kesh.", SDL_SCANCODE_Q, kMouseMiddle, pad(7), 1, 7, 0},
  {"Display Map", "map", "Shows the map.", SDL_SCANCODE_TAB, 0, pad(4), 1, 4, 0},
  {"Karma Window On/Off", "karma_window", "Shows or hides the karma window.", SDL_SCANCODE_R, 0, pad(5), 1, 5, 0},
  {"Pause", "pause", "The pause menu.", SDL_SCANCODE_ESCAPE, SDL_SCANCODE_RETURN, pad(8), 0, 16, 0},
  {"Back", "back", "The controller's Back button.", SDL_SCANCODE_BACKSPACE, 0, pad(9), 0, 32, 0},
  {"Left Stick Button", "first_person", "The controller's left stick button.", SDL_SCANCODE_Z, 0, pad(10), 0, 64, 0},
  {"Toggle Camera Mode", "right_stick", "Switches the right stick between turning the camera and looking in first person (the right stick's button).", SDL_SCANCODE_V, 0, pad(11), 0, 128, 0},
  {"Move Forward", "move_forward", kMoveHelp, SDL_SCANCODE_W, 0, 0, 3, 1, 0},
  {"Move Back", "move_back", kMoveHelp, SDL_SCANCODE_S, 0, 0, 3, 1, 1},
  {"Move Left", "move_left", kMoveHelp, SDL_SCANCODE_A, 0, 0, 3, 0, 1},
  {"Move Right", "move_right", kMoveHelp, SDL_SCANCODE_D, 0, 0, 3, 0, 0},
  {"Camera Up", "camera_up", kCameraHelp, SDL_SCANCODE_KP_8, 0, 0, 3, 3, 0},
  {"Camera Down", "camera_down", kCameraHelp, SDL_SCANCODE_KP_5, 0, 0, 3, 3, 1},
  {"Camera Left", "camera_left", kCameraHelp, SDL_SCANCODE_KP_4, 0, 0, 3, 2, 1},
  {"Camera Right", "camera_right", kCameraHelp, SDL_SCANCODE_KP_6, 0, 0, 3, 2, 0},
  {"D-Pad Up", "dpad_up", kDpadHelp, SDL_SCANCODE_UP, 0, pad(12), 0, 1, 0},
  {"D-Pad Down", "dpad_down", kDpadHelp, SDL_SCANCODE_DOWN, 0, pad(13), 0, 2, 0},
  {"D-Pad Left", "dpad_left", kDpadHelp, SDL_SCANCODE_LEFT, 0, pad(14), 0, 4, 0},
  {"D-Pad Right", "dpad_right", kDpadHelp, SDL_SCANCODE_RIGHT, 0, pad(15), 0, 8, 0},
  {"Quick Menu: Category Up", "quick_weapons", "Opens Melee Weapons; while open, selects the previous category.", SDL_SCANCODE_UP, SDL_SCANCODE_1, pad(12), 4, 1, 0},
  {"Quick Menu: Category Down", "quick_items", "Opens Consumables; while open, selects the next category.", SDL_SCANCODE_DOWN, SDL_SCANCODE_2, pad(13), 4, 2, 0},
  {"Quick Menu: Previous", "quick_left", "Opens the melee weapons on the card before; while open, selects the previous entry.", SDL_SCANCODE_LEFT, 0, pad(14), 4, 4, 0},
  {"Quick Menu: Next", "quick_right", "Opens the melee weapons on the next card; while open, selects the next entry.", SDL_SCANCODE_RIGHT, 0, pad(15), 4, 8, 0},
  {"Quick Menu: Confirm", "quick_confirm", "Equips the selected weapon or Ninpo, or uses the selected item.", SDL_SCANCODE_RETURN, 0, pad(0), 4, 16, 0},
  {"Quick Menu: Cancel", "quick_cancel", "Closes the quick menu without applying the selection.", SDL_SCANCODE_ESCAPE, SDL_SCANCODE_BACKSPACE, pad(1), 4, 32, 0},
  {"Toggle HUD", "toggle_hud", "Shows or hides the HUD (Display & Audio > HUD). Not bound unless chosen.", 0, 0, 0, 4, 64, 0},
};
// clang-format on

const char* const kXboxNames[16] = {
    "A",     "B",    "X",  "Y",  "LB",       "RB",         "LT",         "RT",
    "Start", "Back", "LS", "RS", "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"};
const char* const kPromptKeys[5] = {"auto", "xbox", "playstation", "nintendo", "pc"};
const char* const kMouseNames[5] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4",
                                    "Mouse 5"};

// Guards the bindings and the loaded flag; the mapping reads copies.
std::mutex s_mu;
BindState s_state;
bool s_loaded = false;
// install and change raise this after s_state is in place and s_mu released, so a reader that sees
// a new number and then takes a snapshot gets at least the state that number stands for.
std::atomic<uint32_t> s_generation{1};
// Held across snapshot and write so that the newest bindings are renamed last.
std::mutex s_save_mu;

bool f1_menu() {
  static const bool set = vxm_env_set("VXM_F1_MENU");
  return set;
}

// Decides which code may sit in which slot, for the file reader and vxm_bind_set alike. Slots 0
// and 1 take scancodes and the five mouse codes (0x1001 to 0x1005), slot 2 takes pad codes. 0 fits
// everywhere because it means unbound; the pad slot of the stick actions accepts nothing else.
bool fits(int32_t a, int32_t slot, uint32_t code) {
  if (code == 0) return true;
  if (slot < 2) return code <= 511 || (code > VXM_INPUT_MOUSE && code <= VXM_INPUT_MOUSE + 5);
  if (a >= BIND_FIRST_STICK && a <= BIND_LAST_STICK) return false;
  return bind_is_pad(code) || (bind_is_pair(code) && (a == BIND_NINPO || a == BIND_WIND_RUN));
}

int32_t customised(const BindState& s) {
  for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
    uint32_t c = s.code[a][2];
    const vxm_bind_action& row = kActions[a];
    if (c == row.default_pad) continue;
    // Both rows have default pad code 0; their value and sign hold the two buttons of the chord.
    // Wind Run has 2 and 0, so the pair X+A there still counts as the default layout, as does an
    // empty slot.
    if ((a == BIND_NINPO || a == BIND_WIND_RUN) && c == bind_make_pair(row.value, row.sign))
      continue;
    return 1;
  }
  return 0;
}

// Turns the option round: the host flag is 1 when the reset is switched off, or when VXM_F1_MENU
// is set whatever the option says. Callers hold s_mu, so two changes cannot publish in the wrong
// order.
void publish_back_start(const BindState& s) {
  __atomic_store_n(&usb_gamepad_back_start_host, (s.start_back_reset == 0 || f1_menu()) ? 1 : 0,
                   __ATOMIC_RELAXED);
}

// read_file starts from this state too, so an option or slot that the file lacks or misspells
// keeps the value set here.
BindState defaults_state() {
  BindState s{};
  for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
    s.code[a][0] = kActions[a].default1;
    s.code[a][1] = kActions[a].default2;
    s.code[a][2] = kActions[a].default_pad;
  }
  s.third_person_on_load = 1;
  s.start_back_reset = 1;
  s.mouse_sensitivity = 100;
  return s;
}

int32_t pad_button_by_name(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (int32_t b = 0; b < 16; b++) {
    if (app_iequal(name, kXboxNames[b])) return b;
  }
  return -1;
}

// A token's code; false when it names nothing (the slot keeps its default).
bool token_code(std::string_view t, uint32_t* code) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.size() > 63) return false;
  // An empty token, or one that starts with a dash, succeeds and unbinds the slot. An unknown name
  // fails instead and leaves the default.
  if (t.empty() || t.front() == '-') {
    *code = 0;
    return true;
  }
  for (uint32_t i = 0; i < 5; i++) {
    if (app_iequal(t, kMouseNames[i])) {
      *code = VXM_INPUT_MOUSE + 1 + i;
      return true;
    }
  }
  std::string text(t);
  if (app_istarts(t, "Scancode ")) {
    int32_t n;
    if (!app_parse_int(text.c_str() + 9, &n) || n < 1 || n > 511) return false;
    *code = static_cast<uint32_t>(n);
    return true;
  }
  if (!app_istarts(t, "Pad ")) {
    SDL_Scancode sc = SDL_GetScancodeFromName(text.c_str());
    if (sc == SDL_SCANCODE_UNKNOWN) return false;
    *code = sc;
    return true;
  }
  // One button, or two joined by a plus: "Pad X+A" splits into buttons 2 and 0. The same button
  // twice fails, and so does a third button, because the "A+B" left after the first plus is no
  // known name. The caller's fits check then limits pairs to Ninpo and Wind Run.
  std::string_view names = t.substr(4);
  size_t plus = names.find('+');
  if (plus == std::string_view::npos) {
    int32_t b = pad_button_by_name(names);
    if (b < 0) return false;
    *code = pad(static_cast<uint32_t>(b));
    return true;
  }
  int32_t b1 = pad_button_by_name(names.substr(0, plus));
  int32_t b2 = pad_button_by_name(names.substr(plus + 1));
  if (b1 < 0 || b2 < 0 || b1 == b2) return false;
  *code = bind_make_pair(b1, b2);
  return true;
}

// Reads up to three tokens into slots 0, 1 and 2 by position. A slot changes when its token is
// understood and fits, so one bad name does not lose the others. "J" alone sets slot 0 and leaves
// the rest at their defaults, while "J," also reads the empty token after the comma and unbinds
// slot 1.
void read_action_line(BindState* s, int32_t a, const std::string& value) {
  size_t start = 0;
  for (int32_t slot = 0; slot < 3 && start <= value.size(); slot++) {
    size_t comma = value.find(',', start);
    size_t end = comma == std::string::npos ? value.size() : comma;
    uint32_t code;
    if (token_code(std::string_view(value).substr(start, end - start), &code) &&
        fits(a, slot, code))
      s->code[a][slot] = code;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Option lines; false for keys that are not options.
bool read_option(BindState* s, const std::string& key, const std::string& value, int32_t* version,
                 bool* first_person_x_seen) {
  static const struct {
    const char* key;
    int32_t BindState::*field;
  } kFlags[] = {{"third_person_on_load", &BindState::third_person_on_load},
                {"start_back_reset", &BindState::start_back_reset},
                {"dpad_camera_charging", &BindState::dpad_camera_charging}};
  static const char* const kInvert[] = {"invert_camera_x", "invert_camera_y",
                                        "invert_first_person_x"};
  int32_t n;
  bool number = app_parse_int(value.c_str(), &n);
  // A known key counts as handled even when its value is no number. The option then keeps what it
  // had, and read_file does not go on to look for an action of that name.
  for (int32_t i = 0; i < 3; i++) {
    if (key != kInvert[i]) continue;
    if (number) s->invert[i] = n != 0;
    if (number && i == 2) *first_person_x_seen = true;
    return true;
  }
  for (const auto& f : kFlags) {
    if (key != f.key) continue;
    if (number) s->*f.field = n != 0;
    return true;
  }
  if (key == "defaults") {
    if (number) *version = n;
  } else if (key == "button_prompts") {
    for (int32_t i = 0; i < 5; i++) {
      if (app_iequal(value, kPromptKeys[i])) s->button_prompts = i;
    }
  } else if (key == "button_resolution") {
    s->button_resolution = app_iequal(value, "high");
  } else if (key == "mouse_sensitivity") {
    if (!number) return true;
    // Rounds to the nearest step of 25, then clamps to 25..300: 110 gives 122 / 25 = 4, so 100,
    // and 113 gives 125 / 25 = 5, so 125. The 64-bit sum keeps a value near the top of int32_t
    // from overflowing.
    int64_t t = (static_cast<int64_t>(n) + 12) / 25;
    s->mouse_sensitivity = t < 2 ? 25 : (t * 25 > 300 ? 300 : static_cast<int32_t>(t * 25));
  } else {
    return false;
  }
  return true;
}

BindState read_file() {
  BindState s = defaults_state();
  char path[VXM_CONFIG_PATH_MAX];
  if (vxm_bind_path(path, 0) != 0) return s;
  int32_t version = 0;
  bool first_person_x_seen = false;
  std::string key, value;
  bool read = app_read_lines(path, 511, [&](const std::string& l) {
    if (!l.empty() && l[0] == '#') return;
    if (!app_split_line(l, 63, 399, &key, &value) || key == "nintendo_layout") return;
    if (read_option(&s, key, value, &version, &first_person_x_seen)) return;
    for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
      if (key == kActions[a].key) read_action_line(&s, a, value);
    }
  });
  if (!read) return s;
  // This waits until the whole file is read, so the order of its lines does not matter: without a
  // usable first-person line, that axis follows the third-person one.
  if (!first_person_x_seen) s.invert[2] = s.invert[0];
  // Without a "defaults" line above 0, the file's own third_person_on_load is overruled.
  // controls_text writes "defaults = 1", so the stored choice counts from the first save on.
  if (version <= 0) s.third_person_on_load = 1;
  return s;
}

// The writer's name of a key or mouse code; keys whose SDL name would read
// back as another code (",", "-", a second "Return", no name) go by number.
std::string slot_text(uint32_t code) {
  if (code >= 1 && code <= 511) {
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
    if (!name[0] || name[0] == '-' || strchr(name, ',') ||
        SDL_GetScancodeFromName(name) != static_cast<SDL_Scancode>(code))
      return "Scancode " + std::to_string(code);
  }
  char buf[64];
  vxm_bind_input_name(code, buf, sizeof buf);
  return buf;
}

std::string pad_text(uint32_t code) {
  if (bind_is_pad(code)) return std::string("Pad ") + kXboxNames[code - VXM_INPUT_PAD];
  if (bind_is_pair(code))
    return std::string("Pad ") + kXboxNames[bind_pair_first(code)] + "+" +
           kXboxNames[bind_pair_second(code)];
  return "-";
}

// The text is built from the state alone, so notes and unknown lines that a user added to the file
// are not carried over. The order of the three slots must match read_action_line, which tells them
// apart by position.
std::string controls_text(const BindState& s) {
  std::string t =
      "# Vexmoor controls in play (the Controls page writes this file):\n"
      "# action = key or mouse button, another, Pad <button>\n"
      "defaults = 1\n";
  for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
    t += std::string(kActions[a].key) + " = " + slot_text(s.code[a][0]) + ", " +
         slot_text(s.code[a][1]) + ", " + pad_text(s.code[a][2]) + "\n";
  }
  auto num = [&t](const char* key, int32_t v) {
    t += std::string(key) + " = " + std::to_string(v) + "\n";
  };
  num("invert_camera_x", s.invert[0]);
  num("invert_camera_y", s.invert[1]);
  num("invert_first_person_x", s.invert[2]);
  num("third_person_on_load", s.third_person_on_load);
  num("start_back_reset", s.start_back_reset);
  num("dpad_camera_charging", s.dpad_camera_charging);
  num("mouse_sensitivity", s.mouse_sensitivity);
  int32_t p = s.button_prompts >= 0 && s.button_prompts <= 4 ? s.button_prompts : 0;
  t += std::string("button_prompts = ") + kPromptKeys[p] + "\n";
  t += std::string("button_resolution = ") + (s.button_resolution ? "high" : "original") + "\n";
  return t;
}

// Replaces the bindings with the file's (or the defaults) and tells host
// input, outside the lock: input may hold its own lock while it asks us.
void install(const BindState& s, bool from_file) {
  {
    std::lock_guard<std::mutex> lock(s_mu);
    s_state = s;
    // Worked out here because neither read_file nor defaults_state fills it in.
    s_state.customised_pad = customised(s_state);
    if (from_file) s_loaded = true;
    publish_back_start(s_state);
  }
  if (from_file) xbox_InputNintendoLabels(0);
  s_generation.fetch_add(1);
}

// The lock must be dropped before the load: vxm_bind_load ends in install, which takes s_mu
// itself, and a std::mutex cannot be locked twice by one thread.
void ensure_loaded() {
  {
    std::lock_guard<std::mutex> lock(s_mu);
    if (s_loaded) return;
  }
  vxm_bind_load();
}

// Runs a change on the loaded bindings, then raises the generation and
// rewrites the file.
template <class F>
void change(F f) {
  // Loading comes first, or a later load would replace the change with the file's values. f runs
  // with s_mu held, so it must work on the pointer it gets and not call bind_snapshot or a getter.
  // The save waits for the unlock because it takes a snapshot of its own.
  ensure_loaded();
  {
    std::lock_guard<std::mutex> lock(s_mu);
    f(&s_state);
    s_state.customised_pad = customised(s_state);
    publish_back_start(s_state);
  }
  s_generation.fetch_add(1);
  vxm_bind_save();
}

// The binding rules: one input acts for one action of a group; the pause
// button can only move by swapping with the action that takes it.
void set_code(BindState* s, int32_t a, int32_t slot, uint32_t code) {
  // Play and quick-menu actions are separate groups, so the Up key can serve both D-Pad Up and
  // Category Up. Codes clash when they are equal as a whole: the pair X+A does not displace the
  // actions on X or A alone.
  bool play = a < VXM_BIND_PLAY_ACTIONS;
  int32_t first = play ? 0 : VXM_BIND_PLAY_ACTIONS;
  int32_t last = play ? VXM_BIND_PLAY_ACTIONS : VXM_BIND_ACTIONS;
  uint32_t own_pad = s->code[a][2];
  for (int32_t b = first; b < last && code != 0; b++) {
    for (int32_t k = 0; k < 3; k++) {
      if (s->code[b][k] != code) continue;
      // If Jump, on A, takes Start, Pause receives A here and Jump gets Start after the loop,
      // which is why own_pad is read beforehand. When Pause itself takes A, the other branch runs
      // and Jump's pad slot is left empty.
      if (b == BIND_PAUSE && slot == 2) {
        if (k < 2 || b != a) s->code[b][k] = own_pad;
      } else if (b != a || k != slot) {
        s->code[b][k] = 0;
      }
    }
  }
  s->code[a][slot] = code;
  // Keeps the first key slot filled: clearing slot 0 of Attack moves J up from slot 1.
  if (slot < 2 && s->code[a][0] == 0 && s->code[a][1] != 0) {
    s->code[a][0] = s->code[a][1];
    s->code[a][1] = 0;
  }
}

}  // namespace

// There is no range check, so a must be 0..VXM_BIND_ACTIONS - 1.
const vxm_bind_action& bind_action(int32_t a) { return kActions[a]; }

BindState bind_snapshot() {
  ensure_loaded();
  std::lock_guard<std::mutex> lock(s_mu);
  return s_state;
}

int32_t vxm_bind_path(char* buffer, int32_t create) {
  return app_config_path(buffer, "controls.ini", create);
}

void vxm_bind_load(void) { install(read_file(), true); }

// Changes memory alone: "controls.ini" is not rewritten here, and s_loaded keeps its value.
void vxm_bind_defaults(void) { install(defaults_state(), false); }

int32_t vxm_bind_save(void) {
  char path[VXM_CONFIG_PATH_MAX];
  if (vxm_bind_path(path, 1) != 0) {
    vxm_log("controls: cannot write controls.ini: the folder name is too long\n");
    return -1;
  }
  // The lock order is s_save_mu, then s_mu inside bind_snapshot. Code that holds s_mu must
  // therefore not call this.
  std::lock_guard<std::mutex> save(s_save_mu);
  return app_write_file(path, controls_text(bind_snapshot()), "controls");
}

const char* vxm_bind_name(int32_t action) {
  return action >= 0 && action < VXM_BIND_ACTIONS ? kActions[action].name : "";
}

const char* vxm_bind_help(int32_t action) {
  return action >= 0 && action < VXM_BIND_ACTIONS ? kActions[action].help : "";
}

uint32_t vxm_bind_get(int32_t action, int32_t slot) {
  if (action < 0 || action >= VXM_BIND_ACTIONS || slot < 0 || slot > 2) return 0;
  ensure_loaded();
  std::lock_guard<std::mutex> lock(s_mu);
  return s_state.code[action][slot];
}

// The checks come before change, so a refused call neither raises the generation nor rewrites the
// file.
void vxm_bind_set(int32_t action, int32_t slot, uint32_t code) {
  if (action < 0 || action >= VXM_BIND_ACTIONS || slot < 0 || slot > 2) return;
  if (!fits(action, slot, code)) return;
  if (slot == 2 && action == BIND_PAUSE && code == 0) return;
  ensure_loaded();
  {
    std::lock_guard<std::mutex> lock(s_mu);
    // Taking the pause button means handing over one's own, so an action whose pad slot is empty
    // or holds a pair is refused. With the defaults, Ninpo cannot be given Start. Quick-menu
    // actions skip this test because they do not clash with Pause.
    if (slot == 2 && action != BIND_PAUSE && action < VXM_BIND_PLAY_ACTIONS && code != 0 &&
        code == s_state.code[BIND_PAUSE][2]) {
      uint32_t own = s_state.code[action][2];
      if (own == 0 || bind_is_pair(own)) return;
    }
  }
  change([&](BindState* s) { set_code(s, action, slot, code); });
}

int32_t vxm_bind_pad_fixed(int32_t action) {
  return action >= BIND_FIRST_STICK && action <= BIND_LAST_STICK;
}

int32_t vxm_bind_pad_pair(int32_t action) {
  return action == BIND_NINPO || action == BIND_WIND_RUN;
}

uint32_t vxm_bind_generation(void) { return s_generation.load(); }

int32_t vxm_bind_invert(int32_t view, int32_t axis) {
  if (view < 0 || view > 1 || axis < 0 || axis > 1) return 0;
  // Third person uses entries 0 and 1. First person x is 1 * 2 + 0 = 2, the entry that read_file
  // may copy from 0.
  return bind_snapshot().invert[view * 2 + axis];
}

void vxm_bind_set_invert(int32_t view, int32_t axis, int32_t on) {
  if (view < 0 || view > 1 || axis < 0 || axis > 1) return;
  change([&](BindState* s) { s->invert[view * 2 + axis] = on != 0; });
}

int32_t vxm_bind_third_person_start(void) { return bind_snapshot().third_person_on_load; }
void vxm_bind_set_third_person_start(int32_t on) {
  change([&](BindState* s) { s->third_person_on_load = on != 0; });
}

int32_t vxm_bind_soft_reset(void) { return bind_snapshot().start_back_reset; }
void vxm_bind_set_soft_reset(int32_t on) {
  change([&](BindState* s) { s->start_back_reset = on != 0; });
}

int32_t vxm_bind_dpad_camera(void) { return bind_snapshot().dpad_camera_charging; }
void vxm_bind_set_dpad_camera(int32_t on) {
  change([&](BindState* s) { s->dpad_camera_charging = on != 0; });
}

int32_t vxm_bind_mouse_sensitivity(void) { return bind_snapshot().mouse_sensitivity; }

void vxm_bind_step_mouse_sensitivity(int32_t direction) {
  change([&](BindState* s) {
    int32_t v = s->mouse_sensitivity;
    // The place 0..11 of the current value, with an odd value rounded up to its step: 100 gives
    // 124 / 25 - 1 = 3, and 110 gives 134 / 25 - 1 = 4, the place of 125.
    int32_t place = v > 275 ? 11 : (v < 26 ? 0 : (v + 24) / 25 - 1);
    // Adding 11 modulo 12 is one step back without a negative remainder, so the value wraps both
    // ways: 300 steps up to 25, and 25 steps down to 300.
    place = (place + (direction >= 0 ? 1 : 11)) % 12;
    s->mouse_sensitivity = (place + 1) * 25;
  });
}

int32_t vxm_bind_camera_start(void) { return 18000; }

float vxm_bind_camera_boost(void) {
  int32_t s = bind_snapshot().mouse_sensitivity;
  // 250 gives 2.5, while 100 and below give 1, so a low sensitivity does not shrink this factor.
  return s > 100 ? static_cast<float>(s) / 100.0f : 1.0f;
}

int32_t vxm_bind_prompts(void) { return bind_snapshot().button_prompts; }

void vxm_bind_step_prompts(int32_t direction) {
  change([&](BindState* s) {
    int32_t p = s->button_prompts >= 0 && s->button_prompts <= 4 ? s->button_prompts : 0;
    // Adding 4 modulo 5 is one step back, so stepping down from 0 (auto) arrives at 4 (pc).
    s->button_prompts = (p + (direction >= 0 ? 1 : 4)) % 5;
  });
}

const char* vxm_bind_prompts_name(int32_t v) {
  static const char* const kNames[] = {"Auto", "Xbox", "Playstation", "Nintendo", "PC"};
  return v >= 0 && v <= 4 ? kNames[v] : "";
}

int32_t vxm_bind_prompt_high(void) { return bind_snapshot().button_resolution; }

void vxm_bind_step_prompt_high(void) {
  change([](BindState* s) { s->button_resolution = !s->button_resolution; });
}

const char* bind_xbox_name(int32_t b) { return kXboxNames[b]; }

void vxm_bind_forget(void) {
  {
    // Clearing s_loaded is what makes the next query read the file again. s_generation stays as it
    // is until that load raises it.
    std::lock_guard<std::mutex> lock(s_mu);
    s_state = BindState{};
    s_loaded = false;
  }
  capture_forget();
  keymap_forget();
}
