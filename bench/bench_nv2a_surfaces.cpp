// Surface transfers of the NV2A Vulkan renderer on lavapipe (no validation)
// against floors measured in the same run on the same device: a 640 x 480
// A8R8G8B8 download (finish, copy, map, write to guest memory) against a bare
// one-shot image copy plus a memcpy; a lazy download from the faulting read to
// the reader resuming against a forced download of the same surface.
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/nv2a_bench_renderer.h"
#include "bench/ratio_reporter.h"

namespace {

constexpr uint64_t GUEST = 128ull << 20;
constexpr uint32_t W = 640, H = 480;
constexpr uint64_t ADDR = 0x100000;

NV2ADeviceState* d;
NV2APgraphState* pg;
NV2AVkRendererState* r;
uint8_t* guest;
NV2AVkSurface* surface;

Nv2aBenchRenderer bench;

bool start() {
  // Shared, as the guest's RAM is: lazy downloads need the tracker's second view.
  guest = static_cast<uint8_t*>(
      mmap(nullptr, GUEST, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (guest == MAP_FAILED || !bench.start(guest, GUEST, false, "bench_nv2a_surfaces")) return false;
  d = bench.d;
  pg = bench.pg;
  r = bench.r;
  surface = pgraph_vk_create_surface(pg, *pgraph_vk_color_format(4), true, ADDR, W, H, W * 4, 1);
  if (!surface) return false;
  // On the active list, as a bound surface would be, for the fault handler.
  NV2AVkSurfaces* ss = r->surfaces;
  surface->next = ss->active;
  surface->back = &ss->active;
  ss->active = surface;
  return true;
}
void stop() { bench.stop(); }

// Something drawn in the open command buffer: the download finishes it.
void open_command_buffer() {
  pgraph_vk_begin_command_buffer(pg);
  surface->draw_time = r->command_buffer_start_time;
  surface->draw_dirty = true;
}

void BM_SurfaceDownload(benchmark::State& state) {
  for (auto _ : state) {
    open_command_buffer();
    pgraph_vk_download_surface(d, surface, true);
  }
}

// The floor: the same finish, then one submission copying the image into a
// host buffer and a memcpy of it into guest memory.
void BM_BareImageCopy(benchmark::State& state) {
  const VkDeviceSize size = static_cast<VkDeviceSize>(W) * H * 4;
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM | NV2A_VK_ALLOC_MAPPED,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  VkBuffer buffer;
  NV2AVkAllocation alloc;
  NV2AVkAllocationInfo ai;
  if (nv2a_vk_mem_create_buffer(r->allocator, &info, &ci, &buffer, &alloc, &ai) != VK_SUCCESS) {
    state.SkipWithError("no buffer");
    return;
  }
  for (auto _ : state) {
    open_command_buffer();
    pgraph_vk_finish(pg, NV2A_VK_FINISH_SURFACE_DOWN);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    pgraph_vk_transition_image_layout(pg, cmd, surface->image, surface->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {W, H, 1};
    vkCmdCopyImageToBuffer(cmd, surface->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                           &region);
    pgraph_vk_transition_image_layout(pg, cmd, surface->image, surface->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    pgraph_vk_end_single_time_commands(pg, cmd);
    nv2a_vk_mem_invalidate(r->allocator, alloc, 0, VK_WHOLE_SIZE);
    memcpy(guest + ADDR, ai.mapped_data, size);
  }
  nv2a_vk_mem_destroy_buffer(r->allocator, buffer, alloc);
}

// The FIFO thread's pending-work step, woken by kicks as the real one is.
struct FifoStandIn {
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      nv2a_dirty_set_gpu_thread();
      while (!stop.load()) {
        {
          std::unique_lock<std::mutex> hold(d->pfifo.kick_lock);
          d->pfifo.kick_cond.wait_for(hold, std::chrono::milliseconds(5),
                                      [] { return __atomic_load_n(&d->pfifo.kick, __ATOMIC_ACQUIRE) != 0; });
          __atomic_store_n(&d->pfifo.kick, 0, __ATOMIC_RELEASE);
        }
        std::lock_guard<std::mutex> hold(d->pfifo.lock);
        pgraph_vk_renderer_process_pending(d);
      }
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

void own_surface() {
  surface->draw_dirty = true;
  pgraph_vk_surface_drawing_done(d, surface);
}

// From a read of an owned page to the reader going on.
void BM_LazyDownloadFault(benchmark::State& state) {
  if (!pgraph_vk_lazy_downloads()) {
    state.SkipWithError("lazy downloads are off");
    return;
  }
  FifoStandIn fifo;
  fifo.start();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> hold(pg->lock);
      own_surface();
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(*static_cast<volatile uint8_t*>(guest + ADDR + 4096));
  }
  fifo.finish();
}

void BM_ForcedDownload(benchmark::State& state) {
  for (auto _ : state) {
    surface->draw_dirty = true;
    pgraph_vk_download_surface(d, surface, true);
  }
}

BENCHMARK(BM_SurfaceDownload)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareImageCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LazyDownloadFault)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForcedDownload)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("640x480 surface download / bare image copy + memcpy",
                       "BM_SurfaceDownload", "BM_BareImageCopy", 1.5);
  reporter.print_ratio("lazy download, fault to resume / forced download",
                       "BM_LazyDownloadFault", "BM_ForcedDownload", 1.3);
  stop();
  benchmark::Shutdown();
  return 0;
}
