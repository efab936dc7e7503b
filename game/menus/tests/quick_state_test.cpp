// The quick menu's state and input: key and pad presses through bindings of
// the default layout, the poll, the game side's calls and the navigation
// step, on a test clock.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "tests/kit/child.h"
#include "tests/kit/temp_dir.h"
#include "tests/standins/standins.h"

namespace {

// Milliseconds, moved by hand. SetUp does not rewind it, so the value carries over from test to
// test and only differences between two readings mean anything.
uint64_t s_now = 1000;
uint64_t test_now() { return s_now; }
// Backing store of the shell's settings calls. Tests read and write it directly: entry 20 at 0
// keeps the menu from opening, and entry 24 is the one Toggle HUD flips.
int32_t s_settings[64];
int32_t setting(int32_t n) { return n >= 0 && n < 64 ? s_settings[n] : 0; }
void set_setting(int32_t n, int32_t v) {
  if (n >= 0 && n < 64) s_settings[n] = v;
}

// The shell's default quick-menu bindings, Toggle HUD on H: keys and the pad's
// direction buttons.
uint32_t bind_quick_state(const uint8_t* keys, uint32_t, const XboxInputState* pad) {
  // A pad mask of 0 can match no button, so Return, Escape and H come from the keyboard alone.
  static const struct {
    SDL_Scancode key;
    uint16_t pad;
    uint32_t bit;
  } rows[] = {{SDL_SCANCODE_UP, 0x01, 0x01},    {SDL_SCANCODE_DOWN, 0x02, 0x02}, {SDL_SCANCODE_LEFT, 0x04, 0x04},
              {SDL_SCANCODE_RIGHT, 0x08, 0x08}, {SDL_SCANCODE_RETURN, 0, 0x10},  {SDL_SCANCODE_ESCAPE, 0, 0x20},
              {SDL_SCANCODE_H, 0, 0x40}};
  uint32_t bits = 0;
  // Rows add up rather than exclude each other: the Up key with pad button 0x02 gives 0x03. The
  // pad may be null, in which case the keys still count.
  for (const auto& r : rows)
    if (keys[r.key] || (pad && (pad->buttons & r.pad))) bits |= r.bit;
  return bits;
}

// The menu's state outlives a single test, so SetUp installs the shell and clock, empties the pads
// and resets the state each time. The helpers feed events, polls and steps in the order a frame
// would, and the tests read the result from the snapshot, the take calls and the log.
class QuickState : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(s_settings, 0, sizeof s_settings);
    // Written after the memset, which would clear them. Entry 24 starts at 1 so that the first
    // flip shows as 0.
    s_settings[19] = 1;
    s_settings[20] = 100;
    s_settings[24] = 1;
    vxm_shell shell{};
    shell.pc_setting = setting;
    shell.pc_set_setting = set_setting;
    shell.bind_quick_state = bind_quick_state;
    vxm_shell_install(&shell);
    vxm_game_clock_for_tests(test_now);
    // Pads are set outside the menu's own state, so one left connected by an earlier test would go
    // on adding its buttons to each poll.
    for (int32_t p = 0; p < 4; p++) standin_input_set_pad(p, nullptr);
    quick::reset_for_tests();
    testing::internal::CaptureStderr();
  }
  // Reading the capture also ends it. gtest allows one stderr capture at a time, so one left open
  // would abort the next test's SetUp.
  void TearDown() override {
    log_ = testing::internal::GetCapturedStderr();
    vxm_game_clock_for_tests(nullptr);
  }
  // Returns everything captured since SetUp, not just the newest lines: the capture is read,
  // appended to log_ and started again, so a test can call this more than once.
  std::string log() {
    log_ += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return log_;
  }

  // Returns what the menu answers: 1 for an event it consumed, 0 for one that goes on to others.
  // The event by itself opens or moves nothing; that takes a poll.
  static int32_t key(SDL_Scancode code, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    return vxm_quick_event(&e);
  }
  // A key pressed and the poll that sees it.
  static void press(SDL_Scancode code) {
    key(code, true);
    vxm_quick_poll();
  }
  static void release(SDL_Scancode code) {
    key(code, false);
    vxm_quick_poll();
  }
  // Polls twice, once with the key down and once with it up. With both events ahead of a single
  // poll, the press would be gone before it was looked at.
  static void tap(SDL_Scancode code) {
    press(code);
    release(code);
  }
  // Moves follow from presses already polled, so a test calls press first and step after it. The
  // returned snapshot is filled afresh each time.
  static quick::Snapshot step() {
    quick::Snapshot s{};
    quick::navigation_step(&s);
    return s;
  }
  // Category codes start at 1 and the array at 0. With code 0 the index would be -1, so this is
  // for snapshots of an open menu.
  static int32_t cursor(const quick::Snapshot& s) { return s.lists.lists[s.lists.code - 1].current; }

  // Category c holds n entries with items base + i, the equipped one at
  // index equipped; category 4's entries are not usable when full.
  static vxm_quick_lists lists(int32_t code, int32_t n, int32_t equipped = 0, bool full = false) {
    vxm_quick_lists l{};
    l.code = code;
    l.ready = 1;
    for (int32_t c = 1; c <= 4; c++) {
      vxm_quick_list& q = l.lists[c - 1];
      q.category = c;
      q.freeze = 1;
      q.count = n;
      q.current = equipped;
      // current is an index but equipped is an item number: for lists(4, 5, 2), category 1 has
      // current 2, equipped 0x102 and entries 0x100 to 0x104.
      q.equipped = int16_t(0x100 * c + equipped);
      for (int32_t i = 0; i < n; i++) {
        q.entries[i].item = uint16_t(0x100 * c + i);
        q.entries[i].usable = !(full && c == 4);
      }
    }
    return l;
  }
  // The request the game side would take, and the menu opened on it.
  static int32_t open_on(const vxm_quick_lists& base) {
    int32_t code = vxm_quick_take_open();
    if (code == 0) return 0;
    vxm_quick_lists l = base;
    // The request decides the category, whatever code base was built with: lists(4, 5, 2) opens on
    // category 1 after Up. Without a request the function returns 0 earlier and nothing is opened.
    l.code = code;
    vxm_quick_open(&l);
    return code;
  }

  std::string log_;
};

