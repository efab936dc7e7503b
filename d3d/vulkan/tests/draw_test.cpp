// Draws on lavapipe through the back end's own device, with guest resources
// laid out in a real memory layout: pictures read back through the frame
// dump and compared with values computed here, the counters, the texture
// cache's decisions and the constant uploads.
#include <cmath>
#include <cstring>
#include <functional>

#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "nv2a/device/nv2a_dirty.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

using vt::Target;

using scenes::Bits;
using scenes::FVF_SCREEN;
using scenes::STRIP;
using scenes::Vtx;

// The scenes' kit draws into the fixture's back end.
class DrawTest : public vt::OwnDeviceTest, protected scenes::Kit {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    ASSERT_TRUE(layout_.ok());
    StartKit();
  }
  void StartKit() {
    Start();
    out = b.get();
  }
  vt::Picture Shot(const gpu::State& s) { return Read(*b->FindTarget(s.render_target, false)); }
  static uint32_t Rgb(const vt::Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* px = p.at(x, y);
    return static_cast<uint32_t>(px[0] << 16 | px[1] << 8 | px[2]);
  }
  // Every pixel inside [x0, x1) x [y0, y1) is `inside`, every other `outside`.
  static void ExpectRect(const vt::Picture& p, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                         uint32_t inside, uint32_t outside) {
    ASSERT_GT(p.width, 0u);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < p.height; y++)
      for (uint32_t x = 0; x < p.width; x++) {
        const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
        if (Rgb(p, x, y) != (in ? inside : outside) && wrong++ < 4)
          ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << Rgb(p, x, y);
      }
    EXPECT_EQ(wrong, 0u);
  }
  gpu::vkb::DrawData& D() { return b->DrawRecord(); }
  // The pixel count a visibility test around `draws` writes into its record.
  uint32_t Visible(const gpu::State& s, const std::function<void()>& draws) {
    const uint32_t record = Alloc(16);
    b->BeginVisibilityTest();
    draws();
    b->EndVisibilityTest(record | 0x80000000u);
    b->Present(s.render_target);
    b->Present(s.render_target);
    uint32_t words[4];
    memcpy(words, Host(record), 16);
    return words[2];
  }
  testkit::Layout layout_{testkit::layout_spec()};
};

// ---- Pictures ------------------------------------------------------------------------------

// Screen-space quads cover exactly the pixels whose centres they hold.
TEST_F(DrawTest, FlatQuadsCoverExactRectangles) {
  const gpu::State s = scenes::FlatQuads(*this);
  EXPECT_EQ(b->drawn_, 2u);
  EXPECT_EQ(b->no_pipeline_, 0u);
  const vt::Picture p = Shot(s);
  ASSERT_EQ(p.width, 64u);
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 64; x++) {
      const bool red = x >= 10 && x < 20 && y >= 5 && y < 15;
      const bool green = x == 30 && y >= 20;
      ASSERT_EQ(Rgb(p, x, y), red ? 0xFF0000u : green ? 0x00FF00u : 0u) << x << ", " << y;
    }
  EXPECT_EQ(b->draw_calls_, 2u);
}

// Swizzled A8R8G8B8 texels land one to one; mirror addressing repeats them
// backwards.
TEST_F(DrawTest, SwizzledTextureAndMirror) {
  const gpu::State s = scenes::SwizzledAndMirrored(*this);
  auto texel = [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x40; };
  const vt::Picture p = Shot(s);
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 8; x++) {
      const uint32_t want = texel(x, y) & 0xFFFFFF;
      ASSERT_EQ(Rgb(p, x, y), want) << x << ", " << y;
      ASSERT_EQ(Rgb(p, 16 + x, y), want) << "first repeat " << x;
      ASSERT_EQ(Rgb(p, 24 + x, y), texel(7 - x, y) & 0xFFFFFF) << "mirrored " << x;
    }
}

// DXT1 blocks of colours that 5:6:5 holds exactly.
TEST_F(DrawTest, Dxt1Texture) {
  const gpu::State s = scenes::Dxt1(*this);
  const vt::Picture p = Shot(s);
  EXPECT_EQ(Rgb(p, 1, 1), 0xFF0000u);
  EXPECT_EQ(Rgb(p, 6, 1), 0x00FF00u);
  EXPECT_EQ(Rgb(p, 1, 6), 0x0000FFu);
  EXPECT_EQ(Rgb(p, 6, 6), 0xFFFFFFu);
}

// Fixed-function geometry: a quad from guest x = 9.5 to 10.5 covers host
// column 10 at scale 1 and columns 20 and 21 at scale 2.
TEST_F(DrawTest, ViewportMapPlusOne) {
  for (int32_t scale : {1, 2}) {
    SCOPED_TRACE(scale);
    b->render_scale_ = scale;
    gpu::State s = Screen(Colour(640, 480));
    s.vertex_shader_handle = 0x42;  // position, diffuse
    for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = 1;
    float* p = &s.transform[3][0][0];
    memset(p, 0, 64);
    p[0] = 1.0f / 320;
    p[5] = -1.0f / 240;
    p[10] = 1;
    p[12] = -1;
    p[13] = 1;
    p[15] = 1;
    struct {
      float x, y, z;
      uint32_t argb;
    } v[4] = {{9.5f, 100, 0, 0xFFFFFFFF}, {10.5f, 100, 0, 0xFFFFFFFF}, {9.5f, 110, 0, 0xFFFFFFFF},
              {10.5f, 110, 0, 0xFFFFFFFF}};
    s.stream[0] = {Buffer(v, sizeof v), 16};
    b->Draw(s, STRIP, 0, 4, nullptr);
    const vt::Picture pic = Shot(s);
    ASSERT_EQ(pic.width, 640u * scale);
    const uint32_t row = 105 * scale;
    for (uint32_t x = 0; x < 40; x++) {
      const bool in = scale == 1 ? x == 10 : (x == 20 || x == 21);
      EXPECT_EQ(Rgb(pic, x, row), in ? 0xFFFFFFu : 0u) << x;
    }
  }
}

