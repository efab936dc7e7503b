// One frame of the textured triangle at 640 x 480 on lavapipe (no
// validation): the clear and the draw go through the FIFO thread's pusher and
// PGRAPH into the Vulkan renderer, then the frame's finish and the display
// render. The floor is a minimal hand-written Vulkan frame on the same device
// and queue: one render pass that clears and draws the same triangle with the
// same texture, submitted and waited for. The CPU executor's time for the
// same methods is printed beside it (informative).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "nv2a/device/nv2a_pb.h"
#include "nv2a/vulkan/display.h"
#include "nv2a/vulkan/renderer.h"
#include "nv2a/vulkan/surfaces.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"
#include "tests/kit/pushbuf.h"

namespace {

// These sizes are repeated as plain numbers elsewhere: the floor's vertex shader divides by 320
// and 240 (half of W and H) and by 8.0 (TEX), and TRIANGLE's coordinates run to 8. Change them
// together.
constexpr uint32_t W = 640, H = 480, TEX = 8;
constexpr uint32_t RAMHT_BASE = 0x10000;
constexpr uint32_t DMA_PUSH_OBJ = 0x1000, DMA_ALL_OBJ = 0x1010, KELVIN_OBJ = 0x2000;
// The handles are free choices, but the same value must stand in the RAMHT entry and in the push
// buffer word that names the object.
constexpr uint32_t KELVIN_HANDLE = 0xCAFE0097, ALL_HANDLE = 0xD0A00002;
// The areas must not overlap: the colour surface takes 640 * 480 * 4 = 0x12C000 bytes, so it ends
// at 0x0432C000, below the texels at 0x04400000.
constexpr uint32_t PUSH_PHYS = 0x04000000, PUSH_LIMIT = 0x000FFFFF;
// Physical 64-128 MiB: the executor addresses the same bytes.
constexpr uint32_t COLOR_PHYS = 0x04200000, TEXELS_PHYS = 0x04400000, VERTS_PHYS = 0x04500000;
constexpr uint32_t DMA_PUSH = 0x3220, DMA_GET = 0x3244;

// Five packed floats, 20 bytes, with u at byte 12. The NV2A array formats (stride 20, offset 12)
// and the floor's attribute descriptions both depend on this layout.
struct Vertex {
  float x, y, z, u, v;
};
// Screen-space positions; coordinates in texels of the repeating texture.
constexpr Vertex TRIANGLE[3] = {{40.5f, 30.25f, 0, 0, 0}, {600.5f, 60.25f, 0, 8, 0}, {120.5f, 450.25f, 0, 0, 8}};

uint8_t* g_push = nullptr;
NV2ADeviceState* d = nullptr;
NV2APgraphState* pg = nullptr;
NV2AVkRendererState* r = nullptr;
// Byte offsets into the push buffer: the set-up words fill 0 to g_setup_end and run once, the
// frame's words follow up to g_frame_end and are replayed for each timed frame.
uint32_t g_setup_end = 0, g_frame_end = 0;
std::vector<std::pair<uint32_t, uint32_t>> g_frame_methods;  // for the executor

// Reaches a physical address through the guest's window at 0x80000000, so 0x04200000 is read at
// guest address 0x84200000.
uint8_t* phys(uint32_t p) { return guest_ptr(0x80000000u + p); }

// Runs the push buffer from `from` to `to` and waits as the game's Direct3D
// layer waits for the GPU (nv2a_vk_wait_dma_get). Polling the USER get
// register instead takes the PFIFO lock every few microseconds, which the
// FIFO thread needs between methods: measured, it tripled the time the FIFO
// and PGRAPH take for this frame's methods.
void run_span(uint32_t from, uint32_t to) {
  // The pusher is stopped while GET and PUT change, so that it can't start from a new GET towards
  // an old PUT.
  nv2a_reg_write32(DMA_PUSH, 0);
  nv2a_reg_write32(DMA_GET, from);
  nv2a_reg_write32(testkit::pb_user_put(0), to);
  // Switching the pusher on again is what starts the span, so both offsets must be in place by
  // now.
  nv2a_reg_write32(DMA_PUSH, 1);
  // This waits for the pusher's position, not for the host GPU. Callers that need the rendered
  // result still have to finish the renderer's command buffer.
  nv2a_vk_wait_dma_get(to, 0);
}

uint32_t bits(float f) {
  // Copies the bit pattern rather than converting the value: 1.0f gives 0x3F800000.
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// The frame's methods: the clear and one triangle.
testkit::PushBuffer frame_methods() {
  testkit::PushBuffer pb;
  pb.method(0, 0x1D98, {0x0FFF0000, 0x0FFF0000});
  // Consecutive words go to consecutive methods, here 0x1D8C, 0x1D90 and 0x1D94. The second word
  // is the clear colour that drawn_pixels() compares with, so the two must stay equal.
  pb.method(0, 0x1D8C, {0, 0xFF203040, 0xF0});
  // Begin with primitive 5, one range, end with 0. The range's top byte holds the vertex count
  // less one, so 2 draws three vertices, starting at vertex 0.
  pb.method(0, 0x17FC, {5}).method(0, 0x1810, {2u << 24}).method(0, 0x17FC, {0});
  return pb;
}

bool start() {
  // The memory layout is set up from an executable image, so a small synthetic one from the test
  // kit is passed in.
  const std::vector<uint8_t> xbe = testkit::xbe_write(testkit::layout_spec());
  NV2AStartParams params = {};
  params.refresh_rate = 10;  // the vertical blank's own display renders stay rare
  // The two calls report success differently: the memory set-up returns 1, the renderer start
  // returns 0. Memory must come first, as everything later is reached through guest addresses.
  if (xbox_MemoryLayoutInit(xbe.data(), xbe.size()) != 1 || xbox_Nv2aVkStart(&params) != 0) return false;
  d = nv2a_vk_state();
  pg = &d->pgraph;
  // The renderer comes up on the FIFO thread.
  auto up = [] {
    // The lock is needed because another thread fills in these fields. Both the device and the
    // display must exist, since the floor uses the first and end_frame() the second.
    std::lock_guard<std::mutex> hold(pg->lock);
    const NV2AVkRendererState* s = pg->renderer && pg->renderer->type == PGRAPH_RENDERER_VULKAN
                                       ? pgraph_vk_state(pg)
                                       : nullptr;
    return s && s->device && s->display;
  };
  // Polls about once a millisecond, for roughly a minute at the least before giving up. Running
  // out of tries is not reported here but caught by the check below.
  for (int i = 0; i < 60000 && !up(); i++) usleep(1000);
  r = pgraph_vk_state(pg);
  if (!r || !r->device || !r->display) {
    fprintf(stderr, "bench_nv2a_frame: no Vulkan renderer\n");
    return false;
  }
  uint8_t* pramin = guest_ptr(XBOX_NV2A_BASE) + 0x700000;
  g_push = phys(PUSH_PHYS);
  // The push object starts at PUSH_PHYS, so push buffer offsets count from 0 there. The other
  // object starts at 0 and spans 128 MiB, which lets the methods below pass physical addresses
  // unchanged.
  testkit::pb_dma_object(pramin, DMA_PUSH_OBJ, 0x3D, 0, PUSH_PHYS, PUSH_LIMIT);
  testkit::pb_dma_object(pramin, DMA_ALL_OBJ, 0x3D, 0, 0, 0x7FFFFFF);
  testkit::pb_graphics_object(pramin, KELVIN_OBJ, 0x97);
  // The hash table ties each handle to its object in instance memory. Without these entries the
  // handles sent in the set-up words would lead nowhere.
  testkit::pb_ramht_entry(pramin, RAMHT_BASE, 0, 0, KELVIN_HANDLE, testkit::pb_context(KELVIN_OBJ, 1, 0));
  testkit::pb_ramht_entry(pramin, RAMHT_BASE, 0, 0, ALL_HANDLE, testkit::pb_context(DMA_ALL_OBJ, 1, 0));
  // The channel registers refer to the push object and the hash table, so they are written after
  // both.
  for (auto [reg, value] : testkit::pb_channel_setup(0, DMA_PUSH_OBJ, testkit::pb_ramht_register(RAMHT_BASE, 0), 0))
    nv2a_reg_write32(reg, value);

  for (uint32_t y = 0; y < TEX; y++)
    for (uint32_t x = 0; x < TEX; x++) {
      // Each channel fits its byte: 7 * 36 = 252 and 14 * 18 = 252. Red is a multiple of 36 and
      // the clear colour's red is 32, so with nearest sampling no texel can be mistaken for the
      // clear.
      const uint32_t t = 0xFF000000u | (x * 36) << 16 | (y * 36) << 8 | (x + y) * 18;
      memcpy(phys(TEXELS_PHYS + 4 * (y * TEX + x)), &t, 4);
    }
  memcpy(phys(VERTS_PHYS), TRIANGLE, sizeof TRIANGLE);

  testkit::PushBuffer pb;
  // Method 0 binds the object with this handle to subchannel 0, and the later methods on that
  // subchannel go to it, so it has to be the first word sent.
  pb.method(0, 0, {KELVIN_HANDLE});
  for (uint32_t m : {0x184u, 0x188u, 0x194u, 0x198u, 0x19Cu, 0x1A0u}) pb.method(0, m, {ALL_HANDLE});
  // Six words for methods 0x200 to 0x214: the width and height in upper halves, the format, a
  // pitch of 2560 bytes in both halves, and the two surface addresses.
  pb.method(0, 0x200, {W << 16, H << 16, 8u | 2u << 4 | 1u << 8, 4 * W | 4 * W << 16, COLOR_PHYS, COLOR_PHYS});
  // Stage 0: linear A8R8G8B8 8 x 8, wrapping, nearest.
  pb.method(0, 0x1B00, {TEXELS_PHYS, 1u | 1u << 3 | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00010101,
                        1u << 30, 4 * TEX << 16, 0x01010000, 0, TEX << 16 | TEX});
  // Address slots are four bytes apart, so 0x1744 is array 9, (0x1744 - 0x1720) / 4. Its format
  // word is likewise nine slots after 0x1760, at 0x1784.
  pb.method(0, 0x1720, {VERTS_PHYS}).method(0, 0x1744, {VERTS_PHYS + 12});
  // A format word holds the type in the low bits, the component count from bit 4 and the stride
  // from bit 8: three floats for the position and two for the coordinates, both 20 bytes apart.
  pb.method(0, 0x1760, {2u | 3u << 4 | 20u << 8}).method(0, 0x1784, {2u | 2u << 4 | 20u << 8});
  pb.method(0, 0x1E70, {1});
  g_setup_end = pb.bytes();
  const testkit::PushBuffer frame = frame_methods();
  // The two streams are copied back to back, so a frame's span starts exactly where the set-up
  // ended.
  memcpy(g_push, pb.words().data(), pb.bytes());
  memcpy(g_push + g_setup_end, frame.words().data(), frame.bytes());
  g_frame_end = g_setup_end + frame.bytes();
  {
    // Pass-through transform; the final combiner outputs texture 0.
    std::lock_guard<std::mutex> hold(pg->lock);
    // These constants and registers are written straight into PGRAPH's state, not sent as methods,
    // hence the lock against the FIFO thread.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) pg->vertex_constants[i][j] = bits(i == j ? 1.0f : 0.0f);
    pgraph_reg_set(pg, 0xFB4, 0);
    pgraph_reg_set(pg, 0x1944, 0x00000008);
    pgraph_reg_set(pg, 0x1948, 0x00001800);
    pgraph_reg_set(pg, 0x1A44, 0x0FFF0000);
    pgraph_reg_set(pg, 0x1A64, 0x0FFF0000);
    pgraph_reg_set(pg, 0x194C, 0xFu << 26);
  }
  // The lock above must be released by now: the FIFO thread needs it to run the methods, and this
  // call blocks until they have been fetched.
  run_span(0, g_setup_end);
  // The display render takes its size, pitch and start address from here, so that end_frame()
  // shows the surface the triangle was drawn to.
  d->vga.width = W;
  d->vga.height = H;
  d->vga.pitch = 4 * W;
  d->pcrtc.start = COLOR_PHYS;

  // The same words for the executor, setup first.
  auto decode = [](const std::vector<uint32_t>& words, std::vector<std::pair<uint32_t, uint32_t>>* out) {
    for (size_t i = 0; i < words.size();) {
      // A header keeps the method in bits 2 to 12 and the word count from bit 18. A header for
      // 0x1D98 with count 2 yields pairs for 0x1D98 and 0x1D9C, then the index moves on by 3.
      const uint32_t header = words[i], method = header & 0x1FFC, count = header >> 18 & 0x7FF;
      // The second condition stops at the end of the stream if a header counts more words than are
      // left.
      for (uint32_t k = 0; k < count && i + 1 + k < words.size(); k++) out->push_back({method + 4 * k, words[i + 1 + k]});
      i += 1 + count;
    }
  };
  std::vector<std::pair<uint32_t, uint32_t>> setup;
  decode(pb.words(), &setup);
  // The methods below 0x200 in this set-up are the object bind and the DMA handles. They are left
  // out, since the executor is given physical addresses directly.
  for (auto [m, p] : setup)
    if (m >= 0x200) nv2a_pb_exec_method(0, m, p);
  decode(frame.words(), &g_frame_methods);
  return true;
}

// Finish and display render, as the flip and the vertical blank ask for them.
void end_frame() {
  // Held across both calls, so the FIFO thread can't add work between the finish and the display
  // render.
  std::lock_guard<std::mutex> hold(pg->lock);
  // The finish comes first so that the frame's recorded commands are submitted before the display
  // render uses the surface.
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLIP_STALL);
  pgraph_vk_render_display(pg);
}

// Pixels of the frame's surface that the triangle covered (not the clear
// colour): a frame that draws nothing would time nothing.
uint32_t drawn_pixels() {
  // Runs one untimed frame, which also means that first-use work is done before the benchmarks
  // start.
  run_span(g_setup_end, g_frame_end);
  std::lock_guard<std::mutex> hold(pg->lock);
  // The draw has to be finished before the surface is downloaded, and the download has to come
  // before the loop, which reads guest memory and not the Vulkan image.
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  if (NV2AVkSurface* s = pgraph_vk_surface_get(d, COLOR_PHYS)) pgraph_vk_download_surface(d, s, true);
  uint32_t n = 0;
  for (uint32_t i = 0; i < W * H; i++) {
    uint32_t v;
    memcpy(&v, phys(COLOR_PHYS + 4 * i), 4);
    // Compares the whole word, alpha included, with the colour sent by frame_methods().
    n += v != 0xFF203040u;
  }
  return n;
}

// The set-up is not repeated: surface, texture and array state stay in PGRAPH from start(), and
// only the clear and the draw are sent again.
void BM_Nv2aFrame(benchmark::State& state) {
  for (auto _ : state) {
    run_span(g_setup_end, g_frame_end);
    end_frame();
  }
}

// Runs on the calling thread from pairs decoded once in start(), so header decoding is not part of
// this time.
void BM_ExecutorFrame(benchmark::State& state) {
  for (auto _ : state)
    for (auto [m, p] : g_frame_methods) nv2a_pb_exec_method(0, m, p);
}

// ---- The minimal hand-written frame -------------------------------------------------

const char* const FLOOR_VERTEX = R"(#version 450
layout(location = 0) in vec3 pos;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 tc;
void main() {
  tc = uv / 8.0;
  gl_Position = vec4(pos.x / 320.0 - 1.0, pos.y / 240.0 - 1.0, 0.0, 1.0);
}
)";
const char* const FLOOR_FRAGMENT = R"(#version 450
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 tc;
layout(location = 0) out vec4 color;
void main() { color = texture(tex, tc); }
)";

