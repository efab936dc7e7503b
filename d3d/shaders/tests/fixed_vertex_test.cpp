// The fixed-function key made from the state mirror, and the generated text
// of keys across every bit, light type, texture mode and blend mode.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"

namespace {

// Sets up device states, reduces them with MakeFixedKey and compares single words of the key, then
// hands keys built by hand to FixedVertexHlsl. Word 0 holds the lighting flags and colour sources,
// word 1 two bits of type per light, words 2 to 5 one texture stage each and word 6 the vertex
// blend mode. The corpus only asks that the text compiles, while the last test looks for exact
// lines in it. A light's type is the first four bytes of its record.
void set_light(gpu::State& s, int i, uint32_t type) { memcpy(s.light[i], &type, 4); }

// Leads to a word 0 of 0x890B: the flags make 0xB, with bit 2 clear for the local viewer, and the
// sources 1, 2, 0 and 2 follow in two-bit fields from bit 8. Light 2 has a type but is not
// enabled, so its bits in word 1 must stay zero.
void lit_state(gpu::State& s) {
  s.render_state[10] = 1;  // lighting
  s.render_state[11] = 1;  // specular
  s.render_state[12] = 0;  // local viewer
  s.render_state[50] = 1;  // normalize normals
  s.render_state[13] = 1;  // colour vertex
  s.render_state[19] = 1;  // diffuse source
  s.render_state[18] = 2;  // specular source
  s.render_state[20] = 0;  // ambient source
  s.render_state[21] = 6;  // emissive source, low bits 2
  set_light(s, 0, 3);
  set_light(s, 2, 1);  // not enabled
  set_light(s, 5, 0);  // enabled, type 0
  set_light(s, 7, 0x10002);
  s.light_enable = 1u << 0 | 1u << 5 | 1u << 7;
}

// Only the word named by the row is compared, so a rule that touches two words, such as lighting
// off, needs two rows.
struct KeyCase {
  const char* name;
  std::function<void(gpu::State&)> setup;
  int word;
  uint32_t expected;
};

// The layout of words 2 to 5, one per texture stage: tex_word(1, 2, 3, true, 4) is 0x4B21.
uint32_t tex_word(uint32_t set, uint32_t gen, uint32_t count, bool projected, uint32_t components) {
  return set | gen << 4 | count << 8 | uint32_t(projected) << 11 | components << 12;
}

// The handle decides where the component count comes from. Read as an FVF, it keeps two bits per
// coordinate set from bit 16 up, so the rows shift the size code of set 1 to bit 18.
void stage1(gpu::State& s, uint32_t handle) {
  s.texture_state[1][28] = 0x00020001;  // set 1, generation 2
  s.texture_state[1][21] = 0x103;       // count 3, projected
  s.vertex_shader_handle = handle;
}

// Set 1 is fed by v10, as the coordinate sets start at v9. Handle 0x21 read as an FVF would give 2
// components, so the rows that expect 1, 3 or 4 can pass only through the declared type.
void declared(gpu::State& s, uint32_t type) {
  stage1(s, 0x21);
  s.vertex_shader = std::make_shared<gpu::VertexShader>();
  s.vertex_shader->registers[10].type = type;
}

// Each row guards one rule of reducing the state to the key.
TEST(MakeFixedKey, Table) {
  const KeyCase cases[] = {
      {"lighting on", lit_state, 0, 0xB | 1u << 8 | 2u << 10 | 0u << 12 | 2u << 14},
      {"enabled lights only, low bits of the type", lit_state, 1, 3u | 2u << 14},
      {"lighting off zeroes word 0", [](gpu::State& s) { lit_state(s); s.render_state[10] = 0; }, 0, 0},
      {"lighting off zeroes word 1", [](gpu::State& s) { lit_state(s); s.render_state[10] = 0; }, 1, 0},
      {"colour vertex off zeroes the material bits",
       [](gpu::State& s) { lit_state(s); s.render_state[13] = 0; }, 0, 0xB},
      {"vertex blend 6 kept", [](gpu::State& s) { s.render_state[45] = 6; }, 6, 6},
      {"vertex blend 7 is 0", [](gpu::State& s) { s.render_state[45] = 7; }, 6, 0},
      {"vertex blend all ones is 0", [](gpu::State& s) { s.render_state[45] = 0xFFFFFFFF; }, 6, 0},
      {"FVF size 0 gives 2", [](gpu::State& s) { stage1(s, 0u << 18); }, 3, tex_word(1, 2, 3, true, 2)},
      {"FVF size 1 gives 3", [](gpu::State& s) { stage1(s, 1u << 18); }, 3, tex_word(1, 2, 3, true, 3)},
      {"FVF size 2 gives 4", [](gpu::State& s) { stage1(s, 2u << 18); }, 3, tex_word(1, 2, 3, true, 4)},
      {"FVF size 3 gives 1", [](gpu::State& s) { stage1(s, 3u << 18); }, 3, tex_word(1, 2, 3, true, 1)},
      {"handle without object reads as FVF", [](gpu::State& s) { stage1(s, 3u << 18 | 1); }, 3,
       tex_word(1, 2, 3, true, 1)},
      {"declared 0x12 gives 1", [](gpu::State& s) { declared(s, 0x12); }, 3, tex_word(1, 2, 3, true, 1)},
      {"declared 0x42 gives 4", [](gpu::State& s) { declared(s, 0x42); }, 3, tex_word(1, 2, 3, true, 4)},
      {"declared packed normal 0x16 gives 3", [](gpu::State& s) { declared(s, 0x16); }, 3,
       tex_word(1, 2, 3, true, 3)},
      {"declared 0x50 gives 3", [](gpu::State& s) { declared(s, 0x50); }, 3, tex_word(1, 2, 3, true, 3)},
      {"declared 0x72 gives 3", [](gpu::State& s) { declared(s, 0x72); }, 3, tex_word(1, 2, 3, true, 3)},
      {"declared count 0 gives 2", [](gpu::State& s) { declared(s, 0x02); }, 3, tex_word(1, 2, 3, true, 2)},
      {"unfed declared register gives 2", [](gpu::State& s) { declared(s, 0); }, 3, tex_word(1, 2, 3, true, 2)},
      {"other stages stay plain", [](gpu::State& s) { declared(s, 0x42); }, 2, tex_word(0, 0, 0, false, 2)},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_unique<gpu::State>();
    c.setup(*state);
    EXPECT_EQ(gpu::MakeFixedKey(*state).words[c.word], c.expected);
  }
}

// Every byte of the key is defined: equal states give equal bytes.
TEST(MakeFixedKey, EveryByteDefined) {
  auto state = std::make_unique<gpu::State>();
  lit_state(*state);
  gpu::FixedKey a, b;
  // 0xAA and 0x55 differ in every bit, so a byte that the assignments leave unwritten shows up in
  // the memcmp.
  memset(&a, 0xAA, sizeof a);
  memset(&b, 0x55, sizeof b);
  a = gpu::MakeFixedKey(*state);
  b = gpu::MakeFixedKey(*state);
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

void expect_compiles(uint16_t mask, bool pretransformed, uint64_t fixups, const gpu::FixedKey& key,
                     const std::string& what) {
  std::string why;
  EXPECT_TRUE(shadertest::CompileChecked(gpu::FixedVertexHlsl(mask, pretransformed, fixups, key), true, nullptr,
                                         &why))
      << what << "\n"
      << why;
}

constexpr uint16_t ALL_INPUTS = 0x1E3F;  // v0-v5 and the coordinate sets v9-v12

// Every key bit, light type in every slot, texture generation and
// transform, blend mode, pretransformed and normalize compile and validate.
TEST(FixedVertexHlsl, Corpus) {
  for (uint16_t mask : {ALL_INPUTS, uint16_t(0)}) {
    for (uint32_t w0 : {0x0u, 0x1u, 0xFu, 0x3u | 1u << 8 | 2u << 10 | 1u << 12 | 2u << 14,
                        0x7u | 2u << 8 | 1u << 10 | 2u << 12 | 1u << 14, 0x5u | 0xFF00u}) {
      // Slot i gets type (i + shift) % 4 in its two bits: shift 1 gives 1, 2, 3, 0 twice over,
      // which is 0x3939.
      for (uint32_t shift = 0; shift < 4; shift++) {
        gpu::FixedKey key{};
        key.words[0] = w0;
        // Every type in every slot over the four shifts.
        for (uint32_t i = 0; i < 8; i++) key.words[1] |= ((i + shift) % 4) << (2 * i);
        expect_compiles(mask, false, 0, key, "lighting " + std::to_string(w0) + " shift " + std::to_string(shift));
      }
    }
  }
  for (uint32_t gen = 0; gen < 8; gen++) {
    for (bool projected : {false, true}) {
      gpu::FixedKey key{};
      key.words[0] = 0x1;
      key.words[1] = 0x3;
      for (uint32_t s = 0; s < 4; s++) {
        // Counts run over 0 to 4 and components over 1 to 4, out of step with each other:
        // generation 2 at stage 3 has count 0 and 2 components.
        const uint32_t count = (gen + s) % 5;
        key.words[2 + s] = s | gen << 4 | count << 8 | uint32_t(projected) << 11 | ((s + gen) % 4 + 1) << 12;
      }
      expect_compiles(ALL_INPUTS, false, 0, key, "generation " + std::to_string(gen));
      expect_compiles(0x0001, false, 0, key, "generation, no coordinates " + std::to_string(gen));
      expect_compiles(ALL_INPUTS, true, 0, key, "pretransformed " + std::to_string(gen));
    }
  }
  for (uint32_t blend = 0; blend < 7; blend++) {
    gpu::FixedKey key{};
    key.words[0] = 0xB;
    key.words[1] = 0x9;
    key.words[6] = blend;
    expect_compiles(ALL_INPUTS, false, 0, key, "blend " + std::to_string(blend));
    // Fix-ups take four bits per register, so 0x4444 gives code 4 to v0 to v3, of which the mask
    // feeds only v3.
    expect_compiles(0x0008, false, 0x4444, key, "blend, no position " + std::to_string(blend));
  }
  gpu::FixedKey key{};
  expect_compiles(0, true, 0, key, "pretransformed without inputs");
  expect_compiles(0x0005, false, 0x400, key, "packed normal");
}

// Parts of the fixed text the key switches, against the lines they give.
TEST(FixedVertexHlsl, KeyLines) {
  gpu::FixedKey key{};
  key.words[6] = 1;
  const std::string mode1 = gpu::FixedVertexHlsl(ALL_INPUTS, false, 0, key);
  // Mode 1 gives the last matrix the weight left in wl after bw[0] is taken off; mode 2 has an
  // explicit weight for it and no wl.
  EXPECT_NE(mode1.find("    wl -= bw[0];\n    vp += mul(ip, wvb[0]).xyz * bw[0];\n"), std::string::npos);
  EXPECT_NE(mode1.find("    vp += mul(ip, wvb[1]).xyz * wl;\n"), std::string::npos);
  EXPECT_EQ(mode1.find("wvb[2]"), std::string::npos);
  key.words[6] = 2;
  const std::string mode2 = gpu::FixedVertexHlsl(ALL_INPUTS, false, 0, key);
  EXPECT_NE(mode2.find("    vp += mul(ip, wvb[1]).xyz * bw[1];\n"), std::string::npos);
  // This searches the whole text, so a new identifier containing these two letters would break the
  // check.
  EXPECT_EQ(mode2.find("wl"), std::string::npos);
  // A damaged recipe's mode must not make a runaway text.
  key.words[6] = 0xFFFFFFFE;
  EXPECT_EQ(gpu::FixedVertexHlsl(ALL_INPUTS, false, 0, key), gpu::FixedVertexHlsl(ALL_INPUTS, false, 0, gpu::FixedKey{}));

  key = {};
  key.words[2] = 0 | 0 << 4 | 4 << 8 | 1 << 11 | 4 << 12;
  key.words[3] = 1 | 4 << 4 | 2 << 8 | 1 << 11 | 1 << 12;
  const std::string tex = gpu::FixedVertexHlsl(ALL_INPUTS, false, 0, key);
  // With projection, w takes the last transformed component, tc[count - 1]: count 4 reads tc[3]
  // and count 2 reads tc[1]. A single input component is padded to (x, 1, 0, 0) before the matrix.
  EXPECT_NE(tex.find("        float4 tc = mul(i.v9, tm[0]);\n        oT0 = float4(tc.xy, tc.z, tc[3]);\n"),
            std::string::npos);
  EXPECT_NE(tex.find("mul(float4(i.v10.x, 1, 0, 0), tm[1]);\n        oT1 = float4(tc.xy, tc.z, tc[1]);\n"),
            std::string::npos);
  // Word 4 is still zero, which means set 0 without a transform, so v9 passes through unchanged.
  EXPECT_NE(tex.find("    oT2 = i.v9;\n"), std::string::npos);

  // Lighting off or pretransformed: the vertex colours, never the lights.
  key = {};
  key.words[1] = 0xFFFF;
  // All eight lights have type 3 here but the lighting bit is clear; with no inputs the colours
  // fall back to white and black.
  const std::string off = gpu::FixedVertexHlsl(0, false, 0, key);
  EXPECT_NE(off.find("    oD0 = float4(1,1,1,1);\n    oD1 = float4(0,0,0,0);\n"), std::string::npos);
  key.words[0] = 1;
  const std::string pre = gpu::FixedVertexHlsl(ALL_INPUTS, true, 0, key);
  EXPECT_NE(pre.find("    oD0 = i.v3;\n    oD1 = i.v4;\n"), std::string::npos);
  EXPECT_EQ(pre.find("float3 la"), std::string::npos);
}

}  // namespace
