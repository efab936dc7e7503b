// Vertex programs to GLSL: each slot becomes a comment line and the macro
// calls of its MAC and ILU operations, the operation macros and functions
// carry the chip's arithmetic, and an epilogue turns the screen-space
// position the program leaves into Vulkan clip space.
//
// Slots the chip would never run as written (MAC codes 14 and 15, writes to
// constants or to output numbers without a register, temporaries above R12,
// operands without a source, constant indices past the file) still give text
// that compiles: they read zero or write nothing, as the CPU interpreter
// treats them, so the two can be checked against each other.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_vsh.h"

namespace {

constexpr uint32_t MAC_ARL = 13, MAC_LAST = 13;
constexpr uint32_t CONSTANTS = 192;
constexpr uint32_t POSITION_TEMP = 12;  // R12 is oPos

const char* const kMacNames[16] = {"NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4",
                                   "DST", "MIN", "MAX", "SLT", "SGE", "ARL A0.x", nullptr, nullptr};
const char* const kIluNames[8] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT"};

// Output registers by the low four bits of the address; null has no register.
const char* const kOutputs[16] = {"oPos", nullptr, nullptr, "oD0", "oD1", "oFog", "oPts", "oB0",
                                  "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr};

// Operands each MAC code reads, as bits A 1, B 2, C 4.
constexpr uint8_t kMacOperands[14] = {0, 1, 3, 5, 7, 3, 3, 3, 3, 3, 3, 3, 3, 1};

bool ilu_is_scalar(uint32_t ilu) { return ilu >= 2 && ilu <= 6; }

std::string mask_text(uint32_t mask) {
  std::string s = ",";
  for (int i = 0; i < 4; i++) {
    if (mask & (8u >> i)) s += "xyzw"[i];
  }
  return s;
}

// oFog has one component: any n bits write the first n letters.
std::string packed_mask_text(uint32_t mask) {
  const int n = __builtin_popcount(mask & 0xF);
  return "," + std::string("xyzw", static_cast<size_t>(n));
}

std::string swizzle_text(const uint32_t sw[4]) {
  static const char kLetters[] = "xyzw";
  if (sw[0] == 0 && sw[1] == 1 && sw[2] == 2 && sw[3] == 3) return "";
  int n = 4;
  if (sw[0] == sw[1] && sw[1] == sw[2] && sw[2] == sw[3]) {
    n = 1;
  } else if (sw[1] == sw[2] && sw[2] == sw[3]) {
    n = 2;
  } else if (sw[2] == sw[3]) {
    n = 3;
  }
  std::string s = ".";
  for (int i = 0; i < n; i++) s += kLetters[sw[i] & 3];
  return s;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The header's part: registers, widening overloads, one macro and function
// per operation. The arithmetic functions keep their results precise so the
// driver cannot fuse what the chip rounds separately.
constexpr const char* kDefinitions = R"(int A0 = 0;
precise vec4 R0 = vec4(0.0);
precise vec4 R1 = vec4(0.0);
precise vec4 R2 = vec4(0.0);
precise vec4 R3 = vec4(0.0);
precise vec4 R4 = vec4(0.0);
precise vec4 R5 = vec4(0.0);
precise vec4 R6 = vec4(0.0);
precise vec4 R7 = vec4(0.0);
precise vec4 R8 = vec4(0.0);
precise vec4 R9 = vec4(0.0);
precise vec4 R10 = vec4(0.0);
precise vec4 R11 = vec4(0.0);
#define R12 oPos
precise vec4 _temp_vec = vec4(0.0);
precise vec4 _temp_res = vec4(0.0);
int _temp_addr = 0;

vec4 _in(float v) { return vec4(v); }
vec4 _in(vec2 v) { return v.xyyy; }
vec4 _in(vec3 v) { return v.xyzz; }
vec4 _in(vec4 v) { return v; }

#define INFINITY (1.0 / 0.0)

#define MOV(dest, mask, src) dest.mask = _MOV(_in(src)).mask
vec4 _MOV(vec4 a) { return a; }

// Zero times anything, infinity and NaN included, is zero.
#define MUL(dest, mask, src0, src1) dest.mask = _MUL(_in(src0), _in(src1)).mask
vec4 _MUL(vec4 a, vec4 b) {
  precise vec4 r = a * b;
  bvec4 zero = bvec4(uvec4(equal(a, vec4(0.0))) | uvec4(equal(b, vec4(0.0))));
  return mix(r, vec4(0.0), zero);
}

#define ADD(dest, mask, src0, src1) dest.mask = _ADD(_in(src0), _in(src1)).mask
vec4 _ADD(vec4 a, vec4 b) {
  precise vec4 r = a + b;
  return r;
}

#define MAD(dest, mask, src0, src1, src2) dest.mask = _MAD(_in(src0), _in(src1), _in(src2)).mask
vec4 _MAD(vec4 a, vec4 b, vec4 c) {
  precise vec4 r = _MUL(a, b) + c;
  return r;
}

#define DP3(dest, mask, src0, src1) dest.mask = _DP3(_in(src0), _in(src1)).mask
vec4 _DP3(vec4 a, vec4 b) {
  precise float r = dot(a.xyz, b.xyz);
  return vec4(r);
}

#define DPH(dest, mask, src0, src1) dest.mask = _DPH(_in(src0), _in(src1)).mask
vec4 _DPH(vec4 a, vec4 b) {
  precise float r = dot(vec4(a.xyz, 1.0), b);
  return vec4(r);
}

#define DP4(dest, mask, src0, src1) dest.mask = _DP4(_in(src0), _in(src1)).mask
vec4 _DP4(vec4 a, vec4 b) {
  precise float r = dot(a, b);
  return vec4(r);
}

#define DST(dest, mask, src0, src1) dest.mask = _DST(_in(src0), _in(src1)).mask
vec4 _DST(vec4 a, vec4 b) {
  precise float y = a.y * b.y;
  return vec4(1.0, y, a.z, b.w);
}

#define MIN(dest, mask, src0, src1) dest.mask = _MIN(_in(src0), _in(src1)).mask
vec4 _MIN(vec4 a, vec4 b) { return min(a, b); }

#define MAX(dest, mask, src0, src1) dest.mask = _MAX(_in(src0), _in(src1)).mask
vec4 _MAX(vec4 a, vec4 b) { return max(a, b); }

#define SLT(dest, mask, src0, src1) dest.mask = _SLT(_in(src0), _in(src1)).mask
vec4 _SLT(vec4 a, vec4 b) { return vec4(lessThan(a, b)); }

#define SGE(dest, mask, src0, src1) dest.mask = _SGE(_in(src0), _in(src1)).mask
vec4 _SGE(vec4 a, vec4 b) { return vec4(greaterThanEqual(a, b)); }

// The bias makes a value a hair below an integer (a byte attribute
// normalised and scaled back by 255) give that integer.
#define ARL(dest, src) dest = _ARL(_in(src).x)
int _ARL(float x) { return int(floor(x + 0.001)); }

#define RCP(dest, mask, src) dest.mask = _RCP(_in(src).x).mask
vec4 _RCP(float x) {
  precise float r = 1.0 / x;
  return vec4(r);
}

#define RCC(dest, mask, src) dest.mask = _RCC(_in(src).x).mask
vec4 _RCC(float x) {
  precise float r = 1.0 / x;
  return vec4(clampAwayZeroInf(r));
}

#define RSQ(dest, mask, src) dest.mask = _RSQ(_in(src).x).mask
vec4 _RSQ(float x) {
  if (x == 0.0) return vec4(INFINITY);
  if (isinf(x)) return vec4(0.0);
  precise float r = 1.0 / sqrt(abs(x));
  return vec4(r);
}

#define EXP(dest, mask, src) dest.mask = _EXP(_in(src).x).mask
vec4 _EXP(float x) {
  float f = floor(x);
  precise float frac = x - f;
  return vec4(exp2(f), frac, exp2(x), 1.0);
}

// frexp keeps the exponent and significand exact where log2 rounds.
#define LOG(dest, mask, src) dest.mask = _LOG(_in(src).x).mask
vec4 _LOG(float x) {
  float t = abs(x);
  if (t == 0.0) return vec4(-INFINITY, 1.0, -INFINITY, 1.0);
  if (isinf(t)) return vec4(INFINITY, 1.0, INFINITY, 1.0);
  int e;
  float m = frexp(t, e);
  return vec4(float(e - 1), m * 2.0, log2(t), 1.0);
}

#define LIT(dest, mask, src) dest.mask = _LIT(_in(src)).mask
vec4 _LIT(vec4 a) {
  const float limit = 127.99609375;
  float w = clamp(a.w, -limit, limit);
  float x = max(a.x, 0.0);
  float y = max(a.y, 0.0);
  return vec4(1.0, x, x > 0.0 ? exp2(w * log2(y)) : 0.0, 1.0);
}

)";

constexpr const char* kEpilogue =
    "  oPos.xy = roundScreenCoords(oPos.xy);\n"
    "  oPos.w = clampAwayZeroInf(oPos.w);\n"
    "  precise vec4 vtxPos = oPos;\n"
    "  oPos.xy = (2.0f * oPos.xy - surfaceSize) / surfaceSize;\n"
    "  oPos.z = oPos.z / clipRange.y;\n"
    "  oPos.xyz *= oPos.w;\n";

}  // namespace

std::string pgraph_glsl_vsh_decode_operand(const uint32_t* slot, uint32_t source,
                                           uint32_t negate_field, uint32_t temp) {
  std::string s = vsh_get_field(slot, negate_field) ? "-" : "";
  switch (source) {
    case VSH_MUX_TEMP:
      // No R13-R15 exist: they read zero.
      s += temp <= POSITION_TEMP ? fmt("R%u", temp) : "vec4(0.0)";
      break;
    case VSH_MUX_INPUT: s += fmt("v%u", vsh_get_field(slot, VSH_FIELD_INPUT_INDEX)); break;
    case VSH_MUX_CONST: {
      const uint32_t index = vsh_get_field(slot, VSH_FIELD_CONST_INDEX);
      if (vsh_get_field(slot, VSH_FIELD_A0_RELATIVE)) {
        // The address is only known at run time; outside the file reads zero.
        s += fmt("(uint(A0+%u) < %uu ? c[A0+%u] : vec4(0.0))", index, CONSTANTS, index);
      } else {
        s += index < CONSTANTS ? fmt("c[%u]", index) : "vec4(0.0)";
      }
      break;
    }
    default:
      fprintf(stderr, "Unknown vs param: 0x%x\n", source);
      s += "vec4(0.0)";
      break;
  }
  // The swizzle fields of A, B and C follow their negate bit.
  uint32_t sw[4];
  for (uint32_t i = 0; i < 4; i++) sw[i] = vsh_get_field(slot, negate_field + 1 + i);
  if (negate_field == VSH_FIELD_C_NEGATE && ilu_is_scalar(vsh_get_field(slot, VSH_FIELD_ILU_OP))) {
    sw[1] = sw[2] = sw[3] = sw[0];
  }
  return s + swizzle_text(sw);
}

std::string pgraph_glsl_vsh_decode_opcode(const uint32_t* slot, uint32_t unit, uint32_t mask,
                                          const char* name, const std::string& params,
                                          std::string* deferred) {
  const uint32_t mac_op = vsh_get_field(slot, VSH_FIELD_MAC_OP);
  const uint32_t ilu_op = vsh_get_field(slot, VSH_FIELD_ILU_OP);
  const uint32_t out_temp = vsh_get_field(slot, VSH_FIELD_OUT_TEMP);
  const uint32_t o_mask = vsh_get_field(slot, VSH_FIELD_OUT_O_MASK);
  const bool arl = unit == VSH_UNIT_MAC && mac_op == MAC_ARL;

  // The output write. Constant writes and output numbers without a register
  // are dropped, and so is the write of an ARL (it has no vector result).
  std::string out_dest, out_mask;
  if (vsh_get_field(slot, VSH_FIELD_OUT_MUX) == unit && o_mask != 0 && !arl &&
      vsh_get_field(slot, VSH_FIELD_OUT_ORB)) {
    const uint32_t addr = vsh_get_field(slot, VSH_FIELD_OUT_ADDRESS) & 0xF;
    if (const char* out = kOutputs[addr]) {
      out_dest = out;
      out_mask = addr == 5 ? packed_mask_text(o_mask) : mask_text(o_mask);
    }
  }

  // The register write. Beside a MAC operation the ILU writes R1, in place
  // of a MAC write to R1; R13-R15 do not exist.
  const uint32_t reg = unit == VSH_UNIT_ILU && mac_op != 0 ? 1 : out_temp;
  if (unit == VSH_UNIT_MAC && out_temp == 1 && ilu_op != 0) mask = 0;
  if (reg > POSITION_TEMP) mask = 0;
  // The ILU must read every register as it was before the slot.
  const bool deferred_write = unit == VSH_UNIT_MAC && ilu_op != 0;
  const std::string reg_dest = deferred_write ? "_temp_vec" : fmt("R%u", reg);

  // Beside the other unit, an output write to oPos must not land before
  // that unit has read R12 (MAC), nor before the MAC's deferred write to R12
  // (ILU): the chip reads everything first and writes the MAC, then the ILU.
  bool defer_out = false;
  if (out_dest == "oPos" && mac_op != 0 && mac_op <= MAC_LAST && ilu_op != 0) {
    if (unit == VSH_UNIT_MAC) {
      const uint32_t c_temp = vsh_get_field(slot, VSH_FIELD_C_TEMP_HIGH) << 2 |
                              vsh_get_field(slot, VSH_FIELD_C_TEMP_LOW);
      defer_out = vsh_get_field(slot, VSH_FIELD_C_MUX) == VSH_MUX_TEMP && c_temp == POSITION_TEMP;
    } else {
      defer_out = mac_op != MAC_ARL && out_temp == POSITION_TEMP &&
                  vsh_get_field(slot, VSH_FIELD_OUT_MAC_MASK) != 0;
    }
  }

  std::string s;
  if (!out_dest.empty() &&
      (defer_out || (mask != 0 && params.find("R12") != std::string::npos))) {
    // Computed once: the operation reads the position and writes twice (the
    // first write would change what the second computes), or its output
    // write waits for the other unit.
    s += fmt("  %s(_temp_res,xyzw", name) + params + ");\n";
    const std::string copy =
        "  " + out_dest + "." + out_mask.substr(1) + " = _temp_res." + out_mask.substr(1) + ";\n";
    if (defer_out) {
      *deferred += copy;
    } else {
      s += copy;
    }
    if (mask != 0) {
      const std::string m = mask_text(mask).substr(1);
      s += "  " + reg_dest + "." + m + " = _temp_res." + m + ";\n";
    }
  } else {
    if (!out_dest.empty()) s += fmt("  %s(%s%s", name, out_dest.c_str(), out_mask.c_str()) + params + ");\n";
    if (arl) {
      s += std::string("  ARL(") + (deferred_write ? "_temp_addr" : "A0") + params + ");\n";
    } else if (mask != 0) {
      s += fmt("  %s(%s%s", name, reg_dest.c_str(), mask_text(mask).c_str()) + params + ");\n";
    }
  }
  if (deferred_write && arl) {
    *deferred += "  A0 = _temp_addr;\n";
  } else if (deferred_write && mask != 0) {
    const std::string m = mask_text(mask).substr(1);
    *deferred += fmt("  R%u.%s = _temp_vec.%s;\n", reg, m.c_str(), m.c_str());
  }
  return s;
}

void pgraph_glsl_gen_vsh_prog(uint16_t version, const uint32_t* tokens, unsigned length,
                              PGRAPHShaderText* header, PGRAPHShaderText* body) {
  (void)version;
  pgraph_shader_text_append(header, kDefinitions);
  for (unsigned s = 0; s < length; s++) {
    const uint32_t* slot = tokens + 4 * s;
    const uint32_t mac_op = vsh_get_field(slot, VSH_FIELD_MAC_OP);
    const uint32_t ilu_op = vsh_get_field(slot, VSH_FIELD_ILU_OP);
    std::string code;
    if (mac_op != 0 || ilu_op != 0) {
      const uint32_t c_temp = vsh_get_field(slot, VSH_FIELD_C_TEMP_HIGH) << 2 |
                              vsh_get_field(slot, VSH_FIELD_C_TEMP_LOW);
      const std::string c = pgraph_glsl_vsh_decode_operand(
          slot, vsh_get_field(slot, VSH_FIELD_C_MUX), VSH_FIELD_C_NEGATE, c_temp);
      std::string deferred;
      // MAC codes 14 and 15 name no operation.
      if (mac_op != 0 && mac_op <= MAC_LAST) {
        std::string params;
        if (kMacOperands[mac_op] & 1) {
          params += ", " + pgraph_glsl_vsh_decode_operand(slot, vsh_get_field(slot, VSH_FIELD_A_MUX),
                                                          VSH_FIELD_A_NEGATE,
                                                          vsh_get_field(slot, VSH_FIELD_A_TEMP));
        }
        if (kMacOperands[mac_op] & 2) {
          params += ", " + pgraph_glsl_vsh_decode_operand(slot, vsh_get_field(slot, VSH_FIELD_B_MUX),
                                                          VSH_FIELD_B_NEGATE,
                                                          vsh_get_field(slot, VSH_FIELD_B_TEMP));
        }
        if (kMacOperands[mac_op] & 4) params += ", " + c;
        code += pgraph_glsl_vsh_decode_opcode(slot, VSH_UNIT_MAC,
                                              vsh_get_field(slot, VSH_FIELD_OUT_MAC_MASK),
                                              kMacNames[mac_op], params, &deferred);
      }
      if (ilu_op != 0) {
        code += pgraph_glsl_vsh_decode_opcode(slot, VSH_UNIT_ILU,
                                              vsh_get_field(slot, VSH_FIELD_OUT_ILU_MASK),
                                              kIluNames[ilu_op], ", " + c, &deferred);
      }
      code += deferred;
    }
    pgraph_shader_text_append_fmt(body, "  /* Slot %u: 0x%08X 0x%08X 0x%08X 0x%08X */\n  %s\n", s,
                                  slot[0], slot[1], slot[2], slot[3], code.c_str());
    if (vsh_get_field(slot, VSH_FIELD_FINAL)) break;
  }
  pgraph_shader_text_append(body, kEpilogue);
}
