// Work on the lavapipe device: layout transitions, the memory layer, the
// twelve buffers and the finish. The harness's validation (with
// synchronization validation) is the oracle for what is recorded.
#include <cstring>
#include <numeric>

#include "nv2a/vulkan/tests/vk_fixture.h"

namespace {

using DeviceTest = VkRendererTest;
using RegistryInitFailure = ::testing::Test;

struct Image {
  VkImage image;
  NV2AVkAllocation alloc;
  VkFormat format;
};

Image make_image(NV2AVkRendererState* r, VkFormat format, VkImageUsageFlags usage) {
  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {16, 16, 1};
  info.mipLevels = 2;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_DEDICATED_MEMORY,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  Image im = {VK_NULL_HANDLE, nullptr, format};
  EXPECT_EQ(nv2a_vk_mem_create_image(r->allocator, &info, &ci, &im.image, &im.alloc, nullptr),
            VK_SUCCESS);
  return im;
}

// Every row of the transition table, chained so each old layout is the
// image's real one; a wrong aspect, stage or access is a validation error.
TEST_F(DeviceTest, EveryLayoutTransitionIsValid) {
  bring_up(false);
  constexpr VkImageLayout U = VK_IMAGE_LAYOUT_UNDEFINED;
  constexpr VkImageLayout D = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  constexpr VkImageLayout S = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  constexpr VkImageLayout C = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  constexpr VkImageLayout Z = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  constexpr VkImageLayout R = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkImageUsageFlags color = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  const VkImageUsageFlags depth = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  const struct {
    VkFormat format;
    VkImageUsageFlags usage;
    std::vector<VkImageLayout> chain;
  } images[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, color, {U, D, R, D, C, S, C, D, S}},
      {VK_FORMAT_B8G8R8A8_UNORM, color, {U, C, R, C}},
      {VK_FORMAT_D32_SFLOAT_S8_UINT, depth, {U, Z, S, Z, D, Z}},
      {VK_FORMAT_D16_UNORM, depth, {U, Z}},
  };
  size_t rows = 0;
  std::vector<Image> made;
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  for (const auto& im : images) {
    made.push_back(make_image(r, im.format, im.usage));
    for (size_t i = 1; i < im.chain.size(); i++, rows++) {
      pgraph_vk_transition_image_layout(pg, cmd, made.back().image, im.format, im.chain[i - 1],
                                        im.chain[i]);
    }
  }
  pgraph_vk_end_single_time_commands(pg, cmd);
  EXPECT_EQ(rows, 17u);  // the sixteen rows, undefined to depth twice
  for (const Image& im : made) nv2a_vk_mem_destroy_image(r->allocator, im.image, im.alloc);
}

// Host writes reach the device and device writes reach the host on every
// host-visible memory type, and destroying leaves no allocation.
TEST_F(DeviceTest, MemoryLayerRoundTripsOnEveryHostVisibleType) {
  bring_up(false);
  const VkPhysicalDeviceMemoryProperties* props = nv2a_vk_mem_properties(r->allocator);
  int tested = 0;
  for (uint32_t t = 0; t < props->memoryTypeCount; t++) {
    const VkMemoryPropertyFlags flags = props->memoryTypes[t].propertyFlags;
    if (!(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) continue;
    SCOPED_TRACE(t);
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 4096;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE,
                                           NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, flags};
    VkBuffer src;
    NV2AVkAllocation alloc;
    NV2AVkAllocationInfo ai;
    ASSERT_EQ(nv2a_vk_mem_create_buffer(r->allocator, &info, &ci, &src, &alloc, &ai), VK_SUCCESS);
    EXPECT_EQ(props->memoryTypes[ai.memory_type].propertyFlags & flags, flags);
    nv2a_vk_mem_set_allocation_name(r->allocator, alloc, "round trip");
    void* p = nullptr;
    ASSERT_EQ(nv2a_vk_mem_map(r->allocator, alloc, &p), VK_SUCCESS);
    std::vector<uint8_t> pattern(4096);
    std::iota(pattern.begin(), pattern.end(), 7);
    memcpy(p, pattern.data(), pattern.size());
    EXPECT_EQ(nv2a_vk_mem_flush(r->allocator, alloc, 3, 4000), VK_SUCCESS);
    EXPECT_EQ(read_back(src, 4096), pattern);

    // The device writes; the host sees it after an invalidate.
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    vkCmdFillBuffer(cmd, src, 0, 4096, 0x5A5A5A5A);
    transfer_to_host_barrier(cmd, src);
    pgraph_vk_end_single_time_commands(pg, cmd);
    EXPECT_EQ(nv2a_vk_mem_invalidate(r->allocator, alloc, 100, 1), VK_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(p)[100], 0x5A);
    nv2a_vk_mem_unmap(r->allocator, alloc);
    nv2a_vk_mem_destroy_buffer(r->allocator, src, alloc);
    tested++;
  }
  EXPECT_GT(tested, 0);
  EXPECT_EQ(nv2a_vk_mem_allocation_count(r->allocator), 0u);
}