// The same triangles from a layout the GPU reads and from a stride the CPU
// converts give the same bytes.
TEST_F(DrawTest, GpuAndCpuLayoutsDrawAlike) {
  const Vtx tri[3] = {{3.2f, 2.7f, 0, 1, 0xFF20C040, 0, 0},
                      {60.1f, 9.9f, 0, 1, 0xFF4080FF, 0, 0},
                      {17.5f, 40.3f, 0, 1, 0xFFFF8000, 0, 0}};
  vt::Picture pictures[2];
  for (int cpu = 0; cpu < 2; cpu++) {
    gpu::State s = Screen(Colour(64, 48));
    s.vertex_shader_handle = 0x44;
    s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;  // not flat: three vertices through the plain path
    const uint32_t stride = cpu ? 22 : 20;
    std::vector<uint8_t> bytes(stride * 3);
    for (int i = 0; i < 3; i++) memcpy(&bytes[i * stride], &tri[i], 20);
    s.stream[0] = {Buffer(bytes.data(), static_cast<uint32_t>(bytes.size())), stride};
    b->Draw(s, 5, 0, 3, nullptr);
    pictures[cpu] = Shot(s);
  }
  ASSERT_EQ(pictures[0].rgb.size(), 64u * 48 * 3);
  EXPECT_EQ(pictures[0].rgb, pictures[1].rgb);
  EXPECT_NE(Rgb(pictures[0], 20, 12), 0u) << "the triangle was drawn";
}

// Blending with the source alpha and alpha test.
TEST_F(DrawTest, BlendingAndAlphaTest) {
  const gpu::State s = scenes::BlendAndAlphaTest(*this);
  const vt::Picture p = Shot(s);
  const uint32_t mixed = Rgb(p, 4, 4);
  EXPECT_NEAR(static_cast<int>(mixed >> 16), 128, 1);
  EXPECT_NEAR(static_cast<int>(mixed & 0xFF), 127, 1);
  EXPECT_EQ(Rgb(p, 20, 4), 0x0000FFu) << "alpha below the reference is dropped";
  EXPECT_EQ(Rgb(p, 28, 4), 0x00FF00u);
}

// A width-3 line at render scale 2 is 6 pixels wide.
TEST_F(DrawTest, WideLineAtScaleTwo) {
  if (!b->wide_lines_) GTEST_FAIL() << "lavapipe offers wide lines";
  b->render_scale_ = 2;
  const gpu::State s = scenes::WideLine(*this);
  const vt::Picture p = Shot(s);
  uint32_t rows = 0;
  for (uint32_t y = 180; y < 220; y++) rows += Rgb(p, 200, y) == 0xFFFFFFu;
  EXPECT_EQ(rows, 6u);
}

// ---- Render targets read as textures ------------------------------------------------------

// A draw samples its own target from a copy made just before it.
TEST_F(DrawTest, OwnTargetReadFromACopy) {
  const gpu::Surface rt = Colour(32, 16);
  gpu::State s = Screen(rt, 0xFF00FF00);
  const std::vector<int32_t> right = {16, 0, 32, 16};
  b->Clear(s, 1, right.data(), 0xF0, 0xFFFF0000, 1, 0);
  // The target's memory as a linear A8R8G8B8 texture.
  Textured(s, Header(0x00040001, rt.data, 0x12 << 8 | 0x29, 31 | 15 << 12 | 1 << 24));
  testing::internal::CaptureStderr();
  // A linear texture is addressed in texels.
  Quad(s, -0.5f, -0.5f, 15.5f, 15.5f, 0xFFFFFFFF, 16, 0, 32, 16);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("read by a draw into it: from a copy"), std::string::npos) << log;
  const vt::Picture p = Shot(s);
  ExpectRect(p, 0, 0, 32, 16, 0xFF0000, 0);
}

// Another target read as a texture; a target whose memory is not tracked is
// never dropped as stale.
TEST_F(DrawTest, RenderToTextureThenSample) {
  const gpu::State s = scenes::RenderToTexture(*this);
  ExpectRect(Shot(s), 0, 0, 8, 16, 0x123456, 0);
  Target* t = b->FindTarget(surfaces[0], false);
  ASSERT_NE(t, nullptr) << "kept";
  EXPECT_FALSE(t->stamp_valid);
  ExpectRect(Read(*t), 0, 0, 8, 16, 0x123456, 0);
}

// ---- Textures -------------------------------------------------------------------------------

// A palette change rebuilds a P8 texture.
TEST_F(DrawTest, PaletteChangeRebuilds) {
  gpu::State s = scenes::Palette(*this);
  EXPECT_EQ(Rgb(Shot(s), 3, 3), 0xFF0000u);
  b->Present(s.render_target);
  uint32_t pal_data, palette[256] = {};
  memcpy(&pal_data, guest_ptr(s.palette[0] + 4), 4);
  palette[1] = 0xFF00FF00;
  memcpy(Host(pal_data), palette, 1024);
  const uint32_t before = D().uploads;
  Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
  EXPECT_EQ(Rgb(Shot(s), 3, 3), 0x00FF00u);
  EXPECT_EQ(D().uploads, before + 1);
}

