// Keyboard, mouse and pad through the bindings: the pad remap's pairs, taps
// and chord guard on the injected clock, the keyboard layouts, the camera
// adjustment and the quick-menu bits.
#include <SDL2/SDL_mouse.h>
#include <SDL2/SDL_scancode.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/bind_private.h"
#include "app/controls.h"
#include "app/tests/config_dir.h"
#include "devices/usb/usb.h"
#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"
#include "tests/standins/standins.h"

namespace {

constexpr uint32_t pad(uint32_t b) { return VXM_INPUT_PAD + b; }
constexpr uint32_t pair(uint32_t b1, uint32_t b2) { return VXM_INPUT_PAD + b1 + ((b2 + 1) << 16); }

enum { A = 0, B = 1, X = 2, Y = 3, LB = 4, RB = 5, LT = 6, RT = 7 };
enum { ATTACK = 0, NINPO = 4, WIND_RUN = 5, KARMA = 9 };

struct Pad {
  std::vector<int> analog;
  uint16_t buttons = 0;
  int16_t rx = 0, ry = 0;
  XboxInputState state() const {
    XboxInputState s{};
    for (int b : analog) s.analog[b] = 255;
    s.buttons = buttons;
    s.axis[2] = rx;
    s.axis[3] = ry;
    return s;
  }
};

class Keymap : public ConfigDirTest {
 protected:
  void fresh_bindings() {
    std::filesystem::remove(file("controls.ini"));
    vxm_bind_forget();
  }
  XboxInputState remap(const Pad& p, int32_t slot = 0) {
    XboxInputState s = p.state();
    xbox_pad_remap(&s, slot);
    return s;
  }
  // Remaps the same pad state every 10 ms for ms milliseconds; returns the
  // last result.
  XboxInputState hold(const Pad& p, uint64_t ms) {
    XboxInputState s{};
    for (uint64_t t = 0; t < ms; t += 10) {
      s = remap(p);
      test_clock_advance(10);
    }
    return s;
  }
  struct Keys {
    uint8_t k[SDL_NUM_SCANCODES] = {};
    Keys(std::initializer_list<SDL_Scancode> down) {
      for (SDL_Scancode sc : down) k[sc] = 1;
    }
  };
  XboxInputState keyboard(const Keys& keys, uint32_t mouse = 0) {
    XboxInputState s{};
    EXPECT_EQ(xbox_keyboard_map(keys.k, mouse, &s), 1);
    return s;
  }
};

bool same(const XboxInputState& a, const XboxInputState& b) {
  return a.buttons == b.buttons && memcmp(a.analog, b.analog, 8) == 0 &&
         memcmp(a.axis, b.axis, sizeof a.axis) == 0;
}

// Guards against the remap touching a pad when nothing was rebound.
TEST_F(Keymap, DefaultBindingsPassThePadThrough) {
  for (const Pad& p : {Pad{{A, X}, 0x15, 1234, -30000}, Pad{{LT, RT, Y}, 0xC0, -32768, 32767}}) {
    XboxInputState in = p.state();
    EXPECT_TRUE(same(remap(p), in));
  }
}

// Guards against a pair that lets one of its buttons through, or a tap of a
// paired button that never reaches the game.
TEST_F(Keymap, NinpoOnLbRbPairAndTaps) {
  vxm_bind_set(NINPO, 2, pair(LB, RB));
  // Both within 60 ms: Y and B (the game's chord for Ninpo), never LB or RB.
  XboxInputState s = hold({{LB}}, 20);
  EXPECT_EQ(s.analog[LB], 0);
  s = hold({{LB, RB}}, 200);
  EXPECT_EQ(s.analog[Y], 255);
  EXPECT_EQ(s.analog[B], 255);
  EXPECT_EQ(s.analog[LB] | s.analog[RB], 0);
  s = hold({{LB}}, 200);  // one released: the other stays consumed
  EXPECT_EQ(s.analog[LB] | s.analog[Y] | s.analog[B], 0);
  hold({}, 100);

  // A 30 ms tap of LB: delivered for 50 ms after the release.
  hold({{LB}}, 30);
  std::vector<int> delivered;
  for (int t = 0; t < 100; t += 10) {
    delivered.push_back(remap({}).analog[LB]);
    test_clock_advance(10);
  }
  EXPECT_EQ(delivered, (std::vector<int>{255, 255, 255, 255, 255, 0, 0, 0, 0, 0}));

  // LB held alone: from 60 ms on.
  hold({}, 100);
  std::vector<int> held;
  for (int t = 0; t < 100; t += 10) {
    held.push_back(remap({{LB}}).analog[LB]);
    test_clock_advance(10);
  }
  EXPECT_EQ(held, (std::vector<int>{0, 0, 0, 0, 0, 0, 255, 255, 255, 255}));
}

struct ChordCase {
  const char* name;
  uint64_t gap_ms;
  int first, second;
  bool second_delivered;
};

// Guards against the game's own X + A chord still casting Wind Run after the
// player moved it, and against it eating presses that are not a chord.
TEST_F(Keymap, ChordGuardAfterMovingWindRun) {
  const ChordCase cases[] = {
      {"X then A 50 ms", 50, X, A, false},  {"A then X 50 ms", 50, A, X, false},
      {"X then A 150 ms", 150, X, A, true}, {"X then A 90 ms", 90, X, A, false},
      {"X then A 100 ms", 100, X, A, true},
  };
  for (const ChordCase& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_bind_set(WIND_RUN, 2, pad(RB));
    hold({}, 50);
    XboxInputState s = hold({{c.first}}, c.gap_ms);
    EXPECT_EQ(s.analog[c.first], 255);
    s = hold({{c.first, c.second}}, 200);
    EXPECT_EQ(s.analog[c.first], 255);
    EXPECT_EQ(s.analog[c.second], c.second_delivered ? 255 : 0);
    hold({}, 50);
  }
  // Pressed on the same tick: A (the tie's button) is held back.
  XboxInputState s = hold({{X, A}}, 50);
  EXPECT_EQ(s.analog[X], 255);
  EXPECT_EQ(s.analog[A], 0);
  // RB itself casts Wind Run: X and A.
  hold({}, 50);
  s = hold({{RB}}, 50);
  EXPECT_EQ(s.analog[X], 255);
  EXPECT_EQ(s.analog[A], 255);
  EXPECT_EQ(s.analog[RB], 0);
}

// Guards against a button pressed to close a game menu acting again in play.
TEST_F(Keymap, ButtonsHeldFromMenuWaitForRelease) {
  vxm_bind_set(KARMA, 2, pad(LT));  // any rebinding turns the remap on
  standin_menus_set(1, 0, 0);
  XboxInputState s = remap({{A}, 0x10});
  EXPECT_EQ(s.analog[A], 255);  // the menu layout passes through
  standin_menus_set(0, 0, 0);
  s = remap({{A}, 0x10});
  EXPECT_EQ(s.analog[A], 0);
  EXPECT_EQ(s.buttons & 0x10, 0);
  remap({});
  s = remap({{A}, 0x10});
  EXPECT_EQ(s.analog[A], 255);
  EXPECT_EQ(s.buttons & 0x10, 0x10);
}

// Guards against pad buttons of the open quick menu also acting in the game,
// and against a frozen game seeing input.
TEST_F(Keymap, QuickMenuOwnsItsButtons) {
  standin_menus_set(0, 0, 1);
  XboxInputState s = remap({{A, X, Y}, 0x01 | 0x10, 5000, 0});
  EXPECT_EQ(s.analog[A], 0);  // quick confirm
  EXPECT_EQ(s.analog[X], 255);
  EXPECT_EQ(s.analog[Y], 255);
  EXPECT_EQ(s.buttons, 0x10);  // d-pad up is the category key
  EXPECT_EQ(s.axis[2], 5000);
  standin_menus_set(0, 1, 1);
  s = remap({{A, X}, 0x10, 5000, 0});
  EXPECT_TRUE(same(s, XboxInputState{}));
  uint8_t keys[SDL_NUM_SCANCODES] = {};
  keys[SDL_SCANCODE_W] = 1;
  XboxInputState k{};
  vxm_bind_play_state(keys, 0, &k, 100, 100);
  EXPECT_TRUE(same(k, XboxInputState{}));
}

struct CameraCase {
  const char* name;
  int32_t view_invert_x, sensitivity_steps_down;
  int16_t rx, expected;
};

// Guards against inverted or slowed camera values that overflow or fall into
// the game's dead zone.
TEST_F(Keymap, CameraInvertAndSensitivity) {
  const CameraCase cases[] = {
      {"plain", 0, 0, 32767, 32767},           {"invert", 1, 0, 1000, -1000},
      {"invert min", 1, 0, -32768, 32767},     {"50 % full", 0, 2, 32767, 25383},
      {"50 % below zone", 0, 2, 10000, 10000}, {"50 % negative", 0, 2, -32767, -25383},
      {"25 % at zone", 0, 3, 18001, 18000},
  };
  for (const CameraCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bindings();
    vxm_bind_set_invert(0, 0, c.view_invert_x);
    for (int i = 0; i < c.sensitivity_steps_down; i++) vxm_bind_step_mouse_sensitivity(-1);
    EXPECT_EQ(remap({{}, 0, c.rx, 0}).axis[2], c.expected);
  }
  // First person uses its own flags.
  fresh_bindings();
  vxm_bind_set_invert(1, 1, 1);
  EXPECT_EQ(remap({{}, 0, 0, 700}).axis[3], 700);
  standin_game_set_first_person(1);
  EXPECT_EQ(remap({{}, 0, 0, 700}).axis[3], -700);
}

// Guards against the charging camera pressing the d-pad, or a d-pad held
// through it pressing once charging ends.
TEST_F(Keymap, DpadCameraWhileCharging) {
  vxm_bind_set_dpad_camera(1);
  standin_game_set_charging(1);
  XboxInputState s = remap({{}, 0x01 | 0x08});
  EXPECT_EQ(s.buttons & 0x0F, 0);
  EXPECT_EQ(s.axis[2], 32767);
  EXPECT_EQ(s.axis[3], 32767);
  standin_game_set_charging(0);
  s = remap({{}, 0x01 | 0x08});
  EXPECT_EQ(s.buttons & 0x0F, 0);
  EXPECT_EQ(s.axis[2], 0);
  s = remap({{}, 0x08});
  EXPECT_EQ(s.buttons & 0x0F, 0);
  remap({});
  EXPECT_EQ(remap({{}, 0x01}).buttons & 0x0F, 0x01);
}

// Guards against the game's own button assignment being ignored: with A and B
// swapped in the game, the pad's A must still jump.
TEST_F(Keymap, GameAssignmentFromGuestMemory) {
  testkit::GuestMemory mem(16u << 20);
  const int32_t swapped[10] = {4, 3, 5, 6, 9, 10, 7, 8, 2, 1};
  for (uint32_t i = 0; i < 10; i++)
    guest_write32(0xDB9420 + 4 * i, static_cast<uint32_t>(swapped[i]));
  XboxInputState s = remap({{A}});
  EXPECT_EQ(s.analog[B], 255);
  EXPECT_EQ(s.analog[A], 0);
  EXPECT_EQ(vxm_game_button_for(3), 1);
  guest_write32(0xDB9420, 11);  // out of range: the default stands
  EXPECT_TRUE(same(remap({{A}}), Pad{{A}}.state()));
}

// Guards against the play layout missing a binding or a stick direction.
TEST_F(Keymap, KeyboardPlayLayout) {
  XboxInputState s = keyboard({SDL_SCANCODE_W, SDL_SCANCODE_D, SDL_SCANCODE_F, SDL_SCANCODE_ESCAPE,
                               SDL_SCANCODE_UP, SDL_SCANCODE_KP_4},
                              SDL_BUTTON_LMASK);
  EXPECT_EQ(s.axis[0], 32767);
  EXPECT_EQ(s.axis[1], 32767);
  EXPECT_EQ(s.axis[2], -32767);
  EXPECT_EQ(s.analog[X], 255);  // attack
  EXPECT_EQ(s.analog[Y], 255);  // ninpo: Y + B
  EXPECT_EQ(s.analog[B], 255);
  EXPECT_EQ(s.buttons, 0x10 | 0x01);
  s = keyboard({SDL_SCANCODE_W, SDL_SCANCODE_S, SDL_SCANCODE_A});
  EXPECT_EQ(s.axis[0], -32767);
  EXPECT_EQ(s.axis[1], 0);
}

// Guards against a key or mouse button that closed a game menu acting in play
// until it is released.
TEST_F(Keymap, MenuKeysHeldIntoPlayWaitForRelease) {
  standin_menus_set(1, 0, 0);
  XboxInputState s = keyboard({SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE}, SDL_BUTTON_LMASK);
  EXPECT_EQ(s.buttons & 0x10, 0x10);  // the menu layout: Start and A
  EXPECT_EQ(s.analog[A], 255);
  EXPECT_EQ(s.analog[X], 0);  // no mouse in menus
  standin_menus_set(0, 0, 0);
  s = keyboard({SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE}, SDL_BUTTON_LMASK);
  EXPECT_EQ(s.buttons & 0x10, 0);
  EXPECT_EQ(s.analog[A], 0);
  EXPECT_EQ(s.analog[X], 0);
  keyboard({});
  s = keyboard({SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE}, SDL_BUTTON_LMASK);
  EXPECT_EQ(s.buttons & 0x10, 0x10);
  EXPECT_EQ(s.analog[A], 255);
  EXPECT_EQ(s.analog[X], 255);
}

// Guards against the quick menu's keys also acting in the game while it owns
// the controls, and against the wrong quick-menu bits.
TEST_F(Keymap, QuickMenuKeys) {
  uint8_t keys[SDL_NUM_SCANCODES] = {};
  keys[SDL_SCANCODE_RETURN] = 1;
  keys[SDL_SCANCODE_1] = 1;
  XboxInputState p = Pad{{B}, 0x08}.state();
  EXPECT_EQ(vxm_bind_quick_state(keys, 0, &p), 1u | 16u | 32u | 8u);
  EXPECT_EQ(vxm_bind_quick_state(keys, 0, nullptr), 1u | 16u);
  standin_menus_set(0, 0, 1);
  XboxInputState s{};
  vxm_bind_play_state(keys, 0, &s, 0, 0);
  EXPECT_EQ(s.buttons & 0x10, 0);  // Return belongs to quick confirm
  keys[SDL_SCANCODE_ESCAPE] = 1;
  vxm_bind_play_state(keys, 0, &s, 0, 0);
  EXPECT_EQ(s.buttons & 0x10, 0);  // so does Escape (quick cancel)
}

// Guards against slow mouse motion falling inside the game's camera dead zone.
TEST_F(Keymap, MouseMotionStartsPastTheDeadZone) {
  EXPECT_EQ(keymap_mouse_to_stick(0), 0);
  EXPECT_EQ(keymap_mouse_to_stick(1), 18000);
  EXPECT_EQ(keymap_mouse_to_stick(-1), -18000);
  EXPECT_EQ(keymap_mouse_to_stick(32767), 32767);
  EXPECT_EQ(keymap_mouse_to_stick(-32768), -32767);
}

// Guards against pad modifiers that stick after the trigger is released.
TEST_F(Keymap, PadModifiersExpire) {
  remap({{RT}});
  EXPECT_EQ(vxm_curse_modifier_held(), 1);
  EXPECT_EQ(vxm_falcon_modifier_held(), 0);
  test_clock_advance(499);
  EXPECT_EQ(vxm_curse_modifier_held(), 1);
  test_clock_advance(1);
  EXPECT_EQ(vxm_curse_modifier_held(), 0);
  remap({{LT}}, 1);  // other pads do not count
  EXPECT_EQ(vxm_falcon_modifier_held(), 0);
  remap({{LT}});
  EXPECT_EQ(vxm_falcon_modifier_held(), 1);
  remap({});
  EXPECT_EQ(vxm_falcon_modifier_held(), 0);
}

// Guards against the intro skip firing without a pad or without Start.
TEST_F(Keymap, SkipButton) {
  EXPECT_EQ(vxm_skip_button(), 0);
  XboxInputState s = Pad{{A}, 0}.state();
  standin_input_set_pad(0, &s);
  EXPECT_EQ(vxm_skip_button(), 0);
  s.buttons = 0x10;
  standin_input_set_pad(0, &s);
  EXPECT_EQ(vxm_skip_button(), 1);
}


// Guards against the remap's per-pad timing (pairs, taps, chord times) being
// torn when the USB poll thread and a menu reader remap pad 0 at once: every
// read at one instant must give what a single reader gets.
TEST_F(Keymap, PadZeroFromTwoThreads) {
  vxm_bind_set(NINPO, 2, pair(LB, RB));
  vxm_bind_set(WIND_RUN, 2, pad(LT));
  // 10 ms ticks: pair pressed apart, held, released; a 30 ms tap; X then A
  // inside the chord window.
  std::vector<Pad> pattern;
  auto add_ticks = [&](const Pad& p, int n) { pattern.insert(pattern.end(), static_cast<size_t>(n), p); };
  add_ticks({{LB}}, 3);
  add_ticks({{LB, RB}}, 15);
  add_ticks({}, 10);
  add_ticks({{LB}}, 3);
  add_ticks({}, 12);
  add_ticks({{X}}, 5);
  add_ticks({{X, A}}, 20);
  add_ticks({}, 10);
  constexpr int kRounds = 20;
  std::vector<XboxInputState> reference;
  for (int r = 0; r < kRounds; ++r) {
    for (const Pad& p : pattern) {
      reference.push_back(remap(p));
      test_clock_advance(10);
    }
  }
  keymap_forget();
  std::vector<XboxInputState> got[2];
  std::barrier tick(3);
  auto reader = [&](int who) {
    for (int r = 0; r < kRounds; ++r) {
      for (const Pad& p : pattern) {
        tick.arrive_and_wait();  // the clock is set
        got[who].push_back(remap(p));
        tick.arrive_and_wait();  // both have read
      }
    }
  };
  std::thread a(reader, 0), b(reader, 1);
  for (size_t i = 0; i < reference.size(); ++i) {
    tick.arrive_and_wait();
    tick.arrive_and_wait();
    test_clock_advance(10);
  }
  a.join();
  b.join();
  size_t differ = 0;
  for (size_t i = 0; i < reference.size(); ++i)
    for (const auto& g : got) differ += !same(g[i], reference[i]);
  EXPECT_EQ(differ, 0u);
  // The pair and the chord really happened in the pattern.
  EXPECT_EQ(reference[10].analog[Y] & reference[10].analog[B], 255);
  EXPECT_EQ(reference[60].analog[X], 255);
  EXPECT_EQ(reference[60].analog[A], 0) << "the game's own chord held back";
}

}  // namespace
