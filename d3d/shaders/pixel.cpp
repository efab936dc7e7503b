// The pixel program of a key: declarations, helper functions, the four
// texture stages of the register-combiner variant, then the combiners or the
// fixed-function cascade, alpha test, output and id view.
#include <cstdlib>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"

namespace gpu {
namespace {

// Assembles the whole pixel shader text for a key. PixelHlsl writes helpers, declarations and
// per-stage functions ahead of main, since HLSL needs them declared before use. For program 1,
// four CombinerStage objects write the texture lookups in order, later ones naming the t, dp and
// duv values of earlier ones, and CombinerHlsl follows; otherwise FixedPixelHlsl does the work.
// Either way the alpha test, output hook and id view then act on outc. Environment settings are
// read once per process.
const std::string& BumpLevelText() {
  static const std::string text = [] {
    const char* v = getenv("VXM_D3D_BUMPLEVEL");
    return v ? std::string(v) : std::string();
  }();
  return text;
}
bool BumpLevelSet() {
  // Tells a variable that is set from one that is not, which the text alone can't show.
  static const bool set = getenv("VXM_D3D_BUMPLEVEL") != nullptr;
  return set;
}

// Five bits per stage: mode 6 in stage 1 is stored as 6 << 5 = 192.
unsigned ModeOf(const PixelKey& key, int s) { return key.tex_modes >> (5 * s) & 31; }

// With lo 0, hi 256 and d 127, sbyte reads a two's-complement byte: 127 gives 1 and 255 gives
// -1/127. The alpha test compares whole bytes, so its equality cases are exact; function 0
// discards everything and values above 6 pass.
const char* const HELPERS =
    "\n// unorm to byte b, less lo under 128 or hi from 128, over d\n"
    "float3 sbyte(float3 u, float lo, float hi, float d) { float3 b = u * 255; return (b - (b >= 128 ? hi : lo)) / "
    "d; }\n"
    "void alphatest(float a) {\n"
    "    int f = (int)misc.y, v = (int)round(a * 255), r = (int)misc.x;\n"
    "    bool pass = f == 1 ? v < r : f == 2 ? v == r : f == 3 ? v <= r : f == 4 ? v > r :\n"
    "                f == 5 ? v != r : f == 6 ? v >= r : f != 0;\n"
    "    if (!pass) discard;\n"
    "}\n";

std::string Declarations(const PixelKey& key) {
  std::string out;
  for (int s = 0; s < 4; s++) {
    const TexInfo& t = key.tex[s];
    // Depth is tested before the kind, and pairs with the comparison sampler on the next line. A
    // stage without a texture is declared as a plain 2D one, so the name exists either way.
    const char* texture = t.depth ? "Texture2D<float>" : KindOf(t) == 2 ? "Texture3D" : KindOf(t) == 3 ? "TextureCube" : "Texture2D";
    const char* sampler = t.depth ? "SamplerComparisonState" : "SamplerState";
    out += StringPrintf("%s tex%d : register(t%d);\n%s smp%d : register(s%d);\n", texture, s, s, sampler, s, s);
  }
  return out;
}

// Averages an n by n grid centred on uv: n = 3 steps by -1, 0 and 1 times w.xy, n = 2 by -0.5 and
// 0.5. Colour is scaled and clamped per tap before the sum; alpha is not scaled.
std::string SpreadTap(int s) {
  return StringPrintf(
      "float4 spreadtap%d(float2 uv, float4 w, float m) {\n"
      "    int n = (int)w.z;\n"
      "    float4 sum = 0;\n"
      "    for (int y = 0; y < n; y++) {\n"
      "        for (int x = 0; x < n; x++) {\n"
      "            float4 v = tex%d.SampleLevel(smp%d, uv + w.xy * (float2(x, y) - (n - 1) * 0.5), 0);\n"
      "            sum += float4(saturate(v.rgb * m), v.a);\n"
      "        }\n"
      "    }\n"
      "    return sum / (n * n);\n"
      "}\n",
      s, s, s);
}

// The bump map read with its own filtering: signed texels, bilinear within a
// level, linear between levels.
std::string BumpFunctions(int s) {
  // The level is the environment's text or the computed one, biased by bumplum.z and held at or
  // above bumplum.w. It is joined on below rather than passed through the formatter, so a percent
  // sign in it is harmless.
  const std::string lod =
      BumpLevelSet() ? BumpLevelText()
                     : StringPrintf("max(tex%d.CalculateLevelOfDetailUnclamped(smp%d, uv) + bumplum[%d].z, bumplum[%d].w)",
                                    s, s, s, s);
  // HLSL's remainder keeps the sign, so wrapping takes two steps: -1 in a width of 8 becomes -1 +
  // 8 = 7. The floor of -1 catches byte 128, which would give -128/127. The second level is read
  // only when lod has a fraction.
  return StringPrintf(
             "float2 bumptexel%d(int2 p, int2 dim, int level) {\n"
             "    p = (p %% dim + dim) %% dim;\n"
             "    float2 b = tex%d.Load(int3(p, level)).bg * 255;\n"
             "    return max((b - (b >= 128 ? 256 : 0)) / 127, -1);\n"
             "}\n"
             "float2 bumplevel%d(float2 uv, int level) {\n"
             "    uint w, h, n;\n"
             "    tex%d.GetDimensions(0, w, h, n);\n"
             "    int2 dim = max(int2(w, h) >> level, 1);\n"
             "    float2 p = uv * dim - 0.5;\n"
             "    float2 f = p - floor(p);\n"
             "    int2 b = int2(floor(p));\n"
             "    float2 s00 = bumptexel%d(b, dim, level), s10 = bumptexel%d(b + int2(1, 0), dim, level);\n"
             "    float2 s01 = bumptexel%d(b + int2(0, 1), dim, level), s11 = bumptexel%d(b + int2(1, 1), dim, level);\n"
             "    return lerp(lerp(s00, s10, f.x), lerp(s01, s11, f.x), f.y);\n"
             "}\n"
             "float2 bumpduv%d(float2 uv) {\n"
             "    uint w, h, n;\n"
             "    tex%d.GetDimensions(0, w, h, n);\n"
             "    float lod = clamp(",
             s, s, s, s, s, s, s, s, s, s) +
         lod +
         StringPrintf(
             ", 0, n - 1.0);\n"
             "    float l0 = floor(lod);\n"
             "    float2 r = bumplevel%d(uv, (int)l0);\n"
             "    if (lod > l0) r = lerp(r, bumplevel%d(uv, (int)min(l0 + 1, n - 1.0)), lod - l0);\n"
             "    return r;\n"
             "}\n",
             s, s);
}

// One texture stage of the register-combiner variant.
class CombinerStage {
 public:
  // Holds references into the key, so it must not outlive it. x_ is built from t_, so t_ has to
  // stay declared before it.
  CombinerStage(const PixelKey& key, int s) : key_(key), s_(s), t_(key.tex[s]), x_(CoordinateSuffix(t_, s)) {}

