// The texture cache and the binding of the four stages before a draw. A
// texture is keyed by everything that shapes its image and sampler; guest
// texels are hashed only when the dirty tracker says their pages were
// written (or the entry is marked), uploaded only when the hash changed, and
// copied image to image when the texture lies on a rendered surface.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/texpack.h"
#include "nv2a/vulkan/textures.h"

namespace {

constexpr VkComponentSwizzle I = VK_COMPONENT_SWIZZLE_IDENTITY, R = VK_COMPONENT_SWIZZLE_R,
                             G = VK_COMPONENT_SWIZZLE_G, B = VK_COMPONENT_SWIZZLE_B,
                             A = VK_COMPONENT_SWIZZLE_A, Z = VK_COMPONENT_SWIZZLE_ZERO,
                             O = VK_COMPONENT_SWIZZLE_ONE;
constexpr VkFormat A4R4G4B4 = static_cast<VkFormat>(1000340000);
constexpr VkComponentMapping IDENT = {I, I, I, I};
// Alpha reads as 1 whatever the texel stores, which also lets create_texture skip its scan for
// transparent texels.
constexpr VkComponentMapping NO_ALPHA = {I, I, I, O};

constexpr uint32_t REG_BORDER = 0x180C, REG_ADDRESS = 0x19BC, REG_CTL0 = 0x19CC,
                   REG_FILTER = 0x19F4;
constexpr uint32_t CTL0_ENABLE = 1u << 30;

// Read by pgraph_vk_init_textures alone, so a format forced later has no effect until the next
// init. VK_FORMAT_UNDEFINED forces nothing.
VkFormat s_forced_fallback = VK_FORMAT_UNDEFINED;

// A stage's registers lie 4 apart: REG_FILTER of stage 2 is 0x19F4 + 8 = 0x19FC.
uint32_t stage_reg(const NV2APgraphState* pg, uint32_t base, int s) { return pg->regs[base + 4 * s]; }

// A format without an info record counts as not linear.
bool is_linear_format(uint32_t f) {
  const NV2AColorFormatInfo* info = nv2a_color_format_info(f);
  return info && info->linear;
}

// Gives the filter inside one level: values 2, 4, 6 and 7 are linear. What the same value says
// about mip levels is worked out in pgraph_vk_texture_sampler_info.
const VkFilter FILTERS[8] = {VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_FILTER_LINEAR,
                             VK_FILTER_NEAREST, VK_FILTER_LINEAR,  VK_FILTER_NEAREST,
                             VK_FILTER_LINEAR,  VK_FILTER_LINEAR};
// Values past the table (magnification 8-15, minification 8-63) act as nearest.
VkFilter filter_of(uint32_t v) { return v < 8 ? FILTERS[v] : VK_FILTER_NEAREST; }

// Modes 6 and 7 lie outside the hardware's list: clamp to edge.
VkSamplerAddressMode address_of(uint32_t v) {
  static const VkSamplerAddressMode MODES[8] = {
      VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_REPEAT,
      VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
  return MODES[v & 7];
}

// Both ends are inclusive, hence the - 1 on each length. The palette counts only when it has a
// length; with 0 its last byte would lie before its first.
bool overlaps(const NV2AVkTextureKey& k, uint64_t start, uint64_t end) {
  return (k.texture_address <= end && k.texture_address + k.texture_length - 1 >= start) ||
         (k.palette_length != 0 && k.palette_address <= end &&
          k.palette_address + k.palette_length - 1 >= start);
}

// Marks cached textures overlapping the page-aligned range, except one.
void mark_range(NV2AVkTextures* t, uint64_t addr, uint64_t size, const NV2AVkTextureBinding* skip) {
  // Widens the range to whole pages with an inclusive end: addr 0x1234 and size 0x10 give start
  // 0x1000 and end 0x1FFF.
  const uint64_t start = addr & ~4095ull;
  const uint64_t end = ((addr + size + 4095) & ~4095ull) - 1;
  for (uint32_t i = 0; i < NV2A_VK_TEXTURE_CACHE_SIZE; i++) {
    NV2AVkTextureBinding& e = t->records[i];
    // An entry already marked is left alone, because the assignment below would otherwise clear
    // its mark when this range misses it.
    if (!e.node.in_bin || e.possibly_dirty || &e == skip) continue;
    e.possibly_dirty = overlaps(e.key, start, end);
  }
}

// The cast from the cache to its owner holds only while cache is the first member of
// NV2AVkTextures, which the static_assert below checks.
NV2AVkRendererState* owner_of(NV2ALru* lru) { return reinterpret_cast<NV2AVkTextures*>(lru)->owner; }

// Each handle is nulled after it is destroyed, so a second call on the same entry does nothing;
// pgraph_vk_finalize_textures relies on that. A null image is also how bind_stage knows that an
// entry must be created.
void destroy_objects(NV2AVkRendererState* r, NV2AVkTextureBinding* e) {
  if (e->sampler) vkDestroySampler(r->device, e->sampler, nullptr);
  if (e->view) vkDestroyImageView(r->device, e->view, nullptr);
  if (e->image) nv2a_vk_mem_destroy_image(r->allocator, e->image, e->allocation);
  e->sampler = VK_NULL_HANDLE;
  e->view = VK_NULL_HANDLE;
  e->image = VK_NULL_HANDLE;
  e->allocation = nullptr;
}

// 0 is answered apart because __builtin_clz(0) is undefined. For 256, clz is 23 and the result 8.
int floor_log2(uint32_t v) { return v ? 31 - __builtin_clz(v) : 0; }

}  // namespace

static_assert(offsetof(NV2AVkTextures, cache) == 0);

namespace {

struct FormatRow {
  uint32_t format;
  NV2AVkTextureFormat host;
};
// Each row pairs a guest format with the host format its texels are uploaded as and the swizzle of
// the image view. The swizzle rebuilds channels the host format lacks: {R, R, R, O} spreads one
// stored byte over red, green and blue and makes alpha 1.
constexpr FormatRow FORMAT_ROWS[] = {
    {0x00, {VK_FORMAT_R8_UNORM, {R, R, R, O}}},
    {0x01, {VK_FORMAT_R8_UNORM, {R, R, R, R}}},
    {0x02, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, IDENT}},
    {0x03, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, NO_ALPHA}},
    {0x04, {A4R4G4B4, IDENT}},
    {0x05, {VK_FORMAT_R5G6B5_UNORM_PACK16, IDENT}},
    {0x06, {VK_FORMAT_B8G8R8A8_UNORM, IDENT}},
    {0x07, {VK_FORMAT_B8G8R8A8_UNORM, NO_ALPHA}},
    {0x0B, {VK_FORMAT_B8G8R8A8_UNORM, IDENT}},
    {0x0C, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x0E, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x0F, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x10, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, IDENT}},
    {0x11, {VK_FORMAT_R5G6B5_UNORM_PACK16, IDENT}},
    {0x12, {VK_FORMAT_B8G8R8A8_UNORM, IDENT}},
    {0x13, {VK_FORMAT_R8_UNORM, {R, R, R, O}}},
    {0x17, {VK_FORMAT_R8G8_UNORM, {R, G, R, G}}},
    {0x19, {VK_FORMAT_R8_UNORM, {O, O, O, R}}},
    {0x1A, {VK_FORMAT_R8G8_UNORM, {R, R, R, G}}},
    {0x1B, {VK_FORMAT_R8_UNORM, {R, R, R, R}}},
    {0x1C, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, NO_ALPHA}},
    {0x1D, {A4R4G4B4, IDENT}},
    {0x1E, {VK_FORMAT_B8G8R8A8_UNORM, NO_ALPHA}},
    {0x1F, {VK_FORMAT_R8_UNORM, {O, O, O, R}}},
    {0x20, {VK_FORMAT_R8G8_UNORM, {R, R, R, G}}},
    {0x24, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x25, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x27, {VK_FORMAT_R8G8B8_SNORM, IDENT}},
    {0x28, {VK_FORMAT_R8G8_UNORM, {R, G, R, G}}},
    {0x29, {VK_FORMAT_R8G8_UNORM, {G, R, R, G}}},
    {0x2C, {VK_FORMAT_R16_UNORM, {R, Z, Z, Z}}},
    {0x2E, {VK_FORMAT_R32_UINT, {R, O, Z, Z}}},
    {0x2F, {VK_FORMAT_R32_UINT, {R, O, Z, Z}}},
    {0x30, {VK_FORMAT_R16_UNORM, {R, Z, Z, Z}}},
    {0x31, {VK_FORMAT_R16_UNORM, {R, Z, O, Z}}},
    {0x35, {VK_FORMAT_R16_UNORM, {R, R, R, O}}},
    {0x3A, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x3B, {VK_FORMAT_R8G8B8A8_UNORM, {G, B, A, R}}},
    {0x3C, {VK_FORMAT_R8G8B8A8_UNORM, {A, B, G, R}}},
    {0x3F, {VK_FORMAT_R8G8B8A8_UNORM, IDENT}},
    {0x40, {VK_FORMAT_R8G8B8A8_UNORM, {G, B, A, R}}},
    {0x41, {VK_FORMAT_R8G8B8A8_UNORM, {A, B, G, R}}},
};

