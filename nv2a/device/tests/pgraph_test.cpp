// The PGRAPH register block, context switches, the renderer registry and
// switch, and the methods of the control, report and clear families.
#include <gtest/gtest.h>

#include <cmath>

#include "nv2a/device/tests/fifo_fixture.h"

namespace nv2a_test {
namespace {

using testkit::PushBuffer;

constexpr uint32_t PG_INTR = PGRAPH + 0x100;
constexpr uint32_t PG_SURFACE = PGRAPH + 0x710;

uint32_t surface_read_index() { return (rd(PG_SURFACE) >> 24) & 7; }

// ---- Registers (no FIFO thread needed) -----------------------------------------------------

class PgraphRegsTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    pgraph_init(d_);
  }
  void TearDown() override {
    pgraph_destroy(&d_->pgraph);
    g_nv2a = nullptr;
    DeviceTest::TearDown();
  }
  NV2APgraphState* pg() { return &d_->pgraph; }
};

// Acknowledging the context switch must not end the software-method wait.
TEST_F(PgraphRegsTest, InterruptAcknowledgeClearsOnlyItsWait) {
  bql_lock();
  pg()->pending_interrupts = 0x1000 | 0x100000;
  bql_unlock();
  pg()->waiting_for_context_switch = 1;
  pg()->waiting_for_nop = 1;
  wr(PG_INTR, 0x1000);
  EXPECT_EQ(rd(PG_INTR), 0x100000u);
  EXPECT_EQ(pg()->waiting_for_context_switch, 0);
  EXPECT_EQ(pg()->waiting_for_nop, 1);
  wr(PG_INTR, 0x100000);
  EXPECT_EQ(pg()->waiting_for_nop, 0);
}

// The read buffer index wraps at the buffer count; a count of 0 keeps it.
TEST_F(PgraphRegsTest, FlipIncrement) {
  wr(PG_SURFACE, 0x30000000);
  for (uint32_t want : {1u, 2u, 0u}) {
    wr(PGRAPH + 0x71C, 2);
    EXPECT_EQ(surface_read_index(), want);
  }
  wr(PGRAPH + 0x71C, 1);  // without bit 1 nothing moves
  EXPECT_EQ(surface_read_index(), 0u);
  wr(PG_SURFACE, 0x02000000);
  wr(PGRAPH + 0x71C, 2);
  EXPECT_EQ(surface_read_index(), 2u);
}

// The RDI window fills a constant from w down to x and advances its
// address; beyond the 192 constants it reads 0 and writes nothing.
TEST_F(PgraphRegsTest, RdiWindow) {
  wr(PGRAPH + 0x750, 0x00170000);
  for (uint32_t v : {10u, 11u, 12u, 13u}) wr(PGRAPH + 0x754, v);
  EXPECT_EQ(rd(PGRAPH + 0x750), 0x00170010u);
  EXPECT_EQ(pg()->vertex_constants[0][3], 10u);
  EXPECT_EQ(pg()->vertex_constants[0][0], 13u);
  EXPECT_TRUE(pg()->vertex_constants_dirty[0]);
  wr(PGRAPH + 0x750, 0x00CC0000 | (1 << 2));
  EXPECT_EQ(rd(PGRAPH + 0x754), 11u);  // constant 0, component z
  EXPECT_EQ(rd(PGRAPH + 0x750), 0x00CC0000u | (2 << 2));

  uint32_t before[NV2A_VERTEX_CONSTANTS][4];
  memcpy(before, pg()->vertex_constants, sizeof before);
  wr(PGRAPH + 0x750, 0x00170000 | (767 << 2));
  wr(PGRAPH + 0x754, 1);     // the last word of constant 191
  wr(PGRAPH + 0x754, 0x55);  // 768: past the table
  EXPECT_EQ(rd(PGRAPH + 0x754), 0u);
  EXPECT_EQ(rd(PGRAPH + 0x750), 0x00170000u | (770 << 2));
  EXPECT_EQ(pg()->vertex_constants[191][0], 1u);
  before[191][0] = 1;
  EXPECT_EQ(memcmp(before, pg()->vertex_constants, sizeof before), 0);
  wr(PGRAPH + 0x750, 0x00170000 | (2047 << 2));
  rd(PGRAPH + 0x754);
  EXPECT_EQ(rd(PGRAPH + 0x750), 0x00170000u);  // the 11-bit field wraps
}

