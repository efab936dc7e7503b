// Host input: four SDL game-controller slots (slot 0 is player 1), the event
// watch that tells keyboard and mouse from controller use, hot-plug and
// promotion to player 1, the pad reads with the keyboard fallback, rumble,
// the smoothed mouse stick, and the scripted virtual "Test pad".
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

namespace {

constexpr int kSlots = 4;
// The event watch compares with >=, so a deflection of 12000 still counts as rest and 12001 as
// use.
constexpr int32_t kAxisActive = 12001;
constexpr uint32_t kPromoteGuardMs = 50;
// Half of kRumbleMs: an unchanged request goes out again once the last one is 500 ms old, while
// that one still has 500 ms to run, so a caller that keeps asking gets rumble without gaps.
constexpr uint64_t kRumbleRepeatMs = 500;
constexpr uint32_t kRumbleMs = 1000;
constexpr int kScriptLine = 127;
constexpr int kScriptQueue = 64;
// The pause lets the pad return to rest between two unchained lines, so that pressing the same
// button twice is seen as two presses.
constexpr uint64_t kScriptGapMs = 200;
constexpr uint64_t kScriptStepMs = 150;

// A slot is free when gc is null, and its id is then -1. The slot owns gc: scan_locked() opens it
// and closes it once the device is gone.
struct Slot {
  SDL_GameController* gc;
  // Can differ from gc: it is set on opening and by a read that finds the device attached, and
  // cleared by a read that gets nothing from the pad.
  int32_t connected;
  int type;
  SDL_JoystickID id;  // -1 none
  // The controller that got the last rumble, kept for comparison only. Promotion swaps gc but not
  // this field, so the next request no longer matches and is sent to the new pad.
  SDL_GameController* rumble_gc;
  uint16_t rumble[2];
  uint64_t rumble_time;
};

struct ScriptEntry {
  // Bit 31 keeps the word non-zero for a line that moves only a stick, which script_line() would
  // otherwise drop as empty.
  uint32_t buttons;  // bit n SDL button n; 16, 17 the triggers; 31 axes given
  int16_t axis[4];
  // Milliseconds on the usb::now_ms() clock; the entry applies from start up to, but not
  // including, end.
  uint64_t start, end;
};

// The test pad and its script; touched by the main thread's hot-plug poll
// and by the start.
struct TestPad {
  SDL_Joystick* pad;
  SDL_Joystick* idle;
  SDL_JoystickID pad_id, idle_id;
  std::string file;
  usb::LogTail tail;
  ScriptEntry queue[kScriptQueue];
  int queued;
  // End of the latest queued entry, the point from which the next line's start is counted, even
  // after that entry has left the queue.
  uint64_t last_end;
  ScriptEntry applied;
  bool applied_once;
  // The +1 keeps 0 free to mean that nothing was logged yet, so even a first read with nothing
  // pressed, which gives 1, is logged.
  uint32_t logged_combo;  // last buttons | pressed analog bytes << 16, +1
};

// Slot fields are guarded by `mutex` (null before the start); the rest are
// single words the event watch changes atomically.
struct Input {
  // Also the sign that input has started: xbox_InputInit() stores it before the first scan, and
  // the functions that touch slots test it first.
  std::atomic<SDL_mutex*> mutex{nullptr};
  Slot slots[kSlots];
  // Goes up with every successful controller read of the slot, whether or not the pad's state
  // changed.
  uint32_t packets[kSlots];
  // -1 nothing seen yet, 0 a controller was used last, 1 the keyboard or mouse was.
  std::atomic<int32_t> activity{-1};
  std::atomic<int32_t> last_active{-1};
  std::atomic<int32_t> p1_id{-1};  // slot 0's instance id, for the event watch
  // Instance id of a pad whose button asks for slot 0, or -1. The event watch writes it and
  // promote() takes it.
  std::atomic<int32_t> promote{-1};
  std::atomic<uint32_t> promote_time{0};
  std::atomic<uint32_t> p1_press_time{0};
  std::atomic<int32_t> rescan{0};
  // Motion summed by the event watch until xbox_InputMouseStick() takes it by exchanging in 0, so
  // no movement is lost between the two.
  std::atomic<int32_t> mouse_dx{0}, mouse_dy{0};
  // Guards the vel_ fields below; the motion sums above are atomic and need no lock.
  SDL_SpinLock mouse_lock = 0;
  float vel_x = 0, vel_y = 0;
  uint64_t vel_time = 0;
  bool vel_started = false;
  std::atomic<int32_t> nintendo_labels{1};
  std::atomic<int32_t> keyboard_mode{-1};  // -1 not read yet
  // Index 0 counts reads where the keyboard is the whole state, index 1 those merged into a pad's
  // state.
  std::atomic<uint32_t> keyboard_packets[2] = {};
  std::atomic<bool> has_test_pad{false};
  TestPad test{};
};
Input s_in;

// The id must be set apart from the zeroing, because 0 can be a real SDL instance id and would
// match in the searches.
void clear_slot(Slot* s) {
  *s = Slot{};
  s->id = -1;
}

int keyboard_mode() {
  int m = s_in.keyboard_mode.load();
  if (m >= 0) return m;
  const char* v = getenv("RECOMP_KEYBOARD");
  // Unset or empty gives 2, where the keyboard replaces the pad while it is the device in use; a
  // value starting with '0' gives 0, off; anything else gives 1, merged with the pad. The result
  // is cached until input_reset_switches().
  m = (!v || !*v) ? 2 : (v[0] == '0' ? 0 : 1);
  s_in.keyboard_mode.store(m);
  return m;
}

// Holds the mutex for a scope. Copying is deleted because a copy would unlock a second time.
struct Locked {
  explicit Locked(SDL_mutex* m) : m_(m) { SDL_LockMutex(m_); }
  ~Locked() { SDL_UnlockMutex(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  // Declared before m_, so the section starts before the wait for the mutex and ends after the
  // destructor body has unlocked it.
  VcpuHostSection section_;
  SDL_mutex* m_;
};

// ---- Keyboard ------------------------------------------------------------------

struct KeyRow {
  SDL_Scancode key, alt;
  int kind;  // 0 button bit, 1 analog byte
  int value;
};
// The button values use the same bit order as kDigital in read_controller(), and the analog values
// index XboxInputState::analog. A change here must stay in step with that function.
constexpr KeyRow kKeyRows[] = {
    {SDL_SCANCODE_UP, SDL_SCANCODE_UNKNOWN, 0, 0x01},
    {SDL_SCANCODE_DOWN, SDL_SCANCODE_UNKNOWN, 0, 0x02},
    {SDL_SCANCODE_LEFT, SDL_SCANCODE_UNKNOWN, 0, 0x04},
    {SDL_SCANCODE_RIGHT, SDL_SCANCODE_UNKNOWN, 0, 0x08},
    {SDL_SCANCODE_RETURN, SDL_SCANCODE_UNKNOWN, 0, 0x10},
    {SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_UNKNOWN, 0, 0x20},
    {SDL_SCANCODE_F, SDL_SCANCODE_UNKNOWN, 0, 0x40},
    {SDL_SCANCODE_G, SDL_SCANCODE_UNKNOWN, 0, 0x80},
    {SDL_SCANCODE_K, SDL_SCANCODE_SPACE, 1, 0},
    {SDL_SCANCODE_L, SDL_SCANCODE_UNKNOWN, 1, 1},
    {SDL_SCANCODE_J, SDL_SCANCODE_UNKNOWN, 1, 2},
    {SDL_SCANCODE_I, SDL_SCANCODE_UNKNOWN, 1, 3},
    {SDL_SCANCODE_E, SDL_SCANCODE_UNKNOWN, 1, 4},
    {SDL_SCANCODE_R, SDL_SCANCODE_UNKNOWN, 1, 5},
    {SDL_SCANCODE_Q, SDL_SCANCODE_UNKNOWN, 1, 6},
    {SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT, 1, 7},
};
struct AxisKeys {
  SDL_Scancode minus, plus;
};
// Left X, left Y, right X, right Y: the key that gives -32767, then +32767.
constexpr AxisKeys kAxisKeys[4] = {{SDL_SCANCODE_A, SDL_SCANCODE_D},
                                   {SDL_SCANCODE_S, SDL_SCANCODE_W},
                                   {SDL_SCANCODE_KP_4, SDL_SCANCODE_KP_6},
                                   {SDL_SCANCODE_KP_5, SDL_SCANCODE_KP_8}};

// Buttons are ORed in and released analog keys are not written, so the caller must pass a cleared
// state.
bool built_in_layout(const uint8_t* keys, XboxInputState* out) {
  auto down = [keys](SDL_Scancode sc) { return sc != SDL_SCANCODE_UNKNOWN && keys[sc] != 0; };
  for (const KeyRow& r : kKeyRows) {
    if (!down(r.key) && !down(r.alt)) continue;
    if (r.kind == 0)
      out->buttons |= static_cast<uint16_t>(r.value);
    else
      out->analog[r.value] = 0xFF;
  }
  // Opposite keys held together cancel to 0. Both ends are 32767 in size, so -32768 does not
  // occur.
  for (int i = 0; i < 4; ++i)
    out->axis[i] = static_cast<int16_t>((down(kAxisKeys[i].plus) ? 32767 : 0) -
                                        (down(kAxisKeys[i].minus) ? 32767 : 0));
  bool any = out->buttons != 0;
  for (uint8_t a : out->analog) any |= a != 0;
  for (int16_t a : out->axis) any |= a != 0;
  return any;
}

// Player 1 from the keyboard and mouse; true when any input is active.
bool keyboard_state(XboxInputState* out, int counter) {
  *out = XboxInputState{};
  const uint8_t* keys = SDL_GetKeyboardState(nullptr);
  static const uint8_t kNone[SDL_NUM_SCANCODES] = {};
  if (!keys) keys = kNone;
  const uint32_t mouse = SDL_GetMouseState(nullptr, nullptr);
  // The external map goes first. When it reports no input, whatever it wrote is wiped and the
  // built-in layout gets its turn.
  bool active = xbox_keyboard_map(keys, mouse, out) != 0;
  if (!active) {
    *out = XboxInputState{};
    active = built_in_layout(keys, out);
  }
  // The number rises on every call, also when no key is down.
  out->packet = ++s_in.keyboard_packets[counter];
  return active;
}

// ---- Controller slots --------------------------------------------------------

void scan_locked() {
  // Detached controllers are closed before the search for new ones, so their slots can be filled
  // in the same pass.
  for (Slot& s : s_in.slots) {
    if (s.gc && !SDL_GameControllerGetAttached(s.gc)) {
      SDL_GameControllerClose(s.gc);
      clear_slot(&s);
    }
  }
  // With a test pad running, real controllers are passed over so that they can't disturb the
  // script.
  const bool test = s_in.has_test_pad.load();
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (!SDL_IsGameController(i)) continue;
    // The loop index is only a position in SDL's current list and shifts on hot-plug; the instance
    // id stays with the device, so slots are matched by id.
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    if (test && id != s_in.test.pad_id && id != s_in.test.idle_id) continue;
    bool taken = false;
    // Opening a device again would add an SDL reference that the single close above does not drop.
    for (const Slot& s : s_in.slots) taken |= s.gc && s.id == id;
    if (taken) continue;
    int free_slot = -1;
    // The lowest free slot is taken, so an empty player 1 slot is filled first.
    for (int k = 0; k < kSlots && free_slot < 0; ++k)
      if (!s_in.slots[k].gc) free_slot = k;
    if (free_slot < 0) break;
    SDL_GameController* gc = SDL_GameControllerOpen(i);
    if (!gc) {
      vxm_log("[INPUT] SDL_GameControllerOpen(%d): %s\n", i, SDL_GetError());
      continue;
    }
    Slot& s = s_in.slots[free_slot];
    s.gc = gc;
    s.connected = 1;
    s.type = SDL_GameControllerGetType(gc);
    s.id = id;
    const char* name = SDL_GameControllerName(gc);
    vxm_log("[INPUT] pad %d: %s\n", free_slot + 1, name ? name : "?");
  }
  // Published on every scan, also as -1 when slot 0 is empty; every button press then asks for
  // promotion.
  s_in.p1_id.store(s_in.slots[0].id);
}

void scan() {
  SDL_mutex* m = s_in.mutex.load();
  if (!m) return;
  Locked g(m);
  scan_locked();
}

// Moves the pad that asked for it into slot 0 by swapping two slots. The exchange uses up the
// request, so a refused one is not tried again until another press.
void promote() {
  const int32_t id = s_in.promote.exchange(-1);
  if (id < 0) return;
  const uint32_t when = s_in.promote_time.load();
  const uint32_t last = s_in.p1_press_time.load();
  // The difference is taken in whichever direction is positive, since the values are unsigned.
  // With player 1's press at 1000 and the other pad's at 1030, 30 is below 50 and the request is
  // dropped.
  if (last != 0 && (when > last ? when - last : last - when) < kPromoteGuardMs) return;
  Locked g(s_in.mutex.load());
  // The search starts at 1, so a pad that already reached slot 0, or has been closed since, ends
  // in the return below.
  int k = 1;
  while (k < kSlots && !(s_in.slots[k].gc && s_in.slots[k].id == id)) ++k;
  if (k == kSlots) return;
  Slot& p1 = s_in.slots[0];
  Slot& cand = s_in.slots[k];
  // A pad of unknown type can't displace one of known type, but it may take an empty slot 0.
  if (p1.gc && p1.type != SDL_CONTROLLER_TYPE_UNKNOWN && cand.type == SDL_CONTROLLER_TYPE_UNKNOWN)
    return;
  // Stopped before the swap: afterwards requests for player 1 go to the new controller and the old
  // one would run on until its time ends.
  if (p1.gc) SDL_GameControllerRumble(p1.gc, 0, 0, 0);
  std::swap(p1.gc, cand.gc);
  std::swap(p1.type, cand.type);
  std::swap(p1.id, cand.id);
  std::swap(p1.connected, cand.connected);
  s_in.p1_id.store(p1.id);
  // Counts the promoting press as player 1's own, so another pad pressed within the guard time
  // can't take the slot straight back.
  s_in.p1_press_time.store(when);
  const char* name = SDL_GameControllerName(p1.gc);
  const char* old = cand.gc ? SDL_GameControllerName(cand.gc) : nullptr;
  vxm_log("[INPUT] pad %d -> 1: %s (type %d; the one before: %s, type %d)\n", k + 1, name ? name : "?",
          p1.type, cand.gc ? (old ? old : "?") : "none", cand.type);
}

// SDL may run a watch on whichever thread adds the event, so this touches only atomics and leaves
// work on slots to xbox_InputHotplugPoll(). SDL ignores a watch's return value.
int event_watch(void*, SDL_Event* e) {
  switch (e->type) {
    case SDL_KEYDOWN:
      if (!e->key.repeat) s_in.activity.store(1);
      break;
    case SDL_MOUSEMOTION:
      s_in.mouse_dx.fetch_add(e->motion.xrel);
      s_in.mouse_dy.fetch_add(e->motion.yrel);
      // Small jitter still reaches the mouse stick but does not switch devices: a step of (2, -2)
      // adds up to 4 and counts, (2, 1) does not.
      if (std::abs(e->motion.xrel) + std::abs(e->motion.yrel) >= 4) s_in.activity.store(1);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEWHEEL: s_in.activity.store(1); break;
    case SDL_CONTROLLERAXISMOTION:
      if (std::abs(static_cast<int32_t>(e->caxis.value)) >= kAxisActive) {
        s_in.activity.store(0);
        s_in.last_active.store(e->caxis.which);
      }
      break;
    case SDL_CONTROLLERBUTTONDOWN: {
      s_in.activity.store(0);
      s_in.last_active.store(e->cbutton.which);
      if (e->cbutton.which == s_in.p1_id.load()) {
        s_in.p1_press_time.store(e->cbutton.timestamp);
      } else {
        // The time is stored before the id, so a promote() that sees the new id does not pair it
        // with an older press time.
        s_in.promote_time.store(e->cbutton.timestamp);
        s_in.promote.store(e->cbutton.which);
      }
      break;
    }
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED: s_in.rescan.store(1); break;
    default: break;
  }
  return 1;
}

// ---- Test pad --------------------------------------------------------------------

SDL_Joystick* attach_virtual(const char* name, SDL_JoystickID* id) {
  // On failure the result is null and *id keeps the caller's value, which start_test_pad() has set
  // to -1.
  const SDL_VirtualJoystickDesc d = usb::virtual_pad_desc(name);
  const int index = SDL_JoystickAttachVirtualEx(&d);
  if (index < 0) return nullptr;
  SDL_Joystick* js = SDL_JoystickOpen(index);
  if (!js) return nullptr;
  *id = SDL_JoystickInstanceID(js);
  // Axes 4 and 5 are the triggers, whose rest position is the low end; left at 0 they would read
  // as half pulled.
  SDL_JoystickSetVirtualAxis(js, 4, -32768);
  SDL_JoystickSetVirtualAxis(js, 5, -32768);
  return js;
}

struct PadToken {
  const char* name;
  int bit;  // SDL button, 16/17 triggers, -1 stick
  int axis, sign;
};
// SDL's Y axes grow downwards, so the up tokens have sign -1.
constexpr PadToken kPadTokens[] = {
    {"a", 0, 0, 0},      {"b", 1, 0, 0},      {"x", 2, 0, 0},      {"y", 3, 0, 0},
    {"back", 4, 0, 0},   {"start", 6, 0, 0},  {"ls", 7, 0, 0},     {"rs", 8, 0, 0},
    {"lb", 9, 0, 0},     {"rb", 10, 0, 0},    {"up", 11, 0, 0},    {"down", 12, 0, 0},
    {"left", 13, 0, 0},  {"right", 14, 0, 0}, {"lt", 16, 0, 0},    {"rt", 17, 0, 0},
    {"lsl", -1, 0, -1},  {"lsr", -1, 0, 1},   {"lsu", -1, 1, -1},  {"lsd", -1, 1, 1},
    {"rsl", -1, 2, -1},  {"rsr", -1, 2, 1},   {"rsu", -1, 3, -1},  {"rsd", -1, 3, 1},
};

// One token of a test-pad line; false when it is unknown.
bool pad_token(const char* t, size_t n, ScriptEntry* e) {
  for (const PadToken& k : kPadTokens) {
    const size_t len = strlen(k.name);
    // A row matches as a prefix. "lsl50" first meets "ls", which fails the length test as a
    // button, and goes on to "lsl", which takes the "50" as a percentage.
    if (n < len || strncmp(t, k.name, len) != 0) continue;
    if (k.bit >= 0) {
      if (n != len) continue;
      e->buttons |= 1u << k.bit;
      return true;
    }
    long pct = 100;
    if (n > len) {
      char digits[8] = {};
      if (n - len >= sizeof digits) continue;
      memcpy(digits, t + len, n - len);
      char* end = nullptr;
      pct = strtol(digits, &end, 10);
      // Trailing text or a value outside 0 to 100 rejects the row, and with no other match the
      // token is unknown.
      if (*end != '\0' || pct < 0 || pct > 100) continue;
    }
    // "lsl50" gives -1 * 50 * 32767 / 100 = -16383.
    e->axis[k.axis] = static_cast<int16_t>(k.sign * pct * 32767 / 100);
    e->buttons |= 1u << 31;
    return true;
  }
  return false;
}

// Parses one line and queues it. "a+rt:300" sets bits 0 and 16 for 300 ms; a leading '&' makes the
// line follow the one before without a gap.
void script_line(const char* line, uint64_t now) {
  TestPad& t = s_in.test;
  const bool chained = line[0] == '&';
  const char* p = chained ? line + 1 : line;
  ScriptEntry e{};
  uint64_t duration = kScriptStepMs;
  while (*p) {
    const char* tok = p;
    while (*p && *p != '+' && *p != ':') ++p;
    if (p > tok) pad_token(tok, static_cast<size_t>(p - tok), &e);
    if (*p == ':') {
      // Base 0 also accepts hexadecimal with 0x. The duration ends the line; nothing after it is
      // parsed as a token.
      duration = strtoul(p + 1, nullptr, 0);
      break;
    }
    if (*p == '+') ++p;
  }
  bool any = e.buttons != 0;
  if (!any || t.queued >= kScriptQueue) return;
  // With the last entry ending at 1000, a plain line starts at 1200 and a chained one at 1000. As
  // no start lies before last_end, the queue stays in time order without overlaps and
  // run_test_pad() need look only at its front.
  uint64_t start = chained ? t.last_end : t.last_end + kScriptGapMs;
  if (start < now) start = now;
  e.start = start;
  e.end = start + duration;
  t.last_end = e.end;
  t.queue[t.queued++] = e;
  vxm_log("  PAD: host \"%s\"\n", line);
}

void read_script(uint64_t now) {
  usb::read_new_lines(s_in.test.file.c_str(), &s_in.test.tail, kScriptLine,
                      [now](const char* line) { script_line(line, now); });
}

void run_test_pad() {
  TestPad& t = s_in.test;
  const uint64_t now = usb::now_ms();
  read_script(now);
  // An entry whose whole span passed between two polls is dropped here without having been
  // applied.
  int drop = 0;
  while (drop < t.queued && t.queue[drop].end <= now) ++drop;
  if (drop) {
    memmove(t.queue, t.queue + drop, sizeof(ScriptEntry) * static_cast<size_t>(t.queued - drop));
    t.queued -= drop;
  }
  // Stays all zero in the gaps between entries, which releases everything.
  ScriptEntry state{};
  if (t.queued && t.queue[0].start <= now) {
    state.buttons = t.queue[0].buttons;
    memcpy(state.axis, t.queue[0].axis, sizeof state.axis);
  }
  // The virtual pad is written only on a change; applied_once forces the first write, when the
  // zeroed record would look like a match.
  if (t.applied_once && state.buttons == t.applied.buttons &&
      memcmp(state.axis, t.applied.axis, sizeof state.axis) == 0)
    return;
  t.applied = state;
  t.applied_once = true;
  for (int a = 0; a < 4; ++a) SDL_JoystickSetVirtualAxis(t.pad, a, state.axis[a]);
  for (int b = 0; b < 15; ++b) SDL_JoystickSetVirtualButton(t.pad, b, (state.buttons >> b) & 1);
  SDL_JoystickSetVirtualAxis(t.pad, 4, (state.buttons & (1u << 16)) ? 32767 : -32768);
  SDL_JoystickSetVirtualAxis(t.pad, 5, (state.buttons & (1u << 17)) ? 32767 : -32768);
}

void start_test_pad() {
  const char* file = getenv("RECOMP_PAD_HOST");
  if (!file || !*file) return;
  TestPad& t = s_in.test;
  // Set before attaching, so that a pad that fails to attach can't match a real device's id in the
  // scan.
  t.pad_id = t.idle_id = -1;
  if (vxm_env_on("RECOMP_PAD_HOST_IDLE")) t.idle = attach_virtual("Idle pad", &t.idle_id);
  t.pad = attach_virtual("Test pad", &t.pad_id);
  t.file = file;
  // Stays false when attaching failed, and the scan then accepts real controllers as usual.
  s_in.has_test_pad.store(t.pad != nullptr);
  vxm_log("  PAD: host test pad from %s%s\n", file, t.pad ? "" : " (not attached)");
}

// ---- Reading a pad -------------------------------------------------------------

void log_test_pad_read(const XboxInputState& s) {
  uint32_t pressed = 0;
  // An analog byte counts as pressed from 31 up, so light trigger movement does not fill the log.
  for (int i = 0; i < 8; ++i) pressed |= (s.analog[i] > 0x1E ? 1u : 0u) << i;
  const uint32_t combo = (s.buttons | pressed << 16) + 1;
  if (combo == s_in.test.logged_combo) return;
  s_in.test.logged_combo = combo;
  vxm_log("  PAD: player 1 buttons=0x%04X analog=%c%c%c%c%c%c%c%c\n", s.buttons,
          "01"[pressed & 1], "01"[pressed >> 1 & 1], "01"[pressed >> 2 & 1], "01"[pressed >> 3 & 1],
          "01"[pressed >> 4 & 1], "01"[pressed >> 5 & 1], "01"[pressed >> 6 & 1], "01"[pressed >> 7 & 1]);
}

// Out from slot `index`'s controller; false when the slot emptied meanwhile.
bool read_controller(int index, XboxInputState* out) {
  // read_pad() released the mutex after its own check, so the handle is fetched again under this
  // lock.
  Locked g(s_in.mutex.load());
  SDL_GameController* gc = s_in.slots[index].gc;
  if (!gc) return false;
  *out = XboxInputState{};
  out->packet = ++s_in.packets[index];
  auto button = [gc](int b) { return SDL_GameControllerGetButton(gc, static_cast<SDL_GameControllerButton>(b)); };
  auto axis = [gc](int a) { return SDL_GameControllerGetAxis(gc, static_cast<SDL_GameControllerAxis>(a)); };
  // Position i is the output bit: up, down, left, right, start, back, then the left and right
  // stick buttons.
  constexpr int kDigital[8] = {11, 12, 13, 14, 6, 4, 7, 8};
  for (int i = 0; i < 8; ++i)
    if (button(kDigital[i])) out->buttons |= static_cast<uint16_t>(1u << i);
  constexpr int kAnalog[6] = {0, 1, 2, 3, 9, 10};
  for (int i = 0; i < 6; ++i) out->analog[i] = button(kAnalog[i]) ? 0xFF : 0;
  // SDL gives triggers as 0 to 32767, and 32767 >> 7 is 255, the full byte.
  out->analog[6] = static_cast<uint8_t>(axis(4) >> 7);
  out->analog[7] = static_cast<uint8_t>(axis(5) >> 7);
  out->axis[0] = axis(0);
  // Flips Y so that up is positive. The complement can't overflow as negation would: -32768
  // becomes 32767, and the centre 0 becomes -1.
  out->axis[1] = static_cast<int16_t>(~axis(1));
  out->axis[2] = axis(2);
  out->axis[3] = static_cast<int16_t>(~axis(3));
  return true;
}

uint32_t read_pad(int32_t index, XboxInputState* out, bool raw) {
  if (index < 0 || index >= kSlots || !out) return XBOX_INPUT_NOT_CONNECTED;
  SDL_mutex* m = s_in.mutex.load();
  bool attached = false;
  if (m) {
    Locked g(m);
    Slot& s = s_in.slots[index];
    // An unplugged pad keeps its slot until the next scan, so the handle alone does not prove that
    // it is there.
    attached = s.gc && SDL_GameControllerGetAttached(s.gc);
    if (attached) s.connected = 1;
  }
  const int mode = keyboard_mode();
  const bool player1 = index == 0 && !raw;
  if (player1 && mode == 2 && m && xbox_InputKeyboardActive()) {
    keyboard_state(out, 0);
    return 0;
  }
  if (attached && read_controller(index, out)) {
    if (!raw) xbox_pad_remap(out, index);
    if (player1 && s_in.has_test_pad.load()) log_test_pad_read(*out);
    if (player1 && mode == 1) {
      XboxInputState k;
      // Merging: buttons add up, while a pressed key's analog byte or axis replaces the pad's.
      // Idle keys leave the pad's values alone, and the packet number stays the pad's.
      if (keyboard_state(&k, 1)) {
        out->buttons |= k.buttons;
        for (int i = 0; i < 8; ++i)
          if (k.analog[i]) out->analog[i] = k.analog[i];
        for (int i = 0; i < 4; ++i)
          if (k.axis[i]) out->axis[i] = k.axis[i];
      }
    }
    return 0;
  }
  if (m) {
    Locked g(m);
    s_in.slots[index].connected = 0;
  }
  if (player1 && mode != 0 && m) {
    keyboard_state(out, 0);
    return 0;
  }
  return XBOX_INPUT_NOT_CONNECTED;
}

// The slot of player 1's pad for prompts, or -1.
int prompt_slot_locked() {
  // Before any controller was used, the first occupied slot counts. If the pad used last is gone,
  // nothing matches and prompts get the unknown type.
  const int32_t active = s_in.last_active.load();
  for (int k = 0; k < kSlots; ++k) {
    const Slot& s = s_in.slots[k];
    if (s.gc && (active < 0 || s.id == active)) return k;
  }
  return -1;
}

int prompt_type() {
  SDL_mutex* m = s_in.mutex.load();
  if (!m) return SDL_CONTROLLER_TYPE_UNKNOWN;
  Locked g(m);
  const int k = prompt_slot_locked();
  return k < 0 ? SDL_CONTROLLER_TYPE_UNKNOWN : s_in.slots[k].type;
}

}  // namespace

// Weak default that reports no input, which sends keyboard_state() to the built-in layout; a
// strong definition elsewhere replaces it.
extern "C" __attribute__((weak)) int xbox_keyboard_map(const uint8_t*, uint32_t, XboxInputState*) {
  return 0;
}
extern "C" __attribute__((weak)) void xbox_pad_remap(XboxInputState*, int32_t) {}

void xbox_InputInit(void) {
  if (s_in.mutex.load()) return;
  for (Slot& s : s_in.slots) clear_slot(&s);
  SDL_mutex* m = SDL_CreateMutex();
  if (!m) {
    vxm_log("[INPUT] SDL_CreateMutex: %s\n", SDL_GetError());
    return;
  }
  const bool labels = s_in.nintendo_labels.load() != 0;
  // The hint must be set before the subsystem starts. If it already runs and labels are off, it is
  // shut down and started again so that the setting takes effect.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, labels ? "1" : "0");
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) && !labels) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
    vxm_log("[INPUT] SDL_InitSubSystem(game controller): %s\n", SDL_GetError());
  // Needs the running subsystem, and must come before the scan, which looks up the test pad's ids.
  start_test_pad();
  s_in.mutex.store(m);
  scan();
  // Added last, so the slots are filled and p1_id is set before the first press is judged.
  SDL_AddEventWatch(event_watch, nullptr);
}