struct FormatTable {
  // Formats without a row stay zeroed, which is VK_FORMAT_UNDEFINED, and bind_stage gives those
  // the dummy texture. The table is built at compile time, so a row number past the array is a
  // compile error.
  NV2AVkTextureFormat rows[NV2A_COLOR_FORMAT_COUNT] = {};
  constexpr FormatTable() {
    for (const FormatRow& r : FORMAT_ROWS) rows[r.format] = r.host;
  }
};
constexpr FormatTable FORMAT_TABLE{};

}  // namespace

const NV2AVkTextureFormat (&pgraph_vk_texture_format_table)[NV2A_COLOR_FORMAT_COUNT] =
    FORMAT_TABLE.rows;

// Returns 0 for a format not listed; backing_surface takes that as no match.
uint32_t pgraph_vk_format_bytes_per_pixel(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM: return 1;
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
    case A4R4G4B4:
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R8G8_SNORM:
    case VK_FORMAT_R16_UNORM: return 2;
    case VK_FORMAT_R8G8B8_SNORM: return 3;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SNORM:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_R32_UINT: return 4;
    default: return 0;
  }
}

// An unset variable means the same as "smooth", 16. Other text is read as a decimal number, so "8"
// gives 8 and text without a leading number gives 0, the same as "original".
int pgraph_vk_tex_filter_value(const char* text) {
  if (!text || strcmp(text, "smooth") == 0) return 16;
  if (strcmp(text, "original") == 0) return 0;
  return static_cast<int>(strtol(text, nullptr, 10));
}

void pgraph_vk_force_texture_fallback(VkFormat format) { s_forced_fallback = format; }

// ---- Cache callbacks ------------------------------------------------------------------

void pgraph_vk_texture_cache_init_node(NV2ALru*, NV2ALruNode* node, void*) {
  // Clears just the handles, so that bind_stage sees an entry without an image; create_texture
  // fills in the rest, the key included.
  auto* e = reinterpret_cast<NV2AVkTextureBinding*>(node);
  e->image = VK_NULL_HANDLE;
  e->view = VK_NULL_HANDLE;
  e->allocation = nullptr;
  e->sampler = VK_NULL_HANDLE;
}

// Returns true when the keys differ. The bytes are compared whole, padding included, so a key must
// be zeroed before its fields are set, as bind_stage does.
bool pgraph_vk_texture_cache_compare(NV2ALru*, NV2ALruNode* node, void* key) {
  return memcmp(&reinterpret_cast<NV2AVkTextureBinding*>(node)->key, key,
                sizeof(NV2AVkTextureKey)) != 0;
}

// Refuses an entry that a stage has bound or that the open command buffer may use. The second test
// rests on the submit_number that pgraph_vk_bind_textures stamps on the bound entries before each
// draw.
bool pgraph_vk_texture_cache_may_evict(NV2ALru* lru, NV2ALruNode* node) {
  NV2AVkRendererState* r = owner_of(lru);
  auto* e = reinterpret_cast<NV2AVkTextureBinding*>(node);
  for (NV2AVkTextureBinding* b : r->texture_bindings)
    if (b == e) return false;
  return !(r->in_command_buffer && e->submit_number == r->submit_count);
}

