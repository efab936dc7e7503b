// The glow passes and the draw adjustments on lavapipe (own device, full
// validation): the continuous area filter and the softening against CPU
// filters written from their formulas, wide sampling against a CPU box
// filter, and pictures of the adjusted draws.
#include <cmath>
#include <cstring>
#include <array>
#include <random>

#include "d3d/vulkan/adjust.h"
#include "d3d/vulkan/passes.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "runtime/recomp.h"
#include "tests/kit/env_var.h"
#include "tests/kit/layout.h"

namespace {

using gpu::vkb::Image;
using gpu::vkb::Target;

int32_t g_aspect = 1;   // PC setting 7
int32_t g_bloom = 0;    // PC setting 18
int32_t Setting(int32_t n) { return n == 7 ? g_aspect : n == 18 ? g_bloom : 0; }
float Aspect21x9() { return 64.0f / 27.0f; }

// RGBA of texel i of a B8G8R8A8 picture, 0..1.
void Texel(const std::vector<uint32_t>& px, size_t i, double out[4]) {
  const uint32_t v = px[i];
  out[0] = ((v >> 16) & 255) / 255.0;
  out[1] = ((v >> 8) & 255) / 255.0;
  out[2] = (v & 255) / 255.0;
  out[3] = (v >> 24) / 255.0;
}

uint8_t Unorm(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// The exact area-weighted mean of the continuous glow, from its definition.
std::vector<uint32_t> AreaFilter(const std::vector<uint32_t>& src, uint32_t sw, uint32_t sh, uint32_t W, uint32_t H,
                                 uint32_t stage, double xspan, const float th[4]) {
  std::vector<uint32_t> out(static_cast<size_t>(W) * H);
  const double rx = static_cast<double>(sw) / W, ry = static_cast<double>(sh) / H;
  double sx = rx, sy = ry;
  if (stage == 1) sy = sh * 8.0 / 256;
  if (stage == 2) sx = sw * xspan / 256;
  for (uint32_t py = 0; py < H; py++)
    for (uint32_t px = 0; px < W; px++) {
      const double cx = (px + 0.5) * rx, cy = (py + 0.5) * ry;
      const double lx = cx - sx / 2, hx = cx + sx / 2, ly = cy - sy / 2, hy = cy + sy / 2;
      double sum[4] = {};
      for (int64_t y = static_cast<int64_t>(std::floor(ly)); y < static_cast<int64_t>(std::ceil(hy)); y++) {
        const double wy = std::max(0.0, std::min(hy, y + 1.0) - std::max(ly, static_cast<double>(y)));
        for (int64_t x = static_cast<int64_t>(std::floor(lx)); x < static_cast<int64_t>(std::ceil(hx)); x++) {
          const double wx = std::max(0.0, std::min(hx, x + 1.0) - std::max(lx, static_cast<double>(x)));
          const int64_t tx = std::clamp<int64_t>(x, 0, sw - 1), ty = std::clamp<int64_t>(y, 0, sh - 1);
          double v[4];
          Texel(src, static_cast<size_t>(ty) * sw + tx, v);
          for (int c = 0; c < 4; c++) {
            if (stage == 0) v[c] = std::clamp(2 * (v[c] + th[c]) - 1, 0.0, 1.0);
            sum[c] += v[c] * wx * wy;
          }
        }
      }
      const double gain = stage == 1 || stage == 2 ? 256.0 / 255.0 : 1.0;
      uint8_t b[4];
      for (int c = 0; c < 4; c++) b[c] = Unorm(sum[c] / (sx * sy) * gain);
      out[static_cast<size_t>(py) * W + px] = static_cast<uint32_t>(b[3]) << 24 | b[0] << 16 | b[1] << 8 | b[2];
    }
  return out;
}

// One separable pass of a normalised Gaussian at whole-texel steps, edges
// clamped, written to 8 bits as the pass image holds it.
std::vector<uint32_t> GaussPass(const std::vector<uint32_t>& src, uint32_t w, uint32_t h, bool across, double sigma,
                                int radius) {
  std::vector<double> g;
  double total = 0;
  for (int i = -radius; i <= radius; i++) g.push_back(std::exp(-i * i / (2 * sigma * sigma))), total += g.back();
  std::vector<uint32_t> out(src.size());
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      double sum[4] = {};
      for (int i = -radius; i <= radius; i++) {
        const int64_t tx = across ? std::clamp<int64_t>(static_cast<int64_t>(x) + i, 0, w - 1) : x;
        const int64_t ty = across ? y : std::clamp<int64_t>(static_cast<int64_t>(y) + i, 0, h - 1);
        double v[4];
        Texel(src, static_cast<size_t>(ty) * w + tx, v);
        for (int c = 0; c < 4; c++) sum[c] += v[c] * g[i + radius] / total;
      }
      uint8_t b[4];
      for (int c = 0; c < 4; c++) b[c] = Unorm(sum[c]);
      out[static_cast<size_t>(y) * w + x] = static_cast<uint32_t>(b[3]) << 24 | b[0] << 16 | b[1] << 8 | b[2];
    }
  return out;
}

std::vector<uint32_t> Random(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (uint32_t& p : px) p = rng();
  return px;
}

class GlowTest : public vt::OwnDeviceTest, protected scenes::Kit {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    ASSERT_TRUE(layout_.ok());
    gpu::ShellHooks hooks = {};
    hooks.pc_setting = Setting;
    hooks.aspect_21_9 = Aspect21x9;
    gpu::InstallHooks(hooks);
    g_aspect = 1;
    g_bloom = 0;
    Start();
    out = b.get();
    if (!b->recording_) b->BeginRecording();
  }
  // A sampled picture holding `px`.
  void Source(Image& img, const std::vector<uint32_t>& px, uint32_t w, uint32_t h) {
    ASSERT_TRUE(b->MakeImage(img, VK_FORMAT_B8G8R8A8_UNORM, w, h, 1, 1, false, false,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1));
    ASSERT_TRUE(b->UploadPixels(img, px.data(), w, h));
  }
  vt::Picture ReadImage(Image& img) {
    Target t;
    t.image = img;
    vt::Picture p = Read(t);
    img.layout = t.image.layout;
    return p;
  }
  // Every pixel of `p` within 1 of `want` in each channel.
  static void ExpectNear(const vt::Picture& p, const std::vector<uint32_t>& want, uint32_t w, uint32_t h,
                         const std::string& what) {
    ASSERT_EQ(p.width, w) << what;
    ASSERT_EQ(p.height, h) << what;
    ASSERT_EQ(p.alpha.size(), static_cast<size_t>(w) * h) << what;
    uint32_t wrong = 0, worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
      const uint32_t v = want[i];
      const int e[4] = {static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255),
                        static_cast<int>(v >> 24)};
      const int g[4] = {p.rgb[i * 3], p.rgb[i * 3 + 1], p.rgb[i * 3 + 2], p.alpha[i]};
      for (int c = 0; c < 4; c++) {
        const uint32_t d = static_cast<uint32_t>(std::abs(e[c] - g[c]));
        worst = std::max(worst, d);
        if (d > 1 && wrong++ < 4)
          ADD_FAILURE() << what << ": pixel " << i % w << ", " << i / w << " channel " << c << " " << g[c]
                        << " expected " << e[c];
      }
    }
    EXPECT_EQ(wrong, 0u) << what << " (largest error " << worst << ")";
  }

  testkit::Layout layout_{testkit::layout_spec()};
};

