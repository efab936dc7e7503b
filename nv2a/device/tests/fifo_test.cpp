// The DMA pusher on the real FIFO thread with the Null renderer, the RAMHT
// hash, progress waits, and a long randomised stream.
#include <gtest/gtest.h>

#include "nv2a/device/tests/fifo_fixture.h"

namespace nv2a_test {
namespace {

using testkit::PushBuffer;

struct PusherCase {
  const char* name;
  std::function<void(PushBuffer&)> at0;     // the buffer at offset 0
  uint32_t second_offset;                   // 0: none
  std::function<void(PushBuffer&)> second;  // a buffer there
  uint32_t put;
  uint32_t get;        // where the pusher stops
  uint32_t error;      // DMA state error code
  uint32_t subroutine; // DMA subroutine register afterwards
  uint32_t jmp_shadow;
  std::vector<Call> calls;
};

// Each command of the pusher's decoder: where get goes, what the shadows,
// the subroutine register and the error code say, and what PGRAPH saw.
TEST_F(FifoTest, PusherCommands) {
  record({0x108, 0x10C});
  pgraph_kelvin_set(0x108, 0x10C, PGRAPH_REPEAT, record_method);
  const PusherCase cases[] = {
      {"jump", [](PushBuffer& b) { b.word(0x00001001); }, 0x1000,
       [](PushBuffer& b) { b.method(0, 0x10C, {7}); }, 0x1008, 0x1008, 0, 0, 4, {{0x10C, 7}}},
      {"old jump", [](PushBuffer& b) { b.method(0, 0x10C, {1}).jump_old(0x1000); }, 0x1000,
       [](PushBuffer& b) { b.method(0, 0x10C, {2}); }, 0x1008, 0x1008, 0, 0, 12,
       {{0x10C, 1}, {0x10C, 2}}},
      {"call and return", [](PushBuffer& b) { b.word(0x00002002).method(0, 0x10C, {3}); }, 0x2000,
       [](PushBuffer& b) { b.method(0, 0x10C, {4}).ret(); }, 12, 12, 0, 4, 0,
       {{0x10C, 4}, {0x10C, 3}}},
      {"second call", [](PushBuffer& b) { b.word(0x00002002); }, 0x2000,
       [](PushBuffer& b) { b.call(0x3000); }, 0x3000, 0x2000, 1, 5, 0, {}},
      {"return without call", [](PushBuffer& b) { b.method(0, 0x10C, {5}).ret(); }, 0, nullptr, 16,
       12, 3, 0, 0, {{0x10C, 5}}},
      {"reserved command", [](PushBuffer& b) { b.word(0x00000003); }, 0, nullptr, 4, 4, 4, 0, 0, {}},
      {"non-incrementing header", [](PushBuffer& b) { b.word(0x40040108).word(9); }, 0, nullptr, 8,
       8, 0, 0, 0, {{0x108, 9}}},
      {"non-incrementing run", [](PushBuffer& b) { b.method_ni(0, 0x108, {1, 2}); }, 0, nullptr, 12,
       12, 0, 0, 0, {{0x108, 1}, {0x108, 2}}},
      {"incrementing run", [](PushBuffer& b) { b.method(0, 0x108, {1, 2}); }, 0, nullptr, 12, 12, 0,
       0, 0, {{0x108, 1}, {0x10C, 2}}},
  };
  for (const PusherCase& c : cases) {
    SCOPED_TRACE(c.name);
    stop_thread();
    nv2a_device_setup(&params_);
    pgraph_init(d_);
    start_thread();
    PushBuffer kelvin = with_kelvin();
    load(0x8000, kelvin);
    start_channel();
    // Get ahead of put with the pusher on would walk the words up to the
    // object's limit (error 6) before put caught up.
    wr(DMA_PUSH, 0);
    wr(DMA_GET, 0x8000);
    put(0x8000 + kelvin.bytes());
    wr(DMA_PUSH, 1);
    ASSERT_TRUE(settle(0x8000 + kelvin.bytes()));
    PushBuffer first, second;
    c.at0(first);
    load(0, first);
    if (c.second) {
      c.second(second);
      load(c.second_offset, second);
    }
    wr(DMA_PUSH, 0);  // get and put move while the pusher is off
    wr(DMA_GET, 0);
    put(c.put);
    wr(DMA_PUSH, 1);
    ASSERT_TRUE(settle(c.put));
    if (c.error) {
      ASSERT_TRUE(eventually([&] { return suspended(); }));
    }
    EXPECT_EQ(get(), c.get);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(suspended(), c.error != 0);
    EXPECT_EQ(rd(DMA_SUBROUTINE), c.subroutine);
    EXPECT_EQ(rd(JMP_SHADOW), c.jmp_shadow);
    EXPECT_EQ(g_recorder.take(), c.calls);
  }
}

// Nothing is fetched at get = put, nor at a closed gate with put ahead; the
// words there would raise error 4 once read.
TEST_F(FifoTest, StopsAtPutAndAtTheGate) {
  record({0x10C});
  start_channel();
  PushBuffer pb = with_kelvin();
  pb.word(0x00000003);
  load(0, pb);
  uint32_t at = pb.bytes() - 4;
  put(at);
  ASSERT_TRUE(settle(at));
  EXPECT_EQ(error(), 0u);

  nv2a_pfifo_gate(1, at);
  put(pb.bytes());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get(), at);
  EXPECT_EQ(error(), 0u);
  EXPECT_EQ(nv2a_pfifo_put(), pb.bytes());

