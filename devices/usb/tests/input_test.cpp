// Host input with SDL virtual game controllers (no device needed): button and
// axis values, hot-plug and promotion, pad families by vendor and product id,
// rumble de-duplication, capabilities, the keyboard-mode fallbacks, the
// activity flag and the mouse stick.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"

namespace {

// SDL with no real device, started once the way the shell starts it.
class SdlInput : public testing::Environment {
 public:
  void SetUp() override { usbt::start_input(); }
};
const testing::Environment* const s_env = testing::AddGlobalTestEnvironment(new SdlInput);

class Input : public testing::Test {
 protected:
  void SetUp() override {
    usb::input_reset_switches();
    usbt::settle();
  }
  static XboxInputState state(int pad, uint32_t* result = nullptr, bool raw = false) {
    XboxInputState s{};
    const uint32_t r = raw ? xbox_InputGetStateRaw(pad, &s) : xbox_InputGetState(pad, &s);
    if (result) *result = r;
    return s;
  }
  usbt::Env keyboard_{"RECOMP_KEYBOARD", "0"};
};

struct ButtonCase {
  int sdl;
  uint16_t bit;  // or
  int analog;    // -1 none
};

// Guards against SDL buttons landing on the wrong pad bit or analog byte.
TEST_F(Input, ButtonsAndAxesReachTheState) {
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  uint32_t r = 0;
  state(0, &r);
  ASSERT_EQ(r, 0u);
  EXPECT_EQ(xbox_InputIsConnected(0), 1);
  const ButtonCase cases[] = {
      {11, 0x01, -1}, {12, 0x02, -1}, {13, 0x04, -1}, {14, 0x08, -1}, {6, 0x10, -1},
      {4, 0x20, -1},  {7, 0x40, -1},  {8, 0x80, -1},  {0, 0, 0},      {1, 0, 1},
      {2, 0, 2},      {3, 0, 3},      {9, 0, 4},      {10, 0, 5},     {5, 0, -1},
  };
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.sdl);
    pad.button(c.sdl, true);
    usbt::pump();
    const XboxInputState s = state(0);
    EXPECT_EQ(s.buttons, c.bit);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.analog[i], i == c.analog ? 0xFF : 0) << i;
    pad.button(c.sdl, false);
  }
  struct AxisCase {
    int sdl;
    int16_t value;
    int axis, analog;
    int expected;
  };
  const AxisCase axes[] = {
      {0, -32768, 0, -1, -32768}, {1, 32767, 1, -1, -32768}, {1, -32768, 1, -1, 32767},
      {2, 1234, 2, -1, 1234},     {3, 100, 3, -1, -101},     {4, 32767, -1, 6, 255},
      {5, 0, -1, 7, 127},
  };
  for (const AxisCase& c : axes) {
    SCOPED_TRACE(c.sdl);
    pad.axis(c.sdl, c.value);
    usbt::pump();
    const XboxInputState s = state(0);
    EXPECT_EQ(c.axis >= 0 ? s.axis[c.axis] : s.analog[c.analog], c.expected);
    pad.axis(c.sdl, c.sdl >= 4 ? -32768 : 0);
  }
  usbt::pump();
  const uint32_t before = state(0).packet;
  EXPECT_EQ(state(0).packet, before + 1);
}

// Guards against a new controller never reaching a slot, a removed one
// staying, and promotion swapping the wrong slots or ignoring the 50 ms guard.
TEST_F(Input, HotplugAndPromotion) {
  auto first = std::make_unique<usbt::VirtualPad>(0x045E, 0x028E, "First");
  usbt::VirtualPad second(0x054C, 0x05C4, "Second");
  ASSERT_TRUE(first->ok() && second.ok());
  usbt::settle();
  EXPECT_EQ(xbox_InputIsConnected(0), 1);
  EXPECT_EQ(xbox_InputIsConnected(1), 1);
  EXPECT_EQ(xbox_InputPadPlayStation(), 0) << "first occupied slot: the Xbox-style one";

  second.button(0, true);  // A on the pad in slot 2
  usbt::settle();
  second.button(0, false);
  usbt::pump();
  EXPECT_EQ(xbox_InputPadPlayStation(), 1) << "the last active pad";
  second.button(1, true);
  usbt::pump();
  EXPECT_EQ(state(0).analog[1], 0xFF) << "slot 2's pad is player 1 now";
  EXPECT_EQ(state(1).analog[1], 0);
  second.button(1, false);

  // A press on the other pad within 50 ms of player 1's own press: no swap.
  second.button(2, true);
  first->button(3, true);
  usbt::settle();
  second.button(2, false);
  first->button(3, false);
  usbt::pump();
  second.button(1, true);
  usbt::pump();
  EXPECT_EQ(state(0).analog[1], 0xFF) << "no promotion inside the guard";
  second.button(1, false);

  first.reset();  // unplugged
  usbt::settle();
  uint32_t r = 0;
  state(1, &r);
  EXPECT_EQ(r, XBOX_INPUT_NOT_CONNECTED);
  EXPECT_EQ(xbox_InputIsConnected(1), 0);
  EXPECT_EQ(xbox_InputControllerPresent(), 1);
}

