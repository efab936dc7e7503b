// The end of frame's own passes on lavapipe (own device, no validation): the
// composition with bars and gamma at 1280 x 720 against a linear blit of the
// same picture, and the quick-menu background at 3840 x 2160 against 1920 x
// 1080, whole and without its first blit and last pass. Each iteration
// records the work and waits for it (Flush).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "bench/ratio_reporter.h"
#include "d3d/vulkan/passes.h"
#include "d3d/vulkan/vulkan_private.h"

namespace {

using gpu::vkb::Image;
using gpu::vkb::Target;
using gpu::vkb::VulkanBackend;

constexpr VkImageUsageFlags PICTURE = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

std::unique_ptr<VulkanBackend> g_b;
Target* g_front = nullptr;
Image g_out, g_big, g_small;

void BM_LinearBlit(benchmark::State& state) {
  VulkanBackend& b = *g_b;
  for (auto _ : state) {
    b.Transition(g_front->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    b.Transition(g_out, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit blit = {};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = blit.dstOffsets[1] = {1280, 720, 1};
    b.d_.vkCmdBlitImage(b.cmd_, g_front->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_out.image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    b.Transition(g_out, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    b.Flush();
  }
}

// Bars of 12.5 % at the top and bottom with their edge pass, and a ramp.
void BM_CompositionBarsGamma(benchmark::State& state) {
  VulkanBackend& b = *g_b;
  for (auto _ : state) {
    b.BarFractions(*g_front);
    b.Compose(*g_front, g_out);
    b.Flush();
  }
  if (b.bar_v_ != 1250 || !b.gamma_on_) state.SkipWithError("no bars or no ramp");
}

void Background(benchmark::State& state, Image& picture) {
  for (auto _ : state) {
    g_b->QuickMenuBackground(picture);
    g_b->Flush();
  }
}
void BM_Background3840(benchmark::State& state) { Background(state, g_big); }
void BM_Background1920(benchmark::State& state) { Background(state, g_small); }

// The reduction and both blurs of a background made before (its copy and
// modules exist).
void Passes(benchmark::State& state, Image& picture) {
  VulkanBackend& b = *g_b;
  b.QuickMenuBackground(picture);
  b.Flush();
  const uint64_t keys[3] = {gpu::vkb::QMB_REDUCE, gpu::vkb::QMB_BLUR_H, gpu::vkb::QMB_BLUR_V};
  Image* from[3] = {&b.qmb_copy_, &b.qmb_a_, &b.qmb_b_};
  Image* to[3] = {&b.qmb_a_, &b.qmb_b_, &b.qmb_a_};
  for (auto _ : state) {
    for (int i = 0; i < 3; i++) {
      VulkanBackend::Pass p;
      p.vs = gpu::vkb::S2_VS;
      p.vs_text = gpu::vkb::S2Text;
      p.ps = keys[i];
      p.ps_text = [] { return std::string(); };  // made by the background above
      p.target = to[i];
      p.after = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      p.sources[0] = from[i];
      p.samplers[0] = b.layer_sampler_;
      b.RunPass(p);
    }
    b.Flush();
  }
}
void BM_Passes3840(benchmark::State& state) { Passes(state, g_big); }
void BM_Passes1920(benchmark::State& state) { Passes(state, g_small); }

BENCHMARK(BM_LinearBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompositionBarsGamma)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Background3840)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Background1920)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Passes3840)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Passes1920)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("VXM_RENDERER");
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  g_b = std::make_unique<VulkanBackend>();
  VulkanBackend& b = *g_b;
  if (!b.Init(1280, 720)) {
    fprintf(stderr, "bench_d3d_frame_end: no Vulkan device\n");
    return 1;
  }
  g_front = b.MakeTarget(false, 0x00100000ull * 2, 1280, 720, 1280, 720, 1);
  if (!g_front || !b.PassImage(g_out, 1280, 720, PICTURE) || !b.PassImage(g_big, 3840, 2160, PICTURE) ||
      !b.PassImage(g_small, 1920, 1080, PICTURE)) {
    fprintf(stderr, "bench_d3d_frame_end: pictures could not be made\n");
    return 1;
  }
  g_front->has_content = 1;
  b.peek_.stretched_2d = 1;
  b.peek_.screen_flags_2d = 1;
  b.peek_.hud_shape = 1.0f;
  uint8_t ramp[768];
  for (int i = 0; i < 768; i++) ramp[i] = static_cast<uint8_t>(255 - (i & 255));
  b.SetGammaRamp(ramp);
  // The layer pass's vertex module and sampler, which the background uses.
  if (!b.ShaderModule(gpu::vkb::S2_VS, gpu::vkb::S2Text, true) || !b.LinearSampler(b.layer_sampler_)) {
    fprintf(stderr, "bench_d3d_frame_end: the layer module could not be made\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("composition with bars and gamma / linear blit, 1280 x 720", "BM_CompositionBarsGamma",
                       "BM_LinearBlit", 3);
  const double big = reporter.ns("BM_Background3840"), small = reporter.ns("BM_Background1920");
  if (big > 0 && small > 0) printf("quick-menu background, 3840 x 2160 / 1920 x 1080: %.3gx\n", big / small);
  reporter.print_ratio("reduction and blurs, 3840 x 2160 / 1920 x 1080", "BM_Passes3840", "BM_Passes1920", 1.2);
  b.Flush();
  for (Image* i : {&g_out, &g_big, &g_small}) b.Retire(*i);
  g_b.reset();
  benchmark::Shutdown();
  return 0;
}
