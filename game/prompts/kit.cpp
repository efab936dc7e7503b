// Drawing kit: the per-thread arena, picture records, coverage, compositing,
// resampling, blur, crop and trim.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "game/prompts/kit_private.h"

// Builds and combines float pictures: four-channel canvases and single-channel maps, stored row by
// row from the top-left. Shapes arrive as oversampled byte masks, are averaged down to coverage
// maps and then painted onto canvases; maps can also be blurred, resampled, trimmed or recentred
// on the way. Operations that make a new picture take its storage from this per-thread list of
// blocks, while painting, compositing and recentring write into the caller's pixels. A picture
// record holds a bare pointer, so its arena pixels last only until the owning thread calls
// vxm_gp_arena_release, which must come after their last use.
thread_local vxm_gp_block_list vxm_gp_arena;
// Zero in a new thread; a value set in one thread is not seen by another, so a building thread has
// to set its own.
thread_local int32_t vxm_gp_high_mode;

namespace {

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// Gives 0 for a zero or negative side, so callers can detect empty pictures with one test. The
// sides are widened before the product, since 50000 x 50000 is 2.5 billion and would overflow
// int32_t.
size_t count_of(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

}  // namespace

// Records the new pointer for the later release, so callers must not free the block themselves:
// the release would free it again. The kit relies on the zero fill for blank canvases, maps and
// masks.
void* vxm_gp_arena_alloc(size_t bytes) {
  // A request for 0 bytes becomes 1 because calloc may return null for size 0, which the next line
  // would take for exhausted memory.
  void* block = calloc(1, bytes ? bytes : 1);
  if (!block) abort();
  vxm_gp_block_list& a = vxm_gp_arena;
  if (a.count == a.capacity) {
    // The list starts at 256 entries and doubles to 512, 1024 and so on. Only the array of
    // pointers can move when it grows; blocks already handed out keep their addresses.
    int32_t capacity = a.capacity ? a.capacity * 2 : 256;
    void** grown = static_cast<void**>(realloc(a.blocks, sizeof(void*) * static_cast<size_t>(capacity)));
    if (!grown) abort();
    a.blocks = grown;
    a.capacity = capacity;
  }
  a.blocks[a.count++] = block;
  return block;
}

void vxm_gp_arena_release(void) {
  vxm_gp_block_list& a = vxm_gp_arena;
  for (int32_t i = 0; i < a.count; i++) free(a.blocks[i]);
  // The list goes too, so a thread that ends after a release leaves nothing.
  free(a.blocks);
  // With count, capacity and pointer back at zero, the next allocation starts a fresh list and a
  // second release in a row does nothing.
  a = {};
}

// The zero fill makes a new canvas transparent black. A size of 0 or less is kept in the record as
// given with a 1-byte block behind it, so users must test the size before touching pixels.
vxm_gp_canvas vxm_gp_canvas_new(int32_t width, int32_t height) {
  float* px = static_cast<float*>(vxm_gp_arena_alloc(count_of(width, height) * 4 * sizeof(float)));
  return {width, height, px};
}

vxm_gp_map vxm_gp_map_new(int32_t width, int32_t height) {
  float* v = static_cast<float*>(vxm_gp_arena_alloc(count_of(width, height) * sizeof(float)));
  return {width, height, v};
}

vxm_gp_mask vxm_gp_mask_new(int32_t width, int32_t height, int32_t scale) {
  vxm_gp_mask m{};
  m.width = width;
  m.height = height;
  m.scale = scale;
  // The factor 8 is what the coverage step averages away again. A mask 21 units wide at scale 4
  // has 32 cells per unit and 672 cells per row, and yields 84 pixels.
  m.cells_per_unit = 8 * scale;
  m.mask_width = width * m.cells_per_unit;
  m.mask_height = height * m.cells_per_unit;
  m.cells = static_cast<uint8_t*>(vxm_gp_arena_alloc(count_of(m.mask_width, m.mask_height)));
  return m;
}

vxm_gp_map vxm_gp_mask_coverage(const vxm_gp_mask* mask) {
  const int32_t w = mask->width * mask->scale, h = mask->height * mask->scale;
  const int32_t mw = mask->mask_width, mh = mask->mask_height;
  vxm_gp_map out = vxm_gp_map_new(w, h);
  if (count_of(w, h) == 0 || count_of(mw, mh) == 0) return out;
  // Rows of eighths: output columns by mask rows. Cells beyond a mask whose
  // numbers disagree count as empty rather than being read.
  uint8_t* rows = static_cast<uint8_t*>(vxm_gp_arena_alloc(count_of(w, mh)));
  for (int32_t r = 0; r < mh; r++) {
    const uint8_t* src = mask->cells + static_cast<size_t>(r) * mw;
    for (int32_t x = 0; x < w; x++) {
      int sum = 0;
      for (int32_t i = 8 * x; i < 8 * x + 8 && i < mw; i++) sum += src[i];
      // Adding 4 before dividing by 8 rounds to the nearest level. Three full cells of eight sum
      // to 765, and 769 / 8 gives 96; eight full cells sum to 2040 and give 255, so the result
      // fits a byte.
      rows[static_cast<size_t>(r) * w + x] = static_cast<uint8_t>((sum + 4) / 8);
    }
  }
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) {
      int sum = 0;
      for (int32_t r = 8 * y; r < 8 * y + 8 && r < mh; r++) sum += rows[static_cast<size_t>(r) * w + x];
      // The second rounding averages the eight row results: eight rows of 96 sum to 768 and give
      // 96 again, a coverage of about 0.376. Averaging all 64 cells in one step could differ by a
      // level.
      out.values[static_cast<size_t>(y) * w + x] = static_cast<float>((sum + 4) / 8) / 255.0f;
    }
  return out;
}

