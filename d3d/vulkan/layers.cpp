// The port's own pictures over every output picture: the bow crosshair, the
// quick menu (over its blurred background when it freezes the game), the
// frame-rate text and the version text, each uploaded when a new picture
// arrives and blended premultiplied.
#include "d3d/vulkan/passes.h"
#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

namespace {

constexpr uint32_t QUICK_W = 384, QUICK_H = 312;

// The display aspect of PC setting 7.
float DisplayAspect() {
  switch (Hooks().pc_setting(7)) {
    case 0: return 4.0f / 3.0f;
    case 2: return 1.6f;
    case 3: return Hooks().aspect_21_9();
    case 4: return 32.0f / 9.0f;
    default: return 16.0f / 9.0f;
  }
}

// The quick menu's reference width: it is laid out as if the picture were
// R x 720.
float QuickReferenceWidth() {
  // These widths are 720 times the display aspect and must stay in step with DisplayAspect: 1.6
  // gives 1152 and 32:9 gives 2560.
  switch (Hooks().pc_setting(7)) {
    case 0: return 960.0f;
    case 2: return 1152.0f;
    case 3: return 720.0f * Hooks().aspect_21_9();
    case 4: return 2560.0f;
    default: return 1280.0f;
  }
}

}  // namespace

float VulkanBackend::Squeeze(const Image& out) const {
  // This is the width correction for pixels that are not square on the display. A 1280 x 720
  // picture on a 4:3 display gives 1280 / 960 = 1.333, so layers are drawn a third wider to look
  // right; with matching aspects it is 1.
  return static_cast<float>(out.width) / (static_cast<float>(out.height) * DisplayAspect());
}

