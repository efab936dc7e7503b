// The layout of one screen-space draw on a display of another shape: the
// whole 2D layer squeezed into its band, or HUD elements narrowed about the
// edge or centre they belong to, with the counts the end of frame reads.
#include <algorithm>
#include <cmath>

#include "d3d/vulkan/hud.h"

namespace gpu::vkb {
namespace {

void Band(HudLayoutOut& o, bool x, float lo, float hi) {
  (x ? o.clip_x : o.clip_y) = true;
  // The clip array holds the x range in slots 0 and 1 and the y range in slots 2 and 3.
  o.clip[x ? 0 : 2] = lo;
  o.clip[x ? 1 : 3] = hi;
}

// The order is horizontal scale, its fixed x, vertical scale, its fixed y.
void Set(float ext[4], float a, float b, float c, float d) {
  ext[0] = a;
  ext[1] = b;
  ext[2] = c;
  ext[3] = d;
}

// The fixed-size 4:3 layer: narrowed by s about the edge or the centre the
// element sits at; false when the element is not a candidate.
bool UnstretchedElement(HudState& s, const HudLayoutIn& in, bool plain, HudLayoutOut& o) {
  const float w = in.w, h = in.h, x0 = in.x0, x1 = in.x1, y0 = in.y0, y1 = in.y1;
  const float bw = x1 - x0, bh = y1 - y0, cx = (x0 + x1) / 2;
  // The negated comparisons also reject NaN coordinates, which would pass the plain opposite
  // tests.
  if (in.stage0_rt || !(x0 < w) || !(x1 > 0) || !(bw < 0.89f * w)) return false;
  const bool narrow = bw < 0.1f * w;
  bool gauge = narrow && bh > 0.15f * h;
  if (gauge) {
    // Only four gauges are remembered per frame; a fifth is still treated as a gauge but leaves no
    // trace for the next frame.
    if (s.gauge_n < 4) {
      s.gauge[s.gauge_n][0] = x0;
      s.gauge[s.gauge_n][1] = x1;
      s.gauge_n++;
    }
  } else if (narrow && y0 > 0.25f * h) {
    // A narrow piece that overlaps the column of one of last frame's gauges, with a slack of 4, is
    // handled with it. Unused slots hold an inverted range and so never match.
    for (const auto& g : s.prev_gauge)
      if (x0 <= g[1] + 4 && x1 >= g[0] - 4) gauge = true;
  }
  // The band test asks for overlap with the zone from 30 to 45 percent of the height: at h = 480,
  // a top above 216 and a bottom at 144 or lower.
  const bool band = y0 < 0.45f * h && y1 >= 0.3f * h;
  const bool side = band && (cx < 0.3f * w || cx > 0.7f * w) && !gauge && !HudLarge(x0, x1, y0, y1, w, h);
  // A small piece continues a left-hand row when it starts near the row's right edge. With w = 640
  // and an edge of 100, x0 may run from 80.8 to 104. Each accepted piece moves cont_edge on, so
  // draws must arrive from left to right.
  const float m = std::max(s.cont_edge, s.prev_side_edge);
  const bool cont =
      !side && bh < 0.08f * h && band && !gauge && x0 < 0.5f * w && narrow && x0 >= m - 0.03f * w && x0 <= m + 4;
  if (side && bh < 0.08f * h && cx < w / 2) {
    s.side_edge = std::max(s.side_edge, x1);
    s.cont_edge = std::max(s.cont_edge, x1);
  }
  if (cont) s.cont_edge = std::max(s.cont_edge, x1);
  const bool top = y1 < 0.3f * h;
  float ax;
  if (top) {
    // Top elements stay with the left edge until they start beyond both 70 percent of the width
    // and the end of the left row. At w = 640, x0 = 460 goes right, but with a row ending at 470
    // it still goes left.
    ax = x0 < 0.7f * w || x0 <= std::max(s.top_edge, s.prev_top_edge) + 4 ? 0 : w;
    if (x0 < 0.3f * w && bh < 0.08f * h) s.top_edge = std::max(s.top_edge, x1);
  } else if (side || cont) {
    ax = cont || cx < w / 2 ? 0 : w;
  } else if (gauge) {
    ax = x1 < 0.3f * w ? 0 : x0 > 0.7f * w ? w : w / 2;
  } else {
    ax = w / 2;
  }
  Set(o.ext, in.shape, ax, 0, 0);
  if (!plain && ax != w / 2) {
    // In the smaller style, elements with a side shrink by a further 0.8: towards the top for top,
    // side and continued pieces, towards mid-height for gauges.
    o.ext[0] = 0.8f * in.shape;
    o.ext[2] = 0.8f;
    o.ext[3] = top ? 0 : !side && !cont ? h / 2 : 0;
  }
  return true;
}

}  // namespace

bool SmallTargetStretch(float w, float h, uint32_t n, float x0, float x1, float y0, float y1, float ext[4]) {
  if (n < 4 || !(w - 3 < x1 && x1 < w - 0.5f && x0 <= 0.5f && y0 <= 0.5f && h - 3 < y1 && y1 < h - 0.5f)) return false;
  // Scaling about the near corner sends the far corner exactly to the target's size. For w = 320,
  // x0 = 0 and x1 = 319 the factor is 320 / 319, which closes the one-pixel gap.
  Set(ext, (w - x0) / (x1 - x0), x0, (h - y0) / (y1 - y0), y0);
  return true;
}

// Must be called once per draw in draw order: the state gathered from earlier draws decides how
// later ones are placed. The caller's draws_3d can be reset to zero here, before the values below
// are derived from it.
HudLayoutOut HudLayout(HudState& s, const HudLayoutIn& in, uint32_t& draws_3d) {
  HudLayoutOut o;
  const float w = in.w, h = in.h, x0 = in.x0, x1 = in.x1, y0 = in.y0, y1 = in.y1;
  const bool box = in.has_box;
  bool full_read = false;
  if (box) {
    if (in.textured && !in.stage0_rt) {
      // Only the part on screen counts towards coverage: a box from -320 to 320 on a 640-wide
      // screen at full height adds 0.5. Overlapping draws add up, so the sum can pass 1.
      const float cw = std::min(x1, w) - std::max(x0, 0.f), ch = std::min(y1, h) - std::max(y0, 0.f);
      const float part = cw > 0 && ch > 0 && w > 0 && h > 0 ? cw * ch / (w * h) : 0;
      s.cover_sum += part;
      if (s.pause) s.paused_cover += part;
    }
    if (in.stage0_rt && x1 - x0 >= 0.99f * w) {
      full_read = true;
      // Reading a render target across the full width marks a pause; an opaque untextured fill of
      // the whole screen ends it.
      s.pause = true;
    }
    if (in.rgb_write && y0 <= 1 && y1 >= h - 1 && in.diffuse_fed && in.opaque) {
      if (!in.textured) {
        if (x0 <= 1 && x1 >= w - 1) {
          s.pause = false;
          s.full_fill = true;
        }
      } else if (!in.stage0_rt) {
        // A full-screen picture may come as vertical strips. Pieces 0 to 256, 256 to 512 and 512
        // to 640 of one texture push the edge to 640, and the last one completes the picture. A
        // strip with another texture, or one after a gap, does not extend it.
        if (x0 <= 1)
          s.strip_edge = x1;
        else if (in.texture == s.strip_texture && x0 <= s.strip_edge + 1)
          s.strip_edge = std::max(s.strip_edge, x1);
        s.strip_texture = in.texture;
        if (x0 <= s.strip_edge + 1 && s.strip_edge >= w - 4) {
          draws_3d = 0;
          o.full_screen_picture = true;
        }
      }
    }
  }

  // Values of this draw.
  const bool frame_2d = draws_3d < 30 && s.prev_draws_3d < 30;
  // One 3D frame keeps "recent" true for four more frames, so a brief dip in 3D draws does not
  // make the HUD change size.
  if (!frame_2d) s.last_3d_frame = in.frame_no;
  const bool screen = (in.screen_flags & 1) || (((in.screen_flags >> 1) & 3) == 1 && draws_3d < 30);
  const bool in_play = !screen;
  const bool recent = in.frame_no - s.last_3d_frame < 5;
  const bool wants43 = in.fixed || in.aspect != 0;
  // keep43 survives such a dip and serves bottom elements; keep43_now needs 30 3D draws in this
  // frame or the last and serves the others.
  const bool keep43 = in_play && recent && wants43;
  const bool keep43_now = !frame_2d && wants43;
  const float hud_scale = recent && in_play && in.style != 0 ? 0.8f : 1.0f;
  const bool plain = frame_2d || in.style == 0;
  const float style = plain ? 1.0f : 0.8f;
  const bool big = (!in.textured && x0 <= 1 && x1 >= w - 1) ||
                   (!screen && (in.stage0_rt || (x1 - x0 >= 0.85f * w && y1 - y0 >= 0.75f * h)));
  // The shape 0.75 is neutral for sv and sh, so at most one of them is below 1. Shape 1 gives sv =
  // 0.75 and sh = 1; shape 0.5 gives sv = 1, sh = 0.667 and sb = 0.5625.
  const float sv = std::min(1.f, 0.75f / in.shape), sh = std::min(1.f, 4 * in.shape / 3);
  const float sb = std::min(1.f, 1.125f * in.shape);

  HudDraw d;
  d.w = w;
  d.h = h;
  d.full_fill = s.full_fill;
  d.draws_3d = draws_3d;
  d.prev_draws_3d = s.prev_draws_3d;
  d.index = in.index;
  d.in_play = in_play;
  d.recent_3d = recent;
  d.keep43 = keep43;
  d.hud_scale = hud_scale;
  d.sb = sb;
  const bool hud = in_play && !in.center;
  auto anchor = [&](HudAnchor& an, bool record) {
    // The anchor is found before the rectangle is recorded, otherwise the element would meet
    // itself among its neighbours.
    an = HudAnchorOf(s, d, x0, x1, y0, y1);
    if (record) HudRecord(s, d, an, x0, x1, y0, y1);
  };
  auto phase = [&](const HudAnchor& an) { return HudPhase(s, d, an, x0, x1, y0, y1); };
  auto bottom = [&](const HudAnchor& an) { return HudBottom(s, d, an, x0, x1, y0, y1); };

  if (in.stretched) {
    if (!box || full_read || big) return o;
    HudAnchor an{w / 2, h / 2};
    if (sv < 0.999f) {
      bool p = false;
      if (hud) {
        anchor(an, !frame_2d);
        p = an.xa != w / 2 && !an.bottom && phase(an);
      }
      if (p && keep43_now) {
        const float e = sb * style;
        Set(o.ext, e, AnchoredCentre(an.xa, w, an.ref_x, style, e), style, an.ya);
      } else {
        const bool shrink = p && !plain;
        Set(o.ext, shrink ? style : 1, shrink ? an.xa : w / 2, (p ? style : 1) * sv, an.ya);
      }
      // Bottom elements replace the values set just above, with their reference point carried
      // through the vertical squeeze.
      if (hud && an.xa != w / 2 && bottom(an) && (keep43 || hud_scale < 1))
        AnchoredScale(d, an, an.xa, 1, an.ya, sv, o.ext);
      // Only elements left at the centre are clipped to the band, since anchored ones are meant to
      // lie outside it. With sv = 0.75 and h = 480 the band runs from 60 to 420.
      if (an.xa == w / 2 && an.ya == h / 2) Band(o, false, (1 - sv) * h / 2, (1 + sv) * h / 2);
    } else if (sh < 0.999f) {
      Set(o.ext, sh, w / 2, 0, 0);
      if (hud) {
        anchor(an, !frame_2d);
        o.ext[1] = an.xa;
        if ((!plain || keep43_now) && an.xa != w / 2 && !an.bottom && phase(an)) {
          o.ext[0] = (keep43_now ? sb : sh) * style;
          if (keep43_now) o.ext[1] = AnchoredCentre(an.xa, w, an.ref_x, sh * style, sb * style);
          o.ext[2] = style;
          o.ext[3] = an.ya;
        } else if ((hud_scale < 1 || keep43) && an.xa != w / 2 && bottom(an)) {
          AnchoredScale(d, an, an.xa, sh, an.ya, 1, o.ext);
        }
      }
      if (o.ext[1] == w / 2) Band(o, true, (1 - sh) * w / 2, (1 + sh) * w / 2);
    } else if ((!plain || keep43_now || hud_scale < 1 || keep43) && hud) {
      anchor(an, !frame_2d);
      if (an.xa != w / 2 && !an.bottom && phase(an)) {
        const float e = (keep43_now ? sb : 1) * style;
        Set(o.ext, e, keep43_now ? AnchoredCentre(an.xa, w, an.ref_x, style, e) : an.xa, style, an.ya);
      } else if (an.xa != w / 2 && bottom(an)) {
        AnchoredScale(d, an, an.xa, 1, an.ya, 1, o.ext);
      }
    }
    return o;
  }

  const float sq = in.shape;
  if (box && sq < 0.999f && !full_read) {
    // Last frame's verdict is used as well, because this frame's sum is still small during its
    // first draws.
    const bool covered = draws_3d < 30 && (s.cover_sum >= 0.5f || s.cover_2d);
    if (screen || covered) {
      Set(o.ext, sq, w / 2, 0, 0);
      Band(o, true, (1 - sq) * w / 2, (1 + sq) * w / 2);
      return o;
    }
    if (!in.stage0_rt && s.full_fill && (in.textured || x0 > 1 || x1 < w - 1)) {
      if (x1 - x0 < 0.85f * w && y1 - y0 < 0.75f * h && sh < 0.999f) {
        Set(o.ext, sh, w / 2, 0, 0);
        Band(o, true, (1 - sh) * w / 2, (1 + sh) * w / 2);
      }
      return o;
    }
    // A draw that is no candidate falls through to the anchor rules below.
    if (UnstretchedElement(s, in, plain, o)) return o;
  }
  if (!box) return o;
  if (!full_read && !in.stage0_rt && !(plain && hud_scale == 1) && !screen && x0 < w && x1 > 0 && x1 - x0 < 0.89f * w) {
    HudAnchor an{w / 2, h / 2};
    anchor(an, !frame_2d && y1 - y0 < 0.9f * h);
    if (an.xa != w / 2 && !an.bottom && phase(an)) {
      Set(o.ext, 0.8f, an.xa, 0.8f, an.ya);
    } else if (an.xa != w / 2 && bottom(an)) {
      // Shrinking about the group's own edge, not the screen's, leaves that edge where it was.
      const float rx = (an.xa == 0 || an.xa == w) && an.ref_x >= 0 ? an.ref_x : an.xa;
      Set(o.ext, 0.8f, rx, 0.8f, an.ref_y >= 0 ? an.ref_y : an.ya);
    }
  }
  return o;
}

// Call this after the last draw of a frame. The sums and edges are copied to their "prev" fields
// before they are cleared, so swapping those steps would lose them.
void HudFrameEnd(HudState& s, uint32_t draws_3d) {
  s.cover_2d = draws_3d < 30 && s.cover_sum >= 0.5f;
  for (uint32_t i = 0; i < 4; i++) {
    s.prev_gauge[i][0] = i < s.gauge_n ? s.gauge[i][0] : 1.0e30f;
    s.prev_gauge[i][1] = i < s.gauge_n ? s.gauge[i][1] : -1.0e30f;
  }
  s.gauge_n = 0;
  s.prev_top_edge = s.top_edge;
  s.prev_side_edge = s.side_edge;
  // The large negative start lets the first real edge win every max and keeps an empty row from
  // matching.
  s.top_edge = s.side_edge = s.cont_edge = -1.0e30f;
  s.prev_draws_3d = draws_3d;
  s.pause = s.full_fill = false;
  s.strip_texture = 0;
  s.strip_edge = -1;
  s.paused_cover = 0;
  s.cover_sum = 0;
}

}  // namespace gpu::vkb
