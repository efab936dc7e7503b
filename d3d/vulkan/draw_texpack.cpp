// Texture packs in the draw path: which textures may be replaced, pictures
// asked of the loader at once or in the background, hashes whose pictures
// can never be drawn, and decoded textures dumped for pack makers.
#include <algorithm>
#include <cstdlib>

#include "d3d/vulkan/draw.h"
#include "nv2a/vulkan/texpack.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {

// Every level lies inside the picture's bytes: a picture that does not is
// never read.
bool Covered(const PackPic& pic) {
  // The offset count has to match the level count, so the loop below can index offsets by level.
  if (!pic.levels || pic.offsets.size() != pic.levels) return false;
  for (uint32_t l = 0; l < pic.levels; l++) {
    const PackLevel level = PackLevelOf(pic, l);
    // The offset is checked first so that the subtraction cannot wrap; the level is then held
    // against the bytes left after it.
    if (pic.offsets[l] > pic.data.size() || pic.data.size() - pic.offsets[l] < level.bytes) return false;
  }
  return true;
}

// The mask keeps the index inside the four names whatever the kind byte holds.
const char* BlockName(uint8_t kind) {
  static const char* const names[4] = {"", " DXT1", " DXT3", " DXT5"};
  return names[kind & 3];
}

}  // namespace

// Block kinds count rows and columns of 4 x 4 blocks, rounded up. A 10 x 6 level of kind 1 has 3
// blocks a row at 8 bytes, a pitch of 24, and 2 block rows, so 48 bytes; kind 0 gives 40 * 6 =
// 240.
PackLevel PackLevelOf(const PackPic& pic, uint32_t level) {
  PackLevel l;
  l.width = std::max(1u, pic.width >> level);
  l.height = std::max(1u, pic.height >> level);
  l.pitch = pic.kind == 0 ? l.width * 4 : (l.width + 3) / 4 * (pic.kind == 1 ? 8u : 16u);
  l.bytes = static_cast<uint64_t>(l.pitch) * (pic.kind == 0 ? l.height : (l.height + 3) / 4);
  return l;
}

bool PackEligible(const TextureDesc& desc, const FormatInfo& info, bool bump) {
  return !desc.linear && !desc.cube && !bump && info.kind <= KIND_BC3 && pgraph_vk_texpack_active();
}

// Without a picture in the result the caller draws the game's own texture; pending tells it that a
// later draw should try again.
PackChoice PackPick(VulkanBackend& b, DrawData& d, uint64_t hash, const TextureDesc& desc) {
  PackChoice c;
  if (d.pack_unusable.count(hash) || !pgraph_vk_texpack_has(hash)) return c;
  if (!d.packs) d.packs = std::make_unique<PackLoader>(b.bc_ok_, PackBudget(getenv("VXM_TEXPACK_CACHE_MB")));
  if (d.sw.texpack_sync || pgraph_vk_texpack_is_mem(hash)) {
    c.pic = d.packs->Cached(hash);
    if (!c.pic) {
      c.pic = d.packs->Load(hash);
      d.packs->Store(hash, c.pic);
    }
  } else {
    c.pic = d.packs->Lookup(hash);
    // The caller keeps this mark in the texture entry and rebuilds the entry once PackReady finds
    // the picture.
    c.pending = !c.pic;
  }
  if (!c.pic) return c;
  // The loader has said its word on an unreadable picture: it is not asked again.
  if (!c.pic->ok) {
    // From now on the first test of this function turns the hash away with pending unset, so the
    // entry settles on the game's own texture.
    d.pack_unusable.insert(hash);
    c.pic.reset();
    return c;
  }
  const uint32_t limit = std::min(b.max_image_, 8192u);
  if (c.pic->width > limit || c.pic->height > limit) {
    static LogBudget past_site(16);
    if (past_site.take())
      vxm_log("[D3D] texture pack: %016llx is %ux%u, past %u: the game's own is drawn\n",
              static_cast<unsigned long long>(hash), c.pic->width, c.pic->height, limit);
    d.pack_unusable.insert(hash);
    c.pic.reset();
    return c;
  }
  if (!Covered(*c.pic)) {
    d.pack_unusable.insert(hash);
    c.pic.reset();
    return c;
  }
  static LogBudget drawn_site(16);
  if (drawn_site.take())
    vxm_log("[D3D] texture pack: %016llx (%ux%u fmt %X) drawn from %ux%u%s\n", static_cast<unsigned long long>(hash),
            desc.width, desc.height, desc.format, c.pic->width, c.pic->height, BlockName(c.pic->kind));
  return c;
}

bool PackReady(DrawData& d, uint64_t hash) { return d.packs && d.packs->Lookup(hash) != nullptr; }

// The texture stays unbound for this draw; with the hash barred, the next rebuild takes the game's
// own.
void PackLeftOut(DrawData& d, uint64_t hash, const PackPic& pic) {
  d.pack_unusable.insert(hash);
  vxm_log("[D3D] texture pack: %016llx (%ux%u) left out, no memory for it\n", static_cast<unsigned long long>(hash),
          pic.width, pic.height);
}

void PackDump(uint64_t hash, const TextureDesc& desc, const FormatInfo& info, const uint8_t* palette,
              const std::vector<uint8_t>* decoded) {
  std::vector<uint8_t> level, bgra;
  // With no decoded level handed in, level 0 of the first face is decoded here and blocks are
  // expanded to four bytes a texel.
  if (!decoded) {
    uint32_t pitch = 0;
    if (!DecodeLevel(desc, 0, 0, guest_ptr(desc.data), palette, level, pitch)) return;
    if (info.compressed) {
      DecodeBlocks(static_cast<int>(info.kind), level.data(), desc.width, desc.height, bgra);
      level.swap(bgra);
    }
    decoded = &level;
  }
  // The dump is declared as B, G, R, A, so the buffer must hold four bytes a texel: 64 x 32 needs
  // 8192. Another size is not dumped.
  if (decoded->size() != 4ull * desc.width * desc.height) return;
  static const int32_t identity[4] = {};
  pgraph_vk_texpack_dump(hash, decoded->data(), static_cast<int>(desc.width), static_cast<int>(desc.height),
                         VK_FORMAT_B8G8R8A8_UNORM, identity);
}

}  // namespace gpu::vkb
