// The renderer interface's defaults.
#include <gtest/gtest.h>

#include <cstdlib>

#include "d3d/front/d3d_front.h"

namespace {

class Minimal : public gpu::NullBackend {
 public:
  Minimal() : NullBackend(true) {}
  void ShowHeld(long due) override { held.push_back(due); }
  std::vector<long> held;
};

// A back end keeping every default must run: the recording back end relies
// on them doing nothing and on ShowHeldRepeated showing once, at once.
TEST(BackendDefaults, KeptDefaultsDoNothingFenceCountsShowHeldOnce) {
  Minimal b;
  gpu::State st;
  gpu::Peek peek;
  gpu::QuickPeek quick;
  b.CapturePeek(st, peek);
  b.CaptureQuick(quick);
  b.FrameWait();
  EXPECT_EQ(peek.node_slot, -1);
  EXPECT_TRUE(quick.quick_layer.empty());
  EXPECT_EQ(b.Fence(), 1u);
  EXPECT_EQ(b.Fence(), 2u);
  EXPECT_EQ(b.Fence(), 3u);
  EXPECT_FALSE(b.FencePending(3));
  EXPECT_FALSE(b.DeliverLate(1));
  b.ShowHeldRepeated(4, 12345);
  EXPECT_EQ(b.held, std::vector<long>{0});
}

// The wrapper is a recording back end of its own that starts through the
// inner one.
TEST(BackendDefaults, ThreadedWrapperRecordsInFrontOfTheBackEnd) {
  setenv("VXM_D3D_THREAD", "capture", 1);
  auto inner = std::make_unique<Minimal>();
  gpu::Backend* raw = inner.get();
  auto wrapped = gpu::CreateThreadedBackend(std::move(inner));
  unsetenv("VXM_D3D_THREAD");
  EXPECT_NE(wrapped.get(), raw);
  EXPECT_TRUE(wrapped->Init(640, 480));
}

}  // namespace
