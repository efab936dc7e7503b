// The pure side of the draw adjustments: the glow recognizers on synthetic
// glow chains in guest memory, the composite test, the settings, spark
// strokes, wide taps, quad snapping, the quick-menu trigger, and every text
// the glow passes can make through glslang and spirv-val.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "d3d/shaders/tests/shader_check.h"
#include "d3d/vulkan/adjust.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

using namespace gpu::vkb;

// ---- Guest resources --------------------------------------------------------------

class Guest {
 public:
  // Bump allocator over guest memory: nothing is given back, and the next address moves on in 4
  // KiB steps, so blocks of non-zero size don't overlap. A 20-byte header takes a whole page: 20 +
  // 0xFFF = 0x1013, masked to 0x1000. The block is cleared through the address with bit 31 set,
  // while the value returned has that bit clear.
  uint32_t Alloc(uint32_t bytes) {
    const uint32_t at = next_;
    next_ += (bytes + 0xFFF) & ~0xFFFu;
    memset(guest_ptr(at | 0x80000000u), 0, bytes);
    return at;
  }
  // Writes a five-word resource header and returns its address. The data word is stored with bit
  // 31 set, although the callers keep the address without it, so comparisons between the two must
  // mask that bit. Word 2 stays zero, and the size word is left at zero for swizzled pictures,
  // whose dimensions are in the format word.
  uint32_t Header(uint32_t common, uint32_t data, uint32_t format, uint32_t size = 0) {
    const uint32_t at = Alloc(20);
    const uint32_t words[5] = {common, data | 0x80000000u, 0, format, size};
    memcpy(guest_ptr(at), words, 20);
    return at;
  }
  // A swizzled A8R8G8B8 picture (surface or texture) of 2^lw x 2^lh.
  uint32_t Swizzled(uint32_t lw, uint32_t lh, uint32_t* data) {
    *data = Alloc(4u << (lw + lh));
    // The two size logarithms go into the format word itself: 256 x 256 is lw = lh = 8, which
    // gives 0x08810629.
    return Header(0x00040001, *data, 6u << 8 | 1u << 16 | lw << 20 | lh << 24 | 0x29);
  }
  // A linear A8R8G8B8 picture of w x h.
  uint32_t Linear(uint32_t w, uint32_t h, uint32_t* data) {
    *data = Alloc(w * h * 4);
    // The pitch is the row size rounded up to 64 bytes. The size word holds width, height and
    // pitch in 64-byte units, each less one: 640 x 480 has a pitch of 2560, so the fields are 639,
    // 479 and 39 and the word is 0x271DF27F.
    const uint32_t pitch = (w * 4 + 63) / 64 * 64;
    return Header(0x00050001, *data, 0x12u << 8 | 0x29, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24);
  }

 private:
  // Next free guest address, without bit 31. It grows over the whole test, so pictures made for
  // different rows of a table have different addresses.
  uint32_t next_ = 0x00400000;
};

// Builds the surface record from a header in guest memory, leaving out word 2. The data word keeps
// the bit 31 that Header set.
gpu::Surface AsSurface(uint32_t header) {
  uint32_t w[5];
  memcpy(w, guest_ptr(header), 20);
  return {header, w[1], w[3], w[4]};
}

// ---- Synthetic glow chains ---------------------------------------------------------------

constexpr float kOffsets[4] = {1.0f / 128, 3.0f / 128, -1.0f / 128, -3.0f / 128};

// One glow draw: the state, its vertices (position, then four coordinate
// pairs, 48 bytes a vertex) and the assembled record over them.
struct GlowDraw {
  // The record in a points into the buffer of v. Changing a float in place is therefore seen
  // without assembling again, but growing v would leave the pointer dangling. Moving a GlowDraw
  // keeps the buffer; a copy's record would still point at the vertices of the source.
  gpu::State s;
  std::vector<float> v;
  gpu::Assembled a;
  uint32_t tex_data = 0;  // stage 0's data word without bit 31
  // Must run after v is filled, because it stores the buffer's address and its size in bytes.
  // Input bits 0 and 9 to 12 (mask 0x1E01) declare the position and four coordinate pairs, at byte
  // offsets 0, 16, 24, 32 and 40 of a 48-byte vertex.
  void Assemble() {
    a = gpu::Assembled{};
    a.pretransformed = 1;
    a.topology = 2;
    a.vertex_count = 4;
    a.input_mask = 1 | 0xF << 9;
    a.attributes[0] = {2, 0, 0};
    for (uint16_t i = 0; i < 4; i++) a.attributes[9 + i] = {16, 0, static_cast<uint16_t>(16 + 8 * i)};
    a.bindings[0] = {reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size() * 4), 48};
    a.binding_count = 1;
  }
};

// Fixture that builds glow draws in guest memory and puts them to RecognizeGlowPass. A test starts
// from a draw that is recognized and changes one property, so a refusal can be traced to that
// property.
class GlowChainTest : public ::testing::Test {
 protected:
  // The recognizer identifies shaders by the global fingerprints. They are replaced by those of
  // two small made-up definitions, which differ in their first word, so no real game shader is
  // needed. The global is shared with other tests in the process, hence the restore in TearDown.
  void SetUp() override {
    ASSERT_TRUE(layout_.ok());
    saved_ = g_glow_fingerprints;
    bright_def_.def[0] = 0x0B;
    blur_def_.def[0] = 0xB1;
    g_glow_fingerprints = {ShaderFingerprint(bright_def_), ShaderFingerprint(blur_def_)};
  }
  void TearDown() override { g_glow_fingerprints = saved_; }

