// The swizzled texel order with its two copy routines, and the S3TC decoder.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_texture.h"

// ---- Swizzled order -------------------------------------------------------------------

NV2ASwizzleMasks nv2a_swizzle_masks(uint32_t width, uint32_t height, uint32_t depth) {
  // The three masks share no bit. An axis stops taking bits once its size is covered, so the
  // longer axes get the high bits alone. A size of 8 x 4 x 1 gives x = 0x15, y = 0x0A and z = 0.
  NV2ASwizzleMasks m{0, 0, 0};
  uint64_t bit = 1;
  // The 64-bit b can pass any 32-bit side; a 32-bit one would shift to 0 for a side above 2^31 and
  // the loop would not end.
  for (uint64_t b = 1; b < width || b < height || b < depth; b <<= 1) {
    if (b < width) {
      m.x |= bit;
      bit <<= 1;
    }
    if (b < height) {
      m.y |= bit;
      bit <<= 1;
    }
    if (b < depth) {
      m.z |= bit;
      bit <<= 1;
    }
  }
  return m;
}

// Scatters the low bits of value over the set bits of mask, lowest first; value bits that find no
// mask bit are dropped. Value 5 in mask 0x15 gives 0x11.
static uint64_t deposit(uint64_t value, uint64_t mask) {
  uint64_t out = 0;
  for (uint64_t bit = 1; mask != 0 && value != 0; bit <<= 1) {
    if (mask & bit) {
      if (value & 1) out |= bit;
      value >>= 1;
      // Removing the used bit ends the loop once the mask is spent, even if value still has bits
      // left.
      mask &= ~bit;
    }
  }
  return out;
}

uint64_t nv2a_swizzle_position(const NV2ASwizzleMasks& m, uint32_t x, uint32_t y, uint32_t z) {
  // The masks are disjoint, so OR works as addition. In an 8 x 4 x 1 image texel (3, 2) is 5 | 8 =
  // 13.
  return deposit(x, m.x) | deposit(y, m.y) | deposit(z, m.z);
}

namespace {

// (pos - mask) & mask walks the values deposited into mask in increasing order.
inline uint64_t next_pos(uint64_t pos, uint64_t mask) { return (pos - mask) & mask; }

// One texel (or run of texels) of N bytes; N = 0 means the run-time size.
template <size_t N>
inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  // A constant size lets the compiler expand the memcpy in place, which matters for copies this
  // small.
  if constexpr (N != 0) {
    memcpy(dst, src, N);
  } else {
    memcpy(dst, src, n);
  }
}

