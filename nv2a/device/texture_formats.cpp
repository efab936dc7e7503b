// The texture colour formats, the shape, length and place of a stage's image,
// the signed-bump test and the texel conversions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/nv2a_texture.h"
#include "runtime/log.h"

namespace {

// Per stage s, at + 4 s.
constexpr uint32_t TEXFMT = 0x1A04;
constexpr uint32_t TEXCTL0 = 0x19CC;
constexpr uint32_t TEXCTL1 = 0x19DC;
constexpr uint32_t TEXIMAGERECT = 0x1A14;
constexpr uint32_t TEXOFFSET = 0x1A24;
constexpr uint32_t TEXPALETTE = 0x1A34;
constexpr uint32_t SHADERCTL = 0x1998;   // stage inputs of the dependent programs
constexpr uint32_t SHADERPROG = 0x199C;  // 5 bits per stage

constexpr uint32_t TEXFMT_CONTEXT_DMA_B = 1u << 1;
constexpr uint32_t TEXFMT_CUBEMAP = 1u << 2;
constexpr uint32_t TEXFMT_BORDER_SOURCE = 1u << 3;
constexpr uint32_t TEXPALETTE_CONTEXT_DMA_B = 1u << 0;
// The low six bits of the palette register are not address: bit 0 selects the DMA object and bits
// 2-3 the length, so palettes start on 64-byte boundaries.
constexpr uint32_t TEXPALETTE_OFFSET_MASK = 0xFFFFFFC0;

// Both ends are inclusive, so field(0x1234, 8, 14) is 0x12. The field must be narrower than 32
// bits, or the shift that builds the mask is undefined.
constexpr uint32_t field(uint32_t v, unsigned lo, unsigned hi) {
  return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}

constexpr NV2AColorFormatInfo SW(uint32_t bpt) { return {bpt, false, false}; }
constexpr NV2AColorFormatInfo LN(uint32_t bpt) { return {bpt, true, false}; }
constexpr NV2AColorFormatInfo SWD(uint32_t bpt) { return {bpt, false, true}; }
constexpr NV2AColorFormatInfo LND(uint32_t bpt) { return {bpt, true, true}; }
// Zero bytes per texel marks a format without support; nv2a_color_format_info turns it into null.
constexpr NV2AColorFormatInfo NONE{0, false, false};

// One line per stage and format for each kind of refusal.
struct StageFormatOnce {
  bool seen[NV2A_TEXTURE_STAGES][128] = {};
  // True the first time a stage and format pair is seen, false afterwards. This keeps a texture
  // that is refused at every draw from flooding the log.
  bool first(unsigned stage, uint32_t format) {
    bool& s = seen[stage % NV2A_TEXTURE_STAGES][format & 127];
    if (s) return false;
    s = true;
    return true;
  }
};
StageFormatOnce s_unsupported_reported;
// Kept apart from the unsupported set, so a report of one kind does not silence the other.
StageFormatOnce s_range_reported;

uint32_t stage_reg(const NV2APgraphState* pg, uint32_t base, unsigned stage) {
  // regs is indexed by the register's byte offset, hence the step of 4. The modulo keeps an
  // oversized stage number within the four-byte slots of real stages.
  return pg->regs[base + 4 * (stage % NV2A_TEXTURE_STAGES)];
}

// Physical base of a DMA object and how many bytes of it are usable.
uint64_t dma_base(NV2ADeviceState* d, uint64_t object, uint64_t* limit) {
  // The mapping yields a host pointer; subtracting the start of video memory turns it back into a
  // guest offset. The limit comes from the mapping unchanged.
  const uint8_t* host = static_cast<const uint8_t*>(nv_dma_map(d, object, limit));
  return static_cast<uint64_t>(host - d->vram_ptr);
}

}  // namespace

