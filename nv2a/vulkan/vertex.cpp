// Vertex arrays are read by the GPU in place from a host-visible mirror of
// guest video memory. Pages a recorded draw may still read are marked in the
// vertex page bitmap; new bytes for them are staged and copied by the GPU in
// command order instead of stalling.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/pgraph_kelvin.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/vertex.h"

namespace {

// Uploads vertex and index bytes for draws and translates the attribute records into Vulkan
// bindings. An update of the vertex mirror first checks the page bitmap: untouched pages are
// written in place, while marked ones go through gpu_copy or, if that refuses, a finish of the
// recorded work followed by the in-place write. Both bind functions reset the input description,
// then sort every attribute into either a vertex binding or the uniform mask. The renderer state
// holds the bitmap, the staging offset and the descriptions they share.
constexpr uint64_t PAGE = 4096;

std::atomic<int> copies_state{0};  // 0 undecided, 1 off, 2 on

// Rounds up to a multiple of a, which must not be zero but need not be a power of two: 300 with
// 256 gives 555 / 256 * 256 = 512.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// One bit per page, 64 to a word: page 70 is bit 6 of word 1. A page beyond the bitmap reads as
// not in use.
bool page_set(const NV2AVkRendererState* r, uint64_t page) {
  return page / 64 < r->uploaded_bitmap_words && (r->uploaded_bitmap[page / 64] >> (page % 64)) & 1;
}

// end is exclusive, and pages past the end of the bitmap are dropped.
void set_pages(NV2AVkRendererState* r, uint64_t first, uint64_t end) {
  for (uint64_t p = first; p < end && p / 64 < r->uploaded_bitmap_words; p++)
    r->uploaded_bitmap[p / 64] |= 1ull << (p % 64);
}

VkBufferMemoryBarrier range_barrier(VkBuffer buffer, uint64_t offset, VkDeviceSize size,
                                    VkAccessFlags src, VkAccessFlags dst) {
  VkBufferMemoryBarrier b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  // Ignored queue families mean the barrier orders accesses without transferring ownership.
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.offset = offset;
  b.size = size;
  return b;
}

// Records staging -> mirror in the draw command buffer; false when the
// conditions for a GPU-side copy do not hold.
bool gpu_copy(NV2APgraphState* pg, uint64_t offset, const void* data, VkDeviceSize n) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkBuffer& staging = r->storage_buffers[NV2A_VK_BUF_VERTEX_COPY_STAGING];
  NV2AVkBuffer& ram = r->storage_buffers[NV2A_VK_BUF_VERTEX_RAM];
  // The staging buffer is filled front to back. With a previous end of 300 and 256-byte alignment,
  // this copy starts at 512.
  const VkDeviceSize o = align_up(r->vertex_copy_offset, NV2A_VK_VERTEX_COPY_ALIGN);
  // All refusals come before anything is recorded or written, so the caller can still fall back to
  // finishing and writing in place. The query test refuses once no more than one slot is left.
  if (!pgraph_vk_vertex_copies() || !r->in_command_buffer || o + n > staging.size ||
      r->num_queries_in_flight + 1 >= NV2A_VK_QUERY_CAPACITY)
    return false;
  // Vulkan does not allow a buffer copy inside a render pass, so an open one has to end first.
  pgraph_vk_ensure_not_in_render_pass(pg);
  memcpy(staging.mapped + o, data, n);
  // The staging memory may not be host-coherent; without the flush the GPU could copy stale bytes.
  nv2a_vk_mem_flush(r->allocator, staging.allocation, o, n);
  VkCommandBuffer cmd = r->command_buffer;
  // Holds the copy back until vertex fetches of draws recorded earlier are done, so they still see
  // the old bytes.
  VkBufferMemoryBarrier b = range_barrier(ram.buffer, offset, n, VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT,
                                          VK_ACCESS_TRANSFER_WRITE_BIT);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                       0, nullptr, 1, &b, 0, nullptr);
  const VkBufferCopy region = {o, offset, n};
  vkCmdCopyBuffer(cmd, staging.buffer, ram.buffer, 1, &region);
  // Makes the copied bytes visible to the vertex fetches of draws recorded after this point.
  b = range_barrier(ram.buffer, offset, n, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0,
                       0, nullptr, 1, &b, 0, nullptr);
  // Moves past these bytes, since the GPU reads them later and the next copy must not overwrite
  // them.
  r->vertex_copy_offset = o + n;
  return true;
}