// The buffers exist at their sizes (3.3 GB of reservations on lavapipe) and
// the persistent ones are mapped.
TEST_F(DeviceTest, BuffersAreMadeAtTheirSizesAndMapped) {
  bring_up(true);
  VkDeviceSize sizes[NV2A_VK_BUF_COUNT];
  pgraph_vk_buffer_sizes(d->vram.size, 1, getenv("NV2A_SHADOW_SCALE"), false, sizes);
  for (int i = 0; i < NV2A_VK_BUF_COUNT; i++) {
    SCOPED_TRACE(i);
    const NV2AVkBuffer& b = r->storage_buffers[i];
    EXPECT_NE(b.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(b.size, sizes[i]);
    EXPECT_EQ(b.offset, 0u);
    const bool persistent = i == 5 || i == 6 || i == 8 || i == 9 || i == 11;
    EXPECT_EQ(b.mapped != nullptr, persistent);
  }
  EXPECT_EQ(r->uploaded_bitmap_words, (d->vram.size / 4096 + 63) / 64);
}

// The device buffers are no copy source; lavapipe's one memory type is
// host-visible, so the test reads them through a map.
std::vector<uint8_t> read_mapped(NV2AVkRendererState* r, const NV2AVkBuffer& b, size_t size) {
  NV2AVkAllocationInfo ai;
  nv2a_vk_mem_get_allocation_info(r->allocator, b.allocation, &ai);
  const VkMemoryPropertyFlags flags =
      nv2a_vk_mem_properties(r->allocator)->memoryTypes[ai.memory_type].propertyFlags;
  EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  void* p = nullptr;
  EXPECT_EQ(nv2a_vk_mem_map(r->allocator, b.allocation, &p), VK_SUCCESS);
  EXPECT_EQ(nv2a_vk_mem_invalidate(r->allocator, b.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
  std::vector<uint8_t> out(size);
  if (p) memcpy(out.data(), p, size);
  nv2a_vk_mem_unmap(r->allocator, b.allocation);
  return out;
}

// What the draws append between finishes is in the device buffers after one.
TEST_F(DeviceTest, FinishCopiesTheThreeStagingBuffers) {
  bring_up(true);
  const int staging[] = {NV2A_VK_BUF_INDEX_STAGING, NV2A_VK_BUF_INLINE_VERTEX_STAGING,
                         NV2A_VK_BUF_UNIFORM_STAGING};
  const int device[] = {NV2A_VK_BUF_INDEX, NV2A_VK_BUF_INLINE_VERTEX, NV2A_VK_BUF_UNIFORM};
  std::vector<uint8_t> data[3];
  for (int i = 0; i < 3; i++) {
    data[i].resize(1000 + 333 * i);
    std::iota(data[i].begin(), data[i].end(), static_cast<uint8_t>(i * 50));
    void* chunk[] = {data[i].data()};
    VkDeviceSize size[] = {data[i].size()};
    ASSERT_TRUE(pgraph_vk_buffer_has_space_for(pg, staging[i], size[0], 1));
    pgraph_vk_append_to_buffer(pg, staging[i], chunk, size, 1, 1);
  }
  r->uploaded_bitmap[0] = 1;
  r->vertex_copy_offset = 64;
  pgraph_vk_begin_command_buffer(pg);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->storage_buffers[staging[i]].offset, 0u);
    EXPECT_EQ(read_mapped(r, r->storage_buffers[device[i]], data[i].size()), data[i]);
  }
  EXPECT_EQ(r->uploaded_bitmap[0], 0u);
  EXPECT_EQ(r->vertex_copy_offset, 0u);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_FLUSH], 1u);
  EXPECT_EQ(r->queue_submits, 1u);
  EXPECT_FALSE(r->in_command_buffer);
}

