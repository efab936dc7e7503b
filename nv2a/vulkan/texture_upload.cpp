// Guest texels into texture images: host layers (unswizzled, S3TC decoded,
// converted), uploads through the shared upload buffer in as few passes as
// fit, copies of rendered surfaces image to image (depth through the pack
// pass), and generated mip chains by successive blits.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/texpack.h"
#include "nv2a/vulkan/textures.h"

namespace {

// Fills Vulkan texture images from guest texels or from a rendered surface. upload_texture_image
// first tries to unswizzle straight into the mapped upload buffer; if that declines, it builds
// malloc'ed host levels, one per layer and mip level, and put_level feeds them to UploadPasses,
// which submits a pass whenever the buffer is full. The last pass makes the image readable by
// shaders, or generates its mip chain, which ends in the same state. Surface copies bypass guest
// memory and the upload buffer. t->layout carries the image's layout from one step to the next, so
// it must match what the commands leave behind.
bool is_dxt(uint32_t f) {
  return f == NV2A_TEX_FMT_DXT1 || f == NV2A_TEX_FMT_DXT3 || f == NV2A_TEX_FMT_DXT5;
}
// Call only when is_dxt holds: any format other than DXT1 and DXT3 comes out as DXT5.
int dxt_kind(uint32_t f) {
  return f == NV2A_TEX_FMT_DXT1 ? S3TC_DXT1 : f == NV2A_TEX_FMT_DXT3 ? S3TC_DXT3 : S3TC_DXT5;
}
// Guest bytes of one 4x4 block.
uint64_t dxt_block(uint32_t f) { return f == NV2A_TEX_FMT_DXT1 ? 8 : 16; }

// A guest source that may end before what the shape asks for: reads past the
// end give no level rather than bytes of something else.
struct Cursor {
  const uint8_t* base;
  uint64_t length;
  uint64_t at;
  // Does not advance: the caller adds n to at once the level is used. Testing at first keeps
  // length - at from wrapping, and comparing n with the remainder avoids overflow in at + n. With
  // length 100 and at 96, 4 bytes are granted and 8 are not.
  const uint8_t* take(uint64_t n) {
    if (at > length || n > length - at) return nullptr;
    return base + at;
  }
};

// A level whose format the host takes as it is, or converted by the model.
void set_level(NV2AVkTextureLevel* l, uint32_t w, uint32_t h, uint32_t d, uint8_t* data,
               uint64_t size) {
  *l = {w, h, d, data, size};
}

// Returns a malloc'ed buffer the caller owns, with its length in size, which differs from the
// guest length when the format was converted.
uint8_t* unswizzled(const NV2AVkTextureSource& src, const uint8_t* p, uint32_t w, uint32_t h,
                    uint32_t d, uint32_t n, uint64_t* size) {
  // Widened to 64 bits before multiplying, so large dimensions cannot wrap past the limit test.
  const uint64_t bytes = uint64_t{n} * w * h * d;
  if (bytes > NV2A_TEXTURE_MAX_BYTES) return nullptr;
  auto* out = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  if (!out) return nullptr;
  unswizzle_box(p, w, h, d, out, size_t{n} * w, size_t{n} * w * h, n);
  // A null result from the conversion means the unswizzled texels are used as they are, and out
  // itself is handed on.
  size_t converted_size = 0;
  uint8_t* converted =
      pgraph_convert_texture_data(&src.shape, out, bytes, src.palette, src.palette_length, w, h, d,
                                  size_t{n} * w, size_t{n} * w * h, &converted_size);
  if (converted) {
    free(out);
    *size = converted_size;
    return converted;
  }
  *size = bytes;
  return out;
}

// Fills level 0 of layer 0 only. Linear textures get no mip levels, faces or slices here.
void layers_linear(const NV2AVkTextureSource& src, uint32_t n, NV2AVkTextureLayers* out) {
  const PGRAPHTextureShape& s = src.shape;
  const uint32_t w = s.width, h = s.height, pitch = s.pitch;
  size_t size = 0;
  uint8_t* data = pgraph_convert_texture_data(&s, src.texels, src.length, src.palette,
                                              src.palette_length, w, h, 1, pitch, 0, &size);
  // No conversion took place: rows are packed tightly and the pitch padding dropped. With 4 byte
  // texels, width 100 and pitch 512, row y is 400 bytes read from offset y * 512.
  if (!data) {
    const uint64_t row = uint64_t{n} * w;
    size = row * h;
    if (size > NV2A_TEXTURE_MAX_BYTES) return;
    data = static_cast<uint8_t*>(calloc(size ? size : 1, 1));
    if (!data) return;
    // Rows past the end of guest memory stay zero.
    for (uint32_t y = 0; y < h; y++) {
      const uint64_t at = uint64_t{y} * pitch;
      // Must come before the copy, whose src.length - at would wrap otherwise. A row that
      // straddles the end is copied in part.
      if (at >= src.length) break;
      memcpy(data + y * row, src.texels + at, std::min<uint64_t>(row, src.length - at));
    }
  }
  set_level(&out->levels[0], w, h, 1, data, size);
}

// Six layers for a cube map, else one. A level without data keeps its null pointer, and uploads
// skip it.
void layers_2d(const NV2AVkTextureSource& src, uint32_t n, uint32_t W, uint32_t H,
               NV2AVkTextureLayers* out) {
  const PGRAPHTextureShape& s = src.shape;
  const uint32_t f = s.color_format;
  const uint64_t stride = pgraph_vk_cube_face_stride(s);
  const uint32_t layers = s.cubemap ? 6 : 1;
  const uint32_t levels = std::min(s.levels, NV2A_VK_TEXTURE_LEVELS);
  for (uint32_t i = 0; i < layers; i++) {
    // Each face starts at its own multiple of the stride, not where the previous one ended,
    // because the stride is rounded up. It is 0 for a plain texture, which has only face 0.
    Cursor c{src.texels, src.length, i * stride};
    uint32_t w = W, h = H;
    for (uint32_t j = 0; j < levels; j++) {
      // Halving can reach 0 on the short side: 8x2 goes on as 4x1, 2x1, 1x1.
      w = std::max(w, 1u);
      h = std::max(h, 1u);
      uint8_t* data = nullptr;
      uint64_t size = 0;
      if (is_dxt(f)) {
        // Partial blocks count whole: a 10x6 DXT1 level takes 3 * 2 blocks of 8 bytes, 48 in all.
        const uint64_t need = uint64_t{(w + 3) / 4} * ((h + 3) / 4) * dxt_block(f);
        const uint8_t* p = c.take(need);
        // Smaller levels lie further on, so the rest of this face is given up too; the next face
        // is still tried.
        if (!p) break;
        data = s3tc_decompress_2d(dxt_kind(f), p, w, h);
        size = uint64_t{w} * h * 4;
        c.at += need;
      } else {
        const uint64_t need = uint64_t{n} * w * h;
        const uint8_t* p = c.take(need);
        if (!p) break;
        data = unswizzled(src, p, w, h, 1, n, &size);
        // Advances by the guest size, not by size, which may describe converted texels.
        c.at += need;
      }
      if (!data) break;
      // Faces are a fixed NV2A_VK_TEXTURE_LEVELS apart, however many levels the shape has;
      // upload_texture_image indexes the same way.
      set_level(&out->levels[NV2A_VK_TEXTURE_LEVELS * i + j], w, h, 1, data, size);
      w /= 2;
      h /= 2;
    }
  }
}

// One layer whose depth halves together with width and height. A 3D level holds all its slices
// back to back, so need covers the whole box.
void layers_3d(const NV2AVkTextureSource& src, uint32_t n, uint32_t W, uint32_t H, uint32_t D,
               NV2AVkTextureLayers* out) {
  const PGRAPHTextureShape& s = src.shape;
  const uint32_t f = s.color_format;
  Cursor c{src.texels, src.length, 0};
  uint32_t w = W, h = H, d = D;
  for (uint32_t j = 0; j < std::min(s.levels, NV2A_VK_TEXTURE_LEVELS); j++) {
    w = std::max(w, 1u);
    h = std::max(h, 1u);
    d = std::max(d, 1u);
    uint8_t* data = nullptr;
    uint64_t size = 0;
    if (is_dxt(f)) {
      // Blocks are 4x4 in width and height only; depth is not rounded, so each slice has its own
      // blocks.
      const uint64_t need = uint64_t{d} * ((w + 3) / 4) * ((h + 3) / 4) * dxt_block(f);
      const uint8_t* p = c.take(need);
      if (!p) break;
      data = s3tc_decompress_3d(dxt_kind(f), p, w, h, d);
      size = uint64_t{w} * h * d * 4;
      c.at += need;
    } else {
      const uint64_t need = uint64_t{n} * w * h * d;
      const uint8_t* p = c.take(need);
      if (!p) break;
      data = unswizzled(src, p, w, h, d, n, &size);
      c.at += need;
    }
    if (!data) break;
    set_level(&out->levels[j], w, h, d, data, size);
    w /= 2;
    h /= 2;
    d /= 2;
  }
}

// The device cannot sample the table's format: every level becomes R, G, B,
// A bytes, which the view's unchanged mapping reads as before.
void convert_to_fallback(VkFormat table, NV2AVkTextureLayers* layers) {
  const uint32_t bpp = pgraph_vk_format_bytes_per_pixel(table);
  for (NV2AVkTextureLevel& l : layers->levels) {
    if (!l.data || !bpp) continue;
    // Counted from the byte size, so all slices of a 3D level are covered.
    const uint64_t count = l.size / bpp;
    auto* rgba = static_cast<uint8_t*>(malloc(count ? count * 4 : 1));
    // On failure the level is cleared, not just freed, so that later steps skip it and
    // pgraph_vk_free_texture_layers does not free it twice.
    if (!rgba || !pgraph_vk_texels_to_rgba8(table, l.data, count, rgba)) {
      free(rgba);
      free(l.data);
      l = {};
      continue;
    }
    free(l.data);
    l.data = rgba;
    l.size = count * 4;
  }
}

// Spreads a field over 0 to 255 by repeating its bits: 6-bit 32 gives 128 | 2 = 130, 4-bit 10
// gives 170. Any width other than 5 or 6 is treated as 4.
uint32_t expand_bits(uint32_t v, uint32_t bits) {
  return bits == 5 ? (v << 3 | v >> 2) : bits == 6 ? (v << 2 | v >> 4) : v * 17;
}

// Changes the layout of count mip levels from level on, in array layer 0 and the colour aspect
// only.
void level_barrier(VkCommandBuffer cmd, VkImage image, uint32_t level, uint32_t count,
                   VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                   VkPipelineStageFlags dst_stage) {
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, count, 0, 1};
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

void buffer_barrier(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize size,
                    VkAccessFlags src_access, VkAccessFlags dst_access,
                    VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  VkBufferMemoryBarrier b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.size = size;
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 1, &b, 0, nullptr);
}