TEST_F(QuickState, SwitchedOffOpensNothingButTheHudStillToggles) {
  s_settings[20] = 0;
  press(SDL_SCANCODE_UP);
  EXPECT_EQ(vxm_quick_take_open(), 0);
  EXPECT_EQ(vxm_quick_controls_active(), 0);
  EXPECT_EQ(vxm_quick_frozen(), 0);
  // With no menu to step, the call reports false, and the test hands it no snapshot to fill.
  EXPECT_FALSE(quick::navigation_step(nullptr));
  EXPECT_EQ(vxm_quick_available(), 0);
  release(SDL_SCANCODE_UP);
  press(SDL_SCANCODE_H);
  EXPECT_EQ(s_settings[24], 0);
  vxm_quick_poll();  // still held: no second flip
  EXPECT_EQ(s_settings[24], 0);
  // H is still down here, so the tap's press is no new one and just its release counts. The press
  // after it flips the setting from 0 back to 1.
  tap(SDL_SCANCODE_H);
  press(SDL_SCANCODE_H);
  EXPECT_EQ(s_settings[24], 1);
}

// Three openings of category 1 with five entries: at the equipped index 2, at the remembered index
// 3, and with Right after the equipment changed, where index 4 plus one wraps to 0.
TEST_F(QuickState, OpensOnTheEquippedOrRememberedEntryAndNextGoesOneOn) {
  const vxm_quick_lists base = lists(4, 5, 2);
  tap(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(base), 1);
  quick::Snapshot s = step();
  EXPECT_EQ(s.lists.code, 1);
  EXPECT_EQ(cursor(s), 2);
  EXPECT_EQ(vxm_quick_controls_active(), 1);
  EXPECT_EQ(vxm_quick_frozen(), 1);
  EXPECT_EQ(vxm_quick_wanted(), 1);
  EXPECT_EQ(vxm_quick_category(), 1);

  // Next moves one on and remembers the entry; the next opening starts there.
  press(SDL_SCANCODE_RIGHT);
  EXPECT_EQ(cursor(step()), 3);
  release(SDL_SCANCODE_RIGHT);
  vxm_quick_close();
  vxm_quick_poll();
  tap(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(base), 1);
  EXPECT_EQ(cursor(step()), 3);
  vxm_quick_close();
  vxm_quick_poll();

  // Opened with Next: one further than the equipped entry.
  vxm_quick_lists moved = base;
  moved.lists[0].equipped = 0x104;  // equipped since: the selection is forgotten
  moved.lists[0].current = 4;
  tap(SDL_SCANCODE_RIGHT);
  ASSERT_EQ(open_on(moved), 1);
  EXPECT_EQ(cursor(step()), 0);
  std::string out = log();
  EXPECT_NE(out.find("[QUICK] category 1: 0104 equipped since, not 0102; 0103 forgotten"), std::string::npos) << out;
  EXPECT_NE(out.find("[QUICK] menu open category=1 count=5 pause=1 ready=1 (Right: the next card)"),
            std::string::npos);
}