// 4-byte texels in 4 x 4 tiles: a tile's 64 swizzled bytes hold rows 0-1 in
// its first 32 bytes as (0,0) (1,0) (0,1) (1,1) (2,0) (3,0) (2,1) (3,1), rows
// 2-3 likewise, so each row is two 8-byte halves of two 16-byte vectors.
template <bool TO_SWIZZLED>
void copy_box_tiles4(const uint8_t* src, uint32_t w, uint32_t h, uint32_t d, uint8_t* dst,
                     size_t row_pitch, size_t slice_pitch) {
  const NV2ASwizzleMasks m = nv2a_swizzle_masks(w, h, d);
  // The tile code itself covers position bits 0-3. Without x's bits 0 and 2 and y's bits 1 and 3,
  // one next_pos step moves four texels, matching the loops' step of 4. For 8 x 8, mx is 0x10 and
  // px runs 0, 16. For a width of 4 the mask is 0 and px stays 0.
  const uint64_t mx = m.x & ~uint64_t{5}, my = m.y & ~uint64_t{10};
  uint64_t pz = 0;
  for (uint32_t z = 0; z < d; z++, pz = next_pos(pz, m.z)) {
    uint64_t py = 0;
    for (uint32_t y = 0; y < h; y += 4, py = next_pos(py, my)) {
      // One pointer serves both directions; the cast drops const from src, but that direction only
      // loads through it.
      uint8_t* lin_row =
          (TO_SWIZZLED ? const_cast<uint8_t*>(src) : dst) + z * slice_pitch + y * row_pitch;
      uint64_t px = 0;
      for (uint32_t x = 0; x < w; x += 4, px = next_pos(px, mx)) {
        uint8_t* lin = lin_row + size_t{x} * 4;
        // px, py and pz occupy separate bits, so the OR is the tile's first texel index; times 4
        // makes it a byte offset.
        const size_t swz = (px | py | pz) * 4;
        if constexpr (TO_SWIZZLED) {
          __m128i r[4];
          for (int i = 0; i < 4; i++) {
            // Unaligned loads and stores are used throughout because neither the pointers nor the
            // pitch need be multiples of 16.
            r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lin + i * row_pitch));
          }
          __m128i* out = reinterpret_cast<__m128i*>(dst + swz);
          // The low halves of rows 0 and 1 are texels (0,0) (1,0) and (0,1) (1,1), which is the
          // order of the tile's first 16 bytes.
          _mm_storeu_si128(out + 0, _mm_unpacklo_epi64(r[0], r[1]));
          _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(r[0], r[1]));
          _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(r[2], r[3]));
          _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(r[2], r[3]));
        } else {
          const __m128i* in = reinterpret_cast<const __m128i*>(src + swz);
          const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
          const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
          // The same unpacking undoes itself: v0 holds the left halves of rows 0 and 1 and v1 the
          // right halves, so joining their low halves restores row 0.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(lin), _mm_unpacklo_epi64(v0, v1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(lin + row_pitch), _mm_unpackhi_epi64(v0, v1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(lin + 2 * row_pitch),
                           _mm_unpacklo_epi64(v2, v3));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(lin + 3 * row_pitch),
                           _mm_unpackhi_epi64(v2, v3));
        }
      }
    }
  }
}

// TO_SWIZZLED copies linear to swizzled, else back.
template <size_t N, bool TO_SWIZZLED>
void copy_box(const uint8_t* src, uint32_t w, uint32_t h, uint32_t d, uint8_t* dst,
              size_t row_pitch, size_t slice_pitch, size_t bpt) {
  const NV2ASwizzleMasks m = nv2a_swizzle_masks(w, h, d);
  const uint8_t* swz_in = src;
  uint8_t* swz_out = dst;
  // With both sides even, positions 0-3 of each 2 x 2 tile are (0,0), (1,0),
  // (0,1), (1,1): two texels of a row are adjacent, so a tile is two copies.
  const bool tiles = w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0;
  // A tile covers x's bit 0 and y's bit 1, so these leave the walking masks and each step moves
  // two texels. A depth axis takes bit 2 at the earliest, so this holds for volumes too.
  const uint64_t mx = tiles ? m.x & ~uint64_t{1} : m.x;
  const uint64_t my = tiles ? m.y & ~uint64_t{2} : m.y;
  const uint32_t step = tiles ? 2 : 1;
  uint64_t pz = 0;
  for (uint32_t z = 0; z < d; z++, pz = next_pos(pz, m.z)) {
    uint64_t py = 0;
    for (uint32_t y = 0; y < h; y += step, py = next_pos(py, my)) {
      const size_t row = z * slice_pitch + y * row_pitch;
      uint64_t px = 0;
      for (uint32_t x = 0; x < w; x += step, px = next_pos(px, mx)) {
        const size_t lin = row + x * bpt;
        // Swizzled data has no pitch: the texel position times the texel size is the whole offset.
        const uint64_t swz = (px | py | pz) * bpt;
        if (tiles) {
          if constexpr (TO_SWIZZLED) {
            // With N = 0 the doubled size is 0 as well, so copy_bytes still takes the run-time
            // length.
            copy_bytes<2 * N>(swz_out + swz, src + lin, 2 * bpt);
            copy_bytes<2 * N>(swz_out + swz + 2 * bpt, src + lin + row_pitch, 2 * bpt);
          } else {
            copy_bytes<2 * N>(dst + lin, swz_in + swz, 2 * bpt);
            copy_bytes<2 * N>(dst + lin + row_pitch, swz_in + swz + 2 * bpt, 2 * bpt);
          }
        } else if constexpr (TO_SWIZZLED) {
          copy_bytes<N>(swz_out + swz, src + lin, bpt);
        } else {
          copy_bytes<N>(dst + lin, swz_in + swz, bpt);
        }
      }
    }
  }
}