constexpr float UPLOAD_LABEL[4] = {0.0f, 0.5f, 1.0f, 1.0f};

// The upload buffer filled pass by pass; a pass is submitted when the next
// piece does not fit, so nothing is written past the buffer's end.
struct UploadPasses {
  NV2APgraphState* pg;
  NV2AVkRendererState* r;
  NV2AVkTextureBinding* t;
  NV2AVkBuffer* buf;
  // Null when mapping failed and between submit and the next map; put then refuses to write.
  uint8_t* mapped;
  // Bytes of the buffer used by the current pass.
  VkDeviceSize offset;
  // Grows on demand and is kept from pass to pass; upload_texture_image frees it after the last
  // one.
  VkBufferImageCopy* regions;
  size_t num_regions, cap_regions;
  // Only the first pass moves the image to the transfer layout; later passes find it there.
  bool first;

  bool put(const uint8_t* data, VkDeviceSize size, uint32_t texel, const VkBufferImageCopy& region) {
    // A buffer offset in an image copy must be a multiple of the texel size. Division is used
    // because that size need not be a power of two: offset 10 with 3 byte texels becomes 12.
    offset = (offset + texel - 1) / texel * texel;
    if (offset + size > buf->size) flush();
    // Tested again after the flush: false means the mapping failed or the piece is larger than the
    // whole buffer.
    if (!mapped || offset + size > buf->size) return false;
    memcpy(mapped + offset, data, size);
    add_region(region, size);
    return true;
  }

