// The pure decisions of one draw: its shader hashes, its pipeline key with
// the depth biases and debug switches, the sampler of a texture stage, and
// the per-draw constants. Their values are keys of the cache files or reach
// the generated shaders byte for byte.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "d3d/vulkan/adjust.h"
#include "d3d/vulkan/draw.h"

namespace gpu::vkb {

namespace {

// Both ProgramHash and PixelHash start from this value, so changing it changes their results and
// orphans whatever is stored under them.
constexpr uint64_t SEED = 0x14650FB0739D0383ull;


// Unpacks 0xAARRGGBB into red, green, blue, alpha order: 0x80FF0000 gives 1, 0, 0 and about 0.502.
// Alpha needs no mask because an unsigned shift brings in zeros.
void Color(uint32_t argb, float out[4]) {
  out[0] = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(argb & 0xFF) / 255.0f;
  out[3] = static_cast<float>(argb >> 24) / 255.0f;
}

// The offset counts bytes while the array holds 32-bit words, so 0x304 reads element 193. A
// multiple of four is expected, as the division drops any remainder.
uint32_t M(const State& s, uint32_t offset) { return s.method[offset / 4]; }

// Row-major 4 x 4 products with row vectors.
void Mul(const float a[16], const float b[16], float out[16]) {
  // The product is built in a local so that out may be the same array as a or b; FillConstants
  // relies on this with Mul(m, map, m).
  float r[16];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      float v = 0;
      for (int k = 0; k < 4; k++) v += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = v;
    }
  memcpy(out, r, sizeof r);
}

// Stored column by column, as the shaders' float4x4 reads it.
void Store(const float m[16], float out[16]) {
  // A translation held in m[12] to m[14] lands in out[3], out[7] and out[11]. Unlike Mul this
  // writes straight into out, so the two arrays must not overlap.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[j * 4 + i] = m[i * 4 + j];
}

const float* Matrix(const State& s, uint32_t n) { return &s.transform[n][0][0]; }

// Inverse transpose of the upper 3 x 3, 0 when singular; row-major.
void NormalMatrix(const float m[16], float out[16]) {
  // Clears all 16 floats first. The fourth row and column, out[15] included, stay zero even when
  // the inverse exists.
  memset(out, 0, 64);
  const float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
  const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (det == 0.0f) return;
  const float inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                        (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                        (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  // inv holds the inverse row by row, and swapping the indices here does the transpose. A scale of
  // 2 along x alone gives a diagonal of 0.5, 1, 1.
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++) out[r * 4 + k] = inv[k * 3 + r];
}

}  // namespace

// An unset variable gives 3, but text that is no number or lies outside 1 to 8 gives 1, which
// leaves the slope unscaled: "9" becomes 1, not 8. Trailing text is ignored, so "2.5x" gives 2.5.
// NaN fails both comparisons and also gives 1.
float ParseZslope(const char* text) {
  if (!text) return 3.0f;
  char* end = nullptr;
  const float v = strtof(text, &end);
  return end != text && v >= 1.0f && v <= 8.0f ? v : 1.0f;
}

// Members assigned under an if keep the default from DrawSwitches while their variable is unset;
// the others are overwritten on each call.
DrawSwitches ReadDrawSwitches() {
  DrawSwitches sw;
  auto text = [](const char* name) -> const char* { return getenv(name); };
  sw.zslope = ParseZslope(text("VXM_D3D_ZSLOPE_X"));
  sw.section_pull = static_cast<int32_t>(vxm_env_int("VXM_D3D_SECTION_PULL", 2));
  if (const char* s = text("VXM_D3D_SECTION_SLOPE")) sw.section_slope = strtof(s, nullptr);
  // Only the exact text "0" turns this off; an empty value or "00" turns it on. The other
  // comparisons with "0" below work the same way.
  if (const char* s = text("VXM_D3D_SHADOW_PULL")) sw.shadow_pull = strcmp(s, "0") != 0;
  sw.section_log = vxm_env_set("VXM_D3D_SECTION_LOG");
  sw.no_cull = vxm_env_set("VXM_D3D_NOCULL");
  sw.cull_inv = vxm_env_set("VXM_D3D_CULLINV");
  sw.no_depth = vxm_env_set("VXM_D3D_NODEPTH");
  sw.no_shadow = vxm_env_set("VXM_D3D_NOSHADOW");
  sw.keep_stale = vxm_env_set("VXM_D3D_KEEP_STALE_TARGETS");
  sw.shadow_barrier = vxm_env_set("VXM_D3D_SHADOW_BARRIER");
  if (const char* s = text("VXM_D3D_TEX_STAMP")) sw.tex_stamp = strcmp(s, "0") != 0;
  sw.no_mip = vxm_env_set("VXM_D3D_NOMIP");
  if (const char* s = text("VXM_D3D_SHADOW_MODE")) sw.shadow_nearest = strcmp(s, "nearest") == 0;
  sw.bias_log = vxm_env_set("VXM_D3D_BIASLOG");
  // Only the first character counts here, so "10" is on and "true" is off.
  if (const char* s = text("VXM_TEXPACK_SYNC")) sw.texpack_sync = s[0] == '1';
  if (const char* s = text("NV2A_TEX_DUMP")) sw.tex_dump = s[0] != 0;
  if (const char* s = text("VXM_D3D_PSDEBUG")) sw.psdebug = s;
  if (const char* s = text("VXM_D3D_SHADERDUMP")) sw.shader_dump = s;
  if (const char* s = text("VXM_SPARK_ASPECT_FIX")) sw.spark_fix = strcmp(s, "0") != 0;
  sw.spark_width = ParseSparkWidth(text("VXM_SPARK_WIDTH"));
  sw.haze_clamp = vxm_env_set("VXM_D3D_HAZE_CLAMP");
  if (const char* s = text("VXM_D3D_SHADOW_HALF_TEXEL")) sw.shadow_half_texel = strcmp(s, "0") != 0;
  sw.rt_half_texel = vxm_env_set("VXM_D3D_RT_HALF_TEXEL");
  if (const char* s = text("VXM_D3D_SPLIT")) sw.split = strcmp(s, "0") != 0;
  sw.no_wide = vxm_env_set("VXM_D3D_NO_WIDE");
  sw.no_quadsnap = vxm_env_set("VXM_D3D_NO_QUADSNAP");
  sw.quick_blur_all = vxm_env_set("VXM_QUICK_BLUR_ALL");
  sw.glow_strength = ParseGlowStrength(text("VXM_GLOW_STRENGTH"));
  sw.glow_soften = ParseGlowSoften(text("VXM_GLOW_SOFTEN"));
  sw.glow_env = ParseGlowEnv(text("VXM_BLOOM"), text("VXM_GLOW_QUALITY"));
  return sw;
}

// ---- Hashes -----------------------------------------------------------------------

uint64_t ProgramHash(const std::vector<uint32_t>& words) {
  // Setting the lowest bit keeps the result from ever being zero, at the price of one bit: hashes
  // that differ only there become equal.
  return Hash(words.data(), words.size() * 4, SEED) | 1;
}

// Each Hash result seeds the next, so the order of the calls is part of the value. A programmable
// draw mixes the program hash, input mask and fixups; a fixed-function one chains the handle,
// fixups and the raw bytes of the fixed key. Reordering or resizing any input changes the keys.
uint64_t VertexHash(const VertexHashInput& in) {
  uint64_t h;
  if (in.programmable) {
    h = Hash(&in.fixups, 8, in.program_hash ^ in.input_mask);
  } else {
    const uint64_t h0 = Hash(&in.handle, 4, static_cast<uint64_t>(in.input_mask) | 0x10000);
    uint64_t h1 = Hash(&in.fixups, 8, h0);
    if (in.pretransformed) h1 ^= 0x5A5A;
    h = Hash(&in.fixed, sizeof in.fixed, h1);
  }
  // These flags are XORed in last, for both kinds of shader. The patterns differ, so combinations
  // stay distinct: flat and points together flip 0x5EBD0000.
  if (in.flat) h ^= 0xC3C30000ull;
  if (in.points) h ^= 0x9D7E0000ull;
  if (in.spark) h ^= SPARK_XOR;
  return h;
}

// The key is hashed as raw bytes, so any padding in it must hold the same values for equal keys.
// The mode is sign-extended before an unsigned multiply that wraps at 64 bits; mode 0 therefore
// leaves the hash as it was.
uint64_t PixelHash(const PixelKey& key, int idview_mode, bool idview, bool sprite) {
  uint64_t h = Hash(&key, sizeof key, SEED) ^ 0x9E3779B97F4A7C15ull;
  if (idview) h ^= static_cast<uint64_t>(static_cast<int64_t>(idview_mode)) * 0x1D1D1D1D1D1D1D1Dull;
  if (sprite) h ^= 0x51D5;
  return h;
}

void SpriteKey(const State& state, PixelKey& key) {
  memset(key.stages, 0, sizeof(PixelStage) * 3);
  const uint32_t* ts = state.texture_state[3];
  // The initialiser is positional, so the words follow the member order of PixelStage rather than
  // their index: 13 comes after 15, and 17 after 19. Reordering that struct would silently change
  // the key.
  key.stages[3] = {ts[12], ts[14], ts[15], ts[13], ts[16], ts[18], ts[19], ts[17], ts[20]};
  // Keeps bit 3 alone, to match the one stage that remains.
  key.kill &= 8;
  key.sprite = 1;
}

// ---- Pipeline key ---------------------------------------------------------------------

PipelineKey DrawKey(const State& s, const Assembled& a, uint64_t vs, uint64_t ps, const KeyTargets& t,
                    const DrawSwitches& sw, bool section, bool shadow_stage, bool shadow_stage0, DepthPull& pull,
                    bool* pulled_section) {
  PipelineKey k;
  // Zeroes padding as well as members, so equal draws give equal bytes. State that has no effect,
  // such as blend factors with blending off, is left at zero below and does not split one pipeline
  // into several keys.
  memset(&k, 0, sizeof k);
  pull = DepthPull{};
  if (pulled_section) *pulled_section = false;
  k.vs = vs;
  k.ps = ps;
  k.attr_mask = a.input_mask;
  for (uint32_t r = 0; r < 16; r++) {
    if (!(a.input_mask & (1u << r))) continue;
    const Assembled::Attribute& at = a.attributes[r];
    // Format sits in bits 0 to 7, binding from bit 8 and offset from bit 16: format 109, binding
    // 1, offset 12 gives 0x000C016D. A format or binding above 255 would spill into the next
    // field.
    k.attrs[r] = at.format | static_cast<uint32_t>(at.binding) << 8 | static_cast<uint32_t>(at.offset) << 16;
  }
  for (uint32_t b = 0; b < a.binding_count && b < 16; b++) k.strides[b] = a.bindings[b].stride;
  k.prim_class = a.topology;
  k.strip = a.strip;
  k.blend_enable = M(s, 0x304) != 0;
  if (k.blend_enable) {
    k.src_blend = M(s, 0x344);
    k.dst_blend = M(s, 0x348);
    k.blend_op = M(s, 0x350);
  }
  const uint32_t mask = M(s, 0x358);
  // Moves bits 16, 8, 0 and 24 to bits 0, 1, 2 and 3, the red, green, blue, alpha order of
  // Vulkan's component flags. 0x00010000 becomes 1 and 0x01010101 becomes 15.
  k.write_mask = ((mask >> 16) & 1) | ((mask >> 8) & 1) << 1 | (mask & 1) << 2 | ((mask >> 24) & 1) << 3;
  k.has_color = t.colour;
  k.has_depth = t.depth;
  k.samples = t.samples ? t.samples : 1;
  // Without a depth target both tests and the depth write stay zero, whatever the state says. The
  // bias and pull choices below read these results, so this block has to run first.
  if (t.depth) {
    k.depth_test = s.render_state[RS_Z_ENABLE] != 0;
    if (k.depth_test) {
      k.depth_write = M(s, 0x35C) != 0;
      k.depth_func = M(s, 0x354);
    }
    k.stencil_test = s.render_state[RS_STENCIL_ENABLE] != 0;
    if (k.stencil_test) {
      k.stencil_func = M(s, 0x364);
      k.stencil_read = M(s, 0x36C) & 0xFF;
      k.stencil_write = M(s, 0x360) & 0xFF;
      k.stencil_fail = s.render_state[RS_STENCIL_FAIL];
      k.stencil_zfail = M(s, 0x374);
      k.stencil_pass = M(s, 0x378);
    }
  }
  const bool triangles = a.topology == 2;
  if (triangles && M(s, 0x338)) {
    const float scale = s.depth_scale > 0 ? s.depth_scale : 16777215.0f;
    // Rescales the bias from units of the guest depth range to those of a 24-bit one. With a scale
    // of 65535, a bias of 1 becomes 256.004 and rounds to 256; with the fallback scale it is only
    // rounded.
    k.depth_bias = static_cast<int32_t>(lroundf(FloatBits(M(s, 0x388)) * 16777215.0f / scale));
    float slope = std::max(1.0f, t.ratio) * FloatBits(M(s, 0x384));
    // depth_write is also zero when the depth test is off or there is no depth target, so such
    // draws get the factor too. A slope of 1.5 with ratio 2 and factor 3 ends as 9.
    if (!k.depth_write) slope *= sw.zslope;
    k.slope_bias = slope;
  }
  const bool pullable = triangles && k.depth_test && t.depth;
  const float pull_slope = -sw.section_slope * std::max(1.0f, t.colour_ratio);
  if (sw.section_pull > 0 && pullable && section) {
    // Bit 1 of has_depth marks a pulled draw in the key, while bit 0 still tells whether a depth
    // target exists. The amounts themselves go out through pull and are not in the key.
    k.has_depth |= 2;
    pull = {-static_cast<float>(sw.section_pull), pull_slope};
    if (pulled_section) *pulled_section = true;
  }
  // Applies only where the section pull has not, and only to draws that leave depth unwritten. It
  // reuses the section amounts but leaves pulled_section false.
  if (sw.shadow_pull && shadow_stage && !(k.has_depth & 2) && pullable && !k.depth_write) {
    k.has_depth |= 2;
    pull = {-static_cast<float>(sw.section_pull), pull_slope};
  }
  const uint32_t cull_mode = s.render_state[RS_CULL_MODE];
  k.cull = triangles && cull_mode != 0;
  k.front_ccw = s.render_state[RS_FRONT_FACE] == 0x901;
  // Cull mode and front face use the same values for winding, so equality means the front side is
  // culled: 0x901 in both culls front faces.
  k.cull_front = k.cull && cull_mode == s.render_state[RS_FRONT_FACE];
  k.fill_mode = s.render_state[RS_FILL_MODE];
  if (sw.no_cull) k.cull = 0;
  if (sw.cull_inv) k.cull_front ^= 1;
  // The switches come after the bias and pull decisions, so this clears the test without undoing
  // those.
  if (sw.no_depth) k.depth_test = 0;
  if (sw.psdebug == "flat") {
    k.blend_enable = k.src_blend = k.dst_blend = k.blend_op = 0;
    k.stencil_test = k.stencil_func = k.stencil_read = k.stencil_write = 0;
    k.stencil_fail = k.stencil_zfail = k.stencil_pass = 0;
    k.write_mask = 15;
    k.cull = 0;
  } else if (sw.psdebug == "shadow" && shadow_stage0) {
    k.blend_enable = k.src_blend = k.dst_blend = k.blend_op = 0;
    k.write_mask = 15;
  }
  return k;
}

// ---- Samplers ---------------------------------------------------------------------------

SamplerKey StageSamplerKey(const State& s, uint32_t stage, bool shadow, int32_t anisotropy) {
  const uint32_t* ts = s.texture_state[stage];
  SamplerKey k;
  memset(&k, 0, sizeof k);
  for (int i = 0; i < 3; i++) k.address[i] = ts[TSS_ADDRESS_U + i];
  k.mag = ts[TSS_MAG];
  k.min = ts[TSS_MIN];
  k.mip = ts[TSS_MIP];
  // Kept as raw bits so that the key compares by bytes; SamplerInfo turns them back into a float.
  k.bias_bits = ts[TSS_LOD_BIAS];
  k.max_mip = ts[TSS_MAX_MIP];
  k.border = ts[TSS_BORDER] != 0;
  // SamplerInfo recognises a shadow sampler by a nonzero value, so a function of 0 is raised to 1.
  // That lies outside 0x200 to 0x207, and CompareOp turns it into ALWAYS.
  k.shadow = shadow ? std::max<uint32_t>(1, s.render_state[RS_SHADOW_FUNC]) : 0;
  k.anisotropy = anisotropy;
  return k;
}

float LodBias(float bias) {
  if (std::isnan(bias)) return -16.0f;
  const double v = std::floor(static_cast<double>(bias) * 256.0);
  return static_cast<float>(std::clamp(v, -4096.0, 4095.0) / 256.0);
}

namespace {

VkSamplerAddressMode Address(uint32_t mode) {
  switch (mode) {
    case 2: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 3: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 4: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 5: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

VkCompareOp CompareOp(uint32_t func) {
  // Less and greater trade places against the GL numbering, where 0x201 is less. Vulkan puts the
  // reference value on the left of the comparison, so each entry is the same test with its
  // operands exchanged.
  static const VkCompareOp map[8] = {VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_GREATER, VK_COMPARE_OP_EQUAL,
                                     VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS,    VK_COMPARE_OP_NOT_EQUAL,
                                     VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
  return func >= 0x200 && func <= 0x207 ? map[func - 0x200] : VK_COMPARE_OP_ALWAYS;
}

}  // namespace

VkSamplerCreateInfo SamplerInfo(const SamplerKey& key, const DrawSwitches& sw, const SamplerLimits& limits) {
  VkSamplerCreateInfo ci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  uint32_t mag = key.mag, min = key.min, mip = key.mip;
  const bool shadow = key.shadow != 0;
  // Forced anisotropy raises the filters to linear and nearest mips to linear ones, but mip 0
  // stays 0 so that a texture without mip filtering does not gain it.
  if (key.anisotropy > 0 && !shadow) {
    min = 3;
    mag = 2;
    if (mip == 1) mip = 2;
  }
  ci.magFilter = mag == 1 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
  ci.minFilter = min == 1 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
  ci.mipmapMode = mip == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = Address(key.address[0]);
  ci.addressModeV = Address(key.address[1]);
  ci.addressModeW = Address(key.address[2]);
  ci.minLod = static_cast<float>(key.max_mip);
  ci.maxLod = mip == 0 || sw.no_mip ? 0.25f : 1000.0f;
  // Pins sampling to one level: max_mip 2 gives the range 2 to 2.25, which nearest mip mode
  // resolves to level 2. The quarter step matters at level 0, where a lod above zero lets Vulkan
  // choose minFilter over magFilter.
  if (mip == 0) ci.maxLod = ci.minLod + 0.25f;
  float bias;
  memcpy(&bias, &key.bias_bits, 4);
  ci.mipLodBias = std::clamp(LodBias(bias), -limits.max_lod_bias, limits.max_lod_bias);
  ci.borderColor = key.border ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  // min is 3 either from the state or from the forcing above; in the first case, with no forced
  // amount, 8 is used.
  if (min == 3 && limits.anisotropy_ok && !shadow) {
    ci.anisotropyEnable = VK_TRUE;
    ci.maxAnisotropy = static_cast<float>(key.anisotropy > 0 ? key.anisotropy : 8);
  }
  if (shadow) {
    ci.compareEnable = VK_TRUE;
    ci.compareOp = CompareOp(key.shadow);
    ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.anisotropyEnable = VK_FALSE;
    ci.maxAnisotropy = 0;
    if (sw.shadow_nearest) ci.magFilter = ci.minFilter = VK_FILTER_NEAREST;
  }
  return ci;
}

// ---- Constants --------------------------------------------------------------------------

void ViewportMap(const State& s, float W, float H, float out[16]) {
  // Maps clip space of the viewport to clip space of the whole W by H surface, for row vectors;
  // both sizes must be nonzero. The + 1 shifts by half a pixel right and down: a full 640 x 480
  // viewport gives offsets of 1/640 and -1/480. Offsets in the fourth row are multiplied by w, so
  // they survive the perspective divide.
  const Viewport& v = s.viewport;
  const float x0 = static_cast<float>(v.x), y0 = static_cast<float>(v.y);
  const float w = static_cast<float>(v.width), h = static_cast<float>(v.height);
  memset(out, 0, 64);
  out[0] = w / W;
  out[5] = h / H;
  out[10] = v.max_z - v.min_z;
  out[12] = (2 * x0 + w + 1) / W - 1;
  out[13] = 1 - (2 * y0 + h + 1) / H;
  out[14] = v.min_z;
  out[15] = 1;
}

void PointConstants(const State& s, float surface_h, float max_point, float scale, float out[2][4]) {
  const uint32_t* rs = s.render_state;
  const float state_max = FloatBits(rs[RS_POINT_SIZE_MAX]);
  out[0][0] = FloatBits(rs[RS_POINT_SIZE]);
  out[0][1] = FloatBits(rs[RS_POINT_SIZE_MIN]);
  // The device limit is divided by the render scale, then capped by the state: 512 at scale 4 with
  // a state maximum of 100 gives 100. A state maximum of zero or less counts as 64.
  out[0][2] = std::min(max_point / (scale > 0 ? scale : 1), state_max > 0 ? state_max : 64.0f);
  out[0][3] = rs[RS_POINT_SCALE] ? 1.0f : 0.0f;
  out[1][0] = FloatBits(rs[RS_POINT_A]);
  out[1][1] = FloatBits(rs[RS_POINT_B]);
  out[1][2] = FloatBits(rs[RS_POINT_C]);
  out[1][3] = s.viewport.height ? static_cast<float>(s.viewport.height) : surface_h;
}

void FillConstants(const State& s, const ConstantInputs& in, DrawConstants& dc) {
  // Everything not written below must read as zero in the shader: disabled fog, empty texture
  // stages, unused lights and the whole fixed-function part after an early return.
  memset(&dc, 0, sizeof dc);
  const uint32_t* rs = s.render_state;
  dc.surf[0] = in.surface_w;
  dc.surf[1] = in.surface_h;
  dc.surf[2] = s.depth_scale != 0 ? 1.0f / s.depth_scale : 0.0f;
  dc.surf[3] = in.scale;
  if (rs[RS_FOG]) {
    dc.fogp[0] = FloatBits(rs[RS_FOG_START]);
    dc.fogp[1] = FloatBits(rs[RS_FOG_END]);
    dc.fogp[2] = FloatBits(rs[RS_FOG_DENSITY]);
    const uint32_t mode = rs[RS_FOG_TABLE];
    // Mode 4 appears only for programmable draws with no table mode; otherwise the state's own
    // number passes through.
    dc.fogp[3] = mode == 0 && in.programmable ? 4.0f : static_cast<float>(mode);
  }
  Color(rs[RS_FOG_COLOR], dc.fogcolor);
  dc.misc[0] = static_cast<float>(M(s, 0x340) & 0xFF);
  const uint32_t func = M(s, 0x33C);
  // Compare functions become 0 to 7, so 0x204 gives 4. A disabled test or unknown function gives
  // 7, the index that CompareOp maps to ALWAYS.
  dc.misc[1] = M(s, 0x300) && func >= 0x200 && func <= 0x207 ? static_cast<float>(func - 0x200) : 7.0f;
  const uint32_t shadow = rs[RS_SHADOW_FUNC];
  dc.misc[2] = shadow >= 0x200 && shadow <= 0x207 ? static_cast<float>(shadow - 0x200) : 7.0f;
  dc.misc[3] = rs[RS_SPECULAR] ? 1.0f : 0.0f;
  for (uint32_t i = 0; i < 8; i++) {
    // The two register banks are interleaved by stage: i = 3 reads 0xA6C and 0xA8C into pc[6] and
    // pc[7].
    Color(M(s, 0xA60 + 4 * i), dc.pc[2 * i]);
    Color(M(s, 0xA80 + 4 * i), dc.pc[2 * i + 1]);
  }
  Color(M(s, 0x1E20), dc.pc[16]);
  Color(M(s, 0x1E24), dc.pc[17]);
  Color(rs[RS_TFACTOR], dc.tfactor);
  for (uint32_t i = 0; i < 4; i++) {
    const uint32_t* ts = s.texture_state[i];
    if (in.textures[i]) {
      dc.texsize[i][0] = static_cast<float>(in.textures[i]->width);
      dc.texsize[i][1] = static_cast<float>(in.textures[i]->height);
    }
    dc.bumpmat[i][0] = FloatBits(ts[TSS_BUMP00]);
    dc.bumpmat[i][1] = FloatBits(ts[TSS_BUMP01]);
    dc.bumpmat[i][2] = FloatBits(ts[TSS_BUMP10]);
    dc.bumpmat[i][3] = FloatBits(ts[TSS_BUMP11]);
    dc.bumplum[i][0] = FloatBits(ts[TSS_LSCALE]);
    dc.bumplum[i][1] = FloatBits(ts[TSS_LOFFSET]);
    dc.bumplum[i][2] = LodBias(FloatBits(ts[TSS_LOD_BIAS]));
    dc.bumplum[i][3] = static_cast<float>(ts[TSS_MAX_MIP]);
  }
  // What follows serves only fixed-function vertices that still need transforming, so constants
  // wanted by other draws belong above this line.
  if (in.programmable || in.pretransformed) return;

  float map[16], wv[16], m[16], n[16];
  ViewportMap(s, in.surface_w, in.surface_h, map);
  Mul(Matrix(s, 256), Matrix(s, 2), wv);
  Store(wv, dc.wv);
  Mul(wv, Matrix(s, 3), m);
  // Multiplication stays in row-major form until the last product; Store transposes, so its output
  // must not go back into Mul.
  Mul(m, map, m);
  Store(m, dc.wvp);
  NormalMatrix(wv, n);
  Store(n, dc.wvn);
  for (uint32_t i = 0; i < 4; i++) Store(Matrix(s, 16 + i), dc.tm[i]);
  if (in.fixed.words[6]) {
    for (uint32_t k = 0; k < 4; k++) {
      float b[16], bn[16];
      Mul(Matrix(s, 256 + k), Matrix(s, 2), b);
      Store(b, dc.wvb[k]);
      NormalMatrix(b, bn);
      Store(bn, dc.wvbn[k]);
    }
    float pv[16];
    // Leaves out the world and view matrices because wvb already takes a position into view space,
    // where the blend results can be summed before projection.
    Mul(Matrix(s, 3), map, pv);
    Store(pv, dc.pv);
  }
  // Diffuse, ambient, specular, emissive, power.
  for (uint32_t i = 0; i < 4; i++) memcpy(dc.mat[i], &s.material[4 * i], 16);
  dc.mat[4][0] = s.material[16];
  Color(rs[RS_AMBIENT], dc.amb);
  const float* view = Matrix(s, 2);
  for (uint32_t k = 0; k < 8; k++) {
    // Each light has two bits in this word, so light 3 uses bits 6 and 7. Zero skips it and its
    // rows stay zero.
    if (!((in.fixed.words[1] >> (2 * k)) & 3)) continue;
    float l[26];
    memcpy(l, s.light[k], sizeof l);  // type, diffuse, specular, ambient, position, direction, range...
    // A light fills seven consecutive rows: light 2 owns rows 14 to 20.
    float(*r)[4] = &dc.lt[7 * k];
    memcpy(r[0], &l[1], 16);
    memcpy(r[1], &l[5], 16);
    memcpy(r[2], &l[9], 16);
    const float* p = &l[13];
    const float* d = &l[16];
    for (int c = 0; c < 3; c++) {
      // The position takes the view translation in row 3; the direction below must not, and it is
      // not normalised here.
      r[3][c] = p[0] * view[c] + p[1] * view[4 + c] + p[2] * view[8 + c] + view[12 + c];
      r[4][c] = d[0] * view[c] + d[1] * view[4 + c] + d[2] * view[8 + c];
    }
    r[3][3] = l[19];  // range
    r[4][3] = l[20];  // falloff
    r[5][0] = l[21];
    r[5][1] = l[22];
    r[5][2] = l[23];
    // The shader gets cosines of half the cone angles, which are in radians: an angle of 1.0472
    // gives about 0.866.
    r[6][0] = std::cos(l[24] / 2);
    r[6][1] = std::cos(l[25] / 2);
  }
}

}  // namespace gpu::vkb
