// The CPU executor's texel fetch: address modes, the swizzled and linear
// layouts, per-format decoding, palettes, YUV 4:2:2 and S3TC blocks through a
// per-thread cache of decoded blocks. Every byte read is checked against
// guest memory as it exists; a texel outside it is a failed fetch.
#include <algorithm>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "nv2a/device/nv2a_texture.h"

namespace {

using CachedBlock = NV2APbCachedBlock;

// Null unless all the bytes exist. The address comes in as 64 bits so that a sum past 4 GiB is
// refused here instead of wrapping to a low address.
const uint8_t* guest(uint64_t va, uint32_t bytes) {
  if (va > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(va), bytes)) return nullptr;
  return static_cast<const uint8_t*>(xbox_GetMemoryOffset()) + va;
}

// Host bytes of [va, va + bytes): inside the stretch found when the stage was
// resolved, or else checked against guest memory.
inline const uint8_t* texel_bytes(const NV2APbTexFetch& f, uint64_t va, uint32_t bytes) {
  // With room_end 0, as prepare() leaves it, this test cannot pass, so each read takes the checked
  // path and the null f.mem is not touched.
  if (va >= f.address && va + bytes <= f.room_end) return f.mem + va;
  return guest(va, bytes);
}

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
// The top byte is widened to unsigned first, since shifting it as an int would reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Scales 0..31 to 0..255, rounding down: 31 gives 255 and 16 gives 131.
uint32_t expand5(uint32_t x) { return x * 255 / 31; }
uint32_t expand6(uint32_t x) { return x * 255 / 63; }

uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

// Wraps a coordinate of either sign for any non-zero size. For c = -7 and size 5 the remainder is
// -2, and adding 5 gives 3. The 64-bit arithmetic matters: mixing c with the unsigned size would
// turn a negative c into a huge number.
__attribute__((noinline)) int32_t wrap_any(int32_t c, uint32_t size) {
  const int64_t n = size;
  return static_cast<int32_t>((n + c % n) % n);
}

// Mode 1 wraps, anything else clamps; the common sizes take no division.
inline int32_t address_mode(int32_t c, uint32_t size, uint32_t mode) {
  // An empty axis gives coordinate 0, because size - 1 below would wrap and the general wrap would
  // divide by zero.
  if (size == 0) return 0;
  // For a power of two the mask also wraps negatives: -1 & 7 is 7, the last texel of eight.
  if (mode == 1) return (size & (size - 1)) == 0 ? c & static_cast<int32_t>(size - 1) : wrap_any(c, size);
  return c < 0 ? 0 : static_cast<uint32_t>(c) >= size ? static_cast<int32_t>(size - 1) : c;
}

// Decodes a 4x4 block into 16 ARGB texels, row by row. A DXT1 block is 8 bytes of colour; the
// other two formats put 8 bytes of alpha in front of the same colour layout. Bytes 2 to 7 are
// gathered for every format, but used as alpha indices for DXT5 alone.
void decode_s3tc(uint32_t format, const uint8_t* block, uint32_t out[16]) {
  const uint8_t* colour = format == NV2A_TEX_FMT_DXT1 ? block : block + 8;
  const uint32_t c0 = le16(colour), c1 = le16(colour + 2);
  uint32_t pal[4][4];  // a, r, g, b
  const uint32_t e0[3] = {expand5(c0 >> 11), expand6((c0 >> 5) & 63), expand5(c0 & 31)};
  const uint32_t e1[3] = {expand5(c1 >> 11), expand6((c1 >> 5) & 63), expand5(c1 & 31)};
  // In DXT1 the order of the two endpoints picks the mode: c0 > c1 gives four opaque colours,
  // otherwise three colours and a transparent black. DXT3 and DXT5 use four colours whatever the
  // order.
  const bool four = format != NV2A_TEX_FMT_DXT1 || c0 > c1;
  for (int ch = 0; ch < 3; ch++) {
    pal[0][ch + 1] = e0[ch];
    pal[1][ch + 1] = e1[ch];
    // With endpoints 255 and 0 the four-colour mode gives 170 and 85 in between; the three-colour
    // mode gives 127 here and 0 for the last entry.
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
    // The order of the alpha endpoints picks the mode as well. With a0 = 255 and a1 = 0, six steps
    // run from 218 down to 36. With a0 = 0 and a1 = 255, four steps start at 51, and the last two
    // entries are fixed at 0 and 255.
    if (a0 > a1) {
      for (uint32_t k = 0; k < 6; k++) alpha[2 + k] = ((6 - k) * a0 + (1 + k) * a1) / 7;
    } else {
      for (uint32_t k = 0; k < 4; k++) alpha[2 + k] = ((4 - k) * a0 + (1 + k) * a1) / 5;
      alpha[6] = 0;
      alpha[7] = 255;
    }
  }
  // The sixteen 3-bit indices cross byte borders: texel 5 takes bits 15 to 17, from block[3] and
  // block[4]. They are therefore joined into one 48-bit number first.
  uint64_t abits = 0;
  for (int i = 0; i < 6; i++) abits |= uint64_t(block[2 + i]) << (8 * i);
  for (int i = 0; i < 16; i++) {
    const uint32_t* p = pal[(bits >> (2 * i)) & 3];
    uint32_t a = p[0];
    // Four bits a texel, low half of the byte first; times 17 maps 15 to 255 and 8 to 136.
    if (format == NV2A_TEX_FMT_DXT3) a = ((block[i / 2] >> (4 * (i & 1))) & 15) * 17;
    if (format == NV2A_TEX_FMT_DXT5) a = alpha[(abits >> (3 * i)) & 7];
    out[i] = argb(a, p[1], p[2], p[3]);
  }
}