// Renderers consume the dirty map: a write of the same value must not
// mark a register again.
TEST_F(PgraphRegsTest, DirtyBitOnlyOnChange) {
  wr(PGRAPH + 0x1940, 5);
  EXPECT_TRUE(pgraph_reg_dirty(pg(), 0x1940));
  pgraph_clear_dirty_reg_map(pg());
  wr(PGRAPH + 0x1940, 5);
  EXPECT_FALSE(pgraph_reg_dirty(pg(), 0x1940));
  wr(PGRAPH + 0x1944, 5);
  EXPECT_FALSE(pgraph_reg_dirty(pg(), 0x1940));
  EXPECT_TRUE(pgraph_reg_dirty(pg(), 0x1944));
}

TEST_F(PgraphRegsTest, ChannelContextTrigger) {
  uint32_t user = 0x05000000;
  memcpy(ramin_.data() + 0x3450, &user, 4);
  wr(PGRAPH + 0x784, 0x345);
  wr(PGRAPH + 0x788, 1);
  EXPECT_EQ(rd(PGRAPH + 0x148), user);
}

// ---- Clear values (their own oracle: the formulas by hand) -------------------------------------

TEST_F(PgraphRegsTest, ClearColor) {
  struct {
    uint32_t format, value;
    float rgba[4];
  } cases[] = {
      {8, 0x80FF8000, {1.0f, 128 / 255.0f, 0.0f, 128 / 255.0f}},
      {6, 0x80FF8000, {1.0f, 128 / 255.0f, 0.0f, 0.0f}},
      {7, 0xFF000000, {0.0f, 0.0f, 0.0f, 1.0f}},
      {3, 0xF81F, {1.0f, 0.0f, 1.0f, 1.0f}},
      {1, 0x7C00, {1.0f, 0.0f, 0.0f, 1.0f}},
      {9, 0x12345678, {1.0f, 0.0f, 1.0f, 1.0f}},  // unsupported: magenta
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    pg()->surface_layout.color_format = c.format;
    pgraph_reg_write(pg(), 0x186C, c.value);
    float got[4];
    pgraph_get_clear_color(pg(), got);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(got[i], c.rgba[i], 1e-6) << i;
  }
}

TEST_F(PgraphRegsTest, ClearDepthStencil) {
  struct {
    uint32_t zeta, is_float, value;
    float depth;
    int stencil;
  } cases[] = {
      {1, 1, 0, 0.0f, 0},                     // float zero is 0, not 1
      {1, 0, 0xFFFF, 1.0f, 0},
      {1, 1, 0x8000, 0.0f, 0},                // filled below
      {2, 0, 0xFFFFFF7F, 1.0f, 0x7F},
      {2, 0, 0x80000012, 0x800000 / 16777215.0f, 0x12},
      {3, 0, 0x12345678, 1.0f, 0},            // unknown format
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.zeta == 1 && c.is_float && c.value == 0x8000) {
      uint32_t bits = (0x8000u << 11) + 0x3C000000;
      float f;
      memcpy(&f, &bits, 4);
      c.depth = f / 511.9375f;
    }
    pg()->surface_layout.zeta_format = c.zeta;
    pg()->surface_layout.depth_float = c.is_float;
    pgraph_reg_write(pg(), 0x1A88, c.value);
    float depth;
    int stencil;
    pgraph_get_clear_depth_stencil_value(pg(), &depth, &stencil);
    EXPECT_FLOAT_EQ(depth, c.depth);
    EXPECT_EQ(stencil, c.stencil);
  }
}

