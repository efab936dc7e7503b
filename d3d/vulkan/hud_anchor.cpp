// The anchor of one 2D element from the groups learned at the end of the
// last frames and this frame's rectangles, and the scale that keeps a scaled
// element in its place relative to its group's edge.
#include <algorithm>
#include <cmath>

#include "d3d/vulkan/hud.h"

namespace gpu::vkb {
namespace {

// The edges count as inside, and the growth applies on both sides: with grow_x 2, a box from 10 to
// 50 takes x from 8 to 52.
bool Contains(float x0, float x1, float y0, float y1, float grow_x, float grow_y, float x, float y) {
  return x >= x0 - grow_x && x <= x1 + grow_x && y >= y0 - grow_y && y <= y1 + grow_y;
}

// The comparison is exact, so a group whose edges differ from the tracker's by even a fraction of
// a pixel is an ordinary group.
bool IsTracker(const HudTracker& t, const HudGroup& g) {
  return t.HasRect() && g.x0 == t.x0 && g.x1 == t.x1 && g.y0 == t.y0 && g.y1 == t.y1;
}

// The smallest matching group wins, so an element inside nested groups gets the innermost; on
// equal areas the first stays. The result points into the list and is valid only while that vector
// is unchanged. It is null when nothing matches.
const HudGroup* Search(const std::vector<HudGroup>& list, bool gauge, float w, float h, float cx, float cy) {
  const HudGroup* best = nullptr;
  float best_area = 0;
  for (const HudGroup& g : list) {
    if ((g.gauge != 0) != gauge) continue;
    if (g.ay != 0 && HudLarge(g.x0, g.x1, g.y0, g.y1, w, h)) continue;
    if (!Contains(g.x0, g.x1, g.y0, g.y1, 2, 2, cx, cy)) continue;
    const float area = (g.x1 - g.x0) * (g.y1 - g.y0);
    if (!best || area < best_area) {
      best = &g;
      best_area = area;
    }
  }
  return best;
}

}  // namespace

HudAnchor HudAnchorOf(const HudState& s, const HudDraw& d, float x0, float x1, float y0, float y1) {
  const float w = d.w, h = d.h;
  // The screen centre stands for "no anchor". HudLayout tests xa against w / 2, so the early
  // returns below leave an element without a side.
  HudAnchor an{w / 2, h / 2};
  if (d.full_fill || HudLarge(x0, x1, y0, y1, w, h) || x1 - x0 >= w - 1) return an;
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;

  // A group in an upper corner outranks the centre rectangles and the panel tested next. At 640 x
  // 480 a left group must start before x = 64, be narrower than 512 and end above y = 240.
  bool top_group = false;
  for (const HudGroup& g : s.groups)
    if (!g.gauge && g.ay == 0 && ((g.ax == 0 && g.x0 < 0.1f * w) || (g.ax == w && g.x1 > 0.9f * w)) &&
        g.x1 - g.x0 < 0.8f * w && g.y1 < h / 2 && Contains(g.x0, g.x1, g.y0, g.y1, 0, 0, cx, cy)) {
      top_group = true;
      break;
    }
  if (!top_group) {
    for (const HudRect& c : s.centres)
      if (Contains(c.x0, c.x1, c.y0, c.y1, 0, 0, cx, cy)) return an;
    if (s.panel && Contains(s.panel_x0, s.panel_x1, s.panel_y0, s.panel_y1, 8, 8, cx, cy)) return an;
  }

  // A gauge is narrow and tall: at 640 x 480, less than 64 wide and more than 72 high. Otherwise
  // the element must match a known gauge within 3 on all four edges.
  bool gauge = x1 - x0 < 0.1f * w && y1 - y0 > 0.15f * h;
  for (size_t i = 0; i < s.gauges.size() && !gauge; i++) {
    const HudRect& g = s.gauges[i];
    gauge = std::fabs(g.x0 - x0) <= 3 && std::fabs(g.x1 - x1) <= 3 && std::fabs(g.y0 - y0) <= 3 &&
            std::fabs(g.y1 - y1) <= 3;
  }
  if (!gauge) {
    bool in_plain = false, in_gauge = false;
    for (const HudGroup& g : s.groups) {
      if (!g.gauge && Contains(g.x0, g.x1, g.y0, g.y1, 2, 2, cx, cy)) in_plain = true;
      if (g.gauge && x0 >= g.x0 - 4 && x1 <= g.x1 + 4 && y0 >= g.y0 - 14 && y1 <= g.y1 + 14) in_gauge = true;
    }
    // Parts lying within a gauge group inherit its kind, unless their centre also falls in a plain
    // group. The vertical slack of 14 admits pieces just above or below the gauge.
    gauge = !in_plain && in_gauge;
  }

  const HudGroup* g = Search(s.groups, gauge, w, h, cx, cy);
  // The history is consulted only when the current groups have no match, so a current group takes
  // precedence even over a smaller old one.
  if (!g) g = Search(s.history, gauge, w, h, cx, cy);
  if (g) {
    an.xa = g->ax;
    an.ya = g->ay;
    an.bottom = g->ay == h && !g->gauge;
    an.matched = true;
    if (g->ax == 0)
      an.ref_x = IsTracker(s.tracker, *g) ? std::max(s.tracker.stable_left, 0.f) : g->x0;
    else if (g->ax == w)
      an.ref_x = g->x1;
    an.ref_y = g->y1;
    return an;
  }

  float ax, ay;
  AnchorBox(x0, x1, y0, y1, w, h, &ax, &ay);

  // A lower element without a group is joined with the rectangles recorded earlier this frame.
  // Neighbours are tested against the element's own box, not the growing union, so the result
  // depends on what was drawn before it but not on the order within the list.
  if (y0 > h / 2 && !gauge) {
    float jx0 = x0, jx1 = x1, jy0 = y0, jy1 = y1;
    for (const HudRect& r : s.rects) {
      if (r.index < s.hud_start) continue;
      if (!(r.x1 >= x0 - 10 && r.x0 <= x1 + 10 && r.y1 >= y0 - 14 && r.y0 <= y1 + 14)) continue;
      jx0 = std::min(jx0, r.x0);
      jx1 = std::max(jx1, r.x1);
      jy0 = std::min(jy0, r.y0);
      jy1 = std::max(jy1, r.y1);
      // A negative reference means none was recorded. A neighbour anchored at the bottom passes on
      // its reference here, so a row drawn piece by piece can share one edge beyond the direct
      // neighbours.
      if (r.ref_x >= 0) {
        jx0 = std::min(jx0, r.ref_x);
        jx1 = std::max(jx1, r.ref_x);
      }
      if (r.ref_y >= 0) jy1 = std::max(jy1, r.ref_y);
    }
    float jax, jay;
    AnchorBox(jx0, jx1, jy0, jy1, w, h, &jax, &jay);
    // The union must sit clearly to one side: with w = 640 its centre is at most 224 for the left
    // edge or at least 416 for the right.
    const float jcx = (jx0 + jx1) / 2;
    if ((jax == 0 || jax == w) && jay == h && !HudLarge(jx0, jx1, jy0, jy1, w, h) &&
        (jax == 0 ? jcx <= 0.35f * w : jcx >= 0.65f * w)) {
      an.xa = jax;
      an.ya = jay;
      an.bottom = true;
      an.ref_x = jax == 0 ? jx0 : jx1;
      an.ref_y = jy1;
      return an;
    }
  }

  // Without a group, an element reaching 30 percent of the height (144 of 480) loses its side
  // anchor. Only the horizontal anchor is dropped.
  if (y1 >= 0.3f * h) ax = w / 2;
  an.xa = ax;
  an.ya = ay;
  if (ax != w / 2) {
    const bool left = ax == 0;
    float m = left ? x0 : x1;
    // The reference can only move outwards, towards the anchored edge, whichever order the
    // neighbours come in.
    auto take = [&](float e) { m = left ? std::min(m, e) : std::max(m, e); };
    for (const HudRect& r : s.rects) {
      if (r.index < s.hud_start) continue;
      if (!(r.x1 >= x0 - 4 && r.x0 <= x1 + 4 && r.y1 >= y0 - 4 && r.y0 <= y1 + 4)) continue;
      take(left ? r.x0 : r.x1);
      if (r.ref_x >= 0) take(r.ref_x);
    }
    for (const HudGroup& gr : s.groups) {
      if (gr.gauge || gr.ax != ax || HudLarge(gr.x0, gr.x1, gr.y0, gr.y1, w, h)) continue;
      if (!(gr.x1 >= x0 - 10 && gr.x0 <= x1 + 10 && gr.y1 >= y0 - 14 && gr.y0 <= y1 + 14)) continue;
      if (left)
        take(IsTracker(s.tracker, gr) ? std::max(s.tracker.stable_left, 0.f) : gr.x0);
      else
        take(gr.x1);
    }
    an.ref_x = m;
  }
  const HudTracker& t = s.tracker;
  if (ax == 0 && ay == 0 && !gauge && t.active && t.HasRect() && y0 >= t.y0 && x0 <= t.x0 + 10 && y0 <= t.y1 + 14)
    an.ref_x = std::max(t.stable_left, 0.f);
  an.ref_y = y1;
  return an;
}

void HudRecord(HudState& s, const HudDraw& d, const HudAnchor& a, float x0, float x1, float y0, float y1) {
  if (x1 - x0 >= 0.89f * d.w || y1 - y0 >= 0.9f * d.h || s.rects.size() >= HUD_RECTS_MAX) return;
  // References are stored for bottom elements alone; -1 tells HudAnchorOf to ignore them.
  s.rects.push_back({x0, x1, y0, y1, d.index, a.bottom ? a.ref_x : -1, a.bottom ? a.ref_y : -1});
}

// Decides whether a draw belongs to the HUD part of the frame. Without a group it must come after
// last frame's HUD start and after 30 3D draws. With a group, a draw ahead of the 3D scene still
// passes if the last frame reached 30 and held the same rectangle within 2.
bool HudPhase(const HudState& s, const HudDraw& d, const HudAnchor& a, float x0, float x1, float y0, float y1) {
  if (!a.matched) return s.prev_hud_start != 0 && d.index >= s.prev_hud_start && d.draws_3d >= 30;
  if (d.draws_3d >= 30) return true;
  if (d.prev_draws_3d < 30) return false;
  for (const HudRect& r : s.prev_rects)
    if (std::fabs(r.x0 - x0) <= 2 && std::fabs(r.x1 - x1) <= 2 && std::fabs(r.y0 - y0) <= 2 &&
        std::fabs(r.y1 - y1) <= 2)
      return true;
  return false;
}

bool HudBottom(const HudState& s, const HudDraw& d, const HudAnchor& a, float x0, float x1, float y0, float y1) {
  if (!a.bottom || !d.in_play || !d.recent_3d) return false;
  return HudPhase(s, d, a, x0, x1, y0, y1) || a.matched || (d.draws_3d >= 30 && s.prev_hud_start == 0);
}

// Finds the fixed point for scale e that sends m where scale f about a would send it. With a = 0,
// m = 20, f = 0.8 and e = 0.6 it is (16 - 12) / 0.4 = 10, and 10 + (20 - 10) * 0.6 = 16 = 20 *
// 0.8. Near e = 1 the division would blow up, so a is returned.
float AnchoredCentre(float a, float w, float m, float f, float e) {
  if ((a != 0 && a != w) || e >= 0.999f || m < 0) return a;
  return ((m - a) * f + a - m * e) / (1 - e);
}

void AnchoredScale(const HudDraw& d, const HudAnchor& an, float a, float f, float c, float dv, float ext[4]) {
  const float g = dv * d.hud_scale;
  const float e = d.keep43 ? d.sb * dv * d.hud_scale : f * d.hud_scale;
  ext[0] = e;
  ext[1] = AnchoredCentre(a, d.w, an.ref_x, f, e);
  ext[2] = g;
  // The same equation for the vertical: ref_y lands where dv alone about c would put it. With c =
  // 480, ref_y = 440, dv = 0.75 and hud_scale 0.8, the target is 450, g is 0.6 and the fixed point
  // is 465.
  ext[3] = g < 0.999f && an.ref_y >= 0 ? ((an.ref_y - c) * dv + c - an.ref_y * g) / (1 - g) : c;
}

}  // namespace gpu::vkb
