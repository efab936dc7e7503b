// The shader hooks' defaults and the text formatter of every generator.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"

namespace gpu {

// Supplies the parts of generated shader text that an installed hook object can replace.
// Generators call ActiveShaderHooks, which returns g_shader_hooks if set and a shared default
// object otherwise, and paste the returned strings into their HLSL. PixelHlsl keeps that reference
// while it builds a shader, so the installed object must stay alive that long.
ShaderHooks* g_shader_hooks = nullptr;

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // The first pass only measures. It uses up its argument list, so it runs on a copy and leaves
  // args for the writing pass.
  const int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string out;
  // An empty result or a formatting error yields an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // The extra byte is the terminator, which lands on the string's own.
    vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

const ShaderHooks& ActiveShaderHooks() {
  static const ShaderHooks defaults;
  return g_shader_hooks ? *g_shader_hooks : defaults;
}

namespace {

bool ManualShadow() {
  // The variable is read once, on the first call; later changes have no effect.
  static bool manual = [] {
    const char* v = getenv("VXM_D3D_SHADOW_MODE");
    return v && strcmp(v, "manual") == 0;
  }();
  return manual;
}

}  // namespace

std::string ShaderHooks::Constants() const { return "    float4 ext;\n"; }

// z arrives in depth-buffer units and is scaled to 0..1: format 2 divides by 65535, others by
// 16777215. Both variants below share this opening and signature, so callers needn't know which is
// active.
std::string ShaderHooks::Shadow(int s) const {
  const std::string head = StringPrintf(
      "float4 shadow%d(float2 uv, float z, int fmt, float2 px, float2 size) {\n"
      "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
      "    float r = clamp(z, 0, mx) / mx;\n",
      s);
  if (!ManualShadow()) {
    return "// the sampler compares, a linear filter blends the four results like the console does\n" + head +
           StringPrintf("    return tex%d.SampleCmpLevelZero(smp%d, uv, r).xxxx;\n}\n", s, s);
  }
  // Compares four texels first and then blends the pass results, not the depths: one pass of four
  // at the centre gives 0.25. Texel positions are clamped to the map's edges.
  return StringPrintf(
             "float shadowcmp%d(float t, float r) {\n"
             "    int c = int(misc.z);\n"
             "    bool pass = c == 1 ? t < r : c == 2 ? t == r : c == 3 ? t <= r : c == 4 ? t > r :\n"
             "                c == 5 ? t != r : c == 6 ? t >= r : c == 7;\n"
             "    return pass ? 1.0 : 0.0;\n"
             "}\n",
             s) +
         head +
         StringPrintf(
             "    uint tw, th;\n"
             "    tex%d.GetDimensions(tw, th);\n"
             "    size = float2(tw, th);  // the map as drawn (Shadow Resolution)\n"
             "    float2 t = uv * size - 0.5;\n"
             "    float2 b = floor(t);\n"
             "    float2 f = t - floor(t);\n"
             "    float2 hi = size - 1;\n"
             "    float s00 = shadowcmp%d(tex%d.Load(int3(clamp(b, 0, hi), 0)).x, r);\n"
             "    float s10 = shadowcmp%d(tex%d.Load(int3(clamp(b + float2(1, 0), 0, hi), 0)).x, r);\n"
             "    float s01 = shadowcmp%d(tex%d.Load(int3(clamp(b + float2(0, 1), 0, hi), 0)).x, r);\n"
             "    float s11 = shadowcmp%d(tex%d.Load(int3(clamp(b + float2(1, 1), 0, hi), 0)).x, r);\n"
             "    return lerp(lerp(s00, s10, f.x), lerp(s01, s11, f.x), f.y).xxxx;\n"
             "}\n",
             s, s, s, s, s, s, s, s, s);
}

std::string ShaderHooks::ReadScale(const TexInfo&) const { return "1"; }
// Empty text tells CubeLookup to write the plain sample.
std::string ShaderHooks::Cube(const TexInfo&, int, const std::string&) const { return {}; }
std::string ShaderHooks::Fetched(const TexInfo&, int) const { return {}; }
std::string ShaderHooks::Output() const { return "outc.rgb = saturate(outc.rgb);\n"; }

}  // namespace gpu