  // A region for the size bytes at the current offset.
  void add_region(const VkBufferImageCopy& region, VkDeviceSize size) {
    if (num_regions == cap_regions) {
      cap_regions = cap_regions ? cap_regions * 2 : 32;
      regions = static_cast<VkBufferImageCopy*>(realloc(regions, cap_regions * sizeof *regions));
    }
    regions[num_regions] = region;
    // The offset is filled in here, so callers can leave bufferOffset at 0.
    regions[num_regions++].bufferOffset = offset;
    offset += size;
  }

  void map() {
    void* p = nullptr;
    mapped = NV2A_VK_OK(nv2a_vk_mem_map(r->allocator, buf->allocation, &p))
                 ? static_cast<uint8_t*>(p)
                 : nullptr;
  }

  // Submits what the buffer holds; the last pass also leaves the image ready.
  void submit(bool last) {
    if (mapped) {
      // Makes the written bytes visible to the device when the memory is not host coherent; only
      // the used part is flushed.
      nv2a_vk_mem_flush(r->allocator, buf->allocation, 0, offset);
      nv2a_vk_mem_unmap(r->allocator, buf->allocation);
      mapped = nullptr;
    }
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    pgraph_vk_begin_debug_marker(r, cmd, UPLOAD_LABEL, "upload_texture_image");
    // Makes the host's writes to the buffer visible to the copy.
    buffer_barrier(cmd, buf->buffer, VK_WHOLE_SIZE, VK_ACCESS_HOST_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
    if (first) {
      pgraph_vk_transition_image_layout(pg, cmd, t->image, t->format, t->layout,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      t->layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      first = false;
    }
    // A copy with zero regions is not allowed, but the pass still runs, since the image needs its
    // layout change even when no level had data.
    if (num_regions)
      vkCmdCopyBufferToImage(cmd, buf->buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<uint32_t>(num_regions), regions);
    if (last) {
      // Without generated levels only the layout changes; otherwise pgraph_vk_generate_mipmaps
      // makes the change itself after its blits.
      if (t->generated_levels < 2) {
        pgraph_vk_transition_image_layout(pg, cmd, t->image, t->format,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      } else {
        pgraph_vk_generate_mipmaps(pg, cmd, t, t->extent.width, t->extent.height);
      }
    } else {
      // The next pass overwrites the buffer this one reads.
      buffer_barrier(cmd, buf->buffer, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_READ_BIT,
                     VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_HOST_BIT);
    }
    pgraph_vk_profile(NV2A_PROF_QUEUE_SUBMIT_4);
    pgraph_vk_end_debug_marker(r, cmd);
    pgraph_vk_end_single_time_commands(pg, cmd);
    if (r->textures) r->textures->counters.upload_passes++;
    // The next pass starts at the front of the buffer; the regions array keeps its capacity.
    num_regions = 0;
    offset = 0;
  }

  // submit unmaps the buffer, so it is mapped again before more data arrives.
  void flush() {
    submit(false);
    map();
  }
};

// One level of one layer into the passes: whole when it fits, else in bands
// of rows of each slice.
void put_level(UploadPasses& up, const NV2AVkTextureLevel& l, uint32_t layer, uint32_t level) {
  const uint64_t texels = uint64_t{l.width} * l.height * l.depth;
  // Skips empty levels and sizes that are not a whole number of texels, as the texel size is
  // derived by this division.
  if (!texels || l.size % texels) return;
  const uint32_t texel = static_cast<uint32_t>(l.size / texels);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
  // Compared with the whole buffer, not the free part: put flushes first when the rest is too
  // small.
  if (l.size <= up.buf->size) {
    region.imageExtent = {l.width, l.height, l.depth};
    up.put(l.data, l.size, texel, region);
    return;
  }
  // With 4 byte texels and width 1024 a row is 4096 bytes, so an empty 1 MiB buffer takes 256 rows
  // and a 1024x512 level goes up in two bands.
  const uint64_t row = uint64_t{texel} * l.width;
  for (uint32_t z = 0; z < l.depth; z++) {
    for (uint32_t y = 0; y < l.height;) {
      // Room left after the alignment put will apply. The min keeps the subtraction from wrapping
      // when the aligned offset lies past the end.
      uint64_t room = up.buf->size - std::min(up.buf->size, (up.offset + texel - 1) / texel * texel);
      if (room < row) {
        up.flush();
        room = up.buf->size;
      }
      const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(room / row, l.height - y));
      // A single row exceeds the whole buffer: stop, or the loop would flush forever without
      // moving y.
      if (!rows) return;
      region.imageOffset = {0, static_cast<int32_t>(y), static_cast<int32_t>(z)};
      region.imageExtent = {l.width, rows, 1};
      const uint8_t* p = l.data + (uint64_t{z} * l.height + y) * row;
      if (!up.put(p, rows * row, texel, region)) return;
      y += rows;
    }
  }
}

// Swizzled texels the host takes as they are go from guest memory straight
// into the staging buffer: no intermediate copy. False, with nothing
// written, when the texture needs decoding or conversion or does not fit one
// pass; the layers then take over.
bool unswizzle_into_staging(UploadPasses& up, const NV2AVkTextureSource& src,
                            const uint8_t** level0) {
  const PGRAPHTextureShape& s = src.shape;
  const NV2AColorFormatInfo* info = nv2a_color_format_info(s.color_format);
  // Every test comes before the first write, so a refusal leaves the buffer and regions untouched
  // for the layers. Palette and R6G5B5 textures are left to the converting path, as is any format
  // the host replaces by another. Signed bump textures skip that last comparison.
  const NV2AVkTextures* T = up.r->textures;
  if (!info || info->linear || s.dimensionality != 2 || is_dxt(s.color_format) ||
      s.color_format == NV2A_TEX_FMT_PALETTE8 || s.color_format == NV2A_TEX_FMT_R6G5B5 ||
      !up.mapped || !T ||
      (!s.signed_bump &&
       T->host_format[s.color_format] != pgraph_vk_texture_format_table[s.color_format].vk_format))
    return false;
  const uint32_t n = info->bytes_per_texel;
  uint32_t W, H, D;
  pgraph_vk_bordered_extent(s, &W, &H, &D);
  const uint64_t stride = pgraph_vk_cube_face_stride(s);
  const uint32_t layers = s.cubemap ? 6 : 1;
  const uint32_t levels = std::min({s.levels, up.t->mip_levels, NV2A_VK_TEXTURE_LEVELS});
  // total is what one face writes to the buffer, end what its full guest chain spans. A 4x4
  // texture with 4 byte texels and 3 levels has end 64 + 16 + 4 = 84, but total 64 if the image
  // has a single level.
  uint64_t total = 0, end = 0;
  for (uint32_t j = 0, w = W, h = H; j < s.levels; j++, w = std::max(1u, w / 2), h = std::max(1u, h / 2)) {
    if (j < levels) total += uint64_t{n} * w * h;
    end += uint64_t{n} * w * h;
  }
  // No padding needs counting: the offset starts at 0 and each level is a multiple of n bytes. The
  // second test checks that the last face's full chain ends inside the source.
  if (total * layers > up.buf->size || (layers - 1) * stride + end > src.length) return false;
  for (uint32_t i = 0; i < layers; i++) {
    const uint8_t* p = src.texels + i * stride;
    for (uint32_t j = 0, w = W, h = H; j < levels; j++) {
      const uint64_t size = uint64_t{n} * w * h;
      up.offset = (up.offset + n - 1) / n * n;
      // Points into mapped memory, so it is valid only until submit unmaps the buffer.
      if (i == 0 && j == 0) *level0 = up.mapped + up.offset;
      unswizzle_box(p, w, h, 1, up.mapped + up.offset, size_t{n} * w, 0, n);
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, j, i, 1};
      region.imageExtent = {w, h, 1};
      up.add_region(region, size);
      // Guest levels follow each other without gaps; only faces are spaced by the stride.
      p += size;
      w = std::max(1u, w / 2);
      h = std::max(1u, h / 2);
    }
  }
  return true;
}

}  // namespace