// The index is the format number from the texture register, so entries must keep their places; the
// trailing comments give the number of each row's first entry.
const NV2AColorFormatInfo kelvin_color_format_info_map[NV2A_COLOR_FORMAT_COUNT] = {
    SW(1),  SW(1),  SW(2), SW(2), SW(2),  SW(2), SW(4),  SW(4),   // 0x00
    NONE,   NONE,   NONE,  SW(1), SW(4),  NONE,  SW(4),  SW(4),   // 0x08
    LN(2),  LN(2),  LN(4), LN(1), NONE,   NONE,  NONE,   LN(2),   // 0x10
    NONE,   SW(1),  SW(2), LN(1), LN(2),  LN(2), LN(4),  LN(1),   // 0x18
    LN(2),  NONE,   NONE,  NONE,  LN(2),  LN(2), NONE,   SW(2),   // 0x20
    SW(2),  SW(2),  NONE,  NONE,  SWD(2), NONE,  LND(4), LND(4),  // 0x28
    LND(2), LND(2), NONE,  NONE,  NONE,   LN(2), NONE,   NONE,    // 0x30
    NONE,   NONE,   SW(4), SW(4), SW(4),  NONE,  NONE,   LN(4),   // 0x38
    LN(4),  LN(4),                                                // 0x40
};

// Numbers past the table and its empty entries both give null, so callers need a single check.
const NV2AColorFormatInfo* nv2a_color_format_info(uint32_t color_format) {
  if (color_format >= NV2A_COLOR_FORMAT_COUNT) return nullptr;
  const NV2AColorFormatInfo* f = &kelvin_color_format_info_map[color_format];
  return f->bytes_per_texel ? f : nullptr;
}

bool pgraph_texture_is_signed_bump(const NV2APgraphState* pg, unsigned stage) {
  // Bits 8-14 hold the format, the same field that pgraph_get_texture_shape decodes.
  const uint32_t format = field(stage_reg(pg, TEXFMT, stage), 8, 14);
  if (format != NV2A_TEX_FMT_G8B8 && format != NV2A_TEX_FMT_G8B8_LINEAR) return false;
  // Programs 6 and 7 of the following stages read this one as a bump map.
  const uint32_t p = pg->regs[SHADERPROG], q = pg->regs[SHADERCTL];
  // Each field leaves out the lowest of a stage's five program bits, so a value of 3 matches both
  // 6 (00110) and 7 (00111). Stage 1 can only read stage 0, while stages 2 and 3 name their input
  // stage in SHADERCTL.
  return (stage == 0 && field(p, 6, 9) == 3) ||
         (field(p, 11, 14) == 3 && stage == field(q, 16, 19)) ||
         (field(p, 16, 19) == 3 && stage == field(q, 20, 23));
}

bool pgraph_get_texture_shape(PGRAPHTextureShape* shape, const NV2APgraphState* pg,
                              unsigned stage) {
  const uint32_t fmt = stage_reg(pg, TEXFMT, stage);
  const uint32_t ctl0 = stage_reg(pg, TEXCTL0, stage);
  *shape = PGRAPHTextureShape{};
  // Set before the support check, so the format number is available to the caller even when false
  // is returned.
  shape->color_format = field(fmt, 8, 14);
  const NV2AColorFormatInfo* info = nv2a_color_format_info(shape->color_format);
  if (!info) {
    if (s_unsupported_reported.first(stage, shape->color_format)) {
      fprintf(stderr, "nv2a: unimplemented texture color format 0x%x\n", shape->color_format);
    }
    return false;
  }
  shape->cubemap = fmt & TEXFMT_CUBEMAP;
  shape->dimensionality = field(fmt, 6, 7);
  // The register bit means the opposite: set, it says that the texture has no border of its own.
  shape->border = !(fmt & TEXFMT_BORDER_SOURCE);
  shape->min_level = field(ctl0, 18, 29);
  shape->max_level = field(ctl0, 6, 17);
  shape->levels = field(fmt, 16, 19);
  // Linear textures state their size in texels and carry a pitch; the level fields stay as the
  // registers give them.
  if (info->linear) {
    const uint32_t rect = stage_reg(pg, TEXIMAGERECT, stage);
    shape->width = field(rect, 16, 28);
    shape->height = field(rect, 0, 12);
    shape->depth = 1;
    shape->pitch = stage_reg(pg, TEXCTL1, stage) >> 16;
  } else {
    // Swizzled and compressed sizes are stored as powers of two: u = 6 means a width of 64.
    const uint32_t u = field(fmt, 20, 23), v = field(fmt, 24, 27), p = field(fmt, 28, 31);
    // The chain ends at the smallest of the stated count, the maximum level and the point where
    // the larger side reaches 1. A 64 x 16 texture has at most 7 levels.
    shape->levels = std::min({shape->levels, shape->max_level + 1, std::max(u, v) + 1});
    if (shape->dimensionality == 3) {
      // Volume chains stop when the smaller side is 4: 32 x 32 gives at most 5 - 1 = 4 levels (32,
      // 16, 8, 4). The test for sides under 4 also keeps the unsigned subtraction from wrapping.
      shape->levels = (u < 2 || v < 2) ? 1 : std::min(shape->levels, std::min(u, v) - 1);
    }
    // With no levels, levels - 1 would wrap to a huge number and the clamp would do nothing.
    if (shape->levels > 0) {
      shape->min_level = std::min(shape->min_level, shape->levels - 1);
      shape->max_level = std::min(shape->max_level, shape->levels - 1);
    }
    shape->width = 1u << u;
    shape->height = 1u << v;
    shape->depth = 1u << p;
    shape->pitch = 0;
  }
  shape->signed_bump = pgraph_texture_is_signed_bump(pg, stage);
  return true;
}

