// Widescreen: the constants written through "/proc/self/mem", the per-frame
// flags, the queries the renderer and the overlay ask, the field of view and
// the hand-over of a settings change from another thread to the tick.
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "d3d/front/d3d_front.h"
#include "game/integration/tests/view_fixture.h"
#include "kernel/memory_private.h"
#include "kernel/services.h"

namespace {

using gt::ViewTest;
using testkit::call_sub;
using testkit::guest_f32;
using testkit::put_guest_f32;

// Checks the widescreen code through its effect on guest memory: a test seeds the constants, hands
// over an aspect, runs vxm_aspect_tick and reads the words back. vxm_game_set_aspect_constant
// tries its write at once, whereas vxm_game_set_aspect only records a request, so a tick has to
// follow it before anything can be checked. Failures are observed through the pending value and
// the captured log. The state under test is a single global, and its environment answers are
// cached, so cases that change a variable reset it first.
constexpr uint32_t ASPECT_MAIN = 0x00414AF4, ASPECT_SECOND = 0x00414AF8;
constexpr uint32_t ASPECT_FACTOR = 0x004148D0, ASPECT_DERIVED = 0x00977EF8;
constexpr uint32_t VIDEO_FLAGS = 0x009776A8, WIDE_STATE = 0x00D21748;
constexpr uint32_t VIEW_FOV = 0x00977E30;
constexpr float FOUR_THIRDS_F = 4.0f / 3.0f;
constexpr double WIDE = 16.0 / 9.0;

// The two guest flags and bit 0 of xbox_XcVideoFlags must agree, and a mismatch fails the test in
// here. A false answer without such a failure therefore means that both are clear, not just one.
bool flags_wide() {
  const bool a = (guest_read32(VIDEO_FLAGS) & 0x10) != 0, b = (guest_read32(WIDE_STATE) & 1) != 0;
  EXPECT_EQ(a, b);
  EXPECT_EQ(xbox_XcVideoFlags & 1, b ? 1u : 0u);
  return a && b;
}

class Widescreen : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    put_guest_f32(ASPECT_MAIN, FOUR_THIRDS_F);
    put_guest_f32(ASPECT_SECOND, FOUR_THIRDS_F);
    put_guest_f32(ASPECT_FACTOR, 2.0f);
    xbox_XcVideoFlags = 0;
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave the page read-only, and the plain stores of
    // the next SetUp would then fault.
    mprotect(page(), 4096, PROT_READ | PROT_WRITE);
    ViewTest::TearDown();
  }
  // Rounds 00414AF4 down to 00414000. The second constant and the factor lie on the same page, so
  // one mprotect covers all three.
  static void* page() { return guest_ptr(ASPECT_MAIN & ~0xFFFu); }
};

// Writes through the descriptor land; a page Linux refuses (a read-only page
// of the shared guest mapping) leaves the aspect pending with one line
// naming the cause, and the first tick after the page is writable again
// writes it.
TEST_F(Widescreen, ConstantWritesRetryUntilThePageTakesThem) {
  // No tick is needed here: the call writes both constants itself and leaves 0, the mark for
  // nothing waiting.
  vxm_game_set_aspect_constant(WIDE);
  EXPECT_EQ(guest_f32(ASPECT_SECOND), float(WIDE));
  EXPECT_EQ(guest_f32(ASPECT_MAIN), float(WIDE));
  EXPECT_EQ(vxm_aspect_pending_for_tests(), 0.0);

  ASSERT_EQ(mprotect(page(), 4096, PROT_READ), 0);
  testing::internal::CaptureStderr();
  vxm_game_set_aspect_constant(2.0);
  // With the call above this makes four refused writes for the same reason, and a repeated reason
  // is logged only once.
  for (int i = 0; i < 3; ++i) vxm_aspect_tick();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vxm_aspect_pending_for_tests(), 2.0);
  // The second constant is written first, so its refusal also keeps the main one from being tried,
  // and the log names 00414AF8.
  EXPECT_EQ(guest_f32(ASPECT_SECOND), float(WIDE));
  EXPECT_NE(log.find("[ASPECT] the game's aspect constants are not written: write at 00414AF8: Input/output error"),
            std::string::npos)
      << log;
  // The first line break must be the last character. An empty log would also satisfy this, since
  // npos equals 0 - 1, so the search above has to stay.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;

  ASSERT_EQ(mprotect(page(), 4096, PROT_READ | PROT_WRITE), 0);
  vxm_aspect_tick();
  EXPECT_EQ(vxm_aspect_pending_for_tests(), 0.0);
  EXPECT_EQ(guest_f32(ASPECT_SECOND), 2.0f);
  EXPECT_EQ(guest_f32(ASPECT_MAIN), 2.0f);
}

