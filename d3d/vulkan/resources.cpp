// Images: making, layout changes, retirement until the GPU is done with
// them, texture eviction, the CPU block decoder and the diagnostic dumps.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

// Builds host images with their memory and views, and keeps in each Image the one layout that
// Transition uses as the old layout of its next barrier. Work goes into a single command buffer,
// and barriers or copies need any open rendering pass closed first, which Transition and ReadBack
// do themselves. Images the GPU may still use go through Retire into a list that DestroyRetired
// empties by present count, whereas DestroyImage frees at once. The dump code gets its pixels from
// DecodeLevel or ReadBack and writes them as ordinary image files.
bool VulkanBackend::MakeImage(Image& img, VkFormat format, uint32_t width, uint32_t height, uint32_t layers,
                              uint32_t levels, bool depth, bool cube, VkImageUsageFlags usage, uint32_t samples) {
  VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {width, height, 1};
  ci.mipLevels = levels;
  ci.arrayLayers = layers;
  ci.samples = static_cast<VkSampleCountFlagBits>(samples);
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const VmaAllocationCreateInfo aci = {NV2A_VK_ALLOC_DEDICATED_MEMORY, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  // A false return here or below leaves whatever was already made in img, so the caller must pass
  // it to DestroyImage, as MakeTarget does. The size and format fields are filled in only after
  // everything has succeeded.
  if (!VKB_CHECK(vmaCreateImage(vma_, &ci, &aci, &img.image, &img.mem, nullptr))) return false;
  VkImageViewCreateInfo vci = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = img.image;
  vci.viewType = cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
  vci.format = format;
  // A view that shaders sample may name just one aspect of a depth-stencil image, so this one
  // takes depth alone and the attachment view below takes both.
  vci.subresourceRange = {static_cast<VkImageAspectFlags>(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT),
                          0, levels, 0, layers};
  if (!VKB_CHECK(d_.vkCreateImageView(dev_, &vci, nullptr, &img.view))) {
    // Cleared so that a later DestroyImage does not act on what a failed call left in the handle.
    img.view = VK_NULL_HANDLE;
    return false;
  }
  if (depth && (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
    vci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (!VKB_CHECK(d_.vkCreateImageView(dev_, &vci, nullptr, &img.attach))) {
      img.attach = VK_NULL_HANDLE;
      return false;
    }
  }
  img.format = format;
  img.width = width;
  img.height = height;
  img.layers = layers;
  img.levels = levels;
  img.samples = samples;
  img.depth = depth;
  // Matches initialLayout above. The first Transition therefore starts from UNDEFINED, which lets
  // the driver discard contents that do not exist yet.
  img.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  return true;
}

// Frees immediately, so the GPU must be finished with the image; otherwise use Retire. Each handle
// is tested, which lets this clean up a half-built image, and the reset at the end makes a second
// call do nothing.
void VulkanBackend::DestroyImage(Image& img) {
  if (img.view) d_.vkDestroyImageView(dev_, img.view, nullptr);
  if (img.attach) d_.vkDestroyImageView(dev_, img.attach, nullptr);
  if (img.image || img.mem) vmaDestroyImage(vma_, img.image, img.mem);
  img = Image{};
}

// Can be called with no pass open. It leaves pass_colour_ and pass_depth_ as they were, so those
// two describe the current pass only while rendering_ is true.
void VulkanBackend::EndRendering() {
  if (!rendering_) return;
  d_.vkCmdEndRendering(cmd_);
  rendering_ = false;
}

// Moves all levels and layers together, because an Image has room for one layout only. When the
// layout already matches, no barrier is recorded and an open pass stays open, so callers that need
// ordering or a closed pass must see to that themselves.
void VulkanBackend::Transition(Image& img, VkImageLayout layout) {
  if (img.layout == layout) return;
  if (!recording_) BeginRecording();
  // A layout change cannot be recorded inside a rendering pass. Drawing after this needs OpenPass
  // again.
  EndRendering();
  VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  // Nothing records which stage used the image last, so the barrier waits for all commands. Only
  // writes are named on the source side, since earlier reads need ordering but have nothing to
  // make available.
  b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = img.layout;
  b.newLayout = layout;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img.image;
  // A combined depth-stencil image has both aspects moved together, even when only depth is going
  // to be read.
  b.subresourceRange = {static_cast<VkImageAspectFlags>(img.depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                                                  : VK_IMAGE_ASPECT_COLOR_BIT),
                        0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &b;
  d_.vkCmdPipelineBarrier2(cmd_, &di);
  img.layout = layout;
}

// Orders memory access without changing a layout. Unlike Transition it neither starts recording
// nor ends a pass, so the caller must have done both.
void VulkanBackend::GlobalBarrier(VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
                                  VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = src;
  mb.srcAccessMask = src_access;
  mb.dstStageMask = dst;
  mb.dstAccessMask = dst_access;
  VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &mb;
  d_.vkCmdPipelineBarrier2(cmd_, &di);
}

// Takes over the handles and stamps them with the current present count. The caller's img comes
// back empty, so its owner can be erased or refilled straight away.
void VulkanBackend::Retire(Image& img) {
  if (img.image || img.view || img.mem) retired_.push_back({img, VK_NULL_HANDLE, presents_});
  img = Image{};
}

// A record retired before this frame's Present was last used by a frame whose
// fence has been waited for.
void VulkanBackend::DestroyRetired(bool all) {
  auto keep = std::remove_if(retired_.begin(), retired_.end(), [&](Retired& r) {
    // With presents_ at 7, a record stamped 7 stays and one stamped 6 goes. Passing all skips this
    // test, so the caller must then know that the GPU is idle.
    if (!all && r.presents >= presents_) return false;
    if (r.view2) d_.vkDestroyImageView(dev_, r.view2, nullptr);
    DestroyImage(r.image);
    return true;
  });
  retired_.erase(keep, retired_.end());
}

// Age counts presents since the last use, and the comparison is strict: with age 60 and a last use
// at present 100, the texture stays at 160 and goes at 161. Entries without an image are kept. The
// result is a number of textures, not bytes.
size_t VulkanBackend::EvictTextures(uint32_t age) {
  if (no_evict_) return 0;
  size_t freed = 0;
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (it->second.image.image && presents_ - it->second.used > age) {
      // Retired rather than destroyed, because command buffers still in flight may sample it.
      Retire(it->second.image);
      it = textures_.erase(it);
      freed++;
    } else {
      ++it;
    }
  }
  return freed;
}

// ---- Block decoder -------------------------------------------------------------------------

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is made unsigned before the shift, since moving a set high bit into the sign of an
// int would go wrong.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// B, G, R from 5:6:5, widened by truncation.
void Widen(uint16_t c, uint32_t out[3]) {
  // A five-bit 16 becomes 4080 / 31 = 131, where copying the high bits down would give 132.
  out[0] = (c & 31) * 255 / 31;
  out[1] = ((c >> 5) & 63) * 255 / 63;
  out[2] = ((c >> 11) & 31) * 255 / 31;
}

}  // namespace

// Writes tightly packed B, G, R, A bytes. An unknown kind leaves the output at full size but all
// zero. The input must hold every block, including the partial ones at the edges, as its length is
// not known here.
void DecodeBlocks(int kind, const uint8_t* blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  out.assign(static_cast<size_t>(width) * height * 4, 0);
  if (kind < 1 || kind > 3) return;
  // Edge blocks are stored whole, so the count rounds up: 5 texels across take 2 blocks.
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  const size_t bytes = kind == 1 ? 8 : 16;
  for (uint32_t by = 0; by < bh; by++) {
    for (uint32_t bx = 0; bx < bw; bx++) {
      const uint8_t* b = blocks + (static_cast<size_t>(by) * bw + bx) * bytes;
      // Kinds 2 and 3 put eight bytes of alpha before the colour half.
      const uint8_t* colour = kind == 1 ? b : b + 8;
      const uint16_t c0 = Le16(colour), c1 = Le16(colour + 2);
      uint32_t p[4][4];  // B, G, R, A
      Widen(c0, p[0]);
      Widen(c1, p[1]);
      p[0][3] = p[1][3] = p[2][3] = p[3][3] = 255;
      for (int ch = 0; ch < 3; ch++) {
        // In kind 1 the order of the two raw 16-bit colours picks the mode. If the first is not
        // greater, entry 2 is the midpoint and entry 3 is transparent black; otherwise both are
        // thirds. Ends of 255 and 0 give 127 and 0 in the first mode, 170 and 85 in the second.
        // Kinds 2 and 3 use thirds whatever the order.
        if (kind == 1 && c0 <= c1) {
          p[2][ch] = (p[0][ch] + p[1][ch]) / 2;
          p[3][ch] = 0;
        } else {
          p[2][ch] = (2 * p[0][ch] + p[1][ch]) / 3;
          p[3][ch] = (p[0][ch] + 2 * p[1][ch]) / 3;
        }
      }
      if (kind == 1 && c0 <= c1) p[3][3] = 0;
      const uint32_t indices = Le32(colour + 4);
      uint32_t alpha[16];
      if (kind == 2) {
        uint64_t bits;
        memcpy(&bits, b, 8);
        // Multiplying by 17 spreads four bits over the full byte: 0 stays 0, 8 becomes 136 and 15
        // becomes 255.
        for (int t = 0; t < 16; t++) alpha[t] = ((bits >> (4 * t)) & 15) * 17;
      } else if (kind == 3) {
        const uint32_t a0 = b[0], a1 = b[1];
        uint32_t table[8] = {a0, a1};
        // The order of the end values picks the table. With 200 and 60 there are six steps between
        // them, the first (6 * 200 + 60) / 7 = 180. With 60 and 200 there are four, the first (4 *
        // 60 + 200) / 5 = 88, and the last two codes mean 0 and 255.
        if (a0 > a1) {
          for (uint32_t i = 1; i <= 6; i++) table[1 + i] = ((7 - i) * a0 + i * a1) / 7;
        } else {
          for (uint32_t i = 1; i <= 4; i++) table[1 + i] = ((5 - i) * a0 + i * a1) / 5;
          table[6] = 0;
          table[7] = 255;
        }
        uint64_t bits = 0;
        // Sixteen three-bit codes fill exactly these six bytes, lowest bits first.
        for (int i = 0; i < 6; i++) bits |= static_cast<uint64_t>(b[2 + i]) << (8 * i);
        for (int t = 0; t < 16; t++) alpha[t] = table[(bits >> (3 * t)) & 7];
      }
      for (uint32_t t = 0; t < 16; t++) {
        const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
        // The output has no padding, so texels of an edge block beyond the image must be dropped
        // or they would land in the next row or past the end.
        if (x >= width || y >= height) continue;
        const uint32_t* c = p[(indices >> (2 * t)) & 3];
        uint8_t* o = &out[(static_cast<size_t>(y) * width + x) * 4];
        o[0] = static_cast<uint8_t>(c[0]);
        o[1] = static_cast<uint8_t>(c[1]);
        o[2] = static_cast<uint8_t>(c[2]);
        // The alpha array is filled only for kinds 2 and 3, so kind 1 has to take its alpha from
        // the palette entry.
        o[3] = static_cast<uint8_t>(kind == 1 ? c[3] : alpha[t]);
      }
    }
  }
}

// ---- Dumps ---------------------------------------------------------------------------------

namespace {

void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

// Block-compressed kinds are written undecoded behind a DDS header, plain colour becomes a PPM,
// and other kinds produce nothing. Failures are silent. Without a name, the address and size form
// the file name, so dumping the same texture again overwrites the earlier file.
void VulkanBackend::DumpTexture(const TextureDesc& desc, const FormatInfo& info, const uint8_t* texture,
                                const uint8_t* palette, const char* folder, const char* name) {
  std::vector<uint8_t> texels;
  uint32_t pitch = 0;
  if (!DecodeLevel(desc, 0, 0, texture, palette, texels, pitch)) return;
  const std::string base =
      name ? std::string(name) : StringPrintf("tex_%08X_%ux%u", desc.data, desc.width, desc.height);
  if (info.kind >= KIND_BC1 && info.kind <= KIND_BC3) {
    uint8_t header[128] = {};
    memcpy(header, "DDS ", 4);
    Put32(header + 4, 124);
    Put32(header + 8, 0x1007);
    Put32(header + 12, desc.height);
    Put32(header + 16, desc.width);
    Put32(header + 20, static_cast<uint32_t>(texels.size()));
    Put32(header + 76, 32);
    Put32(header + 80, 4);
    memcpy(header + 84, info.kind == KIND_BC1 ? "DXT1" : info.kind == KIND_BC2 ? "DXT3" : "DXT5", 4);
    Put32(header + 108, 0x1000);
    FILE* f = fopen(StringPrintf("%s/%s.dds", folder, base.c_str()).c_str(), "wb");
    if (!f) return;
    fwrite(header, 1, sizeof header, f);
    fwrite(texels.data(), 1, texels.size(), f);
    fclose(f);
    return;
  }
  if (info.kind != KIND_COLOR) return;
  const uint64_t w = desc.width, h = desc.height;
  // The last row need not be padded to the full pitch. At 100x50 with a pitch of 512 the least
  // size is 49 * 512 + 400 = 25488 bytes.
  if (pitch < w * 4 || texels.size() < (h - 1) * pitch + w * 4) return;
  FILE* f = fopen(StringPrintf("%s/%s.ppm", folder, base.c_str()).c_str(), "wb");
  if (!f) return;
  fprintf(f, "P6\n%u %u\n255\n", desc.width, desc.height);
  std::vector<uint8_t> row(w * 3);
  for (uint64_t y = 0; y < h; y++) {
    const uint8_t* t = &texels[y * pitch];
    for (uint64_t x = 0; x < w; x++) {
      // Texels are stored B, G, R, A while PPM wants R, G, B, so the ends swap and alpha is
      // dropped.
      row[x * 3] = t[x * 4 + 2];
      row[x * 3 + 1] = t[x * 4 + 1];
      row[x * 3 + 2] = t[x * 4];
    }
    fwrite(row.data(), 1, row.size(), f);
  }
  fclose(f);
}

// Copies the first level and layer through a temporary host buffer. The size must cover width *
// height texels, and the image must be single-sample with transfer-source usage. On failure out is
// left alone. With quiet set, errors bypass VKB_CHECK.
bool VulkanBackend::ReadBack(Image& img, VkDeviceSize size, bool restore, bool quiet, std::vector<uint8_t>& out) {
  // Needed even though Transition ends passes, because Transition returns early when the image is
  // already in the transfer layout.
  EndRendering();
  VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = size;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  const VmaAllocationCreateInfo aci = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM | NV2A_VK_ALLOC_MAPPED,
                                       NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation mem = nullptr;
  VmaAllocationInfo info;
  const bool made = quiet ? vmaCreateBuffer(vma_, &bci, &aci, &buffer, &mem, &info) == VK_SUCCESS
                          : VKB_CHECK(vmaCreateBuffer(vma_, &bci, &aci, &buffer, &mem, &info));
  if (!made) return false;
  const VkImageLayout was = img.layout;
  Transition(img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy region = {};
  region.imageSubresource = {static_cast<VkImageAspectFlags>(img.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT),
                             0, 0, 1};
  region.imageExtent = {img.width, img.height, 1};
  d_.vkCmdCopyImageToBuffer(cmd_, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  // Waiting for the GPU does not by itself make the copied bytes visible to the CPU; this barrier
  // to the host stage does.
  VkBufferMemoryBarrier2 host = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
  host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  host.buffer = buffer;
  host.size = VK_WHOLE_SIZE;
  VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.bufferMemoryBarrierCount = 1;
  di.pBufferMemoryBarriers = &host;
  d_.vkCmdPipelineBarrier2(cmd_, &di);
  // UNDEFINED is not a valid layout to move to, so an image that was never used stays in the
  // transfer layout. This comes before Flush so that it is submitted with the copy.
  if (restore && was != VK_IMAGE_LAYOUT_UNDEFINED) Transition(img, was);
  Flush();
  // The mapped memory may be cached and not coherent, so stale CPU cache lines must be dropped
  // before reading.
  const bool read = quiet ? nv2a_vk_mem_invalidate(vma_, mem, 0, VK_WHOLE_SIZE) == VK_SUCCESS
                          : VKB_CHECK(nv2a_vk_mem_invalidate(vma_, mem, 0, VK_WHOLE_SIZE));
  if (read) {
    const uint8_t* px = static_cast<const uint8_t*>(info.mapped_data);
    out.assign(px, px + size);
  }
  vmaDestroyBuffer(vma_, buffer, mem);
  return read;
}

// Reads the single-sample image, which holds the resolved result when the target is multisampled.
// The layout is not restored; the next OpenPass moves the image back.
void VulkanBackend::DumpTarget(Target& target, const char* name) {
  Image& img = target.image;
  if (!img.image) return;
  std::vector<uint8_t> texels;
  if (!ReadBack(img, static_cast<VkDeviceSize>(img.width) * img.height * 4, false, false, texels)) return;
  const uint8_t* px = texels.data();

  // Gives replayed renders of one frame their own file names, so they do not overwrite the main
  // dump.
  const char* suffix = !replay_ ? "" : replay_index_ == 1 ? "i" : replay_index_ == 2 ? "i2" : "i3";
  const std::string path = name ? StringPrintf("%s/%s.ppm", dump_dir_.c_str(), name)
                                : StringPrintf("%s/frame_%05u%s.ppm", dump_dir_.c_str(), frame_no_, suffix);
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fprintf(f, "P6\n%u %u\n255\n", img.width, img.height);
    std::vector<uint8_t> row(static_cast<size_t>(img.width) * 3);
    const bool d32 = img.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    for (uint32_t y = 0; y < img.height; y++) {
      const uint8_t* t = px + static_cast<size_t>(y) * img.width * 4;
      for (uint32_t x = 0; x < img.width; x++, t += 4) {
        uint8_t* o = &row[x * 3];
        if (!img.depth) {
          o[0] = t[2];
          o[1] = t[1];
          o[2] = t[0];
          continue;
        }
        float d;
        uint32_t word;
        memcpy(&word, t, 4);
        // A float depth is used as it is, otherwise the low 24 bits are scaled: 0x800000 comes out
        // near 0.5 and is written as grey 127.
        if (d32) memcpy(&d, t, 4);
        else d = static_cast<float>(word & 0xFFFFFF) / 16777215.0f;
        const float v = std::clamp(d * 255.0f, 0.0f, 255.0f);
        o[0] = o[1] = o[2] = static_cast<uint8_t>(v);
      }
      fwrite(row.data(), 1, row.size(), f);
    }
    fclose(f);
    // Read once, at the first dump to get this far. PPM has no alpha channel, so alpha goes to a
    // grey file beside it.
    static const bool alpha = vxm_env_set("VXM_D3D_DUMP_ALPHA");
    if (alpha && !img.depth) {
      if (FILE* a = fopen((path + ".alpha.pgm").c_str(), "wb")) {
        fprintf(a, "P5\n%u %u\n255\n", img.width, img.height);
        std::vector<uint8_t> arow(img.width);
        for (uint32_t y = 0; y < img.height; y++) {
          const uint8_t* t = px + static_cast<size_t>(y) * img.width * 4;
          for (uint32_t x = 0; x < img.width; x++) arow[x] = t[x * 4 + 3];
          fwrite(arow.data(), 1, arow.size(), a);
        }
        fclose(a);
      }
    }
  }
}

// Lists up to four vertices as position and texture coordinates, for instance "0,0(0,0)
// 640,0(1,0)". Attribute 0 is required, or the text is empty; a missing attribute 9 shows as
// zeros.
std::string UvSummary(const Assembled& a) {
  const Assembled::Binding* b0 = nullptr;
  if ((a.input_mask & 1) && a.attributes[0].binding < a.binding_count) b0 = &a.bindings[a.attributes[0].binding];
  if (!b0 || !b0->data || b0->stride == 0) return "";
  const Assembled::Binding* b9 = nullptr;
  if ((a.input_mask & (1u << 9)) && a.attributes[9].binding < a.binding_count) {
    b9 = &a.bindings[a.attributes[9].binding];
    if (!b9->data || b9->stride == 0) b9 = nullptr;
  }
  const uint32_t n = std::min<uint32_t>(b0->size / b0->stride, 4);
  std::string text;
  for (uint32_t i = 0; i < n; i++) {
    float xy[2], uv[2] = {0, 0};
    memcpy(xy, b0->data + i * b0->stride + a.attributes[0].offset, 8);
    // The second stream may be shorter than the first, so each read is checked against its size
    // and falls back to zeros.
    if (b9 && i * b9->stride + a.attributes[9].offset + 8 <= b9->size)
      memcpy(uv, b9->data + i * b9->stride + a.attributes[9].offset, 8);
    text += StringPrintf("%s%.0f,%.0f(%.3g,%.3g)", i ? " " : "", xy[0], xy[1], uv[0], uv[1]);
  }
  return text;
}

}  // namespace gpu::vkb
