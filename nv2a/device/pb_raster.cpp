// The CPU executor's screen-space rasteriser and the pixel writer that both
// rasterisers share: clip, blend, colour mask and the R5G6B5 or A8R8G8B8
// store. Pixel stores are checked against guest memory; a row that would
// leave it is skipped and counted.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"

// Turns screen-space triangles and single pixels into stores in the guest's colour surface. A
// triangle first picks its target surface, which sets the shared surface_base, and is then cut to
// the clip rectangle. Flat opaque rows go out as whole runs, while the other pixels pass one at a
// time through clip test, counting, address check, blend and mask. Callers with their own shading
// get a host pointer for a checked box once and then use the writers that skip the address check.
// Surface base, pitch and clip must stay unchanged between that check and the stores.
NV2APbRasterStats g_nv2a_pb_raster;
NV2APbDisplaySurface g_nv2a_pb_display;

namespace {

NV2APbExecState& x = g_nv2a_pb;
NV2APbRasterStats& stats = g_nv2a_pb_raster;

uint32_t surface_base;  // guest address of the colour surface being drawn

void to_floats(uint32_t c, float out[4]) {
  out[0] = static_cast<float>(c >> 16 & 0xFF) / 255.0f;
  out[1] = static_cast<float>(c >> 8 & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  out[3] = static_cast<float>(c >> 24) / 255.0f;
}

// The low bits of each channel stay zero, so 0xFFFF becomes 0xF8FCF8. Truncating back to 565
// returns the same word, which keeps masked channels intact in store_pixel.
uint32_t expand565(uint32_t v) { return (v & 0xF800) << 8 | (v & 0x07E0) << 5 | (v & 0x1F) << 3; }

// count pixels from (px, py); null when any of them lies outside guest memory.
uint8_t* span_at(uint32_t bpp, uint32_t px, uint32_t count, uint32_t py) {
  // Worked out in 64 bits so that a large row or pitch cannot wrap round to a low address that
  // would pass the check.
  const uint64_t va = uint64_t(surface_base) + uint64_t(py) * x.color_pitch + uint64_t(px) * bpp;
  if (va > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(va), uint64_t(count) * bpp)) return nullptr;
  return static_cast<uint8_t*>(xbox_GetMemoryOffset()) + va;
}

uint8_t* pixel_at(uint32_t bpp, uint32_t px, uint32_t py) { return span_at(bpp, px, 1, py); }

uint32_t blend(uint32_t c, uint32_t d) {
  float src[4], dst[4], sf[4], df[4], out[4];
  to_floats(c, src);
  to_floats(d, dst);
  nv2a_pb_blend_factor(x.blend_src, src, dst, sf);
  nv2a_pb_blend_factor(x.blend_dst, src, dst, df);
  for (int i = 0; i < 4; i++) {
    // Minimum and maximum ignore the factors; the other equations weigh both sides, and an
    // unlisted code adds them.
    switch (x.blend_eq) {
      case 0x8007: out[i] = std::min(src[i], dst[i]); break;
      case 0x8008: out[i] = std::max(src[i], dst[i]); break;
      case 0x800A: out[i] = src[i] * sf[i] - dst[i] * df[i]; break;
      case 0x800B: out[i] = dst[i] * df[i] - src[i] * sf[i]; break;
      default: out[i] = src[i] * sf[i] + dst[i] * df[i]; break;
    }
  }
  return nv2a_pb_pack_colour(out);
}

// A flat run of count pixels: counted once, stored without the pixel writer.
void fill_run(uint8_t* at, uint32_t bpp, uint32_t count, uint32_t c) {
  stats.pixels_written += count;
  // The colours are compared as one number without alpha, so red outweighs green and green
  // outweighs blue: 0x010000 beats 0x00FFFF.
  if ((c & 0xFFFFFF) > (stats.brightest & 0xFFFFFF)) stats.brightest = c;
  if (bpp == 4) {
    for (uint32_t i = 0; i < count; i++) memcpy(at + 4 * i, &c, 4);
    return;
  }
  // Each channel is truncated, not rounded: 0xFF8040 gives 0xF800 | 0x0400 | 0x0008 = 0xFC08.
  const uint16_t v = static_cast<uint16_t>((c >> 8 & 0xF800) | (c >> 5 & 0x07E0) | (c >> 3 & 0x1F));
  for (uint32_t i = 0; i < count; i++) memcpy(at + 2 * i, &v, 2);
}

bool overlaps_image(uint32_t target) {
  // The extent runs from the surface's start to the end of the last clip row, so rows above clip_y
  // count as touched too. An empty extent or an unset image range overlaps nothing.
  const uint64_t extent = uint64_t(x.clip_y + x.clip_h) * x.color_pitch;
  return g_xbox_image_hi && extent && target < g_xbox_image_hi && target + extent > g_xbox_image_lo;
}

// Twice the signed area of a, b and the point: zero on the line through a and b, with the sign
// telling the side.
float edge(float qx, float qy, const float* a, const float* b) {
  return (qy - a[1]) * (b[0] - a[0]) - (qx - a[0]) * (b[1] - a[1]);
}

bool inside(int64_t px, int64_t py, const float* p0, const float* p1, const float* p2) {
  const float qx = static_cast<float>(px) + 0.5f, qy = static_cast<float>(py) + 0.5f;
  const float e0 = edge(qx, qy, p1, p2), e1 = edge(qx, qy, p0, p1), e2 = edge(qx, qy, p2, p0);
  // Either sign is accepted, so both windings are drawn. Zero counts as inside, so a pixel centre
  // exactly on an edge shared by two triangles belongs to both.
  return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
}

// The inside pixels of row py within [x0, x1) as one run, found from where
// the edges cross the row and settled with the per-pixel test at both ends
// (a triangle meets a row in one run). False when the row needs the full
// per-pixel walk (no crossing found) or holds no pixel.
bool row_run(int64_t py, int64_t x0, int64_t x1, const float* p0, const float* p1, const float* p2,
             int64_t* first, int64_t* last) {
  const double qy = static_cast<double>(py) + 0.5;
  const float* v[3] = {p0, p1, p2};
  double lo = 1e300, hi = -1e300;
  for (int k = 0; k < 3; k++) {
    const float *a = v[k], *b = v[(k + 1) % 3];
    // A level edge would divide by zero below, and its ends are also ends of the other two edges,
    // which supply the crossings.
    if (a[1] == b[1] || qy < std::min(a[1], b[1]) || qy > std::max(a[1], b[1])) continue;
    const double xc = a[0] + (qy - a[1]) * (double(b[0]) - a[0]) / (double(b[1]) - a[1]);
    lo = std::min(lo, xc);
    hi = std::max(hi, xc);
  }
  if (!(lo <= hi)) return false;
  // Pixel centres lie at px + 0.5, hence the half taken off: crossings at 2.3 and 6.7 give
  // ceil(1.8) = 2 and floor(6.2) = 6. The 1e15 bounds keep the casts within int64_t.
  int64_t f = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(std::max(lo - 0.5, -1e15))), x0, x1 - 1);
  int64_t l = std::clamp<int64_t>(static_cast<int64_t>(std::floor(std::min(hi - 0.5, 1e15))), x0, x1 - 1);
  // The crossings are only an estimate in double. Moving each end until inside() agrees makes the
  // run match what the per-pixel walk, which uses float, would draw.
  if (inside(f, py, p0, p1, p2)) {
    while (f > x0 && inside(f - 1, py, p0, p1, p2)) f--;
  } else {
    while (f < x1 && !inside(f, py, p0, p1, p2)) f++;
  }
  // An empty row still returns true, with first above last, so the caller stores nothing and does
  // not walk the row again.
  if (f >= x1) {
    *first = 1;
    *last = 0;
    return true;  // no pixel in this row
  }
  if (l < f) l = f;
  if (inside(l, py, p0, p1, p2)) {
    while (l + 1 < x1 && inside(l + 1, py, p0, p1, p2)) l++;
  } else {
    while (l > f && !inside(l, py, p0, p1, p2)) l--;
  }
  *first = f;
  *last = l;
  return true;
}

