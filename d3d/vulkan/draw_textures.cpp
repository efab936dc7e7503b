// The texture stages of a draw: render targets read back as textures (stale
// ones dropped, shadow maps, reads of the draw's own target through a copy),
// ordinary textures hashed, decoded and uploaded when their content changed,
// and the samplers.
#include <algorithm>
#include <cmath>

#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/diagnostics.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a_dirty.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {

// One upload through the ring never passes a quarter of a half.
constexpr uint64_t CHUNK = 16u << 20;

// Formats refused here are read from guest memory even when a render target lies at their address,
// as BindStages then drops the target.
bool PlainFormat(uint32_t format, const FormatInfo& info) {
  return format != 0x0B && !info.compressed && format != 0x28 && format != 0x17;
}

bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// The length of a full chain down to 1 x 1, set by the longer side: 256 x 64 gives log2(256) + 1 =
// 9 levels. The sides must not both be zero, as the logarithm has no finite value there.
uint32_t Levels(uint32_t w, uint32_t h) {
  return static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(std::max(w, h))))) + 1;
}

VkFormat HostFormat(uint32_t kind) {
  switch (kind) {
    case KIND_BC1: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case KIND_BC2: return VK_FORMAT_BC2_UNORM_BLOCK;
    case KIND_BC3: return VK_FORMAT_BC3_UNORM_BLOCK;
    case KIND_DEPTH: return VK_FORMAT_R32_SFLOAT;
    // The decoder widens every other kind to B, G, R, A bytes.
    default: return VK_FORMAT_B8G8R8A8_UNORM;
  }
}

// A texture entry's image while its rebuild decides the new one: handed back
// when the shape is unchanged, else retired at the end of the rebuild.
class SpareImage {
 public:
  // The image is copied out before the entry's own is emptied, so one owner holds it from here on.
  // mips and pack are taken by value because the rebuild overwrites them in the entry before Take
  // compares them.
  SpareImage(VulkanBackend& b, Image& img, uint32_t mips, bool pack) : b_(b), img_(img), mips_(mips), pack_(pack) {
    img = Image{};
  }
  // This runs on every way out of the rebuild, early returns included, so an old image that was
  // not taken back is not lost.
  ~SpareImage() { b_.Retire(img_); }
  SpareImage(const SpareImage&) = delete;
  SpareImage& operator=(const SpareImage&) = delete;

  // A pack picture's image was made for the picture, with its own usage.
  bool Take(Image& into, VkFormat format, uint32_t width, uint32_t height, uint32_t layers, uint32_t levels,
            uint32_t mips) {
    // The mips mark has to match as well as the shape: an image made without a generated chain may
    // lack the transfer source usage that the blits of MipChain need.
    if (!img_.image || pack_ || mips != mips_ || img_.format != format || img_.width != width ||
        img_.height != height || img_.layers != layers || img_.levels != levels)
      return false;
    into = img_;
    img_ = Image{};
    return true;
  }

 private:
  VulkanBackend& b_;
  Image img_;
  uint32_t mips_;
  bool pack_;
};

