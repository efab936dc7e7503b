// The presenter on lavapipe in a private Xvfb, each measure against a floor
// of the same run, one present (with its frame slot's fence wait) an
// iteration:
// - a 640 x 480 external picture presented into a 1280 x 960 window against
//   a bare acquire, linear blit and present of the same sizes into a second
//   window of that size on the same device;
// - the exact-area downscale of a 2560 x 1920 picture into a 640 x 480 window
//   against a plain linear blit of the same sizes (the same present with the
//   area pass unavailable: no shader compiler). The halving steps are off so
//   the pass reads the whole picture; the presenter's own path for these
//   sizes (two halving blits, then 1:1) is reported beside them.
// A present that finds every swapchain image queued is dropped; an
// iteration presents until one was not.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/renderer.h"
#include "tests/kit/xvfb.h"

namespace {

// The image with the allocation that backs it, both needed to destroy it. make_picture leaves it
// in the transfer source layout, and the blits rely on finding it there.
struct Picture {
  VkImage image = VK_NULL_HANDLE;
  NV2AVkAllocation alloc = nullptr;
  int32_t w = 0, h = 0;
};

// The bare floor: its own window, swapchain and two frame slots.
struct Bare {
  SDL_Window* window = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<VkImage> images;
  // One for each swapchain image, not one for each frame slot: a slot's fence shows that its
  // commands finished, not that the present has taken its semaphore. Getting the same image index
  // back from an acquire shows that.
  std::vector<VkSemaphore> done;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd[2] = {};
  VkFence fence[2] = {};
  // One for each frame slot, because the image index is not known until the acquire that signals
  // it returns.
  VkSemaphore acquired[2] = {};
  // Counts presents; the low bit picks the frame slot. Wrapping at 2^32 keeps the alternation,
  // since that is even.
  uint32_t frame = 0;
};

struct Bench {
  std::unique_ptr<testkit::XvfbServer> x;
  NV2ADeviceState* d = nullptr;
  NV2APgraphState* pg = nullptr;
  NV2AVkRendererState* r = nullptr;
  Picture small, large;
  Bare bare;
};
Bench g;

// Waiting for the device counts as use of all its queues, so the queue lock is held just as it is
// around a submit.
void wait_idle() {
  nv2a_vk_queue_lock();
  vkDeviceWaitIdle(g.r->device);
  nv2a_vk_queue_unlock();
}

// Needs the allocator and the command buffers up. The image is cleared once so that every later
// blit reads defined contents; false means that the image could not be allocated.
bool make_picture(Picture* p, int32_t w, int32_t h) {
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_B8G8R8A8_UNORM;
  ii.extent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  if (nv2a_vk_mem_create_image(g.r->allocator, &ii, &ci, &p->image, &p->alloc, nullptr) != VK_SUCCESS) return false;
  p->w = w;
  p->h = h;
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(g.pg);
  pgraph_vk_transition_image_layout(g.pg, cmd, p->image, ii.format, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue grey = {{0.25f, 0.5f, 0.75f, 1.0f}};
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, p->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &range);
  // bare_present names this layout in its blit and puts no barrier on the source, so the picture
  // has to be in it already.
  pgraph_vk_transition_image_layout(g.pg, cmd, p->image, ii.format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  pgraph_vk_end_single_time_commands(g.pg, cmd);
  return true;
}

// The presenter's window at w x h, its swapchain made again for it.
bool resize_window(int32_t w, int32_t h) {
  // This only asks the window system for the size; the change arrives later as an event, hence the
  // pumping and checking below.
  SDL_SetWindowSize(nv2a_present::window(), w, h);
  // 500 rounds with a 2 ms sleep give the change at least a second before the caller is told that
  // it failed.
  for (int i = 0; i < 500; i++) {
    nv2a_window_pump();
    nv2a_host_vk_present(g.d);
    int ew = 0, eh = 0;
    if (nv2a_window_extent(&ew, &eh) == 0 && ew == w && eh == h) return true;
    SDL_Delay(2);
  }
  return false;
}

// A swapchain as the presenter makes one (format, present mode by vsync 0,
// image count) for the bare floor's window.
bool bare_start(int32_t w, int32_t h) {
  Bare& b = g.bare;
  b.window = SDL_CreateWindow("vxm bare present", 0, 0, w, h, SDL_WINDOW_VULKAN);
  if (!b.window || !SDL_Vulkan_CreateSurface(b.window, g.r->instance, &b.surface)) return false;
  VkBool32 ok = VK_FALSE;
  // ok starts as VK_FALSE, so a failed query is treated like a surface that the queue family
  // cannot present to.
  vkGetPhysicalDeviceSurfaceSupportKHR(g.r->physical_device, g.r->queue_family, b.surface, &ok);
  VkSurfaceCapabilitiesKHR caps;
  if (!ok || vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g.r->physical_device, b.surface, &caps) != VK_SUCCESS)
    return false;
  // n goes in as the room in the array and comes back as the number of modes written, which the
  // resize then trims to. Untrimmed, the leftover zeros would read as
  // VK_PRESENT_MODE_IMMEDIATE_KHR.
  uint32_t n = 16;
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(g.r->physical_device, b.surface, &n, modes.data());
  modes.resize(n);
  bool held = false;
  const VkPresentModeKHR mode = nv2a_present::choose_present_mode(0, modes, false, &held);
  // With a minimum of 3 this asks for 4 images under mailbox and 3 otherwise; a minimum of 1
  // without mailbox is raised to 2.
  uint32_t count = std::max(caps.minImageCount + (mode == VK_PRESENT_MODE_MAILBOX_KHR ? 1 : 0), 2u);
  // A maximum of 0 means no limit, and taking the minimum with it would ask for no images.
  if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
  VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = b.surface;
  ci.minImageCount = count;
  ci.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  // A width of all ones means that the surface takes its size from the swapchain; otherwise the
  // extent has to be the surface's own.
  ci.imageExtent = caps.currentExtent.width == 0xFFFFFFFFu
                       ? VkExtent2D{static_cast<uint32_t>(w), static_cast<uint32_t>(h)}
                       : caps.currentExtent;
  ci.imageArrayLayers = 1;
  ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = mode;
  ci.clipped = VK_TRUE;
  if (vkCreateSwapchainKHR(g.r->device, &ci, nullptr, &b.swapchain) != VK_SUCCESS) return false;
  // The driver may make more images than were asked for, so the images and their semaphores are
  // sized by this count and not by the requested one.
  uint32_t images = 0;
  vkGetSwapchainImagesKHR(g.r->device, b.swapchain, &images, nullptr);
  b.images.resize(images);
  vkGetSwapchainImagesKHR(g.r->device, b.swapchain, &images, b.images.data());
  const VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  b.done.resize(images);
  for (VkSemaphore& s : b.done) vkCreateSemaphore(g.r->device, &si, nullptr, &s);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets bare_present reset one slot's command buffer while the other slot's may still be running.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = g.r->queue_family;
  vkCreateCommandPool(g.r->device, &pi, nullptr, &b.pool);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = b.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 2;
  vkAllocateCommandBuffers(g.r->device, &ai, b.cmd);
  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  // The first present in each slot waits on its fence before anything was submitted with it;
  // unsignalled, that wait would never end.
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (int i = 0; i < 2; i++) {
    vkCreateFence(g.r->device, &fi, nullptr, &b.fence[i]);
    vkCreateSemaphore(g.r->device, &si, nullptr, &b.acquired[i]);
  }
  return true;
}

// The device must be idle by now. Null handles are passed over, and the swapchain goes before its
// surface, the surface before its window. Destroying the pool frees both command buffers.
void bare_stop() {
  Bare& b = g.bare;
  for (int i = 0; i < 2; i++) {
    if (b.fence[i]) vkDestroyFence(g.r->device, b.fence[i], nullptr);
    if (b.acquired[i]) vkDestroySemaphore(g.r->device, b.acquired[i], nullptr);
  }
  for (VkSemaphore s : b.done) vkDestroySemaphore(g.r->device, s, nullptr);
  if (b.pool) vkDestroyCommandPool(g.r->device, b.pool, nullptr);
  if (b.swapchain) vkDestroySwapchainKHR(g.r->device, b.swapchain, nullptr);
  if (b.surface) vkDestroySurfaceKHR(g.r->instance, b.surface, nullptr);
  if (b.window) SDL_DestroyWindow(b.window);
  b = Bare{};
}

// Both sides of the barrier are the transfer stage, which suits an image that is only blitted into
// here; other uses would need other stages.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                   VkAccessFlags dst) {
  VkImageMemoryBarrier ib = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  ib.oldLayout = from;
  ib.newLayout = to;
  ib.srcAccessMask = src;
  ib.dstAccessMask = dst;
  ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = image;
  ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &ib);
}

