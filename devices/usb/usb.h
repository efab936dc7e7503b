// USB pads and host input: the pad state the game reads, the host-input
// queries, the exported pad flags and the two hooks of the game program.
#pragma once

#include <cstdint>

// One pad's state as the Xbox pad reports it.
struct XboxInputState {
  uint32_t packet;    // packet number; the keyboard map leaves it alone
  uint16_t buttons;   // 0x01 up, 0x02 down, 0x04 left, 0x08 right, 0x10 Start,
                      // 0x20 Back, 0x40 left stick button, 0x80 right stick button
  uint8_t analog[8];  // A, B, X, Y, LB, RB, LT, RT: 0 to 255
  int16_t axis[4];    // left x, left y, right x, right y; y positive up
};

enum : uint32_t { XBOX_INPUT_NOT_CONNECTED = 1167 };

struct Win32FaultContext;

extern "C" {

// Register access for the device-register form of translated code: 1 when
// the address is a controller register (the access was done), else 0.
int xbox_OhciRead32(uint32_t va, uint32_t* value);
int xbox_OhciWrite32(uint32_t va, uint32_t value);
// One line per controller: access counts and the main registers.
void xbox_OhciReport(void);
// Non-zero when the guest address lies in an OHCI controller's register page.
int xbox_OhciOwnsAddress(uint32_t va);
// Emulates the faulting access on an OHCI register and advances the context
// past it; non-zero when it did.
int xbox_OhciHandleMmio(Win32FaultContext* context, uint32_t va);

// The two OHCI controllers, their register trap and poll thread, and the pad
// device when RECOMP_USB is set; boot thread, after the imports are bound.
void xbox_OhciInit(void);
// Once per process, main thread, only with a window: game controllers and the
// keyboard and mouse watch. Input never started answers "not connected".
void xbox_InputInit(void);

// Pad 0 to 3. 0, or XBOX_INPUT_NOT_CONNECTED.
uint32_t xbox_InputGetState(int32_t pad, XboxInputState* state);
// The same without the pad remap and the keyboard fallback.
uint32_t xbox_InputGetStateRaw(int32_t pad, XboxInputState* state);
// motors: left (low-frequency), right (high-frequency). 0, or
// XBOX_INPUT_NOT_CONNECTED.
uint32_t xbox_InputSetState(int32_t pad, const uint16_t motors[2]);
// Main thread, about every 2 ms from the window pump: the test pad's script,
// controllers plugged in or out, and promotion to player 1.
void xbox_InputHotplugPoll(void);
int32_t xbox_InputKeyboardActive(void);
int32_t xbox_InputControllerPresent(void);
// -1 before any use, 1 keyboard or mouse, 0 a controller; a non-zero answer
// is reset to 0.
int32_t xbox_InputTouchUsed(void);
int32_t xbox_InputIsConnected(int32_t pad);
// out: 26 bytes. 0, or XBOX_INPUT_NOT_CONNECTED.
uint32_t xbox_InputGetCapabilities(int32_t pad, uint32_t flags, uint8_t* out);
int32_t xbox_InputPadPlayStation(void);
int32_t xbox_InputPadNintendo(void);
void xbox_InputNintendoLabels(int32_t on);
// Smoothed mouse motion since the last call as stick values (-32767..32767,
// y positive up); full_scale units per second give full deflection.
void xbox_InputMouseStick(int16_t* x, int16_t* y, float full_scale);

// While non-zero, no pad's reports carry host pad state; pad 1's carry only
// the injected digital bits.
extern int32_t usb_gamepad_block;
// ORed into the low byte of pad 1's digital buttons; changed only with atomic
// OR and AND.
extern uint8_t usb_gamepad_inject;
// Each bit reports that analog button of pad 1 fully pressed (bit 0 A, 1 B,
// 2 X, 3 Y, 4 and 5 the small buttons, 6 LT, 7 RT) while not blocked; atomic
// OR and AND only.
extern uint8_t usb_gamepad_inject_analog;
// While non-zero, Start is cleared from pad reports while Back is held.
extern int32_t usb_gamepad_back_start_host;

// The pad device behind each root-hub port (pad taken modulo 4), for the host
// controller: USB address, configured, and the three transfer kinds.
uint8_t usb_gamepad_address(int32_t pad);
int32_t usb_gamepad_configured(int32_t pad);
// setup: the 8-byte packet. Bytes placed in out (a data stage, maybe 0), or
// -1 to stall.
int32_t usb_gamepad_control(int32_t pad, const uint8_t setup[8], uint8_t* out, int32_t capacity);
// 20 with the input report written, 0 when capacity is below 20.
int32_t usb_gamepad_report(int32_t pad, uint8_t* out, int32_t capacity);
// The game's output report: rumble for the host pad.
void usb_gamepad_rumble(int32_t pad, const uint8_t* data, int32_t length);

// Hooks of the game program; host input keeps weak defaults (0, nothing).
// keys: 512 bytes indexed by SDL scancode; mouse_buttons: the SDL mask. Fills
// buttons, analog bytes and axes of a zeroed record; 1 when it did.
int xbox_keyboard_map(const uint8_t* keys, uint32_t mouse_buttons, XboxInputState* out);
// Rewrites a connected pad's state in place on every non-raw read.
void xbox_pad_remap(XboxInputState* state, int32_t pad);

}  // extern "C"

// Every writer changes usb_gamepad_inject atomically; readers load it so too.
inline uint8_t usb_gamepad_inject_load() { return __atomic_load_n(&usb_gamepad_inject, __ATOMIC_ACQUIRE); }
