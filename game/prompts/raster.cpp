// Mask rasterizers: scan-line fill of an edge list, polygons, strokes,
// integer ellipses and rounded rectangles, all in whole cells.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "game/prompts/kit_private.h"

namespace {

// Double to i32 as the x86 conversion does: out of range (or NaN) gives the
// most negative value, so a runaway span is clipped away instead of wrapping.
int32_t to_i32(double v) {
  // Written as a negated range test because NaN fails both comparisons and so takes this return
  // too.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Corner sums are made in 64 bits and pinned here, since wrapping would move a far-off box back
// into the mask.
int32_t sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Differs from std::round at exact halves: 2.5 gives 2 here and 3 there, and -2.5 gives -2.
double round_half_toward_zero(double v) { return v >= 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5); }

// Both ends are inclusive and an inverted span writes nothing, so callers can pass unclipped or
// empty spans.
void fill_span(const vxm_gp_mask* m, int64_t row, int64_t x0, int64_t x1, uint8_t fill) {
  if (row < 0 || row >= m->mask_height) return;
  x0 = std::max<int64_t>(x0, 0);
  x1 = std::min<int64_t>(x1, m->mask_width - 1);
  uint8_t* p = m->cells + static_cast<size_t>(row) * m->mask_width;
  for (int64_t x = x0; x <= x1; x++) p[x] = fill;
}

// Inclusive cell rectangle, clipped.
void fill_cells(const vxm_gp_mask* m, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t fill) {
  for (int64_t y = std::max<int64_t>(y0, 0); y <= y1 && y < m->mask_height; y++) fill_span(m, y, x0, x1, fill);
}

// The x where the edge meets a row, measured from its reference end. An edge from (2, 1) to (8, 5)
// has step 1.5 and meets row 3 at 5.
float crossing(const vxm_gp_edge& e, int32_t row) {
  return static_cast<float>(int64_t{row} - e.y_ref) * e.step + static_cast<float>(e.x_ref);
}

vxm_gp_edge make_edge(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  vxm_gp_edge e{};
  e.x_ref = x0;
  e.y_ref = y0;
  e.x_min = std::min(x0, x1);
  e.x_max = std::max(x0, x1);
  e.y_min = std::min(y0, y1);
  e.y_max = std::max(y0, y1);
  // Horizontal edges get step 0 and are filled from x_min and x_max instead. The differences are
  // taken in 64 bits because an end may be INT32_MIN.
  e.step = y1 == y0 ? 0.0f : static_cast<float>(int64_t{x1} - x0) / static_cast<float>(int64_t{y1} - y0);
  return e;
}

// A sharp tip crossing row j would otherwise stick out far beyond the
// neighbouring row: pull it back to one cell past the two edges there.
float tip_corrected(const vxm_gp_edge* const* active, int32_t index, int32_t j, bool start_row, float x) {
  const vxm_gp_edge& e = *active[index];
  if (e.step == 0) return x;
  for (int32_t i = 0; i < index; i++) {
    const vxm_gp_edge& o = *active[i];
    if (o.step == 0 || (o.y_min != j && o.y_max != j)) continue;
    if (std::round(crossing(o, j)) != std::round(x)) continue;
    const int32_t b = start_row ? j + 1 : j - 1;
    // The partner does not reach the neighbouring row, as at a vertex the outline passes straight
    // through, so there is no tip to correct.
    if (b < o.y_min || b > o.y_max) return x;
    const float h = crossing(e, b), a = crossing(o, b);
    if (x > h + 1 && x > a + 1) return static_cast<float>(std::round(std::max(h, a)) + 1);
    if (x < h - 1 && x < a - 1) return static_cast<float>(std::round(std::min(h, a)) - 1);
    return x;
  }
  return x;
}

// Cells of the points, edges between successive points with horizontal runs
// merged, closed back to the first point.
int32_t polygon_edges(const vxm_gp_point* pts, int32_t n, double c, vxm_gp_edge* edges) {
  int32_t* xs = static_cast<int32_t*>(vxm_gp_arena_alloc(sizeof(int32_t) * 2 * static_cast<size_t>(n)));
  int32_t* ys = xs + n;
  for (int32_t i = 0; i < n; i++) {
    xs[i] = to_i32(std::trunc(pts[i].x * c));
    ys[i] = to_i32(std::trunc(pts[i].y * c));
  }
  int32_t count = 0;
  for (int32_t i = 0; i + 1 < n; i++) {
    // Three points in one row running the same way widen the previous edge instead of adding
    // another: x 2, 5, 9 become one edge from 2 to 9. A run that turns back starts a new edge.
    if (i > 0 && count > 0 && ys[i - 1] == ys[i] && ys[i] == ys[i + 1]) {
      if (xs[i - 1] < xs[i] && xs[i] < xs[i + 1]) {
        edges[count - 1].x_max = xs[i + 1];
        continue;
      }
      if (xs[i - 1] > xs[i] && xs[i] > xs[i + 1]) {
        edges[count - 1].x_min = xs[i + 1];
        continue;
      }
    }
    edges[count++] = make_edge(xs[i], ys[i], xs[i + 1], ys[i + 1]);
  }
  if (n > 1 && (xs[n - 1] != xs[0] || ys[n - 1] != ys[0]))
    edges[count++] = make_edge(xs[n - 1], ys[n - 1], xs[0], ys[0]);
  return count;
}

}  // namespace

