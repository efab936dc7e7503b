// The pipeline key's GL-style values drawn on lavapipe through two tiny
// shaders and read back: every pixel equals the CPU result of the GL value.
#include <algorithm>
#include <cmath>

#include "d3d/vulkan/tests/backend_fixture.h"

namespace {

using gpu::vkb::PipelineKey;
using vt::Picture;
using vt::Target;

// Checks the pipeline key by drawing one triangle per case into a 16x16 colour and depth-stencil
// pair and comparing a few read-back pixels with a value worked out on the CPU. SetUp registers
// the two shaders under these keys, and Base puts the keys into a fresh PipelineKey for a test to
// change. A case then runs Prepare, Draw and Colour or Depth in that order: Prepare sets the
// stored values that the expectation is computed from, and Draw records the commands itself from
// the key. The surfaces in state_ are shared by all three steps, so a case that skipped Prepare
// would see the pixels of the one before it.
constexpr uint64_t VS = 0x7E57000000000001ull, PS = 0x7E57000000000002ull;

// Three vertices from the vertex index, placed by geo (scale, x, y, z); the
// colour comes from the same block.
const char* const VS_TEXT =
    "cbuffer C : register(b0) { float4 colour; float4 geo; };\n"
    "struct VO { float4 pos : SV_Position; float size : PSIZE; };\n"
    "VO main(uint id : SV_VertexID) {\n"
    "  VO o; float2 p = float2((id << 1) & 2, id & 2);\n"
    "  o.pos = float4(p * geo.x + geo.yz, geo.w, 1); o.size = 1.0; return o;\n"
    "}\n";
// Repeats the vertex shader's block in full, so that both stages read the same 32 bytes: the
// colour at offset 0 and geo at offset 16.
const char* const PS_TEXT =
    "cbuffer C : register(b0) { float4 colour; float4 geo; };\n"
    "float4 main() : SV_Target { return colour; }\n";

// Vertex indices 0, 1 and 2 give p = (0, 0), (2, 0) and (0, 2), so scale 2 and offset -1 place the
// corners at (-1, -1), (3, -1) and (-1, 3), and the clip square lies wholly inside.
constexpr float FULL[3] = {2.0f, -1.0f, -1.0f};  // a triangle over the whole target

class ConversionTest : public vt::OwnDeviceTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    Start();
    state_.render_target = vt::MakeSurface(0x1000, 0x00100000, 16, 16);
    state_.depth_stencil = vt::MakeSurface(0x1100, 0x00200000, 16, 16, vt::FMT_DEPTH);
    state_.viewport = {0, 0, 16, 16, 0, 1};
    // Cleared before the first module is asked for: the handles from ShaderModule here and from
    // Pipeline in Draw are checked for null straight away, so they cannot be left for a later
    // frame.
    b->may_defer_ = false;
    ASSERT_NE(b->ShaderModule(VS, [] { return std::string(VS_TEXT); }, true), VK_NULL_HANDLE);
    ASSERT_NE(b->ShaderModule(PS, [] { return std::string(PS_TEXT); }, false), VK_NULL_HANDLE);
  }
  static PipelineKey Base() {
    PipelineKey k = gpu::vkb::FillKey(1);
    k.vs = VS;
    k.ps = PS;
    // Draw opens its pass with the depth surface bound in all cases, even for tests that look only
    // at colour, so the key has to say that there is one.
    k.has_depth = 1;
    return k;
  }
  // Colour ARGB, depth and stencil over the whole target.
  void Prepare(uint32_t argb, float z, uint32_t stencil) {
    b->Clear(state_, 0, nullptr, 0xF3, argb, z, stencil);
  }
  // Draws the triangle with the given key into the pass of both surfaces. The colour, geo (scale,
  // x, y) and z become the shaders' constant block, ref is the stencil reference, and a null
  // constants means blend constants of zero. A failed ASSERT here returns from Draw only: the
  // calling test goes on and may report wrong pixels as well, so the first failure is the one to
  // read.
  void Draw(const PipelineKey& key, const float colour[4], const float geo[3], float z, uint32_t ref = 0,
            const float constants[4] = nullptr) {
    const VkPipeline pipeline = b->Pipeline(key);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    // The order must follow the shaders' block: four floats of colour, then scale, x offset, y
    // offset and depth as geo.x to geo.w.
    float block[8] = {colour[0], colour[1], colour[2], colour[3], geo[0], geo[1], geo[2], z};
    VkDeviceSize at = 0;
    // The offset that comes back is used as a uniform buffer offset, which Vulkan requires to be a
    // multiple of the device's minimum alignment.
    ASSERT_TRUE(b->Upload(block, sizeof block, b->ubo_align_, &at));
    b->OpenPass(b->TargetFor(state_.render_target, false), b->TargetFor(state_.depth_stencil, true));
    ASSERT_TRUE(b->rendering_);
    VkCommandBuffer cmd = b->cmd_;
    b->d_.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    gpu::vkb::VulkanBackend::Writes w;
    b->BaseWrites(w);
    w.buffers[0] = {b->ring_, at, sizeof block};
    ASSERT_TRUE(b->BindDescriptors(10, w.w));
    const VkViewport vp = {0, 0, 16, 16, 0, 1};
    const VkRect2D sc = {{0, 0}, {16, 16}};
    b->d_.vkCmdSetViewport(cmd, 0, 1, &vp);
    b->d_.vkCmdSetScissor(cmd, 0, 1, &sc);
    const float none[4] = {0, 0, 0, 0};
    b->d_.vkCmdSetBlendConstants(cmd, constants ? constants : none);
    b->d_.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
    // Vulkan forbids setting a state after binding a pipeline that holds it as static, so this
    // condition has to agree with the keys whose pipelines are made with a dynamic line width. A
    // change on one side needs the same change on the other.
    if (key.prim_class == 1 || key.fill_mode == 0x1B01) b->d_.vkCmdSetLineWidth(cmd, 1.0f);
    b->d_.vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  Picture Colour() { return Read(*b->TargetFor(state_.render_target, false)); }
  Picture Depth() { return Read(*b->TargetFor(state_.depth_stencil, true)); }

  vt::GuestRam ram_;
  gpu::State state_;
};

