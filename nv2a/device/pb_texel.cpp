// The CPU executor's texel fetch: address modes, the swizzled and linear
// layouts, per-format decoding, palettes, YUV 4:2:2 and S3TC blocks through a
// per-thread cache of decoded blocks. Every byte read is checked against
// guest memory as it exists; a texel outside it is a failed fetch.
#include <algorithm>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_pb.h"
#include "nv2a/device/nv2a_texture.h"

namespace {

struct CachedBlock {
  uint64_t address;
  uint32_t format;
  uint8_t raw[16];
  uint32_t texels[16];
};

constexpr unsigned CACHE_ENTRIES = 4096;
// Zeroed per thread: address 0 is never a block, guest memory starts at 4 KiB.
thread_local CachedBlock t_blocks[CACHE_ENTRIES];

const uint8_t* guest(uint64_t va, uint32_t bytes) {
  if (va > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(va), bytes)) return nullptr;
  return static_cast<const uint8_t*>(xbox_GetMemoryOffset()) + va;
}

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint32_t expand5(uint32_t x) { return x * 255 / 31; }
uint32_t expand6(uint32_t x) { return x * 255 / 63; }

uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

int32_t address_mode(int32_t c, uint32_t size, uint32_t mode) {
  if (size == 0) return 0;
  const int64_t n = size;
  if (mode == 1) return static_cast<int32_t>((n + c % n) % n);
  return static_cast<int32_t>(std::clamp<int64_t>(c, 0, n - 1));
}

void decode_s3tc(uint32_t format, const uint8_t* block, uint32_t out[16]) {
  const uint8_t* colour = format == NV2A_TEX_FMT_DXT1 ? block : block + 8;
  const uint32_t c0 = le16(colour), c1 = le16(colour + 2);
  uint32_t pal[4][4];  // a, r, g, b
  const uint32_t e0[3] = {expand5(c0 >> 11), expand6((c0 >> 5) & 63), expand5(c0 & 31)};
  const uint32_t e1[3] = {expand5(c1 >> 11), expand6((c1 >> 5) & 63), expand5(c1 & 31)};
  const bool four = format != NV2A_TEX_FMT_DXT1 || c0 > c1;
  for (int ch = 0; ch < 3; ch++) {
    pal[0][ch + 1] = e0[ch];
    pal[1][ch + 1] = e1[ch];
    pal[2][ch + 1] = four ? (2 * e0[ch] + e1[ch]) / 3 : (e0[ch] + e1[ch]) / 2;
    pal[3][ch + 1] = four ? (e0[ch] + 2 * e1[ch]) / 3 : 0;
  }
  for (int k = 0; k < 4; k++) pal[k][0] = four || k < 3 ? 255 : 0;
  const uint32_t bits = le32(colour + 4);
  uint32_t alpha[8] = {};
  if (format == NV2A_TEX_FMT_DXT5) {
    const uint32_t a0 = block[0], a1 = block[1];
    alpha[0] = a0;
    alpha[1] = a1;
    if (a0 > a1) {
      for (uint32_t k = 0; k < 6; k++) alpha[2 + k] = ((6 - k) * a0 + (1 + k) * a1) / 7;
    } else {
      for (uint32_t k = 0; k < 4; k++) alpha[2 + k] = ((4 - k) * a0 + (1 + k) * a1) / 5;
      alpha[6] = 0;
      alpha[7] = 255;
    }
  }
  uint64_t abits = 0;
  for (int i = 0; i < 6; i++) abits |= uint64_t(block[2 + i]) << (8 * i);
  for (int i = 0; i < 16; i++) {
    const uint32_t* p = pal[(bits >> (2 * i)) & 3];
    uint32_t a = p[0];
    if (format == NV2A_TEX_FMT_DXT3) a = ((block[i / 2] >> (4 * (i & 1))) & 15) * 17;
    if (format == NV2A_TEX_FMT_DXT5) a = alpha[(abits >> (3 * i)) & 7];
    out[i] = argb(a, p[1], p[2], p[3]);
  }
}

bool fetch_block_texel(uint32_t format, uint32_t address, uint32_t texel, uint32_t* out) {
  const uint32_t bytes = format == NV2A_TEX_FMT_DXT1 ? 8 : 16;
  const uint8_t* block = guest(address, bytes);
  if (!block) return false;
  const unsigned shift = bytes == 8 ? 3 : 4;
  CachedBlock& e = t_blocks[((address >> shift) ^ (address >> 16)) & (CACHE_ENTRIES - 1)];
  uint8_t raw[16] = {};
  memcpy(raw, block, bytes);
  if (e.address != address || e.format != format || memcmp(e.raw, raw, 16) != 0) {
    e.address = address;
    e.format = format;
    memcpy(e.raw, raw, 16);
    decode_s3tc(format, raw, e.texels);
  }
  *out = e.texels[texel];
  return true;
}

// The decode code of a swizzled format: several share the linear decoders.
uint32_t swizzled_code(uint32_t format) {
  switch (format) {
    case 0x00: return 0x13;
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x04: return 0x1D;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    case 0x19: return 0x1F;
    default: return format;
  }
}

uint32_t code_bytes(uint32_t code) {
  switch (code) {
    case 0x0B: case 0x13: case 0x1F: return 1;
    case 0x10: case 0x11: case 0x1C: case 0x1D: case 0x24: case 0x25: return 2;
    case 0x12: case 0x1E: case 0x3F: case 0x40: case 0x41: return 4;
    default: return 0;
  }
}

