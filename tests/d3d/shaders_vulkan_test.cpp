// Generated vertex shaders on lavapipe: the matrix layout of DC, random
// vertex programs against the CPU interpreter, and fixed-function lighting
// against the formulas evaluated on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/vsh_encode.h"
#include "nv2a/device/nv2a_vsh.h"
#include "tests/d3d/shader_runner.h"

namespace {

using namespace shadertest;
using Vec4 = std::array<float, 4>;
using Mat4 = std::array<std::array<float, 4>, 4>;  // row-major, p x M

constexpr size_t DC_BYTES = 2800;
constexpr size_t DC_WVP = 560, DC_WV = 704, DC_WVN = 768, DC_MAT = 1088, DC_AMB = 1168, DC_LT = 1184;
enum { OUT_D0, OUT_D1, OUT_TC0 };

// DC holds matrices column by column, as the draw path stores them.
void put_matrix(std::vector<uint8_t>& dc, size_t offset, const Mat4& m) {
  for (int col = 0; col < 4; col++) {
    for (int row = 0; row < 4; row++) memcpy(&dc[offset + 16 * col + 4 * row], &m[row][col], 4);
  }
}
void put_vec(std::vector<uint8_t>& dc, size_t offset, const Vec4& v) { memcpy(&dc[offset], v.data(), 16); }

Vec4 transform(const Vec4& p, const Mat4& m) {
  Vec4 out{};
  for (int c = 0; c < 4; c++) out[c] = p[0] * m[0][c] + p[1] * m[1][c] + p[2] * m[2][c] + p[3] * m[3][c];
  return out;
}

void insert_before_last_return(std::string& text, const std::string& lines) {
  const size_t at = text.rfind("    return o;\n");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, lines);
}

bool close(float a, float b, float relative) {
  return std::fabs(a - b) <= relative * std::max({std::fabs(a), std::fabs(b), 1e-30f});
}

float (*zero_constants())[4] {
  static float c[192][4] = {};
  return c;
}

// The draw path stores wvp transposed; mul(row vector, wvp) must then apply
// the game's matrix as p x M. A transposition here mirrors every 3D draw.
TEST_F(ShaderRunnerTest, WvpColumnsTransformRowVectors) {
  const Mat4 m = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
  std::vector<uint8_t> dc(DC_BYTES);
  put_matrix(dc, DC_WVP, m);
  std::string text = gpu::FixedVertexHlsl(0x0001, false, 0, gpu::FixedKey{});
  insert_before_last_return(text, "    o.tc3 = cp;\n");
  std::vector<VertexInputs> vertices(3);
  const Vec4 points[3] = {{1, 0, 0, 1}, {0.5f, -2, 3, 1}, {-1, 4, 0.25f, 1}};
  for (int v = 0; v < 3; v++) vertices[v][0] = points[v];
  const auto out = Run(text, 0x0001, vertices, zero_constants(), dc);
  ASSERT_EQ(out.size(), 3u);
  for (int v = 0; v < 3; v++) {
    const Vec4 expected = transform(points[v], m);
    for (int c = 0; c < 4; c++) EXPECT_TRUE(close(out[v][OUT_TC0 + 3][c], expected[c], 1e-6f)) << v << " " << c;
  }
}

// ---- Random vertex programs against the interpreter ---------------------------------