TEST_F(Widescreen, AConstantThatIsNotFourThirdsIsNeverOverwritten) {
  // 1.6 is outside the accepted range of 1.2 to 1.5, so the value is not taken for the game's own
  // 4:3 and the check is made again on the next tick.
  put_guest_f32(ASPECT_MAIN, 1.6f);
  testing::internal::CaptureStderr();
  vxm_game_set_aspect_constant(WIDE);
  for (int i = 0; i < 5; ++i) {
    vxm_aspect_tick();
    EXPECT_EQ(vxm_aspect_pending_for_tests(), WIDE);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_f32(ASPECT_MAIN), 1.6f);
  // The check comes before either write, so the second constant keeps 4:3 as well.
  EXPECT_EQ(guest_f32(ASPECT_SECOND), FOUR_THIRDS_F);
  EXPECT_NE(log.find("reads 1.6000, not a 4:3 value"), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
}

// The start-up's call comes before the guest memory is laid out. The
// aperture upkeep thread is parked meanwhile: it reads guest memory through
// the offset taken away here.
TEST_F(Widescreen, BeforeGuestMemoryNothingIsTouched) {
  // Static because the observer is a plain function pointer, and a lambda converted to one cannot
  // capture a local.
  static int writes;
  writes = 0;
  vxm_aspect_write_observer_for_tests([](uint32_t) { ++writes; });
  aperture_stop();
  const uintptr_t base = g_xbox_mem_offset;
  g_xbox_mem_offset = 0;
  // Without an offset the write is given up before the observer is told, and the aspect stays
  // pending for the first tick that finds memory.
  vxm_game_set_aspect_constant(WIDE);
  vxm_game_aspect_init(1);
  vxm_aspect_tick();
  const int32_t stretched = vxm_2d_stretched();
  // The offset is back before the upkeep thread restarts and before the first assertion, so a
  // failure cannot leave later tests without guest memory.
  g_xbox_mem_offset = base;
  ASSERT_TRUE(aperture_start());
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(stretched, 0);
  EXPECT_EQ(vxm_aspect_pending_for_tests(), WIDE);
  vxm_aspect_tick();
  EXPECT_EQ(vxm_aspect_pending_for_tests(), 0.0);
  EXPECT_EQ(guest_f32(ASPECT_MAIN), float(WIDE));
}

TEST_F(Widescreen, SixteenNinthsAndTheGamesOwnWidescreen) {
  struct Case {
    const char* game_widescreen;
    float main, second;
  };
  // With the variable the main constant keeps the game's 4:3 and only the second takes 16:9. The
  // derived value is 1.7778 x 2 = 3.5556 in both cases.
  const Case cases[] = {{nullptr, float(WIDE), float(WIDE)}, {"", FOUR_THIRDS_F, float(WIDE)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game_widescreen ? "VXM_GAME_WIDESCREEN" : "plain");
    gt::EnvVar env("VXM_GAME_WIDESCREEN", c.game_widescreen);
    // Drops the cached environment answer and the remembered 4:3 value; without this the second
    // case would still run with the first one's setting.
    vxm_aspect_reset_for_tests();
    // The first case leaves 1.7778 here, which the check after a reset would refuse as not 4:3.
    put_guest_f32(ASPECT_MAIN, FOUR_THIRDS_F);
    vxm_game_set_aspect(1, WIDE);
    vxm_aspect_tick();
    EXPECT_EQ(guest_f32(ASPECT_MAIN), c.main);
    EXPECT_EQ(guest_f32(ASPECT_SECOND), c.second);
    EXPECT_EQ(guest_f32(ASPECT_DERIVED), float(WIDE) * 2.0f);
    EXPECT_TRUE(flags_wide());
  }
  // Off: 4:3 everywhere and the flags cleared.
  vxm_game_set_aspect(0, WIDE);
  vxm_aspect_tick();
  EXPECT_EQ(guest_f32(ASPECT_SECOND), FOUR_THIRDS_F);
  EXPECT_FALSE(flags_wide());
  EXPECT_EQ(vxm_2d_stretched(), 0);
}

// At namespace scope so that the captureless clock function can read it.
uint64_t g_now = 0;

TEST_F(Widescreen, MenusFourThirdsTimeline) {
  gt::EnvVar env("VXM_MENUS_43", "1");
  g_now = 1000;
  vxm_game_clock_for_tests([] { return g_now; });
  vxm_game_set_aspect_constant(WIDE);
  vxm_game_aspect_init(1);
  struct Frame {
    const char* what;
    uint64_t advance;
    int boot_over, movie;  // movie: -1 nothing, 1 a frame polled, 0 ended
    bool wide;
  };
  // The boot_over column is an event that latches, so later rows stay past the boot with 0. The
  // movie is last polled at 1180: at 1379 it is 199 ms old and still counts, at 1380 it is 200 ms
  // old and the flags go back to 4:3.
  const Frame frames[] = {
      {"logos", 16, 0, -1, true},         {"logos", 16, 0, -1, true},
      {"title screen", 16, 1, -1, false}, {"title", 16, 0, -1, false},
      {"movie frame", 16, 0, 1, true},    {"movie frame", 100, 0, 1, true},
      {"199 ms after", 199, 0, -1, true}, {"200 ms after", 1, 0, -1, false},
      {"later", 500, 0, -1, false},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    g_now += f.advance;
    if (f.boot_over) vxm_boot_over();
    if (f.movie >= 0) vxm_movie_playing(f.movie);
    vxm_aspect_tick();
    EXPECT_EQ(flags_wide(), f.wide);
    EXPECT_EQ(vxm_2d_stretched(), f.wide ? 1 : 0);
  }
}

TEST_F(Widescreen, HudShape) {
  struct Case {
    int32_t setting;
    double aspect;
    bool stretch;
    float shape;
  };
  // The shape is 4:3 divided by the aspect, so 1.3333 / 2.4 = 0.5556. For setting 3 the aspects
  // 2.5 and 1.99 are outside the open range 1.99 to 2.42 and get 0.5625; settings outside 1 to 4
  // give 1.
  const Case cases[] = {
      {0, 4.0 / 3, false, 1.0f},   {1, WIDE, false, 0.75f},    {2, 1.6, false, 0.8333333f},
      {3, 2.4, false, 0.5555556f}, {3, 2.5, false, 0.5625f},   {3, 1.99, false, 0.5625f},
      {4, 3.5556, false, 0.375f},  {5, WIDE, false, 1.0f},     {-1, WIDE, false, 1.0f},
      {1, WIDE, true, 1.0f},       {3, 2.4, true, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting " << c.setting << " aspect " << c.aspect << " stretch " << c.stretch);
    // The variable counts by being set, whatever it says, so even "0" turns the stretch on.
    gt::EnvVar env("VXM_HUD_STRETCH", c.stretch ? "0" : nullptr);
    vxm_aspect_reset_for_tests();
    gt::shell().settings[7] = c.setting;
    // The aspect is stored before the constants are tried. From the third row on the write is
    // refused, as the main constant still holds 16:9 after the reset, yet the shape follows the
    // new aspect.
    vxm_game_set_aspect_constant(c.aspect);
    EXPECT_FLOAT_EQ(vxm_hud_shape(), c.shape);
  }
}

TEST_F(Widescreen, TwentyOneNinthsWindow) {
  // Both limits are excluded: 1.99 and 2.42 fall back to 64/27, about 2.3704, while 1.995 is
  // returned as it is.
  const std::pair<double, float> cases[] = {
      {1.99, float(64.0 / 27.0)}, {1.995, 1.995f}, {2.4, 2.4f}, {2.42, float(64.0 / 27.0)}, {WIDE, float(64.0 / 27.0)}};
  for (auto [aspect, answer] : cases) {
    vxm_game_set_aspect_constant(aspect);
    EXPECT_EQ(vxm_aspect_21_9(), answer) << aspect;
  }
}

// A frame of 5 draws, 2 of them 3D, without the HUD.
TEST_F(Widescreen, TwoDimensionalFrames) {
  struct Case {
    const char* name;
    int32_t threaded, done_2d, hud;
    uint32_t draws, draws_3d;
    int32_t flags;
  };
  // Unthreaded frames count as 2D with at least one draw, fewer than 30 in 3D and no HUD, so 30 is
  // already too many. Threaded ones go by done_2d alone, hence 2 despite 40 3D draws.
  const Case cases[] = {
      {"not threaded", 0, 0, 0, 5, 2, 2},     {"not threaded, HUD", 0, 0, 1, 5, 2, 0},
      {"not threaded, 3D", 0, 0, 0, 50, 30, 0}, {"not threaded, empty", 0, 0, 0, 0, 0, 0},
      {"threaded, no 2D", 1, 0, 0, 5, 2, 0},   {"threaded, 2D", 1, 1, 0, 50, 40, 2},
  };
  // The 2D queries answer 0 while widescreen is off, so it has to be on for the table to mean
  // anything.
  vxm_game_set_aspect(1, WIDE);
  vxm_aspect_tick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_render_threaded = c.threaded;
    vxm_frame_done_2d = c.done_2d;
    vxm_frame_draws = c.draws;
    vxm_frame_3d_draws = c.draws_3d;
    vxm_hud_in_play = c.hud;
    vxm_aspect_frame_end();
    EXPECT_EQ(vxm_2d_screen_flags(), c.flags);
    EXPECT_EQ(vxm_2d_screen(), c.flags ? 1 : 0);
    // The frame's end clears the HUD word, which is also why the HUD row expects 0 and not the
    // HUD's own bit, 4.
    EXPECT_EQ(vxm_hud_in_play, 0);
  }
  // The last row left its frame marked as 2D; an empty frame clears that before the menu is tried
  // alone.
  vxm_render_threaded = 0;
  vxm_frame_draws = 0;
  vxm_aspect_frame_end();
  EXPECT_EQ(vxm_2d_screen_flags(), 0);
  // A menu this frame counts at once, and the next frame as the last one.
  vxm_aspect_menu_running();
  EXPECT_EQ(vxm_2d_screen_flags(), 1);
  // A running menu decides before the draws are looked at, so 100 3D draws do not matter.
  EXPECT_EQ(vxm_2d_screen_frame(100), 1);
  vxm_aspect_frame_end();
  EXPECT_EQ(vxm_2d_screen_flags(), 2);
  EXPECT_EQ(vxm_2d_screen_frame(29), 1);
  EXPECT_EQ(vxm_2d_screen_frame(30), 0);
  // The ratio is ignored when switching off, so 0 is accepted. The menu of the last frame is still
  // recorded, and the queries must answer 0 all the same.
  vxm_game_set_aspect(0, 0);
  vxm_aspect_tick();
  EXPECT_EQ(vxm_2d_screen_flags(), 0);
  EXPECT_EQ(vxm_2d_screen_frame(0), 0);
}

// ---- Field of view ---------------------------------------------------------------------

uint32_t g_fov_result = 1;
}  // namespace

