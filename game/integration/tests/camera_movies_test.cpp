// Camera options, intro skipping with the volume call, and responsive
// cutscenes on a synthetic guest with a synthetic cutscene script.
#include <cstring>
#include <string>
#include <vector>

#include "game/integration/tests/view_fixture.h"
#include "kernel/memory.h"

// Runs the camera, movie, volume and cutscene hooks against synthetic guest memory. A test writes
// the guest values and shell settings a hook reads, calls it, then checks its answer and what it
// left in the guest. Three hooks are entered as guest functions through the emulated registers and
// stack, and the kept_ functions here take the place of the game's own code behind them, which
// shows when a hook hands over. Many hooks remember earlier calls, so the order of frames, passes
// and button states within a test is part of what it checks.
extern "C" void sub_00344BE0(void);
extern "C" void sub_00331FD0(void);
extern "C" void sub_00212500(void);

namespace {

using gt::ViewTest;
using testkit::call_sub;
using testkit::fakes;

// ---- Camera --------------------------------------------------------------------------

constexpr uint32_t STICK_MODE = 0x00DB9ACC, PLAYER_SLOT = 0x004B7640, EQUIPPED = 0x0058A572;

TEST_F(ViewTest, FirstPersonView) {
  guest_write8(STICK_MODE, 0);
  vxm_camera_frame();
  EXPECT_EQ(vxm_camera_first_person(), 1);  // the look routine never ran
  guest_write8(STICK_MODE, 1);
  EXPECT_EQ(vxm_camera_first_person(), 0);
  // Stick mode stays 1 from here on, so the remaining answers depend only on how long ago the look
  // routine ran.
  vxm_camera_look_ran();
  EXPECT_EQ(vxm_camera_first_person(), 1);
  vxm_camera_frame();
  EXPECT_EQ(vxm_camera_first_person(), 1);  // the next frame still counts
  vxm_camera_frame();
  EXPECT_EQ(vxm_camera_first_person(), 0);
}

TEST_F(ViewTest, BowAiming) {
  struct Case {
    int32_t crosshair, show_hud;
    uint16_t weapon;
    uint8_t slot;
    int32_t frames_since;  // frames since the look routine ran
    int32_t answer;
  };
  // Four weapons answer 1, 0x0F8 answers 2 and 0x030 nothing. The last four rows reuse a weapon
  // that works and break one condition each: HUD off, crosshair off, a look two frames old, and
  // slot 32.
  const Case cases[] = {
      {1, 1, 0x027, 3, 0, 1}, {1, 1, 0x029, 3, 1, 1}, {1, 1, 0x08D, 3, 0, 1}, {1, 1, 0x0E2, 3, 0, 1},
      {1, 1, 0x0F8, 3, 0, 2}, {1, 1, 0x030, 3, 0, 0}, {1, 0, 0x027, 3, 0, 0}, {0, 1, 0x027, 3, 0, 0},
      {1, 1, 0x027, 3, 2, 0}, {1, 1, 0x027, 32, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.weapon << std::dec << " hud " << c.show_hud << " slot "
                                    << int(c.slot) << " since " << c.frames_since);
    gt::shell().settings[44] = c.crosshair;
    gt::shell().settings[24] = c.show_hud;
    guest_write8(PLAYER_SLOT, c.slot);
    // Slot records lie 0x210 bytes apart. Slot 32 gets its weapon too, so its 0 comes from the
    // slot number and not from empty memory.
    guest_write16(EQUIPPED + c.slot * 0x210u, c.weapon);
    vxm_camera_look_ran();
    for (int32_t i = 0; i < c.frames_since; ++i) vxm_camera_frame();
    EXPECT_EQ(vxm_bow_aiming(), c.answer);
  }
}

TEST_F(ViewTest, StickBoostAndStartMode) {
  const std::pair<float, float> boosts[] = {{1.5f, 1.5f}, {1.0f, 1.0f}};  // sensitivity 150, 100
  for (auto [boost, factor] : boosts) {
    gt::view_shell().boost = boost;
    // Exact comparison works because these factors and steps have exact binary forms: 0.25 * 1.5
    // is 0.375.
    EXPECT_EQ(vxm_camera_boost_step(0.25f), 0.25f * factor);
    EXPECT_EQ(vxm_camera_boost_step(-2.0f), -2.0f * factor);
  }
  gt::view_shell().third_person_start = 1;
  EXPECT_EQ(vxm_camera_start_mode(), 1);
  gt::view_shell().third_person_start = 0;
  EXPECT_EQ(vxm_camera_start_mode(), 0);
}

TEST_F(ViewTest, CameraLogLinesOnChange) {
  gt::EnvVar env("VXM_CAMERA_LOG", "1");
  guest_write8(STICK_MODE, 1);
  testing::internal::CaptureStderr();
  vxm_camera_frame();
  // Nothing changed since the first frame, so no line is printed, yet the frame is counted: the
  // next line says 3.
  vxm_camera_frame();
  guest_write8(STICK_MODE, 0);
  vxm_camera_frame();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[CAMERA] frame 1: stick mode 1 (third-person camera), first-person view no\n"
            "[CAMERA] frame 3: stick mode 0 (first-person look), first-person view yes\n");
}