// ---- Renderer registry ----------------------------------------------------------------------

void failing_init(NV2ADeviceState*, NV2AError** errp) {
  error_setg_internal(errp, "%s", "no device in this test");
}
const PGRAPHRendererEntry kFailingVulkan = [] {
  PGRAPHRendererEntry e{PGRAPH_RENDERER_VULKAN, "Vulkan", {}};
  e.ops.init = failing_init;
  return e;
}();

}  // namespace
}  // namespace nv2a_test

// Records the fatal end and leaves with a status of its own.
extern "C" [[noreturn]] void nv2a_renderer_fatal(const char* message) {
  fprintf(stderr, "recorded fatal: %s\n", message);
  fflush(stderr);
  _exit(42);
}

namespace nv2a_test {
namespace {

// Vulkan configured and failing: the fallback is Vulkan again, and the
// program ends through the fatal hook with its fixed text.
TEST_F(PgraphRegsTest, NoRendererStartsEndsFatally) {
  // The fixture's timer thread runs: a forked child could inherit its locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pgraph_renderer_register(&kFailingVulkan);
        std::atomic_ref<int32_t>(g_config.renderer).store(PGRAPH_RENDERER_VULKAN);
        pgraph_init_thread(d_);
      },
      testing::ExitedWithCode(42),
      "nv2a error: no device in this test\n(.|\n)*Fatal error: cannot initialize renderer\n"
      "recorded fatal: No Vulkan device could be used.");
}

TEST_F(PgraphRegsTest, NullStartsAtOnce) {
  std::atomic_ref<int32_t>(g_config.renderer).store(PGRAPH_RENDERER_NULL);
  testing::internal::CaptureStderr();
  pgraph_init_thread(d_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d_->pgraph.renderer, &pgraph_null_renderer);
}

// ---- With the FIFO thread --------------------------------------------------------------------

// A second renderer that records what PGRAPH asks of it.
struct Seen {
  std::atomic<int> inits{0}, finalizes{0}, blits{0}, clears{0}, flip_stalls{0}, updates{0};
  std::atomic<uint32_t> clear_parameter{0};
} g_seen;

void rec_init(NV2ADeviceState*, NV2AError**) { g_seen.inits++; }
void rec_finalize(NV2ADeviceState*) { g_seen.finalizes++; }
void rec_blit(NV2ADeviceState*) { g_seen.blits++; }
void rec_clear(NV2ADeviceState*, uint32_t p) {
  g_seen.clears++;
  g_seen.clear_parameter = p;
}
void rec_flip_stall(NV2ADeviceState*) { g_seen.flip_stalls++; }
void rec_update(NV2ADeviceState*, bool, bool, bool) { g_seen.updates++; }
const PGRAPHRendererEntry kRecording = [] {
  PGRAPHRendererEntry e{PGRAPH_RENDERER_VULKAN, "Recording", {}};
  e.ops.init = rec_init;
  e.ops.finalize = rec_finalize;
  e.ops.clear_surface = rec_clear;
  e.ops.flip_stall = rec_flip_stall;
  e.ops.image_blit = rec_blit;
  e.ops.surface_update = rec_update;
  return e;
}();

class MethodTest : public FifoTest {
 protected:
  void SetUp() override {
    g_seen.inits = g_seen.finalizes = g_seen.blits = g_seen.clears = 0;
    g_seen.flip_stalls = g_seen.updates = 0;
    pgraph_renderer_register(&kRecording);
    FifoTest::SetUp();
    start_channel();
    ran_ = 0;
  }
  void TearDown() override {
    FifoTest::TearDown();
    pgraph_renderer_unregister(PGRAPH_RENDERER_VULKAN);
  }
  int32_t renderer_id() override { return PGRAPH_RENDERER_VULKAN; }
  // Appends the buffer after what ran so far and runs it to its end.
  void run(const PushBuffer& pb) {
    load(ran_, pb);
    ran_ += pb.bytes();
    put(ran_);
    ASSERT_TRUE(settle(ran_));
  }
  NV2APgraphState* pg() { return &d_->pgraph; }
  uint32_t ran_ = 0;
};