void pgraph_vk_texture_cache_evicted(NV2ALru* lru, NV2ALruNode* node) {
  destroy_objects(owner_of(lru), reinterpret_cast<NV2AVkTextureBinding*>(node));
}

// ---- Samplers ----------------------------------------------------------------------------

VkSamplerCreateInfo pgraph_vk_texture_sampler_info(NV2AVkRendererState* r,
                                                   const NV2AVkTextureBinding& t,
                                                   VkSamplerCustomBorderColorCreateInfoEXT* custom) {
  const NV2AVkTextureKey& k = t.key;
  const uint32_t fmt = k.shape.color_format;
  // The filter register holds the LOD bias in bits 0-12, minification in bits 16-21 and
  // magnification in bits 24-27: 0x02060000 is min 6, mag 2, bias 0.
  const uint32_t min = (k.filter >> 16) & 0x3F, mag = (k.filter >> 24) & 0xF;
  const bool linear = is_linear_format(fmt);
  VkSamplerCreateInfo s = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // Vulkan allows linear filtering only on formats that report this feature. The properties are
  // those of the format really used, since pgraph_vk_init_textures stores the fallback's when it
  // picks one.
  const bool filterable = r->textures && fmt < NV2A_COLOR_FORMAT_COUNT &&
                          (r->textures->format_properties[fmt].optimalTilingFeatures &
                           VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  s.magFilter = filterable ? filter_of(mag) : VK_FILTER_NEAREST;
  s.minFilter = filterable ? filter_of(min) : VK_FILTER_NEAREST;
  // Minification 1, 2 and 7 read the base level alone, and linear textures have no further levels.
  const bool mip_filtering = !linear && min != 1 && min != 2 && min != 7;
  const bool one_level = t.mip_levels <= 1;
  s.mipmapMode = (linear || min == 3 || min == 4 || one_level) ? VK_SAMPLER_MIPMAP_MODE_NEAREST
                                                               : VK_SAMPLER_MIPMAP_MODE_LINEAR;
  const float device_max = r->device_properties.limits.maxSamplerAnisotropy;
  float a = std::min(device_max, static_cast<float>(k.max_anisotropy));
  const int smooth = pgraph_vk_tex_smooth;
  // Smoothing touches only textures that already filter linearly inside a level and use mip
  // levels. Minification 4 then blends between levels instead of taking the nearest, and the
  // anisotropy becomes the setting, cut to the device limit: 16 on a device with a limit of 8
  // gives 8.
  if (smooth != 0 && mip_filtering && filter_of(min) == VK_FILTER_LINEAR) {
    s.mipmapMode = one_level ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
    if (r->enabled_features.samplerAnisotropy) a = std::min(static_cast<float>(smooth), device_max);
  }
  // Below 2 anisotropy is switched off. maxAnisotropy is then 1, and when on it stays within the
  // device limit because of the earlier std::min.
  const float fa = std::floor(a);
  s.anisotropyEnable = r->enabled_features.samplerAnisotropy && fa >= 2.0f;
  s.maxAnisotropy = s.anisotropyEnable ? fa : 1.0f;
  // One byte per axis: 0x00030102 is mirrored repeat for U, repeat for V and clamp to edge for W.
  // W matters for 3-D textures only.
  s.addressModeU = address_of(k.address & 7);
  s.addressModeV = address_of((k.address >> 8) & 7);
  s.addressModeW = k.shape.dimensionality == 3 ? address_of((k.address >> 16) & 7)
                                               : VK_SAMPLER_ADDRESS_MODE_REPEAT;
  // Sign-extends the 13-bit bias by moving its top bit to bit 31 and back. The unit is 1/256
  // level: 0x0100 is +1.0, and 0x1F00 becomes -256, so -1.0.
  const int32_t bias13 = static_cast<int32_t>((k.filter & 0x1FFF) << 19) >> 19;
  const float max_bias = r->device_properties.limits.maxSamplerLodBias;
  // Vulkan rejects a bias whose size exceeds maxSamplerLodBias.
  s.mipLodBias = std::clamp(static_cast<float>(bias13) / 256.0f, -max_bias, max_bias);
  // A generated chain is opened whole, whatever level range the guest set. Without one the guest's
  // range applies, cut to the levels that exist; the test of levels keeps levels - 1 from wrapping
  // at 0. If neither branch runs, both limits stay 0 and only the base level is sampled.
  if (t.generated_levels) {
    s.minLod = 0;
    s.maxLod = static_cast<float>(t.generated_levels - 1);
  } else if (mip_filtering && k.shape.levels) {
    s.minLod = static_cast<float>(std::min(k.shape.min_level, k.shape.levels - 1));
    s.maxLod = static_cast<float>(std::min(k.shape.max_level, k.shape.levels - 1));
  }
  s.compareEnable = VK_FALSE;
  s.compareOp = VK_COMPARE_OP_ALWAYS;
  const uint32_t bc = k.border_color;
  // The register is ordered alpha, red, green, blue from the top byte and Vulkan wants red first:
  // 0x80FF0000 becomes 255, 0, 0, 128.
  const uint32_t ch[4] = {(bc >> 16) & 0xFF, (bc >> 8) & 0xFF, bc & 0xFF, bc >> 24};
  // The returned info points at the caller's struct through pNext, so custom must live until the
  // sampler has been created.
  if (r->custom_border_color && custom) {
    *custom = {VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
    custom->format = t.format;
    if (t.format == VK_FORMAT_R32_UINT) {
      s.borderColor = VK_BORDER_COLOR_INT_CUSTOM_EXT;
      // Scales 0-255 to the full 32-bit range in double: 255 gives 4294967295, which a float would
      // round up to 4294967296, too large for uint32_t.
      for (int i = 0; i < 4; i++)
        custom->customBorderColor.uint32[i] =
            static_cast<uint32_t>(static_cast<double>(ch[i]) / 255.0 * 4294967295.0);
    } else {
      s.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
      for (int i = 0; i < 4; i++) custom->customBorderColor.float32[i] = ch[i] / 255.0f;
    }
    s.pNext = custom;
  } else if (t.format == VK_FORMAT_R32_UINT) {
    s.borderColor = VK_BORDER_COLOR_INT_TRANSPARENT_BLACK;
  } else {
    // Without custom colours there are just three float choices: 0 is transparent black,
    // 0xFF000000 opaque black, and any other value falls to opaque white.
    s.borderColor = bc == 0 ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK
                    : bc == 0xFF000000u ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                        : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
  }
  return s;
}

// ---- Creation --------------------------------------------------------------------------

uint32_t pgraph_vk_generated_levels_rule(NV2AVkRendererState* r, const NV2AVkTextureKey& key,
                                         VkFormat format, bool backed) {
  // Returns how many mip levels to generate from a texture's single level, or 0 to keep the
  // guest's own levels. A texture backed by a surface or in a linear format gets none.
  const PGRAPHTextureShape& s = key.shape;
  if (backed || is_linear_format(s.color_format)) return 0;
  const uint32_t min = (key.filter >> 16) & 0x3F;
  // A power of two of at least 8: v & (v - 1) clears the lowest set bit and leaves 0 only when
  // there was no other.
  const auto pow2 = [](uint32_t v) { return v >= 8 && (v & (v - 1)) == 0; };
  if (min < 3 || min > 6 || pgraph_vk_tex_smooth == 0 || s.levels != 1 || s.cubemap ||
      s.dimensionality != 2 || !pow2(s.width) || !pow2(s.height))
    return 0;
  if (format != VK_FORMAT_B8G8R8A8_UNORM && format != VK_FORMAT_R8G8B8A8_UNORM) return 0;
  VkFormatProperties p;
  vkGetPhysicalDeviceFormatProperties(r->physical_device, format, &p);
  // The levels are made by blitting inside the same image, so the format must serve as blit source
  // and destination and allow linear filtering.
  const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                    VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  if ((p.optimalTilingFeatures & need) != need) return 0;
  // Goes down to 1x1 along the longer side: 256x64 gives 1 + 8 = 9 levels.
  return 1 + floor_log2(std::max(s.width, s.height));
}

namespace {

// What one stage's bind found, handed to the creation.
struct StageWork {
  int stage;
  NV2AVkTextureKey key;
  NV2AVkTextureSource src;
  NV2AVkSurface* surface;  // backing surface or null
  // XXH3 of the guest texels, combined with the palette's; stays 0 when nothing was hashed, as
  // with a backing surface.
  uint64_t hash;
  // Replacement id; 0 means that no replacement is looked up.
  uint64_t id;
};

// Reads alpha at byte 3 of every 4, which fits both formats that pgraph_vk_generated_levels_rule
// accepts. Only the first entry of levels is examined, and missing data counts as not opaque.
bool every_alpha_opaque(const NV2AVkTextureLayers* l) {
  const NV2AVkTextureLevel& v = l->levels[0];
  if (!v.data) return false;
  for (uint64_t i = 3; i < v.size; i += 4)
    if (v.data[i] != 255) return false;
  return true;
}

void name_objects(NV2AVkRendererState* r, NV2AVkTextureBinding* e) {
  const PGRAPHTextureShape& s = e->key.shape;
  char name[128];
  snprintf(name, sizeof name, "Texture %lxh fmt:%02xh %dx%dx%d lvls:%d",
           static_cast<unsigned long>(e->key.texture_address), s.color_format, s.width, s.height,
           s.depth, s.levels);
  // The naming call belongs to the debug-utils extension, so it depends on this flag; the
  // allocation is named either way.
  if (r->debug_utils) {
    VkDebugUtilsObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = VK_OBJECT_TYPE_IMAGE;
    info.objectHandle = reinterpret_cast<uint64_t>(e->image);
    info.pObjectName = name;
    vkSetDebugUtilsObjectNameEXT(r->device, &info);
  }
  nv2a_vk_mem_set_allocation_name(r->allocator, e->allocation, name);
}

// The replacement picture's pixels when it fits the texture, else null.
uint8_t* load_replacement(NV2AVkRendererState* r, const StageWork& w, int* pw, int* ph) {
  const PGRAPHTextureShape& s = w.key.shape;
  // The size comes from the header, so a picture that cannot be used is refused before the cost of
  // decoding it.
  if (!pgraph_vk_texpack_picture_size(w.id, pw, ph)) return nullptr;
  const VkDeviceSize room = r->storage_buffers[NV2A_VK_BUF_UPLOAD].size;
  // The picture must have the texture's aspect ratio, compared by cross products in 64 bits to
  // avoid rounding and overflow. For a 256x128 texture, 1024x512 passes: 1024 * 128 = 256 * 512 =
  // 131072. Its 1024 * 512 * 4 = 2097152 bytes must also fit in the upload buffer, where
  // fill_replacement puts them in one piece.
  const bool fits = *pw > 0 && *ph > 0 && *pw <= NV2A_TEXPACK_MAX_SIDE &&
                    *ph <= NV2A_TEXPACK_MAX_SIDE &&
                    uint64_t(*pw) * s.height == uint64_t(s.width) * uint64_t(*ph) &&
                    uint64_t(*pw) * uint64_t(*ph) * 4 <= room;
  if (!fits) {
    fprintf(stderr, "nv2a: replacement %016lx is %dx%d for a %ux%u texture: not used\n",
            static_cast<unsigned long>(w.id), *pw, *ph, s.width, s.height);
    return nullptr;
  }
  int lw = 0, lh = 0;
  uint8_t* p = pgraph_vk_texpack_load(w.id, &lw, &lh);
  if (p && (lw != *pw || lh != *ph)) {  // the file changed under us
    pgraph_vk_texpack_free(p);
    return nullptr;
  }
  // The caller owns the pixels and returns them through pgraph_vk_texpack_free.
  return p;
}

void fill_replacement(NV2APgraphState* pg, NV2AVkTextureBinding* e, const uint8_t* pixels, int pw,
                      int ph) {
  // Copies the picture through the upload buffer into level 0, using a command buffer of its own,
  // and leaves the image ready for sampling.
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkBuffer& up = r->storage_buffers[NV2A_VK_BUF_UPLOAD];
  const VkDeviceSize size = VkDeviceSize(pw) * ph * 4;
  void* mapped = nullptr;
  if (NV2A_VK_OK(nv2a_vk_mem_map(r->allocator, up.allocation, &mapped))) {
    memcpy(mapped, pixels, size);
    // Needed when the memory is not host-coherent: without the flush the device might not see the
    // bytes just written.
    nv2a_vk_mem_flush(r->allocator, up.allocation, 0, size);
    nv2a_vk_mem_unmap(r->allocator, up.allocation);
  }
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  VkBufferMemoryBarrier b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  // Makes the host's write visible to the transfer stage before the copy reads the buffer.
  b.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = up.buffer;
  b.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 1, &b, 0, nullptr);
  // The image must be in the transfer layout before the copy. e->layout is updated straight after
  // because later transitions start from it.
  pgraph_vk_transition_image_layout(pg, cmd, e->image, e->format, e->layout,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  e->layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {uint32_t(pw), uint32_t(ph), 1};
  vkCmdCopyBufferToImage(cmd, up.buffer, e->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // With two or more levels the rest of the chain is made from level 0; a single level needs only
  // the change to the shader-read layout.
  if (e->generated_levels >= 2) {
    pgraph_vk_generate_mipmaps(pg, cmd, e, uint32_t(pw), uint32_t(ph));
  } else {
    pgraph_vk_transition_image_layout(pg, cmd, e->image, e->format,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    e->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  pgraph_vk_end_single_time_commands(pg, cmd);
}

void create_texture(NV2APgraphState* pg, NV2AVkTextureBinding* e, const StageWork& w) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkTextures* T = r->textures;
  const PGRAPHTextureShape& s = w.key.shape;
  // The cache's init callback ignores the key it is given, so the entry can match later lookups
  // only once its key is stored here.
  e->key = w.key;
  e->layout = VK_IMAGE_LAYOUT_UNDEFINED;
  e->possibly_dirty = false;
  e->data_hash = w.hash;
  const NV2AVkTextureFormat& row = pgraph_vk_texture_format_table[s.color_format];
  // This may be the fallback format chosen at init, while table below is the format the guest data
  // maps to. The level rule is asked about table: a 5:6:5 texture that falls back to R8G8B8A8
  // would otherwise begin to qualify.
  VkFormat format = s.signed_bump ? VK_FORMAT_R8G8_SNORM : T->host_format[s.color_format];
  VkComponentMapping mapping = row.mapping;
  const VkFormat table = s.signed_bump ? VK_FORMAT_R8G8_SNORM : row.vk_format;
  uint32_t generated = pgraph_vk_generated_levels_rule(r, w.key, table, w.surface != nullptr);
  // A generated chain is kept only for opaque textures. When the view already forces alpha to 1
  // there is nothing to scan; otherwise the texels are decoded once just for this test, and a
  // failed decode counts as not opaque.
  if (generated && mapping.a != VK_COMPONENT_SWIZZLE_ONE) {
    NV2AVkTextureLayers* l = pgraph_vk_get_texture_layers_from(r, w.src);
    if (!l || !every_alpha_opaque(l)) generated = 0;
    pgraph_vk_free_texture_layers(l);
  }
  e->generated_levels = generated;
  e->replacement_id = w.id;
  e->is_replacement = false;
  e->replacement_scale = 1.0f;

  int pw = 0, ph = 0;
  uint8_t* picture = nullptr;
  if (w.id && pgraph_vk_texpack_has(w.id)) picture = load_replacement(r, w, &pw, &ph);
  if (picture) {
    // A picture overrides the guest's format, swizzle and level count. Its pixels are already in
    // R, G, B, A order, so the guest swizzle would misplace channels. A 1024x512 picture for a
    // 256-wide texture has scale 4.0 and 1 + 10 = 11 levels.
    e->is_replacement = true;
    e->replacement_scale = static_cast<float>(pw) / static_cast<float>(s.width);
    e->generated_levels = std::max(pw, ph) < 2 ? 1 : 1 + floor_log2(uint32_t(std::max(pw, ph)));
    format = VK_FORMAT_R8G8B8A8_UNORM;
    mapping = IDENT;
  }

  // A surface copy fills the surface's own (scaled) size; guest texels the
  // size they are read at.
  uint32_t bw = s.width, bh = s.height, bd = s.depth;
  if (!w.surface) pgraph_vk_bordered_extent(s, &bw, &bh, &bd);
  const uint32_t scale = w.surface ? w.surface->scale : 1;
  VkImageCreateInfo image = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Vulkan refuses a cube view of an image made without this flag.
  image.flags = s.cubemap ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  image.imageType = s.dimensionality == 3 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  image.format = format;
  image.extent = picture ? VkExtent3D{uint32_t(pw), uint32_t(ph), 1}
                         : VkExtent3D{bw * scale, bh * scale, s.dimensionality == 3 ? bd : 1};
  // Vulkan does not allow 0 levels, hence the minimum of 1. Linear textures have a single level.
  image.mipLevels = e->generated_levels ? e->generated_levels
                    : is_linear_format(s.color_format) ? 1
                                                       : std::max(1u, s.levels);
  image.arrayLayers = s.cubemap ? 6 : 1;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Transfer source for generated levels, and so that a texture can be read
  // back (tests, captures).
  image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Set before the sampler is made, because pgraph_vk_texture_sampler_info reads the entry's
  // format, mip_levels and generated_levels.
  e->format = format;
  e->extent = image.extent;
  e->mip_levels = image.mipLevels;
  const NV2AVkAllocationCreateInfo ai = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  // Without an image the stage shows the dummy texture, and the picture has to be freed here
  // because the normal path below is not reached.
  if (!NV2A_VK_OK(nv2a_vk_mem_create_image(r->allocator, &image, &ai, &e->image, &e->allocation,
                                           nullptr))) {
    pgraph_vk_texpack_free(picture);
    r->texture_bindings[w.stage] = &T->dummy;
    return;
  }
  VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = e->image;
  view.viewType = s.cubemap ? VK_IMAGE_VIEW_TYPE_CUBE
                  : s.dimensionality == 3 ? VK_IMAGE_VIEW_TYPE_3D
                                          : VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.components = mapping;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                           VK_REMAINING_ARRAY_LAYERS};
  NV2A_VK_OK(vkCreateImageView(r->device, &view, nullptr, &e->view));
  VkSamplerCustomBorderColorCreateInfoEXT custom;
  const VkSamplerCreateInfo sampler = pgraph_vk_texture_sampler_info(r, *e, &custom);
  NV2A_VK_OK(vkCreateSampler(r->device, &sampler, nullptr, &e->sampler));
  name_objects(r, e);
  // Bound before the image is filled, so that pgraph_vk_texture_cache_may_evict already refuses to
  // give up the entry during the copy or upload.
  r->texture_bindings[w.stage] = e;

  if (w.surface) {
    copy_surface_to_texture(pg, w.surface, e);
  } else if (picture) {
    fill_replacement(pg, e, picture, pw, ph);
    pgraph_vk_texpack_free(picture);
  } else {
    upload_texture_image(pg, w.src, e);
    // Forgets any earlier surface copy: bind_stage compares this with the surface's draw_time to
    // decide whether to copy again.
    e->draw_time = 0;
  }
}

// Whether the device can make an image of the shape: a size within its
// limits and not 0, square cube maps of dimensionality 2 only.
bool image_possible(NV2AVkRendererState* r, const PGRAPHTextureShape& s) {
  // Judged on the bordered extent, the size at which create_texture makes images for guest texels.
  uint32_t w, h, d;
  pgraph_vk_bordered_extent(s, &w, &h, &d);
  const VkPhysicalDeviceLimits& l = r->device_properties.limits;
  if (!w || !h || !d) return false;
  if (s.cubemap) return s.dimensionality == 2 && w == h && w <= l.maxImageDimensionCube;
  if (s.dimensionality == 3)
    return w <= l.maxImageDimension3D && h <= l.maxImageDimension3D && d <= l.maxImageDimension3D;
  return w <= l.maxImageDimension2D && h <= l.maxImageDimension2D;
}

// The surface whose image backs the texture, or null.
NV2AVkSurface* backing_surface(NV2ADeviceState* d, const NV2AVkTextureKey& k) {
  NV2AVkSurface* s = pgraph_vk_surface_get(d, k.texture_address);
  if (!s) return nullptr;
  // If the guest CPU wrote to a surface with no unsaved drawing, its image is out of date and must
  // be uploaded before use. For a surface with draw_dirty set the dirty flag is not tested, so it
  // is not cleared either. This happens even if the surface is then refused below.
  if (!s->draw_dirty && memory_region_test_and_clear_dirty(nullptr, s->addr, s->size, 6))
    s->upload_pending = true;
  const PGRAPHTextureShape& t = k.shape;
  // The surface must match exactly: same start address, same size, one level and no cube map.
  // Pitch is compared only for surfaces that are not swizzled.
  if (t.levels != 1 || t.cubemap || s->width != t.width || s->height != t.height) return nullptr;
  if (!s->swizzle && s->pitch != t.pitch) return nullptr;
  if (s->color) {
    // Colour surfaces need the same texel size as the texture; a 2-byte R5G6B5 texture fits only a
    // 2-byte surface. Other surfaces skip this test.
    const uint32_t cls = t.signed_bump ? 2
                                       : pgraph_vk_format_bytes_per_pixel(
                                             pgraph_vk_texture_format_table[t.color_format].vk_format);
    if (cls == 0 || s->fmt.host_bytes_per_pixel != cls) return nullptr;
  }
  return s;
}

// Pages of [addr, addr + len) written since the last look (client 4); marks
// the other textures on them.
bool pages_written(NV2AVkTextures* T, uint64_t addr, uint64_t len, const NV2AVkTextureBinding* e) {
  if (!len) return false;
  const uint64_t start = addr & ~4095ull, end = (addr + len + 4095) & ~4095ull;
  // The test also clears the dirty flags, so other textures on these pages would never learn of
  // the write. mark_range passes it on to them; e is left out because its caller checks it right
  // away.
  if (!memory_region_test_and_clear_dirty(nullptr, start, end - start, 4)) return false;
  mark_range(T, start, end - start, e);
  return true;
}

// Builds the key for a stage, brings either the backing surface or guest memory up to date, finds
// the cache entry, and then creates, copies, uploads or leaves the image as it is. Each path ends
// with a texture bound, the dummy if need be.
void bind_stage(NV2ADeviceState* d, int s) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkTextures* T = r->textures;
  const uint32_t ctl0 = stage_reg(pg, REG_CTL0, s);
  if (!(ctl0 & CTL0_ENABLE)) {
    r->texture_bindings[s] = &T->dummy;
    return;
  }
  pg->kelvin.texture_changed[s] = false;
  PGRAPHTextureBinding tb;
  // Stages the host cannot show (no format, swizzled and not 2-D or 3-D, out
  // of their DMA object, no valid image shape) show the dummy texture.
  if (!pgraph_get_texture_binding(d, static_cast<unsigned>(s), &tb) ||
      pgraph_vk_texture_format_table[tb.shape.color_format].vk_format == VK_FORMAT_UNDEFINED ||
      (!is_linear_format(tb.shape.color_format) && tb.shape.dimensionality < 2) ||
      !image_possible(r, tb.shape)) {
    r->texture_bindings[s] = &T->dummy;
    return;
  }
  StageWork w;
  // The key is hashed and compared as raw bytes, so padding must be zero. For the same reason the
  // shape is copied field by field below: assigning the whole struct could bring padding bytes
  // along.
  memset(&w, 0, sizeof w);
  w.stage = s;
  NV2AVkTextureKey& k = w.key;
  PGRAPHTextureShape& ks = k.shape;
  const PGRAPHTextureShape& sh = tb.shape;
  ks.cubemap = sh.cubemap;
  ks.dimensionality = sh.dimensionality;
  ks.color_format = sh.color_format;
  ks.levels = sh.levels;
  ks.width = sh.width;
  ks.height = sh.height;
  ks.depth = sh.depth;
  ks.border = sh.border;
  ks.min_level = sh.min_level;
  ks.max_level = sh.max_level;
  ks.pitch = sh.pitch;
  ks.signed_bump = sh.signed_bump;
  k.texture_address = tb.addr;
  k.texture_length = tb.length;
  // Other formats keep a zero palette address and length, so a palette they do not use cannot
  // split them into separate entries.
  if (sh.color_format == NV2A_TEX_FMT_PALETTE8) {
    k.palette_address = tb.palette_addr;
    k.palette_length = tb.palette_length;
  }
  k.scale = 1.0f;
  k.filter = stage_reg(pg, REG_FILTER, s);
  k.address = stage_reg(pg, REG_ADDRESS, s);
  k.border_color = stage_reg(pg, REG_BORDER, s);
  // A 2-bit field taken as a power of two: 0 to 3 give 1, 2, 4 and 8.
  k.max_anisotropy = 1u << ((ctl0 >> 4) & 3);
  if (sh.signed_bump) {
    // The variable is read once per process, and at most six lines are printed over all stages.
    static const bool log = getenv("NV2A_BUMP_FILTER_LOG") != nullptr;
    static int lines = 0;
    if (log && lines < 6) {
      lines++;
      fprintf(stderr,
              "[TEX] bump stage %d filter %08X (lod bias %03X min %u mag %u) levels %u mip clamp "
              "%u..%u ctl0 %08X\n",
              s, k.filter, k.filter & 0x1FFF, (k.filter >> 16) & 0x3F, (k.filter >> 24) & 0xF,
              sh.levels, sh.min_level, sh.max_level, ctl0);
    }
  }
  const uint8_t* texels = d->vram_ptr + tb.addr;
  const uint8_t* palette = k.palette_length ? d->vram_ptr + k.palette_address : nullptr;
  // The length given is what remains of video memory from the texture's address, so it bounds
  // reads rather than stating the texture's size.
  w.src = {ks, texels, d->vram.size - tb.addr, palette, k.palette_length};

  NV2AVkSurface* S = backing_surface(d, k);
  w.surface = S;
  if (S) {
    // The surface image must hold the guest's latest data before it is copied. The scale goes into
    // the key before it is hashed, so scaled and unscaled images of the same texture are separate
    // entries.
    if (S->upload_pending) pgraph_vk_upload_surface_data(d, S, false);
    if (S->scale >= 2) k.scale = static_cast<float>(S->scale);
  } else {
    // Drawing that still exists only in surface images is written back to guest memory first; the
    // hash and the upload below would otherwise use old texels.
    pgraph_vk_download_surfaces_in_range_if_dirty(pg, tb.addr, tb.length);
  }

  // The key includes filter, address modes and border colour, so the same texels sampled in two
  // ways make two entries, each with its own image and sampler.
  const uint64_t key_hash = XXH3_64bits(&k, sizeof k);
  NV2ALruNode* node = nv2a_lru_lookup(&T->cache, key_hash, &k);
  if (!node) {
    // Every entry is in use by the open command buffer: its end frees them.
    pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
    node = nv2a_lru_lookup(&T->cache, key_hash, &k);
  }
  if (!node) {
    r->texture_bindings[s] = &T->dummy;
    return;
  }
  auto* e = reinterpret_cast<NV2AVkTextureBinding*>(node);
  // A new entry is always checked; an existing one only when it is marked or, below, when its
  // pages were written.
  bool check = true;
  if (e->image) {
    r->texture_bindings[s] = e;
    check = e->possibly_dirty;
  }
  if (!S) {
    // Two separate tests rather than one joined by ||: the palette's flags must be tested and
    // cleared, and its other users marked, even when the texels have changed too.
    if (pages_written(T, tb.addr, tb.length, e)) check = true;
    if (pages_written(T, k.palette_address, k.palette_length, e)) check = true;
    if (check) {
      w.hash = XXH3_64bits(texels, tb.length);
      if (palette) w.hash ^= XXH3_64bits(palette, k.palette_length);
      T->counters.hashes++;
    }
    const VkFormat host = sh.signed_bump
                              ? VK_FORMAT_R8G8_SNORM
                              : pgraph_vk_texture_format_table[sh.color_format].vk_format;
    if (pgraph_vk_texpack_active() && sh.dimensionality == 2 && !sh.cubemap &&
        pgraph_vk_texpack_format_ok(host)) {
      // Nothing was written and the image exists, so the entry bound above still holds the right
      // picture.
      if (!check) return;
      const uint32_t addr = static_cast<uint32_t>(tb.addr);
      // The generator runs before the id lookup, so a picture it registers for this memory can be
      // found at once. An id from memory wins over one made from content and shape.
      pgraph_vk_texpack_generate(addr, texels, tb.length, sh.color_format, sh.width, sh.height,
                                 palette);
      w.id = pgraph_vk_texpack_mem_id(addr, texels, tb.length);
      if (!w.id) w.id = pgraph_vk_texpack_id(w.hash, &ks);
      pgraph_vk_texpack_dump_raw(w.id, texels, tb.length);
    }
  }
  if (!e->image) {
    create_texture(pg, e, w);
    return;
  }
  // A replacement may differ from the guest texture in size and format, so neither going to one
  // nor leaving one can reuse the image: it is destroyed and made again.
  if (check && w.hash != e->data_hash && (e->is_replacement || pgraph_vk_texpack_has(w.id))) {
    // The old image may be in use by recorded draws.
    pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
    destroy_objects(r, e);
    e->is_replacement = false;
    create_texture(pg, e, w);
  } else if (S) {
    // Copies again only when the surface's draw_time has changed since the last copy.
    if (S->draw_time != e->draw_time) copy_surface_to_texture(pg, S, e);
  } else if (check && w.hash != e->data_hash) {
    // The equal key means the same shape and format, so the new texels go into the existing image.
    // The hash is stored last, to be compared at the next check.
    e->replacement_id = w.id;
    upload_texture_image(pg, w.src, e);
    e->data_hash = w.hash;
  }
}

}  // namespace

void pgraph_vk_bind_textures(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r->textures) return;
  r->texture_bindings_changed = false;
  // Work is skipped only if all four stages have a binding and none has changed; a single change
  // sends all four through bind_stage.
  bool unchanged = true;
  for (int s = 0; s < 4; s++)
    if (!r->texture_bindings[s] || pg->kelvin.texture_changed[s]) unchanged = false;
  if (!unchanged) {
    NV2ADeviceState* d = pgraph_vk_device_of(pg);
    for (int s = 0; s < 4; s++) bind_stage(d, s);
    r->texture_bindings_changed = true;
  }
  // Done on the unchanged path too: a new command buffer may use bindings made for an earlier one,
  // and without a fresh stamp they would look free to evict once unbound.
  for (NV2AVkTextureBinding* b : r->texture_bindings)
    if (b) b->submit_number = r->submit_count;
}

void pgraph_vk_mark_textures_possibly_dirty(NV2ADeviceState* d, uint64_t addr, uint64_t size) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  if (r->textures) mark_range(r->textures, addr, size, nullptr);
}

