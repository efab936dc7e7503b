// What the model knows about textures: the colour formats, the shape and
// place of a stage's image, the conversions of palette, YUV and 6:5:5 texels,
// S3TC decoding and the swizzled texel order. The renderers, the CPU executor
// and the tests use these as their one definition.
#pragma once

#include <cstddef>
#include <cstdint>

struct NV2ADeviceState;
struct NV2APgraphState;

// ---- Colour formats -----------------------------------------------------------------

struct NV2AColorFormatInfo {
  uint32_t bytes_per_texel;  // 0: not supported
  bool linear;               // rows with a pitch; else swizzled
  bool depth;
};
constexpr unsigned NV2A_COLOR_FORMAT_COUNT = 66;
extern const NV2AColorFormatInfo kelvin_color_format_info_map[NV2A_COLOR_FORMAT_COUNT];
// The entry of a format, null when the format is unsupported or beyond the
// table (the register field holds 7 bits).
const NV2AColorFormatInfo* nv2a_color_format_info(uint32_t color_format);

constexpr uint32_t NV2A_TEX_FMT_PALETTE8 = 0x0B;  // palette indices
constexpr uint32_t NV2A_TEX_FMT_DXT1 = 0x0C;
constexpr uint32_t NV2A_TEX_FMT_DXT3 = 0x0E;
constexpr uint32_t NV2A_TEX_FMT_DXT5 = 0x0F;
constexpr uint32_t NV2A_TEX_FMT_G8B8_LINEAR = 0x17;  // may be a signed bump source
constexpr uint32_t NV2A_TEX_FMT_YUY2 = 0x24;         // bytes Y0 U Y1 V
constexpr uint32_t NV2A_TEX_FMT_UYVY = 0x25;         // bytes U Y0 V Y1
constexpr uint32_t NV2A_TEX_FMT_R6G5B5 = 0x27;
constexpr uint32_t NV2A_TEX_FMT_G8B8 = 0x28;  // may be a signed bump source

// ---- Shape and place of a stage's image ----------------------------------------------

constexpr unsigned NV2A_TEXTURE_STAGES = 4;

struct PGRAPHTextureShape {
  bool cubemap;
  uint32_t dimensionality;  // 2 for 2D, 3 for volume; below 2 the length is 0
  uint32_t color_format;
  uint32_t levels;  // after the clamps and the size limits
  uint32_t width, height, depth;
  bool border;  // the border colour comes from the register, not the image
  uint32_t min_level, max_level;
  uint32_t pitch;  // bytes per row of a linear format, else 0
  bool signed_bump;
};

// False, after one "nv2a: unimplemented texture color format" line per stage
// and format, when the stage's format is unsupported: the shape is then
// unusable and the stage counts as unbound.
bool pgraph_get_texture_shape(PGRAPHTextureShape* shape, const NV2APgraphState* pg, unsigned stage);
// Bytes of the image in guest memory, all levels, faces and slices.
uint64_t pgraph_get_texture_length(const PGRAPHTextureShape* shape);
// Offsets in the chip's physical space (the contiguous window). The DMA
// object's base is cut to the window; the sum is not checked here.
uint64_t pgraph_get_texture_phys_addr(NV2ADeviceState* d, unsigned stage);
uint64_t pgraph_get_texture_palette_phys_addr_length(NV2ADeviceState* d, unsigned stage,
                                                     uint32_t* length);
bool pgraph_texture_is_signed_bump(const NV2APgraphState* pg, unsigned stage);

// A stage's image as the renderer may read it: every range lies inside its DMA
// object and the window.
struct PGRAPHTextureBinding {
  PGRAPHTextureShape shape;
  uint64_t addr;  // physical
  uint64_t length;
  uint64_t palette_addr;    // physical; palette formats only
  uint32_t palette_length;  // 0 for other formats
};
// False when the stage must be treated as unbound: an unsupported format, or
// an image or palette that leaves its DMA object or the window (one line per
// stage and format).
bool pgraph_get_texture_binding(NV2ADeviceState* d, unsigned stage, PGRAPHTextureBinding* out);

// ---- Conversions --------------------------------------------------------------------

// Largest image the conversions and decoders make; bigger requests give null.
constexpr uint64_t NV2A_TEXTURE_MAX_BYTES = 1ull << 30;

// The image of a format the host cannot take as it is, made with malloc (the
// caller frees it); null when the format needs no conversion or the image is
// too large. Palette formats give 4-byte entries as stored, YUV formats R, G,
// B, A bytes, 6:5:5 three signed bytes of the first slice. Bytes beyond
// data_len and palette entries beyond palette_len read as 0.
uint8_t* pgraph_convert_texture_data(const PGRAPHTextureShape* shape, const uint8_t* data,
                                     size_t data_len, const uint8_t* palette, size_t palette_len,
                                     uint32_t width, uint32_t height, uint32_t depth,
                                     size_t row_pitch, size_t slice_pitch, size_t* size);

// ---- S3TC ---------------------------------------------------------------------------

enum { S3TC_DXT1 = 0, S3TC_DXT3 = 1, S3TC_DXT5 = 2 };
// Bytes of block data an image of that size takes (one slice per depth).
uint64_t s3tc_data_length(int kind, uint32_t width, uint32_t height, uint32_t depth);
// R, G, B, A bytes, width x height (x depth) texels, made with malloc; null
// for an unknown kind or an image beyond NV2A_TEXTURE_MAX_BYTES. The block
// data must hold s3tc_data_length bytes.
uint8_t* s3tc_decompress_2d(int kind, const uint8_t* data, uint32_t width, uint32_t height);
uint8_t* s3tc_decompress_3d(int kind, const uint8_t* data, uint32_t width, uint32_t height,
                            uint32_t depth);

// ---- Swizzled order -----------------------------------------------------------------

// The position bits each coordinate is deposited into; a dimension that has
// run out of bits takes no more positions.
struct NV2ASwizzleMasks {
  uint64_t x, y, z;
};
NV2ASwizzleMasks nv2a_swizzle_masks(uint32_t width, uint32_t height, uint32_t depth);
// Texel index (not bytes) of (x, y, z) in the swizzled order.
uint64_t nv2a_swizzle_position(const NV2ASwizzleMasks& m, uint32_t x, uint32_t y, uint32_t z);

// Copy a box between linear rows (with pitches in bytes) and the swizzled order.
void swizzle_box(const uint8_t* src, uint32_t width, uint32_t height, uint32_t depth, uint8_t* dst,
                 size_t row_pitch, size_t slice_pitch, size_t bytes_per_texel);
void unswizzle_box(const uint8_t* src, uint32_t width, uint32_t height, uint32_t depth,
                   uint8_t* dst, size_t row_pitch, size_t slice_pitch, size_t bytes_per_texel);
