// The frame of every generated vertex shader: the interface block shared with
// the pixel shaders, the support functions, the input declaration, the
// register variables and the screen-space ending.
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"

namespace gpu {

std::string InterfaceHlsl() {
  static const char* const head =
      "struct VOut {\n"
      "    float4 pos : SV_Position;\n"
      "    float4 d0 : COLOR0;\n"
      "    float4 d1 : COLOR1;\n"
      "    float4 b0 : COLOR2;\n"
      "    float4 b1 : COLOR3;\n"
      "    float4 tc0 : TEXCOORD0;\n"
      "    float4 tc1 : TEXCOORD1;\n"
      "    float4 tc2 : TEXCOORD2;\n"
      "    float4 tc3 : TEXCOORD3;\n"
      "    float fogamt : TEXCOORD4;\n"
      "};\n"
      "cbuffer VC : register(b0) { float4 c[192]; };\n"
      "cbuffer DC : register(b1) {\n"
      "    float4 surf;\n"
      "    float4 fogp;\n"
      "    float4 fogcolor;\n"
      "    float4 misc;\n"
      "    float4 pc[18];\n"
      "    float4 tfactor;\n"
      "    float4 texsize[4];\n"
      "    float4 bumpmat[4];\n"
      "    float4 bumplum[4];\n"
      "    float4x4 wvp;\n";
  static const char* const tail =
      "    float4 spread[4];\n"
      "    float4x4 wv;\n"
      "    float4x4 wvn;\n"
      "    float4x4 tm[4];\n"
      "    float4 mat[5];\n"
      "    float4 amb;\n"
      "    float4 lt[56];\n"
      "    float4x4 wvb[4];\n"
      "    float4x4 wvbn[4];\n"
      "    float4x4 pv;\n"
      "    float4 uvc[4];\n"
      "    float4 uvg[4];\n"
      "    float4 qsnap;\n"
      "};\n";
  return head + ActiveShaderHooks().Constants() + tail;
}

const std::string& SupportHlsl() {
  // Infinity is written 1.#INF; the rewrite for Vulkan turns it into its bits.
  static const std::string text =
      "float4 mac_mul(float4 a, float4 b) {\n"
      "    precise float4 r = a * b;\n"
      "    if (a.x == 0 || b.x == 0) r.x = 0;\n"
      "    if (a.y == 0 || b.y == 0) r.y = 0;\n"
      "    if (a.z == 0 || b.z == 0) r.z = 0;\n"
      "    if (a.w == 0 || b.w == 0) r.w = 0;\n"
      "    return r;\n"
      "}\n"
      "int mac_arl(float v) { return int(floor(v + 0.001)); }\n"
      "float magclamp(float v) {\n"
      "    float m = clamp(abs(v), 5.42101e-20, 1.84467e+19);\n"
      "    return v < 0 ? -m : m;\n"
      "}\n"
      "float4 ilu_rcp(float v) { float r = 1 / v; return float4(r, r, r, r); }\n"
      "float4 ilu_rcc(float v) { float r = magclamp(1 / v); return float4(r, r, r, r); }\n"
      "float4 ilu_rsq(float v) {\n"
      "    float r = v == 0 ? 1.#INF : 1 / sqrt(abs(v));\n"
      "    return float4(r, r, r, r);\n"
      "}\n"
      "float4 ilu_exp(float v) {\n"
      "    float e = floor(v);\n"
      "    return float4(exp2(e), v - e, exp2(v), 1);\n"
      "}\n"
      "float4 ilu_log(float v) {\n"
      "    float a = abs(v);\n"
      "    if (a == 0) return float4(-1.#INF, 1, -1.#INF, 1);\n"
      "    float l = log2(a);\n"
      "    float e = floor(l);\n"
      "    return float4(e, a / exp2(e), l, 1);\n"
      "}\n"
      "float4 ilu_lit(float4 s) {\n"
      "    float d = max(s.x, 0);\n"
      "    float p = clamp(s.w, -127.99609375, 127.99609375);\n"
      "    return float4(1, d, d > 0 ? exp2(p * log2(max(s.y, 0))) : 0, 1);\n"
      "}\n"
      "float fogfactor(float d) {\n"
      "    if (fogp.w == 4) return d;\n"
      "    if (fogp.w == 3) return (fogp.y - d) / (fogp.y - fogp.x);\n"
      "    if (fogp.w == 1) return exp(-d * fogp.z);\n"
      "    if (fogp.w == 2) return exp(-(d * fogp.z) * (d * fogp.z));\n"
      "    return 1;\n"
      "}\n";
  return text;
}

namespace {

// The raw vertex type of a fix-up code and the expression that converts
// ri.vN (%1$u) into the value the shader works with.
struct Fixup {
  const char* raw;
  const char* convert;
};
Fixup FixupOf(unsigned code) {
  switch (code) {
    case 1: return {"float4", "float4(ri.v%1$u.xyz, 1)"};
    case 2: return {"int4", "float4(ri.v%1$u)"};
    case 3: return {"int4", "float4(float3(ri.v%1$u.xyz), 1)"};
    case 4: return {"uint", "UnpackNp3(ri.v%1$u)"};
    case 5: return {"float4", "float4(ri.v%1$u.xy, 0, ri.v%1$u.z)"};
    default: return {"float4", "ri.v%1$u"};
  }
}

}  // namespace

std::string VertexInputHlsl(uint16_t input_mask, uint64_t fixups) {
  std::string out;
  if (fixups == 0) {
    out = "struct VIn {\n";
    for (unsigned n = 0; n < 16; n++) {
      if (input_mask & (1u << n)) out += StringPrintf("    float4 v%u : ATTR%u;\n", n, n);
    }
    if (input_mask == 0) out += "    uint id : SV_VertexID;\n";
    return out + "};\nVOut main(VIn i) {\n";
  }
  std::string fed, convert;
  bool packed = false;
  out = "struct VRaw {\n";
  for (unsigned n = 0; n < 16; n++) {
    if (!(input_mask & (1u << n))) continue;
    const unsigned code = (fixups >> (4 * n)) & 0xF;
    const Fixup f = FixupOf(code);
    packed |= code == 4;
    out += StringPrintf("    %s v%u : ATTR%u;\n", f.raw, n, n);
    fed += StringPrintf("    float4 v%u;\n", n);
    convert += StringPrintf("    i.v%u = ", n);
    // The conversion texts name the register once or twice by position.
    convert += StringPrintf(f.convert, n);
    convert += ";\n";
  }
  // glslang makes an invalid module from an empty input record (its variable
  // is missing from the entry point's interface): with nothing fed the raw
  // record holds the vertex identifier, as the plain form does.
  if (input_mask == 0) out += "    uint id : SV_VertexID;\n";
  out += "};\nstruct VIn {\n" + fed + "};\n";
  if (packed) {
    // 11, 11 and 10 bit signed fields.
    out +=
        "float4 UnpackNp3(uint p) {\n"
        "    int x = int(p << 21) >> 21;\n"
        "    int y = int(p << 10) >> 21;\n"
        "    int z = int(p) >> 22;\n"
        "    return float4(max(x / 1023.0, -1), max(y / 1023.0, -1), max(z / 511.0, -1), 1);\n"
        "}\n";
  }
  return out + "VOut main(VRaw ri) {\n    VIn i;\n" + convert;
}

const std::string& RegistersHlsl() {
  // R0-R11 and oPos are precise: passes drawn again over the same geometry
  // with an equal depth test need bit-identical positions.
  static const std::string text = [] {
    std::string t = "    int a0 = 0;\n";
    for (int r = 0; r < 12; r++) t += StringPrintf("    precise float4 R%d = 0;\n", r);
    return t +
           "    precise float4 oPos = 0;\n"
           "    float4 oD0 = float4(0, 0, 0, 1), oD1 = 0, oB0 = float4(0, 0, 0, 1), oB1 = 0;\n"
           "    float4 oFog = 0, oPts = 1;\n"
           "    float4 oT0 = float4(0, 0, 0, 1), oT1 = float4(0, 0, 0, 1), oT2 = float4(0, 0, 0, 1), "
           "oT3 = float4(0, 0, 0, 1);\n";
  }();
  return text;
}

const std::string& ScreenEndingHlsl() {
  // The console's pixel centres lie at whole coordinates and Vulkan's at
  // halves: everything moves half a console pixel right and down.
  static const std::string text =
      "    precise float4 p = oPos;\n"
      "    p.w = magclamp(p.w);\n"
      "    if (ext.x > 0) p.x = ext.y + (p.x - ext.y) * ext.x;\n"
      "    if (ext.z > 0) p.y = ext.w + (p.y - ext.w) * ext.z;\n"
      "    p.xy += 0.5;\n"
      "    precise float4 q;\n"
      "    q.x = p.x * 2 / surf.x - 1;\n"
      "    q.y = 1 - p.y * 2 / surf.y;\n"
      "    q.z = p.z * surf.z;\n"
      "    q.xyz *= p.w;\n"
      "    q.w = p.w;\n"
      "    VOut o;\n"
      "    o.pos = q;\n"
      "    o.d0 = saturate(oD0);\n"
      "    o.d1 = saturate(oD1);\n"
      "    o.b0 = saturate(oB0);\n"
      "    o.b1 = saturate(oB1);\n"
      "    o.tc0 = oT0;\n"
      "    o.tc1 = oT1;\n"
      "    o.tc2 = oT2;\n"
      "    o.tc3 = oT3;\n"
      "    o.fogamt = fogfactor(oFog.x);\n"
      "    return o;\n"
      "}\n";
  return text;
}

std::string InputOr(uint16_t input_mask, unsigned n, const char* fallback) {
  return (input_mask & (1u << n)) ? StringPrintf("i.v%u", n) : std::string(fallback);
}

}  // namespace gpu
