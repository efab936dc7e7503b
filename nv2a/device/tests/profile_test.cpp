// The profile ring, the counter names, the load line against an injected
// clock, and the state summary.
#include <gtest/gtest.h>

#include <regex>

#include "nv2a/device/tests/device_fixture.h"

namespace nv2a_test {
namespace {

// The ring keeps the last 300 frames: the 301st closing overwrites the
// oldest, and the newest record is the one just closed.
TEST(ProfileTest, RingOf300Frames) {
  g_nv2a_stats = NV2AProfileStats{};
  for (uint32_t frame = 0; frame < 301; frame++) {
    g_nv2a_stats.frame_working.counters[NV2A_PROF_CLEAR] = frame + 1;
    nv2a_profile_flip_stall();
  }
  EXPECT_EQ(g_nv2a_stats.frame_count, 301u);
  EXPECT_EQ(g_nv2a_stats.frame_ptr, 1u);
  EXPECT_EQ(nv2a_profile_get_counter_value(NV2A_PROF_CLEAR), 301u);
  EXPECT_EQ(g_nv2a_stats.frame_history[0].counters[NV2A_PROF_CLEAR], 301u);
  EXPECT_EQ(g_nv2a_stats.frame_history[1].counters[NV2A_PROF_CLEAR], 2u);
  EXPECT_EQ(g_nv2a_stats.frame_working.counters[NV2A_PROF_CLEAR], 0u);
}

TEST(ProfileTest, CounterNames) {
  EXPECT_STREQ(nv2a_profile_get_counter_name(9), "CLEAR");
  EXPECT_STREQ(nv2a_profile_get_counter_name(0), "FINISH_VERTEX_BUFFER_DIRTY");
  EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF__COUNT - 1), "QUEUE_SUBMIT_5");
  EXPECT_EQ(nv2a_profile_get_counter_name(NV2A_PROF__COUNT), nullptr);
}

std::atomic<int64_t> g_clock_ns{1000000000};
int64_t fake_clock() { return g_clock_ns.load(); }

// The first call only starts the period; a line comes 5 s after it, not 4.
TEST(ProfileTest, LoadReportEveryFiveSeconds) {
  nv2a_clock_override(fake_clock);
  recomp_load_sample(1);
  testing::internal::CaptureStderr();
  recomp_load_report();
  g_clock_ns += 4000000000;
  recomp_load_report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  g_clock_ns += 1000000000;
  recomp_load_sample(0);
  testing::internal::CaptureStderr();
  recomp_load_report();
  std::string line = testing::internal::GetCapturedStderr();
  nv2a_clock_override(nullptr);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[LOAD\] game \d+ ms/s, GPU model \d+ ms/s, all threads \d+, of \d+000 on \d+ CPUs\n)")))
      << line;
}

TEST(ProfileTest, FrameRateFromFlips) {
  nv2a_clock_override(fake_clock);
  g_nv2a_stats = NV2AProfileStats{};
  g_nv2a_stats.fps_since_us = static_cast<uint64_t>(g_clock_ns.load() / 1000);
  for (int i = 0; i < 15; i++) {
    g_clock_ns += 20000000;  // 50 flips a second
    nv2a_profile_increment();
  }
  nv2a_clock_override(nullptr);
  EXPECT_EQ(g_nv2a_stats.fps, 50u);  // updated once, after 0.26 s
  EXPECT_EQ(g_nv2a_stats.fps_frames, 2u);
}

TEST_F(DeviceTest, DebugStateLine) {
  wr(0x2000 + 0x1240, 0x120);
  char line[512];
  int n = nv2a_debug_state(line, sizeof line);
  EXPECT_EQ(n, static_cast<int>(strlen(line)));
  EXPECT_TRUE(std::string(line).starts_with("[NV2A] put 00000120 get 00000000 ")) << line;
  EXPECT_NE(std::string(line).find("| intr pending/enabled pmc "), std::string::npos);
}

}  // namespace
}  // namespace nv2a_test
