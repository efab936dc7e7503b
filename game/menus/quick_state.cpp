// The quick menu's shared state and its input: the main thread's poll of
// pads, keys and mouse into open requests and presses, the window-event
// filter, the navigation step the picture runs, and the queries the game
// side, the bindings and the renderer make. Every field of the state is
// touched only under one spin lock; guest threads take it inside a host-code
// section.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

// Pins the layout at compile time. Four lists of 13332 bytes take 53328, which leaves 8 bytes for
// the remaining fields of vxm_quick_lists.
static_assert(sizeof(vxm_quick_entry) == 104);
static_assert(sizeof(vxm_quick_list) == 13332);
static_assert(sizeof(vxm_quick_lists) == 53336);

// The pads come from devices/usb, which every program links; binaries
// without it (the game layers' own tests) read no pads.
extern "C" uint32_t xbox_InputGetStateRaw(int32_t pad, XboxInputState* state) __attribute__((weak));

namespace {

// The bits that bind_quick_state returns. The directions take the lowest four, so DIRECTIONS masks
// them in one step.
enum : uint32_t {
  UP = 0x01, DOWN = 0x02, LEFT = 0x04, RIGHT = 0x08, CONFIRM = 0x10, CANCEL = 0x20, TOGGLE_HUD = 0x40,
  DIRECTIONS = 0x0F,
};
// Milliseconds: how long an open request stays valid, the wait before a held direction first
// repeats, the gap between later repeats, and how long a message shows.
enum : uint64_t { REQUEST_MS = 250, FIRST_REPEAT_MS = 380, NEXT_REPEAT_MS = 110, MESSAGE_MS = 1400 };
constexpr uint16_t NONE = 0xFFFF;

// Plain data, so reset_state can clear it with memset. The poll writes requests and presses, the
// navigation step turns presses into cursor moves and a command, and the take functions hand each
// result over once.
struct State {
  vxm_quick_lists lists;  // code: the current category; ready: the current flag
  // held outlasts open: after closing it stays 1 until a poll sees no buttons, so the press that
  // closed the menu cannot open it again.
  uint8_t open, available, held;
  int32_t request_code, request_step;
  uint64_t request_ms;
  // new_presses gathers across polls until the navigation step takes it.
  uint32_t last_buttons, new_presses;
  uint8_t last_toggle;
  // Becomes 1 once Confirm and Cancel are both up, so a button already down when the menu opens
  // neither confirms nor cancels.
  uint8_t armed;
  int32_t navigations;
  int32_t repeat_key;
  uint64_t repeat_ms;
  uint8_t command;
  uint16_t command_item;
  int32_t command_category;
  // Goes up whenever something shown may have changed; capture() uses it to tell pictures apart.
  int32_t change;
  char message[64];
  uint64_t message_until;
  // The chosen item for each category and the item equipped at that time. The choice is dropped at
  // the next open if the equipped item differs by then.
  uint16_t remembered[4], remembered_equipped[4];
};

// Not recursive: code that holds it must not call a function that takes it again.
SDL_SpinLock s_lock = 0;
State s_state;

// The main thread's own: key flags by scan code and the mouse-button mask.
uint8_t s_keys[512];
uint32_t s_mouse;

// The quick lock, taken inside a host-code section so a guest thread never
// holds it in guest code.
struct Locked {
  // As a member, the section is entered before the constructor body takes the lock and left after
  // the destructor body releases it. The lock is therefore held only inside the section.
  VcpuHostSection host;
  Locked() { SDL_AtomicLock(&s_lock); }
  ~Locked() { SDL_AtomicUnlock(&s_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Called before the quick lock is taken, so the shell is not entered while the spin lock is held.
int32_t setting(int32_t n) {
  VcpuHostSection host;
  return vxm_shell_get()->pc_setting(n);
}

void reset_state(State& s) {
  std::memset(&s, 0, sizeof s);
  for (int i = 0; i < 4; i++) s.remembered[i] = s.remembered_equipped[i] = NONE;
}

// Runs at static initialisation. Zeroed memory alone would make item 0 look like a remembered
// choice.
struct Init {
  Init() { reset_state(s_state); }
} s_init;

vxm_quick_list& current_list(State& s) {
  int32_t c = s.lists.code;
  return s.lists.lists[(c >= 1 && c <= 4 ? c : 1) - 1];
}

// category must be 1 to 4, as it indexes the arrays without a check.
void remember(State& s, int32_t category, uint16_t item) {
  const vxm_quick_list& l = s.lists.lists[category - 1];
  s.remembered[category - 1] = item;
  s.remembered_equipped[category - 1] = uint16_t(l.equipped);
}

// ---- Scripted input --------------------------------------------------------------

struct Script {
  bool read = false, on = false;
  const char* path = nullptr;
  SDL_Joystick* stick = nullptr;
  long offset = 0;
} s_script;

// Feeds input from a text file that may still be growing, and runs only when both environment
// variables are set. Lines hold a letter and two numbers: "p 3 1" presses virtual button 3, "a"
// sets an axis and "k" sends a key by scan code.
void script_pass() {
  Script& sc = s_script;
  if (!sc.read) {
    sc.read = true;
    sc.path = std::getenv("VXM_TEST_INPUT");
    sc.on = std::getenv("VXM_TEST_HIDDEN") != nullptr && sc.path != nullptr;
  }
  if (!sc.on) return;
  if (!sc.stick) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 21, 0);
    if (index < 0) return;
    sc.stick = SDL_JoystickOpen(index);
    vxm_log("[QUICK INPUT TEST] virtual controller: %s\n", sc.stick ? "ready" : SDL_GetError());
  }
  if (FILE* f = std::fopen(sc.path, "rb")) {
    if (std::fseek(f, sc.offset, SEEK_SET) == 0) {
      char line[101];
      while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        // A line still being written is read again on the next pass.
        if (n == 0 || line[n - 1] != '\n') break;
        // Moved on before parsing, so a malformed line is skipped and not read again.
        sc.offset += long(n);
        char letter = 0;
        int number = 0, value = 0;
        if (std::sscanf(line, " %c %d %d", &letter, &number, &value) != 3) continue;
        vxm_log("[QUICK INPUT TEST] %c %d %d at %llu\n", letter, number, value,
                (unsigned long long)vxm_game_now_ms());
        if (letter == 'p' && sc.stick) {
          SDL_JoystickSetVirtualButton(sc.stick, number, value != 0);
        } else if (letter == 'a' && sc.stick && number >= 0 && number <= 5) {
          SDL_JoystickSetVirtualAxis(sc.stick, number, int16_t(value));
        } else if (letter == 'k' && number >= 1 && number <= 511) {
          SDL_Event e{};
          e.type = value ? SDL_KEYDOWN : SDL_KEYUP;
          e.key.state = value ? SDL_PRESSED : SDL_RELEASED;
          e.key.keysym.scancode = SDL_Scancode(number);
          e.key.keysym.sym = SDL_GetKeyFromScancode(SDL_Scancode(number));
          // Sent through the event queue, like a real key, and not written straight into s_keys.
          SDL_PushEvent(&e);
        }
      }
    }
    std::fclose(f);
  }
  // SDL applies the virtual button and axis values on this update, so it has to come before the
  // pads are read.
  SDL_JoystickUpdate();
}

// Cursor moves that a navigation counts: the selection is remembered with
// the equipped item it was made against.
bool move_cursor(State& s, int32_t target) {
  vxm_quick_list& l = current_list(s);
  // Refusing a target outside the list is what stops a held direction at either end; a refused
  // move leaves the counters alone.
  if (target < 0 || target >= l.count || target == l.current) return false;
  l.current = target;
  remember(s, l.category >= 1 && l.category <= 4 ? l.category : 1, l.entries[target].item);
  s.navigations++;
  s.change++;
  return true;
}

}  // namespace