// Coordinates that an int cannot hold (or NaN) become the nearest end.
int32_t to_texel(float f) {
  // Written as a negation so that NaN, which fails every comparison, also ends up here.
  if (!(f > 0)) return 0;
  // This is 2^31 - 128, the largest float below 2^31; casting anything larger to int32_t is
  // undefined.
  if (f >= 2147483520.0f) return INT32_MAX;
  return static_cast<int32_t>(f);
}

}  // namespace

// Computes one factor per channel, index 3 being alpha. Codes from 0x0300 on follow the OpenGL
// blend enums, and an unlisted code, 1 included, gives a factor of one.
void nv2a_pb_blend_factor(uint32_t code, const float src[4], const float dst[4], float out[4]) {
  float bc[4];
  to_floats(x.blend_color, bc);
  for (int i = 0; i < 4; i++) {
    const bool alpha = i == 3;
    switch (code) {
      case 0: out[i] = 0; break;
      case 0x0300: out[i] = src[i]; break;
      case 0x0301: out[i] = 1 - src[i]; break;
      case 0x0302: out[i] = src[3]; break;
      case 0x0303: out[i] = 1 - src[3]; break;
      case 0x0304: out[i] = dst[3]; break;
      case 0x0305: out[i] = 1 - dst[3]; break;
      case 0x0306: out[i] = dst[i]; break;
      case 0x0307: out[i] = 1 - dst[i]; break;
      // std::min would return a NaN first argument, so a NaN source alpha is caught first and the
      // destination term is used alone.
      case 0x0308: out[i] = alpha ? 1.0f : std::isnan(src[3]) ? 1 - dst[3] : std::min(src[3], 1 - dst[3]); break;
      case 0x8001: out[i] = bc[i]; break;
      case 0x8002: out[i] = 1 - bc[i]; break;
      case 0x8003: out[i] = bc[3]; break;
      case 0x8004: out[i] = 1 - bc[3]; break;
      default: out[i] = 1; break;
    }
  }
}