// Distance in bytes between the faces of a cube map, counting all guest levels, including those
// not uploaded. 0 for anything else, and for an unknown format.
uint64_t pgraph_vk_cube_face_stride(const PGRAPHTextureShape& s) {
  if (!s.cubemap) return 0;
  const NV2AColorFormatInfo* info = nv2a_color_format_info(s.color_format);
  if (!info) return 0;
  uint32_t w = s.width, h = s.height, d = 0;
  if (!info->linear && s.border) pgraph_vk_bordered_extent(s, &w, &h, &d);
  uint64_t sum = 0;
  // The same rule as the guest length: partial DXT blocks take a whole block.
  for (uint32_t j = 0; j < s.levels; j++) {
    const uint64_t lw = std::max(w, 1u), lh = std::max(h, 1u);
    sum += is_dxt(s.color_format) ? (lw + 3) / 4 * ((lh + 3) / 4) * dxt_block(s.color_format)
                                  : lw * lh * info->bytes_per_texel;
    w /= 2;
    h /= 2;
  }
  // Rounded up to 128 bytes: an 8x8 DXT1 face with 4 levels has 32 + 8 + 8 + 8 = 56 bytes, so the
  // next face starts at 128.
  return (sum + 127) / 128 * 128;
}

// Size of level 0 as stored in guest memory. A border on a swizzled texture doubles each side,
// with a minimum of 16: 4 gives 16, 32 gives 64. Depth grows only for 3D textures; linear and
// unknown formats keep the plain size.
void pgraph_vk_bordered_extent(const PGRAPHTextureShape& s, uint32_t* w, uint32_t* h,
                               uint32_t* d) {
  const NV2AColorFormatInfo* info = nv2a_color_format_info(s.color_format);
  const bool bordered = info && !info->linear && s.border;
  *w = bordered ? std::max(16u, 2 * s.width) : s.width;
  *h = bordered ? std::max(16u, 2 * s.height) : s.height;
  *d = bordered && s.dimensionality == 3 ? std::max(16u, 2 * s.depth) : s.depth;
}