TEST_F(MethodTest, BetaAndImageBlit) {
  PushBuffer pb;
  pb.method(1, 0, {BETA_HANDLE}).method(1, 0x300, {0x3F800001});
  run(pb);
  EXPECT_EQ(pg()->beta.beta, 0x3F800000u);
  run(PushBuffer().method(1, 0x300, {0xBF800000}));
  EXPECT_EQ(pg()->beta.beta, 0u);

  run(PushBuffer().method(2, 0, {BLIT_HANDLE}).method(2, 0x308, {0x00100000}));
  EXPECT_EQ(pg()->image_blit.height, 0x10u);
  EXPECT_EQ(pg()->image_blit.width, 0u);
  EXPECT_EQ(g_seen.blits.load(), 0);
  run(PushBuffer().method(2, 0x308, {0x00100020}));
  EXPECT_EQ(g_seen.blits.load(), 1);
}

// Binding copies the object's words into the subchannel's context cache
// and every method copies its subchannel's words to the current context.
TEST_F(MethodTest, BindingAndContextWords) {
  uint32_t object[4] = {0x97, 0x11, 0x22, 0x33};
  memcpy(ramin_.data() + KELVIN_OBJ, object, sizeof object);
  run(with_kelvin().method(1, 0, {BETA_HANDLE}));
  EXPECT_EQ(rd(PGRAPH + 0x14C), 0x12u);
  run(PushBuffer().method(0, 0x1D90, {1}));
  EXPECT_EQ(rd(PGRAPH + 0x14C), 0x97u);
  EXPECT_EQ(rd(PGRAPH + 0x150), 0x11u);
  EXPECT_EQ(rd(PGRAPH + 0x158), 0x33u);
  EXPECT_EQ(rd(PGRAPH + 0x15C), KELVIN_OBJ);
  // Rebinding the same class reads the object again.
  object[1] = 0x44;
  memcpy(ramin_.data() + KELVIN_OBJ, object, sizeof object);
  run(with_kelvin());
  EXPECT_EQ(rd(PGRAPH + 0x150), 0x44u);
  EXPECT_EQ(rd(PGRAPH + 0x180), 0x44u);
}

void begin_end(NV2ADeviceState*, NV2APgraphState* pg, unsigned, uint32_t m, uint32_t p) {
  pg->open_primitive = p;
  g_recorder.add(m, p);
}

// End, begin (same primitive) between two draw-arrays is skipped; other
// primitives, or too few words up to put, skip nothing.
TEST_F(MethodTest, BeginEndSquash) {
  record({0x1810});
  pgraph_kelvin_set(0x17FC, 0x1800, PGRAPH_SINGLE, begin_end);
  recorded_.push_back(0x17FC);
  auto draw = [](uint32_t second_primitive) {
    PushBuffer pb;
    pb.method(0, 0x17FC, {5}).method(0, 0x1810, {0xA}).method(0, 0x17FC, {0});
    pb.method(0, 0x17FC, {second_primitive}).method(0, 0x1810, {0xB}).method(0, 0x17FC, {0});
    return pb;
  };
  run(with_kelvin());
  g_recorder.take();
  run(draw(5));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x17FC, 5}, {0x1810, 0xA}, {0x1810, 0xB}, {0x17FC, 0}}));
  EXPECT_TRUE(pg()->draw_array_no_merge);

  pg()->draw_array_no_merge = false;
  run(draw(6));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x17FC, 5}, {0x1810, 0xA}, {0x17FC, 0},
                                                   {0x17FC, 6}, {0x1810, 0xB}, {0x17FC, 0}}));
  EXPECT_FALSE(pg()->draw_array_no_merge);

  // Put lands right after the second draw-arrays header: six words available.
  PushBuffer pb = draw(5);
  load(ran_, pb);
  put(ran_ + 4 * 9);
  ASSERT_TRUE(settle(ran_ + 4 * 9));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x17FC, 5}, {0x1810, 0xA}, {0x17FC, 0}, {0x17FC, 5}}));
  ran_ += pb.bytes();
  put(ran_);
  ASSERT_TRUE(settle(ran_));
  EXPECT_FALSE(pg()->draw_array_no_merge);
}

