// Replacement textures and texture dumps, shared by both Vulkan renderers:
// texture ids from content and shape, the replacement folder
// (NV2A_TEX_REPLACE), pictures registered in memory, and PNG and raw dumps
// (NV2A_TEX_DUMP, NV2A_TEX_DUMP_RAW) written by the "texdump" thread.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct PGRAPHTextureShape;

extern "C" {

typedef void (*NV2ATexpackGenerator)(uint32_t guest_address, const uint8_t* texels, size_t length,
                                     uint32_t color_format, uint32_t width, uint32_t height,
                                     const uint8_t* palette);

void pgraph_vk_texpack_set_generator(NV2ATexpackGenerator generator);
void pgraph_vk_texpack_generate(uint32_t guest_address, const uint8_t* texels, size_t length,
                                uint32_t color_format, uint32_t width, uint32_t height,
                                const uint8_t* palette);
bool pgraph_vk_texpack_active(void);
// pixels: width x height R, G, B, A bytes, copied.
void pgraph_vk_texpack_register(uint32_t guest_address, const uint8_t* guest_bytes, size_t length,
                                const uint8_t* pixels, int width, int height);
uint64_t pgraph_vk_texpack_mem_id(uint32_t guest_address, const uint8_t* guest_bytes,
                                  size_t length);
uint64_t pgraph_vk_texpack_id(uint64_t content_hash, const PGRAPHTextureShape* shape);
bool pgraph_vk_texpack_has(uint64_t id);
bool pgraph_vk_texpack_is_mem(uint64_t id);
// 0 none, 1 in memory or a PNG file, 2 a DDS file.
int pgraph_vk_texpack_kind(uint64_t id);
// R, G, B, A bytes or null (DDS files, unknown ids, undecodable files).
uint8_t* pgraph_vk_texpack_load(uint64_t id, int* width, int* height);
uint8_t* pgraph_vk_texpack_read(uint64_t id, size_t* length);
void pgraph_vk_texpack_free(uint8_t* pixels);
void pgraph_vk_texpack_free_read(uint8_t* bytes);
// vk_format is a VkFormat, mapping four VkComponentSwizzle values (r, g, b, a).
bool pgraph_vk_texpack_format_ok(uint32_t vk_format);
void pgraph_vk_texpack_dump(uint64_t id, const uint8_t* texels, int width, int height,
                            uint32_t vk_format, const int32_t mapping[4]);
void pgraph_vk_texpack_dump_raw(uint64_t id, const uint8_t* guest_bytes, size_t length);

// Largest side of a replacement picture; larger ones are refused before any
// pixel is decoded.
constexpr int NV2A_TEXPACK_MAX_SIDE = 16384;
// The picture's size from its header (or its slot) without decoding; false
// when there is no decodable picture for the id.
bool pgraph_vk_texpack_picture_size(uint64_t id, int* width, int* height);
// Test seam: returns once every queued dump is written.
void pgraph_vk_texpack_wait_dumps(void);
}