// Two textures whose memo keys collide in one frame each show their own
// content, also after one of them changes.
TEST_F(DrawTest, MemoCollisionsKeepTheirOwnContent) {
  gpu::State s = Screen(Colour(32, 16));
  // 8 x 8 A8R8G8B8: one level is 256 bytes, two are 320; 256 ^ 320 = 0x40,
  // which the key moves 8 bits up: the second texture lies 0x4000 away.
  std::vector<uint32_t> red(80, 0xFFFF0000), green(80, 0xFF00FF00);
  const uint32_t a_data = Alloc(0x8000);
  const uint32_t b_data = a_data ^ 0x4000;
  ASSERT_EQ(gpu::vkb::MemoKey(a_data | 0x80000000u, 256, 6, 8, 8),
            gpu::vkb::MemoKey(b_data | 0x80000000u, 320, 6, 8, 8));
  memcpy(Host(a_data), red.data(), 256);
  memcpy(Host(b_data), green.data(), 320);
  const uint32_t ta = Header(0x00040001, a_data, 0x06 << 8 | 1 << 16 | 3 << 20 | 3 << 24 | 0x29);
  const uint32_t tb = Header(0x00040001, b_data, 0x06 << 8 | 2 << 16 | 3 << 20 | 3 << 24 | 0x29);
  for (int frame = 0; frame < 2; frame++) {
    SCOPED_TRACE(frame);
    Textured(s, ta);
    Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
    Textured(s, tb);
    Quad(s, 15.5f, -0.5f, 23.5f, 7.5f, 0xFFFFFFFF);
    const vt::Picture p = Shot(s);
    EXPECT_EQ(Rgb(p, 3, 3), 0xFF0000u);
    EXPECT_EQ(Rgb(p, 19, 3), frame ? 0x0000FFu : 0x00FF00u);
    b->Present(s.render_target);
    std::vector<uint32_t> blue(80, 0xFF0000FF);
    memcpy(Host(b_data), blue.data(), 320);
  }
}

// A rebuild of the same shape goes into the entry's image after the frame
// that drew the old texels was handed to the queue: that frame keeps them
// (the copy waits for its reads), the next shows the new ones. A rebuild of
// another size makes a new image and retires the old one.
TEST_F(DrawTest, RebuildIntoTheSameImageKeepsTheEarlierFrame) {
  gpu::State s = Screen(Colour(32, 16));
  std::vector<uint32_t> texels(64, 0xFFFF0000);
  uint32_t data = 0;
  Textured(s, Texture(0x06, 3, 1, texels.data(), 256, &data));
  Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
  b->Present(s.render_target);
  const gpu::vkb::TextureEntry& e = b->textures_.at(0x06 | static_cast<uint64_t>(data | 0x80000000u) << 8);
  const VkImage first = e.image.image;
  const size_t retired = b->retired_.size();
  const uint32_t uploads = D().uploads;
  std::fill(texels.begin(), texels.end(), 0xFF00FF00);
  memcpy(Host(data), texels.data(), 256);
  Quad(s, 15.5f, -0.5f, 23.5f, 7.5f, 0xFFFFFFFF);
  vt::Picture p = Shot(s);
  EXPECT_EQ(Rgb(p, 3, 3), 0xFF0000u) << "the earlier frame's texels";
  EXPECT_EQ(Rgb(p, 19, 3), 0x00FF00u);
  EXPECT_EQ(D().uploads, uploads + 1);
  EXPECT_EQ(e.image.image, first);
  EXPECT_EQ(b->retired_.size(), retired);

  b->Present(s.render_target);
  const size_t kept = b->retired_.size();
  std::vector<uint32_t> wide(256, 0xFF0000FF);
  memcpy(Host(data), wide.data(), 1024);
  Textured(s, Header(0x00040001, data, 0x06 << 8 | 1 << 16 | 4 << 20 | 4 << 24 | 0x29));
  Quad(s, 7.5f, 7.5f, 15.5f, 15.5f, 0xFFFFFFFF);
  p = Shot(s);
  EXPECT_EQ(Rgb(p, 11, 11), 0x0000FFu);
  EXPECT_EQ(Rgb(p, 3, 3), 0xFF0000u);
  EXPECT_EQ(e.image.width, 16u);
  EXPECT_EQ(b->retired_.size(), kept + 1) << "the 8 x 8 image";
}

// With anisotropic filtering an opaque power-of-two texture gets a mip
// chain; one with a single translucent texel does not.
TEST_F(DrawTest, MipChainForOpaqueTextures) {
  gpu::State s = Screen(Colour(32, 16));
  b->anisotropy_ = 4;
  std::vector<uint32_t> opaque(64, 0xFF808080), alpha(64, 0xFF808080);
  alpha[5] = 0xFE808080;
  uint32_t at_opaque = 0, at_alpha = 0;
  Textured(s, Texture(0x06, 3, 1, opaque.data(), 256, &at_opaque));
  Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
  Textured(s, Texture(0x06, 3, 1, alpha.data(), 256, &at_alpha));
  Quad(s, 7.5f, -0.5f, 15.5f, 7.5f, 0xFFFFFFFF);
  const gpu::vkb::TextureEntry& o = b->textures_.at(0x06 | static_cast<uint64_t>(at_opaque | 0x80000000u) << 8);
  const gpu::vkb::TextureEntry& a = b->textures_.at(0x06 | static_cast<uint64_t>(at_alpha | 0x80000000u) << 8);
  EXPECT_EQ(o.mips, 1u);
  EXPECT_EQ(o.image.levels, 4u);
  EXPECT_EQ(a.mips, 2u);
  EXPECT_EQ(a.image.levels, 1u);
  EXPECT_EQ(Rgb(Shot(s), 3, 3), 0x808080u);
}

