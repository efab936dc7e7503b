// Rectangle copies between surfaces in guest memory, in each surface's own
// texel order, and the table of write epochs per surface.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "d3d/front/front_private.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace gpu {

namespace {

// Copies rectangles between two guest surfaces without converting texels, and records when surface
// data was last written. CopySurfaceMemory describes both sides, checks formats and memory ranges,
// then moves one unit at a time, with UnitOffset turning a column and row into a byte offset for
// either layout. It ends by marking the destination through MarkDirty, which stamps the data
// address from a shared counter; DirtyEpoch reads that stamp back under the same mutex.
struct Epochs {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint64_t> by_data;
  uint64_t counter = 0;
};
Epochs s_epochs;

// One side of a copy, in copy units (texels, or 4x4 blocks).
struct Side {
  TextureDesc desc;
  uint32_t unit_bytes;
  int64_t units_w, units_h;
  SwizzleTables sw;  // texel copies of swizzled sides only
};

uint64_t UnitOffset(const Side& s, bool blocks, int64_t col, int64_t row) {
  if (blocks) return uint64_t(col + row * s.units_w) * s.unit_bytes;
  if (s.desc.linear) return uint64_t(col) * s.unit_bytes + uint64_t(row) * s.desc.pitch;
  // The x and y tables hold separate bits of the texel index, so OR joins them.
  return uint64_t(s.sw.x[col] | s.sw.y[row]) * s.unit_bytes;
}

// Bytes from the data address that any unit of the side can touch.
uint64_t Extent(const Side& s, bool blocks) {
  if (blocks || !s.desc.linear) return uint64_t(s.units_w) * s.units_h * s.unit_bytes;
  // The last row counts only its used bytes: 10 texels of 4 bytes, 2 rows, pitch 64 give 64 + 40 =
  // 104.
  return uint64_t(s.units_h - 1) * s.desc.pitch + uint64_t(s.units_w) * s.unit_bytes;
}

bool Refuse(const char* why, uint32_t a, uint32_t b) {
  static LogBudget budget(8);
  if (budget.take()) vxm_log("[D3D] surface copy refused: %s (%08X, %08X)\n", why, a, b);
  return false;
}

// Coordinates are signed and widened to 64 bits, so negative corners survive and later sums cannot
// overflow.
int64_t Read32s(uint32_t va) { return int32_t(guest_read32(va)); }

}  // namespace

void MarkDirty(uint32_t resource) {
  if (resource == 0 || resource + 4 < resource || !xbox_guest_fits(resource + 4, 4)) return;
  // Bit 31 is forced on in the key, so DirtyEpoch must be given an address that carries it.
  const uint32_t data = guest_read32(resource + 4) | 0x80000000u;
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock(s_epochs.mutex);
  // The first stamp is 1, which leaves 0 to mean never marked.
  s_epochs.by_data[data] = ++s_epochs.counter;
}

uint64_t DirtyEpoch(uint32_t data) {
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock(s_epochs.mutex);
  auto it = s_epochs.by_data.find(data);
  return it == s_epochs.by_data.end() ? 0 : it->second;
}

bool CopySurfaceMemory(const Surface& source, const Surface& dest, uint32_t rect_count, uint32_t rects,
                       uint32_t points) {
  Side src, dst;
  if (!DescribeSurface(source, src.desc) || !DescribeSurface(dest, dst.desc)) return false;
  const FormatInfo& fs = Format(src.desc.format);
  const FormatInfo& fd = Format(dst.desc.format);
  if (fs.compressed != fd.compressed) return false;
  const bool blocks = fs.compressed;
  // Bytes move unchanged, so compressed sides need the same format, while plain ones need only
  // equal texel sizes.
  if (blocks ? src.desc.format != dst.desc.format || fs.bits != fd.bits || fs.bits < 8
             : fs.bits != fd.bits || fs.bits < 8)
    return false;
  const int64_t u = blocks ? 4 : 1;
  for (Side* s : {&src, &dst}) {
    s->unit_bytes = blocks ? fs.bits : fs.bits / 8;
    // Rounds up so a partial block counts: width 5 gives 2 blocks.
    s->units_w = (int64_t(s->desc.width) + u - 1) / u;
    s->units_h = (int64_t(s->desc.height) + u - 1) / u;
    if (!s->desc.linear && !blocks) BuildSwizzle(s->desc.width, s->desc.height, 1, s->sw);
  }
  // Every range is checked before the first write, so a refused copy writes
  // nothing.
  const uint32_t listed = rects && rect_count ? rect_count : 1;
  // The 64-bit product keeps a huge count from wrapping past the check.
  if (rects && rect_count && !xbox_guest_fits(rects, uint64_t(rect_count) * 16))
    return Refuse("rectangle list leaves guest memory", rects, rect_count);
  if (points && !xbox_guest_fits(points, uint64_t(listed) * 8))
    return Refuse("point list leaves guest memory", points, listed);
  if (!xbox_guest_fits(src.desc.data, Extent(src, blocks)) || !xbox_guest_fits(dst.desc.data, Extent(dst, blocks)))
    return Refuse("surface leaves guest memory", src.desc.data, dst.desc.data);

  uint8_t* from = guest_ptr(src.desc.data);
  uint8_t* to = guest_ptr(dst.desc.data);
  for (uint32_t i = 0; i < listed; ++i) {
    int64_t left = 0, top = 0, right = src.desc.width, bottom = src.desc.height;
    if (rects && rect_count) {
      const uint32_t r = rects + 16 * i;
      left = Read32s(r), top = Read32s(r + 4), right = Read32s(r + 8), bottom = Read32s(r + 12);
    }
    int64_t x = left, y = top;
    if (points) x = Read32s(points + 8 * i), y = Read32s(points + 8 * i + 4);
    // Edges widen to whole blocks: with u = 4, left 5 and right 9 give columns 1 and 2.
    const int64_t l = left / u, t = top / u, r = (right + u - 1) / u, b = (bottom + u - 1) / u;
    const int64_t dx = x / u - l, dy = y / u - t;
    for (int64_t row = std::max<int64_t>(0, t); row < std::min(src.units_h, b); ++row) {
      const int64_t drow = row + dy;
      // Units falling outside the destination are skipped, not moved, so the rest keep their
      // places.
      if (drow < 0 || drow >= dst.units_h) continue;
      for (int64_t col = std::max<int64_t>(0, l); col < std::min(src.units_w, r); ++col) {
        const int64_t dcol = col + dx;
        if (dcol < 0 || dcol >= dst.units_w) continue;
        memmove(to + UnitOffset(dst, blocks, dcol, drow), from + UnitOffset(src, blocks, col, row), src.unit_bytes);
      }
    }
  }
  MarkDirty(dest.resource);
  return true;
}

}  // namespace gpu