void nv2a_pb_set_surface_base(uint32_t guest) { surface_base = guest; }

namespace {

// Blend, colour mask and store of one pixel at host address at.
inline void store_pixel(uint8_t* at, uint32_t bpp, uint32_t c) {
  // A 565 surface holds no alpha, so blending sees its destination as fully opaque.
  uint32_t d = 0xFF000000u;
  if (bpp == 2) {
    uint16_t v;
    memcpy(&v, at, 2);
    d = expand565(v) | 0xFF000000u;
  } else if (bpp == 4) {
    memcpy(&d, at, 4);
  }
  if (x.blend_enable && !(x.blend_src == 1 && x.blend_dst == 0))
    c = blend(c, d);
  // The mask has one flag in the low bit of each byte. With 0x00010101, keep becomes 0xFF000000
  // and the destination's alpha survives.
  if (x.color_mask != 0x01010101u) {
    uint32_t keep = 0;
    for (int b = 0; b < 4; b++)
      if (!(x.color_mask >> (8 * b) & 1)) keep |= 0xFFu << (8 * b);
    if (keep == 0xFFFFFFFFu) return;
    const uint32_t dest = bpp == 2 ? d & 0x00FFFFFFu : d;
    c = (c & ~keep) | (dest & keep);
  }
  if (bpp == 2) {
    const uint16_t v = static_cast<uint16_t>((c >> 8 & 0xF800) | (c >> 5 & 0x07E0) | (c >> 3 & 0x1F));
    memcpy(at, &v, 2);
  } else if (bpp == 4) {
    memcpy(at, &c, 4);
  }
}

inline bool clipped_away(uint32_t px, uint32_t py) {
  return px < x.clip_x || px >= x.clip_x + x.clip_w || py < x.clip_y || py >= x.clip_y + x.clip_h;
}

inline void count_pixel(uint32_t c) {
  stats.pixels_written++;
  if ((c & 0xFFFFFF) > (stats.brightest & 0xFFFFFF)) stats.brightest = c;
}

}  // namespace

void nv2a_pb_write_pixel(uint32_t bpp, uint32_t px, uint32_t py, uint32_t c) {
  if (clipped_away(px, py)) return;
  // Counted before the address check, so the totals also include pixels that end up in
  // skipped_writes.
  count_pixel(c);
  uint8_t* at = pixel_at(bpp, px, py);
  if (!at) {
    x.skipped_writes++;
    return;
  }
  store_pixel(at, bpp, c);
}

// Checks the span from the box's first byte to its last, which covers every row between. The
// pointer returned is the surface's origin, not the box's corner, so writers add the full row and
// column offset. Null means the caller has to use the checked writer.
uint8_t* nv2a_pb_box_pixels(uint32_t bpp, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
  if (x0 < 0 || y0 < 0 || x0 >= x1 || y0 >= y1) return nullptr;
  const uint64_t first = uint64_t(surface_base) + uint64_t(y0) * x.color_pitch + uint64_t(x0) * bpp;
  const uint64_t end = uint64_t(surface_base) + uint64_t(y1 - 1) * x.color_pitch + uint64_t(x1) * bpp;
  if (end > 0x100000000ull || !xbox_guest_fits(static_cast<uint32_t>(first), end - first)) return nullptr;
  return static_cast<uint8_t*>(xbox_GetMemoryOffset()) + surface_base;
}