// A 4096 x 2304 level (36 MiB) goes up in chunks the ring holds.
TEST_F(DrawTest, ThirtySixMegabyteLevel) {
  const uint32_t w = 4096, h = 2304;
  const uint32_t data = Alloc(w * h * 4);
  uint32_t* texels = reinterpret_cast<uint32_t*>(Host(data));
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) texels[static_cast<size_t>(y) * w + x] = 0xFF000000u | (y / 9) << 8 | x / 16;
  gpu::State s = Screen(Colour(64, 16));
  Textured(s, Header(0x00040001, data, 0x12 << 8 | 0x29, (w - 1) | (h - 1) << 12 | (w * 4 / 64 - 1) << 24));
  s.texture_state[0][gpu::vkb::TSS_MIN] = 1;
  // Pixel x samples texel column 64x + 32, row 144y + 72... of a 64 x 16 quad.
  Quad(s, -0.5f, -0.5f, 63.5f, 15.5f, 0xFFFFFFFF, 0, 0, static_cast<float>(w), static_cast<float>(h));
  const vt::Picture p = Shot(s);
  for (uint32_t y : {0u, 7u, 15u})
    for (uint32_t x : {0u, 31u, 63u}) {
      const uint32_t tx = x * 64 + 32, ty = y * 144 + 72;
      EXPECT_EQ(Rgb(p, x, y), (ty / 9) << 8 | tx / 16) << x << ", " << y;
    }
  EXPECT_GE(b->flushes_, 1u) << "a level larger than a half";
}

// A texture whose range leaves guest memory is not read: the stage is unbound.
TEST_F(DrawTest, TexturePastGuestMemoryIsUnbound) {
  gpu::State s = Screen(Colour(16, 16));
  Textured(s, Header(0x00040001, 0x07FFF000, 0x06 << 8 | 1 << 16 | 9 << 20 | 9 << 24 | 0x29));
  testing::internal::CaptureStderr();
  Quad(s, 0, 0, 8, 8, 0xFFFFFFFF);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("leave guest memory, left unbound"), std::string::npos) << log;
  EXPECT_EQ(b->drawn_, 1u);
}

// ---- Counters ------------------------------------------------------------------------------------

TEST_F(DrawTest, CountersOfLeftOutDraws) {
  gpu::State s = Screen(Colour(16, 16));
  b->Draw(s, STRIP, 0, 0, nullptr);  // nothing to assemble
  EXPECT_EQ(b->draw_calls_, 1u);
  EXPECT_EQ(b->not_assembled_, 1u);
  EXPECT_EQ(b->no_target_ + b->no_pipeline_ + b->drawn_, 0u);
  gpu::State none = s;
  none.render_target = {};
  const Vtx v[3] = {};
  none.stream[0] = {Buffer(v, sizeof v), sizeof(Vtx)};
  b->Draw(none, 5, 0, 3, nullptr);
  EXPECT_EQ(b->draw_calls_, 2u);
  EXPECT_EQ(b->no_target_, 1u);
  EXPECT_EQ(b->not_assembled_ + b->no_pipeline_ + b->drawn_, 1u);
  EXPECT_TRUE(b->draws_by_target_.empty());
}

// 600,000 vertices of 64 bytes would pass a ring half: left out and counted.
TEST_F(DrawTest, DrawLargerThanTheRingIsLeftOut) {
  gpu::State s = Screen(Colour(16, 16));
  const uint32_t n = 600000;
  const uint32_t data = Alloc(n * 64);
  s.vertex_shader_handle = 0x44;
  s.stream[0] = {Header(1, data), 64};
  testing::internal::CaptureStderr();
  b->Draw(s, 5, 0, n, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b->not_assembled_, 1u);
  EXPECT_EQ(b->drawn_, 0u);
  EXPECT_NE(log.find("larger than the upload ring"), std::string::npos) << log;
}

// Equal constants go up once; a ring restart under the vertex data uploads
// them again.
TEST_F(DrawTest, ConstantsReusedAndUploadedAgainAfterARestart) {
  gpu::State s = Screen(Colour(32, 16));
  b->consts_copied_ = b->consts_reused_ = 0;
  Quad(s, 0, 0, 8, 8, 0xFFFF0000);
  Quad(s, 8, 0, 16, 8, 0xFFFF0000);
  EXPECT_EQ(b->consts_copied_, 2u);
  EXPECT_EQ(b->consts_reused_, 2u);
  // The constants are the last ones; the vertices no longer fit.
  b->ring_used_ = gpu::vkb::RING_HALF - 64;
  const uint32_t flushes = b->flushes_;
  Quad(s, 16, 0, 24, 8, 0xFFFF0000);
  EXPECT_EQ(b->flushes_, flushes + 1);
  EXPECT_EQ(b->consts_copied_, 4u);
  ExpectRect(Shot(s), 0, 0, 24, 8, 0xFF0000, 0);
}

// Without a colour target the viewport and scissor come from the depth target.
TEST_F(DrawTest, DepthOnlyDraw) {
  gpu::State s;
  s.depth_stencil = DepthSurface(64, 32);
  s.viewport = {0, 0, 64, 32, 0, 1};
  s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  s.method[0x35C / 4] = 1;
  s.method[0x354 / 4] = 0x207;
  s.vertex_shader_handle = FVF_SCREEN;
  s.texture_state[0][12] = 1;
  b->Clear(s, 0, nullptr, 0x01, 0, 1.0f, 0);
  Quad(s, 40, 8, 60, 24, 0xFFFFFFFF, 0, 0, 1, 1, 0.25f);
  EXPECT_EQ(b->drawn_, 1u);
  const vt::Picture p = Read(*b->FindTarget(s.depth_stencil, true));
  ASSERT_EQ(p.width, 64u);
  EXPECT_NEAR(p.at(50, 16)[0], 64, 1);
  EXPECT_EQ(p.at(20, 16)[0], 255);
}