// Kept out of line so that a cache hit needs no stack frame.
__attribute__((noinline)) void refill(CachedBlock& e, uint32_t format, uint64_t address, const uint8_t* bytes) {
  e.address = address;
  e.format = format;
  // Clears what a 16-byte block may have left behind, so that the second half of a DXT1 entry is
  // zero.
  memset(e.raw, 0, sizeof e.raw);
  memcpy(e.raw, bytes, format == NV2A_TEX_FMT_DXT1 ? 8 : 16);
  // Decoding reads the private copy, not guest memory, so the texels agree with the raw bytes
  // later hits are compared with, even if the guest writes the block meanwhile.
  decode_s3tc(format, e.raw, e.texels);
}

// A texel of the block at address through the per-thread cache of decoded
// blocks; a block whose bytes changed since it was decoded is decoded again.
template <uint32_t FORMAT>
inline int block_texel(uint64_t address, const uint8_t* bytes, uint32_t texel, uint32_t* out) {
  constexpr uint32_t BYTES = FORMAT == NV2A_TEX_FMT_DXT1 ? 8 : 16;
  constexpr unsigned SHIFT = BYTES == 8 ? 3 : 4;
  // Different blocks can share a slot, so address and format are both part of the match; a
  // mismatch simply overwrites the entry.
  CachedBlock& e = t_nv2a_pb_blocks[nv2a_pb_block_slot(address, SHIFT)];
  // A DXT1 entry keeps its last 8 raw bytes zero, so 8 compared bytes decide.
  if (__builtin_expect(e.address != address || e.format != FORMAT || memcmp(e.raw, bytes, BYTES) != 0, 0))
    refill(e, FORMAT, address, bytes);
  *out = e.texels[texel];
  return 1;
}

// A block outside the resolved stretch: checked against guest memory.
template <uint32_t FORMAT>
__attribute__((noinline)) int checked_block_texel(uint64_t address, uint32_t texel, uint32_t* out) {
  // A block that does not wholly exist fails the fetch, and *out keeps its old value.
  const uint8_t* bytes = guest(address, FORMAT == NV2A_TEX_FMT_DXT1 ? 8 : 16);
  return bytes ? block_texel<FORMAT>(address, bytes, texel, out) : 0;
}

template <uint32_t FORMAT>
int fetch_s3tc(const NV2APbTexFetch* f, uint32_t offset, int32_t u, int32_t v, uint32_t* out) {
  constexpr uint32_t BYTES = FORMAT == NV2A_TEX_FMT_DXT1 ? 8 : 16;
  u = address_mode(u, f->width, f->addr_u);
  v = address_mode(v, f->height, f->addr_v);
  // A partial block at the right edge still takes a whole one, so width 10 has 3 blocks a row.
  // Texel (9, 5) is in block 1 * 3 + 2 = 5, at position 1 * 4 + 1 = 5 within it; for DXT1 that
  // block starts 40 bytes in. The pitch plays no part.
  const uint64_t block = uint64_t(v / 4) * ((f->width + 3) / 4) + uint32_t(u) / 4;
  const uint64_t address = uint32_t(f->address + offset) + BYTES * block;
  const uint32_t texel = (v & 3) * 4 + (u & 3);
  // Both ends are tested, because address plus offset is cut to 32 bits and may land below the
  // resolved stretch.
  if (address >= f->address && address + BYTES <= f->room_end)
    return block_texel<FORMAT>(address, f->mem + address, texel, out);
  if (address > 0xFFFFFFFFu) return 0;
  return checked_block_texel<FORMAT>(address, texel, out);
}

