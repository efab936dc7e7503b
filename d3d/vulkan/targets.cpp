// Render targets: the host image behind each guest surface, its resolution
// and samples, the opening of a rendering pass with the multisample refill,
// and the operations that write targets directly: Clear, CopyRects and the
// gamma ramp.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "d3d/vulkan/vulkan_private.h"
#include "nv2a/device/nv2a_dirty.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {

// Maps each guest surface to host images and turns guest coordinates into host pixels. TargetFor
// finds, makes or rebuilds an entry, while FindTarget only looks one up. OpenPass then closes the
// old pass, refills a stale multisample image, sets layouts and starts rendering, and Clear works
// inside that pass whereas CopyRects works outside any. Two flags tie this together: has_content
// decides whether the next pass loads or clears, and ms_stale must be set by code that writes only
// the single-sample image. A Target pointer is of no use once its entry is erased.
uint64_t TargetKey(uint32_t data, bool depth, bool replay, int32_t index) {
  // The lowest bit tells depth from colour, so one address can have both: 0x1000 gives 0x2000 for
  // colour and 0x2001 for depth.
  uint64_t key = static_cast<uint64_t>(data) * 2 + (depth ? 1 : 0);
  // The replay index sits in the top three bits, clear of the 33 bits used above, so replayed
  // frames draw into targets of their own.
  if (replay) key |= static_cast<uint64_t>(index) << 61;
  return key;
}

}  // namespace

// Frees at once, unlike the Retire calls in MakeTarget, so the GPU must already be idle.
void VulkanBackend::DestroyTarget(Target& t) {
  DestroyImage(t.image);
  DestroyImage(t.ms);
  DestroyImage(t.copy);
}

// The single-sample image is always made; a multisample one joins it only above one sample and
// serves purely as an attachment. Everything is built in a local first, so a failure returns null
// without touching the entry in the map.
Target* VulkanBackend::MakeTarget(bool depth, uint64_t key, uint32_t guest_width, uint32_t guest_height,
                                  uint32_t width, uint32_t height, uint32_t samples) {
  const VkFormat format = depth ? depth_format_ : VK_FORMAT_B8G8R8A8_UNORM;
  const VkImageUsageFlags attach =
      depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  Target t;
  if (!MakeImage(t.image, format, width, height, 1, 1, depth, false,
                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | attach,
                 1)) {
    DestroyImage(t.image);
    return nullptr;
  }
  if (samples > 1 && !MakeImage(t.ms, format, width, height, 1, 1, depth, false, attach, samples)) {
    DestroyImage(t.ms);
    DestroyImage(t.image);
    return nullptr;
  }
  t.width = guest_width;
  t.height = guest_height;
  t.samples = samples;
  // Undoes TargetKey. Cutting the key to 32 bits drops the top bit of the address, which OpenPass
  // puts back.
  t.address = static_cast<uint32_t>(key & 0xFFFFFFFFu) >> 1;
  // Creates an empty entry if there was none, in which case the Retire calls below find nothing to
  // do.
  Target& slot = targets_[key];
  if (&slot == pass_colour_ || &slot == pass_depth_) EndRendering();
  // A replaced target's images may still be in use by the GPU.
  Retire(slot.image);
  Retire(slot.ms);
  Retire(slot.copy);
  slot = std::move(t);
  return &slot;
}

// The first match wins, and large colour and depth surfaces share the first rule, which keeps
// their sizes equal as OpenPass requires. In the effect rule, the larger side is held to 8192: a
// 512x256 surface with render_scale_ 20 gets 8192 / 512 = 16. The shadow rule reaches only depth
// surfaces up to 512 on each side that the effect rule did not take.
uint32_t VulkanBackend::TargetScale(uint32_t width, uint32_t height, bool depth) const {
  if (width >= 640 && height >= 448) return static_cast<uint32_t>(render_scale_);
  if (effect_scale_ && width >= 256 && height >= 128)
    return std::max<uint32_t>(1, std::min<uint32_t>(render_scale_, 8192 / std::max(width, height)));
  if (!depth) return 1;
  return width <= 512 && height <= 512 ? static_cast<uint32_t>(shadow_scale_) : 1;
}

