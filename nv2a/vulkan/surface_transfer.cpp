// Moving surfaces between guest memory and their images: uploads when the
// guest copy changed, downloads when something must read what was drawn,
// lazily through GPU-owned pages when dirty tracking allows. Transfers go in
// bands of whole rows so that no surface outgrows the staging buffers.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/nv2a_texture.h"
#include "nv2a/vulkan/surfaces.h"
#include "runtime/vcpu.h"

namespace {

// Rounds up to a multiple of a, which need not be a power of two, and leaves v as it is when a is
// 0. With v = 100 and a = 64, (100 + 63) / 64 = 2, giving 128.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return a ? (v + a - 1) / a * a : v; }

// Picks the compute path: for these two combined formats the guest's packed words must be split
// into separate depth and stencil data and joined again. Any other format, colour or not, is
// copied directly between buffer and image.
bool is_depth_stencil(const NV2AVkSurface* s) {
  return s->fmt.vk_format == VK_FORMAT_D24_UNORM_S8_UINT ||
         s->fmt.vk_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

VkImageLayout attachment_layout(const NV2AVkSurface* s) {
  return s->color ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                  : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
}

// Transfers here are rare and whole-surface: full barriers keep them simple.
constexpr VkAccessFlags ANY_ACCESS = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// old_layout must be the layout the image is really in, so callers track it: the scratch image's
// in scratch_layout, while the main image rests in its attachment layout between transfers. Only
// mip 0 of layer 0 is covered.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                   VkImageLayout old_layout, VkImageLayout new_layout) {
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = ANY_ACCESS;
  b.oldLayout = old_layout;
  b.newLayout = new_layout;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {aspect, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &b);
}

// The host stage and access bits order both ends of the staging traffic: bytes the CPU wrote
// before an upload copy, and bytes the GPU wrote before the CPU reads a download.
void memory_barrier(VkCommandBuffer cmd) {
  VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
  b.dstAccessMask = ANY_ACCESS | VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &b,
                       0, nullptr, 0, nullptr);
}