extern "C" {

// Runs on the main thread. It merges the pads, keys and mouse into one set of bits, then turns
// newly pressed ones into an open request or, while the menu is open, into presses for the
// navigation step.
void vxm_quick_poll(void) {
  script_pass();
  const vxm_shell* shell = vxm_shell_get();
  uint32_t bits = 0;
  for (int32_t pad = 0; pad < 4; pad++) {
    XboxInputState st{};
    // The reader is a weak symbol and is null in programs that do not link it, hence the test
    // before the call.
    bool present = xbox_InputGetStateRaw && xbox_InputGetStateRaw(pad, &st) == 0;
    bits |= shell->bind_quick_state(s_keys, s_mouse, present ? &st : nullptr);
  }
  uint8_t toggle = (bits & TOGGLE_HUD) != 0;
  bool flip;
  {
    Locked lock;
    // True only on the poll where the toggle goes down. last_toggle is updated even while bindings
    // are being captured, so that press does not take effect later.
    flip = toggle && !s_state.last_toggle;
    s_state.last_toggle = toggle;
  }
  if (flip && !shell->bind_capturing()) shell->pc_set_setting(24, shell->pc_setting(24) ? 0 : 1);

  uint32_t buttons = bits & ~uint32_t(TOGGLE_HUD);
  int32_t scale = shell->pc_setting(20);
  bool charging = shell->bind_dpad_camera() && vxm_ut_charging();
  Locked lock;
  State& s = s_state;
  // While charging with the menu neither open nor held, directions must not open it. Recording the
  // buttons also stops a direction held throughout from counting as a new press afterwards.
  if (charging && (scale == 0 || (!s.open && !s.held))) {
    s.request_code = s.request_step = 0;
    s.last_buttons = buttons;
    return;
  }
  // Setting 20 at 0 turns the menu off, so pending requests, presses and commands are dropped and
  // cannot surface when it is turned on again.
  if (scale == 0) {
    s.navigations = 0;
    s.new_presses = 0;
    s.request_code = s.request_step = 0;
    s.command = 0;
    s.held = s.open = 0;
    s.repeat_key = 0;
    s.last_buttons = buttons;
    return;
  }
  // Bits down now but not at the last poll: 0x01 followed by 0x09 gives 0x08.
  uint32_t fresh = buttons & ~s.last_buttons;
  if (s.open) {
    // Added with OR because several polls may pass before the next picture takes them.
    s.new_presses |= fresh;
    if (!(buttons & (CONFIRM | CANCEL))) s.armed = 1;
  } else {
    if (!s.held && (fresh & DIRECTIONS)) {
      // Down asks for category 4 and the other directions for category 1. Left and Right also ask
      // for a step of one card, unless Up or Down was pressed in the same poll.
      s.request_code = (fresh & DOWN) ? 4 : 1;
      s.request_step = (fresh & (UP | DOWN)) ? 0 : (fresh & LEFT) ? -1 : 1;
      s.request_ms = vxm_game_now_ms();
    }
    if (s.held && buttons == 0) s.held = 0;
  }
  s.last_buttons = buttons;
}

// Key and mouse state is recorded before the decision to swallow the event, so it stays current
// while the menu is open. Returns 1 when the event is swallowed.
int32_t vxm_quick_event(const SDL_Event* e) {
  switch (e->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      if (unsigned(e->key.keysym.scancode) < 512) s_keys[e->key.keysym.scancode] = e->type == SDL_KEYDOWN;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e->button.button >= 1 && e->button.button <= 32) {
        uint32_t bit = 1u << (e->button.button - 1);
        s_mouse = e->type == SDL_MOUSEBUTTONDOWN ? s_mouse | bit : s_mouse & ~bit;
      }
      break;
    case SDL_WINDOWEVENT:
      if (e->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        // Releases made while another window has the focus may not arrive here, so keys would
        // otherwise stay down.
        std::memset(s_keys, 0, sizeof s_keys);
        s_mouse = 0;
      }
      break;
    default:
      break;
  }
  int32_t scale = vxm_shell_get()->pc_setting(20);
  Locked lock;
  if (!s_state.open || scale == 0) return 0;
  if (e->type == SDL_KEYDOWN && e->key.keysym.scancode == SDL_SCANCODE_F1) {
    // The overlay still opens on F1.
    s_state.open = 0;
    return 0;
  }
  return 1;
}

