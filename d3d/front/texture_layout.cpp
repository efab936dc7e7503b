// Guest texture and surface headers: the format table, the description
// record and where each level and face lies.
#include <algorithm>

#include "d3d/front/front_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace gpu {

// When set, header words on this thread come from this map for the resources it holds, and guest
// memory serves the others.
thread_local const HeaderView* g_header_view = nullptr;

namespace {

struct FormatRow {
  uint32_t number;
  FormatInfo info;
};

// In each row the three flags stand for swizzled, compressed and depth, in that order.
constexpr bool Y = true, N = false;

// The number after the name is the bits per texel, except in the compressed rows, where it is the
// bytes of a 4 x 4 block.
const FormatRow kFormats[] = {
    {0x00, {"L8", 8, Y, N, N, KIND_COLOR}},
    {0x01, {"AL8", 8, Y, N, N, KIND_COLOR}},
    {0x02, {"A1R5G5B5", 16, Y, N, N, KIND_COLOR}},
    {0x03, {"X1R5G5B5", 16, Y, N, N, KIND_COLOR}},
    {0x04, {"A4R4G4B4", 16, Y, N, N, KIND_COLOR}},
    {0x05, {"R5G6B5", 16, Y, N, N, KIND_COLOR}},
    {0x06, {"A8R8G8B8", 32, Y, N, N, KIND_COLOR}},
    {0x07, {"X8R8G8B8", 32, Y, N, N, KIND_COLOR}},
    {0x0B, {"P8", 8, Y, N, N, KIND_COLOR}},
    {0x0C, {"DXT1", 8, N, Y, N, KIND_BC1}},
    {0x0E, {"DXT3", 16, N, Y, N, KIND_BC2}},
    {0x0F, {"DXT5", 16, N, Y, N, KIND_BC3}},
    {0x10, {"LIN_A1R5G5B5", 16, N, N, N, KIND_COLOR}},
    {0x11, {"LIN_R5G6B5", 16, N, N, N, KIND_COLOR}},
    {0x12, {"LIN_A8R8G8B8", 32, N, N, N, KIND_COLOR}},
    {0x13, {"LIN_L8", 8, N, N, N, KIND_COLOR}},
    {0x16, {"LIN_R8B8", 16, N, N, N, KIND_COLOR}},
    {0x17, {"LIN_G8B8", 16, N, N, N, KIND_COLOR}},
    {0x19, {"A8", 8, Y, N, N, KIND_COLOR}},
    {0x1A, {"A8L8", 16, Y, N, N, KIND_COLOR}},
    {0x1B, {"LIN_AL8", 8, N, N, N, KIND_COLOR}},
    {0x1C, {"LIN_X1R5G5B5", 16, N, N, N, KIND_COLOR}},
    {0x1D, {"LIN_A4R4G4B4", 16, N, N, N, KIND_COLOR}},
    {0x1E, {"LIN_X8R8G8B8", 32, N, N, N, KIND_COLOR}},
    {0x1F, {"LIN_A8", 8, N, N, N, KIND_COLOR}},
    {0x20, {"LIN_A8L8", 16, N, N, N, KIND_COLOR}},
    {0x24, {"YUY2", 16, N, N, N, KIND_COLOR}},
    {0x25, {"UYVY", 16, N, N, N, KIND_COLOR}},
    {0x27, {"L6V5U5", 16, Y, N, N, KIND_COLOR}},
    {0x28, {"V8U8", 16, Y, N, N, KIND_COLOR}},
    {0x29, {"R8B8", 16, Y, N, N, KIND_COLOR}},
    {0x2A, {"D24S8", 32, Y, N, Y, KIND_DEPTH}},
    {0x2B, {"F24S8", 32, Y, N, Y, KIND_DEPTH}},
    {0x2C, {"D16", 16, Y, N, Y, KIND_DEPTH}},
    {0x2D, {"F16", 16, Y, N, Y, KIND_DEPTH}},
    {0x2E, {"LIN_D24S8", 32, N, N, Y, KIND_DEPTH}},
    {0x2F, {"LIN_F24S8", 32, N, N, Y, KIND_DEPTH}},
    {0x30, {"LIN_D16", 16, N, N, Y, KIND_DEPTH}},
    {0x31, {"LIN_F16", 16, N, N, Y, KIND_DEPTH}},
    {0x32, {"L16", 16, Y, N, N, KIND_COLOR}},
    {0x33, {"V16U16", 32, Y, N, N, KIND_COLOR}},
    {0x35, {"LIN_L16", 16, N, N, N, KIND_COLOR}},
    {0x36, {"LIN_V16U16", 32, N, N, N, KIND_COLOR}},
    {0x37, {"LIN_L6V5U5", 16, N, N, N, KIND_COLOR}},
    {0x38, {"R5G5B5A1", 16, Y, N, N, KIND_COLOR}},
    {0x39, {"R4G4B4A4", 16, Y, N, N, KIND_COLOR}},
    {0x3A, {"A8B8G8R8", 32, Y, N, N, KIND_COLOR}},
    {0x3B, {"B8G8R8A8", 32, Y, N, N, KIND_COLOR}},
    {0x3C, {"R8G8B8A8", 32, Y, N, N, KIND_COLOR}},
    {0x3D, {"LIN_R5G5B5A1", 16, N, N, N, KIND_COLOR}},
    {0x3E, {"LIN_R4G4B4A4", 16, N, N, N, KIND_COLOR}},
    {0x3F, {"LIN_A8B8G8R8", 32, N, N, N, KIND_COLOR}},
    {0x40, {"LIN_B8G8R8A8", 32, N, N, N, KIND_COLOR}},
    {0x41, {"LIN_R8G8B8A8", 32, N, N, N, KIND_COLOR}},
};
// Stops the build if a row is lost or added without changing the count.
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == 54);