// The limit is exclusive: a request 249 ms old is handed out, one of 250 ms is dropped. Handing it
// out also clears it.
TEST_F(QuickState, CategoryDownOpensFourAndARequestExpiresAfter250Ms) {
  tap(SDL_SCANCODE_DOWN);
  s_now += 249;
  EXPECT_EQ(vxm_quick_take_open(), 4);
  EXPECT_EQ(vxm_quick_take_open(), 0);  // taken
  tap(SDL_SCANCODE_DOWN);
  s_now += 250;
  EXPECT_EQ(vxm_quick_take_open(), 0);
}

// Closing while Up is down must not count as another press. The controls stay active until the
// release, and only a press after that makes a new request.
TEST_F(QuickState, AHeldOpeningButtonDoesNotReopen) {
  const vxm_quick_lists base = lists(1, 3);
  press(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(base), 1);
  vxm_quick_close();
  vxm_quick_poll();
  EXPECT_EQ(vxm_quick_controls_active(), 1);  // still held
  EXPECT_EQ(vxm_quick_take_open(), 0);
  release(SDL_SCANCODE_UP);
  EXPECT_EQ(vxm_quick_controls_active(), 0);
  press(SDL_SCANCODE_UP);
  EXPECT_EQ(vxm_quick_take_open(), 1);
}

// Uses pad index 2 to show that the poll looks beyond the first pad. Pad button 0x02 gives the
// same bit as the Down key, hence request 4.
TEST_F(QuickState, AnyPadOpensAndAnAbsentPadAddsNothing) {
  XboxInputState pad{};
  pad.buttons = 0x02;  // Category Down
  standin_input_set_pad(2, &pad);
  vxm_quick_poll();
  EXPECT_EQ(vxm_quick_take_open(), 4);
  standin_input_set_pad(2, nullptr);
  vxm_quick_poll();
  standin_input_set_pad(3, nullptr);
  vxm_quick_poll();
  EXPECT_EQ(vxm_quick_take_open(), 0);
}

// Down lowers the category by one and wraps from 1 to 4, so four presses give 4, 3, 2 and 1. The
// release and the extra step make each press a separate one.
TEST_F(QuickState, DownFourTimesWalksTheRing) {
  tap(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(lists(1, 2)), 1);
  step();
  int32_t seen[4];
  for (int32_t& c : seen) {
    press(SDL_SCANCODE_DOWN);
    c = step().lists.code;
    release(SDL_SCANCODE_DOWN);
    step();
  }
  EXPECT_EQ(seen[0], 4);
  EXPECT_EQ(seen[1], 3);
  EXPECT_EQ(seen[2], 2);
  EXPECT_EQ(seen[3], 1);
  // Four moves were made and none taken so far, so the first call returns 4. Taking clears the
  // figure.
  EXPECT_EQ(vxm_quick_take_navigation(), 4);
  EXPECT_EQ(vxm_quick_take_navigation(), 0);
}