void pgraph_vk_drop_textures(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r->textures) return;
  // Unbound first, because the eviction test refuses bound entries and the flush would leave them
  // in place. Entries used by the open command buffer can still survive.
  for (NV2AVkTextureBinding*& b : r->texture_bindings) b = nullptr;
  nv2a_lru_flush(&r->textures->cache);
  for (bool& c : pg->kelvin.texture_changed) c = true;
}

void pgraph_vk_trim_texture_cache(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r->textures) return;
  NV2ALru& lru = r->textures->cache;
  // Frees up to a quarter of the used entries, so 100 used gives 25. Below four the quarter would
  // be 0.
  if (lru.num_used < 4) return;
  int count = lru.num_used / 4;
  // Walks from the least recently used end. Entries that refuse eviction are passed over without
  // being counted, so fewer than count may be freed.
  for (NV2ALruNode* n = lru.tail; n && count > 0;) {
    NV2ALruNode* prev = n->recency.prev;
    if (n->in_bin && pgraph_vk_texture_cache_may_evict(&lru, n)) {
      // Out of its bin and freed, but kept in its place in the recency list.
      if (n->bin.prev) {
        n->bin.prev->bin.next = n->bin.next;
      } else {
        // With no predecessor the node is the head of its bin, so the bin must point at the next
        // one. The mask picks the bin, which needs NV2A_LRU_BINS to be a power of two.
        lru.bins[n->hash & (NV2A_LRU_BINS - 1)] = n->bin.next;
      }
      if (n->bin.next) n->bin.next->bin.prev = n->bin.prev;
      n->bin = {};
      n->in_bin = false;
      lru.num_used--;
      lru.num_free++;
      pgraph_vk_texture_cache_evicted(&lru, n);
      count--;
    }
    n = prev;
  }
}