// ---- Blending -----------------------------------------------------------------

const float SRC[4] = {0.8f, 0.4f, 0.2f, 0.6f};
const uint32_t DST_ARGB = 0x402060A0;  // r 0x20, g 0x60, b 0xA0, a 0x40
// Four different values, so that taking the constant's alpha for its colour, or one channel for
// another, changes the result.
const float CONSTANTS[4] = {0.25f, 0.5f, 0.75f, 0.3f};

// The factor for channel c (0 to 2 colour, 3 alpha) from source s, target d and constants k. The
// default covers both 1 and unknown values. For 0x308 the colour channels get min(0.6, 1 - 64/255)
// = 0.6 with this test's inputs, while alpha gets 1.
float Factor(uint32_t v, int c, const float* s, const float* d, const float* k) {
  switch (v) {
    case 0: return 0;
    case 0x300: return s[c];
    case 0x301: return 1 - s[c];
    case 0x302: return s[3];
    case 0x303: return 1 - s[3];
    case 0x304: return d[3];
    case 0x305: return 1 - d[3];
    case 0x306: return d[c];
    case 0x307: return 1 - d[c];
    case 0x308: return c < 3 ? std::min(s[3], 1 - d[3]) : 1;
    case 0x8001: return k[c];
    case 0x8002: return 1 - k[c];
    case 0x8003: return k[3];
    case 0x8004: return 1 - k[3];
    default: return 1;
  }
}

// Minimum and maximum ignore the factors, as they do in Vulkan. An unknown equation counts as
// addition, and the result is not clamped here, so the caller has to do it.
float Blend(uint32_t op, float s, float sf, float d, float df) {
  switch (op) {
    case 0x8007: return std::min(s, d);
    case 0x8008: return std::max(s, d);
    case 0x800A: return s * sf - d * df;
    case 0x800B: return d * df - s * sf;
    default: return s * sf + d * df;
  }
}