// ---- Movies --------------------------------------------------------------------------

constexpr uint32_t DECODER_STEP = 0x0034E4B0;
// An arbitrary value, recognised again as the decoder step's first argument.
constexpr uint32_t DECODER_HANDLE = 0x00C0FFEE;
int32_t g_kept_status_runs = 0;
}  // namespace

// The game's failure path.
extern "C" void kept_00344BE0(void) {
  ++g_kept_status_runs;
  // A movie status of 0 therefore means that this path answered. Only the return address is
  // popped; the argument stays for the caller.
  g_regs.eax = 0;
  g_regs.esp += 4;
}

namespace {

// Fakes one movie object: a nonzero first word marks it open, the status is at +4 and the
// decoder's handle at +0x3C. The decoder step answers 0 unless a test replaces its body.
class Movies : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    g_kept_status_runs = 0;
    object_ = xbox_HeapAlloc(0x40, 16);
    guest_write32(object_, 1);
    guest_write32(object_ + 0x3C, DECODER_HANDLE);
    fakes()[DECODER_STEP].body = [](const testkit::FakeCall&) { g_regs.eax = 0; };
  }
  // The status the game gets for a movie whose object holds `status`.
  uint32_t status(uint32_t s, uint32_t object = ~0u) {
    // All ones stands for the fixture's own object, since 0 is itself a case to test. Only that
    // object is written to; the other addresses need not be writable.
    if (object == ~0u) object = object_;
    if (object == object_) guest_write32(object_ + 4, s);
    // The count of calls before and after tells whether this one status request reached the
    // decoder.
    const size_t before = fakes()[DECODER_STEP].calls.size();
    uint32_t eax = 0xDEAD;
    testkit::Regs in{};
    EXPECT_TRUE(call_sub(sub_00344BE0, {object}, 0, in));
    eax = g_regs.eax;
    decoded_ = fakes()[DECODER_STEP].calls.size() > before;
    return eax;
  }
  uint32_t object_ = 0;
  bool decoded_ = false;
};