// Gives the bytes the texture spans in guest memory, which pgraph_get_texture_binding checks
// against the DMA object. Unsupported formats and swizzled ones of fewer than two dimensions give
// 0.
uint64_t pgraph_get_texture_length(const PGRAPHTextureShape* shape) {
  const NV2AColorFormatInfo* info = nv2a_color_format_info(shape->color_format);
  if (!info) return 0;
  // A linear image counts as one level, with the padding of every row included.
  if (info->linear) return uint64_t{shape->pitch} * shape->height;
  if (shape->dimensionality < 2) return 0;
  const uint32_t f = shape->color_format;
  const bool dxt = f == NV2A_TEX_FMT_DXT1 || f == NV2A_TEX_FMT_DXT3 || f == NV2A_TEX_FMT_DXT5;
  uint64_t length = 0;
  uint64_t w = shape->width, h = shape->height;
  for (uint32_t level = 0; level < shape->levels; level++) {
    // Halving takes the shorter side to 0 first; it must count as 1 while the longer side still
    // shrinks.
    w = std::max<uint64_t>(w, 1);
    h = std::max<uint64_t>(h, 1);
    if (dxt) {
      // Small levels still take a whole block: 8 x 8 DXT1 with four levels is 32 + 8 + 8 + 8 = 56
      // bytes.
      length += (w + 3) / 4 * ((h + 3) / 4) * (f == NV2A_TEX_FMT_DXT1 ? 8 : 16);
    } else {
      length += w * h * info->bytes_per_texel;
    }
    w /= 2;
    h /= 2;
  }
  // Each of the six faces holds its full chain rounded up to 128 bytes, so a 56-byte chain makes 6
  // * 128 = 768.
  if (shape->cubemap) length = (length + 127) / 128 * 128 * 6;
  if (shape->dimensionality != 2) length *= shape->depth;
  return length;
}

// Gives the address without a range check; pgraph_get_texture_binding is the one that tests the
// extent.
uint64_t pgraph_get_texture_phys_addr(NV2ADeviceState* d, unsigned stage) {
  const NV2APgraphState* pg = &d->pgraph;
  const uint32_t fmt = stage_reg(pg, TEXFMT, stage);
  const uint64_t dma = (fmt & TEXFMT_CONTEXT_DMA_B) ? pg->kelvin.ctxdma_b : pg->kelvin.ctxdma_a;
  uint64_t limit;
  return dma_base(d, dma, &limit) + stage_reg(pg, TEXOFFSET, stage);
}