  // kind 0: 640 x 480 picture into 256 x 256; 1: 256 x 256 into 256 x 128;
  // 2: 256 x 128 into 128 x 128.
  GlowDraw Make(int kind) {
    GlowDraw d;
    // Base-2 logarithms of the target sizes: {8, 7} is 256 x 128. The picture read by one kind has
    // the size of the target of the kind before it.
    static constexpr uint32_t kTarget[3][2] = {{8, 8}, {8, 7}, {7, 7}};
    uint32_t rt_data = 0;
    d.s.render_target = AsSurface(g_.Swizzled(kTarget[kind][0], kTarget[kind][1], &rt_data));
    uint32_t tex = 0, tw = 640, th = 480;
    if (kind == 0) {
      tex = g_.Linear(640, 480, &d.tex_data);
    } else {
      tw = 256, th = kind == 1 ? 256 : 128;
      tex = g_.Swizzled(8, kind == 1 ? 8 : 7, &d.tex_data);
    }
    // The bright extraction reads one stage; the blurs read the same picture through four, so
    // their address modes, filters and texture must agree on all four.
    const uint32_t checked = kind == 0 ? 1 : 4;
    for (uint32_t i = 0; i < checked; i++) {
      d.s.texture[i] = tex;
      d.s.texture_state[i][TSS_ADDRESS_U] = d.s.texture_state[i][TSS_ADDRESS_V] = 3;
      d.s.texture_state[i][TSS_MAG] = d.s.texture_state[i][TSS_MIN] = 2;
    }
    // The draw gets its own copy of the definition. A row that alters def afterwards changes
    // neither the fixture's definition nor the fingerprint made from it.
    d.s.pixel_shader = std::make_shared<gpu::PixelShader>(kind == 0 ? bright_def_ : blur_def_);
    d.s.method[0x358 / 4] = 0x01010101;
    // 0x8421 has bits 0, 5, 10 and 15 set, that is a 1 in each of four five-bit groups, where the
    // bright extraction has a 1 in the lowest group alone.
    d.s.render_state[RS_PS_TEXTURE_MODES] = kind == 0 ? 1 : 0x8421;
    // Four equal factors of 0x40, which add up to 256. The other set that the recognizer accepts,
    // 0x55 and 0x2B twice each, has the same sum: 85 + 85 + 43 + 43 = 256.
    for (uint32_t k = 0; k < 2; k++) d.s.method[0xA60 / 4 + k] = d.s.method[0xA80 / 4 + k] = 0x40404040;
    const float W = static_cast<float>(1u << kTarget[kind][0]), H = static_cast<float>(1u << kTarget[kind][1]);
    const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& c : corners) {
      // The corners lie a quarter pixel off the target's edges, so the recognizer has to accept a
      // quad that isn't exact.
      d.v.insert(d.v.end(), {c[0] * W - 0.25f, c[1] * H + 0.25f, 0, 1});
      for (uint32_t i = 0; i < 4; i++) {
        float u = c[0], v = c[1];
        // The linear picture is addressed in texels, so its coordinates run to 640 and 480; the
        // swizzled ones keep 0 to 1. The first blur spreads its taps along v and the second along
        // u. Over 256 texels the offsets of 1/128 and 3/128 are 2 and 6 texels to either side.
        if (kind == 0) u *= static_cast<float>(tw), v *= static_cast<float>(th);
        if (kind == 1) v += kOffsets[i];
        if (kind == 2) u += kOffsets[i];
        d.v.insert(d.v.end(), {u, v});
      }
    }
    d.Assemble();
    return d;
  }
  // Runs the recognizer and returns the stage it found, or -1. Without a content set, just the
  // draw's own texture counts as a target with content; a given set replaces that rule, so an
  // empty one refuses any texture. Bit 31 is masked before comparing because the sets and tex_data
  // hold addresses without it. The query points at d, which has to live through the call.
  int Ask(const GlowDraw& d, bool chain = false, const std::set<uint32_t>* content = nullptr) {
    GlowQuery q;
    q.state = &d.s;
    q.a = &d.a;
    q.count = 4;
    q.chain = chain;
    q.records = records_;
    q.presents = presents_;
    const uint32_t own = d.tex_data;
    q.content = [content, own](uint32_t data) {
      return content ? content->count(data & 0x7FFFFFFFu) != 0 : (data & 0x7FFFFFFFu) == own;
    };
    return RecognizeGlowPass(q);
  }

  testkit::Layout layout_{testkit::layout_spec()};
  Guest g_;
  // The global fingerprints as they were before SetUp.
  GlowFingerprints saved_{};
  gpu::PixelShader bright_def_, blur_def_;
  // Stage records handed to the recognizer. They matter when a test asks with chain set, and the
  // tests fill them by hand.
  GlowRecord records_[3];
  // Number of the current frame. It is not zero, so a test can also make a record of the frame
  // before it.
  uint32_t presents_ = 7;
};

// Expected values are the stage found, or -1. The first three rows show that the unchanged draws
// pass, which gives the refusals below them their meaning.
TEST_F(GlowChainTest, Recognizer) {
  struct Row {
    const char* name;
    int kind;
    std::function<void(GlowDraw&)> change;
    int expected;
  };
  const Row rows[] = {
      {"bright extraction", 0, nullptr, 0},
      {"first blur", 1, nullptr, 1},
      {"second blur", 2, nullptr, 2},
      {"blur with factors 0x55/0x2B", 2,
       [](GlowDraw& d) {
         // Two registers at 0xA60 and two at 0xA80 are set in pairs, so the full alternative set
         // of factors is present.
         for (uint32_t k = 0; k < 2; k++) d.s.method[0xA60 / 4 + k] = 0x55555555, d.s.method[0xA80 / 4 + k] = 0x2B2B2B2B;
       },
       2},
      {"blur with one quarter factor among 0x55/0x2B", 2,
       [](GlowDraw& d) {
         // The register at 0xA84 keeps its 0x40. Each value is allowed in one of the two sets, but
         // a mixture is refused; the sum would be 85 + 43 + 85 + 64 = 277.
         d.s.method[0xA60 / 4] = 0x55555555, d.s.method[0xA80 / 4] = 0x2B2B2B2B, d.s.method[0xA64 / 4] = 0x55555555;
       },
       -1},
      {"alpha blending on", 0, [](GlowDraw& d) { d.s.method[0x304 / 4] = 1; }, -1},
      {"alpha test on", 1, [](GlowDraw& d) { d.s.method[0x300 / 4] = 1; }, -1},
      {"depth test on", 1, [](GlowDraw& d) { d.s.render_state[RS_Z_ENABLE] = 1; }, -1},
      {"three channels written", 2, [](GlowDraw& d) { d.s.method[0x358 / 4] = 0x01010100; }, -1},
      {"no pixel shader", 0, [](GlowDraw& d) { d.s.pixel_shader.reset(); }, -1},
      {"another shader", 1, [](GlowDraw& d) { d.s.pixel_shader->def[1] = 1; }, -1},
      {"bright with the blurs' mode word", 0,
       [](GlowDraw& d) { d.s.render_state[RS_PS_TEXTURE_MODES] = 0x8421; }, -1},
      {"blur with mode word 1", 1, [](GlowDraw& d) { d.s.render_state[RS_PS_TEXTURE_MODES] = 1; }, -1},
      {"stage 1 samples another texture", 1,
       [this](GlowDraw& d) {
         // The other texture has the same size and format and differs in its address, so this row
         // shows that the stages are compared by texture and not by shape.
         uint32_t other = 0;
         d.s.texture[1] = g_.Swizzled(8, 8, &other);
       },
       -1},
      {"stage 2 wraps", 2, [](GlowDraw& d) { d.s.texture_state[2][TSS_ADDRESS_U] = 1; }, -1},
      {"stage 3 point-sampled", 1, [](GlowDraw& d) { d.s.texture_state[3][TSS_MIN] = 1; }, -1},
      {"tap 3 offset the wrong way", 2, [](GlowDraw& d) { d.v[12 + 4 + 6] += 6.0f / 128; }, -1},
      {"bright coordinates in 0..1", 0,
       [](GlowDraw& d) {
         // A vertex is 12 floats, and floats 4 and 5 are the first coordinate pair. Dividing by
         // 640 and 480 gives the normalized coordinates that suit a swizzled picture but not a
         // linear one.
         for (int v = 0; v < 4; v++) d.v[v * 12 + 4] /= 640, d.v[v * 12 + 5] /= 480;
       },
       -1},
      {"quad short of the target", 1, [](GlowDraw& d) { d.v[12] = d.v[36] = 250; }, -1},
      {"tap pair of three floats", 2, [](GlowDraw& d) { d.a.attributes[10].format = 6; }, -1},
  };
  // The draw is made afresh for each row, so changes do not add up. Alterations to vertices and to
  // the record both reach the recognizer, since the record reads the vertex buffer in place.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    GlowDraw d = Make(r.kind);
    if (r.change) r.change(d);
    EXPECT_EQ(Ask(d), r.expected);
  }
  SCOPED_TRACE("no target with content holds the texture");
  // The set is empty but its pointer is not null, so the content check answers no even for the
  // draw's own texture.
  const std::set<uint32_t> none;
  GlowDraw d = Make(1);
  EXPECT_EQ(Ask(d, false, &none), -1);
}