// Takes the request once and gives its category, or 0 if there is none or it is 250 ms old or
// more. When it succeeds, request_step is left for vxm_quick_open to use.
int32_t vxm_quick_take_open(void) {
  Locked lock;
  State& s = s_state;
  int32_t code = s.request_code;
  bool fresh = code != 0 && vxm_game_now_ms() - s.request_ms < REQUEST_MS;
  s.request_code = 0;
  if (!fresh) {
    s.request_step = 0;
    return 0;
  }
  return code;
}

void vxm_quick_open(const vxm_quick_lists* lists) {
  int32_t category, count, freeze, ready, step;
  {
    Locked lock;
    State& s = s_state;
    s.lists = *lists;
    if (s.lists.code < 1 || s.lists.code > 4) s.lists.code = 1;
    s.request_code = 0;
    s.new_presses = 0;
    s.navigations = 0;
    s.armed = 0;
    s.repeat_key = 0;
    s.message[0] = 0;
    s.change++;
    s.open = s.held = 1;
    for (int32_t c = 1; c <= 4; c++) {
      vxm_quick_list& l = s.lists.lists[c - 1];
      uint16_t& chosen = s.remembered[c - 1];
      uint16_t equipped = uint16_t(l.equipped);
      // A remembered choice holds only while the equipped item is the one it was made against; if
      // equipment changed elsewhere, the list's own current entry is used.
      if (chosen != NONE && s.remembered_equipped[c - 1] != equipped) {
        vxm_log("[QUICK] category %d: %04X equipped since, not %04X; %04X forgotten\n", c, equipped,
                s.remembered_equipped[c - 1], chosen);
        chosen = NONE;
      }
      if (chosen == NONE) continue;
      for (int32_t i = 0; i < l.count && i < VXM_QUICK_ENTRIES; i++)
        if (l.entries[i].item == chosen) l.current = i;
    }
    step = s.request_step;
    s.request_step = 0;
    vxm_quick_list& l = current_list(s);
    if (step != 0 && l.count > 1) {
      // The double modulo wraps negative steps: from entry 0 of 5 a step of -1 gives 4. Setting
      // the repeat key here lets the direction that opened the menu go on repeating if it stays
      // down.
      move_cursor(s, ((l.current + step) % l.count + l.count) % l.count);
      s.repeat_key = step < 0 ? LEFT : RIGHT;
      s.repeat_ms = vxm_game_now_ms() + FIRST_REPEAT_MS;
    }
    // Copied out so that the log line can be written after the lock is released.
    category = s.lists.code;
    count = l.count;
    freeze = l.freeze;
    ready = s.lists.ready;
  }
  vxm_log("[QUICK] menu open category=%d count=%d pause=%d ready=%d%s\n", category, count, freeze, ready,
          step < 0   ? " (Left: the card before)"
          : step > 0 ? " (Right: the next card)"
                     : "");
}

