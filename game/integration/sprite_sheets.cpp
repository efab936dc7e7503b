// XPR0 sprite sheets parsed in place: the 8-bit palettised textures, the
// sprite records and the swizzled texel order.
#include <cmath>
#include <cstring>

#include "game/integration/game.h"

namespace {

constexpr uint32_t XPR_MAGIC = 0x30525058;  // "XPR0"
constexpr uint32_t FILE_HEADER = 20;         // up to the sprite table
constexpr uint32_t TEXTURE_HEADER = 20;
constexpr uint32_t TEXTURE_AND_PALETTE = 32;
constexpr uint32_t SPRITE_RECORD = 24;
constexpr uint32_t TYPE_MASK = 0x00070000;
constexpr uint32_t TYPE_TEXTURE = 0x00040000;
constexpr uint32_t TYPE_PALETTE = 0x00030000;
constexpr uint32_t FORMAT_P8 = 0x0B;
constexpr uint32_t MAX_LOG_SIDE = 10;
constexpr uint64_t PALETTE_BYTES = 256 * 4;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint32_t type_at(const uint8_t* sheet, uint64_t at) { return le32(sheet + at) & TYPE_MASK; }

// Data offset H, or 0 when the sheet's header is not acceptable.
uint32_t data_offset(const uint8_t* sheet, uint32_t size) {
  if (!sheet || size < 32 || le32(sheet) != XPR_MAGIC) return 0;
  const uint32_t h = le32(sheet + 8), t = le32(sheet + 16);
  return h >= FILE_HEADER && h <= size && t <= h - FILE_HEADER ? h : 0;
}

// Within-call masks of the x and y bits of a texel's byte index: each thread
// keeps its own last pair (pictures are made on several threads at once).
struct Masks {
  int32_t width = 0, height = 0;
  uint32_t x = 0, y = 0;
};
thread_local Masks t_masks;

const Masks& masks(int32_t width, int32_t height) {
  Masks& m = t_masks;
  if (m.width == width && m.height == height) return m;
  m = Masks{width, height, 0, 0};
  uint32_t d = 1;
  for (int64_t e = 1; e < width || e < height; e *= 2) {
    if (e < width) m.x |= d, d <<= 1;
    if (e < height) m.y |= d, d <<= 1;
  }
  return m;
}

uint32_t deposit(uint32_t value, uint32_t mask) {
  uint32_t out = 0;
  for (uint32_t bit = 1; mask != 0 && bit != 0; bit <<= 1) {
    const uint32_t lowest = mask & (0u - mask);
    if (value & bit) out |= lowest;
    mask &= mask - 1;
  }
  return out;
}

}  // namespace

int32_t vxm_xpr_p8_texture(const uint8_t* sheet, uint32_t size, uint32_t n, int32_t* width, int32_t* height,
                           const uint8_t** pixels, const uint8_t** palette) {
  const uint32_t h = data_offset(sheet, size);
  if (h == 0) return 0;
  // Offsets in 64 bits: the sheet is the user's file, and a sum that wraps in
  // 32 bits would pass the checks below.
  uint64_t p = FILE_HEADER + uint64_t(le32(sheet + 16));
  for (uint32_t i = 0; i < n; ++i) {
    if (p + TEXTURE_AND_PALETTE > h) return 0;
    p += type_at(sheet, p + TEXTURE_HEADER) == TYPE_PALETTE ? TEXTURE_AND_PALETTE : TEXTURE_HEADER;
  }
  if (p + TEXTURE_AND_PALETTE > h || type_at(sheet, p) != TYPE_TEXTURE ||
      type_at(sheet, p + TEXTURE_HEADER) != TYPE_PALETTE)
    return 0;
  const uint32_t format = le32(sheet + p + 12);
  const uint32_t log_w = (format >> 20) & 15, log_h = (format >> 24) & 15;
  if (((format >> 8) & 0xFF) != FORMAT_P8 || log_w > MAX_LOG_SIDE || log_h > MAX_LOG_SIDE) return 0;
  const uint64_t texels = uint64_t(h) + le32(sheet + p + 4);
  const uint64_t colours = uint64_t(h) + le32(sheet + p + TEXTURE_HEADER + 4);
  if (texels + (uint64_t(1) << (log_w + log_h)) > size || colours + PALETTE_BYTES > size) return 0;
  *width = int32_t(1) << log_w;
  *height = int32_t(1) << log_h;
  *pixels = sheet + texels;
  *palette = sheet + colours;
  return 1;
}

int32_t vxm_xpr_sprite(const uint8_t* sheet, uint32_t size, uint32_t n, float rect[4], uint32_t* texture) {
  if (data_offset(sheet, size) == 0) return 0;
  const uint32_t t = le32(sheet + 16);
  if (t % SPRITE_RECORD != 0 || n >= t / SPRITE_RECORD) return 0;
  const uint8_t* record = sheet + FILE_HEADER + uint64_t(n) * SPRITE_RECORD;
  memcpy(rect, record, 16);
  *texture = le32(record + 16);
  return 1;
}

int32_t vxm_sprite_coord(float value, int32_t side) {
  const double v = double(value) <= 1.01 ? double(value) * side : double(value);
  return int32_t(std::lround(v));
}

uint32_t vxm_swizzled_texel(const uint8_t* pixels, const uint8_t* palette, int32_t width, int32_t height,
                            int32_t x, int32_t y) {
  uint32_t index = 0;
  if (width > 1 || height > 1) {
    const Masks& m = masks(width, height);
    index = deposit(uint32_t(x), m.x) | deposit(uint32_t(y), m.y);
  }
  return le32(palette + 4 * pixels[index]);
}
