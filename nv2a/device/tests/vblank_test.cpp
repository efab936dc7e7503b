// The vertical blank against a scripted clock, the scanout dump and the
// thread starter.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "nv2a/device/tests/device_fixture.h"
#include "tests/kit/temp_dir.h"

namespace nv2a_test {
namespace {

constexpr int64_t PERIOD_60 = 16666666;
constexpr int64_t JITTER = 100000;  // every wake comes 0.1 ms late

// Wakes each sleep at its deadline plus jitter, with one optional stall, and
// can hold ticks for the first sleeps.
struct Script {
  int64_t now = 1000000000;
  std::vector<int64_t> deadlines;
  size_t stall_at = SIZE_MAX;
  int64_t stall_ns = 0;
  size_t hold_sleeps = 0;
  std::vector<uint32_t> pending_while_held;

  std::vector<uint32_t> naps;
  // Called at the first nap of a tick: the game's flip, or anything else.
  std::function<void()> on_first_nap;

  static int64_t now_ns(void* ctx) { return static_cast<Script*>(ctx)->now; }
  static void nap(void* ctx, uint32_t us) {
    Script* s = static_cast<Script*>(ctx);
    if (s->naps.empty() && s->on_first_nap) s->on_first_nap();
    s->naps.push_back(us);
    s->now += int64_t{us} * 1000;
  }
  static void sleep_until(void* ctx, int64_t deadline) {
    Script* s = static_cast<Script*>(ctx);
    if (s->deadlines.size() < s->hold_sleeps) {
      s->pending_while_held.push_back(nv2a_vk_state()->pcrtc.pending_interrupts);
    } else if (s->deadlines.size() == s->hold_sleeps && s->hold_sleeps) {
      nv2a_vblank_hold = 0;
    }
    s->now = std::max(s->now, deadline + JITTER);
    if (s->deadlines.size() == s->stall_at) s->now += s->stall_ns;
    s->deadlines.push_back(deadline);
  }
  NV2AVblankClock clock() { return {now_ns, sleep_until, this, nap}; }
};

using VblankTest = DeviceTest;

TEST_F(VblankTest, DeadlinesArePeriodic) {
  Script s;
  NV2AVblank v;
  nv2a_vblank_setup(&v, 60.0, s.now);
  EXPECT_EQ(v.period_ns, PERIOD_60);
  NV2AVblankClock c = s.clock();
  for (int i = 0; i < 10; i++) nv2a_vblank_wait(&v, &c);
  for (size_t i = 0; i < s.deadlines.size(); i++) {
    EXPECT_EQ(s.deadlines[i], 1000000000 + static_cast<int64_t>(i + 1) * PERIOD_60);
  }
}

// Beyond 100 ms late the ticks restart from the wake-up, one period apart;
// below it they keep the old grid and catch up.
TEST_F(VblankTest, LongStallResynchronisesWithoutBurst) {
  struct {
    int64_t stall_ms;
    bool resync;
  } cases[] = {{150, true}, {50, false}};
  for (const auto& c : cases) {
    Script s;
    s.stall_at = 3;
    s.stall_ns = c.stall_ms * 1000000;
    NV2AVblank v;
    nv2a_vblank_setup(&v, 60.0, s.now);
    NV2AVblankClock clk = s.clock();
    std::vector<int64_t> wakes;
    for (int i = 0; i < 8; i++) wakes.push_back(nv2a_vblank_wait(&v, &clk));
    int64_t stalled_wake = wakes[3];
    if (c.resync) {
      for (size_t i = 4; i < s.deadlines.size(); i++) {
        EXPECT_EQ(s.deadlines[i], stalled_wake + static_cast<int64_t>(i - 3) * PERIOD_60);
      }
    } else {
      EXPECT_EQ(s.deadlines[4], s.deadlines[3] + PERIOD_60) << "catches up on the grid";
    }
  }
}

TEST_F(VblankTest, HeldTicksRaiseNoInterrupt) {
  wr(0x000140, 1);
  wr(0x600140, 1);
  Script s;
  s.hold_sleeps = 3;
  NV2AVblank v;
  nv2a_vblank_setup(&v, 60.0, s.now);
  NV2AVblankClock c = s.clock();
  nv2a_vblank_hold = 1;
  g_irq_calls = 0;
  int64_t woke = nv2a_vblank_wait(&v, &c);
  EXPECT_EQ(s.deadlines.size(), 4u) << "held sleeps end without a tick";
  EXPECT_EQ(s.pending_while_held, std::vector<uint32_t>(3, 0));
  EXPECT_EQ(g_irq_calls, 0);
  // Held ticks move the grid to the time they were skipped at.
  EXPECT_EQ(s.deadlines[3], s.deadlines[2] + JITTER + PERIOD_60);

  v.clock = &c;
  nv2a_vblank_tick(&v, woke);
  EXPECT_EQ(d_->pcrtc.pending_interrupts, 1u);
  EXPECT_EQ(g_irq_level, 1);
  EXPECT_EQ(nv2a_vblank_us, static_cast<uint64_t>(woke / 1000));
}

// After the interrupt a round with a renderer waits (in naps) for the game's
// flip up to its budget, naps once more for a live picture feed that is not
// yet shown, then asks the FIFO thread to present; a shown feed ends the
// round without a request, and the Null renderer's rounds end at the
// interrupt.
TEST_F(VblankTest, PresentRoundWaitsForTheFlipThenRequests) {
  struct Case {
    const char* name;
    bool null_renderer;
    bool flips;             // the game writes the scanout start at the first nap
    uint32_t new_pictures;  // external pictures handed over before the tick
    bool all_presented;
    std::vector<uint32_t> naps;
    uint8_t request;
  };
  const std::vector<uint32_t> budget(40, 100);  // 4 ms in naps of 100 us
  std::vector<uint32_t> budget_then_feed = budget;
  budget_then_feed.push_back(4000);
  const Case cases[] = {
      {"no flip: the whole budget", false, false, 0, false, budget, 1},
      {"a flip ends the wait", false, true, 0, false, {100}, 1},
      {"a live feed not yet shown", false, false, 1, false, budget_then_feed, 1},
      {"a live feed all shown", false, false, 1, true, budget_then_feed, 0},
      {"the Null renderer", true, false, 1, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.on_first_nap = [&] {
      if (c.flips) std::atomic_ref<uint32_t>(nv2a_pcrtc_start_writes).fetch_add(1);
    };
    NV2AVblankClock clock = s.clock();
    NV2AVblank v;
    nv2a_vblank_setup(&v, 60.0, s.now);
    v.clock = &clock;
    v.flip_wait_us = 4000;
    v.pace_mode = 1;
    v.ext_pictures_seen = nv2a_ext_pictures;
    nv2a_ext_pictures += c.new_pictures;
    nv2a_ext_presented = c.all_presented ? nv2a_ext_pictures : nv2a_ext_pictures - 1;
    params_.null_renderer = c.null_renderer;
    nv2a_device_set_params(&params_);
    d_->pgraph.present_request = 0;
    d_->pfifo.kick = 0;
    nv2a_vblank_tick(&v, s.now);
    EXPECT_EQ(s.naps, c.naps);
    EXPECT_EQ(d_->pgraph.present_request, c.request);
    EXPECT_EQ(d_->pfifo.kick, c.request);
    EXPECT_EQ(d_->pcrtc.pending_interrupts & 1, 1u);
  }
}

TEST_F(VblankTest, ScanoutDumpWritesRgb) {
  testkit::TempDir dir;
  nv2a_vk_set_display_mode(0, 30, 16, 0x100);  // 4 pixels wide
  d_->vga.height = 2;
  for (int i = 0; i < 8; i++) {
    uint8_t* px = vram_ + 0x100 + 4 * i;
    px[0] = static_cast<uint8_t>(i);          // blue
    px[1] = static_cast<uint8_t>(0x10 + i);   // green
    px[2] = static_cast<uint8_t>(0x20 + i);   // red
    px[3] = 0xFF;
  }
  uint32_t counter = 7;
  std::string prefix = dir / "scan";
  nv2a_scanout_dump(d_, prefix.c_str(), &counter);
  EXPECT_EQ(counter, 8u);
  std::ifstream f(prefix + "007.ppm", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  std::string want = "P6\n4 2\n255\n";
  for (int i = 0; i < 8; i++) {
    want += static_cast<char>(0x20 + i);
    want += static_cast<char>(0x10 + i);
    want += static_cast<char>(i);
  }
  EXPECT_EQ(data, want);
}

// Only a 32-bit picture wholly inside the window is read; the counter still
// advances.
TEST_F(VblankTest, ScanoutDumpRefusesWhatItCannotRead) {
  testkit::TempDir dir;
  std::string prefix = dir / "scan";
  struct {
    const char* what;
    uint32_t format, pitch, scanout;
  } cases[] = {
      {"16-bit pixels", 0, 1280, 0},
      {"past the window", 30, 2560, 0x7FFF000},
  };
  uint32_t counter = 0;
  for (const auto& c : cases) {
    nv2a_vk_set_display_mode(0, c.format, c.pitch, c.scanout);
    uint32_t before = counter;
    nv2a_scanout_dump(d_, prefix.c_str(), &counter);
    EXPECT_EQ(counter, before + 1) << c.what;
    char name[32];
    snprintf(name, sizeof name, "scan%03u.ppm", before);
    EXPECT_FALSE(std::ifstream(dir / name).good()) << c.what;
  }
}

// ---- Threads ------------------------------------------------------------------------------

TEST(NV2AThreadTest, CpuWorkRunsOnItsOwnNamedThread) {
  struct Seen {
    std::promise<std::string> name;
    void* cpu = reinterpret_cast<void*>(1);
  } seen;
  async_safe_run_on_cpu(nullptr, [](void* cpu, void* data) {
    Seen* s = static_cast<Seen*>(data);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s->cpu = cpu;
    s->name.set_value(name);
  }, &seen);
  auto f = seen.name.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "cpu_work");
  EXPECT_EQ(seen.cpu, nullptr);
}

TEST(NV2AThreadTest, LongNamesAreCutAndStacksAre32MiB) {
  std::promise<std::pair<std::string, size_t>> p;
  QemuThread t;
  qemu_thread_create(&t, "nv2a.a_rather_long_thread_name", [](void* arg) -> void* {
    auto* pr = static_cast<std::promise<std::pair<std::string, size_t>>*>(arg);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pr->set_value({name, stack});
    return nullptr;
  }, &p, QEMU_THREAD_JOINABLE);
  auto [name, stack] = p.get_future().get();
  pthread_join(t.thread, nullptr);
  EXPECT_EQ(name, "a_rather_long_t");
  EXPECT_GE(stack, NV2A_THREAD_STACK);
}

}  // namespace
}  // namespace nv2a_test
