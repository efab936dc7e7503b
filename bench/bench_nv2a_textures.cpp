// Textures of the NV2A Vulkan renderer on lavapipe (no validation) against
// floors measured in the same run: uploading a 1024 x 1024 swizzled
// A8R8G8B8 texture (unswizzle, staging, copy) against a memcpy of its 4 MiB
// plus a bare buffer-to-image copy on the same device; binding four
// unchanged stages for a draw against hashing one 256 x 256 A8R8G8B8
// texture.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "bench/nv2a_bench_renderer.h"
#include "bench/ratio_reporter.h"

namespace {

// Sets up one renderer over 128 MiB of guest memory and times two of its texture paths, each
// beside a cheaper operation that sets the scale. start() writes texture state straight into the
// PGRAPH registers and has a bind create the binding that the upload benchmark then refills. The
// benchmarks share those registers, so the one that reprograms the stages puts stage 0 back before
// it returns.
constexpr uint64_t GUEST = 128ull << 20;
constexpr uint32_t TEX = 0x100000, SIDE = 1024;
constexpr uint64_t BYTES = uint64_t{SIDE} * SIDE * 4;

NV2ADeviceState* d;
NV2APgraphState* pg;
NV2AVkRendererState* r;
uint8_t* guest;
std::vector<uint8_t> ramin(4096);
NV2AVkTextureBinding* big;
Nv2aBenchRenderer bench;
VkImage floor_image;
NV2AVkAllocation floor_allocation;

// Describes a square texture for stage s: log2_side goes into two size fields, at bits 20 and 24,
// so 10 gives 1024 x 1024 and 8 gives 256 x 256. The changed flag tells the next bind that the
// registers differ.
void set_stage(int s, uint32_t log2_side, uint32_t address) {
  pg->regs[0x1A04 + 4 * s] = 2u << 6 | 0x06u << 8 | 1u << 16 | log2_side << 20 | log2_side << 24 |
                             1u << 3;
  pg->regs[0x19CC + 4 * s] = 1u << 30 | 0xFFFu << 6;
  pg->regs[0x1A24 + 4 * s] = address;
  pg->regs[0x19F4 + 4 * s] = 0x01010000;
  pg->regs[0x19BC + 4 * s] = 0x00030303;
  pg->kelvin.texture_changed[s] = true;
}

bool start() {
  guest = static_cast<uint8_t*>(
      mmap(nullptr, GUEST, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (guest == MAP_FAILED) return false;
  // The fixed seed gives the same texels in every run, and writing them touches the pages, so no
  // timed copy or hash pays for first-touch faults in guest memory.
  std::mt19937 rng(1);
  for (uint64_t i = 0; i < BYTES + (1 << 20); i += 4) {
    const uint32_t v = rng();
    memcpy(guest + TEX + i, &v, 4);
  }
  if (!bench.start(guest, GUEST, true, "bench_nv2a_textures")) return false;
  d = bench.d;
  pg = bench.pg;
  r = bench.r;
  const uint32_t obj[3] = {0x3D, 0x7FFFFFF, 0};
  // Both context offsets set below are 0x10, where this object lands. The device state keeps raw
  // pointers into ramin, so the vector must not be resized afterwards.
  memcpy(ramin.data() + 0x10, obj, sizeof obj);
  d->ramin.ptr = ramin.data();
  d->ramin.size = ramin.size();
  d->ramin_ptr = ramin.data();
  pg->kelvin.ctxdma_a = pg->kelvin.ctxdma_b = 0x10;
  set_stage(0, 10, TEX);
  pgraph_vk_bind_textures(pg);
  big = r->texture_bindings[0];

  VkImageCreateInfo image = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image.imageType = VK_IMAGE_TYPE_2D;
  image.format = VK_FORMAT_B8G8R8A8_UNORM;
  image.extent = {SIDE, SIDE, 1};
  image.mipLevels = image.arrayLayers = 1;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const NV2AVkAllocationCreateInfo ai = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  return nv2a_vk_mem_create_image(r->allocator, &image, &ai, &floor_image, &floor_allocation,
                                  nullptr) == VK_SUCCESS;
}

void stop() {
  // Needs r->allocator, so it comes before bench.stop().
  nv2a_vk_mem_destroy_image(r->allocator, floor_image, floor_allocation);
  bench.stop();
}

void BM_Upload1024Swizzled(benchmark::State& state) {
  PGRAPHTextureBinding b;
  // Decoded once, outside the loop. The shape has to match big, which was made from the same stage
  // 0 registers.
  pgraph_get_texture_binding(d, 0, &b);
  const NV2AVkTextureSource src = {b.shape, guest + TEX, GUEST - TEX, nullptr, 0};
  for (auto _ : state) upload_texture_image(pg, src, big);
}

// The floor: the texels copied into the staging buffer as they are, then one
// buffer-to-image copy with its wait.
void BM_MemcpyAndBareCopy(benchmark::State& state) {
  NV2AVkBuffer& up = r->storage_buffers[NV2A_VK_BUF_UPLOAD];
  bool first = true;
  for (auto _ : state) {
    void* mapped = nullptr;
    nv2a_vk_mem_map(r->allocator, up.allocation, &mapped);
    memcpy(mapped, guest + TEX, BYTES);
    nv2a_vk_mem_flush(r->allocator, up.allocation, 0, BYTES);
    nv2a_vk_mem_unmap(r->allocator, up.allocation);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    // The same host-to-transfer ordering the upload records.
    VkMemoryBarrier host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                         &host, 0, nullptr, 0, nullptr);
    // Later iterations find the image already in the transfer layout. A repeated call of this
    // function starts from UNDEFINED again, which is valid from any layout: it discards the old
    // texels, and the copy overwrites them all.
    if (first)
      pgraph_vk_transition_image_layout(pg, cmd, floor_image, VK_FORMAT_B8G8R8A8_UNORM,
                                        VK_IMAGE_LAYOUT_UNDEFINED,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    first = false;
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {SIDE, SIDE, 1};
    vkCmdCopyBufferToImage(cmd, up.buffer, floor_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    pgraph_vk_end_single_time_commands(pg, cmd);
  }
}

void BM_BindFourUnchangedStages(benchmark::State& state) {
  // Each texture takes 256 * 256 * 4 = 0x40000 bytes, so the four lie back to back in the first 1
  // MiB of the random texels. The bind before the loop takes in the new state, leaving only
  // repeats to be timed.
  for (int s = 0; s < 4; s++) set_stage(s, 8, TEX + s * 0x40000);
  pgraph_vk_bind_textures(pg);
  for (auto _ : state) {
    pgraph_vk_bind_textures(pg);
    benchmark::DoNotOptimize(r->texture_bindings[3]->submit_number);
  }
  // BM_Upload1024Swizzled reads its shape from stage 0, so a later run of it needs the 1024 x 1024
  // state back.
  set_stage(0, 10, TEX);
  for (int s = 1; s < 4; s++) pg->regs[0x19CC + 4 * s] = 0;
}

void BM_Hash256Texture(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(guest + TEX, 256 * 256 * 4));
}

BENCHMARK(BM_Upload1024Swizzled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyAndBareCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BindFourUnchangedStages)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Hash256Texture)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("1024x1024 swizzled upload / memcpy + bare buffer-to-image copy",
                       "BM_Upload1024Swizzled", "BM_MemcpyAndBareCopy", 2.0);
  // Hashing all four textures on each bind would put this ratio near 4, far above 0.1.
  reporter.print_ratio("bind of four unchanged stages / XXH3 of a 256x256 texture",
                       "BM_BindFourUnchangedStages", "BM_Hash256Texture", 0.1);
  stop();
  benchmark::Shutdown();
  return 0;
}
