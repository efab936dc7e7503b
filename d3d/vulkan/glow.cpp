// The game's glow: recognising its chain of small draws, redoing each stage
// as an exact area filter at a working size fixed from the picture (so the
// glow's footprint no longer follows the render resolution), the bright-pass
// correction, the softening of the composite's texture and its strength.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "d3d/vulkan/adjust.h"
#include "d3d/vulkan/d3d_vulkan.h"

namespace gpu::vkb {

// ---- Recognizers ------------------------------------------------------------------

GlowFingerprints g_glow_fingerprints = {0x8445E4419501A929ull, 0x25965AEEF1CD6DDEull};

// Folds the definition byte by byte, xor then multiply, so both the values and their order count.
// The result is only good for comparing with g_glow_fingerprints; another seed or multiplier would
// make the stored pair match nothing.
uint64_t ShaderFingerprint(const PixelShader& shader) {
  uint64_t h = PIPELINE_SEED;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(shader.def);
  for (size_t i = 0; i < sizeof shader.def; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

namespace {

// The offset is in bytes and the array holds 32-bit words, so 0x304 reads element 0xC1.
uint32_t Method(const State& s, uint32_t offset) { return s.method[offset / 4]; }

// The binding of register `reg` when it is fed as `format` and the binding
// holds four vertices of at least `bytes`.
const Assembled::Binding* FourVertices(const Assembled& a, uint32_t reg, uint8_t format, uint32_t bytes) {
  if (!(a.input_mask & (1u << reg))) return nullptr;
  const Assembled::Attribute& at = a.attributes[reg];
  if (at.format != format || at.binding >= a.binding_count) return nullptr;
  const Assembled::Binding& b = a.bindings[at.binding];
  // The last byte read belongs to the fourth vertex, three strides on: offset 16, stride 24 and 8
  // bytes need a binding of 16 + 72 + 8 = 96. The 3ull makes the sum 64-bit, so large strides
  // can't wrap below the size.
  if (!b.data || !b.stride || at.offset + 3ull * b.stride + bytes > b.size) return nullptr;
  return &b;
}

// Checks nothing itself: call it only after FourVertices has accepted the same register with at
// least n * 4 bytes.
void Floats(const Assembled& a, uint32_t reg, uint32_t v, float* out, size_t n) {
  const Assembled::Binding& b = a.bindings[a.attributes[reg].binding];
  memcpy(out, b.data + a.attributes[reg].offset + static_cast<size_t>(v) * b.stride, n * 4);
}

}  // namespace

// Compares only the bounding box of the four positions with the target, so vertex order is free.
// Half a pixel of slack on each edge lets a 640x480 quad run from -0.5 to 639.5.
bool FullTargetQuad(const Assembled& a, uint32_t count, uint32_t w, uint32_t h) {
  if (count != 4 || !a.pretransformed || !FourVertices(a, 0, 2, 16)) return false;
  float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
  for (uint32_t v = 0; v < 4; v++) {
    float p[2];
    Floats(a, 0, v, p, 2);
    // std::min and std::max keep the old value when handed a NaN, so without this test a broken
    // vertex would go unnoticed and the other three could pass.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    for (int k = 0; k < 2; k++) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
  return std::fabs(lo[0]) <= 0.5f && std::fabs(lo[1]) <= 0.5f && std::fabs(hi[0] - static_cast<float>(w)) <= 0.5f &&
         std::fabs(hi[1] - static_cast<float>(h)) <= 0.5f;
}

// Returns the stage, 0 for the bright extraction and 1 or 2 for the two blurs, or -1. Each test
// can only refuse, so an unfamiliar draw is left as the game made it.
int RecognizeGlowPass(const GlowQuery& q) {
  const State& s = *q.state;
  const Assembled& a = *q.a;
  const uint32_t* rs = s.render_state;
  if (!s.pixel_shader || rs[RS_Z_ENABLE] || rs[RS_STENCIL_ENABLE] || Method(s, 0x304) || Method(s, 0x300) ||
      Method(s, 0x358) != 0x01010101)
    return -1;
  uint32_t W = 0, H = 0;
  SurfaceSize(s.render_target, W, H);
  if (!FullTargetQuad(a, q.count, W, H)) return -1;
  TextureDesc target, t0;
  if (!DescribeSurface(s.render_target, target) || target.format != 6 || !Describe(s.texture[0], t0)) return -1;
  // A picture of the right size isn't enough: the callback must confirm that the source holds
  // something. A query without a callback is refused.
  if (!q.content || !q.content(t0.data)) return -1;
  const uint64_t print = ShaderFingerprint(*s.pixel_shader);
  const uint32_t tw = t0.width, th = t0.height;
  int kind = -1;
  // Both blurs share one pixel shader, so the sizes tell them apart: 256x256 into 256x128 is stage
  // 1, 256x128 into 128x128 is stage 2.
  if (print == g_glow_fingerprints.blur && W == 128 && H == 128 && tw == 256 && th == 128) {
    kind = 2;
  } else if (print == g_glow_fingerprints.blur && W == 256 && H == 128 && tw == 256 && th == 256) {
    kind = 1;
  } else if (print == g_glow_fingerprints.bright && W == 256 && H == 256 && tw >= 640 && th >= 448 &&
             rs[RS_PS_TEXTURE_MODES] == 1) {
    kind = 0;
  }
  if (kind < 0) return -1;
  if (kind > 0) {
    if (rs[RS_PS_TEXTURE_MODES] != 0x8421) return -1;
    // Within a chain, the previous stage must have been redone since the same present and into the
    // very surface read here. GlowChainStep relies on this, since it then reads glow_work_[stage -
    // 1] instead of that surface.
    if (q.chain) {
      const GlowRecord& r = q.records[kind - 1];
      if (r.presents != q.presents || r.address != (t0.data & 0x7FFFFFFFu)) return -1;
    }
  }
  // The taps lie at 2, 6, -2 and -6 texels along the 256-texel axis being blurred, in the order of
  // the texture units.
  static constexpr float kOffsets[4] = {1.0f / 128, 3.0f / 128, -1.0f / 128, -3.0f / 128};
  // The bright extraction is checked on unit 0 alone; a blur must have the same picture on all
  // four units.
  const uint32_t checked = kind == 0 ? 1 : 4;
  const uint32_t f0 = Method(s, 0xA60), f1 = Method(s, 0xA80);
  for (uint32_t i = 0; i < checked; i++) {
    TextureDesc ti;
    const uint32_t* ts = s.texture_state[i];
    if (!Describe(s.texture[i], ti) || ti.data != t0.data) return -1;
    if (ts[TSS_ADDRESS_U] != 3 || ts[TSS_ADDRESS_V] != 3 || ts[TSS_MAG] != 2 || ts[TSS_MIN] != 2) return -1;
    if (kind > 0) {
      // Units 0 to 3 take their factors from 0xA60, 0xA80, 0xA64 and 0xA84. Two sets are accepted:
      // 0x40 in each byte, or 0x55 on even and 0x2B on odd units. Both add up to 256 per byte (4 *
      // 64, or 2 * 85 + 2 * 43), which is where the 256/255 gain in ContinuousGlowText comes from.
      const uint32_t factor = Method(s, (i & 1 ? 0xA80 : 0xA60) + 4 * (i / 2));
      const bool even = (i & 1) == 0;
      const bool quarter = f0 == 0x40404040 && f1 == 0x40404040 && Method(s, 0xA64) == 0x40404040 &&
                           Method(s, 0xA84) == 0x40404040;
      if (!quarter && factor != (even ? 0x55555555u : 0x2B2B2B2Bu)) return -1;
    }
    if (!FourVertices(a, 9 + i, 16, 8)) return -1;
    for (uint32_t v = 0; v < 4; v++) {
      float p[2], uv[2];
      Floats(a, 0, v, p, 2);
      Floats(a, 9 + i, v, uv, 2);
      // The expected corner follows from the half of the target the vertex lies in, so the order
      // of the vertices doesn't matter. In stage 2, unit 1 at the right edge must have u = 1 +
      // 3/128 = 1.0234375.
      const float u = p[0] > static_cast<float>(W) / 2 ? 1.0f : 0.0f;
      const float w = p[1] > static_cast<float>(H) / 2 ? 1.0f : 0.0f;
      float eu = u, ev = w, tol = 0.00001f;
      if (kind == 1) ev += kOffsets[i];
      if (kind == 2) eu += kOffsets[i];
      // The bright extraction addresses its source in texels, not in 0 to 1, hence the scaled
      // corner and the wider tolerance.
      if (kind == 0) eu *= static_cast<float>(tw), ev *= static_cast<float>(th), tol = 0.001f;
      if (!std::isfinite(uv[0]) || !std::isfinite(uv[1]) || std::fabs(uv[0] - eu) > tol ||
          std::fabs(uv[1] - ev) > tol)
        return -1;
    }
  }
  return kind;
}

// Accepts the draw that lays the 128x128 end of the chain over the whole screen, without a pixel
// shader or vertex program. Targets below 640x448 are refused, which keeps the chain's own small
// draws out.
bool IsGlowComposite(const CompositeIn& in) {
  const State& s = *in.state;
  const PipelineKey& k = *in.key;
  const StageView& s0 = *in.stage0;
  const uint32_t* t0 = s.texture_state[0];
  if (in.width < 640 || in.height < 448 || !in.a->pretransformed || in.programmable) return false;
  if (!k.blend_enable || k.src_blend != 1 || k.dst_blend != 1 || k.blend_op != 0x8006 || k.depth_test ||
      k.write_mask != 15 || in.count != 4)
    return false;
  if (s0.shadow || s.pixel_shader || !s0.from_target || !s0.view) return false;
  if (t0[12] != 5 || t0[14] != 2 || t0[15] != 3 || s.texture_state[1][12] != 1) return false;
  // The described flag has to be tested first, as desc means something only when it is set.
  if (!s0.described || s0.desc.width != 128 || s0.desc.height != 128) return false;
  const Assembled& a = *in.a;
  if (a.attributes[0].binding >= a.binding_count) return false;
  const Assembled::Binding& b = a.bindings[a.attributes[0].binding];
  // Only x and y are read, so 8 bytes of the fourth vertex are enough here.
  if (!b.data || !b.stride || a.attributes[0].offset + 3ull * b.stride + 8 > b.size) return false;
  float lo[2] = {1e10f, 1e10f}, hi[2] = {-1e10f, -1e10f};
  for (uint32_t v = 0; v < 4; v++) {
    float p[2];
    memcpy(p, b.data + a.attributes[0].offset + static_cast<size_t>(v) * b.stride, 8);
    for (int c = 0; c < 2; c++) lo[c] = std::min(lo[c], p[c]), hi[c] = std::max(hi[c], p[c]);
  }
  return std::fabs(lo[0]) <= 0.5f && std::fabs(lo[1]) <= 0.5f &&
         std::fabs(hi[0] - static_cast<float>(in.width)) <= 0.5f &&
         std::fabs(hi[1] - static_cast<float>(in.height)) <= 0.5f;
}

// ---- Pass texts ---------------------------------------------------------------------

std::string GlowVsText() {
  // Vertex ids 0, 1 and 2 land on (-1,-1), (3,-1) and (-1,3): one triangle that covers the target
  // without a vertex buffer or a diagonal seam.
  return "float4 main(uint id:SV_VertexID):SV_Position { float2 p=float2((id<<1)&2,id&2); "
         "return float4(p*2-1,0,1); }\n";
}

// The same triangle, with uv running from 0 to 2 so that it spans exactly 0 to 1 over the visible
// part.
std::string SoftenVsText() {
  return "struct VO { float4 pos:SV_Position; float2 uv:TEXCOORD0; };\n"
         "VO main(uint id:SV_VertexID) { VO o; float2 p=float2((id<<1)&2,id&2);\n"
         "o.uv=p; o.pos=float4(p*2-1,0,1); return o; }\n";
}

// The scale counts only as one or two: at render_scale 4, stage 0 works at 1024x512 and the later
// stages at 1024x256.
void GlowWorkingSize(uint32_t stage, int32_t render_scale, uint32_t& w, uint32_t& h) {
  const uint32_t k = render_scale >= 2 ? 2 : 1;
  w = 512 * k;
  h = (stage == 0 ? 256 : 128) * k;
}

namespace {

// Twelve significant digits exceed what a shader float holds, so writing a constant as text costs
// no precision.
std::string G(double v) { return StringPrintf("%.12g", v); }

}  // namespace

// Writes a shader that averages, for each target pixel, a box of source texels weighted by the
// area each has inside the box. Stage 0 adds the threshold, stages 1 and 2 lengthen the box along
// one axis, and stage 3 is a plain average.
std::string ContinuousGlowText(uint32_t sw, uint32_t sh, uint32_t W, uint32_t H, uint32_t stage, float aspect) {
  // This is 1 at 16:9 and 1.333 at 4:3, so the horizontal box takes a smaller share of a wider
  // picture.
  const double xspan = (16.0 / 9.0) / static_cast<double>(aspect);
  std::string t =
      "cbuffer GT : register(b0) { float4 threshold; };\nTexture2D tex0 : register(t0);\n"
      "float4 main(float4 p:SV_Position):SV_Target {\n";
  t += "float2 ratio=float2(" + G(static_cast<double>(sw) / W) + "," + G(static_cast<double>(sh) / H) + ");\n";
  // By default the box is one target pixel measured in source texels, so neighbouring boxes meet
  // without gap or overlap.
  t += "float2 center=p.xy*ratio; float2 size=ratio;\n";
  // The box height is 8/256 of the picture whatever the source size: 8 texels when sh is 256.
  if (stage == 1) t += "size.y=" + G(sh * 8.0 / 256.0) + ";\n";
  // At 16:9 and a source width of 512, the box is 512 / 256 = 2 texels wide.
  if (stage == 2) t += "size.x=" + G(sw * xspan / 256.0) + ";\n";
  // With a ratio of 3.75, pixel 1 covers 3.75 to 7.5: texels 3 to 7 weigh 0.25, 1, 1, 1 and 0.5,
  // in total 3.75. Clamping the coordinate repeats the border texels, so a box hanging over the
  // edge keeps its full weight and the division below stays right.
  t += "float2 lo=center-size*0.5,hi=center+size*0.5; float4 sum=0;\n"
       "[loop] for(int y=int(floor(lo.y));y<int(ceil(hi.y));++y) {\n"
       "float wy=max(0.0,min(hi.y,float(y+1))-max(lo.y,float(y)));\n"
       "[loop] for(int x=int(floor(lo.x));x<int(ceil(hi.x));++x) {\n"
       "float wx=max(0.0,min(hi.x,float(x+1))-max(lo.x,float(x)));\n"
       "float4 value=tex0.Load(int3(clamp(int2(x,y),int2(0,0),int2(" +
       StringPrintf("%u,%u", sw - 1, sh - 1) + ")),0));\n";
  // The threshold is applied to each texel before averaging; afterwards, a small bright spot would
  // already be diluted and could vanish. With a threshold of 0, a value of 0.75 becomes 0.5, and
  // 0.5 or less becomes 0.
  if (stage == 0) t += "value=saturate(2*(value+threshold)-1);\n";
  t += "sum+=value*wx*wy; }}\nreturn sum/(size.x*size.y)";
  if (stage == 1 || stage == 2) t += "*(256.0/255.0)";
  return t + "; }\n";
}

// Must cover what shapes the text, so a new input there needs a place here. The threshold is
// absent because it arrives through the uniform buffer.
uint64_t ContinuousGlowKey(uint32_t sw, uint32_t sh, uint32_t W, uint32_t H, uint32_t stage, int32_t setting) {
  const uint32_t rec[7] = {sw, sh, W, H, stage, 5, static_cast<uint32_t>(setting)};
  return Hash(rec, sizeof rec, GLOW_PS_SEED);
}

// Gives sigma in texels of the axis being blurred, so the softening keeps its share of the picture
// at each size. Level 3 is equally wide on both axes; the others are narrowed horizontally.
SoftenShape SoftenGaussian(uint32_t n, int32_t level, uint32_t pass, double xspan) {
  double sigma;
  if (level == 3) {
    sigma = n * 1.5 / 128;
  } else {
    sigma = n * (level == 1 ? 0.6 : 1.2) / 128;
    if (pass == 0) sigma *= xspan / 8;
  }
  SoftenShape s;
  // The floor keeps SoftenText from dividing by almost nothing. Level 2, n 128, pass 0 and xspan 1
  // give 0.15, raised to 0.3 with radius 1, or three taps; level 3 gives 1.5 and radius 5, or
  // eleven.
  s.sigma = std::max(sigma, 0.3);
  s.radius = static_cast<int>(std::ceil(3 * s.sigma));
  return s;
}

// Unrolls one axis of a separable Gaussian: pass 0 runs along x, pass 1 along y. Dividing by the
// total makes the weights sum to one, so softening doesn't change the overall brightness.
std::string SoftenText(uint32_t w, uint32_t h, int32_t level, uint32_t pass, double xspan) {
  const uint32_t n = pass == 0 ? w : h;
  const SoftenShape g = SoftenGaussian(n, level, pass, xspan);
  std::vector<double> weights;
  double total = 0;
  for (int i = -g.radius; i <= g.radius; i++) {
    weights.push_back(std::exp(-static_cast<double>(i) * i / (2 * g.sigma * g.sigma)));
    total += weights.back();
  }
  std::string t =
      "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"
      "struct VO { float4 pos:SV_Position; float2 uv:TEXCOORD0; };\n"
      "float4 main(VO i):SV_Target { float4 sum=0;\n";
  for (int i = -g.radius; i <= g.radius; i++) {
    // Dividing by n turns whole texels into uv, so each tap falls on a texel centre when source
    // and target are the same size.
    const std::string d = G(static_cast<double>(i) / n);
    t += "sum+=tex0.SampleLevel(smp0,i.uv+float2(" + (pass == 0 ? d + ",0" : "0," + d) + "),0)*" +
         G(weights[i + g.radius] / total) + ";\n";
  }
  return t + "return sum; }\n";
}

uint64_t SoftenKey(uint32_t w, uint32_t h, int32_t level, uint32_t pass, int32_t setting) {
  const uint32_t rec[6] = {w, h, static_cast<uint32_t>(level), pass, 5, static_cast<uint32_t>(setting)};
  return Hash(rec, sizeof rec, SOFTEN_PS_SEED);
}

// Scales the colour just before the first return and leaves alpha alone. Text without the marker
// comes back unchanged, and the text must declare bumpmat for the added line to compile.
std::string StrengthVariant(std::string text) {
  const std::string marker = "return outc;";
  const size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), "outc.rgb *= bumpmat[3].z;\n    return outc;");
  return text;
}

// ---- The back end's side ---------------------------------------------------------------

int32_t VulkanBackend::GlowModeNow() {
  return GlowMode(DrawRecord().sw.glow_env, Hooks().pc_setting(18));
}

Target* VulkanBackend::TextureTarget(uint32_t data, bool depth) {
  // Surfaces are keyed by the header's data word, with or without bit 31.
  for (uint32_t word : {data & 0x7FFFFFFFu, data}) {
    if (Target* t = FindTarget(Surface{1, word, 0, 0}, depth)) return t;
  }
  return nullptr;
}

// With chain set, a blur also needs a matching record of the stage before it; without it, the draw
// is judged on its own shape.
int VulkanBackend::RecognizeGlow(const State& state, const Assembled& a, uint32_t count, bool chain) {
  GlowQuery q;
  q.state = &state;
  q.a = &a;
  q.count = count;
  q.chain = chain;
  q.records = glow_chain_;
  q.presents = presents_;
  q.content = [this](uint32_t data) {
    const Target* t = TextureTarget(data);
    return t && t->has_content;
  };
  return RecognizeGlowPass(q);
}

// Breaks the chain at a surface: the impossible present count makes RecognizeGlowPass refuse the
// next stage that reads it. The address is masked just as GlowChainStep stores it.
void VulkanBackend::ForgetGlowRecords(uint32_t address) {
  address &= 0x7FFFFFFFu;
  for (GlowRecord& r : glow_chain_)
    if (r.address == address) r.presents = 0xFFFFFFFFu;
}

bool VulkanBackend::ContinuousGlowPass(Image& source, Image& dest, uint32_t W, uint32_t H, uint32_t stage,
                                      const float threshold[4]) {
  // Vulkan allows no nested rendering, so whatever is open must end before this pass begins its
  // own.
  EndRendering();
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (!PassImage(dest, W, H, usage) || !LinearSampler(glow_sampler_)) return false;
  const int32_t setting = Hooks().pc_setting(7);
  const float aspect = SettingAspect(setting, Hooks().aspect_21_9());
  const uint32_t sw = source.width, sh = source.height;
  VkDeviceSize offset = 0;
  if (!Upload(threshold, 16, std::max<VkDeviceSize>(16, ubo_align_), &offset)) return false;
  Pass p;
  p.vs = GLOW_VS;
  p.vs_text = GlowVsText;
  p.ps = ContinuousGlowKey(sw, sh, W, H, stage, setting);
  p.ps_text = [=] { return ContinuousGlowText(sw, sh, W, H, stage, aspect); };
  p.target = &dest;
  p.sources[0] = &source;
  p.uniform = {ring_, offset, 16};
  // The result is used straight away, by a blit, the next stage or a draw, so may_defer_ is
  // cleared for this pass and put back even when it fails.
  const bool defer = may_defer_;
  may_defer_ = false;
  const bool ok = RunPass(p);
  may_defer_ = defer;
  return ok;
}

// Filters a recognised stage at the working size, then scales the result into the game's own
// target, so later game draws that read the target see the new glow. An unrecognised draw returns
// early with nothing touched.
void VulkanBackend::GlowChainStep(const State& state, const Assembled& a, uint32_t count, Target& target,
                                  const DrawConstants& dc) {
  const int kind = RecognizeGlow(state, a, count, true);
  if (kind < 0) return;
  TextureDesc t0;
  if (!Describe(state.texture[0], t0)) return;
  Target* read = TextureTarget(t0.data);
  if (!read) return;
  const uint32_t stage = static_cast<uint32_t>(kind);
  uint32_t W = 0, H = 0;
  GlowWorkingSize(stage, render_scale_, W, H);
  // Later stages read the previous working image, not the game's small target, so detail isn't
  // lost between stages.
  Image& source = stage == 0 ? read->image : glow_work_[stage - 1];
  Image& dest = glow_work_[stage];
  if (!ContinuousGlowPass(source, dest, W, H, stage, dc.pc[0])) Hooks().renderer_fatal("Could not filter the continuous glow chain.");
  Transition(dest, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  Transition(target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageBlit blit = {};
  blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(W), static_cast<int32_t>(H), 1};
  blit.dstOffsets[1] = {static_cast<int32_t>(target.image.width), static_cast<int32_t>(target.image.height), 1};
  d_.vkCmdBlitImage(cmd_, dest.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.image.image,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  // Both images return to a readable layout, because the next stage samples dest and the game may
  // sample the target.
  Transition(dest, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  Transition(target.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  target.has_content = 1;
  if (target.samples >= 2) target.ms_stale = 1;
  // Recorded only once the target holds the new picture, since this entry is what admits the next
  // stage.
  GlowRecord& r = glow_chain_[stage];
  r.address = state.render_target.data & 0x7FFFFFFFu;
  r.presents = presents_;
  r.runs++;
  if (r.runs <= 4 || r.runs % 600 == 0) {
    vxm_log("[GLOW-CONTINUOUS] frame %u stage %d source %ux%u working %ux%u target %ux%u %s\n", frame_no_, kind,
            source.width, source.height, W, H, target.image.width, target.image.height,
            stage == 0 ? "area-filtered bright extraction" : "continuous box");
    const float aspect = SettingAspect(Hooks().pc_setting(7), Hooks().aspect_21_9());
    vxm_log("[GLOW-FOOTPRINT] frame %u stage %d aspect %.9g native span %.9g %.9g\n", frame_no_, kind,
            static_cast<double>(aspect), (16.0 / 9.0) / static_cast<double>(aspect), 8.0);
  }
}

// Gives the blur a 256x256 average in place of a larger bright pass, whose texels its fixed taps
// would otherwise skip. Only the view and layout in stage0 change; on false both are as they were.
bool VulkanBackend::BrightPassCorrection(StageView& stage0, const Target* colour) {
  Target* bright = TextureTarget(stage0.desc.data);
  if (!bright || bright->image.width <= 256) return false;
  static const float zero[4] = {};
  if (!ContinuousGlowPass(bright->image, glow_resample_, 256, 256, 3, zero)) return false;
  stage0.view = glow_resample_.view;
  stage0.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  static LogBudget site(2);
  if (site.take())
    vxm_log("[GLOW] Corrected: the bright pass %ux%u averaged to 256x256 for the blur into %ux%u\n",
            bright->image.width, bright->image.height, colour ? colour->image.width : 0,
            colour ? colour->image.height : 0);
  return true;
}

// Blurs source across into soften_a_, then down into soften_b_, where the result is left. The
// source itself isn't written.
void VulkanBackend::SoftenGlow(Image& source, int32_t level) {
  static constexpr const char* kFail = "Could not create the glow softening pass.";
  const uint32_t w = source.width, h = source.height;
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (!PassImage(soften_a_, w, h, usage) || !PassImage(soften_b_, w, h, usage) || !LinearSampler(glow_sampler_))
    Hooks().renderer_fatal(kFail);
  const int32_t setting = Hooks().pc_setting(7);
  const double xspan = (16.0 / 9.0) / static_cast<double>(SettingAspect(setting, Hooks().aspect_21_9()));
  const bool defer = may_defer_;
  may_defer_ = false;
  for (uint32_t pass = 0; pass < 2; pass++) {
    Pass p;
    p.vs = SOFTEN_VS;
    p.vs_text = SoftenVsText;
    p.ps = SoftenKey(w, h, level, pass, setting);
    p.ps_text = [=] { return SoftenText(w, h, level, pass, xspan); };
    p.target = pass == 0 ? &soften_a_ : &soften_b_;
    p.sources[0] = pass == 0 ? &source : &soften_a_;
    p.samplers[0] = glow_sampler_;
    if (!RunPass(p)) Hooks().renderer_fatal(kFail);
  }
  may_defer_ = defer;
}

// The device must have finished with these objects before they are destroyed. Clearing the sampler
// handle lets a repeated call pass over it.
void VulkanBackend::DestroyGlow() {
  for (Image& img : glow_work_) DestroyImage(img);
  DestroyImage(glow_resample_);
  DestroyImage(soften_a_);
  DestroyImage(soften_b_);
  if (glow_sampler_) d_.vkDestroySampler(dev_, glow_sampler_, nullptr);
  glow_sampler_ = VK_NULL_HANDLE;
  glow_targets_.clear();
}

}  // namespace gpu::vkb

void gpu::SetGlowFingerprints(uint64_t bright, uint64_t blur) { vkb::g_glow_fingerprints = {bright, blur}; }