// Indexed by attribute type, then by component count minus one. The empty row is zero-filled,
// which is VK_FORMAT_UNDEFINED, and the last row uses one 32-bit integer whatever the count.
const VkFormat FORMATS[7][4] = {
    {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {VK_FORMAT_R16_SNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16B16_SNORM,
     VK_FORMAT_R16G16B16A16_SNORM},
    {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
     VK_FORMAT_R32G32B32A32_SFLOAT},
    {},
    {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {VK_FORMAT_R16_SSCALED, VK_FORMAT_R16G16_SSCALED, VK_FORMAT_R16G16B16_SSCALED,
     VK_FORMAT_R16G16B16A16_SSCALED},
    {VK_FORMAT_R32_SINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_SINT},
};

// Has to run before attributes are added, because add_binding appends at the current counts.
void clear_input(NV2APgraphState* pg, NV2AVkRendererState* r) {
  pg->kelvin.packed_attr_mask = 0;
  pg->kelvin.uniform_attr_mask = 0;
  pg->kelvin.swizzle_attr_mask = 0;
  r->num_vertex_attribute_descriptions = 0;
  r->num_vertex_binding_descriptions = 0;
}

// Gives the attribute a binding of its own, numbered densely: if attributes 0 and 3 are the ones
// bound, they get bindings 0 and 1. The shader location stays the attribute number.
void add_binding(NV2AVkRendererState* r, unsigned attr, uint32_t stride, VkFormat format) {
  const uint32_t b = r->num_vertex_binding_descriptions++;
  r->vertex_binding_descriptions[b] = {b, stride, VK_VERTEX_INPUT_RATE_VERTEX};
  r->vertex_attribute_descriptions[r->num_vertex_attribute_descriptions++] = {attr, b, format, 0};
  r->vertex_attribute_to_binding[attr] = static_cast<int>(b);
}

}  // namespace

// The first call settles the choice from the environment: a value starting with 0 turns copies
// off, an unset variable leaves them on. Later calls use the stored state.
bool pgraph_vk_vertex_copies(void) {
  int state = copies_state.load(std::memory_order_relaxed);
  if (state == 0) {
    const char* v = getenv("NV2A_VTX_COPY");
    state = v && v[0] == '0' ? 1 : 2;
    copies_state.store(state, std::memory_order_relaxed);
  }
  return state == 2;
}

void pgraph_vk_set_vertex_copies(bool on) { copies_state.store(on ? 2 : 1); }

// Rounds outwards to whole pages: offset 4000 with length 200 touches pages 0 and 1.
void pgraph_vk_mark_vertex_pages(NV2AVkRendererState* r, uint64_t offset, uint64_t length) {
  set_pages(r, offset / PAGE, (offset + length + PAGE - 1) / PAGE);
}

// Checks both indices before the table lookup; type 2 with 3 components gives
// VK_FORMAT_R32G32B32_SFLOAT.
VkFormat pgraph_vk_vertex_format(uint32_t format, uint32_t components) {
  if (format >= 7 || components < 1 || components > 4) return VK_FORMAT_UNDEFINED;
  return FORMATS[format][components - 1];
}

VkDeviceSize pgraph_vk_update_index_buffer(NV2APgraphState* pg, void* data, VkDeviceSize length) {
  pgraph_vk_profile(NV2A_PROF_GEOM_BUFFER_UPDATE_2);
  return pgraph_vk_append_to_buffer(pg, NV2A_VK_BUF_INDEX_STAGING, &data, &length, 1, 1);
}

VkDeviceSize pgraph_vk_update_vertex_inline_buffer(NV2APgraphState* pg, void** data,
                                                   VkDeviceSize* sizes, size_t count) {
  pgraph_vk_profile(NV2A_PROF_GEOM_BUFFER_UPDATE_3);
  return pgraph_vk_append_to_buffer(pg, NV2A_VK_BUF_INLINE_VERTEX_STAGING, data, sizes, count, 1);
}

void pgraph_vk_update_vertex_ram_buffer(NV2APgraphState* pg, uint64_t offset, const void* data,
                                        VkDeviceSize length) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkBuffer& ram = r->storage_buffers[NV2A_VK_BUF_VERTEX_RAM];
  // Compares by subtraction so that a huge length cannot wrap offset + length past the check. A
  // range that does not fit is dropped whole.
  if (offset > ram.size || length > ram.size - offset) return;
  // Comes before data is read by either path below.
  if (r->surfaces) pgraph_vk_download_surfaces_in_range_if_dirty(pg, offset, length);
  const uint64_t first = offset / PAGE, end = (offset + length + PAGE - 1) / PAGE;
  bool in_use = false;
  // One marked page is enough to make the whole range count as in use.
  for (uint64_t p = first; p < end && !in_use; p++) in_use = page_set(r, p);
  if (in_use) {
    if (gpu_copy(pg, offset, data, length)) {
      pgraph_vk_profile(NV2A_PROF_GEOM_BUFFER_UPDATE_1);
      // A later in-place write to these pages must not be overtaken by the
      // recorded copy: it finishes first.
      set_pages(r, first, end);
      return;
    }
    pgraph_vk_finish(pg, NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY);
  }
  pgraph_vk_profile(NV2A_PROF_GEOM_BUFFER_UPDATE_1);
  memcpy(ram.mapped + offset, data, length);
  // Marked after an in-place write too, so a later update that finds the bits set does not
  // overwrite bytes a draw may need.
  set_pages(r, first, end);
}