// Outside this domain the translation and the interpreter define different
// results on purpose; draws that leave it are drawn again:
// - MAC codes 14 and 15 (zero here, a parse error there), an ARL that writes
//   a temporary or output (parse error there), constant writes (no text
//   here), temporaries 13-15 (no compile here, no storage there), operand
//   source 0 (a constant here, no register and so zero there): never drawn;
// - relative reads with a0 + index outside 0..191 (clamped here, unbounded
//   there);
// - overflowing products, infinities and NaN, and RCP, RCC, RSQ or LOG of 0
//   (mac_mul and dot against the overflow rule; NaN in MIN, MAX and SGE; LOG
//   of infinity): inputs and constants lie in +-[1e-3, 1e3] and every
//   register stays below 1e15 in magnitude;
// - SLT and SGE of -0.0 against +0.0 (the interpreter counts -0 < +0);
// - RCC whose reciprocal's magnitude lies between 2^64 and 1.884467e19
//   (magclamp against the interpreter's bounds);
// - LOG within a few ulps of a power of two (floor of log2 may fall on the
//   other side of the exponent);
// - LIT with x > 0, y <= 0 and w <= 0 (2^(w log2 0) is NaN or infinity
//   here, 0 there);
// - a MAC writing R1 paired with an ILU (dropped here, kept there): never
//   drawn;
// - ADD or MAD paired with RCP, RCC, RSQ, EXP or LOG whose C swizzle is not
//   one repeated letter (x letter here, full swizzle there): never drawn.

constexpr uint16_t FED = 0x000F;  // v0-v3
constexpr int VERTICES = 16;
constexpr uint32_t OUTPUTS[] = {3, 4, 9, 10, 11, 12};  // oD0 oD1 oT0-oT3 as the runner reads them

struct Random {
  std::mt19937 rng;
  explicit Random(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  float value() {
    const float magnitude = std::pow(10.0f, std::uniform_real_distribution<float>(-3, 3)(rng));
    return below(2) ? magnitude : -magnitude;
  }
};

Operand random_operand(Random& r) {
  static const uint32_t sources[] = {SRC_TEMP, SRC_INPUT, SRC_CONST3};
  return {sources[r.below(3)], r.below(12), static_cast<uint8_t>(r.below(256)), r.below(2) == 1};
}

bool scalar_ilu(uint32_t ilu) { return ilu >= 2 && ilu <= 6; }

std::vector<Instr> random_program(Random& r, uint32_t written[16]) {
  std::vector<Instr> program;
  const uint32_t count = 1 + r.below(8);
  for (uint32_t k = 0; k < count; k++) {
    Instr i;
    do {
      i.mac = r.below(14);
      i.ilu = r.below(3) == 0 ? 0 : r.below(8);
    } while (i.mac == 0 && i.ilu == 0);
    i.input = r.below(4);
    i.constant = r.below(192);
    i.relative = r.below(6) == 0;
    i.a = random_operand(r);
    i.b = random_operand(r);
    i.c = random_operand(r);
    if ((i.mac == 3 || i.mac == 4) && scalar_ilu(i.ilu)) i.c.swizzle = static_cast<uint8_t>(r.below(4) * 0x55);
    i.temp = r.below(12);
    i.mac_mask = i.mac == 13 ? 0 : r.below(16);
    if (i.ilu && i.temp == 1) i.temp = 2 + r.below(10);
    i.ilu_mask = i.ilu ? r.below(16) : 0;
    const bool mac_result = i.mac && i.mac != 13;
    i.from_ilu = i.ilu && (!mac_result || r.below(2));
    i.out_mask = (mac_result || i.from_ilu) && r.below(4) ? 1 + r.below(15) : 0;
    i.out_reg = OUTPUTS[r.below(6)];
    written[i.out_reg] |= i.out_mask;
    i.last = k + 1 == count;
    program.push_back(i);
  }
  return program;
}

struct Interpreter {
  NV2AVshFullExecutionState block;
  NV2AVshExecutionState state;

  void read(const NV2AVshInput& in, float out[4], bool* out_of_range) {
    const float* reg = nullptr;
    float zero[4] = {0, 0, 0, 0};
    switch (in.type) {
      case NV2A_VSH_REG_TEMP: reg = in.index < NV2A_VSH_TEMPS ? block.temps[in.index] : zero; break;
      case NV2A_VSH_REG_INPUT: reg = block.inputs[in.index & 15]; break;
      case NV2A_VSH_REG_CONST: {
        int64_t index = in.index;
        if (in.relative) index += static_cast<int64_t>(block.address[0]);
        if (index < 0 || index > 191) {
          *out_of_range = true;
          reg = zero;
        } else {
          reg = reinterpret_cast<const float*>(block.constants[index]);
        }
        break;
      }
      default: reg = zero;
    }
    for (int c = 0; c < 4; c++) out[c] = reg[in.swizzle[c] & 3] * (in.negate ? -1.0f : 1.0f);
  }

