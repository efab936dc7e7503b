// The fragment shader of the register combiners: window clip, the depth the
// chip computes itself, the four texture stages, up to eight combiner stages,
// the final combiner and the alpha test.
//
// Every text must compile: the renderer has no way back from a failed
// compile. Whatever the chip's state leaves without a meaning here (a sampler
// that could not be declared, a texture or dot product of a stage not yet
// computed, registers 6, 7 and E x F in a general stage) reads as zero, the
// value the CPU executor's evaluator gives them, so the two can be compared.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nv2a/device/glsl_private.h"
#include "runtime/log.h"

namespace {

using nv2a_glsl::combiner_stage_count;

// Each message site prints a bounded number of lines: a sweep or a game that
// keeps making new states must not flood standard error.
#define PSH_WARN(...)                                 \
  do {                                                \
    static LogBudget budget_(8);                      \
    if (budget_.take()) fprintf(stderr, __VA_ARGS__); \
  } while (0)

enum : unsigned {
  REG_ZERO = 0,
  REG_C0 = 1,
  REG_C1 = 2,
  REG_FOG = 3,
  REG_V0 = 4,
  REG_V1 = 5,
  REG_T0 = 8,
  REG_R0 = 12,
  REG_R1 = 13,
  REG_V1R0_SUM = 14,
  REG_EF_PROD = 15,
};
constexpr unsigned FINAL_STAGE = 8;

enum : unsigned {
  MODE_NONE = 0,
  MODE_PROJECT2D = 1,
  MODE_PROJECT3D = 2,
  MODE_CUBEMAP = 3,
  MODE_PASSTHRU = 4,
  MODE_CLIPPLANE = 5,
  MODE_BUMPENVMAP = 6,
  MODE_BUMPENVMAP_LUM = 7,
  MODE_BRDF = 8,
  MODE_DOT_ST = 9,
  MODE_DOT_ZW = 10,
  MODE_DOT_RFLCT_DIFF = 11,
  MODE_DOT_RFLCT_SPEC = 12,
  MODE_DOT_STR_3D = 13,
  MODE_DOT_STR_CUBE = 14,
  MODE_DPNDNT_AR = 15,
  MODE_DPNDNT_GB = 16,
  MODE_DOTPRODUCT = 17,
  MODE_DOT_RFLCT_SPEC_CONST = 18,
};

const char* const kDotMaps[8] = {
    "dotmap_zero_to_one",        "dotmap_minus1_to_1_d3d", "dotmap_minus1_to_1_gl",
    "dotmap_minus1_to_1",        "dotmap_hilo_1",          "dotmap_hilo_hemisphere_d3d",
    "dotmap_hilo_hemisphere_gl", "dotmap_hilo_hemisphere",
};
const char* const kCompareOps[7] = {"", "<", "==", "<=", ">", "!=", ">="};

const char kHelpers[] =
    "float sign1(float x) {\n"
    "    x *= 255.0;\n"
    "    return (x-128.0)/127.0;\n"
    "}\n"
    "float sign2(float x) {\n"
    "    x *= 255.0;\n"
    "    if (x >= 128.0) return (x-255.5)/127.5;\n"
    "               else return (x+0.5)/127.5;\n"
    "}\n"
    "float sign3(float x) {\n"
    "    x *= 255.0;\n"
    "    if (x >= 128.0) return (x-256.0)/127.0;\n"
    "               else return (x)/127.0;\n"
    "}\n"
    "float sign3_to_0_to_1(float x) {\n"
    "    if (x >= 0.0) return x/2.0;\n"
    "            else return 1.0+x/2.0;\n"
    "}\n"
    "vec3 dotmap_zero_to_one(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "vec3 dotmap_minus1_to_1_d3d(vec4 col) {\n"
    "    return vec3(sign1(col.r),sign1(col.g),sign1(col.b));\n"
    "}\n"
    "vec3 dotmap_minus1_to_1_gl(vec4 col) {\n"
    "    return vec3(sign2(col.r),sign2(col.g),sign2(col.b));\n"
    "}\n"
    "vec3 dotmap_minus1_to_1(vec4 col) {\n"
    "    return vec3(sign3(col.r),sign3(col.g),sign3(col.b));\n"
    "}\n"
    "vec3 dotmap_hilo_1(vec4 col) {\n"
    "    uint hi_i = uint(col.a * float(0xff)) << 8\n"
    "              | uint(col.r * float(0xff));\n"
    "    uint lo_i = uint(col.g * float(0xff)) << 8\n"
    "              | uint(col.b * float(0xff));\n"
    "    float hi_f = float(hi_i) / float(0xffff);\n"
    "    float lo_f = float(lo_i) / float(0xffff);\n"
    "    return vec3(hi_f, lo_f, 1.0);\n"
    "}\n"
    "vec3 dotmap_hilo_hemisphere_d3d(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "vec3 dotmap_hilo_hemisphere_gl(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "vec3 dotmap_hilo_hemisphere(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "float kahan_det(vec2 a, vec2 b) {\n"
    "    precise float cd = a.y * b.x;\n"
    "    precise float err = fma(-a.y, b.x, cd);\n"
    "    precise float res = fma(a.x, b.y, -cd) + err;\n"
    "    return res;\n"
    "}\n"
    "float area(vec2 a, vec2 b, vec2 c) {\n"
    "    return kahan_det(b - a, c - a);\n"
    "}\n"
    "const float[9] gaussian3x3 = float[9](\n"
    "    1.0/16.0, 2.0/16.0, 1.0/16.0,\n"
    "    2.0/16.0, 4.0/16.0, 2.0/16.0,\n"
    "    1.0/16.0, 2.0/16.0, 1.0/16.0);\n"
    "const vec2[9] convolution3x3 = vec2[9](\n"
    "    vec2(-1.0,-1.0),vec2(0.0,-1.0),vec2(1.0,-1.0),\n"
    "    vec2(-1.0, 0.0),vec2(0.0, 0.0),vec2(1.0, 0.0),\n"
    "    vec2(-1.0, 1.0),vec2(0.0, 1.0),vec2(1.0, 1.0));\n"
    "vec2 remapCubeTo2D(vec3 t) {\n"
    "    vec3 a = abs(t);\n"
    "    if (a.x > a.y && a.x > a.z) {\n"
    "        return (t.x > 0.0 ? vec2(-t.z, t.y) : vec2(t.z, t.y)) / a.x;\n"
    "    } else if (a.y > a.x && a.y > a.z) {\n"
    "        return (t.y > 0.0 ? vec2(t.x, -t.z) : vec2(t.x, t.z)) / a.y;\n"
    "    }\n"
    "    return (t.z > 0.0 ? vec2(t.x, t.y) : vec2(-t.x, t.y)) / a.z;\n"
    "}\n"
    "vec3 remap2DToCube(vec3 p) {\n"
    "    vec2 st = p.xy / p.z;\n"
    "    return normalize(vec3(1.0, st.y, -st.x));\n"
    "}\n";

const char kColorKey[] =
    "bool check_color_key(vec4 texel, uint color_key, uint color_key_mask) {\n"
    "    uvec4 c = uvec4(texel * 255.0 + 0.5);\n"
    "    uint color = c.a << 24 | c.r << 16 | c.g << 8 | c.b;\n"
    "    return (color & color_key_mask) == (color_key & color_key_mask);\n"
    "}\n";

void vappend(std::string& s, const char* f, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char buf[512];
  const int n = vsnprintf(buf, sizeof buf, f, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    s.append(buf, static_cast<size_t>(n));
  } else if (n > 0) {
    const size_t at = s.size();
    s.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(s.data() + at, static_cast<size_t>(n) + 1, f, again);
    s.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

void appendf(std::string& s, const char* f, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  vappend(s, f, ap);
  va_end(ap);
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  std::string s;
  va_list ap;
  va_start(ap, f);
  vappend(s, f, ap);
  va_end(ap);
  return s;
}

enum SamplerType { SAMPLER_NONE, SAMPLER_2D, SAMPLER_2D_UINT, SAMPLER_3D, SAMPLER_CUBE };
const char* const kSamplerNames[] = {"", "sampler2D", "usampler2D", "sampler3D", "samplerCube"};

struct Input {
  unsigned reg, channel, mapping;  // channel 0x10: alpha
};
// which: 0 A (bits 24-31), 1 B, 2 C, 3 D (bits 0-7).
Input decode_input(uint32_t word, unsigned which) {
  const uint32_t b = word >> (24 - 8 * which) & 0xFF;
  return {b & 0xF, b & 0x10, b >> 5 & 7};
}

struct Output {
  unsigned cd, ab, muxsum, mapping;
  bool cd_dot, ab_dot, mux, cd_blue_to_alpha, ab_blue_to_alpha;
};
Output decode_output(uint32_t w) {
  return {w & 0xF,
          w >> 4 & 0xF,
          w >> 8 & 0xF,
          w >> 15 & 7,
          (w >> 12 & 1) != 0,
          (w >> 13 & 1) != 0,
          (w >> 14 & 1) != 0,
          (w >> 18 & 1) != 0,
          (w >> 19 & 1) != 0};
}

class PshGen {
 public:
  PshGen(const PGRAPHPshState* s, PGRAPHPshGlslOptions opts, uint32_t texture_binding)
      : s_(*s),
        vulkan_(opts.vulkan != 0),
        ubo_binding_(opts.ubo_binding),
        tex_binding_(texture_binding) {}
  PGRAPHShaderText* generate();

 private:
  // Combiners.
  std::string get_var(unsigned reg, bool is_dest);
  std::string get_input_var(Input in, bool is_alpha);
  static std::string apply_output_mapping(const std::string& s, unsigned mapping);
  std::string add_stage_code(const Input in[4], const Output& out, const char* mask, bool is_alpha);
  void add_temp(const char* name);
  void gen_combiners();
  void gen_final();
  // Texture stages.
  SamplerType sampler_type(unsigned i);
  bool depth24(unsigned i) const { return s_.depth24_tex[i] && s_.shadow_map[i] && vulkan_; }
  std::string tex_var(int j) const;
  std::string dot_var(int j) const;
  std::string dot_of(int stage);
  std::string norm(unsigned i, const std::string& coord) const;
  void border_prelude(unsigned i, const std::string& v, unsigned comps);
  void gen_shadow_sample(unsigned i, bool projected_depth);
  bool gen_bump(unsigned i, unsigned m, SamplerType type);
  bool gen_stage_lookup(unsigned i, unsigned m, SamplerType type);
  void gen_stage(unsigned i);
  void gen_stage_body(unsigned i);
  void gen_stage_extras(unsigned i, SamplerType type);
  void gen_clip_and_depth();
  void gen_alpha_test_and_depth_out();

  unsigned mode(unsigned i) const { return s_.stage_program >> (5 * i) & 0x1F; }
  int input_tex(int i) const {
    switch (i) {
      case 1: return 0;
      case 2: return static_cast<int>(s_.other_stage_input >> 16 & 0xF);
      case 3: return static_cast<int>(s_.other_stage_input >> 20 & 0xF);
      default: return -1;
    }
  }
  unsigned dot_map(int i) const {
    return i >= 1 && i <= 3 ? s_.other_stage_input >> (4 * (i - 1)) & 0xF : 0;
  }

  PGRAPHPshState s_;
  bool vulkan_;
  uint32_t ubo_binding_, tex_binding_;
  std::string preflight_, head_, vars_, code_;  // head_: clip and depth
  std::vector<const char*> temps_;
  unsigned cur_stage_ = 0;
  std::string final_e_, final_f_;
  bool t_declared_[4] = {};
  bool dot_declared_[4] = {};
  bool color_key_emitted_ = false;
};

// ---- Combiners ------------------------------------------------------------------------

void PshGen::add_temp(const char* name) {
  for (const char* t : temps_) {
    if (strcmp(t, name) == 0) return;
  }
  temps_.push_back(name);
}

std::string PshGen::get_var(unsigned reg, bool is_dest) {
  const bool final = cur_stage_ == FINAL_STAGE;
  switch (reg) {
    case REG_ZERO: return is_dest ? "" : "vec4(0.0)";
    case REG_C0:
    case REG_C1: {
      // The constants reload for every stage, so a value stored into them is
      // never read: the store is dropped (a uniform could not take it anyway).
      if (is_dest) return "";
      const bool per_stage = final || (s_.combiner_control >> (reg == REG_C0 ? 12 : 16) & 1);
      return fmt("c%u_%u", reg - 1, per_stage ? cur_stage_ : 0);
    }
    case REG_FOG: return "pFog";
    case REG_V0: return "v0";
    case REG_V1: return "v1";
    case REG_T0:
    case REG_T0 + 1:
    case REG_T0 + 2:
    case REG_T0 + 3: return fmt("t%u", reg - REG_T0);
    case REG_R0: add_temp("r0"); return "r0";
    case REG_R1: add_temp("r1"); return "r1";
    case REG_V1R0_SUM: {
      if (is_dest) return "";
      add_temp("r0");
      const char* v1 = s_.final_inputs_1 >> 6 & 1 ? "(1.0 - v1)" : "v1";
      const char* r0 = s_.final_inputs_1 >> 5 & 1 ? "(1.0 - r0)" : "r0";
      return s_.final_inputs_1 >> 7 & 1 ? fmt("clamp(vec4(%s.rgb + %s.rgb, 0.0), 0.0, 1.0)", v1, r0)
                                        : fmt("vec4(%s.rgb + %s.rgb, 0.0)", v1, r0);
    }
    case REG_EF_PROD:
      // Only the final combiner has the product, once E and F are made.
      if (is_dest) return "";
      if (!final || final_e_.empty()) return "vec4(0.0)";
      return fmt("vec4(%s * %s, 0.0)", final_e_.c_str(), final_f_.c_str());
    default: PSH_WARN("Invalid register for get var: %u\n", reg); return is_dest ? "" : "vec4(0.0)";
  }
}

std::string PshGen::get_input_var(Input in, bool is_alpha) {
  std::string reg = get_var(in.reg, false);
  if (in.channel) {
    reg += is_alpha ? ".a" : ".aaa";
  } else {
    reg += is_alpha ? ".b" : ".rgb";
  }
  const char* r = reg.c_str();
  switch (in.mapping) {
    case 0: return fmt("max(%s, 0.0)", r);
    case 1: return fmt("(1.0 - clamp(%s, 0.0, 1.0))", r);
    case 2: return fmt("(2.0 * max(%s, 0.0) - 1.0)", r);
    case 3: return fmt("(-2.0 * max(%s, 0.0) + 1.0)", r);
    case 4: return fmt("(max(%s, 0.0) - 0.5)", r);
    case 5: return fmt("(-max(%s, 0.0) + 0.5)", r);
    case 6: return reg;
    default: return fmt("-%s", r);
  }
}

std::string PshGen::apply_output_mapping(const std::string& s, unsigned mapping) {
  const char* e = s.c_str();
  switch (mapping) {
    case 0: return s;
    case 1: return fmt("(%s - 0.5)", e);
    case 2: return fmt("(%s * 2.0)", e);
    case 3: return fmt("((%s - 0.5) * 2.0)", e);
    case 4: return fmt("(%s * 4.0)", e);
    case 6: return fmt("(%s / 2.0)", e);
    default:
      PSH_WARN("Invalid PS_COMBINEROUTPUT mode: %d\n", static_cast<int>(mapping << 3));
      return s;
  }
}

std::string PshGen::add_stage_code(const Input in[4], const Output& out, const char* mask,
                                   bool is_alpha) {
  const std::string a = get_input_var(in[0], is_alpha), b = get_input_var(in[1], is_alpha);
  const std::string c = get_input_var(in[2], is_alpha), d = get_input_var(in[3], is_alpha);
  const std::string ab = out.ab_dot ? fmt("dot(%s, %s)", a.c_str(), b.c_str())
                                    : fmt("(%s * %s)", a.c_str(), b.c_str());
  const std::string cd = out.cd_dot ? fmt("dot(%s, %s)", c.c_str(), d.c_str())
                                    : fmt("(%s * %s)", c.c_str(), d.c_str());
  const std::string ab_dest = get_var(out.ab, true), cd_dest = get_var(out.cd, true);
  const std::string sum_dest = get_var(out.muxsum, true);
  const char* cast = is_alpha ? "" : "vec3";
  if (!ab_dest.empty()) {
    appendf(code_, "ab.%s = clamp(%s(%s), -1.0, 1.0);\n", mask, cast,
            apply_output_mapping(ab, out.mapping).c_str());
  }
  if (!cd_dest.empty()) {
    appendf(code_, "cd.%s = clamp(%s(%s), -1.0, 1.0);\n", mask, cast,
            apply_output_mapping(cd, out.mapping).c_str());
  }
  std::string sum;
  if (out.mux) {
    const char* cond =
        s_.combiner_control >> 8 & 1 ? "r0.a >= 0.5" : "(uint(r0.a * 255.0) & 1u) == 1u";
    add_temp("r0");
    sum = fmt("((%s) ? %s(%s) : %s(%s))", cond, cast, cd.c_str(), cast, ab.c_str());
  } else {
    sum = fmt("(%s + %s)", ab.c_str(), cd.c_str());
  }
  if (!sum_dest.empty()) {
    appendf(code_, "mux_sum.%s = clamp(%s(%s), -1.0, 1.0);\n", mask, cast,
            apply_output_mapping(sum, out.mapping).c_str());
  }
  std::string assign;
  if (!ab_dest.empty()) {
    appendf(assign, "%s.%s = ab.%s;\n", ab_dest.c_str(), mask, mask);
    if (!is_alpha && out.ab_blue_to_alpha) appendf(assign, "%s.a = ab.b;\n", ab_dest.c_str());
  }
  if (!cd_dest.empty()) {
    appendf(assign, "%s.%s = cd.%s;\n", cd_dest.c_str(), mask, mask);
    if (!is_alpha && out.cd_blue_to_alpha) appendf(assign, "%s.a = cd.b;\n", cd_dest.c_str());
  }
  if (!sum_dest.empty()) appendf(assign, "%s.%s = mux_sum.%s;\n", sum_dest.c_str(), mask, mask);
  return assign;
}

void PshGen::gen_combiners() {
  const unsigned stages = combiner_stage_count(s_.combiner_control);
  for (unsigned k = 0; k < stages; k++) {
    cur_stage_ = k;
    appendf(code_, "// Stage %u\n", k);
    Input rgb_in[4], alpha_in[4];
    for (unsigned j = 0; j < 4; j++) {
      rgb_in[j] = decode_input(s_.rgb_inputs[k], j);
      alpha_in[j] = decode_input(s_.alpha_inputs[k], j);
    }
    // Both halves compute from the registers as they were before the stage.
    const std::string rgb = add_stage_code(rgb_in, decode_output(s_.rgb_outputs[k]), "rgb", false);
    const std::string alpha =
        add_stage_code(alpha_in, decode_output(s_.alpha_outputs[k]), "a", true);
    code_ += rgb;
    code_ += alpha;
  }
}

void PshGen::gen_final() {
  if (s_.final_inputs_0 == 0 && s_.final_inputs_1 == 0) {
    // No final combiner: the colour is r0, the combiners' own output.
    add_temp("r0");
    code_ += "fragColor = r0;\n";
    return;
  }
  cur_stage_ = FINAL_STAGE;
  code_ += "// Final Combiner\n";
  // E and F first: register 15 is their product, and they cannot read it.
  const std::string e = get_input_var(decode_input(s_.final_inputs_1, 0), false);
  const std::string f = get_input_var(decode_input(s_.final_inputs_1, 1), false);
  final_e_ = e;
  final_f_ = f;
  const std::string a = get_input_var(decode_input(s_.final_inputs_0, 0), false);
  const std::string b = get_input_var(decode_input(s_.final_inputs_0, 1), false);
  const std::string c = get_input_var(decode_input(s_.final_inputs_0, 2), false);
  const std::string d = get_input_var(decode_input(s_.final_inputs_0, 3), false);
  const std::string g = get_input_var(decode_input(s_.final_inputs_1, 2), true);
  appendf(code_, "fragColor.rgb = %s + mix(vec3(%s), vec3(%s), vec3(%s));\n", d.c_str(), c.c_str(),
          b.c_str(), a.c_str());
  appendf(code_, "fragColor.a = %s;\n", g.c_str());
}

// ---- Texture stages -------------------------------------------------------------------

// Texture and dot product of stage j as a later stage reads them: zero when
// stage j is not computed yet or does not exist.
std::string PshGen::tex_var(int j) const {
  return j >= 0 && j < 4 && t_declared_[j] ? fmt("t%d", j) : "vec4(0.0)";
}
std::string PshGen::dot_var(int j) const {
  return j >= 0 && j < 4 && dot_declared_[j] ? fmt("dot%d", j) : "0.0";
}

// dot(pT.xyz, f(t_in)) with the coordinate, dot mapping and input of `stage`.
std::string PshGen::dot_of(int stage) {
  unsigned map = dot_map(stage);
  if (map > 7) {
    PSH_WARN("Unhandled dot mapping: stage=%d mapping=%u\n", stage, map);
    map = 0;
  }
  const std::string pt = stage >= 0 && stage < 4 ? fmt("pT%d", stage) : "vec4(0.0)";
  return fmt("dot(%s.xyz, %s(%s))", pt.c_str(), kDotMaps[map], tex_var(input_tex(stage)).c_str());
}

std::string PshGen::norm(unsigned i, const std::string& coord) const {
  return s_.rect_tex[i] ? fmt("norm%u(%s)", i, coord.c_str()) : "(" + coord + ")";
}

void PshGen::border_prelude(unsigned i, const std::string& v, unsigned comps) {
  const float* logical = s_.border_logical_size[i];
  const float* inv = s_.border_inv_real_size[i];
  if (logical[0] == 0) return;
  appendf(vars_, "vec3 t%uLogicalSize = vec3(%f, %f, %f);\n", i, logical[0], logical[1],
          logical[2]);
  // A two-component lookup vector scales the two it has.
  if (comps == 2) {
    appendf(vars_, "%s.xy = (%s.xy * t%uLogicalSize.xy + vec2(4.0, 4.0)) * vec2(%f, %f);\n",
            v.c_str(), v.c_str(), i, inv[0], inv[1]);
  } else {
    appendf(vars_, "%s.xyz = (%s.xyz * t%uLogicalSize + vec3(4, 4, 4)) * vec3(%f, %f, %f);\n",
            v.c_str(), v.c_str(), i, inv[0], inv[1], inv[2]);
  }
}

SamplerType PshGen::sampler_type(unsigned i) {
  const unsigned m = mode(i), dim = s_.dim_tex[i];
  const bool cube = s_.cubemap[i];
  SamplerType t = SAMPLER_NONE;
  switch (m) {
    case MODE_PROJECT2D:
      if (dim == 3) {
        t = SAMPLER_3D;
      } else if (dim == 2) {
        t = depth24(i) ? SAMPLER_2D_UINT : cube ? SAMPLER_CUBE : SAMPLER_2D;
      }
      break;
    case MODE_PROJECT3D:
    case MODE_DOT_STR_3D:
      t = depth24(i) ? SAMPLER_2D_UINT : (s_.shadow_map[i] || dim == 2) ? SAMPLER_2D : SAMPLER_3D;
      break;
    case MODE_CUBEMAP:
    case MODE_DOT_RFLCT_DIFF:
    case MODE_DOT_RFLCT_SPEC:
    case MODE_DOT_STR_CUBE: t = cube ? SAMPLER_CUBE : SAMPLER_2D; break;
    case MODE_BUMPENVMAP:
    case MODE_BUMPENVMAP_LUM:
      if (dim == 2 || dim == 3) t = dim == 2 ? SAMPLER_2D : SAMPLER_3D;
      break;
    case MODE_DOT_ST:
      if (dim == 2) t = SAMPLER_2D;
      break;
    case MODE_DPNDNT_AR:
    case MODE_DPNDNT_GB: t = SAMPLER_2D; break;
    default: return SAMPLER_NONE;
  }
  if (t == SAMPLER_NONE) {
    PSH_WARN("Unhandled texture dimensions in get_sampler_type: mode=%u stage=%u dim=%u\n", m, i,
             dim);
    return SAMPLER_NONE;
  }
  if (s_.shadow_map[i] && m != MODE_PROJECT2D && m != MODE_PROJECT3D && m != MODE_DOT_STR_3D) {
    PSH_WARN("Shadow map support not implemented for mode %u\n", m);
  }
  return t;
}

void PshGen::gen_shadow_sample(unsigned i, bool projected_depth) {
  const uint32_t func = s_.shadow_depth_func;
  if (func == 7 || func == 0) {
    appendf(vars_, "vec4 t%u = vec4(%s);\n", i, func == 7 ? "1.0" : "0.0");
    return;
  }
  const std::string coord = norm(i, fmt("pT%u.xyw", i));
  if (depth24(i)) {
    appendf(vars_, "uvec4 t%u_raw = textureProj(texSamp%u, %s);\n", i, i, coord.c_str());
    appendf(vars_, "vec4 t%u_depth = vec4(float(t%u_raw.x >> 8) / 16777215.0, 1.0, 0.0, 0.0);\n", i,
            i);
  } else {
    appendf(vars_, "vec4 t%u_depth = textureProj(texSamp%u, %s);\n", i, i, coord.c_str());
  }
  const char* op = kCompareOps[func];
  if (!projected_depth) {
    appendf(vars_, "vec4 t%u = vec4(t%u_depth.x %s 0.0 ? 1.0 : 0.0);\n", i, i, op);
    return;
  }
  appendf(vars_,
          "float t%u_max_depth = t%u_depth.y > 0.0 ? 16777215.0 : t%u_depth.z > 0.0 ? 511.9375 : "
          "65535.0;\n",
          i, i, i);
  appendf(vars_, "t%u_depth.x *= t%u_max_depth;\n", i, i);
  appendf(vars_, "pT%u.z = clamp(pT%u.z / pT%u.w, 0.0, t%u_max_depth);\n", i, i, i, i);
  appendf(vars_, "vec4 t%u = vec4(t%u_depth.x %s pT%u.z ? 1.0 : 0.0);\n", i, i, op, i);
}

bool PshGen::gen_bump(unsigned i, unsigned m, SamplerType type) {
  const int in = input_tex(static_cast<int>(i));
  const std::string t = tex_var(in);
  const char* tt = t.c_str();
  const bool snorm = in >= 0 && in < 4 && s_.snorm_tex[in];
  const bool lum = m == MODE_BUMPENVMAP_LUM;
  if (!lum) {
    if (snorm) {
      appendf(vars_, "vec2 dsdt%u = %s.bg;\n", i, tt);
    } else {
      appendf(vars_, "vec2 dsdt%u = vec2(sign3(%s.b), sign3(%s.g));\n", i, tt, tt);
    }
    appendf(vars_, "dsdt%u = bumpMat[%u] * dsdt%u;\n", i, i, i);
  } else {
    if (snorm) {
      appendf(vars_, "vec3 dsdtl%u = vec3(%s.bg, sign3_to_0_to_1(%s.r));\n", i, tt, tt);
    } else {
      appendf(vars_, "vec3 dsdtl%u = vec3(sign3(%s.b), sign3(%s.g), %s.r);\n", i, tt, tt, tt);
    }
    appendf(vars_, "dsdtl%u.st = bumpMat[%u] * dsdtl%u.st;\n", i, i, i);
  }
  const std::string delta = lum ? fmt("dsdtl%u.st", i) : fmt("dsdt%u", i);
  if (type == SAMPLER_3D) {
    appendf(vars_, "vec4 t%u = texture(texSamp%u, vec3(pT%u.xy + %s, pT%u.z));\n", i, i, i,
            delta.c_str(), i);
  } else {
    appendf(vars_, "vec4 t%u = texture(texSamp%u, %s);\n", i, i,
            norm(i, fmt("pT%u.xy + %s", i, delta.c_str())).c_str());
  }
  if (lum) {
    appendf(vars_, "t%u = t%u * (bumpScale[%u] * dsdtl%u.p + bumpOffset[%u]);\n", i, i, i, i, i);
  }
  return true;
}

// The lookup of mode m with a sampler of `type`; false when the mode cannot
// use that sampler (the stage then reads zero).
bool PshGen::gen_stage_lookup(unsigned i, unsigned m, SamplerType type) {
  const int k = static_cast<int>(i);
  const bool cube = type == SAMPLER_CUBE;
  const bool flat = type == SAMPLER_2D || type == SAMPLER_2D_UINT;
  // A raw depth texel converts to a float vector.
  const char* wrap = type == SAMPLER_2D_UINT ? "vec4" : "";
  auto remap_lookup = [&](const std::string& v) {
    if (cube) {
      appendf(vars_, "vec4 t%u = texture(texSamp%u, %s);\n", i, i, v.c_str());
    } else {
      appendf(vars_, "%s.xy = remapCubeTo2D(%s);\n", v.c_str(), v.c_str());
      appendf(vars_, "vec4 t%u = %s(texture(texSamp%u, %s.xy));\n", i, wrap, i, v.c_str());
    }
  };
  switch (m) {
    case MODE_PROJECT2D: {
      if (s_.shadow_map[i]) {
        if (!flat) return false;
        gen_shadow_sample(i, false);
        return true;
      }
      border_prelude(i, fmt("pT%u", i), 4);
      const std::string c = norm(i, fmt("pT%u.xyw", i));
      // The kernel's offsets are 2D texel steps.
      if ((s_.conv_kernel[i] == 1 || s_.conv_kernel[i] == 2) && type == SAMPLER_2D) {
        appendf(vars_,
                "vec4 t%u = vec4(0.0);\n"
                "for (int i = 0; i < 9; i++) {\n"
                "    vec3 texCoordDelta = vec3(convolution3x3[i] / vec2(textureSize(texSamp%u, "
                "0)), 0);\n"
                "    t%u += textureProj(texSamp%u, %s + texCoordDelta) * gaussian3x3[i];\n"
                "}\n",
                i, i, i, i, c.c_str());
      } else if (type == SAMPLER_3D) {
        appendf(vars_, "vec4 t%u = textureProj(texSamp%u, vec4(pT%u.xy, 0.0, pT%u.w));\n", i, i, i,
                i);
      } else if (cube) {
        appendf(vars_, "vec4 t%u = texture(texSamp%u, remap2DToCube(%s));\n", i, i, c.c_str());
      } else {
        appendf(vars_, "vec4 t%u = %s(textureProj(texSamp%u, %s));\n", i, wrap, i, c.c_str());
      }
      return true;
    }
    case MODE_PROJECT3D:
      if (s_.shadow_map[i]) {
        gen_shadow_sample(i, true);
        return true;
      }
      border_prelude(i, fmt("pT%u", i), 4);
      appendf(vars_, "vec4 t%u = textureProj(texSamp%u, %s);\n", i, i,
              norm(i, fmt("pT%u.xyzw", i)).c_str());
      return true;
    case MODE_CUBEMAP:
      if (cube) {
        appendf(vars_, "vec4 t%u = texture(texSamp%u, pT%u.xyz);\n", i, i, i);
      } else {
        appendf(vars_, "pT%u.xy = remapCubeTo2D(pT%u.xyz);\n", i, i);
        appendf(vars_, "vec4 t%u = texture(texSamp%u, pT%u.xy);\n", i, i, i);
      }
      return true;
    case MODE_BUMPENVMAP:
    case MODE_BUMPENVMAP_LUM: return gen_bump(i, m, type);
    case MODE_DOT_ST:
      appendf(vars_, "vec2 dotST%u = vec2(%s, dot%u);\n", i, dot_var(k - 1).c_str(), i);
      border_prelude(i, fmt("dotST%u", i), 2);
      appendf(vars_, "vec4 t%u = texture(texSamp%u, %s);\n", i, i,
              norm(i, fmt("dotST%u", i)).c_str());
      return true;
    case MODE_DOT_RFLCT_DIFF:
      appendf(vars_, "float dot%u_n = %s;\n", i, dot_of(k + 1).c_str());
      appendf(vars_, "vec3 n%u = vec3(%s, dot%u, dot%u_n);\n", i, dot_var(k - 1).c_str(), i, i);
      border_prelude(i, fmt("n%u", i), 3);
      remap_lookup(fmt("n%u", i));
      return true;
    case MODE_DOT_RFLCT_SPEC: {
      appendf(vars_, "vec3 n%u = vec3(%s, %s, dot%u);\n", i, dot_var(k - 2).c_str(),
              dot_var(k - 1).c_str(), i);
      const std::string e2 = k >= 2 ? fmt("pT%d.w", k - 2) : "0.0";
      const std::string e1 = k >= 1 ? fmt("pT%d.w", k - 1) : "0.0";
      appendf(vars_, "vec3 e%u = vec3(%s, %s, pT%u.w);\n", i, e2.c_str(), e1.c_str(), i);
      appendf(vars_, "vec3 rv%u = 2.0 * n%u * dot(n%u, e%u) / dot(n%u, n%u) - e%u;\n", i, i, i, i,
              i, i, i);
      border_prelude(i, fmt("rv%u", i), 3);
      remap_lookup(fmt("rv%u", i));
      return true;
    }
    case MODE_DOT_STR_3D: {
      appendf(vars_, "vec3 dotSTR%u = vec3(%s, %s, dot%u);\n", i, dot_var(k - 2).c_str(),
              dot_var(k - 1).c_str(), i);
      border_prelude(i, fmt("dotSTR%u", i), 3);
      const std::string c = norm(i, fmt("dotSTR%u", i));
      appendf(vars_, "vec4 t%u = %s(texture(texSamp%u, %s%s));\n", i, wrap, i, c.c_str(),
              flat ? ".xy" : "");
      return true;
    }
    case MODE_DOT_STR_CUBE: {
      appendf(vars_, "vec3 dotSTR%uCube = vec3(%s, %s, dot%u);\n", i, dot_var(k - 2).c_str(),
              dot_var(k - 1).c_str(), i);
      border_prelude(i, fmt("dotSTR%uCube", i), 3);
      remap_lookup(fmt("dotSTR%uCube", i));
      return true;
    }
    case MODE_DPNDNT_AR:
    case MODE_DPNDNT_GB: {
      const bool ar = m == MODE_DPNDNT_AR;
      const std::string v = fmt("t%u%s", i, ar ? "AR" : "GB");
      appendf(vars_, "vec2 %s = %s.%s;\n", v.c_str(), tex_var(input_tex(k)).c_str(),
              ar ? "ar" : "gb");
      border_prelude(i, v, 2);
      appendf(vars_, "vec4 t%u = texture(texSamp%u, %s);\n", i, i, norm(i, v).c_str());
      return true;
    }
    default: return false;
  }
}

void PshGen::gen_stage(unsigned i) {
  gen_stage_body(i);
  t_declared_[i] = true;  // every path declares it; from now on later stages may read it
}

void PshGen::gen_stage_body(unsigned i) {
  const unsigned m = mode(i);
  switch (m) {
    case MODE_NONE:
      appendf(vars_, "vec4 t%u = vec4(0.0, 0.0, 0.0, 1.0); // PS_TEXTUREMODES_NONE\n", i);
      return;
    case MODE_PASSTHRU: appendf(vars_, "vec4 t%u = pT%u;\n", i, i); return;
    case MODE_CLIPPLANE:
      appendf(vars_, "vec4 t%u = vec4(0.0); // PS_TEXTUREMODES_CLIPPLANE\n", i);
      for (unsigned j = 0; j < 4; j++) {
        appendf(vars_, "  if(pT%u.%c %s 0.0) { discard; };\n", i, "xyzw"[j],
                s_.compare_mode[i][j] ? ">=" : "<");
      }
      return;
    case MODE_BRDF: appendf(vars_, "vec4 t%u = vec4(0.0); // PS_TEXTUREMODES_BRDF\n", i); return;
    case MODE_DOT_RFLCT_SPEC_CONST:
      appendf(vars_, "vec4 t%u = vec4(0.0); // PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST\n", i);
      return;
    default: break;
  }
  if (m > MODE_DOT_RFLCT_SPEC_CONST) {
    PSH_WARN("Unknown ps tex mode: 0x%x\n", m);
    appendf(vars_, "vec4 t%u = vec4(0.0);\n", i);
    return;
  }
  const bool dot_mode = (m >= MODE_DOT_ST && m <= MODE_DOT_STR_CUBE) || m == MODE_DOTPRODUCT;
  if (dot_mode) {
    static const char* const kNames[] = {
        "PS_TEXTUREMODES_DOT_ST",         "PS_TEXTUREMODES_DOT_ZW",
        "PS_TEXTUREMODES_DOT_RFLCT_DIFF", "PS_TEXTUREMODES_DOT_RFLCT_SPEC",
        "PS_TEXTUREMODES_DOT_STR_3D",     "PS_TEXTUREMODES_DOT_STR_CUBE"};
    appendf(vars_, "/* %s */\n",
            m == MODE_DOTPRODUCT ? "PS_TEXTUREMODES_DOTPRODUCT" : kNames[m - MODE_DOT_ST]);
    appendf(vars_, "float dot%u = %s;\n", i, dot_of(static_cast<int>(i)).c_str());
    dot_declared_[i] = true;
  }
  if (m == MODE_DOT_ZW || m == MODE_DOTPRODUCT) {
    appendf(vars_, "vec4 t%u = vec4(0.0);\n", i);
    return;
  }
  const SamplerType type = sampler_type(i);
  if (type == SAMPLER_NONE) {
    if (m == MODE_PROJECT2D) {
      PSH_WARN(
          "Unhandled texture dimensions in PROJECT2D: stage=%u dim_tex=%u cubemap=%d rect=%d\n", i,
          s_.dim_tex[i], s_.cubemap[i], s_.rect_tex[i]);
    } else if (m == MODE_BUMPENVMAP) {
      PSH_WARN("Unhandled texture dimensions in BUMPENVMAP: stage=%u dim_tex=%u\n", i,
               s_.dim_tex[i]);
    } else if (m == MODE_BUMPENVMAP_LUM) {
      PSH_WARN("Unhandled texture dimensions in BUMPENVMAP_LUM: stage=%u dim_tex=%u\n", i,
               s_.dim_tex[i]);
    }
    appendf(vars_, "vec4 t%u = vec4(0.0);\n", i);
    return;
  }
  if (!gen_stage_lookup(i, m, type)) appendf(vars_, "vec4 t%u = vec4(0.0);\n", i);
  gen_stage_extras(i, type);
}

// The sampler declaration, alpha kill, colour key and rectangle normalisation
// of a stage that has a sampler.
void PshGen::gen_stage_extras(unsigned i, SamplerType type) {
  if (vulkan_) appendf(preflight_, "layout(binding = %u) ", tex_binding_ + i);
  appendf(preflight_, "uniform %s texSamp%u;\n", kSamplerNames[type], i);
  if (s_.alphakill[i]) appendf(vars_, "if (t%u.a == 0.0) { discard; };\n", i);
  if (s_.colorkey_mode[i] != 0) {
    if (!color_key_emitted_) {
      preflight_ += kColorKey;
      color_key_emitted_ = true;
    }
    appendf(vars_, "if (check_color_key(t%u, colorKey[%u], colorKeyMask[%u])) {\n", i, i, i);
    switch (s_.colorkey_mode[i]) {
      case 1: appendf(vars_, "  t%u.a = 0.0;\n", i); break;
      case 2: appendf(vars_, "  t%u = vec4(0.0);\n", i); break;
      case 3: vars_ += "  discard;\n"; break;
      default:
        PSH_WARN("Unhandled color key mode: stage=%u mode=%u\n", i, s_.colorkey_mode[i]);
        break;
    }
    vars_ += "}\n";
  }
  if (s_.rect_tex[i]) {
    // Every sampler's size has an x and a y.
    appendf(preflight_,
            "vec2 norm%u(vec2 coord) {\n"
            "    return coord / (vec2(textureSize(texSamp%u, 0).xy) / texScale[%u]);\n"
            "}\n"
            "vec3 norm%u(vec3 coord) {\n"
            "    return vec3(norm%u(coord.xy), coord.z);\n"
            "}\n"
            "vec4 norm%u(vec4 coord) {\n"
            "    return vec4(norm%u(coord.xy), 0, coord.w);\n"
            "}\n",
            i, i, i, i, i, i, i);
  }
}

// ---- Clip, depth, alpha test ------------------------------------------------------------

void PshGen::gen_clip_and_depth() {
  std::string& h = head_;
  const bool exclusive = s_.window_clip_exclusive;
  appendf(h, "/*  Window-clip (%slusive) */\n", exclusive ? "Exc" : "Inc");
  h += "vec2 clipCoord = gl_FragCoord.xy - 0.5;\n";
  if (!exclusive) h += "bool clipContained = false;\n";
  h += "for (int i = 0; i < 8; i++) {\n"
       "  bool clipInside = all(greaterThanEqual(clipCoord, vec2(clipRegion[i].xy))) &&\n"
       "                    all(lessThan(clipCoord, vec2(clipRegion[i].zw)));\n";
  h += exclusive ? "  if (clipInside) { discard; }\n"
                 : "  if (clipInside) { clipContained = true; break; }\n";
  h += "}\n";
  if (!exclusive) h += "if (!clipContained) { discard; }\n";

  h += "vec2 unscaled_xy = gl_FragCoord.xy / vec2(surfaceScale);\n"
       "precise float bc0 = area(unscaled_xy, vtxPos1.xy, vtxPos2.xy);\n"
       "precise float bc1 = area(unscaled_xy, vtxPos2.xy, vtxPos0.xy);\n"
       "precise float bc2 = area(unscaled_xy, vtxPos0.xy, vtxPos1.xy);\n";
  if (s_.z_perspective) {
    h += "bc0 /= vtxPos0.w;\n"
         "bc1 /= vtxPos1.w;\n"
         "bc2 /= vtxPos2.w;\n";
  }
  h += "float inv_bc_sum = 1.0 / (bc0 + bc1 + bc2);\n"
       "if (isinf(inv_bc_sum)) { inv_bc_sum = 0.0; }\n"
       "bc1 *= inv_bc_sum;\n"
       "bc2 *= inv_bc_sum;\n";
  const char* c = s_.z_perspective ? "w" : "z";
  appendf(h,
          "float zvalue = vtxPos0.%s + bc1 * (vtxPos1.%s - vtxPos0.%s) + bc2 * (vtxPos2.%s - "
          "vtxPos0.%s);\n",
          c, c, c, c, c);
  if (s_.z_perspective) {
    // The slope term scales with the interpolated w before the offset.
    h += "if (zvalue > 0.0) {\n"
         "  zvalue += depthOffset + depthFactor * triMZ * zvalue * zvalue;\n"
         "} else {\n"
         "  zvalue = uintBitsToFloat(0x7F7FFFFFu);\n"
         "}\n"
         "if (isnan(zvalue)) { zvalue = uintBitsToFloat(0x7F7FFFFFu); }\n";
  } else {
    h += "zvalue += depthOffset;\n"
         "zvalue += depthFactor * triMZ;\n";
  }
  h += s_.depth_clipping ? "if (zvalue < clipRange.z || clipRange.w < zvalue) { discard; }\n"
                         : "zvalue = clamp(zvalue, clipRange.z, clipRange.w);\n";
}

void PshGen::gen_alpha_test_and_depth_out() {
  if (s_.alpha_test) {
    const uint32_t f = s_.alpha_func;
    if (f == 0) {
      code_ += "discard;\n";
    } else if (f >= 1 && f <= 6) {
      code_ += "int fragAlpha = int(round(fragColor.a * 255.0));\n";
      appendf(code_, "if (!(fragAlpha %s alphaRef)) discard;\n", kCompareOps[f]);
    } else if (f != 7) {
      // No such function: the fragment passes.
      PSH_WARN("Invalid ALPHA_FUNC mode: %u\n", f);
    }
  }
  switch (s_.depth_format) {
    case 1: code_ += "gl_FragDepth = floor(zvalue) / 65535.0;\n"; break;
    case 0:
      // One ulp above the quotient, so that a float depth attachment keeps the
      // 24-bit value when it is converted back.
      code_ +=
          "gl_FragDepth = uintBitsToFloat(floatBitsToUint(floor(zvalue) / 16777216.0) + 1u);\n";
      break;
    default: code_ += "gl_FragDepth = zvalue / clipRange.y;\n"; break;
  }
}

PGRAPHShaderText* PshGen::generate() {
  gen_clip_and_depth();
  for (unsigned i = 0; i < 4; i++) gen_stage(i);
  gen_combiners();
  gen_final();
  gen_alpha_test_and_depth_out();

  PGRAPHShaderText* out = pgraph_shader_text_new_fmt("#version %d\n\n", vulkan_ ? 450 : 400);
  pgraph_glsl_get_vtx_header(out, vulkan_, s_.smooth_shading, true, false, false);
  pgraph_shader_text_append(out, "layout(location = 0) out vec4 fragColor;\n");
  const char* prefix = "uniform ";
  if (vulkan_) {
    pgraph_shader_text_append_fmt(out, "layout(binding = %u, std140) uniform PshUniforms {\n",
                                  ubo_binding_);
    prefix = "    ";
  }
  for (const PGRAPHUniformInfo& u : PshUniformInfo) {
    pgraph_shader_text_append_fmt(out, "%s%s %s", prefix, uniform_element_type_to_str[u.type],
                                  u.name);
    if (u.count > 1) pgraph_shader_text_append_fmt(out, "[%u]", static_cast<unsigned>(u.count));
    pgraph_shader_text_append(out, ";\n");
  }
  if (vulkan_) pgraph_shader_text_append(out, "};\n");
  for (unsigned k = 0; k <= FINAL_STAGE; k++) {
    pgraph_shader_text_append_fmt(out, "#define c0_%u consts[%u]\n#define c1_%u consts[%u]\n", k,
                                  2 * k, k, 2 * k + 1);
  }
  pgraph_shader_text_append(out, kHelpers);
  pgraph_shader_text_append(out, preflight_.c_str());
  pgraph_shader_text_append(out, "void main() {\n");
  pgraph_shader_text_append(out, head_.c_str());
  pgraph_shader_text_append(out,
                            "vec4 pD0 = vtxD0;\n"
                            "vec4 pD1 = vtxD1;\n"
                            "vec4 pB0 = vtxB0;\n"
                            "vec4 pB1 = vtxB1;\n"
                            "vec4 pFog = vec4(fogColor.rgb, clamp(vtxFog, 0.0, 1.0));\n"
                            "vec4 pT0 = vtxT0;\n"
                            "vec4 pT1 = vtxT1;\n"
                            "vec4 pT2 = vtxT2;\n");
  pgraph_shader_text_append(
      out, s_.point_sprite ? "vec4 pT3 = vec4(gl_PointCoord, 1.0, 1.0);\n" : "vec4 pT3 = vtxT3;\n");
  pgraph_shader_text_append(out,
                            "\n"
                            "vec4 v0 = pD0;\n"
                            "vec4 v1 = pD1;\n"
                            "vec4 ab;\n"
                            "vec4 cd;\n"
                            "vec4 mux_sum;\n");
  pgraph_shader_text_append(out, vars_.c_str());
  for (const char* t : temps_) {
    pgraph_shader_text_append_fmt(out, "vec4 %s = vec4(0);\n", t);
    if (strcmp(t, "r0") == 0) {
      pgraph_shader_text_append(out, mode(0) == MODE_NONE ? "r0.a = 1.0;\n" : "r0.a = t0.a;\n");
    }
  }
  pgraph_shader_text_append(out, code_.c_str());
  pgraph_shader_text_append(out, "}\n");
  return out;
}

}  // namespace

PGRAPHShaderText* pgraph_glsl_gen_psh(const PGRAPHPshState* state, PGRAPHPshGlslOptions opts,
                                      uint32_t texture_binding) {
  PshGen gen(state, opts, texture_binding);
  return gen.generate();
}