// The decode code of a swizzled format: several share the linear decoders.
uint32_t swizzled_code(uint32_t format) {
  // Swizzled format 0x06 and linear format 0x12 hold the same texels in a different order, so both
  // decode as 0x12. A code not listed stands for itself, and by_code() turns it into a failing
  // fetch if it has no decoder.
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

constexpr uint32_t code_bytes(uint32_t code) {
  switch (code) {
    case 0x0B: case 0x13: case 0x1F: return 1;
    case 0x10: case 0x11: case 0x1C: case 0x1D: case 0x24: case 0x25: return 2;
    case 0x12: case 0x1E: case 0x3F: case 0x40: case 0x41: return 4;
    default: return 0;
  }
}

// Keeps an out-of-range colour from spilling into the neighbouring channels when argb() packs it.
uint32_t clamp_byte(int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); }

// Y from the texel's own 16-bit unit, U and V from the 4-byte pair holding it.
template <uint32_t CODE>
bool decode_yuv(const NV2APbTexFetch& f, uint64_t row, uint32_t index, uint32_t* out) {
  // Two texels share a pair: index 5 reads the 4 bytes at row + 8 and takes the second of their
  // two Y values.
  const uint8_t* pair = texel_bytes(f, row + 4 * (index / 2), 4);
  if (!pair) return false;
  constexpr bool YUY2 = CODE == NV2A_TEX_FMT_YUY2;
  const int32_t y = pair[2 * (index & 1) + (YUY2 ? 0 : 1)];
  // u keeps its bias of 128, which the constants below make up for, while e has it taken off here.
  const int32_t u = pair[YUY2 ? 1 : 0], e = pair[YUY2 ? 3 : 2] - 128;
  // Fixed point with 8 fraction bits, rounded by the 128 inside each constant. With neutral colour
  // (u 128, e 0), Y 16 leaves 128 >> 8 = 0 in all three channels, and Y 235 leaves 65390 >> 8 =
  // 255.
  const uint32_t b = clamp_byte((298 * y + 516 * u - 70688) >> 8);
  const uint32_t r = clamp_byte((298 * y + 409 * e - 4640) >> 8);
  const uint32_t g = clamp_byte((298 * y - 100 * u - 208 * e + 8160) >> 8);
  *out = argb(255, r, g, b);
  return true;
}

// Texel index of a decode code in row (or the swizzled base).
template <uint32_t CODE>
bool decode(const NV2APbTexFetch& f, uint64_t row, uint32_t index, uint32_t* out) {
  if constexpr (CODE == NV2A_TEX_FMT_YUY2 || CODE == NV2A_TEX_FMT_UYVY) {
    return decode_yuv<CODE>(f, row, index, out);
  } else {
    constexpr uint32_t SIZE = code_bytes(CODE);
    const uint8_t* p = texel_bytes(f, row + uint64_t(index) * SIZE, SIZE);
    if (!p) return false;
    const uint32_t m = SIZE == 1 ? p[0] : SIZE == 2 ? le16(p) : le32(p);
    // Each branch turns the raw texel m into packed ARGB. For code 0x10 bit 15 is alpha, so 0x801F
    // becomes 0xFF0000FF; code 0x1C has the same layout but is opaque whatever that bit holds.
    if constexpr (CODE == 0x0B) {
      if (!f.stage->palette) return false;
      // The palette lies apart from the texture, so each entry is checked against guest memory by
      // itself. A palette address of 0 counts as none and fails the fetch.
      const uint8_t* entry = guest(uint64_t(f.stage->palette) + 4 * m, 4);
      if (!entry) return false;
      *out = le32(entry);
    } else if constexpr (CODE == 0x10 || CODE == 0x1C) {
      *out = argb(CODE == 0x1C || (m & 0x8000) ? 255 : 0, expand5((m >> 10) & 31), expand5((m >> 5) & 31),
                  expand5(m & 31));
    } else if constexpr (CODE == 0x11) {
      *out = argb(255, expand5(m >> 11), expand6((m >> 5) & 63), expand5(m & 31));
    } else if constexpr (CODE == 0x12) {
      *out = m;
    } else if constexpr (CODE == 0x13) {
      *out = 0xFF000000u | m * 0x010101u;
    } else if constexpr (CODE == 0x1D) {
      *out = argb((m >> 12) * 17, ((m >> 8) & 15) * 17, ((m >> 4) & 15) * 17, (m & 15) * 17);
    } else if constexpr (CODE == 0x1E) {
      *out = m | 0xFF000000u;
    } else if constexpr (CODE == 0x1F) {
      *out = m << 24 | 0x00FFFFFFu;
    } else if constexpr (CODE == 0x3F) {
      *out = (m & 0xFF00FF00u) | (m & 0xFF) << 16 | ((m >> 16) & 0xFF);
    } else if constexpr (CODE == 0x40) {
      *out = __builtin_bswap32(m);
    } else {
      // Stops the build if a code is given to this function without a branch of its own. The last
      // layout keeps alpha in the low byte: 0x11223344 becomes 0x44112233.
      static_assert(CODE == 0x41);
      *out = m >> 8 | m << 24;
    }
    return true;
  }
}