bool VulkanBackend::UploadPixels(Image& img, const uint32_t* pixels, uint32_t width, uint32_t height) {
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(width) * height * 4;
  VkDeviceSize offset = 0;
  // The data goes into the ring first, so a failed upload returns before the open rendering or the
  // image's layout is touched.
  if (!Upload(pixels, bytes, 16, &offset)) return false;
  // Copies and layout changes are not allowed inside a rendering scope. The image stays in the
  // transfer layout afterwards; RunPass moves it on when it is sampled.
  EndRendering();
  Transition(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region = {};
  region.bufferOffset = offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  d_.vkCmdCopyBufferToImage(cmd_, ring_, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  uploads_++;
  return true;
}

// Creates the image on first use, uploads waiting pixels, then draws. The upload happens even with
// draw false, and true is returned only when the pass was recorded. If creation fails, the pixels
// are kept for the next call.
bool VulkanBackend::LayerDraw(Image& out, Layer& layer, uint32_t w, uint32_t h, bool draw, float x, float y,
                              float dw, float dh) {
  if (!layer.image.image) {
    if (!MakeImage(layer.image, VK_FORMAT_B8G8R8A8_UNORM, w, h, 1, 1, false, false,
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1)) {
      DestroyImage(layer.image);
      return false;
    }
    // A new image gets defined (transparent) content.
    if (layer.pixels.empty()) layer.pixels.assign(static_cast<size_t>(w) * h, 0);
  }
  if (!layer.pixels.empty()) {
    // A list of another size is not a picture of this layer.
    if (layer.pixels.size() == static_cast<size_t>(w) * h) UploadPixels(layer.image, layer.pixels.data(), w, h);
    // Cleared in either case, so a picture is uploaded once and a list of the wrong size is not
    // tried again every frame.
    layer.pixels.clear();
  }
  if (!draw || !LinearSampler(layer_sampler_)) return false;
  Pass p;
  p.vs = S2_VS;
  p.vs_text = S2Text;
  p.ps = LAYER_PS;
  p.ps_text = FillPsText;
  p.blend = 1;
  p.src = 1;
  p.dst = 0x303;
  p.target = &out;
  p.after = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  // Loading keeps the picture beneath, which the layer is blended onto.
  p.load = true;
  p.viewport_set = true;
  // The viewport alone places the layer: the full-screen triangle is mapped into it, and the
  // scissor cuts off what passes the target's edge.
  p.viewport = {x, y, dw, dh, 0, 1};
  p.sources[0] = &layer.image;
  p.samplers[0] = layer_sampler_;
  return RunPass(p);
}

bool VulkanBackend::TextLayerDraw(Image& out, Layer& layer, bool draw, float x, float y) {
  float t = 1;
  Hooks().fps_cap(static_cast<int32_t>(out.height), &t);
  const float q = Squeeze(out);
  // The text scale t applies both ways, the aspect correction q to the width alone.
  return LayerDraw(out, layer, 1024, 128, draw, x, y, 1024 * q * t, 128 * t);
}

void VulkanBackend::QuickMenu(Image& out) {
  // The image is made here because the pixels come from quick_ and not from the layer's own list.
  // LayerDraw then finds an image with nothing waiting and goes straight to drawing.
  Image& img = quick_layer_.image;
  if (!img.image && !MakeImage(img, VK_FORMAT_B8G8R8A8_UNORM, QUICK_W, QUICK_H, 1, 1, false, false,
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1)) {
    DestroyImage(img);
    return;
  }
  UploadPixels(img, quick_.quick_layer.data(), QUICK_W, QUICK_H);
  const VkShaderModule vs = ShaderModule(S2_VS, S2Text, true);
  const VkShaderModule ps = ShaderModule(LAYER_PS, FillPsText, false);
  // Everything the menu needs is obtained before the background is blurred. QuickMenuBackground
  // relies on this vertex module and sampler, and a menu that cannot be drawn must not leave a
  // blurred picture behind.
  if (!vs || !ps || !Pipeline(PassKey(S2_VS, LAYER_PS, 1, 1, 0x303, 0)) || !LinearSampler(layer_sampler_)) return;
  if (quick_.quick_frozen && !quick_blurred_) QuickMenuBackground(out);
  const float W = static_cast<float>(out.width), H = static_cast<float>(out.height);
  const float s = static_cast<float>(quick_.quick_scale) / 100.0f;
  // At 1920 x 1080 in 16:9 with scale 100 both factors are 1.5, so the menu is 576 x 468 and sits
  // in the lower left corner from y = 612.
  const float sx = s * W / QuickReferenceWidth(), sy = s * H / 720.0f;
  LayerDraw(out, quick_layer_, QUICK_W, QUICK_H, true, 0, H - QUICK_H * sy, QUICK_W * sx, QUICK_H * sy);
}

// A null out draws nothing but still takes over new pictures, which wait in their layers until an
// output picture exists. The layers are blended in call order, so later ones lie on top.
void VulkanBackend::DrawLayers(Image* out) {
  const ShellHooks& hooks = Hooks();
  if (!quick_.crosshair.empty()) {
    crosshair_.pixels = std::move(quick_.crosshair);
    // A moved-from vector has no specified content; clearing it keeps the empty test true until a
    // new picture arrives.
    quick_.crosshair.clear();
    crosshair_ready_ = true;
  }
  const float W = out ? static_cast<float>(out->width) : 0, H = out ? static_cast<float>(out->height) : 0;
  const float q = out ? Squeeze(*out) : 1;
  if (out && quick_.bow_aiming && crosshair_ready_) {
    // Sizes follow the output height: at 720 the crosshair is 19.8 high and, unless centred,
    // shifted 8.64 right and down.
    const float S = 0.0275f * H;
    const bool centred = quick_.bow_aiming == 2;
    const float ox = centred ? 0 : 0.012f * H * q, oy = centred ? 0 : 0.012f * H;
    LayerDraw(*out, crosshair_, 64, 64, true, W / 2 + ox - S * q / 2, H / 2 + oy - S / 2, S * q, S);
  }
  if (out && quick_.quick_scale != 0 && quick_.quick_layer.size() == static_cast<size_t>(QUICK_W) * QUICK_H)
    QuickMenu(*out);
  // The flag holds for one output picture, so the next one is blurred again.
  quick_blurred_ = false;

  if (!quick_.fps_picture.empty()) {
    fps_layer_.pixels = std::move(quick_.fps_picture);
    quick_.fps_picture.clear();
  }
  if (out && quick_.fps_shown) {
    *hooks.fps_target_h = out->height;
    if (TextLayerDraw(*out, fps_layer_, quick_.fps_present, 0.012f * H * q, 0.004f * H)) nv2a_fps_drawn_outside = 1;
  }
  if (!quick_.version_picture.empty()) {
    version_layer_.pixels = std::move(quick_.version_picture);
    quick_.version_picture.clear();
    // The text's size is kept because later frames show the same picture without sending it again.
    version_w_ = quick_.version_width;
    version_h_ = quick_.version_height;
  }
  if (out && quick_.version_shown) {
    *hooks.fps_target_h = out->height;
    // The width stays zero until the first version picture has come. The real text size, not the
    // 1024 x 128 layer, places it against the right and bottom margins.
    if (version_w_ != 0) {
      float t = 1;
      hooks.fps_cap(static_cast<int32_t>(out->height), &t);
      TextLayerDraw(*out, version_layer_, true, W - 0.012f * H * q - version_w_ * q * t,
                    H - 0.012f * H - version_h_ * t);
    }
  } else if (!quick_.version_shown && version_layer_.image.image && !version_layer_.pixels.empty()) {
    // While the text is hidden, this only uploads. With draw false LayerDraw never touches its
    // target, so the layer's own image can stand in for a null out.
    LayerDraw(out ? *out : version_layer_.image, version_layer_, 1024, 128, false, 0, 0, 0, 0);
  }
}

}  // namespace gpu::vkb