// With chain checking, a blur is accepted when the stage before it recorded, in this frame, the
// very picture the blur now reads. The first blur is matched with record 0 and the second with
// record 1.
TEST_F(GlowChainTest, ChainCheckReadsThisFramesRecords) {
  GlowDraw second = Make(2), first = Make(1);
  // Nothing recorded: neither blur is taken with chain checking.
  EXPECT_EQ(Ask(second, true), -1);
  EXPECT_EQ(Ask(first, true), -1);
  // The recorded address is the texture that the blur samples, which stands for the target the
  // previous stage drew.
  records_[0] = {first.tex_data, presents_, 1};
  records_[1] = {second.tex_data, presents_, 1};
  EXPECT_EQ(Ask(first, true), 1);
  EXPECT_EQ(Ask(second, true), 2);
  // A record of the previous frame or of another target does not count.
  records_[1].presents = presents_ - 1;
  EXPECT_EQ(Ask(second, true), -1);
  // One page further on is a different picture, so the frame number alone is not enough to match.
  records_[1] = {second.tex_data + 0x1000, presents_, 1};
  EXPECT_EQ(Ask(second, true), -1);
  // The bright extraction has no previous stage.
  EXPECT_EQ(Ask(Make(0), true), 0);
}

// Shows that a record is dropped once its target is named to ForgetGlowRecords, since the picture
// there would no longer be the output of the glow stage.
TEST_F(GlowChainTest, GameDrawIntoTheStageOneTargetInvalidatesItsRecord) {
  // The back end's own bookkeeping, without a device.
  VulkanBackend b;
  GlowDraw second = Make(2);
  b.presents_ = presents_;
  b.glow_chain_[1] = {second.tex_data, presents_, 1};
  // This back end has no targets, so its own query is refused whether or not the record is valid.
  // That is why the records are copied out below and asked through the fixture, whose content
  // check accepts the texture.
  EXPECT_EQ(b.RecognizeGlow(second.s, second.a, 4, true), -1) << "no target with content on this back end";
  // The address is passed with bit 31 set while the record was stored without it; the two must
  // still match.
  b.ForgetGlowRecords(second.tex_data | 0x80000000u);
  // The mark for a dropped record is a frame number that does not equal the current one, here 7,
  // so the chain check refuses it like a record from an old frame.
  EXPECT_EQ(b.glow_chain_[1].presents, 0xFFFFFFFFu);
  memcpy(records_, b.glow_chain_, sizeof records_);
  EXPECT_EQ(Ask(second, true), -1);
}

// ---- The full-target quad test and the line reader --------------------------------------------

gpu::Assembled QuadOf(std::vector<float>& v, float x0, float y0, float x1, float y1) {
  // Four corners of four floats, 64 bytes with a stride of 16. The result points into the caller's
  // vector, so a second call with the same vector also changes the quad that an earlier record
  // describes.
  v = {x0, y0, 0, 1, x1, y0, 0, 1, x0, y1, 0, 1, x1, y1, 0, 1};
  gpu::Assembled a;
  a.pretransformed = 1;
  a.input_mask = 1;
  a.attributes[0] = {2, 0, 0};
  a.bindings[0] = {reinterpret_cast<const uint8_t*>(v.data()), 64, 16};
  a.binding_count = 1;
  a.vertex_count = 4;
  return a;
}

// The accepted quad is off by 0.4, 0.3, 0.2 and 0.4 pixels at its edges, each below a half. The
// next one stops 2 pixels short at the right. A NaN corner has to fail although comparisons with
// NaN are false, so the test must ask for closeness and not for distance.
TEST(FullTargetQuad, HalfPixelTolerance) {
  std::vector<float> v;
  EXPECT_TRUE(FullTargetQuad(QuadOf(v, -0.4f, 0.3f, 640.2f, 479.6f), 4, 640, 480));
  EXPECT_FALSE(FullTargetQuad(QuadOf(v, -0.4f, 0.3f, 638, 479.6f), 4, 640, 480));
  EXPECT_FALSE(FullTargetQuad(QuadOf(v, 0, 0, 640, 480), 3, 640, 480));
  EXPECT_FALSE(FullTargetQuad(QuadOf(v, 0, NAN, 640, 480), 4, 640, 480));
  gpu::Assembled a = QuadOf(v, 0, 0, 640, 480);
  a.pretransformed = 0;
  EXPECT_FALSE(FullTargetQuad(a, 4, 640, 480));
  a = QuadOf(v, 0, 0, 640, 480);
  a.bindings[0].size = 60;  // the fourth vertex is missing
  EXPECT_FALSE(FullTargetQuad(a, 4, 640, 480));
}

// 16 bytes: three floats, then the packed colour at offset 12, which is the offset LineOf declares
// for attribute 3.
struct LineVtx {
  float x, y, z;
  uint32_t argb;
};