struct BlendRow {
  uint32_t enable, src, dst, op;
};

TEST_F(ConversionTest, EveryBlendFactorAndEquation) {
  const uint32_t factors[] = {0,      0x300,  0x301,  0x302,  0x303,  0x304, 0x305, 0x306,
                              0x307,  0x308,  0x8001, 0x8002, 0x8003, 0x8004, 1};
  std::vector<BlendRow> rows;
  for (uint32_t f : factors) {
    // With a target factor of 0 the result is the source times f alone: for 0x302, red is 0.8 *
    // 0.6 = 0.48, or 122 of 255.
    rows.push_back({1, f, 0, 0x8006});
    // With a source factor of 1 the target's part is added on top: for 0x303, red is 0.8 + 32/255
    // * 0.4 = 0.85, or 217.
    rows.push_back({1, 1, f, 0x8006});
  }
  for (uint32_t op : {0x8006u, 0x8007u, 0x8008u, 0x800Au, 0x800Bu, 0x1234u}) rows.push_back({1, 0x302, 0x303, op});
  // With blending off the source must arrive unchanged, although both factors are 0 and would give
  // black if they were used.
  rows.push_back({0, 0, 0, 0x8006});
  // The bytes of DST_ARGB reordered to red, green, blue, alpha, to match the channel index.
  const float dst[4] = {0x20 / 255.0f, 0x60 / 255.0f, 0xA0 / 255.0f, 0x40 / 255.0f};
  for (const BlendRow& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "enable " << row.enable << " src 0x" << row.src << " dst 0x"
                                    << row.dst << " op 0x" << row.op);
    PipelineKey key = Base();
    key.blend_enable = row.enable;
    key.src_blend = row.src;
    key.dst_blend = row.dst;
    key.blend_op = row.op;
    Prepare(DST_ARGB, 1.0f, 0);
    Draw(key, SRC, FULL, 0.5f, 0, CONSTANTS);
    const Picture p = Colour();
    ASSERT_EQ(p.width, 16u);
    ASSERT_EQ(p.alpha.size(), 256u);
    for (int c = 0; c < 4; c++) {
      float v = SRC[c];
      if (row.enable)
        v = Blend(row.op, SRC[c], Factor(row.src, c, SRC, dst, CONSTANTS), dst[c],
                  Factor(row.dst, c, SRC, dst, CONSTANTS));
      // An 8-bit normalised target clamps to 0..1 when written. Reverse subtraction needs this:
      // red is 0.05 - 0.48, which must read back as 0. The tolerance of 1 below allows for a
      // different rounding on the device.
      const int want = static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
      // Alpha is kept apart from the colour, row by row, so index 9 * 16 + 7 is the same pixel (7,
      // 9).
      const int got = c < 3 ? p.at(7, 9)[c] : p.alpha[9 * 16 + 7];
      EXPECT_NEAR(got, want, 1) << "channel " << c;
    }
  }
}

// ---- Depth ------------------------------------------------------------------------

bool Compare(uint32_t func, float z, float stored) {
  // The incoming depth is the left operand: 0x201 lets 0.25 pass against a stored 0.5 but not
  // 0.75. Unknown values pass, which the 0x1234 row relies on.
  switch (func) {
    case 0x200: return false;
    case 0x201: return z < stored;
    case 0x202: return z == stored;
    case 0x203: return z <= stored;
    case 0x204: return z > stored;
    case 0x205: return z != stored;
    case 0x206: return z >= stored;
    default: return true;
  }
}