void vxm_gp_paint_at(vxm_gp_canvas canvas, vxm_gp_map coverage, int32_t x0, int32_t y0, float grey) {
  // A negative offset starts the loops inside the coverage: with y0 = -3, its rows 0 to 2 are
  // skipped. The upper limits cut what passes the far edges.
  for (int32_t y = std::max(0, -y0); y < coverage.height && y + y0 < canvas.height; y++)
    for (int32_t x = std::max(0, -x0); x < coverage.width && x + x0 < canvas.width; x++) {
      float c = coverage.values[static_cast<size_t>(y) * coverage.width + x];
      float* p = canvas.pixels + (static_cast<size_t>(y + y0) * canvas.width + (x + x0)) * 4;
      // Blends without looking at the canvas's alpha: 0.2 under grey 0.7 at coverage 0.5 becomes
      // 0.45. Painting on a transparent pixel therefore does not make it visible.
      for (int ch = 0; ch < 3; ch++) p[ch] = p[ch] * (1 - c) + grey * c;
    }
}

void vxm_gp_paint(vxm_gp_canvas canvas, vxm_gp_map coverage, float grey) {
  vxm_gp_paint_at(canvas, coverage, 0, 0, grey);
}

// Separable Gaussian: a vertical pass into doubles, then a horizontal one, so a value costs two
// runs of 2r + 1 taps instead of a whole square. Taps beyond the border read the nearest edge
// value.
vxm_gp_map vxm_gp_map_blur(vxm_gp_map map, double sigma) {
  const int32_t w = map.width, h = map.height;
  vxm_gp_map out = vxm_gp_map_new(w, h);
  if (count_of(w, h) == 0) return out;
  // The kernel is cut off at about three sigmas: sigma 1.68 gives trunc(5.54) = 5, so 11 taps.
  const int r = std::max(1, static_cast<int>(std::trunc(3 * sigma + 0.5)));
  double* k = static_cast<double*>(vxm_gp_arena_alloc(sizeof(double) * (2 * r + 1)));
  double sum = 0;
  for (int i = -r; i <= r; i++) {
    // The centre tap is 1 outright so a sigma of 0 is the identity, not 0/0.
    double t = i ? i / sigma : 0.0;
    k[i + r] = std::exp(-0.5 * t * t);
    sum += k[i + r];
  }
  // Dividing by the sum makes the cut-off kernel add up to 1, so flat areas keep their level.
  for (int i = 0; i <= 2 * r; i++) k[i] /= sum;
  // Tap by tap over whole rows, with the clamped taps only at the edges: the
  // same sums in the same order as a per-pixel loop, a good deal faster.
  double* col = static_cast<double*>(vxm_gp_arena_alloc(sizeof(double) * count_of(w, h)));
  for (int32_t y = 0; y < h; y++) {
    double* dst = col + static_cast<size_t>(y) * w;
    std::fill(dst, dst + w, 0.0);
    for (int i = -r; i <= r; i++) {
      const float* src = map.values + static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w;
      const double kv = k[i + r];
      for (int32_t x = 0; x < w; x++) dst[x] += kv * src[x];
    }
  }
  for (int32_t y = 0; y < h; y++) {
    const double* src = col + static_cast<size_t>(y) * w;
    float* dst = out.values + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; x++) {
      double acc = 0;
      if (x >= r && x + r < w) {
        for (int i = -r; i <= r; i++) acc += k[i + r] * src[x + i];
      } else {
        for (int i = -r; i <= r; i++) acc += k[i + r] * src[std::clamp(x + i, 0, w - 1)];
      }
      dst[x] = static_cast<float>(acc);
    }
  }
  return out;
}

