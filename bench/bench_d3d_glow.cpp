// The continuous glow's filter on lavapipe (own device, no validation): the
// two box stages at render scales 4, 2 and 1 (the working size is fixed from
// scale 2 on, so 4 should cost what 2 costs), and the bright extraction of a
// 1280 x 720 picture against a plain linear blit of it into the same working
// image. Each iteration records the passes and waits for them (Flush).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "bench/ratio_reporter.h"
#include "d3d/vulkan/adjust.h"
#include "d3d/vulkan/vulkan_private.h"

namespace {

using gpu::vkb::Image;
using gpu::vkb::VulkanBackend;

constexpr VkImageUsageFlags PICTURE = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr float kThreshold[4] = {-0.3f, -0.3f, -0.3f, 0};

std::unique_ptr<VulkanBackend> g_b;
Image g_picture, g_blit;

// Stages 1 and 2 from the stage-0 working image of `scale`.
void BoxStages(benchmark::State& state, int32_t scale) {
  VulkanBackend& b = *g_b;
  uint32_t w0, h0, w1, h1, w2, h2;
  gpu::vkb::GlowWorkingSize(0, scale, w0, h0);
  gpu::vkb::GlowWorkingSize(1, scale, w1, h1);
  gpu::vkb::GlowWorkingSize(2, scale, w2, h2);
  // Only source is made here; one and two start empty and are handed to the pass with the size
  // wanted. Living outside the loop, they carry over from one iteration to the next.
  Image source, one, two;
  if (!b.PassImage(source, w0, h0, PICTURE)) {
    // Google Benchmark expects the loop to have run unless the benchmark was marked as skipped, so
    // this must come before the return.
    state.SkipWithError("no source");
    return;
  }
  // A defined source: the picture reduced by stage 0.
  b.ContinuousGlowPass(g_picture, source, w0, h0, 0, kThreshold);
  // Waits for stage 0 before the timing starts, so that its cost is not counted in the first
  // iteration.
  b.Flush();
  for (auto _ : state) {
    // Stage 2 reads what stage 1 wrote, so the order is fixed; if stage 1 fails, the || skips
    // stage 2.
    if (!b.ContinuousGlowPass(source, one, w1, h1, 1, kThreshold) ||
        !b.ContinuousGlowPass(one, two, w2, h2, 2, kThreshold))
      state.SkipWithError("pass failed");
    b.Flush();
  }
  for (Image* i : {&source, &one, &two}) b.Retire(*i);
  b.Flush();
}
void BM_BoxStagesScale4(benchmark::State& state) { BoxStages(state, 4); }
void BM_BoxStagesScale2(benchmark::State& state) { BoxStages(state, 2); }
void BM_BoxStagesScale1(benchmark::State& state) { BoxStages(state, 1); }

void BM_BrightExtraction(benchmark::State& state) {
  VulkanBackend& b = *g_b;
  Image work;
  for (auto _ : state) {
    // 512 x 256 is also the size of g_blit, so both sides of the ratio write 131,072 pixels.
    if (!b.ContinuousGlowPass(g_picture, work, 512, 256, 0, kThreshold)) state.SkipWithError("pass failed");
    b.Flush();
  }
  b.Retire(work);
  b.Flush();
}

void BM_LinearBlit(benchmark::State& state) {
  VulkanBackend& b = *g_b;
  for (auto _ : state) {
    b.Transition(g_picture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    b.Transition(g_blit, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit blit = {};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The blit shrinks 1280 to 512, a factor of 2.5, and 720 to 256, about 2.8, so the aspect
    // ratio changes. The first corners stay zero from the initialiser, and the depth of 1 is what
    // a 2D image requires.
    blit.srcOffsets[1] = {1280, 720, 1};
    blit.dstOffsets[1] = {512, 256, 1};
    b.d_.vkCmdBlitImage(b.cmd_, g_picture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_blit.image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    b.Transition(g_blit, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    b.Flush();
  }
}

BENCHMARK(BM_BoxStagesScale4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxStagesScale2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxStagesScale1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrightExtraction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearBlit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("VXM_RENDERER");
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  g_b = std::make_unique<VulkanBackend>();
  VulkanBackend& b = *g_b;
  if (!b.Init(1280, 720)) {
    fprintf(stderr, "bench_d3d_glow: no Vulkan device\n");
    return 1;
  }
  if (!b.PassImage(g_picture, 1280, 720, PICTURE) || !b.PassImage(g_blit, 512, 256, PICTURE)) {
    fprintf(stderr, "bench_d3d_glow: pictures could not be made\n");
    return 1;
  }
  // The upload is recorded into the command buffer, which therefore has to be open; the Flush
  // below submits it and waits.
  if (!b.recording_) b.BeginRecording();
  std::vector<uint32_t> pixels(1280 * 720);
  uint32_t x = 0x12345678;
  // A linear congruential sequence with a fixed start, wrapping at 32 bits, so each run filters
  // the same noise.
  for (uint32_t& p : pixels) p = x = x * 1664525u + 1013904223u;
  b.UploadPixels(g_picture, pixels.data(), 1280, 720);
  b.Flush();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("continuous box stages, render scale 4 / 2", "BM_BoxStagesScale4", "BM_BoxStagesScale2", 1.2);
  const double two = reporter.ns("BM_BoxStagesScale2"), one = reporter.ns("BM_BoxStagesScale1");
  if (two > 0 && one > 0) printf("continuous box stages, render scale 2 / 1: %.3gx\n", two / one);
  reporter.print_ratio("bright extraction 1280 x 720 into 512 x 256 / linear blit", "BM_BrightExtraction",
                       "BM_LinearBlit", 4);
  b.Flush();
  // After the wait no submitted work uses the images. They are retired while the back end still
  // exists, and the back end is destroyed here rather than with the other globals after main.
  for (Image* i : {&g_picture, &g_blit}) b.Retire(*i);
  g_b.reset();
  benchmark::Shutdown();
  return 0;
}
