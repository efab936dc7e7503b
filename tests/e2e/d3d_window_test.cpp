// The game program drawing the test title's Direct3D scenes through its
// Direct3D-level renderer on the NV2A renderer's device and window, under a
// private Xvfb on lavapipe with validation: the calls the renderer takes, the
// frame's picture from the back end's frame dump against one computed here,
// and the visibility test's pixel count in the guest's result record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/d3d_run.h"
#include "tests/e2e/d3d_scene_maths.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_d3d_scenes_3d.h"

namespace {

using namespace d3d_e2e;
using e2e::guest_value;

// The scenes' frame at render scale `scale`, computed from the scene's own
// values: rectangles covered by the pixel centres they hold, textures
// point-sampled at each pixel's centre, source-alpha blending over the clear
// colour (rounded; the GPU may round the other way, see Near), the alpha
// test, the line's rows, and the P8 quad's palette entry in `frame` (1 or
// 2). False where the scene makes no exact promise: the line's two ends.
bool Expected(uint32_t x, uint32_t y, uint32_t scale, int frame, uint32_t* out) {
  const uint32_t gx = x / scale, gy = y / scale;
  const TitleD3dLine& l = kTitleD3dLine;
  uint32_t colour = TD3S_CLEAR & 0xFFFFFF;
  if (gy + 2 >= l.y && gy <= l.y + 2) {
    if ((gx + 2 >= l.x0 && gx < l.x0 + 2) || (gx + 2 >= l.x1 && gx < l.x1 + 2)) return false;
    if (gx >= l.x0 + 2 && gx < l.x1 - 2 && gy + 1 >= l.y && gy <= l.y + 1) colour = l.argb & 0xFFFFFF;
  }
  for (uint32_t q = 0; q < TD3S_QUADS; ++q) {
    const TitleD3dQuad& r = kTitleD3dQuads[q];
    if (gx < r.x0 || gx >= r.x1 || gy < r.y0 || gy >= r.y1) continue;
    // The texel under the pixel's centre, for a texture `side` texels wide.
    auto texel = [&](uint32_t side, uint32_t* tx, uint32_t* ty) {
      *tx = (x - r.x0 * scale) * side / ((r.x1 - r.x0) * scale);
      *ty = (y - r.y0 * scale) * side / ((r.y1 - r.y0) * scale);
    };
    uint32_t tx, ty;
    switch (q) {
      case TD3S_TEXTURED:
        texel(8, &tx, &ty);
        colour = title_d3d_texel(tx, ty) & 0xFFFFFF;
        break;
      case TD3S_DXT1: {
        static constexpr uint32_t kBlocks[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
        texel(8, &tx, &ty);
        colour = kBlocks[tx / 4 + 2 * (ty / 4)];
        break;
      }
      case TD3S_FROM_TARGET: {
        const TitleD3dQuad& left = kTitleD3dQuads[TD3S_SMALL_QUAD];
        texel(TD3S_SMALL_SIDE, &tx, &ty);
        colour = tx >= left.x0 && tx < left.x1 ? left.argb & 0xFFFFFF : TD3S_SMALL_CLEAR & 0xFFFFFF;
        break;
      }
      case TD3S_BLENDED: {
        const double a = double(r.argb >> 24) / 255.0;
        uint32_t mixed = 0;
        for (int shift : {16, 8, 0}) {
          const double c = a * double((r.argb >> shift) & 0xFF) + (1 - a) * double((colour >> shift) & 0xFF);
          mixed |= uint32_t(std::lround(c)) << shift;
        }
        colour = mixed;
        break;
      }
      case TD3S_ALPHA_DROPPED:
        break;
      case TD3S_P8:
        colour = (frame == 1 ? TD3S_P8_FIRST : TD3S_P8_SECOND) & 0xFFFFFF;
        break;
      default:
        colour = r.argb & 0xFFFFFF;
    }
  }
  *out = colour;
  return true;
}

// The scenes' two frames against pictures computed from the scenes' values.
void CheckScenes(const fs::path& first, const fs::path& second, const Quality& q, const std::string& kept) {
  const TitleD3dQuad& blended = kTitleD3dQuads[TD3S_BLENDED];
  for (int frame : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    const Picture p = KeepAndRead(frame == 1 ? first : second, kept + "-" + std::to_string(frame) + ".ppm");
    ASSERT_EQ(p.width, TD3S_WIDTH * q.scale);
    ASSERT_EQ(p.height, TD3S_HEIGHT * q.scale);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t px = 0; px < p.width; ++px) {
        const uint32_t gx = px / q.scale, gy = y / q.scale;
        const bool mixed = gx >= blended.x0 && gx < blended.x1 && gy >= blended.y0 && gy < blended.y1;
        uint32_t want = 0;
        if (!Expected(px, y, q.scale, frame, &want)) continue;
        const uint32_t got = p.at(px, y);
        if (!Near(got, want, mixed ? 1 : 0) && wrong++ < 6)
          ADD_FAILURE() << "at " << px << ", " << y << ": " << std::hex << got << " instead of " << want;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

class D3dWindow : public testing::TestWithParam<Quality> {};

// Guards against a game program whose Direct3D calls do not reach its
// Direct3D-level renderer on the shared device: the game keeps presenting
// until the renderer takes its calls (then the library's own code no longer
// runs for them); its flat and textured quads (swizzled A8R8G8B8, DXT1, a
// render target read back as a texture), blending, alpha test and wide line
// come out where and as the scene says; its visibility test counts exactly
// the quad's pixels at every render scale and sample count; and no
// validation message appears.
TEST_P(D3dWindow, TitleScenesDrawThroughTheBackEnd) {
  const Quality& q = GetParam();
  ScenesRun run("d3d-scenes", q);
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  EXPECT_NE(out.find("[D3D] taking D3DDevice_SetRenderState_Simple"), std::string::npos) << out;
  EXPECT_NE(out.find("[D3D] renderer on (drawing to the window)"), std::string::npos) << out;

  size_t at = 0;
  EXPECT_EQ(guest_value(out, "d3d scenes: SetRenderState_Simple returned ", at), 0) << out;
  const long long waited = guest_value(out, "d3d scenes: presents before the renderer took calls ", at);
  EXPECT_GE(waited, 0) << out;
  EXPECT_LT(waited, 1500) << out;
  // Every probe before the renderer was up ran the library's code; the
  // taken ones after it did not.
  EXPECT_EQ(guest_value(out, "d3d scenes: library's SetRenderState_Simple runs ", at), waited) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: DrawVertices returned ", at), 0x0D3D0000 | 70) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: visible pixels ", at), 5000) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: stack moved by ", at), 0) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: done ", at), 0) << out;

