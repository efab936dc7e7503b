// Random keys of both variants through the generator, glslang and spirv-val.
// Every key compiles except those that name what does not exist, which must
// fail with a log: a stage's texture, dot product or offsets before they are
// made (or past stage 3), register 15 outside the final combiner's A to D
// and G, or a depth texture read by a plain lookup (its comparison sampler
// takes no plain sample).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"

namespace {

using gpu::PixelKey;

constexpr int SHARDS = 8, KEYS_PER_VARIANT = 2000;

struct Random {
  std::mt19937 rng;
  explicit Random(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  uint32_t word() { return rng(); }
  bool one_in(uint32_t n) { return below(n) == 0; }
};

gpu::TexInfo random_tex(Random& r) {
  static const uint8_t flags[] = {0, 0, 4, 8, 16, 8 | 16, 4 | 8};
  gpu::TexInfo t{static_cast<uint8_t>(r.below(4)), static_cast<uint8_t>(r.below(2)), 0,
                 flags[r.below(sizeof flags)]};
  if (t.kind == 1 && r.one_in(5)) t.depth = static_cast<uint8_t>(1 + r.below(2));
  return t;
}

// Input bytes mostly from registers that exist; code 15 now and then.
uint32_t random_inputs(Random& r) {
  uint32_t w = 0;
  for (int k = 0; k < 4; k++) {
    uint32_t code = r.below(15);
    if (r.one_in(40)) code = 15;
    w = w << 8 | (r.below(8) << 5) | (r.below(2) << 4) | code;
  }
  return w;
}

uint32_t no_code15(uint32_t w) {
  for (int k = 0; k < 4; k++) {
    if ((w >> (8 * k) & 15) == 15) w ^= 1u << (8 * k);
  }
  return w;
}

PixelKey random_fixed_key(Random& r) {
  PixelKey k;
  memset(&k, 0, sizeof k);
  for (int s = 0; s < 4; s++) {
    k.stages[s] = {r.one_in(12) ? r.below(2) : 2 + r.below(30), r.below(64), r.below(64), r.below(64),
                   r.below(27),                                 r.below(64), r.below(64), r.below(64),
                   r.below(8)};
    k.tex[s] = random_tex(r);
    if (k.tex[s].depth == 0 && r.one_in(6)) k.tex[s].depth = static_cast<uint8_t>(1 + r.below(2));
  }
  k.kill = r.below(256);
  k.projected = r.below(16);
  k.flat_draw = static_cast<uint16_t>(r.below(2));
  k.sprite = static_cast<uint16_t>(r.one_in(6));
  k.two_sided = r.below(2);
  return k;
}

unsigned mode_of(const PixelKey& k, int s) { return k.tex_modes >> (5 * s) & 31; }
unsigned kind_of(const gpu::TexInfo& t) { return t.kind <= 3 ? t.kind : 0; }

// Whether the texture stages only name stages, dot products and offsets
// that exist by the time they are read.
bool stages_name_what_exists(const PixelKey& k) {
  bool t[4] = {}, dp[4] = {}, duv[4] = {};
  auto input = [&](int s) -> unsigned { return s == 1 ? 0 : s == 2 ? k.input_tex >> 16 & 15 : k.input_tex >> 20 & 15; };
  auto has = [](const bool* names, int i) { return i >= 0 && i < 4 && names[i]; };
  for (int s = 0; s < 4; s++) {
    const unsigned m = mode_of(k, s), a = input(s);
    const gpu::TexInfo& tex = k.tex[s];
    bool ok = true, lookup = false;
    switch (m) {
      case 1: case 3: case 15: case 16: lookup = true; break;
      case 2: lookup = !tex.depth; break;
      case 6: case 7: lookup = true; break;
      case 9: case 11: case 12: case 13: case 14: lookup = true; break;
      default: break;
    }
    if (m == 6 || m == 7) {
      const bool bump = a < 4 && (k.tex[a].flags & 8);
      ok &= bump ? has(duv, a) : has(t, a);
      if (m == 7) ok &= has(t, a);
    }
    // Without a texture the lookup, and the names in its coordinate, are
    // left out.
    const bool looked_up = kind_of(tex) != 0;
    if (m >= 9 && m <= 17 && m != 15 && m != 16) ok &= has(t, a);
    if ((m == 15 || m == 16) && looked_up) ok &= has(t, a);
    if (m == 9 && looked_up) ok &= has(dp, s - 1);
    if (m == 11) ok &= (!looked_up || has(dp, s - 1)) && s + 1 <= 3 && has(t, input(3));
    if (m == 12) ok &= has(dp, s - 2) && has(dp, s - 1);
    if ((m == 13 || m == 14) && looked_up) ok &= has(dp, s - 2) && has(dp, s - 1);
    if (tex.depth && lookup && kind_of(tex) != 0) ok = false;
    if (!ok) return false;
    if ((m >= 9 && m <= 14) || m == 17) dp[s] = true;
    t[s] = true;
    if (m == 6 || m == 7) duv[s] = true;
    if ((tex.flags & 8) && kind_of(tex) == 1 && lookup) duv[s] = true;
  }
  return true;
}

PixelKey random_combiner_key(Random& r) {
  PixelKey k;
  memset(&k, 0, sizeof k);
  k.program = 1;
  k.combiners = r.below(10) | r.below(2) << 8 | r.below(2) << 12 | r.below(2) << 16;
  for (int n = 0; n < 8; n++) {
    k.rgb_in[n] = random_inputs(r);
    k.alpha_in[n] = random_inputs(r);
    k.rgb_out[n] = r.word() & 0xFFFFF;
    k.alpha_out[n] = r.word() & 0xFFFFF;
  }
  if (!r.one_in(4)) {
    k.final_abcd = random_inputs(r);
    k.final_efg = (random_inputs(r) & 0xFFFFFF00) | r.below(8) << 5;
  }
  for (auto& t : k.tex) t = random_tex(r);
  k.dot_mapping = r.word() & 0xFFF;
  k.input_tex = (r.one_in(8) ? r.below(16) : r.below(2)) << 16 | (r.one_in(8) ? r.below(16) : r.below(3)) << 20;
  // Most keys draw each stage's mode again until the stages so far name
  // only what exists; the others keep their first draw.
  const bool any_modes = r.one_in(6);
  for (int s = 0; s < 4; s++) {
    for (int tries = 0; tries < 40; tries++) {
      const uint32_t m = r.one_in(2) ? r.below(32) : 9 + r.below(9);
      k.tex_modes = (k.tex_modes & ~(31u << (5 * s))) | m << (5 * s);
      if (any_modes || stages_name_what_exists(k)) break;
    }
  }
  if (!any_modes && !r.one_in(6)) {
    for (int n = 0; n < 8; n++) {
      k.rgb_in[n] = no_code15(k.rgb_in[n]);
      k.alpha_in[n] = no_code15(k.alpha_in[n]);
    }
  }
  k.compare_mode = r.word() & 0xFFFF;
  k.kill = r.below(16);
  k.flat_shading = r.below(2);
  k.two_sided = r.below(2);
  return k;
}

bool code15(uint32_t word) {
  for (int k = 0; k < 4; k++) {
    if ((word >> (8 * k) & 15) == 15) return true;
  }
  return false;
}

bool combiners_name_what_exists(const PixelKey& k) {
  const uint32_t count = std::min<uint32_t>(k.combiners & 0xFF, 8);
  for (uint32_t n = 0; n < count; n++) {
    if (code15(k.rgb_in[n]) || code15(k.alpha_in[n])) return false;
  }
  if (k.final_abcd == 0 && k.final_efg == 0) return true;
  // E and F are named only through register 15 in A to D or G.
  const bool product_read = code15(k.final_abcd) || (k.final_efg >> 8 & 15) == 15;
  return !product_read || ((k.final_efg >> 24 & 15) != 15 && (k.final_efg >> 16 & 15) != 15);
}

class PixelCorpus : public ::testing::TestWithParam<int> {};

void check(const PixelKey& k, bool expect, int index, int* failing) {
  const std::string text = gpu::PixelHlsl(k);
  if (expect) {
    std::string why;
    ASSERT_TRUE(shadertest::CompileChecked(text, false, nullptr, &why)) << "key " << index << "\n" << why;
  } else {
    std::vector<uint32_t> spirv;
    std::string log;
    ASSERT_FALSE(vkr::Compile(text, false, spirv, &log)) << "key " << index << " compiles:\n" << text;
    ASSERT_NE(log.find("ERROR"), std::string::npos) << log;
    ++*failing;
  }
}

TEST_P(PixelCorpus, CombinerKeys) {
  Random r(0xC0B1 + GetParam());
  int failing = 0;
  for (int i = 0; i < KEYS_PER_VARIANT / SHARDS; i++) {
    const PixelKey k = random_combiner_key(r);
    SCOPED_TRACE(testing::Message() << "stages " << stages_name_what_exists(k) << " combiners "
                                    << combiners_name_what_exists(k));
    ASSERT_NO_FATAL_FAILURE(check(k, stages_name_what_exists(k) && combiners_name_what_exists(k), i, &failing));
  }
  // Both kinds occur in every shard.
  EXPECT_GT(failing, 0);
  EXPECT_LT(failing, KEYS_PER_VARIANT / SHARDS / 3);
}

TEST_P(PixelCorpus, FixedFunctionKeys) {
  Random r(0xF1 + GetParam());
  int failing = 0;
  for (int i = 0; i < KEYS_PER_VARIANT / SHARDS; i++) {
    ASSERT_NO_FATAL_FAILURE(check(random_fixed_key(r), true, i, &failing));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, PixelCorpus, ::testing::Range(0, SHARDS));

}  // namespace