// The game's body: copies the camera's view (here only its result).
extern "C" void kept_0003FA50(void) {
  g_regs.eax = g_fov_result;
  // Pops the guest's return address, as the ret of the real routine would.
  g_regs.esp += 4;
}

namespace {

TEST_F(Widescreen, FieldOfView) {
  struct Case {
    int32_t on;
    double aspect;
    uint32_t result;
    bool grows;
  };
  // Only an aspect above 1.34 and below 1.7678, with widescreen on and a result of 1, widens the
  // view. The second row sits exactly on the upper limit, which is excluded.
  const Case cases[] = {
      {1, 1.6, 1, true},  {1, 1.7677777777777777, 1, false}, {1, WIDE, 1, false}, {1, 4.0 / 3, 1, false},
      {1, 2.4, 1, false}, {0, 1.6, 1, false},                {1, 1.6, 0, false},
  };
  // Looked up by guest address, so the registration of the replacement is tested along with its
  // arithmetic.
  const recomp_func_t fn = recomp_lookup(0x0003FA50);
  ASSERT_NE(fn, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.on << " " << c.aspect << " " << c.result);
    vxm_game_set_aspect(c.on, c.aspect);
    vxm_aspect_tick();
    // Put back for each row, since a widened value would otherwise be the next row's starting
    // point.
    put_guest_f32(VIEW_FOV, 1.0f);
    g_fov_result = c.result;
    EXPECT_TRUE(call_sub(fn, {}, 0, {.eax = 0}, {.eax = c.result}));
    // For 1.6: tan(0.5) = 0.5463, times 1.7778 / 1.6 gives 0.6070, and twice its arctangent is
    // about 1.091. The operations run in the code's own order, so the exact comparison holds.
    const float expected = c.grows ? float(2.0 * std::atan(std::tan(0.5) * WIDE / c.aspect)) : 1.0f;
    EXPECT_EQ(guest_f32(VIEW_FOV), expected);
    if (c.grows) EXPECT_GT(expected, 1.0f);
  }
}