  // The first frame the back end presented is the scenes' first, the last
  // their second.
  const std::vector<fs::path> frames = run.frames();
  ASSERT_GE(frames.size(), 2u) << out;
  CheckScenes(frames.front(), frames.back(), q, "d3d-scenes-" + std::string(q.name));
}

INSTANTIATE_TEST_SUITE_P(Qualities, D3dWindow, testing::ValuesIn(kQualities),
                         [](const auto& info) { return std::string(info.param.name); });

// What the 3D scenes' first frame shows at a pixel, from the scenes' own
// values, and how far the GPU may be from it.
struct Want {
  bool checked = true;  // false: no exact promise (edges of the lit and program triangles, the layout)
  uint32_t rgb = TD3S_CLEAR & 0xFFFFFF;
  int tolerance = 0;
};

// The combiner's r0 = t0 x v0 + c0 for the texel under guest point (x, y) of
// the program triangle.
uint32_t ProgramColour(double lx, double ly) {
  const TitleD3d3Program& p = kTitleD3d3Program;
  const uint32_t texel = title_d3d_texel(uint32_t(lx * 8 / p.side), uint32_t(ly * 8 / p.side));
  double c[3];
  for (int i = 0; i < 3; ++i) c[i] = Channel(texel, i) * Channel(p.argb, i) + Channel(p.constant, i);
  return Rgb(c);
}