TEST_F(Movies, PathsThatNameMovies) {
  struct Case {
    const char* path;
    int skip_intro;
    bool skipped;
  };
  // Folder and name match in either case and with either slash. The setting off, a folder called
  // movies, another file name and a path with no slash before the folder all leave the movie
  // playing.
  const Case cases[] = {
      {"D:\\game\\movie\\4_vi_std_b.sfd", 1, true},
      {"/games/vexmoor/MOVIE/2_VI_WIDE_B.sfd", 1, true},
      {"/games/vexmoor/movie/4_VI_STD_B.sfd", 0, false},
      {"/games/vexmoor/movies/4_vi_std_b.sfd", 1, false},
      {"/games/vexmoor/movie/opening.sfd", 1, false},
      {"movie/4_vi_std_b.sfd", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this the skip found in one case could carry into the next.
    vxm_movies_reset_for_tests();
    vxm_skip_intro(c.skip_intro);
    vxm_movie_read(c.path);
    // 3 comes without a decoder step; 1 is what the step's answer of 0 turns into.
    EXPECT_EQ(status(2), c.skipped ? 3u : 1u);
    EXPECT_EQ(decoded_, !c.skipped);
  }
  // An upper-case extension is no movie and clears nothing.
  vxm_skip_intro(1);
  vxm_movie_read("/g/movie/4_vi_std_b.sfd");
  vxm_movie_read("/g/movie/4_VI_STD_B.SFD");
  EXPECT_EQ(status(2), 3u);
  // Another movie clears the skip.
  vxm_movie_read("/g/movie/opening.sfd");
  EXPECT_EQ(status(2), 1u);
}

TEST_F(Movies, StatusesAndTheDecoderStep) {
  vxm_skip_intro(1);
  vxm_movie_read("/g/movie/4_vi_std_b.sfd");
  EXPECT_EQ(status(1), 1u);  // opened, not decoding: unchanged
  EXPECT_EQ(vxm_movie_active(), 1);
  // The object's own 3 passes through and also ends the active state.
  EXPECT_EQ(status(3), 3u);
  EXPECT_EQ(vxm_movie_active(), 0);
  EXPECT_EQ(status(2), 3u);

  vxm_movie_read("/g/movie/opening.sfd");
  // Pairs of decoder result and game status. 5 maps to 1 although 4 and 6 map to 2, so a range
  // test would not do.
  const std::pair<int32_t, uint32_t> steps[] = {{4, 2}, {6, 2}, {-1, 4}, {0, 1}, {5, 1}};
  for (uint32_t pops : {0u, 4u}) {  // either side may remove the handle
    fakes()[DECODER_STEP].pops = pops;
    for (const auto& [r, answer] : steps) {
      SCOPED_TRACE(testing::Message() << "r " << r << " pops " << pops);
      const uint32_t result = uint32_t(r);
      fakes()[DECODER_STEP].body = [result](const testkit::FakeCall&) { g_regs.eax = result; };
      EXPECT_EQ(status(2), answer);
      EXPECT_EQ(fakes()[DECODER_STEP].calls.back().args[0], DECODER_HANDLE);
    }
  }
  // No object, a closed one, one the guest cannot hold: the game's path.
  guest_write32(object_, 0);
  status(2);
  EXPECT_EQ(status(2, 0), 0u);
  // Near the top of the address space: adding 0x3C for the handle would wrap round to 0x2C.
  EXPECT_EQ(status(2, 0xFFFFFFF0u), 0u);
  // One for each of the three calls above: closed, null and out of range.
  EXPECT_EQ(g_kept_status_runs, 3);
}

// Start held from the previous movie does not skip the next one until it
// has been released and pressed again.
TEST_F(Movies, StartHeldAcrossTwoMovies) {
  gt::shell().settings[34] = 1;
  vxm_movie_read("/g/movie/a.sfd");
  gt::view_shell().skip_button = 0;
  // This pass with the button up is needed first, because only a change from up to down counts as
  // a press.
  EXPECT_EQ(status(2), 1u);
  gt::view_shell().skip_button = 1;
  EXPECT_EQ(status(2), 3u);
  vxm_movie_read("/g/movie/b.sfd");
  EXPECT_EQ(status(2), 1u);
  // Asked twice, since holding the button on must not turn into a press later either.
  EXPECT_EQ(status(2), 1u);
  gt::view_shell().skip_button = 0;
  EXPECT_EQ(status(2), 1u);
  gt::view_shell().skip_button = 1;
  EXPECT_EQ(status(2), 3u);
  // Off: Start does nothing.
  gt::shell().settings[34] = 0;
  vxm_movie_read("/g/movie/c.sfd");
  gt::view_shell().skip_button = 0;
  // Sees the button up, so what follows is a real press and only the setting can stop it.
  status(2);
  gt::view_shell().skip_button = 1;
  EXPECT_EQ(status(2), 1u);
}

std::vector<int32_t> g_volumes;
}  // namespace