// held is left set, so the poll still waits for the buttons to come up.
void vxm_quick_close(void) {
  Locked lock;
  s_state.open = 0;
  s_state.command = 0;
  s_state.navigations = 0;
}

// Takes newly built lists while the menu is open, replacing a category only when its contents
// differ. The current category is kept.
void vxm_quick_refresh(const vxm_quick_lists* lists) {
  Locked lock;
  State& s = s_state;
  if (!s.open) return;
  if (lists->ready != s.lists.ready) {
    s.lists.ready = lists->ready;
    // Up, Down and Confirm depend on readiness, so presses made before the change are dropped.
    // Left, Right and Cancel remain queued.
    s.new_presses &= ~uint32_t(UP | DOWN | CONFIRM);
    s.repeat_key = 0;
    s.command = 0;
    s.change++;
    if (!(s.last_buttons & (CONFIRM | CANCEL))) s.armed = 1;
    vxm_log("[QUICK] action ready=%d\n", lists->ready);
  }
  for (int32_t c = 0; c < 4; c++) {
    vxm_quick_list& old = s.lists.lists[c];
    const vxm_quick_list& now = lists->lists[c];
    int32_t n = now.count < 0 ? 0 : now.count > VXM_QUICK_ENTRIES ? VXM_QUICK_ENTRIES : now.count;
    bool changed = now.count != old.count || now.freeze != old.freeze;
    for (int32_t i = 0; i < n && !changed; i++)
      changed = i >= old.count || std::memcmp(&now.entries[i], &old.entries[i], sizeof now.entries[i]) != 0;
    if (!changed) continue;
    // The cursor follows its item to the new position. If the item has gone, the current index
    // that came with the new list stands.
    bool had = old.count > 0 && old.current >= 0 && old.current < old.count;
    uint16_t item = had ? old.entries[old.current].item : 0;
    old = now;
    if (had)
      for (int32_t i = 0; i < n; i++)
        if (old.entries[i].item == item) {
          old.current = i;
          break;
        }
    s.change++;
  }
}