void xbox_InputHotplugPoll(void) {
  if (s_in.has_test_pad.load()) run_test_pad();
  if (!s_in.mutex.load()) return;
  // The scan runs before promote(), so a pad plugged in and pressed since the last poll already
  // has a slot to be found in.
  if (s_in.rescan.exchange(0)) scan();
  promote();
}

uint32_t xbox_InputGetState(int32_t pad, XboxInputState* state) { return read_pad(pad, state, false); }
uint32_t xbox_InputGetStateRaw(int32_t pad, XboxInputState* state) { return read_pad(pad, state, true); }

uint32_t xbox_InputSetState(int32_t pad, const uint16_t motors[2]) {
  SDL_mutex* m = s_in.mutex.load();
  if (pad < 0 || pad >= kSlots || !motors || !m) return XBOX_INPUT_NOT_CONNECTED;
  Locked g(m);
  Slot& s = s_in.slots[pad];
  if (!s.gc) return XBOX_INPUT_NOT_CONNECTED;
  const uint64_t now = usb::now_ms();
  // A repeated request is skipped for up to 500 ms, provided the same controller still sits in the
  // slot.
  if (s.rumble_gc == s.gc && s.rumble[0] == motors[0] && s.rumble[1] == motors[1] &&
      now - s.rumble_time < kRumbleRepeatMs)
    return 0;
  SDL_GameControllerRumble(s.gc, motors[0], motors[1], kRumbleMs);
  s.rumble_gc = s.gc;
  s.rumble[0] = motors[0];
  s.rumble[1] = motors[1];
  s.rumble_time = now;
  return 0;
}