// Outside the unnamed namespace because the hook must link to it by its C name. It records the
// third argument: the return address is at esp, the arguments at +4, +8 and +12.
extern "C" void kept_00331FD0(void) {
  g_volumes.push_back(int32_t(guest_read32(g_regs.esp + 12)));
  g_regs.esp += 4;
}

namespace {

TEST_F(ViewTest, VolumeCallInHundredths) {
  struct Case {
    uint32_t ret;
    int32_t in, out;
  };
  // Only the call returning to 0x0031D870 is divided by ten, rounding toward zero: -5 gives 0 and
  // -15 gives -1. Other callers, even one 16 bytes away, pass their value unchanged.
  const Case cases[] = {{0x0031D870, -3000, -300}, {0x0031D870, -5, 0}, {0x0031D870, -15, -1},
                        {0x0031D860, -3000, -3000}, {0x00300000, -5, -5}};
  for (const Case& c : cases) {
    g_volumes.clear();
    const uint32_t esp = guest_.stack_top() - 64;
    // Room for four words: the return address and three arguments.
    g_regs.esp = esp - 16;
    guest_write32(g_regs.esp, c.ret);
    guest_write32(g_regs.esp + 4, 1);
    guest_write32(g_regs.esp + 8, 2);
    guest_write32(g_regs.esp + 12, uint32_t(c.in));
    sub_00331FD0();
    // 16 bytes down and 4 popped leaves 12: the arguments are the caller's to remove.
    EXPECT_EQ(g_regs.esp, esp - 12) << "ret only";
    ASSERT_EQ(g_volumes.size(), 1u);
    EXPECT_EQ(g_volumes[0], c.out) << c.in;
  }
}

// ---- Responsive cutscenes --------------------------------------------------------------

constexpr uint32_t PAD_INDEX = 0x00DB932E, PAD_RECORDS = 0x00D219A8;
constexpr uint32_t CUTSCENE_NUMBER = 0x00DB9C6E, WATCHED = 0x00DB9477;
constexpr uint32_t SCRIPT_COMMAND = 0x008D3A70, COMMAND_LENGTHS = 0x0042D49A;
constexpr uint32_t STEP_STATE = 0x008D3A50, WAIT_COUNT = 0x008D3A52, MODE_WORD = 0x008D3A54;
constexpr uint32_t SKIP_WINDOW = 0x008D3A66;

// Plays the game's part around the cutscene hook. Tests set the guest's script, wait counter, skip
// window and pad by hand, then call the hook once per pass. The default state can be armed:
// cutscene 12 is watched, and the script reaches command 3 with operand 0.
class Cutscene : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    gt::shell().settings[36] = 1;
    guest_write8(PAD_INDEX, 1);
    guest_write16(CUTSCENE_NUMBER, 12);
    guest_write8(WATCHED + 12, 1);
    // Every command gets length 8, which is the spacing script() uses.
    for (uint32_t op = 0; op <= 0x6D; ++op) guest_write16(COMMAND_LENGTHS + 4 * op, 8);
    // A few commands, then a wait the player may cut short.
    script({{1, 0}, {2, 0}, {3, 0}});
    opening_wait();
  }
  // Commands {op, u16 operand}; `from` the current one.
  void script(const std::vector<std::pair<uint8_t, uint16_t>>& commands, uint32_t from = 0) {
    // The extra 8 bytes hold the closing command 6.
    const uint32_t at = xbox_HeapAlloc(8 * uint32_t(commands.size()) + 8, 16);
    for (size_t i = 0; i < commands.size(); ++i) {
      guest_write8(at + 8 * uint32_t(i), commands[i].first);
      guest_write16(at + 8 * uint32_t(i) + 2, commands[i].second);
    }
    guest_write8(at + 8 * uint32_t(commands.size()), 6);
    guest_write32(SCRIPT_COMMAND, at + 8 * from);
  }
  void opening_wait() {
    guest_write16(STEP_STATE, 2);
    guest_write16(MODE_WORD, 0);
    guest_write16(WAIT_COUNT, 90);
    guest_write16(SKIP_WINDOW, 0);
  }
  // Start is bit 0x10 in the pad record at 0x78, which goes with the pad index 1 set above.
  void start(bool down) { guest_write8(PAD_RECORDS + 0x78, down ? 0x10 : 0x00); }
  // A pass with Start up, then one with Start down.
  int32_t press() {
    start(false);
    vxm_responsive_cutscene();
    start(true);
    return vxm_responsive_cutscene();
  }
  // Start is up here, so an answer of 1 can come only from a press remembered earlier.
  int32_t window_opens(uint16_t mode = 0) {
    guest_write16(SKIP_WINDOW, 1);
    guest_write16(MODE_WORD, mode);
    start(false);
    return vxm_responsive_cutscene();
  }
};