// Neither swizzled nor compressed, so Describe treats an unknown number as a linear record of
// 32-bit texels.
const FormatInfo kUnknown = {"unknown", 32, N, N, N, KIND_UNKNOWN};

// Dimensions of a level: a linear record keeps level 0's at every level.
struct Dims {
  uint64_t w, h, d;
};
Dims LevelDims(const TextureDesc& desc, uint32_t level) {
  if (desc.linear) return {desc.width, desc.height, 1};
  // The guard is needed because shifting a 32-bit value by 32 or more is undefined. No dimension
  // falls below 1.
  auto shrink = [level](uint32_t v) -> uint64_t { return level >= 32 ? 1 : std::max<uint64_t>(1, v >> level); };
  return {shrink(desc.width), shrink(desc.height), shrink(desc.depth)};
}

}  // namespace

// The offset must be a multiple of 4, since a view is indexed by word. On failure value is left
// untouched.
bool HeaderWord(uint32_t resource, uint32_t offset, uint32_t& value) {
  if (g_header_view) {
    auto it = g_header_view->find(resource);
    if (it != g_header_view->end()) {
      value = it->second.words[offset / 4];
      return true;
    }
  }
  const uint32_t va = resource + offset;
  // The first test catches an address that wraps: 0xFFFFFFFC + 12 gives 8, which is below the
  // resource.
  if (va < resource || !xbox_guest_fits(va, 4)) return false;
  value = guest_read32(va);
  return true;
}

bool HostInGuest(const void* host, uint64_t bytes) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(host);
  if (!host || p < g_xbox_mem_offset) return false;
  const uint64_t va = p - g_xbox_mem_offset;
  // The comparison comes first, so the cast to 32 bits cannot cut off part of the address.
  return va <= 0xFFFFFFFFu && xbox_guest_fits(uint32_t(va), bytes);
}

const FormatInfo& Format(uint32_t format) {
  for (const FormatRow& row : kFormats)
    if (row.number == format) return row.info;
  return kUnknown;
}

// Reads the header words and fails for a null resource, another resource type or an unreadable
// word. desc is written only after all four words have been read.
bool Describe(uint32_t resource, TextureDesc& desc) {
  uint32_t common, f, s, d;
  if (resource == 0 || !HeaderWord(resource, 0, common) || (common & 0x60000) != 0x40000) return false;
  if (!HeaderWord(resource, 12, f) || !HeaderWord(resource, 16, s) || !HeaderWord(resource, 4, d)) return false;
  desc.data = d | 0x80000000u;
  desc.format = (f >> 8) & 0xFF;
  desc.cube = (f & 4) != 0;
  // A stored count of 0 is taken as one level.
  desc.levels = std::max(1u, (f >> 16) & 0xF);
  // A nonzero size word describes a linear image: 0x271DF27F is width 0x27F + 1 = 640, height
  // 0x1DF + 1 = 480 and pitch (0x27 + 1) * 64 = 2560. If it is zero, the format word holds the
  // sizes as powers of two.
  if (s != 0) {
    desc.width = (s & 0xFFF) + 1;
    desc.height = ((s >> 12) & 0xFFF) + 1;
    desc.pitch = ((s >> 24) + 1) * 64;
    desc.depth = 1;
    desc.levels = 1;
    desc.linear = true;
    return true;
  }
  const FormatInfo& info = Format(desc.format);
  const uint32_t lw = (f >> 20) & 0xF;
  desc.width = 1u << lw;
  desc.height = 1u << ((f >> 24) & 0xF);
  // The depth exponent counts only when the dimension field is 3; otherwise the record has one
  // slice.
  desc.depth = (f & 0xF0) == 0x30 ? 1u << (f >> 28) : 1u;
  desc.linear = !info.swizzled && !info.compressed;
  desc.pitch = (uint32_t(info.bits) << lw) >> 3;
  return true;
}