// Depth (or colour) at offset 0 and, for stencil formats, stencil after the
// depth words at the storage alignment; rows [y, y + h) of a w-wide image.
uint32_t copy_regions(NV2AVkRendererState* r, const NV2AVkSurface* s, uint32_t w, uint32_t y,
                      uint32_t h, VkDeviceSize offset, VkBufferImageCopy out[2]) {
  // Returns how many entries of out are filled, 1 or 2. The row length and image height stay 0,
  // which Vulkan takes as tightly packed, so the buffer side must have no padding between rows.
  out[0] = {};
  out[0].bufferOffset = offset;
  out[0].imageSubresource = {s->color ? VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT)
                                      : VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT),
                             0, 0, 1};
  out[0].imageOffset = {0, static_cast<int32_t>(y), 0};
  out[0].imageExtent = {w, h, 1};
  if (!(s->fmt.aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return 1;
  out[1] = out[0];
  // Stencil starts at the next aligned offset because compute shaders bind it as a storage buffer
  // range of its own. A 10 by 10 area at offset 0 has 400 bytes of depth; with an alignment of 64
  // its stencil begins at 448. The 4ull keeps the product in 64 bits.
  out[1].bufferOffset = offset + align_up(4ull * w * h,
                                          r->device_properties.limits.minStorageBufferOffsetAlignment);
  out[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
  return 2;
}

NV2AVkBuffer& buffer(NV2AVkRendererState* r, int i) { return r->storage_buffers[i]; }

// Guest rows [y0, y0 + rows) between guest memory (with its pitch) and a
// packed host buffer.
void copy_rows(uint8_t* dst, size_t dst_pitch, const uint8_t* src, size_t src_pitch,
               size_t row_bytes, uint32_t rows) {
  // With no padding on either side the rows are contiguous, so one memcpy moves them all.
  if (dst_pitch == row_bytes && src_pitch == row_bytes) {
    memcpy(dst, src, row_bytes * rows);
    return;
  }
  // The narrowest of the three limits the copy, so a pitch smaller than the row cannot make one
  // row spill into the next.
  const size_t n = std::min({row_bytes, dst_pitch, src_pitch});
  for (uint32_t i = 0; i < rows; i++) memcpy(dst + i * dst_pitch, src + i * src_pitch, n);
}

// Returns null when mapping fails, which both transfer loops check for. A successful map must be
// paired with unmap before the next band is mapped.
uint8_t* map(NV2AVkRendererState* r, int index) {
  void* p = nullptr;
  if (!NV2A_VK_OK(nv2a_vk_mem_map(r->allocator, buffer(r, index).allocation, &p))) return nullptr;
  return static_cast<uint8_t*>(p);
}

void unmap(NV2AVkRendererState* r, int index) {
  nv2a_vk_mem_unmap(r->allocator, buffer(r, index).allocation);
}

// Guest bytes of a surface: straight guest memory, or a linear copy of a
// swizzled one.
struct GuestView {
  uint8_t* data;
  size_t pitch;
  uint8_t* temp;
};

// The FIFO thread's device for the fault handler, which gets no argument.
NV2ADeviceState* fault_device() { return nv2a_vk_state(); }

}  // namespace

// Hands work to the FIFO thread and sleeps until complete() reports it done. done is cleared
// before the kick, so a completion that comes before the wait begins is not lost. It must not run
// on the FIFO thread, which would wait for itself, and both callers here let go of the PGRAPH lock
// first.
void pgraph_vk_request_and_wait(NV2ADeviceState* d, NV2AVkRequest& q) {
  {
    std::lock_guard<std::mutex> hold(q.lock);
    q.done = false;
    q.requested = true;
  }
  {
    std::lock_guard<std::mutex> hold(d->pfifo.lock);
    pfifo_kick(d);
  }
  vcpu_block_begin();
  {
    std::unique_lock<std::mutex> hold(q.lock);
    // The predicate covers spurious wakeups as well as a request that was finished before this
    // thread got here.
    q.cond.wait(hold, [&] { return q.done; });
  }
  vcpu_block_end();
}

namespace {

// Called at the end of a download pass, once guest memory has been written, so a woken thread
// finds the data in place. Changing done under q.lock keeps the change from slipping between a
// waiter's check and its sleep.
void complete(NV2AVkRequest& q) {
  {
    std::lock_guard<std::mutex> hold(q.lock);
    q.requested = false;
    q.done = true;
  }
  q.cond.notify_all();
}

}  // namespace

// Whole rows that fit in a staging buffer. Rows of 640 * 4 = 2560 bytes in 1048576 bytes give 409,
// the fraction being dropped. The transfer loops advance by this value, so the buffer must hold at
// least one row. Empty rows give the maximum instead of a division by zero.
uint32_t pgraph_vk_band_rows(uint64_t row_bytes, uint64_t capacity) {
  if (row_bytes == 0) return UINT32_MAX;
  return static_cast<uint32_t>(std::min<uint64_t>(capacity / row_bytes, UINT32_MAX));
}

// Grows the two compute buffers to at least size and never shrinks them. On false, a buffer that
// could not be replaced is still valid at its old size.
bool pgraph_vk_ensure_compute_buffers(NV2APgraphState* pg, VkDeviceSize size) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (buffer(r, NV2A_VK_BUF_COMPUTE_IN).size >= size &&
      buffer(r, NV2A_VK_BUF_COMPUTE_OUT).size >= size)
    return true;
  // Recorded commands may still refer to the old buffers, so they are finished before either
  // buffer is destroyed.
  pgraph_vk_finish(pg, NV2A_VK_FINISH_NEED_BUFFER_SPACE);
  for (int i : {NV2A_VK_BUF_COMPUTE_IN, NV2A_VK_BUF_COMPUTE_OUT}) {
    NV2AVkBuffer& b = buffer(r, i);
    if (b.size >= size) continue;
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = b.usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer nb = VK_NULL_HANDLE;
    NV2AVkAllocation na = nullptr;
    // The replacement is created before the old buffer is destroyed, so a failed allocation leaves
    // b untouched. If only the second buffer fails, the first keeps its new size and a later call
    // retries just the other.
    if (!NV2A_VK_OK(nv2a_vk_mem_create_buffer(r->allocator, &info, &b.alloc_info, &nb, &na,
                                              nullptr)))
      return false;
    nv2a_vk_mem_destroy_buffer(r->allocator, b.buffer, b.allocation);
    b.buffer = nb;
    b.allocation = na;
    b.size = size;
    nv2a_vk_mem_set_allocation_name(r->allocator, na,
                                    i == NV2A_VK_BUF_COMPUTE_IN ? "compute in" : "compute out");
  }
  return true;
}

