// The HUD layout's ties to the back end: the box of a draw's positions, the
// frame's counts kept in step with Draw's, and the end-of-frame analysis.
#include <algorithm>
#include <cstring>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {
namespace {

constexpr uint8_t FLOAT4 = 2;  // host format of four 32-bit floats
constexpr uint8_t RGBA8 = 28, BGRA8 = 87;

// The binding and byte offset of register `reg` when it is fed from data.
const Assembled::Binding* Fed(const Assembled& a, uint32_t reg, uint32_t bytes, uint32_t* offset) {
  if (!(a.input_mask & (1u << reg))) return nullptr;
  const Assembled::Attribute& at = a.attributes[reg];
  if (at.binding >= a.binding_count) return nullptr;
  const Assembled::Binding& b = a.bindings[at.binding];
  if (!b.data || b.stride == 0 || b.size < b.stride || at.offset + bytes > b.stride) return nullptr;
  *offset = at.offset;
  return &b;
}

}  // namespace

// The box of the positions over the first `limit` vertices; n = vertices
// in the binding. False without one.
bool HudBox(const Assembled& a, uint32_t limit, uint32_t* n, float box[4]) {
  uint32_t off = 0;
  if (a.attributes[0].format != FLOAT4) return false;
  const Assembled::Binding* b = Fed(a, 0, 16, &off);
  if (!b) return false;
  *n = b->size / b->stride;
  box[0] = box[2] = 1.0e30f;
  box[1] = box[3] = -1.0e30f;
  const uint32_t m = std::min(*n, limit);
  for (uint32_t i = 0; i < m; i++) {
    float p[2];
    memcpy(p, b->data + static_cast<size_t>(i) * b->stride + off, sizeof p);
    box[0] = std::min(box[0], p[0]);
    box[1] = std::max(box[1], p[0]);
    box[2] = std::min(box[2], p[1]);
    box[3] = std::max(box[3], p[1]);
  }
  return m > 0;
}

// Vertex 0's diffuse colour has alpha 0xFF.
bool HudDiffuseOpaque(const Assembled& a) {
  uint32_t off = 0;
  const uint8_t format = a.attributes[3].format;
  const Assembled::Binding* b = Fed(a, 3, format == FLOAT4 ? 16 : 4, &off);
  if (!b) return false;
  if (format == FLOAT4) {
    float alpha;
    memcpy(&alpha, b->data + off + 12, 4);
    return alpha >= 1.0f;
  }
  return (format == RGBA8 || format == BGRA8) && b->data[off + 3] == 0xFF;
}

HudLayoutOut VulkanBackend::HudDrawLayout(HudLayoutIn& in, const Assembled& a, uint32_t colour_width) {
  static const bool fixed = vxm_env_set("VXM_HUD_FIXED");
  static const bool center = vxm_env_set("VXM_HUD_CENTER");
  HudLayoutOut out;
  uint32_t n = 0;
  float box[4];
  if (colour_width < 640) {
    if (a.vertex_count <= 4 && HudBox(a, 4, &n, box))
      SmallTargetStretch(in.w, in.h, n, box[0], box[1], box[2], box[3], out.ext);
    return out;
  }
  in.has_box = HudBox(a, 4096, &n, box);
  if (in.has_box) {
    in.x0 = box[0];
    in.x1 = box[1];
    in.y0 = box[2];
    in.y1 = box[3];
  }
  in.diffuse_fed = (a.input_mask & 8) != 0;
  if (in.diffuse_fed && HudDiffuseOpaque(a)) in.opaque = true;
  in.frame_no = frame_no_;
  in.fixed = fixed;
  in.center = center;
  const ShellHooks& hooks = Hooks();
  in.style = hooks.pc_setting(41);
  in.aspect = hooks.pc_setting(42);
  out = HudLayout(hud_, in, draws_3d_);
  if (out.full_screen_picture) *hooks.frame_3d_draws = 0;
  full_width_ = hud_.pause;
  paused_cover_ = hud_.paused_cover;
  return out;
}

void VulkanBackend::HudAnalyseFrame(float width, float height) {
  static const bool trace = vxm_env_set("VXM_HUD_GROUP_TRACE");
  static const bool group_log = vxm_env_set("VXM_HUD_GROUP_LOG");
  HudAnalyse(hud_, width, height, frame_no_, trace, group_log);
}

void VulkanBackend::HudFrameValues() { HudFrameEnd(hud_, draws_3d_); }

}  // namespace gpu::vkb
