// Vertex data of the NV2A Vulkan renderer: the mirror of guest video memory
// that draws read in place, the index and inline vertex staging, and the
// Vulkan vertex input of a draw built from PGRAPH's attribute records. Only
// nv2a/vulkan/ and its tests include this.
#pragma once

#include "nv2a/vulkan/renderer.h"

constexpr uint32_t NV2A_VK_QUERY_CAPACITY = NV2A_VK_MAX_QUERIES;
constexpr VkDeviceSize NV2A_VK_VERTEX_COPY_ALIGN = 256;

VkDeviceSize pgraph_vk_update_index_buffer(NV2APgraphState* pg, void* data, VkDeviceSize length);
VkDeviceSize pgraph_vk_update_vertex_inline_buffer(NV2APgraphState* pg, void** data,
                                                   VkDeviceSize* sizes, size_t count);
void pgraph_vk_update_vertex_ram_buffer(NV2APgraphState* pg, uint64_t offset, const void* data,
                                        VkDeviceSize length);
void pgraph_vk_bind_vertex_attributes(NV2ADeviceState* d, unsigned first, unsigned last,
                                      bool inline_data, unsigned inline_stride,
                                      unsigned provoking);
void pgraph_vk_bind_vertex_attributes_inline(NV2ADeviceState* d);
// Marks the pages of a range as read by the open command buffer.
void pgraph_vk_mark_vertex_pages(NV2AVkRendererState* r, uint64_t offset, uint64_t length);
// NV2A_VTX_COPY, read once: GPU-side copies of vertex bytes a recorded draw
// still reads. Test seam: set it again.
bool pgraph_vk_vertex_copies(void);
void pgraph_vk_set_vertex_copies(bool on);
// The Vulkan format of an attribute; VK_FORMAT_UNDEFINED for an unknown type.
VkFormat pgraph_vk_vertex_format(uint32_t format, uint32_t components);