void pgraph_vk_bind_vertex_attributes(NV2ADeviceState* d, unsigned first, unsigned last,
                                      bool inline_data, unsigned inline_stride,
                                      unsigned provoking) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  clear_input(pg, r);
  r->num_vertex_ranges = 0;
  for (unsigned i = 0; i < NV2A_VERTEX_ATTRS; i++) {
    PGRAPHVertexAttr& a = pg->vertex_attrs[i];
    r->vertex_attribute_to_binding[i] = -1;
    // An attribute without components has no array; the uniform mask marks it as taking its inline
    // value.
    if (a.components == 0) {
      pg->kelvin.uniform_attr_mask |= 1u << i;
      continue;
    }
    const VkFormat format = pgraph_vk_vertex_format(a.format, a.components);
    if (format == VK_FORMAT_UNDEFINED) {
      // Not bound: the attribute reads its inline value.
      fprintf(stderr, "Unknown vertex type: 0x%x\n", a.format);
      pg->kelvin.uniform_attr_mask |= 1u << i;
      continue;
    }
    pgraph_vk_profile(NV2A_PROF_ATTR_BIND);
    uint64_t offset;
    const uint8_t* data;
    uint32_t stride;
    // Inline vertices are interleaved: the attributes share one stride and differ in their offset
    // within the vertex.
    if (inline_data) {
      offset = a.converted_offset;
      data = reinterpret_cast<const uint8_t*>(pg->kelvin.inline_array) + offset;
      stride = inline_stride;
    } else {
      uint64_t len = 0;
      const uint8_t* base = static_cast<const uint8_t*>(
          nv_dma_map(d, a.from_dma_b ? pg->kelvin.ctxdma_vertex_b : pg->kelvin.ctxdma_vertex_a,
                     &len));
      // Turns the mapped host pointer into an offset from the start of guest video memory.
      offset = static_cast<uint64_t>(base - d->vram_ptr) + a.offset;
      stride = a.stride;
      if (r->num_vertex_ranges < static_cast<int>(NV2A_VERTEX_ATTRS))
        r->vertex_ranges[r->num_vertex_ranges++] = {
            // The bytes the draw can fetch: with first 10, last 13 and stride 16, the range starts
            // 160 bytes past offset and is 64 bytes long.
            offset + static_cast<uint64_t>(first) * stride,
            static_cast<uint64_t>(last - first + 1) * stride};
      data = d->vram_ptr + offset;
    }
    // With no stride every vertex would read the same element, so its value is taken once here and
    // no binding is spent.
    if (stride == 0) {
      pg->kelvin.uniform_attr_mask |= 1u << i;
      pgraph_update_inline_value(&a, data);
      continue;
    }
    pgraph_update_inline_value(&a, data + static_cast<uint64_t>(provoking - first) * stride);
    add_binding(r, i, stride, format);
    r->vertex_attribute_offsets[i] = offset;
    if (a.format == NV2A_VTXFMT_UBYTE) pg->kelvin.swizzle_attr_mask |= 1u << i;
    if (a.format == NV2A_VTXFMT_PACKED) pg->kelvin.packed_attr_mask |= 1u << i;
  }
}

void pgraph_vk_bind_vertex_attributes_inline(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  clear_input(pg, r);
  // Guards the subtraction against wrapping when there are no vertices.
  const uint32_t last = pg->kelvin.inline_buffer_vertices ? pg->kelvin.inline_buffer_vertices - 1 : 0;
  for (unsigned i = 0; i < NV2A_VERTEX_ATTRS; i++) {
    PGRAPHVertexAttr& a = pg->vertex_attrs[i];
    r->vertex_attribute_to_binding[i] = -1;
    if (!a.inline_buffer_filled) {
      pg->kelvin.uniform_attr_mask |= 1u << i;
      continue;
    }
    add_binding(r, i, 16, VK_FORMAT_R32G32B32A32_SFLOAT);
    // Keeps the last vertex's value as the current one; each vertex takes four elements, so with 5
    // vertices it starts at element 16.
    memcpy(a.inline_value, a.inline_buffer + 4 * last, sizeof a.inline_value);
  }
}