  nv2a_pfifo_gate(0, 0);
  ASSERT_TRUE(eventually([&] { return suspended(); }));
  EXPECT_EQ(error(), 4u);
}

// A gate closed before the channel had its push buffer (at 0, as a renderer
// that starts before the game's first kick-off closes it) holds the model at
// the get the channel's set-up writes, not somewhere past it.
TEST_F(FifoTest, ClosedGateFollowsAWriteOfGet) {
  record({0x10C});
  pgraph_kelvin_set(0x10C, 0x10C, PGRAPH_REPEAT, record_method);
  nv2a_pfifo_gate(1, 0);
  start_channel();
  PushBuffer pb = with_kelvin();
  pb.method(0, 0x10C, {1});
  load(0x4000, pb);
  wr(DMA_PUSH, 0);
  wr(DMA_GET, 0x4000);
  put(0x4000 + pb.bytes());
  wr(DMA_PUSH, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get(), 0x4000u);
  EXPECT_TRUE(g_recorder.take().empty());

  nv2a_pfifo_gate(0, 0);
  ASSERT_TRUE(settle(0x4000 + pb.bytes()));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 1}}));
  EXPECT_EQ(error(), 0u);
}

// Get beyond the object's limit, or a limit cut by the end of the window,
// is error 6; nothing is read outside guest memory.
TEST_F(FifoTest, GetBeyondTheLimitIsProtectionError) {
  struct {
    const char* name;
    uint32_t address, limit, get;
  } cases[] = {
      {"object limit", PUSH_BASE, 0xFFF, 0x1000},
      {"window end", 0x7FFF000, 0xFFFFFFFF, 0x1000},
      {"last word of the window", 0x7FFF000, 0xFFFFFFFF, 0xFFC},
  };
  start_channel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::pb_dma_object(ramin_.data(), DMA_PUSH_OBJ, 0x3D, 0, c.address, c.limit);
    bool last_word = c.get + 4 <= 0x1000;
    if (last_word) memset(vram_ + c.address + c.get, 0, 4);  // a zero-count header, then the limit
    wr(DMA_PUSH, 0);
    wr(DMA_STATE, 0);
    wr(DMA_GET, c.get);
    put(c.get + 8);
    wr(DMA_PUSH, 1);
    if (last_word) {
      ASSERT_TRUE(eventually([&] { return suspended(); }));
      EXPECT_EQ(get(), c.get + 4);
    } else {
      ASSERT_TRUE(eventually([&] { return suspended(); }));
      EXPECT_EQ(get(), c.get);
    }
    EXPECT_EQ(error(), 6u);
  }
}

