// The final composition of a frame: bars around the game's stretched 2D
// screens filled with the smoothed colours of the picture's inner edges, and
// the game's gamma ramp; otherwise a plain copy into the output picture.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "d3d/vulkan/passes.h"
#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

namespace {

constexpr int32_t CONTINUATION_FRAMES = 30;

std::string EdgeText(uint32_t h, uint32_t v) {
  return "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n" +
         StringPrintf("static const float BX = %.4f, BY = %.4f, IN = 0.05;\n", h / 10000.0, v / 10000.0) +
         "struct VO { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
         "float4 main(VO i) : SV_Target {\n"
         "    float band = floor(i.uv.x * 16), side = floor(i.uv.y * 4);\n"
         "    float3 sum = 0;\n"
         "    for (int a = 0; a < 4; a++) for (int c = 0; c < 8; c++) {\n"
         "        float across = (a + 0.5) / 4 * IN, along = (band + (c + 0.5) / 8) / 16;\n"
         "        float2 uv = side == 0 ? float2(BX + across, along) : side == 1 ? float2(1 - BX - across, along)\n"
         "                  : side == 2 ? float2(along, BY + across) : float2(along, 1 - BY - across);\n"
         "        sum += tex0.SampleLevel(smp0, uv, 0).rgb;\n"
         "    }\n"
         "    return float4(sum / 32, 1);\n"
         "}\n";
}

// whole: the front has the output's size, so each pixel reads its own texel
// (what the linear sample at the texel's centre gives) without filtering.
std::string ComposeText(uint32_t h, uint32_t v, bool gamma, bool edge_fill, bool whole) {
  std::string s =
      "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"
      "Texture2D tex1 : register(t1);\nSamplerState smp1 : register(s1);\n"
      "Texture2D tex2 : register(t2);\nSamplerState smp2 : register(s2);\n"
      "struct VO { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
      // The ramp's texel read whole: the same value as a sample at its
      // centre, without the filter's work.
      "float ramp(float v, int c) {\n"
      "    float4 t = tex1.Load(int3(int(round(saturate(v) * 255)), 0, 0));\n"
      "    return c == 0 ? t.r : c == 1 ? t.g : t.b;\n"
      "}\n"
      "float4 main(VO i) : SV_Target {\n" +
      std::string(whole ? "    float4 c = tex0.Load(int3(int2(i.pos.xy), 0));\n"
                        : "    float4 c = tex0.Sample(smp0, i.uv);\n");
  const std::string picture =
      gamma ? "float4(ramp(c.r, 0), ramp(c.g, 1), ramp(c.b, 2), c.a)" : "c";
  // Each bar shows the texel of its own edge row at the position along the
  // edge: left and right are rows 0 and 1 (along y), top and bottom 2 and 3;
  // the first bar in this order that holds a pixel wins.
  std::vector<std::pair<std::string, std::string>> tests;  // condition, edge position
  auto bars = [&](uint32_t width, const char* across, const char* along, const char* first, const char* second) {
    if (!width) return;
    const std::string w = StringPrintf("%.4f", width / 10000.0);
    for (int side = 0; side < 2; side++)
      tests.emplace_back(std::string("i.uv.") + across + (side ? " > 1 - " : " < ") + w,
                         std::string("float2(i.uv.") + along + ", " + (side ? second : first) + ")");
  };
  bars(h, "x", "y", "0.125", "0.375");
  bars(v, "y", "x", "0.625", "0.875");
  if (tests.empty()) return s + "    return " + picture + ";\n}\n";
  // The bar only chooses where the edge picture is read, and that read
  // happens once, outside every branch: lavapipe runs both sides of a
  // branch, so a read inside each bar's branch cost every pixel four reads.
  s += "    bool bar = false;\n    float2 e = float2(0, 0);\n";
  for (auto t = tests.rbegin(); t != tests.rend(); ++t)
    s += "    if (" + t->first + ") { bar = true; e = " + t->second + "; }\n";
  // The edge row's two texels around the position, weighted as the linear
  // sampler (edges clamped) weighs them: two reads cost lavapipe less than
  // one filtered sample.
  s += edge_fill ? "    float x = e.x * 16 - 0.5, x0 = floor(x);\n"
                   "    int3 p = int3(clamp(int(x0), 0, 15), int(e.y * 4), 0);\n"
                   "    float4 edge = lerp(tex2.Load(p), tex2.Load(int3(clamp(int(x0) + 1, 0, 15), p.y, 0)), x - x0);\n"
                 : "    float4 edge = float4(0, 0, 0, 1);\n";
  return s + "    return bar ? edge : " + picture + ";\n}\n";
}

}  // namespace