// Copies n rows (of texels, or of 4 x 4 blocks) from the ring at `offset`
// into the image from row `row` on.
void CopyRows(VulkanBackend& b, Image& img, VkDeviceSize offset, bool blocks, uint32_t level, uint32_t layer,
              uint32_t w, uint32_t h, uint32_t row, uint32_t n) {
  VkBufferImageCopy c = {};
  c.bufferOffset = offset;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
  // Rows are counted in blocks for block formats, while Vulkan wants the offset and extent in
  // texels.
  const uint32_t y = blocks ? row * 4 : row;
  c.imageOffset = {0, static_cast<int32_t>(y), 0};
  // The last block row may reach past the level's edge, so the height is trimmed to what is left.
  // With h = 10, row = 2 and n = 1, y is 8 and the extent is min(2, 4) = 2.
  c.imageExtent = {w, std::min(h - y, blocks ? n * 4 : n), 1};
  b.d_.vkCmdCopyBufferToImage(b.cmd_, b.ring_, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}

// Copies one decoded level (tightly packed rows of texels or of 4 x 4
// blocks) into the image in chunks the ring can always hold.
void UploadLevel(VulkanBackend& b, Image& img, const uint8_t* bytes, uint32_t pitch, bool blocks, uint32_t level,
                 uint32_t layer, uint32_t w, uint32_t h) {
  const uint32_t rows = blocks ? (h + 3) / 4 : h;
  if (!pitch || !rows) return;
  // A 4096 wide level of four-byte texels has a pitch of 16384, so a chunk holds 16 MiB / 16384 =
  // 1024 rows. A row longer than a chunk still goes up one at a time, which keeps the loop moving.
  const uint32_t per_chunk = static_cast<uint32_t>(std::max<uint64_t>(1, CHUNK / pitch));
  for (uint32_t row = 0; row < rows; row += per_chunk) {
    const uint32_t n = std::min(per_chunk, rows - row);
    VkDeviceSize offset = 0;
    if (!b.Upload(bytes + static_cast<size_t>(row) * pitch, static_cast<VkDeviceSize>(n) * pitch, 16, &offset))
      return;
    CopyRows(b, img, offset, blocks, level, layer, w, h, row, n);
  }
}

// Where a level is decoded: straight into the ring when it fits one chunk
// (it is then not copied once more), else into `spill` for UploadLevel.
struct RingPlace {
  VulkanBackend& b;
  std::vector<uint8_t>& spill;
  VkDeviceSize offset = 0;
  bool in_ring = false;

  // The decoder calls this to learn where to write, once it knows the size. A level over one chunk
  // does not touch the ring, and a refused ring allocation falls back to the spill buffer too;
  // in_ring tells the caller afterwards which copy path to take.
  static uint8_t* Give(void* context, uint64_t bytes) {
    RingPlace& p = *static_cast<RingPlace*>(context);
    p.in_ring = bytes <= CHUNK && p.b.RingAlloc(bytes, 16, &p.offset);
    if (p.in_ring) return p.b.ring_ptr_ + p.offset;
    p.spill.resize(bytes);
    return p.spill.data();
  }
};

// Expects level 0 filled and every level in the transfer destination layout, outside a rendering
// scope. Each step turns level l - 1 into a source, waits for its writes and scales it into level
// l, so the steps must run in order. Only layer 0 is handled, and the image needs both transfer
// usages.
void MipChain(VulkanBackend& b, Image& img) {
  for (uint32_t l = 1; l < img.levels; l++) {
    VkImageMemoryBarrier2 m = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    m.srcStageMask = m.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    m.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    m.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    m.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    m.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    m.srcQueueFamilyIndex = m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    m.image = img.image;
    m.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, l - 1, 1, 0, 1};
    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &m;
    b.d_.vkCmdPipelineBarrier2(b.cmd_, &di);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l - 1, 0, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
    // The shorter side reaches 1 first and has to stay there: a 16 x 4 image goes 8 x 2, 4 x 1, 2
    // x 1, 1 x 1, where a bare shift would give a height of 0 from level 3 on.
    blit.srcOffsets[1] = {static_cast<int32_t>(std::max(1u, img.width >> (l - 1))),
                          static_cast<int32_t>(std::max(1u, img.height >> (l - 1))), 1};
    blit.dstOffsets[1] = {static_cast<int32_t>(std::max(1u, img.width >> l)),
                          static_cast<int32_t>(std::max(1u, img.height >> l)), 1};
    b.d_.vkCmdBlitImage(b.cmd_, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img.image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  }
  // The last level is still a transfer destination, the others sources:
  // one barrier per kind brings every level to reading.
  VkImageMemoryBarrier2 m[2] = {{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2}, {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2}};
  for (int i = 0; i < 2; i++) {
    m[i].srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    m[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    m[i].srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_TRANSFER_READ_BIT;
    m[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
    m[i].newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    m[i].srcQueueFamilyIndex = m[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    m[i].image = img.image;
  }
  // With 5 levels the first barrier covers levels 0 to 3 and the second level 4 alone.
  m[0].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  m[0].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, img.levels - 1, 0, 1};
  m[1].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  m[1].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, img.levels - 1, 1, 0, 1};
  VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 2;
  di.pImageMemoryBarriers = m;
  b.d_.vkCmdPipelineBarrier2(b.cmd_, &di);
  // These barriers were recorded directly, so the tracked layout is set by hand; otherwise the
  // next Transition would start from a layout the image no longer has.
  img.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// The draw's own colour target as a texture: a copy made just before.
VkImageView SelfCopy(VulkanBackend& b, DrawData& d, Target& t) {
  // The copy stays with the target from draw to draw and is remade only when the target's image
  // has another size.
  if (t.copy.image && (t.copy.width != t.image.width || t.copy.height != t.image.height)) b.Retire(t.copy);
  if (!t.copy.image) {
    if (!b.MakeImage(t.copy, t.image.format, t.image.width, t.image.height, 1, 1, false, false,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1)) {
      b.DestroyImage(t.copy);
      return VK_NULL_HANDLE;
    }
    static LogBudget site(64);
    if (d.logged_copy.insert(t.address).second && site.take())
      vxm_log("[D3D] target @%08X %ux%u read by a draw into it: from a copy\n", t.address, t.width, t.height);
  }
  // An image cannot be an ordinary sampled texture while the same draw renders into it, hence the
  // copy. BindStages has already ended a rendering scope that has this target attached, since
  // copies are not allowed inside one.
  b.Transition(t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  b.Transition(t.copy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy c = {};
  c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.extent = {t.image.width, t.image.height, 1};
  b.d_.vkCmdCopyImage(b.cmd_, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.copy.image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  b.Transition(t.copy, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  return t.copy.view;
}

// A target whose memory the CPU wrote since it was drawn shows the old
// picture: it is dropped with every replay copy of it. Only the first 64 KiB
// are watched (the stamp of the rendering scope covers no more).
bool DropIfStale(VulkanBackend& b, const DrawSwitches& sw, Target* t, Target* colour, Target* depth,
                 const TextureDesc& desc, bool is_depth) {
  // The targets of this draw and of the open rendering scope are spared, because their pointers
  // are still in use and erasing the entries would leave them dangling. Without a valid stamp
  // there is nothing to compare with.
  if (sw.keep_stale || !t->stamp_valid || t == colour || t == depth || t == b.pass_colour_ || t == b.pass_depth_)
    return false;
  uint64_t stamp = 0;
  // Two bytes a texel are assumed for any format: 128 x 128 watches 32768 bytes, while 640 x 480
  // would be 614400 and is cut to 65536.
  const uint64_t length = std::min<uint64_t>(2ull * t->width * t->height, 65536);
  // A range that yields no stamp counts as unchanged, so the target is kept.
  if (!nv2a_dirty_stamp(guest_ptr(t->address | 0x80000000u), length, &stamp) || stamp == t->stamp) return false;
  static LogBudget site(32);
  if (site.take())
    vxm_log("[D3D] target @%08X %ux%u: memory rewritten since drawn, read as texture fmt %X %ux%u\n", t->address,
            t->width, t->height, desc.format, desc.width, desc.height);
  // The map key is the address doubled, with the low bit set for depth, and the copy's index in
  // bits 61 and 62. A colour target at 0x1000 has 0x2000 for index 0 and 0x2000000000002000 for
  // index 1.
  const uint64_t base = static_cast<uint64_t>(t->address) * 2 + (is_depth ? 1 : 0);
  for (uint64_t index = 0; index < 4; index++) {
    auto it = b.targets_.find(base | index << 61);
    if (it == b.targets_.end()) continue;
    b.Retire(it->second.image);
    b.Retire(it->second.ms);
    b.Retire(it->second.copy);
    // The target passed in may be one of the entries erased here, so t must not be used after this
    // loop; the caller sets its own pointer to null.
    b.targets_.erase(it);
  }
  return true;
}

// Steps 13-14: the content hash of the texture (and palette).
bool ContentHash(VulkanBackend& b, DrawData& d, const TextureDesc& desc, uint64_t size, const uint8_t* palette,
                 uint64_t& hash) {
  const uint8_t* data = guest_ptr(desc.data);
  const uint64_t key = MemoKey(desc.data, size, desc.format, desc.width, desc.height);
  // The memo is emptied as a whole before a reference into it is taken. Losing it costs no more
  // than hashing the textures again.
  if (d.memo.size() >= 65537) d.memo.clear();
  ContentMemo& m = d.memo[key];
  // Equal keys of different textures are different entries in effect.
  const bool same = m.frame && m.address == desc.data && m.size == size && m.format == desc.format &&
                    m.width == desc.width && m.height == desc.height;
  // One is added so that frame number 0 is stored as 1: a stored 0 marks a fresh entry that holds
  // no hash yet.
  const uint32_t now = b.frame_no_ + 1;
  // Within one frame the first answer stands, and neither the stamp nor the content is looked at
  // again.
  if (same && m.frame == now) {
    hash = m.hash;
  } else {
    // The stamp is taken before the bytes are hashed, so that a write landing in between shows as
    // a changed stamp in a later frame instead of being missed.
    uint64_t stamp = 0;
    const bool tracked = nv2a_dirty_stamp(data, size, &stamp) != 0;
    auto content = [&] {
      // Format and size seed the hash, so equal bytes read as another shape get another hash.
      // Format 0x0B at 256 x 128 gives the seed 0xB01000080.
      return Hash(data, size,
                  static_cast<uint64_t>(desc.format) << 32 | static_cast<uint64_t>(desc.width) << 16 | desc.height);
    };
    // The old hash is reused only when the memory is tracked and the entry is for this same
    // texture with an equal, valid stamp. Any doubt leads to hashing the whole content.
    if (!d.sw.tex_stamp || !tracked || !same || !m.stamp_valid || m.stamp != stamp) {
      hash = content();
      d.hashes++;
    } else {
      hash = m.hash;
      if (StampCheckOn())
        hash = StampCheck(m.hash, content(), desc.data, desc.width, desc.height, desc.format, size);
    }
    m = ContentMemo{now, hash, stamp, tracked, desc.data, desc.format, desc.width, desc.height, size};
  }
  // The palette is mixed in after the memo was stored, on the memo path as well. The memo thus
  // holds the texels alone, and a changed palette gives a new hash even when the texels did not
  // change.
  if (palette) hash = Hash(palette, 1024, hash);
  return true;
}

// Steps 15-30 for one ordinary texture; the view, or none.
VkImageView OrdinaryTexture(VulkanBackend& b, DrawData& d, const State& state, uint32_t stage,
                            const TextureDesc& desc, const FormatInfo& info, StageView& sv) {
  static LogBudget range_site(8), side_site(8), memory_site(8);
  if (info.kind == KIND_UNKNOWN || sv.info.kind == 2) return VK_NULL_HANDLE;
  // The range is checked before ContentHash, which may read all of these bytes through the guest
  // pointer.
  const uint64_t size = TotalSize(desc);
  // A hostile header can describe a range past guest memory.
  if (!size || !xbox_guest_fits(desc.data, size)) {
    if (range_site.take())
      vxm_log("[D3D] texture @%08X fmt %X %ux%u: %llu bytes leave guest memory, left unbound\n", desc.data,
              desc.format, desc.width, desc.height, static_cast<unsigned long long>(size));
    return VK_NULL_HANDLE;
  }
  if (desc.width > b.max_image_ || desc.height > b.max_image_) {
    if (side_site.take())
      vxm_log("[D3D] texture @%08X %ux%u is past the device's largest side %u, left unbound\n", desc.data,
              desc.width, desc.height, b.max_image_);
    return VK_NULL_HANDLE;
  }
  const uint8_t* palette = nullptr;
  // A palette that is unset or leaves guest memory stays null, and then takes no part in the hash.
  if (desc.format == 0x0B) {
    const uint32_t va = ResourceDataOf(state.palette[stage]);
    if (va && xbox_guest_fits(va, 1024)) palette = guest_ptr(va);
  }
  uint64_t hash = 0;
  ContentHash(b, d, desc, size, palette, hash);
  sv.hash = hash;

  // One entry serves an address and format together: format 0x0B at 0x00100000 has the key
  // 0x1000000B. Width and height are not in the key, so a texture of another size at the same
  // place rebuilds the entry.
  TextureEntry& e = b.textures_[static_cast<uint64_t>(desc.format) | static_cast<uint64_t>(desc.data) << 8];
  // Whether a texture is a bump map is decided by the mode of the stage after it. Modes are 5 bits
  // each, so stage 0 looks at bits 5 to 9 and stage 2 at bits 15 to 19; stage 3 has no stage after
  // it.
  const bool bump = stage < 3 && state.pixel_shader && (desc.format == 0x28 || desc.format == 0x17) &&
                    (((state.render_state[RS_PS_TEXTURE_MODES] >> (5 * (stage + 1))) & 31) == 6 ||
                     ((state.render_state[RS_PS_TEXTURE_MODES] >> (5 * (stage + 1))) & 31) == 7);
  // Candidates are textures with a single level for which a mip chain could be generated. Whether
  // one is depends on the alpha scan further down.
  const bool candidate = b.anisotropy_ >= 1 && desc.levels == 1 && !desc.cube && info.kind != KIND_DEPTH &&
                         info.kind != KIND_R16 && desc.width >= 8 && desc.height >= 8 && PowerOfTwo(desc.width) &&
                         PowerOfTwo(desc.height) && desc.format != 0x28 && desc.format != 0x17;
  if (bump) {
    sv.info.flags |= 8;
    d.diag.last_bump = static_cast<uint64_t>(desc.format) | static_cast<uint64_t>(desc.data) << 8;
    d.diag.has_last_bump = true;
  }
  e.used = b.presents_;
  // The cached image serves only while the hash is equal. A pack picture has its own size, so that
  // is not compared. mips 1 marks a generated chain and holds only while the texture is still a
  // candidate; mips 2 fits either way. A picture that has finished loading since forces a rebuild.
  if (e.image.image && e.hash == hash &&
      (e.pack || (e.image.width == desc.width && e.image.height == desc.height)) &&
      (e.mips == 2 || e.mips == (candidate ? 1u : 2u)) && !(e.pack_pending && PackReady(d, hash)))
    return e.image.view;
  // Set aside instead of retired: a rebuild of the same shape uploads into it
  // again (ordered after every earlier read of it on the queue by the layout
  // barrier), which spares a fresh dedicated allocation, paged in and zeroed
  // on every rebuild. Whatever is not taken back is retired on the way out.
  SpareImage spare(b, e.image, e.mips, e.pack != 0);

  const bool blocks = info.compressed;
  // A device without block formats gets the blocks decoded to four bytes a texel on the CPU.
  const bool cpu_blocks = blocks && !b.bc_ok_;
  VkFormat format = cpu_blocks ? VK_FORMAT_B8G8R8A8_UNORM : HostFormat(info.kind);
  const uint8_t* data = guest_ptr(desc.data);
  // Decoded levels go to buffers kept across draws: a fresh one is paged in
  // zeroed for every rebuild.
  std::vector<uint8_t>& first = d.first_level;
  uint32_t first_pitch = 0;
  bool have_first = false;
  uint32_t levels = desc.levels;
  // This has to follow the making of the spare, which needs the old value. It turns to 1 only for
  // an opaque candidate.
  e.mips = 2;
  const bool eligible = PackEligible(desc, info, bump);
  const PackChoice pack = eligible ? PackPick(b, d, hash, desc) : PackChoice{};
  const PackPic* pic = pack.pic.get();
  uint32_t width = desc.width, height = desc.height;
  bool generate = false;
  if (pic) {
    static constexpr VkFormat kinds[4] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
                                          VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK};
    // From here format, size and level count describe the picture, while desc goes on describing
    // the guest's texture.
    format = kinds[pic->kind & 3];
    width = pic->width;
    height = pic->height;
    levels = pic->levels;
    // A lone uncompressed level gets a chain when the game's texture had one or could be given
    // one: a 512 x 512 picture then gets 10 levels. Block pictures keep the levels they came with,
    // since a blit cannot write block formats.
    generate = pic->levels == 1 && pic->kind == 0 && (candidate || desc.levels > 1);
    if (generate) levels = Levels(width, height);
  } else if (candidate) {
    // Level 0 is decoded before the image is made, because its alpha decides the format and the
    // level count.
    if (!DecodeLevel(desc, 0, 0, data, palette, first, first_pitch)) return VK_NULL_HANDLE;
    if (blocks) {
      std::vector<uint8_t> bgra;
      DecodeBlocks(static_cast<int>(info.kind), first.data(), desc.width, desc.height, bgra);
      first.swap(bgra);
      first_pitch = desc.width * 4;
    }
    have_first = true;
    bool opaque = true;
    // Alpha is the fourth byte of every texel, and the scan stops at the first one that is not
    // 255.
    for (size_t i = 3; i < first.size() && opaque; i += 4) opaque = first[i] == 255;
    // A block texture with alpha keeps its blocks: the decoded level is not it.
    if (!opaque && blocks && !cpu_blocks) have_first = false;
    // An opaque block texture gives up its block format here, as the chain is made with blits. At
    // 256 x 256 it gets 9 levels; a candidate with alpha keeps its single one.
    if (opaque) {
      e.mips = 1;
      format = VK_FORMAT_B8G8R8A8_UNORM;
      levels = Levels(desc.width, desc.height);
    }
  }
  generate = generate || e.mips == 1;
  const uint32_t layers = desc.cube ? 6 : 1;
  VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // The bump-map check reads level 0 back (any texture: the image may be
  // handed back to a later rebuild).
  if (generate || b.bump_check_) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  // A new image is made only if the spare cannot be used. The spare brings its tracked layout
  // along, from which the transition before the upload starts.
  bool made = (!pic && spare.Take(e.image, format, width, height, layers, levels, e.mips)) ||
              b.MakeImage(e.image, format, width, height, layers, levels, false, desc.cube, usage, 1);
  // What a failed attempt left is destroyed first, then idle textures are evicted and, if that
  // freed any, the same image is tried once more.
  if (!made) {
    b.DestroyImage(e.image);
    const size_t freed = b.EvictTextures(2);
    vxm_log("[D3D] texture %08X %ux%u: no memory, %zu idle textures freed\n", desc.data, width, height, freed);
    if (freed) made = b.MakeImage(e.image, format, width, height, layers, levels, false, desc.cube, usage, 1);
    if (!made) {
      b.DestroyImage(e.image);
      if (pic)
        PackLeftOut(d, hash, *pic);
      else if (memory_site.take())
        vxm_log("[D3D] texture %08X left unbound\n", desc.data);
      return VK_NULL_HANDLE;
    }
  }
  // The entry may have moved: eviction erased others from the map.
  TextureEntry& entry = b.textures_[static_cast<uint64_t>(desc.format) | static_cast<uint64_t>(desc.data) << 8];
  // The entry is filled in only once its image exists. An early return may leave the old hash
  // behind, but with no image, and a cache hit needs both.
  entry.hash = hash;
  entry.used = b.presents_;
  entry.pack = pic ? 1 : 0;
  entry.pack_pending = pack.pending ? 1 : 0;
  d.uploads++;
  if (d.diag.sw.mip_log) MipLog(desc, info, candidate);
  if (!d.diag.sw.texdump.empty()) TextureDumpFirst(b, d.diag.sw.texdump, desc, info, data, palette);
  // This comes before the upload loop, which swaps the contents of first away.
  if (d.sw.tex_dump && eligible && !pic) PackDump(hash, desc, info, palette, have_first ? &first : nullptr);
  // Copies, blits and the layout changes around them cannot be recorded inside a rendering scope.
  // Cached textures returned earlier, so they do not break up the scope.
  b.EndRendering();
  b.Transition(entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // With a generated chain only level 0 is uploaded, and MipChain fills the rest from it.
  const uint32_t upload_levels = generate ? 1 : levels;
  if (pic) {
    for (uint32_t level = 0; level < upload_levels; level++) {
      const PackLevel l = PackLevelOf(*pic, level);
      UploadLevel(b, entry.image, pic->data.data() + pic->offsets[level], l.pitch, pic->kind != 0, level, 0, l.width,
                  l.height);
    }
  }
  std::vector<uint8_t>& bytes = d.level;
  // A pack picture has been uploaded above, so the loop is then empty. Pictures have one layer, as
  // PackEligible refuses cubes.
  for (uint32_t face = 0; face < (pic ? 0 : layers); face++) {
    for (uint32_t level = 0; level < upload_levels; level++) {
      const uint32_t w = std::max(1u, desc.width >> level), h = std::max(1u, desc.height >> level);
      uint32_t pitch = 0;
      bool as_blocks = blocks && !cpu_blocks;
      if (face == 0 && level == 0 && have_first) {
        // Swapping instead of copying lets both kept buffers hold on to their storage for later
        // draws.
        bytes.swap(first);
        pitch = first_pitch;
        as_blocks = false;
      } else if (cpu_blocks) {
        if (!DecodeLevel(desc, level, face, data, palette, bytes, pitch)) continue;
        std::vector<uint8_t> bgra;
        DecodeBlocks(static_cast<int>(info.kind), bytes.data(), w, h, bgra);
        bytes.swap(bgra);
        pitch = w * 4;
      } else {
        // A level decoded into the ring needs just one copy command; one that went to the spill
        // buffer falls through to UploadLevel.
        RingPlace place{b, bytes};
        if (!DecodeLevelTo(desc, level, face, data, palette, RingPlace::Give, &place, pitch)) continue;
        // Bump maps (never blocks nor mip candidates) always come this way.
        if (bump && face == 0)
          BumpUpload(b, d.diag, entry, desc, level, place.in_ring ? b.ring_ptr_ + place.offset : bytes.data(),
                     static_cast<size_t>(pitch) * h);
        if (place.in_ring) {
          CopyRows(b, entry.image, place.offset, as_blocks, level, face, w, h, 0, as_blocks ? (h + 3) / 4 : h);
          continue;
        }
      }
      UploadLevel(b, entry.image, bytes.data(), pitch, as_blocks, level, face, w, h);
    }
  }
  if (generate)
    MipChain(b, entry.image);
  else
    b.Transition(entry.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (bump && b.bump_check_) BumpCheck(b, entry, "after its upload");
  return entry.image.view;
}

}  // namespace

// The shifted fields overlap, so different textures can share a key: 256 x 256 adds 0x100000 ^
// 0x100 = 0x100100, which lies under the format bits. That is harmless because ContentHash
// compares every field before it trusts an entry.
uint64_t MemoKey(uint32_t address, uint64_t size, uint32_t format, uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(address) << 32 ^ size << 40 ^ static_cast<uint64_t>(format) << 24 ^
         static_cast<uint64_t>(width) * 4096 ^ height;
}

// Each stage ends up unbound, on a render target's image, on a copy of the draw's own target, or
// on an ordinary texture. It may end the open rendering scope and record barriers and copies, so
// it has to run before the draw's own scope is begun.
void BindStages(VulkanBackend& b, DrawData& d, const State& state, Target* colour, Target* depth, bool flat,
                StageView stages[4]) {
  for (uint32_t i = 0; i < 4; i++) {
    StageView& sv = stages[i];
    // Cleared first, so a stage skipped below carries nothing over from an earlier draw.
    sv = StageView{};
    const uint32_t res = state.texture[i];
    if (!res || !Describe(res, sv.desc)) continue;
    sv.described = true;
    const TextureDesc& desc = sv.desc;
    const FormatInfo& info = Format(desc.format);
    sv.info.kind = desc.cube ? 3 : desc.depth > 1 ? 2 : 1;
    sv.info.linear = desc.linear;
    Target* t = b.TextureTarget(desc.data, info.depth);
    if (t && DropIfStale(b, d.sw, t, colour, depth, desc, info.depth)) t = nullptr;
    if (t) {
      // A target's image can stand in only for a flat texture with one level and a plain format.
      // For the rest the target is ignored and guest memory is read.
      if (desc.cube || sv.info.kind == 2 || desc.levels != 1 || !PlainFormat(desc.format, info)) {
        static LogBudget site(32);
        if (d.logged_level.insert(desc.data).second && site.take())
          vxm_log("[D3D] texture @%08X fmt %X %ux%u levels %u: a target's memory (%ux%u), read as the texture\n",
                  desc.data, desc.format, desc.width, desc.height, desc.levels, t->width, t->height);
        t = nullptr;
      }
    }
    if (t) {
      // A different size is logged, once per address, and the target is bound all the same.
      if (desc.width != t->width || desc.height != t->height) {
        static LogBudget site(32);
        if (d.logged_size.insert(desc.data).second && site.take())
          vxm_log("[D3D] texture @%08X fmt %X %ux%u reads a target of %ux%u\n", desc.data, desc.format, desc.width,
                  desc.height, t->width, t->height);
      }
      // The open scope still writes this image, so it must end before the image changes layout to
      // be read.
      if (t == b.pass_colour_ || t == b.pass_depth_) b.EndRendering();
      sv.from_target = true;
      // Only a colour target that this very draw writes needs the copy; other targets are sampled
      // directly from their own image.
      if (t != colour || info.depth) {
        if (info.depth) {
          sv.info.depth = desc.format == 0x2C || desc.format == 0x30 ? 2 : 1;
          sv.shadow = true;
          // The switch adds a barrier over all stages, so that every earlier write is finished and
          // visible before the shadow map is read. The scope is ended first because such a barrier
          // is not allowed inside it.
          if (d.sw.shadow_barrier) {
            b.EndRendering();
            VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
            mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            di.memoryBarrierCount = 1;
            di.pMemoryBarriers = &mb;
            b.d_.vkCmdPipelineBarrier2(b.cmd_, &di);
          }
        }
        sv.layout = info.depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                               : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        b.Transition(t->image, sv.layout);
        sv.view = t->image.view;
      } else {
        sv.view = SelfCopy(b, d, *t);
        // When no copy could be made, the stage stays without a view and no longer counts as read
        // from a target.
        if (!sv.view) sv.from_target = false;
      }
      continue;
    }
    sv.view = OrdinaryTexture(b, d, state, i, desc, info, sv);
  }
  b.draw_colour_ = nullptr;
  if (!flat) return;
  for (uint32_t i = 0; i < 4; i++) {
    if (stages[i].info.kind == 1 && !stages[i].info.depth &&
        (b.anisotropy_ > 0 || state.texture_state[i][TSS_MAG] > 1))
      stages[i].info.flags |= 0x10;
  }
}

// Samplers are made on first use and kept by key, so equal keys share one.
VkSampler StageSampler(VulkanBackend& b, DrawData& d, const SamplerKey& key) {
  auto it = d.samplers.find(key);
  if (it != d.samplers.end()) return it->second;
  if (d.sw.bias_log) {
    static std::unordered_set<uint32_t> seen;
    static LogBudget site(64);
    float bias;
    memcpy(&bias, &key.bias_bits, 4);
    if (seen.insert(key.bias_bits).second && site.take())
      vxm_log("[D3D] lod bias %08X (%g) -> %g\n", key.bias_bits, static_cast<double>(bias),
              static_cast<double>(LodBias(bias)));
  }
  const VkSamplerCreateInfo ci = SamplerInfo(key, d.sw, SamplerLimits{b.max_lod_bias_, b.anisotropy_ok_});
  VkSampler s = VK_NULL_HANDLE;
  // The fallback is not stored under the key, so the next draw with it tries to create the sampler
  // again.
  if (!VKB_CHECK(b.d_.vkCreateSampler(b.dev_, &ci, nullptr, &s))) return b.FillSampler();
  d.samplers.emplace(key, s);
  return s;
}

}  // namespace gpu::vkb