  // Writes the stage's statements, with a declaration of its t register in every mode. The Lookup
  // call is an argument of R, so it has already stored u_ when R's body checks it.
  std::string Text() {
    const unsigned m = ModeOf(key_, s_);
    const int s = s_;
    const unsigned a = InputTexture(s);
    const std::string c = StringPrintf("tc%d", s);
    switch (m) {
      case 0: return R("float4(0,0,0,1)");
      case 1: return R(Lookup2(StringPrintf("%s.xy / %s.w", c.c_str(), c.c_str())));
      case 2:
        // A depth texture goes straight to its shadow function and sets no u_, so no bump offsets
        // are written for it.
        if (t_.depth) {
          return R(StringPrintf("shadow%d((%s.xy / %s.w)%s, %s.z / %s.w, %d, i.pos.xy, texsize[%d].xy)", s, c.c_str(),
                                c.c_str(), x_.c_str(), c.c_str(), c.c_str(), t_.depth, s));
        }
        return R(Lookup3(StringPrintf("%s.xyz / %s.w", c.c_str(), c.c_str())));
      case 3: return R(Lookup3(c + ".xyz"));
      case 4: return R(c);
      // Samples nothing and tests the signs of the four coordinate components. A set bit discards
      // at zero or above, a clear one below zero; stage 1's y uses bit 5.
      case 5: {
        std::string out = R("0");
        for (int k = 0; k < 4; k++) {
          const bool ge = key_.compare_mode >> (4 * s + k) & 1;
          out += StringPrintf("if (%s.%c %s 0) discard;\n", c.c_str(), "xyzw"[k], ge ? ">=" : "<");
        }
        return out;
      }
      case 6:
      case 7: {
        // A bump-map input has its filtered offsets declared already by its own stage; any other
        // input is decoded from the sampled texel, blue as x and green as y. The a < 4 test keeps
        // a four-bit index inside the texture array.
        std::string out = a < 4 && (key_.tex[a].flags & TEX_BUMP_MAP)
                              ? StringPrintf("float2 duv%d = duv%u;\n", s, a)
                              : StringPrintf("float2 duv%d = sbyte(t%u.bgr, 0, 256, 127).xy;\n", s, a);
        // Runs the offset through a 2x2 matrix: u gains m.x * du + m.z * dv and v gains m.y * du +
        // m.w * dv.
        out += R(Lookup2(StringPrintf("%s.xy + float2(dot(bumpmat[%d].xz, duv%d), dot(bumpmat[%d].yw, duv%d))",
                                      c.c_str(), s, s, s, s)));
        // Must follow the lookup, because it scales the texel just fetched.
        if (m == 7) out += StringPrintf("t%d *= bumplum[%d].x * t%u.r + bumplum[%d].y;\n", s, s, a, s);
        return out;
      }
      // Takes its first coordinate from the dp value that the stage before must have declared, as
      // modes 10 and 17 do.
      case 9: return Dot() + R(Lookup2(StringPrintf("float2(dp%d, dp%d)", s - 1, s)));
      case 10:
      case 17: return Dot() + R("0");
      case 11:
        // Looks ahead: as stage 2 it computes stage 3's dot product early. The n suffix keeps dp2n
        // apart from this stage's own dp2.
        return Dot() + StringPrintf("float dp%d%s = dot(tc%d.xyz, %s);\n", s, "n", s + 1, MappedInput(3).c_str()) +
               R(Lookup3(StringPrintf("float3(dp%d, dp%d, dp%dn)", s - 1, s, s)));
      case 12:
        // Stages s - 2 and s - 1 supply the first two normal components, and the w components of
        // the three coordinates form the eye vector. Dividing by dot(nrm, nrm) makes the normal's
        // length irrelevant.
        return Dot() +
               StringPrintf("float3 nrm%d = float3(dp%d, dp%d, dp%d), eye%d = float3(tc%d.w, tc%d.w, tc%d.w);\n", s,
                            s - 2, s - 1, s, s, s - 2, s - 1, s) +
               StringPrintf("float3 refl%d = 2 * nrm%d * dot(nrm%d, eye%d) / dot(nrm%d, nrm%d) - eye%d;\n", s, s, s, s,
                            s, s, s) +
               R(Lookup3(StringPrintf("refl%d", s)));
      case 13:
      // The input's colour serves as the coordinate here: alpha and red, or green and blue for the
      // next mode.
      case 14: return Dot() + R(Lookup3(StringPrintf("float3(dp%d, dp%d, dp%d)", s - 2, s - 1, s)));
      case 15: return R(Lookup2(StringPrintf("t%u.ar", a)));
      case 16: return R(Lookup2(StringPrintf("t%u.gb", a)));
      default: return R("0");  // 8 and 18 to 31
    }
  }

