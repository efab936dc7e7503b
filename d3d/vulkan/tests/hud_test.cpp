// The HUD grouping and anchors on synthetic rectangle streams of a 640 x 480
// screen.
#include "d3d/vulkan/hud.h"

#include <gtest/gtest.h>

namespace {

using gpu::vkb::HudAnalyse;
using gpu::vkb::HudAnchor;
using gpu::vkb::HudAnchorOf;
using gpu::vkb::HudDraw;
using gpu::vkb::HudGroup;
using gpu::vkb::HudRect;
using gpu::vkb::HudState;

// Each test feeds made-up rectangles or draws into a fresh HudState and checks what comes out.
// HudAnalyse takes the finished frame's rects and derives the groups, the panel, the history and
// the tracker from them. HudAnchorOf and HudLayout then read that result to place the next frame's
// elements. HudLayout also carries state from draw to draw within a frame, which HudFrameEnd
// closes, so the order of the calls matters.
constexpr float W = 640, H = 480;

// Takes both x edges first, then both y edges. The two trailing -1 values mean that no reference
// edge is set.
HudRect R(float x0, float x1, float y0, float y1, uint32_t index = 0) { return {x0, x1, y0, y1, index, -1, -1}; }

// Runs one analysis on a new state, so nothing from earlier frames takes part. The default frame
// 100 is the number that the group table expects in every group. The two false arguments keep the
// trace and the group log quiet.
HudState Analysed(std::vector<HudRect> rects, uint32_t frame = 100) {
  HudState s;
  s.rects = std::move(rects);
  HudAnalyse(s, W, H, frame, false, false);
  return s;
}

struct GroupCase {
  const char* name;
  std::vector<HudRect> rects;
  // The frame member stays 0 in the tables, because the test checks it against 100 instead.
  std::vector<HudGroup> groups;  // box, anchors and gauge flag compared
};

TEST(HudAnalysis, GroupsOfRectangleStreams) {
  // The rows sit on both sides of the joining limits. For 20-high boxes a gap of 48 - 40 = 8
  // joins. For 40-high boxes 64 - 40 = 24 still joins and 65 - 40 = 25 does not. In the gauge row
  // the small second rectangle lies inside the tall first one and so makes no group of its own.
  const GroupCase cases[] = {
      {"empty", {}, {}},
      {"8 apart join", {R(20, 40, 20, 40), R(48, 68, 20, 40)}, {{20, 68, 20, 40, 0, 0, 0, 0}}},
      {"12 apart, other heights, stay apart",
       {R(20, 40, 20, 40), R(52, 72, 20, 44)},
       {{20, 40, 20, 40, 0, 0, 0, 0}, {52, 72, 20, 44, 0, 0, 0, 0}}},
      {"40-high row joins at 24", {R(20, 40, 20, 60), R(64, 84, 20, 60)}, {{20, 84, 20, 60, 0, 0, 0, 0}}},
      {"40-high row apart at 25",
       {R(20, 40, 20, 60), R(65, 85, 20, 60)},
       {{20, 40, 20, 60, 0, 0, 0, 0}, {65, 85, 20, 60, 0, 0, 0, 0}}},
      {"gauge claims its pieces",
       {R(600, 620, 250, 400, 1), R(602, 618, 380, 396, 2)},
       {{600, 620, 250, 400, W, H, 0, 1}}},
      {"centred group hugging the left in the top band", {R(20, 400, 20, 40)}, {{20, 400, 20, 40, 0, 0, 0, 0}}},
      {"bottom right", {R(560, 620, 420, 460)}, {{560, 620, 420, 460, W, H, 0, 0}}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    HudState s = Analysed(c.rects);
    // Must be an ASSERT, since the loop below indexes s.groups by the expected count. Groups are
    // compared by position, so their order is checked too.
    ASSERT_EQ(s.groups.size(), c.groups.size());
    for (size_t i = 0; i < c.groups.size(); i++) {
      const HudGroup &g = s.groups[i], &e = c.groups[i];
      EXPECT_EQ(g.x0, e.x0);
      EXPECT_EQ(g.x1, e.x1);
      EXPECT_EQ(g.y0, e.y0);
      EXPECT_EQ(g.y1, e.y1);
      EXPECT_EQ(g.ax, e.ax);
      EXPECT_EQ(g.ay, e.ay);
      EXPECT_EQ(g.gauge, e.gauge);
      EXPECT_EQ(g.frame, 100u);
    }
    if (c.rects.empty()) {
      EXPECT_EQ(s.cover, 0.f);
      EXPECT_FALSE(s.panel);
      EXPECT_EQ(s.panel_count, 0);
      EXPECT_FALSE(s.tracker.HasRect());
    }
    // The analysis drains rects into prev_rects. Callers therefore have to fill rects again for
    // each frame, and a call without a refill counts as an empty frame. Rectangles that were
    // joined or claimed are still kept one by one in prev_rects.
    EXPECT_TRUE(s.rects.empty());
    EXPECT_EQ(s.prev_rects.size(), c.rects.size());
  }
}

TEST(HudAnalysis, NestingSpreadsOverThreeRounds) {
  // A top-left group m and a side group l0 nested under it. A chain of side
  // groups touches box to box without any two of their rectangles pairing
  // (they straddle the 0.4 H line or only the joined box reaches): l1, then
  // c, then d become nested, one per round; e would need a fourth. Listed
  // from the far end so that the order of the walk does not shorten the chain.
  const std::vector<HudRect> rects = {
      R(160, 180, 170, 185),                        // e
      R(125, 170, 196, 206),                        // d
      R(70, 140, 180, 190),                         // c
      R(12, 30, 195, 205),   R(12, 100, 210, 220),  // l1
      R(12, 40, 150, 185),                          // l0
      R(10, 100, 10, 180),                          // m
  };
  // Seven rectangles give six groups, because the two of l1 join into the box 12..100 x 195..220.
  HudState s = Analysed(rects);
  ASSERT_EQ(s.groups.size(), 6u);
  // One entry per group in the order listed above. Only e, the first, keeps the side anchor H / 2;
  // the others have taken over the top anchor 0 from m through the chain.
  const float ay[] = {H / 2, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(s.groups[i].ax, 0) << i;
    EXPECT_EQ(s.groups[i].ay, ay[i]) << i;
  }
}

// The trace prints only when its text changes; the group log every 120 frames.
TEST(HudAnalysis, TraceAndGroupLogs) {
  // One state has to serve all four frames, since the trace is compared with the text of the frame
  // before.
  HudState s;
  testing::internal::CaptureStderr();
  for (uint32_t f = 119; f <= 121; f++) {
    // Filled anew each time because the analysis empties it. The same boxes give the same text, so
    // frames 120 and 121 print no trace line, while 120 is a multiple of 120 and prints the group
    // log.
    s.rects = {R(10, 40, 10, 40), R(600, 630, 420, 460)};
    HudAnalyse(s, W, H, f, true, true);
  }
  s.rects = {R(300, 340, 300, 400)};
  HudAnalyse(s, W, H, 122, true, false);
  // The cover is a rounded share of the screen: (30 * 30 + 30 * 40) / 307200 = 0.007 prints as
  // 0.01, and so does 40 * 100 / 307200 = 0.013.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[HUDTRACE] 119 cover 0.01 2 [10..40,10..40 LT] [600..630,420..460 RB]\n"
            "[HUDGROUP] cover 0.01\n"
            "[HUDGROUP] 10..40 x 10..40 -> left top\n"
            "[HUDGROUP] 600..630 x 420..460 -> right bottom\n"
            "[HUDTRACE] 122 cover 0.01 1 [300..340,300..400 MB gauge]\n");
}

TEST(HudAnalysis, StartCountDropsEarlierRectsAndCoverCounts) {
  HudState s;
  // Index 3 lies before hud_start 5 and is left out of the groups and the cover; index 9 counts.
  // The second box is cut to the screen, 0..64 x 432..480, before its area is taken.
  s.rects = {R(0, 64, 0, 48, 3), R(-10, 64, 432, 500, 9)};
  s.hud_start = 5;
  HudAnalyse(s, W, H, 1, false, false);
  // The start index moves to prev_hud_start and is reset for the next frame. Both rectangles still
  // reach prev_rects, the dropped one included.
  EXPECT_EQ(s.prev_hud_start, 5u);
  EXPECT_EQ(s.hud_start, 0u);
  EXPECT_EQ(s.prev_rects.size(), 2u);
  ASSERT_EQ(s.groups.size(), 1u);
  // 64 * 48 / 307200 = 0.01. Either box covers that much on the screen, so counting both would
  // give 0.02.
  EXPECT_FLOAT_EQ(s.cover, 64.f * 48 / (W * H));
}

// A large centred box has to be present for four frames in a row before panel is set, and panel
// then survives seven frames without it. This keeps the flag from flickering when the box comes or
// goes briefly.
TEST(HudAnalysis, PanelHysteresis) {
  HudState s;
  const HudRect panel = R(160, 480, 100, 380);
  for (int f = 1; f <= 3; f++) {
    s.rects = {panel};
    HudAnalyse(s, W, H, f, false, false);
    EXPECT_FALSE(s.panel) << f;
  }
  s.rects = {panel};
  HudAnalyse(s, W, H, 4, false, false);
  EXPECT_TRUE(s.panel);
  EXPECT_EQ(s.panel_rect.x0, 160);
  EXPECT_EQ(s.panel_rect.ref_x, -1);
  // rects is not refilled here, so frames 5 to 11 are seven misses that the flag outlasts. The
  // eighth miss, frame 12, clears it.
  for (int f = 5; f <= 11; f++) {
    HudAnalyse(s, W, H, f, false, false);
    EXPECT_TRUE(s.panel) << f;
  }
  HudAnalyse(s, W, H, 12, false, false);
  EXPECT_FALSE(s.panel);
  // A miss in between starts the count again.
  for (int f = 0; f < 3; f++) {
    s.rects = {panel};
    HudAnalyse(s, W, H, 20 + f, false, false);
  }
  // An empty frame after the three hits of frames 20 to 22. The hit on frame 24 is then the first
  // of a new count, not the fourth.
  HudAnalyse(s, W, H, 23, false, false);
  s.rects = {panel};
  HudAnalyse(s, W, H, 24, false, false);
  EXPECT_FALSE(s.panel);
}

TEST(HudAnalysis, HistoryAgeAndLength) {
  HudState s;
  s.rects = {R(10, 20, 10, 20)};
  HudAnalyse(s, W, H, 1000, false, false);
  ASSERT_EQ(s.history.size(), 1u);
  // A record made on frame 1000 is kept at an age of exactly 1800 frames and dropped at 1801.
  HudAnalyse(s, W, H, 2800, false, false);
  EXPECT_EQ(s.history.size(), 1u);
  HudAnalyse(s, W, H, 2801, false, false);
  EXPECT_TRUE(s.history.empty());
  // 70 separate groups over two frames: the last 64 stay, in order.
  for (int f = 0; f < 2; f++) {
    // The boxes are 5 wide and start 20 apart, so the gaps of 15 keep them from joining. The
    // second frame uses another height, 400 instead of 300, so that its groups do not overlap the
    // records of the first.
    for (int i = 0; i < 35; i++) s.rects.push_back(R(20.f * i, 20.f * i + 5, 300.f + 100 * f, 305.f + 100 * f));
    HudAnalyse(s, W, H, 3000 + f, false, false);
  }
  ASSERT_EQ(s.history.size(), 64u);
  EXPECT_EQ(s.history.back().x0, 20.f * 34);
  // 70 - 64 = 6 records fall off the front, the oldest first, so the seventh box of frame 3000 (i
  // = 6, x0 = 120) now leads.
  EXPECT_EQ(s.history.front().x0, 20.f * 6);
  // A new group overlapping a record replaces it.
  s.rects = {R(681, 690, 401, 404)};
  HudAnalyse(s, W, H, 3002, false, false);
  EXPECT_EQ(s.history.size(), 64u);
  EXPECT_EQ(s.history.back().x0, 681);
}

TEST(HudAnalysis, TrackerStableEdgeAfterThirtyFrames) {
  HudState s;
  uint32_t f = 10;
  // Each call analyses one frame with a single 40-wide box at x0 and moves on the shared frame
  // number f, so the number of calls decides how old a change is.
  auto frame = [&](float x0) {
    s.rects = {R(x0, x0 + 40, 10, 30)};
    HudAnalyse(s, W, H, f++, false, false);
  };
  frame(20);
  EXPECT_TRUE(s.tracker.active);
  // The first edge seen is taken as stable at once; only later changes have to wait.
  EXPECT_EQ(s.tracker.stable_left, 20);
  frame(30);                               // changed on frame 11
  for (int i = 0; i < 29; i++) frame(30);  // frames 12..40
  EXPECT_EQ(s.tracker.stable_left, 20);
  // Frame 41, which is 30 frames after the change on frame 11. One frame earlier the old edge 20
  // still held.
  frame(30);
  EXPECT_EQ(s.tracker.stable_left, 30);
  EXPECT_EQ(s.tracker.x0, 30);
  // Nothing was refilled, so this frame is empty. The tracker loses its rectangle but keeps the
  // stable edge, which can serve when the element returns.
  HudAnalyse(s, W, H, f++, false, false);
  EXPECT_FALSE(s.tracker.HasRect());
  EXPECT_EQ(s.tracker.stable_left, 30);
}

HudDraw Frame() {
  HudDraw d;
  d.w = W;
  d.h = H;
  return d;
}

// The rectangles in last are analysed first, and box is then looked up against the result. matched
// tells whether a group supplied the anchor; bottom can also be set without one.
struct AnchorCase {
  const char* name;
  std::vector<HudRect> last;  // the previous frame's rectangles
  bool full_fill;
  HudRect box;
  float xa, ya;
  bool matched, bottom;
};

TEST(HudAnchors, Table) {
  // The first two rows repeat the box of an existing group and still expect the screen centre, so
  // a full-screen fill and a large box are decided before any group match. In the match row the
  // gap of 44 - 40 = 4 joins the two boxes, and 12..20 lies inside the result.
  const AnchorCase cases[] = {
      {"full fill", {R(10, 40, 10, 40)}, true, R(10, 40, 10, 40), W / 2, H / 2, false, false},
      {"large box", {R(10, 80, 10, 200)}, false, R(10, 80, 10, 200), W / 2, H / 2, false, false},
      {"W - 1 wide", {}, false, R(0, W - 1, 10, 20), W / 2, H / 2, false, false},
      {"group match", {R(10, 40, 10, 40), R(44, 60, 10, 40)}, false, R(12, 20, 12, 20), 0, 0, true, false},
      {"centre list wins near a side",
       {R(250, 390, 100, 300), R(10, 40, 420, 460)},
       false,
       R(250, 270, 100, 120),
       W / 2,
       H / 2,
       false,
       false},
      {"unmatched low element centred", {}, false, R(10, 40, 150, 160), W / 2, H / 2, false, false},
      {"unmatched top element keeps its side", {}, false, R(600, 630, 10, 40), W, 0, false, false},
      {"bottom group", {R(560, 620, 420, 460)}, false, R(570, 580, 430, 440), W, H, true, true},
      {"lower cluster", {}, false, R(20, 40, 420, 460), 0, H, false, true},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    HudState s = Analysed(c.last);
    HudDraw d = Frame();
    d.full_fill = c.full_fill;
    // Has to come after Analysed, which empties rects. Set here, the box counts as already
    // recorded in the current frame rather than as a group of the last one. It lies 4 to the right
    // of the element looked up.
    if (std::string(c.name) == "lower cluster") s.rects = {R(44, 80, 430, 460, 1)};
    const HudAnchor a = HudAnchorOf(s, d, c.box.x0, c.box.x1, c.box.y0, c.box.y1);
    EXPECT_EQ(a.xa, c.xa);
    EXPECT_EQ(a.ya, c.ya);
    EXPECT_EQ(a.matched, c.matched);
    EXPECT_EQ(a.bottom, c.bottom);
  }
}

TEST(HudAnchors, SmallerGroupWinsThenTheFirst) {
  HudState s;
  // All three groups contain the element. The two 50 x 50 ones beat the 100 x 100 one, and of
  // these equals the first wins, hence anchor W.
  s.groups = {{0, 100, 0, 100, 0, 0, 1, 0}, {0, 50, 0, 50, W, 0, 1, 0}, {0, 50, 0, 50, W / 2, 0, 1, 0}};
  HudDraw d = Frame();
  HudAnchor a = HudAnchorOf(s, d, 20, 24, 20, 24);
  EXPECT_EQ(a.xa, W);
  // The reference edges come from the x1 and y1 of the winning group; the larger group would have
  // given 100.
  EXPECT_EQ(a.ref_x, 50);
  EXPECT_EQ(a.ref_y, 50);
  // Centre-list element, but inside a top group: the group decides.
  s.groups = {{0, 100, 0, 100, 0, 0, 1, 0}};
  s.centres = {R(0, 200, 0, 200)};
  a = HudAnchorOf(s, d, 20, 24, 20, 24);
  EXPECT_EQ(a.xa, 0);
  EXPECT_TRUE(a.matched);
  // With the group centred it no longer overrules the centre list, so the anchor is W / 2 and
  // matched is false.
  s.groups[0].ax = W / 2;  // no longer a top group
  a = HudAnchorOf(s, d, 20, 24, 20, 24);
  EXPECT_EQ(a.xa, W / 2);
  EXPECT_FALSE(a.matched);
}

TEST(HudAnchors, AnchoredScaleWorkedCase) {
  // The centre is chosen so that the edge lands where the shape factor alone would put it. About
  // anchor 0 that is 20 * 0.75 = 15, and c + (20 - c) * 0.6 = 15 gives c = 3 / 0.4 = 7.5.
  EXPECT_FLOAT_EQ(gpu::vkb::AnchoredCentre(0, W, 20, 0.75f, 0.6f), 7.5f);
  // The edge at 20 scaled by 0.6 about 7.5 lands at 15.
  EXPECT_FLOAT_EQ(7.5f + (20 - 7.5f) * 0.6f, 15.f);
  // A centred anchor ignores the reference edge, and a reference of -1 leaves the anchor as it is.
  EXPECT_EQ(gpu::vkb::AnchoredCentre(W / 2, W, 20, 0.75f, 0.6f), W / 2);
  EXPECT_EQ(gpu::vkb::AnchoredCentre(0, W, -1, 0.75f, 0.6f), 0);
  HudDraw d = Frame();
  d.hud_scale = 0.8f;
  HudAnchor an{W, H, true, true, 600, 460};
  float ext[4];
  // ext holds the x scale, the x centre, the y scale and the y centre, in that order. With shape 1
  // the reference edge must not move: c + (600 - c) * 0.8 = 600 gives c = 600, and likewise 460
  // for y.
  gpu::vkb::AnchoredScale(d, an, W, 1, H, 1, ext);
  // Scaling by 0.8 about the centres keeps the reference edges in place.
  EXPECT_FLOAT_EQ(ext[0], 0.8f);
  EXPECT_FLOAT_EQ(ext[1] + (600 - ext[1]) * ext[0], 600.f);
  EXPECT_FLOAT_EQ(ext[3] + (460 - ext[3]) * ext[2], 460.f);
}

TEST(HudAnchors, RecordStopsAt2048) {
  HudState s;
  HudDraw d = Frame();
  HudAnchor a{W / 2, H / 2};
  for (int i = 0; i < 2049; i++) {
    d.index = static_cast<uint32_t>(i);
    gpu::vkb::HudRecord(s, d, a, 1, 2, 1, 2);
  }
  // Once the list is full new records are dropped and old ones stay, so the last index is 2047 and
  // not 2048.
  ASSERT_EQ(s.rects.size(), 2048u);
  EXPECT_EQ(s.rects.back().index, 2047u);
  gpu::vkb::HudRecord(s, d, a, 0, 0.89f * W, 1, 2);
  EXPECT_EQ(s.rects.size(), 2048u);
}

struct LayoutCase {
  const char* name;
  float shape;
  bool stretched;
  int32_t style, aspect;
  bool fixed, center;
  uint8_t flags;
  bool after_fill;  // an untextured opaque full-screen fill came first
  HudRect box;
  // Expected x scale, x centre, y scale and y centre. A scale of 0 means that the axis is left
  // alone.
  float ext[4];
  bool clip_x, clip_y;
  // The pair for whichever axis is clipped; no row clips both.
  float clip[2];
};

constexpr float S21 = (4.f / 3) / (21.f / 9);  // 21:9
// What is left to shrink when a 16:9 picture is stretched to 21:9: (16 / 9) / (21 / 9) = 0.762.
constexpr float SH21 = 4 * S21 / 3;

// A textured, opaque draw with a box, on the frame after the analysed 99. Tests change only the
// members their case is about.
gpu::vkb::HudLayoutIn Draw(const HudRect& b, float shape, uint32_t index) {
  gpu::vkb::HudLayoutIn in;
  in.w = W;
  in.h = H;
  in.frame_no = 100;
  in.index = index;
  in.has_box = true;
  in.x0 = b.x0;
  in.x1 = b.x1;
  in.y0 = b.y0;
  in.y1 = b.y1;
  in.textured = true;
  in.texture = 7;
  in.diffuse_fed = true;
  in.opaque = true;
  in.shape = shape;
  return in;
}

TEST(HudLayout, FramesOfSyntheticDraws) {
  const HudRect icon = R(10, 40, 10, 30), centred = R(220, 420, 200, 280), gauge = R(610, 630, 200, 400);
  // Style 1 multiplies by 0.8, so 16:9 gives 0.75 * 0.8 = 0.6 in x and 0.8 in y. Clip ranges are
  // the whole screen scaled about its centre: 320 - 240 = 80 to 320 + 240 = 560 for x at 0.75, and
  // 240 - 180 = 60 to 240 + 180 = 420 for y.
  const LayoutCase cases[] = {
      {"4:3 leaves alone", 1, false, 0, 0, false, false, 0, false, icon, {0, 0, 0, 0}, false, false, {}},
      {"4:3 style shrinks the anchored",
       1,
       false,
       1,
       0,
       false,
       false,
       0,
       false,
       icon,
       {0.8f, 0, 0.8f, 0},
       false,
       false,
       {}},
      {"16:9 top-left icon", 0.75f, false, 0, 0, false, false, 0, false, icon, {0.75f, 0, 0, 0}, false, false, {}},
      {"16:9 centred box", 0.75f, false, 0, 0, false, false, 0, false, centred, {0.75f, W / 2, 0, 0}, false, false, {}},
      {"16:9 right gauge", 0.75f, false, 0, 0, false, false, 0, false, gauge, {0.75f, W, 0, 0}, false, false, {}},
      {"16:9 icon in the 0.8 style",
       0.75f,
       false,
       1,
       0,
       false,
       false,
       0,
       false,
       icon,
       {0.6f, 0, 0.8f, 0},
       false,
       false,
       {}},
      {"16:9 menu screen",
       0.75f,
       false,
       0,
       0,
       false,
       false,
       1,
       false,
       icon,
       {0.75f, W / 2, 0, 0},
       true,
       false,
       {80, 560}},
      {"16:9 big picture over a dimming fill",
       0.75f,
       false,
       0,
       0,
       false,
       false,
       0,
       true,
       R(0, 600, 20, 420),
       {0, 0, 0, 0},
       false,
       false,
       {}},
      {"21:9 element over a dimming fill",
       S21,
       false,
       0,
       0,
       false,
       false,
       0,
       true,
       R(200, 300, 200, 250),
       {SH21, W / 2, 0, 0},
       true,
       false,
       {(1 - SH21) * W / 2, (1 + SH21) * W / 2}},
      {"21:9 big picture over a dimming fill",
       S21,
       false,
       0,
       0,
       false,
       false,
       0,
       true,
       R(0, 600, 20, 420),
       {0, 0, 0, 0},
       false,
       false,
       {}},
      {"stretched on 4:3", 1, true, 0, 0, false, false, 0, false, icon, {1, W / 2, 0.75f, 0}, false, false, {}},
      {"stretched on 4:3, setting 42", 1, true, 0, 1, false, false, 0, false, icon, {1, 0, 1, 0}, false, false, {}},
      {"stretched on 4:3, fixed", 1, true, 0, 0, true, false, 0, false, icon, {1, 0, 1, 0}, false, false, {}},
      {"stretched on 4:3, centred HUD",
       1,
       true,
       0,
       0,
       false,
       true,
       0,
       false,
       icon,
       {1, W / 2, 0.75f, H / 2},
       false,
       true,
       {60, 420}},
      {"stretched 21:9 icon, style",
       S21,
       true,
       1,
       0,
       false,
       false,
       0,
       false,
       icon,
       {SH21 * 0.8f, 0, 0.8f, 0},
       false,
       false,
       {}},
      {"stretched 21:9 centred box",
       S21,
       true,
       0,
       0,
       false,
       false,
       0,
       false,
       centred,
       {SH21, W / 2, 0, 0},
       true,
       false,
       {(1 - SH21) * W / 2, (1 + SH21) * W / 2}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous frame drew the same element after its 3D draws.
    HudState s;
    // Index 50 is past the start at 40, so the analysis keeps the rectangle and the element finds
    // last frame's counterpart.
    s.rects = {{c.box.x0, c.box.x1, c.box.y0, c.box.y1, 50, -1, -1}};
    s.hud_start = 40;
    HudAnalyse(s, W, H, 99, false, false);
    gpu::vkb::HudFrameEnd(s, 40);
    uint32_t draws_3d = 40;
    if (c.after_fill) {
      // Index 45 puts the fill after the 40 3D draws and before the element at 50. The fill itself
      // is not scaled, but it sets full_fill, which changes how the later draw is laid out.
      gpu::vkb::HudLayoutIn fill = Draw(R(0, W, 0, H), c.shape, 45);
      fill.textured = false;
      const gpu::vkb::HudLayoutOut f = gpu::vkb::HudLayout(s, fill, draws_3d);
      EXPECT_EQ(f.ext[0], 0);
      EXPECT_TRUE(s.full_fill);
    }
    gpu::vkb::HudLayoutIn in = Draw(c.box, c.shape, 50);
    in.stretched = c.stretched;
    in.style = c.style;
    in.aspect = c.aspect;
    in.fixed = c.fixed;
    in.center = c.center;
    in.screen_flags = c.flags;
    const gpu::vkb::HudLayoutOut o = gpu::vkb::HudLayout(s, in, draws_3d);
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(o.ext[i], c.ext[i]) << i;
    EXPECT_EQ(o.clip_x, c.clip_x);
    EXPECT_EQ(o.clip_y, c.clip_y);
    if (c.clip_x) {
      EXPECT_FLOAT_EQ(o.clip[0], c.clip[0]);
      EXPECT_FLOAT_EQ(o.clip[1], c.clip[1]);
    }
    if (c.clip_y) {
      // The y range sits in clip[2] and clip[3], while the table has only one pair for both axes.
      EXPECT_FLOAT_EQ(o.clip[2], c.clip[0]);
      EXPECT_FLOAT_EQ(o.clip[3], c.clip[1]);
    }
    // HudLayout takes the count by reference and can reset it; no draw in this table is a
    // full-screen picture, so it must stay.
    EXPECT_EQ(draws_3d, 40u);
  }
}

TEST(HudLayout, StripRunsOfOneTextureMakeAFullScreenPicture) {
  struct Strip {
    float x0, x1;
    uint64_t texture;
  };
  const struct {
    const char* name;
    std::vector<Strip> strips;
    bool picture;
  } cases[] = {
      {"one texture to W - 3", {{0, 200, 1}, {200, 400, 1}, {400, W - 3, 1}}, true},
      {"one texture to W - 5", {{0, 200, 1}, {200, 400, 1}, {400, W - 5, 1}}, false},
      {"two textures", {{0, 200, 1}, {200, 400, 2}, {400, W - 3, 2}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by all strips of a case, because the run of adjoining strips is followed from call to
    // call.
    HudState s;
    uint32_t draws_3d = 40;
    bool picture = false;
    for (const Strip& st : c.strips) {
      gpu::vkb::HudLayoutIn in = Draw(R(st.x0, st.x1, 0, H), 1, 1);
      in.texture = st.texture;
      // Only the answer for the last strip is kept, since the picture is complete only there. In
      // the two-texture row the run of texture 2 starts at 200 and so misses the left part.
      picture = gpu::vkb::HudLayout(s, in, draws_3d).full_screen_picture;
    }
    EXPECT_EQ(picture, c.picture);
    // A full-screen picture covers what was drawn before it, so the 3D draw count goes back to 0.
    EXPECT_EQ(draws_3d, c.picture ? 0u : 40u);
  }
}

TEST(HudLayout, PauseFlagAndCoverSums) {
  HudState s;
  uint32_t draws_3d = 0;
  gpu::vkb::HudLayoutIn in = Draw(R(0, 320, 0, 240), 1, 1);
  gpu::vkb::HudLayout(s, in, draws_3d);
  // 320 * 240 / (640 * 480) = 0.25.
  EXPECT_FLOAT_EQ(s.cover_sum, 0.25f);
  EXPECT_FALSE(s.pause);
  in = Draw(R(0, 0.99f * W, 0, 100), 1, 2);
  // A nearly full-width draw that reads a render target raises the pause flag.
  in.stage0_rt = true;
  gpu::vkb::HudLayout(s, in, draws_3d);
  EXPECT_TRUE(s.pause);
  EXPECT_FLOAT_EQ(s.cover_sum, 0.25f);  // a target read is not counted
  in = Draw(R(0, 320, 0, 240), 1, 3);
  gpu::vkb::HudLayout(s, in, draws_3d);
  // Counts only what is drawn after the flag was raised; the equal box before it is not included.
  EXPECT_FLOAT_EQ(s.paused_cover, 0.25f);
  // An opaque untextured full-screen fill clears it.
  in = Draw(R(0, W, 0, H), 1, 4);
  in.textured = false;
  gpu::vkb::HudLayout(s, in, draws_3d);
  EXPECT_FALSE(s.pause);
  EXPECT_TRUE(s.full_fill);
  // Ends a frame without 3D draws. cover_2d carries the result over, while the fill flag and the
  // sum are cleared for the next frame.
  gpu::vkb::HudFrameEnd(s, draws_3d);
  EXPECT_TRUE(s.cover_2d);
  EXPECT_FALSE(s.full_fill);
  EXPECT_EQ(s.cover_sum, 0);
}

TEST(HudLayout, SmallTargetStretch) {
  float ext[4] = {};
  // The box falls 1.4 short of the target's width and 2 short of its height, and is stretched to
  // fill it: 510.6 * 512 / 510.6 = 512.
  ASSERT_TRUE(gpu::vkb::SmallTargetStretch(512, 448, 4, 0, 510.6f, 0, 446, ext));
  EXPECT_FLOAT_EQ(ext[0], 512 / 510.6f);
  EXPECT_EQ(ext[1], 0);
  EXPECT_FLOAT_EQ(ext[2], 448 / 446.f);
  EXPECT_FLOAT_EQ(0 + (510.6f - 0) * ext[0], 512);
  float none[4] = {};
  // 509 leaves a gap of 3, which is too wide to be closed. A refusal does not write to the output,
  // so none[0] is still 0 after both calls.
  EXPECT_FALSE(gpu::vkb::SmallTargetStretch(512, 448, 4, 0, 509, 0, 446, none));
  EXPECT_FALSE(gpu::vkb::SmallTargetStretch(512, 448, 3, 0, 510.6f, 0, 446, none));
  EXPECT_EQ(none[0], 0);
}

}  // namespace
