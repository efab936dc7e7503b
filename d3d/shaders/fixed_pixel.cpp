// The fixed-function texture stage cascade: per stage a texture lookup, a
// colour and an alpha operation on up to three arguments, and a result
// register; then the specular colour and fog.
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"

namespace gpu {
namespace {

// Turns the stage settings of a pixel key into HLSL statements. FixedPixelHlsl walks the stages;
// for one that runs it builds the coordinate text, then appends the lookup, the hook's text, the
// kill test and a combine line whose expressions come from Operation over Argument strings. The
// generated lines pass values on through cur, tmp and the t registers, so stages must be written
// in ascending order. The text relies on v0, v1, the tc values, fogin and i being declared before
// it, and it leaves the result in outc.
constexpr uint32_t SEL_TEXTURE = 2, RESULT_TEMP = 5;

// The low four bits pick the register. Bits 16 and 32 only modify what is read, so an argument of
// 34 (2 + 32) still counts as the texture.
bool Selects(uint32_t arg) { return (arg & 15) == SEL_TEXTURE; }

// Must agree with what Operation writes for the same code: 2 and 3 pass one argument through, so
// the other may name a missing texture without harm.
bool ReadsTexture(uint32_t op, uint32_t arg1, uint32_t arg2, uint32_t arg0) {
  if (op == 2) return Selects(arg1);
  if (op == 3) return Selects(arg2);
  // These two use the texture's own alpha as the blend factor, so they need a texture even if no
  // argument names it.
  if (op == 14 || op == 16) return true;
  if ((op == 23 || op == 24) && Selects(arg0)) return true;
  return Selects(arg1) || Selects(arg2);
}

// The alpha spread is applied before the complement. With w = 0x31 the colour form grows from
// "cur" to "(cur).aaaa", "(1 - (cur).aaaa)" and at last "((1 - (cur).aaaa)).rgb".
std::string Argument(uint32_t w, int s, bool alpha) {
  // The null at index 2 is not read, because the texture selector is handled before the table.
  // Selectors 6 to 15 fall back to cur.
  static const char* const REGS[6] = {"v0", "cur", nullptr, "tfactor", "v1", "tmp"};
  const unsigned sel = w & 15;
  std::string x = sel == SEL_TEXTURE ? StringPrintf("t%d", s) : sel < 6 ? REGS[sel] : "cur";
  if (w & 32) x = "(" + x + ").aaaa";
  if (w & 16) x = "(1 - " + x + ")";
  // The outer brackets make the swizzle apply to the whole expression. Operation counts on the
  // colour form ending in the four characters ".rgb".
  return "(" + x + ")" + (alpha ? ".a" : ".rgb");
}

// The expression is neither bracketed nor clamped here; the caller wraps it in saturate(), which
// the adding, subtracting and scaling codes need to stay within 0 to 1.
std::string Operation(uint32_t op, const std::string& a1, const std::string& a2, const std::string& a0, int s,
                      bool alpha) {
  switch (op) {
    case 2: return a1;
    case 3: return a2;
    case 4: return a1 + " * " + a2;
    case 5: return a1 + " * " + a2 + " * 2";
    case 6: return a1 + " * " + a2 + " * 4";
    case 7: return a1 + " + " + a2;
    case 8: return a1 + " + " + a2 + " - 0.5";
    case 9: return "(" + a1 + " + " + a2 + " - 0.5) * 2";
    case 10: return a1 + " - " + a2;
    // A sum that can't pass 1 for inputs within 0 to 1: 0.5 and 0.5 give 0.5 + 0.5 * 0.5 = 0.75.
    case 11: return a1 + " + " + a2 + " * (1 - " + a1 + ")";
    // The lerp starts from the second argument, so a factor of 1 yields the first. Codes 12 to 15
    // differ just in whose alpha is the factor.
    case 12: return "lerp(" + a2 + ", " + a1 + ", v0.a)";
    case 13: return "lerp(" + a2 + ", " + a1 + ", cur.a)";
    case 14: return StringPrintf("lerp(%s, %s, t%d.a)", a2.c_str(), a1.c_str(), s);
    case 15: return "lerp(" + a2 + ", " + a1 + ", tfactor.a)";
    case 16: return StringPrintf("%s + %s * (1 - t%d.a)", a1.c_str(), a2.c_str(), s);
    case 18:
    case 19:
    case 20:
    case 21: {
      // These codes mix colour with the first argument's alpha; the alpha channel just takes the
      // first argument.
      if (alpha) return a1;
      // Cuts ".rgb" off and puts ".a" on, so "(t0).rgb" becomes "(t0).a". This holds for the
      // colour form only, hence the return above.
      const std::string a1a = a1.substr(0, a1.size() - 4) + ".a";
      if (op == 18) return a1 + " + " + a2 + " * " + a1a;
      if (op == 19) return a1 + " * " + a2 + " + " + a1a;
      if (op == 20) return a1 + " + " + a2 + " * (1 - " + a1a + ")";
      return "(1 - " + a1 + ") * " + a2 + " + " + a1a;
    }
    case 22:
      // The alpha form is a one-component dot: the padding components are
      // 0.5 so that they vanish after the bias.
      if (alpha) {
        return "saturate(dot((float3(" + a1 + ", 0.5, 0.5) - 0.5) * 2, (float3(" + a2 + ", 0.5, 0.5) - 0.5) * 2))";
      }
      // Both inputs are spread from 0..1 to -1..1, so 0.5 counts as zero. The single dot value
      // then fills all three colour channels when it is assigned to c3.
      return "saturate(dot((" + a1 + " - 0.5) * 2, (" + a2 + " - 0.5) * 2))";
    case 23: return a0 + " + " + a1 + " * " + a2;
    case 24: return "lerp(" + a2 + ", " + a1 + ", " + a0 + ")";
    // A code without a case keeps the current value.
    default: return alpha ? "cur.a" : "cur.rgb";
  }
}

// The alpha-weighted filter of flat draws: transparent texels give no colour
// to their neighbours. "UV" is the coordinate, "$" the stage.
const char* const WEIGHTED =
    "float4 t$;\n"
    "if (qsnap.y > 0) {\n"
    "    uint tw$, th$, tn$;\n"
    "    tex$.GetDimensions(0, tw$, th$, tn$);\n"
    "    float2 sz$ = float2(tw$, th$);\n"
    "    float2 f$ = (UV) * sz$ - 0.5;\n"
    "    float2 b$ = floor(f$);\n"
    "    float2 w$ = f$ - b$;\n"
    "    float4 c00$ = tex$.SampleLevel(smp$, (b$ + 0.5) / sz$, 0);\n"
    "    float4 c10$ = tex$.SampleLevel(smp$, (b$ + float2(1.5, 0.5)) / sz$, 0);\n"
    "    float4 c01$ = tex$.SampleLevel(smp$, (b$ + float2(0.5, 1.5)) / sz$, 0);\n"
    "    float4 c11$ = tex$.SampleLevel(smp$, (b$ + 1.5) / sz$, 0);\n"
    "    float4 wq$ = float4((1 - w$.x) * (1 - w$.y), w$.x * (1 - w$.y), (1 - w$.x) * w$.y, w$.x * w$.y);\n"
    "    float4 al$ = float4(c00$.a, c10$.a, c01$.a, c11$.a);\n"
    "    float4 aw$ = wq$ * al$;\n"
    "    float sa$ = dot(aw$, 1);\n"
    "    float3 rgb$ = sa$ > 0 ? (c00$.rgb * aw$.x + c10$.rgb * aw$.y + c01$.rgb * aw$.z + c11$.rgb * aw$.w) / sa$\n"
    "                          : c00$.rgb * wq$.x + c10$.rgb * wq$.y + c01$.rgb * wq$.z + c11$.rgb * wq$.w;\n"
    "    float near$ = w$.x < 0.5 ? (w$.y < 0.5 ? al$.x : al$.z) : (w$.y < 0.5 ? al$.y : al$.w);\n"
    "    t$ = float4(rgb$, all(abs(al$ - 0.5) > 0.48) ? near$ : sa$);\n"
    "} else {\n"
    "    t$ = tex$.Sample(smp$, UV);\n"
    "}\n";

// Expands the template in one pass, so inserted coordinate text is not scanned again; s must be a
// single digit. In the result, dividing by the alpha sum undoes the alpha weighting, and a sum of
// zero falls back to plain bilinear colour. If all four alphas lie within 0.02 of 0 or 1, the
// nearest texel's alpha is taken, which keeps cut-out edges hard.
std::string Weighted(const std::string& u, int s) {
  std::string out;
  const char digit = static_cast<char>('0' + s);
  for (const char* p = WEIGHTED; *p; p++) {
    if (p[0] == 'U' && p[1] == 'V') {
      out += u;
      // Steps over the V; the loop's own increment then moves on.
      p++;
    } else if (*p == '$') {
      out += digit;
    } else {
      out += *p;
    }
  }
  return out;
}

// A coordinate offset fades to nothing within 3 % of the picture's edge
// towards which it points.
std::string HeatHaze(const std::string& u, int s) {
  // The inner braces let several stages declare b and d, while hz stays visible to the lookup.
  // With b.x = 0.985 and a positive d.x the factor is 0.015 / 0.03 = 0.5; a negative d.x there is
  // kept whole.
  return StringPrintf(
      "float2 hz%d;\n"
      "{\n"
      "    float2 b = i.pos.xy / (surf.xy * surf.w);\n"
      "    float2 d = (%s) - b;\n"
      "    d.x *= d.x > 0 ? saturate((1 - b.x) / 0.03) : saturate(b.x / 0.03);\n"
      "    d.y *= d.y > 0 ? saturate((1 - b.y) / 0.03) : saturate(b.y / 0.03);\n"
      "    hz%d = b + d;\n"
      "}\n",
      s, u.c_str(), s);
}

// Declares the stage's t register on every path, so the hook, kill and combine lines that follow
// can name it.
std::string Lookup(const PixelKey& key, int s, const std::string& u, const std::string& x) {
  const TexInfo& t = key.tex[s];
  // Tested before the kind. The comparison builds its position from tc itself, so the clamp or
  // haze held in u has no effect on depth textures.
  if (t.depth) {
    return StringPrintf("float4 t%d = shadow%d((tc%d.xy / tc%d.w)%s, tc%d.z / tc%d.w, %d, i.pos.xy, texsize[%d].xy);\n",
                        s, s, s, s, x.c_str(), s, s, t.depth, s);
  }
  switch (KindOf(t)) {
    case 3: return StringPrintf("float4 t%d = %s;\n", s, CubeLookup(t, s, StringPrintf("tc%d.xyz", s)).c_str());
    case 1:
      // Wide taps win over the alpha-weighted filter when a texture carries both flags.
      if (t.flags & TEX_WIDE_TAPS) {
        return StringPrintf("float4 t%d = spreadtap%d(%s, spread[%d], %s);\n", s, s, u.c_str(), s,
                            ActiveShaderHooks().ReadScale(t).c_str());
      }
      if (key.flat_draw && (t.flags & TEX_WEIGHTED)) return Weighted(u, s);
      return StringPrintf("float4 t%d = tex%d.Sample(smp%d, %s);\n", s, s, s, u.c_str());
    case 2: return StringPrintf("float4 t%d = tex%d.Sample(smp%d, tc%d.xyz);\n", s, s, s, s);
    // Reached by a stage that has no texture but whose operations don't read one.
    default: return StringPrintf("float4 t%d = float4(1,1,1,1);\n", s);
  }
}

}  // namespace

// cur starts as v0, so with no active stage the output is the vertex colour plus specular and fog.
std::string FixedPixelHlsl(const PixelKey& key) {
  std::string out = "float4 cur = v0, tmp = 0;\n";
  // A sprite key runs stage 3 alone.
  for (int s = key.sprite ? 3 : 0; s < 4; s++) {
    const PixelStage& st = key.stages[s];
    const TexInfo& t = key.tex[s];
    // Ends the whole cascade, so later stages are ignored even if they hold operations.
    if (st.color_op < 2) break;
    // A stage that would read a missing texture ends the cascade too. An alpha operation below 2
    // is skipped in this test because it reads no argument.
    if (KindOf(t) == 0 &&
        (ReadsTexture(st.color_op, st.color_arg1, st.color_arg2, st.color_arg0) ||
         (st.alpha_op >= 2 && ReadsTexture(st.alpha_op, st.alpha_arg1, st.alpha_arg2, st.alpha_arg0)))) {
      break;
    }
    const std::string x = CoordinateSuffix(t, s);
    std::string u;
    // Projection comes first, so a projected stage of a flat draw gets no clamp.
    if (key.projected >> s & 1) {
      u = StringPrintf("(tc%d.xy / tc%d.w)%s", s, s, x.c_str());
    } else if (key.flat_draw) {
      // The clamp works on the raw coordinate; the suffix with its scale and offset comes after
      // it.
      u = StringPrintf("(qsnap.x > 0 ? clamp(tc%d.xy, uvc[%d].xy, uvc[%d].zw) : tc%d.xy)", s, s, s, s) + x;
    } else {
      u = StringPrintf("tc%d.xy", s) + x;
    }
    // kill holds two sets of four bits: stage 1 uses bit 1 for the alpha discard and bit 5 for the
    // haze.
    if (key.kill >> (4 + s) & 1) {
      out += HeatHaze(u, s);
      u = StringPrintf("hz%d", s);
    }
    out += Lookup(key, s, u, x);
    // Placed between the lookup and the kill test, so the discard sees whatever the hook's text
    // did to the texel.
    out += ActiveShaderHooks().Fetched(t, s);
    if (key.kill >> s & 1) out += StringPrintf("if (t%d.a == 0) discard;\n", s);
    const std::string colour =
        Operation(st.color_op, Argument(st.color_arg1, s, false), Argument(st.color_arg2, s, false),
                  Argument(st.color_arg0, s, false), s, false);
    // Without an alpha operation the alpha comes from cur, even when the result goes to tmp.
    const std::string alpha = st.alpha_op < 2 ? "cur.a"
                                              : Operation(st.alpha_op, Argument(st.alpha_arg1, s, true),
                                                          Argument(st.alpha_arg2, s, true),
                                                          Argument(st.alpha_arg0, s, true), s, true);
    // Both values are worked out before the register is written, so the alpha expression still
    // sees the old cur. The braces let every stage reuse the names c3 and c1.
    out += StringPrintf("{ float3 c3 = saturate(%s); float c1 = saturate(%s); %s = float4(c3, c1); }\n",
                        colour.c_str(), alpha.c_str(), st.result_arg == RESULT_TEMP ? "tmp" : "cur");
  }
  // Specular is added after the last stage and clamped before fog. fogin.a is the share of the
  // colour kept: 1 leaves it alone, 0 gives pure fog colour. Alpha is not fogged.
  return out + "cur.rgb = saturate(cur.rgb + v1.rgb);\n" +
         "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n";
}

}  // namespace gpu
