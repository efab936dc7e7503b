// Render targets on lavapipe, read back through DumpTarget: sizes and sample
// counts, the picture kept across a resolution change, first-pass clears,
// the multisample refill, Clear rectangles, CopyRects, and the dumps.
#include <sys/stat.h>

#include <cstring>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "runtime/recomp.h"

namespace {

using vt::Picture;
using vt::Target;

class TargetTest : public vt::OwnDeviceTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    Start();
  }
  gpu::Surface Colour(uint32_t n, uint32_t w, uint32_t h) {
    return vt::MakeSurface(0x1000 + 0x40 * n, 0x00100000 + 0x00400000 * n, w, h);
  }
  gpu::Surface Depth(uint32_t n, uint32_t w, uint32_t h) {
    return vt::MakeSurface(0x1000 + 0x40 * n, 0x00100000 + 0x00400000 * n, w, h, vt::FMT_DEPTH);
  }
  // Clears rectangles (or the viewport with none) of the state's targets.
  void ClearRects(const gpu::State& s, std::vector<int32_t> rects, uint32_t flags, uint32_t argb, float z = 1) {
    b->Clear(s, static_cast<uint32_t>(rects.size() / 4), rects.empty() ? nullptr : rects.data(), flags, argb, z, 0);
  }
  // A 640 x 480 colour surface filled with one colour.
  gpu::State Filled(uint32_t n, uint32_t argb) {
    gpu::State s;
    s.render_target = Colour(n, 640, 480);
    ClearRects(s, {0, 0, 640, 480}, 0xF0, argb);
    return s;
  }
  static void ExpectPixel(const Picture& p, uint32_t x, uint32_t y, uint32_t rgb) {
    ASSERT_LT(x, p.width);
    ASSERT_LT(y, p.height);
    const uint8_t* px = p.at(x, y);
    EXPECT_EQ((px[0] << 16 | px[1] << 8 | px[2]), static_cast<int>(rgb)) << "at " << x << ", " << y;
  }
  vt::GuestRam ram_;
};

// Full-size targets take the render scale and the sample count; effect-sized
// ones the render scale up to 8192 pixels unless effect scaling is off; small
// depth targets the shadow scale.
TEST_F(TargetTest, ScaleTable) {
  struct Row {
    uint32_t w, h;
    bool depth, effect;
    uint32_t host_w, samples;
  } rows[] = {
      {640, 480, false, true, 1920, 4}, {320, 240, false, true, 960, 1}, {320, 240, false, false, 320, 1},
      {512, 512, true, true, 1536, 1},  {512, 512, true, false, 1024, 1}, {600, 600, true, false, 600, 1},
      {64, 64, false, true, 64, 1},     {4096, 256, false, true, 8192, 1},
  };
  uint32_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.w << " x " << row.h << (row.depth ? " depth" : " colour")
                                    << (row.effect ? "" : ", effect scaling off"));
    b->render_scale_ = 3;
    b->shadow_scale_ = 2;
    b->samples_ = 4;
    b->effect_scale_ = row.effect;
    const gpu::Surface s = row.depth ? Depth(n, row.w, row.h) : Colour(n, row.w, row.h);
    n++;
    Target* t = b->TargetFor(s, row.depth);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->image.width, row.host_w);
    EXPECT_EQ(t->image.height * row.w, row.host_w * row.h);
    EXPECT_EQ(t->samples, row.samples);
    EXPECT_EQ(t->ms.image != VK_NULL_HANDLE, row.samples > 1);
    EXPECT_EQ(t->width, row.w);
    EXPECT_EQ(t->address, s.data);
  }
  // The same request again is the same target.
  b->effect_scale_ = true;
  EXPECT_EQ(b->TargetFor(Colour(0, 640, 480), false), b->TargetFor(Colour(0, 640, 480), false));
}

// A new render scale remakes the target and carries its picture over.
TEST_F(TargetTest, ScaleChangeKeepsThePicture) {
  gpu::State s;
  s.render_target = Colour(0, 640, 480);
  ClearRects(s, {0, 0, 320, 480}, 0xF0, 0xFFFF0000);
  ClearRects(s, {320, 0, 640, 480}, 0xF0, 0xFF0000FF);
  b->render_scale_ = 2;
  Target* t = b->TargetFor(s.render_target, false);
  ASSERT_EQ(t->image.width, 1280u);
  EXPECT_TRUE(t->has_content);
  const Picture p = Read(*t);
  ExpectPixel(p, 10, 10, 0xFF0000);
  ExpectPixel(p, 600, 900, 0xFF0000);
  ExpectPixel(p, 700, 10, 0x0000FF);
  ExpectPixel(p, 1270, 950, 0x0000FF);
}

