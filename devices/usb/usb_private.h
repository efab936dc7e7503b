// Inside the USB library: the shared clock, and the resets that let tests
// re-read the environment switches.
#pragma once

#include <SDL2/SDL_joystick.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace usb {

// Milliseconds of one monotonic clock (the pad's press and script timing,
// rumble de-duplication, the mouse smoothing).
uint64_t now_ms();
// Tests replace the clock; null restores the real one.
void set_clock(uint64_t (*clock)());

// A file read like a growing log (the test aids' script files).
struct LogTail {
  long offset = 0;
  std::string line;  // the unfinished last line
};
// Hands on_line each line completed since the last call (CR or LF ends one; a
// longer line is cut at max_len). A file that became shorter was rewritten:
// it is read again from the start.
void read_new_lines(const char* path, LogTail* tail, size_t max_len,
                    const std::function<void(const char*)>& on_line);

// Forget every pad's address and configuration, the script and the switches
// read from the environment (read again at next use).
void pad_reset();

// Script text (RECOMP_PAD_SCRIPT syntax) into the pad's step list; the number
// of steps it holds afterwards.
int pad_script_parse(const char* text);

// A virtual joystick of game-controller type laid out like a pad: 6 axes
// (SDL's order, triggers 4 and 5), 15 buttons in SDL's game-controller order.
SDL_VirtualJoystickDesc virtual_pad_desc(const char* name);

// Forget the keyboard mode, activity and promotion state (read again or
// learned anew); controllers stay in their slots.
void input_reset_switches();

// The host controllers without xbox_OhciInit's once-per-process guard: with
// `thread` false no poll thread runs and tests call ohci_poll themselves.
void ohci_start(bool thread);
// Stops the poll thread, gives the register pages back and forgets all.
void ohci_shutdown();
// One 4 ms frame of the served controller; false when its thread would end.
bool ohci_poll();
// Polls run so far (every poll, operational or not).
uint32_t ohci_polls();

}  // namespace usb