uint32_t clamp_byte(int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); }

// Y from the texel's own 16-bit unit, U and V from the 4-byte pair holding it.
bool decode_yuv(uint32_t code, uint32_t row, uint32_t index, uint32_t* out) {
  const uint8_t* pair = guest(uint64_t(row) + 4 * (index / 2), 4);
  if (!pair) return false;
  const bool yuy2 = code == NV2A_TEX_FMT_YUY2;
  const int32_t y = pair[2 * (index & 1) + (yuy2 ? 0 : 1)];
  const int32_t u = pair[yuy2 ? 1 : 0], e = pair[yuy2 ? 3 : 2] - 128;
  const uint32_t b = clamp_byte((298 * y + 516 * u - 70688) >> 8);
  const uint32_t r = clamp_byte((298 * y + 409 * e - 4640) >> 8);
  const uint32_t g = clamp_byte((298 * y - 100 * u - 208 * e + 8160) >> 8);
  *out = argb(255, r, g, b);
  return true;
}

bool decode(const NV2APbTexStage* st, uint32_t code, uint32_t row, uint32_t index, uint32_t* out) {
  if (code == NV2A_TEX_FMT_YUY2 || code == NV2A_TEX_FMT_UYVY) return decode_yuv(code, row, index, out);
  const uint32_t size = code_bytes(code);
  if (!size) return false;
  const uint8_t* p = guest(uint64_t(row) + uint64_t(index) * size, size);
  if (!p) return false;
  const uint32_t m = size == 1 ? p[0] : size == 2 ? le16(p) : le32(p);
  switch (code) {
    case 0x0B: {
      if (!st->palette) return false;
      const uint8_t* entry = guest(uint64_t(st->palette) + 4 * m, 4);
      if (!entry) return false;
      *out = le32(entry);
      return true;
    }
    case 0x10:
    case 0x1C:
      *out = argb(code == 0x1C || (m & 0x8000) ? 255 : 0, expand5((m >> 10) & 31), expand5((m >> 5) & 31),
                  expand5(m & 31));
      return true;
    case 0x11: *out = argb(255, expand5(m >> 11), expand6((m >> 5) & 63), expand5(m & 31)); return true;
    case 0x12: *out = m; return true;
    case 0x13: *out = 0xFF000000u | m * 0x010101u; return true;
    case 0x1D: *out = argb((m >> 12) * 17, ((m >> 8) & 15) * 17, ((m >> 4) & 15) * 17, (m & 15) * 17); return true;
    case 0x1E: *out = m | 0xFF000000u; return true;
    case 0x1F: *out = m << 24 | 0x00FFFFFFu; return true;
    case 0x3F: *out = (m & 0xFF00FF00u) | (m & 0xFF) << 16 | ((m >> 16) & 0xFF); return true;
    case 0x40: *out = __builtin_bswap32(m); return true;
    case 0x41: *out = m >> 8 | m << 24; return true;
    default: return false;
  }
}

}  // namespace

int nv2a_pb_format_compressed(uint32_t f) {
  return f == NV2A_TEX_FMT_DXT1 || f == NV2A_TEX_FMT_DXT3 || f == NV2A_TEX_FMT_DXT5;
}

int nv2a_pb_format_swizzled(uint32_t f) {
  static const struct {
    uint32_t lo, hi;
  } LINEAR[] = {{0x0C, 0x0C}, {0x0E, 0x18}, {0x1B, 0x20}, {0x24, 0x25}, {0x2A, 0x31},
                {0x35, 0x37}, {0x3D, 0x41}, {0x54, 0x63}, {0x65, 0x7A}};
  for (const auto& r : LINEAR)
    if (f >= r.lo && f <= r.hi) return 0;
  return 1;
}

int nv2a_pb_fetch_texel(const NV2APbTexStage* st, uint32_t offset, int32_t u, int32_t v, uint32_t* out) {
  if (!st->valid) return 0;
  const uint32_t w = st->width, h = st->height, f = st->color_format;
  u = address_mode(u, w, st->addr_u);
  v = address_mode(v, h, st->addr_v);
  const uint32_t base = st->address + offset;
  if (nv2a_pb_format_compressed(f)) {
    const uint32_t bytes = f == NV2A_TEX_FMT_DXT1 ? 8 : 16;
    const uint64_t block = uint64_t(v / 4) * ((w + 3) / 4) + uint32_t(u) / 4;
    const uint64_t address = base + bytes * block;
    if (address > 0xFFFFFFFFu) return 0;
    return fetch_block_texel(f, static_cast<uint32_t>(address), (v & 3) * 4 + (u & 3), out) ? 1 : 0;
  }
  if (nv2a_pb_format_swizzled(f)) {
    const NV2ASwizzleMasks m = nv2a_swizzle_masks(w, h, 1);
    const uint64_t index = nv2a_swizzle_position(m, uint32_t(u), uint32_t(v), 0);
    return index <= 0xFFFFFFFu && decode(st, swizzled_code(f), base, static_cast<uint32_t>(index), out) ? 1 : 0;
  }
  const uint64_t row = base + uint64_t(v) * st->pitch;
  if (row > 0xFFFFFFFFu) return 0;
  return decode(st, f, static_cast<uint32_t>(row), uint32_t(u), out) ? 1 : 0;
}