template <bool TO_SWIZZLED>
void copy_box_any(const uint8_t* src, uint32_t w, uint32_t h, uint32_t d, uint8_t* dst,
                  size_t row_pitch, size_t slice_pitch, size_t bpt) {
  // Turns the run-time texel size into a template argument, so that the copies in the inner loop
  // have a constant size; other sizes take the slower run-time path.
  switch (bpt) {
    case 1: return copy_box<1, TO_SWIZZLED>(src, w, h, d, dst, row_pitch, slice_pitch, bpt);
    case 2: return copy_box<2, TO_SWIZZLED>(src, w, h, d, dst, row_pitch, slice_pitch, bpt);
    case 3: return copy_box<3, TO_SWIZZLED>(src, w, h, d, dst, row_pitch, slice_pitch, bpt);
    case 4:
      // One slice, both sides multiples of 4: position bits 0-3 are x0 y0 x1 y1
      // (a second slice would take bit 2).
      if (d == 1 && w >= 4 && h >= 4 && w % 4 == 0 && h % 4 == 0) {
        return copy_box_tiles4<TO_SWIZZLED>(src, w, h, d, dst, row_pitch, slice_pitch);
      }
      return copy_box<4, TO_SWIZZLED>(src, w, h, d, dst, row_pitch, slice_pitch, bpt);
    default: return copy_box<0, TO_SWIZZLED>(src, w, h, d, dst, row_pitch, slice_pitch, bpt);
  }
}

}  // namespace

// Both pitches belong to src, the linear side; dst is packed in swizzled order.
void swizzle_box(const uint8_t* src, uint32_t width, uint32_t height, uint32_t depth, uint8_t* dst,
                 size_t row_pitch, size_t slice_pitch, size_t bytes_per_texel) {
  copy_box_any<true>(src, width, height, depth, dst, row_pitch, slice_pitch, bytes_per_texel);
}

// Here the pitches belong to dst, and padding between the end of a row and the next pitch is left
// untouched.
void unswizzle_box(const uint8_t* src, uint32_t width, uint32_t height, uint32_t depth,
                   uint8_t* dst, size_t row_pitch, size_t slice_pitch, size_t bytes_per_texel) {
  copy_box_any<false>(src, width, height, depth, dst, row_pitch, slice_pitch, bytes_per_texel);
}

// ---- S3TC ---------------------------------------------------------------------------