// The caller owns the result and releases it with pgraph_vk_free_texture_layers. Null means an
// unknown format, no texels or no memory; a level that could not be read shows only as null data
// inside the result.
NV2AVkTextureLayers* pgraph_vk_get_texture_layers_from(NV2AVkRendererState* r,
                                                       const NV2AVkTextureSource& src) {
  const PGRAPHTextureShape& s = src.shape;
  const NV2AColorFormatInfo* info = nv2a_color_format_info(s.color_format);
  if (!info || !src.texels) return nullptr;
  // Zeroed, since null data is what marks a level as absent.
  auto* layers = static_cast<NV2AVkTextureLayers*>(calloc(1, sizeof(NV2AVkTextureLayers)));
  if (!layers) return nullptr;
  uint32_t W, H, D;
  pgraph_vk_bordered_extent(s, &W, &H, &D);
  const uint32_t n = info->bytes_per_texel;
  // Tested before the dimensions, so a linear texture takes this path whatever its dimensionality.
  if (info->linear) {
    layers_linear(src, n, layers);
  } else if (s.dimensionality == 2) {
    layers_2d(src, n, W, H, layers);
  } else if (s.dimensionality == 3 && s.levels) {
    layers_3d(src, n, W, H, D, layers);
  }
  const VkFormat table = pgraph_vk_texture_format_table[s.color_format].vk_format;
  // r may be null, which leaves the texels in the table's format.
  if (r && r->textures && !s.signed_bump && r->textures->host_format[s.color_format] != table)
    convert_to_fallback(table, layers);
  return layers;
}