Want Expected3d(uint32_t px, uint32_t py, uint32_t scale) {
  Want w;
  // The pixel's centre in guest coordinates, whose pixel centres are whole.
  const double gx = (px + 0.5) / scale - 0.5, gy = (py + 0.5) / scale - 0.5;
  const uint32_t ix = px / scale, iy = py / scale;
  auto in = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) { return ix >= x0 && ix < x1 && iy >= y0 && iy < y1; };
  const TitleD3d3Rect& mark = kTitleD3d3Rects[TD3X_STENCIL_MARK];
  const TitleD3d3Rect& many = kTitleD3d3Rects[TD3X_VIS_MANY];
  if (in(mark.x0, mark.y0, mark.x1, mark.y1)) {
    w.rgb = kTitleD3d3Rects[TD3X_STENCIL_FILL].argb & 0xFFFFFF;
  } else if (in(many.x0, many.y0, many.x1, many.y1)) {
    w.rgb = many.argb & 0xFFFFFF;
  } else if (const double h = kTitleD3d3Sprite.size / 2; std::abs(ix + 0.5 - (kTitleD3d3Sprite.x + 0.5)) < h &&
                                                          std::abs(iy + 0.5 - (kTitleD3d3Sprite.y + 0.5)) < h) {
    const int right = ix + 0.5 > kTitleD3d3Sprite.x + 0.5, bottom = iy + 0.5 > kTitleD3d3Sprite.y + 0.5;
    w.rgb = kTitleD3d3SpriteTexels[right + 2 * bottom] & 0xFFFFFF;
  } else if (in(kTitleD3d3ShadowX, kTitleD3d3ShadowY, kTitleD3d3ShadowX + 32, kTitleD3d3ShadowY + 16)) {
    // LESS: the stored depth is less than the reference only for the right quad.
    w.rgb = ix >= kTitleD3d3ShadowX + 16 ? 0xFFFFFF : 0;
  } else if (const TitleD3d3Viewport& v = kTitleD3d3Lit; in(v.x - 1, v.y - 1, v.x + v.width + 1, v.y + v.height + 1)) {
    // The lower-left half of the viewport, whose edges pass through pixel
    // centres (clip -1 and 1 map to them); no promise within a pixel of an edge.
    const double lx = gx - v.x, ly = gy - v.y;
    if (std::abs(lx - ly) < 1.5 || std::abs(lx) < 0.75 || std::abs(ly - v.height) < 0.75) w.checked = false;
    if (lx > 0 && lx < ly && ly < v.height) {
      w.rgb = LitColour();
      w.tolerance = 2;
    }
  } else if (const TitleD3d3Program& p = kTitleD3d3Program; in(p.x0, p.y0, p.x0 + p.side, p.y0 + p.side)) {
    const double lx = gx + 0.5 - p.x0, ly = gy + 0.5 - p.y0;
    if (std::abs(lx + ly - p.side) < 0.75) w.checked = false;
    if (lx + ly < p.side) {
      w.rgb = ProgramColour(lx, ly);
      w.tolerance = 2;
    }
  } else if (const TitleD3d3Viewport& l = kTitleD3d3Layout; in(l.x, l.y, l.x + l.width, l.y + l.height)) {
    w.checked = false;  // compared with the last frame
  }
  return w;
}

// The pixels of the two-frame visibility test's quads.
long long VisTwoFrames() {
  const TitleD3d3Rect& r = kTitleD3d3Vis;
  return 2 * (r.x1 - r.x0) * (r.y1 - r.y0);
}

// The 3D scenes' first frame against the scenes' own maths, and their last
// (the layout triangles from the 18-byte layout alone) against the first.
void CheckScenes3d(const fs::path& first_path, const fs::path& last_path, const Quality& q, const std::string& kept) {
  const Picture first = KeepAndRead(first_path, kept + "-1.ppm");
  const Picture last = KeepAndRead(last_path, kept + "-last.ppm");
  for (const Picture* p : {&first, &last}) {
    ASSERT_EQ(p->width, TD3S_WIDTH * q.scale);
    ASSERT_EQ(p->height, TD3S_HEIGHT * q.scale);
  }
  const TitleD3d3Viewport& l = kTitleD3d3Layout;
  uint32_t wrong = 0, layout_drawn = 0, layout_differs = 0;
  for (uint32_t y = 0; y < first.height; ++y)
    for (uint32_t x = 0; x < first.width; ++x) {
      const uint32_t gx = x / q.scale, gy = y / q.scale;
      const bool layout = gx >= l.x && gx < l.x + l.width && gy >= l.y && gy < l.y + l.height;
      if (layout) {
        layout_drawn += first.at(x, y) != (TD3S_CLEAR & 0xFFFFFF);
        layout_differs += first.at(x, y) != last.at(x, y);
      } else if (last.at(x, y) != (TD3S_CLEAR & 0xFFFFFF) && wrong++ < 6) {
        ADD_FAILURE() << "last frame at " << x << ", " << y << ": " << std::hex << last.at(x, y);
      }
      const Want w = Expected3d(x, y, q.scale);
      if (w.checked && !Near(first.at(x, y), w.rgb, w.tolerance) && wrong++ < 6)
        ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << first.at(x, y) << " instead of " << w.rgb;
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(layout_drawn, l.width * l.height * q.scale * q.scale / 4) << "the layout triangles were drawn";
  EXPECT_EQ(layout_differs, 0u) << "the stride-18 layout draws as the GPU's own";
}

class D3dWindow3d : public testing::TestWithParam<Quality> {};

// Guards against the 3D features failing on the way from the game's calls
// to the shared device: stencil through a depth-stencil surface, point
// sprites reading stage 3, fixed-function lighting with two lights and fog
// from the game's own tables, a depth target read as a shadow map (LESS
// compares as GREATER), a vertex program from CreateVertexShader shaded by
// a register combiner from SetPixelShader; against the vertex layouts the
// CPU converts (stride 18), whose pictures must equal the GPU's; and against
// visibility tests in shared mode losing or double-counting draws (only the
// first 512 draws of a frame carry queries; a test over two frames is
// summed). No validation message appears.
TEST_P(D3dWindow3d, TitleSceneFeaturesDrawThroughTheBackEnd) {
  const Quality& q = GetParam();
  ScenesRun run("d3d-scenes-3d", q);
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  size_t at = 0;
  const long long waited = guest_value(out, "d3d scenes 3d: presents before the renderer took calls ", at);
  EXPECT_GE(waited, 0) << out;
  EXPECT_LT(waited, 1500) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: visible pixels of 600 draws ", at),
            TD3X_VIS_QUERIES * 100) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: visible pixels over two frames ", at), VisTwoFrames()) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: stack moved by ", at), 0) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: done ", at), 0) << out;
  EXPECT_NE(out.find("[D3D] vertex: converted on the CPU: v0 type 32 offset 0 stride 18"), std::string::npos) << out;

  const std::vector<fs::path> frames = run.frames();
  ASSERT_GE(frames.size(), 2u) << out;
  CheckScenes3d(frames.front(), frames.back(), q, "d3d-scenes-3d-" + std::string(q.name));
}