// Taking the array by reference keeps its length, so sizeof v is 32 bytes and not the size of a
// pointer. The record points at the caller's vertices, which must outlive it. Input mask 9 is bits
// 0 and 3, position and colour.
gpu::Assembled LineOf(const LineVtx (&v)[2]) {
  gpu::Assembled a;
  a.topology = 1;
  a.draw_count = 2;
  a.vertex_count = 2;
  a.input_mask = 9;
  a.attributes[0] = {6, 0, 0};
  a.attributes[3] = {87, 0, 12};
  a.bindings[0] = {reinterpret_cast<const uint8_t*>(v), sizeof v, sizeof(LineVtx)};
  a.binding_count = 1;
  return a;
}

// ReadLine writes position and colour of the first end, then of the second, and fills the missing
// w with 1. The packed colour is reordered from ARGB to RGBA: 0x80FF4020 becomes red 0xFF, green
// 0x40, blue 0x20 and alpha 0x80, each divided by 255.
TEST(LineReader, ReadsPlainLinesOnly) {
  const LineVtx v[2] = {{1, 2, 3, 0x80FF4020}, {4, 5, 6, 0xFF000000}};
  float out[4][4];
  ASSERT_TRUE(ReadLine(LineOf(v), out));
  EXPECT_EQ(out[0][0], 1);
  EXPECT_EQ(out[0][3], 1);
  EXPECT_EQ(out[2][2], 6);
  EXPECT_FLOAT_EQ(out[1][0], 1.0f);
  EXPECT_FLOAT_EQ(out[1][1], 0x40 / 255.0f);
  EXPECT_FLOAT_EQ(out[1][2], 0x20 / 255.0f);
  EXPECT_FLOAT_EQ(out[1][3], 0x80 / 255.0f);
  const uint16_t indices[2] = {0, 1};
  struct Row {
    const char* name;
    std::function<void(gpu::Assembled&)> change;
  } rows[] = {
      {"indexed", [&](gpu::Assembled& a) { a.index_data = indices; }},
      {"texture coordinates fed", [](gpu::Assembled& a) { a.input_mask |= 1 << 9; }},
      {"three vertices", [](gpu::Assembled& a) { a.draw_count = 3; }},
      {"triangles", [](gpu::Assembled& a) { a.topology = 2; }},
      {"pre-transformed", [](gpu::Assembled& a) { a.pretransformed = 1; }},
      {"two-float positions", [](gpu::Assembled& a) { a.attributes[0].format = 16; }},
      {"one vertex of data", [](gpu::Assembled& a) { a.bindings[0].size = sizeof(LineVtx); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    gpu::Assembled a = LineOf(v);
    r.change(a);
    EXPECT_FALSE(ReadLine(a, out));
  }
  // A position that is not a number is refused even though the layout is right.
  const LineVtx bad[2] = {{NAN, 2, 3, 0}, {4, 5, 6, 0}};
  EXPECT_FALSE(ReadLine(LineOf(bad), out));
}

// ---- The composite ------------------------------------------------------------------------

TEST_F(GlowChainTest, CompositeTest) {
  // The starting point is a draw that counts as the composite: a 128 x 128 picture from a render
  // target, drawn over a 640 x 480 target. Each later row breaks one condition.
  gpu::State s;
  uint32_t data = 0;
  s.texture[0] = g_.Swizzled(7, 7, &data);
  s.texture_state[0][12] = 5, s.texture_state[0][14] = 2, s.texture_state[0][15] = 3;
  s.texture_state[1][12] = 1;
  std::vector<float> v;
  PipelineKey key{};
  key.blend_enable = 1, key.src_blend = 1, key.dst_blend = 1, key.blend_op = 0x8006, key.write_mask = 15;
  StageView s0;
  // Any non-null handle will do: it marks the stage as bound and is not passed to Vulkan here.
  s0.view = reinterpret_cast<VkImageView>(uintptr_t{1});
  s0.from_target = true;
  // The description is read from the header in guest memory. Rows that need another size change
  // the copy in desc and leave the header alone.
  s0.described = gpu::Describe(s.texture[0], s0.desc);
  ASSERT_TRUE(s0.described);
  struct Row {
    const char* name;
    std::function<void(CompositeIn&, gpu::Assembled&, PipelineKey&, StageView&)> change;
    bool expected;
  } rows[] = {
      {"the composite", nullptr, true},
      {"a 256 x 256 texture", [](CompositeIn&, gpu::Assembled&, PipelineKey&, StageView& t) { t.desc.width = t.desc.height = 256; }, false},
      {"2 pixels short of the bottom", [&](CompositeIn&, gpu::Assembled& a, PipelineKey&, StageView&) { a = QuadOf(v, 0, 0, 640, 478); }, false},
      {"blending over alpha", [](CompositeIn&, gpu::Assembled&, PipelineKey& k, StageView&) { k.src_blend = 0x302; }, false},
      {"depth test on", [](CompositeIn&, gpu::Assembled&, PipelineKey& k, StageView&) { k.depth_test = 1; }, false},
      {"a 640 x 400 target", [](CompositeIn& c, gpu::Assembled&, PipelineKey&, StageView&) { c.height = 400; }, false},
      {"an ordinary texture", [](CompositeIn&, gpu::Assembled&, PipelineKey&, StageView& t) { t.from_target = false; }, false},
      {"a vertex program", [](CompositeIn& c, gpu::Assembled&, PipelineKey&, StageView&) { c.programmable = true; }, false},
      {"three vertices", [](CompositeIn& c, gpu::Assembled&, PipelineKey&, StageView&) { c.count = 3; }, false},
  };
  // The query holds pointers to the loop's own copies, so a row may change them after the query is
  // filled in. The row with the short quad assigns to the same record object, which keeps the
  // pointer in the query valid.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    gpu::Assembled a = QuadOf(v, 0, 0, 640, 480);
    PipelineKey k = key;
    StageView t = s0;
    CompositeIn in;
    in.state = &s;
    in.a = &a;
    in.key = &k;
    in.count = 4;
    in.width = 640;
    in.height = 480;
    in.stage0 = &t;
    if (r.change) r.change(in, a, k, t);
    EXPECT_EQ(IsGlowComposite(in), r.expected);
  }
}

// ---- Settings -----------------------------------------------------------------------------------

TEST(GlowSettings, Mode) {
  // Precedence and ranges: a number in the first variable beats the second one and the setting,
  // and is clamped to 0 to 3, so 7 gives 3 and -2 gives 0. In the second variable the exact text 0
  // turns the mode to 0 even with setting 2, while 00 is a different text and gives 1 even with
  // setting 0. With neither set, the setting is clamped the same way.
  struct Row {
    const char* bloom;
    const char* quality;
    int32_t setting, mode;
  } rows[] = {
      {"7", nullptr, 0, 3},   {"-2", nullptr, 3, 0}, {"1", "0", 0, 1},     {nullptr, "00", 0, 1},
      {nullptr, "0", 2, 0},   {"", "0", 3, 0},       {nullptr, nullptr, 1, 2}, {nullptr, nullptr, 0, 0},
      {nullptr, nullptr, 3, 3}, {nullptr, nullptr, 9, 3}, {nullptr, nullptr, -4, 0}, {"", "", 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.bloom ? r.bloom : "unset") << " / " << (r.quality ? r.quality : "unset")
                                    << " / " << r.setting);
    EXPECT_EQ(GlowMode(ParseGlowEnv(r.bloom, r.quality), r.setting), r.mode);
  }
}

