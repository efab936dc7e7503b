// Generated pixel shaders on lavapipe: register combiners against the CPU
// executor's evaluation, the fixed-function cascade against arithmetic
// written from its tables, depth-comparison lookups of both techniques, and
// the bump, wide-tap and flat-draw paths against CPU references.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "d3d/shaders/d3d_shaders.h"
#include "nv2a/device/nv2a_pb.h"
#include "tests/d3d/pixel_runner.h"
#include "tests/kit/child.h"

namespace {

using gpu::PixelKey;
using V4 = std::array<float, 4>;

// Byte offsets of DC members.
constexpr size_t DC_SURF = 0, DC_FOGCOLOR = 32, DC_MISC = 48, DC_PC = 64, DC_TFACTOR = 352, DC_TEXSIZE = 368,
                 DC_BUMPLUM = 496, DC_SPREAD = 640, DC_UVC = 2656, DC_QSNAP = 2784;
constexpr uint8_t TEX_2D = 1;

struct Random {
  std::mt19937 rng;
  explicit Random(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  uint8_t byte() { return static_cast<uint8_t>(below(256)); }
  float unit() { return byte() / 255.0f; }
};

PixelKey empty_key() {
  PixelKey k;
  memset(&k, 0, sizeof k);
  return k;
}

StageTexture texture_2x2(const uint8_t texels[16]) {
  StageTexture t;
  t.width = t.height = 2;
  t.texels.assign(texels, texels + 16);
  return t;
}

V4 unit4(const uint8_t* b) { return {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, b[3] / 255.0f}; }

// ---- Register combiners against nv2a_rc_eval ---------------------------------------------------

// The programs lie in the domain where both define the same result:
// - register 14 is never read in a general stage (the live sum of v1 and r0
//   here, zero there), nor register 15 outside the final combiner (no
//   compile here);
// - registers 3, 6, 7, 14 and 15 are never written (discarded here, stored
//   and read later there);
// - the multiplexer with bit 8 of the count word clear never sees a negative
//   r0.a (uint of a negative float is undefined), and neither multiplexer
//   sees r0.a within a rounding step of its decision (a whole number of
//   255ths, 0.5, or 0): there the two float paths may choose differently;
// - without a final combiner the fog factor is 1 (fog is applied to r0
//   here, not there).
struct CombinerCase {
  PixelKey key;
  NV2APbCombiners rc;
  uint8_t tex[4][16];
  V4 d0, d1, fog;
};

uint32_t input_byte(Random& r, bool final) {
  static const uint32_t general[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const uint32_t code = final ? r.below(16) : general[r.below(14)];
  return r.below(8) << 5 | r.below(2) << 4 | code;
}

uint32_t input_word(Random& r, bool final) {
  uint32_t w = 0;
  for (int k = 0; k < 4; k++) w = w << 8 | input_byte(r, final);
  return w;
}

uint32_t output_word(Random& r, bool rgb) {
  static const uint32_t writable[] = {0, 0, 1, 2, 4, 5, 8, 9, 10, 11, 12, 12, 13};
  auto reg = [&] { return writable[r.below(13)]; };
  uint32_t w = reg() | reg() << 4 | reg() << 8 | r.below(8) << 12 | r.below(8) << 15;
  if (rgb) w |= r.below(4) << 18;
  return w;
}

CombinerCase random_program(Random& r) {
  CombinerCase c{};
  c.key = empty_key();
  PixelKey& k = c.key;
  k.program = 1;
  k.combiners = (1 + r.below(8)) | r.below(2) << 8 | r.below(2) << 12 | r.below(2) << 16;
  for (int n = 0; n < 8; n++) {
    k.rgb_in[n] = input_word(r, false);
    k.alpha_in[n] = input_word(r, false);
    k.rgb_out[n] = output_word(r, true);
    k.alpha_out[n] = output_word(r, false);
  }
  const bool final = r.below(4) != 0;
  if (final) {
    k.final_abcd = input_word(r, true);
    uint32_t e = input_byte(r, true), f = input_byte(r, true);
    if ((e & 15) == 15) e ^= 1;
    if ((f & 15) == 15) f ^= 1;
    k.final_efg = e << 24 | f << 16 | input_byte(r, true) << 8 | r.below(8) << 5;
  }
  for (int s = 0; s < 4; s++) {
    k.tex[s] = {TEX_2D, 0, 0, 0};
    k.tex_modes |= (r.below(4) ? 1u : 0u) << (5 * s);
    for (auto& b : c.tex[s]) b = r.byte();
  }
  for (int n = 0; n < 8; n++) {
    c.rc.color_icw[n] = k.rgb_in[n];
    c.rc.alpha_icw[n] = k.alpha_in[n];
    c.rc.color_ocw[n] = k.rgb_out[n];
    c.rc.alpha_ocw[n] = k.alpha_out[n];
    c.rc.factor0[n] = r.rng();
    c.rc.factor1[n] = r.rng();
  }
  c.rc.final0 = k.final_abcd;
  c.rc.final1 = k.final_efg;
  c.rc.final_c0 = r.rng();
  c.rc.final_c1 = r.rng();
  c.rc.control = k.combiners;
  c.rc.stage_program = k.tex_modes;
  for (int i = 0; i < 4; i++) {
    c.d0[i] = r.unit();
    c.d1[i] = r.unit();
    c.fog[i] = r.unit();
  }
  if (!final) c.fog[3] = 1;
  return c;
}

// Stage inputs of pixel p: texel p of each stage in mode 1, (0,0,0,1) in 0.
void stage_inputs(const CombinerCase& c, int p, float tex[4][4]) {
  for (int s = 0; s < 4; s++) {
    const bool sampled = (c.key.tex_modes >> (5 * s) & 31) != 0;
    for (int i = 0; i < 4; i++) tex[s][i] = sampled ? c.tex[s][4 * p + i] / 255.0f : (i == 3 ? 1.0f : 0.0f);
  }
}

// r0.a before stage n, read through a final combiner that outputs it.
float r0_alpha_before(const CombinerCase& c, int n, int p) {
  float tex[4][4], out[4];
  stage_inputs(c, p, tex);
  NV2APbCombiners rc = c.rc;
  rc.control = (rc.control & ~0xFFu) | static_cast<uint32_t>(n);
  rc.final0 = 0;
  rc.final1 = 0x1C << 8;  // G = r0.a, mapped max(x, 0)
  nv2a_rc_eval(&rc, c.d0.data(), c.d1.data(), c.fog.data(), tex, out);
  const float positive = out[3];
  rc.final1 = 0xFC << 8;  // G = -r0.a
  nv2a_rc_eval(&rc, c.d0.data(), c.d1.data(), c.fog.data(), tex, out);
  return positive - out[3];
}

bool in_domain(const CombinerCase& c) {
  const int count = static_cast<int>(std::min<uint32_t>(c.key.combiners & 0xFF, 8));
  const bool msb = c.key.combiners & 0x100;
  for (int n = 0; n < count; n++) {
    if (!((c.key.rgb_out[n] | c.key.alpha_out[n]) & 0x4000)) continue;
    for (int p = 0; p < 4; p++) {
      const float a = r0_alpha_before(c, n, p);
      if (msb) {
        if (std::fabs(a - 0.5f) < 2e-3f) return false;
      } else {
        const float scaled = a * 255;
        if (a < 1e-4f || std::fabs(scaled - std::round(scaled)) < 0.02f) return false;
      }
    }
  }
  return true;
}

PixelInputs combiner_inputs(const CombinerCase& c) {
  PixelInputs in;
  in.plain_coordinates();
  for (int i = 0; i < 4; i++) {
    in.vc[0][i] = c.d0[i];
    in.vc[1][i] = c.d1[i];
  }
  in.vc[16][0] = c.fog[3];
  in.set_dc(DC_FOGCOLOR, {c.fog[0], c.fog[1], c.fog[2], 0});
  in.set_dc(DC_MISC, {0, 8, 0, 1});  // alpha test always passes; specular on
  V4 v;
  for (int n = 0; n < 8; n++) {
    nv2a_rc_unpack(c.rc.factor0[n], v.data());
    in.set_dc(DC_PC + 16 * (2 * n), v);
    nv2a_rc_unpack(c.rc.factor1[n], v.data());
    in.set_dc(DC_PC + 16 * (2 * n + 1), v);
  }
  nv2a_rc_unpack(c.rc.final_c0, v.data());
  in.set_dc(DC_PC + 16 * 16, v);
  nv2a_rc_unpack(c.rc.final_c1, v.data());
  in.set_dc(DC_PC + 16 * 17, v);
  for (int s = 0; s < 4; s++) in.tex[s] = texture_2x2(c.tex[s]);
  return in;
}

class CombinerSemantics : public PixelRunnerTest, public ::testing::WithParamInterface<int> {};

TEST_P(CombinerSemantics, MatchTheExecutor) {
  constexpr int PROGRAMS = 100;
  Random r(0x5EED + GetParam());
  for (int i = 0; i < PROGRAMS; i++) {
    CombinerCase c = random_program(r);
    for (int redraw = 0; !in_domain(c) && redraw < 1000; redraw++) c = random_program(r);
    ASSERT_TRUE(in_domain(c));
    const std::vector<uint8_t> got = Draw(gpu::PixelHlsl(c.key), combiner_inputs(c), 2, 2);
    ASSERT_EQ(got.size(), 16u);
    for (int p = 0; p < 4; p++) {
      float tex[4][4], want[4];
      stage_inputs(c, p, tex);
      nv2a_rc_eval(&c.rc, c.d0.data(), c.d1.data(), c.fog.data(), tex, want);
      for (int ch = 0; ch < 4; ch++) {
        ASSERT_LE(std::abs(got[4 * p + ch] - want[ch] * 255.0f), 2.0f)
            << "program " << i << " pixel " << p << " channel " << ch << "\n"
            << gpu::PixelHlsl(c.key).substr(gpu::PixelHlsl(c.key).find("float4 r0"));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, CombinerSemantics, ::testing::Range(0, 5));

// ---- Fixed-function cascade against its tables --------------------------------------------------

struct FixedState {
  V4 v0, v1, tfactor, fogcolor;
  float fog = 1;
  bool specular = true;
  float alpha_ref = 0, alpha_func = 8;
};

// One argument's component (0-2 colour, 3 alpha) as the tables define it:
// alpha replicate first, complement second.
float argument(uint32_t w, int c, const V4* regs) {
  const unsigned sel = w & 15;
  const V4& x = regs[sel < 6 ? sel : 1];
  float v = (w & 32) ? x[3] : x[c];
  return (w & 16) ? 1 - v : v;
}

float operation(uint32_t op, uint32_t w1, uint32_t w2, uint32_t w0, int c, const V4* regs) {
  const float a1 = argument(w1, c, regs), a2 = argument(w2, c, regs), a0 = argument(w0, c, regs);
  const bool alpha = c == 3;
  const float a1a = argument(w1, 3, regs);
  const float cur_a = regs[1][3], t_a = regs[2][3];
  switch (op) {
    case 2: return a1;
    case 3: return a2;
    case 4: return a1 * a2;
    case 5: return a1 * a2 * 2;
    case 6: return a1 * a2 * 4;
    case 7: return a1 + a2;
    case 8: return a1 + a2 - 0.5f;
    case 9: return (a1 + a2 - 0.5f) * 2;
    case 10: return a1 - a2;
    case 11: return a1 + a2 * (1 - a1);
    case 12: return a2 + (a1 - a2) * regs[0][3];
    case 13: return a2 + (a1 - a2) * cur_a;
    case 14: return a2 + (a1 - a2) * t_a;
    case 15: return a2 + (a1 - a2) * regs[3][3];
    case 16: return a1 + a2 * (1 - t_a);
    case 18: return alpha ? a1 : a1 + a2 * a1a;
    case 19: return alpha ? a1 : a1 * a2 + a1a;
    case 20: return alpha ? a1 : a1 + a2 * (1 - a1a);
    case 21: return alpha ? a1 : (1 - a1) * a2 + a1a;
    case 22: {
      if (alpha) return (a1 - 0.5f) * 2 * (a2 - 0.5f) * 2;
      float d = 0;
      for (int k = 0; k < 3; k++) d += (argument(w1, k, regs) - 0.5f) * 2 * (argument(w2, k, regs) - 0.5f) * 2;
      return d;
    }
    case 23: return a0 + a1 * a2;
    case 24: return a2 + (a1 - a2) * a0;
    default: return regs[1][c];
  }
}

// Registers: 0 v0, 1 cur, 2 the stage's texel, 3 tfactor, 4 v1, 5 tmp.
// Returns the output colour, or nothing when the alpha test discards.
std::optional<V4> fixed_reference(const PixelKey& k, const FixedState& st, const V4 texel[4]) {
  V4 regs[6];
  regs[0] = st.v0;
  regs[1] = st.v0;
  regs[3] = st.tfactor;
  regs[4] = st.specular ? st.v1 : V4{0, 0, 0, 1};
  regs[5] = {0, 0, 0, 0};
  for (int s = 0; s < 4; s++) {
    const gpu::PixelStage& p = k.stages[s];
    if (p.color_op < 2) break;
    regs[2] = texel[s];
    V4 result;
    for (int c = 0; c < 3; c++) {
      result[c] = std::clamp(operation(p.color_op, p.color_arg1, p.color_arg2, p.color_arg0, c, regs), 0.0f, 1.0f);
    }
    result[3] = p.alpha_op < 2 ? regs[1][3]
                               : std::clamp(operation(p.alpha_op, p.alpha_arg1, p.alpha_arg2, p.alpha_arg0, 3, regs),
                                            0.0f, 1.0f);
    regs[p.result_arg == 5 ? 5 : 1] = result;
  }
  V4 out;
  for (int c = 0; c < 3; c++) {
    const float cur = std::clamp(regs[1][c] + regs[4][c], 0.0f, 1.0f);
    out[c] = std::clamp(st.fogcolor[c] + (cur - st.fogcolor[c]) * st.fog, 0.0f, 1.0f);
  }
  out[3] = regs[1][3];
  const int f = static_cast<int>(st.alpha_func), v = static_cast<int>(std::round(out[3] * 255)),
            ref = static_cast<int>(st.alpha_ref);
  const bool pass = f == 0 ? false
                    : f == 1 ? v < ref
                    : f == 2 ? v == ref
                    : f == 3 ? v <= ref
                    : f == 4 ? v > ref
                    : f == 5 ? v != ref
                    : f == 6 ? v >= ref
                             : true;
  if (!pass) return std::nullopt;
  return out;
}

struct FixedRow {
  std::string what;
  PixelKey key;
  FixedState st;
  uint8_t texels[16];
};

// Stage 0 makes cur differ from v0, stage 1 fills tmp, stage 2 is the
// stage under test with its 2 x 2 texture, stage 3 is off.
PixelKey cascade(uint32_t op, uint32_t a1, uint32_t a2, uint32_t a0, uint32_t alpha_op, uint32_t result = 1) {
  PixelKey k = empty_key();
  k.stages[0] = {4, 0, 3, 0, 7, 0, 3, 0, 1};
  k.stages[1] = {2, 4, 0, 0, 2, 3 | 16, 0, 0, 5};
  k.stages[2] = {op, a1, a2, a0, alpha_op, a1, a2, a0, result};
  k.stages[3] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (auto& t : k.tex) t = {TEX_2D, 0, 0, 0};
  return k;
}

FixedState plain_state() {
  FixedState st;
  st.v0 = {0.8f, 0.3f, 0.55f, 0.4f};
  st.v1 = {0.05f, 0.02f, 0.0f, 0.5f};
  st.tfactor = {0.25f, 0.9f, 0.6f, 0.7f};
  st.fogcolor = {0.2f, 0.4f, 0.6f, 0};
  return st;
}

const uint8_t TEXELS[16] = {200, 30, 90, 255, 10, 250, 128, 64, 128, 128, 0, 0, 77, 180, 220, 190};

std::vector<FixedRow> fixed_rows() {
  std::vector<FixedRow> rows;
  auto add = [&](std::string what, PixelKey k, FixedState st) {
    FixedRow row{std::move(what), k, st, {}};
    memcpy(row.texels, TEXELS, 16);
    rows.push_back(row);
  };
  // Every operation on three different selectors, one with each modifier.
  for (uint32_t op = 2; op <= 24; op++) {
    add("operation " + std::to_string(op), cascade(op, 2, 1 | 16, 5 | 32, op), plain_state());
    add("operation " + std::to_string(op) + " swapped", cascade(op, 3 | 32, 2, 0 | 16, op), plain_state());
  }
  // Every selector with each modifier as argument 1, colour and alpha.
  for (uint32_t sel = 0; sel <= 6; sel++) {
    for (uint32_t mod : {0u, 16u, 32u, 48u}) {
      add("selector " + std::to_string(sel) + " modifier " + std::to_string(mod), cascade(2, sel | mod, 0, 0, 2),
          plain_state());
    }
  }
  add("alpha operation 0 keeps cur's alpha", cascade(4, 2, 0, 0, 0), plain_state());
  add("result 5 writes tmp", cascade(2, 2, 0, 0, 2, 5), plain_state());
  FixedState fog = plain_state();
  fog.fog = 0.3f;
  add("fog lerp", cascade(4, 2, 0, 0, 2), fog);
  FixedState no_specular = plain_state();
  no_specular.specular = false;
  add("specular off", cascade(2, 2, 0, 0, 2), no_specular);
  FixedState bright = plain_state();
  bright.v1 = {0.6f, 0.5f, 0.4f, 0.1f};
  add("specular add saturates", cascade(2, 2, 0, 0, 2), bright);
  // Alpha test at the reference boundary: texel alphas 254, 255 and 0 around
  // reference 255, and 128 against 128.
  for (uint32_t f = 0; f <= 7; f++) {
    FixedState at = plain_state();
    at.alpha_ref = 128;
    at.alpha_func = static_cast<float>(f);
    FixedRow row{"alpha function " + std::to_string(f), cascade(2, 2, 0, 0, 2), at, {}};
    memcpy(row.texels, TEXELS, 16);
    row.texels[3] = 127;
    row.texels[7] = 128;
    row.texels[11] = 129;
    row.texels[15] = 0;
    rows.push_back(row);
  }
  return rows;
}

using FixedFunction = PixelRunnerTest;

void expect_colours(const std::vector<uint8_t>& got, uint32_t w, uint32_t h, const std::function<V4(float, float)>& want,
                    float tolerance = 1.5f);
std::vector<std::string> texts_in_child(const char* name, const char* value, const std::vector<PixelKey>& keys);

TEST_F(FixedFunction, CascadeMatchesItsTables) {
  const uint8_t clear[4] = {1, 2, 3, 4};
  for (const FixedRow& row : fixed_rows()) {
    SCOPED_TRACE(row.what);
    PixelInputs in;
    in.plain_coordinates();
    for (int i = 0; i < 4; i++) {
      in.vc[0][i] = row.st.v0[i];
      in.vc[1][i] = row.st.v1[i];
    }
    in.vc[16][0] = row.st.fog;
    in.set_dc(DC_FOGCOLOR, row.st.fogcolor);
    in.set_dc(DC_MISC, {row.st.alpha_ref, row.st.alpha_func, 0, row.st.specular ? 1.0f : 0.0f});
    in.set_dc(DC_TFACTOR, row.st.tfactor);
    for (int s = 0; s < 4; s++) in.tex[s] = texture_2x2(row.texels);
    memcpy(in.clear.data(), clear, 4);
    const std::vector<uint8_t> got = Draw(gpu::PixelHlsl(row.key), in, 2, 2);
    ASSERT_EQ(got.size(), 16u);
    for (int p = 0; p < 4; p++) {
      V4 texel[4];
      for (auto& t : texel) t = unit4(&row.texels[4 * p]);
      const std::optional<V4> want = fixed_reference(row.key, row.st, texel);
      for (int c = 0; c < 4; c++) {
        const float expected = want ? (*want)[c] * 255 : clear[c];
        EXPECT_LE(std::fabs(got[4 * p + c] - expected), 1.5f) << "pixel " << p << " channel " << c;
      }
    }
  }
}

// Two-sided lighting takes the back colours on back faces, and only then.
TEST_F(FixedFunction, TwoSidedLightingPicksTheBackColours) {
  PixelKey k = empty_key();
  k.stages[0] = {7, 0, 4, 0, 2, 0, 0, 0, 1};  // diffuse plus specular
  PixelInputs in;
  in.plain_coordinates();
  const V4 d0 = {0.2f, 0.4f, 0.6f, 0.8f}, d1 = {0.1f, 0.1f, 0.1f, 0}, b0 = {0.6f, 0.2f, 0.0f, 0.4f},
           b1 = {0.0f, 0.3f, 0.2f, 0};
  for (int c = 0; c < 4; c++) {
    in.vc[0][c] = d0[c];
    in.vc[1][c] = d1[c];
    in.vc[2][c] = b0[c];
    in.vc[3][c] = b1[c];
  }
  in.vc[16][0] = 1;
  in.set_dc(DC_MISC, {0, 8, 0, 1});
  for (uint32_t two_sided : {0u, 1u}) {
    k.two_sided = two_sided;
    for (bool back : {false, true}) {
      in.back_face = back;
      const bool use_back = two_sided && back;
      const V4& v0 = use_back ? b0 : d0;
      const V4& v1 = use_back ? b1 : d1;
      // The stage adds v1 once and the specular add once more.
      const V4 want = {std::min(v0[0] + 2 * v1[0], 1.0f), std::min(v0[1] + 2 * v1[1], 1.0f),
                       std::min(v0[2] + 2 * v1[2], 1.0f), v0[3]};
      expect_colours(Draw(gpu::PixelHlsl(k), in, 2, 2), 2, 2, [&](float, float) { return want; });
    }
  }
}

// The id view: mode 2 encodes the draw number, other modes tint by hue
// after the output hook's saturation.
TEST_F(FixedFunction, IdViewColours) {
  PixelKey k = empty_key();
  k.stages[0] = {2, 0, 0, 0, 2, 0, 0, 0, 1};  // diffuse
  const std::string encode = texts_in_child("VXM_D3D_IDVIEW", "2", {k})[0];
  const std::string tint = texts_in_child("VXM_D3D_IDVIEW", "1", {k})[0];
  PixelInputs in;
  in.plain_coordinates();
  for (int c = 0; c < 4; c++) in.vc[0][c] = c == 3 ? 1.0f : 0.5f;
  in.vc[16][0] = 1;
  in.set_dc(DC_MISC, {0, 8, 0, 0});
  const struct {
    const std::string* text;
    V4 qsnap, want;
  } rows[] = {
      {&encode, {0, 0, -1, 300}, {44 / 255.0f, 16 / 255.0f, 200 / 255.0f, 1}},
      {&encode, {0, 0, 1, 300}, {0.5f, 0.5f, 0.5f, 1}},  // no draw number: normal colour
      {&tint, {0, 0, 1, 0}, {0.8f, 0, 0, 1}},           // hue 1 is red, luminance 0.5
      {&tint, {0, 0, 9, 0}, {0, 0.8f, 0, 1}},           // hue 9 is green
      {&tint, {0, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 1}},
  };
  for (const auto& r : rows) {
    in.set_dc(DC_QSNAP, r.qsnap);
    expect_colours(Draw(*r.text, in, 2, 2), 2, 2, [&](float, float) { return r.want; });
  }
}

// ---- Depth-comparison lookups --------------------------------------------------------------

// Pixel texts made in a child with VXM_D3D_SHADOW_MODE set as given (the
// technique is read once per process), one per key, in order.
std::vector<std::string> texts_in_child(const char* name, const char* value, const std::vector<PixelKey>& keys) {
  const char* const SEPARATOR = "\n@@@@ end of text @@@@\n";
  const testkit::ChildResult r = testkit::run_child([&] {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    for (const PixelKey& k : keys) printf("%s%s", gpu::PixelHlsl(k).c_str(), SEPARATOR);
    return 0;
  });
  std::vector<std::string> texts;
  EXPECT_EQ(r.status, 0) << r.output;
  size_t at = 0;
  for (size_t end; (end = r.output.find(SEPARATOR, at)) != std::string::npos; at = end + strlen(SEPARATOR)) {
    texts.push_back(r.output.substr(at, end - at));
  }
  EXPECT_EQ(texts.size(), keys.size());
  return texts;
}

// Stage 0 is the depth texture; its result is the output colour.
PixelKey shadow_key(uint8_t depth) {
  PixelKey k = empty_key();
  k.stages[0] = {2, 2, 0, 0, 2, 2, 0, 0, 1};
  k.tex[0] = {TEX_2D, 0, depth, 0};
  return k;
}

// The manual comparison of a stored depth t with the reference r.
bool manual_compare(int code, float t, float r) {
  switch (code) {
    case 1: return t < r;
    case 2: return t == r;
    case 3: return t <= r;
    case 4: return t > r;
    case 5: return t != r;
    case 6: return t >= r;
    case 7: return true;
    default: return false;
  }
}

// The sampler's operation for a code: Vulkan compares the reference with the
// texel, the code compares the texel with the reference.
VkCompareOp sampler_compare(int code) {
  static const VkCompareOp ops[9] = {VK_COMPARE_OP_NEVER,           VK_COMPARE_OP_GREATER,
                                     VK_COMPARE_OP_EQUAL,           VK_COMPARE_OP_GREATER_OR_EQUAL,
                                     VK_COMPARE_OP_LESS,            VK_COMPARE_OP_NOT_EQUAL,
                                     VK_COMPARE_OP_LESS_OR_EQUAL,   VK_COMPARE_OP_ALWAYS,
                                     VK_COMPARE_OP_NEVER};
  return ops[code];
}

// A depth texture of w x h texels holding the given values (0 to 1).
StageTexture depth_texture(uint8_t depth, uint32_t w, uint32_t h, const std::vector<float>& values) {
  StageTexture t;
  t.type = depth == 2 ? StageTexture::DEPTH16 : StageTexture::DEPTH32;
  t.width = w;
  t.height = h;
  t.texels.clear();
  for (float v : values) {
    if (depth == 2) {
      const uint16_t d = static_cast<uint16_t>(std::lround(v * 65535));
      t.texels.insert(t.texels.end(), reinterpret_cast<const uint8_t*>(&d), reinterpret_cast<const uint8_t*>(&d) + 2);
    } else {
      t.texels.insert(t.texels.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
    }
  }
  t.address = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  return t;
}

float stored(uint8_t depth, float v) { return depth == 2 ? std::lround(v * 65535) / 65535.0f : v; }

class Shadow : public PixelRunnerTest {
 protected:
  // Draws a w x h target over the depth texture with reference z (in
  // depth-buffer units) and the function code; returns the red channel.
  std::vector<float> Draw(const std::string& text, const StageTexture& tex, float z, int code, uint32_t w,
                          uint32_t h) {
    PixelInputs in;
    in.plain_coordinates();
    in.vc[4][2] = z;
    in.vc[16][0] = 1;
    in.set_dc(DC_MISC, {0, 8, static_cast<float>(code), 0});
    in.set_dc(DC_TEXSIZE, {static_cast<float>(tex.width), static_cast<float>(tex.height), 0, 0});
    in.tex[0] = tex;
    in.tex[0].compare = sampler_compare(code);
    const std::vector<uint8_t> got = PixelRunnerTest::Draw(text, in, w, h);
    std::vector<float> red;
    for (size_t p = 0; p < got.size(); p += 4) red.push_back(got[p] / 255.0f);
    return red;
  }
};

// Codes 0 to 8 at texel centres: both techniques give the manual
// comparison of the stored depth, for both depth kinds and for references
// below, between and at stored values, and at and past the kind's limit.
TEST_F(Shadow, TechniquesAgreeForEveryCode) {
  for (uint8_t depth : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(depth == 2 ? "16-bit" : "24-bit");
    const std::vector<PixelKey> keys = {shadow_key(depth)};
    const std::string manual = texts_in_child("VXM_D3D_SHADOW_MODE", "manual", keys)[0];
    const std::string fixed = texts_in_child("VXM_D3D_SHADOW_MODE", nullptr, keys)[0];
    ASSERT_NE(manual.find("shadowcmp0"), std::string::npos);
    ASSERT_EQ(fixed.find("shadowcmp0"), std::string::npos);
    const std::vector<float> values = {0, 0.25f, 1, 0.75f, 0.5f, 0, 1, 0.125f, 0.25f, 0.5f, 0.75f, 1, 1, 0, 0.5f, 0.25f};
    const StageTexture tex = depth_texture(depth, 4, 4, values);
    const float limit = depth == 2 ? 65535.0f : 16777215.0f;
    // References as fractions of the limit; 1.5 is clamped to 1.
    for (float ref : {0.0f, 0.375f, 1.0f, 1.5f}) {
      const float z = ref * limit, r = std::min(ref, 1.0f);
      for (int code = 0; code <= 8; code++) {
        SCOPED_TRACE(testing::Message() << "reference " << ref << " code " << code);
        const std::vector<float> a = Draw(manual, tex, z, code, 4, 4), b = Draw(fixed, tex, z, code, 4, 4);
        ASSERT_EQ(a.size(), 16u);
        ASSERT_EQ(b.size(), 16u);
        for (int p = 0; p < 16; p++) {
          const float want = manual_compare(code, stored(depth, values[p]), r) ? 1.0f : 0.0f;
          EXPECT_EQ(a[p], want) << "manual, pixel " << p;
          EXPECT_EQ(b[p], want) << "comparison sampler, pixel " << p;
        }
      }
    }
  }
}

// The reference is clamped to the kind's range: 65535 is the top of a
// 16-bit map but a small depth of a 24-bit one.
TEST_F(Shadow, KindLimits) {
  const std::vector<float> values(16, 0.5f);
  for (uint8_t depth : {uint8_t(1), uint8_t(2)}) {
    const std::string text = texts_in_child("VXM_D3D_SHADOW_MODE", "manual", {shadow_key(depth)})[0];
    const StageTexture tex = depth_texture(depth, 4, 4, values);
    // Code 4: passes where the stored 0.5 lies above the reference.
    EXPECT_EQ(Draw(text, tex, 65535, 4, 4, 4)[0], depth == 2 ? 0.0f : 1.0f);
    EXPECT_EQ(Draw(text, tex, 16777215, 4, 4, 4)[0], 0.0f);
    EXPECT_EQ(Draw(text, tex, 65535 * 0.25f, 4, 4, 4)[0], 1.0f);
  }
}

// Between texel centres both techniques blend the four comparisons
// bilinearly; across a depth edge the result ramps.
TEST_F(Shadow, BilinearBlendAtADepthEdge) {
  const uint8_t depth = 2;
  std::vector<float> values;
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 4; x++) values.push_back(x < 2 ? 0.25f : (y < 2 ? 0.75f : 0.9f));
  }
  StageTexture tex = depth_texture(depth, 4, 4, values);
  tex.filter = VK_FILTER_LINEAR;
  const std::vector<PixelKey> keys = {shadow_key(depth)};
  const std::string manual = texts_in_child("VXM_D3D_SHADOW_MODE", "manual", keys)[0];
  const std::string fixed = texts_in_child("VXM_D3D_SHADOW_MODE", nullptr, keys)[0];
  const uint32_t w = 16, h = 4;
  const std::vector<float> a = Draw(manual, tex, 0.5f * 65535, 4, w, h), b = Draw(fixed, tex, 0.5f * 65535, 4, w, h);
  ASSERT_EQ(a.size(), w * h);
  ASSERT_EQ(b.size(), w * h);
  for (uint32_t py = 0; py < h; py++) {
    for (uint32_t px = 0; px < w; px++) {
      const float tx = (px + 0.5f) / w * 4 - 0.5f, ty = (py + 0.5f) / h * 4 - 0.5f;
      const float fx = tx - std::floor(tx), fy = ty - std::floor(ty);
      auto pass = [&](int x, int y) {
        x = std::clamp(x, 0, 3);
        y = std::clamp(y, 0, 3);
        return values[4 * y + x] > 0.5f ? 1.0f : 0.0f;
      };
      const int bx = static_cast<int>(std::floor(tx)), by = static_cast<int>(std::floor(ty));
      const float top = pass(bx, by) + (pass(bx + 1, by) - pass(bx, by)) * fx;
      const float bottom = pass(bx, by + 1) + (pass(bx + 1, by + 1) - pass(bx, by + 1)) * fx;
      const float want = top + (bottom - top) * fy;
      const size_t p = py * w + px;
      EXPECT_NEAR(a[p], want, 1.5f / 255) << px << "," << py;
      EXPECT_NEAR(b[p], want, 3.0f / 255) << px << "," << py;
    }
  }
  // The edge really is crossed within the row.
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(a[w - 1], 1.0f);
}

// ---- Bump maps, wide taps and flat draws against CPU references ------------------------------------

// Reads an intermediate value of the generated text: the probe line is put
// after the marker and returns at once.
std::string probe(std::string text, const std::string& marker, const std::string& line) {
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  if (at != std::string::npos) text.insert(at + marker.size(), line);
  return text;
}

// Signed texel bytes of a bump map over 127, never below -1.
float signed_byte(uint8_t b) { return std::max((b >= 128 ? b - 256.0f : float(b)) / 127.0f, -1.0f); }

// Stage 0 a bump map, stage 1 reads its offsets (mode 6).
PixelKey bump_key() {
  PixelKey k = empty_key();
  k.program = 1;
  for (auto& t : k.tex) t = {TEX_2D, 0, 0, 0};
  k.tex[0].flags = 8;
  k.tex_modes = 1 | 6 << 5;
  return k;
}

const char* const DUV0 = "float2 duv0 = bumpduv0((tc0.xy / tc0.w) + texsize[0].zw);\n";
// duv0 in green and blue at half range; red magnifies x around -1.
const char* const DUV_PROBE = "return float4(saturate((duv0.x + 1.05) * 10), duv0 * 0.45 + 0.5, 1);\n";

// Bump texels: level by level, R, G, B, A with the offsets in B (x) and G (y).
StageTexture bump_texture(uint32_t size, uint32_t levels, Random& r, std::vector<std::vector<V4>>* decoded) {
  StageTexture t;
  t.width = t.height = size;
  t.levels = levels;
  t.texels.clear();
  static const uint8_t edges[] = {0x80, 0x81, 0x7F, 0x00, 0xFF, 0xC0, 0x01};
  for (uint32_t l = 0; l < levels; l++) {
    std::vector<V4> level;
    const uint32_t n = std::max(size >> l, 1u);
    for (uint32_t i = 0; i < n * n; i++) {
      const uint8_t g = i < 7 && l == 0 ? edges[(i + 3) % 7] : r.byte(), b = i < 7 && l == 0 ? edges[i] : r.byte();
      t.texels.insert(t.texels.end(), {r.byte(), g, b, 255});
      level.push_back({signed_byte(b), signed_byte(g), 0, 0});
    }
    decoded->push_back(level);
  }
  t.address = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  return t;
}

// Bilinear between the four wrapped texels around uv at one level.
V4 bump_bilinear(const std::vector<V4>& level, uint32_t dim, float u, float v) {
  const float px = u * dim - 0.5f, py = v * dim - 0.5f;
  const int bx = static_cast<int>(std::floor(px)), by = static_cast<int>(std::floor(py));
  const float fx = px - bx, fy = py - by;
  auto at = [&](int x, int y) {
    const int d = static_cast<int>(dim);
    return level[static_cast<size_t>(((y % d + d) % d) * d + ((x % d + d) % d))];
  };
  V4 out{};
  for (int c = 0; c < 2; c++) {
    const float top = at(bx, by)[c] + (at(bx + 1, by)[c] - at(bx, by)[c]) * fx;
    const float bottom = at(bx, by + 1)[c] + (at(bx + 1, by + 1)[c] - at(bx, by + 1)[c]) * fx;
    out[c] = top + (bottom - top) * fy;
  }
  return out;
}

void expect_duv(const std::vector<uint8_t>& got, uint32_t w, uint32_t h, const std::function<V4(float, float)>& want) {
  ASSERT_EQ(got.size(), size_t(w) * h * 4);
  for (uint32_t py = 0; py < h; py++) {
    for (uint32_t px = 0; px < w; px++) {
      const V4 d = want((px + 0.5f) / w, (py + 0.5f) / h);
      const uint8_t* g = &got[4 * (py * w + px)];
      EXPECT_NEAR(g[0], std::clamp((d[0] + 1.05f) * 10, 0.0f, 1.0f) * 255, 1.5) << px << "," << py;
      EXPECT_NEAR(g[1], (d[0] * 0.45f + 0.5f) * 255, 1.5) << px << "," << py;
      EXPECT_NEAR(g[2], (d[1] * 0.45f + 0.5f) * 255, 1.5) << px << "," << py;
    }
  }
}

using Filters = PixelRunnerTest;

TEST_F(Filters, BumpOffsets) {
  // Made first: the switch is read once, and a child inherits what this
  // process has read.
  const std::string level0 = probe(texts_in_child("VXM_D3D_BUMPLEVEL", "0", {bump_key()})[0], DUV0, DUV_PROBE);
  Random r(77);
  // Signed bytes at texel centres: 0x80 and 0x81 read -1, 0x7F 1, 0xFF -1/127.
  {
    std::vector<std::vector<V4>> decoded;
    PixelInputs in;
    in.plain_coordinates();
    in.tex[0] = bump_texture(2, 1, r, &decoded);
    in.set_dc(DC_BUMPLUM, {0, 0, 0, 0});
    const std::string text = probe(gpu::PixelHlsl(bump_key()), DUV0, DUV_PROBE);
    expect_duv(Draw(text, in, 2, 2), 2, 2, [&](float u, float v) {
      return decoded[0][static_cast<size_t>(v * 2) * 2 + static_cast<size_t>(u * 2)];
    });
  }
  // Between texels of level 0 or 1, chosen by the level-of-detail bias.
  std::vector<std::vector<V4>> decoded;
  PixelInputs in;
  in.plain_coordinates();
  in.tex[0] = bump_texture(4, 2, r, &decoded);
  const std::string text = probe(gpu::PixelHlsl(bump_key()), DUV0, DUV_PROBE);
  for (uint32_t level : {0u, 1u}) {
    SCOPED_TRACE(level);
    in.set_dc(DC_BUMPLUM, {0, 0, level ? 5.0f : -5.0f, 0});
    expect_duv(Draw(text, in, 8, 8), 8, 8,
               [&](float u, float v) { return bump_bilinear(decoded[level], 4 >> level, u, v); });
  }
  // VXM_D3D_BUMPLEVEL "0" reads level 0 whatever the bias.
  ASSERT_NE(level0.find("    float lod = clamp(0, 0, n - 1.0);\n"), std::string::npos);
  in.set_dc(DC_BUMPLUM, {0, 0, 5.0f, 0});
  expect_duv(Draw(level0, in, 8, 8), 8, 8, [&](float u, float v) { return bump_bilinear(decoded[0], 4, u, v); });
}

// One fixed-function stage that outputs its texture, specular off, no fog.
PixelKey texture_stage_key(uint8_t flags, uint16_t flat_draw) {
  PixelKey k = empty_key();
  k.stages[0] = {2, 2, 0, 0, 2, 2, 0, 0, 1};
  k.tex[0] = {TEX_2D, 0, 0, flags};
  k.flat_draw = flat_draw;
  return k;
}

PixelInputs texture_inputs(const StageTexture& tex) {
  PixelInputs in;
  in.plain_coordinates();
  in.vc[16][0] = 1;
  in.set_dc(DC_MISC, {0, 8, 0, 0});
  in.tex[0] = tex;
  return in;
}

StageTexture coded_texture(uint32_t size, Random& r, std::vector<V4>* texels) {
  StageTexture t;
  t.width = t.height = size;
  t.texels.clear();
  for (uint32_t i = 0; i < size * size; i++) {
    const uint8_t b[4] = {r.byte(), r.byte(), r.byte(), r.byte()};
    t.texels.insert(t.texels.end(), b, b + 4);
    texels->push_back(unit4(b));
  }
  return t;
}

void expect_colours(const std::vector<uint8_t>& got, uint32_t w, uint32_t h, const std::function<V4(float, float)>& want,
                    float tolerance) {
  ASSERT_EQ(got.size(), size_t(w) * h * 4);
  for (uint32_t py = 0; py < h; py++) {
    for (uint32_t px = 0; px < w; px++) {
      const V4 c = want((px + 0.5f) / w, (py + 0.5f) / h);
      for (int ch = 0; ch < 4; ch++) {
        EXPECT_NEAR(got[4 * (py * w + px) + ch], std::clamp(c[ch], 0.0f, 1.0f) * 255, tolerance)
            << px << "," << py << " channel " << ch;
      }
    }
  }
}

// 3 x 3 taps one texel apart around each texel centre, wrapping.
TEST_F(Filters, SpreadTapAveragesItsGrid) {
  Random r(5);
  std::vector<V4> texels;
  PixelInputs in = texture_inputs(coded_texture(4, r, &texels));
  in.set_dc(DC_SPREAD, {0.25f, 0.25f, 3, 0});
  expect_colours(Draw(gpu::PixelHlsl(texture_stage_key(4, 0)), in, 4, 4), 4, 4, [&](float u, float v) {
    const int x = static_cast<int>(u * 4), y = static_cast<int>(v * 4);
    V4 sum{};
    for (int dy = -1; dy <= 1; dy++) {
      for (int dx = -1; dx <= 1; dx++) {
        const V4& t = texels[static_cast<size_t>(((y + dy + 4) % 4) * 4 + (x + dx + 4) % 4)];
        for (int c = 0; c < 4; c++) sum[c] += t[c] / 9;
      }
    }
    return sum;
  });
}

// The alpha-weighted filter of flat draws on a 2 x 2 texture: transparent
// texels give no colour; all-extreme alphas take the nearest texel's alpha.
TEST_F(Filters, AlphaWeightedFilter) {
  const uint8_t sets[2][16] = {{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 255, 128},
                               {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 40, 90, 200, 255}};
  for (const auto& set : sets) {
    PixelInputs in = texture_inputs(texture_2x2(set));
    in.set_dc(DC_QSNAP, {0, 1, 0, 0});
    V4 tx[4];
    for (int i = 0; i < 4; i++) tx[i] = unit4(&set[4 * i]);
    expect_colours(Draw(gpu::PixelHlsl(texture_stage_key(16, 1)), in, 8, 8), 8, 8, [&](float u, float v) {
      const float fx = u * 2 - 0.5f, fy = v * 2 - 0.5f;
      const int bx = static_cast<int>(std::floor(fx)), by = static_cast<int>(std::floor(fy));
      const float wx = fx - bx, wy = fy - by;
      auto at = [&](int x, int y) { return tx[((y + 2) % 2) * 2 + (x + 2) % 2]; };
      const V4 c[4] = {at(bx, by), at(bx + 1, by), at(bx, by + 1), at(bx + 1, by + 1)};
      const float wq[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
      float sa = 0;
      for (int i = 0; i < 4; i++) sa += wq[i] * c[i][3];
      V4 out{};
      bool extreme = true;
      for (int i = 0; i < 4; i++) {
        extreme &= c[i][3] < 0.02f || c[i][3] > 0.98f;
        for (int ch = 0; ch < 3; ch++) out[ch] += c[i][ch] * (sa > 0 ? wq[i] * c[i][3] / sa : wq[i]);
      }
      out[3] = extreme ? c[(wy < 0.5f ? 0 : 2) + (wx < 0.5f ? 0 : 1)][3] : sa;
      return out;
    });
  }
}

// Flat draws clamp their coordinates into the stage's rectangle.
TEST_F(Filters, QuadClampToUvc) {
  Random r(9);
  std::vector<V4> texels;
  PixelInputs in = texture_inputs(coded_texture(4, r, &texels));
  in.set_dc(DC_QSNAP, {1, 0, 0, 0});
  in.set_dc(DC_UVC, {0.3f, 0.3f, 0.6f, 0.7f});
  expect_colours(Draw(gpu::PixelHlsl(texture_stage_key(0, 1)), in, 4, 4), 4, 4, [&](float u, float v) {
    const int x = static_cast<int>(std::clamp(u, 0.3f, 0.6f) * 4), y = static_cast<int>(std::clamp(v, 0.3f, 0.7f) * 4);
    return texels[static_cast<size_t>(y * 4 + x)];
  });
}

// A coordinate offset fades to nothing within 3 % of the edge it points to.
TEST_F(Filters, HeatHazeEdgeFade) {
  PixelKey k = texture_stage_key(0, 0);
  k.kill = 0x10;
  const std::string text = probe(gpu::PixelHlsl(k), "    hz0 = b + d;\n}\n", "return float4(hz0, 0, 1);\n");
  const uint32_t size = 64;
  PixelInputs in = texture_inputs(StageTexture{});
  in.set_dc(DC_SURF, {float(size), float(size), 0, 1});
  for (const V4 offset : {V4{0.1f, -0.1f, 0, 1}, V4{-0.05f, 0.08f, 0, 1}}) {
    for (int c = 0; c < 4; c++) in.vc[4][c] = offset[c];
    expect_colours(Draw(text, in, size, size), size, size, [&](float bx, float by) {
      const float fx = offset[0] > 0 ? std::clamp((1 - bx) / 0.03f, 0.0f, 1.0f) : std::clamp(bx / 0.03f, 0.0f, 1.0f);
      const float fy = offset[1] > 0 ? std::clamp((1 - by) / 0.03f, 0.0f, 1.0f) : std::clamp(by / 0.03f, 0.0f, 1.0f);
      return V4{bx + offset[0] * fx, by + offset[1] * fy, 0, 1};
    });
  }
}

}  // namespace
