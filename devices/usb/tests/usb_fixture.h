// Test helpers: an injected clock, SDL virtual game controllers with a rumble
// recorder, and environment switches that are undone when the test ends.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/kit/env_var.h"

namespace usbt {

// The library's clock, moved by hand.
struct FakeClock {
  FakeClock();
  ~FakeClock();
  static void set(uint64_t ms);
  static void advance(uint64_t ms);
};

// Sets (or with null unsets) one variable for the fixture's lifetime.
using Env = testkit::EnvVar;

// An SDL virtual joystick of game-controller type: 6 axes (the triggers 4
// and 5 start released), 15 buttons, SDL's button numbering.
class VirtualPad {
 public:
  VirtualPad(uint16_t vendor, uint16_t product, const char* name = "Virtual pad");
  ~VirtualPad();
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;
  bool ok() const { return js_ != nullptr; }
  SDL_JoystickID id() const { return id_; }
  void button(int b, bool down);
  void axis(int a, int16_t value);
  // Each SDL rumble request that reached the joystick: {low, high}.
  std::vector<std::pair<uint16_t, uint16_t>> rumbles();

 private:
  static int on_rumble(void* self, uint16_t low, uint16_t high);
  SDL_Joystick* js_ = nullptr;
  SDL_JoystickID id_ = -1;
  std::mutex lock_;
  std::vector<std::pair<uint16_t, uint16_t>> rumbles_;
};

// Host input started the way the shell starts it, with SDL's dummy drivers and
// no real device (a test environment's SetUp).
void start_input();

// SDL state into the controllers and events through the watch.
void pump();
// Pumps and runs the hot-plug poll until SDL and the slots have settled.
void settle();

}  // namespace usbt