namespace {
// 0 undecided, 1 off, 2 on; the FIFO thread decides, fault handlers read.
std::atomic<int> lazy_state{0};
}  // namespace

// When set, runs in a download after each band's submission and before that band's bytes are
// copied to guest memory, so it is called once per band and not once per surface.
void (*pgraph_vk_download_copy_hook)(NV2AVkSurface* s) = nullptr;

// The answer is worked out on the first call and cached, so later changes to the environment or
// the tracker go unnoticed until pgraph_vk_lazy_downloads_reset.
bool pgraph_vk_lazy_downloads(void) {
  int state = lazy_state.load(std::memory_order_acquire);
  if (state == 0) {
    // Only a value whose first character is 0 turns lazy downloads off. With the variable unset,
    // the dirty tracker alone decides.
    const char* v = getenv("NV2A_LAZY_DOWNLOAD");
    // Without a writable second view a download could only release owned
    // pages before writing them, racing guest writes: downloads happen at once.
    state = nv2a_dirty_enabled() && nv2a_dirty_gpu_writer(0, NV2A_DIRTY_PAGE) && !(v && v[0] == '0')
                ? 2
                : 1;
    lazy_state.store(state, std::memory_order_release);
  }
  return state == 2;
}

// Back to undecided: the next pgraph_vk_lazy_downloads reads the environment and the tracker
// again.
void pgraph_vk_lazy_downloads_reset(void) { lazy_state.store(0); }