// The frame's counts: 29 3D draws leave the frame a 2D one, 30 do not.
TEST_F(DrawTest, FrameCounts) {
  for (uint32_t n : {29u, 30u}) {
    SCOPED_TRACE(n);
    gpu::State s = Screen(Colour(640, 480));
    s.vertex_shader_handle = 0x42;
    for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
    struct {
      float x, y, z;
      uint32_t argb;
    } v[3] = {{0, 0, 0, ~0u}, {0.5f, 0, 0, ~0u}, {0, 0.5f, 0, ~0u}};
    s.stream[0] = {Buffer(v, sizeof v), 16};
    for (uint32_t i = 0; i < n; i++) b->Draw(s, 5, 0, 3, nullptr);
    EXPECT_EQ(*gpu::Hooks().frame_3d_draws, n);
    EXPECT_EQ(*gpu::Hooks().frame_draws, n);
    b->Present(s.render_target);
    EXPECT_EQ(*gpu::Hooks().frame_done_2d, n < 30 ? 1 : 0);
  }
}

int g_stretched_calls = 0;

// A draw after UsePeek never captures.
TEST_F(DrawTest, GivenPeekIsNeverCaptured) {
  const gpu::ShellHooks saved = gpu::Hooks();
  gpu::ShellHooks counting = saved;
  counting.stretched_2d = [] {
    g_stretched_calls++;
    return 0;
  };
  gpu::InstallHooks(counting);
  gpu::State s = Screen(Colour(16, 16));
  g_stretched_calls = 0;
  Quad(s, 0, 0, 4, 4, ~0u);
  EXPECT_EQ(g_stretched_calls, 1);
  b->UsePeek(gpu::Peek{});
  Quad(s, 0, 0, 4, 4, ~0u);
  Quad(s, 0, 0, 4, 4, ~0u);
  EXPECT_EQ(g_stretched_calls, 1);
  gpu::InstallHooks(saved);
}

// Equal shader inputs share shaders; flat and deep draws do not.
TEST_F(DrawTest, ProgramHashKeptInTheShaderObject) {
  gpu::State s = Screen(Colour(16, 16));
  auto vs = std::make_shared<gpu::VertexShader>();
  // mov oPos, v0; mov oD0, v3 — as microcode is beyond this test, a program
  // that does not compile still gets its hash.
  vs->program = {0, 0x0020001B, 0x0836106C, 0x2070F800};
  vs->registers[0] = {0, 0, 0x42};
  vs->strides[0] = 16;
  s.vertex_shader = vs;
  s.vertex_shader_handle = 0x10001;
  float v[12] = {};
  s.stream[0] = {Buffer(v, sizeof v), 16};
  b->Draw(s, 5, 0, 3, nullptr);
  EXPECT_EQ(vs->program_hash, gpu::vkb::ProgramHash(vs->program));
  EXPECT_EQ(vs->program_hash & 1, 1u);
}


// A fixed-function triangle lit by a directional and a point light, with
// linear fog: the colour is the lighting formula's, fogged by the clip depth.
TEST_F(DrawTest, LitTriangleWithFog) {
  const gpu::State s = scenes::LitTriangleWithFog(*this);
  const vt::Picture p = Shot(s);
  // Emissive 0 + ambient material x (ambient) + diffuse material x (0.4 + 0.2).
  const float amb = 0x20 / 255.0f, fog = (1 - 0.25f) / (1 - 0);
  const float lit[3] = {amb + 0.5f * 0.6f, amb + 0.25f * 0.6f, amb + 1 * 0.6f};
  const float fogc[3] = {0, 1, 0};
  const uint8_t* px = p.at(16, 40);
  for (int c = 0; c < 3; c++) {
    const float want = (fogc[c] + (lit[c] - fogc[c]) * fog) * 255;
    EXPECT_NEAR(px[c], want, 1.5) << "channel " << c;
  }
  EXPECT_EQ(Rgb(p, 60, 4), 0u) << "outside the triangle";
}

// Only the first 512 draws of a frame slot carry visibility queries; a test
// counts the quad's pixels at any scale and sample count.
TEST_F(DrawTest, VisibilityCountsThePixelsOfATest) {
  struct Row {
    int32_t scale, samples;
  } rows[] = {{1, 1}, {2, 1}, {1, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "scale " << r.scale << " samples " << r.samples);
    b->render_scale_ = r.scale;
    b->samples_ = r.samples;
    gpu::State s = Screen(Colour(640, 480));
    ASSERT_EQ(b->FindTarget(s.render_target, false)->samples, static_cast<uint32_t>(r.samples));
    EXPECT_EQ(Visible(s, [&] { Quad(s, 100, 100, 200, 150, ~0u); }), 5000u);
  }
  gpu::State s = Screen(Colour(64, 64));
  b->BeginVisibilityTest();
  const Vtx v[4] = {{0, 0, 0, 1, ~0u, 0, 0}, {1, 0, 0, 1, ~0u, 0, 0}, {0, 1, 0, 1, ~0u, 0, 0}, {1, 1, 0, 1, ~0u, 0, 0}};
  s.stream[0] = {Buffer(v, sizeof v), sizeof(Vtx)};
  const uint32_t drawn = b->drawn_;
  for (int i = 0; i < 600; i++) b->Draw(s, STRIP, 0, 4, nullptr);
  EXPECT_EQ(b->drawn_, drawn + 600);
  EXPECT_EQ(b->vis_queries_[b->slot_].size(), 512u);
  b->EndVisibilityTest(Alloc(16) | 0x80000000u);
}

// A depth target read as a shadow map: the game's LESS compares as the
// sampler's GREATER (the reference against the stored depth).
TEST_F(DrawTest, ShadowMapCompare) {
  const gpu::State s = scenes::ShadowCompare(*this);
  EXPECT_EQ(b->drawn_, 2u);
  const vt::Picture p = Shot(s);
  EXPECT_EQ(Rgb(p, 8, 8), 0u) << "0.25 is not greater than 0.5";
  EXPECT_EQ(Rgb(p, 24, 8), 0xFFFFFFu) << "0.75 is";
}