int32_t xbox_InputControllerPresent(void) {
  SDL_mutex* m = s_in.mutex.load();
  if (!m) return 0;
  Locked g(m);
  for (const Slot& s : s_in.slots)
    if (s.gc) return 1;
  return 0;
}

int32_t xbox_InputKeyboardActive(void) {
  const int32_t a = s_in.activity.load();
  if (a == 0 || a == 1) return a;
  // Nothing used yet: the keyboard counts as active only if no controller is open.
  return xbox_InputControllerPresent() ? 0 : 1;
}

int32_t xbox_InputTouchUsed(void) {
  int32_t a = s_in.activity.load();
  // Sets the activity to "controller" and returns what it was before. A failed exchange reloads a,
  // so a key press arriving meanwhile is not missed.
  while (a != 0 && !s_in.activity.compare_exchange_weak(a, 0)) {
  }
  return a;
}

int32_t xbox_InputIsConnected(int32_t pad) {
  SDL_mutex* m = s_in.mutex.load();
  if (pad < 0 || pad >= kSlots || !m) return 0;
  Locked g(m);
  return s_in.slots[pad].connected;
}

uint32_t xbox_InputGetCapabilities(int32_t pad, uint32_t, uint8_t* out) {
  SDL_mutex* m = s_in.mutex.load();
  if (pad < 0 || pad >= kSlots || !out || !m) return XBOX_INPUT_NOT_CONNECTED;
  {
    Locked g(m);
    if (!s_in.slots[pad].gc) return XBOX_INPUT_NOT_CONNECTED;
  }
  // The caller's buffer must hold at least 26 bytes.
  memset(out, 0, 26);
  out[0] = 0x01;
  out[1] = 0x01;
  return 0;
}

