// The twelve buffers of the renderer: staging memory the CPU appends to
// between finishes, the device buffers the finish copies it into, the mirror
// of guest video memory, and the vertex page bitmap.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/vulkan/renderer.h"

namespace {

// Sizes, creates and maps the renderer's buffers, then hands out room in them by moving an offset
// forward. A table gives each buffer's usage and whether the CPU reaches it, while a separate
// calculation gives its size from the scales and from whether draws are off. Initialization joins
// the two by buffer index, creates every buffer and then maps the persistent ones. From then on a
// caller checks for space, appends its data and keeps the returned offset for binding. The offsets
// only grow here; the finish sets the staging ones back to zero once it has recorded their copies.
constexpr VkDeviceSize MIB = 1024 * 1024;
// 100 times the largest inline element list: 524,287 indices of 4 bytes.
constexpr VkDeviceSize INDEX_BYTES = 209714800;
// 10 times 16 attributes of 524,287 vertices of 16 bytes.
constexpr VkDeviceSize INLINE_VERTEX_BYTES = 1342174720;
constexpr VkDeviceSize SHADOW_BASE = 640 * 448;  // bytes of one shadow map at scale 1
constexpr VkDeviceSize NO_DRAWS_BYTES = 1 * MIB;
// One bit of the uploaded bitmap stands for this many bytes of guest memory.
constexpr VkDeviceSize PAGE = 4096;

struct BufferRow {
  const char* name;
  VkBufferUsageFlags usage;
  // True asks for memory the CPU can access at random, which a buffer must have before it can be
  // mapped; false prefers device memory.
  bool host;
};

// Indexed by the NV2A_VK_BUF_ constants, so the rows must stay in the order of those constants.
// The names also appear in error messages and as allocation names.
const BufferRow BUFFERS[NV2A_VK_BUF_COUNT] = {
    {"download", VK_BUFFER_USAGE_TRANSFER_DST_BIT, true},
    {"upload", VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true},
    {"compute in", VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false},
    {"compute out", VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false},
    {"index", VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT, false},
    {"index staging", VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true},
    {"vertex ram", VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, true},
    {"inline vertex", VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, false},
    {"inline vertex staging", VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true},
    {"vertex copy staging", VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true},
    {"uniform", VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false},
    {"uniform staging", VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true},
};

// Mapped for their whole life, in this order.
const int PERSISTENT[] = {NV2A_VK_BUF_VERTEX_RAM, NV2A_VK_BUF_VERTEX_COPY_STAGING,
                          NV2A_VK_BUF_INDEX_STAGING, NV2A_VK_BUF_INLINE_VERTEX_STAGING,
                          NV2A_VK_BUF_UNIFORM_STAGING};

// Shrunk to NO_DRAWS_BYTES while NV2A draws are off from the start.
const int DRAW_ONLY[] = {NV2A_VK_BUF_COMPUTE_IN,  NV2A_VK_BUF_COMPUTE_OUT,
                         NV2A_VK_BUF_INDEX,       NV2A_VK_BUF_INDEX_STAGING,
                         NV2A_VK_BUF_INLINE_VERTEX, NV2A_VK_BUF_INLINE_VERTEX_STAGING};

// Rounds up by masking, which is right only for a power of two: 100 aligned to 64 gives 163 & ~63
// = 128. An alignment of 0 means none and returns the value as it is.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize alignment) {
  return alignment ? (v + alignment - 1) & ~(alignment - 1) : v;
}

}  // namespace