uint64_t pgraph_get_texture_palette_phys_addr_length(NV2ADeviceState* d, unsigned stage,
                                                     uint32_t* length) {
  const NV2APgraphState* pg = &d->pgraph;
  const uint32_t pal = stage_reg(pg, TEXPALETTE, stage);
  const uint64_t dma = (pal & TEXPALETTE_CONTEXT_DMA_B) ? pg->kelvin.ctxdma_b : pg->kelvin.ctxdma_a;
  // The two-bit field halves the size at each step: 1024, 512, 256 or 128 bytes, which is 256 down
  // to 32 entries of 4 bytes. The caller may pass null if it has no use for it.
  if (length) *length = 1024u >> field(pal, 2, 3);
  uint64_t limit;
  return dma_base(d, dma, &limit) + (pal & TEXPALETTE_OFFSET_MASK);
}

bool pgraph_get_texture_binding(NV2ADeviceState* d, unsigned stage, PGRAPHTextureBinding* out) {
  *out = PGRAPHTextureBinding{};
  if (!pgraph_get_texture_shape(&out->shape, &d->pgraph, stage)) return false;
  const NV2APgraphState* pg = &d->pgraph;
  const uint32_t fmt = stage_reg(pg, TEXFMT, stage);
  const uint32_t pal = stage_reg(pg, TEXPALETTE, stage);
  out->length = pgraph_get_texture_length(&out->shape);

  // The DMA limit is already cut to the window, so inside the object means
  // inside guest memory.
  uint64_t limit;
  uint64_t dma = (fmt & TEXFMT_CONTEXT_DMA_B) ? pg->kelvin.ctxdma_b : pg->kelvin.ctxdma_a;
  const uint64_t base = dma_base(d, dma, &limit);
  const uint64_t offset = stage_reg(pg, TEXOFFSET, stage);
  // Comparing the offset first makes limit - offset valid, and avoids the sum offset + length,
  // which could wrap.
  bool inside = offset <= limit && out->length <= limit - offset;
  out->addr = base + offset;
  // Only paletted textures have a second range to check. From here on limit belongs to the
  // palette's DMA object, which may differ from the texture's.
  if (inside && out->shape.color_format == NV2A_TEX_FMT_PALETTE8) {
    dma = (pal & TEXPALETTE_CONTEXT_DMA_B) ? pg->kelvin.ctxdma_b : pg->kelvin.ctxdma_a;
    const uint64_t pal_base = dma_base(d, dma, &limit);
    const uint64_t pal_offset = pal & TEXPALETTE_OFFSET_MASK;
    out->palette_length = 1024u >> field(pal, 2, 3);
    out->palette_addr = pal_base + pal_offset;
    inside = pal_offset <= limit && out->palette_length <= limit - pal_offset;
  }
  if (!inside) {
    if (s_range_reported.first(stage, out->shape.color_format)) {
      vxm_log("nv2a: texture stage %u (format 0x%x) lies outside its DMA object; unbound\n", stage,
              out->shape.color_format);
    }
    // The shape and addresses are already filled in at this point, so callers must go by the
    // return value and not by the contents of out.
    return false;
  }
  return true;
}

// ---- Conversions --------------------------------------------------------------------

namespace {

// A source whose bytes beyond its length read as 0.
struct Bytes {
  const uint8_t* p;
  size_t len;
  // Lets the conversions run over the full size for short data: the remainder becomes zero input
  // instead of a read past the end.
  uint8_t at(size_t i) const { return i < len ? p[i] : 0; }
};

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Fixed-point conversion with 8 fraction bits; the 128 rounds before the shift. With neutral
// chroma, y = 16 gives 0 and y = 235 gives (298 * 219 + 128) >> 8 = 255. Values outside that range
// overshoot, hence the clamp.
void yuv_to_rgba(int y, int u, int v, uint8_t* out) {
  const int yc = y - 16, uc = u - 128, vc = v - 128;
  out[0] = clamp_byte((298 * yc + 409 * vc + 128) >> 8);
  out[1] = clamp_byte((298 * yc - 100 * uc - 208 * vc + 128) >> 8);
  out[2] = clamp_byte((298 * yc + 516 * uc + 128) >> 8);
  out[3] = 255;
}

uint8_t* alloc_bytes(uint64_t n) {
  if (n > NV2A_TEXTURE_MAX_BYTES) return nullptr;
  return static_cast<uint8_t*>(malloc(n ? n : 1));
}

}  // namespace

