// The pause tab's key reads, pad hand-over and the press queue, driven by the
// test clock and the stand-in pad.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "app/controls.h"
#include "app/tests/ui_fixture.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/standins/standins.h"

namespace {

class PauseTab : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    standin_input_set_keyboard_active(0);
    pad(0);
  }
  // Pad 1 with these pad-bit word bits held (A, B, X and the triggers as
  // analog bytes).
  void pad(uint32_t bits) {
    XboxInputState s{};
    s.buttons = static_cast<uint16_t>(bits & 0xFFFF);
    s.analog[0] = (bits & PAD_A) ? 255 : 0;
    s.analog[1] = (bits & PAD_B) ? 255 : 0;
    s.analog[2] = (bits & PAD_X) ? 255 : 0;
    s.analog[6] = (bits & PAD_LT) ? 255 : 0;
    s.analog[7] = (bits & PAD_RT) ? 255 : 0;
    standin_input_set_pad(0, &s);
  }
  int32_t read(uint64_t advance = 16) {
    test_clock_advance(advance);
    return vxm_pause_tab_key(&has_pad_);
  }
  int32_t has_pad_ = 0;
};

// Guards the start state: a tab that never read input must not count as
// polling, or the event hook would feed it keys; the test clock starts at 0.
TEST_F(PauseTab, NotPollingAtStart) {
  EXPECT_EQ(vxm_pause_tab_polling(), 0);
  read();
  EXPECT_EQ(vxm_pause_tab_polling(), 1);
  test_clock_advance(250);
  vxm_tab_game_frame();
  EXPECT_EQ(vxm_pause_tab_polling(), 1);  // one game frame: still polling
  vxm_tab_game_frame();
  EXPECT_EQ(vxm_pause_tab_polling(), 0);
}

// Guards against the program's clock starting with the window: times kept
// as 0 ("never") then counted as fresh for the first moments.
TEST_F(PauseTab, NotPollingAtStartOnTheProgramClock) {
  vxm_input_clock_for_tests(nullptr);  // TearDown puts the test clock back
  EXPECT_EQ(vxm_pause_tab_polling(), 0);
}

// Guards taking the pad: A on a tab that does not hold it takes the pad and is
// not passed on as a confirm.
TEST_F(PauseTab, ConfirmTakesThePad) {
  read();
  pad(PAD_A);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(has_pad_, 1);
  EXPECT_EQ(usb_gamepad_block, 1);
  pad(0);
  EXPECT_EQ(read(), 0);
}

// Guards back: B returns 6 once, the game keeps a released pad until every
// button is up, and never sees that B.
TEST_F(PauseTab, BackHandsThePadBackAfterRelease) {
  vxm_tab_take_pad();
  has_pad_ = 1;
  pad(PAD_B);
  EXPECT_EQ(read(), 6);
  EXPECT_EQ(has_pad_, 0);
  EXPECT_EQ(read(), 0);
  nv2a_overlay_wanted();
  EXPECT_EQ(usb_gamepad_block, 1);  // B still held
  pad(0);
  nv2a_overlay_wanted();
  EXPECT_EQ(usb_gamepad_block, 0);
  EXPECT_TRUE(ui_take_presses().empty());
}

// Guards the trigger let-go: the game must see the trigger at once to switch
// its tab.
TEST_F(PauseTab, TriggerUnblocksAtOnce) {
  vxm_tab_take_pad();
  has_pad_ = 1;
  pad(PAD_RT);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(has_pad_, 0);
  EXPECT_EQ(usb_gamepad_block, 0);
  EXPECT_EQ(ui_tab().give_back_pending.load(), 0);
}

// Guards the pad repeat: Down gives 2, again after 380 ms, then every 90 ms;
// A does not repeat.
TEST_F(PauseTab, HeldDirectionRepeats) {
  vxm_tab_take_pad();
  has_pad_ = 1;
  pad(PAD_DOWN);
  std::vector<uint64_t> at;
  uint64_t start = 0;
  for (int ms = 0; ms <= 600; ms += 10) {
    int32_t code = read(10);
    if (ms == 0) start = 0;
    if (code == 2) at.push_back(static_cast<uint64_t>(ms) - start);
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 380, 470, 560}));
  pad(0);
  read();
  pad(PAD_A);
  EXPECT_EQ(read(), 5);
  for (int i = 0; i < 60; i++) EXPECT_EQ(read(10), 0);
}