void pgraph_vk_free_texture_layers(NV2AVkTextureLayers* layers) {
  if (!layers) return;
  for (NV2AVkTextureLevel& l : layers->levels) free(l.data);
  free(layers);
}

// Reads count tightly packed texels and writes 4 bytes for each. The format is tested per texel,
// so an unsupported one returns false before anything is written, while a count of 0 returns true
// for any format.
bool pgraph_vk_texels_to_rgba8(VkFormat format, const uint8_t* src, uint64_t count, uint8_t* dst) {
  for (uint64_t i = 0; i < count; i++, dst += 4) {
    const uint8_t* p;
    uint32_t v;
    switch (format) {
      case VK_FORMAT_R5G6B5_UNORM_PACK16:
        p = src + 2 * i;
        v = p[0] | p[1] << 8;
        dst[0] = expand_bits(v >> 11, 5);
        dst[1] = expand_bits((v >> 5) & 63, 6);
        dst[2] = expand_bits(v & 31, 5);
        dst[3] = 255;
        break;
      case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
        p = src + 2 * i;
        v = p[0] | p[1] << 8;
        dst[0] = expand_bits((v >> 10) & 31, 5);
        dst[1] = expand_bits((v >> 5) & 31, 5);
        dst[2] = expand_bits(v & 31, 5);
        dst[3] = (v & 0x8000) ? 255 : 0;
        break;
      case VK_FORMAT_A4R4G4B4_UNORM_PACK16:
        p = src + 2 * i;
        v = p[0] | p[1] << 8;
        dst[0] = ((v >> 8) & 15) * 17;
        dst[1] = ((v >> 4) & 15) * 17;
        dst[2] = (v & 15) * 17;
        dst[3] = (v >> 12) * 17;
        break;
      case VK_FORMAT_R8_UNORM:
        dst[0] = src[i];
        dst[1] = dst[2] = 0;
        dst[3] = 255;
        break;
      case VK_FORMAT_R8G8_UNORM:
        dst[0] = src[2 * i];
        dst[1] = src[2 * i + 1];
        dst[2] = 0;
        dst[3] = 255;
        break;
      case VK_FORMAT_R8G8B8A8_UNORM:
        memcpy(dst, src + 4 * i, 4);
        break;
      case VK_FORMAT_B8G8R8A8_UNORM:
        p = src + 4 * i;
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        dst[3] = p[3];
        break;
      case VK_FORMAT_R8G8B8_SNORM:
        // The three bytes stay signed values, so this case yields SNORM data, unlike the others.
        memcpy(dst, src + 3 * i, 3);
        dst[3] = 127;  // a missing alpha reads as 1.0
        break;
      default: return false;
    }
  }
  return true;
}

NV2AVkTextureLayers* pgraph_vk_get_texture_layers(NV2APgraphState* pg, int stage) {
  NV2ADeviceState* d = pgraph_vk_device_of(pg);
  PGRAPHTextureBinding b;
  if (!pgraph_get_texture_binding(d, static_cast<unsigned>(stage), &b)) return nullptr;
  // The length is all guest memory from the address on, not the texture's own size; the level
  // builders decide what fits.
  NV2AVkTextureSource src = {b.shape, d->vram_ptr + b.addr, d->vram.size - b.addr,
                             b.palette_length ? d->vram_ptr + b.palette_addr : nullptr,
                             b.palette_length};
  return pgraph_vk_get_texture_layers_from(pgraph_vk_state(pg), src);
}

