// The back end's own picture-to-picture passes: one full-screen triangle into
// one picture with one pipeline, and the blurred quick-menu background made of
// four of them.
#include "d3d/vulkan/passes.h"

#include <cmath>

namespace gpu::vkb {

// Vertices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), and so positions (-1,-1), (3,-1) and (-1,3).
// The triangle overhangs the viewport, and uv runs from 0 to 1 across the visible part without a
// diagonal seam.
std::string S2Text() {
  return "struct VO { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
         "VO main(uint id : SV_VertexID) { VO o; float2 p = float2((id << 1) & 2, id & 2);\n"
         "o.uv = p; o.pos = float4(p * 2 - 1, 0, 1); return o; }\n";
}

PipelineKey PassKey(uint64_t vs, uint64_t ps, uint32_t blend, uint32_t src, uint32_t dst, uint32_t op) {
  // The refill's key at one sample is a pass key without blending.
  PipelineKey k = FillKey(1);
  k.vs = vs;
  k.ps = ps;
  // Without blending the factors passed in are ignored, so such passes do not get separate
  // pipelines over unused values.
  if (blend) {
    k.blend_enable = 1;
    k.src_blend = src;
    k.dst_blend = dst;
    k.blend_op = op;
  }
  return k;
}

VkSampler VulkanBackend::LinearSampler(VkSampler& sampler) {
  if (!sampler) {
    VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // A failed creation leaves the handle null, so callers can test it and the next call tries
    // again.
    if (!VKB_CHECK(d_.vkCreateSampler(dev_, &sci, nullptr, &sampler))) sampler = VK_NULL_HANDLE;
  }
  return sampler;
}

bool VulkanBackend::PassImage(Image& img, uint32_t width, uint32_t height, VkImageUsageFlags usage) {
  // The usage is not compared, so each image must be requested with the same flags every time; a
  // change of flags alone would return the old image.
  if (img.image && img.width == width && img.height == height) return true;
  Retire(img);
  if (MakeImage(img, VK_FORMAT_B8G8R8A8_UNORM, width, height, 1, 1, false, false, usage, 1)) return true;
  DestroyImage(img);
  return false;
}

// Records one complete pass. False means nothing was drawn and no layout was changed, though any
// open rendering has been ended. The shaders and the pipeline are therefore obtained before the
// first transition.
bool VulkanBackend::RunPass(const Pass& p) {
  EndRendering();
  const VkShaderModule vs = ShaderModule(p.vs, p.vs_text, true);
  const VkShaderModule ps = ShaderModule(p.ps, p.ps_text, false);
  const VkPipeline pipeline = vs && ps ? Pipeline(PassKey(p.vs, p.ps, p.blend, p.src, p.dst, p.op)) : VK_NULL_HANDLE;
  if (!pipeline) return false;
  // The sources must be in their read layout before rendering begins, since these transitions
  // cannot be recorded inside it. A picture cannot be both source and target of one pass.
  for (Image* s : p.sources)
    if (s) Transition(*s, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  Image& t = *p.target;
  if (t.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) {
    // The same picture written by the pass before: order the two.
    GlobalBarrier(VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  }
  Transition(t, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo att = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  att.imageView = t.view;
  att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Without load the old content is undefined, so such a pass has to cover the whole target, as
  // the default viewport does.
  att.loadOp = p.load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {t.width, t.height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &att;
  d_.vkCmdBeginRendering(cmd_, &ri);
  passes_++;
  const VkViewport whole = {0, 0, static_cast<float>(t.width), static_cast<float>(t.height), 0, 1};
  const VkRect2D scissor = {{0, 0}, {t.width, t.height}};
  d_.vkCmdSetViewport(cmd_, 0, 1, p.viewport_set ? &p.viewport : &whole);
  d_.vkCmdSetScissor(cmd_, 0, 1, &scissor);
  d_.vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // The constants are set for these factor codes alone; with other factors p.alpha has no effect.
  if (p.src == 0x8003 || p.src == 0x8004 || p.dst == 0x8003 || p.dst == 0x8004) {
    const float constants[4] = {0, 0, 0, p.alpha};
    d_.vkCmdSetBlendConstants(cmd_, constants);
  }
  Writes writes;
  // The base entries fill every slot first and the pass then replaces its own. Images start at
  // slot 0 and samplers at slot 4, so source i pairs with sampler 4 + i.
  BaseWrites(writes);
  if (p.uniform.range) writes.buffers[0] = p.uniform;
  for (int i = 0; i < 3; i++) {
    if (p.sources[i]) writes.images[i].imageView = p.sources[i]->view;
    if (p.samplers[i]) writes.images[4 + i].sampler = p.samplers[i];
  }
  // If binding fails, the draw is skipped but the rendering is still closed and the target still
  // reaches its final layout, so the command buffer stays consistent.
  if (BindDescriptors(10, writes.w)) d_.vkCmdDraw(cmd_, 3, 1, 0, 0);
  d_.vkCmdEndRendering(cmd_);
  if (p.after != VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) Transition(t, p.after);
  return true;
}

// ---- Quick-menu background --------------------------------------------------------------------

namespace {

// The VO struct has to match the one S2Text writes, because both stages are compiled from separate
// texts.
constexpr const char* PASS_HEAD =
    "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"
    "struct VO { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n";

// Averages 16 samples spread evenly over one cell of the 640 x 360 result. Starting at -0.375 with
// steps of 0.25 puts them at -0.375, -0.125, 0.125 and 0.375 of a cell, centred on the pixel so
// that the picture does not shift.
std::string ReduceText() {
  return std::string(PASS_HEAD) +
         "float4 main(VO i) : SV_Target { float w, h; tex0.GetDimensions(w, h);\n"
         "float2 cell = float2(1.0 / 640.0, 1.0 / 360.0), c0 = i.uv - cell * 0.375; float3 c = 0;\n"
         "for (int y = 0; y < 4; y++) for (int x = 0; x < 4; x++)\n"
         "c += tex0.SampleLevel(smp0, c0 + cell * float2(x, y) * 0.25, 0).rgb;\n"
         "return float4(c / 16, 1); }\n";
}

// One direction of a separable blur: the centre sample plus mirrored pairs sharing a weight. The
// step is one texel of the 640 x 360 pictures, so the text must change if their size does. Offsets
// and weights are pasted in as shader text.
std::string BlurText(bool vertical) {
  std::string s = std::string(PASS_HEAD) + "float4 main(VO i) : SV_Target { float2 d = " +
                  (vertical ? "float2(0, 1.0 / 360.0)" : "float2(1.0 / 640.0, 0)") +
                  ";\nfloat3 c = tex0.Sample(smp0, i.uv).rgb * " + BLUR_CENTRE + ";\n";
  for (size_t k = 0; k < BLUR_TAPS; k++)
    s += std::string("c += (tex0.Sample(smp0, i.uv + d * ") + BLUR_OFFSETS[k] + ").rgb + tex0.Sample(smp0, i.uv - d * " +
         BLUR_OFFSETS[k] + ").rgb) * " + BLUR_WEIGHTS[k] + ";\n";
  return s + "return float4(c, 1); }\n";
}

std::string DarkenText() {
  return std::string(PASS_HEAD) +
         "float4 main(VO i) : SV_Target { return float4(tex0.Sample(smp0, i.uv).rgb * 0.80, 1); }\n";
}

}  // namespace

// Replaces the picture with a blurred, darkened version of itself. It works from a copy because
// the last pass writes to the picture.
void VulkanBackend::QuickMenuBackground(Image& picture) {
  if (!picture.image) return;
  uint32_t b = picture.width, c = picture.height;
  // The copy's size can differ from the picture's; the blit below then scales with linear
  // filtering.
  QuickCopySize(b, c);
  // The vertex module and the sampler are the layer passes'; before those ran
  // there is no background.
  if (!HasModule(S2_VS) || !layer_sampler_) return;
  const VkImageUsageFlags work = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // All three images are secured before anything is recorded, so a failure leaves the picture as
  // it was.
  if (!PassImage(qmb_copy_, b, c, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) ||
      !PassImage(qmb_a_, 640, 360, work) || !PassImage(qmb_b_, 640, 360, work))
    return;
  // A blit, like a copy, must lie outside rendering.
  EndRendering();
  Transition(picture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  Transition(qmb_copy_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageBlit blit = {};
  blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height), 1};
  blit.dstOffsets[1] = {static_cast<int32_t>(b), static_cast<int32_t>(c), 1};
  d_.vkCmdBlitImage(cmd_, picture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, qmb_copy_.image,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  struct Step {
    Image* from;
    Image* to;
    uint64_t key;
    std::string (*text)();
  };
  // The two work pictures take turns: a receives the reduced copy, b the horizontal blur, a again
  // the vertical one. The last step stretches the result over the whole picture, which is why it
  // needs no load.
  const Step steps[4] = {{&qmb_copy_, &qmb_a_, QMB_REDUCE, ReduceText},
                         {&qmb_a_, &qmb_b_, QMB_BLUR_H, [] { return BlurText(false); }},
                         {&qmb_b_, &qmb_a_, QMB_BLUR_V, [] { return BlurText(true); }},
                         {&qmb_a_, &picture, QMB_DARKEN, DarkenText}};
  for (const Step& s : steps) {
    Pass p;
    p.vs = S2_VS;
    p.vs_text = S2Text;
    p.ps = s.key;
    p.ps_text = s.text;
    p.target = s.to;
    // Leaving each result as an attachment is enough, since the next RunPass moves its source to
    // the read layout itself.
    p.after = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    p.sources[0] = s.from;
    p.samplers[0] = layer_sampler_;
    // The picture is written by the fourth step alone, so stopping earlier leaves it sharp but
    // whole.
    if (!RunPass(p)) break;
  }
  // After an early stop the picture is still in the blit's source layout; this brings both
  // outcomes to the same layout for the menu drawn next.
  Transition(picture, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

}  // namespace gpu::vkb