namespace {

// Cubic kernel that is 1 at distance 0, 0 at distances 1 and 2, and negative in between those two.
// The negative part keeps edges crisp but lets resampled values leave the range 0 to 1.
double catmull_rom(double t) {
  t = std::fabs(t);
  if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
  if (t < 2) return -0.5 * (t * t * t - 5 * t * t + 8 * t - 4);
  return 0;
}

}  // namespace

// For 4 samples enlarged to 16, the stride is 5. Target sample 0 sits at m = 0.125 and reads
// source samples 0 and 1; their kernel values of about 0.728 and -0.073 normalise to 1.112 and
// -0.112.
int32_t vxm_gp_resize_weights(int32_t n, int32_t t, int32_t** spans, double** weights) {
  if (t <= 0) {
    *spans = static_cast<int32_t*>(vxm_gp_arena_alloc(0));
    *weights = static_cast<double*>(vxm_gp_arena_alloc(0));
    return 0;
  }
  // b is the number of source samples per target sample. When shrinking, c widens the kernel by
  // that ratio so the samples in between still count: 16 to 4 gives a reach d of 8. When
  // enlarging, c stays 1.
  const double b = static_cast<double>(n) / t, c = std::max(1.0, b), d = 2 * c;
  const int32_t k = 2 * static_cast<int32_t>(std::ceil(2 * c)) + 1;
  int32_t* sp = static_cast<int32_t*>(vxm_gp_arena_alloc(sizeof(int32_t) * 2 * static_cast<size_t>(t)));
  double* wt = static_cast<double*>(vxm_gp_arena_alloc(sizeof(double) * count_of(t, k)));
  for (int32_t i = 0; i < t; i++) {
    const double m = (i + 0.5) * b;
    double f = std::trunc(m - d + 0.5);
    if (f < 1) f = 0;
    double e = std::min(static_cast<double>(n), std::trunc(m + d + 0.5));
    // Near the ends the window is cut to the source, so the count can be well below the stride;
    // the rest of the row stays zero and is not read.
    int32_t count = static_cast<int32_t>(std::clamp(e - f, 0.0, static_cast<double>(k)));
    double* row = wt + static_cast<size_t>(i) * k;
    double sum = 0;
    for (int32_t j = 0; j < count; j++) {
      row[j] = catmull_rom((f + j - m + 0.5) / c);
      sum += row[j];
    }
    // Rescaling makes windows cut at the borders sum to 1 as well, so edges keep their level. An
    // empty source has a count of 0, and its target samples come out as 0.
    if (sum != 0)
      for (int32_t j = 0; j < count; j++) row[j] /= sum;
    sp[2 * i] = static_cast<int32_t>(f);
    sp[2 * i + 1] = count;
  }
  *spans = sp;
  *weights = wt;
  return k;
}

namespace {

// One axis: along rows when horizontal, else along columns.
float* resize_axis(const float* src, int32_t w, int32_t h, int32_t target, bool horizontal) {
  const int32_t ow = horizontal ? target : w, oh = horizontal ? h : target;
  float* out = static_cast<float*>(vxm_gp_arena_alloc(sizeof(float) * count_of(ow, oh)));
  int32_t* spans;
  double* weights;
  const int32_t k = vxm_gp_resize_weights(horizontal ? w : h, target, &spans, &weights);
  for (int32_t y = 0; y < oh; y++)
    for (int32_t x = 0; x < ow; x++) {
      const int32_t i = horizontal ? x : y;
      const double* row = weights + static_cast<size_t>(i) * k;
      double acc = 0;
      for (int32_t j = 0; j < spans[2 * i + 1]; j++) {
        const int32_t s = spans[2 * i] + j;
        acc += row[j] * (horizontal ? src[static_cast<size_t>(y) * w + s] : src[static_cast<size_t>(s) * w + x]);
      }
      out[static_cast<size_t>(y) * ow + x] = static_cast<float>(acc);
    }
  return out;
}

}  // namespace