// Uploads every level available and leaves t ready for sampling. The image must already exist with
// its format, mip_levels and layout set.
void upload_texture_image(NV2APgraphState* pg, const NV2AVkTextureSource& src,
                          NV2AVkTextureBinding* t) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  pgraph_vk_profile(NV2A_PROF_TEX_UPLOAD);
  if (r->textures) r->textures->counters.uploads++;
  const PGRAPHTextureShape& s = src.shape;
  // Fields not listed start at zero, so the first pass begins with offset 0 and no regions.
  UploadPasses up = {pg, r, t, &r->storage_buffers[NV2A_VK_BUF_UPLOAD]};
  up.first = true;
  up.map();
  // Stays null unless the direct path ran; the dump code relies on this to choose where level 0 is
  // read.
  const uint8_t* direct = nullptr;
  NV2AVkTextureLayers* layers =
      unswizzle_into_staging(up, src, &direct) ? nullptr : pgraph_vk_get_texture_layers_from(r, src);
  const NV2AVkTextureFormat& f = pgraph_vk_texture_format_table[s.color_format];
  // Signed bump texels are R8G8_SNORM, which pgraph_vk_texpack_format_ok rejects, so those
  // textures are not dumped.
  const VkFormat host = s.signed_bump ? VK_FORMAT_R8G8_SNORM : t->format;
  const int32_t mapping[4] = {f.mapping.r, f.mapping.g, f.mapping.b, f.mapping.a};
  const bool dump = !s.cubemap && t->replacement_id && s.dimensionality == 2 &&
                    pgraph_vk_texpack_format_ok(host);
  // Level 0 is read from the staging buffer before the pass unmaps it.
  if (direct && dump)
    pgraph_vk_texpack_dump(t->replacement_id, direct, static_cast<int>(t->extent.width),
                           static_cast<int>(t->extent.height), host, mapping);
  if (layers) {
    const uint32_t num_layers = s.cubemap ? 6 : 1;
    for (uint32_t i = 0; i < num_layers; i++) {
      // Limited by the image's own level count, since copying to a level the image lacks is
      // invalid.
      for (uint32_t j = 0; j < std::min(t->mip_levels, NV2A_VK_TEXTURE_LEVELS); j++) {
        const NV2AVkTextureLevel& l = layers->levels[NV2A_VK_TEXTURE_LEVELS * i + j];
        if (l.data) put_level(up, l, i, j);
      }
    }
  }
  // Needed even when nothing was put: it moves the image out of its old layout and unmaps the
  // buffer.
  up.submit(true);
  free(up.regions);

  // Host levels outlive the submit, so unlike the direct path this dump can come after it.
  if (dump && layers && layers->levels[0].data) {
    const NV2AVkTextureLevel& l = layers->levels[0];
    pgraph_vk_texpack_dump(t->replacement_id, l.data, static_cast<int>(l.width),
                           static_cast<int>(l.height), host, mapping);
  }
  pgraph_vk_free_texture_layers(layers);
}