struct FamilyCase {
  const char* name;
  uint16_t vendor, product;
  int playstation, nintendo;
};

// Guards against prompts in the wrong button family.
TEST_F(Input, PadFamilyByVendorAndProduct) {
  const FamilyCase cases[] = {
      {"PS4", 0x054C, 0x05C4, 1, 0},
      {"PS5", 0x054C, 0x0CE6, 1, 0},
      {"Switch Pro", 0x057E, 0x2009, 0, 1},
      {"Xbox 360", 0x045E, 0x028E, 0, 0},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    usbt::VirtualPad pad(c.vendor, c.product, c.name);
    ASSERT_TRUE(pad.ok());
    usbt::settle();
    usb::input_reset_switches();
    EXPECT_EQ(xbox_InputPadPlayStation(), c.playstation);
    EXPECT_EQ(xbox_InputPadNintendo(), c.nintendo);
  }
  EXPECT_EQ(xbox_InputPadPlayStation(), 0) << "no pad";
}

// Guards against the game's repeated rumble requests flooding the controller,
// and against a request after the repeat window being dropped.
TEST_F(Input, RumbleDeduplication) {
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  usbt::FakeClock clock;
  const uint16_t motors[2] = {0x1234, 0x5678};
  EXPECT_EQ(xbox_InputSetState(0, motors), 0u);
  EXPECT_EQ(pad.rumbles().size(), 1u);
  // Let SDL's own 1000 ms rumble run out, so that only this layer can hold
  // a repeat back.
  for (int i = 0; i < 130; ++i) {
    SDL_Delay(10);
    usbt::pump();
  }
  usbt::FakeClock::advance(100);
  EXPECT_EQ(xbox_InputSetState(0, motors), 0u);
  EXPECT_EQ(pad.rumbles().size(), 1u) << "100 ms later: held back";
  usbt::FakeClock::advance(500);
  EXPECT_EQ(xbox_InputSetState(0, motors), 0u);
  EXPECT_EQ(pad.rumbles().size(), 2u) << "600 ms later: sent";
  EXPECT_EQ(xbox_InputSetState(1, motors), XBOX_INPUT_NOT_CONNECTED);
  EXPECT_EQ(xbox_InputSetState(4, motors), XBOX_INPUT_NOT_CONNECTED);
  EXPECT_EQ(xbox_InputSetState(0, nullptr), XBOX_INPUT_NOT_CONNECTED);
}