// Loads guest memory into the scratch image band by band, then moves the scratch image into the
// real one at the render scale. Combined depth-stencil data takes a detour through the compute
// buffers, where it is unpacked. Without force it does nothing unless upload_pending is set.
void pgraph_vk_upload_surface_data(NV2ADeviceState* d, NV2AVkSurface* s, bool force) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!force && !s->upload_pending) return;
  pgraph_vk_profile(NV2A_PROF_SURF_UPLOAD);
  // The upload goes out in command buffers of its own, so work recorded earlier has to be finished
  // ahead of it.
  pgraph_vk_finish(pg, NV2A_VK_FINISH_SURFACE_CREATE);
  // Cleared before the size check, so an empty surface is not tried again; a failed map below sets
  // it again.
  s->upload_pending = false;
  s->draw_time = r->surfaces->draw_time;
  if (!s->width || !s->height) return;
  const bool ds = is_depth_stencil(s);
  if (ds && !pgraph_vk_ensure_compute_buffers(pg, pgraph_vk_compute_bytes_for(r, s))) return;

  const uint32_t bpp = s->fmt.bytes_per_pixel;
  const size_t row_bytes = static_cast<size_t>(s->width) * bpp;
  uint8_t* guest = d->vram_ptr + s->addr;
  size_t pitch = s->pitch;
  uint8_t* temp = nullptr;
  // A swizzled surface has no linear rows to cut into bands, so the whole of it is first
  // unswizzled into a packed copy. From here on guest and pitch describe that copy.
  if (s->swizzle) {
    temp = static_cast<uint8_t*>(malloc(row_bytes * s->height));
    unswizzle_box(guest, s->width, s->height, 1, temp, static_cast<uint32_t>(row_bytes), 0, bpp);
    pgraph_vk_profile(NV2A_PROF_SURF_SWIZZLE);
    guest = temp;
    pitch = row_bytes;
  }

  NV2AVkBuffer& up = buffer(r, NV2A_VK_BUF_UPLOAD);
  const uint32_t band = pgraph_vk_band_rows(row_bytes, up.size);
  static const float label[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  // Followed in a local while the bands run and written back on both ways out. If a map fails
  // after the first colour band, the scratch image has already changed layout and the surface must
  // record that.
  VkImageLayout scratch_layout = s->scratch_layout;
  const VkImageAspectFlags aspect = s->fmt.aspect;
  for (uint32_t y = 0; y < s->height; y += band) {
    // The last band takes what is left: 480 rows in bands of 409 go as 409 and then 71.
    const uint32_t rows = std::min(band, s->height - y);
    uint8_t* mapped = map(r, NV2A_VK_BUF_UPLOAD);
    if (!mapped) {  // tried again at the next update
      s->scratch_layout = scratch_layout;
      s->upload_pending = true;
      free(temp);
      return;
    }
    copy_rows(mapped, row_bytes, guest + y * pitch, pitch, row_bytes, rows);
    // Makes the CPU's writes visible to the device where the mapped memory is not host-coherent.
    nv2a_vk_mem_flush(r->allocator, up.allocation, 0, VK_WHOLE_SIZE);
    unmap(r, NV2A_VK_BUF_UPLOAD);

    // Each band fills the staging buffer from offset 0 again, so the loop relies on a band's
    // submission having finished when pgraph_vk_end_single_time_commands returns.
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    pgraph_vk_begin_debug_marker(r, cmd, label, "pgraph_vk_upload_surface_data");
    memory_barrier(cmd);
    if (ds) {
      // The packed words gather in the compute input buffer; the last band
      // unpacks them.
      const VkBufferCopy c = {0, static_cast<VkDeviceSize>(y) * row_bytes,
                              static_cast<VkDeviceSize>(rows) * row_bytes};
      // The destination offset puts the bands back to back: with rows of 2560 bytes, the band
      // starting at row 409 lands at byte 1047040. Unpacking therefore sees one whole surface,
      // however many bands it took.
      vkCmdCopyBuffer(cmd, up.buffer, buffer(r, NV2A_VK_BUF_COMPUTE_IN).buffer, 1, &c);
    } else {
      // Only the first band can need this transition. The later ones must find the image already
      // in the transfer layout with the earlier rows kept.
      if (scratch_layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
        image_barrier(cmd, s->scratch, aspect, scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        scratch_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      }
      VkBufferImageCopy regions[2];
      const uint32_t n = copy_regions(r, s, s->width, y, rows, 0, regions);
      vkCmdCopyBufferToImage(cmd, up.buffer, s->scratch, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n,
                             regions);
    }
    pgraph_vk_end_debug_marker(r, cmd);
    pgraph_vk_end_single_time_commands(pg, cmd);
  }
  free(temp);
  // The image now matches guest memory: only later CPU writes may make a
  // range read drop rendering.
  memory_region_test_and_clear_dirty(nullptr, s->addr, s->size, 6);

  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  pgraph_vk_begin_debug_marker(r, cmd, label, "pgraph_vk_upload_surface_data");
  memory_barrier(cmd);
  const uint32_t sw = s->width * s->scale, sh = s->height * s->scale;
  if (ds) {
    const VkBuffer in = buffer(r, NV2A_VK_BUF_COMPUTE_IN).buffer;
    const VkBuffer out = buffer(r, NV2A_VK_BUF_COMPUTE_OUT).buffer;
    // Unpacking writes its output at the scaled size, depth first and stencil at the aligned
    // offset, which is why the regions below are built with sw and sh.
    pgraph_vk_unpack_depth_stencil(pg, s, cmd, in, out);
    memory_barrier(cmd);
    if (scratch_layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
      image_barrier(cmd, s->scratch, aspect, scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      scratch_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    VkBufferImageCopy regions[2];
    const uint32_t n = copy_regions(r, s, sw, 0, sh, 0, regions);
    vkCmdCopyBufferToImage(cmd, out, s->scratch, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, regions);
  }
  image_barrier(cmd, s->scratch, aspect, scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  s->scratch_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  image_barrier(cmd, s->image, aspect, attachment_layout(s), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // For depth-stencil the scratch image already holds scaled data, so a one-to-one copy will do.
  // Colour sits there at guest size and can be copied only at scale 1; any other scale needs the
  // blit.
  if (ds || s->scale == 1) {
    VkImageCopy copies[2];
    const uint32_t w = ds ? sw : s->width, h = ds ? sh : s->height;
    VkBufferImageCopy regions[2];
    // Called here only for its aspect masks and its count: one image copy for each of depth and
    // stencil. The buffer offsets it works out are not used.
    const uint32_t n = copy_regions(r, s, w, 0, h, 0, regions);
    for (uint32_t i = 0; i < n; i++) {
      copies[i] = {};
      copies[i].srcSubresource = regions[i].imageSubresource;
      copies[i].dstSubresource = regions[i].imageSubresource;
      copies[i].extent = {w, h, 1};
    }
    vkCmdCopyImage(cmd, s->scratch, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, copies);
  } else {
    // Nearest filtering repeats each guest texel without mixing neighbours. At scale 2 a 640 by
    // 480 surface fills 1280 by 960, every texel becoming a 2 by 2 block.
    VkImageBlit blit = {};
    blit.srcSubresource = {aspect, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<int32_t>(s->width), static_cast<int32_t>(s->height), 1};
    blit.dstSubresource = {aspect, 0, 0, 1};
    blit.dstOffsets[1] = {static_cast<int32_t>(sw), static_cast<int32_t>(sh), 1};
    vkCmdBlitImage(cmd, s->scratch, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
  }
  // Drawing and later transfers assume the image is in its attachment layout, so it has to be put
  // back before this ends.
  image_barrier(cmd, s->image, aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, attachment_layout(s));
  pgraph_vk_end_debug_marker(r, cmd);
  pgraph_vk_profile(NV2A_PROF_QUEUE_SUBMIT_4);
  pgraph_vk_end_single_time_commands(pg, cmd);
}

// Brings the image to guest size and packing on the GPU, reads it back in bands and writes it to
// guest memory, then gives up page ownership and clears the dirty flags. Without force only a
// surface marked download_pending is handled.
void pgraph_vk_download_surface(NV2ADeviceState* d, NV2AVkSurface* s, bool force) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!(force || s->download_pending) || !s->width || !s->height) return;
  pgraph_vk_profile(NV2A_PROF_SURF_DOWNLOAD);
  const bool ds = is_depth_stencil(s);
  // Draws to this surface may still sit in the command buffer being recorded, and a copy submitted
  // now would miss them. With a buffer begun at time 40, a surface drawn at 42 forces a finish,
  // while one last drawn at 37 does not.
  const bool drawn_here = r->in_command_buffer && s->draw_time >= r->command_buffer_start_time;
  if (ds && (drawn_here || pgraph_vk_compute_needs_finish(r)))
    pgraph_vk_finish(pg, drawn_here ? NV2A_VK_FINISH_SURFACE_DOWN
                                    : NV2A_VK_FINISH_NEED_BUFFER_SPACE);
  else if (!ds && drawn_here)
    pgraph_vk_finish(pg, NV2A_VK_FINISH_SURFACE_DOWN);
  if (ds && !pgraph_vk_ensure_compute_buffers(pg, pgraph_vk_compute_bytes_for(r, s))) {
    pgraph_vk_surface_lazy_release(s);
    return;
  }

  const uint32_t bpp = s->fmt.bytes_per_pixel;
  const size_t row_bytes = static_cast<size_t>(s->width) * bpp;
  // Owned pages are written through the tracker's always-writable view and
  // released only once final: released first, a guest thread's write in
  // between would be overwritten by the copy.
  const bool owned = s->gpu_owned;
  uint8_t* guest = owned ? nv2a_dirty_gpu_writer(s->addr, s->size) : nullptr;
  if (!guest) {
    // Only a surface reaching past the window has no view: released first.
    if (owned) pgraph_vk_surface_lazy_release(s);
    guest = d->vram_ptr + s->addr;
  }
  uint8_t* dst = guest;
  size_t pitch = s->pitch;
  uint8_t* temp = nullptr;
  // Bands of a swizzled surface collect in a linear temporary, and guest memory is written in one
  // go after the last band.
  if (s->swizzle) {
    temp = static_cast<uint8_t*>(malloc(row_bytes * s->height));
    dst = temp;
    pitch = row_bytes;
  }

  static const float label[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  const VkImageAspectFlags aspect = s->fmt.aspect;
  const uint32_t sw = s->width * s->scale, sh = s->height * s->scale;
  // One pass brings the image into a packed guest-sized form: the compute
  // output for depth-stencil, else the scratch image (or the image itself).
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  pgraph_vk_begin_debug_marker(r, cmd, label, "download_surface_to_buffer");
  image_barrier(cmd, s->image, aspect, attachment_layout(s), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkImage source = s->image;
  if (ds) {
    VkBufferImageCopy regions[2];
    const uint32_t n = copy_regions(r, s, sw, 0, sh, 0, regions);
    memory_barrier(cmd);
    vkCmdCopyImageToBuffer(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           buffer(r, NV2A_VK_BUF_COMPUTE_IN).buffer, n, regions);
    memory_barrier(cmd);
    pgraph_vk_pack_depth_stencil(pg, s, cmd, buffer(r, NV2A_VK_BUF_COMPUTE_IN).buffer,
                                 buffer(r, NV2A_VK_BUF_COMPUTE_OUT).buffer, true);
    memory_barrier(cmd);
  } else if (s->scale != 1) {
    // The scratch image takes the rendering scaled back down to guest size, so the bands below can
    // be measured in guest rows whatever the scale.
    image_barrier(cmd, s->scratch, aspect, s->scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit blit = {};
    blit.srcSubresource = {aspect, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<int32_t>(sw), static_cast<int32_t>(sh), 1};
    blit.dstSubresource = {aspect, 0, 0, 1};
    blit.dstOffsets[1] = {static_cast<int32_t>(s->width), static_cast<int32_t>(s->height), 1};
    vkCmdBlitImage(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->scratch,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    image_barrier(cmd, s->scratch, aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Recorded so that the next transfer names the right old layout for the scratch image.
    s->scratch_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    source = s->scratch;
  }

  // The first band shares that submission, the last one takes the image
  // back to its attachment layout: one submission for most surfaces.
  NV2AVkBuffer& down = buffer(r, NV2A_VK_BUF_DOWNLOAD);
  const uint32_t band = pgraph_vk_band_rows(row_bytes, down.size);
  for (uint32_t y = 0; y < s->height; y += band) {
    const uint32_t rows = std::min(band, s->height - y);
    // The first band goes on recording into the command buffer opened above; each later one needs
    // its own, since the previous one has been submitted.
    if (y > 0) {
      cmd = pgraph_vk_begin_single_time_commands(pg);
      pgraph_vk_begin_debug_marker(r, cmd, label, "download_surface_to_buffer");
    }
    memory_barrier(cmd);
    if (ds) {
      const VkBufferCopy c = {static_cast<VkDeviceSize>(y) * row_bytes, 0,
                              static_cast<VkDeviceSize>(rows) * row_bytes};
      vkCmdCopyBuffer(cmd, buffer(r, NV2A_VK_BUF_COMPUTE_OUT).buffer, down.buffer, 1, &c);
    } else {
      VkBufferImageCopy regions[2];
      const uint32_t n = copy_regions(r, s, s->width, y, rows, 0, regions);
      vkCmdCopyImageToBuffer(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, n,
                             regions);
    }
    memory_barrier(cmd);
    // True only for the last band, as in 409 + 71 = 480. Until then the image stays in the
    // transfer layout, because at scale 1 a colour image is itself the source of the remaining
    // bands.
    if (y + rows >= s->height)
      image_barrier(cmd, s->image, aspect, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    attachment_layout(s));
    pgraph_vk_end_debug_marker(r, cmd);
    pgraph_vk_profile(NV2A_PROF_QUEUE_SUBMIT_1);
    pgraph_vk_end_single_time_commands(pg, cmd);
    if (pgraph_vk_download_copy_hook) pgraph_vk_download_copy_hook(s);
    // A failed map loses this band's rows but keeps the layouts right.
    if (uint8_t* mapped = map(r, NV2A_VK_BUF_DOWNLOAD)) {
      // Without this the CPU could read stale cached bytes where the memory is not host-coherent.
      // It has to come after the submission has finished and before the copy.
      nv2a_vk_mem_invalidate(r->allocator, down.allocation, 0, VK_WHOLE_SIZE);
      copy_rows(dst + y * pitch, pitch, mapped, row_bytes, row_bytes, rows);
      unmap(r, NV2A_VK_BUF_DOWNLOAD);
    }
  }

  if (temp) {
    swizzle_box(temp, s->width, s->height, 1, guest, static_cast<uint32_t>(row_bytes), 0, bpp);
    pgraph_vk_profile(NV2A_PROF_SURF_SWIZZLE);
    free(temp);
  }
  // gpu_owned is looked at again because the fallback above may already have released the pages,
  // and they must not be released twice.
  if (owned && s->gpu_owned) {
    s->gpu_owned = false;
    nv2a_dirty_gpu_release_written(s->addr, s->size);
  }
  // Tells these two dirty clients that the guest bytes have changed. Client 6 is left out: the
  // range check below takes it as a sign of CPU writes and would throw rendering away.
  memory_region_set_client_dirty(nullptr, s->addr, s->size, 0);
  memory_region_set_client_dirty(nullptr, s->addr, s->size, 4);
  s->draw_dirty = false;
  s->download_pending = false;
}

void pgraph_vk_surface_download_if_dirty(NV2ADeviceState* d, NV2AVkSurface* s) {
  if (s->draw_dirty) pgraph_vk_download_surface(d, s, true);
}

// Brings guest memory up to date for a reader of the range. Each overlapping surface is settled
// one way: a CPU write since the last upload wins over the rendering, otherwise dirty rendering is
// downloaded.
void pgraph_vk_download_surfaces_in_range_if_dirty(NV2APgraphState* pg, uint64_t start,
                                                   uint64_t size) {
  NV2ADeviceState* d = pgraph_vk_device_of(pg);
  for (NV2AVkSurface* s = pgraph_vk_state(pg)->surfaces->active; s; s = s->next) {
    // Half-open ranges: a surface at 0x2000 does not overlap a read of 0x1000 bytes from 0x1000.
    if (!(s->addr < start + size && start < s->addr + s->size)) continue;
    // The test covers the whole surface, not just the part being read, and clears the mark as it
    // goes. The rendering is dropped, the image is reloaded at the next update, and owned pages
    // are released because no download will follow to do it.
    if (memory_region_test_and_clear_dirty(nullptr, s->addr, s->size, 6)) {
      s->draw_dirty = false;
      s->upload_pending = true;
      pgraph_vk_surface_lazy_release(s);
    } else if (s->draw_dirty) {
      pgraph_vk_download_surface(d, s, true);
    }
  }
}

// Gives the pages back without writing anything to them. Rendering that must reach guest memory
// has to be downloaded instead, and that releases the pages itself. Calling it on a surface that
// owns nothing is harmless.
void pgraph_vk_surface_lazy_release(NV2AVkSurface* s) {
  if (!s->gpu_owned) return;
  s->gpu_owned = false;
  nv2a_dirty_gpu_release(s->addr, s->size);
}

// Without lazy downloads the result is copied out at once. Otherwise the pages are only taken
// over, and the copy waits until something touches them or asks for it. A surface that already
// owns its pages is not claimed a second time.
void pgraph_vk_surface_drawing_done(NV2ADeviceState* d, NV2AVkSurface* s) {
  if (!pgraph_vk_lazy_downloads()) {
    pgraph_vk_download_surface(d, s, true);
    return;
  }
  if (s->draw_dirty && !s->gpu_owned) {
    s->gpu_owned = true;
    nv2a_dirty_gpu_own(s->addr, s->size);
  }
}

// For threads other than the FIFO thread. The lock is held just long enough to check and mark the
// surface, and is dropped before the wait so that the FIFO thread can take it to do the download.
void pgraph_vk_wait_for_surface_download(NV2AVkSurface* s) {
  NV2ADeviceState* d = fault_device();
  NV2AVkSurfaces* ss = pgraph_vk_state(&d->pgraph)->surfaces;
  {
    std::lock_guard<std::mutex> hold(d->pgraph.lock);
    if (!s->draw_dirty) return;
    s->download_pending = true;
  }
  pgraph_vk_request_and_wait(d, ss->download);
}

// Serves the download request on the FIFO thread. Passing force as false limits it to surfaces
// marked download_pending. The request is completed even if none were marked, or its waiter would
// sleep on.
void pgraph_vk_process_pending_downloads(NV2ADeviceState* d) {
  NV2AVkSurfaces* ss = pgraph_vk_state(&d->pgraph)->surfaces;
  for (NV2AVkSurface* s = ss->active; s; s = s->next) pgraph_vk_download_surface(d, s, false);
  complete(ss->download);
}

// Answers a different request from the one above, and takes every surface with dirty rendering
// whether or not it was marked.
void pgraph_vk_download_dirty_surfaces(NV2ADeviceState* d) {
  NV2AVkSurfaces* ss = pgraph_vk_state(&d->pgraph)->surfaces;
  for (NV2AVkSurface* s = ss->active; s; s = s->next) pgraph_vk_surface_download_if_dirty(d, s);
  complete(ss->dirty_download);
}

void pgraph_vk_gpu_fault_handler(uint64_t addr, uint64_t len, int write, int not_gpu_thread) {
  if (not_gpu_thread) {
    pgraph_vk_gpu_page_fault(addr, len, write != 0);
    return;
  }
  // The FIFO thread itself touched an owned page, holding the PGRAPH lock:
  // it downloads in place instead of waiting for itself.
  NV2ADeviceState* d = fault_device();
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  if (!r || !r->surfaces) return;
  for (NV2AVkSurface* s = r->surfaces->active; s; s = s->next) {
    if (!s->gpu_owned || !(s->addr < addr + len && addr < s->addr + s->size)) continue;
    // The guest is about to change these bytes, so the image must be loaded again afterwards. The
    // download below does not clear this flag.
    if (write) s->upload_pending = true;
    // Either branch ends ownership, which is what lets the faulting access go ahead; only dirty
    // rendering has to be written out first.
    if (s->draw_dirty) pgraph_vk_download_surface(d, s, true);
    else pgraph_vk_surface_lazy_release(s);
  }
}

// Handles a fault on a thread that cannot download by itself: it marks the dirty surfaces, then
// waits for the FIFO thread to serve them. Returns true only if it waited for a download. Clean
// surfaces are simply released under the lock.
bool pgraph_vk_gpu_page_fault(uint64_t addr, uint64_t len, bool write) {
  NV2ADeviceState* d = fault_device();
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  if (!r || !r->surfaces) return false;
  NV2AVkSurfaces* ss = r->surfaces;
  bool needed = false;
  {
    std::lock_guard<std::mutex> hold(d->pgraph.lock);
    for (NV2AVkSurface* s = ss->active; s; s = s->next) {
      if (!s->gpu_owned || !(s->addr < addr + len && addr < s->addr + s->size)) continue;
      if (s->draw_dirty) {
        // All overlapping surfaces are marked in one pass, so a single request covers them however
        // many share the faulting range.
        s->download_pending = true;
        needed = true;
      } else {
        pgraph_vk_surface_lazy_release(s);
      }
      if (write) s->upload_pending = true;
    }
  }
  if (!needed) return false;
  // Reached with the PGRAPH lock already released; the FIFO thread needs it to carry out the
  // request.
  pgraph_vk_request_and_wait(d, ss->download);
  return true;
}