bool DescribeSurface(const Surface& surface, TextureDesc& desc) {
  return surface.resource != 0 && Describe(surface.resource, desc);
}

// Compressed sizes round up to whole blocks, so a 2 x 2 DXT1 level still takes 8 bytes. The other
// sizes multiply by the bits before dividing by 8.
uint64_t LevelSize(const TextureDesc& desc, uint32_t level) {
  const FormatInfo& info = Format(desc.format);
  if (desc.linear) return uint64_t(desc.height) * desc.pitch;
  const Dims m = LevelDims(desc, level);
  if (info.compressed)
    return m.d * std::max<uint64_t>(1, (m.w + 3) / 4) * std::max<uint64_t>(1, (m.h + 3) / 4) * info.bits;
  return m.w * m.h * m.d * info.bits / 8;
}

uint64_t LevelOffset(const TextureDesc& desc, uint32_t level) {
  // From level 32 on every level is 1 x 1 x 1 (or the same linear size).
  const uint32_t walked = std::min(level, 32u);
  uint64_t sum = 0;
  for (uint32_t l = 0; l < walked; ++l) sum += LevelSize(desc, l);
  return sum + uint64_t(level - walked) * LevelSize(desc, 32);
}

// Rounds up to a multiple of 128, where the next face starts: 100 bytes become 128. Being a whole
// multiple, the result can be scaled by the face number.
uint64_t FaceSize(const TextureDesc& desc) { return (LevelOffset(desc, desc.levels) + 127) & ~uint64_t(127); }

uint64_t TotalSize(const TextureDesc& desc) {
  return desc.cube ? 6 * FaceSize(desc) : LevelOffset(desc, desc.levels);
}

// Swizzled formats without a case of their own become 0x1E. Formats that are already linear, and
// compressed ones, keep their number.
uint32_t LinearColorFormat(uint32_t format) {
  switch (format) {
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    default: break;
  }
  return format == 0 || Format(format).swizzled ? 0x1E : format;
}

// The four swizzled depth formats lie 4 below their linear forms, so 0x2A becomes 0x2E. A format
// without depth gives 0x2E.
uint32_t LinearDepthFormat(uint32_t format) {
  if (format >= 0x2A && format <= 0x2D) return format + 4;
  return Format(format).depth ? format : 0x2E;
}

void SurfaceSize(const Surface& surface, uint32_t& width, uint32_t& height) {
  TextureDesc desc;
  if (DescribeSurface(surface, desc)) {
    width = desc.width;
    height = desc.height;
  } else {
    // A surface that cannot be described counts as 640 x 480, so callers get a nonzero size either
    // way.
    width = 640;
    height = 480;
  }
}

// Deals the offset bits out in turn to x, y and z until each size is used up. For 8 x 4 x 1, x
// gets bits 0, 2 and 4 and y bits 1 and 3, so the x table is 0, 1, 4, 5, 16, 17, 20, 21 and the y
// table 0, 2, 8, 10.
void BuildSwizzle(uint32_t w, uint32_t h, uint32_t d, SwizzleTables& t) {
  // Rounds up, so a size that is not a power of two still has enough bits: 5 needs 3.
  auto log2_up = [](uint32_t v) {
    uint32_t n = 0;
    while (n < 32 && (uint64_t(1) << n) < v) ++n;
    return n;
  };
  const uint32_t lw = log2_up(w), lh = log2_up(h), ld = log2_up(d);
  uint64_t mx = 0, my = 0, mz = 0;
  uint32_t bit = 0;
  for (uint32_t l = 0; l < std::max({lw, lh, ld}); ++l) {
    // bit advances only when a dimension takes it, so a larger dimension ends up with adjacent
    // bits once the others have run out.
    if (l < lw) mx |= uint64_t(1) << bit++;
    if (l < lh) my |= uint64_t(1) << bit++;
    if (l < ld) mz |= uint64_t(1) << bit++;
  }
  // Counting inside a mask: setting the bits outside it lets the carry skip
  // over them.
  auto fill = [](std::vector<uint32_t>& v, uint32_t n, uint64_t mask) {
    v.resize(n);
    uint64_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
      v[i] = uint32_t(off);
      // With the x mask 0b10101, offset 1 steps to 4: the filled gap bits pass the carry on from
      // bit 0 to bit 2, and the final AND clears them again.
      off = ((off | ~mask) + 1) & mask;
    }
  };
  fill(t.x, w, mx);
  fill(t.y, h, my);
  fill(t.z, d, mz);
}

}  // namespace gpu