// Horizontal edges are filled at once; the others are crossed with each row, and the sorted
// crossings are taken in pairs as the ends of filled spans. That needs an even number of crossings
// per row, which closed outlines give through the counting rule below.
void vxm_gp_mask_fill_edges(const vxm_gp_mask* m, int32_t n, const vxm_gp_edge* edges, uint8_t fill) {
  if (n <= 0) return;
  const vxm_gp_edge** active =
      static_cast<const vxm_gp_edge**>(vxm_gp_arena_alloc(sizeof(vxm_gp_edge*) * static_cast<size_t>(n)));
  int32_t na = 0, lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t i = 0; i < n; i++) {
    const vxm_gp_edge& e = edges[i];
    lo = std::min(lo, e.y_min);
    hi = std::max(hi, e.y_max);
    if (e.y_min == e.y_max)
      fill_span(m, e.y_min, e.x_min, e.x_max, fill);
    else
      active[na++] = &e;
  }
  const int32_t first = std::max(0, std::min(lo, m->mask_height - 1));
  // May be one row below the mask. The mask's bottom row then still counts as an inner row when
  // the shape goes on beneath it.
  const int32_t last = std::min(m->mask_height, std::max(hi, 0));
  // Each edge gives at most two crossings per row.
  float* xs = static_cast<float*>(vxm_gp_arena_alloc(sizeof(float) * 2 * static_cast<size_t>(na)));
  for (int32_t j = first; j <= last; j++) {
    int32_t nx = 0;
    for (int32_t i = 0; i < na; i++) {
      const vxm_gp_edge& e = *active[i];
      if (j < e.y_min || j > e.y_max) continue;
      float x = crossing(e, j);
      if (j == e.y_min)
        x = tip_corrected(active, i, j, true, x);
      else if (j == e.y_max && j == last)
        x = tip_corrected(active, i, j, false, x);
      xs[nx++] = x;
      // An edge ending in an inner row counts twice, and one starting there once, which keeps the
      // count even. Where the outline passes through a vertex at x 3 with its other side at 9, the
      // crossings 3, 3, 3, 9 fill 3 to 3 and 3 to 9.
      if (j == e.y_max && j != last) xs[nx++] = x;
    }
    if (j >= m->mask_height) continue;
    qsort(xs, static_cast<size_t>(nx), sizeof(float), vxm_gp_float_order);
    // Halves round inward at both ends for positive x: crossings 2.5 and 4.5 fill cells 3 to 4.
    for (int32_t p = 0; p + 1 < nx; p += 2)
      fill_span(m, j, to_i32(std::round(xs[p])), to_i32(round_half_toward_zero(xs[p + 1])), fill);
  }
}

void vxm_gp_mask_fill_polygon(const vxm_gp_mask* m, const vxm_gp_path* path, uint8_t fill) {
  const int32_t n = std::clamp(path->count, 0, 192);
  if (n == 0) return;
  vxm_gp_edge* edges = static_cast<vxm_gp_edge*>(vxm_gp_arena_alloc(sizeof(vxm_gp_edge) * static_cast<size_t>(n)));
  const int32_t count = polygon_edges(path->points, n, m->cells_per_unit, edges);
  vxm_gp_mask_fill_edges(m, count, edges, fill);
}

// Points beyond the 192nd are dropped silently. The count is read first, so a path must be zeroed
// before its first point.
void vxm_gp_path_add(vxm_gp_path* path, double x, double y) {
  if (path->count < 0 || path->count >= 192) return;
  path->points[path->count++] = {x, y};
}