// Takes the larger of a scaled surface and a scaled shadow map, so that either fits. At surface
// scale 1 with no shadow setting the surface wins and the result is 8 * 1,048,576 = 8,388,608
// bytes. With shadow "2" the map counts 4 * 286,720 = 1,146,880, which is more, and the result is
// 9,175,040.
VkDeviceSize pgraph_vk_compute_buffer_size(int scale, const char* shadow) {
  const VkDeviceSize s = scale < 1 ? 1 : static_cast<VkDeviceSize>(scale);
  VkDeviceSize z = SHADOW_BASE;
  if (shadow) {
    char* end = nullptr;
    const long n = strtol(shadow, &end, 10);
    // Text without a leading number leaves end at the start and keeps the base size, as do values
    // below 2. Larger values stop at 10, so a huge setting cannot overflow the square.
    if (end != shadow && n >= 2) {
      const VkDeviceSize m = n > 10 ? 10 : static_cast<VkDeviceSize>(n);
      z = m * m * SHADOW_BASE;
    }
  }
  const VkDeviceSize surface = (1024 * s) * (1024 * s);
  return 8 * (z > surface ? z : surface);
}

// Only the first character counts: "1" and "10" turn draws off, while null, an empty string and
// "0" do not.
bool pgraph_vk_no_draws_from(const char* value) { return value && value[0] == '1'; }

void pgraph_vk_buffer_sizes(VkDeviceSize vram_size, int scale, const char* shadow, bool no_draws,
                            VkDeviceSize sizes[NV2A_VK_BUF_COUNT]) {
  const VkDeviceSize compute = pgraph_vk_compute_buffer_size(scale, shadow);
  sizes[NV2A_VK_BUF_DOWNLOAD] = 64 * MIB;
  sizes[NV2A_VK_BUF_UPLOAD] = 64 * MIB;
  sizes[NV2A_VK_BUF_COMPUTE_IN] = compute;
  sizes[NV2A_VK_BUF_COMPUTE_OUT] = compute;
  sizes[NV2A_VK_BUF_INDEX] = INDEX_BYTES;
  sizes[NV2A_VK_BUF_INDEX_STAGING] = INDEX_BYTES;
  sizes[NV2A_VK_BUF_VERTEX_RAM] = vram_size;
  sizes[NV2A_VK_BUF_INLINE_VERTEX] = INLINE_VERTEX_BYTES;
  sizes[NV2A_VK_BUF_INLINE_VERTEX_STAGING] = INLINE_VERTEX_BYTES;
  sizes[NV2A_VK_BUF_VERTEX_COPY_STAGING] = 32 * MIB;
  sizes[NV2A_VK_BUF_UNIFORM] = 8 * MIB;
  sizes[NV2A_VK_BUF_UNIFORM_STAGING] = 8 * MIB;
  // Runs last because it overwrites sizes set above. The vertex ram, uniform, download, upload and
  // vertex copy buffers keep their full size even then.
  if (no_draws) {
    for (int i : DRAW_ONLY) sizes[i] = NO_DRAWS_BYTES;
  }
}