// ---- Threads ----------------------------------------------------------------------------

// A settings change on another thread is only recorded; every guest write
// happens on the tick's thread, and the last request wins.
TEST_F(Widescreen, AspectChangesFromAnotherThread) {
  static std::thread::id tick_thread;
  static std::atomic<int> foreign_writes;
  tick_thread = std::this_thread::get_id();
  foreign_writes = 0;
  vxm_aspect_write_observer_for_tests([](uint32_t) {
    if (std::this_thread::get_id() != tick_thread) ++foreign_writes;
  });
  std::atomic<bool> done{false};
  std::atomic<int> ticks{0};
  std::thread settings([&] {
    while (ticks.load() == 0) std::this_thread::yield();
    // Every third request switches widescreen off; the others ask for ratios from 1.50 to 2.49.
    // Requests that no tick has taken are simply overwritten.
    for (int i = 0; i < 5000; ++i) vxm_game_set_aspect(i % 3 != 0, 1.5 + (i % 100) * 0.01);
    vxm_game_set_aspect(1, 2.2);
    done = true;
  });
  while (!done) {
    vxm_aspect_tick();
    ++ticks;
  }
  settings.join();
  // The final request may have arrived after the loop's last tick had looked for one, so one more
  // tick is needed once the thread has ended.
  vxm_aspect_tick();
  EXPECT_EQ(foreign_writes.load(), 0);
  EXPECT_EQ(vxm_aspect_21_9(), 2.2f);
  EXPECT_EQ(guest_f32(ASPECT_SECOND), 2.2f);
  EXPECT_EQ(guest_f32(ASPECT_MAIN), 2.2f);
  EXPECT_TRUE(flags_wide());
}

// The window follow runs inside the tick and its change is applied there.
TEST_F(Widescreen, WindowFollowIsAppliedInTheSameTick) {
  // The tick calls the follow before it takes the request, so a single tick is enough for 2.3 to
  // reach the constants.
  gt::view_shell().follow_window = [] { vxm_game_set_aspect(1, 2.3); };
  vxm_aspect_tick();
  EXPECT_EQ(guest_f32(ASPECT_SECOND), 2.3f);
}

// Compares function pointers only, so it does without the view fixture.
TEST(WidescreenHooks, TheBackEndsQueriesAreInstalled) {
  vxm_game_front_install();
  const gpu::ShellHooks& h = gpu::Hooks();
  EXPECT_EQ(h.aspect_21_9, vxm_aspect_21_9);
  EXPECT_EQ(h.hud_shape, vxm_hud_shape);
  EXPECT_EQ(h.stretched_2d, vxm_2d_stretched);
  EXPECT_EQ(h.screen_flags_2d, vxm_2d_screen_flags);
  EXPECT_EQ(h.bow_aiming, vxm_bow_aiming);
}

}  // namespace