// Fills one four-cornered polygon per segment, then a disc at each inner point to close the notch
// that two angled segments leave. The end points get discs when round_ends is exactly 1. Cells are
// set to 255.
void vxm_gp_mask_stroke(const vxm_gp_mask* m, const vxm_gp_path* path, int32_t round_ends, double width) {
  const int32_t n = std::clamp(path->count, 0, 192);
  const double c = m->cells_per_unit;
  const double a = std::max(1.0, std::rint(width * c));
  const double b = (a - 1) / 2;
  // Splits the width around the centre cell. A width of 4 cells gives 1 on one side and 2 on the
  // other, which with the centre makes 4; a width of 5 gives 2 and 2.
  const double h1 = std::trunc(std::ceil(b - 0.5)), h2 = std::trunc(std::floor(b + 0.5));
  for (int32_t i = 0; n >= 2 && i + 1 < n; i++) {
    const double px = std::trunc(path->points[i].x * c), py = std::trunc(path->points[i].y * c);
    const double qx = std::trunc(path->points[i + 1].x * c), qy = std::trunc(path->points[i + 1].y * c);
    // Both points fall in one cell, so the length would be 0 in the divisions below.
    if (px == qx && py == qy) {
      fill_span(m, to_i32(py), to_i32(px), to_i32(px), 255);
      continue;
    }
    const double dx = qx - px, dy = qy - py, len = std::hypot(dx, dy);
    const double a1 = round_half_toward_zero(h1 * dy / len), b2 = round_half_toward_zero(h2 * dx / len);
    const double a2 = round_half_toward_zero(h2 * dy / len), b1 = round_half_toward_zero(h1 * dx / len);
    const vxm_gp_point quad[4] = {{px - a1, py + b2}, {qx - a1, qy + b2}, {qx + a2, qy - b1}, {px + a2, py - b1}};
    vxm_gp_edge edges[4];
    // The corners are already in cells, hence the scale of 1.
    const int32_t count = polygon_edges(quad, 4, 1.0, edges);
    vxm_gp_mask_fill_edges(m, count, edges, 255);
  }
  const double w = width / 2;
  for (int32_t i = 0; i < n; i++) {
    if ((i == 0 || i == n - 1) && round_ends != 1) continue;
    const double x = path->points[i].x, y = path->points[i].y;
    // The box's far corner is inclusive, hence the minus 1: at 4 cells per unit, x 10 and width
    // 1.5 give cells 37 to 42, which is 6 cells.
    vxm_gp_mask_fill_ellipse(m, to_i32(std::trunc((x - w) * c)), to_i32(std::trunc((y - w) * c)),
                             sat(int64_t{to_i32(std::trunc((x + w) * c))} - 1),
                             sat(int64_t{to_i32(std::trunc((y + w) * c))} - 1), 255, VXM_GP_NO_CLIP);
  }
}

// The box and the clip rectangle both include their far corners. A box of a single cell draws
// nothing, and one at most two columns wide is filled as a plain bar.
void vxm_gp_mask_fill_ellipse(const vxm_gp_mask* m, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t fill,
                              int32_t cx0, int32_t cy0, int32_t cx1, int32_t cy1) {
  const int64_t l = static_cast<int64_t>(x1) - x0, mm = static_cast<int64_t>(y1) - y0;
  if (l < 0 || mm < 0 || (l == 0 && mm == 0)) return;
  // A box wholly outside the mask writes nothing: skip its walk.
  if (x1 < 0 || y1 < 0 || x0 >= m->mask_width || y0 >= m->mask_height) return;
  auto row = [&](int64_t y, int64_t a, int64_t b) {
    if (y < cy0 || y > cy1) return;
    fill_span(m, y, std::max<int64_t>(a, cx0), std::min<int64_t>(b, cx1), fill);
  };
  if (l <= 1) {
    for (int64_t y = std::max(y0, 0); y <= std::min(y1, m->mask_height - 1); y++) row(y, x0, x1);
    return;
  }
  // 128 bits so that a box from a wild argument cannot overflow; every box
  // the pictures use fits 64 bits with the same result.
  using wide = __int128;
  auto err = [&](int64_t x, int64_t y) {
    wide e = wide{mm} * mm * x * x + wide{l} * l * y * y - wide{l} * l * mm * mm;
    return e < 0 ? -e : e;
  };
  // Walks a quarter of the outline from the widest row outward, with x and y as doubled distances
  // from the centre, so even and odd sizes both stay in whole numbers. Each step goes to the
  // neighbour with the smallest error against the ellipse.
  int64_t x = l, y = mm % 2, seen = -1;
  while (y <= mm) {
    // x only shrinks, so the first x met for a given y is that row's widest. For a box from 0 to 4
    // both ways, rows 1 to 3 cover columns 0 to 4, and rows 0 and 4 cover 1 to 3.
    if (y != seen) {
      seen = y;
      const int64_t a = x0 + (l - x) / 2, b = x0 + (l + x) / 2;
      row(y0 + (mm - y) / 2, a, b);
      if (y != 0) row(y0 + (mm + y) / 2, a, b);
    }
    if (x == l % 2 && y == mm) break;
    if (x >= 2) {
      const int64_t left = err(x - 2, y), diag = err(x - 2, y + 2), down = err(x, y + 2);
      if (left < diag && left < down)
        x -= 2;
      else if (diag < down)
        x -= 2, y += 2;
      else
        y += 2;
    } else {
      y += 2;
    }
  }
}