// Returns a tightly packed malloc buffer that the caller frees; the pitches describe the source
// alone. Null means either that the format has no conversion here or that the buffer could not be
// had, and size is then left unset.
uint8_t* pgraph_convert_texture_data(const PGRAPHTextureShape* shape, const uint8_t* data,
                                     size_t data_len, const uint8_t* palette, size_t palette_len,
                                     uint32_t width, uint32_t height, uint32_t depth,
                                     size_t row_pitch, size_t slice_pitch, size_t* size) {
  // Null data becomes a source of length 0, which reads as all zeros.
  const Bytes src{data, data ? data_len : 0};
  uint64_t bytes;
  uint8_t* out;
  switch (shape->color_format) {
    case NV2A_TEX_FMT_PALETTE8: {
      bytes = uint64_t{width} * height * depth * 4;
      if (!(out = alloc_bytes(bytes))) return nullptr;
      // A missing palette has no entries, and a partial last entry is not counted.
      const size_t entries = palette ? palette_len / 4 : 0;
      uint8_t* o = out;
      for (uint32_t z = 0; z < depth; z++) {
        for (uint32_t y = 0; y < height; y++) {
          for (uint32_t x = 0; x < width; x++, o += 4) {
            const uint8_t index = src.at(z * slice_pitch + y * row_pitch + x);
            if (index < entries) {
              memcpy(o, palette + 4 * index, 4);
            } else {
              // An index past the palette's end gives a fully zero texel; with 32 entries, that is
              // any index from 32 up.
              memset(o, 0, 4);
            }
          }
        }
      }
      break;
    }
    case NV2A_TEX_FMT_YUY2:
    case NV2A_TEX_FMT_UYVY: {
      // The packed YUV formats are converted as a single slice, so depth plays no part.
      bytes = uint64_t{width} * height * 4;
      if (!(out = alloc_bytes(bytes))) return nullptr;
      const bool yuy2 = shape->color_format == NV2A_TEX_FMT_YUY2;
      // In a 4-byte group YUY2 stores Y0 U Y1 V and UYVY stores U Y0 V Y1; these are the offsets
      // of the first luma and the two chroma bytes.
      const size_t y_at = yuy2 ? 0 : 1, u_at = yuy2 ? 1 : 0, v_at = yuy2 ? 3 : 2;
      uint8_t* o = out;
      for (uint32_t y = 0; y < height; y++) {
        const size_t row = y * row_pitch;
        for (uint32_t x = 0; x < width; x++, o += 4) {
          // Two neighbouring texels share one chroma pair. For x = 3 the group starts at byte 4 of
          // the row, and the YUY2 luma is byte 6.
          const size_t pair = row + size_t{x / 2} * 4;
          yuv_to_rgba(src.at(row + size_t{x} * 2 + y_at), src.at(pair + u_at), src.at(pair + v_at),
                      o);
        }
      }
      break;
    }
    case NV2A_TEX_FMT_R6G5B5: {
      bytes = uint64_t{width} * height * 3;
      if (!(out = alloc_bytes(bytes))) return nullptr;
      int8_t* o = reinterpret_cast<int8_t*>(out);
      for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++, o += 3) {
          const size_t at = y * row_pitch + size_t{x} * 2;
          const uint32_t t = src.at(at) | src.at(at + 1) << 8;
          // Flips the top bit of both 5-bit fields, which turns two's complement into an offset
          // value: -16 becomes 0, 0 becomes 16 and 15 becomes 31.
          const uint32_t u = t ^ 0x0210;
          // The 6-bit field is unsigned, so it fills only the upper half of the signed byte, 0 to
          // 127.
          o[0] = static_cast<int8_t>((t >> 10) * 127 / 63);
          // Scales 0-31 to 0-255 and then recentres: the field's -16 gives -128, 0 gives 131 - 128
          // = 3 and 15 gives 127.
          o[1] = static_cast<int8_t>(static_cast<int>(((u >> 5) & 0x1F) * 255 / 31) - 128);
          o[2] = static_cast<int8_t>(static_cast<int>((u & 0x1F) * 255 / 31) - 128);
        }
      }
      break;
    }
    default: return nullptr;
  }
  if (size) *size = bytes;
  return out;
}
