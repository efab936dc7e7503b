// Shader modules and pipelines: deferral under the frame's budget, the
// compile worker, concurrent makers and failed compilations.
#include <chrono>
#include <thread>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "tests/kit/child.h"

namespace {

using gpu::vkb::FillPsText;
using gpu::vkb::FillVsText;
using gpu::vkb::PipelineKey;
using vt::OwnDeviceTest;

constexpr uint64_t VS = 0x1111, PS = 0x2222;

PipelineKey Key(uint32_t samples = 1) {
  PipelineKey k = gpu::vkb::FillKey(samples);
  k.vs = VS;
  k.ps = PS;
  return k;
}

template <typename F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class DeferTest : public OwnDeviceTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", nullptr);
  }
  void StartDeferring(const char* budget_ms) {
    testkit::EnvVar budget("VXM_D3D_COMPILE_BUDGET_MS", budget_ms);
    Start();
    ASSERT_TRUE(b->compile_thread_.joinable());
  }
  void MakeModulesNow() {
    b->may_defer_ = false;
    ASSERT_NE(b->ShaderModule(VS, FillVsText, true), VK_NULL_HANDLE);
    ASSERT_NE(b->ShaderModule(PS, FillPsText, false), VK_NULL_HANDLE);
  }
};

// Budget 0: the first request returns null and queues the text, the worker
// makes it, a later request returns it.
TEST_F(DeferTest, BudgetZeroDefersAModuleToTheWorker) {
  StartDeferring("0");
  EXPECT_EQ(b->budget_us_, 0u);
  b->may_defer_ = true;
  EXPECT_EQ(b->ShaderModule(VS, FillVsText, true), VK_NULL_HANDLE);
  ASSERT_TRUE(Eventually([&] { return b->worker_made_.load() == 1; }));
  EXPECT_NE(b->ShaderModule(VS, FillVsText, true), VK_NULL_HANDLE);
  EXPECT_EQ(b->frame_modules_, 0u);
}

// VXM_D3D_HITCHLOG names each deferred module and pipeline once.
TEST_F(DeferTest, HitchLogNamesDeferredWork) {
  testkit::EnvVar hitch("VXM_D3D_HITCHLOG", "1");
  StartDeferring("0");
  b->may_defer_ = true;
  testing::internal::CaptureStderr();
  b->ShaderModule(VS, FillVsText, true);
  b->ShaderModule(VS, FillVsText, true);
  ASSERT_TRUE(Eventually([&] { return b->worker_made_.load() == 1; }));
  b->may_defer_ = false;
  b->ShaderModule(PS, FillPsText, false);
  b->may_defer_ = true;
  b->Pipeline(Key());
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::output_count(out, "[DEFER] module 0000000000001111 vs (" + std::to_string(FillVsText().size()) +
                                           " chars)\n"),
            1u)
      << out;
  EXPECT_EQ(testkit::output_count(out, "[DEFER] pipeline vs 0000000000001111 ps 0000000000002222\n"), 1u) << out;
}