namespace {

// Red lands in the lowest byte, so on a little-endian host the bytes in memory run R, G, B, A.
inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  // memcpy permits a block at any alignment; the value takes the host's byte order, little-endian
  // on the x86 this SSE2 code needs.
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The four colours of a block, alpha 255 (colour 3 of the three-colour rule is
// all zero).
inline void block_colors(const uint8_t* block, bool three_color_allowed, uint32_t out[4]) {
  const uint16_t c0 = le16(block), c1 = le16(block + 2);
  // Channels are widened to 0-255 before any blending, rounding down: a 5-bit 16 becomes 16 * 255
  // / 31 = 131.
  uint32_t ch0[3] = {((c0 >> 11) & 31) * 255u / 31, ((c0 >> 5) & 63) * 255u / 63,
                     (c0 & 31) * 255u / 31};
  uint32_t ch1[3] = {((c1 >> 11) & 31) * 255u / 31, ((c1 >> 5) & 63) * 255u / 63,
                     (c1 & 31) * 255u / 31};
  out[0] = rgba(ch0[0], ch0[1], ch0[2], 255);
  out[1] = rgba(ch1[0], ch1[1], ch1[2], 255);
  // The raw 16-bit values decide the rule, not the widened colours. Equal values select three
  // colours where that is allowed. Channel ends of 255 and 0 give 170 and 85 in between.
  if (c0 > c1 || !three_color_allowed) {
    out[2] =
        rgba((2 * ch0[0] + ch1[0]) / 3, (2 * ch0[1] + ch1[1]) / 3, (2 * ch0[2] + ch1[2]) / 3, 255);
    out[3] =
        rgba((ch0[0] + 2 * ch1[0]) / 3, (ch0[1] + 2 * ch1[1]) / 3, (ch0[2] + 2 * ch1[2]) / 3, 255);
  } else {
    out[2] = rgba((ch0[0] + ch1[0]) / 2, (ch0[1] + ch1[1]) / 2, (ch0[2] + ch1[2]) / 2, 255);
    // Alpha is zero here too, which makes index 3 a transparent texel.
    out[3] = 0;
  }
}

// The 16 texels of one block in row order; one pass over colour and alpha
// indices together.
template <int KIND>
void decode_block(const uint8_t* block, uint32_t texels[16]) {
  uint32_t colors[4];
  // The two kinds with separate alpha store its 8 bytes ahead of the colour half.
  const uint8_t* color_block = KIND == S3TC_DXT1 ? block : block + 8;
  block_colors(color_block, KIND == S3TC_DXT1, colors);
  uint32_t indices = le32(color_block + 4);
  if constexpr (KIND == S3TC_DXT1) {
#pragma GCC unroll 16
    // Texel 0 owns the lowest two bits, and the indices go up in row order.
    for (int i = 0; i < 16; i++) texels[i] = colors[(indices >> (2 * i)) & 3];
  } else if constexpr (KIND == S3TC_DXT3) {
    uint64_t alpha;
    memcpy(&alpha, block, 8);
    for (int i = 0; i < 16; i++, indices >>= 2, alpha >>= 4) {
      // Multiplying by 17 spreads 0-15 evenly over 0-255: 8 becomes 136 and 15 becomes 255. The
      // colour's own alpha is masked off first.
      texels[i] = (colors[indices & 3] & 0xFFFFFF) | static_cast<uint32_t>(alpha & 15) * 17 << 24;
    }
  } else {
    const uint32_t a0 = block[0], a1 = block[1];
    // The alphas are kept already shifted to the top byte, so that the texel loop needs a single
    // OR.
    uint32_t alphas[8] = {a0 << 24, a1 << 24};
    if (a0 > a1) {
      // Six steps lie between the ends, rounded down: with a0 = 255 and a1 = 0 the first is 6 *
      // 255 / 7 = 218.
      for (uint32_t k = 1; k <= 6; k++) alphas[k + 1] = ((7 - k) * a0 + k * a1) / 7 << 24;
    } else {
      // With a0 <= a1 there are four steps, and the last two entries are fixed at 0 and 255. Ends
      // 0 and 255 give 51, 102, 153, 204.
      for (uint32_t k = 1; k <= 4; k++) alphas[k + 1] = ((5 - k) * a0 + k * a1) / 5 << 24;
      alphas[6] = 0;
      alphas[7] = 255u << 24;
    }
    // block_colors sets alpha to 255; left in place, it would swallow whatever alpha is ORed in
    // below.
    for (uint32_t& c : colors) c &= 0xFFFFFF;
    uint64_t bits = 0;
    // Sixteen 3-bit indices fill exactly 6 bytes; the top two bytes of bits stay zero.
    memcpy(&bits, block + 2, 6);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
      texels[i] = colors[(indices >> (2 * i)) & 3] | alphas[(bits >> (3 * i)) & 7];
    }
  }
}

size_t block_bytes(int kind) { return kind == S3TC_DXT1 ? 8 : 16; }

// Writes the block at block column bx, row by into one slice, clipped to it.
inline void store_block(const uint32_t texels[16], uint8_t* slice, uint32_t w, uint32_t h, uint32_t bx,
                 uint32_t by) {
  // The block must start inside the slice, or the subtractions below would wrap. At width 10,
  // block column 2 starts at x = 8 and keeps 2 columns.
  const uint32_t x0 = bx * 4, y0 = by * 4;
  const uint32_t cols = w - x0 < 4 ? w - x0 : 4;
  const uint32_t rows = h - y0 < 4 ? h - y0 : 4;
  // Whole blocks take a copy of constant size; only blocks cut by the right or bottom edge need
  // the variable one.
  if (cols == 4 && rows == 4) {
    for (uint32_t r = 0; r < 4; r++)
      memcpy(slice + ((size_t{y0} + r) * w + x0) * 4, texels + 4 * r, 16);
    return;
  }
  for (uint32_t r = 0; r < rows; r++) {
    memcpy(slice + ((size_t{y0} + r) * w + x0) * 4, texels + 4 * r, cols * 4);
  }
}

uint8_t* alloc_image(uint32_t w, uint32_t h, uint32_t d) {
  const uint64_t bytes = uint64_t{w} * h * d * 4;
  if (bytes > NV2A_TEXTURE_MAX_BYTES) return nullptr;
  // An empty image still gets one byte, so null means too large or out of memory and nothing else.
  return static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
}

}  // namespace