 private:
  // Stage 1 can only read texture 0. Stage 2 uses bits 16 to 19 of input_tex, any other stage bits
  // 20 to 23.
  unsigned InputTexture(int s) const {
    if (s == 1) return 0;
    return s == 2 ? key_.input_tex >> 16 & 15 : key_.input_tex >> 20 & 15;
  }

  // The input texture of stage s through its dot mapping.
  std::string MappedInput(int s) const {
    const unsigned a = InputTexture(s);
    // There is no field for stage 0, so stage 1 starts at bit 0 and stage 2 at bit 4.
    const unsigned mapping = s == 0 ? 0 : key_.dot_mapping >> (4 * (s - 1)) & 15;
    switch (mapping) {
      // Centred on 128: byte 128 gives 0 and 255 gives 1.
      case 1: return StringPrintf("sbyte(t%u.rgb, 128, 128, 127)", a);
      // Has no exact zero: byte 127 gives 127.5 / 127.5 = 1 and byte 128 gives -1.
      case 2: return StringPrintf("sbyte(t%u.rgb, -0.5, 255.5, 127.5)", a);
      case 3: return StringPrintf("sbyte(t%u.rgb, 0, 256, 127)", a);
      default: return StringPrintf("t%u.rgb", a);
    }
  }

  std::string Dot() const {
    return StringPrintf("float dp%d%s = dot(tc%d.xyz, %s);\n", s_, "", s_, MappedInput(s_).c_str());
  }