// Makes no memory check: the pixel must lie in a box that nv2a_pb_box_pixels accepted with the
// same bpp and surface.
void nv2a_pb_write_pixel_at(uint8_t* pixels, uint32_t bpp, uint32_t px, uint32_t py, uint32_t c) {
  if (clipped_away(px, py)) return;
  count_pixel(c);
  store_pixel(pixels + uint64_t(py) * x.color_pitch + uint64_t(px) * bpp, bpp, c);
}

void nv2a_pb_write_pixels_at(uint8_t* pixels, uint32_t bpp, uint32_t x0, uint32_t y, uint32_t live,
                             const uint32_t* colour) {
  // Bit k of live stands for pixel x0 + k with colour[k]. The test for zero also guards the
  // __builtin_clz below, which is undefined for zero.
  if (!live || y < x.clip_y || y >= x.clip_y + x.clip_h) return;
  uint8_t* row = pixels + uint64_t(y) * x.color_pitch;
  // The common case (no blend, every channel written, 32-bit pixels) stores
  // the colour as it is.
  const bool plain = nv2a_pb_plain_stores(bpp);
  // Column of the highest live bit: for live 0b10110, clz is 27 and last is x0 + 4.
  const uint32_t last = x0 + 31 - static_cast<uint32_t>(__builtin_clz(live));
  if (plain && x0 >= x.clip_x && last < x.clip_x + x.clip_w) {
    stats.pixels_written += static_cast<uint32_t>(__builtin_popcount(live));
    // Clearing the lowest set bit each time visits the pixels from left to right.
    for (; live; live &= live - 1) {
      const int k = __builtin_ctz(live);
      const uint32_t c = colour[k];
      if ((c & 0xFFFFFF) > (stats.brightest & 0xFFFFFF)) stats.brightest = c;
      memcpy(row + uint64_t(x0 + static_cast<uint32_t>(k)) * 4, &c, 4);
    }
    return;
  }
  for (; live; live &= live - 1) {
    const int k = __builtin_ctz(live);
    const uint32_t px = x0 + static_cast<uint32_t>(k), c = colour[k];
    if (px < x.clip_x || px >= x.clip_x + x.clip_w) continue;
    count_pixel(c);
    store_pixel(row + uint64_t(px) * bpp, bpp, c);
  }
}

bool nv2a_pb_plain_stores(uint32_t bpp) {
  // Must stay in step with store_pixel: in the states accepted here it reduces to a plain 32-bit
  // copy.
  return bpp == 4 && (!x.blend_enable || (x.blend_src == 1 && x.blend_dst == 0)) && x.color_mask == 0x01010101u;
}

void nv2a_pb_note_displayed_surface(void) {
  NV2APbDisplaySurface& s = g_nv2a_pb_display;
  // Keeps the surface with the largest clip area: after 640x480, a 256x256 target is ignored,
  // while one of equal size replaces it. A set flip_mark or a zero offset lets the next surface in
  // whatever its size.
  if (!s.flip_mark && s.offset && uint64_t(x.clip_w) * x.clip_h < uint64_t(s.width) * s.height) return;
  s.flip_mark = false;
  s.offset = x.color_offset;
  s.pitch = x.color_pitch;
  s.x = x.clip_x;
  s.y = x.clip_y;
  s.width = x.clip_w;
  s.height = x.clip_h;
  s.bpp = nv2a_pb_bytes_per_pixel();
}

bool nv2a_pb_target_surface(uint32_t* bpp) {
  *bpp = nv2a_pb_bytes_per_pixel();
  if (*bpp != 2 && *bpp != 4) return false;
  const uint32_t target = nv2a_pb_guest_address(x.color_offset);
  // Refuses a surface that would overwrite the loaded image. On failure surface_base keeps its
  // former value, so callers must stop here.
  if (overlaps_image(target)) return false;
  surface_base = target;
  return true;
}