// The same unready pipeline asked for by 100 draws is queued once.
TEST_F(DeferTest, HundredRequestsQueueOnePipelineJob) {
  StartDeferring("0");
  MakeModulesNow();
  b->may_defer_ = true;
  for (int i = 0; i < 100; i++) b->Pipeline(Key());
  ASSERT_TRUE(Eventually([&] { return b->Pipeline(Key()) != VK_NULL_HANDLE; }));
  // The worker counts a job after entering its result: let it finish.
  ASSERT_TRUE(Eventually([&] { return b->worker_made_.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(b->worker_made_.load(), 1u);
  EXPECT_EQ(b->pipelines_.size(), 1u);
}

// A pipeline whose pixel module is still queued returns null and is not
// queued; once the module exists a later request queues it.
TEST_F(DeferTest, PipelineWaitsForItsQueuedModuleUnqueued) {
  StartDeferring("0");
  b->may_defer_ = false;
  ASSERT_NE(b->ShaderModule(VS, FillVsText, true), VK_NULL_HANDLE);
  b->may_defer_ = true;
  {
    // The worker stops in front of the compiler while this is held.
    std::lock_guard<std::mutex> hold(b->compile_lock_);
    EXPECT_EQ(b->ShaderModule(PS, FillPsText, false), VK_NULL_HANDLE);
    EXPECT_EQ(b->Pipeline(Key()), VK_NULL_HANDLE);
    std::lock_guard<std::mutex> queue(b->queue_lock_);
    EXPECT_TRUE(b->queued_pipelines_.empty());
    EXPECT_EQ(b->queued_modules_.count(PS), 1u);
  }
  ASSERT_TRUE(Eventually([&] { return b->worker_made_.load() == 1; }));
  EXPECT_EQ(b->Pipeline(Key()), VK_NULL_HANDLE);
  ASSERT_TRUE(Eventually([&] { return b->Pipeline(Key()) != VK_NULL_HANDLE; }));
}

// With no cache files and budget 0 the worker still runs: a deferred
// pipeline appears in a later frame.
TEST_F(DeferTest, NoCacheDeferredPipelineAppearsInALaterFrame) {
  testkit::EnvVar no_cache("VXM_D3D_NO_CACHE", "1");
  StartDeferring("0");
  MakeModulesNow();
  b->may_defer_ = true;
  EXPECT_EQ(b->Pipeline(Key()), VK_NULL_HANDLE);
  int frames = 0;
  do {
    b->Present({});
    b->may_defer_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (b->Pipeline(Key()) == VK_NULL_HANDLE && ++frames < 5000);
  EXPECT_LT(frames, 5000);
}

// A key made by two threads at once ends with one entry; the loser's object
// is destroyed (a leak would be reported at device destruction).
TEST_F(DeferTest, TwoThreadsMakingOneKeyLeaveOneEntry) {
  StartDeferring("4");
  b->may_defer_ = false;
  for (int round = 0; round < 8; round++) {
    PipelineKey key = Key();
    key.write_mask = static_cast<uint32_t>(round);
    std::atomic<int> ready{0};
    VkPipeline seen[2] = {};
    auto maker = [&](int i) {
      ready++;
      while (ready < 2) std::this_thread::yield();
      b->ShaderModule(VS + round, FillVsText, true);
      b->ShaderModule(PS + round, FillPsText, false);
      PipelineKey k = key;
      k.vs = VS + round;
      k.ps = PS + round;
      seen[i] = b->Pipeline(k);
    };
    std::thread a(maker, 0), c(maker, 1);
    a.join();
    c.join();
    EXPECT_NE(seen[0], VK_NULL_HANDLE);
    EXPECT_EQ(seen[0], seen[1]);
  }
  EXPECT_EQ(b->modules_.size(), 16u);
  EXPECT_EQ(b->pipelines_.size(), 8u);
}

// VXM_D3D_SYNC_COMPILE: no worker, nothing deferred.
TEST_F(OwnDeviceTest, SyncCompileStartsNoWorker) {
  testkit::EnvVar budget("VXM_D3D_COMPILE_BUDGET_MS", "0");
  Start();
  EXPECT_FALSE(b->async_);
  EXPECT_FALSE(b->compile_thread_.joinable());
  b->may_defer_ = b->async_;
  EXPECT_NE(b->ShaderModule(VS, FillVsText, true), VK_NULL_HANDLE);
}

// Milliseconds with fractions; negative or no number is 0.
TEST(CompileBudget, ParseTable) {
  const struct {
    const char* text;
    uint64_t us;
  } rows[] = {{"2.5", 2500}, {"-1", 0}, {"abc", 0}, {"4", 4000}, {"0", 0}, {"0.0015", 1}, {"", 0}, {"12ms", 12000}};
  for (const auto& row : rows) EXPECT_EQ(gpu::vkb::ParseBudgetUs(row.text), row.us) << row.text;
}

// A text that does not compile is entered null and never made again, and the
// process reports at most eight failures with the rewritten source.
TEST_F(OwnDeviceTest, FailingTextEnteredNullAndReportedAtMostEightTimes) {
  Start();
  testing::internal::CaptureStderr();
  int made = 0;
  for (uint64_t key = 1; key <= 10; key++) {
    auto broken = [&] {
      made++;
      return std::string("float4 main( : SV_Target { return 0; }\n");
    };
    EXPECT_EQ(b->ShaderModule(0x9000 + key, broken, false), VK_NULL_HANDLE);
    EXPECT_EQ(b->ShaderModule(0x9000 + key, broken, false), VK_NULL_HANDLE);
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(made, 10);
  EXPECT_EQ(testkit::output_count(out, "[D3D] shader failed:\n"), 8u);
  EXPECT_EQ(testkit::output_count(out, "--- source ---\nfloat4 main( : SV_Target"), 8u);
  EXPECT_EQ(b->modules_.size(), 10u);
}

}  // namespace
