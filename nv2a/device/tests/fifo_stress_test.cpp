// The FIFO engine under a long randomised stream from a writer thread; run
// in the thread-sanitizer tree too.
#include <gtest/gtest.h>

#include <random>

#include "nv2a/device/tests/fifo_fixture.h"

namespace nv2a_test {
namespace {

using testkit::PushBuffer;

struct StreamCase {
  const char* name;
  // The gate holds the pusher at the ring's start after every wrap until the
  // writer runs out of room, so each lap is written whole before the pusher
  // reads it: the full-ring case a free-running pusher meets only when it is
  // descheduled for a lap.
  bool hold_at_ring_start;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FifoStreamTest : public FifoTest, public testing::WithParamInterface<StreamCase> {};

// The strongest check: a writer streams 10^6 methods in random steps of put
// with jump wraps, calls and gate moves; the handler sees each method once,
// in order, with its data, and nothing hangs.
TEST_P(FifoStreamTest, StreamOfAMillionMethods) {
  constexpr uint32_t TOTAL = 1000000;
  constexpr uint32_t RING = 0x20000;  // the stream wraps inside the buffer
  constexpr uint32_t SUB = 0x30000;   // a subroutine: one method, then return
  const bool hold = GetParam().hold_at_ring_start;
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> bad{false};
  static std::atomic<uint32_t>* s_seen;
  static std::atomic<bool>* s_bad;
  s_seen = &seen;
  s_bad = &bad;
  // Methods 0x200-0x23C carry their sequence number; the subroutine's
  // method 0x240 carries 0xFFFFFFFF.
  pgraph_kelvin_set(0x200, 0x240, PGRAPH_RANGE, [](NV2ADeviceState*, NV2APgraphState*, unsigned,
                                                   uint32_t m, uint32_t p) {
    uint32_t n = s_seen->load(std::memory_order_relaxed);
    if (p != n || m != 0x200 + 4 * (n % 16)) s_bad->store(true);
    s_seen->store(n + 1, std::memory_order_relaxed);
  });
  record({0x240});
  PushBuffer sub;
  sub.method(0, 0x240, {0xFFFFFFFF}).ret();
  load(SUB, sub);
  start_channel();
  PushBuffer kelvin = with_kelvin();
  load(0, kelvin);
  put(kelvin.bytes());
  ASSERT_TRUE(settle(kelvin.bytes()));

  std::mt19937 rng(23);
  uint32_t* words = reinterpret_cast<uint32_t*>(vram_ + PUSH_BASE);
  uint32_t write = kelvin.bytes(), next = 0, calls = 0;
  bool held = false;
  auto wait_until = [&](auto ready) {
    for (;;) {
      // Inside the subroutine the return point is unknown: wait it out.
      uint32_t g = static_cast<uint32_t>(rd(testkit::pb_user_get(0)));
      if (g < RING && ready(g)) return;
      if (held) {
        nv2a_pfifo_gate(0, 0);
        held = false;
      }
      std::this_thread::yield();
    }
  };
  // The writer must not overwrite words the pusher has not read: the pusher
  // is behind it on its lap, or still on the lap before and far enough ahead.
  auto wait_room = [&](uint32_t need) {
    wait_until([&](uint32_t g) { return g <= write || g - write > need; });
  };
  while (next < TOTAL) {
    uint32_t n = std::min<uint32_t>(1 + rng() % 40, TOTAL - next);
    uint32_t bytes = 4 * (n + 1) + 8;
    if (write + bytes + 8 > RING) {
      // Put = get means nothing to read, so put 0 must not reach a pusher
      // that will pass 0 with this lap unread: one still on the lap before
      // or parked at this lap's start would stop there, and the writer
      // would then overwrite the lap.
      wait_until([&](uint32_t g) { return g != 0 && g <= write; });
      words[write / 4] = testkit::pb_jump(0);
      write = 0;
      put(0);
      if (hold) {
        nv2a_pfifo_gate(1, 0);
        held = true;
      }
    }
    wait_room(bytes);
    // A run of n methods, incrementing from 0x200 + 4 (next % 16) modulo 16.
    uint32_t first = next % 16;
    uint32_t run = std::min(n, 16 - first);
    words[write / 4] = testkit::pb_method(0, 0x200 + 4 * first, run);
    for (uint32_t i = 0; i < run; i++) words[write / 4 + 1 + i] = next++;
    write += 4 * (run + 1);
    if (rng() % 64 == 0) {
      words[write / 4] = testkit::pb_call(SUB);
      write += 4;
      calls++;
    }
    uint32_t step = write;
    if (!held && rng() % 16 == 0) {
      nv2a_pfifo_gate(1, step);
      put(step);
      nv2a_pfifo_gate(0, 0);
    } else {
      put(step);
    }
  }
  if (held) nv2a_pfifo_gate(0, 0);
  ASSERT_TRUE(settle(write)) << "stuck at get " << get() << " put " << write;
  EXPECT_EQ(error(), 0u);
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(seen.load(), TOTAL);
  EXPECT_EQ(g_recorder.size(), calls);
  // The handler table is plain data the FIFO thread reads: change it back
  // only once that thread has ended.
  stop_thread();
  pgraph_kelvin_set(0x200, 0x240, PGRAPH_SINGLE, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pusher, FifoStreamTest,
                         testing::Values(StreamCase{"free", false},
                                         StreamCase{"held_at_ring_start", true}),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nv2a_test