TEST_F(QuickState, HeldRightRepeatsAndStopsWhileAPressWraps) {
  tap(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(lists(1, 4)), 1);
  step();
  press(SDL_SCANCODE_RIGHT);
  EXPECT_EQ(cursor(step()), 1);
  // The first repeat comes 380 ms after the press (379 changes nothing, 1 more moves to 2) and the
  // next after 110 ms (109, then 1). Index 3 is the last of four, so two further intervals leave
  // the cursor there.
  struct Case {
    uint64_t advance;
    int32_t cursor;
  } cases[] = {{379, 1}, {1, 2}, {109, 2}, {1, 3}, {110, 3}, {110, 3}};
  for (const Case& c : cases) {
    s_now += c.advance;
    vxm_quick_poll();
    EXPECT_EQ(cursor(step()), c.cursor) << "after " << c.advance;
  }
  release(SDL_SCANCODE_RIGHT);
  press(SDL_SCANCODE_RIGHT);
  EXPECT_EQ(cursor(step()), 0);  // a press on the last wraps
  release(SDL_SCANCODE_RIGHT);
  press(SDL_SCANCODE_LEFT);
  EXPECT_EQ(cursor(step()), 3);
}

// Return goes down before the menu opens, so the same poll sees it together with Up. It may not
// confirm anything until it has been released and pressed anew; then index 1 gives item 0x101.
TEST_F(QuickState, ConfirmHeldWhileOpeningWaitsForARelease) {
  key(SDL_SCANCODE_RETURN, true);
  press(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(lists(1, 3, 1)), 1);
  release(SDL_SCANCODE_UP);
  step();
  uint16_t item = 0;
  int32_t category = 0;
  EXPECT_EQ(vxm_quick_take_command(&item, &category), 0);
  release(SDL_SCANCODE_RETURN);
  press(SDL_SCANCODE_RETURN);
  step();
  ASSERT_EQ(vxm_quick_take_command(&item, &category), 1);
  EXPECT_EQ(item, 0x101);
  EXPECT_EQ(category, 1);
  EXPECT_EQ(vxm_quick_take_command(&item, &category), 0);
  EXPECT_NE(log().find("[QUICK] requested category=1 item=0101"), std::string::npos);

  release(SDL_SCANCODE_RETURN);
  press(SDL_SCANCODE_ESCAPE);
  step();
  EXPECT_EQ(vxm_quick_wanted(), 0);
  EXPECT_NE(log().find("[QUICK] cancelled category=1"), std::string::npos);
}

TEST_F(QuickState, AFullItemShowsAlreadyFullFor1400Ms) {
  tap(SDL_SCANCODE_DOWN);
  ASSERT_EQ(open_on(lists(4, 2, 0, true)), 4);
  step();
  // Press and release are both polled before the next step, so the press has to be kept until that
  // step handles it.
  tap(SDL_SCANCODE_RETURN);
  quick::Snapshot s = step();
  EXPECT_TRUE(s.message_shown);
  EXPECT_STREQ(s.message, "Already full");
  uint16_t item;
  int32_t category;
  EXPECT_EQ(vxm_quick_take_command(&item, &category), 0);
  // The clock stood still since the confirm, so the message is 1399 ms old here and still shown.
  // At 1400 ms it is gone.
  s_now += 1399;
  EXPECT_TRUE(step().message_shown);
  s_now += 1;
  EXPECT_FALSE(step().message_shown);
}

// An open menu consumes ordinary keys, but F1 returns 0 so that the overlay gets it too. The
// release of A comes after the closing and is passed on, although its press was consumed.
TEST_F(QuickState, F1ClosesTheMenuAndReachesTheOverlay) {
  tap(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(lists(1, 1)), 1);
  EXPECT_EQ(key(SDL_SCANCODE_A, true), 1);  // consumed while open
  EXPECT_EQ(key(SDL_SCANCODE_F1, true), 0);
  EXPECT_EQ(vxm_quick_wanted(), 0);
  EXPECT_EQ(key(SDL_SCANCODE_A, false), 0);
}

TEST_F(QuickState, FocusLossReleasesEveryKeyAndButton) {
  // Sent without a poll, so the key is recorded as down but no request exists yet. The focus loss
  // clears it, and the poll after it finds nothing pressed.
  key(SDL_SCANCODE_UP, true);
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  vxm_quick_event(&e);
  vxm_quick_poll();
  EXPECT_EQ(vxm_quick_take_open(), 0);
  // Up's later press is new again.
  press(SDL_SCANCODE_UP);
  EXPECT_EQ(vxm_quick_take_open(), 1);
}