// Each byte's bits spread to the even positions of 16 bits.
struct SpreadTable {
  uint16_t v[256];
  // Filled at compile time: bit i moves to bit 2i, so 5 (bits 0 and 2) becomes 17 (bits 0 and 4).
  constexpr SpreadTable() : v() {
    for (uint32_t b = 0; b < 256; b++)
      for (int i = 0; i < 8; i++) v[b] |= static_cast<uint16_t>((b >> i & 1) << (2 * i));
  }
};
constexpr SpreadTable SPREAD{};

// The low 16 bits of v spread to the even bit positions.
inline uint64_t spread(uint32_t v) { return SPREAD.v[v & 0xFF] | uint64_t(SPREAD.v[v >> 8 & 0xFF]) << 16; }

template <uint32_t CODE>
int fetch_swizzled(const NV2APbTexFetch* f, uint32_t offset, int32_t u, int32_t v, uint32_t* out) {
  const uint32_t uu = static_cast<uint32_t>(address_mode(u, f->width, f->addr_u));
  const uint32_t vv = static_cast<uint32_t>(address_mode(v, f->height, f->addr_v));
  // Both axes interleave (u first) while both have bits; the wider axis's
  // remaining bits follow whole.
  const uint32_t k = f->swizzle_bits, low = (1u << k) - 1;
  // For 8x4 texels swizzle_bits is 2. At (5, 2) the low bits of u give 1, those of v give 4 << 1 =
  // 8, and the bit u has left over gives 1 << 4 = 16: index 25. The narrower axis has no bits left
  // after the shift, so the two remainders cannot collide.
  const uint64_t index = spread(uu & low) | spread(vv & low) << 1 | (uint64_t(uu >> k) | (vv >> k)) << (2 * k);
  // Refuses an index of more than 28 bits, so the narrowing to 32 bits in the next line loses
  // nothing.
  if (index > 0xFFFFFFFu) return 0;
  return decode<CODE>(*f, uint32_t(f->address + offset), static_cast<uint32_t>(index), out) ? 1 : 0;
}

template <uint32_t CODE>
int fetch_linear(const NV2APbTexFetch* f, uint32_t offset, int32_t u, int32_t v, uint32_t* out) {
  u = address_mode(u, f->width, f->addr_u);
  v = address_mode(v, f->height, f->addr_v);
  // The product is taken in 64 bits, so a large pitch shows up as a row past 4 GiB, which fails,
  // and does not wrap to a wrong row.
  const uint64_t row = uint32_t(f->address + offset) + uint64_t(v) * f->pitch;
  if (row > 0xFFFFFFFFu) return 0;
  return decode<CODE>(*f, row, uint32_t(u), out) ? 1 : 0;
}

// Stands in for an invalid stage or a format without a decoder, so callers can call the pointer
// without testing it.
int fetch_none(const NV2APbTexFetch*, uint32_t, int32_t, int32_t, uint32_t*) { return 0; }