// A back end started with one switch set.
class SwitchTest : public DrawTest {
 protected:
  explicit SwitchTest(const char* name) : name_(name) {}
  void SetUp() override {
    switch_ = std::make_unique<testkit::EnvVar>(name_, "1");
    DrawTest::SetUp();
  }
  const char* name_;
  std::unique_ptr<testkit::EnvVar> switch_;
};

// With VXM_D3D_NOSHADOW a draw reading a shadow map is left out uncounted.
class NoShadowTest : public SwitchTest {
 protected:
  NoShadowTest() : SwitchTest("VXM_D3D_NOSHADOW") {}
};

TEST_F(NoShadowTest, ShadowDrawLeftOutUncounted) {
  gpu::State s = Screen(Colour(32, 16));
  s.texture[0] = ShadowMap();
  Quad(s, 0, 0, 8, 8, ~0u);
  EXPECT_EQ(b->draw_calls_, 1u);
  EXPECT_EQ(b->drawn_ + b->no_target_ + b->no_pipeline_ + b->not_assembled_, 0u);
  s.texture[0] = 0;
  Quad(s, 0, 0, 8, 8, ~0u);
  EXPECT_EQ(b->drawn_, 1u);
}

// Shaders made by the worker: a new combination is counted as no pipeline,
// then appears unchanged in a later frame.
class DeferredDrawTest : public DrawTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", nullptr);
    budget_ = std::make_unique<testkit::EnvVar>("VXM_D3D_COMPILE_BUDGET_MS", "0");
    hitch_ = std::make_unique<testkit::EnvVar>("VXM_D3D_HITCHLOG", "1");
    ASSERT_TRUE(layout_.ok());
    StartKit();
  }
  // Draws one frame after another until the quad is drawn.
  uint32_t FramesUntilDrawn(gpu::State& s, float x0) {
    for (uint32_t frame = 1; frame <= 500; frame++) {
      const uint32_t drawn = b->drawn_;
      Quad(s, x0, 0, x0 + 8, 8, 0xFF00FF00);
      if (b->drawn_ > drawn) return frame;
      b->Present(s.render_target);
      usleep(10000);
    }
    return 0;
  }
  std::unique_ptr<testkit::EnvVar> budget_, hitch_;
};

TEST_F(DeferredDrawTest, NewCombinationAppearsInALaterFrame) {
  gpu::State s = Screen(Colour(32, 16));
  Quad(s, 0, 0, 8, 8, 0xFF00FF00);
  EXPECT_EQ(b->no_pipeline_, 1u);
  EXPECT_EQ(b->drawn_, 0u);
  EXPECT_EQ(D().left_out.load(), 1u);
  EXPECT_GT(FramesUntilDrawn(s, 0), 1u);
  ExpectRect(Shot(s), 0, 0, 8, 8, 0x00FF00, 0);
}

// A section draw whose pulled pipeline is not made yet is drawn without the
// pull when the plain one exists.
TEST_F(DeferredDrawTest, SectionDrawFallsBackToThePlainPipeline) {
  gpu::State s = Screen(Colour(32, 16));
  s.depth_stencil = DepthSurface(32, 16);
  s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  s.method[0x354 / 4] = 0x207;
  ASSERT_GT(FramesUntilDrawn(s, 0), 0u);
  gpu::Peek section;
  section.in_range = 1;
  b->UsePeek(section);
  const uint32_t drawn = b->drawn_, missing = b->no_pipeline_;
  Quad(s, 8, 0, 16, 8, 0xFF00FF00);
  EXPECT_EQ(b->drawn_, drawn + 1);
  EXPECT_EQ(b->no_pipeline_, missing);
  EXPECT_EQ(D().sections_pulled, 1u);
}

// The section log names each 120th frame's pulled draws.
class SectionLogTest : public SwitchTest {
 protected:
  SectionLogTest() : SwitchTest("VXM_D3D_SECTION_LOG") {}
};

TEST_F(SectionLogTest, LinesAtFrames120And240) {
  gpu::State s = Screen(Colour(32, 16));
  s.depth_stencil = DepthSurface(32, 16);
  s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  s.method[0x354 / 4] = 0x207;
  gpu::Peek section;
  section.in_range = 1;
  b->UsePeek(section);
  const Vtx v[4] = {{0, 0, 0, 1, ~0u, 0, 0}, {4, 0, 0, 1, ~0u, 0, 0}, {0, 4, 0, 1, ~0u, 0, 0}, {4, 4, 0, 1, ~0u, 0, 0}};
  s.stream[0] = {Buffer(v, sizeof v), sizeof(Vtx)};
  testing::internal::CaptureStderr();
  for (uint32_t frame = 1; frame <= 240; frame++) {
    for (uint32_t i = 0; i < frame % 7 + 1; i++) b->Draw(s, STRIP, 0, 4, nullptr);
    b->Present(s.render_target);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("[SECTION]"); at != std::string::npos; at = log.find("[SECTION]", at + 1)) lines++;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("[SECTION] 2 draws pulled\n"), std::string::npos) << log;  // 120 % 7 + 1
  EXPECT_NE(log.find("[SECTION] 3 draws pulled\n"), std::string::npos) << log;  // 240 % 7 + 1
}


// Stencil: a quad marks the stencil, a full-size quad then colours only the
// marked pixels.
TEST_F(DrawTest, StencilMasksALaterDraw) {
  const gpu::State s = scenes::Stencil(*this);
  EXPECT_EQ(b->drawn_, 2u);
  ExpectRect(Shot(s), 4, 4, 12, 12, 0x00FF00, 0);
}

// Point sprites read the sprite coordinate through stage 3.
TEST_F(DrawTest, PointSpritesReadStageThree) {
  const gpu::State s = scenes::PointSprite(*this);
  EXPECT_EQ(b->drawn_, 1u);
  const vt::Picture p = Shot(s);
  EXPECT_EQ(Rgb(p, 26, 26), 0xFF0000u);
  EXPECT_EQ(Rgb(p, 37, 26), 0x00FF00u);
  EXPECT_EQ(Rgb(p, 26, 37), 0x0000FFu);
  EXPECT_EQ(Rgb(p, 37, 37), 0xFFFFFFu);
  EXPECT_EQ(Rgb(p, 20, 20), 0u) << "outside the sprite";
}