uint64_t s3tc_data_length(int kind, uint32_t width, uint32_t height, uint32_t depth) {
  // Partial blocks count as whole ones, per slice: 5 x 5 DXT1 needs 2 * 2 * 8 = 32 bytes. Widening
  // before the + 3 keeps a huge side from wrapping.
  return (uint64_t{width} + 3) / 4 * ((uint64_t{height} + 3) / 4) * block_bytes(kind) * depth;
}

uint8_t* s3tc_decompress_2d(int kind, const uint8_t* data, uint32_t width, uint32_t height) {
  return s3tc_decompress_3d(kind, data, width, height, 1);
}

namespace {

template <int KIND>
void decompress(const uint8_t* data, uint32_t width, uint32_t height, uint32_t depth,
                uint8_t* out) {
  const size_t slice_bytes = size_t{width} * height * 4;
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  const size_t bsize = block_bytes(KIND);
  uint32_t texels[16];
  // Slabs of four slices: each block position holds the blocks of the slab's
  // slices one after another.
  for (uint32_t slab = 0; slab < depth; slab += 4) {
    // A depth of 6 makes one slab of four slices and one of two.
    const uint32_t slices = depth - slab < 4 ? depth - slab : 4;
    for (uint32_t by = 0; by < bh; by++) {
      for (uint32_t bx = 0; bx < bw; bx++) {
        // data advances with the innermost loop, so the loop order is the storage order: slice
        // within the slab, block column, block row, slab. Reordering the loops would misplace the
        // blocks.
        for (uint32_t s = 0; s < slices; s++, data += bsize) {
          decode_block<KIND>(data, texels);
          store_block(texels, out + (slab + s) * slice_bytes, width, height, bx, by);
        }
      }
    }
  }
}

}  // namespace

// Returns tightly packed 4-byte texels from malloc, which the caller must free. data must hold
// s3tc_data_length bytes, as no length is passed in.
uint8_t* s3tc_decompress_3d(int kind, const uint8_t* data, uint32_t width, uint32_t height,
                            uint32_t depth) {
  // Refusing other kinds before the allocation leaves DXT5 as the only one that reaches the
  // default case below.
  if (kind != S3TC_DXT1 && kind != S3TC_DXT3 && kind != S3TC_DXT5) return nullptr;
  uint8_t* out = alloc_image(width, height, depth);
  if (!out) return nullptr;
  switch (kind) {
    case S3TC_DXT1: decompress<S3TC_DXT1>(data, width, height, depth, out); break;
    case S3TC_DXT3: decompress<S3TC_DXT3>(data, width, height, depth, out); break;
    default: decompress<S3TC_DXT5>(data, width, height, depth, out); break;
  }
  return out;
}