  // False when the step would leave the shared domain.
  bool step_in_domain(const NV2AVshStep& step) {
    bool out_of_range = false;
    float a[4], b[4], c[4], x[4];
    read(step.mac.inputs[0], a, &out_of_range);
    read(step.mac.inputs[1], b, &out_of_range);
    read(step.mac.inputs[2], c, &out_of_range);
    if (step.ilu.opcode) read(step.ilu.inputs[0], x, &out_of_range);
    if (out_of_range) return false;
    if (step.mac.opcode == NV2A_VSH_OP_SLT || step.mac.opcode == NV2A_VSH_OP_SGE) {
      for (int k = 0; k < 4; k++) {
        if (a[k] == 0 && b[k] == 0 && std::signbit(a[k]) != std::signbit(b[k])) return false;
      }
    }
    const float v = x[0];
    switch (step.ilu.opcode) {
      case NV2A_VSH_OP_RCP:
      case NV2A_VSH_OP_RSQ:
        if (std::fabs(v) < 1e-15f) return false;
        break;
      case NV2A_VSH_OP_RCC: {
        if (std::fabs(v) < 1e-15f) return false;
        const float rcp = std::fabs(1.0f / v);
        if (rcp >= 1.8446744e19f && rcp <= 1.884467e19f) return false;
        break;
      }
      case NV2A_VSH_OP_LOG: {
        if (std::fabs(v) < 1e-15f) return false;
        const float l = std::log2(std::fabs(v));
        if (std::fabs(l - std::round(l)) < 1e-5f) return false;
        break;
      }
      case NV2A_VSH_OP_LIT:
        if (x[0] > 0 && x[1] <= 0 && x[3] <= 0) return false;
        break;
      default: break;
    }
    return true;
  }

  bool registers_bounded() const {
    for (const auto& r : block.temps)
      for (float f : r)
        if (!(std::fabs(f) < 1e15f)) return false;
    for (const auto& r : block.outputs)
      for (float f : r)
        if (!(std::fabs(f) < 1e15f)) return false;
    return std::fabs(block.address[0]) < 1e15f;
  }