TEST_F(ConversionTest, DepthCompareFunctionsAndWrites) {
  const float red[4] = {1, 0, 0, 1};
  struct Row {
    uint32_t test, write, func;
  };
  std::vector<Row> rows;
  for (uint32_t f = 0x200; f <= 0x207; f++) rows.push_back({1, 1, f});
  rows.push_back({1, 1, 0x1234});  // any other value: always
  rows.push_back({1, 0, 0x207});   // no write
  rows.push_back({0, 1, 0x200});   // no test: always, and never written
  for (const Row& row : rows) {
    // One depth below, one equal to and one above the stored 0.5, which together tell all eight
    // functions apart.
    for (float z : {0.25f, 0.5f, 0.75f}) {
      SCOPED_TRACE(testing::Message() << std::hex << "test " << row.test << " write " << row.write << " func 0x"
                                      << row.func << std::dec << " z " << z);
      PipelineKey key = Base();
      key.depth_test = row.test;
      key.depth_write = row.write;
      key.depth_func = row.func;
      Prepare(0xFF000000, 0.5f, 0);
      Draw(key, red, FULL, z);
      const bool drawn = !row.test || Compare(row.func, z, 0.5f);
      const Picture c = Colour();
      ASSERT_EQ(c.width, 16u);
      EXPECT_EQ(c.at(5, 5)[0], drawn ? 255 : 0);
      // Vulkan writes no depth while the depth test is off, even with writes enabled, hence
      // row.test in this condition.
      const bool written = drawn && row.test && row.write;
      // The cast truncates, and the comparison is exact: 0.25, 0.5 and 0.75 are expected as 63,
      // 127 and 191. Rounding here would expect 64 and 128 instead.
      EXPECT_EQ(Depth().at(5, 5)[0], static_cast<int>((written ? z : 0.5f) * 255));
    }
  }
}

// ---- Stencil -----------------------------------------------------------------------

TEST_F(ConversionTest, StencilOperations) {
  struct Row {
    uint32_t clear, func, fail, zfail, pass;
    bool depth_fails;
    uint32_t expect;
  };
  const uint32_t ops[] = {0, 0x150A, 0x1E01, 0x1E02, 0x1E03, 0x8507, 0x8508, 0x1E00};
  // What each op makes of 5 with reference 9.
  const uint32_t from5[] = {0, 250, 9, 6, 4, 6, 4, 5};
  std::vector<Row> rows;
  for (int i = 0; i < 8; i++) {
    // The operation under test sits in one slot and the other two keep the value, so an operation
    // taken from the wrong slot leaves 5 behind. Only for 0x1E00 itself does that look the same.
    rows.push_back({5, 0x207, 0x1E00, 0x1E00, ops[i], false, from5[i]});  // pass
    rows.push_back({5, 0x200, ops[i], 0x1E00, 0x1E00, false, from5[i]});  // stencil fails
    rows.push_back({5, 0x207, 0x1E00, ops[i], 0x1E00, true, from5[i]});   // depth fails
  }
  rows.push_back({255, 0x207, 0, 0, 0x1E02, false, 255});  // clamp at the top
  rows.push_back({255, 0x207, 0, 0, 0x8507, false, 0});    // wrap
  rows.push_back({0, 0x207, 0, 0, 0x1E03, false, 0});
  rows.push_back({0, 0x207, 0, 0, 0x8508, false, 255});
  rows.push_back({5, 0x202, 0, 0, 0x1E01, false, 5});  // EQUAL with 9 fails: fail op keep (0 is zero!)
  // Without this the failed comparison would zero the stencil. With it 5 stays, while a comparison
  // that wrongly passed would store 9.
  rows.back().fail = 0x1E00;
  rows.push_back({9, 0x202, 0x1E00, 0x1E00, 0x1E02, false, 10});  // EQUAL passes
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "clear " << row.clear << " func 0x" << row.func << " ops 0x"
                                    << row.fail << " 0x" << row.zfail << " 0x" << row.pass << " depth fails "
                                    << row.depth_fails);
    PipelineKey key = Base();
    key.stencil_test = 1;
    key.stencil_func = row.func;
    key.stencil_read = key.stencil_write = 0xFF;
    key.stencil_fail = row.fail;
    key.stencil_zfail = row.zfail;
    key.stencil_pass = row.pass;
    key.depth_test = 1;
    // Function 0x200 rejects any depth, which sends the fragment to the zfail operation; 0x207
    // lets it reach the pass operation.
    key.depth_func = row.depth_fails ? 0x200 : 0x207;
    // The first draw may change only the stencil. Any red in the picture would otherwise hide
    // whether the probe was drawn.
    key.write_mask = 0;
    Prepare(0xFF000000, 0.5f, row.clear);
    Draw(key, red, FULL, 0.5f, 9);
    // The stencil value shows through a probe drawn only where it equals
    // the expected value.
    PipelineKey probe = Base();
    probe.stencil_test = 1;
    probe.stencil_func = 0x202;
    probe.stencil_read = 0xFF;
    // The probe keeps the stencil whatever the outcome, so looking at the value does not change
    // it.
    probe.stencil_fail = probe.stencil_zfail = probe.stencil_pass = 0x1E00;
    Draw(probe, green, FULL, 0.5f, row.expect);
    const Picture c = Colour();
    ASSERT_EQ(c.width, 16u);
    EXPECT_EQ(c.at(8, 8)[0], 0);
    EXPECT_EQ(c.at(8, 8)[1], 255);
  }
}

