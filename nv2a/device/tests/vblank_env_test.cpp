// The switches of the vertical blank and the pacing, each case in a forked
// child: they are read once, so no test of this binary reads one in its own
// process. Also the one real-time run of the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "nv2a/device/tests/device_fixture.h"
#include "tests/kit/child.h"

namespace nv2a_test {
namespace {

constexpr int64_t PERIOD_60 = 16666666;

// Start parameters over a small framebuffer, for a child that starts the model.
NV2AVkInitParams small_device() {
  static uint8_t ramin[0x100000];
  static uint8_t vram[0x10000];
  NV2AVkInitParams p{};
  p.vram = vram;
  p.vram_size = sizeof vram;
  p.ramin = ramin;
  p.null_renderer = 1;  // the rounds end at the interrupt: no flip waits
  return p;
}

struct EnvCase {
  const char* value;  // null: unset
  double requested;
  double rate;
};

TEST(VblankEnvTest, RefreshRate) {
  const EnvCase cases[] = {
      {nullptr, 0, 60}, {nullptr, 50, 50}, {"5", 0, 60}, {"75", 0, 75}, {"75", 50, 75},
      // a rate that would make the vertical blank spin is not taken
      {"inf", 0, 60}, {"1e12", 50, 50}, {nullptr, -1, 60},
  };
  for (const EnvCase& c : cases) {
    auto r = testkit::run_child([&] {
      if (c.value) setenv("NV2A_REFRESH_HZ", c.value, 1);
      double rate = nv2a_refresh_rate_from(c.requested);
      NV2AVblank v;
      nv2a_vblank_setup(&v, rate, 0);
      printf("%g %lld\n", rate, static_cast<long long>(v.period_ns));
      return 0;
    });
    std::ostringstream want;
    want << c.rate << " " << static_cast<long long>(1e9 / c.rate) << "\n";
    EXPECT_EQ(r.output, want.str()) << (c.value ? c.value : "unset");
  }
}

TEST(VblankEnvTest, FlipWaitBudget) {
  const struct {
    const char* value;
    int64_t us;
  } cases[] = {{nullptr, 4000}, {"0", 0}, {"-3", 0}, {"100", 40000}, {"10", 10000}};
  for (const auto& c : cases) {
    auto r = testkit::run_child([&] {
      if (c.value) setenv("NV2A_FLIP_WAIT_MS", c.value, 1);
      return nv2a_flip_wait_budget_us() == c.us ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << (c.value ? c.value : "unset");
  }
}

// The real thread: ticks arrive and raise the line. Nothing here is timed.
TEST(VblankRealTest, TicksArrive) {
  auto r = testkit::run_child([] {
    NV2AVkInitParams p = small_device();
    p.irq_line = record_irq;
    if (nv2a_vk_init(&p) != 0 || g_nv2a != nv2a_vk_state()) return 2;
    wr(0x000140, 1);
    wr(0x600140, 1);
    uint64_t first = nv2a_vblank_us;
    int changes = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes < 3 && std::chrono::steady_clock::now() < until) {
      uint64_t now = std::atomic_ref<uint64_t>(nv2a_vblank_us).load();
      if (now != first) {
        changes++;
        first = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return changes >= 3 && g_irq_level == 1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(VblankPaceTest, PaceLinesEvery120TicksThenReset) {
  auto r = testkit::run_child([] {
    setenv("NV2A_PACE_LOG", "1", 1);
    NV2AVkInitParams p = small_device();
    nv2a_device_setup(&p);
    nv2a_pace_nap(1500);
    nv2a_pace_nap(1600);
    nv2a_pace_stall(2000);
    nv2a_pace_idle(5, 7000);
    nv2a_pace_idle(8, 7000);  // no such reason
    NV2AVblank v;
    nv2a_vblank_setup(&v, 60.0, 0);
    for (int i = 1; i <= 120; i++) {
      v.deadline_ns = i * PERIOD_60;
      nv2a_vblank_tick(&v, v.deadline_ns + 2000000);  // 2 ms late
    }
    printf("naps after %u\n", nv2a_pace_naps);
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "[PACE] vblank late avg 2.00 max 2.00 ms;"), 1u)
      << r.output;
  EXPECT_TRUE(testkit::output_has(r.output,
                                  "flip stalls 1, avg 2.00 max 2.00 ms; guest naps 2, 3 ms;"))
      << r.output;
  EXPECT_TRUE(testkit::output_has(
      r.output, "[PACE] PFIFO idle: no commands 0, no access 0, software method 0, flip 0, "
                "present due 7, halted 0, at the gate 0, other 0 ms\n"))
      << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "naps after 0\n")) << r.output;
}

TEST(VblankPaceTest, InputsCountNothingWithoutPaceLog) {
  auto r = testkit::run_child([] {
    unsetenv("NV2A_PACE_LOG");
    nv2a_pace_nap(1500);
    nv2a_pace_stall(10);
    return nv2a_pace_on == 0 && nv2a_pace_naps == 0 && nv2a_pace_stalls == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(VblankStatsTest, StatisticsLinesEveryFiveSeconds) {
  auto r = testkit::run_child([] {
    NV2AVkInitParams p = small_device();
    p.refresh_rate = 20;  // every 100 ticks
    p.stats = 1;
    nv2a_device_setup(&p);
    // Two frames closed; the newest has two counters set.
    nv2a_profile_flip_stall();
    g_nv2a_stats.frame_working.counters[NV2A_PROF_CLEAR] = 3;
    g_nv2a_stats.frame_working.counters[NV2A_PROF_QUEUE_SUBMIT_5] = 1;
    nv2a_profile_flip_stall();
    NV2AVblank v;
    nv2a_vblank_setup(&v, g_nv2a_refresh_rate, 0);
    for (int i = 0; i < 250; i++) nv2a_vblank_tick(&v, 0);
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "[NV2A] 2 flips, scanout 0x00000000, presents 0"), 2u)
      << r.output;
  EXPECT_EQ(testkit::output_count(r.output, " ms: CLEAR=3 QUEUE_SUBMIT_5=1\n"), 2u) << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "       pgraph fifo 00000000;"), 2u) << r.output;
}

}  // namespace
}  // namespace nv2a_test