  // Runs one vertex step by step; false when it leaves the domain.
  bool run(const NV2AVshProgram* program, const VertexInputs& inputs, const float (*constants)[4]) {
    state = nv2a_vsh_emu_initialize_full_execution_state(&block);
    memcpy(block.inputs, inputs.data(), sizeof block.inputs);
    memcpy(block.constants, constants, sizeof block.constants);
    for (uint32_t s = 0; s < program->step_count; s++) {
      if (!step_in_domain(program->steps[s])) return false;
      nv2a_vsh_emu_apply(&state, &program->steps[s]);
      if (!registers_bounded()) return false;
      if (program->steps[s].final) break;
    }
    return true;
  }
};

// The instruction blocks of a program text, for failure messages.
std::string body(const std::string& text) {
  const size_t at = text.find("oT3 = float4(0, 0, 0, 1);\n");
  return at == std::string::npos ? text : text.substr(at);
}

float saturate(float f) { return std::min(1.0f, std::max(0.0f, f)); }

// The translation computes what the console's vertex unit computes, checked
// against the interpreter on a few hundred random programs.
TEST_F(ShaderRunnerTest, RandomProgramsMatchTheInterpreter) {
  Random r(0x5EED39);
  int programs = 0, compared = 0;
  static float constants[192][4];
  auto interpreter = std::make_unique<Interpreter>();
  for (int attempt = 0; programs < 300 && attempt < 3000; attempt++) {
    uint32_t written[16] = {};
    const std::vector<uint32_t> words = Program(random_program(r, written));
    NV2AVshProgram* program = nullptr;
    if (nv2a_vsh_parse_program(&program, words.data(), static_cast<uint32_t>(words.size() / 4)) !=
        NV2A_VSH_PARSE_OK)
      continue;
    for (auto& c : constants)
      for (float& f : c) f = r.value();
    std::vector<VertexInputs> vertices;
    std::vector<std::array<Vec4, 16>> expected;
    for (int tries = 0; vertices.size() < VERTICES && tries < 200; tries++) {
      VertexInputs in{};
      for (int v = 0; v < 4; v++)
        for (float& f : in[v]) f = r.value();
      if (!interpreter->run(program, in, constants)) continue;
      vertices.push_back(in);
      std::array<Vec4, 16> outs{};
      for (uint32_t o = 0; o < NV2A_VSH_OUTPUTS; o++) memcpy(outs[o].data(), interpreter->block.outputs[o], 16);
      expected.push_back(outs);
    }
    nv2a_vsh_program_destroy(&program);
    if (vertices.size() < VERTICES) continue;
    programs++;
    const auto got = Run(gpu::VertexProgramHlsl(words, FED, 0), FED, vertices, constants, std::vector<uint8_t>(DC_BYTES));
    ASSERT_EQ(got.size(), vertices.size());
    for (size_t v = 0; v < vertices.size(); v++) {
      for (int t = 0; t < 6; t++) {
        const uint32_t reg = OUTPUTS[t];
        for (int c = 0; c < 4; c++) {
          if (!(written[reg] & (8u >> c))) continue;
          float want = expected[v][reg][c];
          if (t < 2) want = saturate(want);
          compared++;
          EXPECT_TRUE(close(got[v][t][c], want, 1e-5f))
              << "program " << programs << " vertex " << v << " output " << reg << "." << "xyzw"[c] << ": "
              << got[v][t][c] << " against " << want << "\n"
              << body(gpu::VertexProgramHlsl(words, FED, 0));
        }
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(programs, 300);
  EXPECT_GT(compared, 300 * VERTICES);
}

// ---- Fixed-function lighting against its formulas ----------------------------------

using Vec3 = std::array<float, 3>;

Vec3 v3(const Vec4& v) { return {v[0], v[1], v[2]}; }
float dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3 mul3(const Vec3& a, const Vec3& b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }
Vec3 normalize(const Vec3& a) { return scale(a, 1.0f / std::sqrt(dot3(a, a))); }

struct Light {
  uint32_t type;  // 1 point, 2 spot, 3 directional
  Vec4 diffuse, specular, ambient, position, direction, attenuation, cone;
};

struct Lighting {
  bool specular, local_viewer, normalize;
  uint32_t diffuse_source, specular_source, ambient_source, emissive_source;
  Light lights[8];  // type 0: off
  Vec4 material[5];
  Vec4 ambient;
  Mat4 wv, wvn;
};

// Part of the fixed-function formulas written out on the CPU: view-space
// position and normal, per-light attenuation, spot cone and specular.
std::array<Vec4, 2> EvaluateLighting(const Lighting& L, const VertexInputs& in) {
  const Vec3 vp = v3(transform({in[0][0], in[0][1], in[0][2], 1}, L.wv));
  Vec3 vn = v3(transform({in[2][0], in[2][1], in[2][2], 0}, L.wvn));
  if (L.normalize && dot3(vn, vn) > 0) vn = normalize(vn);
  auto source = [&](uint32_t s, int material) { return s == 1 ? in[3] : s == 2 ? in[4] : L.material[material]; };
  const Vec4 md = source(L.diffuse_source, 0), ms = source(L.specular_source, 2);
  const Vec4 ma = source(L.ambient_source, 1), me = source(L.emissive_source, 3);
  Vec3 la{}, ld{}, ls{};
  const Vec3 eye = L.local_viewer ? scale(normalize(vp), -1) : Vec3{0, 0, -1};
  for (const Light& light : L.lights) {
    if (!light.type) continue;
    Vec3 l;
    float att = 1;
    if (light.type == 3) {
      l = scale(normalize(v3(light.direction)), -1);
    } else {
      const Vec3 d = sub(v3(light.position), vp);
      const float dist = std::sqrt(dot3(d, d));
      l = scale(d, 1.0f / std::max(dist, 1e-6f));
      const Vec4& a = light.attenuation;
      att = dist > light.position[3] ? 0 : 1 / std::max(a[0] + a[1] * dist + a[2] * dist * dist, 1e-6f);
    }
    if (light.type == 2) {
      const float rho = dot3(scale(l, -1), normalize(v3(light.direction)));
      const float inner = light.cone[0], outer = light.cone[1];
      att *= rho > inner ? 1
             : rho <= outer
                 ? 0
                 : std::pow(std::clamp((rho - outer) / (inner - outer), 0.0f, 1.0f), light.direction[3]);
    }
    la = add(la, scale(v3(light.ambient), att));
    const float nl = dot3(vn, l);
    ld = add(ld, scale(v3(light.diffuse), att * std::max(nl, 0.0f)));
    if (L.specular && nl > 0) {
      const float h = std::max(dot3(vn, normalize(add(l, eye))), 0.0f);
      ls = add(ls, scale(v3(light.specular), att * std::pow(h, L.material[4][0])));
    }
  }
  const Vec3 d0 = add(add(v3(me), mul3(v3(ma), add(v3(L.ambient), la))), mul3(v3(md), ld));
  const Vec3 d1 = L.specular ? mul3(v3(ms), ls) : Vec3{};
  std::array<Vec4, 2> out = {Vec4{d0[0], d0[1], d0[2], md[3]}, Vec4{d1[0], d1[1], d1[2], L.specular ? ms[3] : 0}};
  for (Vec4& o : out)
    for (float& f : o) f = std::clamp(f, 0.0f, 1.0f);
  return out;
}

gpu::FixedKey KeyOf(const Lighting& L) {
  gpu::FixedKey key{};
  key.words[0] = 1u | (L.specular ? 2u : 0u) | (L.local_viewer ? 4u : 0u) | (L.normalize ? 8u : 0u) |
                 L.diffuse_source << 8 | L.specular_source << 10 | L.ambient_source << 12 |
                 L.emissive_source << 14;
  for (uint32_t i = 0; i < 8; i++) key.words[1] |= L.lights[i].type << (2 * i);
  return key;
}

std::vector<uint8_t> ConstantsOf(const Lighting& L) {
  std::vector<uint8_t> dc(DC_BYTES);
  put_matrix(dc, DC_WV, L.wv);
  put_matrix(dc, DC_WVN, L.wvn);
  put_matrix(dc, DC_WVP, L.wv);
  for (int m = 0; m < 5; m++) put_vec(dc, DC_MAT + 16 * m, L.material[m]);
  put_vec(dc, DC_AMB, L.ambient);
  for (int i = 0; i < 8; i++) {
    const Light& l = L.lights[i];
    const Vec4* parts[7] = {&l.diffuse, &l.specular, &l.ambient, &l.position, &l.direction, &l.attenuation, &l.cone};
    for (int e = 0; e < 7; e++) put_vec(dc, DC_LT + 16 * (7 * i + e), *parts[e]);
  }
  return dc;
}

Lighting BaseLighting() {
  Lighting L{};
  L.specular = true;
  L.local_viewer = true;
  L.normalize = true;
  // A scaled rotation about y with a translation: normals need normalizing.
  const float c = std::cos(0.4f) * 1.5f, s = std::sin(0.4f) * 1.5f;
  L.wv = {{{c, 0, -s, 0}, {0, 1.5f, 0, 0}, {s, 0, c, 0}, {0.5f, -0.25f, 6, 1}}};
  L.wvn = {{{c, 0, -s, 0}, {0, 1.5f, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}}};
  L.material[0] = {0.6f, 0.5f, 0.4f, 0.75f};
  L.material[1] = {0.2f, 0.25f, 0.3f, 1};
  L.material[2] = {0.9f, 0.8f, 0.7f, 0.5f};
  L.material[3] = {0.05f, 0.02f, 0.01f, 1};
  L.material[4] = {12, 0, 0, 0};
  L.ambient = {0.1f, 0.12f, 0.14f, 1};
  L.lights[0] = {1, {0.3f, 0.2f, 0.1f, 1}, {0.4f, 0.4f, 0.3f, 1}, {0.05f, 0.05f, 0.05f, 1}, {1, 2, 4, 100},
                 {}, {0.5f, 0.1f, 0.02f, 0}, {}};
  L.lights[3] = {2, {0.2f, 0.3f, 0.25f, 1}, {0.3f, 0.2f, 0.4f, 1}, {0.02f, 0.03f, 0.04f, 1}, {-1, 3, 3, 50},
                 {0.2f, -0.6f, 0.8f, 2}, {0.4f, 0.05f, 0.01f, 0}, {0.95f, 0.6f, 0, 0}};
  L.lights[5] = {1, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.1f, 0.1f, 0.1f, 1}, {0, 0, 6, 4.5f},
                 {}, {1, 0, 0, 0}, {}};  // its range leaves some vertices dark
  L.lights[7] = {3, {0.25f, 0.2f, 0.15f, 1}, {0.2f, 0.25f, 0.3f, 1}, {0.03f, 0.02f, 0.01f, 1}, {},
                 {-0.3f, -0.5f, 0.7f, 0}, {}, {}};
  return L;
}

// Point, spot and directional lights with attenuation, range, cone,
// specular, local viewer and vertex colour sources, within 1e-4 of the
// formulas; the back colours equal the front ones.
TEST_F(ShaderRunnerTest, FixedFunctionLightingMatchesItsFormulas) {
  Lighting plain = BaseLighting();
  Lighting sources = BaseLighting();
  sources.local_viewer = false;
  sources.diffuse_source = 1;
  sources.specular_source = 2;
  sources.ambient_source = 1;
  sources.emissive_source = 2;
  Lighting no_specular = BaseLighting();
  no_specular.specular = false;
  no_specular.normalize = false;
  Random r(0x11647);
  constexpr uint16_t MASK = 0x001D;  // position, normal and both colours
  for (const Lighting* L : {&plain, &sources, &no_specular}) {
    std::vector<VertexInputs> vertices(ShaderRunnerTest::MAX_VERTICES);
    for (VertexInputs& in : vertices) {
      for (int k = 0; k < 3; k++) in[0][k] = std::uniform_real_distribution<float>(-2, 2)(r.rng);
      in[0][3] = 1;
      for (int k = 0; k < 3; k++) in[2][k] = std::uniform_real_distribution<float>(-1, 1)(r.rng);
      for (int c : {3, 4})
        for (float& f : in[c]) f = std::uniform_real_distribution<float>(0, 1)(r.rng);
    }
    std::string text = gpu::FixedVertexHlsl(MASK, false, 0, KeyOf(*L));
    insert_before_last_return(text, "    o.tc2 = o.b0;\n    o.tc3 = o.b1;\n");
    const auto got = Run(text, MASK, vertices, zero_constants(), ConstantsOf(*L));
    ASSERT_EQ(got.size(), vertices.size());
    for (size_t v = 0; v < vertices.size(); v++) {
      const auto want = EvaluateLighting(*L, vertices[v]);
      for (int t = 0; t < 2; t++) {
        for (int c = 0; c < 4; c++) {
          EXPECT_NEAR(got[v][OUT_D0 + t][c], want[t][c], 1e-4) << "vertex " << v << " d" << t << "." << "xyzw"[c];
          EXPECT_EQ(got[v][OUT_TC0 + 2 + t][c], got[v][OUT_D0 + t][c]) << "back colour " << t;
        }
      }
    }
  }
}

}  // namespace
