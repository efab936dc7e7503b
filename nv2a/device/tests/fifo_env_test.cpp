// Switches of the graphics engine's method log and of the thread sampler,
// each case in a forked child: they are read once, so this binary's own
// process never reads one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "nv2a/device/tests/fifo_fixture.h"
#include "runtime/entry_tools.h"
#include "runtime/recomp.h"
#include "tests/kit/child.h"
#include "tests/kit/temp_dir.h"

namespace nv2a_test {
namespace {

// Kelvin methods straight into the engine, without a FIFO thread.
void kelvin_methods(NV2ADeviceState* d, std::initializer_list<std::pair<uint32_t, uint32_t>> calls) {
  pgraph_reg_write(&d->pgraph, 0x160, 0x97);
  std::lock_guard<std::mutex> lk(d->pgraph.lock);
  for (auto [m, p] : calls) pgraph_method(d, 0, m, p, &p, 1, 1, true);
}

// The device, made inside the child: a parent with model threads would fork
// children that can inherit a lock held mid-operation.
NV2ADeviceState* child_device() {
  static uint8_t ramin[0x100000];
  static uint8_t vram[0x10000];
  NV2AVkInitParams p{};
  p.vram = vram;
  p.vram_size = sizeof vram;
  p.ramin = ramin;
  p.null_renderer = 1;
  nv2a_device_setup(&p);
  return nv2a_vk_state();
}

TEST(FifoEnvTest, ClearLogPrintsItsBudget) {
  auto r = testkit::run_child([&] {
    setenv("NV2A_CLEAR_LOG", "3", 1);
    kelvin_methods(child_device(), {{0x1D8C, 1}, {0x1D90, 2}, {0x1D94, 3}, {0x1D98, 4}, {0x1D9C, 5}});
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::output_count(r.output, "[CLEAR]"), 3u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [CLEAR] 0x1D8C = 0x00000001\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [CLEAR] 0x1D94 = 0x00000003\n")) << r.output;
}

// A watched method prints when its parameter changes; hex entries count.
TEST(FifoEnvTest, WatchPrintsChanges) {
  auto r = testkit::run_child([&] {
    setenv("NV2A_WATCH", "0x1D90,7572", 1);
    kelvin_methods(child_device(), {{0x1D90, 0x3F800000}, {0x1D90, 0x3F800000}, {0x1D94, 1}, {0x1D90, 0}});
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "[WATCH]"), 3u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [WATCH] 0x1D90 = 0x3F800000 (1)\n")) << r.output;
}

// The sampler's SIGUSR2 backtraces the FIFO thread; a SIGUSR2 for any other
// thread still reaches the coverage snapshot handler installed before it.
TEST(FifoEnvTest, SamplerKeepsTheCoverageSnapshots) {
  testkit::TempDir dir;
  std::string snap = dir / "cover";
  auto r = testkit::run_child([&] {
    setenv("RECOMP_COVER_SNAP", snap.c_str(), 1);
    setenv("NV2A_DUMP_CONSTANTS", "1", 1);
    recomp_entry_tools_init();
    NV2ADeviceState* d = child_device();
    pgraph_init(d);
    d->pgraph.vertex_constants[100][0] = 0x3F800000;  // c4 = (1, 0, 0, 0)
    qemu_thread_create(&d->pfifo.thread, "nv2a.pfifo_thread", pfifo_thread, d, QEMU_THREAD_JOINABLE);
    pthread_t fifo;
    while (!pfifo_thread_id(&fifo)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    nv2a_vk_sample_threads();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(pthread_self(), SIGUSR2);
    recomp_capture_entry(0x11000);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "[SAMPLE] nv2a pfifo thread:\n"), 1u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [VSHC] c4              1            0            0            0\n"))
      << r.output;
  struct stat st;
  EXPECT_EQ(stat((snap + ".0").c_str(), &st), 0) << "no coverage snapshot";
}

}  // namespace
}  // namespace nv2a_test