// Returns false at the first buffer that cannot be created or mapped, with that buffer's name put
// in front of the error. Buffers made before it stay in storage_buffers for
// pgraph_vk_finalize_buffers to release.
bool pgraph_vk_init_buffers(NV2ADeviceState* d, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  // Both settings are static, so the environment is read on the first call only and a later
  // initialization uses the same values.
  static const char* const shadow = getenv("NV2A_SHADOW_SCALE");
  static const bool no_draws = pgraph_vk_no_draws_from(getenv("NV2A_NO_DRAWS"));
  if (no_draws) nv2a_vk_set_draws_off(1);
  VkDeviceSize sizes[NV2A_VK_BUF_COUNT];
  pgraph_vk_buffer_sizes(d->vram.size, g_config.surface_scale, shadow, no_draws, sizes);

  for (int i = 0; i < NV2A_VK_BUF_COUNT; i++) {
    NV2AVkBuffer& b = r->storage_buffers[i];
    // Clears the handles, the mapped pointer and the append offset, so every buffer starts out
    // empty.
    b = {};
    b.usage = BUFFERS[i].usage;
    b.size = sizes[i];
    b.alloc_info.flags = NV2A_VK_ALLOC_DEDICATED_MEMORY;
    if (BUFFERS[i].host) {
      b.alloc_info.flags |= NV2A_VK_ALLOC_HOST_ACCESS_RANDOM;
      b.alloc_info.usage = NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST;
    } else {
      b.alloc_info.usage = NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = b.size;
    info.usage = b.usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!NV2A_VK_INIT_OK(nv2a_vk_mem_create_buffer(r->allocator, &info, &b.alloc_info, &b.buffer,
                                                   &b.allocation, nullptr),
                         errp)) {
      error_prepend(errp, "%s buffer: ", BUFFERS[i].name);
      return false;
    }
    nv2a_vk_mem_set_allocation_name(r->allocator, b.allocation, BUFFERS[i].name);
  }
  // A second pass, since mapping needs the allocation. Each buffer listed is a host row of the
  // table; the download and upload buffers are host rows too but are not mapped here.
  for (int i : PERSISTENT) {
    NV2AVkBuffer& b = r->storage_buffers[i];
    void* p = nullptr;
    if (!NV2A_VK_INIT_OK(nv2a_vk_mem_map(r->allocator, b.allocation, &p), errp)) {
      error_prepend(errp, "%s buffer: ", BUFFERS[i].name);
      return false;
    }
    b.mapped = static_cast<uint8_t*>(p);
  }
  const size_t pages = static_cast<size_t>(d->vram.size / PAGE);
  // Rounds up to whole 64-bit words: 16,384 pages take 256 words, and one page more takes 257.
  r->uploaded_bitmap_words = (pages + 63) / 64;
  // Asks for at least one word, because calloc may return null for a size of zero.
  r->uploaded_bitmap = static_cast<uint64_t*>(calloc(r->uploaded_bitmap_words ? r->uploaded_bitmap_words : 1, 8));
  r->vertex_copy_offset = 0;
  return true;
}

// Tests each handle, so it also cleans up after a partly failed initialization, and clears what it
// frees, so a second call does nothing. The GPU must be done with the buffers first.
void pgraph_vk_finalize_buffers(NV2ADeviceState* d) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  for (NV2AVkBuffer& b : r->storage_buffers) {
    if (b.mapped) nv2a_vk_mem_unmap(r->allocator, b.allocation);
    if (b.allocation || b.buffer) nv2a_vk_mem_destroy_buffer(r->allocator, b.buffer, b.allocation);
    b = {};
  }
  free(r->uploaded_bitmap);
  r->uploaded_bitmap = nullptr;
  r->uploaded_bitmap_words = 0;
}

// Checks one aligned block against the end of the buffer. The append does no check of its own, so
// this has to come first. For several pieces, size must include the padding between them.
bool pgraph_vk_buffer_has_space_for(NV2APgraphState* pg, int index, VkDeviceSize size,
                                    VkDeviceSize alignment) {
  const NV2AVkBuffer& b = pgraph_vk_state(pg)->storage_buffers[index];
  return align_up(b.offset, alignment) + size <= b.size;
}

// Copies the pieces one after another, each at its own aligned offset, and returns where the first
// one starts. The buffer must be mapped. From offset 100 with alignment 64, pieces of 10 and 20
// bytes land at 128 and 192, the offset ends at 212 and 128 is returned; the space needed was 84
// bytes, not 30.
VkDeviceSize pgraph_vk_append_to_buffer(NV2APgraphState* pg, int index, void** data,
                                        VkDeviceSize* sizes, size_t count, VkDeviceSize alignment) {
  NV2AVkBuffer& b = pgraph_vk_state(pg)->storage_buffers[index];
  const VkDeviceSize first = align_up(b.offset, alignment);
  for (size_t i = 0; i < count; i++) {
    b.offset = align_up(b.offset, alignment);
    memcpy(b.mapped + b.offset, data[i], sizes[i]);
    b.offset += sizes[i];
  }
  return first;
}
