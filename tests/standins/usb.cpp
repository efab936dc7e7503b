// The shell's unit tests' recording double of devices/usb (the programs and
// the USB tests link the real library): one register page that reads back
// what was written, and pad states set by the test.
#include <map>
#include <mutex>

#include "tests/standins/standins.h"

namespace {
// Doubles the USB register page and the host input answers. A register read or write first asks
// owns(); outside the page, or with the page off, it returns 0 and leaves no record. Registers and
// pad states are guarded by s_mu, while the switch and the keyboard, family and mouse answers are
// plain variables without it. Registers keep their values when the page is switched off and on
// again.
std::mutex s_mu;
int s_on = 0;
std::map<uint32_t, uint32_t> s_regs;
// Dropping the low 12 bits leaves the page address: 0xFED00ABC matches, 0xFED01000 does not.
bool owns(uint32_t va) { return s_on && (va & 0xFFFFF000u) == 0xFED00000u; }
}  // namespace

void standin_ohci_set_on(int on) { s_on = on; }

int xbox_OhciRead32(uint32_t va, uint32_t* value) {
  if (!owns(va)) return 0;
  standin_record("xbox_OhciRead32", va);
  // The lookup below inserts a missing register as 0, so one that was never written reads 0. That
  // insertion changes the map, so even a read needs the lock.
  std::lock_guard<std::mutex> lock(s_mu);
  *value = s_regs[va];
  return 1;
}

int xbox_OhciWrite32(uint32_t va, uint32_t value) {
  if (!owns(va)) return 0;
  standin_record("xbox_OhciWrite32", va, value);
  std::lock_guard<std::mutex> lock(s_mu);
  s_regs[va] = value;
  return 1;
}

// Host input.
namespace {
struct InputStandin {
  bool connected[4] = {};
  XboxInputState pads[4] = {};
  // Starts at 1, so the keyboard counts as active unless a test turns it off.
  int32_t keyboard_active = 1;
  int32_t playstation = 0;
  int32_t nintendo = 0;
  int16_t mouse_x = 0;
  int16_t mouse_y = 0;
};
InputStandin s_input;
}  // namespace

// Nothing in this file reads or changes these four; they are definitions for other code to link
// against.
int32_t usb_gamepad_back_start_host = 0;
int32_t usb_gamepad_block = 0;
uint8_t usb_gamepad_inject = 0;
uint8_t usb_gamepad_inject_analog = 0;

void standin_input_set_pad(int32_t pad, const XboxInputState* state) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (pad < 0 || pad > 3) return;
  s_input.connected[pad] = state != nullptr;
  // A null state also clears the stored pad, so no old buttons remain behind a disconnected one.
  s_input.pads[pad] = state ? *state : XboxInputState{};
}

void standin_input_set_keyboard_active(int32_t on) { s_input.keyboard_active = on; }

void standin_input_set_family(int32_t playstation, int32_t nintendo) {
  s_input.playstation = playstation;
  s_input.nintendo = nintendo;
}

void standin_input_set_mouse(int16_t x, int16_t y) {
  s_input.mouse_x = x;
  s_input.mouse_y = y;
}

uint32_t xbox_InputGetState(int32_t pad, XboxInputState* state) {
  std::lock_guard<std::mutex> lock(s_mu);
  // The range test comes first so that a bad number never indexes the array. On this path *state
  // is not written.
  if (pad < 0 || pad > 3 || !s_input.connected[pad]) return XBOX_INPUT_NOT_CONNECTED;
  *state = s_input.pads[pad];
  return 0;
}

uint32_t xbox_InputGetStateRaw(int32_t pad, XboxInputState* state) {
  // The same answer as the plain call, which takes s_mu itself, so do not hold that lock here.
  return xbox_InputGetState(pad, state);
}

int32_t xbox_InputKeyboardActive(void) { return s_input.keyboard_active; }
int32_t xbox_InputPadPlayStation(void) { return s_input.playstation; }
int32_t xbox_InputPadNintendo(void) { return s_input.nintendo; }

void xbox_InputNintendoLabels(int32_t on) {
  standin_record("xbox_InputNintendoLabels", static_cast<uint32_t>(on));
}

void xbox_InputMouseStick(int16_t* x, int16_t* y, float full_scale) {
  // The scale is recorded without its fraction, 1.5 as 1, and does not affect the answer: x and y
  // come back as the test set them.
  standin_record("xbox_InputMouseStick", static_cast<uint64_t>(full_scale));
  *x = s_input.mouse_x;
  *y = s_input.mouse_y;
}

// A fault on the register page counts as handled.
int xbox_OhciOwnsAddress(uint32_t va) { return owns(va) ? 1 : 0; }

int xbox_OhciHandleMmio(Win32FaultContext*, uint32_t va) {
  // Recorded before the page check, so faults at addresses outside the page appear in the call
  // list too.
  standin_record("xbox_OhciHandleMmio", va);
  return owns(va) ? 1 : 0;
}

void xbox_OhciInit(void) { standin_record("xbox_OhciInit"); }
void xbox_InputInit(void) { standin_record("xbox_InputInit"); }