void bare_present(const Picture& p, int32_t w, int32_t h) {
  Bare& b = g.bare;
  // Slots run 0, 1, 0, 1, so at most two frames are in flight.
  const uint32_t slot = b.frame++ & 1;
  // Once this returns, the slot's last commands are done, so its command buffer and its acquire
  // semaphore can be used again.
  vkWaitForFences(g.r->device, 1, &b.fence[slot], VK_TRUE, UINT64_MAX);
  uint32_t index = 0;
  vkAcquireNextImageKHR(g.r->device, b.swapchain, UINT64_MAX, b.acquired[slot], VK_NULL_HANDLE, &index);
  vkResetFences(g.r->device, 1, &b.fence[slot]);
  VkCommandBuffer cmd = b.cmd[slot];
  vkResetCommandBuffer(cmd, 0);
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  const VkImage target = b.images[index];
  // Starting from undefined drops the old contents, which is fine because the blit covers the
  // whole image.
  image_barrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT);
  VkImageBlit blit = {};
  blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // The first corner of both boxes stays at zero from the initialiser, so the whole picture is
  // stretched over the whole target: 640 x 480 into 1280 x 960 doubles each axis.
  blit.srcOffsets[1] = {p.w, p.h, 1};
  blit.dstOffsets[1] = {w, h, 1};
  vkCmdBlitImage(cmd, p.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                 &blit, VK_FILTER_LINEAR);
  // The destination access is 0 because the semaphore that the present waits on makes the writes
  // visible to it.
  image_barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_ACCESS_TRANSFER_WRITE_BIT, 0);
  vkEndCommandBuffer(cmd);
  // Matches the source stage of the first barrier, so the layout change also waits until the image
  // has been acquired.
  const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &b.acquired[slot];
  submit.pWaitDstStageMask = &stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &b.done[index];
  VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &b.done[index];
  present.swapchainCount = 1;
  present.pSwapchains = &b.swapchain;
  present.pImageIndices = &index;
  // One lock spans the submit and the present, as the queue may be used by only one thread at a
  // time; wait_idle takes the same lock.
  nv2a_vk_queue_lock();
  vkQueueSubmit(g.r->queue, 1, &submit, b.fence[slot]);
  vkQueuePresentKHR(g.r->queue, &present);
  nv2a_vk_queue_unlock();
}

