// The presenter's exact-area downscale against a plain linear blit of the
// same sizes: a 2560 x 1920 external picture presented into a 640 x 480
// window on lavapipe under a private Xvfb, each iteration one present with
// its frame slot's fence wait. The linear floor is the same present with the
// area pass unavailable (no shader compiler), which blits the picture at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/ratio_reporter.h"
#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/renderer.h"
#include "tests/kit/xvfb.h"

namespace {

// Presents one fixed picture repeatedly and times the presenter's two ways of shrinking it.
// start() brings up the X server, window, renderer and picture in that order, and leaves the
// picture registered with the presenter. Both benchmarks go through run(), which chooses the path
// by the renderer's glsl_compiler flag alone, so everything else about the present is the same. At
// 2560 / 640 = 4 in each direction, one window pixel covers 16 picture pixels.
constexpr int32_t PIC_W = 2560, PIC_H = 1920;

struct Bench {
  std::unique_ptr<testkit::XvfbServer> x;
  NV2ADeviceState* d = nullptr;
  NV2APgraphState* pg = nullptr;
  NV2AVkRendererState* r = nullptr;
  VkImage picture = VK_NULL_HANDLE;
  NV2AVkAllocation alloc = nullptr;
};
// As a global, it keeps the X server running until after main has taken the window and device
// down.
Bench g;

bool start() {
  g.x = std::make_unique<testkit::XvfbServer>("1280x1024x24");
  if (!g.x->ok()) return false;
  // Must be set before the window is created, and overwrites any inherited display so that the
  // window opens on the private server.
  setenv("DISPLAY", g.x->display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (nv2a_window_create("vxm area bench", 640, 480, 0, 0, 4.0 / 3.0) != 0) return false;
  g.d = nv2a_vk_state();
  g.d->vram.size = 128ull << 20;
  g.pg = &g.d->pgraph;
  g.r = new NV2AVkRendererState{};
  g.pg->renderer_state = g.r;
  g_config.validation = 0;
  g_config.surface_scale = 1;
  NV2AError* err = nullptr;
  pgraph_vk_init_instance(g.pg, &err);
  if (err || !pgraph_vk_init_command_buffers(g.pg, &err) || !pgraph_vk_init_finish_sync(g.pg, &err)) {
    fprintf(stderr, "bench_present_area: %s\n", err ? err->msg : "no renderer");
    return false;
  }
  pgraph_vk_init_glsl_compiler();
  g.r->glsl_compiler = true;
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_B8G8R8A8_UNORM;
  ii.extent = {PIC_W, PIC_H, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  if (nv2a_vk_mem_create_image(g.r->allocator, &ii, &ci, &g.picture, &g.alloc, nullptr) != VK_SUCCESS) return false;
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(g.pg);
  // The clear needs the picture as a transfer destination; it is then left as a transfer source
  // for the presenter to read.
  pgraph_vk_transition_image_layout(g.pg, cmd, g.picture, ii.format, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue grey = {{0.25f, 0.5f, 0.75f, 1.0f}};
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, g.picture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &range);
  pgraph_vk_transition_image_layout(g.pg, cmd, g.picture, ii.format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  pgraph_vk_end_single_time_commands(g.pg, cmd);
  nv2a_host_vk_present(g.d);  // the presenter learns the NV2A side
  // With halving allowed, the floor could go through 1280 x 960 first instead of one blit straight
  // to 640 x 480.
  nv2a_present::set_max_halvings(0);
  // The presenter gets only the raw handle, so the picture must live until main withdraws it.
  nv2a_present_set_external(reinterpret_cast<uint64_t>(g.picture), PIC_W, PIC_H);
  return true;
}

void run(benchmark::State& state, bool area) {
  g.r->glsl_compiler = area;
  for (int i = 0; i < 3; i++) nv2a_host_vk_present(g.d);  // step images and pipeline made
  for (auto _ : state) nv2a_host_vk_present(g.d);
  // Drains this path's frames before the flag changes back, outside the timed loop. Vulkan
  // requires that no other thread uses the device's queues during vkDeviceWaitIdle, hence the
  // lock.
  nv2a_vk_queue_lock();
  vkDeviceWaitIdle(g.r->device);
  nv2a_vk_queue_unlock();
  g.r->glsl_compiler = true;
}

void BM_AreaDownscale(benchmark::State& state) { run(state, true); }
void BM_LinearBlit(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_LinearBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AreaDownscale)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    fprintf(stderr, "bench_present_area: no window or device\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("area downscale 2560x1920 to 640x480 / linear blit", "BM_AreaDownscale", "BM_LinearBlit", 3.0);
  // The order matters: withdraw the picture so that no new present uses it, wait for frames still
  // in flight, and only then destroy the image.
  nv2a_present_set_external(0, 0, 0);
  nv2a_vk_queue_lock();
  vkDeviceWaitIdle(g.r->device);
  nv2a_vk_queue_unlock();
  nv2a_vk_mem_destroy_image(g.r->allocator, g.picture, g.alloc);
  nv2a_host_vk_finalize();
  pgraph_vk_finalize_glsl_compiler();
  pgraph_vk_finalize_finish_sync(g.pg);
  pgraph_vk_finalize_command_buffers(g.pg);
  pgraph_vk_finalize_instance(g.pg);
  return 0;
}
