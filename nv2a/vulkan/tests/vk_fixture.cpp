/*
 * Brings a renderer up stage by stage through its own init procedures and takes it down again, so
 * that a test works on a live device. bring_up builds on bring_up_instance, which sets d, pg and
 * r; TearDown then looks at r, r->device and with_buffers_ to choose which finalizers run.
 * read_back takes its memory from host_buffer and records a single-time copy, so it needs the
 * command buffers that bring_up makes.
 */
#include "nv2a/vulkan/tests/vk_fixture.h"

#include <cstring>

namespace {
constexpr uint64_t VRAM = 128ull << 20;
}

void transfer_to_host_barrier(VkCommandBuffer cmd, VkBuffer buffer) {
  VkBufferMemoryBarrier b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.size = VK_WHOLE_SIZE;
  // This orders the copy before host reads, but memory that is not host-coherent needs the
  // invalidate in read_back as well.
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &b, 0, nullptr);
}

std::string VkRendererTest::bring_up_instance() {
  d = nv2a_vk_state();
  d->vram.size = VRAM;
  pg = &d->pgraph;
  r = new NV2AVkRendererState{};
  pg->renderer_state = r;
  g_config.validation = vxm_env_set("NV2A_VK_VALIDATION");
  g_config.surface_scale = 1;
  NV2AError* err = nullptr;
  pgraph_vk_init_instance(pg, &err);
  if (!err) return "";
  // The text is copied out first, because error_free releases the error that holds it.
  std::string text = err->msg;
  error_free(err);
  return text;
}

void VkRendererTest::bring_up(bool buffers) {
  const std::string err = bring_up_instance();
  ASSERT_EQ(err, "");
  NV2AError* e = nullptr;
  ASSERT_TRUE(pgraph_vk_init_command_buffers(pg, &e));
  ASSERT_TRUE(pgraph_vk_init_finish_sync(pg, &e));
  // Set ahead of the call below, so TearDown finalizes the buffers also when their init stops part
  // way.
  with_buffers_ = buffers;
  if (buffers) {
    const bool ok = pgraph_vk_init_buffers(d, &e);
    ASSERT_TRUE(ok) << (e ? e->msg : "");
  }
}

void VkRendererTest::TearDown() {
  if (!r) return;
  if (r->device) {
    if (with_buffers_) pgraph_vk_finalize_buffers(d);
    pgraph_vk_finalize_finish_sync(pg);
    pgraph_vk_finalize_command_buffers(pg);
    // Allocations a test made itself must be gone by now, and the count is read while the
    // allocator still exists.
    EXPECT_EQ(nv2a_vk_mem_allocation_count(r->allocator), 0u);
  }
  pgraph_vk_finalize_instance(pg);
  delete r;
  pg->renderer_state = nullptr;
}

VkBuffer VkRendererTest::host_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                     NV2AVkAllocation* alloc, void** mapped) {
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM | NV2A_VK_ALLOC_MAPPED,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  VkBuffer buffer = VK_NULL_HANDLE;
  NV2AVkAllocationInfo ai;
  EXPECT_EQ(nv2a_vk_mem_create_buffer(r->allocator, &info, &ci, &buffer, alloc, &ai), VK_SUCCESS);
  *mapped = ai.mapped_data;
  return buffer;
}

std::vector<uint8_t> VkRendererTest::read_back(VkBuffer src, VkDeviceSize size) {
  NV2AVkAllocation alloc;
  void* mapped = nullptr;
  VkBuffer dst = host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &alloc, &mapped);
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  const VkBufferCopy region = {0, 0, size};
  vkCmdCopyBuffer(cmd, src, dst, 1, &region);
  transfer_to_host_barrier(cmd, dst);
  pgraph_vk_end_single_time_commands(pg, cmd);
  EXPECT_EQ(nv2a_vk_mem_invalidate(r->allocator, alloc, 0, VK_WHOLE_SIZE), VK_SUCCESS);
  std::vector<uint8_t> out(size);
  // The mapping is read after the invalidate and before the buffer is destroyed, which ends the
  // mapping.
  memcpy(out.data(), mapped, size);
  nv2a_vk_mem_destroy_buffer(r->allocator, dst, alloc);
  return out;
}
