// Real-clock cases: the time hidden from the game's CPU meter and the bounded
// write-combine flush.
#include <time.h>

#include "d3d/front/tests/hook_fixture.h"
#include "kernel/memory.h"

namespace {

using ht::Invoke;

constexpr uint32_t CPU_STAMP = 0x00D21680;
constexpr int TEXTURE = 48, PALETTE = 49, SWAP = 85;
constexpr double GUEST_PER_US = 733.333333;

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
void Burn(int64_t us) {
  int64_t until = NowUs() + us;
  while (NowUs() < until) {
  }
}

// Measures one observed SetTexture call: guest ticks added to the stamp and
// the call's duration in guest ticks.
struct Hidden {
  uint64_t added;
  uint64_t duration;
};
Hidden Measure(const ht::Guest& g) {
  guest_write64(CPU_STAMP, 0x1000);
  int64_t t0 = NowUs();
  Invoke(g, TEXTURE, {0});
  int64_t t1 = NowUs();
  return {guest_read64(CPU_STAMP) - 0x1000, uint64_t(double(t1 - t0) * GUEST_PER_US)};
}

// Time spent in intercepted calls must vanish from the game's CPU meter, once
// for nested calls, never when the game restarted its measurement meanwhile,
// and not before the first present.
TEST(HookTiming, InterceptedTimeIsHiddenOnce) {
  auto r = ht::InChild({{"VXM_RENDERER", "d3d"}}, [] {
    ht::Guest g;
    ASSERT_TRUE(g.ok());
    ht::g_stub_action = [](int row) {
      if (row == TEXTURE) Burn(2000);
    };
    Hidden before = Measure(g);
    EXPECT_EQ(before.added, 0u) << "hidden before the first present";
    Invoke(g, SWAP, {});
    Burn(120000);
    Invoke(g, SWAP, {});
    Hidden plain = Measure(g);
    EXPECT_GE(plain.added, uint64_t(2000 * GUEST_PER_US));
    EXPECT_LE(plain.added, plain.duration + plain.duration / 100);  // the ratio is an average
    ht::g_stub_action = [&g](int row) {
      if (row == TEXTURE) {
        Burn(2000);
        Invoke(g, PALETTE, {0});
      } else if (row == PALETTE) {
        Burn(2000);
      }
    };
    Hidden nested = Measure(g);
    EXPECT_GE(nested.added, uint64_t(4000 * GUEST_PER_US));
    EXPECT_LE(nested.added, nested.duration + nested.duration / 100);
    ht::g_stub_action = [](int row) {
      if (row == TEXTURE) {
        Burn(2000);
        guest_write64(CPU_STAMP, 0x99999999);
      }
    };
    Measure(g);
    EXPECT_EQ(guest_read64(CPU_STAMP), 0x99999999u);
  });
  EXPECT_TRUE(ht::ChildPassed(r));
}

// A chip that never clears the busy bit must not hang the game thread.
TEST(HookFlush, GivesUpAfterOneSecond) {
  auto r = ht::InChild({{"VXM_WC_FLUSH", "1"}}, [] {
    ht::Guest g;
    ASSERT_TRUE(g.ok());
    uint32_t device = g.Alloc(0x2000), base = g.Alloc(0x100420);
    guest_write32(0x003D83C8, device);
    guest_write32(device + 0x1C28, base);
    g_regs.esp = g.stack_top();
    int64_t t0 = NowUs();
    sub_003CAE80();
    int64_t spent = NowUs() - t0;
    EXPECT_GE(spent, 990000);  // the limit is kept in whole milliseconds
    EXPECT_LT(spent, 5000000);
    EXPECT_EQ(g_regs.esp, g.stack_top() + 4);
  });
  EXPECT_TRUE(ht::ChildPassed(r));
  EXPECT_EQ(testkit::output_count(r.output, "[D3D] write-combine flush still busy after 1 s; going on"), 1u)
      << r.output;
}

}  // namespace
