// Texture level decoding: undoes the console's swizzled texel order and
// converts texels into the host class of their format.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "d3d/front/front_private.h"
#include "runtime/log.h"

namespace gpu {

namespace {

// A level that decodes to more than this is refused: the console's largest
// textures (4096 x 4096 x 4 bytes) take 64 MiB.
constexpr uint64_t MAX_OUTPUT = uint64_t(256) << 20;

// memcpy allows a source at any alignment. The value comes out in host byte order, which the
// converters take to be little-endian.
inline uint32_t Load32(const uint8_t* s) {
  uint32_t v;
  memcpy(&v, s, 4);
  return v;
}
inline uint32_t Load16(const uint8_t* s) { return uint32_t(s[0]) | uint32_t(s[1]) << 8; }
// Widens 5 bits to 8 by repeating the top bits at the bottom, so the ends of the range are exact:
// 31 becomes 248 | 7 = 255, and 16 becomes 132.
inline uint32_t E5(uint32_t x) { return (x << 3) | (x >> 2); }
// The same for 6 bits: 63 becomes 252 | 3 = 255, and 32 becomes 130.
inline uint32_t E6(uint32_t x) { return (x << 2) | (x >> 4); }
// Each argument must be at most 255, or it spills into the next channel. In little-endian memory
// the bytes read B, G, R, A.
inline uint32_t Bgra(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return b | g << 8 | r << 16 | a << 24; }

// One converter per row of the colour table, on the texel's little-endian
// value (bytes s0..s3); Bytes is the texel size read.
#define COLOR_ROW(Name, BytesPerTexel, expr)                                        \
  struct Name {                                                                     \
    static constexpr uint32_t Bytes = BytesPerTexel;                                \
    static uint32_t Convert(uint32_t v) {                                           \
      [[maybe_unused]] const uint32_t s0 = v & 0xFF, s1 = (v >> 8) & 0xFF;          \
      [[maybe_unused]] const uint32_t s2 = (v >> 16) & 0xFF, s3 = v >> 24;          \
      return expr;                                                                  \
    }                                                                               \
  };

// Multiplying a 4-bit value by 17 repeats its digit, so 8 becomes 0x88 and 15 becomes 255. As an
// example, Rgb565 turns 0xF800 into 0xFFFF0000, full red with full alpha. The 16-bit channel rows
// keep just the high byte of each channel.
COLOR_ROW(Argb8, 4, v)
COLOR_ROW(Xrgb8, 4, v | 0xFF000000u)
COLOR_ROW(Argb1555, 2, Bgra(E5(v & 31), E5((v >> 5) & 31), E5((v >> 10) & 31), (v & 0x8000) ? 255 : 0))
COLOR_ROW(Xrgb1555, 2, Bgra(E5(v & 31), E5((v >> 5) & 31), E5((v >> 10) & 31), 255))
COLOR_ROW(Argb4, 2, Bgra(17 * (v & 15), 17 * ((v >> 4) & 15), 17 * ((v >> 8) & 15), 17 * (v >> 12)))
COLOR_ROW(Rgb565, 2, Bgra(E5(v & 31), E6((v >> 5) & 63), E5(v >> 11), 255))
COLOR_ROW(Al8, 1, Bgra(s0, s0, s0, s0))
COLOR_ROW(A8, 1, Bgra(255, 255, 255, s0))
COLOR_ROW(A8l8, 2, Bgra(s0, s0, s0, s1))
COLOR_ROW(R8b8, 2, Bgra(s0, s0, s1, s1))
COLOR_ROW(G8b8, 2, Bgra(s0, s1, s0, s1))
COLOR_ROW(L6v5u5, 2, Bgra(E6(v >> 10), E5((v >> 5) & 31), E5(v & 31), 255))
COLOR_ROW(L16, 2, Bgra(s1, s1, s1, 255))
COLOR_ROW(V16u16, 4, Bgra(0, s3, s1, 255))
COLOR_ROW(Rgba5551, 2, Bgra(E5((v >> 1) & 31), E5((v >> 6) & 31), E5((v >> 11) & 31), (v & 1) ? 255 : 0))
COLOR_ROW(Rgba4, 2, Bgra(17 * ((v >> 4) & 15), 17 * ((v >> 8) & 15), 17 * (v >> 12), 17 * (v & 15)))
COLOR_ROW(Abgr8, 4, Bgra(s2, s1, s0, s3))
COLOR_ROW(Bgra8, 4, Bgra(s3, s2, s1, s0))
COLOR_ROW(Rgba8, 4, Bgra(s1, s2, s3, s0))
#undef COLOR_ROW

// Every other format, at whatever size its texels have.
struct Grey {
  // Copies the low byte into all three colours: 0x80 becomes 0xFF808080. The struct has no Bytes,
  // so its users must name the texel size when they call ConvertLevel.
  static uint32_t Convert(uint32_t v) { return (v & 0xFF) * 0x010101u | 0xFF000000u; }
};

template <uint32_t Bytes>
inline uint32_t LoadTexel(const uint8_t* s) {
  if constexpr (Bytes == 4) return Load32(s);
  else if constexpr (Bytes == 2) return Load16(s);
  else return s[0];
}

// One level as the converters see it. The pointers are borrowed: src is the first byte of the
// level, and out must have room for w * h * d texels of four bytes.
struct Layout {
  const uint8_t* src;
  uint8_t* out;
  uint32_t w, h, d, pitch;  // pitch: source bytes per row of a linear record
  const SwizzleTables* sw;  // null for a linear record
};

// Texels are fetched into a row of raw values first and converted in a
// second pass: the conversion loop then has no scattered loads and the
// compiler vectorises it. Sizes live in locals so that no store through
// `out` can be taken to change them.
template <typename Row, uint32_t Bytes = Row::Bytes>
void ConvertLevel(const Layout& l) {
  // Kept per thread between calls, so a level no wider than earlier ones needs no new allocation.
  thread_local std::vector<uint32_t> row_buffer;
  // A linear record has one slice, whatever depth the layout carries.
  const uint32_t w = l.w, h = l.h, d = l.sw ? l.d : 1, pitch = l.pitch;
  const uint8_t* src = l.src;
  const SwizzleTables* sw = l.sw;
  row_buffer.resize(w);
  uint32_t* __restrict out = reinterpret_cast<uint32_t*>(l.out);
  // Texels stored as B, G, R, A need no second pass.
  constexpr bool direct = std::is_same_v<Row, Argb8>;
  uint32_t* raw = direct ? out : row_buffer.data();
  for (uint32_t z = 0; z < d; ++z) {
    for (uint32_t y = 0; y < h; ++y) {
      if (sw) {
        // The x, y and z offsets use separate bits, so OR adds them up. The z and y parts are
        // fixed for a whole row and are worked out once.
        const uint8_t* base = src + uint64_t(sw->z[z] | sw->y[y]) * Bytes;
        const uint32_t* tx = sw->x.data();
        for (uint32_t x = 0; x < w; ++x) raw[x] = LoadTexel<Bytes>(base + uint64_t(tx[x]) * Bytes);
      } else {
        const uint8_t* line = src + uint64_t(y) * pitch;
        for (uint32_t x = 0; x < w; ++x) raw[x] = LoadTexel<Bytes>(line + uint64_t(x) * Bytes);
      }
      if constexpr (!direct)
        for (uint32_t x = 0; x < w; ++x) out[x] = Row::Convert(raw[x]);
      out += w;
      // In the direct case raw is the output itself and has to move on with it, or every row would
      // be written over the first.
      if constexpr (direct) raw = out;
    }
  }
}

// Needs the swizzle tables, so the caller must not pass a linear record. Each one-byte texel picks
// one of 256 four-byte entries, which are stored as they are.
void Palette(const Layout& l, const uint8_t* palette) {
  uint32_t* out = reinterpret_cast<uint32_t*>(l.out);
  for (uint32_t z = 0; z < l.d; ++z)
    for (uint32_t y = 0; y < l.h; ++y)
      for (uint32_t x = 0; x < l.w; ++x)
        *out++ = Load32(palette + 4 * l.src[l.sw->z[z] | l.sw->y[y] | l.sw->x[x]]);
}

// Each pair of numbers is the swizzled and the linear form of the same texel. The number picks the
// converter alone; whether the tables or the pitch are used depends on l.sw.
void Color(uint32_t format, uint32_t bytes, const Layout& l) {
  switch (format) {
    case 0x06: case 0x12: return ConvertLevel<Argb8>(l);
    case 0x07: case 0x1E: return ConvertLevel<Xrgb8>(l);
    case 0x02: case 0x10: return ConvertLevel<Argb1555>(l);
    case 0x03: case 0x1C: return ConvertLevel<Xrgb1555>(l);
    case 0x04: case 0x1D: return ConvertLevel<Argb4>(l);
    case 0x05: case 0x11: return ConvertLevel<Rgb565>(l);
    case 0x01: case 0x1B: return ConvertLevel<Al8>(l);
    case 0x19: case 0x1F: return ConvertLevel<A8>(l);
    case 0x1A: case 0x20: return ConvertLevel<A8l8>(l);
    case 0x16: case 0x29: return ConvertLevel<R8b8>(l);
    case 0x17: case 0x28: return ConvertLevel<G8b8>(l);
    case 0x27: case 0x37: return ConvertLevel<L6v5u5>(l);
    case 0x32: case 0x35: return ConvertLevel<L16>(l);
    case 0x33: case 0x36: return ConvertLevel<V16u16>(l);
    case 0x38: case 0x3D: return ConvertLevel<Rgba5551>(l);
    case 0x39: case 0x3E: return ConvertLevel<Rgba4>(l);
    case 0x3A: case 0x3F: return ConvertLevel<Abgr8>(l);
    case 0x3B: case 0x40: return ConvertLevel<Bgra8>(l);
    case 0x3C: case 0x41: return ConvertLevel<Rgba8>(l);
    default: break;
  }
  // Reached by the L8 formats, by a palette format that has no usable palette and by unknown
  // numbers. All show the low byte as grey, read at the format's own texel size.
  if (bytes == 4) return ConvertLevel<Grey, 4>(l);
  if (bytes == 2) return ConvertLevel<Grey, 2>(l);
  ConvertLevel<Grey, 1>(l);
}

float DepthValue(uint32_t format, uint32_t x) {
  float f;
  switch (format) {
    // The depth is in the upper 24 bits; dividing by 2^24 - 1 maps the largest value to exactly 1.
    case 0x2A: case 0x2E: return float((x >> 8) / 16777215.0);
    // The shift puts the upper 24 bits in place as a float with a clear sign, and the mask drops
    // what is left of the low 8 bits: 0x7F000000 becomes 0x3F800000, which is 1.0.
    case 0x2B: case 0x2F: x = (x >> 1) & ~0x7Fu; memcpy(&f, &x, 4); return f;
    case 0x2C: case 0x30: return float((x & 0xFFFF) / 65535.0);
    // Shifting by 11 and adding the exponent base rebuilds a float. The largest value, 0xFFFF,
    // gives 0x43FFF800 = 511.9375, so the division scales it to 1.
    default: x = ((x & 0xFFFF) << 11) + 0x3C000000u; memcpy(&f, &x, 4); return float(f / 511.9375);
  }
}

void Depth(uint32_t format, uint32_t bytes, const Layout& l) {
  float* out = reinterpret_cast<float*>(l.out);
  for (uint32_t y = 0; y < l.h; ++y)
    for (uint32_t x = 0; x < l.w; ++x) {
      // The swizzled offset counts texels and is scaled by their size, while the linear one is
      // already in bytes. No z enters, so this converts one slice.
      const uint64_t at = l.sw ? uint64_t(l.sw->y[y] | l.sw->x[x]) * bytes : uint64_t(y) * l.pitch + x * bytes;
      out[uint64_t(y) * l.w + x] = DepthValue(format, bytes == 4 ? Load32(l.src + at) : Load16(l.src + at));
    }
}

// Clamps before narrowing, because the cast alone would wrap 256 to 0.
uint8_t Clamp8(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

// Two texels share four bytes: a brightness each and one u, v pair. The factors are in 1/256 units
// and the 128 rounds: brightness 16 gives 0, and 235 gives (298 * 219 + 128) >> 8 = 255. Rows are
// found by pitch, so the data must be linear.
void Yuv(bool uyvy, const Layout& l) {
  for (uint32_t y = 0; y < l.h; ++y) {
    const uint8_t* row = l.src + uint64_t(y) * l.pitch;
    uint8_t* out = l.out + uint64_t(y) * l.w * 4;
    for (uint32_t x = 0; x < l.w; x += 2) {
      const uint8_t* q = row + ((2 * uint64_t(x)) & ~uint64_t(3));
      const int32_t y0 = (uyvy ? q[1] : q[0]) - 16, y1 = (uyvy ? q[3] : q[2]) - 16;
      const int32_t u = (uyvy ? q[0] : q[1]) - 128, v = (uyvy ? q[2] : q[3]) - 128;
      // With an odd width the last group yields one texel, which keeps the write inside the row.
      for (uint32_t i = 0; i < 2 && x + i < l.w; ++i) {
        const int32_t c = 298 * (i ? y1 : y0);
        uint8_t* p = out + 4 * (x + i);
        p[0] = Clamp8((c + 516 * u + 128) >> 8);
        p[1] = Clamp8((c - 100 * u - 208 * v + 128) >> 8);
        p[2] = Clamp8((c + 409 * v + 128) >> 8);
        p[3] = 255;
      }
    }
  }
}

// Bytes from the level's start that decoding may read: the level as laid out,
// and rows of a linear record whose texels run past its pitch.
uint64_t ReadExtent(const TextureDesc& desc, const FormatInfo& info, uint32_t level, uint64_t w, uint64_t h) {
  uint64_t extent = LevelSize(desc, level);
  // The test for h keeps h - 1 from wrapping below zero.
  if (desc.linear && h > 0) {
    const bool yuv = desc.format == 0x24 || desc.format == 0x25;
    // A shared group is read whole: at width 5 the last one starts at byte 8, so the row takes 12
    // bytes and not 10.
    const uint64_t row = yuv ? ((2 * (w - 1)) & ~uint64_t(3)) + 4 : w * (info.bits / 8);
    extent = std::max(extent, (h - 1) * desc.pitch + row);
  }
  return extent;
}

void Refuse(const TextureDesc& desc, uint32_t level, const char* why) {
  // Static, so one budget covers the refusals of every texture and reason instead of starting
  // afresh with each call.
  static LogBudget budget(8);
  uint64_t n;
  if (budget.take(&n))
    vxm_log("[D3D] texture: level %u of %ux%ux%u format %02X at %08X refused: %s (%llu so far)\n", level, desc.width,
            desc.height, desc.depth, desc.format, desc.data, why, (unsigned long long)n);
}

}  // namespace

// Works out sizes in 64 bits and makes every range check before it asks place for memory, so a
// refused level allocates nothing. place must return room for the byte count it is given; null
// makes the call fail. pitch is set once that memory has been obtained.
bool DecodeLevelTo(const TextureDesc& desc, uint32_t level, uint32_t face, const uint8_t* texture,
                   const uint8_t* palette, LevelPlace place, void* context, uint32_t& pitch) {
  const FormatInfo& info = Format(desc.format);
  // Shifting a 32-bit value by 32 or more is undefined, so such levels are taken as size 1 without
  // shifting.
  const uint64_t w = desc.linear ? desc.width : std::max<uint64_t>(1, level >= 32 ? 1 : desc.width >> level);
  const uint64_t h = desc.linear ? desc.height : std::max<uint64_t>(1, level >= 32 ? 1 : desc.height >> level);
  const uint64_t d = desc.linear ? 1 : std::max<uint64_t>(1, level >= 32 ? 1 : desc.depth >> level);
  const uint64_t start = (desc.cube ? uint64_t(face) * FaceSize(desc) : 0) + LevelOffset(desc, level);
  const bool blocks = info.compressed;
  // For compressed formats info.bits holds the bytes of one 4 x 4 block. A DXT1 level 10 texels
  // wide has 3 blocks per row, 24 bytes.
  const uint64_t block_pitch = std::max<uint64_t>(1, (w + 3) / 4) * info.bits;
  const uint64_t bytes = blocks ? d * std::max<uint64_t>(1, (h + 3) / 4) * block_pitch : w * 4 * h * d;
  const uint64_t extent = blocks ? std::max(bytes, LevelSize(desc, level)) : ReadExtent(desc, info, level, w, h);
  // Refuse returns nothing; the comma makes the whole expression false.
  if (desc.cube && face > 5) return Refuse(desc, level, "no such cube face"), false;
  if (bytes > MAX_OUTPUT) return Refuse(desc, level, "too large"), false;
  // Past the range check the level lies in guest memory, so it has fewer
  // than 2^32 texels and the swizzle offsets fit 32 bits.
  if (start > (uint64_t(1) << 32) || !HostInGuest(texture ? texture + start : nullptr, extent))
    return Refuse(desc, level, "leaves guest memory"), false;
  // Without a palette the format is still decoded, with its indices shown as grey.
  const bool use_palette = desc.format == 0x0B && palette;
  if (use_palette && !HostInGuest(palette, 1024)) return Refuse(desc, level, "palette leaves guest memory"), false;

  const uint8_t* src = texture + start;
  uint8_t* out = place(context, bytes);
  if (!out) return false;
  if (blocks) {
    pitch = uint32_t(block_pitch);
    // Blocks lie in plain row order and keep their guest encoding, so a copy is enough.
    memcpy(out, src, bytes);
    return true;
  }
  pitch = uint32_t(w * 4);
  // Holds the tables for this call alone; being per thread, it keeps their storage for the next
  // level.
  thread_local SwizzleTables sw;
  Layout l{src, out, uint32_t(w), uint32_t(h), uint32_t(d), desc.pitch, nullptr};
  if (!desc.linear) {
    BuildSwizzle(l.w, l.h, l.d, sw);
    l.sw = &sw;
  }
  const uint32_t texel = info.bits / 8;
  if (info.kind == KIND_DEPTH) {
    // Only the first slice of a depth volume is converted.
    memset(out + w * h * 4, 0, bytes - w * h * 4);
    // Tested before the colour cases, because depth levels come out as floats. These also take
    // four bytes a texel, so size and pitch stay the same.
    Depth(desc.format, texel, l);
  } else if (desc.format == 0x24 || desc.format == 0x25) {
    Yuv(desc.format == 0x25, l);
  } else if (use_palette && l.sw) {
    // The palette path reads through the tables, so a linear record of this format goes on to
    // Color instead.
    Palette(l, palette);
  } else {
    Color(desc.format, texel, l);
  }
  return true;
}

bool DecodeLevel(const TextureDesc& desc, uint32_t level, uint32_t face, const uint8_t* texture,
                 const uint8_t* palette, std::vector<uint8_t>& out, uint32_t& pitch) {
  // The lambda captures nothing, so it can be passed as a plain function; the vector travels
  // through the context pointer.
  auto grow = [](void* context, uint64_t bytes) {
    auto& v = *static_cast<std::vector<uint8_t>*>(context);
    v.resize(bytes);
    return v.data();
  };
  return DecodeLevelTo(desc, level, face, texture, palette, grow, &out, pitch);
}

}  // namespace gpu