// Never creates anything, so a copy can tell that a surface has no host image yet.
Target* VulkanBackend::FindTarget(const Surface& surface, bool depth) {
  if (!surface.resource || !surface.data) return nullptr;
  auto it = targets_.find(TargetKey(surface.data, depth, replay_, replay_index_));
  return it == targets_.end() ? nullptr : &it->second;
}

// Returns null for a surface without resource, address or size. A change of size, scale or sample
// count replaces the target, which waits for the whole device to go idle and makes earlier
// pointers to it invalid.
Target* VulkanBackend::TargetFor(const Surface& surface, bool depth) {
  if (!surface.resource || !surface.data) return nullptr;
  uint32_t w = 0, h = 0;
  SurfaceSize(surface, w, h);
  if (!w || !h) return nullptr;
  uint32_t scale = TargetScale(w, h, depth);
  // The continuous glow's final target keeps its detail at every scale.
  if (!depth && w == 128 && h == 128 && glow_targets_.count(surface.data) && GlowModeNow() == 1)
    scale = static_cast<uint32_t>(std::min(std::max(render_scale_, 2), 64));
  const uint32_t samples = w >= 640 && h >= 448 ? static_cast<uint32_t>(samples_) : 1;
  const uint32_t hw = w * scale, hh = h * scale;
  const uint64_t key = TargetKey(surface.data, depth, replay_, replay_index_);
  auto it = targets_.find(key);
  if (it == targets_.end()) return MakeTarget(depth, key, w, h, hw, hh, samples);
  Target& t = it->second;
  if (t.width == w && t.height == h && t.image.width == hw && t.image.height == hh && t.samples == samples) return &t;

  if (&t == pass_colour_ || &t == pass_depth_) {
    EndRendering();
    // The entry is about to be erased, and OpenPass compares these pointers, so a stale one could
    // match a new Target at the same address.
    pass_colour_ = pass_colour_ == &t ? nullptr : pass_colour_;
    pass_depth_ = pass_depth_ == &t ? nullptr : pass_depth_;
  }
  Target old = std::move(t);
  // Erased first, so MakeTarget finds an empty slot and retires nothing. The old images now belong
  // to the local and are destroyed at the end.
  targets_.erase(it);
  Target* made = MakeTarget(depth, key, w, h, hw, hh, samples);
  // Pixels carry over only if the guest size is unchanged, that is when just the scale or sample
  // count differs. Depth is not carried over and starts cleared.
  if (made && !depth && old.has_content && old.width == w && old.height == h && old.image.image) {
    Transition(old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    Transition(made->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit blit = {};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<int32_t>(old.image.width), static_cast<int32_t>(old.image.height), 1};
    blit.dstOffsets[1] = {static_cast<int32_t>(hw), static_cast<int32_t>(hh), 1};
    d_.vkCmdBlitImage(cmd_, old.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, made->image.image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    made->has_content = 1;
    // The blit filled only the single-sample image, so the multisample one must be redrawn from it
    // before the next pass.
    made->ms_stale = samples >= 2;
  }
  // The blit still reads the old image. It has to be submitted and finished before DestroyTarget
  // may run.
  Flush();
  // Waiting for the device needs sole use of its queues, so a shared device takes the queue lock
  // around it.
  if (shared_) nv2a_vk_queue_lock();
  VKB_CHECK(d_.vkDeviceWaitIdle(dev_));
  if (shared_) nv2a_vk_queue_unlock();
  DestroyTarget(old);
  return made;
}

// Made on first use and kept. A failure leaves it null, so the next call tries again. Nearest
// filtering suits FillMs, where both images have the same size.
VkSampler VulkanBackend::FillSampler() {
  if (!fill_sampler_) {
    VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (!VKB_CHECK(d_.vkCreateSampler(dev_, &sci, nullptr, &fill_sampler_))) fill_sampler_ = VK_NULL_HANDLE;
  }
  return fill_sampler_;
}

// ---- Passes ---------------------------------------------------------------------------------

void VulkanBackend::FillMs(Target& t) {
  // Cleared before anything can fail, so a missing shader or pipeline is not retried at each pass.
  t.ms_stale = 0;
  if (!t.has_content || !t.ms.image) return;
  const VkShaderModule vs = ShaderModule(FILL_VS, FillVsText, true);
  const VkShaderModule ps = ShaderModule(FILL_PS, FillPsText, false);
  const VkPipeline pipeline = vs && ps ? Pipeline(FillKey(t.samples)) : VK_NULL_HANDLE;
  if (!pipeline || !FillSampler()) return;
  Transition(t.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  Transition(t.ms, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo att = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  att.imageView = t.ms.view;
  att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {t.ms.width, t.ms.height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &att;
  // This short pass does not set rendering_, so EndRendering would not close it; it has to be
  // ended by hand below.
  d_.vkCmdBeginRendering(cmd_, &ri);
  passes_++;
  const VkViewport viewport = {0, 0, static_cast<float>(t.ms.width), static_cast<float>(t.ms.height), 0, 1};
  const VkRect2D scissor = {{0, 0}, {t.ms.width, t.ms.height}};
  d_.vkCmdSetViewport(cmd_, 0, 1, &viewport);
  d_.vkCmdSetScissor(cmd_, 0, 1, &scissor);
  d_.vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  Writes writes;
  BaseWrites(writes);
  writes.images[0].imageView = t.image.view;
  if (BindDescriptors(10, writes.w)) d_.vkCmdDraw(cmd_, 3, 1, 0, 0);
  d_.vkCmdEndRendering(cmd_);
}

namespace {

// Loaded once the target has content, else cleared (colour to zero, depth to
// 1.0 and stencil 0); at more than one sample the multisample image is drawn
// and resolved into the single-sample one.
VkRenderingAttachmentInfo Attachment(const Target& t, bool depth) {
  const bool ms = t.samples > 1;
  const VkImageLayout layout =
      depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  // Depth uses the view that covers depth and stencil, since one attachment serves for both.
  a.imageView = depth ? (ms ? t.ms.attach : t.image.attach) : (ms ? t.ms.view : t.image.view);
  a.imageLayout = layout;
  a.loadOp = t.has_content ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  if (depth) a.clearValue.depthStencil = {1.0f, 0};
  if (ms) {
    // An average of depths from two surfaces would lie on neither, so depth takes sample zero
    // while colour is averaged.
    a.resolveMode = depth ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT : VK_RESOLVE_MODE_AVERAGE_BIT;
    a.resolveImageView = depth ? t.image.attach : t.image.view;
    a.resolveImageLayout = layout;
  }
  return a;
}

}  // namespace

// Does nothing when the same pair is already open, so successive draws share one pass. A depth
// target that does not fit is dropped and the pass opens with colour alone, so callers must check
// pass_depth_ before relying on it.
void VulkanBackend::OpenPass(Target* colour, Target* depth) {
  if (colour && depth &&
      (depth->image.width != colour->image.width || depth->image.height != colour->image.height ||
       depth->samples != colour->samples))
    depth = nullptr;
  if (!colour && !depth) return;
  if (rendering_ && pass_colour_ == colour && pass_depth_ == depth) return;
  EndRendering();
  // Comes before the transitions below, because the refill leaves the single-sample image in a
  // shader-read layout and the loop then moves it back.
  if (colour && colour->ms_stale) FillMs(*colour);
  pass_colour_ = colour;
  pass_depth_ = depth;
  for (Target* t : {colour, depth}) {
    if (!t) continue;
    const VkImageLayout layout =
        t == depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    Transition(t->image, layout);
    // Both images need the attachment layout: the multisample one is drawn to and the other
    // receives the resolve.
    if (t->samples > 1) Transition(t->ms, layout);
  }
  // Transition records nothing when the layout is unchanged, so without this barrier two passes in
  // a row on one target would have no ordering between their writes.
  if (!no_pass_barrier_) {
    const VkPipelineStageFlags2 stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                         VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    GlobalBarrier(stages, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                  stages,
                  VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                      VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
  }
  // Declared out here because ri keeps pointers to them until vkCmdBeginRendering.
  VkRenderingAttachmentInfo ca, da;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.layerCount = 1;
  if (colour) {
    ca = Attachment(*colour, false);
    // Set only after Attachment has read it. The other way round, a new target would load
    // undefined pixels instead of being cleared.
    colour->has_content = colour->drawn = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    ri.renderArea = {{0, 0}, {colour->image.width, colour->image.height}};
  }
  if (depth) {
    da = Attachment(*depth, true);
    depth->has_content = 1;
    ri.pDepthAttachment = ri.pStencilAttachment = &da;
    if (!colour) ri.renderArea = {{0, 0}, {depth->image.width, depth->image.height}};
  }
  for (Target* t : {colour, depth}) {
    if (!t) continue;
    // Counts two bytes per pixel and caps the stamped range at 64 KB: 128x128 gives 32768 bytes,
    // while 640x480 gives 614400 and is cut to 65536.
    const uint64_t length = static_cast<uint64_t>(t->width) * t->height * 2;
    if (!length) continue;
    const void* host = guest_ptr(t->address | 0x80000000u);
    t->stamp_valid = nv2a_dirty_stamp(host, std::min<uint64_t>(length, 65536), &t->stamp) != 0;
  }
  d_.vkCmdBeginRendering(cmd_, &ri);
  passes_++;
  rendering_ = true;
}

// ---- Clear and copies ------------------------------------------------------------------------

void ClearRect(ClearContext& c, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  auto scaled = [](int32_t v, float s, uint32_t limit) {
    // Worked out in double and clamped before the cast, because converting a negative or oversized
    // value to unsigned is undefined.
    const double t = std::trunc(static_cast<double>(v) * s);
    return static_cast<uint32_t>(std::clamp(t, 0.0, static_cast<double>(limit)));
  };
  const uint32_t X1 = scaled(x1, c.sx, c.width), Y1 = scaled(y1, c.sy, c.height);
  const uint32_t X2 = scaled(x2, c.sx, c.width), Y2 = scaled(y2, c.sy, c.height);
  if (X2 <= X1 || Y2 <= Y1) return;
  c.rects.push_back({{{static_cast<int32_t>(X1), static_cast<int32_t>(Y1)}, {X2 - X1, Y2 - Y1}}, 0, 1});
}

// Clears inside a rendering pass holding both bound surfaces, even if the flags name only one. Any
// bit of 0xF0 clears all four colour channels; bit 1 means depth and bit 2 stencil.
void VulkanBackend::Clear(const State& state, uint32_t count, const void* rects, uint32_t flags, uint32_t color,
                          float z, uint32_t stencil) {
  // TODO: the trace line.
  if (!peek_given_) CapturePeek(state, peek_);
  // A cleared glow target no longer holds the chain's result.
  if ((flags & 0xF0) && GlowModeNow() == 1) ForgetGlowRecords(state.render_target.data);
  Target* c = flags & 0xF0 ? TargetFor(state.render_target, false) : nullptr;
  Target* d = flags & 3 ? TargetFor(state.depth_stencil, true) : nullptr;
  if (!c && !d) return;
  Target* pc = TargetFor(state.render_target, false);
  Target* pd = state.depth_stencil.resource ? TargetFor(state.depth_stencil, true) : nullptr;
  if (!pc && !pd) return;
  OpenPass(pc, pd);
  if (!rendering_) return;
  const Target* basis = pc ? pc : pd;
  ClearContext ctx;
  ctx.width = basis->image.width;
  ctx.height = basis->image.height;
  // Host size over guest size, so 2560 over 640 gives 4. Depth is the basis only when there is no
  // colour target.
  ctx.sx = static_cast<float>(basis->image.width) / static_cast<float>(basis->width);
  ctx.sy = static_cast<float>(basis->image.height) / static_cast<float>(basis->height);
  // Without rectangles the clear covers the viewport, not the whole target.
  if (count == 0 || !rects) {
    const Viewport& v = state.viewport;
    ClearRect(ctx, static_cast<int32_t>(v.x), static_cast<int32_t>(v.y), static_cast<int32_t>(v.x + v.width),
              static_cast<int32_t>(v.y + v.height));
  } else {
    // Four integers per rectangle: left, top, right, bottom, with the last two exclusive.
    const int32_t* r = static_cast<const int32_t*>(rects);
    for (uint32_t i = 0; i < count; i++) ClearRect(ctx, r[i * 4], r[i * 4 + 1], r[i * 4 + 2], r[i * 4 + 3]);
  }
  VkClearAttachment att[2] = {};
  uint32_t n = 0;
  // An attachment is cleared only if the pass really holds it. Depth that OpenPass dropped for its
  // size or sample count fails the matching test below.
  if (c && c == pc && c == pass_colour_) {
    att[n].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    att[n].colorAttachment = 0;
    // Alpha is the top byte, then red, green and blue: 0xFF804000 gives alpha 1, red 0.502, green
    // 0.251 and blue 0.
    att[n].clearValue.color = {{((color >> 16) & 255) / 255.0f, ((color >> 8) & 255) / 255.0f,
                                (color & 255) / 255.0f, (color >> 24) / 255.0f}};
    n++;
  }
  if (d && d == pd && d == pass_depth_) {
    att[n].aspectMask = ((flags & 1) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | ((flags & 2) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    att[n].clearValue.depthStencil = {std::clamp(z, 0.0f, 1.0f), stencil & 0xFF};
    n++;
  }
  if (n && !ctx.rects.empty())
    d_.vkCmdClearAttachments(cmd_, n, att, static_cast<uint32_t>(ctx.rects.size()), ctx.rects.data());
}

namespace {

// One axis of a scaled blit kept inside both images: Vulkan leaves offsets
// outside an image undefined, so the part that falls outside is cut and the
// other side follows in proportion.
bool ClipAxis(double& s0, double& s1, double& d0, double& d1, double src_size, double dst_size) {
  // Both spans must be non-empty on entry, which CopyRects checks, or this ratio would be zero or
  // infinite. With source 0 to 100, target -20 to 180 and a target size of 150, k is 2 and the
  // result is source 10 to 85, target 0 to 150.
  const double k = (d1 - d0) / (s1 - s0);
  if (s0 < 0) { d0 -= s0 * k; s0 = 0; }
  if (s1 > src_size) { d1 -= (s1 - src_size) * k; s1 = src_size; }
  if (d0 < 0) { s0 -= d0 / k; d0 = 0; }
  if (d1 > dst_size) { s1 -= (d1 - dst_size) / k; d1 = dst_size; }
  return s1 > s0 && d1 > d0;
}

}  // namespace

// Copies between host images only. If either surface has no target, or both are the same one,
// nothing is copied, since a single image cannot be in the two transfer layouts at once.
void VulkanBackend::CopyRects(const Surface& source, const Surface& dest, uint32_t count, const void* rects,
                              const void* points) {
  if (GlowModeNow() == 1) ForgetGlowRecords(dest.data);
  Target* s = FindTarget(source, false);
  Target* d = FindTarget(dest, false);
  if (!s || !d || s == d || !s->image.image || !d->image.image) return;
  // The blit writes only the single-sample image, so the next pass must refill the multisample one
  // from it.
  if (d->samples >= 2) d->ms_stale = 1;
  EndRendering();
  Transition(s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  Transition(d->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // One ratio serves both axes, because TargetFor multiplies width and height by the same scale.
  const double ss = static_cast<double>(s->image.width) / s->width;
  const double sd = static_cast<double>(d->image.width) / d->width;
  const int32_t* r = static_cast<const int32_t*>(rects);
  const int32_t* p = static_cast<const int32_t*>(points);
  // With no rectangles, a single copy covers the area common to both surfaces from the top left
  // corner.
  const uint32_t n = count > 0 && r ? count : 1;
  std::vector<VkImageBlit> blits;
  for (uint32_t i = 0; i < n; i++) {
    int64_t x1 = 0, y1 = 0, x2 = std::min(s->width, d->width), y2 = std::min(s->height, d->height), px = 0, py = 0;
    if (count > 0 && r) {
      x1 = r[i * 4], y1 = r[i * 4 + 1], x2 = r[i * 4 + 2], y2 = r[i * 4 + 3];
      // Without points each rectangle keeps its position. With one, a source of 10,10 to 20,20 and
      // point 100,50 lands on 200,100 to 220,120 in a target of scale 2.
      px = p ? p[i * 2] : x1;
      py = p ? p[i * 2 + 1] : y1;
    }
    double sx0 = std::trunc(x1 * ss), sy0 = std::trunc(y1 * ss), sx1 = std::trunc(x2 * ss), sy1 = std::trunc(y2 * ss);
    double dx0 = std::trunc(px * sd), dy0 = std::trunc(py * sd);
    double dx1 = std::trunc((x2 - x1 + px) * sd), dy1 = std::trunc((y2 - y1 + py) * sd);
    if (sx1 <= sx0 || sy1 <= sy0 || dx1 <= dx0 || dy1 <= dy0) continue;
    if (!ClipAxis(sx0, sx1, dx0, dx1, s->image.width, d->image.width) ||
        !ClipAxis(sy0, sy1, dy0, dy1, s->image.height, d->image.height))
      continue;
    VkImageBlit b = {};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {static_cast<int32_t>(sx0), static_cast<int32_t>(sy0), 0};
    b.srcOffsets[1] = {static_cast<int32_t>(sx1), static_cast<int32_t>(sy1), 1};
    b.dstOffsets[0] = {static_cast<int32_t>(dx0), static_cast<int32_t>(dy0), 0};
    b.dstOffsets[1] = {static_cast<int32_t>(dx1), static_cast<int32_t>(dy1), 1};
    blits.push_back(b);
  }
  if (!blits.empty())
    d_.vkCmdBlitImage(cmd_, s->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->image.image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(blits.size()), blits.data(),
                      VK_FILTER_LINEAR);
  // Makes the next pass load the copied pixels instead of clearing them.
  d->has_content = d->drawn = 1;
}

// Expects 256 entries each for red, green and blue, in that order. A null ramp keeps the current
// one.
void VulkanBackend::SetGammaRamp(const void* ramp) {
  if (!ramp) return;
  memcpy(ramp_, ramp, sizeof ramp_);
  gamma_on_ = false;
  // The ramp counts as identity only if every entry equals its index within its channel; entry 384
  // is green 128, so it must hold 128.
  for (int i = 0; i < 768; i++) gamma_on_ |= ramp_[i] != (i & 255);
  gamma_dirty_ = true;
  static const bool log = vxm_env_set("VXM_D3D_GAMMALOG");
  if (log)
    vxm_log("[D3D] gamma ramp %s: r %u %u %u g %u %u %u b %u %u %u\n", gamma_on_ ? "set" : "identity", ramp_[0],
            ramp_[128], ramp_[255], ramp_[256], ramp_[384], ramp_[511], ramp_[512], ramp_[640], ramp_[767]);
}

}  // namespace gpu::vkb