int32_t vxm_quick_category(void) {
  Locked lock;
  return s_state.open ? s_state.lists.code : 0;
}

int32_t vxm_quick_wanted(void) {
  Locked lock;
  return s_state.open;
}

int32_t vxm_quick_available(void) {
  Locked lock;
  return s_state.available;
}

int32_t vxm_quick_controls_active(void) {
  if (setting(20) == 0) return 0;
  Locked lock;
  return s_state.open || s_state.held;
}

// The pause applies only to an open, ready menu whose current category asks for it, so changing
// category can start or end it.
int32_t vxm_quick_frozen(void) {
  if (setting(20) == 0) return 0;
  Locked lock;
  State& s = s_state;
  return s.open && s.lists.ready && current_list(s).freeze;
}

// Hands a confirmed choice over once; item and category are written only when it returns 1.
int32_t vxm_quick_take_command(uint16_t* item, int32_t* category) {
  Locked lock;
  if (!s_state.command) return 0;
  *item = s_state.command_item;
  *category = s_state.command_category;
  s_state.command = 0;
  return 1;
}

int32_t vxm_quick_take_navigation(void) {
  Locked lock;
  int32_t n = s_state.navigations;
  s_state.navigations = 0;
  return n;
}

}  // extern "C"

// Up goes to the category drawn above on the ring 3-2-1-4, Down to the one below.
int32_t quick::ring_neighbour(int32_t category, int32_t direction) {
  // Direction -1 is taken as +3 modulo 4, which avoids a negative index. From category 1 at index
  // 2, -1 gives category 2 and +1 gives category 4.
  static const int32_t ring[4] = {3, 2, 1, 4};
  int32_t at = 0;
  for (int32_t i = 0; i < 4; i++)
    if (ring[i] == category) at = i;
  return ring[(at + (direction < 0 ? 3 : 1)) % 4];
}