// A USER write for a channel that is not current is ignored and wakes
// nobody; one for the current channel kicks.
TEST_F(FifoTest, UserWriteForAnotherChannel) {
  start_channel();
  wr(PFIFO + 0x504, 3);  // channels 0 and 1 in DMA mode; 0 is current
  stop_thread();
  std::atomic_ref<uint8_t>(d_->pfifo.kick).store(0);
  wr(testkit::pb_user_put(1), 0x40);
  EXPECT_EQ(rd(DMA_PUT), 0u);
  EXPECT_EQ(rd(testkit::pb_user_put(1)), 0u);
  EXPECT_EQ(std::atomic_ref<uint8_t>(d_->pfifo.kick).load(), 0);
  wr(testkit::pb_user_put(0), 0x40);
  EXPECT_EQ(rd(DMA_PUT), 0x40u);
  EXPECT_EQ(rd(testkit::pb_user_put(0)), 0x40u);
  EXPECT_EQ(std::atomic_ref<uint8_t>(d_->pfifo.kick).load(), 1);
}

// The slack is inclusive: 5 behind with slack 5 returns at once, with
// slack 4 only once the counter moves.
TEST(ProgressWaitTest, Slack) {
  uint32_t counter = 100;
  nv2a_vk_wait_progress(&counter, 105, 5);
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    moved = true;
    std::atomic_ref<uint32_t>(counter).store(101);
    nv2a_vk_progress();
  });
  nv2a_vk_wait_progress(&counter, 105, 4);
  EXPECT_TRUE(moved);
  mover.join();
  // Wrapping: 0xFFFFFFFE to 2 is 4 ahead.
  counter = 0xFFFFFFFE;
  nv2a_vk_wait_progress(&counter, 2, 4);
}

// Slots computed outside the model (by hand from the chip's hash) for each
// size code and several channels.
TEST_F(FifoTest, RamhtHash) {
  struct {
    unsigned size_code, channel;
    uint32_t handle, slot;
  } cases[] = {
      {0, 0, 0xCAFE0001, 0x12750},  {0, 3, 0xCAFE0001, 0x12B50}, {0, 31, 0x12345678, 0x179D0},
      {0, 5, 0xBEEF, 0x123C0},      {1, 0, 0xCAFE0001, 0x17958}, {1, 3, 0xCAFE0001, 0x16158},
      {1, 31, 0x12345678, 0x1D178}, {1, 5, 0xBEEF, 0x15F20},     {2, 0, 0xCAFE0001, 0x1BE18},
      {2, 3, 0xCAFE0001, 0x18E18},  {2, 31, 0x12345678, 0x2CEF0}, {2, 5, 0xBEEF, 0x1A750},
      {3, 0, 0xCAFE0001, 0x25FA8},  {3, 3, 0xCAFE0001, 0x23FA8}, {3, 31, 0x12345678, 0x41540},
      {3, 5, 0xBEEF, 0x25768},
  };
  stop_thread();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size_code << " " << c.channel << " " << c.handle);
    uint32_t context = 0x01000000 | c.slot;
    memcpy(ramin_.data() + c.slot + 4, &context, 4);
    wr(PFIFO + 0x210, (RAMHT_BASE / 4096) << 4 | c.size_code << 16);
    wr(PFIFO + 0x1204, c.channel);
    EXPECT_EQ(pfifo_ramht_lookup(d_, c.handle), context);
  }
}

// The skip path with draws off: a run of 0x1800 words inside the skip set
// is consumed without any PGRAPH call, and so is a one-word run that follows
// other methods; with draws on they reach PGRAPH.
TEST_F(FifoTest, SkipPathWithDrawsOff) {
  record({0x1800, 0x1804, 0x1808, 0x180C, 0x1810, 0x1814, 0x1818, 0x181C, 0x1820, 0x1824, 0x10C});
  start_channel();
  PushBuffer pb = with_kelvin();
  pb.method(0, 0x1800, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).method(0, 0x10C, {11}).method(0, 0x1824, {12});
  load(0, pb);
  std::atomic_ref<uint8_t>(nv2a_draws_off).store(1);
  put(pb.bytes());
  ASSERT_TRUE(settle(pb.bytes()));
  std::atomic_ref<uint8_t>(nv2a_draws_off).store(0);
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 11}}));
  EXPECT_EQ(rd(PFIFO + 0x12AC), 12u);  // data shadow: the last word consumed

  wr(DMA_GET, 0);
  put(pb.bytes());
  ASSERT_TRUE(settle(pb.bytes()));
  EXPECT_EQ(g_recorder.size(), 12u);
}

}  // namespace
}  // namespace nv2a_test
