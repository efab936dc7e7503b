// HUD layout of 2D draws on displays of another shape: the rectangles that
// Draw records, the end-of-frame grouping that learns the HUD's groups and
// their anchors, and the per-draw anchor and scale decisions. Pure logic on
// plain values so that it can be driven by synthetic rectangle streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gpu::vkb {

// One 2D element as Draw saw it (28 bytes).
struct HudRect {
  float x0, x1, y0, y1;
  uint32_t index;      // the frame's drawn-draw count when recorded
  float ref_x, ref_y;  // reference edges of a bottom group, -1 when none
};

struct HudGroup {
  float x0, x1, y0, y1;
  float ax, ay;  // horizontal anchor 0, W/2, W; vertical 0, H/2, H
  uint32_t frame;
  uint8_t gauge;
};

struct HudTracker {
  bool active = false;
  uint32_t last_seen = 0;
  float last_top = 0, left = 0, stable_left = 0;
  uint32_t change_frame = 0;
  float x0 = 1.0e30f, x1 = 1.0e30f, y0 = 1.0e30f, y1 = 1.0e30f;
  bool HasRect() const { return x0 != 1.0e30f; }
};

constexpr size_t HUD_RECTS_MAX = 2048;
constexpr size_t HUD_HISTORY_MAX = 64;
constexpr uint32_t HUD_HISTORY_AGE = 1800;

// What the end of frame learns and what Draw collects for it.
struct HudState {
  std::vector<HudRect> rects;       // this frame's, in the order drawn
  std::vector<HudRect> prev_rects;  // the previous frame's complete list
  uint32_t hud_start = 0, prev_hud_start = 0;
  float cover = 0;
  std::vector<HudGroup> groups;
  std::vector<HudRect> gauges, centres;
  bool panel = false;
  int32_t panel_count = 0;
  float panel_x0 = 0, panel_x1 = 0, panel_y0 = 0, panel_y1 = 0;
  HudRect panel_rect{0, 0, 0, 0, 0, -1, -1};
  std::vector<HudGroup> history;
  HudTracker tracker;
  std::string last_trace;

  // Draw's counts and marks of the frame (reset by HudFrameEnd).
  uint32_t last_3d_frame = 0, prev_draws_3d = 0;
  float cover_sum = 0, paused_cover = 0;
  bool cover_2d = false;   // last frame: few 3D draws and half the screen covered
  bool pause = false;      // a 2D draw read a target over the whole width
  bool full_fill = false;  // an untextured opaque draw covered the screen
  uint64_t strip_texture = 0;
  float strip_edge = -1;
  float gauge[4][2] = {},
        prev_gauge[4][2] = {{1.0e30f, -1.0e30f}, {1.0e30f, -1.0e30f}, {1.0e30f, -1.0e30f}, {1.0e30f, -1.0e30f}};
  uint32_t gauge_n = 0;
  float top_edge = -1.0e30f, prev_top_edge = -1.0e30f, side_edge = -1.0e30f, prev_side_edge = -1.0e30f,
        cont_edge = -1.0e30f;
};

// The end-of-frame analysis of the front target's W x H game pixels. Returns
// the trace text (printed by the caller when it changed).
void HudAnalyse(HudState& s, float w, float h, uint32_t frame_no, bool trace, bool group_log);

// A box too large to be one HUD element: a panel, a picture or a column.
inline bool HudLarge(float x0, float x1, float y0, float y1, float w, float h) {
  return x1 - x0 >= 0.1f * w && y1 - y0 > 0.3f * h;
}

// The own anchors of a box by its place on the screen.
void AnchorBox(float x0, float x1, float y0, float y1, float w, float h, float* ax, float* ay);

// Per-draw values the anchor decisions read.
struct HudDraw {
  float w = 640, h = 480;
  bool full_fill = false;
  uint32_t draws_3d = 0, prev_draws_3d = 0, index = 0;
  bool in_play = false, recent_3d = false, keep43 = false;
  float hud_scale = 1, sb = 1;
};

struct HudAnchor {
  float xa, ya;
  bool matched = false, bottom = false;
  float ref_x = -1, ref_y = -1;
};

// The anchor of box (x0, x1, y0, y1); the caller's preset is (W/2, H/2).
HudAnchor HudAnchorOf(const HudState& s, const HudDraw& d, float x0, float x1, float y0, float y1);
// Appends the box unless it is too large or the frame's list is full.
void HudRecord(HudState& s, const HudDraw& d, const HudAnchor& a, float x0, float x1, float y0, float y1);
bool HudPhase(const HudState& s, const HudDraw& d, const HudAnchor& a, float x0, float x1, float y0, float y1);
bool HudBottom(const HudState& s, const HudDraw& d, const HudAnchor& a, float x0, float x1, float y0, float y1);
// The centre about which scaling by e puts the reference edge m where scaling
// by f about a would: a itself for a centre anchor, no reference or e near 1.
float AnchoredCentre(float a, float w, float m, float f, float e);
// Writes ext (x scale, x centre, y scale, y centre) for anchor x a, factor f,
// anchor y c, factor d.
void AnchoredScale(const HudDraw& d, const HudAnchor& an, float a, float f, float c, float dv, float ext[4]);

// One screen-space draw as the layout sees it.
struct HudLayoutIn {
  float w = 640, h = 480;
  uint32_t frame_no = 0, index = 0;
  bool has_box = false;
  float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool textured = false;                                       // stage 0 has a texture
  bool stage0_rt = false;                                      // stage 0 reads a render target
  uint64_t texture = 0;                                        // stage 0's texture, for strip runs
  bool rgb_write = true, diffuse_fed = false, opaque = false;  // opaque: alpha 0xFF or no blending
  uint8_t screen_flags = 0;
  bool stretched = false;
  float shape = 1;  // the 4:3 picture's width as a fraction of the display's
  int32_t style = 0, aspect = 0;
  bool fixed = false, center = false;
};

struct HudLayoutOut {
  float ext[4] = {0, 0, 0, 0};
  bool clip_x = false, clip_y = false;  // a band to keep the draw in
  float clip[4] = {0, 0, 0, 0};         // x0, x1, y0, y1 in guest pixels
  bool full_screen_picture = false;     // strips covered the screen: no 3D this frame
};

// Steps of the measured draw's layout; `draws_3d` is this frame's 3D count
// so far (set to 0 by a full-screen picture).
HudLayoutOut HudLayout(HudState& s, const HudLayoutIn& in, uint32_t& draws_3d);
// The stretch of a quad that nearly fills a small target, from the box of
// its first min(4, n) vertices: false when it does not apply.
bool SmallTargetStretch(float w, float h, uint32_t n, float x0, float x1, float y0, float y1, float ext[4]);
// The per-frame values carried to the next frame; `draws_3d` is the frame's.
void HudFrameEnd(HudState& s, uint32_t draws_3d);

}  // namespace gpu::vkb
