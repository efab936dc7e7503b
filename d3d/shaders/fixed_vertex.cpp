// Fixed-function transform and lighting as a generated vertex shader: the
// key of the state that changes the text, and the text of a key.
#include <cstring>

#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"

namespace gpu {
namespace {

// Indices of the mirrored render-state block.
constexpr unsigned RS_LIGHTING = 10, RS_SPECULAR = 11, RS_LOCAL_VIEWER = 12, RS_COLOR_VERTEX = 13;
constexpr unsigned RS_SPECULAR_SOURCE = 18, RS_DIFFUSE_SOURCE = 19, RS_AMBIENT_SOURCE = 20,
                   RS_EMISSIVE_SOURCE = 21;
constexpr unsigned RS_VERTEX_BLEND = 45, RS_NORMALIZE = 50;
constexpr unsigned TSS_TRANSFORM_FLAGS = 21, TSS_TEXCOORD_INDEX = 28;

// In words[1] of the key a light's type takes two bits, and 0 there means no light. Light() treats
// any type but the directional one as having a position.
constexpr uint32_t LIGHT_SPOT = 2, LIGHT_DIRECTIONAL = 3;  // 1 is a point light

// Components of coordinate set n of the draw's vertex layout.
uint32_t CoordinateCount(const State& state, uint32_t n) {
  // An odd handle with a shader object takes its layout from the object's registers. Otherwise the
  // handle itself holds a two-bit size code per set, from bit 16 up.
  if ((state.vertex_shader_handle & 1) && state.vertex_shader) {
    const uint32_t f = state.vertex_shader->registers[9 + n].type;
    if (f == 0x16 || f >= 0x50) return 3;  // the packed normal; wider types
    // Below 0x50 the upper digit is the component count, so 0x32 gives 3; a zero digit is taken as
    // two components.
    const uint32_t count = f >> 4 > 4 ? 4 : f >> 4;
    return count ? count : 2;
  }
  static const uint32_t fvf_sizes[4] = {2, 3, 4, 1};
  // The codes are not in counting order: code 0 means two components and code 3 means one.
  return fvf_sizes[(state.vertex_shader_handle >> (16 + 2 * n)) & 3];
}

}  // namespace

// The key starts zeroed and unused parts stay zero, so states that need the same text get the same
// key. With lighting off, words 0 and 1 stay zero and light changes cause no new shader.
FixedKey MakeFixedKey(const State& state) {
  FixedKey key{};
  const uint32_t* rs = state.render_state;
  if (rs[RS_LIGHTING]) {
    key.words[0] = 1u | (rs[RS_SPECULAR] ? 2u : 0u) | (rs[RS_LOCAL_VIEWER] ? 4u : 0u) |
                   (rs[RS_NORMALIZE] ? 8u : 0u);
    // Left at zero, the four sources make Material pick the material colours.
    if (rs[RS_COLOR_VERTEX]) {
      // Two bits per source: diffuse 1 and specular 2 give 0x100 + 0x800 = 0x900.
      key.words[0] |= (rs[RS_DIFFUSE_SOURCE] & 3) << 8 | (rs[RS_SPECULAR_SOURCE] & 3) << 10 |
                      (rs[RS_AMBIENT_SOURCE] & 3) << 12 | (rs[RS_EMISSIVE_SOURCE] & 3) << 14;
    }
    for (uint32_t i = 0; i < 8; i++) {
      if (!(state.light_enable & (1u << i))) continue;
      uint32_t type;
      // The type is the first 32-bit word of the light's record, copied bit for bit.
      memcpy(&type, state.light[i], 4);
      key.words[1] |= (type & 3) << (2 * i);
    }
  }
  for (uint32_t s = 0; s < 4; s++) {
    const uint32_t t = state.texture_state[s][TSS_TEXCOORD_INDEX];
    const uint32_t f = state.texture_state[s][TSS_TRANSFORM_FLAGS];
    // Packs set number, generation mode, transform count, projection flag and component count for
    // TexCoord. With t = 0x20001, f = 0x102 and two components the word is 0x1 + 0x20 + 0x200 +
    // 0x800 + 0x2000 = 0x2A21.
    key.words[2 + s] = (t & 3) | ((t >> 16) & 7) << 4 | (f & 7) << 8 | ((f >> 8) & 1) << 11 |
                       CoordinateCount(state, t & 3) << 12;
  }
  key.words[6] = rs[RS_VERTEX_BLEND] < 7 ? rs[RS_VERTEX_BLEND] : 0;
  return key;
}

namespace {

// Declares cp, vp and vn, which the lighting, the generated coordinates and the clip-space ending
// use, so it must come before them. Mask bit 0 says that a position is fed and bit 2 a normal.
std::string Position(uint16_t mask, bool normalize, uint32_t blend) {
  const bool fed0 = mask & 1;
  std::string out = fed0 ? "    float4 ip = float4(i.v0.xyz, 1);\n" : "    float4 ip = float4(0,0,0,1);\n";
  if (blend) {
    // Modes 1 and 2 blend two matrices, 3 and 4 three, 5 and 6 four. An odd mode is fed one weight
    // fewer than it has matrices.
    const uint32_t n = blend & 1 ? (blend + 3) / 2 : blend / 2 + 1;
    out += "    float4 bw = " + InputOr(mask, 1, "float4(0,0,0,0)") + ";\n";
    out += (mask & 4) ? "    float4 in_n = float4(i.v2.xyz, 0);\n" : "    float4 in_n = float4(0,0,0,0);\n";
    out += "    float3 vp = 0, vn = 0;\n";
    // Odd modes give the last matrix what the other weights leave.
    if (blend & 1) out += "    float wl = 1;\n";
    for (uint32_t k = 0; k < n; k++) {
      std::string weight = StringPrintf("bw[%u]", k);
      // In mode 3 with weights 0.5 and 0.3, wl drops to 0.2 before the third matrix uses it.
      if (blend & 1) {
        if (k + 1 < n)
          out += StringPrintf("    wl -= bw[%u];\n", k);
        else
          weight = "wl";
      }
      out += StringPrintf("    vp += mul(ip, wvb[%u]).xyz * %s;\n", k, weight.c_str());
      out += StringPrintf("    vn += mul(in_n, wvbn[%u]).xyz * %s;\n", k, weight.c_str());
    }
    // No single matrix covers a blended vertex, so the clip position is taken from the blended vp.
    out += "    float4 cp = mul(float4(vp, 1), pv);\n";
  } else {
    out += "    float4 cp = mul(ip, wvp);\n";
    out += "    float3 vp = mul(ip, wv).xyz;\n";
    // A missing normal becomes zero, which makes the diffuse and specular terms vanish and leaves
    // ambient light.
    out += (mask & 4) ? "    float3 vn = mul(float4(i.v2.xyz, 0), wvn).xyz;\n"
                      : "    float3 vn = mul(float4(0,0,0,0), wvn).xyz;\n";
  }
  // A zero normal is kept as it is, since normalising it would divide by zero.
  if (normalize) out += "    vn = dot(vn, vn) > 0 ? normalize(vn) : vn;\n";
  return out;
}

// Each light owns seven constants, so light 2 starts at lt[14]. As used here they are diffuse,
// specular and ambient colour, position with range in w, direction with cone exponent in w,
// attenuation factors, and cone limits.
std::string Light(uint32_t i, uint32_t type, bool specular) {
  const uint32_t b = 7 * i;
  std::string out = "    {\n        float3 l;\n        float att = 1;\n";
  if (type == LIGHT_DIRECTIONAL) {
    // l points from the surface to the light, hence the minus sign. Distance plays no part, so att
    // stays 1.
    out += StringPrintf("        l = -normalize(lt[%u].xyz);\n", b + 4);
  } else {
    // The 1e-6 floors avoid a division by zero for a vertex at the light or for all-zero factors.
    // Past the range the light contributes nothing.
    out += StringPrintf(
        "        float3 d = lt[%u].xyz - vp;\n"
        "        float dist = length(d);\n"
        "        l = d / max(dist, 1e-6);\n"
        "        att = dist > lt[%u].w ? 0 : 1 / max(lt[%u].x + lt[%u].y * dist + lt[%u].z * dist * dist, 1e-6);\n",
        b + 3, b + 3, b + 5, b + 5, b + 5);
  }
  // A spot light has already been through the positional branch, since the cone needs l and scales
  // its att. With limits 0.9 and 0.7, exponent 1 and rho = 0.8, half the light remains.
  if (type == LIGHT_SPOT) {
    out += StringPrintf(
        "        float rho = dot(-l, normalize(lt[%u].xyz));\n"
        "        att *= rho > lt[%u].x ? 1 : rho <= lt[%u].y ? 0 : "
        "pow(saturate((rho - lt[%u].y) / (lt[%u].x - lt[%u].y)), lt[%u].w);\n",
        b + 4, b + 6, b + 6, b + 6, b + 6, b + 6, b + 4);
  }
  // Ambient light ignores the normal, while diffuse light is cut to zero on surfaces facing away.
  out += StringPrintf(
      "        la += att * lt[%u].rgb;\n"
      "        float nl = dot(vn, l);\n"
      "        ld += att * lt[%u].rgb * max(nl, 0);\n",
      b + 2, b);
  if (specular) {
    // The exponent is mat[4].x. The nl test keeps highlights off surfaces that face away from the
    // light.
    out += StringPrintf(
        "        if (nl > 0) ls += att * lt[%u].rgb * pow(max(dot(vn, normalize(l + eye)), 0), mat[4].x);\n", b + 1);
  }
  return out + "    }\n";
}

// The material colour, or the vertex colour its source names when fed.
std::string Material(uint16_t mask, uint32_t source, const char* material) {
  // Mask bits 3 and 4 say that i.v3 and i.v4 are fed. A source of 0 or 3, or one whose colour is
  // not fed, falls through to the material.
  if (source == 1 && (mask & 8)) return "i.v3";
  if (source == 2 && (mask & 16)) return "i.v4";
  return material;
}

std::string Colors(uint16_t mask, bool pretransformed, const FixedKey& key) {
  const uint32_t w0 = key.words[0];
  std::string out;
  // Pretransformed vertices have no vp or vn to light, so they pass their own colours through even
  // if the key has lighting on. Missing colours become white and zero.
  if (!(w0 & 1) || pretransformed) {
    out = "    oD0 = " + InputOr(mask, 3, "float4(1,1,1,1)") + ";\n";
    out += "    oD1 = " + InputOr(mask, 4, "float4(0,0,0,0)") + ";\n";
  } else {
    const bool specular = w0 & 2;
    out = "    float4 md = " + Material(mask, (w0 >> 8) & 3, "mat[0]") + ";\n";
    out += "    float4 ms = " + Material(mask, (w0 >> 10) & 3, "mat[2]") + ";\n";
    out += "    float4 ma = " + Material(mask, (w0 >> 12) & 3, "mat[1]") + ";\n";
    out += "    float4 me = " + Material(mask, (w0 >> 14) & 3, "mat[3]") + ";\n";
    out += "    float3 la = 0, ld = 0, ls = 0;\n";
    // A local viewer looks from the view-space origin, so the direction varies by vertex;
    // otherwise one fixed direction serves all.
    out += (w0 & 4) ? "    float3 eye = -normalize(vp);\n" : "    float3 eye = float3(0, 0, -1);\n";
    for (uint32_t i = 0; i < 8; i++) {
      const uint32_t type = (key.words[1] >> (2 * i)) & 3;
      if (type) out += Light(i, type, specular);
    }
    // Alpha comes from the diffuse source alone; no light changes it.
    out += "    oD0 = float4(me.rgb + ma.rgb * (amb.rgb + la) + md.rgb * ld, md.a);\n";
    out += specular ? "    oD1 = float4(ms.rgb * ls, ms.a);\n" : "    oD1 = float4(0,0,0,0);\n";
  }
  return out + "    oB0 = oD0;\n    oB1 = oD1;\n";
}

// Unpacks the word MakeFixedKey made: n is the input set, g the generation mode, c the transform
// count. Generated modes read vn and vp, which exist just for untransformed vertices, so the early
// return must cover pretransformed ones.
std::string TexCoord(uint16_t mask, bool pretransformed, uint32_t s, uint32_t w) {
  const uint32_t n = w & 3, g = (w >> 4) & 7, c = (w >> 8) & 7, count = (w >> 12) & 7;
  const std::string src = InputOr(mask, 9 + n, "float4(0,0,0,1)");
  if (pretransformed || (g == 0 && c == 0)) return StringPrintf("    oT%u = %s;\n", s, src.c_str());
  std::string gen;
  switch (g) {
    case 1: gen = "float4(vn, 1)"; break;
    case 2: gen = "float4(vp, 1)"; break;
    case 3: gen = "float4(reflect(normalize(vp), vn), 1)"; break;
    default:
      // A missing coordinate after the last one is 1, so a transform's
      // translation row applies.
      switch (count) {
        case 1: gen = StringPrintf("float4(%s.x, 1, 0, 0)", src.c_str()); break;
        // (0.25, 0.5) becomes (0.25, 0.5, 1, 0): the matrix's third row is added once and its
        // fourth not at all.
        case 2: gen = StringPrintf("float4(%s.xy, 1, 0)", src.c_str()); break;
        case 3: gen = StringPrintf("float4(%s.xyz, 1)", src.c_str()); break;
        default: gen = src;
      }
  }
  if (c == 0) return StringPrintf("    oT%u = %s;\n", s, gen.c_str());
  std::string out = StringPrintf("    {\n        float4 tc = mul(%s, tm[%u]);\n", gen.c_str(), s);
  // With the projection flag the last transformed component also goes to w, where a projected
  // pixel stage divides by it: a count of 3 copies tc[2]. Without the flag w is 1, and z is kept
  // for counts above 2.
  if (w & 0x800)
    out += StringPrintf("        oT%u = float4(tc.xy, tc.z, tc[%u]);\n", s, c >= 4 ? 3 : c - 1);
  else if (c > 2)
    out += StringPrintf("        oT%u = float4(tc.xy, tc.z, 1);\n", s);
  else
    out += StringPrintf("        oT%u = float4(tc.xy, 0, 1);\n", s);
  return out + "    }\n";
}

// The half-pixel shift is built into wvp and pv by the draw path.
const char* const CLIP_ENDING =
    "    VOut o;\n"
    "    o.pos = cp;\n"
    "    o.d0 = saturate(oD0);\n"
    "    o.d1 = saturate(oD1);\n"
    "    o.b0 = o.d0;\n"
    "    o.b1 = o.d1;\n"
    "    o.tc0 = oT0;\n"
    "    o.tc1 = oT1;\n"
    "    o.tc2 = oT2;\n"
    "    o.tc3 = oT3;\n"
    "    o.fogamt = fogfactor(abs(cp.z));\n"
    "    return o;\n"
    "}\n";

}  // namespace

std::string FixedVertexHlsl(uint16_t input_mask, bool pretransformed, uint64_t fixups, const FixedKey& key) {
  std::string out = InterfaceHlsl() + SupportHlsl() + VertexInputHlsl(input_mask, fixups) + RegistersHlsl();
  if (pretransformed) {
    out += "    float4 rhw = " + InputOr(input_mask, 0, "float4(0,0,0,1)") + ";\n";
    // The input carries the reciprocal of w, so 0.5 gives w = 2. Zero is treated as w = 1 to avoid
    // the division.
    out += "    float w = rhw.w == 0 ? 1 : 1 / rhw.w;\n";
    out += "    oPos = float4(rhw.xy, rhw.z / surf.z, w);\n";
  } else {
    // A key read back from a damaged recipe may hold any mode; beyond 6 it
    // blends nothing, as the key maker stores such modes.
    out += Position(input_mask, key.words[0] & 8, key.words[6] <= 6 ? key.words[6] : 0);
  }
  out += Colors(input_mask, pretransformed, key);
  for (uint32_t s = 0; s < 4; s++) out += TexCoord(input_mask, pretransformed, s, key.words[2 + s]);
  // Set in both cases, though CLIP_ENDING derives its fog from cp.z instead.
  out += "    oFog = " + InputOr(input_mask, 5, "float4(0,0,0,0)") + ";\n";
  // CLIP_ENDING needs cp, which Position declares, so pretransformed vertices take the other
  // ending.
  return out + (pretransformed ? ScreenEndingHlsl() : std::string(CLIP_ENDING));
}

}  // namespace gpu