// Guards the keyboard case: with keys driving the pad, Start must not act as
// back in the tab.
TEST_F(PauseTab, StartIsNotBackWithTheKeyboard) {
  vxm_tab_take_pad();
  has_pad_ = 1;
  standin_input_set_keyboard_active(1);
  pad(PAD_START);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(has_pad_, 1);
}

// Guards stale input: after 250 ms and 2 game frames without reads, queued
// keys are dropped and held buttons count as handled.
TEST_F(PauseTab, FirstReadAfterAPauseDropsStaleInput) {
  vxm_tab_take_pad();
  has_pad_ = 1;
  ui_tab().keys.push(2);
  pad(PAD_UP);
  test_clock_advance(300);
  vxm_tab_game_frame();
  vxm_tab_game_frame();
  EXPECT_EQ(read(), 0);
  ui_tab().keys.push(4);
  EXPECT_EQ(read(), 4);
}

// Guards a binding capture: its input must not also move the tab.
TEST_F(PauseTab, CaptureDrainsTheQueue) {
  vxm_tab_take_pad();
  has_pad_ = 1;
  vxm_bind_capture_begin(0, 0);
  ui_tab().keys.push(1);
  EXPECT_EQ(read(), 0);
  vxm_bind_capture_cancel();
  EXPECT_TRUE(ui_take_keys().empty());
}

// Guards the press queue: seventeen pushes keep the first sixteen, and each
// press holds its buttons 45 ms with at least 40 ms between presses.
TEST_F(PauseTab, PressQueueTimings) {
  for (uint32_t i = 0; i < 17; i++) vxm_pause_tab_push(i < 16 ? PRESS_A : PRESS_B);
  std::vector<uint32_t> queued = ui_take_presses();
  EXPECT_EQ(queued.size(), 16u);
  EXPECT_EQ(queued.back(), PRESS_A);

  vxm_pause_tab_push(PRESS_DOWN);
  vxm_pause_tab_push(PRESS_A);
  struct Edge {
    uint64_t ms;
    uint8_t digital, analog;
  };
  std::vector<Edge> edges;
  uint8_t last_d = 0, last_a = 0;
  for (uint64_t ms = 0; ms <= 200; ms++) {
    test_clock_set(5000 + ms);
    ui_press_consume(5000 + ms);
    if (usb_gamepad_inject != last_d || usb_gamepad_inject_analog != last_a)
      edges.push_back({ms, usb_gamepad_inject, usb_gamepad_inject_analog});
    last_d = usb_gamepad_inject;
    last_a = usb_gamepad_inject_analog;
  }
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0].ms, 0u);
  EXPECT_EQ(edges[0].digital, PRESS_DOWN);
  EXPECT_EQ(edges[1].ms, 45u);
  EXPECT_EQ(edges[1].digital, 0);
  EXPECT_EQ(edges[2].ms, 85u);
  EXPECT_EQ(edges[2].analog, 1);
  EXPECT_EQ(edges[3].ms, 130u);
  EXPECT_EQ(edges[3].analog, 0);
}

// Guards the resume: the pad is unblocked at once and Start is pressed.
TEST_F(PauseTab, ResumePressesStart) {
  vxm_tab_take_pad();
  vxm_pause_resume();
  EXPECT_EQ(usb_gamepad_block, 0);
  EXPECT_EQ(ui_tab().pad_taken.load(), 0);
  EXPECT_EQ(ui_take_presses(), std::vector<uint32_t>{PRESS_START});
}

// Guards the kept descriptors: the directory's own descriptor and numbers
// past the table are never marked.
TEST_F(PauseTab, SetArgvMarksOpenDescriptors) {
  int probe = open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  close(probe);  // the next descriptor opened, the directory's, gets this number
  int keep = open("/dev/null", O_RDONLY);
  int high = dup2(keep, 1500);
  close(keep);  // frees the number again for the directory
  char arg0[] = "prog";
  char* argv[] = {arg0, nullptr};
  vxm_set_argv(argv);
  EXPECT_EQ(ui_tab().fd_open[probe], 0);
  EXPECT_EQ(ui_tab().fd_open[2], 1);
  if (high >= 0) close(high);
  EXPECT_EQ(ui_tab().argv, argv);
}

}  // namespace