// Builds the shape from clipped ellipse parts and plain rectangles. The far sides lose one cell
// because the cell ranges are inclusive.
void vxm_gp_mask_fill_round_rect(const vxm_gp_mask* m, uint8_t fill, double x0, double y0, double x1, double y1,
                                 double radius) {
  const double c = m->cells_per_unit;
  const double a = x0 * c, b = x1 * c - 1, s = y0 * c, t = y1 * c - 1;
  const double g = std::rint(a), f = std::rint(b), i = std::rint(s), k = std::rint(t);
  const double d = std::min({2 * radius * c, b - a, t - s});
  // When the diameter leaves at most one cell of straight side, it is stretched to the whole side,
  // so that no one-cell flat remains between the corners.
  const bool full_width = d >= f - g - 1;
  const double len = full_width ? f - g : d;
  const bool full_height = len >= (k - i) - 1;
  if (full_width && full_height) {
    vxm_gp_mask_fill_ellipse(m, to_i32(a), to_i32(s), to_i32(b), to_i32(t), fill, VXM_GP_NO_CLIP);
    return;
  }
  const double diameter = full_height ? k - i : len;
  if (diameter == 0) {
    fill_cells(m, to_i32(a), to_i32(s), to_i32(b), to_i32(t), fill);
    return;
  }
  const int64_t u = to_i32(diameter), r = u / 2;
  const int64_t G = to_i32(g), F = to_i32(f), I = to_i32(i), K = to_i32(k);
  auto ellipse = [&](int64_t bx0, int64_t by0, int64_t bx1, int64_t by1, int64_t cx0, int64_t cy0, int64_t cx1,
                     int64_t cy1) {
    vxm_gp_mask_fill_ellipse(m, sat(bx0), sat(by0), sat(bx1), sat(by1), fill, sat(cx0), sat(cy0), sat(cx1), sat(cy1));
  };
  if (full_width) {
    ellipse(G, I, G + u, I + u, INT32_MIN, I, INT32_MAX, I + r);
    ellipse(G, K - u, G + u, K, INT32_MIN, K - r, INT32_MAX, K);
    fill_cells(m, G, I + r + 1, F, K - r - 1, fill);
  } else if (full_height) {
    // Half ellipses at the left and right, a rectangle between. A box of 2 x 1 units with radius
    // 0.5 at 4 cells per unit has diameter 3 and r 1: the halves cover columns 0 to 1 and 6 to 7,
    // the rectangle 2 to 5.
    ellipse(G, I, G + u, I + u, G, INT32_MIN, G + r, INT32_MAX);
    ellipse(F - u, I, F, I + u, F - r, INT32_MIN, F, INT32_MAX);
    fill_cells(m, G + r + 1, I, F - r - 1, K, fill);
  } else {
    ellipse(G, I, G + u, I + u, G, I, G + r, I + r);
    ellipse(F - u, I, F, I + u, F - r, I, F, I + r);
    ellipse(G, K - u, G + u, K, G, K - r, G + r, K);
    ellipse(F - u, K - u, F, K, F - r, K - r, F, K);
    fill_cells(m, G + r + 1, I, F - r - 1, K, fill);
    fill_cells(m, G, I + r + 1, G + r, K - r - 1, fill);
    fill_cells(m, F - r, I + r + 1, F, K - r - 1, fill);
  }
}
