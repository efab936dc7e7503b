// The pixel-shader key made from the state mirror and the bound textures:
// which state reaches which bytes, and the texture-mode adjustment.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"

namespace {

using gpu::PixelKey;
using gpu::State;
using gpu::TexInfo;

// With kind 0 here instead of 1, texture modes other than 4, 5, 10 and 17 would reach the key as
// 0.
constexpr TexInfo ALL_2D[4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};

// The range is half-open, in byte offsets into PixelKey. The cases below rely on its layout:
// combiner words in 4 to 160, four stage records of 36 bytes in 160 to 304, projected at 332.
// Moving a field means changing these numbers too.
bool bytes_zero(const PixelKey& k, size_t from, size_t to) {
  const auto* p = reinterpret_cast<const uint8_t*>(&k);
  for (size_t i = from; i < to; i++) {
    if (p[i]) return false;
  }
  return true;
}

// Every texture stage state, render state and method word random, with the
// colour operation of each stage at least 2 unless asked otherwise.
void random_state(State& s, uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto& stage : s.texture_state) {
    for (uint32_t& w : stage) w = rng();
    // Word 12 is the colour operation, here 2 to 24. A 1 would end the list of active stages and
    // leave later records zero.
    stage[12] = 2 + rng() % 23;
  }
  for (uint32_t& w : s.render_state) w = rng();
  // The method array is indexed by word, hence the division by 4. A fully random word would almost
  // never be 0x1D00, the value that gives flat shading.
  s.method[0x037C / 4] = rng() % 2 ? 0x1D00 : 0x1D01;
}

void set_program(State& s, uint32_t seed) {
  // A new object is bound, not written through, so a State copied earlier keeps its own program.
  s.pixel_shader = std::make_shared<gpu::PixelShader>();
  std::mt19937 rng(seed);
  for (uint32_t& w : s.pixel_shader->def) w = rng();
}

PixelKey key_of(const State& s, const TexInfo* tex = ALL_2D) { return gpu::MakePixelKey(s, tex); }

// All raw bytes are hashed, so equal keys hash equally only if padding, where there is any, is
// also set the same.
uint64_t hash_of(const PixelKey& k) { return gpu::Hash(&k, sizeof k, 0x14650FB0739D0383ull); }

