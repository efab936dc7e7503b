// The Direct3D back end on lavapipe (its own device, no validation: it would
// be measured): an empty frame against a bare submit and fence wait, module
// and pipeline lookups against a bare find of 256-byte keys, and descriptor
// binding per draw through sets against push descriptors.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <unordered_map>

#include "bench/ratio_reporter.h"
#include "d3d/vulkan/vulkan_private.h"

namespace {

using gpu::vkb::PipelineKey;
using gpu::vkb::VulkanBackend;

// Times the frame, lookup and descriptor paths of real back ends against bare Vulkan calls or a
// bare map find. Two back ends live side by side, initialised under different environments so that
// one binds through push descriptors and the other is told not to. main creates both, makes the
// fill modules and pipeline so that the lookups find finished objects, runs the benchmarks and
// then destroys both before returning.
std::unique_ptr<VulkanBackend> g_push, g_sets;

// One fixed key for the bare find, the pipeline lookup and the set-up in main, so the timed
// lookups ask for what main already made.
PipelineKey FillKey() { return gpu::vkb::FillKey(1); }

void BM_BareSubmitWithFence(benchmark::State& state) {
  VulkanBackend& b = *g_push;
  VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  // Borrows the back end's pool, queue and device, so both sides of the empty-frame ratio run on
  // the same device. Resetting the buffer by itself requires a pool created to allow that.
  cai.commandPool = b.pool_;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  b.d_.vkAllocateCommandBuffers(b.dev_, &cai, &cmd);
  VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence;
  b.d_.vkCreateFence(b.dev_, &fci, nullptr, &fence);
  for (auto _ : state) {
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    b.d_.vkBeginCommandBuffer(cmd, &bi);
    b.d_.vkEndCommandBuffer(cmd);
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    b.d_.vkQueueSubmit(b.queue_, 1, &si, fence);
    // The wait must come before both resets: neither a fence nor a command buffer may be reset
    // while its submission is pending. The fence must also be unsignalled again before the next
    // submit.
    b.d_.vkWaitForFences(b.dev_, 1, &fence, VK_TRUE, UINT64_MAX);
    b.d_.vkResetFences(b.dev_, 1, &fence);
    b.d_.vkResetCommandBuffer(cmd, 0);
  }
  b.d_.vkDestroyFence(b.dev_, fence, nullptr);
  b.d_.vkFreeCommandBuffers(b.dev_, b.pool_, 1, &cmd);
}

// BeginRecording to SubmitFrame: one Present with nothing drawn.
void BM_EmptyFrame(benchmark::State& state) {
  for (auto _ : state) g_push->Present({});
}

void BM_BareFind256(benchmark::State& state) {
  std::unordered_map<PipelineKey, int, gpu::vkb::PipelineKeyHash, gpu::vkb::PipelineKeyEq> map;
  PipelineKey k = FillKey();
  // Fills the map with 64 keys that differ in write_mask alone.
  for (uint32_t i = 0; i < 64; i++) {
    k.write_mask = i;
    map[k] = 1;
  }
  // The loop leaves the mask at 63; 15 is among the stored keys, so the find is a hit.
  k.write_mask = 15;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(k));
}

void BM_PipelineMade(benchmark::State& state) {
  const PipelineKey k = FillKey();
  for (auto _ : state) benchmark::DoNotOptimize(g_push->Pipeline(k));
}

void BM_ShaderModuleMade(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(g_push->ShaderModule(gpu::vkb::FILL_PS, gpu::vkb::FillPsText, false));
}

void Binds(benchmark::State& state, VulkanBackend& b) {
  VulkanBackend::Writes w;
  // The writes are prepared once and passed unchanged to each bind, so preparing them is not
  // timed.
  b.BaseWrites(w);
  uint32_t n = 0;
  for (auto _ : state) {
    b.BindDescriptors(10, w.w);
    // Flushing every 4096 binds limits how many pile up in one recording, and the paused timer
    // keeps the flush out of the result. With 10000 iterations it flushes twice here, and the
    // final call takes the remaining 1808.
    if (++n == 4096) {
      state.PauseTiming();
      b.Flush();
      n = 0;
      state.ResumeTiming();
    }
  }
  b.Flush();
}
void BM_BindPush(benchmark::State& state) { Binds(state, *g_push); }
void BM_BindSets(benchmark::State& state) { Binds(state, *g_sets); }

BENCHMARK(BM_BareSubmitWithFence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFind256);
BENCHMARK(BM_PipelineMade);
BENCHMARK(BM_ShaderModuleMade);
BENCHMARK(BM_BindPush);
BENCHMARK(BM_BindSets);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("VXM_RENDERER");
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  g_push = std::make_unique<VulkanBackend>();
  g_sets = std::make_unique<VulkanBackend>();
  // The order matters: this back end initialises before VXM_D3D_NO_PUSH is set and the other one
  // after. If this fails, the second Init is skipped.
  const bool push_ok = g_push->Init(640, 480);
  setenv("VXM_D3D_NO_PUSH", "1", 1);
  if (!push_ok || !g_sets->Init(640, 480)) {
    fprintf(stderr, "bench_d3d_vulkan: no Vulkan device\n");
    return 1;
  }
  unsetenv("VXM_D3D_NO_PUSH");
  // Without push descriptors here, the comparison of the two binding ways would have nothing to
  // compare.
  if (!g_push->push_desc_) {
    fprintf(stderr, "bench_d3d_vulkan: the device has no push descriptors\n");
    return 1;
  }
  g_push->ShaderModule(gpu::vkb::FILL_VS, gpu::vkb::FillVsText, true);
  g_push->ShaderModule(gpu::vkb::FILL_PS, gpu::vkb::FillPsText, false);
  // Also makes the pipeline ahead of the run, so its creation does not fall into the lookup's
  // time.
  if (!g_push->Pipeline(FillKey())) {
    fprintf(stderr, "bench_d3d_vulkan: the fill pipeline could not be made\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("empty frame / bare submit with fence wait", "BM_EmptyFrame", "BM_BareSubmitWithFence", 1.5);
  reporter.print_ratio("Pipeline of a made key / bare find of a 256-byte key", "BM_PipelineMade", "BM_BareFind256",
                       2);
  reporter.print_ratio("ShaderModule of a made key / bare find of a 256-byte key", "BM_ShaderModuleMade",
                       "BM_BareFind256", 2);
  const double push = reporter.ns("BM_BindPush"), sets = reporter.ns("BM_BindSets");
  // Printed only when both times are positive, which also rules out a division by zero. 300 ns for
  // sets and 200 ns for push print 1.5x.
  if (push > 0 && sets > 0) printf("descriptor binding per draw, sets / push: %.3gx\n", sets / push);
  // Destroyed here rather than left to the destruction of globals after main.
  g_push.reset();
  g_sets.reset();
  benchmark::Shutdown();
  return 0;
}