INSTANTIATE_TEST_SUITE_P(Qualities, D3dWindow3d, testing::ValuesIn(kQualities),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards against visibility tests counting the draws of interpolated
// replays: with two pictures a frame every frame is replayed once more on
// the render thread, and both tests still hold exactly their draws' pixels.
TEST(D3dWindowInterp, VisibilityTestsIgnoreReplays) {
  ScenesRun run("d3d-scenes-3d", kQualities[0], {"VXM_INTERP=3", "VXM_INTERP_ANY_HZ=1"});
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  size_t at = 0;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: visible pixels of 600 draws ", at), TD3X_VIS_QUERIES * 100) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: visible pixels over two frames ", at), VisTwoFrames()) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: done ", at), 0) << out;
  // The second frame of the two-frame test was replayed for a picture.
  bool replayed = false;
  for (const fs::path& frame : run.frames()) replayed |= frame.stem().string().back() == 'i';
  EXPECT_TRUE(replayed) << out;
}

class D3dMirror3d : public testing::TestWithParam<Quality> {};

// Guards against the 3D scenes drawing differently on the back end's own
// device, as in mirror mode, where the game's library code runs for every
// call and nothing is taken (so the title probes its full 1500 presents
// before drawing): the same pictures as on the shared device, the 18-byte
// layout equal to the GPU's, and the visibility tests left to the game's
// own code (their records stay empty). No validation message appears.
TEST_P(D3dMirror3d, TitleSceneFeaturesDrawOnTheOwnDevice) {
  const Quality& q = GetParam();
  // Only the frames from the last probes on are written.
  ScenesRun run("d3d-scenes-3d", q, {"VXM_D3D_DUMP_FROM=1490"}, "mirror");
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  EXPECT_NE(out.find("[D3D] renderer on (mirroring the NV2A emulation)"), std::string::npos) << out;
  size_t at = 0;
  const long long waited = guest_value(out, "d3d scenes 3d: presents before the renderer took calls ", at);
  ASSERT_GE(waited, 1490) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: visible pixels of 600 draws ", at), 0) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: visible pixels over two frames ", at), 0) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes 3d: done ", at), 0) << out;
  const std::vector<fs::path> frames = run.frames();
  ASSERT_GE(frames.size(), 2u) << out;
  char first[32];
  std::snprintf(first, sizeof first, "frame_%05lld.ppm", waited + 1);
  CheckScenes3d(frames.front().parent_path() / first, frames.back(), q, "d3d-mirror-3d-" + std::string(q.name));
}

class D3dMirror : public testing::TestWithParam<Quality> {};

// Guards against the first scenes drawing differently on the back end's own
// device in mirror mode (textures, blending, alpha test, the wide line, a
// target read as a texture, the palette change): the same two frames as on
// the shared device.
TEST_P(D3dMirror, TitleScenesDrawOnTheOwnDevice) {
  const Quality& q = GetParam();
  ScenesRun run("d3d-scenes", q, {"VXM_D3D_DUMP_FROM=1490"}, "mirror");
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  size_t at = 0;
  const long long waited = guest_value(out, "d3d scenes: presents before the renderer took calls ", at);
  ASSERT_GE(waited, 1490) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: visible pixels ", at), 0) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: done ", at), 0) << out;
  const std::vector<fs::path> frames = run.frames();
  ASSERT_GE(frames.size(), 2u) << out;
  char first[32];
  std::snprintf(first, sizeof first, "frame_%05lld.ppm", waited + 1);
  CheckScenes(frames.front().parent_path() / first, frames.back(), q, "d3d-mirror-" + std::string(q.name));
}

INSTANTIATE_TEST_SUITE_P(Qualities, D3dMirror, testing::ValuesIn(kQualities),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Qualities, D3dMirror3d, testing::ValuesIn(kQualities),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
