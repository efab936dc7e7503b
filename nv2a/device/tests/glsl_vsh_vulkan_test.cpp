// Generated vertex shaders run on lavapipe: random vertex programs against
// the CPU interpreter on the same inputs and constants, the edge cases of
// both generators read back from the shader, and the fixed-function
// position and lighting against the same formulas on the CPU.
// VXM_VSH_DIFF=<n> runs n random programs instead of the default count.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_vsh.h"
#include "nv2a/device/tests/glsl_text_checker.h"
#include "nv2a/device/tests/vsh_lavapipe.h"
#include "nv2a/device/tests/vsh_slot.h"

namespace {

constexpr const char* kEpilogueStart = "  oPos.xy = roundScreenCoords(oPos.xy);";
// The o registers (output numbers 0 and 3-12), then R0-R11.
constexpr uint32_t kOutputRegs[11] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const char* const kOutputNames[11] = {"oPos", "oD0", "oD1", "oFog", "oPts", "oB0",
                                      "oB1",  "oT0", "oT1", "oT2",  "oT3"};
constexpr uint32_t CAPTURES = 11 + 12;

PGRAPHVshState program_state(const std::vector<VshSlot>& slots) {
  PGRAPHVshState s{};
  s.surface_scale_factor = 1;
  s.point_size = 1.0f;
  s.program_length = static_cast<uint32_t>(slots.size());
  for (size_t i = 0; i < slots.size(); i++) memcpy(s.program_data[i], slots[i].w, 16);
  return s;
}

void default_uniforms(PGRAPHVshUniformValues& u) {
  u.surfaceSize[0] = 640;
  u.surfaceSize[1] = 480;
  u.clipRange[1] = 16777215.0f;
  u.clipRange[3] = 16777215.0f;
}

// Runs the program on lavapipe; per vertex the 23 registers as vec4.
std::vector<float> gpu_program(const std::vector<VshSlot>& slots, const PGRAPHVshUniformValues& u,
                               const std::vector<float>& attrs, uint32_t vertices) {
  VshRun run;
  run.state = program_state(slots);
  run.text = take_text(pgraph_glsl_gen_vsh(&run.state, {1, 0, 0, 0, 0}));
  run.before = kEpilogueStart;
  for (const char* n : kOutputNames) run.captures.push_back(n);
  for (int i = 0; i < 12; i++) run.captures.push_back("R" + std::to_string(i));
  run.uniforms = u;
  run.attrs = attrs;
  return vsh_lavapipe_run(run, vertices);
}

// ---- Edge cases of the program translation, read back ---------------------------------

VshSlot mov_to_output(uint32_t mux, uint32_t index, uint32_t out, uint32_t ilu = 0,
                      uint32_t mask = 0xF) {
  VshSlot s;
  if (ilu) {
    s.set({{VSH_FIELD_ILU_OP, ilu}, {VSH_FIELD_C_MUX, mux}, {VSH_FIELD_OUT_MUX, 1}});
    vsh_identity_swizzle(s, VSH_FIELD_C_SWIZZLE_X);
  } else {
    s.set({{VSH_FIELD_MAC_OP, 1}, {VSH_FIELD_A_MUX, mux}});
    vsh_identity_swizzle(s, VSH_FIELD_A_SWIZZLE_X);
  }
  s.set({{VSH_FIELD_CONST_INDEX, index}, {VSH_FIELD_INPUT_INDEX, index}, {VSH_FIELD_OUT_ORB, 1},
         {VSH_FIELD_OUT_ADDRESS, out}, {VSH_FIELD_OUT_O_MASK, mask}});
  return s;
}

// Each case is one short program over constants; the listed output must
// hold the expected vec4 on the GPU and in the interpreter.
TEST(VshProgramRun, EdgeCases) {
  const float inf = INFINITY;
  struct Case {
    const char* name;
    std::vector<VshSlot> slots;
    std::vector<std::pair<int, std::array<float, 4>>> consts;
    uint32_t out;  // output register number
    std::array<float, 4> want;
    bool cpu_agrees = true;  // false where the interpreter differs on purpose
  };
  VshSlot mul = VshSlot().set({{VSH_FIELD_MAC_OP, 2}, {VSH_FIELD_A_MUX, 3}, {VSH_FIELD_B_MUX, 3},
                               {VSH_FIELD_CONST_INDEX, 1}, {VSH_FIELD_OUT_ORB, 1},
                               {VSH_FIELD_OUT_ADDRESS, 3}, {VSH_FIELD_OUT_O_MASK, 0xF}});
  vsh_identity_swizzle(mul, VSH_FIELD_A_SWIZZLE_X);
  // B reads the same constant with y and x swapped in: (0, inf) x (inf, 0).
  mul.set({{VSH_FIELD_B_SWIZZLE_X, 1}, {VSH_FIELD_B_SWIZZLE_Y, 0}, {VSH_FIELD_B_SWIZZLE_Z, 2},
           {VSH_FIELD_B_SWIZZLE_W, 3}});
  // ARL from c[1].x, then a relative read of c[A0+2] into oD0.
  auto arl_then_read = [](float) {
    VshSlot arl = VshSlot().set({{VSH_FIELD_MAC_OP, 13}, {VSH_FIELD_A_MUX, 3}, {VSH_FIELD_CONST_INDEX, 1}});
    VshSlot rd = mov_to_output(3, 2, 3);
    rd.set(VSH_FIELD_A0_RELATIVE, 1);
    return std::vector<VshSlot>{arl, rd};
  };
  // R2 = c[1]; then beside a MAC writing c[2] into R2, an RSQ of R2 into oD0
  // still reads c[1].
  VshSlot load = VshSlot().set({{VSH_FIELD_MAC_OP, 1}, {VSH_FIELD_A_MUX, 3}, {VSH_FIELD_CONST_INDEX, 1},
                                {VSH_FIELD_OUT_TEMP, 2}, {VSH_FIELD_OUT_MAC_MASK, 0xF}});
  vsh_identity_swizzle(load, VSH_FIELD_A_SWIZZLE_X);
  VshSlot paired = VshSlot().set({{VSH_FIELD_MAC_OP, 1}, {VSH_FIELD_A_MUX, 3}, {VSH_FIELD_CONST_INDEX, 2},
                                  {VSH_FIELD_OUT_TEMP, 2}, {VSH_FIELD_OUT_MAC_MASK, 0xF},
                                  {VSH_FIELD_ILU_OP, 4}, {VSH_FIELD_C_MUX, 1}, {VSH_FIELD_C_TEMP_LOW, 2},
                                  {VSH_FIELD_OUT_MUX, 1}, {VSH_FIELD_OUT_ORB, 1},
                                  {VSH_FIELD_OUT_ADDRESS, 3}, {VSH_FIELD_OUT_O_MASK, 0xF}});
  vsh_identity_swizzle(paired, VSH_FIELD_A_SWIZZLE_X);
  const std::vector<Case> cases = {
      {"an ILU reading the MAC's destination sees the old value", {load, paired},
       {{1, {4, 0, 0, 0}}, {2, {16, 0, 0, 0}}}, 3, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"MUL of 0 by infinity gives 0", {mul}, {{1, {0.0f, inf, 2.0f, 3.0f}}}, 3, {0, 0, 4, 9}, false},
      {"RSQ of -4 gives 0.5", {mov_to_output(3, 1, 3, 4)}, {{1, {-4, 0, 0, 0}}}, 3, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"LOG of 8", {mov_to_output(3, 1, 3, 6)}, {{1, {8, 0, 0, 0}}}, 3, {3, 1, 3, 1}},
      {"LIT with x <= 0", {mov_to_output(3, 1, 3, 7)}, {{1, {-0.5f, 4, 0, 0.5f}}}, 3, {1, 0, 0, 1}},
      {"LIT of (0.5, 4, -, 0.5)", {mov_to_output(3, 1, 3, 7)}, {{1, {0.5f, 4, 7, 0.5f}}}, 3, {1, 0.5f, 2, 1}},
      {"RCC below 2^-64", {mov_to_output(3, 1, 3, 3)}, {{1, {1e30f, 0, 0, 0}}}, 3,
       {0x1p-64f, 0x1p-64f, 0x1p-64f, 0x1p-64f}},
      {"RCC of a tiny negative", {mov_to_output(3, 1, 3, 3)}, {{1, {-1e-30f, 0, 0, 0}}}, 3,
       {-0x1p64f, -0x1p64f, -0x1p64f, -0x1p64f}},
      {"RCP of 0", {mov_to_output(3, 1, 3, 2)}, {{1, {0, 0, 0, 0}}}, 3, {inf, inf, inf, inf}},
      {"ARL of 16.9995", arl_then_read(0), {{1, {16.9995f, 0, 0, 0}}, {19, {5, 6, 7, 8}}}, 3, {5, 6, 7, 8}},
      {"ARL of -0.5", arl_then_read(0), {{1, {-0.5f, 0, 0, 0}}, {1 + 0, {-0.5f, 0, 0, 0}}}, 3,
       {-0.5f, 0, 0, 0}},
      {"relative read past the file", arl_then_read(0), {{1, {190.0f, 0, 0, 0}}}, 3, {0, 0, 0, 0}},
      {"constant 200 reads zero", {mov_to_output(3, 200, 3)}, {}, 3, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PGRAPHVshUniformValues u{};
    default_uniforms(u);
    for (const auto& [i, v] : c.consts) memcpy(u.c[i], v.data(), 16);
    std::vector<VshSlot> slots = c.slots;
    slots.back().set(VSH_FIELD_FINAL, 1);
    std::vector<float> attrs(64, 0.0f);
    const std::vector<float> got = gpu_program(slots, u, attrs, 1);
    ASSERT_EQ(got.size(), 4u * CAPTURES);
    int k = 0;
    while (kOutputRegs[k] != c.out) k++;
    for (int j = 0; j < 4; j++) EXPECT_EQ(got[4 * k + j], c.want[j]) << "component " << j;

    if (!c.cpu_agrees) continue;
    // The interpreter agrees.
    NV2AVshProgram* prog = nullptr;
    std::vector<uint32_t> words;
    for (const VshSlot& s : slots) words.insert(words.end(), s.w, s.w + 4);
    ASSERT_EQ(nv2a_vsh_parse_program(&prog, words.data(), static_cast<uint32_t>(slots.size())),
              NV2A_VSH_PARSE_OK);
    NV2AVshFullExecutionState block;
    NV2AVshExecutionState st = nv2a_vsh_emu_initialize_full_execution_state(&block);
    memcpy(block.constants, u.c, sizeof u.c);
    nv2a_vsh_emu_execute(&st, prog);
    nv2a_vsh_program_destroy(&prog);
    for (int j = 0; j < 4; j++) {
      const float want = c.want[j];
      const float cpu = block.outputs[c.out][j];
      if (std::isinf(want)) {
        EXPECT_EQ(cpu, want) << "interpreter " << j;
        continue;
      }
      // The interpreter's RCC clamps to a hair below 2^-64.
      EXPECT_NEAR(cpu / (want == 0 ? 1 : want), want == 0 ? 0 : 1, 1e-6) << "interpreter " << j;
    }
  }
  EXPECT_FALSE(vsh_lavapipe_validation_failed());
}

// ---- Random programs against the interpreter -------------------------------------------

// Excluded from the random programs, each where the translation and the
// interpreter differ on purpose or the chip's behaviour is not defined:
// - MAC codes 14 and 15: the interpreter refuses the program;
// - constant writes (out_orb clear): dropped in GLSL, kept by the interpreter;
// - an ARL whose slot also writes through the MAC: refused at parse;
// - a paired slot whose MAC writes R1: the GLSL gives R1 to the ILU alone,
//   the interpreter keeps the components the ILU leaves;
// - a scalar ILU operation beside ADD or MAD gets a C swizzle with four equal
//   components: the GLSL gives the MAC C's x alone there, the interpreter
//   C's full swizzle;
// - writes to oFog other than x alone: the GLSL packs the mask, the
//   interpreter writes the named components;
// - output addresses with bits above the low four: the interpreter numbers
//   outputs by all eight bits.
// Masked per component, with everything computed from it:
// - the MUL zero rule and the product and DP overflow clamps: any operation
//   reading or giving a value that is not finite or beyond 1e30;
// - RCP and RSQ of ±0 and exactly ±1, RCC whose reciprocal reaches the
//   clamp bounds;
// - SLT and SGE of values that are equal (−0 against +0) or closer than the
//   rounding noise of their inputs;
// - LIT's power form (y ≤ 0, or w at the clamp);
// - EXP, ARL and LOG where a floor or exponent decision is within rounding
//   noise of an integer or power of two.
struct Shadow {
  bool taint[4] = {false, false, false, false};
  bool loose[4] = {false, false, false, false};  // went through EXP, LOG, LIT, RCP, RSQ
  float scale[4] = {0, 0, 0, 0};                 // largest magnitude that flowed in
};

class DiffModel {
 public:
  DiffModel(const std::vector<VshSlot>& slots, const float (*consts)[4], const float* inputs)
      : slots_(slots) {
    st_ = nv2a_vsh_emu_initialize_full_execution_state(&block_);
    memcpy(block_.constants, consts, sizeof block_.constants);
    memcpy(block_.inputs, inputs, sizeof block_.inputs);
    for (auto& o : block_.outputs) o[3] = 1.0f;  // the GLSL outputs start at (0, 0, 0, 1)
  }

  // Runs the program and fills the per-register shadows.
  bool run() {
    std::vector<uint32_t> words;
    for (const VshSlot& s : slots_) words.insert(words.end(), s.w, s.w + 4);
    NV2AVshProgram* prog = nullptr;
    if (nv2a_vsh_parse_program(&prog, words.data(), static_cast<uint32_t>(slots_.size())) !=
        NV2A_VSH_PARSE_OK) {
      return false;
    }
    for (uint32_t i = 0; i < prog->step_count; i++) {
      step(prog->steps[i]);
      if (prog->steps[i].final) break;
    }
    nv2a_vsh_program_destroy(&prog);
    return true;
  }

  const float* value(uint32_t k) const {  // capture k: o registers, then R0-R11
    return k < 11 ? block_.outputs[kOutputRegs[k]] : block_.temps[k - 11];
  }
  const Shadow& shadow(uint32_t k) const {
    return k < 11 ? out_[kOutputRegs[k]] : temp_[k - 11];
  }

 private:
  Shadow* reg_shadow(uint32_t type, uint32_t index) {
    if (type == NV2A_VSH_REG_TEMP) return index == 12 ? &out_[0] : index < 12 ? &temp_[index] : nullptr;
    if (type == NV2A_VSH_REG_OUTPUT) return index < 13 ? &out_[index] : nullptr;
    return nullptr;
  }

  // The value an input reads (as the interpreter reads it) and its shadow.
  void read(const NV2AVshInput& in, float v[4], Shadow* sh) {
    float reg[4] = {0, 0, 0, 0};
    Shadow src;
    switch (in.type) {
      case NV2A_VSH_REG_TEMP: {
        const float* r = in.index == 12 ? block_.outputs[0] : in.index < 12 ? block_.temps[in.index] : nullptr;
        if (r) memcpy(reg, r, 16);
        if (const Shadow* s = reg_shadow(in.type, in.index)) src = *s;
        break;
      }
      case NV2A_VSH_REG_INPUT: memcpy(reg, block_.inputs[in.index], 16); break;
      case NV2A_VSH_REG_CONST: {
        int64_t index = in.index;
        if (in.relative) index += static_cast<int64_t>(block_.address[0]);
        if (index >= 0 && index < 192) memcpy(reg, block_.constants[index], 16);
        if (in.relative && a0_taint_) {
          for (bool& t : src.taint) t = true;
        }
        break;
      }
      default: break;
    }
    for (int i = 0; i < 4; i++) {
      const int c = in.swizzle[i] & 3;
      v[i] = in.negate ? -reg[c] : reg[c];
      sh->taint[i] = src.taint[c];
      sh->loose[i] = src.loose[c];
      sh->scale[i] = std::max(src.scale[c], std::fabs(reg[c]));
    }
  }

  void step(const NV2AVshStep& st) {
    struct Pending {
      const NV2AVshOperation* op;
      Shadow sh;
      bool a0_taint;
    };
    Pending pending[2];
    int n = 0;
    for (const NV2AVshOperation* op : {&st.mac, &st.ilu}) {
      if (!op->opcode) continue;
      float in[12] = {};
      Shadow ins[3];
      const int count = op == &st.ilu ? 1 : 3;
      for (int i = 0; i < count; i++) {
        if (op->inputs[i].type != NV2A_VSH_REG_NONE) read(op->inputs[i], in + 4 * i, &ins[i]);
      }
      pending[n++] = {op, judge(op->opcode, in, ins, count), false};
      if (op->opcode == NV2A_VSH_OP_ARL) {
        const float x = in[0] + 0.001f;
        pending[n - 1].a0_taint = ins[0].taint[0] || !(std::fabs(x) < 1e6f) ||
                                  std::fabs(x - std::round(x)) <= 1e-4f * (ins[0].scale[0] + 1);
      }
    }
    nv2a_vsh_emu_apply(&st_, &st);
    for (int p = 0; p < n; p++) {
      for (const NV2AVshOutput& o : pending[p].op->outputs) {
        if (o.type == NV2A_VSH_REG_ADDRESS) a0_taint_ = pending[p].a0_taint;
        Shadow* s = reg_shadow(o.type, o.index);
        if (!s) continue;
        for (int i = 0; i < 4; i++) {
          if (!(o.mask & (8u >> i))) continue;
          s->taint[i] = pending[p].sh.taint[i];
          s->loose[i] = pending[p].sh.loose[i];
          s->scale[i] = pending[p].sh.scale[i];
        }
      }
    }
  }

  // The shadow of an operation's result: tainted where the two sides may
  // differ on purpose, and where rounding noise decides a discontinuity.
  static Shadow judge(uint32_t opcode, const float* in, const Shadow* ins, int count) {
    float r[4];
    nv2a_vsh_cpu_func(opcode)(r, in);
    Shadow out;
    bool taint = false, loose = false;
    float scale = 0;
    for (int i = 0; i < count; i++) {
      for (int c = 0; c < 4; c++) {
        taint |= ins[i].taint[c] || !std::isfinite(in[4 * i + c]);
        loose |= ins[i].loose[c];
        scale = std::max(scale, ins[i].scale[c]);
      }
    }
    const float x = in[0];
    const float noise = 1e-4f * (ins[0].scale[0] + std::fabs(x));
    switch (opcode) {
      case NV2A_VSH_OP_RCP:
      case NV2A_VSH_OP_RSQ:
        taint |= x == 0 || std::fabs(x) == 1.0f || ins[0].scale[0] > 1e3f * std::fabs(x);
        loose = true;
        scale = 0;
        break;
      case NV2A_VSH_OP_RCC:
        taint |= !(std::fabs(x) > 1e-18f && std::fabs(x) < 1e18f) || ins[0].scale[0] > 1e3f * std::fabs(x);
        loose = true;
        scale = 0;
        break;
      case NV2A_VSH_OP_EXP:
        taint |= std::fabs(x - std::round(x)) <= noise || std::fabs(x) > 100;
        loose = true;
        scale = 0;
        break;
      case NV2A_VSH_OP_LOG: {
        int e;
        const float m = std::frexp(std::fabs(x), &e);
        taint |= std::fabs(m - 0.5f) <= 1e-5f || std::fabs(m - 1.0f) <= 1e-5f ||
                 ins[0].scale[0] > 1e3f * std::fabs(x);
        loose = true;
        scale = 0;
        break;
      }
      case NV2A_VSH_OP_LIT:
        taint |= std::fabs(x) <= noise ||
                 (x > 0 && (in[1] <= 1e-4f * (ins[0].scale[1] + 1) || std::fabs(in[3]) >= 127.99f));
        loose = true;
        scale = 0;
        break;
      case NV2A_VSH_OP_SLT:
      case NV2A_VSH_OP_SGE:
        for (int c = 0; c < 4; c++) {
          taint |= std::fabs(in[c] - in[4 + c]) <= 1e-4f * (ins[0].scale[c] + ins[1].scale[c]) ||
                   (in[c] == 0 && in[4 + c] == 0);
        }
        scale = 1;
        break;
      default: break;
    }
    for (int c = 0; c < 4; c++) {
      const bool bad = !std::isfinite(r[c]) || std::fabs(r[c]) > 1e30f;
      out.taint[c] = taint || bad;
      out.loose[c] = loose;
      out.scale[c] = std::max(scale, std::fabs(r[c]));
    }
    return out;
  }

  std::vector<VshSlot> slots_;
  NV2AVshFullExecutionState block_;
  NV2AVshExecutionState st_;
  Shadow temp_[12], out_[13];
  bool a0_taint_ = false;
};

std::string program_text(const std::vector<VshSlot>& slots) {
  const PGRAPHVshState s = program_state(slots);
  return take_text(pgraph_glsl_gen_vsh(&s, {1, 0, 0, 0, 0}));
}

// A random slot from the domain both sides define alike.
VshSlot random_slot(std::mt19937& rng) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  VshSlot s;
  for (uint32_t w = 1; w < 4; w++) s.w[w] = static_cast<uint32_t>(rng());
  s.w[0] = 0;
  s.set(VSH_FIELD_FINAL, 0);
  const uint32_t mac = pick(14), ilu = pick(8);
  s.set({{VSH_FIELD_MAC_OP, mac}, {VSH_FIELD_ILU_OP, ilu}, {VSH_FIELD_OUT_ORB, 1}});
  // Mostly defined sources; now and then none.
  for (uint32_t f : {VSH_FIELD_A_MUX, VSH_FIELD_B_MUX, VSH_FIELD_C_MUX}) {
    s.set(f, pick(16) == 0 ? 0 : 1 + pick(3));
  }
  // Relative addressing a fifth of the time; constants mostly inside the file.
  s.set(VSH_FIELD_A0_RELATIVE, pick(5) == 0);
  s.set(VSH_FIELD_CONST_INDEX, pick(8) == 0 ? 192 + pick(64) : pick(192));
  // The position (R12, output 0) is read and written often: it is the
  // register the two units can both reach.
  uint32_t addr = pick(4) == 0 ? 0 : pick(16);
  if (pick(4) == 0) s.set(VSH_FIELD_OUT_TEMP, 12);
  if (pick(4) == 0) s.set({{VSH_FIELD_C_TEMP_HIGH, 3}, {VSH_FIELD_C_TEMP_LOW, 0}});
  if (pick(8) == 0) s.set(VSH_FIELD_A_TEMP, 12);
  s.set(VSH_FIELD_OUT_ADDRESS, addr);
  if (addr == 5) s.set(VSH_FIELD_OUT_O_MASK, pick(2) ? 8 : 0);
  const bool paired = mac != 0 && ilu != 0;
  if (mac == 13) {
    s.set(VSH_FIELD_OUT_MAC_MASK, 0);
    if (s.get(VSH_FIELD_OUT_MUX) == 0) s.set(VSH_FIELD_OUT_O_MASK, 0);
  }
  if (paired && s.get(VSH_FIELD_OUT_TEMP) == 1) s.set(VSH_FIELD_OUT_MAC_MASK, 0);
  if (paired && ilu >= 2 && ilu <= 6 && (mac == 3 || mac == 4)) {
    const uint32_t x = s.get(VSH_FIELD_C_SWIZZLE_X);
    for (uint32_t i = 1; i < 4; i++) s.set(VSH_FIELD_C_SWIZZLE_X + i, x);
  }
  return s;
}

float random_value(std::mt19937& rng) {
  // Quarters collide often enough to exercise equal comparisons and zeros.
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  const float v = d(rng);
  return rng() % 4 == 0 ? std::round(v * 4) / 4 : v;
}

TEST(VshProgramRun, RandomProgramsMatchInterpreter) {
  const char* env = getenv("VXM_VSH_DIFF");
  const int programs = env ? atoi(env) : 150;
  constexpr uint32_t VERTICES = 8;
  std::mt19937 rng(0x5eed28);
  uint64_t compared = 0, masked = 0;
  int failures = 0;
  for (int p = 0; p < programs && failures < 5; p++) {
    std::vector<VshSlot> slots(1 + rng() % 16);
    for (VshSlot& s : slots) s = random_slot(rng);
    slots.back().set(VSH_FIELD_FINAL, 1);
    PGRAPHVshUniformValues u{};
    default_uniforms(u);
    for (auto& row : u.c) {
      for (float& v : row) v = random_value(rng);
    }
    std::vector<float> attrs(VERTICES * 64);
    for (float& v : attrs) v = random_value(rng);
    const std::vector<float> got = gpu_program(slots, u, attrs, VERTICES);
    ASSERT_EQ(got.size(), size_t{4} * CAPTURES * VERTICES) << "program " << p;
    for (uint32_t v = 0; v < VERTICES; v++) {
      DiffModel model(slots, u.c, &attrs[64 * v]);
      ASSERT_TRUE(model.run()) << "program " << p << " refused by the interpreter";
      for (uint32_t k = 0; k < CAPTURES; k++) {
        const float* want = model.value(k);
        const Shadow& sh = model.shadow(k);
        for (int c = 0; c < 4; c++) {
          if (sh.taint[c]) {
            masked++;
            continue;
          }
          compared++;
          const float g = got[(v * CAPTURES + k) * 4 + c], w = want[c];
          const float tol = sh.loose[c] ? 1e-4f : 1e-5f;
          const float bound = tol * std::max({std::fabs(w), std::fabs(g), sh.scale[c]}) + 1e-30f;
          if (!(std::fabs(g - w) <= bound)) {
            std::string dump;
            for (const VshSlot& s : slots) {
              char line[80];
              snprintf(line, sizeof line, "  0x%08X 0x%08X 0x%08X\n", s.w[1], s.w[2], s.w[3]);
              dump += line;
            }
            ADD_FAILURE() << "program " << p << " vertex " << v << " capture " << k << "."
                          << "xyzw"[c] << ": gpu " << g << " cpu " << w << "\n" << dump
                          << (failures == 0 ? program_text(slots) : "");
            failures++;
            break;
          }
        }
      }
    }
  }
  printf("compared %llu components, masked %llu\n", static_cast<unsigned long long>(compared),
         static_cast<unsigned long long>(masked));
  // Masking must leave most of the work compared.
  EXPECT_GT(compared, masked);
  EXPECT_FALSE(vsh_lavapipe_validation_failed());
}

// ---- Fixed function ---------------------------------------------------------------------

PGRAPHVshState ff_state() {
  PGRAPHVshState s{};
  s.surface_scale_factor = 1;
  s.fixed_function = 1;
  s.point_size = 1.0f;
  return s;
}

void set_row(PGRAPHVshUniformValues& u, int row, float x, float y, float z, float w) {
  u.c[row][0] = x;
  u.c[row][1] = y;
  u.c[row][2] = z;
  u.c[row][3] = w;
}

void identity(PGRAPHVshUniformValues& u, int first_row) {
  for (int i = 0; i < 4; i++) set_row(u, first_row + i, i == 0, i == 1, i == 2, i == 3);
}

// Runs the whole shader and reads back the listed expressions at its end.
std::vector<float> gpu_ff(const PGRAPHVshState& s, const PGRAPHVshUniformValues& u,
                          const std::vector<float>& attrs, const std::vector<std::string>& captures,
                          bool push = false) {
  VshRun run;
  run.state = s;
  run.text = take_text(pgraph_glsl_gen_vsh(&s, {1, 0, static_cast<uint8_t>(push), 0, 0}));
  run.captures = captures;
  run.uniforms = u;
  run.attrs = attrs;
  run.push = push;
  return vsh_lavapipe_run(run, static_cast<uint32_t>(attrs.size() / 64));
}

// The edge cases of the whole shader, each one value read back.
TEST(VshShaderRun, EdgeCases) {
  struct Case {
    const char* name;
    PGRAPHVshState state;
    void (*setup)(PGRAPHVshUniformValues&, float* attrs);
    const char* capture;
    float want;
  };
  PGRAPHVshState prog{};
  prog.surface_scale_factor = 1;
  std::vector<Case> cases;
  auto with = [](PGRAPHVshState s, auto f) {
    f(s);
    return s;
  };
  cases.push_back({"point size 0.5, fixed function", with(ff_state(), [](auto& s) { s.point_size = 0.5f; }),
                   nullptr, "gl_PointSize", 1.0f});
  cases.push_back({"point size 0.5, program", with(prog, [](auto& s) { s.point_size = 0.5f; }), nullptr,
                   "gl_PointSize", 0.5f});
  cases.push_back({"point size 0, program", prog, nullptr, "gl_PointSize", 1.0f});
  cases.push_back({"point size 0, fixed function", with(ff_state(), [](auto& s) { s.point_size = 0; }),
                   nullptr, "gl_PointSize", 1.0f});
  auto inf_fog = [](PGRAPHVshUniformValues& u, float* a) {
    u.fogParam[0] = 1.0f;
    u.fogParam[1] = 0.5f;
    a[5 * 4] = INFINITY;  // fogCoord
  };
  cases.push_back({"exponential fog at infinite distance",
                   with(ff_state(), [](auto& s) { s.fog_enable = 1, s.fog_mode = 1, s.foggen = 4; }),
                   inf_fog, "vtxFog", 1.0f});
  cases.push_back({"exponential fog with abs at infinite distance",
                   with(ff_state(), [](auto& s) { s.fog_enable = 1, s.fog_mode = 5, s.foggen = 4; }),
                   inf_fog, "vtxFog", 0.0f});
  cases.push_back({"no fog", ff_state(), nullptr, "vtxFog", 1.0f});
  cases.push_back({"fog mode 2 acts as off",
                   with(ff_state(), [](auto& s) { s.fog_enable = 1, s.fog_mode = 2, s.foggen = 1; }),
                   nullptr, "vtxFog", 1.0f});
  cases.push_back({"linear fog of the fog coordinate",
                   with(ff_state(), [](auto& s) { s.fog_enable = 1, s.fog_mode = 0, s.foggen = 4; }),
                   [](PGRAPHVshUniformValues& u, float* a) {
                     u.fogParam[0] = 2.0f;
                     u.fogParam[1] = -0.25f;
                     a[5 * 4] = 2.0f;
                   },
                   "vtxFog", 0.5f});
  cases.push_back({"a local light at exactly its range lights",
                   with(ff_state(), [](auto& s) { s.lighting = 1, s.light[0] = 2; }),
                   [](PGRAPHVshUniformValues& u, float*) {
                     u.lightLocalPosition[0][0] = 3;
                     u.lightLocalPosition[0][1] = 4;
                     u.lightLocalAttenuation[0][0] = 1;
                     u.ltc1[4][0] = 5;
                     u.ltctxb[0][0] = 0.25f;  // ambient colour of light 0
                   },
                   "oD0", 0.25f});
  cases.push_back({"a local light beyond its range does not",
                   with(ff_state(), [](auto& s) { s.lighting = 1, s.light[0] = 2; }),
                   [](PGRAPHVshUniformValues& u, float*) {
                     u.lightLocalPosition[0][0] = 3;
                     u.lightLocalPosition[0][1] = 4;
                     u.lightLocalAttenuation[0][0] = 1;
                     u.ltc1[4][0] = 4.99f;
                     u.ltctxb[0][0] = 0.25f;
                   },
                   "oD0", 0.0f});
  cases.push_back({"skinning mode 1 with weight 0.25", with(ff_state(), [](auto& s) { s.skinning = 1; }),
                   [](PGRAPHVshUniformValues& u, float* a) {
                     set_row(u, 16, 1, 0, 0, 4);  // matrix 1 moves x by 4
                     a[0] = 1;
                     a[4] = 0.25f;  // weight.x
                   },
                   "vtxPos0", 4.0f});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PGRAPHVshUniformValues u{};
    default_uniforms(u);
    identity(u, 0);
    identity(u, 8);
    identity(u, 12);
    identity(u, 16);
    std::vector<float> attrs(64, 0.0f);
    attrs[3] = 1.0f;  // position w
    if (c.setup) c.setup(u, attrs.data());
    const std::vector<float> got = gpu_ff(c.state, u, attrs, {c.capture});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], c.want);
  }
  EXPECT_FALSE(vsh_lavapipe_validation_failed());
}