TEST_F(GlowTest, ContinuousGlowPassIsTheExactAreaFilter) {
  const float threshold[4] = {-0.30f, -0.15f, 0.05f, -0.45f};
  for (int32_t scale : {1, 2}) {
    const uint32_t sw = 1280 * scale, sh = 720 * scale;
    const std::vector<uint32_t> px = Random(sw, sh, 17 + scale);
    Image src;
    Source(src, px, sw, sh);
    b->render_scale_ = scale;
    for (int32_t aspect : {1, 4}) {
      g_aspect = aspect;
      const double xspan = aspect == 1 ? 1.0 : 0.5;
      for (uint32_t stage = 0; stage < 4; stage++) {
        uint32_t W = 256, H = 256;
        if (stage < 3) gpu::vkb::GlowWorkingSize(stage, scale, W, H);
        const std::string what = gpu::StringPrintf("scale %d aspect %d stage %u", scale, aspect, stage);
        Image dst;
        ASSERT_TRUE(b->ContinuousGlowPass(src, dst, W, H, stage, threshold)) << what;
        EXPECT_EQ(dst.width, W);
        EXPECT_EQ(dst.height, H);
        ExpectNear(ReadImage(dst), AreaFilter(px, sw, sh, W, H, stage, xspan, threshold), W, H, what);
        b->Retire(dst);
      }
    }
    b->Retire(src);
  }
}