// The first pass into a new target clears colour to zero and depth to 1.0.
TEST_F(TargetTest, FirstPassClears) {
  Target* c = b->TargetFor(Colour(0, 64, 64), false);
  Target* d = b->TargetFor(Depth(1, 64, 64), true);
  b->OpenPass(c, d);
  EXPECT_EQ(b->pass_depth_, d);
  const Picture colour = Read(*c);
  ASSERT_EQ(colour.alpha.size(), 64u * 64u);
  for (size_t i = 0; i < colour.rgb.size(); i++) ASSERT_EQ(colour.rgb[i], 0) << i;
  for (uint8_t a : colour.alpha) ASSERT_EQ(a, 0);
  // A D24S8 target of 0x00FFFFFF words dumps white.
  const Picture depth = Read(*d);
  ASSERT_EQ(depth.width, 64u);
  for (uint8_t v : depth.rgb) ASSERT_EQ(v, 255);
}

// A depth target of another size stays out of the pass, so a Clear through
// it clears no depth.
TEST_F(TargetTest, DepthOfAnotherSizeStaysOut) {
  gpu::State s;
  s.render_target = Colour(0, 64, 64);
  s.depth_stencil = Depth(1, 32, 32);
  s.viewport = {0, 0, 64, 64, 0, 1};
  Target* d = b->TargetFor(s.depth_stencil, true);
  b->OpenPass(nullptr, d);  // gives it content: depth 1.0
  ClearRects(s, {}, 0xF1, 0xFF00FF00, 0.0f);
  EXPECT_EQ(b->pass_depth_, nullptr);
  ExpectPixel(Read(*b->TargetFor(s.render_target, false)), 5, 5, 0x00FF00);
  EXPECT_EQ(Read(*d).at(5, 5)[0], 255);
  // The same clear with a matching depth target does clear depth.
  s.depth_stencil = Depth(2, 64, 64);
  ClearRects(s, {}, 0xF1, 0xFF00FF00, 0.0f);
  EXPECT_EQ(Read(*b->TargetFor(s.depth_stencil, true)).at(5, 5)[0], 0);
}

// At 4 samples a picture copied into the single-sample image survives the
// refill of the multisample image and the resolve of the next pass.
TEST_F(TargetTest, FillMsKeepsThePictureThroughRefillAndResolve) {
  b->samples_ = 4;
  const gpu::State target = Filled(0, 0xFF112233), source = Filled(1, 0xFF445566);
  Target* t = b->TargetFor(target.render_target, false);
  ASSERT_EQ(t->samples, 4u);
  const int32_t rect[4] = {0, 0, 100, 100};
  b->CopyRects(source.render_target, target.render_target, 1, rect, nullptr);
  EXPECT_TRUE(t->ms_stale);
  ClearRects(target, {200, 200, 300, 300}, 0xF0, 0xFF778899);
  EXPECT_FALSE(t->ms_stale);
  const Picture p = Read(*t);
  ExpectPixel(p, 50, 50, 0x445566);
  ExpectPixel(p, 250, 250, 0x778899);
  ExpectPixel(p, 400, 400, 0x112233);
}

// Clear rectangles: none clears the viewport, one outside the target clears
// nothing, and rectangles are scaled to host pixels.
TEST_F(TargetTest, ClearRectangles) {
  gpu::State s;
  s.render_target = Colour(0, 64, 64);
  s.viewport = {10, 10, 20, 20, 0, 1};
  ClearRects(s, {}, 0xF0, 0xFFABCDEF);
  ClearRects(s, {100, 100, 200, 200}, 0xF0, 0xFF123456);
  Picture p = Read(*b->TargetFor(s.render_target, false));
  ExpectPixel(p, 10, 10, 0xABCDEF);
  ExpectPixel(p, 29, 29, 0xABCDEF);
  ExpectPixel(p, 30, 30, 0);
  ExpectPixel(p, 9, 9, 0);
  ExpectPixel(p, 63, 63, 0);
  for (int32_t scale : {1, 3}) {
    SCOPED_TRACE(scale);
    b->render_scale_ = scale;
    gpu::State f;
    f.render_target = Colour(1 + scale, 640, 480);
    ClearRects(f, {10, 20, 30, 40, -5, 470, 700, 500}, 0xF0, 0xFF00FF00);
    p = Read(*b->TargetFor(f.render_target, false));
    ASSERT_EQ(p.width, 640u * scale);
    ExpectPixel(p, 10 * scale, 20 * scale, 0x00FF00);
    ExpectPixel(p, 30 * scale - 1, 40 * scale - 1, 0x00FF00);
    ExpectPixel(p, 30 * scale, 40 * scale, 0);
    ExpectPixel(p, 10 * scale - 1, 20 * scale, 0);
    ExpectPixel(p, 0, 480 * scale - 1, 0x00FF00);
    ExpectPixel(p, 640 * scale - 1, 470 * scale, 0x00FF00);
  }
}

