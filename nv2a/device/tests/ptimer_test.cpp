// PTIMER against an injected clock, and one alarm through the real timer
// thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nv2a/device/tests/device_fixture.h"

namespace nv2a_test {
namespace {

// Drives the timer through its registers and checks the time, the alarm and the interrupt line. In
// the PtimerTest cases time comes from s_now, which moves only when a test adds nanoseconds, so
// tick counts are exact. The last test uses the plain fixture without that clock and waits for an
// alarm in real time.
constexpr uint64_t PMC_INTR = 0x000100;
constexpr uint64_t PMC_INTR_EN = 0x000140;
constexpr uint64_t INTR = 0x009100;
constexpr uint64_t INTR_EN = 0x009140;
constexpr uint64_t NUMERATOR = 0x009200;
constexpr uint64_t TIME_0 = 0x009400;
constexpr uint64_t TIME_1 = 0x009410;
constexpr uint64_t ALARM_0 = 0x009420;
constexpr uint64_t PRAMDAC_NVPLL = 0x680500;

std::atomic<int64_t> s_now{0};
int64_t fake_now() { return s_now.load(); }

class PtimerTest : public DeviceTest {
 protected:
  // The fake clock goes in before the device is set up and comes out after it is torn down, so the
  // device never sees time jump between two clocks.
  void SetUp() override {
    s_now = 5000000000;
    nv2a_clock_override(fake_now);
    DeviceTest::SetUp();
  }
  void TearDown() override {
    DeviceTest::TearDown();
    nv2a_clock_override(nullptr);
  }
  // Two separate register reads, which form one value only because the fake clock stands still
  // between them.
  uint64_t time_value() { return (rd(TIME_1) << 32) | rd(TIME_0); }
};

TEST_F(PtimerTest, CounterRunsAtCoreClockTimes32) {
  uint32_t t0 = static_cast<uint32_t>(rd(TIME_0));
  s_now += 1000000000;
  // The second adds 7466666368, more than 2^32, so the low word differs by 3171699072; the
  // unsigned subtraction absorbs the wrap.
  uint32_t t1 = static_cast<uint32_t>(rd(TIME_0));
  // 233333324 ticks of 32 in one second, modulo 2^32.
  EXPECT_EQ(static_cast<uint32_t>(t1 - t0), static_cast<uint32_t>(233333324ull * 32));
  EXPECT_EQ(t1 & 0x1F, 0u);
}

TEST_F(PtimerTest, WrittenTimeHolds) {
  wr(TIME_1, 0x12);
  wr(TIME_0, 0x4000001F);
  EXPECT_EQ(rd(TIME_1), 0x12u);
  EXPECT_EQ(rd(TIME_0), 0x40000000u) << "low 5 bits are always 0";
  s_now += 1000;  // 233 clocks
  EXPECT_EQ(time_value(), (0x12ull << 32) + 0x40000000 + 233 * 32);
}

TEST_F(PtimerTest, AlarmBelowTheLowWordGoesToTheNextPeriod) {
  wr(TIME_1, 3);
  wr(TIME_0, 0x1000);
  // 0x800 is already behind 0x1000 in period 3, so the next match has high word 4; 0x2000 is still
  // ahead and stays in period 3.
  wr(ALARM_0, 0x800);
  EXPECT_EQ(d_->ptimer.alarm_time, (4ull << 32) | 0x800);
  wr(ALARM_0, 0x2000);
  EXPECT_EQ(d_->ptimer.alarm_time, (3ull << 32) | 0x2000);
  EXPECT_EQ(rd(ALARM_0), 0x2000u);
}

TEST_F(PtimerTest, EnablingWithAPassedAlarmSetsPendingAtOnce) {
  wr(PMC_INTR_EN, 1);
  wr(TIME_0, 0x1000);
  wr(ALARM_0, 0x2000);
  // Read before the clock moves; the low word only reaches 0x2D20, so the high word stays the
  // same.
  uint64_t high = rd(TIME_1);
  s_now += 1000;  // 233 ticks: 0x1000 + 233 * 32 is past 0x2000
  EXPECT_EQ(d_->ptimer.pending, 0u) << "nothing happens while disabled";
  wr(INTR_EN, 1);
  EXPECT_EQ(rd(INTR) & 1, 1u);
  EXPECT_EQ(rd(PMC_INTR), 0x100000u);
  EXPECT_EQ(g_irq_level, 1);
  EXPECT_EQ(d_->ptimer.alarm_time, ((high + 1) << 32) | 0x2000) << "the alarm moved one period on";
  EXPECT_TRUE(timer_pending(&d_->ptimer.timer));

  // Writing 1 clears the pending bit, and the summary bit and the line drop with it.
  wr(INTR, 1);
  EXPECT_EQ(rd(PMC_INTR), 0u);
  EXPECT_EQ(g_irq_level, 0);
}

TEST_F(PtimerTest, FutureAlarmArmsTheTimerWithoutPending) {
  wr(TIME_0, 0x1000);
  // 32640 ticks ahead, about 140 us, which the still clock never reaches.
  wr(ALARM_0, 0x100000);
  wr(INTR_EN, 1);
  EXPECT_EQ(rd(INTR), 0u);
  EXPECT_TRUE(timer_pending(&d_->ptimer.timer));
  wr(INTR_EN, 0);
  EXPECT_FALSE(timer_pending(&d_->ptimer.timer));
}

// Numerator 0 or a PLL with m = 0 would divide by zero: time stands still and
// the alarm is not scheduled until both are non-zero again.
TEST_F(PtimerTest, ZeroNumeratorOrCoreClockStopsTime) {
  struct {
    const char* what;
    uint64_t offset, stop, resume;
  } cases[] = {
      {"numerator", NUMERATOR, 0, 1},
      {"core clock", PRAMDAC_NVPLL, 0x00011C00, 0x00011C01},
  };
  for (const auto& c : cases) {
    wr(ALARM_0, 0x80000000);
    wr(INTR_EN, 1);
    wr(c.offset, c.stop);
    wr(INTR_EN, 1);  // reschedules
    EXPECT_FALSE(timer_pending(&d_->ptimer.timer)) << c.what;
    uint64_t v = time_value();
    s_now += 1000000000;
    EXPECT_EQ(time_value(), v) << c.what;
    wr(TIME_0, 0x40);
    EXPECT_EQ(rd(TIME_0), 0x40u) << c.what << ": still settable";
    wr(c.offset, c.resume);
    wr(INTR_EN, 1);
    EXPECT_TRUE(timer_pending(&d_->ptimer.timer)) << c.what;
    // Disarms the timer, so the next case starts without one pending.
    wr(INTR_EN, 0);
  }
}

using PtimerRealTest = DeviceTest;

// The alarm reaches the guest through the timer thread, not only on reads.
TEST_F(PtimerRealTest, AlarmFiresThroughTheTimerThread) {
  wr(PMC_INTR_EN, 1);
  uint32_t now = static_cast<uint32_t>(rd(TIME_0));
  // The sum may wrap past 2^32; the alarm then falls in the next period, still the same distance
  // ahead.
  wr(ALARM_0, now + 233333u * 32 * 2);  // about 2 ms ahead
  wr(INTR_EN, 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the field, not the register, so that no read can raise the alarm in place of the thread.
  // The ten seconds only bound a failing run.
  while (d_->ptimer.pending == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bql_lock();
  uint32_t pending = d_->ptimer.pending;
  uint32_t pmc = d_->pmc.pending_interrupts;
  bql_unlock();
  EXPECT_EQ(pending & 1, 1u);
  EXPECT_EQ(pmc & 0x100000, 0x100000u);
  EXPECT_EQ(g_irq_level, 1);
}

}  // namespace
}  // namespace nv2a_test