TEST_F(GlowTest, SoftenGlowIsTheSeparableGaussian) {
  const uint32_t w = 128, h = 128;
  const std::vector<uint32_t> px = Random(w, h, 5);
  Image src;
  Source(src, px, w, h);
  struct Row {
    int32_t level;
    int across_taps, down_taps;
  } rows[] = {{3, 11, 11}, {2, 3, 9}, {1, 3, 5}};
  for (const Row& r : rows) {
    const std::string what = gpu::StringPrintf("level %d", r.level);
    const gpu::vkb::SoftenShape across = gpu::vkb::SoftenGaussian(w, r.level, 0, 1.0);
    const gpu::vkb::SoftenShape down = gpu::vkb::SoftenGaussian(h, r.level, 1, 1.0);
    EXPECT_EQ(2 * across.radius + 1, r.across_taps) << what;
    EXPECT_EQ(2 * down.radius + 1, r.down_taps) << what;
    b->SoftenGlow(src, r.level);
    const std::vector<uint32_t> a = GaussPass(px, w, h, true, across.sigma, across.radius);
    ExpectNear(ReadImage(b->soften_b_), GaussPass(a, w, h, false, down.sigma, down.radius), w, h, what);
  }
  b->Retire(src);
}

TEST_F(GlowTest, WideSamplingAveragesTheTapsOfAFinerTarget) {
  b->render_scale_ = 4;
  b->anisotropy_ = 0;  // the stage's own point sampling
  // A 640 x 480 target at 4x holding a random picture, read into a
  // 128 x 96 target at 1x: 4 x 4 taps per pixel.
  const gpu::Surface big = Colour(640, 480);
  Target* t = b->TargetFor(big, false);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->image.width, 2560u);
  const std::vector<uint32_t> px = Random(2560, 1920, 9);
  ASSERT_TRUE(b->UploadPixels(t->image, px.data(), 2560, 1920));
  t->has_content = 1;
  gpu::State s = Screen(Colour(128, 96));
  Textured(s, big.resource);
  s.texture_state[0][gpu::vkb::TSS_ADDRESS_U] = s.texture_state[0][gpu::vkb::TSS_ADDRESS_V] = 3;
  // Not a flat draw: no footprint filter of its own.
  s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  // A linear texture is addressed in texels.
  Quad(s, 0, 0, 128, 96, 0xFFFFFFFF, 0, 0, 640, 480);
  Target* small = b->FindTarget(s.render_target, false);
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(small->image.width, 128u);
  std::vector<uint32_t> want(128 * 96);
  for (uint32_t y = 0; y < 96; y++)
    for (uint32_t x = 0; x < 128; x++) {
      double sum[4] = {};
      for (uint32_t j = 0; j < 4; j++)
        for (uint32_t i = 0; i < 4; i++) {
          double v[4];
          // Pixel centres lie on whole guest coordinates: the taps of
          // pixel x are texels 20x - 2 .. 20x + 1, clamped.
          const int64_t tx = std::clamp<int64_t>(20 * static_cast<int64_t>(x) - 2 + i, 0, 2559);
          const int64_t ty = std::clamp<int64_t>(20 * static_cast<int64_t>(y) - 2 + j, 0, 1919);
          Texel(px, static_cast<size_t>(ty) * 2560 + tx, v);
          for (int c = 0; c < 4; c++) sum[c] += v[c] / 16;
        }
      want[y * 128 + x] = static_cast<uint32_t>(Unorm(sum[3])) << 24 | Unorm(sum[0]) << 16 | Unorm(sum[1]) << 8 |
                          Unorm(sum[2]);
    }
  vt::Picture p = Read(*small);
  // The draw writes the alpha of the stage too.
  ExpectNear(p, want, 128, 96, "wide taps");
}

// ---- The game's glow chain through Draw ----------------------------------------------------------