TEST(MakePixelKey, Invariants) {
  const struct {
    const char* what;
    std::function<bool()> holds;
  } cases[] = {
      {"with a pixel shader, stage records and projected stay zero",
       [] {
         State s;
         random_state(s, 1);
         set_program(s, 2);
         const PixelKey k = key_of(s);
         // The random stage words are non-zero, so zeros here mean the records were skipped, not
         // copied from an empty state.
         return k.program == 1 && bytes_zero(k, 160, 304) && bytes_zero(k, 332, 336);
       }},
      {"without one, the combiner words stay zero",
       [] {
         State s;
         random_state(s, 3);
         const PixelKey k = key_of(s);
         return k.program == 0 && bytes_zero(k, 4, 160) && k.stages[3].color_op != 0;
       }},
      {"the combiner words come from their definition offsets",
       [] {
         State s;
         set_program(s, 4);
         const uint32_t* d = s.pixel_shader->def;
         const PixelKey k = key_of(s);
         // Random words make a swapped offset show up. For the runs of eight, the first and last
         // entries are compared, such as def[34] and def[41] for rgb_in.
         return k.combiners == d[53] && k.rgb_in[0] == d[34] && k.rgb_in[7] == d[41] && k.rgb_out[0] == d[45] &&
                k.rgb_out[7] == d[52] && k.alpha_in[0] == d[0] && k.alpha_in[7] == d[7] && k.alpha_out[0] == d[26] &&
                k.alpha_out[7] == d[33] && k.final_abcd == d[8] && k.final_efg == d[9] && k.dot_mapping == d[55] &&
                k.input_tex == d[56] && k.compare_mode == d[42];
       }},
      {"stages after the first disabled stage do not change the key; its own record is kept",
       [] {
         State a, b;
         random_state(a, 5);
         a.texture_state[1][12] = 1;
         b = a;
         for (int s = 2; s < 4; s++) {
           // XOR with a non-zero constant changes every word of stages 2 and 3, their colour
           // operations included.
           for (uint32_t& w : b.texture_state[s]) w ^= 0x5A5A5A5A;
         }
         const PixelKey ka = key_of(a), kb = key_of(b);
         return ka == kb && ka.stages[1].color_op == 1 && ka.stages[1].color_arg1 == a.texture_state[1][14] &&
                bytes_zero(ka, 160 + 2 * 36, 304) && (ka.projected >> 2) == 0;
       }},
      {"stage records take their words in the key's order",
       [] {
         State s;
         // Each word holds 100 plus its index, so a key value names its source: color_arg0 is 113,
         // from word 13.
         for (uint32_t i = 0; i < 32; i++) s.texture_state[0][i] = 100 + i;
         const gpu::PixelStage st = key_of(s).stages[0];
         return st.color_op == 112 && st.color_arg1 == 114 && st.color_arg2 == 115 && st.color_arg0 == 113 &&
                st.alpha_op == 116 && st.alpha_arg1 == 118 && st.alpha_arg2 == 119 && st.alpha_arg0 == 117 &&
                st.result_arg == 120;
       }},
      {"only alpha kill value 4 counts, in both variants",
       [] {
         State s;
         random_state(s, 6);
         // 5 and 0x104 both contain bit 2, so a bit test or a low-byte compare would fail. Only
         // stages 0 and 3 match, giving 1 | 8 = 0x9.
         const uint32_t values[4] = {4, 5, 0x104, 4};
         for (int t = 0; t < 4; t++) s.texture_state[t][11] = values[t];
         const uint32_t fixed = key_of(s).kill;
         set_program(s, 7);
         return fixed == 0x9 && key_of(s).kill == 0x9;
       }},
      {"projected from the transform flags' bit 8 or a programmable vertex shader",
       [] {
         State s;
         random_state(s, 8);
         // 0xFF sets every bit below bit 8, and stage 2 alone has bit 8, so the expected mask is 1
         // << 2 = 0x4.
         for (int t = 0; t < 4; t++) s.texture_state[t][21] = t == 2 ? 0x100 : 0xFF;
         const uint32_t plain = key_of(s).projected;
         // Three steps separate the conditions: an odd handle with an empty program changes
         // nothing, adding program words projects all four stages, and handle 0x80 undoes that
         // although the shader stays bound.
         s.vertex_shader_handle = 0x81;
         s.vertex_shader = std::make_shared<gpu::VertexShader>();
         const uint32_t empty_program = key_of(s).projected;
         s.vertex_shader->program = {1, 2, 3, 4};
         const uint32_t programmable = key_of(s).projected;
         s.vertex_shader_handle = 0x80;
         return plain == 0x4 && empty_program == 0x4 && programmable == 0xF && key_of(s).projected == 0x4;
       }},
      {"bits 20-31 of the texture modes never reach the key",
       [] {
         State s;
         set_program(s, 9);
         // Four 5-bit fields of 30 each, filling bits 0 to 19 exactly.
         s.render_state[44] = 0x000F7BDE;
         const PixelKey a = key_of(s);
         s.render_state[44] |= 0xFFF00000;
         const PixelKey b = key_of(s);
         return a == b && (a.tex_modes >> 20) == 0 && a.tex_modes != 0;
       }},
      {"flat shading and two-sided lighting",
       [] {
         State s;
         s.method[0x037C / 4] = 0x1D00;
         // Only the top bit is set, yet the key must hold 1: the word is reduced to a flag, not
         // copied or truncated.
         s.render_state[49] = 0x80000000;
         const PixelKey a = key_of(s);
         s.method[0x037C / 4] = 0x1D01;
         s.render_state[49] = 0;
         const PixelKey b = key_of(s);
         return a.flat_shading == 1 && a.two_sided == 1 && b.flat_shading == 0 && b.two_sided == 0;
       }},
      {"equal states and textures give equal keys and hashes; the textures are copied",
       [] {
         State a;
         random_state(a, 10);
         set_program(a, 11);
         State b = a;
         // The copied State shares the shader pointer. A separate object with the same words shows
         // that the key depends on contents, not on the address.
         b.pixel_shader = std::make_shared<gpu::PixelShader>(*a.pixel_shader);
         const TexInfo tex[4] = {{1, 1, 0, 4}, {3, 0, 0, 0}, {2, 0, 0, 8}, {1, 0, 2, 16}};
         const PixelKey ka = key_of(a, tex), kb = key_of(b, tex);
         return ka == kb && hash_of(ka) == hash_of(kb) && memcmp(ka.tex, tex, 16) == 0;
       }},
      {"a key differing only in flat shading is a different key",
       [] {
         State s;
         random_state(s, 12);
         s.method[0x037C / 4] = 0x1D00;
         const PixelKey a = key_of(s);
         s.method[0x037C / 4] = 0;
         PixelKey b = key_of(s);
         const bool differ = !(a == b) && hash_of(a) != hash_of(b);
         // Patching this one field must restore equality, which proves nothing else differed.
         b.flat_shading = 1;
         return differ && a == b;
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.what;
}

// The mode of stage 0 after the adjustment for one bound texture.
uint32_t adjusted(uint32_t mode, TexInfo t) {
  State s;
  s.pixel_shader = std::make_shared<gpu::PixelShader>();
  // The mode must fit in 5 bits, or it would spill into the next stage's field.
  s.render_state[44] = mode | mode << 5 | mode << 10 | mode << 15;
  const TexInfo tex[4] = {t, t, t, t};
  // Multiplying by 0x8421 repeats a 5-bit value in all four fields: mode 2 gives 0x10842.
  const uint32_t modes = gpu::MakePixelKey(s, tex).tex_modes;
  // All four stages see the same texture and mode.
  EXPECT_EQ(modes, (modes & 31) * 0x8421u) << mode;
  return modes & 31;
}

TEST(MakePixelKey, TextureModeAdjustment) {
  const TexInfo tex2d{1, 0, 0, 0}, depth24{1, 0, 1, 0}, depth16{1, 0, 2, 0}, volume{2, 0, 0, 0}, cube{3, 0, 0, 0},
      none{0, 0, 0, 0};
  // Modes 1 to 3 follow the texture: 1 for plain 2D, 2 for depth or volume, 3 for cube. Modes 13
  // and 14 become 14 for cube and 13 otherwise, depth included. The last three rows pass through
  // unchanged.
  const struct {
    uint32_t mode;
    TexInfo tex;
    uint32_t expected;
  } rows[] = {
      {1, depth24, 2}, {2, depth24, 2}, {3, depth24, 2}, {1, depth16, 2}, {3, depth16, 2},  // depth: projective 3D
      {1, cube, 3},    {2, cube, 3},    {3, volume, 2},  {1, volume, 2},  {3, tex2d, 1},    {2, tex2d, 1},
      {13, cube, 14},  {14, cube, 14},  {13, tex2d, 13}, {14, tex2d, 13}, {14, volume, 13}, {14, depth24, 13},
      {6, tex2d, 6},   {9, cube, 9},    {31, volume, 31},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(adjusted(r.mode, r.tex), r.expected) << "mode " << r.mode << " kind " << int(r.tex.kind);
  }
  // Without a texture only the modes that need none stay.
  for (uint32_t m = 0; m < 32; m++) {
    // Mode 0 needs no entry, since both outcomes are 0.
    const bool stays = m == 4 || m == 5 || m == 10 || m == 17;
    EXPECT_EQ(adjusted(m, none), stays ? m : 0) << "mode " << m;
  }
}

// Stage s of the key follows stage s's own texture and mode.
TEST(MakePixelKey, TextureModesPerStage) {
  State s;
  s.pixel_shader = std::make_shared<gpu::PixelShader>();
  s.render_state[44] = 1 | 13 << 5 | 3 << 10 | 7 << 15;
  // Depth turns mode 1 into 2, cube turns 13 into 14, volume turns 3 into 2, and the empty stage
  // drops 7 to 0.
  const TexInfo tex[4] = {{1, 0, 2, 0}, {3, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(gpu::MakePixelKey(s, tex).tex_modes, 2u | 14u << 5 | 2u << 10 | 0u << 15);
}

}  // namespace