// A position through compositeMat and the viewport, and one infinite light
// with diffuse and specular, against the same formulas on the CPU; with the
// normal and diffuse fed as inline values through push constants too.
TEST(VshShaderRun, FixedFunctionMatchesCpu) {
  PGRAPHVshState s = ff_state();
  s.lighting = 1;
  s.light[0] = 1;
  s.specular_enable = 1;
  s.separate_specular = 1;
  PGRAPHVshUniformValues u{};
  default_uniforms(u);
  const float comp[4][4] = {{2.0f, 0.1f, 0.0f, 30.0f}, {-0.2f, 1.5f, 0.3f, 20.0f},
                            {0.0f, 0.0f, 1000.0f, 5.0f}, {0.01f, 0.02f, 0.03f, 1.0f}};
  for (int i = 0; i < 4; i++) set_row(u, i, comp[i][0], comp[i][1], comp[i][2], comp[i][3]);
  set_row(u, 59, 320.25f, 240.5f, 0, 0);  // viewport offset
  identity(u, 8);
  const float inv[3][4] = {{0.8f, 0.6f, 0, 0}, {-0.6f, 0.8f, 0, 0}, {0, 0, 1, 0}};
  for (int i = 0; i < 3; i++) set_row(u, 12 + i, inv[i][0], inv[i][1], inv[i][2], inv[i][3]);
  set_row(u, 15, 0, 0, 0, 1);
  const float dir[3] = {0.3f, 0.5f, 0.8f}, half[3] = {0.2f, 0.4f, 0.89f};
  memcpy(u.lightInfiniteDirection[0], dir, 12);
  memcpy(u.lightInfiniteHalfVector[0], half, 12);
  u.specularPower = 8.0f;
  u.material_alpha = 0.75f;
  const float amb[3] = {0.05f, 0.1f, 0.15f}, dif[3] = {0.5f, 0.4f, 0.3f}, spe[3] = {0.3f, 0.3f, 0.2f};
  memcpy(u.ltctxb[0], amb, 12);
  memcpy(u.ltctxb[1], dif, 12);
  memcpy(u.ltctxb[2], spe, 12);
  const float scene[3] = {0.1f, 0.05f, 0.02f}, emis[3] = {0.5f, 0.5f, 0.5f};
  memcpy(u.ltctxa[17], scene, 12);
  memcpy(u.ltctxa[19], emis, 12);

  constexpr int VERTICES = 6;
  std::vector<float> attrs(VERTICES * 64, 0.0f);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  for (int v = 0; v < VERTICES; v++) {
    float* a = &attrs[v * 64];
    a[0] = d(rng), a[1] = d(rng), a[2] = d(rng), a[3] = 1.0f;
    const float n[3] = {d(rng), d(rng), std::fabs(d(rng)) + 0.5f};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; i++) a[8 + i] = n[i] / len;
    a[16 + 3] = 1.0f;  // specular alpha
  }
  const std::vector<std::string> captures = {"vtxPos0", "oD0", "oD1"};
  const std::vector<float> got = gpu_ff(s, u, attrs, captures);
  ASSERT_EQ(got.size(), size_t{12} * VERTICES);

  auto near = [](float g, float w) { return std::fabs(g - w) <= 1e-4f * std::max(1.0f, std::fabs(w)); };
  for (int v = 0; v < VERTICES; v++) {
    SCOPED_TRACE("vertex " + std::to_string(v));
    const float* a = &attrs[v * 64];
    float p[4];
    for (int i = 0; i < 4; i++) p[i] = a[0] * comp[i][0] + a[1] * comp[i][1] + a[2] * comp[i][2] + a[3] * comp[i][3];
    const float w = p[3];
    float scr[2] = {p[0] / w + 320.25f, p[1] / w + 240.5f};
    for (float& x : scr) {
      const float f = x * 16 - std::trunc(x * 16);
      ASSERT_TRUE(std::fabs(f) > 0.01f && std::fabs(f) < 0.99f) << "vertex data on a 1/16 step";
      x = std::trunc(x * 16) / 16;
    }
    const float* g = &got[v * 12];
    EXPECT_TRUE(near(g[0], scr[0])) << g[0] << " " << scr[0];
    EXPECT_TRUE(near(g[1], scr[1])) << g[1] << " " << scr[1];
    EXPECT_TRUE(near(g[2], p[2] / w)) << g[2] << " " << p[2] / w;
    EXPECT_TRUE(near(g[3], w)) << g[3] << " " << w;

    float nrm[3];
    for (int i = 0; i < 3; i++) nrm[i] = a[8] * inv[i][0] + a[9] * inv[i][1] + a[10] * inv[i][2];
    const float dl = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    float ndotvp = 0, ndothv = 0;
    for (int i = 0; i < 3; i++) ndotvp += nrm[i] * dir[i] / dl, ndothv += nrm[i] * half[i];
    ndotvp = std::max(0.0f, ndotvp);
    ndothv = std::max(0.0f, ndothv);
    const float pf = ndotvp == 0 || ndothv == 0 ? 0 : std::pow(ndothv, 8.0f);
    for (int i = 0; i < 3; i++) {
      const float d0 = scene[i] * emis[i] + scene[i] + amb[i] + dif[i] * ndotvp;
      EXPECT_TRUE(near(g[4 + i], d0)) << "diffuse " << i << ": " << g[4 + i] << " " << d0;
      EXPECT_TRUE(near(g[8 + i], spe[i] * pf)) << "specular " << i << ": " << g[8 + i] << " " << spe[i] * pf;
    }
    EXPECT_EQ(g[7], 0.75f);  // material alpha
  }

  // The same with the normal as an inline value pushed as a constant.
  s.uniform_attrs = 1u << 2;
  memcpy(u.inlineValue[0], &attrs[8], 16);
  for (bool push : {false, true}) {
    const std::vector<float> again = gpu_ff(s, u, std::vector<float>(attrs.begin(), attrs.begin() + 64),
                                            captures, push);
    ASSERT_EQ(again.size(), 12u);
    for (int i = 0; i < 12; i++) EXPECT_TRUE(near(again[i], got[i])) << push << " " << i;
  }
  EXPECT_FALSE(vsh_lavapipe_validation_failed());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  vsh_lavapipe_shutdown();
  return rc;
}