  std::string Read2(const std::string& u) const {
    if (t_.flags & TEX_WIDE_TAPS) {
      return StringPrintf("spreadtap%d(%s, spread[%d], %s)", s_, u.c_str(), s_,
                          ActiveShaderHooks().ReadScale(t_).c_str());
    }
    return StringPrintf("tex%d.Sample(smp%d, %s)", s_, s_, u.c_str());
  }

  // Fits a two-component coordinate to whatever kind is bound: a cube gets z = 1, a volume its z =
  // 0 face. Only the 2D case records u_. No texture gives opaque black, unlike the white of the
  // fixed-function path.
  std::string Lookup2(const std::string& e) {
    switch (KindOf(t_)) {
      case 3: return CubeLookup(t_, s_, "float3(" + e + ", 1)");
      case 2: return StringPrintf("tex%d.Sample(smp%d, float3(%s, 0))", s_, s_, e.c_str());
      case 1: u_ = "(" + e + ")" + x_; return Read2(u_);
      default: return "float4(0,0,0,1)";
    }
  }

  std::string Lookup3(const std::string& e3) {
    switch (KindOf(t_)) {
      case 3: return CubeLookup(t_, s_, e3);
      case 2: return StringPrintf("tex%d.Sample(smp%d, %s)", s_, s_, e3.c_str());
      // A 2D texture drops the third component, and the brackets let the swizzle and suffix apply
      // to the whole expression.
      case 1: u_ = StringPrintf("(%s).xy%s", e3.c_str(), x_.c_str()); return Read2(u_);
      default: return "float4(0,0,0,1)";
    }
  }

  // The result line; a bump map also gets its filtered offsets for a later
  // bump-environment stage. Modes 6 and 7 have declared duv already, so the
  // filtered value replaces theirs.
  std::string R(const std::string& x) const {
    std::string out = StringPrintf("float4 t%d = %s;\n", s_, x.c_str());
    // A filled u_ means that a 2D lookup took place, which matches the textures PixelHlsl writes
    // bump functions for.
    if ((t_.flags & TEX_BUMP_MAP) && !u_.empty()) {
      const unsigned m = ModeOf(key_, s_);
      out += StringPrintf(m == 6 || m == 7 ? "duv%d = bumpduv%d(%s);\n" : "float2 duv%d = bumpduv%d(%s);\n", s_, s_,
                          u_.c_str());
    }
    return out;
  }

