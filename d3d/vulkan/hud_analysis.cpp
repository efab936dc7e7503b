// The end-of-frame grouping of the HUD rectangles: groups joined by nearness,
// their anchors, gauges, a centred panel with hysteresis, a history of groups
// and the top-left group's left edge.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "d3d/vulkan/hud.h"
#include "runtime/log.h"

namespace gpu::vkb {
namespace {

// Own anchors of a box by its place on the screen.
void AnchorsOf(float x0, float x1, float y0, float y1, float w, float h, float* ax, float* ay) {
  const float cx = (x0 + x1) / 2;
  // A box that runs past the screen edge counts as having no margin there.
  const float lm = std::max(x0, 0.f), rm = std::max(w - x1, 0.f);
  *ax = std::fabs(cx - w / 2) < 0.12f * w ? w / 2 : cx < w / 2 ? 0 : w;
  const bool top = y1 <= 0.75f * h && y0 < 0.25f * h;
  // A wide top box can have its centre near the middle and still hang from one side. At w 640, a
  // box from 20 to 520 has its centre at 270, but margins of 20 and 120, so it is anchored left.
  if (top && *ax == w / 2) {
    if (lm < 0.15f * w && rm > 2 * lm)
      *ax = 0;
    else if (rm < 0.15f * w && lm > 2 * rm)
      *ax = w;
  }
  *ay = top ? 0 : (y1 > 0.75f * h && y0 >= 0.25f * h) ? h : h / 2;
}

// Finds the group's representative and halves the path on the way, so parent is changed even by a
// lookup.
uint32_t Root(std::vector<uint32_t>& parent, uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Exact comparison works because anchors are assigned as precisely 0, w / 2 or w.
char HLetter(float a, float w) { return a == 0 ? 'L' : a == w ? 'R' : 'M'; }
char VLetter(float a, float h) { return a == 0 ? 'T' : a == h ? 'B' : 'C'; }

}  // namespace

void AnchorBox(float x0, float x1, float y0, float y1, float w, float h, float* ax, float* ay) {
  AnchorsOf(x0, x1, y0, y1, w, h, ax, ay);
}

// Call it once per frame: the panel counter counts calls, and the rectangles are consumed at the
// end.
void HudAnalyse(HudState& s, float w, float h, uint32_t frame_no, bool trace, bool group_log) {
  // Copied before the filter below, so that the next frame sees the complete list.
  s.prev_rects = s.rects;
  std::vector<HudRect>& r = s.rects;
  s.prev_hud_start = s.hud_start;
  // A nonzero start drops what was drawn before that index. The mark is then cleared and must be
  // set anew each frame.
  if (s.hud_start != 0) {
    const uint32_t start = s.hud_start;
    r.erase(std::remove_if(r.begin(), r.end(), [start](const HudRect& e) { return e.index < start; }), r.end());
  }
  s.hud_start = 0;

  float area = 0;
  for (const HudRect& e : r) {
    // Rectangles are clipped to the screen, but overlaps count repeatedly, so the cover can exceed
    // 1.
    const float cw = std::min(e.x1, w) - std::max(e.x0, 0.f), ch = std::min(e.y1, h) - std::max(e.y0, 0.f);
    if (cw > 0 && ch > 0) area += cw * ch;
  }
  s.cover = r.empty() || w <= 0 || h <= 0 ? 0 : area / (w * h);

  // Gauges: tall narrow parts, and what they hold within their margin.
  const size_t n = r.size();
  std::vector<uint8_t> tall(n), gauge(n);
  // At 640x480, a tall part is over 72 high and under 64 wide.
  for (size_t i = 0; i < n; i++) tall[i] = gauge[i] = r[i].y1 - r[i].y0 > 0.15f * h && r[i].x1 - r[i].x0 < 0.1f * w;
  for (size_t l = 0; l < n; l++) {
    if (gauge[l]) continue;
    for (size_t m = 0; m < n && !gauge[l]; m++) {
      // Only the original tall parts recruit others, because tall isn't updated; testing gauge
      // here would let the mark spread from part to part.
      if (m == l || !tall[m] || !(r[m].x1 > r[m].x0)) continue;
      const HudRect &a = r[l], &b = r[m];
      if (!(b.x0 - 4 <= a.x0 && a.x1 <= b.x1 + 4 && b.y0 - 14 <= a.y0 && a.y1 <= b.y1 + 14)) continue;
      const uint32_t gap = a.index > b.index ? a.index - b.index : b.index - a.index;
      // Lying inside isn't enough: the part must be drawn within 6 draws of the tall one, or be at
      // least 0.4 of its width with a bottom edge within 16.
      if (gap <= 6 || (a.x1 - a.x0 >= 0.4f * (b.x1 - b.x0) && std::fabs(a.y1 - b.y1) <= 16)) gauge[l] = 1;
    }
  }

  s.gauges.clear();
  s.centres.clear();
  for (size_t i = 0; i < n; i++) {
    const HudRect& e = r[i];
    if (s.centres.size() < 16 && HudLarge(e.x0, e.x1, e.y0, e.y1, w, h) &&
        std::fabs((e.x0 + e.x1) / 2 - w / 2) < 0.12f * w)
      s.centres.push_back(e);
    if (gauge[i]) s.gauges.push_back(e);
  }

  // Pairing: every pair once, joined when near enough.
  std::vector<uint32_t> parent(n);
  std::vector<uint8_t> big(n), high(n);
  for (size_t i = 0; i < n; i++) {
    parent[i] = static_cast<uint32_t>(i);
    big[i] = HudLarge(r[i].x0, r[i].x1, r[i].y0, r[i].y1, w, h);
    high[i] = r[i].y0 < 0.4f * h;
  }
  for (size_t a = 0; a < n; a++) {
    const HudRect& p = r[a];
    // Boxes in one row, with tops and bottoms within 2, may lie 0.6 of their height apart: at a
    // height of 24, gaps up to 14.4 join. Others get 10.
    const float tall_reach = std::max(0.6f * (p.y1 - p.y0), 10.f);
    for (size_t b = a + 1; b < n; b++) {
      const HudRect& q = r[b];
      // Keeps upper and lower elements from chaining into one group down the screen; a gauge may
      // cross the line.
      if (!(gauge[a] && gauge[b]) && high[a] != high[b]) continue;
      // Since unlike parts never join, the first rectangle's gauge flag holds for its whole group.
      if (gauge[a] != gauge[b] || big[a] != big[b]) continue;
      const float reach = std::fabs(p.y0 - q.y0) <= 2 && std::fabs(p.y1 - q.y1) <= 2 ? tall_reach : 10.f;
      if (!(p.x0 - reach <= q.x1 && q.x0 - reach <= p.x1 && p.y0 - 14 <= q.y1 && q.y0 - 14 <= p.y1)) continue;
      const uint32_t ra = Root(parent, static_cast<uint32_t>(a)), rb = Root(parent, static_cast<uint32_t>(b));
      if (ra != rb) parent[ra] = rb;
    }
  }

  std::vector<HudGroup> groups;
  std::vector<int32_t> group_of(n, -1);
  for (size_t i = 0; i < n; i++) {
    const uint32_t root = Root(parent, static_cast<uint32_t>(i));
    const HudRect& e = r[i];
    if (group_of[root] < 0) {
      group_of[root] = static_cast<int32_t>(groups.size());
      groups.push_back({e.x0, e.x1, e.y0, e.y1, 0, 0, 0, gauge[i]});
    } else {
      HudGroup& g = groups[group_of[root]];
      g.x0 = std::min(g.x0, e.x0);
      g.x1 = std::max(g.x1, e.x1);
      g.y0 = std::min(g.y0, e.y0);
      g.y1 = std::max(g.y1, e.y1);
    }
  }

  bool panel = false;
  float px0 = 1.0e30f, px1 = -1.0e30f, py0 = 1.0e30f, py1 = -1.0e30f;
  for (HudGroup& g : groups) {
    AnchorsOf(g.x0, g.x1, g.y0, g.y1, w, h, &g.ax, &g.ay);
    g.frame = frame_no;
    const float cx0 = std::max(g.x0, 0.f), cx1 = std::min(g.x1, w);
    const float cy0 = std::max(g.y0, 0.f), cy1 = std::min(g.y1, h);
    // At 640x480 this asks for more than 224 by 216 visible pixels, starting above 168 and ending
    // below 312, with the centre within 76.8 of the middle.
    if (cx1 - cx0 > 0.35f * w && cy1 - cy0 > 0.45f * h && g.y1 > 0.65f * h && g.y0 < 0.35f * h &&
        std::fabs((cx0 + cx1) / 2 - w / 2) < 0.12f * w) {
      panel = true;
      px0 = std::min(px0, g.x0);
      px1 = std::max(px1, g.x1);
      py0 = std::min(py0, g.y0);
      py1 = std::max(py1, g.y1);
    }
  }

  // Side groups under a top group belong to it; spread over touching ones.
  const size_t gn = groups.size();
  std::vector<uint8_t> nested(gn);
  auto side_candidate = [&](const HudGroup& g) {
    return !g.gauge && g.ax != w / 2 && g.ay == h / 2 && !HudLarge(g.x0, g.x1, g.y0, g.y1, w, h);
  };
  for (size_t l = 0; l < gn; l++) {
    const HudGroup& a = groups[l];
    if (!side_candidate(a)) continue;
    for (size_t m = 0; m < gn && !nested[l]; m++) {
      const HudGroup& b = groups[m];
      if (m == l || b.gauge || b.ax != a.ax || b.ay != 0) continue;
      // Only a group of larger area can take another in, so two groups can't claim each other.
      if ((b.x1 - b.x0) * (b.y1 - b.y0) <= (a.x1 - a.x0) * (a.y1 - a.y0)) continue;
      const bool edge = a.ax == 0 ? std::fabs(a.x0 - b.x0) < 0.08f * w : std::fabs(a.x1 - b.x1) < 0.08f * w;
      if (edge && a.y0 <= b.y1 + 14 && a.x1 <= b.x1 + 0.05f * w && a.x0 >= b.x0 - 0.03f * w && a.y0 >= b.y0)
        nested[l] = 1;
    }
  }
  for (int round = 0; round < 3; round++) {
    // Marks go into a copy, so one round spreads by one step whatever the order of the groups.
    std::vector<uint8_t> next = nested;
    for (size_t l = 0; l < gn; l++) {
      const HudGroup& a = groups[l];
      if (nested[l] || !side_candidate(a)) continue;
      const float cx = (a.x0 + a.x1) / 2;
      // At w 640, the centre must lie left of 224 or right of 416, which stops the spread towards
      // the middle.
      if (a.ax == 0 ? cx > 0.35f * w : cx < 0.65f * w) continue;
      for (size_t m = 0; m < gn; m++) {
        const HudGroup& b = groups[m];
        if (!nested[m] || b.ax != a.ax) continue;
        if (b.x1 + 10 >= a.x0 && a.x1 + 10 >= b.x0 && b.y1 + 14 >= a.y0 && a.y1 + 14 >= b.y0) {
          next[l] = 1;
          break;
        }
      }
    }
    nested.swap(next);
  }
  for (size_t l = 0; l < gn; l++)
    if (nested[l]) groups[l].ay = 0;

  // Panel: 4 frames to switch on, 8 to switch off.
  if (panel) {
    // The remembered box starts afresh with a new run of panel frames and afterwards only grows,
    // so a changing panel doesn't make it jitter.
    if (!s.panel && s.panel_count == 0) {
      s.panel_x0 = px0;
      s.panel_x1 = px1;
      s.panel_y0 = py0;
      s.panel_y1 = py1;
    }
    s.panel_x0 = std::min(s.panel_x0, px0);
    s.panel_x1 = std::max(s.panel_x1, px1);
    s.panel_y0 = std::min(s.panel_y0, py0);
    s.panel_y1 = std::max(s.panel_y1, py1);
    s.panel_rect = {s.panel_x0, s.panel_x1, s.panel_y0, s.panel_y1, 0, -1, -1};
  }
  // Counts consecutive frames that disagree with the current state. One agreeing frame resets it,
  // so a panel seen for three frames switches nothing.
  if (panel != s.panel) {
    if (++s.panel_count >= (panel ? 4 : 8)) {
      s.panel = panel;
      s.panel_count = 0;
    }
  } else {
    s.panel_count = 0;
  }

  // The history stands still while a panel is up, so the panel's groups can't push out those of
  // normal play. Otherwise a new group replaces the overlapping ones of its kind.
  if (!s.panel) {
    for (const HudGroup& g : groups) {
      s.history.erase(std::remove_if(s.history.begin(), s.history.end(),
                                     [&g](const HudGroup& e) {
                                       return e.gauge == g.gauge && g.x1 > e.x0 && e.x1 > g.x0 && g.y1 > e.y0 &&
                                              e.y1 > g.y0;
                                     }),
                      s.history.end());
      s.history.push_back(g);
    }
    s.history.erase(std::remove_if(s.history.begin(), s.history.end(),
                                   [frame_no](const HudGroup& e) { return frame_no - e.frame > HUD_HISTORY_AGE; }),
                    s.history.end());
    // New groups are appended, so the surplus at the front is the oldest.
    if (s.history.size() > HUD_HISTORY_MAX)
      s.history.erase(s.history.begin(), s.history.end() - static_cast<std::ptrdiff_t>(HUD_HISTORY_MAX));
  }

  if (trace) {
    std::string text = std::to_string(n);
    if (s.panel) text += " PANEL";
    char one[160];
    for (const HudGroup& g : groups) {
      snprintf(one, sizeof one, " [%.0f..%.0f,%.0f..%.0f %c%c%s]", g.x0, g.x1, g.y0, g.y1, HLetter(g.ax, w),
               VLetter(g.ay, h), g.gauge ? " gauge" : "");
      text += one;
    }
    // The cover isn't part of the compared text, so a change in it alone prints nothing.
    if (text != s.last_trace) {
      vxm_log("[HUDTRACE] %u cover %.2f %s\n", frame_no, s.cover, text.c_str());
      s.last_trace = text;
    }
  }
  if (group_log && frame_no % 120 == 0) {
    vxm_log("[HUDGROUP] cover %.2f\n", s.cover);
    for (const HudGroup& g : groups)
      vxm_log("[HUDGROUP] %.0f..%.0f x %.0f..%.0f -> %s %s\n", g.x0, g.x1, g.y0, g.y1,
              g.ax == 0   ? "left"
              : g.ax == w ? "right"
                          : "middle",
              g.ay == 0   ? "top"
              : g.ay == h ? "bottom"
                          : "centre");
  }

  // From here on, the local groups holds the previous frame's list; use s.groups.
  s.groups.swap(groups);
  r.clear();

  // The top-left group's left edge, stable once unchanged for 30 frames.
  HudTracker& t = s.tracker;
  const HudGroup* pick = nullptr;
  // A recently seen group is followed by its top edge, within 4, so another top-left group can't
  // take over merely by being higher.
  if (t.active && frame_no - t.last_seen <= 10) {
    for (const HudGroup& g : s.groups)
      if (!g.gauge && g.ax == 0 && g.ay == 0 && std::fabs(g.y0 - t.last_top) <= 4) {
        pick = &g;
        break;
      }
  } else {
    for (const HudGroup& g : s.groups)
      if (!g.gauge && g.ax == 0 && g.ay == 0 && (!pick || g.y0 < pick->y0)) pick = &g;
  }
  if (!pick) {
    // Only the box is reset, to the value HasRect tests. The rest is kept, so a group that returns
    // within 10 frames carries on.
    t.x0 = t.x1 = t.y0 = t.y1 = 1.0e30f;
    return;
  }
  t.x0 = pick->x0;
  t.x1 = pick->x1;
  t.y0 = pick->y0;
  t.y1 = pick->y1;
  if (t.active && frame_no - t.last_seen < 11) {
    // Smaller shifts leave t.left as it is, so a slow drift adds up and restarts the wait once it
    // reaches half a pixel.
    if (std::fabs(pick->x0 - t.left) >= 0.5f) {
      t.left = pick->x0;
      t.change_frame = frame_no;
    } else if (frame_no - t.change_frame >= 30) {
      t.stable_left = pick->x0;
    }
  } else {
    // A new or long-lost group has no earlier edge to wait for, so its position counts as stable
    // at once.
    t.left = t.stable_left = pick->x0;
    t.change_frame = frame_no;
    t.active = true;
  }
  t.last_seen = frame_no;
  t.last_top = pick->y0;
}

}  // namespace gpu::vkb