TEST_F(Cutscene, PressInTheOpeningWaitArmsTheSkip) {
  start(false);
  vxm_responsive_event_start();
  EXPECT_EQ(press(), 0);
  // The wait is cut from 90 to 1, while the skip itself has to hold until the window opens.
  EXPECT_EQ(guest_read16(WAIT_COUNT), 1);
  EXPECT_EQ(window_opens(), 1);
  guest_write16(SKIP_WINDOW, 2);  // the game's skip ran
  EXPECT_EQ(vxm_responsive_cutscene(), 0);
}

TEST_F(Cutscene, NothingArms) {
  using Script = std::vector<std::pair<uint8_t, uint16_t>>;
  // The zero wait is the 33rd command, one beyond the 32 that are searched.
  Script long_script(32, {1, 0});
  long_script.push_back({3, 0});
  struct Case {
    const char* name;
    int32_t responsive_at_start, skip_any;
    uint8_t watched;
    Script commands;
  };
  // Each row spoils one condition. A wait with operand 5 ends the search even though a zero wait
  // follows, and so does command 6.
  const Case cases[] = {
      {"unwatched, skip_any off", 1, 0, 0, {{1, 0}, {3, 0}}},
      {"no zero wait in 32 commands", 1, 1, 1, long_script},
      {"a wait with an operand first", 1, 1, 1, {{1, 0}, {3, 5}, {3, 0}}},
      {"the script's end first", 1, 1, 1, {{6, 0}, {3, 0}}},
      {"setting off at the start", 0, 1, 1, {{1, 0}, {3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gt::shell().settings[34] = c.skip_any;
    gt::shell().settings[36] = c.responsive_at_start;
    guest_write8(WATCHED + 12, c.watched);
    script(c.commands);
    opening_wait();
    start(false);
    vxm_responsive_event_start();
    // On again before the press, so the last row shows that the setting counts as it was when the
    // event started.
    gt::shell().settings[36] = 1;
    EXPECT_EQ(press(), 0);
    // An untouched 90 shows that the press did not shorten the wait either.
    EXPECT_EQ(guest_read16(WAIT_COUNT), 90);
    EXPECT_EQ(window_opens(), 0);
  }
}

TEST_F(Cutscene, UnwatchedWithSkipAnyArms) {
  gt::shell().settings[34] = 1;
  guest_write8(WATCHED + 12, 0);
  start(false);
  vxm_responsive_event_start();
  // Its answer is not needed; the window check below shows whether it armed.
  press();
  EXPECT_EQ(window_opens(), 1);
}

// The press that opens the pause menu within two passes of arming cancels
// the arming and does not count again after the pause.
TEST_F(Cutscene, APauseCancelsTheArming) {
  start(false);
  vxm_responsive_event_start();
  press();
  vxm_responsive_paused();
  EXPECT_EQ(vxm_responsive_cutscene(), 0);  // Start still down: no new press
  EXPECT_EQ(window_opens(), 0);
  // Armed three passes before the pause: kept.
  vxm_responsive_reset_for_tests();
  opening_wait();
  start(false);
  vxm_responsive_event_start();
  press();
  for (int i = 0; i < 3; ++i) vxm_responsive_cutscene();
  vxm_responsive_paused();
  EXPECT_EQ(window_opens(), 1);
}

TEST_F(Cutscene, ModeWordRefusesTheSkip) {
  for (uint16_t mode : {2, 6, 0}) {
    SCOPED_TRACE(mode);
    // Armed afresh for each mode, as the wait was cut and the window opened by the round before.
    // Mode 0 comes last and shows that the same steps do skip when allowed.
    opening_wait();
    start(false);
    vxm_responsive_event_start();
    press();
    EXPECT_EQ(window_opens(mode), mode == 0 ? 1 : 0);
  }
}

TEST_F(Cutscene, TitleTimerJumpsOnce) {
  constexpr uint32_t STATE = 0x0045A7F8, TIMER = 0x0045A7F4;
  guest_write32(0x0043B694, 300);
  guest_write32(0x0043B688, 20);
  struct Case {
    int32_t setting;
    uint32_t state, timer, after;
  };
  // The target is 300 + 20 = 320. A timer of 5 jumps there, 320 stays, and 400 is not pulled back;
  // state 0 or the setting off leaves 5 alone.
  const Case cases[] = {{1, 1, 5, 320}, {1, 1, 320, 320}, {1, 1, 400, 400}, {1, 0, 5, 5}, {0, 1, 5, 5}};
  for (const Case& c : cases) {
    gt::shell().settings[36] = c.setting;
    guest_write32(STATE, c.state);
    guest_write32(TIMER, c.timer);
    vxm_responsive_title();
    EXPECT_EQ(guest_read32(TIMER), c.after) << c.timer;
  }
}

// After equipping, the pause menu's record is reset: exactly the bytes and
// bits the game's equip step set.
TEST_F(ViewTest, ResponsiveFrameClearsTheEquipStep) {
  constexpr uint32_t LO = 0x00DA41E0, HI = 0x00DA4220;
  auto fill = [&] {
    // With all bits set, any bit cleared by mistake shows up in the snapshot.
    for (uint32_t a = LO; a < HI; ++a) guest_write8(a, 0xFF);
    // One of the conditions, and itself inside the range compared, so its reset to 0 is expected
    // below.
    guest_write8(0x00DA420A, 2);
    guest_write8(0x00DB9AD5, 1);
    guest_write16(0x008DB848, 1);
  };
  auto snapshot = [&] { return std::vector<uint8_t>(guest_ptr(LO), guest_ptr(HI)); };
  gt::shell().settings[36] = 1;
  fill();
  std::vector<uint8_t> expected = snapshot();
  expected[0x00DA420A - LO] = 0;
  expected[0x00DA4211 - LO] = 0;
  // Only bit 0 is cleared in these two bytes; the other seven must survive.
  expected[0x00DA41E8 - LO] = 0xFE;
  expected[0x00DA4218 - LO] = 0xFE;
  vxm_responsive_frame();
  EXPECT_EQ(snapshot(), expected);
  // Any condition missing: nothing changes.
  const std::pair<uint32_t, uint32_t> missing[] = {
      {0x00DB9AD5, 0}, {0x008DB848, 0}, {0x00DA420A, 3}, {0x00DA41E8, 0xFE}};
  for (auto [va, value] : missing) {
    fill();
    if (va == 0x008DB848) guest_write16(va, 0);
    else guest_write8(va, uint8_t(value));
    // Taken after the condition is changed, so the test's own write is not counted as a
    // difference.
    const std::vector<uint8_t> before = snapshot();
    vxm_responsive_frame();
    EXPECT_EQ(snapshot(), before) << std::hex << va;
  }
  fill();
  gt::shell().settings[36] = 0;
  const std::vector<uint8_t> before = snapshot();
  vxm_responsive_frame();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace

// Answers 1 where the hook answers 0 while responsive, so eax alone tells which of the two
// replied.
extern "C" void kept_00212500(void) {
  g_regs.eax = 1;
  g_regs.esp += 4;
}

namespace {

TEST_F(ViewTest, ItemPageResultWhileResponsive) {
  gt::shell().settings[36] = 1;
  EXPECT_TRUE(call_sub(sub_00212500, {}, 0, {}, {.eax = 0}));
  gt::shell().settings[36] = 0;
  EXPECT_TRUE(call_sub(sub_00212500, {}, 0, {}, {.eax = 1}));
}

}  // namespace