// A test whose draws fall in two frame slots is summed; a draw during a
// replay carries no query.
TEST_F(DrawTest, VisibilityAcrossSlotsAndReplays) {
  gpu::State s = Screen(Colour(64, 64));
  EXPECT_EQ(Visible(s,
                    [&] {
                      Quad(s, 0, 0, 10, 10, ~0u);
                      b->Present(s.render_target);  // the first quad's query goes with slot 0
                      Quad(s, 20, 20, 30, 25, ~0u);
                    }),
            150u);
  b->BeginVisibilityTest();
  b->SetReplay(true);
  Quad(s, 0, 0, 10, 10, ~0u);
  EXPECT_TRUE(b->vis_queries_[b->slot_].empty());
  b->SetReplay(false);
  b->EndVisibilityTest(Alloc(16) | 0x80000000u);
}

// A mipmapped texture lying on a target's memory is read from guest memory,
// with one log line for its address.
TEST_F(DrawTest, MipmappedTextureOnTargetMemory) {
  const gpu::Surface rt = Colour(8, 8);
  gpu::State target = Screen(rt, 0xFF0000FF);
  std::vector<uint32_t> texels(80, 0xFFFF0000);
  memcpy(Host(rt.data), texels.data(), 320);
  gpu::State s = Screen(Colour(16, 16));
  Textured(s, Header(0x00040001, rt.data, 0x06 << 8 | 2 << 16 | 3 << 20 | 3 << 24 | 0x29));
  testing::internal::CaptureStderr();
  Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, ~0u);
  Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, ~0u);
  const std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("a target's memory"); at != std::string::npos; at = log.find("a target's memory", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(Rgb(Shot(s), 3, 3), 0xFF0000u) << "the texels in memory, not the target's blue";
}

// A 16-bit index list of 3 indices draws its triangle.
TEST_F(DrawTest, IndexedTriangle) {
  const VkDeviceSize before = b->ring_used_;  // clears take nothing from the ring
  const gpu::State s = scenes::IndexedTriangle(*this);
  EXPECT_EQ(D().assembled.index_count, 3u);
  EXPECT_EQ(D().assembled.index16, 1u);
  EXPECT_GE(b->ring_used_ - before, 3072u + 2800u + 3 * sizeof(Vtx) + 6u);
  const vt::Picture p = Shot(s);
  EXPECT_EQ(Rgb(p, 4, 4), 0xFF0000u);
  EXPECT_EQ(Rgb(p, 30, 30), 0u);
}


// With the window's writes tracked, a target whose memory the CPU rewrote
// after drawing is dropped and its memory read as the texture.
TEST_F(DrawTest, RewrittenTargetMemoryIsReadFromGuestMemory) {
  nv2a_dirty_init(guest_ptr(0x80000000u), NV2A_DIRTY_MAX_WINDOW, guest_ptr(0xF0000000u), NV2A_DIRTY_MAX_WINDOW);
  ASSERT_EQ(nv2a_dirty_enabled(), 1);
  const gpu::Surface rt = Colour(16, 16);
  gpu::State drawn = Screen(rt, 0xFF0000FF);
  Target* t = b->FindTarget(rt, false);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->stamp_valid);
  gpu::State s = Screen(Colour(32, 16));
  const uint32_t texture = Header(0x00040001, rt.data, 0x12 << 8 | 0x29, 15 | 15 << 12 | 1 << 24);
  Textured(s, texture);
  Quad(s, -0.5f, -0.5f, 15.5f, 15.5f, ~0u, 0, 0, 16, 16);
  EXPECT_EQ(Rgb(Shot(s), 4, 4), 0x0000FFu) << "unchanged memory: the target";
  std::vector<uint32_t> texels(16 * 16, 0xFF00FF00);
  memcpy(Host(rt.data), texels.data(), texels.size() * 4);
  testing::internal::CaptureStderr();
  Quad(s, -0.5f, -0.5f, 15.5f, 15.5f, ~0u, 0, 0, 16, 16);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("memory rewritten since drawn"), std::string::npos) << log;
  EXPECT_EQ(b->FindTarget(rt, false), nullptr) << "dropped";
  EXPECT_EQ(Rgb(Shot(s), 4, 4), 0x00FF00u);
}

// A vertex program (oPos, oD0 and oT0 moved from v0, v3 and v9) with a
// modulating texture stage.
TEST_F(DrawTest, VertexProgramTexturedQuad) {
  const gpu::State s = scenes::VertexProgramQuad(*this);
  EXPECT_EQ(b->drawn_, 1u);
  const vt::Picture p = Shot(s);
  const uint8_t* px = p.at(3, 3);
  EXPECT_NEAR(px[0], 0x80, 1);
  EXPECT_NEAR(px[1], 0xFF, 1);
  EXPECT_NEAR(px[2], 0x40 * 0x80 / 255.0, 1);
  EXPECT_EQ(Rgb(p, 12, 12), 0u);
}

// The same program shaded by a register combiner: r0 = t0 x v0 + c0, the
// final combiner passing r0 on.
TEST_F(DrawTest, CombinerPixelShader) {
  const gpu::State s = scenes::CombinerQuad(*this);
  EXPECT_EQ(b->drawn_, 1u);
  const vt::Picture p = Shot(s);
  const uint8_t* px = p.at(3, 3);
  const double t[3] = {1, 1, 0x80 / 255.0}, v[3] = {0x80 / 255.0, 1, 0x40 / 255.0}, c[3] = {0x10 / 255.0,
                                                                                        0x20 / 255.0, 0x30 / 255.0};
  for (int i = 0; i < 3; i++) EXPECT_NEAR(px[i], std::min(1.0, t[i] * v[i] + c[i]) * 255, 1.5) << "channel " << i;
}