// Guards against capabilities claimed for a missing pad or with stale bytes.
TEST_F(Input, Capabilities) {
  uint8_t out[26];
  EXPECT_EQ(xbox_InputGetCapabilities(0, 0, out), XBOX_INPUT_NOT_CONNECTED);
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  memset(out, 0xAA, sizeof out);
  EXPECT_EQ(xbox_InputGetCapabilities(0, 1, out), 0u);
  uint32_t first;
  memcpy(&first, out, 4);
  EXPECT_EQ(first, 0x101u);
  for (int i = 4; i < 26; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(xbox_InputGetCapabilities(0, 0, nullptr), XBOX_INPUT_NOT_CONNECTED);
  EXPECT_EQ(xbox_InputGetCapabilities(1, 0, out), XBOX_INPUT_NOT_CONNECTED);
  EXPECT_EQ(xbox_InputGetCapabilities(4, 0, out), XBOX_INPUT_NOT_CONNECTED);
}

struct ModeCase {
  const char* value;  // RECOMP_KEYBOARD, null unset
  uint32_t pad0, pad1;
};

// Guards against the keyboard standing in for a pad it must not, or not
// standing in for player 1 when no controller is there.
TEST_F(Input, KeyboardModeWithoutController) {
  const ModeCase cases[] = {
      {nullptr, 0, XBOX_INPUT_NOT_CONNECTED},
      {"", 0, XBOX_INPUT_NOT_CONNECTED},
      {"1", 0, XBOX_INPUT_NOT_CONNECTED},
      {"0", XBOX_INPUT_NOT_CONNECTED, XBOX_INPUT_NOT_CONNECTED},
      {"0ff", XBOX_INPUT_NOT_CONNECTED, XBOX_INPUT_NOT_CONNECTED},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    usbt::Env env("RECOMP_KEYBOARD", c.value);
    usb::input_reset_switches();
    uint32_t r0 = 0, r1 = 0;
    state(0, &r0);
    state(1, &r1);
    EXPECT_EQ(r0, c.pad0);
    EXPECT_EQ(r1, c.pad1);
    state(0, &r0, true);
    EXPECT_EQ(r0, XBOX_INPUT_NOT_CONNECTED) << "raw reads never fall back";
  }
  EXPECT_EQ(xbox_InputKeyboardActive(), 1) << "no controller yet";
}

// Guards against the activity threshold and the touch query's reset.
TEST_F(Input, ActivityFlag) {
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  usb::input_reset_switches();
  EXPECT_EQ(xbox_InputTouchUsed(), -1);
  EXPECT_EQ(xbox_InputKeyboardActive(), 0) << "unknown, with a controller";
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  SDL_PushEvent(&key);
  EXPECT_EQ(xbox_InputKeyboardActive(), 1);
  pad.axis(0, 12000);
  usbt::pump();
  EXPECT_EQ(xbox_InputKeyboardActive(), 1) << "12000 is not use";
  pad.axis(0, 12001);
  usbt::pump();
  EXPECT_EQ(xbox_InputKeyboardActive(), 0);
  key.key.repeat = 1;
  SDL_PushEvent(&key);
  EXPECT_EQ(xbox_InputKeyboardActive(), 0) << "a key repeat is not use";
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.xrel = 2;
  motion.motion.yrel = -1;
  SDL_PushEvent(&motion);
  EXPECT_EQ(xbox_InputKeyboardActive(), 0) << "a twitch of 3 is not use";
  motion.motion.yrel = -2;
  SDL_PushEvent(&motion);
  EXPECT_EQ(xbox_InputTouchUsed(), 1);
  EXPECT_EQ(xbox_InputTouchUsed(), 0) << "reset by the query";
  usbt::pump();
}

// Guards against the smoothing's first step, its half-and-half blend, the
// 10 ms hold and the clamping of the outputs.
TEST_F(Input, MouseStickSmoothing) {
  usbt::FakeClock clock;
  int16_t x = 0, y = 0;
  xbox_InputMouseStick(&x, &y, 900.0f);  // settles the state left by others
  for (int i = 0; i < 40; ++i) {
    usbt::FakeClock::advance(20);
    xbox_InputMouseStick(&x, &y, 900.0f);
  }
  ASSERT_EQ(x, 0);
  auto move = [](int dx, int dy) {
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.xrel = dx;
    m.motion.yrel = dy;
    SDL_PushEvent(&m);
  };
  move(9, -3);  // 9 px in 10 ms: 900 px/s, blended to 450
  usbt::FakeClock::advance(10);
  xbox_InputMouseStick(&x, &y, 900.0f);
  EXPECT_EQ(x, 16383);
  EXPECT_EQ(y, 5461) << "y is up";
  move(100, 0);
  usbt::FakeClock::advance(5);
  xbox_InputMouseStick(&x, &y, 900.0f);
  EXPECT_EQ(x, 16383) << "held for 10 ms";
  usbt::FakeClock::advance(5);
  xbox_InputMouseStick(&x, &y, 900.0f);
  EXPECT_EQ(x, 32767) << "clamped";
  move(-1000, 0);
  usbt::FakeClock::advance(10);
  xbox_InputMouseStick(&x, &y, 900.0f);
  EXPECT_EQ(x, -32767);
  usbt::FakeClock::advance(10);
  xbox_InputMouseStick(&x, &y, 900.0f);
}

// Guards against the host state leaking into reports while the overlay
// blocks them, and against Start while Back is held when asked.
TEST_F(Input, ReportFromTheHostPad) {
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  usb::pad_reset();
  pad.button(6, true);  // start
  pad.button(4, true);  // back
  pad.button(0, true);  // A
  pad.axis(0, -20000);
  usbt::pump();
  uint8_t r[20];
  ASSERT_EQ(usb_gamepad_report(0, r, 20), 20);
  EXPECT_EQ(r[2], 0x30);
  EXPECT_EQ(r[4], 0xFF);
  EXPECT_EQ(static_cast<int16_t>(r[12] | r[13] << 8), -20000);
  __atomic_store_n(&usb_gamepad_back_start_host, 1, __ATOMIC_SEQ_CST);
  usb_gamepad_report(0, r, 20);
  EXPECT_EQ(r[2], 0x20) << "start cleared while back is held";
  __atomic_store_n(&usb_gamepad_back_start_host, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&usb_gamepad_block, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&usb_gamepad_inject, 0x01, __ATOMIC_SEQ_CST);
  __atomic_store_n(&usb_gamepad_inject_analog, 0x02, __ATOMIC_SEQ_CST);
  usb_gamepad_report(0, r, 20);
  uint8_t expected[20] = {0, 20, 0x01};
  EXPECT_EQ(memcmp(r, expected, 20), 0) << "blocked: only the digital injection";
  __atomic_store_n(&usb_gamepad_block, 0, __ATOMIC_SEQ_CST);
  usb_gamepad_report(0, r, 20);
  EXPECT_EQ(r[2], 0x31);
  EXPECT_EQ(r[5], 0xFF);
  __atomic_store_n(&usb_gamepad_inject, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&usb_gamepad_inject_analog, 0, __ATOMIC_SEQ_CST);
}

}  // namespace