// A notify raises the interrupt line and holds the FIFO until the guest
// acknowledges it; a zero parameter does nothing.
TEST_F(MethodTest, NotifyHoldsTheFifo) {
  record({0x10C});
  wr(0x140, 0x1000);           // PMC: PGRAPH enabled
  wr(PGRAPH + 0x140, 0x100000);
  run(with_kelvin().method(0, 0x100, {0}).method(0, 0x10C, {1}));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 1}}));
  EXPECT_NE(g_irq_level.load(), 1);

  PushBuffer pb;
  pb.method(0, 0x100, {0x77}).method(0, 0x10C, {2});
  load(ran_, pb);
  uint32_t end = ran_ + pb.bytes();
  put(end);
  ASSERT_TRUE(eventually([] { return g_irq_level.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_recorder.size(), 0u);
  EXPECT_EQ(rd(PG_INTR), 0x100000u);
  EXPECT_EQ(rd(PGRAPH + 0x708), 0x77u);
  EXPECT_EQ(rd(PGRAPH + 0x704) & 0x1FFF, 0x100u);
  EXPECT_EQ(rd(PGRAPH + 0x108), 1u);
  EXPECT_EQ(rd(0x100), 0x1000u);  // PMC pending: PGRAPH

  wr(PG_INTR, 0x100000);
  wr(0x100, 0x1000);
  ASSERT_TRUE(settle(end));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 2}}));
  EXPECT_EQ(g_irq_level.load(), 0);
}

// Runs taken back to back publish the pusher's registers where a handler
// holds it: a notify inside an incrementing run leaves get, the DMA state
// and the shadows on the word after it, and the rest of the run waits.
TEST_F(MethodTest, NotifyInsideARunLeavesTheRegistersOnIt) {
  record({0x200, 0x204, 0x10C});
  run(with_kelvin().method(0, 0x200, {0}));
  g_recorder.take();
  PushBuffer pb;
  pb.method(0, 0x200, {1, 2}).method(0, 0x204, {9}).method(0, 0x100, {0x77, 5}).method(0, 0x10C, {3});
  load(ran_, pb);
  const uint32_t held_at = ran_ + 4 * 7, end = ran_ + pb.bytes();
  put(end);
  ASSERT_TRUE(eventually([&] { return get() == held_at; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get(), held_at);
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x200, 1}, {0x204, 2}, {0x204, 9}}));
  EXPECT_EQ(rd(PG_INTR), 0x100000u);
  EXPECT_EQ(rd(DMA_STATE), (1u << 18) | 0x104u);  // one word left, method 0x104
  EXPECT_EQ(rd(PFIFO + 0x12A0), 1u);               // data words of the run so far
  EXPECT_EQ(rd(PFIFO + 0x12A8), 0x00080100u);      // the run's header
  EXPECT_EQ(rd(PFIFO + 0x12AC), 0x77u);            // its last word taken
  wr(PG_INTR, 0x100000);
  wr(0x100, 0x1000);
  ASSERT_TRUE(settle(end));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 3}}));
  EXPECT_EQ(rd(DMA_STATE), 0x110u);  // past the last run's one word
}