float* vxm_gp_map_resize(const float* values, int32_t w, int32_t h, int32_t tw, int32_t th) {
  const float* cur = values;
  int32_t cw = w, chh = h;
  // Picks the axis order by how much each pass shrinks the work. 100 x 100 to 90 x 50 compares 20
  // with 50 and does the height first; a target at least as high as the source does the width
  // first. An axis whose size already matches is skipped.
  const bool width_first = 2 * (static_cast<int64_t>(w) - tw) >= static_cast<int64_t>(h) - th || th >= h;
  for (int pass = 0; pass < 2; pass++) {
    const bool horizontal = (pass == 0) == width_first;
    if (horizontal && tw != cw) {
      cur = resize_axis(cur, cw, chh, tw, true);
      cw = tw;
    } else if (!horizontal && th != chh) {
      cur = resize_axis(cur, cw, chh, th, false);
      chh = th;
    }
  }
  // Callers own the result and may write it: never hand back the source.
  float* out = static_cast<float*>(vxm_gp_arena_alloc(sizeof(float) * count_of(tw, th)));
  if (count_of(tw, th)) memcpy(out, cur, sizeof(float) * count_of(tw, th));
  return out;
}

vxm_gp_canvas vxm_gp_canvas_upscale4(vxm_gp_canvas canvas) {
  const int32_t w = canvas.width, h = canvas.height, n = static_cast<int32_t>(count_of(w, h));
  float* planes[4];
  for (int c = 0; c < 4; c++) {
    float* plane = static_cast<float*>(vxm_gp_arena_alloc(sizeof(float) * n));
    for (int32_t i = 0; i < n; i++) {
      const float* p = canvas.pixels + static_cast<size_t>(i) * 4;
      // Colour is resampled multiplied by alpha, so that colour hidden in transparent pixels does
      // not bleed into visible edges.
      plane[i] = c == 3 ? p[3] : p[c] * p[3];
    }
    planes[c] = vxm_gp_map_resize(plane, w, h, 4 * w, 4 * h);
  }
  vxm_gp_canvas out = vxm_gp_canvas_new(4 * w, 4 * h);
  for (size_t i = 0; i < count_of(4 * w, 4 * h); i++) {
    float* p = out.pixels + i * 4;
    const float a = clamp01(planes[3][i]);
    // Divides alpha out again to return to straight colour; where alpha is almost 0 the pixel is
    // made black instead. The clamps remove overshoot from the kernel's negative weights.
    for (int c = 0; c < 3; c++) p[c] = a > 0.0001f ? clamp01(clamp01(planes[c][i]) / a) : 0.0f;
    p[3] = a;
  }
  return out;
}

vxm_gp_canvas vxm_gp_canvas_crop(vxm_gp_canvas src, int32_t x0, int32_t width, int32_t height) {
  vxm_gp_canvas out = vxm_gp_canvas_new(width, height);
  for (int32_t y = 0; y < height && y < src.height; y++)
    for (int32_t x = 0; x < width; x++) {
      // The sum is taken in 64 bits so that a large x0 cannot wrap round to a valid column.
      const int64_t sx = static_cast<int64_t>(x0) + x;
      if (sx < 0 || sx >= src.width) continue;
      memcpy(out.pixels + (static_cast<size_t>(y) * width + x) * 4,
             src.pixels + (static_cast<size_t>(y) * src.width + sx) * 4, 4 * sizeof(float));
    }
  return out;
}