  const PixelKey& key_;
  const int s_;
  const TexInfo& t_;
  const std::string x_;
  std::string u_;  // the stage's 2D lookup coordinate, once a lookup made one
};

// Mode 2 writes qsnap.w as colour bytes: 300 gives red 44 and green 16. Other positive modes tint
// by qsnap.z, with hues repeating every 24 ids from red at 1, and keep some of the picture's
// brightness. Zero and negative modes add nothing.
std::string IdViewLines() {
  const int mode = IdViewMode();
  if (mode == 2) {
    return "if (qsnap.z < 0) outc = float4(fmod(qsnap.w, 256.0) / 255.0, floor(qsnap.w / 256.0) * 16.0 / 255.0, "
           "200.0 / 255.0, 1);\n";
  }
  if (mode > 0) {
    return "if (qsnap.z > 0) {\n"
           "    float h = (qsnap.z - 1) / 24;\n"
           "    float3 hue = saturate(abs(frac(h + float3(0, 2.0 / 3, 1.0 / 3)) * 6 - 3) - 1);\n"
           "    float l = dot(outc.rgb, float3(0.3, 0.59, 0.11));\n"
           "    outc.rgb = hue * (0.35 + 0.9 * l);\n"
           "}\n";
  }
  return {};
}

}  // namespace

std::string CubeLookup(const TexInfo& t, int s, const std::string& coordinate) {
  std::string hooked = ActiveShaderHooks().Cube(t, s, coordinate);
  if (!hooked.empty()) return hooked;
  return StringPrintf("tex%d.Sample(smp%d, %s)", s, s, coordinate.c_str());
}

// The text starts with an operator, so it must follow a complete operand. The division binds
// before the addition, which leaves the offset in normalised units.
std::string CoordinateSuffix(const TexInfo& t, int s) {
  std::string x = t.linear ? StringPrintf(" / texsize[%d].xy", s) : std::string();
  return x + StringPrintf(" + texsize[%d].zw", s);
}

int IdViewMode() {
  static const int mode = [] {
    const char* v = getenv("VXM_D3D_IDVIEW");
    if (!v) return 0;
    const long n = strtol(v, nullptr, 10);
    // Keeps a long that is wider than int in range. Text without a leading number gives 0, the
    // same as an unset variable.
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : n < -0x7FFFFFFF ? -0x7FFFFFFF : static_cast<int>(n);
  }();
  return mode;
}

bool IdView() { return IdViewMode() > 0; }

std::string PixelHlsl(const PixelKey& key) {
  const ShaderHooks& hooks = ActiveShaderHooks();
  std::string out = InterfaceHlsl();
  out.reserve(16384);
  out += HELPERS;
  out += Declarations(key);
  for (int s = 0; s < 4; s++) {
    const TexInfo& t = key.tex[s];
    // Functions are written only for stages that use them, and depth is tested first, as the
    // lookups do.
    if (t.depth) {
      out += hooks.Shadow(s);
    } else if (KindOf(t) == 1 && (t.flags & TEX_WIDE_TAPS)) {
      out += SpreadTap(s);
    }
  }
  // A depth texture is no bump map: its texels have no channels to read.
  for (int s = 0; s < 4; s++) {
    const TexInfo& t = key.tex[s];
    if ((t.flags & TEX_BUMP_MAP) && KindOf(t) == 1 && !t.depth) out += BumpFunctions(s);
  }
  out += "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n";
  out += "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
  out += key.two_sided ? "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"
                       : "    float4 v0 = i.d0, v1 = i.d1;\n";
  // misc.w switches the secondary colour off at run time, without a separate shader.
  out += "    if (misc.w == 0) v1 = float4(0, 0, 0, 1);\n";
  out += "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n";
  if (key.program == 1) {
    for (int s = 0; s < 4; s++) {
      out += CombinerStage(key, s).Text();
      // The hook's text follows the stage's, once the t register exists.
      out += hooks.Fetched(key.tex[s], s);
    }
    for (int s = 0; s < 4; s++) {
      const unsigned m = ModeOf(key, s);
      // Discards come after all four lookups here, and modes that sample no texture are left out
      // because their t value is not a texel.
      if ((key.kill >> s & 1) && m != 0 && m != 4 && m != 5 && m != 10 && m != 17) {
        out += StringPrintf("if (t%d.a == 0) discard;\n", s);
      }
    }
    // r0's alpha starts as the first texture's alpha, or 1 when stage 0 is off.
    out += StringPrintf("float4 r0 = float4(0, 0, 0, %s), r1 = 0;\n", ModeOf(key, 0) != 0 ? "t0.a" : "1");
    out += CombinerHlsl(key);
  } else {
    out += FixedPixelHlsl(key);
  }
  // The alpha test sees the value before the output hook changes it. The id view comes last, so
  // the hook can't alter its colours.
  out += "alphatest(outc.a);\n";
  out += hooks.Output();
  out += IdViewLines();
  out += "return outc;\n}\n";
  return out;
}

}  // namespace gpu
