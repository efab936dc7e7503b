// Pixel programs as text: fragments of real output for each rule that is
// easy to get subtly wrong, the text transforms, and the keys whose text cannot compile failing cleanly. The read-once
// switches are tested in their own program, where no text is made before
// the children that set them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"

namespace {

using gpu::PixelKey;

// Builds a PixelKey from one of two bases, changes a few fields, and searches the text from
// gpu::PixelHlsl for exact fragments. combiner_key selects the combiner path and gives each stage
// a plain 2D lookup; fixed_key selects the fixed-function path with one active stage. Much of the
// text is also compiled, so a fragment has to be valid in its place as well as present. The later
// tests pass generated text on to the quad, point and sprite transforms, then check that keys with
// impossible references fail in vkr::Compile.
PixelKey combiner_key(uint32_t count) {
  PixelKey k;
  memset(&k, 0, sizeof k);
  k.program = 1;
  // The low byte is the number of general stages. Bits 8, 12 and 16 are switches that some tests
  // add to it.
  k.combiners = count;
  for (auto& t : k.tex) t = {1, 0, 0, 0};
  // Five bits per stage, stage 0 lowest: mode 1 in all four gives 0x8421.
  k.tex_modes = 1 | 1 << 5 | 1 << 10 | 1 << 15;
  return k;
}

PixelKey fixed_key() {
  PixelKey k;
  memset(&k, 0, sizeof k);
  // The order is colour operation, three colour arguments, alpha operation, three alpha arguments,
  // result. Argument 0 is v0, 1 is cur and 2 is this stage's texture; result 1 writes cur. The
  // other stages stay zero and add no lines.
  k.stages[0] = {4, 2, 0, 0, 2, 2, 0, 0, 1};  // texture times diffuse
  k.tex[0] = {1, 0, 0, 0};
  return k;
}

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

void expect_compiles(const std::string& text) {
  std::string why;
  // Not fatal, so a loop over several cases goes on after one fails. The false argument selects a
  // pixel shader.
  EXPECT_TRUE(shadertest::CompileChecked(text, false, nullptr, &why)) << why;
}

// The body of main: what follows the fog line.
std::string body(const std::string& text) {
  const std::string fog = "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n";
  const size_t at = text.find(fog);
  // Used for failure messages only. A text without the fog line gives an empty string instead of
  // an exception.
  return at == std::string::npos ? std::string() : text.substr(at + fog.size());
}

TEST(PixelHlsl, TextureStageFragments) {
  // A row changes a fresh combiner_key(0), then names a fragment that must occur and, if not null,
  // one that must not. The edits capture nothing, so they convert to plain function pointers.
  const struct {
    const char* what;
    void (*edit)(PixelKey&);
    const char* present;
    const char* absent;
    // Rows are compiled unless they opt out, which a row does when its fragment names something
    // that its key cannot provide.
    bool compiles = true;
  } rows[] = {
      {"mode 5 compares x, y, z, w by compare bits 0-3",
       [](PixelKey& k) {
         // Replaces the whole word, so stages 1 to 3 fall to mode 0.
         k.tex_modes = 5;
         // Binary 0101: x and z discard when at or above 0, while y and w discard when below 0.
         k.compare_mode = 0x5;
       },
       "float4 t0 = 0;\nif (tc0.x >= 0) discard;\nif (tc0.y < 0) discard;\nif (tc0.z >= 0) discard;\n"
       "if (tc0.w < 0) discard;\n",
       nullptr},
      {"stage 0 in mode 0 starts r0 with alpha 1", [](PixelKey& k) { k.tex_modes &= ~31u; },
       "float4 t0 = float4(0,0,0,1);\n", "t0.a), r1 = 0;"},
      {"stage 0 in another mode starts r0 with t0's alpha", [](PixelKey&) {},
       "float4 r0 = float4(0, 0, 0, t0.a), r1 = 0;\n", nullptr},
      {"linear textures divide by the size before the offset", [](PixelKey& k) { k.tex[1].linear = 1; },
       "float4 t1 = tex1.Sample(smp1, (tc1.xy / tc1.w) / texsize[1].xy + texsize[1].zw);\n", nullptr},
      {"no kill line for a stage in mode 4",
       [](PixelKey& k) {
         // One bit per stage, so 0x2 asks for stage 1 only.
         k.kill = 0x2;
         k.tex_modes = 1 | 4 << 5;
       },
       "float4 t1 = tc1;\n", "if (t1.a == 0) discard;"},
      {"a kill line for a stage with a lookup", [](PixelKey& k) { k.kill = 0x2; }, "if (t1.a == 0) discard;\n",
       "if (t0.a == 0) discard;"},
      {"mode 9 at stage 1 reads t0 through mapping 1",
       [](PixelKey& k) {
         k.tex_modes = 1 | 9 << 5;
         // The lowest field of this word belongs to stage 1, the first stage that can have an
         // earlier texture.
         k.dot_mapping = 1;
       },
       "float dp1 = dot(tc1.xyz, sbyte(t0.rgb, 128, 128, 127));\n"
       "float4 t1 = tex1.Sample(smp1, (float2(dp0, dp1)) + texsize[1].zw);\n",
       nullptr, false},  // dp0 cannot exist: stage 0 has no texture before it
      {"mode 6 without a bump map reads signed bytes of the input texture",
       [](PixelKey& k) { k.tex_modes = 1 | 6 << 5; }, "float2 duv1 = sbyte(t0.bgr, 0, 256, 127).xy;\n", "bumpduv"},
      {"mode 6 with a bump map reads its filtered offsets",
       [](PixelKey& k) {
         k.tex_modes = 1 | 6 << 5;
         // Flag 8 makes stage 0 compute duv0 next to its own lookup, and stage 1 then copies it
         // instead of decoding t0 again.
         k.tex[0].flags = 8;
       },
       "float2 duv0 = bumpduv0((tc0.xy / tc0.w) + texsize[0].zw);\nfloat2 duv1 = duv0;\n", nullptr},
      {"a cube under mode 1 looks up with a third coordinate of 1",
       [](PixelKey& k) {
         // Mode 1 supplies only two coordinates, and a cube lookup needs three.
         k.tex[2].kind = 3;
       },
       "float4 t2 = tex2.Sample(smp2, float3(tc2.xy / tc2.w, 1));\n", nullptr},
      {"a depth texture under mode 2 calls its shadow function",
       [](PixelKey& k) {
         k.tex_modes = 1 | 2 << 5;
         // The fields are kind, linear, depth and flags. Linear adds the division by the size, and
         // the depth value 2 is passed on as the third argument of shadow1.
         k.tex[1] = {1, 1, 2, 0};
       },
       "float4 t1 = shadow1((tc1.xy / tc1.w) / texsize[1].xy + texsize[1].zw, tc1.z / tc1.w, 2, i.pos.xy, "
       "texsize[1].xy);\n",
       nullptr},
      {"wide taps read through spreadtap with the hooks' scale",
       [](PixelKey& k) { k.tex[3].flags = 4; },
       "float4 t3 = spreadtap3((tc3.xy / tc3.w) + texsize[3].zw, spread[3], 1);\n", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PixelKey k = combiner_key(0);
    r.edit(k);
    const std::string text = gpu::PixelHlsl(k);
    EXPECT_NE(text.find(r.present), std::string::npos) << body(text);
    if (r.absent) {
      EXPECT_EQ(text.find(r.absent), std::string::npos) << body(text);
    }
    // Done last, so the text checks still report on a row that does not compile.
    if (r.compiles) expect_compiles(text);
  }
}

TEST(PixelHlsl, HelpersOnlyWhenAStageNeedsThem) {
  PixelKey k = combiner_key(0);
  const std::string plain = gpu::PixelHlsl(k);
  // These are name prefixes, so one search covers the numbered helpers of all four stages.
  for (const char* name : {"shadow", "spreadtap", "bumptexel", "bumplevel", "bumpduv"}) {
    EXPECT_EQ(plain.find(name), std::string::npos) << name;
  }
  for (int s = 0; s < 4; s++) {
    EXPECT_NE(plain.find(gpu::StringPrintf("Texture2D tex%d : register(t%d);\nSamplerState smp%d : register(s%d);\n",
                                           s, s, s, s)),
              std::string::npos);
  }
  // Kind 0 still declares a Texture2D, so a stage without a texture keeps its register. Kinds 2
  // and 3 are volume and cube.
  k.tex[0] = {0, 0, 0, 0};
  k.tex[1] = {2, 0, 0, 0};
  k.tex[2] = {3, 0, 0, 0};
  // The depth field alone brings in the comparison sampler and the shadow helper, even though
  // stage 3 is still in mode 1. This text is only searched, not compiled, because mode 1 would
  // take a plain sample through that comparison sampler.
  k.tex[3] = {1, 0, 1, 0};
  const std::string typed = gpu::PixelHlsl(k);
  EXPECT_NE(typed.find("Texture2D tex0 : register(t0);\nSamplerState smp0"), std::string::npos);
  EXPECT_NE(typed.find("Texture3D tex1 : register(t1);\nSamplerState smp1"), std::string::npos);
  EXPECT_NE(typed.find("TextureCube tex2 : register(t2);\nSamplerState smp2"), std::string::npos);
  EXPECT_NE(typed.find("Texture2D<float> tex3 : register(t3);\nSamplerComparisonState smp3"), std::string::npos);
  EXPECT_NE(typed.find("float4 shadow3("), std::string::npos);
}

// One general stage with the given words, and its text.
std::string stage0(uint32_t rgb_in, uint32_t rgb_out, uint32_t alpha_in, uint32_t alpha_out, uint32_t combiners = 1) {
  // The words go into all eight slots, and the combiners argument alone decides how many stages
  // appear in the text.
  PixelKey k = combiner_key(combiners);
  for (int n = 0; n < 8; n++) {
    k.rgb_in[n] = rgb_in;
    k.rgb_out[n] = rgb_out;
    k.alpha_in[n] = alpha_in;
    k.alpha_out[n] = alpha_out;
  }
  const std::string text = gpu::PixelHlsl(k);
  // Every text made here is compiled, so callers need only look for fragments.
  expect_compiles(text);
  return text;
}

TEST(CombinerHlsl, InputsConstantsScalesAndWrites) {
  // Inputs A=0x0C, B=0x1C, C=0x20, D=0x0C in both portions.
  const std::string inputs = stage0(0x0C1C200C, 0xC00, 0x0C1C200C, 0xC00);
  EXPECT_NE(inputs.find("float3 abc = clamp((float3)(max(r0.rgb, 0) * max(r0.aaa, 0)), -1, 1);\n"), std::string::npos);
  EXPECT_NE(inputs.find("float3 cdc = clamp((float3)((1 - saturate(float4(0,0,0,0).rgb)) * max(r0.rgb, 0)), -1, 1);\n"),
            std::string::npos);
  // In the alpha portion a byte without bit 4 reads blue, so 0x0C becomes r0.b here but r0.rgb
  // above.
  EXPECT_NE(inputs.find("float aba = clamp((float)(max(r0.b, 0) * max(r0.a, 0)), -1, 1);\n"), std::string::npos);
  EXPECT_NE(inputs.find("float cda = clamp((float)((1 - saturate(float4(0,0,0,0).b)) * max(r0.b, 0)), -1, 1);\n"),
            std::string::npos);
  // RGB declarations before alpha ones, all before any write; sum last.
  EXPECT_LT(inputs.find("float3 msc"), inputs.find("float aba"));
  // The alpha products must read the registers as they were before this stage. An RGB write placed
  // earlier would change r0.b under them.
  EXPECT_LT(inputs.find("float msa"), inputs.find("r0.rgb = msc;\n"));
  EXPECT_LT(inputs.find("r0.rgb = msc;\n"), inputs.find("r0.a = msa;\n"));

  // Constants of stage 3: own ones with bits 12 and 16, else the shared ones.
  const uint32_t consts = 0x01020000;  // A constant 0, B constant 1
  // A stage with its own constants uses pc[2n] and pc[2n + 1], so stage 3 reads 6 and 7. Four
  // stages are needed to reach it.
  const std::string own = stage0(consts, 0, 0, 0, 4 | 0x1000 | 0x10000);
  EXPECT_NE(own.find("(max(pc[6].rgb, 0) * max(pc[7].rgb, 0))"), std::string::npos);
  const std::string shared = stage0(consts, 0, 0, 0, 4);
  // With both bits clear, all four stages read the same pair.
  EXPECT_EQ(count(shared, "float3 abc = clamp((float3)(max(pc[0].rgb, 0) * max(pc[1].rgb, 0)), -1, 1);"), 4u);
  EXPECT_EQ(shared.find("pc[6]"), std::string::npos);

  // Scales 5 and 7 equal scale 0; 6 halves.
  const std::string s0 = stage0(0x04050000, 0xC0, 0, 0);
  for (uint32_t scale : {5u, 7u}) {
    // The scale is a three-bit field at bit 15, and the whole texts are compared, so a stray
    // factor anywhere would show.
    const std::string s = stage0(0x04050000, 0xC0 | scale << 15, 0, 0);
    EXPECT_EQ(s, s0) << scale;
  }
  EXPECT_NE(stage0(0x04050000, 0xC0 | 6 << 15, 0, 0).find("((max(v0.rgb, 0) * max(v1.rgb, 0)) / 2)"),
            std::string::npos);

  // Registers 0-3, 6, 7, 14 and 15 are never written, though declared.
  for (uint32_t code : {0u, 1u, 2u, 3u, 6u, 7u, 14u, 15u}) {
    // Puts the code in all three destination fields. Bits 18 and 19 also ask for blue to be copied
    // to alpha, so those writes must vanish too.
    const uint32_t out = code | code << 4 | code << 8 | 0xC0000;
    const std::string s = stage0(0x04050405, out, 0x04050405, out);
    EXPECT_NE(s.find("float3 msc = "), std::string::npos);
    // The spaces and the order matter: a declaration reads "abc = ", and only a write reads " =
    // abc".
    EXPECT_EQ(s.find(" = abc"), std::string::npos) << code;
    EXPECT_EQ(s.find(" = cdc"), std::string::npos) << code;
    EXPECT_EQ(s.find(" = msc"), std::string::npos) << code;
    EXPECT_EQ(s.find(" = msa"), std::string::npos) << code;
  }
  // Blue to alpha from the RGB portion only.
  const std::string b2a = stage0(0x04050405, 0xC0000 | 0xD << 4 | 0xC, 0x04050405, 0xC0000 | 0xD << 4 | 0xC);
  // AB is written before CD, and RGB before alpha. r1.a first gets abc.b and then aba, so the
  // alpha portion's value is the one that stays.
  EXPECT_NE(b2a.find("r1.rgb = abc;\nr1.a = abc.b;\nr0.rgb = cdc;\nr0.a = cdc.b;\nr1.a = aba;\nr0.a = cda;\n"),
            std::string::npos);

  // A count word of 12 still gives 8 stages.
  EXPECT_EQ(count(stage0(0x04050405, 0xC00, 0, 0, 12), "float3 msc = "), 8u);
  EXPECT_EQ(count(stage0(0x04050405, 0xC00, 0, 0, 0), "float3 msc = "), 0u);
}

TEST(CombinerHlsl, MultiplexerAndFinalCombiner) {
  // Bit 14 of the output word turns the sum into a choice between the two products. With bit 8 of
  // combiners clear, the lowest bit of r0's alpha byte decides; with it set, the test is 0.5. An
  // alpha byte of 128 is even, yet passes 0.5.
  const std::string lsb = stage0(0x04050405, 0x4C00, 0, 0x4C00, 1);
  EXPECT_NE(lsb.find("float3 msc = clamp((float3)(((uint(r0.a * 255) & 1) == 1) ? (float3)(max(v0.rgb, 0) * "
                     "max(v1.rgb, 0)) : (float3)(max(v0.rgb, 0) * max(v1.rgb, 0))), -1, 1);"),
            std::string::npos);
  EXPECT_NE(stage0(0x04050405, 0x4C00, 0, 0x4C00, 0x101).find("((r0.a >= 0.5) ?"), std::string::npos);

  PixelKey k = combiner_key(0);
  // Both final words zero: fog is applied to r0.
  std::string text = gpu::PixelHlsl(k);
  EXPECT_NE(text.find("float4 outc = float4(lerp(fogin.rgb, r0.rgb, fogin.a), r0.a);\n"), std::string::npos);
  EXPECT_EQ(count(text, "outc.rgb = "), 1u);  // the output hook's
  // A = constant 0, B = E*F, C = constant 1, D = v1+r0 sum; E = r0, F = v0;
  // G = v0's alpha; settings: clamp the sum and complement r0.
  k.final_abcd = 0x010F020E;
  // From the top byte down: E, F, G, then the settings.
  k.final_efg = 0x0C041400 | 0xA0;
  text = gpu::PixelHlsl(k);
  // The result is D + A*B + (1 - A)*C, written as a lerp from C to B by A. The final combiner has
  // a constant pair of its own, pc[16] and pc[17], after the sixteen of the general stages.
  EXPECT_NE(text.find("outc.rgb = max(saturate(float4(v1.rgb + (1 - r0).rgb, 0)).rgb, 0) + lerp(max(pc[17].rgb, 0), "
                      "max(float4(max(r0.rgb, 0) * max(v0.rgb, 0), 0).rgb, 0), max(pc[16].rgb, 0));\n"
                      "outc.a = max(v0.a, 0);\n"),
            std::string::npos)
      << body(text);
  expect_compiles(text);
}

TEST(FixedPixelHlsl, StagesAndAdjustments) {
  PixelKey k = fixed_key();
  std::string text = gpu::PixelHlsl(k);
  // The specular colour v1 is added once, after the last stage, and fog comes after that, so fog
  // covers the specular part as well.
  EXPECT_NE(text.find("float4 cur = v0, tmp = 0;\nfloat4 t0 = tex0.Sample(smp0, tc0.xy + texsize[0].zw);\n"
                      "{ float3 c3 = saturate((t0).rgb * (v0).rgb); float c1 = saturate((t0).a); "
                      "cur = float4(c3, c1); }\n"
                      "cur.rgb = saturate(cur.rgb + v1.rgb);\n"
                      "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n"),
            std::string::npos)
      << body(text);
  expect_compiles(text);

  // Linear suffix, projection, quad clamp, fade, weighted filter, kill.
  k.tex[0].linear = 1;
  // Flag 16 selects the weighted filter, which replaces the single sample by a block working on
  // its own coordinate.
  k.tex[0].flags = 16;
  k.flat_draw = 1;
  k.kill = 0x11;
  text = gpu::PixelHlsl(k);
  // The clamp comes before the division by the size, so the bounds in uvc are in the same units as
  // the incoming coordinate.
  EXPECT_NE(text.find("float2 d = ((qsnap.x > 0 ? clamp(tc0.xy, uvc[0].xy, uvc[0].zw) : tc0.xy) / texsize[0].xy + "
                      "texsize[0].zw) - b;\n"),
            std::string::npos)
      << body(text);
  EXPECT_NE(text.find("    float2 f0 = (hz0) * sz0 - 0.5;\n"), std::string::npos);
  EXPECT_NE(text.find("    t0 = tex0.Sample(smp0, hz0);\n}\nif (t0.a == 0) discard;\n"), std::string::npos);
  expect_compiles(text);
  // Bit 0 makes stage 0 divide by w. The quad clamp disappears although flat_draw is still 1.
  k.projected = 1;
  text = gpu::PixelHlsl(k);
  EXPECT_NE(text.find("float2 d = ((tc0.xy / tc0.w) / texsize[0].xy + texsize[0].zw) - b;"), std::string::npos);

  // A depth stage always divides by w, without clamp or fade.
  k.tex[0] = {1, 0, 1, 0};
  // Clears the projection bit to show that the division by w now comes from the depth field alone.
  k.projected = 0;
  text = gpu::PixelHlsl(k);
  EXPECT_NE(text.find("float4 t0 = shadow0((tc0.xy / tc0.w) + texsize[0].zw, tc0.z / tc0.w, 1, i.pos.xy, "
                      "texsize[0].xy);\n"),
            std::string::npos);
  expect_compiles(text);

  // Stop rules: a first stage with colour operation 1; a textureless stage
  // that reads its texture; one that does not read it gets (1,1,1,1).
  PixelKey off = fixed_key();
  // The stages end here, so even the texture lookup of stage 0 is left out.
  off.stages[0].color_op = 1;
  EXPECT_EQ(gpu::PixelHlsl(off).find("float4 t0"), std::string::npos);
  PixelKey none = fixed_key();
  none.tex[0] = {0, 0, 0, 0};
  EXPECT_EQ(gpu::PixelHlsl(none).find("float4 t0"), std::string::npos);
  // Colour is v0 times cur, alpha operation 0 passes cur.a through, and result 5 writes tmp. No
  // argument names the texture, so the stage is kept and t0 gets a constant.
  none.stages[0] = {4, 0, 1, 0, 0, 0, 0, 0, 5};
  text = gpu::PixelHlsl(none);
  EXPECT_NE(text.find("float4 t0 = float4(1,1,1,1);\n{ float3 c3 = saturate((v0).rgb * (cur).rgb); float c1 = "
                      "saturate(cur.a); tmp = float4(c3, c1); }\n"),
            std::string::npos);
  // Alpha replicate, then complement; sprites start at stage 3.
  PixelKey arg = fixed_key();
  // 2 names t1, and bits 16 and 32 together turn it into 1 - (t1).aaaa.
  arg.stages[1] = {2, 2 | 16 | 32, 0, 0, 1, 0, 0, 0, 1};
  arg.tex[1] = {1, 0, 0, 0};
  EXPECT_NE(gpu::PixelHlsl(arg).find("saturate(((1 - (t1).aaaa)).rgb)"), std::string::npos);
  arg.sprite = 1;
  // Sprites skip stages 0 to 2 even when these are set up, so stage 3 needs settings of its own.
  arg.stages[3] = arg.stages[0];
  arg.tex[3] = arg.tex[0];
  text = gpu::PixelHlsl(arg);
  EXPECT_EQ(text.find("float4 t0"), std::string::npos);
  EXPECT_NE(text.find("float4 t3 = tex3.Sample(smp3, tc3.xy + texsize[3].zw);"), std::string::npos);
}

// ---- Transforms ----------------------------------------------------------------------------

const char* const SNAP1 = "    if (qsnap.x > 0) {\n        float2 sp = ceil(p.xy - 0.0001) - 0.5;\n";
// The second snap runs only if ext.x or ext.z has changed the position since the first one.
const char* const SNAP2 = "    if (qsnap.x > 0 && (ext.x > 0 || ext.z > 0)) {\n";

// Pretransformed input, because that form of the text holds both lines at which QuadHlsl inserts
// its blocks.
std::string vertex_text() { return gpu::FixedVertexHlsl(0x0001, true, 0, gpu::FixedKey{}); }

TEST(QuadHlsl, SnapBlocksAtTheirMarkers) {
  const std::string original = vertex_text();
  const std::string both = gpu::QuadHlsl(original);
  ASSERT_NE(both.find(SNAP1), std::string::npos);
  ASSERT_NE(both.find(SNAP2), std::string::npos);
  // The first block must see the position before narrowing. The second must follow the narrowing
  // in x and y, but still come before the half-pixel shift.
  EXPECT_LT(both.find(SNAP1), both.find("    if (ext.x > 0) p.x = ext.y"));
  EXPECT_LT(both.find("    if (ext.z > 0) p.y"), both.find(SNAP2));
  EXPECT_LT(both.find(SNAP2), both.find("    p.xy += 0.5;\n"));
  // Once for each block: when a block moves the position by dq, it also moves the texture
  // coordinates along their gradients in uvg.
  EXPECT_EQ(count(both, "        oT3.xy += float2(dot(uvg[3].xy, dq), dot(uvg[3].zw, dq));\n"), 2u);
  std::string why;
  EXPECT_TRUE(shadertest::CompileChecked(both, true, nullptr, &why)) << why;

  std::string one = original;
  // The same arithmetic in other words. The marker is matched as exact text, so the second block
  // finds no place, while the first still goes in at its own marker.
  one.replace(one.find("    p.xy += 0.5;\n"), 16, "    p.xy = p.xy + 0.5;\n");
  const std::string snapped = gpu::QuadHlsl(one);
  EXPECT_NE(snapped.find(SNAP1), std::string::npos);
  EXPECT_EQ(snapped.find(SNAP2), std::string::npos);

  const std::string none = "float4 main() : SV_Position { return 0; }\n";
  // A text without markers comes back unchanged, not as an error.
  EXPECT_EQ(gpu::QuadHlsl(none), none);
}

TEST(PointHlsl, SizeBlockBeforeTheLastReturn) {
  const char* const ATTENUATION = "    if (c[190].w != 0) psz *= c[191].w * rsqrt(";
  // The mode has to match the generator of the text: 0 for a vertex program, which supplies its
  // own size in oPts, 1 for fixed function, and 2 for pretransformed vertices. The last two take
  // the size from c[190].
  const struct {
    int mode;
    std::string text;
    const char* size;
  } rows[] = {
      {0, gpu::VertexProgramHlsl({0, 0, 0, 1}, 0x1, 0), "    float psz = oPts.x;\n"},
      {1, gpu::FixedVertexHlsl(0x0001, false, 0, gpu::FixedKey{}), "    float psz = c[190].x;\n"},
      {2, vertex_text(), "    float psz = c[190].x;\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    const std::string text = gpu::PointHlsl(r.text, r.mode);
    EXPECT_NE(text.find("    float fogamt : TEXCOORD4;\n    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n"
                        "    float4 ptc : TEXCOORD5;\n"),
              std::string::npos);
    // Attenuation needs a view-space position, which only mode 1 uses.
    EXPECT_EQ(text.find(ATTENUATION) != std::string::npos, r.mode == 1);
    EXPECT_EQ(text.find("    psz = clamp(psz, c[190].y, c[190].z);\n") != std::string::npos, r.mode != 0);
    // The size is raised to at least 1 after scaling: 0.25 with surf.w at 2 gives 0.5, which
    // becomes 1. ptc carries the scaled centre and this final size, so SpriteHlsl never divides by
    // zero.
    const std::string tail = "    o.psize = max(psz * surf.w, 1);\n    o.ptc = float4(pc * surf.w, o.psize, 0);\n"
                             "    return o;\n}\n";
    // Keeps the subtraction in the next line from wrapping.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_LT(text.find(r.size), text.rfind("    return o;\n"));
    std::string why;
    EXPECT_TRUE(shadertest::CompileChecked(text, true, nullptr, &why)) << why;
  }
}

TEST(SpriteHlsl, SpriteCoordinateAsStage3) {
  PixelKey k = fixed_key();
  k.sprite = 1;
  k.stages[3] = k.stages[0];
  k.tex[3] = k.tex[0];
  const std::string text = gpu::SpriteHlsl(gpu::PixelHlsl(k));
  EXPECT_NE(text.find("    float fogamt : TEXCOORD4;\n    float4 ptc : TEXCOORD5;\n"), std::string::npos);
  // Turns the pixel position into a coordinate from 0 to 1 across the point. With the centre at
  // 100 and a size of 8, x = 96 gives 0 and x = 104 gives 1.
  EXPECT_NE(text.find("    float4 spr = float4((i.pos.xy - i.ptc.xy) / i.ptc.z + 0.5, 0, 1);\n"
                      "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = spr;\n"),
            std::string::npos);
  expect_compiles(text);
  // Without the coordinate line only the member is added.
  std::string missing = gpu::PixelHlsl(k);
  // The replacement is as long as the original, so the size comparison below measures only what
  // SpriteHlsl adds.
  missing.replace(missing.find("tc3 = i.tc3;"), 12, "tc3 = i.tc0;");
  const std::string kept = gpu::SpriteHlsl(missing);
  EXPECT_EQ(kept.find("float4 spr ="), std::string::npos);
  EXPECT_NE(kept.find("    float4 ptc : TEXCOORD5;\n"), std::string::npos);
  EXPECT_EQ(kept.size(), missing.size() + strlen("    float4 ptc : TEXCOORD5;\n"));
}

// ---- Keys whose text does not compile -----------------------------------------------------------

TEST(PixelHlsl, UncompilableKeysFailCleanlyWithALog) {
  const struct {
    const char* what;
    void (*edit)(PixelKey&);
  } rows[] = {
      {"mode 9 at stage 0 names dp-1", [](PixelKey& k) { k.tex_modes = 9; }},
      {"mode 13 at stage 1 names dp-1", [](PixelKey& k) { k.tex_modes = 1 | 13 << 5; }},
      {"mode 11 at stage 3 names tc4", [](PixelKey& k) { k.tex_modes = 1 | 10 << 5 | 10 << 10 | 11 << 15; }},
      {"stage 2 reads input texture 5", [](PixelKey& k) { k.tex_modes = 1 | 1 << 5 | 15 << 10, k.input_tex = 5 << 16; }},
      {"register 15 in a general stage",
       [](PixelKey& k) {
         k.combiners = 1;
         // Register 15 is in A. The count of 1 above is needed, since without a stage this word
         // would not reach the text.
         k.rgb_in[0] = 0x0F040404;
       }},
      {"register 15 in the final combiner's E",
       [](PixelKey& k) {
         // A reads the product of E and F, which brings E into the text. E then names the same
         // product, which does not exist while it is being formed.
         k.final_abcd = 0x0F040404;
         k.final_efg = 0x0F040400;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PixelKey k = combiner_key(0);
    r.edit(k);
    // Known contents show that a failed compile leaves the caller's vector as it was.
    std::vector<uint32_t> spirv = {1, 2, 3};
    std::string log;
    EXPECT_FALSE(vkr::Compile(gpu::PixelHlsl(k), false, spirv, &log));
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(spirv, (std::vector<uint32_t>{1, 2, 3}));
  }
  // Register 15 is the product of E and F in the final combiner.
  PixelKey k = combiner_key(0);
  // The counterpart to the last row: A still reads the product, but E and F are now v0 and v1, so
  // the text compiles.
  k.final_abcd = 0x0F040404;
  k.final_efg = 0x04050400;
  expect_compiles(gpu::PixelHlsl(k));
}

}  // namespace
