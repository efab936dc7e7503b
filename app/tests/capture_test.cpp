// Capture of a new input from the Controls page: key and mouse events, pad
// buttons, pairs and time-outs on the injected clock.
#include <SDL2/SDL_events.h>

#include "app/controls.h"
#include "app/tests/config_dir.h"
#include "tests/standins/standins.h"

namespace {

constexpr uint32_t pad(uint32_t b) { return VXM_INPUT_PAD + b; }
constexpr uint32_t pair(uint32_t b1, uint32_t b2) { return VXM_INPUT_PAD + b1 + ((b2 + 1) << 16); }

enum { ATTACK = 0, JUMP = 2, NINPO = 4 };

SDL_Event key_down(SDL_Scancode sc, bool repeat = false) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.scancode = sc;
  e.key.repeat = repeat;
  return e;
}

SDL_Event mouse_down(uint8_t button) {
  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = button;
  return e;
}

// Pad 0 with the given analog buttons fully pressed.
void hold(std::initializer_list<int> analog) {
  XboxInputState s{};
  for (int b : analog) s.analog[b] = 255;
  standin_input_set_pad(0, &s);
}

class Capture : public ConfigDirTest {
 protected:
  // Ticks every 10 ms until the capture ends or limit_ms passes; returns the
  // time it took.
  uint64_t run(uint64_t limit_ms) {
    uint64_t spent = 0;
    while (vxm_bind_capture_tick() && spent < limit_ms) {
      test_clock_advance(10);
      spent += 10;
    }
    return spent;
  }
};

struct EventCase {
  const char* name;
  int32_t slot;
  SDL_Event event;
  uint32_t stored;  // the slot's code afterwards
};

// Guards against the wrong code being captured or a cancel binding something.
TEST_F(Capture, KeyAndMouseEvents) {
  const EventCase cases[] = {
      {"key", 1, key_down(SDL_SCANCODE_G), SDL_SCANCODE_G},
      {"escape cancels", 0, key_down(SDL_SCANCODE_ESCAPE), VXM_INPUT_MOUSE + 1},
      {"mouse 5", 0, mouse_down(5), VXM_INPUT_MOUSE + 5},
      {"right mouse on a key slot", 1, mouse_down(SDL_BUTTON_RIGHT), VXM_INPUT_MOUSE + 3},
      {"key on the pad slot cancels", 2, key_down(SDL_SCANCODE_G), pad(2)},
      {"right mouse on the pad slot cancels", 2, mouse_down(SDL_BUTTON_RIGHT), pad(2)},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_bind_forget();
    vxm_bind_capture_begin(ATTACK, c.slot);
    EXPECT_EQ(vxm_bind_capturing(), 1);
    EXPECT_EQ(vxm_bind_event(&c.event), 1);
    EXPECT_EQ(vxm_bind_capture_tick(), 0);
    EXPECT_EQ(vxm_bind_capturing(), 0);
    EXPECT_EQ(vxm_bind_get(ATTACK, c.slot), c.stored);
  }
}

// Guards against repeats, releases and unrelated events being taken as the
// new input, and events being swallowed when nothing is captured.
TEST_F(Capture, EventsThatDoNotCapture) {
  SDL_Event repeat = key_down(SDL_SCANCODE_G, true);
  EXPECT_EQ(vxm_bind_event(&repeat), 0);  // not capturing
  vxm_bind_capture_begin(JUMP, 0);
  EXPECT_EQ(vxm_bind_event(&repeat), 1);
  SDL_Event up{};
  up.type = SDL_KEYUP;
  EXPECT_EQ(vxm_bind_event(&up), 1);
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  EXPECT_EQ(vxm_bind_event(&motion), 0);
  EXPECT_EQ(vxm_bind_capture_tick(), 1);  // still waiting: no time limit for keys
  test_clock_advance(60000);
  EXPECT_EQ(vxm_bind_capture_tick(), 1);
  SDL_Event mouse4 = mouse_down(4);
  vxm_bind_capture_cancel();
  EXPECT_EQ(vxm_bind_event(&mouse4), 0);
  EXPECT_EQ(vxm_bind_capture_tick(), 0);
  EXPECT_EQ(vxm_bind_get(JUMP, 0), static_cast<uint32_t>(SDL_SCANCODE_SPACE));
}

// Guards against pair capture taking the wrong buttons or waiting for ever.
TEST_F(Capture, PadPairsAndSingles) {
  // A, then B while A is held: the pair.
  vxm_bind_capture_begin(NINPO, 2);
  hold({0});
  EXPECT_EQ(vxm_bind_capture_tick(), 1);
  test_clock_advance(300);
  hold({0, 1});
  EXPECT_EQ(vxm_bind_capture_tick(), 0);
  EXPECT_EQ(vxm_bind_get(NINPO, 2), pair(0, 1));

  // A pressed and released alone.
  vxm_bind_capture_begin(NINPO, 2);
  hold({});
  vxm_bind_capture_tick();
  hold({0});
  EXPECT_EQ(vxm_bind_capture_tick(), 1);
  hold({});
  EXPECT_EQ(vxm_bind_capture_tick(), 0);
  EXPECT_EQ(vxm_bind_get(NINPO, 2), pad(0));

  // Y held past the pair window.
  vxm_bind_capture_begin(NINPO, 2);
  hold({3});
  EXPECT_GT(run(3000), 1500u);
  EXPECT_EQ(vxm_bind_get(NINPO, 2), pad(3));

  // Nothing pressed: ends unchanged after 6 s.
  hold({});
  vxm_bind_capture_begin(NINPO, 2);
  EXPECT_EQ(run(10000), 6000u);
  EXPECT_EQ(vxm_bind_get(NINPO, 2), pad(3));
}

// Guards against a button already held at the start, or a higher one, being
// taken instead of the lowest newly pressed one.
TEST_F(Capture, SinglePadButtonIsTheLowestNewPress) {
  hold({1});
  vxm_bind_capture_begin(JUMP, 2);
  hold({1, 5, 3});
  EXPECT_EQ(vxm_bind_capture_tick(), 0);
  EXPECT_EQ(vxm_bind_get(JUMP, 2), pad(3));
}

// Guards against a missing pad counting as pressed buttons.
TEST_F(Capture, NoPadWaitsThenEnds) {
  vxm_bind_capture_begin(JUMP, 2);
  EXPECT_EQ(run(10000), 6000u);
  EXPECT_EQ(vxm_bind_get(JUMP, 2), pad(0));
}

// The input clock the tick reads while it polls the pad without the lock:
// an Escape arrives from the window at that moment.
uint64_t escape_while_polling() {
  SDL_Event e = key_down(SDL_SCANCODE_ESCAPE);
  vxm_bind_event(&e);
  return 0;  // the start time of the test clock
}

// Guards against the tick writing its whole copy of the capture back, which
// lost an Escape recorded while it polled the pad: the capture went on.
TEST_F(Capture, EscapeDuringThePadPollEndsTheCapture) {
  vxm_bind_capture_begin(JUMP, 2);
  const uint32_t before = vxm_bind_get(JUMP, 2);
  vxm_input_clock_for_tests(escape_while_polling);  // TearDown puts the test clock back
  EXPECT_EQ(vxm_bind_capture_tick(), 0);
  EXPECT_EQ(vxm_bind_capturing(), 0);
  EXPECT_EQ(vxm_bind_get(JUMP, 2), before);
}

}  // namespace