// Expects level 0 filled and all generated levels in the transfer destination layout; leaves them
// all readable by fragment shaders. Only array layer 0 is handled.
void pgraph_vk_generate_mipmaps(NV2APgraphState*, VkCommandBuffer cmd, NV2AVkTextureBinding* t,
                                uint32_t width, uint32_t height) {
  int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  const uint32_t n = t->generated_levels;
  for (uint32_t i = 1; i < n; i++) {
    // Level i - 1 has just been written, by the upload or the previous blit; it must finish and
    // become a source before it is read.
    level_barrier(cmd, t->image, i - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Clamped at 1 like the guest's own levels: 5x2 gives 2x1, then 1x1.
    const int32_t nw = std::max(1, w / 2), nh = std::max(1, h / 2);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
    blit.srcOffsets[1] = {w, h, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
    blit.dstOffsets[1] = {nw, nh, 1};
    vkCmdBlitImage(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    w = nw;
    h = nh;
  }
  // Levels that served as sources and the last one are in different layouts, so they need separate
  // barriers: with n = 4, levels 0 to 2 here and level 3 below.
  if (n >= 2)
    level_barrier(cmd, t->image, 0, n - 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  // With n 0 or 1 this is the only barrier, on level 0.
  level_barrier(cmd, t->image, n ? n - 1 : 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Copies a surface at its scaled size into level 0 of t, colour directly and depth by way of the
// compute buffers. The surface returns to its attachment layout, so drawing to it can go on.
void copy_surface_to_texture(NV2APgraphState* pg, NV2AVkSurface* s, NV2AVkTextureBinding* t) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const uint32_t w = s->width * s->scale, h = s->height * s->scale;
  static const float label[4] = {0.5f, 0.0f, 1.0f, 1.0f};
  VkCommandBuffer cmd;
  if (s->color) {
    pgraph_vk_profile(NV2A_PROF_SURF_TO_TEX);
    cmd = pgraph_vk_begin_nondraw_commands(pg);
    pgraph_vk_begin_debug_marker(r, cmd, label, "copy_surface_to_texture");
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    pgraph_vk_transition_image_layout(pg, cmd, t->image, t->format, t->layout,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy copy = {};
    copy.srcSubresource = {s->fmt.aspect, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {w, h, 1};
    vkCmdCopyImage(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  } else {
    // Depth and stencil are separate in the image but must share one word per texel in the
    // texture, so these formats go through a compute pass; others are copied as they are.
    const bool packed = s->fmt.vk_format == VK_FORMAT_D24_UNORM_S8_UINT ||
                        s->fmt.vk_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    // Finishing and growing the buffers come before any command is recorded here, so the copy
    // cannot be split or keep a replaced buffer.
    if (packed && pgraph_vk_compute_needs_finish(r))
      pgraph_vk_finish(pg, NV2A_VK_FINISH_NEED_BUFFER_SPACE);
    // A surface past the compute buffers' size grows them (after a finish).
    if (!pgraph_vk_ensure_compute_buffers(pg, pgraph_vk_compute_bytes_for(r, s))) return;
    pgraph_vk_profile(NV2A_PROF_SURF_TO_TEX);
    cmd = pgraph_vk_begin_nondraw_commands(pg);
    pgraph_vk_begin_debug_marker(r, cmd, label, "copy_zeta_surface_to_texture");
    VkBufferImageCopy regions[2] = {};
    // A buffer copy region may name only one of depth and stencil, hence a region for each.
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    regions[0].imageExtent = {w, h, 1};
    uint32_t n = 1;
    if (s->fmt.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
      const VkDeviceSize a = r->device_properties.limits.minStorageBufferOffsetAlignment;
      regions[1] = regions[0];
      // Stencil follows depth at the next offset valid for a storage buffer: 100x3 texels take
      // 1200 bytes, so with an alignment of 256 stencil starts at 1280.
      regions[1].bufferOffset = (VkDeviceSize{w} * h * 4 + a - 1) / a * a;
      regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
      n = 2;
    }
    const VkBuffer in = r->storage_buffers[NV2A_VK_BUF_COMPUTE_IN].buffer;
    const VkBuffer out = r->storage_buffers[NV2A_VK_BUF_COMPUTE_OUT].buffer;
    // Earlier transfers and passes in this command buffer used both buffers.
    buffer_barrier(cmd, in, VK_WHOLE_SIZE, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    vkCmdCopyImageToBuffer(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, in, n, regions);
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                      VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    VkBuffer source = in;
    // Without packing, the copied depth is read straight from the input buffer by the next
    // transfer.
    if (!packed) {
      buffer_barrier(cmd, in, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT);
    } else {
      buffer_barrier(cmd, in, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
      buffer_barrier(cmd, out, VK_WHOLE_SIZE,
                     VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                     VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
      pgraph_vk_pack_depth_stencil(pg, s, cmd, in, out, false);
      // Lets a later copy write the input buffer only after the shader has read it.
      buffer_barrier(cmd, in, VK_WHOLE_SIZE, VK_ACCESS_SHADER_READ_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT);
      // The packed result is one 4 byte word per texel, so only that much of the buffer is
      // covered.
      buffer_barrier(cmd, out, VkDeviceSize{w} * h * 4, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT);
      source = out;
    }
    pgraph_vk_transition_image_layout(pg, cmd, t->image, t->format, t->layout,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cmd, source, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Holds back later transfer writes to this buffer until the image copy has read it.
    buffer_barrier(cmd, source, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
  }
  pgraph_vk_transition_image_layout(pg, cmd, t->image, t->format,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  pgraph_vk_end_debug_marker(r, cmd);
  pgraph_vk_end_nondraw_commands(pg, cmd);
  if (r->textures) r->textures->counters.surface_copies++;
  // Records which drawing of the surface the texture now shows; a different value in the surface
  // later means it has changed since.
  t->draw_time = s->draw_time;
}