// Without an open command buffer a finish submits nothing, yet still runs its
// closing work; the frame index steps at every flip stall and otherwise
// after six submitting finishes.
TEST_F(DeviceTest, FinishCountsAndFrameIndexSteps) {
  bring_up(true);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  EXPECT_EQ(r->queue_submits, 0u);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_FLUSH], 0u);
  EXPECT_EQ(r->finish_tail_runs, 1u);

  auto finish = [&](NV2AVkFinishReason reason) {
    pgraph_vk_ensure_command_buffer(pg);
    pgraph_vk_finish(pg, reason);
  };
  finish(NV2A_VK_FINISH_FLIP_STALL);
  EXPECT_EQ(r->allocator_last_submit_index, 1u);
  finish(NV2A_VK_FINISH_FLIP_STALL);
  EXPECT_EQ(r->allocator_last_submit_index, 2u);
  for (int i = 0; i < 5; i++) finish(NV2A_VK_FINISH_SURFACE_DOWN);
  EXPECT_EQ(r->allocator_last_submit_index, 2u);
  finish(NV2A_VK_FINISH_SURFACE_DOWN);
  EXPECT_EQ(r->allocator_last_submit_index, 8u);
  EXPECT_EQ(r->submit_count, 8u);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_FLIP_STALL], 2u);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_SURFACE_DOWN], 6u);
  EXPECT_EQ(r->finish_tail_runs, 9u);
}

// Labels only with debug utils, and their nesting depth follows them.
TEST_F(DeviceTest, DebugLabelsNest) {
  bring_up(false);
  ASSERT_TRUE(r->debug_utils);
  const float blue[4] = {0, 0, 1, 1};
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  pgraph_vk_begin_debug_marker(r, cmd, blue, "draw %d", 1);
  pgraph_vk_begin_debug_marker(r, cmd, blue, "inner");
  pgraph_vk_insert_debug_marker(r, cmd, blue, "point");
  EXPECT_EQ(nv2a_vk_dgroup_indent, 2u);
  pgraph_vk_end_debug_marker(r, cmd);
  pgraph_vk_end_debug_marker(r, cmd);
  EXPECT_EQ(nv2a_vk_dgroup_indent, 0u);
  pgraph_vk_end_single_time_commands(pg, cmd);
}

}  // namespace

namespace {

// NV2A_NO_DRAWS=1 at start switches draws off and makes six buffers small.
TEST_F(DeviceTest, NoDrawsShrinksSixBuffersAndSwitchesDrawsOff) {
  setenv("NV2A_NO_DRAWS", "1", 1);
  nv2a_vk_set_draws_off(0);
  bring_up(true);
  EXPECT_EQ(nv2a_vk_draws_off(), 1);
  for (int i : {2, 3, 4, 5, 7, 8}) EXPECT_EQ(r->storage_buffers[i].size, 1u << 20) << i;
  EXPECT_EQ(r->storage_buffers[NV2A_VK_BUF_VERTEX_RAM].size, d->vram.size);
}

// A buffer the device cannot make fails the renderer's start with the call
// and its result, and leaves nothing behind for the registry's fallback.
TEST_F(RegistryInitFailure, BufferTheDeviceCannotMakeFailsInit) {
  // Validation would rightly call the request itself an error.
  unsetenv("NV2A_VK_VALIDATION");
  g_config.validation = 0;
  NV2ADeviceState* d = nv2a_vk_state();
  d->vram.size = 64ull << 30;
  NV2AError* err = nullptr;
  pgraph_vk_renderer_init(d, &err);
  ASSERT_NE(err, nullptr);
  const std::string msg = err->msg;
  error_free(err);
  EXPECT_NE(msg.find("vertex ram buffer: nv2a_vk_mem_create_buffer"), std::string::npos) << msg;
  EXPECT_NE(msg.find("VK_ERROR_"), std::string::npos) << msg;
  EXPECT_EQ(d->pgraph.renderer_state, nullptr);
}

}  // namespace