// Recipes: 'F' and 'P' for a new combination, once; none for the points'
// vertex shader nor the sprite's pixel shader.
TEST_F(DrawTest, RecipesOfNewShaders) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  b->recipes_file_ = file;
  auto kinds = [&] {
    std::string out;
    fflush(file);
    rewind(file);
    char kind;
    uint64_t key;
    uint32_t length;
    while (fread(&kind, 1, 1, file) == 1 && fread(&key, 8, 1, file) == 1 && fread(&length, 4, 1, file) == 1) {
      out += kind;
      fseek(file, length, SEEK_CUR);
    }
    fseek(file, 0, SEEK_END);
    return out;
  };
  gpu::State s = Screen(Colour(16, 16));
  Quad(s, 0, 0, 4, 4, ~0u);
  Quad(s, 4, 4, 8, 8, ~0u);
  EXPECT_EQ(kinds(), "FPK") << "one of each for the first draw";
  s.vertex_shader_handle = 0x44;
  s.render_state[gpu::vkb::RS_POINT_SPRITE] = 1;
  s.render_state[gpu::vkb::RS_POINT_SIZE] = Bits(4);
  const struct {
    float x, y, z, rhw;
    uint32_t argb;
  } v = {8, 8, 0, 1, ~0u};
  s.stream[0] = {Buffer(&v, sizeof v), 20};
  b->Draw(s, 1, 0, 1, nullptr);
  EXPECT_EQ(b->drawn_, 3u);
  EXPECT_EQ(kinds(), "FPKK") << "only the pipeline of the point sprite";
  b->recipes_file_ = nullptr;
  fclose(file);
}

// ---- HUD layout on a wider display ---------------------------------------------------------

// A HUD frame at 16:9 over the 4:3 layer at render scale 2: the top-left
// icon is 0.75 as wide from the left edge, the centred box narrowed about
// the centre, the right gauge still touches the right edge.
TEST_F(DrawTest, HudElementsAtSixteenByNine) {
  b->render_scale_ = 2;
  gpu::State s = Screen(Colour(640, 480));
  gpu::Peek peek;
  peek.hud_shape = 0.75f;
  b->UsePeek(peek);
  Quad(s, 20, 20, 60, 40, 0xFFFF0000);      // icon
  Quad(s, 220, 200, 420, 280, 0xFF00FF00);  // message box
  Quad(s, 600, 200, 640, 400, 0xFF0000FF);  // gauge
  const vt::Picture p = Shot(s);
  ASSERT_EQ(p.width, 1280u);
  // Guest x' = c + (x - c) s, then the half-pixel move: host = 2 (x' + 0.5).
  struct Box {
    uint32_t x0, x1, y0, y1, rgb;
  };
  const Box boxes[] = {
      {31, 91, 41, 81, 0xFF0000},        // 15..45 x 20..40
      {491, 791, 401, 561, 0x00FF00},    // 245..395 x 200..280
      {1221, 1280, 401, 801, 0x0000FF},  // 610..640 x 200..400, to the edge
  };
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < p.height; y++)
    for (uint32_t x = 0; x < p.width; x++) {
      uint32_t want = 0;
      for (const Box& e : boxes)
        if (x >= e.x0 && x < e.x1 && y >= e.y0 && y < e.y1) want = e.rgb;
      if (Rgb(p, x, y) != want && wrong++ < 4)
        ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << Rgb(p, x, y);
    }
  EXPECT_EQ(wrong, 0u);
}

// A 2D screen on the stretched layer at 21:9 is squeezed about the centre
// and nothing is drawn outside its band, even from vertices off the screen.
TEST_F(DrawTest, ScreenOnTheStretchedLayerStaysInItsBand) {
  b->render_scale_ = 2;
  gpu::State s = Screen(Colour(640, 480));
  gpu::Peek peek;
  peek.hud_shape = (4.f / 3) / (21.f / 9);
  peek.stretched_2d = 1;
  peek.screen_flags_2d = 1;
  b->UsePeek(peek);
  const std::vector<uint32_t> t(64, 0xFFFFFFFFu);
  Textured(s, Texture(0x06, 3, 1, t.data(), 256));
  Quad(s, -200, 100, 840, 200, 0xFFFFFFFF);
  const vt::Picture p = Shot(s);
  // The band (1 -+ sh) W/2 in host pixels, left rounded down, right up.
  const float sh = 4 * peek.hud_shape / 3;
  const uint32_t left = static_cast<uint32_t>(std::floor((1 - sh) * 320 * 2));
  const uint32_t right = static_cast<uint32_t>(std::ceil((1 + sh) * 320 * 2));
  ExpectRect(p, left, 201, right, 401, 0xFFFFFF, 0);
}

// A 2D draw reading a render target over at least 99 % of the width is the
// full-width flag that the bars' continuation reads; the present clears it.
TEST_F(DrawTest, FullWidthTargetReadSetsTheFlag) {
  const gpu::Surface small = Colour(16, 16);
  gpu::State first = Screen(small, 0xFF000000);
  Quad(first, 0, 0, 8, 16, 0xFF123456);
  for (const float right : {600.f, 634.f}) {
    SCOPED_TRACE(right);
    gpu::State s = Screen(Colour(640, 480));
    Textured(s, Header(0x00040001, small.data, 0x12 << 8 | 0x29, 15 | 15 << 12 | 1 << 24));
    Quad(s, 0, 0, right, 100, 0xFFFFFFFF);
    EXPECT_EQ(b->full_width_, right >= 0.99f * 640);
    b->Present(s.render_target);
    EXPECT_FALSE(b->full_width_);
  }
}

}  // namespace