using FetchFn = int (*)(const NV2APbTexFetch*, uint32_t, int32_t, int32_t, uint32_t*);
using FetchEachFn = uint32_t (*)(const NV2APbTexFetch*, uint32_t, const int32_t*, const int32_t*, uint32_t,
                                 uint32_t*);

// Many texels through one call, the fetch inlined.
template <FetchFn F>
__attribute__((flatten)) uint32_t fetch_each(const NV2APbTexFetch* f, uint32_t offset, const int32_t* u,
                                             const int32_t* v, uint32_t live, uint32_t* out) {
  // live has one bit for each wanted texel: 0b1010 fetches numbers 1 and 3. The result has the
  // bits that succeeded; out keeps its old value at the others. The loop test also keeps zero away
  // from the bit scan, which is undefined for it.
  uint32_t fetched = 0;
  for (; live; live &= live - 1) {
    const int k = __builtin_ctz(live);
    if (F(f, offset, u[k], v[k], &out[k])) fetched |= 1u << k;
  }
  return fetched;
}

// A format's fetch and its many-texel form.
struct Fetchers {
  FetchFn one;
  FetchEachFn each;
};
// Both forms come from the same F, so the single and the many-texel fetch cannot differ for a
// format.
template <FetchFn F>
constexpr Fetchers FETCHERS = {F, fetch_each<F>};

// Pick is a class template because a function template cannot be passed this way; Swizzled and
// Linear below exist to wrap the two layouts. A new code needs a case here as well as a branch in
// decode().
template <template <uint32_t> class Pick>
Fetchers by_code(uint32_t code) {
  switch (code) {
    case 0x0B: return FETCHERS<Pick<0x0B>::fn>;
    case 0x10: return FETCHERS<Pick<0x10>::fn>;
    case 0x11: return FETCHERS<Pick<0x11>::fn>;
    case 0x12: return FETCHERS<Pick<0x12>::fn>;
    case 0x13: return FETCHERS<Pick<0x13>::fn>;
    case 0x1C: return FETCHERS<Pick<0x1C>::fn>;
    case 0x1D: return FETCHERS<Pick<0x1D>::fn>;
    case 0x1E: return FETCHERS<Pick<0x1E>::fn>;
    case 0x1F: return FETCHERS<Pick<0x1F>::fn>;
    case 0x3F: return FETCHERS<Pick<0x3F>::fn>;
    case 0x40: return FETCHERS<Pick<0x40>::fn>;
    case 0x41: return FETCHERS<Pick<0x41>::fn>;
    default: return FETCHERS<fetch_none>;
  }
}

template <uint32_t CODE>
struct Swizzled {
  static constexpr FetchFn fn = fetch_swizzled<CODE>;
};
template <uint32_t CODE>
struct Linear {
  static constexpr FetchFn fn = fetch_linear<CODE>;
};

Fetchers choose(uint32_t f) {
  switch (f) {
    case NV2A_TEX_FMT_DXT1: return FETCHERS<fetch_s3tc<NV2A_TEX_FMT_DXT1>>;
    case NV2A_TEX_FMT_DXT3: return FETCHERS<fetch_s3tc<NV2A_TEX_FMT_DXT3>>;
    case NV2A_TEX_FMT_DXT5: return FETCHERS<fetch_s3tc<NV2A_TEX_FMT_DXT5>>;
    case NV2A_TEX_FMT_YUY2: return FETCHERS<fetch_linear<NV2A_TEX_FMT_YUY2>>;
    case NV2A_TEX_FMT_UYVY: return FETCHERS<fetch_linear<NV2A_TEX_FMT_UYVY>>;
    default: break;
  }
  // The layout decides before the decoder: a swizzled format is first translated to its decode
  // code, a linear one is its own code.
  return nv2a_pb_format_swizzled(f) ? by_code<Swizzled>(swizzled_code(f)) : by_code<Linear>(f);
}

// Bits needed for coordinates 0 to size - 1: size 8 needs 3, and so does 5. Sizes 0 and 1 are
// answered first because the count of leading zeros is undefined for 0.
uint32_t bits_for(uint32_t size) { return size <= 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(size - 1)); }