TEST(GlowSettings, StrengthSoftenAndSparkWidth) {
  // Finite numbers are clamped to 0 to 1, so 1.5 gives 1. Text that is not wholly a finite number
  // gives the default 0.25: 0.5x is refused for its last letter, and inf is not clamped to 1.
  const std::pair<const char*, float> strength[] = {
      {nullptr, 0.25f}, {"", 0.25f}, {"1.5", 1.0f}, {"0.5x", 0.25f}, {"word", 0.25f}, {"inf", 0.25f},
      {"-1", 0.0f},     {"0.6", 0.6f}, {"nan", 0.25f}};
  for (const auto& [text, value] : strength) EXPECT_FLOAT_EQ(ParseGlowStrength(text), value) << (text ? text : "unset");
  const std::pair<const char*, int32_t> soften[] = {{nullptr, 0}, {"5", 2}, {"1", 1}, {"-3", 0}, {"x", 0}};
  for (const auto& [text, value] : soften) EXPECT_EQ(ParseGlowSoften(text), value) << (text ? text : "unset");
  // Zero and negative widths mean the default of 1 and are not raised to the minimum, whereas a
  // small positive one is: 0.05 becomes 0.1.
  const std::pair<const char*, float> width[] = {{nullptr, 1}, {"0.05", 0.1f}, {"0.5", 0.5f}, {"3", 1}, {"0", 1}, {"-2", 1}};
  for (const auto& [text, value] : width) EXPECT_FLOAT_EQ(ParseSparkWidth(text), value) << (text ? text : "unset");
}

TEST(GlowSettings, WorkingSizesAndGaussians) {
  uint32_t w, h;
  GlowWorkingSize(0, 1, w, h);
  // Width and height are packed into one number so that a single comparison checks both; the
  // factor exceeds any height expected here, so two different sizes can't look alike.
  EXPECT_EQ(w * 1000 + h, 512u * 1000 + 256);
  GlowWorkingSize(2, 1, w, h);
  EXPECT_EQ(w * 1000 + h, 512u * 1000 + 128);
  GlowWorkingSize(0, 2, w, h);
  EXPECT_EQ(w * 10000 + h, 1024u * 10000 + 512);
  // A scale of 7 gives the doubled size and no more, so the working pictures stop growing at scale
  // 2.
  GlowWorkingSize(1, 7, w, h);
  EXPECT_EQ(w * 10000 + h, 1024u * 10000 + 256);
  // The arguments are the size, the level, the pass and the span. The radii agree with three sigma
  // rounded up: 4.5 gives 5, 0.9 gives 1 and 3.6 gives 4. At level 2 the two passes differ, with
  // far less blur across than down.
  const SoftenShape two = SoftenGaussian(128, 3, 0, 1.0);
  EXPECT_DOUBLE_EQ(two.sigma, 1.5);
  EXPECT_EQ(two.radius, 5);
  const SoftenShape across = SoftenGaussian(128, 2, 0, 1.0), down = SoftenGaussian(128, 2, 1, 1.0);
  EXPECT_DOUBLE_EQ(across.sigma, 0.3);
  EXPECT_EQ(across.radius, 1);
  EXPECT_DOUBLE_EQ(down.sigma, 1.2);
  EXPECT_EQ(down.radius, 4);
}

// The factor is applied to the colour and not to alpha. A text without the exact return statement
// comes back unchanged.
TEST(GlowTexts, StrengthVariantReplacesTheFirstReturnOnly) {
  EXPECT_EQ(StrengthVariant("a return outc; b return outc;"),
            "a outc.rgb *= bumpmat[3].z;\n    return outc; b return outc;");
  EXPECT_EQ(StrengthVariant("return x;"), "return x;");
}

// ---- Spark strokes ------------------------------------------------------------------------------

gpu::State SparkStateOf() {
  // A state that SparkState accepts, as the base for the rows that break it.
  gpu::State s;
  s.vertex_shader_handle = 0x42;
  s.render_state[RS_Z_ENABLE] = 1;
  s.method[0x304 / 4] = 1;
  s.method[0x344 / 4] = 0x302;
  s.method[0x348 / 4] = 1;
  s.method[0x350 / 4] = 0x8006;
  s.texture_state[0][12] = s.texture_state[0][16] = 2;
  s.texture_state[1][12] = 1;
  const float width = 2;
  // Render states are 32-bit words, so the width is stored as the bits of a float. The rows below
  // write such bits directly: 0x3F800000 is 1.0 and 0x7FC00000 is a NaN.
  memcpy(&s.render_state[RS_LINE_WIDTH], &width, 4);
  // With the identity in these three matrices, a position passes through unchanged and its w stays
  // 1, so the line's coordinates can be read as clip coordinates.
  for (int m : {2, 3, 256})
    for (int i = 0; i < 4; i++) s.transform[m][i][i] = 1;
  s.viewport = {0, 0, 640, 480, 0, 1};
  return s;
}