// The synthetic chain: the finished picture S (640 x 480) read by the bright
// extraction into G0 (256 x 256), blurred vertically into G1 (256 x 128) and
// horizontally into G2 (128 x 128), and the composite of G2 over S.
class GlowDrawTest : public GlowTest {
 protected:
  void SetUp() override {
    GlowTest::SetUp();
    saved_ = gpu::vkb::g_glow_fingerprints;
    bright_.def[0] = 0x0B;
    blur_.def[0] = 0xB1;
    gpu::vkb::g_glow_fingerprints = {gpu::vkb::ShaderFingerprint(bright_), gpu::vkb::ShaderFingerprint(blur_)};
  }
  void TearDown() override {
    gpu::vkb::g_glow_fingerprints = saved_;
    GlowTest::TearDown();
  }
  gpu::Surface Swizzled(uint32_t lw, uint32_t lh) {
    const uint32_t data = Alloc(4u << (lw + lh));
    const uint32_t format = 6u << 8 | 1u << 16 | lw << 20 | lh << 24 | 0x29;
    return {Header(0x00050001, data, format), data, format, 0};
  }
  void Build() {
    screen = Colour(640, 480);
    g0 = Swizzled(8, 8);
    g1 = Swizzled(8, 7);
    g2 = Swizzled(7, 7);
    Screen(screen, 0xFF202020);
  }
  // One pass of the chain: kind 0, 1 or 2.
  void Pass(int kind) {
    const gpu::Surface* target[3] = {&g0, &g1, &g2};
    const gpu::Surface* source[3] = {&screen, &g0, &g1};
    gpu::State s;
    s.render_target = *target[kind];
    uint32_t W = 0, H = 0;
    gpu::SurfaceSize(s.render_target, W, H);
    s.viewport = {0, 0, W, H, 0, 1};
    s.method[0x358 / 4] = 0x01010101;
    s.vertex_shader_handle = 0x404;  // position with rhw, four coordinate pairs
    s.pixel_shader = std::make_shared<gpu::PixelShader>(kind == 0 ? bright_ : blur_);
    s.render_state[gpu::vkb::RS_PS_TEXTURE_MODES] = kind == 0 ? 1 : 0x8421;
    for (uint32_t k = 0; k < 2; k++) s.method[0xA60 / 4 + k] = s.method[0xA80 / 4 + k] = 0x40404040;
    const uint32_t stages = kind == 0 ? 1 : 4;
    for (uint32_t i = 0; i < stages; i++) {
      s.texture[i] = source[kind]->resource;
      s.texture_state[i][gpu::vkb::TSS_ADDRESS_U] = s.texture_state[i][gpu::vkb::TSS_ADDRESS_V] = 3;
      s.texture_state[i][gpu::vkb::TSS_MAG] = s.texture_state[i][gpu::vkb::TSS_MIN] = 2;
    }
    static constexpr float kOffsets[4] = {1.0f / 128, 3.0f / 128, -1.0f / 128, -3.0f / 128};
    std::vector<float> v;
    for (const auto& c : {std::array<float, 2>{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
      v.insert(v.end(), {c[0] * static_cast<float>(W), c[1] * static_cast<float>(H), 0, 1});
      for (uint32_t i = 0; i < 4; i++) {
        float u = c[0], w = c[1];
        if (kind == 0) u *= 640, w *= 480;
        if (kind == 1) w += kOffsets[i];
        if (kind == 2) u += kOffsets[i];
        v.insert(v.end(), {u, w});
      }
    }
    s.stream[0] = {Buffer(v.data(), static_cast<uint32_t>(v.size() * 4)), 48};
    b->Draw(s, scenes::STRIP, 0, 4, nullptr);
  }
  // The additive full-screen quad of G2 twice over (modulate 2x with a
  // white texture factor).
  void Composite() {
    gpu::State s;
    s.render_target = screen;
    s.viewport = {0, 0, 640, 480, 0, 1};
    s.method[0x358 / 4] = 0x01010101;
    s.texture_state[1][12] = 1;
    s.vertex_shader_handle = scenes::FVF_SCREEN;
    s.method[0x304 / 4] = 1;
    s.method[0x344 / 4] = 1;
    s.method[0x348 / 4] = 1;
    s.method[0x350 / 4] = 0x8006;
    Textured(s, g2.resource);
    s.texture_state[0][12] = 5;
    s.texture_state[0][14] = 2;
    s.texture_state[0][15] = 3;
    s.render_state[gpu::vkb::RS_TFACTOR] = 0xFFFFFFFF;
    Quad(s, 0, 0, 640, 480, 0xFFFFFFFF, 0, 0, 1, 1);
  }
  uint32_t ScreenPixel() {
    const vt::Picture p = Read(*b->FindTarget(screen, false));
    const uint8_t* px = p.at(320, 240);
    return static_cast<uint32_t>(px[0] << 16 | px[1] << 8 | px[2]);
  }
  void ClearG2() {
    gpu::State s;
    s.render_target = g2;
    s.viewport = {0, 0, 128, 128, 0, 1};
    b->Clear(s, 0, nullptr, 0xF0, 0xFF202020, 1.0f, 0);
  }

  gpu::vkb::GlowFingerprints saved_{};
  gpu::PixelShader bright_, blur_;
  gpu::Surface screen{}, g0{}, g1{}, g2{};
};

TEST_F(GlowDrawTest, CompositeOfThisFrameByMode) {
  struct Row {
    int32_t bloom;  // PC setting 18
    uint32_t same_frame, next_frame;
    uint32_t final_blur_presents;  // after the second blur
  } rows[] = {
      // Mode 0: the recognizer is never asked, the composite is drawn.
      {0, 0x606060, 0xA0A0A0, 0xFFFFFFFFu},
      // Mode 3: only this frame's composite is left out.
      {3, 0x202020, 0x606060, 0},
      // Mode 2 (setting 1): the composite reads the softened glow.
      {1, 0x606060, 0xA0A0A0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "setting " << r.bloom);
    Start();
    out = b.get();
    g_bloom = r.bloom;
    Build();
    const uint32_t presents = b->presents_;
    for (int kind = 0; kind < 3; kind++) Pass(kind);
    EXPECT_EQ(b->drawn_, 3u) << "the extraction and the blurs are drawn";
    EXPECT_EQ(b->final_blur_.presents, r.final_blur_presents == 0 ? presents : r.final_blur_presents);
    ClearG2();
    Composite();
    EXPECT_EQ(ScreenPixel(), r.same_frame);
    b->Present(screen);
    // A later frame lays the same texture again without its own blur.
    Composite();
    EXPECT_EQ(ScreenPixel(), r.next_frame);
  }
}

TEST_F(GlowDrawTest, ContinuousChainRecordsAndInvalidation) {
  testkit::EnvVar bloom("VXM_BLOOM", "1");
  for (bool interfere : {false, true}) {
    SCOPED_TRACE(interfere ? "a game draw into G1 between the blurs" : "the chain alone");
    Start();
    out = b.get();
    Build();
    const uint32_t presents = b->presents_;
    Pass(0);
    Pass(1);
    EXPECT_EQ(b->glow_chain_[0].presents, presents);
    EXPECT_EQ(b->glow_chain_[1].presents, presents);
    EXPECT_EQ(b->glow_chain_[1].address, g1.data & 0x7FFFFFFFu);
    if (interfere) {
      gpu::State s = Screen(g1, 0xFF000000);
      EXPECT_EQ(b->glow_chain_[1].presents, 0xFFFFFFFFu) << "the clear forgets it";
      Quad(s, 0, 0, 256, 128, 0xFFFFFFFF);
    }
    Pass(2);
    EXPECT_EQ(b->glow_chain_[2].presents == presents, !interfere);
    EXPECT_EQ(b->glow_targets_.count(g2.data) != 0, !interfere);
    // The second blur's target is kept at twice the guest size in mode 1.
    EXPECT_EQ(b->TargetFor(g2, false)->image.width, interfere ? 128u : 256u);
    uint32_t w = 0, h = 0;
    gpu::vkb::GlowWorkingSize(2, b->render_scale_, w, h);
    EXPECT_EQ(b->glow_work_[2].width, interfere ? 0u : w);
    b->Present(screen);
  }
}

TEST_F(GlowDrawTest, StrengthVariantAndConstant) {
  for (const char* strength : {"0.5", "1"}) {
    SCOPED_TRACE(strength);
    testkit::EnvVar bloom("VXM_BLOOM", "1");
    testkit::EnvVar value("VXM_GLOW_STRENGTH", strength);
    Start();
    out = b.get();
    Build();
    for (int kind = 0; kind < 3; kind++) Pass(kind);
    const size_t before = b->modules_.size();
    Composite();
    EXPECT_EQ(b->drawn_, 4u);
    const gpu::vkb::DrawData& d = b->DrawRecord();
    ASSERT_EQ(d.dc.bytes.size(), sizeof(gpu::vkb::DrawConstants));
    gpu::vkb::DrawConstants dc;
    memcpy(&dc, d.dc.bytes.data(), sizeof dc);
    EXPECT_FLOAT_EQ(dc.bumpmat[3][2], strtof(strength, nullptr));
    // Vertex and pixel module of the composite, and the variant below 1.
    EXPECT_EQ(b->modules_.size() - before, strength[0] == '1' ? 2u : 3u);
  }
}

TEST_F(GlowDrawTest, BrightPassCorrectionAboveTwoHundredFiftySixPixels) {
  for (int32_t scale : {1, 2}) {
    SCOPED_TRACE(scale);
    Start();
    out = b.get();
    b->render_scale_ = scale;
    g_bloom = 1;  // mode 2
    Build();
    Pass(0);
    EXPECT_EQ(b->FindTarget(g0, false)->image.width, 256u * scale);
    Pass(1);
    EXPECT_EQ(b->glow_resample_.image != VK_NULL_HANDLE, scale == 2);
  }
}

// ---- Spark strokes and heat haze ------------------------------------------------------------------

// Lit pixels (red above half) in column x, or in row y when `row`.
uint32_t Lit(const vt::Picture& p, uint32_t at, bool row) {
  uint32_t n = 0;
  const uint32_t len = row ? p.width : p.height;
  for (uint32_t i = 0; i < len; i++) n += (row ? p.at(i, at) : p.at(at, i))[0] > 128;
  return n;
}

TEST_F(GlowTest, SparkStrokesKeepTheirScreenWidth) {
  b->render_scale_ = 2;
  struct Vtx {
    float x, y, z;
    uint32_t argb;
  };
  struct Row {
    const char* name;
    int32_t aspect;
    float x0, y0, x1, y1;
  } rows[] = {
      {"horizontal at 21:9", 3, -0.6f, 0.1f, 0.6f, 0.1f},
      {"diagonal at 21:9", 3, -0.5f, -0.4f, 0.5f, 0.4f},
      {"diagonal at 16:9", 1, -0.5f, -0.4f, 0.5f, 0.4f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_aspect = r.aspect;
    const gpu::Surface target = Colour(640, 480);
    gpu::State s = Screen(target);
    s.vertex_shader_handle = 0x42;
    s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
    s.method[0x304 / 4] = 1;
    s.method[0x344 / 4] = 0x302;
    s.method[0x348 / 4] = 1;
    s.method[0x350 / 4] = 0x8006;
    const float width = 2;
    memcpy(&s.render_state[gpu::vkb::RS_LINE_WIDTH], &width, 4);
    for (int m : {2, 3, 256})
      for (int i = 0; i < 4; i++) s.transform[m][i][i] = 1;
    const Vtx v[2] = {{r.x0, r.y0, 0.5f, 0xFFFFFFFF}, {r.x1, r.y1, 0.5f, 0xFFFFFFFF}};
    s.stream[0] = {Buffer(v, sizeof v), sizeof(Vtx)};
    b->DrawRecord().spark = gpu::Assembled{};
    b->Draw(s, 2, 0, 2, nullptr);
    const bool stroke = r.aspect == 3;
    EXPECT_EQ(b->DrawRecord().spark.draw_count, stroke ? 6u : 0u);
    if (!stroke) continue;
    const float w = b->wide_lines_ ? std::min(b->max_line_, 4.0f) : 1.0f;
    // The width holds on the screen, where the picture is shown b times
    // wider: across a column it spans w / cos of the shown angle.
    const double bf = (64.0 / 27.0) / (16.0 / 9.0);
    const double dx = (r.x1 - r.x0) * 640 * bf, dy = (r.y1 - r.y0) * 480;
    const double expected = w / (std::fabs(dx) / std::hypot(dx, dy));
    const vt::Picture p = Read(*b->FindTarget(target, false));
    EXPECT_NEAR(Lit(p, 640, false), expected, 1.0) << "w " << w;
  }
}

TEST_F(GlowTest, HeatHazeFadesAtThePicturesEdges) {
  b->anisotropy_ = 0;
  // The picture behind the haze: red rises across it.
  const gpu::Surface picture = Colour(640, 480);
  Target* t = b->TargetFor(picture, false);
  ASSERT_NE(t, nullptr);
  std::vector<uint32_t> px(640 * 480);
  auto red = [](int64_t x) { return static_cast<uint32_t>(std::lround(std::clamp<int64_t>(x, 0, 639) * 255.0 / 639)); };
  for (uint32_t y = 0; y < 480; y++)
    for (uint32_t x = 0; x < 640; x++) px[y * 640 + x] = 0xFF000000u | red(x) << 16;
  ASSERT_TRUE(b->UploadPixels(t->image, px.data(), 640, 480));
  t->has_content = 1;
  for (uint32_t address : {3u, 1u}) {
    SCOPED_TRACE(address == 3 ? "clamped" : "wrapping");
    const gpu::Surface target = Colour(640, 480);
    gpu::State s = Screen(target);
    Textured(s, picture.resource);
    s.texture_state[0][gpu::vkb::TSS_ADDRESS_U] = s.texture_state[0][gpu::vkb::TSS_ADDRESS_V] = address;
    s.texture_state[0][21] = 0x100;  // projected coordinates
    s.method[0x304 / 4] = 1;
    s.method[0x344 / 4] = 0x302;
    s.method[0x348 / 4] = 0x303;
    // Every pixel moved 10.25 texels to the right.
    Quad(s, 0, 0, 640, 480, 0xFFFFFFFF, 10.25f, 0, 650.25f, 480);
    const vt::Picture p = Read(*b->FindTarget(target, false));
    uint32_t wrong = 0;
    for (uint32_t x = 0; x < 640; x++) {
      double u = x + 10.25;  // texels at the pixel's centre
      if (address == 3) {
        const double bx = (x + 0.5) / 640, d = (u - (x + 0.5)) / 640;
        u = (bx + d * std::clamp((1 - bx) / 0.03, 0.0, 1.0)) * 640;
      } else if (u >= 640) {
        u -= 640;
      }
      const int64_t texel = static_cast<int64_t>(std::floor(u));
      const int got = p.at(x, 100)[0];
      // A coordinate on a texel border may take either side.
      const bool ok = std::abs(got - static_cast<int>(red(texel))) <= 1 ||
                      std::abs(got - static_cast<int>(red(texel - 1))) <= 1;
      if (!ok && wrong++ < 4) ADD_FAILURE() << "x " << x << ": " << got << " expected " << red(texel);
    }
    EXPECT_EQ(wrong, 0u);
    // The last pixels are not smeared with the border texel (twelve would be).
    uint32_t border = 0;
    for (uint32_t x = 600; x < 640; x++) border += p.at(x, 100)[0] == 255;
    if (address == 3) {
      EXPECT_LE(border, 4u);
    }
  }
}

// ---- The split, quad snapping and the quick-menu background --------------------------------------

TEST_F(GlowTest, SplitOncePerDrawAndPicturesAlike) {
  std::vector<uint8_t> pictures[2];
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "split" : "VXM_D3D_SPLIT=0");
    testkit::EnvVar split("VXM_D3D_SPLIT", run == 0 ? nullptr : "0");
    Start();
    out = b.get();
    // Two full-size targets rendered into, then read together by one draw
    // into a third, and again by the next draw.
    const gpu::Surface a = Colour(640, 480), c = Colour(640, 480), d = Colour(640, 480);
    gpu::State sa = Screen(a);
    Quad(sa, 0, 0, 320, 480, 0xFFFF0000);
    gpu::State sc = Screen(c);
    Quad(sc, 0, 0, 640, 240, 0xFF00FF00);
    gpu::State sd = Screen(d);
    Textured(sd, a.resource);
    sd.texture[1] = c.resource;
    sd.texture_state[1][12] = 7;  // add
    sd.texture_state[1][14] = 2;
    sd.texture_state[1][15] = 1;
    sd.texture_state[1][16] = 2;
    sd.texture_state[1][18] = 1;
    sd.texture_state[1][gpu::vkb::TSS_MAG] = sd.texture_state[1][gpu::vkb::TSS_MIN] = 1;
    const uint32_t before = b->DrawRecord().splits;
    Quad(sd, 0, 0, 640, 480, 0xFFFFFFFF, 0, 0, 640, 480);
    EXPECT_EQ(b->DrawRecord().splits - before, run == 0 ? 1u : 0u);
    Quad(sd, 0, 0, 640, 480, 0xFFFFFFFF, 0, 0, 640, 480);
    EXPECT_EQ(b->DrawRecord().splits - before, run == 0 ? 1u : 0u) << "the marks were cleared";
    const vt::Picture p = Read(*b->FindTarget(d, false));
    pictures[run] = p.rgb;
    EXPECT_EQ(p.at(100, 100)[0], 255);
    EXPECT_EQ(p.at(100, 100)[1], 255);
    EXPECT_EQ(p.at(500, 400)[0], 0);
  }
  EXPECT_TRUE(pictures[0] == pictures[1]);
}

TEST_F(GlowTest, QuadSnappingAtScaleTwo) {
  const std::vector<uint32_t> texels =
      Swizzled(64, [](uint32_t x, uint32_t y) { return 0xFF0000FFu | (x * 4) << 16 | (y * 4) << 8; });
  const uint32_t texture = Texture(6, 6, 1, texels.data(), static_cast<uint32_t>(texels.size() * 4));
  struct Row {
    bool snap;
    float at;  // guest place of the top-left corner
    uint32_t x0, y0;  // first covered host column and row
  } rows[] = {{true, 100.3f, 202, 102}, {true, 100.1f, 202, 102}, {false, 100.1f, 201, 101}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.snap ? "snapped " : "VXM_D3D_NO_QUADSNAP ") << r.at);
    testkit::EnvVar off("VXM_D3D_NO_QUADSNAP", r.snap ? nullptr : "1");
    Start();
    out = b.get();
    b->render_scale_ = 2;
    b->anisotropy_ = 0;
    const gpu::Surface target = Colour(640, 480);
    gpu::State s = Screen(target);
    Textured(s, texture);
    // A 64 x 64 quad of the 64 x 64 texture.
    const float y = r.at - 50;
    Quad(s, r.at, y, r.at + 64, y + 64, 0xFFFFFFFF);
    const vt::Picture p = Read(*b->FindTarget(target, false));
    // Covered columns and rows of the blue texture.
    uint32_t x0 = ~0u, x1 = 0, y0 = ~0u, y1 = 0;
    for (uint32_t yy = 0; yy < p.height; yy++)
      for (uint32_t xx = 0; xx < p.width; xx++)
        if (p.at(xx, yy)[2] == 255)
          x0 = std::min(x0, xx), x1 = std::max(x1, xx + 1), y0 = std::min(y0, yy), y1 = std::max(y1, yy + 1);
    EXPECT_EQ(x0, r.x0);
    EXPECT_EQ(y0, r.y0);
    if (!r.snap || r.at != 100.3f) continue;
    // Corners on whole guest pixels, each texel 2 x 2 host pixels.
    EXPECT_EQ(x1, 330u);
    EXPECT_EQ(y1, 230u);
    uint32_t wrong = 0;
    for (uint32_t yy = y0; yy < y1; yy++)
      for (uint32_t xx = x0; xx < x1; xx++) {
        const uint8_t* px = p.at(xx, yy);
        if ((px[0] != (xx - x0) / 2 * 4 || px[1] != (yy - y0) / 2 * 4) && wrong++ < 4)
          ADD_FAILURE() << xx << ", " << yy << ": " << int(px[0]) << " " << int(px[1]);
      }
    EXPECT_EQ(wrong, 0u);
  }
}