bool quick::navigation_step(quick::Snapshot* out) {
  if (setting(20) == 0) return false;
  Locked lock;
  State& s = s_state;
  s.available = 1;
  if (!out || !s.open) return s.open != 0;
  uint64_t now = vxm_game_now_ms();
  uint32_t held = s.last_buttons & DIRECTIONS;
  // Taken and cleared in one go under the lock, so a press acts on a single step.
  uint32_t fresh = s.new_presses;
  s.new_presses = 0;
  bool ready = s.lists.ready != 0;
  // Passes only when exactly one direction is down: Up with Left is 0x05, and 0x05 & 0x04 is not
  // zero. Diagonals do nothing and end the repeat.
  if (held != 0 && (held & (held - 1)) == 0) {
    bool pressed = (fresh & held) != 0;
    bool repeat = !pressed && int32_t(held) == s.repeat_key && now >= s.repeat_ms;
    int32_t category = s.lists.code;
    // A press moves one place along the ring, while holding jumps straight to category 1 for Up or
    // 4 for Down. Neither works until the menu is ready.
    if ((held & (UP | DOWN)) && ready) {
      if (pressed) category = ring_neighbour(category, held == UP ? -1 : 1);
      else if (repeat) category = held == UP ? 1 : 4;
    }
    if (category != s.lists.code) {
      s.lists.code = category;
      s.navigations++;
      s.change++;
      s.message[0] = 0;
      vxm_log("[QUICK] category=%d\n", category);
    } else if ((held & (LEFT | RIGHT)) && (pressed || repeat)) {
      vxm_quick_list& l = current_list(s);
      if (l.count > 1) {
        int32_t target = l.current + (held == LEFT ? -1 : 1);
        // Only a fresh press wraps round. A repeat leaves the target at -1 or count, which
        // move_cursor refuses, so holding stops at the end of the list.
        if (pressed) target = (target + l.count) % l.count;
        if (move_cursor(s, target)) {
          s.message[0] = 0;
          vxm_log("[QUICK] selected category=%d item=%04X\n", s.lists.code, l.entries[target].item);
        }
      }
    }
    if ((pressed || repeat) && (ready || (held & (LEFT | RIGHT)))) {
      // The first action of a direction waits 380 ms for its repeat; once that key is the
      // repeating one, the gap is 110 ms.
      s.repeat_ms = now + (s.repeat_key == int32_t(held) ? NEXT_REPEAT_MS : FIRST_REPEAT_MS);
      s.repeat_key = int32_t(held);
    }
  } else {
    s.repeat_key = 0;
  }
  // Handled before Confirm, which tests s.open, so pressing both in the same step cancels.
  if (s.armed && (fresh & CANCEL)) {
    s.open = 0;
    vxm_log("[QUICK] cancelled category=%d\n", s.lists.code);
  }
  vxm_quick_list& l = current_list(s);
  if ((fresh & CONFIRM) && s.armed && s.open && ready && l.current >= 0 && l.current < l.count &&
      l.current < VXM_QUICK_ENTRIES) {
    const vxm_quick_entry& e = l.entries[l.current];
    if (e.usable) {
      int32_t c = s.lists.code;
      s.command = 1;
      s.command_item = e.item;
      s.command_category = c;
      // Stored as both chosen and equipped, since the request is to equip it. If something else is
      // equipped at the next open, the choice is forgotten.
      s.remembered[c - 1] = s.remembered_equipped[c - 1] = e.item;
      vxm_log("[QUICK] requested category=%d item=%04X\n", c, e.item);
    } else {
      std::snprintf(s.message, sizeof s.message, "%s", "Already full");
      s.message_until = now + MESSAGE_MS;
      s.change++;
    }
  }
  if (!s.open) return false;
  // Copied whole under the lock, so the picture can be drawn without holding it.
  out->lists = s.lists;
  out->change = s.change;
  out->message_shown = s.message[0] != 0 && now < s.message_until;
  std::memcpy(out->message, s.message, sizeof out->message);
  return true;
}

// Closes the virtual controller and starts a fresh Script, so the environment variables are read
// again and the file is replayed from its beginning.
void quick::reset_for_tests() {
  Locked lock;
  reset_state(s_state);
  std::memset(s_keys, 0, sizeof s_keys);
  s_mouse = 0;
  if (s_script.stick) SDL_JoystickClose(s_script.stick);
  s_script = Script{};
}