bool start() {
  g.x = std::make_unique<testkit::XvfbServer>("2600x2000x24");
  if (!g.x->ok()) return false;
  // Both variables must be set before the window is created, since SDL reads them when its video
  // side starts.
  setenv("DISPLAY", g.x->display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (nv2a_window_create("vxm present bench", 1280, 960, 0, 0, 4.0 / 3.0) != 0) return false;
  g.d = nv2a_vk_state();
  g.d->vram.size = 128ull << 20;
  g.pg = &g.d->pgraph;
  g.r = new NV2AVkRendererState{};
  g.pg->renderer_state = g.r;
  g_config.validation = 0;
  g_config.surface_scale = 1;
  NV2AError* err = nullptr;
  // This step reports failure through err alone, so err is tested before the steps that return a
  // bool; the first failure stops the chain.
  pgraph_vk_init_instance(g.pg, &err);
  if (err || !pgraph_vk_init_command_buffers(g.pg, &err) || !pgraph_vk_init_finish_sync(g.pg, &err)) {
    fprintf(stderr, "bench_present_window: %s\n", err ? err->msg : "no renderer");
    return false;
  }
  pgraph_vk_init_glsl_compiler();
  g.r->glsl_compiler = true;
  if (!make_picture(&g.small, 640, 480) || !make_picture(&g.large, 2560, 1920)) return false;
  nv2a_host_vk_present(g.d);  // the presenter learns the NV2A side
  return bare_start(1280, 960);
}

// NV2A-side presents of the current picture until one was not dropped.
void present_once() {
  // The counter moves only for a present that was not dropped, so the time of dropped tries counts
  // towards the iteration.
  const uint64_t before = nv2a_host_presents;
  do nv2a_host_vk_present(g.d);
  while (nv2a_host_presents == before);
}

void BM_BareAcquireBlitPresent(benchmark::State& state) {
  // Three untimed presents use both slots, slot by slot, so the timed loop starts with fences from
  // real submits.
  for (int i = 0; i < 3; i++) bare_present(g.small, 1280, 960);
  for (auto _ : state) bare_present(g.small, 1280, 960);
  wait_idle();
}

void BM_Present640In1280(benchmark::State& state) {
  // Needed on every run, because downscale leaves the window at 640 x 480. After SkipWithError the
  // timed loop runs no iterations.
  if (!resize_window(1280, 960)) state.SkipWithError("window not 1280 x 960");
  nv2a_present::set_max_halvings(4);
  // The presenter gets the raw image handle, so the picture must outlive its use; main clears it
  // before destroying the image.
  nv2a_present_set_external(reinterpret_cast<uint64_t>(g.small.image), g.small.w, g.small.h);
  for (int i = 0; i < 3; i++) present_once();
  for (auto _ : state) present_once();
  wait_idle();
}

// The large picture into a 640 x 480 window: halvings 0 and the compiler on
// draw the area pass; off, the linear blit.
void downscale(benchmark::State& state, bool area, int halvings) {
  if (!resize_window(640, 480)) state.SkipWithError("window not 640 x 480");
  g.r->glsl_compiler = area;
  // With 0, each output pixel stands for 4 x 4 = 16 source pixels. With 4, two halvings already
  // reach the window: 2560 to 1280 to 640.
  nv2a_present::set_max_halvings(halvings);
  nv2a_present_set_external(reinterpret_cast<uint64_t>(g.large.image), g.large.w, g.large.h);
  for (int i = 0; i < 3; i++) present_once();  // step images and pipeline made
  for (auto _ : state) present_once();
  wait_idle();
  // Both settings are shared with the other benchmarks, so they go back to the values that those
  // expect.
  g.r->glsl_compiler = true;
  nv2a_present::set_max_halvings(4);
}

void BM_LinearBlit(benchmark::State& state) { downscale(state, false, 0); }
void BM_AreaDownscale(benchmark::State& state) { downscale(state, true, 0); }
void BM_DownscaleOwnPath(benchmark::State& state) { downscale(state, true, 4); }

// Wall time is what counts, since much of a present is spent waiting for work on other threads. It
// also adds the /real_time suffix that main uses to look up the results.
BENCHMARK(BM_BareAcquireBlitPresent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Present640In1280)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LinearBlit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AreaDownscale)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DownscaleOwnPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    fprintf(stderr, "bench_present_window: no window or device\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The last argument is the target ratio: 200 us for the bare floor would allow 300 us here.
  reporter.print_ratio("present 640x480 into 1280x960 / bare acquire, blit and present",
                       "BM_Present640In1280/real_time", "BM_BareAcquireBlitPresent/real_time", 1.5);
  reporter.print_ratio("area downscale 2560x1920 to 640x480 / linear blit", "BM_AreaDownscale/real_time",
                       "BM_LinearBlit/real_time", 3.0);
  reporter.print_ratio("the presenter's own path for those sizes / linear blit", "BM_DownscaleOwnPath/real_time",
                       "BM_LinearBlit/real_time", 3.0);
  // The presenter has to let go of the picture and the device has to be idle before anything below
  // is destroyed.
  nv2a_present_set_external(0, 0, 0);
  wait_idle();
  bare_stop();
  nv2a_vk_mem_destroy_image(g.r->allocator, g.small.image, g.small.alloc);
  nv2a_vk_mem_destroy_image(g.r->allocator, g.large.image, g.large.alloc);
  // From here the pieces come down roughly in reverse of start, with the instance last because
  // everything else was made from it.
  nv2a_host_vk_finalize();
  pgraph_vk_finalize_glsl_compiler();
  pgraph_vk_finalize_finish_sync(g.pg);
  pgraph_vk_finalize_command_buffers(g.pg);
  pgraph_vk_finalize_instance(g.pg);
  return 0;
}