// ---- Culling and fill modes --------------------------------------------------------

// The full-target triangle runs clockwise on screen (negative area in
// framebuffer coordinates): front-facing exactly when the key's
// counter-clockwise flag is clear.
TEST_F(ConversionTest, CullAndFrontFace) {
  const float red[4] = {1, 0, 0, 1};
  for (uint32_t cull = 0; cull < 2; cull++) {
    for (uint32_t ccw = 0; ccw < 2; ccw++) {
      for (uint32_t front = 0; front < 2; front++) {
        SCOPED_TRACE(testing::Message() << "cull " << cull << " ccw " << ccw << " cull front " << front);
        PipelineKey key = Base();
        key.cull = cull;
        key.front_ccw = ccw;
        key.cull_front = front;
        Prepare(0xFF000000, 1.0f, 0);
        Draw(key, red, FULL, 0.5f);
        const bool facing_front = ccw == 0;
        // Culling drops the triangle only when the side it shows is the side being culled: with
        // cull 1 and ccw 0, cull front 1 leaves the target black and cull front 0 draws.
        const bool drawn = !cull || facing_front != (front != 0);
        EXPECT_EQ(Colour().at(4, 4)[0], drawn ? 255 : 0);
      }
    }
  }
}

// Fill modes 0x1B00 (points) and 0x1B01 (lines) on a triangle whose corners
// sit on pixel centres (0, 0), (12, 0) and (0, 12).
TEST_F(ConversionTest, FillModes) {
  const float red[4] = {1, 0, 0, 1};
  // In a 16-pixel viewport -0.9375 maps to (1 - 0.9375) * 8 = 0.5, the centre of pixel 0, and 2 *
  // 0.75 - 0.9375 = 0.5625 maps to 12.5, the centre of pixel 12.
  const float small[3] = {0.75f, -0.9375f, -0.9375f};
  struct Row {
    uint32_t mode;
    bool corner, edge, inside;
  } rows[] = {{0x1B00, true, false, false}, {0x1B01, true, true, false}, {0x1B02, true, true, true}, {0, true, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "fill 0x" << row.mode);
    PipelineKey key = Base();
    key.fill_mode = row.mode;
    Prepare(0xFF000000, 1.0f, 0);
    Draw(key, red, small, 0.5f);
    const Picture c = Colour();
    ASSERT_EQ(c.width, 16u);
    EXPECT_EQ(c.at(0, 0)[0], row.corner ? 255 : 0);
    // Pixel (6, 0) lies midway along the top edge, (3, 3) is inside because 3 + 3 < 12, and (12,
    // 12) is beyond the slanted edge, so it must stay black in all modes.
    EXPECT_EQ(c.at(6, 0)[0], row.edge ? 255 : 0);
    EXPECT_EQ(c.at(3, 3)[0], row.inside ? 255 : 0);
    EXPECT_EQ(c.at(12, 12)[0], 0);
  }
}

}  // namespace