void vxm_gp_canvas_over(vxm_gp_canvas dst, vxm_gp_canvas src, int32_t x0, int32_t y0) {
  for (int32_t y = std::max(0, -y0); y < src.height && static_cast<int64_t>(y) + y0 < dst.height; y++)
    for (int32_t x = std::max(0, -x0); x < src.width && static_cast<int64_t>(x) + x0 < dst.width; x++) {
      const float* s = src.pixels + (static_cast<size_t>(y) * src.width + x) * 4;
      float* d = dst.pixels + (static_cast<size_t>(y + y0) * dst.width + (x + x0)) * 4;
      const float sa = s[3], da = d[3];
      const float oa = da * (1 - sa) + sa;
      if (oa > 0) {
        // Colours are stored unmultiplied, so each is weighted by its alpha and divided by the
        // result's. White at alpha 0.5 over black at alpha 0.5 gives alpha 0.75 and colour 0.5 /
        // 0.75, about 0.667.
        for (int c = 0; c < 3; c++) d[c] = (s[c] * sa + d[c] * da * (1 - sa)) / std::max(oa, 0.000001f);
        d[3] = oa;
      } else {
        d[0] = d[1] = d[2] = d[3] = 0;
      }
    }
}

namespace {

// Bounding box of the values above the threshold; false when there is none.
bool ink_box(vxm_gp_map m, float threshold, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) {
  *x0 = *y0 = INT32_MAX;
  *x1 = *y1 = -1;
  for (int32_t y = 0; y < m.height; y++)
    for (int32_t x = 0; x < m.width; x++)
      if (m.values[static_cast<size_t>(y) * m.width + x] > threshold) {
        *x0 = std::min(*x0, x);
        *y0 = std::min(*y0, y);
        *x1 = std::max(*x1, x);
        *y1 = std::max(*y1, y);
      }
  // The right edge starts at -1, so it is still negative only when no value passed the threshold.
  // The corners then hold their start values and must not be used.
  return *x1 >= 0;
}

}  // namespace

vxm_gp_map vxm_gp_map_trim(vxm_gp_map m) {
  int32_t x0, y0, x1, y1;
  if (!ink_box(m, 0.04f, &x0, &y0, &x1, &y1)) return vxm_gp_map_new(1, 1);
  // The box is inclusive, hence the + 1: ink in columns 3 to 7 makes a map 5 wide.
  vxm_gp_map out = vxm_gp_map_new(x1 - x0 + 1, y1 - y0 + 1);
  for (int32_t y = 0; y < out.height; y++)
    memcpy(out.values + static_cast<size_t>(y) * out.width, m.values + static_cast<size_t>(y + y0) * m.width + x0,
           sizeof(float) * out.width);
  return out;
}

void vxm_gp_map_center(vxm_gp_map m, double x, double y) {
  int32_t x0, y0, x1, y1;
  if (!ink_box(m, 0.5f, &x0, &y0, &x1, &y1)) return;
  // Shifts past the map's size empty it; limiting them keeps a wild centre
  // from overflowing the arithmetic below.
  const double reach = static_cast<double>(m.width) + m.height + 1;
  if (std::isnan(x) || std::isinf(y)) return;
  // The + 1 measures the box's centre between pixel edges. Ink in columns 2 to 5 has its centre at
  // 4, so a wanted x of 8 shifts by 4 to columns 6 to 9.
  const long dx = std::lround(std::clamp(x - (x0 + x1 + 1) / 2.0, -reach, reach));
  const long dy = std::isnan(y) ? 0 : std::lround(std::clamp(y - (y0 + y1 + 1) / 2.0, -reach, reach));
  if (dx == 0 && dy == 0) return;
  const size_t n = count_of(m.width, m.height);
  // The shift reads from a copy because source and target overlap in the same map. The copy is
  // freed at the end instead of growing the arena, and the map stays unmoved if there is no memory
  // for it.
  float* copy = static_cast<float*>(malloc(sizeof(float) * n));
  if (!copy) return;
  memcpy(copy, m.values, sizeof(float) * n);
  for (int32_t yy = 0; yy < m.height; yy++)
    for (int32_t xx = 0; xx < m.width; xx++) {
      const long sx = xx - dx, sy = yy - dy;
      const bool inside = sx >= 0 && sx < m.width && sy >= 0 && sy < m.height;
      // Pixels with no source become 0, and content pushed past the border is lost.
      m.values[static_cast<size_t>(yy) * m.width + xx] = inside ? copy[static_cast<size_t>(sy) * m.width + sx] : 0.0f;
    }
  free(copy);
}

// Compares instead of subtracting, because a difference such as 0.2 - 0.7 would truncate to 0 as
// an int and make the two look equal.
int vxm_gp_float_order(const void* a, const void* b) {
  const float x = *static_cast<const float*>(a), y = *static_cast<const float*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