TEST_F(QuickState, RefreshFollowsTheItemAndReadiness) {
  vxm_quick_lists base = lists(1, 3, 1);
  tap(SDL_SCANCODE_UP);
  ASSERT_EQ(open_on(base), 1);
  int32_t change = step().change;
  vxm_quick_refresh(&base);
  EXPECT_EQ(step().change, change);  // nothing differs
  // Drops item 0x100, which moves 0x101 from index 1 to 0. Entry 2 still holds 0x102 but lies
  // outside the count of 2. The cursor must follow the item, not keep its index.
  vxm_quick_lists fewer = base;
  fewer.ready = 0;
  fewer.lists[0].count = 2;
  fewer.lists[0].entries[0] = base.lists[0].entries[1];
  fewer.lists[0].entries[1] = base.lists[0].entries[2];
  fewer.lists[0].current = 0;
  vxm_quick_refresh(&fewer);
  quick::Snapshot s = step();
  // The counter stood still for the identical refresh and rises by 2 for this one, in which both
  // the list and the readiness differ.
  EXPECT_EQ(s.change, change + 2);
  EXPECT_EQ(s.lists.ready, 0);
  EXPECT_EQ(cursor(s), 0);  // item 0x101 moved to index 0
  EXPECT_EQ(vxm_quick_frozen(), 0);  // not ready
  EXPECT_NE(log().find("[QUICK] action ready=0"), std::string::npos);
}

}  // namespace

namespace {

// The scripted input, read once per process: in a child. Key lines reach the
// menu through SDL's queue; a line without its newline waits for the next pass.
TEST(QuickScript, LinesDriveTheVirtualControllerAndTheKeys) {
  testkit::TempDir dir;
  const std::string script = dir / "input.txt";
  // In SDL's numbering 82 is Up and 81 is Down, so the first line should lead to request 1. The
  // last line has no newline yet and must stay unread at first.
  std::ofstream(script) << "k 82 1\np 0 1\nx 1 1\nk 81 1";
  // The value returned here is checked as r.status: 2 means SDL did not start, 3 that no request
  // for category 1 came.
  testkit::ChildResult r = testkit::run_child([&] {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("VXM_TEST_HIDDEN", "1", 1);
    setenv("VXM_TEST_INPUT", script.c_str(), 1);
    if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return 2;
    quick::reset_for_tests();
    s_settings[20] = 100;
    vxm_shell shell{};
    shell.pc_setting = setting;
    shell.bind_quick_state = bind_quick_state;
    vxm_shell_install(&shell);
    auto pass = [] {
      vxm_quick_poll();
      SDL_Event e;
      while (SDL_PollEvent(&e)) vxm_quick_event(&e);
    };
    pass();
    // The pass polls before it drains the queue, so a key queued by that poll reaches the menu
    // afterwards. This further poll is the one that sees it held.
    vxm_quick_poll();
    if (vxm_quick_take_open() != 1) return 3;
    // Appending the newline completes the waiting "k 81 1", which the next pass then runs.
    std::ofstream(script, std::ios::app) << "\n";
    pass();
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "[QUICK INPUT TEST] virtual controller: ready")) << r.output;
  size_t k = r.output.find("[QUICK INPUT TEST] k 82 1 at ");
  size_t p = r.output.find("[QUICK INPUT TEST] p 0 1 at ");
  size_t late = r.output.find("[QUICK INPUT TEST] k 81 1 at ");
  // These checks are needed beside the order checks: npos is the largest size_t, so a missing
  // later line would still compare as coming after.
  EXPECT_NE(k, std::string::npos);
  EXPECT_NE(p, std::string::npos);
  EXPECT_NE(late, std::string::npos);
  EXPECT_LT(k, p);
  EXPECT_LT(p, late);
  EXPECT_EQ(testkit::output_count(r.output, "[QUICK INPUT TEST] k 81 1"), 1u);
  EXPECT_EQ(testkit::output_count(r.output, "virtual controller"), 1u);
}

}  // namespace