void nv2a_pb_raster_triangle(const float p0[2], const float p1[2], const float p2[2], uint32_t colour,
                             const float (*uv)[2]) {
  uint32_t bpp = nv2a_pb_bytes_per_pixel();
  if (bpp != 2 && bpp != 4) return;
  const NV2APbTexStage& st = x.stages[0];
  const bool textured = uv && st.valid;
  // Equals e0 + e1 + e2 at any point, so dividing the edge values by it gives weights that sum to
  // one for either winding. Zero area would divide by zero.
  const float area = (p2[1] - p0[1]) * (p1[0] - p0[0]) - (p2[0] - p0[0]) * (p1[1] - p0[1]);
  if (area == 0) return;
  if (!nv2a_pb_target_surface(&bpp)) return;
  const float minx = std::min({p0[0], p1[0], p2[0]}), maxx = std::max({p0[0], p1[0], p2[0]});
  const float miny = std::min({p0[1], p1[1], p2[1]}), maxy = std::max({p0[1], p1[1], p2[1]});
  const int64_t x0 = std::max<int64_t>(nv2a_pb_floor_clamped(minx), x.clip_x);
  const int64_t x1 = std::min<int64_t>(int64_t(x.clip_x) + x.clip_w, nv2a_pb_ceil_clamped(maxx));
  const int64_t y0 = std::max<int64_t>(nv2a_pb_floor_clamped(miny), x.clip_y);
  const int64_t y1 = std::min<int64_t>(int64_t(x.clip_y) + x.clip_h, nv2a_pb_ceil_clamped(maxy));
  if (x0 >= x1 || y0 >= y1) {
    stats.off_surface++;
    return;
  }
  // A flat opaque fill stores whole rows: same pixels, no per-pixel writer.
  const bool plain = !textured && (!x.blend_enable || (x.blend_src == 1 && x.blend_dst == 0)) &&
                     x.color_mask == 0x01010101u;
  for (int64_t py = y0; py < y1; py++) {
    // When the span leaves guest memory, row is null and the walk below lets nv2a_pb_write_pixel
    // check each pixel, so those still in memory are drawn.
    uint8_t* row = plain ? span_at(bpp, static_cast<uint32_t>(x0), static_cast<uint32_t>(x1 - x0),
                                   static_cast<uint32_t>(py))
                         : nullptr;
    int64_t first, last;
    if (row && row_run(py, x0, x1, p0, p1, p2, &first, &last)) {
      if (first <= last) fill_run(row + (first - x0) * bpp, bpp, static_cast<uint32_t>(last - first + 1), colour);
      continue;
    }
    for (int64_t px = x0; px < x1; px++) {
      const float qx = static_cast<float>(px) + 0.5f, qy = static_cast<float>(py) + 0.5f;
      const float e0 = edge(qx, qy, p1, p2), e1 = edge(qx, qy, p0, p1), e2 = edge(qx, qy, p2, p0);
      if (!((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))) continue;
      if (row) {
        fill_run(row + (px - x0) * bpp, bpp, 1, colour);
        continue;
      }
      uint32_t c = colour;
      if (textured) {
        // Each vertex is weighed by the edge opposite it: e0 for p0, e2 for p1, e1 for p2. For
        // (0,0), (4,0), (0,4) the area is 16, and at pixel (0,0) the values 12, 2, 2 give weights
        // 0.75, 0.125, 0.125.
        const float u = (e0 * uv[0][0] + e2 * uv[1][0] + e1 * uv[2][0]) / area;
        const float v = (e0 * uv[0][1] + e2 * uv[1][1] + e1 * uv[2][1]) / area;
        uint32_t texel;
        // A failed fetch leaves the flat colour in place.
        if (nv2a_pb_fetch_texel(&st, 0, to_texel(u), to_texel(v), &texel)) c = texel;
      }
      nv2a_pb_write_pixel(bpp, static_cast<uint32_t>(px), static_cast<uint32_t>(py), c);
    }
  }
  stats.triangles++;
  nv2a_pb_note_displayed_surface();
}

int64_t nv2a_pb_floor_clamped(float f) {
  if (std::isnan(f)) return 0;
  // Clamped before the cast, since converting a float outside int64_t's range is undefined.
  return static_cast<int64_t>(std::clamp(std::floor(f), -1e9f, 1e9f));
}

// Serves as the exclusive end of a box: 6.7 gives 7, so pixel 6 is the last one tested.
int64_t nv2a_pb_ceil_clamped(float f) {
  if (std::isnan(f)) return 0;
  return static_cast<int64_t>(std::clamp(std::ceil(f), -1e9f, 1e9f));
}