// Read only by xbox_InputInit(), so it has to be called before that to have an effect.
void xbox_InputNintendoLabels(int32_t on) { s_in.nintendo_labels.store(on); }

int32_t xbox_InputPadPlayStation(void) {
  const int t = prompt_type();
  return t == SDL_CONTROLLER_TYPE_PS3 || t == SDL_CONTROLLER_TYPE_PS4 || t == SDL_CONTROLLER_TYPE_PS5;
}

int32_t xbox_InputPadNintendo(void) {
  const int t = prompt_type();
  return t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO || t == 11 || t == 12 || t == 13;
}

// Turns mouse motion into a stick position. full_scale is the speed in counts per second that
// gives full deflection, and must not be 0.
void xbox_InputMouseStick(int16_t* x, int16_t* y, float full_scale) {
  SDL_AtomicLock(&s_in.mouse_lock);
  const uint64_t now = usb::now_ms();
  // Calls less than 10 ms apart reuse the last velocity, since tiny intervals would make it jump.
  if (!s_in.vel_started || now - s_in.vel_time >= 10) {
    float dt = s_in.vel_started ? static_cast<float>(now - s_in.vel_time) / 1000.0f : 0.01f;
    if (dt > 0.1f) dt = 0.1f;
    const float mx = static_cast<float>(s_in.mouse_dx.exchange(0));
    const float my = static_cast<float>(s_in.mouse_dy.exchange(0));
    // Half old, half new: from rest, 20 counts in 10 ms are 2000 per second, so the velocity
    // becomes 1000. With full_scale 2000 that is 0.5, a stick value of 16383.
    s_in.vel_x = 0.5f * s_in.vel_x + 0.5f * mx / dt;
    s_in.vel_y = 0.5f * s_in.vel_y + 0.5f * my / dt;
    s_in.vel_time = now;
    s_in.vel_started = true;
  }
  // SDL's Y grows downwards and the stick's upwards, hence the minus sign.
  const float vx = s_in.vel_x / full_scale, vy = -s_in.vel_y / full_scale;
  SDL_AtomicUnlock(&s_in.mouse_lock);
  auto stick = [](float v) {
    if (v > 1.0f) return static_cast<int16_t>(32767);
    return static_cast<int16_t>((v < -1.0f ? -1.0f : v) * 32767.0f);
  };
  if (x) *x = stick(vx);
  if (y) *y = stick(vy);
}

namespace usb {

SDL_VirtualJoystickDesc virtual_pad_desc(const char* name) {
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  // Axes 0 to 3 are the sticks and 4 and 5 the triggers; run_test_pad() writes exactly these axes
  // and buttons 0 to 14.
  d.naxes = 6;
  d.nbuttons = 15;
  d.name = name;
  return d;
}

// Makes the keyboard setting be read from the environment again and forgets past activity. The
// mutex, the open slots and the label setting stay as they are.
void input_reset_switches() {
  s_in.keyboard_mode.store(-1);
  s_in.activity.store(-1);
  s_in.last_active.store(-1);
  s_in.promote.store(-1);
  s_in.p1_press_time.store(0);
}

}  // namespace usb