TEST(SparkStrokes, StateTest) {
  EXPECT_TRUE(SparkState(SparkStateOf(), 2, 2));
  EXPECT_TRUE(SparkState(SparkStateOf(), 4, 2));
  struct Row {
    const char* name;
    std::function<void(gpu::State&)> change;
  } rows[] = {
      {"line width 1", [](gpu::State& s) { s.render_state[RS_LINE_WIDTH] = 0x3F800000; }},
      {"line width NaN", [](gpu::State& s) { s.render_state[RS_LINE_WIDTH] = 0x7FC00000; }},
      {"lighting", [](gpu::State& s) { s.render_state[RS_LIGHTING] = 1; }},
      {"no depth test", [](gpu::State& s) { s.render_state[RS_Z_ENABLE] = 0; }},
      {"blend over alpha", [](gpu::State& s) { s.method[0x348 / 4] = 0x303; }},
      {"textured stage 0", [](gpu::State& s) { s.texture_state[0][14] = 2; }},
      {"stage 1 on", [](gpu::State& s) { s.texture_state[1][12] = 4; }},
      {"another vertex format", [](gpu::State& s) { s.vertex_shader_handle = 0x142; }},
      {"a pixel shader", [](gpu::State& s) { s.pixel_shader = std::make_shared<gpu::PixelShader>(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    gpu::State s = SparkStateOf();
    r.change(s);
    EXPECT_FALSE(SparkState(s, 2, 2));
  }
  EXPECT_FALSE(SparkState(SparkStateOf(), 2, 3));
  EXPECT_FALSE(SparkState(SparkStateOf(), 5, 2));
}

TEST(SparkStrokes, SixVertexRecord) {
  const gpu::State s = SparkStateOf();
  // Same order as ReadLine's output: position and colour of one end, then of the other. The two
  // colours differ, so a vertex that took the wrong end's colour would show.
  const float line[4][4] = {{-0.5f, 0, 0.5f, 1}, {1, 0, 0, 1}, {0.5f, 0.25f, 0.5f, 1}, {0, 1, 0, 1}};
  std::vector<uint8_t> record;
  gpu::Assembled out;
  // 16:9 (and anything not above it): the line stays.
  EXPECT_FALSE(SparkStroke(s, line, 1.0f, 2, record, out));
  // The stroke factor of a 64:27 picture relative to 16:9: (64 / 27) / (16 / 9) = 4 / 3. A factor
  // of 1 leaves the line as it is.
  const float b = (64.0f / 27.0f) / (16.0f / 9.0f);
  ASSERT_TRUE(SparkStroke(s, line, b, 2, record, out));
  // 0x609 is bits 0, 3, 9 and 10: position, colour and two extra four-float inputs. Four inputs of
  // 16 bytes make the stride of 64, and six vertices make 384 bytes.
  EXPECT_EQ(out.input_mask, 0x609);
  EXPECT_EQ(out.topology, 2);
  EXPECT_EQ(out.draw_count, 6u);
  EXPECT_EQ(out.index_data, nullptr);
  EXPECT_EQ(out.bindings[0].stride, 64u);
  EXPECT_EQ(out.bindings[0].size, 384u);
  for (int r : {0, 3, 9, 10}) EXPECT_EQ(out.attributes[r].format, 2) << r;
  // End and side of each vertex: two triangles that share the edge from end 0, side 1 to end 1,
  // side -1, and together cover the stroke.
  const int order[6][2] = {{0, -1}, {1, -1}, {0, 1}, {0, 1}, {1, -1}, {1, 1}};
  for (int v = 0; v < 6; v++) {
    float f[16];
    memcpy(f, record.data() + 64 * v, 64);
    // Positions sit in rows 0 and 2 of the line and colours in rows 1 and 3, hence the factor of
    // 2. Floats 8 to 11 hold the opposite end, so a vertex can work out the direction by itself.
    // That direction is reversed at end 1, and the sign in float 13 cancels this out. Floats 12,
    // 14 and 15 are the side, the factor and the width.
    const int e = order[v][0];
    EXPECT_EQ(f[0], line[e * 2][0]) << v;
    EXPECT_EQ(f[5], line[e * 2 + 1][1]) << v;
    EXPECT_EQ(f[8], line[(1 - e) * 2][0]) << v;
    EXPECT_EQ(f[12], static_cast<float>(order[v][1])) << v;
    EXPECT_EQ(f[13], e == 0 ? 1.0f : -1.0f) << v;
    EXPECT_FLOAT_EQ(f[14], b) << v;
    EXPECT_EQ(f[15], 2.0f) << v;
  }
  // Both ends on one pixel, or one behind the eye: the line stays.
  const float dot[4][4] = {{0.1f, 0.1f, 0.5f, 1}, {1, 0, 0, 1}, {0.1f, 0.1f, 0.7f, 1}, {1, 0, 0, 1}};
  EXPECT_FALSE(SparkStroke(s, dot, b, 2, record, out));
  gpu::State behind = s;
  // Zeroing this element makes w 0 at both ends, so there is no valid perspective divide.
  behind.transform[3][3][3] = 0;
  EXPECT_FALSE(SparkStroke(behind, line, b, 2, record, out));
}

// Runs the insertion on vertex shader text generated for the six-vertex layout, mask 0x609. The
// marker is checked first, because without it the insertion changes nothing, as the last case
// shows. The text before the block must stay identical, and the result must compile.
TEST(SparkStrokes, BlockSitsBeforeTheMarkerOfRealText) {
  const gpu::State s = SparkStateOf();
  const gpu::FixedKey key = gpu::MakeFixedKey(s);
  const std::string plain = gpu::FixedVertexHlsl(0x609, false, 0, key);
  const std::string marker = "    o.pos = cp;";
  ASSERT_NE(plain.find(marker), std::string::npos);
  const std::string text = InsertSparkBlock(plain);
  const size_t at = text.find("\n    // Opposite endpoint and stroke metadata exist only on this private layout.\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("    cp.xy += stroke * float2(2 / surf.x, -2 / surf.y) * cp.w;\n" + marker),
            text.find("    cp.xy += stroke"));
  EXPECT_EQ(text.substr(0, at), plain.substr(0, at));
  std::vector<uint32_t> words;
  std::string why;
  EXPECT_TRUE(shadertest::CompileChecked(text, true, &words, &why)) << why;
  const std::string none = "float4 main() : SV_Position { return 0; }\n";
  EXPECT_EQ(InsertSparkBlock(none), none);
}

// ---- Wide taps, quad snapping, the quick-menu trigger ----------------------------------------------

TEST(WideSampling, Taps) {
  // The taps follow the ratio of the read scale to the draw scale: 4 to 1 gives 4, 1.75 is rounded
  // to 2, and 20 is capped at 8. A ratio of 1.7 is still too small and gives 0. A draw at least as
  // wide as the picture it reads gives 0 whatever the ratio, as 640 into 640 shows.
  struct Row {
    float read, draw;
    uint32_t draw_w, read_w;
    float taps;
  } rows[] = {
      {1, 1, 320, 640, 0}, {2, 2, 320, 640, 0}, {4, 1, 320, 640, 4},   {1.7f, 1, 320, 640, 0},
      {1.75f, 1, 320, 640, 2}, {20, 1, 320, 640, 8}, {4, 1, 640, 640, 0}, {3, 1, 800, 640, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(WideTaps(r.read, r.draw, r.draw_w, r.read_w), r.taps) << r.read << " into " << r.draw;
}

TEST(QuadSnap, Cases) {
  gpu::State s;
  struct QV {
    float x, y, z, w, u, v;
  };
  // The record points into the vector it is given, so that vector must be a named one that
  // outlives the record.
  auto assemble = [](const std::vector<QV>& v) {
    gpu::Assembled a;
    a.pretransformed = 1;
    a.input_mask = 1 | 1 << 9;
    a.attributes[0] = {2, 0, 0};
    a.attributes[9] = {16, 0, 16};
    a.bindings[0] = {reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size() * sizeof(QV)), sizeof(QV)};
    a.binding_count = 1;
    a.vertex_count = 4;
    return a;
  };
  const std::vector<QV> quad = {{0, 0, 0, 1, 0, 0}, {640, 0, 0, 1, 1, 0}, {0, 480, 0, 1, 0, 1}, {640, 480, 0, 1, 1, 1}};
  const gpu::Assembled a = assemble(quad);
  QuadSnapIn in;
  in.state = &s;
  in.a = &a;
  in.count = 4;
  DrawConstants dc{};
  // At scale 1 with one sample there is nothing to snap, and both flags stay 0.
  SnapQuad(in, dc);
  EXPECT_EQ(dc.qsnap[0] + dc.qsnap[1], 0.0f) << "scale 1, one sample";
  in.scale = 2;
  SnapQuad(in, dc);
  EXPECT_EQ(dc.qsnap[0], 1.0f);
  EXPECT_EQ(dc.qsnap[1], 1.0f);
  // Per-pixel steps of the coordinates: u grows by 1/640 a pixel across and v by 1/480 a pixel
  // down, with no cross term. The two limits checked are the coordinates at pixel centres: u at
  // the first, 0.5/640, and v at the last, 479.5/480.
  EXPECT_FLOAT_EQ(dc.uvg[0][0], 1.0f / 640);
  EXPECT_FLOAT_EQ(dc.uvg[0][1], 0);
  EXPECT_FLOAT_EQ(dc.uvg[0][3], 1.0f / 480);
  EXPECT_FLOAT_EQ(dc.uvc[0][0], 0.5f / 640);
  EXPECT_FLOAT_EQ(dc.uvc[0][3], 479.5f / 480);
  // Cleared so that values from the previous call can't satisfy the next expectation.
  dc = DrawConstants{};
  in.scale = 1;
  in.multisampled = true;
  SnapQuad(in, dc);
  EXPECT_EQ(dc.qsnap[0], 1.0f) << "multisampled";
  // A diamond: its edges are not parallel to the axes, so the first flag stays off while the
  // second is still set.
  const std::vector<QV> rotated = {{320, 0, 0, 1, 0, 0}, {640, 240, 0, 1, 1, 0}, {0, 240, 0, 1, 0, 1}, {320, 480, 0, 1, 1, 1}};
  const gpu::Assembled r = assemble(rotated);
  in.a = &r;
  in.scale = 2;
  in.multisampled = false;
  dc = DrawConstants{};
  SnapQuad(in, dc);
  EXPECT_EQ(dc.qsnap[0], 0.0f);
  EXPECT_EQ(dc.qsnap[1], 1.0f);
}

TEST(QuickTrigger, Conditions) {
  // Static, so the lambda can read it without a capture and a row can change the answer after the
  // query has been copied.
  static int32_t frozen = 1;
  QuickTriggerIn base;
  base.frozen_peek = true;
  base.screen = true;
  base.width = 640;
  // Both counts are 40, the smallest number of draws that reaches last frame's HUD start; 39 in
  // the rows below is one too few. The width of 640 is likewise at its lower limit.
  base.prev_hud_start = 40;
  base.drawn = 40;
  base.frozen_now = [] { return frozen; };
  EXPECT_TRUE(QuickTriggerOn(base));
  struct Row {
    const char* name;
    std::function<void(QuickTriggerIn&)> change;
  } rows[] = {
      {"VXM_QUICK_BLUR_ALL", [](QuickTriggerIn& q) { q.blur_all = true; }},
      {"not frozen in the peek", [](QuickTriggerIn& q) { q.frozen_peek = false; }},
      {"already blurred", [](QuickTriggerIn& q) { q.blurred = true; }},
      {"not a screen target", [](QuickTriggerIn& q) { q.screen = false; }},
      {"639 wide", [](QuickTriggerIn& q) { q.width = 639; }},
      {"no HUD start last frame", [](QuickTriggerIn& q) { q.prev_hud_start = 0; }},
      {"HUD start not reached", [](QuickTriggerIn& q) { q.drawn = 39; }},
      {"not freezing now", [](QuickTriggerIn&) { frozen = 0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The last row sets this to 0, and it outlives the loop body, so it is put back before each
    // row.
    frozen = 1;
    QuickTriggerIn q = base;
    r.change(q);
    EXPECT_FALSE(QuickTriggerOn(q));
  }
}

// ---- Every text of the glow passes compiles ---------------------------------------------------------

void ExpectCompiles(const std::string& text, bool vertex, const std::string& what) {
  // Failures are not fatal, so a sweep goes on and reports each text that does not compile,
  // together with the compiler's message.
  std::vector<uint32_t> words;
  std::string why;
  EXPECT_TRUE(shadertest::CompileChecked(text, vertex, &words, &why)) << what << "\n" << why;
}

TEST(GlowTexts, ContinuousSweepCompiles) {
  ExpectCompiles(GlowVsText(), true, "text P");
  ExpectCompiles(SoftenVsText(), true, "text SC");
  // The sizes render scales 1 to 10 give of the pictures the chain reads,
  // odd ones and both ends of the range.
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{64, 64}, {641, 449}, {16384, 16384}, {16384, 64},
                                                      {64, 16384}, {1279, 719}, {257, 255}};
  // Widths are capped at 16384: 1707 x 10 = 17070 is the one product here that reaches the cap.
  for (uint32_t s = 1; s <= 10; s++) {
    sizes.push_back({640 * s, 480 * s});
    sizes.push_back({std::min(16384u, 1280 * s), 720 * s});
    sizes.push_back({std::min(16384u, 1707 * s), 720 * s});
  }
  const float aspects[5] = {4.0f / 3, 16.0f / 9, 1.6f, 64.0f / 27, 32.0f / 9};
  // The 37 sizes with four stages, two scales and five aspects make 1480 combinations, many of
  // them with the same text. Compiling is the slow part, so a text is compiled the first time it
  // appears.
  std::set<std::string> seen;
  for (const auto& [sw, sh] : sizes)
    for (uint32_t stage = 0; stage < 4; stage++)
      for (int32_t scale : {1, 2})
        for (float aspect : aspects) {
          uint32_t W = 256, H = 256;
          // Stage 3 has no working size of its own and keeps the 256 x 256 set above, so the scale
          // makes no difference to its arguments.
          if (stage < 3) GlowWorkingSize(stage, scale, W, H);
          const std::string text = ContinuousGlowText(sw, sh, W, H, stage, aspect);
          if (seen.insert(text).second)
            ExpectCompiles(text, false, gpu::StringPrintf("stage %u %ux%u into %ux%u", stage, sw, sh, W, H));
        }
  // Guards the sweep itself: if the generator stopped following its arguments, the texts would
  // collapse into a few and the loop would still pass.
  EXPECT_GT(seen.size(), 300u);
}

TEST(GlowTexts, SoftenSweepCompiles) {
  // Ratios between picture shapes, on both sides of 1: about 1.33, 1, 1.11, 0.75 and 0.5.
  const double spans[5] = {4.0 / 3, 1.0, (16.0 / 9) / 1.6, (16.0 / 9) / (64.0 / 27), 0.5};
  std::set<std::string> seen;
  for (int32_t level = 1; level <= 3; level++)
    for (uint32_t pass = 0; pass < 2; pass++)
      for (uint32_t w : {64u, 128u, 200u, 256u, 512u, 1024u})
        for (uint32_t h : {64u, 128u, 1024u})
          for (double span : spans) {
            const std::string text = SoftenText(w, h, level, pass, span);
            if (seen.insert(text).second)
              ExpectCompiles(text, false, gpu::StringPrintf("level %d pass %u %ux%u", level, pass, w, h));
          }
}

TEST(GlowTexts, KeysFollowTheirRecords) {
  EXPECT_NE(ContinuousGlowKey(1280, 720, 512, 256, 0, 1), ContinuousGlowKey(1280, 720, 512, 256, 0, 3));
  EXPECT_NE(ContinuousGlowKey(1280, 720, 512, 256, 0, 1), ContinuousGlowKey(2560, 1440, 512, 256, 0, 1));
  // The key is the hash of these 24 bytes, so the order and the width of the fields are part of
  // it. The words are the two sizes, level 3, pass 1, then 5, the radius found above for level 3
  // at size 128, and a final 1.
  const uint32_t rec[6] = {128, 128, 3, 1, 5, 1};
  EXPECT_EQ(SoftenKey(128, 128, 3, 1, 1), gpu::Hash(rec, sizeof rec, SOFTEN_PS_SEED));
}

// ---- Heat haze and half-texel offsets --------------------------------------------------------------

TEST(HeatHaze, FadeBitsOnlyUnderTheirConditions) {
  // Stage i is marked by bit 4 + i of kill, so stages 0 and 2 together give 0x50. A condition that
  // concerns one stage drops its bit alone, while one that concerns the blending or the pixel
  // shader drops both.
  VulkanBackend b;  // no device: the key's adjustment alone
  gpu::State base;
  base.method[0x304 / 4] = 1;
  base.method[0x344 / 4] = 0x302;
  base.method[0x348 / 4] = 0x303;
  for (int i = 0; i < 4; i++) base.texture_state[i][TSS_ADDRESS_U] = base.texture_state[i][TSS_ADDRESS_V] = 3;
  StageView stage;
  stage.from_target = true;
  stage.view = reinterpret_cast<VkImageView>(uintptr_t{1});
  stage.info.kind = 1;
  struct Row {
    const char* name;
    std::function<void(gpu::State&, StageView*, gpu::PixelKey&)> change;
    uint32_t bits;
  } rows[] = {
      {"stages 0 and 2", nullptr, 0x50},
      {"stage 0 wraps", [](gpu::State& s, StageView*, gpu::PixelKey&) { s.texture_state[0][TSS_ADDRESS_U] = 1; }, 0x40},
      {"blending over one", [](gpu::State& s, StageView*, gpu::PixelKey&) { s.method[0x348 / 4] = 1; }, 0},
      {"blending off", [](gpu::State& s, StageView*, gpu::PixelKey&) { s.method[0x304 / 4] = 0; }, 0},
      {"a pixel-shader program", [](gpu::State&, StageView*, gpu::PixelKey& k) { k.program = 1; }, 0},
      {"stage 0 a texture", [](gpu::State&, StageView* v, gpu::PixelKey&) { v[0].from_target = false; }, 0x40},
      {"stage 0 a shadow map", [](gpu::State&, StageView* v, gpu::PixelKey&) { v[0].shadow = true; }, 0x40},
      {"stage 2 a cube", [](gpu::State&, StageView* v, gpu::PixelKey&) { v[2].info.kind = 3; }, 0x10},
      {"stage 2 not projected", [](gpu::State&, StageView*, gpu::PixelKey& k) { k.projected = 1; }, 0x10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    gpu::State s = base;
    // Stages 1 and 3 have no view and so get no bit. The projected mask of 0x5 names stages 0 and
    // 2, and the two low bits already in kill must survive the adjustment.
    StageView v[4] = {stage, StageView{}, stage, StageView{}};
    gpu::PixelKey key{};
    key.projected = 0x5;
    key.kill = 0x3;
    if (r.change) r.change(s, v, key);
    b.HeatHaze(s, v, key);
    EXPECT_EQ(key.kill, 0x3u | r.bits);
  }
}

// The offset is half a texel of the bound picture, negative: -0.5/256 across and -0.5/128 down,
// stored in the last two components of texsize. Stage 1 is a shadow map and stage 3 an ordinary
// texture. The switch for targets includes shadow maps, so stage 1 is shifted in the last row
// although its own switch is off.
TEST(HalfTexel, ShadowMapsByDefaultEveryTargetOnRequest) {
  StageView v[4];
  for (StageView& s : v) {
    s.from_target = true;
    s.view = reinterpret_cast<VkImageView>(uintptr_t{1});
    s.described = true;
    s.desc.width = 256;
    s.desc.height = 128;
  }
  v[1].shadow = true;
  v[3].from_target = false;
  struct Row {
    bool shadow_half, rt_half;
    bool on[4];
  } rows[] = {{true, false, {false, true, false, false}},
              {false, false, {false, false, false, false}},
              {true, true, {true, true, true, false}},
              {false, true, {true, true, true, false}}};
  for (const Row& r : rows) {
    DrawSwitches sw;
    sw.shadow_half_texel = r.shadow_half;
    sw.rt_half_texel = r.rt_half;
    // Zeroed for each row, so a stage that is not shifted reads as 0 and not as the value of the
    // row before.
    DrawConstants dc{};
    HalfTexel(v, sw, dc);
    for (int i = 0; i < 4; i++) {
      EXPECT_FLOAT_EQ(dc.texsize[i][2], r.on[i] ? -0.5f / 256 : 0.0f) << i;
      EXPECT_FLOAT_EQ(dc.texsize[i][3], r.on[i] ? -0.5f / 128 : 0.0f) << i;
    }
  }
}

}  // namespace