int32_t Frozen() { return 1; }

TEST_F(GlowTest, QuickMenuBackgroundBeforeTheHud) {
  gpu::ShellHooks hooks = {};
  hooks.pc_setting = Setting;
  hooks.aspect_21_9 = Aspect21x9;
  hooks.quick_frozen = Frozen;
  gpu::InstallHooks(hooks);
  // The layer passes' vertex module and sampler, which the background uses.
  ASSERT_NE(b->ShaderModule(gpu::vkb::S2_VS, gpu::vkb::S2Text, true), VK_NULL_HANDLE);
  ASSERT_NE(b->LinearSampler(b->layer_sampler_), VK_NULL_HANDLE);
  const gpu::Surface screen = Colour(640, 480);
  b->front_history_[0] = screen.data;
  b->quick_.quick_frozen = 1;
  b->hud_.prev_hud_start = 1;
  gpu::State s = Screen(screen);
  // The picture: white left half, black right half.
  Quad(s, 0, 0, 320, 480, 0xFFFFFFFF);
  EXPECT_FALSE(b->quick_blurred_);
  // The first HUD draw: a white square.
  Quad(s, 400, 200, 440, 240, 0xFFFFFFFF);
  EXPECT_TRUE(b->quick_blurred_);
  const vt::Picture p = Read(*b->FindTarget(screen, false));
  // The HUD stays sharp, the picture under it is blurred and darkened.
  for (uint32_t y = 200; y < 240; y++)
    for (uint32_t x = 400; x < 440; x++) ASSERT_EQ(p.at(x, y)[0], 255) << x << ", " << y;
  EXPECT_LT(p.at(399, 220)[0], 10);
  EXPECT_LT(p.at(100, 100)[0], 215);  // 80 % of white
  EXPECT_GT(p.at(100, 100)[0], 195);
  const int edge = p.at(322, 100)[0];
  EXPECT_GT(edge, 20);
  EXPECT_LT(edge, 190);
  // Once per frame.
  Quad(s, 500, 200, 540, 240, 0xFFFFFFFF);
  const vt::Picture again = Read(*b->FindTarget(screen, false));
  EXPECT_EQ(again.at(420, 220)[0], 255);
}

}  // namespace