// The floor's own objects, made by floor_start() on the renderer's device and destroyed by
// floor_stop(). One command buffer and one fence are enough, because each submission is waited for
// before the next is recorded.
struct Floor {
  VkImage target = VK_NULL_HANDLE, texture = VK_NULL_HANDLE;
  NV2AVkAllocation target_alloc = nullptr, texture_alloc = nullptr, vb_alloc = nullptr;
  VkImageView target_view = VK_NULL_HANDLE, texture_view = VK_NULL_HANDLE;
  VkBuffer vb = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkCommandPool cmd_pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
};
Floor f;

VkImageView view_of(VkImage image, VkFormat format) {
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  // One mip level and one layer, the same as image_of() creates.
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView v = VK_NULL_HANDLE;
  vkCreateImageView(r->device, &vi, nullptr, &v);
  return v;
}

// Returns an image in the undefined layout, with its memory in *alloc. The caller owns both and
// must move the image to a usable layout by a barrier or a render pass.
VkImage image_of(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage, NV2AVkAllocation* alloc) {
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {w, h, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  const NV2AVkAllocationCreateInfo ai = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  VkImage image = VK_NULL_HANDLE;
  nv2a_vk_mem_create_image(r->allocator, &ii, &ai, &image, alloc, nullptr);
  return image;
}

VkShaderModule module_of(int stage, const char* glsl) {
  NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(stage, glsl);
  // A compile failure comes back as a null module, which floor_start() checks before it builds the
  // pipeline.
  if (!spv) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = spv->len;
  ci.pCode = reinterpret_cast<const uint32_t*>(spv->data);
  VkShaderModule m = VK_NULL_HANDLE;
  vkCreateShaderModule(r->device, &ci, nullptr, &m);
  // The SPIR-V may be freed here because vkCreateShaderModule has already consumed it.
  nv2a_spirv_free(spv);
  return m;
}

void submit_and_wait(VkCommandBuffer cmd) {
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  // Vulkan wants access to a queue serialised, and the renderer's threads use this one too. The
  // lock covers just the submission, so they aren't held up during the wait.
  nv2a_vk_queue_lock();
  vkQueueSubmit(r->queue, 1, &si, f.fence);
  nv2a_vk_queue_unlock();
  vkWaitForFences(r->device, 1, &f.fence, VK_TRUE, UINT64_MAX);
  // A fence must be unsignalled when it is submitted, so it is reset here for the next call.
  vkResetFences(r->device, 1, &f.fence);
}

void begin(VkCommandBuffer cmd) {
  // Allowed only because the pool has the reset flag and submit_and_wait() has seen the previous
  // submission complete.
  vkResetCommandBuffer(cmd, 0);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
}

// Waits on all stages and all writes, which is more than needed but covers both texture
// transitions. It is used during set-up only, so it costs the timed frame nothing.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &b);
}

