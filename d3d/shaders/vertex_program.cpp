// The console's vertex programs as HLSL: one braced block per instruction,
// the registers as locals of main.
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"

namespace gpu {
namespace {

enum : uint32_t { ILU_MOV = 1, ILU_RCP, ILU_RCC, ILU_RSQ, ILU_EXP, ILU_LOG, ILU_LIT };
enum : uint32_t { MAC_MOV = 1, MAC_MUL, MAC_ADD, MAC_MAD, MAC_DP3, MAC_DPH, MAC_DP4, MAC_DST, MAC_MIN,
                  MAC_MAX, MAC_SLT, MAC_SGE, MAC_ARL };

inline uint32_t Bits(uint32_t word, unsigned low, unsigned width) {
  return (word >> low) & ((1u << width) - 1);
}

// Field positions of the three operands: the word of negate and swizzle,
// the negate bit, swizzle x (y, z, w follow two bits lower each), the word
// and low bit of the source.
struct OperandFields {
  unsigned word, negate, swizzle_x, source_word, source;
};
constexpr OperandFields OPERANDS[3] = {
    {1, 8, 6, 2, 26},   // A
    {2, 25, 23, 2, 11},  // B
    {2, 10, 8, 3, 28},  // C
};

uint32_t OperandTemp(const uint32_t* w, int operand) {
  switch (operand) {
    case 0: return Bits(w[2], 28, 4);
    case 1: return Bits(w[2], 13, 4);
    default: return (Bits(w[2], 0, 2) << 2) | Bits(w[3], 30, 2);
  }
}

// The set bits of a write mask (x bit 3 ... w bit 0) as letters.
std::string MaskLetters(uint32_t mask) {
  std::string s;
  for (int k = 0; k < 4; k++) {
    if (mask & (8u >> k)) s += "xyzw"[k];
  }
  return s;
}

const char* OutputRegister(uint32_t n) {
  static const char* const names[16] = {"oPos", nullptr, nullptr, "oD0", "oD1", "oFog", "oPts", "oB0",
                                        "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr};
  return names[n & 15];
}

// "DEST.LETTERS = SOURCE.LETTERS;" for temporary t (12 being oPos).
std::string TempWrite(uint32_t t, const std::string& letters, const char* source) {
  const char* l = letters.c_str();
  return t == 12 ? StringPrintf("        oPos.%s = %s.%s;\n", l, source, l)
                 : StringPrintf("        R%u.%s = %s.%s;\n", t, l, source, l);
}

bool IluTakesX(uint32_t ilu) { return ilu >= ILU_RCP && ilu <= ILU_LOG; }

std::string IluHlsl(uint32_t op, const std::string& c) {
  static const char* const names[8] = {nullptr, nullptr, "ilu_rcp", "ilu_rcc", "ilu_rsq", "ilu_exp", "ilu_log",
                                       "ilu_lit"};
  if (op == ILU_MOV) return c;
  if (op == ILU_LIT) return "ilu_lit(" + c + ")";
  return StringPrintf("%s(%s.x)", names[op], c.c_str());
}

std::string InstructionHlsl(const uint32_t* w, uint16_t input_mask) {
  const uint32_t ilu = Bits(w[1], 25, 3), mac = Bits(w[1], 21, 4);
  if (ilu == 0 && mac == 0) return {};
  const uint32_t mac_mask = Bits(w[3], 24, 4), temp = Bits(w[3], 20, 4), ilu_mask = Bits(w[3], 16, 4);
  const uint32_t out_mask = Bits(w[3], 12, 4), out_reg = Bits(w[3], 3, 4);
  const bool to_register = Bits(w[3], 11, 1), from_ilu = Bits(w[3], 2, 1);
  const std::string c = OperandHlsl(w, 2, input_mask);
  std::string out = "    {\n";
  if (mac) {
    out += "        precise float4 mr = " +
           MacHlsl(mac, OperandHlsl(w, 0, input_mask), OperandHlsl(w, 1, input_mask), c) + ";\n";
  }
  if (ilu) out += "        precise float4 ir = " + IluHlsl(ilu, c) + ";\n";
  if (mac == MAC_ARL) {
    out += "        a0 = mac_arl(mr.x);\n";
  } else if (mac && mac_mask && temp <= 12 && !(temp == 1 && ilu)) {
    // Paired with the ILU, R1 takes the ILU's result only.
    out += TempWrite(temp, MaskLetters(mac_mask), "mr");
  }
  if (ilu && ilu_mask) {
    const uint32_t dest = mac ? 1 : temp;
    if (dest <= 12) out += TempWrite(dest, MaskLetters(ilu_mask), "ir");
  }
  const bool writes = from_ilu ? ilu != 0 : (mac != 0 && mac != MAC_ARL);
  if (out_mask && to_register && writes && OutputRegister(out_reg)) {
    std::string l = MaskLetters(out_mask);
    // A one-component fog write lands in oFog.x from the result's x.
    if (out_reg == 5) l = std::string("xyzw", l.size());
    out += StringPrintf("        %s.%s = %s.%s;\n", OutputRegister(out_reg), l.c_str(), from_ilu ? "ir" : "mr",
                        l.c_str());
  }
  return out + "    }\n";
}

}  // namespace

std::string OperandHlsl(const uint32_t* w, int operand, uint16_t input_mask) {
  const OperandFields& f = OPERANDS[operand];
  const uint32_t source = Bits(w[f.source_word], f.source, 2);
  char l[4];
  for (int k = 0; k < 4; k++) l[k] = "xyzw"[Bits(w[f.word], f.swizzle_x - 2 * k, 2)];
  // The ILU's scalar operations read C's x; the MAC receives the same text.
  if (operand == 2 && IluTakesX(Bits(w[1], 25, 3))) l[1] = l[2] = l[3] = l[0];
  const char* neg = Bits(w[f.word], f.negate, 1) ? "-" : "";
  // One format per register kind, each after "(%s(%s).%c%c%c%c)".
  if (source == 2) {
    const uint32_t v = Bits(w[1], 9, 4);
    if (input_mask & (1u << v)) return StringPrintf("(%s(i.v%u).%c%c%c%c)", neg, v, l[0], l[1], l[2], l[3]);
    // An absent diffuse colour reads white, as the fixed-function path has it.
    return StringPrintf("(%s(%s).%c%c%c%c)", neg, v == 3 ? "float4(1,1,1,1)" : "float4(0,0,0,1)", l[0], l[1],
                        l[2], l[3]);
  }
  if (source == 1) {
    const uint32_t t = OperandTemp(w, operand);
    if (t == 12) return StringPrintf("(%s(oPos).%c%c%c%c)", neg, l[0], l[1], l[2], l[3]);
    return StringPrintf("(%s(R%u).%c%c%c%c)", neg, t, l[0], l[1], l[2], l[3]);
  }
  if (Bits(w[3], 1, 1)) {
    return StringPrintf("(%s(c[clamp(a0 + %u, 0, 191)]).%c%c%c%c)", neg, Bits(w[1], 13, 8), l[0], l[1], l[2],
                        l[3]);
  }
  return StringPrintf("(%s(c[%u]).%c%c%c%c)", neg, Bits(w[1], 13, 8), l[0], l[1], l[2], l[3]);
}

std::string MacHlsl(uint32_t op, const std::string& a, const std::string& b, const std::string& c) {
  const char* A = a.c_str();
  const char* B = b.c_str();
  switch (op) {
    case MAC_MOV:
    case MAC_ARL: return a;
    case MAC_MUL: return StringPrintf("mac_mul(%s, %s)", A, B);
    case MAC_ADD: return StringPrintf("(%s + %s)", A, c.c_str());
    case MAC_MAD: return StringPrintf("(mac_mul(%s, %s) + %s)", A, B, c.c_str());
    case MAC_DP3: return StringPrintf("dot(%s.xyz, %s.xyz).xxxx", A, B);
    case MAC_DPH: return StringPrintf("dot(float4(%s.xyz, 1), %s).xxxx", A, B);
    case MAC_DP4: return StringPrintf("dot(%s, %s).xxxx", A, B);
    case MAC_DST: return StringPrintf("float4(1, %s.y * %s.y, %s.z, %s.w)", A, B, A, B);
    case MAC_MIN: return StringPrintf("min(%s, %s)", A, B);
    case MAC_MAX: return StringPrintf("max(%s, %s)", A, B);
    case MAC_SLT: return StringPrintf("(float4)(%s < %s)", A, B);
    case MAC_SGE: return StringPrintf("(float4)(%s >= %s)", A, B);
    default: return "(float4)0";
  }
}

std::string VertexProgramHlsl(const std::vector<uint32_t>& words, uint16_t input_mask, uint64_t fixups) {
  std::string out = InterfaceHlsl();
  out.reserve(8192 + 400 * (words.size() / 4));
  out += SupportHlsl();
  out += VertexInputHlsl(input_mask, fixups);
  out += RegistersHlsl();
  for (size_t k = 0; k + 4 <= words.size(); k += 4) {
    out += InstructionHlsl(&words[k], input_mask);
    if (words[k + 3] & 1) break;
  }
  return out + ScreenEndingHlsl();
}

}  // namespace gpu