// CopyRects scales each side by its own target; a copy onto itself does
// nothing; a rectangle reaching past the edges is cut to the images.
TEST_F(TargetTest, CopyRectsScalesAndClips) {
  b->render_scale_ = 2;
  const gpu::State src = Filled(0, 0xFFFF8800), dst = Filled(1, 0xFF000000);
  const int32_t rect[4] = {10, 10, 20, 20};
  b->CopyRects(src.render_target, dst.render_target, 1, rect, nullptr);
  Picture p = Read(*b->TargetFor(dst.render_target, false));
  ExpectPixel(p, 20, 20, 0xFF8800);
  ExpectPixel(p, 39, 39, 0xFF8800);
  ExpectPixel(p, 40, 40, 0);
  ExpectPixel(p, 19, 19, 0);

  Target* s = b->TargetFor(src.render_target, false);
  const VkImageLayout before = s->image.layout;
  b->CopyRects(src.render_target, src.render_target, 1, rect, nullptr);
  EXPECT_EQ(s->image.layout, before);

  const int32_t edge[4] = {600, 440, 700, 520};
  const int32_t point[2] = {630, 470};
  b->CopyRects(src.render_target, dst.render_target, 1, edge, point);
  p = Read(*b->TargetFor(dst.render_target, false));
  ExpectPixel(p, 1279, 959, 0xFF8800);
  ExpectPixel(p, 1259, 939, 0);
}

// Dump names: replay index 2 of frame 12, with its alpha file.
TEST_F(TargetTest, FrameDumpNamesInReplay) {
  gpu::State s;
  s.render_target = Colour(0, 64, 64);
  ClearRects(s, {0, 0, 64, 64}, 0xF0, 0x80FF0000);
  Target* t = b->TargetFor(s.render_target, false);
  b->dump_dir_ = dir_.path();
  b->frame_no_ = 12;
  b->replay_ = true;
  b->replay_index_ = 2;
  b->DumpTarget(*t, nullptr);
  const Picture p = vt::ReadPnm(dir_ / "frame_00012i2.ppm");
  ASSERT_EQ(p.width, 64u);
  ExpectPixel(p, 3, 3, 0xFF0000);
  const Picture a = vt::ReadPnm(dir_ / "frame_00012i2.ppm.alpha.pgm");
  ASSERT_EQ(a.rgb.size(), 64u * 64u);
  EXPECT_EQ(a.rgb[0], 0x80);
  b->replay_ = false;
}

// A 256 x 128 DXT1 texture dumps as DDS under its data address; a depth
// texture writes nothing.
TEST_F(TargetTest, TextureDumps) {
  std::vector<uint8_t> blocks(16384);
  for (size_t i = 0; i < blocks.size(); i++) blocks[i] = static_cast<uint8_t>(i * 7);
  memcpy(guest_ptr(0x00300000), blocks.data(), blocks.size());
  gpu::TextureDesc desc;
  desc.data = 0x80300000;
  desc.format = 0x0C;
  desc.width = 256;
  desc.height = 128;
  b->DumpTexture(desc, gpu::Format(0x0C), guest_ptr(0x00300000), nullptr, dir_.path().c_str(), nullptr);
  const std::string dds = vt::ReadFile(dir_ / "tex_80300000_256x128.dds");
  ASSERT_EQ(dds.size(), 128u + 16384u);
  EXPECT_EQ(dds.substr(0, 4), "DDS ");
  EXPECT_EQ(dds.substr(84, 4), "DXT1");
  uint32_t field;
  memcpy(&field, dds.data() + 20, 4);
  EXPECT_EQ(field, 16384u);
  memcpy(&field, dds.data() + 8, 4);
  EXPECT_EQ(field, 0x1007u);
  EXPECT_EQ(memcmp(dds.data() + 128, blocks.data(), blocks.size()), 0);

  gpu::TextureDesc depth = desc;
  depth.format = 0x2E;
  depth.width = 16;
  depth.height = 16;
  depth.pitch = 64;
  depth.linear = true;
  b->DumpTexture(depth, gpu::Format(0x2E), guest_ptr(0x00300000), nullptr, dir_.path().c_str(), "depth");
  struct stat st;
  EXPECT_NE(stat((dir_ / "depth.ppm").c_str(), &st), 0);
  EXPECT_NE(stat((dir_ / "depth.dds").c_str(), &st), 0);
}

// The draw trace's text of the first vertices.
TEST(UvSummary, WorkedText) {
  struct Vertex {
    float x, y, z, w, u, v;
  } verts[3] = {{0, 0, 0, 1, 0, 0}, {640, 0, 0, 1, 1, 0}, {640, 480, 0, 1, 1, 1}};
  gpu::Assembled a;
  a.input_mask = 1 | 1 << 9;
  a.attributes[0] = {2, 0, 0};
  a.attributes[9] = {16, 0, 16};
  a.bindings[0] = {reinterpret_cast<const uint8_t*>(verts), sizeof verts, sizeof(Vertex)};
  a.binding_count = 1;
  EXPECT_EQ(gpu::vkb::UvSummary(a), "0,0(0,0) 640,0(1,0) 640,480(1,1)");
  a.input_mask = 1;
  EXPECT_EQ(gpu::vkb::UvSummary(a), "0,0(0,0) 640,0(0,0) 640,480(0,0)");
  a.bindings[0].stride = 0;
  EXPECT_EQ(gpu::vkb::UvSummary(a), "");
}

}  // namespace