// ---- Set-up ---------------------------------------------------------------------------------

bool pgraph_vk_init_textures(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // A negative value means not set yet; one already chosen is kept over the environment variable.
  if (pgraph_vk_tex_smooth < 0) pgraph_vk_tex_smooth = pgraph_vk_tex_filter_value(getenv("NV2A_TEX_FILTER"));
  // Zeroed memory gives every record null handles, which lets pgraph_vk_finalize_textures run
  // destroy_objects over records that were never used.
  auto* T = static_cast<NV2AVkTextures*>(calloc(1, sizeof(NV2AVkTextures)));
  if (T)
    T->records = static_cast<NV2AVkTextureBinding*>(
        calloc(NV2A_VK_TEXTURE_CACHE_SIZE, sizeof(NV2AVkTextureBinding)));
  if (!T || !T->records) {
    free(T);
    error_setg_internal(errp, "nv2a: out of memory for the texture cache");
    return false;
  }
  T->owner = r;
  nv2a_lru_init(&T->cache, T->records, NV2A_VK_TEXTURE_CACHE_SIZE, sizeof(NV2AVkTextureBinding));
  T->cache.init_node = pgraph_vk_texture_cache_init_node;
  T->cache.compare_nodes = pgraph_vk_texture_cache_compare;
  T->cache.pre_node_evict = pgraph_vk_texture_cache_may_evict;
  T->cache.post_node_evict = pgraph_vk_texture_cache_evicted;
  r->textures = T;

  // The dummy borrows its handles from r->dummy_texture and lies outside the records, so neither
  // eviction nor finalize destroys them through it.
  NV2AVkTextureBinding& dummy = T->dummy;
  dummy.key.scale = 1.0f;
  dummy.image = r->dummy_texture.image;
  dummy.view = r->dummy_texture.view;
  dummy.sampler = r->dummy_texture.sampler;
  dummy.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  dummy.format = VK_FORMAT_R8_UNORM;
  dummy.mip_levels = 1;
  dummy.replacement_scale = 1.0f;

  for (uint32_t f = 0; f < NV2A_COLOR_FORMAT_COUNT; f++) {
    VkFormat vf = pgraph_vk_texture_format_table[f].vk_format;
    // The 4:4:4:4 format needs Vulkan 1.3 (or an extension never enabled).
    const bool known = vf != A4R4G4B4 || r->api_version >= VK_API_VERSION_1_3;
    VkFormatProperties p = {};
    if (known) vkGetPhysicalDeviceFormatProperties(r->physical_device, vf, &p);
    // A forced fallback is treated just like a format the device cannot sample.
    const bool sampled = known && vf != s_forced_fallback &&
                         (p.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT);
    T->host_format[f] = vf;
    if (vf != VK_FORMAT_UNDEFINED && !sampled) {
      const VkFormat fb = vf == VK_FORMAT_R8G8B8_SNORM ? VK_FORMAT_R8G8B8A8_SNORM
                                                        : VK_FORMAT_R8G8B8A8_UNORM;
      uint8_t probe[4];
      const uint8_t zero[4] = {};
      // Converts one zero texel to learn whether this format can be expanded to 4 bytes. If not,
      // the table's format stays, even though it cannot be sampled. The signed 3-byte format gets
      // a signed fallback so that negative values survive.
      if (pgraph_vk_texels_to_rgba8(vf, zero, 1, probe)) {
        T->host_format[f] = fb;
        vkGetPhysicalDeviceFormatProperties(r->physical_device, fb, &p);
      }
    }
    // Describes the format chosen above, fallback included; the sampler code reads its
    // linear-filter bit.
    T->format_properties[f] = p;
  }
  return true;
}

void pgraph_vk_finalize_textures(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkTextures* T = r->textures;
  if (!T) return;
  // Bindings are cleared first so that they do not hold their entries back from the flush.
  for (NV2AVkTextureBinding*& b : r->texture_bindings) b = nullptr;
  nv2a_lru_flush(&T->cache);
  // Entries still refusing eviction belong to a command buffer that will
  // never run: the device goes next.
  for (uint32_t i = 0; i < NV2A_VK_TEXTURE_CACHE_SIZE; i++) destroy_objects(r, &T->records[i]);
  // The records are reached through T, so they go first. The null pointer afterwards makes a
  // second finalize, or a later bind, return at once.
  free(T->records);
  free(T);
  r->textures = nullptr;
}