// Method 0 on a channel whose context is not loaded raises the context
// switch and holds the pusher until the guest loads it.
TEST_F(MethodTest, ContextSwitchHoldsThePusher) {
  record({0x10C});
  wr(PGRAPH + 0x144, 0);
  PushBuffer pb = with_kelvin();
  pb.method(0, 0x10C, {3});
  load(0, pb);
  put(pb.bytes());
  ASSERT_TRUE(eventually([&] { return rd(PG_INTR) == 0x1000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get(), 4u);
  EXPECT_EQ(g_recorder.size(), 0u);
  wr(PGRAPH + 0x144, 0x10000);
  wr(PGRAPH + 0x148, 0);
  wr(PG_INTR, 0x1000);
  ASSERT_TRUE(settle(pb.bytes()));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 3}}));
}

TEST_F(MethodTest, FlipIndices) {
  run(with_kelvin().method(0, 0x124, {2}).method(0, 0x128, {3}).method(0, 0x12C, {0}));
  EXPECT_EQ((rd(PG_SURFACE) >> 20) & 7, 0u);
  EXPECT_EQ(pg()->flip_count, 1u);
  run(PushBuffer().method(0, 0x124, {4}).method(0, 0x128, {0}).method(0, 0x12C, {0}));
  EXPECT_EQ((rd(PG_SURFACE) >> 20) & 7, 4u);  // modulo 0: the index stays
  run(PushBuffer().method(0, 0x120, {0xF}));
  EXPECT_EQ(surface_read_index(), 7u);
}

