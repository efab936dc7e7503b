// The end of frame into the real presenter: a private Xvfb, the NV2A
// renderer's window and device shared with the back end (both validated),
// frames made of clears, and every handed-over picture read back from the
// presenter's capture files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "d3d/vulkan/passes.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/presenter_window.h"
#include "nv2a/device/nv2a.h"
#include "nv2a/vulkan/renderer.h"
#include "runtime/recomp.h"
#include "tests/kit/env_var.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

namespace vt {
namespace {

using gpu::vkb::Image;

constexpr const char* TITLE = "vxm d3d present test";
constexpr uint32_t FRONT_HEADER = 0x1000, FRONT_DATA = 0x00100000;

// The game-side values the tests set; the hooks read them.
struct Game {
  int32_t aspect = 1;  // PC setting 7
  float aspect_21_9 = 64.0f / 27.0f;
  int32_t stretched = 0, screen_flags = 0, bow = 0, quick_scale = 0, quick_open = 0, frozen = 0;
  int32_t version_shown = 0;
  std::vector<uint32_t> fps, version, crosshair, quick;  // empty: none
  int32_t fps_w = 0, fps_h = 0, version_w = 0, version_h = 0;
  uint32_t fps_gen = 0, version_gen = 0;
};
Game g;

float HudShape() {
  switch (g.aspect) {
    case 1: return 0.75f;
    case 2: return 0.8333333f;
    case 3: return (4.0f / 3.0f) / g.aspect_21_9;
    case 4: return 0.375f;
    default: return 1.0f;
  }
}

int32_t TakePicture(const std::vector<uint32_t>& from, int32_t w, int32_t h, uint32_t generation, uint32_t* pixels,
                int32_t capacity, int32_t* pw, int32_t* ph, uint32_t* seen) {
  if (from.empty() || *seen == generation || static_cast<int32_t>(from.size()) > capacity) return 0;
  std::copy(from.begin(), from.end(), pixels);
  *pw = w;
  *ph = h;
  *seen = generation;
  return 1;
}

void InstallGame() {
  gpu::ShellHooks h = {};
  h.aspect_21_9 = [] { return g.aspect_21_9; };
  h.hud_shape = HudShape;
  h.stretched_2d = [] { return g.stretched; };
  h.screen_flags_2d = [] { return g.screen_flags; };
  h.bow_aiming = [] { return g.bow; };
  h.fps_picture = [](uint32_t* p, int32_t c, int32_t* w, int32_t* ht, uint32_t* s) {
    return TakePicture(g.fps, g.fps_w, g.fps_h, g.fps_gen, p, c, w, ht, s);
  };
  h.version_shown = [] { return g.version_shown; };
  h.version_picture = [](uint32_t* p, int32_t c, int32_t* w, int32_t* ht, uint32_t* s) {
    return TakePicture(g.version, g.version_w, g.version_h, g.version_gen, p, c, w, ht, s);
  };
  h.crosshair_picture = [](uint32_t* p, int32_t side) {
    if (g.crosshair.size() != static_cast<size_t>(side) * side) return 0;
    std::copy(g.crosshair.begin(), g.crosshair.end(), p);
    return 1;
  };
  h.quick_layer = [](uint32_t* p) {
    if (!g.quick_open) return 0;
    if (p) std::copy(g.quick.begin(), g.quick.end(), p);
    return 1;
  };
  h.quick_frozen = [] { return g.frozen; };
  h.pc_setting = [](int32_t n) { return n == 7 ? g.aspect : n == 20 ? g.quick_scale : 0; };
  gpu::InstallHooks(h);
}

struct Rgb {
  int r, g, b;
};
Rgb At(const vt::Picture& p, uint32_t x, uint32_t y) {
  const uint8_t* q = p.at(x, y);
  return {q[0], q[1], q[2]};
}
bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
uint32_t Word(Rgb c) { return 0xFF000000u | c.r << 16 | c.g << 8 | c.b; }

class PresentTest : public VkRendererTest {
 protected:
  void SetUp() override {
    g = Game{};
    InstallGame();
    ASSERT_NO_FATAL_FAILURE(OpenPresenterWindow(dir_, TITLE, x_));
    bring_up(false);
    nv2a_host_vk_present(d);  // the presenter learns the NV2A side
    renderer_ = std::make_unique<testkit::EnvVar>("VXM_RENDERER", "d3d");
    sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", "1");
  }
  void Start(int scale = 1) {
    scale_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SCALE", std::to_string(scale).c_str());
    b = std::make_unique<VulkanBackend>();
    ASSERT_TRUE(b->Init(640, 480));
    ASSERT_TRUE(b->shared_);
  }
  void TearDown() override {
    b.reset();
    nv2a_host_vk_finalize();
    VkRendererTest::TearDown();
    nv2a_present_set_show_fps(0);
    nv2a_fps_drawn_outside = 0;
  }

  gpu::Surface Front(uint32_t w = 640, uint32_t h = 480) {
    front_ = MakeSurface(FRONT_HEADER, FRONT_DATA, w, h);
    state_.render_target = front_;
    return front_;
  }
  void Fill(int32_t x1, int32_t y1, int32_t x2, int32_t y2, Rgb c) {
    const int32_t r[4] = {x1, y1, x2, y2};
    b->Clear(state_, 1, r, 0xF0, Word(c), 1.0f, 0);
  }
  // One frame: the capture of its picture when one was shown.
  vt::Picture Frame() {
    const uint32_t before = nv2a_ext_pictures;
    b->Present(front_);
    if (nv2a_ext_pictures == before) return {};
    return Capture(captures_++);
  }
  vt::Picture Capture(int index) {
    char name[32];
    snprintf(name, sizeof name, "cap%03d.ppm", index);
    return ReadPnm(dir_ / name);
  }