// Needs a successful start(): it uses the renderer's device, queue family and allocator, and
// copies the texels that start() wrote to guest memory.
bool floor_start() {
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = r->queue_family;
  vkCreateCommandPool(r->device, &pi, nullptr, &f.cmd_pool);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = f.cmd_pool;
  ai.commandBufferCount = 1;
  vkAllocateCommandBuffers(r->device, &ai, &f.cmd);
  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  vkCreateFence(r->device, &fi, nullptr, &f.fence);

  f.target = image_of(W, H, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &f.target_alloc);
  f.target_view = view_of(f.target, VK_FORMAT_B8G8R8A8_UNORM);
  // A little-endian A8R8G8B8 word lies in memory as B, G, R, A, so this format takes the guest's
  // texels without any swizzle.
  f.texture = image_of(TEX, TEX, VK_FORMAT_B8G8R8A8_UNORM,
                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &f.texture_alloc);
  f.texture_view = view_of(f.texture, VK_FORMAT_B8G8R8A8_UNORM);
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // One buffer serves two uses: the 60 bytes of vertices at 0 and the 256 bytes of texels at 1024,
  // where region.bufferOffset must point.
  bi.size = 4096;
  bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  const NV2AVkAllocationCreateInfo hi = {NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE | NV2A_VK_ALLOC_MAPPED,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  NV2AVkAllocationInfo info = {};
  if (nv2a_vk_mem_create_buffer(r->allocator, &bi, &hi, &f.vb, &f.vb_alloc, &info) != VK_SUCCESS ||
      !info.mapped_data)
    return false;
  memcpy(info.mapped_data, TRIANGLE, sizeof TRIANGLE);
  memcpy(static_cast<uint8_t*>(info.mapped_data) + 1024, phys(TEXELS_PHYS), TEX * TEX * 4);
  // Makes the writes visible to the device even where the mapped memory is not coherent.
  nv2a_vk_mem_flush(r->allocator, f.vb_alloc, 0, VK_WHOLE_SIZE);
  begin(f.cmd);
  image_barrier(f.cmd, f.texture, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region = {};
  // The row length stays 0, which means tightly packed rows, as the texels are.
  region.bufferOffset = 1024;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {TEX, TEX, 1};
  vkCmdCopyBufferToImage(f.cmd, f.vb, f.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  image_barrier(f.cmd, f.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vkEndCommandBuffer(f.cmd);
  submit_and_wait(f.cmd);

  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // The address modes stay at zero, which is VK_SAMPLER_ADDRESS_MODE_REPEAT, so filtering and
  // wrapping match the NV2A texture stage.
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  vkCreateSampler(r->device, &si, nullptr, &f.sampler);
  VkAttachmentDescription att = {};
  att.format = VK_FORMAT_B8G8R8A8_UNORM;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old contents may be dropped because the pass clears them, so no barrier is needed before
  // each frame.
  att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub = {};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 1;
  rp.pAttachments = &att;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  vkCreateRenderPass(r->device, &rp, nullptr, &f.pass);
  VkFramebufferCreateInfo fbi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fbi.renderPass = f.pass;
  fbi.attachmentCount = 1;
  fbi.pAttachments = &f.target_view;
  fbi.width = W;
  fbi.height = H;
  fbi.layers = 1;
  vkCreateFramebuffer(r->device, &fbi, nullptr, &f.fb);

  VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                    nullptr};
  VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 1;
  li.pBindings = &b;
  vkCreateDescriptorSetLayout(r->device, &li, nullptr, &f.set_layout);
  VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  VkDescriptorPoolCreateInfo dp = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.maxSets = 1;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &ps;
  vkCreateDescriptorPool(r->device, &dp, nullptr, &f.pool);
  VkDescriptorSetAllocateInfo sa = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  sa.descriptorPool = f.pool;
  sa.descriptorSetCount = 1;
  sa.pSetLayouts = &f.set_layout;
  vkAllocateDescriptorSets(r->device, &sa, &f.set);
  // The layout must be the one the upload's last barrier left the texture in.
  VkDescriptorImageInfo image = {f.sampler, f.texture_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = f.set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &image;
  vkUpdateDescriptorSets(r->device, 1, &w, 0, nullptr);
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &f.set_layout;
  vkCreatePipelineLayout(r->device, &pli, nullptr, &f.layout);

  const VkShaderModule vs = module_of(NV2A_GLSL_STAGE_VERTEX, FLOOR_VERTEX);
  const VkShaderModule fs = module_of(NV2A_GLSL_STAGE_FRAGMENT, FLOOR_FRAGMENT);
  if (!vs || !fs) return false;
  VkPipelineShaderStageCreateInfo stages[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs, "main",
       nullptr},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main",
       nullptr}};
  VkVertexInputBindingDescription vb = {0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription va[2] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                             {1, 0, VK_FORMAT_R32G32_SFLOAT, 12}};
  VkPipelineVertexInputStateCreateInfo input = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &vb;
  input.vertexAttributeDescriptionCount = 2;
  input.pVertexAttributeDescriptions = va;
  VkPipelineInputAssemblyStateCreateInfo assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Vulkan's y axis points down, so the vertex shader's y / 240 - 1 puts row 0 at the top with no
  // flip.
  VkViewport viewport = {0, 0, W, H, 0, 1};
  VkRect2D scissor = {{0, 0}, {W, H}};
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = vp.scissorCount = 1;
  vp.pViewports = &viewport;
  vp.pScissors = &scissor;
  // The zeroed fields mean filled polygons and no culling, so the triangle's winding doesn't
  // matter.
  VkPipelineRasterizationStateCreateInfo raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState cba = {};
  // All four channels are written; a zero mask would leave just the clear colour.
  cba.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &cba;
  VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.stageCount = 2;
  gi.pStages = stages;
  gi.pVertexInputState = &input;
  gi.pInputAssemblyState = &assembly;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &raster;
  gi.pMultisampleState = &ms;
  gi.pColorBlendState = &blend;
  gi.layout = f.layout;
  gi.renderPass = f.pass;
  vkCreateGraphicsPipelines(r->device, VK_NULL_HANDLE, 1, &gi, nullptr, &f.pipeline);
  // The modules are needed only while the pipeline is created, not while it is used.
  vkDestroyShaderModule(r->device, vs, nullptr);
  vkDestroyShaderModule(r->device, fs, nullptr);
  return f.pipeline != VK_NULL_HANDLE;
}

void floor_stop() {
  // Nothing may be destroyed while the device still uses it. The descriptor set and the command
  // buffer have no call of their own below, as they go with their pools.
  vkDeviceWaitIdle(r->device);
  vkDestroyPipeline(r->device, f.pipeline, nullptr);
  vkDestroyPipelineLayout(r->device, f.layout, nullptr);
  vkDestroyDescriptorPool(r->device, f.pool, nullptr);
  vkDestroyDescriptorSetLayout(r->device, f.set_layout, nullptr);
  vkDestroyFramebuffer(r->device, f.fb, nullptr);
  vkDestroyRenderPass(r->device, f.pass, nullptr);
  vkDestroySampler(r->device, f.sampler, nullptr);
  vkDestroyImageView(r->device, f.texture_view, nullptr);
  vkDestroyImageView(r->device, f.target_view, nullptr);
  nv2a_vk_mem_destroy_image(r->allocator, f.texture, f.texture_alloc);
  nv2a_vk_mem_destroy_image(r->allocator, f.target, f.target_alloc);
  nv2a_vk_mem_destroy_buffer(r->allocator, f.vb, f.vb_alloc);
  vkDestroyFence(r->device, f.fence, nullptr);
  vkDestroyCommandPool(r->device, f.cmd_pool, nullptr);
}

// Recording, submission and the wait are all timed, to set against the recording and finish in the
// NV2A frame.
void BM_MinimalVulkanFrame(benchmark::State& state) {
  for (auto _ : state) {
    begin(f.cmd);
    VkClearValue clear = {};
    // The same clear colour as the NV2A frame's: 0.125 * 255 = 31.9 rounds to 0x20, 0.1875 gives
    // 0x30 and 0.25 gives 0x40.
    clear.color = {{0.125f, 0.1875f, 0.25f, 1.0f}};
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rb.renderPass = f.pass;
    rb.framebuffer = f.fb;
    rb.renderArea = {{0, 0}, {W, H}};
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(f.cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(f.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, f.pipeline);
    vkCmdBindDescriptorSets(f.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, f.layout, 0, 1, &f.set, 0, nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(f.cmd, 0, 1, &f.vb, &offset);
    vkCmdDraw(f.cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(f.cmd);
    vkEndCommandBuffer(f.cmd);
    submit_and_wait(f.cmd);
  }
}

// main() looks the results up by these function names as strings, so a renamed benchmark must be
// renamed there too.
BENCHMARK(BM_Nv2aFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MinimalVulkanFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecutorFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The order matters, as floor_start() uses the renderer that start() found; if start() fails, it
  // is not called.
  if (!start() || !floor_start()) {
    fprintf(stderr, "bench_nv2a_frame: set-up failed\n");
    return 1;
  }
  printf("triangle pixels in the NV2A frame: %u\n", drawn_pixels());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("textured-triangle frame through FIFO, PGRAPH and Vulkan / minimal Vulkan frame",
                       "BM_Nv2aFrame", "BM_MinimalVulkanFrame", 3);
  const double exec = reporter.ns("BM_ExecutorFrame"), nv2a = reporter.ns("BM_Nv2aFrame");
  // Both times must be above zero before the division, so the line is left out when either has no
  // result.
  if (exec > 0 && nv2a > 0) printf("executor frame / NV2A Vulkan frame: %.4gx (informative)\n", exec / nv2a);
  floor_stop();
  benchmark::Shutdown();
  return 0;
}
