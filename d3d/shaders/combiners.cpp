// Register combiners as HLSL: every input fetched from its register, mapped,
// combined, scaled, clamped to -1..1 and written back after all reads of the
// stage, then the final combiner or fog.
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"

namespace gpu {
namespace {

constexpr int FINAL = 8;

// What the inputs of one combiner may refer to besides the registers.
struct Context {
  uint32_t combiners;
  int n;  // stage, FINAL for the final combiner
  uint32_t settings = 0;
  std::string e, f;  // texts of the final combiner's E and F inputs
};

std::string RegisterText(unsigned code, const Context& c) {
  static const char* const NAMES[16] = {"float4(0,0,0,0)", nullptr, nullptr, "fogin", "v0", "v1",
                                        "float4(0,0,0,0)", "float4(0,0,0,0)", "t0", "t1", "t2", "t3",
                                        "r0", "r1", nullptr, nullptr};
  switch (code) {
    case 1: return StringPrintf("pc[%d]", c.n == FINAL ? 16 : (c.combiners & 0x1000) ? 2 * c.n : 0);
    case 2: return StringPrintf("pc[%d]", c.n == FINAL ? 17 : (c.combiners & 0x10000) ? 2 * c.n + 1 : 1);
    case 14:
      return StringPrintf("%s(float4(%s.rgb + %s.rgb, 0))", (c.settings & 0x80) ? "saturate" : "",
                          (c.settings & 0x40) ? "(1 - v1)" : "v1", (c.settings & 0x20) ? "(1 - r0)" : "r0");
    case 15: return "float4(" + c.e + " * " + c.f + ", 0)";
    default: return NAMES[code];
  }
}

std::string InputText(uint32_t byte, bool alpha, const Context& c) {
  const std::string x = RegisterText(byte & 15, c) + (alpha ? (byte & 0x10 ? ".a" : ".b") : (byte & 0x10 ? ".aaa" : ".rgb"));
  switch (byte >> 5 & 7) {
    case 0: return "max(" + x + ", 0)";
    case 1: return "(1 - saturate(" + x + "))";
    case 2: return "(2 * max(" + x + ", 0) - 1)";
    case 3: return "(-2 * max(" + x + ", 0) + 1)";
    case 4: return "(max(" + x + ", 0) - 0.5)";
    case 5: return "(-max(" + x + ", 0) + 0.5)";
    case 6: return x;
    default: return "-" + x;
  }
}

std::string Scaled(const std::string& y, uint32_t out_word) {
  switch (out_word >> 15 & 7) {
    case 1: return "(" + y + " - 0.5)";
    case 2: return "(" + y + " * 2)";
    case 3: return "((" + y + " - 0.5) * 2)";
    case 4: return "(" + y + " * 4)";
    case 6: return "(" + y + " / 2)";
    default: return y;  // 0, 5, 7
  }
}

// Registers a stage may write: v0, v1, t0-t3, r0, r1.
const char* WritableName(unsigned code) {
  static const char* const NAMES[16] = {nullptr, nullptr, nullptr, nullptr, "v0", "v1", nullptr, nullptr,
                                        "t0",    "t1",    "t2",    "t3",    "r0", "r1", nullptr, nullptr};
  return NAMES[code & 15];
}

// Declarations into *decls; returns the writes.
std::string Portion(uint32_t in_word, uint32_t out_word, bool alpha, const Context& c, std::string* decls) {
  const char* type = alpha ? "float" : "float3";
  const char* sfx = alpha ? "a" : "c";
  std::string in[4];
  for (int k = 0; k < 4; k++) in[k] = InputText(in_word >> (24 - 8 * k) & 0xFF, alpha, c);
  const std::string ab = (out_word & 0x2000) ? "dot(" + in[0] + ", " + in[1] + ")" : "(" + in[0] + " * " + in[1] + ")";
  const std::string cd = (out_word & 0x1000) ? "dot(" + in[2] + ", " + in[3] + ")" : "(" + in[2] + " * " + in[3] + ")";
  *decls += StringPrintf("%s ab%s = clamp((%s)%s, -1, 1);\n", type, sfx, type, Scaled(ab, out_word).c_str());
  *decls += StringPrintf("%s cd%s = clamp((%s)%s, -1, 1);\n", type, sfx, type, Scaled(cd, out_word).c_str());
  std::string sum;
  if (out_word & 0x4000) {
    // The multiplexer takes CD when the chosen bit of r0's alpha is 1.
    const char* cond = (c.combiners & 0x100) ? "r0.a >= 0.5" : "(uint(r0.a * 255) & 1) == 1";
    sum = StringPrintf("((%s) ? (%s)%s : (%s)%s)", cond, type, cd.c_str(), type, ab.c_str());
  } else {
    sum = "(" + ab + " + " + cd + ")";
  }
  *decls += StringPrintf("%s ms%s = clamp((%s)%s, -1, 1);\n", type, sfx, type, Scaled(sum, out_word).c_str());

  const char* channels = alpha ? "a" : "rgb";
  std::string writes;
  if (const char* r = WritableName(out_word >> 4)) {
    writes += StringPrintf("%s.%s = ab%s;\n", r, channels, sfx);
    if (!alpha && (out_word & 0x80000)) writes += StringPrintf("%s.a = abc.b;\n", r);
  }
  if (const char* r = WritableName(out_word)) {
    writes += StringPrintf("%s.%s = cd%s;\n", r, channels, sfx);
    if (!alpha && (out_word & 0x40000)) writes += StringPrintf("%s.a = cdc.b;\n", r);
  }
  if (const char* r = WritableName(out_word >> 8)) writes += StringPrintf("%s.%s = ms%s;\n", r, channels, sfx);
  return writes;
}

}  // namespace

std::string CombinerHlsl(const PixelKey& key) {
  std::string out;
  const uint32_t count = key.combiners & 0xFF;
  for (int n = 0; n < static_cast<int>(count < 8 ? count : 8); n++) {
    const Context c{key.combiners, n, 0, {}, {}};
    std::string decls;
    std::string writes = Portion(key.rgb_in[n], key.rgb_out[n], false, c, &decls);
    writes += Portion(key.alpha_in[n], key.alpha_out[n], true, c, &decls);
    out += "{\n" + decls + writes + "}\n";
  }
  if (key.final_abcd == 0 && key.final_efg == 0) {
    return out + "float4 outc = float4(lerp(fogin.rgb, r0.rgb, fogin.a), r0.a);\n";
  }
  // E and F are read without E and F of their own: register 15 in them
  // gives text that does not compile, never a recursion.
  Context c{key.combiners, FINAL, key.final_efg & 0xFF, {}, {}};
  const std::string e = InputText(key.final_efg >> 24, false, c);
  const std::string f = InputText(key.final_efg >> 16 & 0xFF, false, c);
  c.e = e;
  c.f = f;
  const std::string a = InputText(key.final_abcd >> 24, false, c);
  const std::string b = InputText(key.final_abcd >> 16 & 0xFF, false, c);
  const std::string cc = InputText(key.final_abcd >> 8 & 0xFF, false, c);
  const std::string d = InputText(key.final_abcd & 0xFF, false, c);
  const std::string g = InputText(key.final_efg >> 8 & 0xFF, true, c);
  return out + "float4 outc;\n" + "outc.rgb = " + d + " + lerp(" + cc + ", " + b + ", " + a + ");\n" +
         "outc.a = " + g + ";\n";
}

}  // namespace gpu