// The flip stall holds the FIFO until the read index moves away from the
// write index (the guest's flip).
TEST_F(MethodTest, FlipStallWaitsForTheFlip) {
  record({0x10C});
  run(with_kelvin().method(0, 0x128, {2}).method(0, 0x124, {0}).method(0, 0x120, {0}));
  uint32_t frames = g_nv2a_stats.frame_count;
  PushBuffer pb;
  pb.method(0, 0x130, {0}).method(0, 0x10C, {4});
  load(ran_, pb);
  uint32_t end = ran_ + pb.bytes();
  put(end);
  ASSERT_TRUE(eventually([&] { return g_seen.flip_stalls.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_recorder.size(), 0u);
  wr(PGRAPH + 0x71C, 2);
  ASSERT_TRUE(settle(end));
  EXPECT_EQ(g_recorder.take(), (std::vector<Call>{{0x10C, 4}}));
  stop_thread();  // the profile record is the FIFO thread's
  EXPECT_EQ(g_nv2a_stats.frame_count, frames + 1);
}

TEST_F(MethodTest, ClearMethods) {
  run(with_kelvin()
          .method(0, 0x1D8C, {0x11})
          .method(0, 0x1D90, {0x22})
          .method(0, 0x1D98, {0x33})
          .method(0, 0x1D9C, {0x44})
          .method(0, 0x1D94, {0xF0}));
  EXPECT_EQ(rd(PGRAPH + 0x1A88), 0x11u);
  EXPECT_EQ(rd(PGRAPH + 0x186C), 0x22u);
  EXPECT_EQ(rd(PGRAPH + 0x1864), 0x33u);
  EXPECT_EQ(rd(PGRAPH + 0x1868), 0x44u);
  EXPECT_EQ(g_seen.clears.load(), 1);
  EXPECT_EQ(g_seen.clear_parameter.load(), 0xF0u);
}

// ---- Reports and the semaphore (Null renderer) ------------------------------------------------------

class ReportTest : public FifoTest {
 protected:
  void SetUp() override {
    FifoTest::SetUp();
    start_channel();
  }
  void run(const PushBuffer& pb) {
    load(ran_, pb);
    ran_ += pb.bytes();
    put(ran_);
    ASSERT_TRUE(settle(ran_));
  }
  uint32_t ran_ = 0;
};

// The record's bytes, and a record past the object's end is dropped.
TEST_F(ReportTest, ReportRecord) {
  memset(vram_ + REPORT_BASE, 0xEE, 0x1010);
  run(with_kelvin().method(0, 0x1A8, {REPORT_HANDLE}).method(0, 0x17D0, {0x10}));
  const uint8_t want[16] = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(vram_ + REPORT_BASE + 0x10, want, 16), 0);
  EXPECT_EQ(vram_[REPORT_BASE + 0x20], 0xEE);

  uint64_t dropped = pgraph_dropped_writes(PGRAPH_DROPPED_REPORT);
  run(PushBuffer().method(0, 0x17D0, {0xFF0}).method(0, 0x17D0, {0xFF8}));
  EXPECT_EQ(vram_[REPORT_BASE + 0xFF0], 0x77);  // the last 16 bytes still fit
  EXPECT_EQ(vram_[REPORT_BASE + 0x1000], 0xEE);
  EXPECT_EQ(pgraph_dropped_writes(PGRAPH_DROPPED_REPORT), dropped + 1);
}

// A guest thread waiting on the semaphore word wakes with the released
// value; a word outside the object is dropped.
TEST_F(ReportTest, SemaphoreWakesAWaiter) {
  uint32_t* word = reinterpret_cast<uint32_t*>(vram_ + SEM_BASE + 0x40);
  *word = 0;
  run(with_kelvin().method(0, 0x1A4, {SEM_HANDLE}).method(0, 0x1D6C, {0x40}));
  std::atomic<uint32_t> woke_with{0};
  std::thread waiter([&] {
    nv2a_vk_wait_progress(word, 0x1234, 0);
    woke_with = std::atomic_ref<uint32_t>(*word).load();
  });
  run(PushBuffer().method(0, 0x1D70, {0x1234}));
  waiter.join();
  EXPECT_EQ(woke_with.load(), 0x1234u);

  uint64_t dropped = pgraph_dropped_writes(PGRAPH_DROPPED_SEMAPHORE);
  run(PushBuffer().method(0, 0x1D6C, {0xFFFFFFFC}).method(0, 0x1D70, {1}));
  EXPECT_EQ(pgraph_dropped_writes(PGRAPH_DROPPED_SEMAPHORE), dropped + 1);
}

// A renderer switch through the configuration runs the phases and waits
// for a held framebuffer before the old renderer goes.
TEST_F(ReportTest, RendererSwitchWaitsForTheFramebuffer) {
  g_seen.inits = g_seen.finalizes = 0;
  pgraph_renderer_register(&kRecording);
  nv2a_get_framebuffer_surface();
  std::atomic_ref<int32_t>(g_config.renderer).store(PGRAPH_RENDERER_VULKAN);
  pfifo_kick(d_);
  auto phase = [&] {
    std::lock_guard<std::mutex> lk(d_->pfifo.lock);
    return d_->pgraph.renderer_switch_phase;
  };
  ASSERT_TRUE(eventually([&] { return phase() == PGRAPH_SWITCH_FIFO; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(phase(), static_cast<uint32_t>(PGRAPH_SWITCH_FIFO));
  EXPECT_EQ(g_seen.inits.load(), 0);
  nv2a_release_framebuffer_surface();
  ASSERT_TRUE(eventually([&] { return phase() == PGRAPH_SWITCH_IDLE; }));
  nv2a_event_wait(&d_->pgraph.renderer_switch_complete);
  EXPECT_EQ(g_seen.inits.load(), 1);
  {
    std::lock_guard<std::mutex> lk(d_->pgraph.renderer_lock);
    EXPECT_EQ(d_->pgraph.renderer, &kRecording);
  }
  stop_thread();
  pgraph_destroy(&d_->pgraph);
  EXPECT_EQ(g_seen.finalizes.load(), 1);
  pgraph_renderer_unregister(PGRAPH_RENDERER_VULKAN);
  pgraph_init(d_);
}

}  // namespace
}  // namespace nv2a_test