void VulkanBackend::BarFractions(const Target& front) {
  const uint8_t flags = peek_.screen_flags_2d;
  const bool screen = (flags & 1) || (((flags >> 1) & 3) == 1 && draws_3d_ <= 29);
  const float s = peek_.hud_shape;
  fh_ = fv_ = 0;
  if (!peek_.stretched_2d || !screen || front.width < 640 || !(s > 0)) {
    cont_active_ = false;
    cont_count_ = 0;
  } else {
    const float a0 = 0.75f / s, a1 = 4.0f * s / 3.0f;
    if (full_width_ && bars_last_ && cont_count_ < CONTINUATION_FRAMES) {
      cont_count_++;
      cont_active_ = true;
    } else {
      cont_count_ = 0;
      cont_active_ = false;
    }
    const bool gate = !full_width_ || cont_active_;
    fv_ = a0 < 0.999f && gate ? (1 - a0) / 2 : 0;
    fh_ = a1 < 0.999f && gate ? (1 - a1) / 2 : 0;
  }
  bars_last_ = fv_ > 0 || fh_ > 0;
  bar_h_ = BarWidth(fh_);
  bar_v_ = BarWidth(fv_);
  if (!bars_last_) bar_run_ = 0;
}

void VulkanBackend::Compose(Target& front, Image& out) {
  const bool bars = fh_ > 0 || fv_ > 0;
  if (!bars && !gamma_on_) {
    PlainCopy(front, out);
    return;
  }
  EndRendering();
  if (bar_fill_ < 0) {
    const char* v = getenv("VXM_BAR_FILL");
    bar_fill_ = v && v[0] == '0' ? 0 : 1;
  }
  bar_fill_frame_ = bar_fill_ != 0;
  if (bars && bar_fill_frame_) EdgeSample(front);
  UploadRamp();
  GammaCopy(front, out);
}

bool VulkanBackend::EdgeSample(Target& front) {
  bar_run_++;
  const bool fresh = !edge_.image;
  if (!PassImage(edge_, 16, 4, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) return false;
  if (fresh) edge_written_ = false;
  LinearSampler(edge_sampler_);
  // The first frame of a run starts from a full copy, so it makes the
  // composition sampler it would otherwise wait for.
  const bool first = bar_run_ == 1 || !edge_written_;
  if (first) FillSampler();
  if (!fill_sampler_ || !edge_sampler_) return false;
  const uint32_t h = bar_h_, v = bar_v_;
  Pass p;
  p.vs = FILL_VS;
  p.vs_text = FillVsText;
  p.ps = EDGE_PS | h | static_cast<uint64_t>(v) << 20;
  p.ps_text = [h, v] { return EdgeText(h, v); };
  p.blend = 1;
  p.src = 0x8003;
  p.dst = 0x8004;
  p.op = 0x8006;
  p.alpha = first ? 1.0f : cont_active_ ? 0.3f : 0.04f;
  p.target = &edge_;
  p.load = true;
  p.sources[0] = &front.image;
  p.samplers[0] = edge_sampler_;
  if (!RunPass(p)) return false;
  edge_written_ = true;
  return true;
}

void VulkanBackend::UploadRamp() {
  if (!ramp_image_.image) {
    if (!MakeImage(ramp_image_, VK_FORMAT_B8G8R8A8_UNORM, 256, 1, 1, 1, false, false,
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1)) {
      DestroyImage(ramp_image_);
      return;
    }
    gamma_dirty_ = true;
  }
  if (!gamma_dirty_) return;
  uint32_t texels[256];
  for (int k = 0; k < 256; k++)
    texels[k] = 0xFF000000u | static_cast<uint32_t>(ramp_[k]) << 16 | static_cast<uint32_t>(ramp_[256 + k]) << 8 |
                ramp_[512 + k];
  if (UploadPixels(ramp_image_, texels, 256, 1)) gamma_dirty_ = false;
}

void VulkanBackend::GammaCopy(Target& front, Image& out) {
  // An edge picture that was never drawn whole is not sampled: the bars are
  // black until it is.
  const bool edge_fill = edge_.image && bar_fill_frame_ && edge_written_;
  const uint32_t h = bar_h_, v = bar_v_;
  const bool gamma = gamma_on_;
  const bool whole = front.image.width == out.width && front.image.height == out.height;
  Pass p;
  p.vs = FILL_VS;
  p.vs_text = FillVsText;
  p.ps = COMPOSE_PS | h | static_cast<uint64_t>(gamma) << 16 | static_cast<uint64_t>(whole) << 17 |
         static_cast<uint64_t>(edge_fill) << 18 | static_cast<uint64_t>(v) << 20;
  p.ps_text = [h, v, gamma, edge_fill, whole] { return ComposeText(h, v, gamma, edge_fill, whole); };
  p.target = &out;
  p.after = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  p.sources[0] = &front.image;
  p.sources[1] = ramp_image_.image ? &ramp_image_ : &blank_;
  p.sources[2] = edge_fill ? &edge_ : &blank_;
  const VkSampler fill = FillSampler();
  p.samplers[0] = p.samplers[1] = fill;
  p.samplers[2] = edge_sampler_ ? edge_sampler_ : fill;
  if (!fill || !RunPass(p)) Transition(out, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

void VulkanBackend::PlainCopy(Target& front, Image& out) {
  EndRendering();
  Transition(front.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  Transition(out, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy region = {};
  region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.extent = {out.width, out.height, 1};
  d_.vkCmdCopyImage(cmd_, front.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.image,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  Transition(out, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

}  // namespace gpu::vkb