// What a fetch needs; every texel is then checked against guest memory.
void prepare(const NV2APbTexStage* st, NV2APbTexFetch* f) {
  // The stage is kept by pointer, and the palette is read through it at fetch time, so the stage
  // must outlive the fetch.
  f->stage = st;
  f->address = st->address;
  f->width = st->width;
  f->height = st->height;
  f->pitch = st->pitch;
  f->addr_u = st->addr_u;
  f->addr_v = st->addr_v;
  f->swizzle_bits = std::min(bits_for(st->width), bits_for(st->height));
  const Fetchers fetchers = st->valid ? choose(st->color_format) : FETCHERS<fetch_none>;
  f->fetch = fetchers.one;
  f->fetch_each = fetchers.each;
  // An empty stretch, which sends all reads through the guest check. nv2a_pb_tex_resolve()
  // replaces it and the pointer below with the real ones.
  f->room_end = 0;
  f->mem = nullptr;
  f->gather = false;
  f->gather_or = 0;
}

}  // namespace

// While set, resolving a stage leaves its gather flag off. Stages resolved earlier keep theirs.
bool g_nv2a_pb_gather_off = false;

// Zeroed per thread: address 0 is never a block, guest memory starts at 4 KiB.
constinit thread_local NV2APbCachedBlock t_nv2a_pb_blocks[NV2A_PB_BLOCK_CACHE] = {};
// The sixteen starting texels are opaque black, which is also what decode_s3tc() makes of a DXT1
// block of zero bytes.
constinit thread_local NV2APbLastBlock t_nv2a_pb_last_block = {
    0, {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u,
        0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u}};

int nv2a_pb_format_compressed(uint32_t f) {
  return f == NV2A_TEX_FMT_DXT1 || f == NV2A_TEX_FMT_DXT3 || f == NV2A_TEX_FMT_DXT5;
}

// The ranges are inclusive, and a code outside them, even an unknown one, counts as swizzled.
int nv2a_pb_format_swizzled(uint32_t f) {
  static const struct {
    uint32_t lo, hi;
  } LINEAR[] = {{0x0C, 0x0C}, {0x0E, 0x18}, {0x1B, 0x20}, {0x24, 0x25}, {0x2A, 0x31},
                {0x35, 0x37}, {0x3D, 0x41}, {0x54, 0x63}, {0x65, 0x7A}};
  for (const auto& r : LINEAR)
    if (f >= r.lo && f <= r.hi) return 0;
  return 1;
}

void nv2a_pb_tex_resolve(const NV2APbTexStage* st, NV2APbTexFetch* f) {
  prepare(st, f);
  // The stretch is measured once here, so fetches inside it need two comparisons and no further
  // query of guest memory.
  f->room_end = uint64_t(st->address) + xbox_guest_room(st->address);
  f->mem = static_cast<const uint8_t*>(xbox_GetMemoryOffset());
  f->normalised = nv2a_pb_format_swizzled(st->color_format) || nv2a_pb_format_compressed(st->color_format);
  // Takes bits 24 to 27 as a signed number: the left shift drops the top four bits and the right
  // shift brings the field down. A filter word of 0x02000000 gives 2.
  const int32_t mag = static_cast<int32_t>(st->filter << 4) >> 28;
  const uint32_t min = (st->filter >> 16) & 0xFF;
  f->bilinear = mag == 2 || min == 2 || min == 4 || min == 6;
  const uint32_t code = nv2a_pb_format_swizzled(st->color_format) ? swizzled_code(st->color_format) : 0;
  const auto side = [](uint32_t n) { return n && n <= 4096 && (n & (n - 1)) == 0; };
  // Gathering needs 4-byte swizzled texels, power-of-two sides up to 4096 and the whole texture
  // inside the stretch: 256x256 takes 262144 bytes. A linear format has code 0 here and so never
  // qualifies.
  f->gather = !g_nv2a_pb_gather_off && st->valid && (code == 0x12 || code == 0x1E) && side(st->width) &&
              side(st->height) && uint64_t(st->address) + uint64_t(st->width) * st->height * 4 <= f->room_end;
  // Code 0x1E has no alpha of its own; this sets it to opaque, as decode() does.
  f->gather_or = code == 0x1E ? 0xFF000000u : 0;
}

int nv2a_pb_fetch_texel_full(const NV2APbTexStage* st, uint32_t offset, int32_t u, int32_t v, uint32_t* out) {
  // The set-up is done anew for each texel and no stretch is resolved, so this form suits single
  // fetches, not loops. Compressed formats still go through the block cache.
  if (!st->valid) return 0;
  NV2APbTexFetch f;
  prepare(st, &f);
  return f.fetch(&f, offset, u, v, out);
}
