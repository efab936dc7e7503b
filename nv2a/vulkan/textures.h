// Textures of the NV2A Vulkan renderer: the host format of each guest colour
// format, the cache of texture images with their samplers, the binding of
// the four stages before a draw, and the data work behind it (guest texels
// to host layers, uploads, copies from rendered surfaces, generated mip
// chains). Only nv2a/vulkan/ and its tests include this.
#pragma once

#include "nv2a/device/nv2a_texture.h"
#include "nv2a/vulkan/renderer.h"

struct NV2AVkSurface;

// ---- Formats --------------------------------------------------------------------------

struct NV2AVkTextureFormat {
  VkFormat vk_format;  // VK_FORMAT_UNDEFINED: no host format
  VkComponentMapping mapping;
};
// Indexed by the guest colour format; rows without a format hold 0.
extern const NV2AVkTextureFormat (&pgraph_vk_texture_format_table)[NV2A_COLOR_FORMAT_COUNT];
// 1, 2, 3 or 4 for the formats the table uses, else 0.
uint32_t pgraph_vk_format_bytes_per_pixel(VkFormat format);

// ---- Cache records --------------------------------------------------------------------

// Zero-filled before it is set: the hash and the comparison see every byte.
struct NV2AVkTextureKey {
  PGRAPHTextureShape shape;
  uint64_t texture_address;
  uint64_t texture_length;
  uint64_t palette_address;
  uint64_t palette_length;
  float scale;
  uint32_t filter;
  uint32_t address;
  uint32_t border_color;
  uint32_t max_anisotropy;
};

struct NV2AVkTextureBinding {
  NV2ALruNode node;
  NV2AVkTextureKey key;
  VkImage image;
  VkImageLayout layout;
  VkImageView view;
  NV2AVkAllocation allocation;
  VkSampler sampler;
  VkFormat format;  // of the image: the host format or its fallback
  VkExtent3D extent;
  uint32_t mip_levels;
  bool possibly_dirty;
  uint64_t data_hash;
  uint32_t draw_time;
  uint32_t submit_number;
  uint32_t generated_levels;
  uint64_t replacement_id;
  bool is_replacement;
  float replacement_scale;
};

constexpr uint32_t NV2A_VK_TEXTURE_CACHE_SIZE = 1024;

// What the texture part counts, for tests and benchmarks.
struct NV2AVkTextureCounters {
  uint64_t hashes;     // content hashes of guest texels
  uint64_t uploads;    // images filled from guest memory
  uint64_t surface_copies;
  uint64_t upload_passes;  // transfers (more than one per upload past the buffer)
};

struct NV2AVkTextures {
  NV2ALru cache;  // first: the cache callbacks find the owner from it
  NV2AVkRendererState* owner;
  NV2AVkTextureBinding* records;
  NV2AVkTextureBinding dummy;  // handles of the renderer's dummy texture
  VkFormatProperties format_properties[NV2A_COLOR_FORMAT_COUNT];
  // The row's image format: the table's, or R8G8B8A8 (UNORM, SNORM for the
  // signed format) when the device cannot sample the table's.
  VkFormat host_format[NV2A_COLOR_FORMAT_COUNT];
  bool snorm_fallback_ok;
  NV2AVkTextureCounters counters;
};

// ---- Layers -------------------------------------------------------------------------------

struct NV2AVkTextureLevel {
  uint32_t width, height, depth;
  uint8_t* data;  // malloc'd
  uint64_t size;
};
constexpr uint32_t NV2A_VK_TEXTURE_LAYERS = 6;
constexpr uint32_t NV2A_VK_TEXTURE_LEVELS = 16;
struct NV2AVkTextureLayers {
  NV2AVkTextureLevel levels[NV2A_VK_TEXTURE_LAYERS * NV2A_VK_TEXTURE_LEVELS];  // 16 * layer + level
};

// What the layers are made from: a stage's texture as the binding read it.
struct NV2AVkTextureSource {
  PGRAPHTextureShape shape;
  const uint8_t* texels;
  uint64_t length;
  const uint8_t* palette;  // P8 only
  uint64_t palette_length;
};

// The texels in host layout for the image format (fallbacks converted);
// null when the source makes no image. Free with pgraph_vk_free_texture_layers.
NV2AVkTextureLayers* pgraph_vk_get_texture_layers_from(NV2AVkRendererState* r,
                                                       const NV2AVkTextureSource& src);
NV2AVkTextureLayers* pgraph_vk_get_texture_layers(NV2APgraphState* pg, int stage);
void pgraph_vk_free_texture_layers(NV2AVkTextureLayers* layers);
// Bytes between the faces of a swizzled cube map in guest memory.
uint64_t pgraph_vk_cube_face_stride(const PGRAPHTextureShape& shape);
// The size the image of a swizzled bordered texture is read and made at.
void pgraph_vk_bordered_extent(const PGRAPHTextureShape& shape, uint32_t* w, uint32_t* h,
                               uint32_t* d);
// Host texels of a table format to R, G, B, A bytes (signed for the signed
// 3-byte format); false for a format it does not know.
bool pgraph_vk_texels_to_rgba8(VkFormat format, const uint8_t* src, uint64_t count, uint8_t* dst);

// ---- Data work ---------------------------------------------------------------------------

void upload_texture_image(NV2APgraphState* pg, const NV2AVkTextureSource& src,
                          NV2AVkTextureBinding* t);
void copy_surface_to_texture(NV2APgraphState* pg, NV2AVkSurface* s, NV2AVkTextureBinding* t);
void pgraph_vk_generate_mipmaps(NV2APgraphState* pg, VkCommandBuffer cmd, NV2AVkTextureBinding* t,
                                uint32_t width, uint32_t height);
// Levels the renderer would generate for a texture (0: none), before the
// alpha scan and the replacement.
uint32_t pgraph_vk_generated_levels_rule(NV2AVkRendererState* r, const NV2AVkTextureKey& key,
                                         VkFormat format, bool backed);

// ---- Cache and binding --------------------------------------------------------------------

bool pgraph_vk_init_textures(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_textures(NV2APgraphState* pg);
void pgraph_vk_bind_textures(NV2APgraphState* pg);
void pgraph_vk_mark_textures_possibly_dirty(NV2ADeviceState* d, uint64_t addr, uint64_t size);
void pgraph_vk_drop_textures(NV2APgraphState* pg);
void pgraph_vk_trim_texture_cache(NV2APgraphState* pg);
void pgraph_vk_texture_cache_init_node(NV2ALru* lru, NV2ALruNode* node, void* key);
bool pgraph_vk_texture_cache_compare(NV2ALru* lru, NV2ALruNode* node, void* key);
bool pgraph_vk_texture_cache_may_evict(NV2ALru* lru, NV2ALruNode* node);
void pgraph_vk_texture_cache_evicted(NV2ALru* lru, NV2ALruNode* node);

// The sampler a binding gets, as a record (tests read it).
VkSamplerCreateInfo pgraph_vk_texture_sampler_info(NV2AVkRendererState* r,
                                                   const NV2AVkTextureBinding& t,
                                                   VkSamplerCustomBorderColorCreateInfoEXT* custom);
// NV2A_TEX_FILTER as a smoothing value: unset and "smooth" 16, "original" 0,
// else its decimal value.
int pgraph_vk_tex_filter_value(const char* text);

// Test seam: before pgraph_vk_init_textures, treat the format as one the
// device cannot sample (VK_FORMAT_UNDEFINED: none).
void pgraph_vk_force_texture_fallback(VkFormat format);