  testkit::TempDir dir_;
  GuestRam ram_;
  std::unique_ptr<testkit::XvfbServer> x_;
  std::unique_ptr<testkit::EnvVar> renderer_, sync_, scale_;
  std::unique_ptr<VulkanBackend> b;
  gpu::State state_;
  gpu::Surface front_{};
  int captures_ = 0;
};

// Leading pixels of a row (or column) equal to the first one.
uint32_t EqualRun(const vt::Picture& p, bool across, uint32_t at, bool from_end) {
  const uint32_t n = across ? p.width : p.height;
  auto px = [&](uint32_t i) {
    const uint32_t k = from_end ? n - 1 - i : i;
    return across ? At(p, k, at) : At(p, at, k);
  };
  const Rgb first = px(0);
  uint32_t i = 1;
  while (i < n && Near(px(i), first, 0)) i++;
  return i;
}

// Bands of 4 pixels across the picture (columns for side bars, rows for top
// and bottom ones), each a colour of its own.
void Bands(bool columns, uint32_t w, uint32_t h, const std::function<void(int32_t, int32_t, int32_t, int32_t, Rgb)>& fill) {
  const uint32_t n = (columns ? w : h) / 4;
  for (uint32_t i = 0; i < n; i++) {
    const Rgb c = {static_cast<int>(i % 256), static_cast<int>(255 - i % 256), 60};
    const int32_t a = static_cast<int32_t>(i * 4), e = a + 4;
    if (columns)
      fill(a, 0, e, static_cast<int32_t>(h), c);
    else
      fill(0, a, static_cast<int32_t>(w), e, c);
  }
}

// ---- Bars ---------------------------------------------------------------------------------

struct BarCase {
  const char* name;
  int32_t aspect;
  float a21_9;
  int scale;
  bool sides;      // left and right, else top and bottom
  double fraction;  // on each side; 0: none
};

class Bars : public PresentTest, public testing::WithParamInterface<BarCase> {};

TEST_P(Bars, WidthsInTheCapturedPicture) {
  const BarCase& c = GetParam();
  Start(c.scale);
  g.aspect = c.aspect;
  g.aspect_21_9 = c.a21_9;
  g.stretched = 1;
  g.screen_flags = 1;
  Front();
  Bands(c.sides, 640, 480, [&](int32_t a, int32_t b2, int32_t e, int32_t f, Rgb col) { Fill(a, b2, e, f, col); });
  const vt::Picture p = Frame();
  ASSERT_EQ(p.width, 640u * c.scale);
  const uint32_t n = c.sides ? p.width : p.height;
  const double want = c.fraction * n;
  const uint32_t mid = (c.sides ? p.height : p.width) / 2;
  // Without bars the first run is one band.
  const double first = c.fraction > 0 ? want : 4.0 * c.scale;
  EXPECT_NEAR(EqualRun(p, c.sides, mid, false), first, 1.0) << c.name;
  EXPECT_NEAR(EqualRun(p, c.sides, mid, true), first, 1.0) << c.name;
  if (c.fraction == 0) {
    // A plain copy: no composition module was made.
    for (const auto& [key, module] : b->modules_) EXPECT_NE(key >> 32, gpu::vkb::COMPOSE_PS >> 32) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Aspects, Bars,
    testing::Values(BarCase{"a4_3", 0, 64.0f / 27.0f, 1, false, 0.125}, BarCase{"a16_9", 1, 64.0f / 27.0f, 1, false, 0},
                    BarCase{"a16_10", 2, 64.0f / 27.0f, 1, false, 0.05},
                    BarCase{"a21_9_7_3", 3, 7.0f / 3.0f, 1, true, (1 - 16.0 / 21.0) / 2},
                    BarCase{"a21_9_64_27", 3, 64.0f / 27.0f, 1, true, 0.125},
                    BarCase{"a32_9", 4, 64.0f / 27.0f, 1, true, 0.25},
                    BarCase{"a4_3_scale2", 0, 64.0f / 27.0f, 2, false, 0.125},
                    BarCase{"a32_9_scale2", 4, 64.0f / 27.0f, 2, true, 0.25}),
    [](const testing::TestParamInfo<BarCase>& i) { return std::string(i.param.name); });

// ---- Edge colours ---------------------------------------------------------------------------

// 4:3 top and bottom bars of 60 pixels; the strips inside them (rows 60-84
// and 396-420) hold one colour per sixteenth.
class EdgeTest : public PresentTest {
 protected:
  void StartBars() {
    Start();
    g.aspect = 0;
    g.stretched = 1;
    g.screen_flags = 1;
    Front();
  }
  void Strips(const std::function<Rgb(int side, int k)>& colour) {
    Fill(0, 0, 640, 480, {10, 10, 10});
    for (int k = 0; k < 16; k++) {
      Fill(k * 40, 60, k * 40 + 40, 84, colour(0, k));
      Fill(k * 40, 396, k * 40 + 40, 420, colour(1, k));
    }
  }
  // The bar colour in the middle of sixteenth k.
  Rgb Bar(const vt::Picture& p, int side, int k) { return At(p, k * 40 + 20, side ? 470 : 10); }

  // Screen-space draws into the front target from a vertex buffer at its own
  // address (no contiguous window in this RAM): stage 0 shows the diffuse
  // colour, or its texture once one is set.
  gpu::State Screen() {
    gpu::State s = state_;
    s.viewport = {0, 0, 640, 480, 0, 1};
    s.method[0x358 / 4] = 0x01010101;
    s.texture_state[0][12] = 2;
    s.texture_state[0][16] = 2;
    s.texture_state[1][12] = 1;
    s.texture_state[1][16] = 1;
    s.vertex_shader_handle = 0x144;
    guest_write32(VB, 0x80000001);
    guest_write32(VB + 4, VB_DATA);
    s.stream[0] = {VB, 28};
    return s;
  }
  void Quad(const gpu::State& s, float x0, float y0, float x1, float y1, uint32_t argb) {
    const float v[4][7] = {{x0, y0, 0, 1, 0, x0, y0}, {x1, y0, 0, 1, 0, x1, y0}, {x0, y1, 0, 1, 0, x0, y1},
                           {x1, y1, 0, 1, 0, x1, y1}};
    memcpy(guest_ptr(VB_DATA), v, sizeof v);
    for (int i = 0; i < 4; i++) memcpy(guest_ptr(VB_DATA + 28 * i + 16), &argb, 4);
    b->Draw(s, 6, 0, 4, nullptr);
  }
  // n 3D draws of a triangle that covers no pixel.
  void Draws3d(int n) {
    gpu::State s = state_;
    s.viewport = {0, 0, 640, 480, 0, 1};
    s.vertex_shader_handle = 0x42;
    for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
    memset(guest_ptr(VB3_DATA), 0, 48);
    guest_write32(VB3, 0x80000001);
    guest_write32(VB3 + 4, VB3_DATA);
    s.stream[0] = {VB3, 16};
    for (int i = 0; i < n; i++) b->Draw(s, 5, 0, 3, nullptr);
  }
  static constexpr uint32_t VB = 0x2100, VB_DATA = 0x00400000, VB3 = 0x2200, VB3_DATA = 0x00401000;
};

TEST_F(EdgeTest, FirstBarFrameCopiesTheStripsThenFollowsAtFourPercent) {
  StartBars();
  auto first = [](int side, int k) { return Rgb{k * 15, side ? 200 : 40, 255 - k * 15}; };
  Strips(first);
  ASSERT_FALSE(b->fill_sampler_);  // the first edge pass makes it
  vt::Picture p = Frame();
  ASSERT_EQ(p.width, 640u);
  for (int side = 0; side < 2; side++)
    for (int k = 0; k < 16; k++)
      EXPECT_TRUE(Near(Bar(p, side, k), first(side, k), 2)) << side << " " << k;
  // A colour change: each frame the bars move 4 % of the way from where they
  // were, in 8 bits (how the blend rounds is the device's: one step of the
  // model from the last picture, within 2).
  auto second = [](int side, int k) { return Rgb{255 - k * 15, side ? 20 : 220, k * 15}; };
  auto step = [](int from, int to, double a) { return static_cast<int>(std::lround(from + a * (to - from))); };
  for (int frame = 0; frame < 12; frame++) {
    const vt::Picture last = p;
    Strips(second);
    p = Frame();
    for (int side = 0; side < 2; side++)
      for (int k = 0; k < 16; k++) {
        const Rgb was = Bar(last, side, k), t = second(side, k), got = Bar(p, side, k);
        const Rgb m = {step(was.r, t.r, 0.04), step(was.g, t.g, 0.04), step(was.b, t.b, 0.04)};
        EXPECT_TRUE(Near(got, m, 2)) << "frame " << frame << " side " << side << " k " << k << ": " << got.r << ","
                                     << got.g << "," << got.b << " want " << m.r << "," << m.g << "," << m.b;
        if (frame == 11) EXPECT_FALSE(Near(got, t, 10)) << "the bars do not jump to the new colour";
      }
  }
}

// An edge pass that cannot run on the first bar frame leaves the bars black
// (the edge picture was never written); the next frame starts the edge
// picture with a full copy.
TEST_F(EdgeTest, UnwrittenEdgePictureIsNeverSampled) {
  StartBars();
  Strips([](int, int) { return Rgb{180, 90, 30}; });
  const uint64_t edge_key = gpu::vkb::EDGE_PS | 1250ull << 20;
  b->modules_[edge_key] = VK_NULL_HANDLE;  // no module: no edge pipeline
  vt::Picture p = Frame();
  ASSERT_TRUE(b->edge_.image);
  EXPECT_FALSE(b->edge_written_);
  EXPECT_TRUE(Near(At(p, 320, 10), {0, 0, 0}, 0));
  EXPECT_TRUE(Near(At(p, 320, 470), {0, 0, 0}, 0));
  b->modules_.erase(edge_key);
  p = Frame();
  EXPECT_TRUE(Near(At(p, 320, 10), {180, 90, 30}, 2));
  EXPECT_TRUE(Near(At(p, 320, 470), {180, 90, 30}, 2));
}

TEST_F(EdgeTest, FullWidthContinuation) {
  StartBars();
  Strips([](int, int) { return Rgb{100, 100, 100}; });
  // Without bars on the frame before, a full-width draw shows none.
  g.stretched = 0;
  Frame();
  g.stretched = 1;
  b->full_width_ = true;
  vt::Picture p = Frame();
  EXPECT_EQ(b->bar_v_, 0u);
  EXPECT_TRUE(Near(At(p, 320, 10), {10, 10, 10}, 0));
  // With them: 30 more bar frames blending at 0.3, then none.
  Frame();
  ASSERT_EQ(b->bar_v_, 1250u);
  int bar_frames = 0;
  int level = 100;
  for (int i = 0; i < 31; i++) {
    const int to = i % 2 ? 100 : 200;
    Strips([&](int, int) { return Rgb{to, to, to}; });
    b->full_width_ = true;
    p = Frame();
    if (b->bar_v_ == 0) {
      EXPECT_EQ(i, 30);
      EXPECT_TRUE(Near(At(p, 320, 10), {10, 10, 10}, 0));
      break;
    }
    bar_frames++;
    const int got = At(p, 320, 10).r;
    EXPECT_NEAR(got, std::lround(level + 0.3 * (to - level)), 2) << i;
    level = got;
  }
  EXPECT_EQ(bar_frames, 30);
}

// The continuation driven by a real draw: a screen-space quad reading the
// front target over the whole width is the full-width flag.
TEST_F(EdgeTest, FullWidthDrawKeepsTheBarsThirtyFrames) {
  StartBars();
  Strips([](int, int) { return Rgb{100, 100, 100}; });
  constexpr uint32_t TEX = 0x2000;
  const uint32_t tex[5] = {0x00040001, FRONT_DATA, 0, front_.format, front_.size};
  for (int i = 0; i < 5; i++) guest_write32(TEX + 4 * i, tex[i]);
  gpu::State s = Screen();
  s.texture[0] = TEX;
  s.texture_state[0][14] = 2;
  s.texture_state[0][18] = 2;
  auto full_width_frame = [&] {
    Quad(s, 0, 0, 640, 8, ~0u);
    EXPECT_TRUE(b->full_width_);
    return Frame();
  };
  // Without bars on the frame before, none.
  g.stretched = 0;
  Frame();
  g.stretched = 1;
  full_width_frame();
  EXPECT_EQ(b->bar_v_, 0u);
  Frame();
  ASSERT_EQ(b->bar_v_, 1250u);
  int bar_frames = 0;
  for (int i = 0; i < 31 && b->bar_v_ != 0; i++) {
    const vt::Picture p = full_width_frame();
    if (b->bar_v_ == 0) {
      EXPECT_TRUE(Near(At(p, 320, 470), {10, 10, 10}, 0)) << "no bar at the bottom";
      break;
    }
    bar_frames++;
  }
  EXPECT_EQ(bar_frames, 30);
}

// A stretched frame with only bit 1 of the screen flags is no 2D screen
// once it has 30 3D draws: no bars.
TEST_F(EdgeTest, BitOneWithThirtyThreeDDrawsHasNoBars) {
  StartBars();
  g.screen_flags = 2;
  Strips([](int, int) { return Rgb{100, 100, 100}; });
  Frame();
  EXPECT_EQ(b->bar_v_, 1250u) << "a 2D screen without 3D draws";
  Strips([](int, int) { return Rgb{100, 100, 100}; });
  Draws3d(30);
  Frame();
  EXPECT_EQ(b->bar_v_, 0u);
}

// A HUD frame (30 3D draws, then the elements) at 16:9 over the 4:3 layer
// at render scale 2, several frames so that each frame's analysis feeds the
// next; edges measured in the presenter's capture within one pixel.
TEST_F(EdgeTest, HudFrameInTheCapturedPicture) {
  Start(2);
  g.aspect = 1;
  g.screen_flags = 4;
  Front();
  vt::Picture p;
  for (int f = 0; f < 4; f++) {
    Fill(0, 0, 640, 480, {0, 0, 0});
    Draws3d(30);
    const gpu::State s = Screen();
    Quad(s, 20, 20, 60, 40, 0xFFFF0000);      // icon
    Quad(s, 220, 200, 420, 280, 0xFF00FF00);  // message box
    Quad(s, 600, 200, 640, 400, 0xFF0000FF);  // gauge
    p = Frame();
  }
  ASSERT_GT(p.width, 0u);
  EXPECT_EQ(b->hud_.prev_hud_start, 29u) << "the analysis took the start count of the last 3D draw";
  const double k = p.width / 640.0;
  // First and one-past-last x of a colour on a row.
  auto run = [&](uint32_t y, Rgb c) {
    int32_t first = -1, last = -1;
    for (uint32_t x = 0; x < p.width; x++)
      if (Near(At(p, x, y), c, 8)) {
        if (first < 0) first = static_cast<int32_t>(x);
        last = static_cast<int32_t>(x) + 1;
      }
    return std::pair<int32_t, int32_t>(first, last);
  };
  // Guest x' = c + (x - c) 0.75, then the half-pixel move of the screen map.
  const struct {
    const char* name;
    double y;
    Rgb c;
    double x0, x1;
  } rows[] = {
      {"icon", 30, {255, 0, 0}, 15, 45},
      {"message box", 240, {0, 255, 0}, 245, 395},
      {"gauge", 300, {0, 0, 255}, 610, 640},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto [first, last] = run(static_cast<uint32_t>(r.y * k), r.c);
    EXPECT_NEAR(first, (r.x0 + 0.5) * k, 1);
    EXPECT_NEAR(last, std::min((r.x1 + 0.5) * k, static_cast<double>(p.width)), 1);
  }
}

TEST_F(EdgeTest, BarFillZeroGivesBlackBars) {
  testkit::EnvVar fill("VXM_BAR_FILL", "0");
  StartBars();
  Strips([](int, int) { return Rgb{200, 150, 100}; });
  const vt::Picture p = Frame();
  EXPECT_TRUE(Near(At(p, 320, 10), {0, 0, 0}, 0));
  EXPECT_TRUE(Near(At(p, 320, 470), {0, 0, 0}, 0));
  EXPECT_TRUE(Near(At(p, 320, 72), {200, 150, 100}, 0));
  EXPECT_FALSE(b->edge_.image);
}

// ---- Gamma -------------------------------------------------------------------------------------

TEST_F(PresentTest, GammaRamps) {
  Start();
  Front();
  const Rgb colours[3] = {{0, 128, 255}, {17, 200, 90}, {250, 3, 64}};
  for (int i = 0; i < 3; i++) Fill(i * 200, 0, i * 200 + 200, 480, colours[i]);
  uint8_t ramp[768];
  for (int i = 0; i < 768; i++) ramp[i] = static_cast<uint8_t>(255 - (i & 255));
  b->SetGammaRamp(ramp);
  vt::Picture p = Frame();
  for (int i = 0; i < 3; i++) {
    const Rgb c = colours[i];
    EXPECT_TRUE(Near(At(p, i * 200 + 100, 240), {255 - c.r, 255 - c.g, 255 - c.b}, 0)) << i;
  }
  // Another ramp: one upload, no new module.
  const size_t modules = b->modules_.size();
  const uint32_t uploads = b->uploads_;
  for (int i = 0; i < 768; i++) ramp[i] = static_cast<uint8_t>((i & 255) / 2);
  b->SetGammaRamp(ramp);
  p = Frame();
  EXPECT_EQ(b->modules_.size(), modules);
  EXPECT_EQ(b->uploads_, uploads + 1);
  EXPECT_TRUE(Near(At(p, 100, 240), {0, 64, 127}, 0));
  // The identity: the plain copy again.
  for (int i = 0; i < 768; i++) ramp[i] = static_cast<uint8_t>(i & 255);
  b->SetGammaRamp(ramp);
  const uint32_t passes_before = b->uploads_;
  p = Frame();
  EXPECT_EQ(b->uploads_, passes_before);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(Near(At(p, i * 200 + 100, 240), colours[i], 0)) << i;
  EXPECT_EQ(b->modules_.size(), modules);
}

// Every channel value through a random ramp, each pixel of the composed
// picture against the ramp's own entries, at render scales 1 and 2.
class RampScale : public PresentTest, public testing::WithParamInterface<int> {};

TEST_P(RampScale, EveryValueThroughARandomRamp) {
  const int scale = GetParam();
  Start(scale);
  Front();
  Rgb strips[256];
  for (int i = 0; i < 256; i++) {
    strips[i] = {i, 255 - i, (i * 7) & 255};
    Fill(2 * i, 0, 2 * i + 2, 480, strips[i]);
  }
  const Rgb rest = {3, 250, 128};
  Fill(512, 0, 640, 480, rest);
  std::mt19937 rng(42 + scale);
  uint8_t ramp[768];
  for (uint8_t& v : ramp) v = static_cast<uint8_t>(rng());
  b->SetGammaRamp(ramp);
  const vt::Picture p = Frame();
  ASSERT_EQ(p.width, 640u * scale);
  ASSERT_EQ(p.height, 480u * scale);
  int wrong = 0;
  for (uint32_t y = 0; y < p.height; y++)
    for (uint32_t x = 0; x < p.width; x++) {
      const uint32_t gx = x / scale;
      const Rgb c = gx < 512 ? strips[gx / 2] : rest;
      const Rgb want = {ramp[c.r], ramp[256 + c.g], ramp[512 + c.b]};
      const Rgb got = At(p, x, y);
      if (!Near(got, want, 0) && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << got.r << " " << got.g << " " << got.b << " for "
                      << want.r << " " << want.g << " " << want.b;
    }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, RampScale, testing::Values(1, 2));

// ---- Layers --------------------------------------------------------------------------------------

// The bounding box of pixels differing from the background.
struct Box {
  uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
};
Box Drawn(const vt::Picture& p, Rgb background) {
  Box box;
  for (uint32_t y = 0; y < p.height; y++)
    for (uint32_t x = 0; x < p.width; x++)
      if (!Near(At(p, x, y), background, 0)) {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x + 1);
        box.y1 = std::max(box.y1, y + 1);
      }
  return box;
}

class LayerTest : public PresentTest {
 protected:
  void StartLayers(uint32_t w = 1280, uint32_t h = 720) {
    Start();
    Front(w, h);
    Fill(0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h), kBack);
  }
  static constexpr Rgb kBack = {0, 200, 100};
};

TEST_F(LayerTest, FrameRatePictureRectangleBlendingAndValues) {
  StartLayers();
  nv2a_present_set_show_fps(1);
  nv2a_fps_drawn_outside = 0;
  g.fps.assign(1024 * 128, 0xFFFFFFFFu);
  g.fps_w = 1024;
  g.fps_h = 128;
  g.fps_gen = 1;
  vt::Picture p = Frame();
  const Box box = Drawn(p, kBack);
  EXPECT_NEAR(box.x0, 8.64, 1);
  EXPECT_NEAR(box.y0, 2.88, 1);
  EXPECT_NEAR(box.x1, 8.64 + 1032.192, 1);
  EXPECT_NEAR(box.y1, 2.88 + 129.024, 1);
  EXPECT_EQ(nv2a_fps_drawn_outside, 1);
  EXPECT_EQ(*gpu::Hooks().fps_target_h, 720);
  // Premultiplied: colour + (1 - alpha) x background.
  g.fps.assign(1024 * 128, 0x80402010u);
  g.fps_gen = 2;
  p = Frame();
  const double keep = 1 - 128 / 255.0;
  EXPECT_TRUE(Near(At(p, 500, 60), {static_cast<int>(std::lround(0x40 + keep * kBack.r)),
                                    static_cast<int>(std::lround(0x20 + keep * kBack.g)),
                                    static_cast<int>(std::lround(0x10 + keep * kBack.b))},
                   1));
}

// The text scale of the output height: 0.021 x H over the whole-pixel text
// size, clamped to 9..40 (at 4:3 the squeeze is 1).
struct TextCase {
  const char* name;
  uint32_t w, h;
  int scale;
  double t;
};
class TextScale : public LayerTest, public testing::WithParamInterface<TextCase> {};

TEST_P(TextScale, FrameRateLayerHeight) {
  const TextCase& c = GetParam();
  Start(c.scale);
  Front(c.w, c.h);
  Fill(0, 0, static_cast<int32_t>(c.w), static_cast<int32_t>(c.h), kBack);
  g.aspect = 0;
  nv2a_present_set_show_fps(1);
  g.fps.assign(1024 * 128, 0xFFFFFFFFu);
  g.fps_w = 1024;
  g.fps_h = 128;
  g.fps_gen = 1;
  const vt::Picture p = Frame();
  const double H = static_cast<double>(c.h) * c.scale;
  ASSERT_EQ(p.height, H);
  const Box box = Drawn(p, kBack);
  EXPECT_NEAR(box.y0, 0.004 * H, 1);
  EXPECT_NEAR(box.y1 - 0.004 * H, 128 * c.t, 1);
  EXPECT_NEAR(box.x0, 0.012 * H, 1);
  EXPECT_NEAR(box.x1, std::min(0.012 * H + 1024 * c.t, static_cast<double>(p.width)), 1);
}

INSTANTIATE_TEST_SUITE_P(Heights, TextScale,
                         testing::Values(TextCase{"h300", 400, 300, 1, 0.7}, TextCase{"h2160", 960, 720, 3, 1.134}),
                         [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

TEST_F(LayerTest, VersionPictureEndsInTheCorner) {
  StartLayers();
  g.version_shown = 1;
  g.version.assign(200 * 50, 0xFFFFFFFFu);
  g.version_w = 200;
  g.version_h = 50;
  g.version_gen = 1;
  const vt::Picture p = Frame();
  const Box box = Drawn(p, kBack);
  EXPECT_NEAR(box.x1, 1280 - 0.012 * 720, 1);
  EXPECT_NEAR(box.y1, 720 - 0.012 * 720, 1);
  EXPECT_NEAR(box.x1 - box.x0, 200 * 1.008, 1);
  EXPECT_NEAR(box.y1 - box.y0, 50 * 1.008, 1);
}

TEST_F(LayerTest, CrosshairOffsetInModeOneCentredInModeTwo) {
  StartLayers();
  g.crosshair.assign(64 * 64, 0xFFFF0000u);
  g.bow = 1;
  const double S = 0.0275 * 720;
  vt::Picture p = Frame();
  Box box = Drawn(p, kBack);
  EXPECT_NEAR((box.x0 + box.x1) / 2.0, 640 + 8.64, 1);
  EXPECT_NEAR((box.y0 + box.y1) / 2.0, 360 + 8.64, 1);
  EXPECT_NEAR(box.y1 - box.y0, S, 1);
  EXPECT_NEAR(box.x1 - box.x0, S, 1);
  g.bow = 2;  // the crosshair is not asked for again
  p = Frame();
  box = Drawn(p, kBack);
  EXPECT_NEAR((box.x0 + box.x1) / 2.0, 640, 1);
  EXPECT_NEAR((box.y0 + box.y1) / 2.0, 360, 1);
}

TEST_F(LayerTest, QuickMenuPlacementAndOtherSizes) {
  StartLayers();
  g.quick_scale = 100;
  g.quick_open = 1;
  g.quick.assign(384 * 312, 0xFF112233u);
  vt::Picture p = Frame();
  Box box = Drawn(p, kBack);
  EXPECT_EQ(box.x0, 0u);
  EXPECT_EQ(box.y0, 408u);
  EXPECT_EQ(box.x1, 384u);
  EXPECT_EQ(box.y1, 720u);
  // A layer of another size is not drawn.
  gpu::QuickPeek q;
  b->CaptureQuick(q);
  q.quick_layer.resize(384 * 311);
  b->UseQuick(q);
  b->peek_given_ = true;
  p = Frame();
  box = Drawn(p, kBack);
  EXPECT_EQ(box.x1, 0u);
}

// ---- Quick-menu background ------------------------------------------------------------------------

// Bilinear sampling with clamp to edge over an 8-bit picture, as the passes
// sample.
struct Plane {
  uint32_t w, h;
  std::vector<double> c[3];
  double Texel(int ch, int x, int y) const {
    x = std::clamp(x, 0, static_cast<int>(w) - 1);
    y = std::clamp(y, 0, static_cast<int>(h) - 1);
    return c[ch][static_cast<size_t>(y) * w + x];
  }
  double Sample(int ch, double u, double v) const {
    const double x = u * w - 0.5, y = v * h - 0.5;
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    return (Texel(ch, x0, y0) * (1 - fx) + Texel(ch, x0 + 1, y0) * fx) * (1 - fy) +
           (Texel(ch, x0, y0 + 1) * (1 - fx) + Texel(ch, x0 + 1, y0 + 1) * fx) * fy;
  }
  // One pass into a w x h plane of 8-bit values.
  static Plane Pass(uint32_t w, uint32_t h, const std::function<void(double u, double v, double out[3])>& f) {
    Plane p{w, h, {}};
    for (auto& ch : p.c) ch.resize(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        double o[3];
        f((x + 0.5) / w, (y + 0.5) / h, o);
        for (int ch = 0; ch < 3; ch++)
          p.c[ch][static_cast<size_t>(y) * w + x] = std::round(std::clamp(o[ch], 0.0, 1.0) * 255) / 255;
      }
    return p;
  }
};

Plane BackgroundReference(const Plane& src) {
  const Plane reduced = Plane::Pass(640, 360, [&](double u, double v, double o[3]) {
    for (int ch = 0; ch < 3; ch++) {
      double s = 0;
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          s += src.Sample(ch, u - 0.375 / 640 + x * 0.25 / 640, v - 0.375 / 360 + y * 0.25 / 360);
      o[ch] = s / 16;
    }
  });
  auto blur = [](const Plane& from, double dx, double dy) {
    return Plane::Pass(640, 360, [&](double u, double v, double o[3]) {
      for (int ch = 0; ch < 3; ch++) {
        double s = from.Sample(ch, u, v) * atof(gpu::vkb::BLUR_CENTRE);
        for (size_t k = 0; k < gpu::vkb::BLUR_TAPS; k++) {
          const double off = atof(gpu::vkb::BLUR_OFFSETS[k]), wgt = atof(gpu::vkb::BLUR_WEIGHTS[k]);
          s += (from.Sample(ch, u + dx * off, v + dy * off) + from.Sample(ch, u - dx * off, v - dy * off)) * wgt;
        }
        o[ch] = s;
      }
    });
  };
  const Plane h = blur(reduced, 1.0 / 640, 0);
  const Plane vb = blur(h, 0, 1.0 / 360);
  return Plane::Pass(640, 360, [&](double u, double v, double o[3]) {
    for (int ch = 0; ch < 3; ch++) o[ch] = vb.Sample(ch, u, v) * 0.80;
  });
}

TEST_F(LayerTest, QuickMenuBackgroundMatchesTheCpuReference) {
  Start();
  Front(640, 360);
  Plane src{640, 360, {}};
  for (auto& ch : src.c) ch.resize(640 * 360);
  for (int by = 0; by < 9; by++)
    for (int bx = 0; bx < 16; bx++) {
      const Rgb c = {(bx * 53 + by * 31) % 256, (bx * 17 + by * 97) % 256, (bx * bx + by * 11) % 256};
      Fill(bx * 40, by * 40, bx * 40 + 40, by * 40 + 40, c);
      for (int y = by * 40; y < by * 40 + 40; y++)
        for (int x = bx * 40; x < bx * 40 + 40; x++) {
          src.c[0][y * 640 + x] = c.r / 255.0;
          src.c[1][y * 640 + x] = c.g / 255.0;
          src.c[2][y * 640 + x] = c.b / 255.0;
        }
    }
  g.quick_scale = 100;
  g.quick_open = 1;
  g.frozen = 1;
  g.quick.assign(384 * 312, 0);  // transparent: the background shows whole
  const vt::Picture p = Frame();
  ASSERT_EQ(p.width, 640u);
  const Plane want = BackgroundReference(src);
  int worst = 0;
  for (uint32_t y = 0; y < 360; y++)
    for (uint32_t x = 0; x < 640; x++) {
      const uint8_t* q = p.at(x, y);
      for (int ch = 0; ch < 3; ch++)
        worst = std::max(worst, std::abs(q[ch] - static_cast<int>(std::lround(want.c[ch][y * 640 + x] * 255))));
    }
  EXPECT_LE(worst, 2);
}

// Vertex data for draws of the shared-mode frames: a header whose common
// word has bit 31 names its data directly.
uint32_t VertexBuffer(uint32_t header, uint32_t data, const void* v, uint32_t bytes) {
  guest_write32(header, 0x80000001u);
  guest_write32(header + 4, data);
  memcpy(guest_ptr(data), v, bytes);
  return header;
}

// Frames of two 3D triangles over the left half and a HUD square: the end of
// frame carries the HUD start count (only with an output picture), and from
// the second frame on Draw blurs the background right before it, so the HUD
// stays sharp; with VXM_QUICK_BLUR_ALL the end of frame blurs all of it.
TEST_F(LayerTest, QuickBackgroundBlurredBeforeTheHudOverFrames) {
  struct V3 {
    float x, y, z;
    uint32_t argb;
  };
  struct V2 {
    float x, y, z, rhw;
    uint32_t argb;
  };
  const uint32_t white = 0xFFFFFFFF;
  const V3 tri[2][3] = {{{-1, 1, 0.5f, white}, {0, 1, 0.5f, white}, {-1, -1, 0.5f, white}},
                        {{0, 1, 0.5f, white}, {0, -1, 0.5f, white}, {-1, -1, 0.5f, white}}};
  const V2 hud[4] = {{500, 40, 0, 1, white}, {540, 40, 0, 1, white}, {500, 80, 0, 1, white}, {540, 80, 0, 1, white}};
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "VXM_QUICK_BLUR_ALL" : "blurred in Draw");
    testkit::EnvVar blur_all("VXM_QUICK_BLUR_ALL", all ? "1" : nullptr);
    Start();
    Front(640, 480);
    g.quick_scale = 100;
    g.quick_open = 1;
    g.frozen = 1;
    g.quick.assign(384 * 312, 0);
    g.aspect = 0;  // 4:3: the HUD square keeps its place
    const uint32_t buffers[3] = {VertexBuffer(0x00800000, 0x00801000, tri[0], sizeof tri[0]),
                                 VertexBuffer(0x00810000, 0x00811000, tri[1], sizeof tri[1]),
                                 VertexBuffer(0x00820000, 0x00821000, hud, sizeof hud)};
    vt::Picture p;
    for (int frame = 0; frame < 3; frame++) {
      Fill(0, 0, 640, 480, {0, 0, 0});
      gpu::State s = state_;
      s.viewport = {0, 0, 640, 480, 0, 1};
      s.method[0x358 / 4] = 0x01010101;
      s.texture_state[0][12] = s.texture_state[0][16] = 2;
      s.texture_state[1][12] = s.texture_state[1][16] = 1;
      for (int m : {2, 3, 256})
        for (int i = 0; i < 4; i++) s.transform[m][i][i] = 1;
      s.vertex_shader_handle = 0x42;
      for (int t = 0; t < 2; t++) {
        s.stream[0] = {buffers[t], sizeof(V3)};
        b->Draw(s, 5, 0, 3, nullptr);
      }
      s.vertex_shader_handle = 0x44;
      s.stream[0] = {buffers[2], sizeof(V2)};
      b->Draw(s, 6, 0, 4, nullptr);
      EXPECT_EQ(b->quick_blurred_, !all && frame > 0) << frame;
      p = Frame();
      ASSERT_EQ(p.width, 640u);
    }
    EXPECT_EQ(b->hud_.prev_hud_start, 1u);
    // The first triangle under the blur, darkened to 80 %; what came after
    // it stays sharp unless the whole picture was blurred.
    EXPECT_NEAR(At(p, 50, 100).r, 204, 8);
    if (!all) {
      EXPECT_EQ(At(p, 280, 400).r, 255);
      for (uint32_t y = 40; y < 80; y++)
        for (uint32_t x = 500; x < 540; x++) ASSERT_EQ(At(p, x, y).r, 255) << x << ", " << y;
      EXPECT_EQ(At(p, 499, 60).r, 0);
    } else {
      EXPECT_NEAR(At(p, 280, 400).r, 204, 8);
      EXPECT_LT(At(p, 520, 60).r, 230);
      EXPECT_GT(At(p, 497, 60).r, 0);
    }
    b.reset();
  }
}

TEST_F(PresentTest, QuickMenuBackgroundCopySizesAndNothingBeforeTheLayerModule) {
  Start();
  Image picture;
  ASSERT_TRUE(b->PassImage(picture, 3840, 2160,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
  b->QuickMenuBackground(picture);
  EXPECT_FALSE(b->qmb_copy_.image);
  EXPECT_EQ(picture.layout, VK_IMAGE_LAYOUT_UNDEFINED);
  ASSERT_TRUE(b->ShaderModule(gpu::vkb::S2_VS, gpu::vkb::S2Text, true));
  ASSERT_TRUE(b->LinearSampler(b->layer_sampler_));
  b->QuickMenuBackground(picture);
  EXPECT_EQ(b->qmb_copy_.width, 1920u);
  EXPECT_EQ(b->qmb_copy_.height, 1080u);
  b->Retire(picture);
  ASSERT_TRUE(b->PassImage(picture, 2560, 1080,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
  b->QuickMenuBackground(picture);
  EXPECT_EQ(b->qmb_copy_.width, 1920u);
  EXPECT_EQ(b->qmb_copy_.height, 810u);
  EXPECT_EQ(picture.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  b->Flush();
  b->Retire(picture);
}

// ---- Output ring ---------------------------------------------------------------------------------

TEST_F(PresentTest, RingOfThreeAndOfTenWhileHolding) {
  Start();
  Front();
  Fill(0, 0, 640, 480, {1, 2, 3});
  auto made = [&] {
    int n = 0;
    for (const Image& i : b->out_ring_) n += i.image != VK_NULL_HANDLE;
    return n;
  };
  for (int i = 0; i < 12; i++) Frame();
  EXPECT_EQ(made(), 3);
  b->SetHold(true);
  for (int i = 0; i < 12; i++) b->Present(front_);
  EXPECT_EQ(made(), 10);
}

TEST_F(PresentTest, FrontOfAnotherSizeIsShownAtItsSize) {
  Start();
  const uint32_t sizes[][2] = {{640, 480}, {640, 480}, {800, 600}, {800, 600}, {800, 600}, {640, 480}, {1024, 768}};
  int frames = 0;
  for (const auto& s : sizes) {
    Front(s[0], s[1]);
    Fill(0, 0, static_cast<int32_t>(s[0]), static_cast<int32_t>(s[1]), {static_cast<int>(s[0] % 256), 9, 9});
    const vt::Picture p = Frame();
    frames++;
    ASSERT_EQ(p.width, s[0]) << frames;
    EXPECT_EQ(p.height, s[1]);
    EXPECT_TRUE(Near(At(p, s[0] - 1, s[1] - 1), {static_cast<int>(s[0] % 256), 9, 9}, 0));
  }
  EXPECT_EQ(captures_, frames);
}

// VXM_MODE_LOG above 1: one line every frame with an output picture.
TEST_F(PresentTest, ModeLogLine) {
  setenv("VXM_MODE_LOG", "2", 1);  // read at the first present of the process
  Start();
  Front();
  Fill(0, 0, 640, 480, {1, 1, 1});
  g.stretched = 1;
  g.screen_flags = 2;
  b->full_width_ = true;
  testing::internal::CaptureStderr();
  Frame();
  Frame();
  const std::string out = testing::internal::GetCapturedStderr();
  unsetenv("VXM_MODE_LOG");
  EXPECT_NE(out.find("[MODE] 1 stretched 1 screen 1 3d 0 (off-screen 0) draws 0 paused 1 cover 0.00\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[MODE] 2 stretched 1 screen 1 3d 0 (off-screen 0) draws 0 paused 0 cover 0.00\n"),
            std::string::npos)
      << out;
}

// ---- Hold and replay ------------------------------------------------------------------------------

TEST_F(PresentTest, HeldPicturesShownLater) {
  Start();
  Front();
  Fill(0, 0, 640, 480, {50, 60, 70});
  b->SetHold(true);
  const uint32_t start = nv2a_ext_pictures;
  b->Present(front_);
  EXPECT_EQ(nv2a_ext_pictures, start);
  const int64_t due = static_cast<int64_t>(nv2a_present_now_us()) + 100000;
  b->ShowHeld(due);
  EXPECT_TRUE(WaitFor([&] { return nv2a_ext_pictures == start + 1; }, 5000));
  EXPECT_GE(static_cast<int64_t>(nv2a_ext_set_us), due);
  b->ShowHeld(0);  // nothing held any more
  EXPECT_EQ(nv2a_ext_pictures, start + 1);
  b->Present(front_);
  b->ShowHeld(0);
  EXPECT_EQ(nv2a_ext_pictures, start + 2);

  b->Present(front_);
  const uint64_t t0 = nv2a_present_now_us();
  b->ShowHeldRepeated(3, 8333);
  EXPECT_GE(nv2a_ext_pictures, start + 3);  // the first at once (a slow run may show more by now)
  EXPECT_TRUE(WaitFor([&] { return nv2a_ext_pictures == start + 6; }, 5000));
  EXPECT_GE(nv2a_ext_set_us, t0 + 3 * 8333);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(nv2a_ext_pictures, start + 6);

  b->Present(front_);
  b->ShowHeldRepeated(0, 8333);
  EXPECT_EQ(nv2a_ext_pictures, start + 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(nv2a_ext_pictures, start + 7);
  // A replayed picture with a due time.
  b->SetHold(false);
  b->SetReplay(true);
  const int64_t at = static_cast<int64_t>(nv2a_present_now_us()) + 80000;
  b->ReplayShowAt(at);
  b->Present(front_);
  EXPECT_TRUE(WaitFor([&] { return nv2a_ext_pictures == start + 8; }, 5000));
  EXPECT_GE(static_cast<int64_t>(nv2a_ext_set_us), at);
  b->SetReplay(false);
}

TEST(ReplayValues, IndexAndPictures) {
  VulkanBackend b;
  const int rows[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {-5, 1}};
  for (const auto& r : rows) {
    b.ReplayIndex(r[0]);
    EXPECT_EQ(b.replay_index_, r[1]) << r[0];
  }
  b.copies_stale_ = 0;
  b.Pictures(0);  // counts as 1, the value in force
  EXPECT_EQ(b.copies_stale_, 0u);
  EXPECT_EQ(b.pictures_, 1);
  b.Pictures(3);
  EXPECT_EQ(b.copies_stale_, ~0u);
}

class ReplayTest : public PresentTest {
 protected:
  Target* Copy(int index) {
    auto it = b->targets_.find((static_cast<uint64_t>(FRONT_DATA) * 2) + (static_cast<uint64_t>(index) << 61));
    return it == b->targets_.end() ? nullptr : &it->second;
  }
  Rgb Centre(Target& t) {
    const std::string saved = b->dump_dir_;
    b->dump_dir_ = dir_.path();
    b->DumpTarget(t, "read");
    b->dump_dir_ = saved;
    const vt::Picture p = ReadPnm(dir_ / "read.ppm");
    return p.width ? At(p, p.width / 2, p.height / 2) : Rgb{-1, -1, -1};
  }
};

TEST_F(ReplayTest, CopiesMadeOnceRemadeAtNewSizeAndKeptWhileOpen) {
  Start();
  Front();
  Fill(0, 0, 640, 480, {200, 0, 0});
  b->ReplayIndex(2);
  b->SetReplay(true);
  b->SetReplay(false);
  ASSERT_TRUE(Copy(2));
  Fill(0, 0, 640, 480, {0, 200, 0});
  b->SetReplay(true);  // not stale: no second copy
  b->SetReplay(false);
  EXPECT_TRUE(Near(Centre(*Copy(2)), {200, 0, 0}, 0));
  // A resized target: a copy of the new size at the next stale replay.
  Front(800, 600);
  Fill(0, 0, 800, 600, {0, 0, 200});
  b->ReplaySkipped();
  b->SetReplay(true);
  b->SetReplay(false);
  ASSERT_TRUE(Copy(2));
  EXPECT_EQ(Copy(2)->image.width, 800u);
  EXPECT_TRUE(Near(Centre(*Copy(2)), {0, 0, 200}, 0));
  // Ending the hold keeps the copy that is the open colour attachment.
  b->SetHold(true);
  b->ReplayIndex(1);
  b->SetReplay(true);
  Fill(0, 0, 10, 10, {9, 9, 9});  // drawn into copy 1, left open
  ASSERT_TRUE(Copy(1));
  ASSERT_EQ(b->pass_colour_, Copy(1));
  b->SetHold(false);
  EXPECT_TRUE(Copy(1));
  EXPECT_FALSE(Copy(2));
  EXPECT_EQ(b->copies_stale_, ~0u);
  b->SetReplay(false);
}

// ---- The window ------------------------------------------------------------------------------------

TEST_F(PresentTest, ShownInTheWindow) {
  Start();
  Front();
  Fill(0, 0, 640, 480, {250, 10, 120});
  Frame();
  testkit::XTestInput input(x_->display());
  ASSERT_TRUE(input.ok());
  unsigned long win = 0;
  ASSERT_TRUE(WaitFor([&] { return (win = input.find_window(TITLE)) != 0; }, 5000));
  std::vector<uint32_t> shot;
  int w = 0, h = 0;
  EXPECT_TRUE(WaitFor([&] {
    nv2a_window_pump();
    b->Present(front_);
    shot = input.screenshot(win, (dir_ / "window.png").c_str(), &w, &h);
    return !shot.empty() && shot[static_cast<size_t>(h / 2) * w + w / 2] == 0xFA0A78u;
  }, 5000)) << w << "x" << h;
}

}  // namespace
}  // namespace vt
