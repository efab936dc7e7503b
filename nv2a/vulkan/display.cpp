// The display render: the colour surface the CRTC scans out, drawn at the
// surface scale into the display image, with the video overlay laid over it
// and every channel passed through the DAC palette's gamma table.
#include "nv2a/vulkan/display.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/surfaces.h"

// The picture comes out upside down: coord.y works out to rel * (1 - y), so the last image row
// shows the first surface row, and the overlay flips gl_FragCoord.y to match. rel is the share of
// the surface height shown: a 480 row image from a 960 row surface with line_offset 1 samples the
// first half. Overlay positions are in guest pixels, hence the factor pvideo_scale.z. The gamma
// step rounds each channel to an index from 0 to 255 and reads that channel's own component.
extern "C" const char* const pgraph_vk_display_glsl = R"(#version 450
layout(binding = 0) uniform sampler2D tex;
layout(binding = 1) uniform sampler2D pvideo_tex;
layout(binding = 2) uniform sampler2D gamma_lut;
layout(location = 0) out vec4 out_Color;
// Pipelines for the common display leave out what does not change the
// picture: the overlay when it is off, the table when it is the identity.
layout(constant_id = 0) const bool OVERLAY = true;
layout(constant_id = 1) const bool GAMMA = true;
layout(push_constant, std430) uniform PushConstants {
  float line_offset;
  vec2 display_size;
  bool pvideo_enable;
  vec2 pvideo_in_pos;
  vec4 pvideo_pos;
  vec4 pvideo_scale;
  bool pvideo_color_key_enable;
  vec3 pvideo_color_key;
};
void main() {
  vec2 coord = gl_FragCoord.xy / display_size;
  float rel = display_size.y / float(textureSize(tex, 0).y) / line_offset;
  coord.y = 1.0 - (1.0 + rel * (coord.y - 1.0));
  out_Color = texture(tex, coord);
  if (OVERLAY && pvideo_enable) {
    vec2 screen = vec2(gl_FragCoord.x, display_size.y - gl_FragCoord.y) * pvideo_scale.z;
    vec2 lo = pvideo_pos.xy;
    vec2 hi = pvideo_pos.xy + pvideo_pos.zw;
    bool inside = all(greaterThanEqual(screen, lo)) && all(lessThanEqual(screen, hi));
    // The key is compared in the 8-bit values the guest wrote: float
    // equality of a sampled byte and a key made on the CPU can miss by an ulp.
    bool keyed = all(equal(ivec3(out_Color.rgb * 255.0 + 0.5), ivec3(pvideo_color_key * 255.0 + 0.5)));
    if (inside && (!pvideo_color_key_enable || keyed)) {
      vec2 in_st = (pvideo_in_pos + (screen - lo) * pvideo_scale.xy) / vec2(textureSize(pvideo_tex, 0));
      out_Color = texture(pvideo_tex, in_st);
    }
  }
  if (GAMMA) {
    ivec3 i = ivec3(clamp(out_Color.rgb, 0.0, 1.0) * 255.0 + 0.5);
    out_Color.r = texelFetch(gamma_lut, ivec2(i.r, 0), 0).r;
    out_Color.g = texelFetch(gamma_lut, ivec2(i.g, 0), 0).g;
    out_Color.b = texelFetch(gamma_lut, ivec2(i.b, 0), 0).b;
  }
}
)";

namespace {

// PVIDEO registers of overlay buffer 0 (byte offsets into the register file).
constexpr uint32_t PVIDEO_BUFFER = 0x700;
constexpr uint32_t PVIDEO_BASE = 0x900;
constexpr uint32_t PVIDEO_OFFSET = 0x920;
constexpr uint32_t PVIDEO_SIZE_IN = 0x928;
// Start position in the source: the low 15 bits hold the horizontal part, the bits from 17 up the
// vertical part.
constexpr uint32_t PVIDEO_POINT_IN = 0x930;
// Source step per output pixel, where 0x100000 is 1.0.
constexpr uint32_t PVIDEO_DS_DX = 0x938;
constexpr uint32_t PVIDEO_DT_DY = 0x940;
constexpr uint32_t PVIDEO_POINT_OUT = 0x948;
constexpr uint32_t PVIDEO_SIZE_OUT = 0x950;
constexpr uint32_t PVIDEO_FORMAT = 0x958;
constexpr uint32_t PVIDEO_COLOR_KEY = 0xB00;
// Not an offset, but the content of PVIDEO_SIZE_IN that means there is no overlay.
constexpr uint32_t PVIDEO_NO_OVERLAY = 0xFFFFFFFF;
constexpr uint32_t CR_INTERLACE = 0x39;  // 0xFF: progressive

NV2AVkDisplay* display(NV2AVkRendererState* r) { return r->display; }

// Moves a single-level colour image between layouts. Work in src_stage finishes before dst_stage
// starts, but only the writes named in src_access are made available. A zero there orders
// execution alone, which is enough when the earlier work only read the image.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                   VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Makes an RGBA8 image with its memory and view. If the image fails, image and allocation are
// null; if only the view fails, they stay with the caller, who has to release them through
// destroy_image.
bool make_image(NV2AVkRendererState* r, uint32_t w, uint32_t h, VkImageUsageFlags usage,
                bool dedicated, const char* name, VkImage* image, NV2AVkAllocation* alloc,
                VkImageView* view) {
  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {w, h, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const NV2AVkAllocationCreateInfo ai = {dedicated ? NV2A_VK_ALLOC_DEDICATED_MEMORY : 0u,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  if (!NV2A_VK_OK(nv2a_vk_mem_create_image(r->allocator, &info, &ai, image, alloc, nullptr))) {
    *image = VK_NULL_HANDLE;
    *alloc = nullptr;
    return false;
  }
  nv2a_vk_mem_set_allocation_name(r->allocator, *alloc, name);
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = *image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = info.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (!NV2A_VK_OK(vkCreateImageView(r->device, &vi, nullptr, view))) {
    *view = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Accepts partly built or already destroyed images, as the view and image are checked first and
// all three handles are nulled at the end. The view goes before the image it refers to.
void destroy_image(NV2AVkRendererState* r, VkImage* image, NV2AVkAllocation* alloc,
                   VkImageView* view) {
  if (*view) vkDestroyImageView(r->device, *view, nullptr);
  if (*image) nv2a_vk_mem_destroy_image(r->allocator, *image, *alloc);
  *view = VK_NULL_HANDLE;
  *image = VK_NULL_HANDLE;
  *alloc = nullptr;
}

VkSampler make_sampler(NV2AVkRendererState* r, VkFilter mag, VkSamplerAddressMode mode) {
  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = mag;
  si.minFilter = VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = mode;
  VkSampler s = VK_NULL_HANDLE;
  if (!NV2A_VK_OK(vkCreateSampler(r->device, &si, nullptr, &s))) return VK_NULL_HANDLE;
  return s;
}

// Waits until no submission still reads an image about to be destroyed (the
// presenter's last one may).
void queue_idle(NV2AVkRendererState* r) {
  // Vulkan requires that no other thread uses the queue during vkQueueWaitIdle, so the lock is
  // held across the whole wait.
  nv2a_vk_queue_lock();
  NV2A_VK_OK(vkQueueWaitIdle(r->queue));
  nv2a_vk_queue_unlock();
}

// The framebuffer refers to the view, so it is destroyed first. If the image may already have been
// shown, the caller must idle the queue before this.
void destroy_display_image(NV2AVkRendererState* r, NV2AVkDisplay* p) {
  if (p->framebuffer) vkDestroyFramebuffer(r->device, p->framebuffer, nullptr);
  p->framebuffer = VK_NULL_HANDLE;
  destroy_image(r, &p->image, &p->allocation, &p->view);
  p->width = p->height = 0;
}

// Makes the image, its view and its framebuffer, or nothing: each failure tears down what was
// built. The size is stored last, so a non-zero size means a complete image. The usage covers both
// ways of filling it (attachment for draw_picture, transfer target for copy_picture) and both ways
// of reading it afterwards (sampling or transfer).
bool make_display_image(NV2AVkRendererState* r, NV2AVkDisplay* p, uint32_t w, uint32_t h) {
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (!make_image(r, w, h, usage, true, "Display image", &p->image, &p->allocation, &p->view)) {
    destroy_display_image(r, p);
    return false;
  }
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fi.renderPass = p->render_pass;
  fi.attachmentCount = 1;
  fi.pAttachments = &p->view;
  fi.width = w;
  fi.height = h;
  fi.layers = 1;
  if (!NV2A_VK_OK(vkCreateFramebuffer(r->device, &fi, nullptr, &p->framebuffer))) {
    p->framebuffer = VK_NULL_HANDLE;
    destroy_display_image(r, p);
    return false;
  }
  p->width = w;
  p->height = h;
  return true;
}

void destroy_overlay_image(NV2AVkRendererState* r, NV2AVkDisplay* p) {
  if (p->overlay_sampler) vkDestroySampler(r->device, p->overlay_sampler, nullptr);
  p->overlay_sampler = VK_NULL_HANDLE;
  destroy_image(r, &p->overlay_image, &p->overlay_allocation, &p->overlay_view);
  p->overlay_width = p->overlay_height = 0;
}

// Y0 U Y1 V pairs of guest memory into R, G, B, A rows of the upload buffer;
// rows or pairs outside the window read as black.
void convert_overlay(NV2ADeviceState* d, const NV2AVkOverlay& o, uint8_t* out) {
  // Summed in 64 bits so that a large base and offset cannot wrap round to a low address and pass
  // the bounds test below.
  const uint64_t start = static_cast<uint64_t>(o.base) + o.offset;
  for (uint32_t y = 0; y < o.in_height; y++) {
    const uint64_t row = start + static_cast<uint64_t>(y) * o.pitch;
    uint32_t* dst = reinterpret_cast<uint32_t*>(out) + static_cast<size_t>(y) * o.in_width;
    for (uint32_t x = 0; x < o.in_width; x++) {
      // Two pixels share four bytes. For x = 5 the pair starts at byte 8 of the row and the luma
      // is p[2]; x = 4 uses p[0] of the same pair. Both take U from p[1] and V from p[3].
      const uint64_t pair = row + (x & ~1u) * 2;
      // The whole pair must fit, since either pixel reads up to its last byte.
      if (pair + 4 > d->vram.size) {
        dst[x] = 0xFF000000u;
        continue;
      }
      const uint8_t* p = d->vram_ptr + pair;
      dst[x] = pgraph_vk_yuv_to_rgba(p[(x & 1) * 2], p[1], p[3]);
    }
  }
}

// Remakes the overlay image if the source size changed, converts guest memory into the upload
// buffer, then copies that to the image in a command buffer of its own. On a false return the
// caller turns the overlay off for this render.
bool upload_overlay(NV2APgraphState* pg, NV2AVkDisplay* p) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const NV2AVkOverlay& o = p->overlay;
  if (!p->overlay_image || p->overlay_width != o.in_width || p->overlay_height != o.in_height) {
    destroy_overlay_image(r, p);
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!make_image(r, o.in_width, o.in_height, usage, false, "Overlay image", &p->overlay_image,
                    &p->overlay_allocation, &p->overlay_view)) {
      destroy_overlay_image(r, p);
      return false;
    }
    p->overlay_sampler = make_sampler(r, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    if (!p->overlay_sampler) {
      destroy_overlay_image(r, p);
      return false;
    }
    p->overlay_width = o.in_width;
    p->overlay_height = o.in_height;
  }
  NV2AVkBuffer& up = r->storage_buffers[NV2A_VK_BUF_UPLOAD];
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(o.in_width) * o.in_height * 4;
  void* mapped = nullptr;
  if (bytes > up.size || !NV2A_VK_OK(nv2a_vk_mem_map(r->allocator, up.allocation, &mapped)))
    return false;
  convert_overlay(pgraph_vk_device_of(pg), o, static_cast<uint8_t*>(mapped));
  // Makes the CPU writes visible to the device on memory that is not host coherent; the barrier
  // below then orders them before the copy reads.
  nv2a_vk_mem_flush(r->allocator, up.allocation, 0, VK_WHOLE_SIZE);
  nv2a_vk_mem_unmap(r->allocator, up.allocation);
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  VkBufferMemoryBarrier hb = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  hb.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = up.buffer;
  hb.size = bytes;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 1, &hb, 0, nullptr);
  // The previous render's sampling of the image must be done before it is
  // overwritten.
  image_barrier(cmd, p->overlay_image, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  // The zero row length left here means rows without padding, which is how convert_overlay writes
  // them.
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {o.in_width, o.in_height, 1};
  vkCmdCopyBufferToImage(cmd, up.buffer, p->overlay_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &region);
  pgraph_vk_transition_image_layout(pg, cmd, p->overlay_image, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  pgraph_vk_end_single_time_commands(pg, cmd);
  return true;
}

// Writes one push constant by its reflected name.
void push(NV2AShaderModule* m, const char* name, const void* value, size_t size) {
  // Writes into the module's CPU copy, which draw later pushes in one go. A name the reflection
  // does not list is passed over silently, so the names used here must match the shader block
  // exactly.
  NV2AUniformLayout& l = m->push_constants;
  for (size_t i = 0; i < l.num_members; i++) {
    if (strcmp(l.members[i].name, name) != 0) continue;
    if (l.members[i].offset + size <= l.total_size) memcpy(l.values + l.members[i].offset, value, size);
    return;
  }
}

// Surface rows per displayed row.
uint32_t line_offset_of(const NV2AVkSurface* s, uint32_t display_pitch) {
  // A whole-number quotient: a surface pitch of 5120 with a display pitch of 2560 gives 2. A zero
  // display pitch counts as 1 instead of dividing by zero.
  return display_pitch ? s->pitch / display_pitch : 1;
}

// Needs the display size and the final overlay state, so it runs after the image is made and the
// overlay uploaded. With the overlay off, the remaining members keep their old values, which the
// shader does not use then.
void fill_push_constants(NV2AVkDisplay* p, const NV2AVkSurface* s, uint32_t display_pitch) {
  NV2AShaderModule* m = p->module;
  const float size[2] = {static_cast<float>(p->width), static_cast<float>(p->height)};
  const float line_offset = static_cast<float>(line_offset_of(s, display_pitch));
  const NV2AVkOverlay& o = p->overlay;
  // A bool in a GLSL block takes four bytes, so it is pushed as a 32-bit word and not as a C++
  // bool.
  const uint32_t enable = o.enabled;
  push(m, "display_size", size, sizeof size);
  push(m, "line_offset", &line_offset, sizeof line_offset);
  push(m, "pvideo_enable", &enable, sizeof enable);
  if (!o.enabled) return;
  const uint32_t key_enable = o.color_key_enable;
  const float key[3] = {static_cast<float>(o.color_key >> 16 & 0xFF) / 255.0f,
                        static_cast<float>(o.color_key >> 8 & 0xFF) / 255.0f,
                        static_cast<float>(o.color_key & 0xFF) / 255.0f};
  // in_s counts sixteenths of a texel and in_t, after its shift by 17, eighths: in_s = 24 is 1.5
  // and in_t = 10 is 1.25.
  const float in_pos[2] = {o.in_s * 0.0625f, o.in_t * 0.125f};
  const float pos[4] = {static_cast<float>(o.out_x), static_cast<float>(o.out_y),
                        static_cast<float>(o.out_width), static_cast<float>(o.out_height)};
  // x and y turn guest pixels into source texels; z turns display pixels into guest pixels, 0.5 at
  // scale 2. The shader does not read w.
  const float scale[4] = {o.scale_x, o.scale_y, 1.0f / static_cast<float>(std::max(s->scale, 1u)),
                          1.0f};
  push(m, "pvideo_color_key_enable", &key_enable, sizeof key_enable);
  push(m, "pvideo_color_key", key, sizeof key);
  push(m, "pvideo_in_pos", in_pos, sizeof in_pos);
  push(m, "pvideo_pos", pos, sizeof pos);
  push(m, "pvideo_scale", scale, sizeof scale);
}

// Points the one descriptor set at this render's surface, overlay and gamma table. The full shader
// declares all three bindings, so each needs a valid image even when the overlay is off; the dummy
// texture fills that place.
void write_descriptors(NV2AVkRendererState* r, NV2AVkDisplay* p, const NV2AVkSurface* s) {
  VkDescriptorImageInfo images[3] = {};
  images[0] = {p->sampler, s->image_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  if (p->overlay.enabled && p->overlay_view)
    images[1] = {p->overlay_sampler, p->overlay_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  else
    images[1] = {r->dummy_texture.sampler, r->dummy_texture.view,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  images[2] = {p->gamma_sampler, p->gamma_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w[3] = {};
  for (uint32_t i = 0; i < 3; i++) {
    w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w[i].dstSet = p->set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[i].pImageInfo = &images[i];
  }
  vkUpdateDescriptorSets(r->device, 3, w, 0, nullptr);
}

// Uploads the table when the palette changed since the last upload.
void update_gamma(NV2ADeviceState* d, NV2AVkDisplay* p, VkCommandBuffer cmd) {
  const uint8_t* palette = d->prmdio.palette;
  if (p->gamma_uploaded && memcmp(palette, p->gamma_palette, sizeof p->gamma_palette) == 0) return;
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  memcpy(p->gamma_palette, palette, sizeof p->gamma_palette);
  uint8_t table[1024];
  pgraph_vk_gamma_table(palette, table);
  memcpy(p->gamma_mapped, table, sizeof table);
  // True only if all 256 entries map red, green and blue to their own index; alpha is not looked
  // at. pick_pipeline and plain_copy rely on the result, so this function has to run before they
  // do.
  p->gamma_identity = true;
  for (int j = 0; j < 256; j++)
    for (int c = 0; c < 3; c++) p->gamma_identity &= table[4 * j + c] == j;
  nv2a_vk_mem_flush(r->allocator, p->gamma_buffer_allocation, 0, 1024);
  // The first upload starts from a layout without contents; later ones find the image as the
  // previous upload left it.
  const VkImageLayout from =
      p->gamma_uploaded ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
  image_barrier(cmd, p->gamma_image, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {256, 1, 1};
  vkCmdCopyBufferToImage(cmd, p->gamma_buffer, p->gamma_image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  pgraph_vk_transition_image_layout(&d->pgraph, cmd, p->gamma_image, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  p->gamma_uploaded = true;
}

// Draws one triangle with no vertex buffer, so the vertex shader has to produce the positions
// itself. The image must already be in the colour attachment layout, because the render pass does
// no transition.
void draw(NV2AVkDisplay* p, VkPipeline pipeline, VkCommandBuffer cmd) {
  VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rb.renderPass = p->render_pass;
  rb.framebuffer = p->framebuffer;
  rb.renderArea = {{0, 0}, {p->width, p->height}};
  vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline_layout, 0, 1, &p->set,
                          0, nullptr);
  const VkViewport viewport = {0, 0, static_cast<float>(p->width), static_cast<float>(p->height),
                               0, 1};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &rb.renderArea);
  const NV2AUniformLayout& pc = p->module->push_constants;
  // Vulkan does not allow a push of zero bytes, and init_objects leaves the range out of the
  // layout in the same case.
  if (pc.total_size)
    vkCmdPushConstants(cmd, p->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       static_cast<uint32_t>(pc.total_size), pc.values);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
}

// The display pipeline with the overlay and the gamma table in or out (the
// shader's specialization constants 0 and 1).
VkResult make_pipeline(NV2AVkRendererState* r, NV2AVkDisplay* p, bool overlay, bool gamma,
                       VkPipeline* out) {
  const VkBool32 values[2] = {overlay, gamma};
  // Each entry gives constant id, offset and size: id 0 reads the first word, id 1 the second.
  // Boolean specialization constants have to be passed as VkBool32, four bytes each.
  const VkSpecializationMapEntry entries[2] = {{0, 0, sizeof(VkBool32)},
                                               {1, sizeof(VkBool32), sizeof(VkBool32)}};
  const VkSpecializationInfo spec = {2, entries, sizeof values, values};
  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
               VK_SHADER_STAGE_VERTEX_BIT, r->clear_vertex_module->module, "main", nullptr};
  stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
               VK_SHADER_STAGE_FRAGMENT_BIT, p->module->module, "main", &spec};
  VkPipelineVertexInputStateCreateInfo input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With clockwise as the front face, the vertex shader's triangle must wind clockwise on screen
  // or it is culled.
  raster.cullMode = VK_CULL_MODE_BACK_BIT;
  raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend_att = {};
  blend_att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                             VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blend_att;
  // Viewport and scissor are set in draw, so the pipelines survive a change of display size.
  const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkGraphicsPipelineCreateInfo pi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &input;
  pi.pInputAssemblyState = &assembly;
  pi.pViewportState = &viewport;
  pi.pRasterizationState = &raster;
  pi.pMultisampleState = &ms;
  pi.pColorBlendState = &blend;
  pi.pDynamicState = &dynamic;
  pi.layout = p->pipeline_layout;
  pi.renderPass = p->render_pass;
  return vkCreateGraphicsPipelines(r->device, r->vk_pipeline_cache, 1, &pi, nullptr, out);
}

// The leanest pipeline that draws the same picture; lavapipe runs a branch's
// texture reads for every pixel whether taken or not, so a pipeline without
// them costs about a third of the full one. The full one takes the place of
// a lean one that cannot be made, for good.
VkPipeline pick_pipeline(NV2AVkRendererState* r, NV2AVkDisplay* p) {
  // Bit 0 means the overlay is left out, bit 1 the gamma table. Overlay off with an identity table
  // gives 3, a pipeline that does neither. 0 needs both and takes the full pipeline, so slot 0 of
  // lean_pipelines stays unused.
  const uint32_t lean = (p->overlay.enabled ? 0u : 1u) | (p->gamma_identity ? 2u : 0u);
  if (lean == 0) return p->pipeline;
  VkPipeline& slot = p->lean_pipelines[lean];
  // Made on first use and kept. After a failure the slot holds p->pipeline itself, which is why
  // finalize compares the two to avoid destroying one pipeline twice.
  if (!slot && !NV2A_VK_OK(make_pipeline(r, p, (lean & 1) == 0, (lean & 2) == 0, &slot)))
    slot = p->pipeline;
  return slot;
}

// The surface drawn through the display shader into the display image.
void draw_picture(NV2APgraphState* pg, NV2AVkDisplay* p, const NV2AVkSurface* s,
                  VkCommandBuffer cmd) {
  // The surface is expected in the attachment layout and goes back to it after the draw, so the
  // switch to a readable layout does not outlast this function.
  pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The presenter's last read of the previous picture must be over before
  // the image is drawn again.
  image_barrier(cmd, p->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  draw(p, pick_pipeline(pgraph_vk_state(pg), p), cmd);
  pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  // Leaves the image in the same layout as copy_picture does, so its reader need not know which
  // path filled it.
  image_barrier(cmd, p->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
}

// True when the display shader would only turn the picture upside down: a
// 32-bit surface exactly the display image's size, one surface row per
// displayed row, no overlay, an identity table. A flipped nearest blit then
// gives the same bytes without a full-screen pass (on lavapipe most of the
// display's cost).
bool plain_copy(const NV2AVkDisplay* p, const NV2AVkSurface* s, uint32_t display_pitch) {
  // Any difference in size would need the shader's sampling, so both sides are compared at surface
  // scale. The overlay state and gamma_identity must be settled for this render before the call.
  return p->blit_ok && !p->overlay.enabled && p->gamma_identity &&
         s->fmt.vk_format == VK_FORMAT_B8G8R8A8_UNORM && p->width == s->width * s->scale &&
         p->height == s->height * s->scale && line_offset_of(s, display_pitch) == 1;
}

void copy_picture(NV2AVkDisplay* p, const NV2AVkSurface* s, VkCommandBuffer cmd) {
  image_barrier(cmd, s->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
  // As in the drawn case, the presenter's last read must be over first.
  image_barrier(cmd, p->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  VkImageBlit blit = {};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(p->width), static_cast<int32_t>(p->height), 1};
  blit.dstSubresource = blit.srcSubresource;
  // The swapped y offsets turn the picture over as the shader does: with a height of 480, source
  // row 0 lands in row 479.
  blit.dstOffsets[0] = {0, static_cast<int32_t>(p->height), 0};
  blit.dstOffsets[1] = {static_cast<int32_t>(p->width), 0, 1};
  // A blit converts between formats, so the BGRA surface keeps its colours in the RGBA image; a
  // plain image copy would move the bytes unchanged and swap red and blue.
  vkCmdBlitImage(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, p->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
  image_barrier(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  image_barrier(cmd, p->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
}

// Builds what depends on neither the display size nor the palette, in the order the objects need
// each other: the set layout before the set, and the render pass, shader module and pipeline
// layout before the pipeline. On failure it returns at once and leaves the finished objects in p
// for pgraph_vk_finalize_display.
bool init_objects(NV2AVkRendererState* r, NV2AVkDisplay* p, NV2AError** errp) {
  VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3};
  VkDescriptorPoolCreateInfo dp = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dp.maxSets = 1;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  if (!NV2A_VK_INIT_OK(vkCreateDescriptorPool(r->device, &dp, nullptr, &p->descriptor_pool), errp))
    return false;
  VkDescriptorSetLayoutBinding bindings[3] = {};
  for (uint32_t i = 0; i < 3; i++)
    bindings[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                   nullptr};
  VkDescriptorSetLayoutCreateInfo sl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 3;
  sl.pBindings = bindings;
  if (!NV2A_VK_INIT_OK(vkCreateDescriptorSetLayout(r->device, &sl, nullptr, &p->set_layout), errp))
    return false;
  VkDescriptorSetAllocateInfo sa = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  sa.descriptorPool = p->descriptor_pool;
  sa.descriptorSetCount = 1;
  sa.pSetLayouts = &p->set_layout;
  if (!NV2A_VK_INIT_OK(vkAllocateDescriptorSets(r->device, &sa, &p->set), errp)) return false;

  VkAttachmentDescription att = {};
  att.format = VK_FORMAT_R8G8B8A8_UNORM;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  // The old pixels need not be loaded, because the draw covers the whole area.
  att.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Same layout in and out: the transitions are done by the barriers in draw_picture.
  att.initialLayout = att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub = {};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkSubpassDependency dep = {};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  dep.srcStageMask = dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 1;
  rp.pAttachments = &att;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  rp.dependencyCount = 1;
  rp.pDependencies = &dep;
  if (!NV2A_VK_INIT_OK(vkCreateRenderPass(r->device, &rp, nullptr, &p->render_pass), errp))
    return false;

  p->module = pgraph_vk_create_shader_module_from_glsl(r, NV2A_STAGE_FRAGMENT, pgraph_vk_display_glsl);
  // make_pipeline borrows the renderer's clear vertex shader for its vertex stage, so that module
  // must have been created before the display.
  if (!p->module->module || !r->clear_vertex_module || !r->clear_vertex_module->module) {
    error_setg_internal(errp, "nv2a: the display shader could not be made");
    return false;
  }
  VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                               static_cast<uint32_t>(p->module->push_constants.total_size)};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = 1;
  li.pSetLayouts = &p->set_layout;
  li.pushConstantRangeCount = range.size ? 1 : 0;
  li.pPushConstantRanges = &range;
  if (!NV2A_VK_INIT_OK(vkCreatePipelineLayout(r->device, &li, nullptr, &p->pipeline_layout), errp))
    return false;

  // The full pipeline is required at init, being the fallback for the lean ones, which are made on
  // demand.
  if (!NV2A_VK_INIT_OK(make_pipeline(r, p, true, true, &p->pipeline), errp)) return false;
  p->sampler = make_sampler(r, VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  if (!p->sampler) {
    error_setg_internal(errp, "nv2a: the display sampler could not be made");
    return false;
  }
  VkFormatProperties src = {}, dst = {};
  vkGetPhysicalDeviceFormatProperties(r->physical_device, VK_FORMAT_B8G8R8A8_UNORM, &src);
  vkGetPhysicalDeviceFormatProperties(r->physical_device, VK_FORMAT_R8G8B8A8_UNORM, &dst);
  // Both formats need blit support with optimal tiling; without it plain_copy stays false and
  // every picture is drawn.
  p->blit_ok = (src.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
               (dst.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT);
  return true;
}

}  // namespace

// ---- Pure parts -------------------------------------------------------------------------

float pgraph_vk_overlay_scale(uint32_t step, uint32_t extent) {
  // Gives the average source step over extent output pixels, from a step in units of 1/0x100000.
  // The distance to the last pixel is rounded to whole texels, and one is added to count the
  // first. A step of 2.0 over 320 pixels gives 638 + 1 = 639 texels, and 639 / 320 = 1.996875. An
  // empty extent returns 1.0 early, as it could not be divided by.
  if (step == 0x100000 || extent == 0) return 1.0f;
  const uint32_t product = step * (extent - 1);  // the unsigned 32-bit product
  return static_cast<float>((std::floor(product / 1048576.0 + 0.5) + 1.0) / extent);
}

// Decodes the registers into plain values without touching the device. regs is indexed by the byte
// offset itself, so PVIDEO_BUFFER is element 0x700. An overlay that is switched off comes back
// zeroed, with enabled false.
NV2AVkOverlay pgraph_vk_overlay_from_regs(const uint32_t* regs) {
  NV2AVkOverlay o = {};
  if (!(regs[PVIDEO_BUFFER] & 1) || regs[PVIDEO_SIZE_IN] == PVIDEO_NO_OVERLAY) return o;
  o.out_width = regs[PVIDEO_SIZE_OUT] & 0xFFF;
  o.out_height = regs[PVIDEO_SIZE_OUT] >> 16 & 0xFFF;
  o.scale_x = pgraph_vk_overlay_scale(regs[PVIDEO_DS_DX], o.out_width);
  o.scale_y = pgraph_vk_overlay_scale(regs[PVIDEO_DT_DY], o.out_height);
  o.in_width = regs[PVIDEO_SIZE_IN] & 0x7FF;
  o.in_height = regs[PVIDEO_SIZE_IN] >> 16 & 0x7FF;
  // A source wider than the output is cut to the texels the scale covers: 640 wide at scale 1.0
  // into 320 pixels becomes 320, so a smaller image is converted and uploaded. The scales
  // therefore have to be computed first.
  if (o.in_width > o.out_width)
    o.in_width = static_cast<uint32_t>(std::floor(o.out_width * o.scale_x + 0.5f));
  if (o.in_height > o.out_height)
    o.in_height = static_cast<uint32_t>(std::floor(o.out_height * o.scale_y + 0.5f));
  o.in_s = regs[PVIDEO_POINT_IN] & 0x7FFF;
  o.in_t = regs[PVIDEO_POINT_IN] >> 17;
  o.out_x = regs[PVIDEO_POINT_OUT] & 0xFFF;
  o.out_y = regs[PVIDEO_POINT_OUT] >> 16 & 0xFFF;
  o.pitch = regs[PVIDEO_FORMAT] & 0x1FFF;
  o.color_key_enable = regs[PVIDEO_FORMAT] >> 20 & 1;
  o.color_key = regs[PVIDEO_COLOR_KEY] & 0xFFFFFF;
  o.base = regs[PVIDEO_BASE];
  o.offset = regs[PVIDEO_OFFSET];
  // No image of an empty size can be made.
  o.enabled = o.in_width != 0 && o.in_height != 0 && o.out_width != 0 && o.out_height != 0;
  return o;
}

// Fixed-point conversion with 8 fraction bits. 4640 is 298 * 16 less 128, so it removes the luma
// offset of 16 and adds a half for rounding: with neutral chroma of 128, luma 16 gives 0 and luma
// 235 gives 255. Red ends in the lowest byte, which on a little-endian host is the byte order of
// the R8G8B8A8 overlay image.
uint32_t pgraph_vk_yuv_to_rgba(uint8_t y, uint8_t u, uint8_t v) {
  const int l = 298 * y - 4640, cb = u - 128, cr = v - 128;
  // Clamped because sums fall outside the byte range: luma 0 with neutral chroma gives -4640,
  // which shifts to -19 and becomes 0.
  const auto c = [](int x) { return static_cast<uint32_t>(std::clamp(x >> 8, 0, 255)); };
  return c(l + 409 * cr) | c(l - 208 * cr - 100 * cb) << 8 | c(l + 516 * cb) << 16 | 0xFF000000u;
}

// Widens 256 RGB triples to RGBA with full alpha: green of entry 5 moves from palette[16] to
// out[21]. A palette of nothing but zeros gives the identity table instead of a black picture.
void pgraph_vk_gamma_table(const uint8_t* palette, uint8_t out[1024]) {
  const bool all_zero = std::all_of(palette, palette + 768, [](uint8_t b) { return b == 0; });
  for (int j = 0; j < 256; j++) {
    for (int c = 0; c < 3; c++)
      out[4 * j + c] = all_zero ? static_cast<uint8_t>(j) : palette[3 * j + c];
    out[4 * j + 3] = 255;
  }
}

// ---- Init, finalize, the gamma table ------------------------------------------------------

bool pgraph_vk_init_display(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // Set before init_objects runs, so that finalize can clean up after a failure. The display
  // image, the overlay and the gamma table are made later, by the render that first needs them.
  r->display = new NV2AVkDisplay{};
  return init_objects(r, r->display, errp);
}

void pgraph_vk_finalize_display(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkDisplay* p = r->display;
  if (!p) return;
  queue_idle(r);
  destroy_overlay_image(r, p);
  destroy_display_image(r, p);
  if (p->sampler) vkDestroySampler(r->device, p->sampler, nullptr);
  if (p->gamma_sampler) vkDestroySampler(r->device, p->gamma_sampler, nullptr);
  destroy_image(r, &p->gamma_image, &p->gamma_allocation, &p->gamma_view);
  if (p->gamma_buffer) nv2a_vk_mem_destroy_buffer(r->allocator, p->gamma_buffer, p->gamma_buffer_allocation);
  if (p->pipeline) vkDestroyPipeline(r->device, p->pipeline, nullptr);
  for (VkPipeline lean : p->lean_pipelines)
    if (lean && lean != p->pipeline) vkDestroyPipeline(r->device, lean, nullptr);
  if (p->pipeline_layout) vkDestroyPipelineLayout(r->device, p->pipeline_layout, nullptr);
  if (p->module) pgraph_vk_destroy_shader_module(r, p->module);
  if (p->render_pass) vkDestroyRenderPass(r->device, p->render_pass, nullptr);
  if (p->set_layout) vkDestroyDescriptorSetLayout(r->device, p->set_layout, nullptr);
  if (p->descriptor_pool) vkDestroyDescriptorPool(r->device, p->descriptor_pool, nullptr);
  delete p;
  r->display = nullptr;
}

// Makes the 256 by 1 table image, its sampler and a buffer that stays mapped, through which
// update_gamma feeds the image. Nothing is uploaded yet; the cleared gamma_uploaded makes the next
// update_gamma do so whatever the palette holds.
bool pgraph_vk_create_gamma_lut(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkDisplay* p = r->display;
  if (!make_image(r, 256, 1, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, false,
                  "Gamma table", &p->gamma_image, &p->gamma_allocation, &p->gamma_view))
    return false;
  p->gamma_sampler = make_sampler(r, VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = 1024;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  const NV2AVkAllocationCreateInfo ai = {
      NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE | NV2A_VK_ALLOC_MAPPED,
      NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  NV2AVkAllocationInfo info = {};
  if (!p->gamma_sampler ||
      !NV2A_VK_OK(nv2a_vk_mem_create_buffer(r->allocator, &bi, &ai, &p->gamma_buffer,
                                            &p->gamma_buffer_allocation, &info)))
    return false;
  p->gamma_mapped = static_cast<uint8_t*>(info.mapped_data);
  p->gamma_uploaded = false;
  return p->gamma_mapped != nullptr;
}

// ---- The render -------------------------------------------------------------------------

NV2AVkDisplayImage pgraph_vk_display_image(NV2AVkRendererState* r) {
  const NV2AVkDisplay* p = r ? r->display : nullptr;
  // A null image with zero size tells the caller that there is no picture yet.
  if (!p || !p->image) return {VK_NULL_HANDLE, 0, 0};
  return {p->image, p->width, p->height};
}

bool pgraph_vk_render_display(NV2APgraphState* pg) {
  return pgraph_vk_render_display_at(pg, pgraph_vk_device_of(pg)->pcrtc.start);
}

// Renders the surface found at scanout into the display image: sizes the image, brings the surface
// up to date, decodes and uploads the overlay, fills constants and descriptors, then records and
// submits. A false return before the lock is taken leaves the previous picture as it was.
bool pgraph_vk_render_display_at(NV2APgraphState* pg, uint64_t scanout) {
  NV2ADeviceState* d = pgraph_vk_device_of(pg);
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkDisplay* p = r ? display(r) : nullptr;
  if (!p || !r->surfaces || !p->pipeline) return false;
  uint32_t line_offset = 0, start = 0, compare = 0;
  // Both device hooks are optional. Without get_resolution the size stays 0, which ends in the
  // early return below.
  if (d->vga.get_offsets) d->vga.get_offsets(&d->vga, &line_offset, &start, &compare);
  NV2AVkSurface* s = pgraph_vk_surface_get_within(d, scanout + line_offset);
  if (!s || !s->color || !s->width || !s->height) return false;
  int w = 0, h = 0;
  if (d->vga.get_resolution) d->vga.get_resolution(&d->vga, &w, &h);
  // Any other value means interlaced, and the reported height is doubled: 240 becomes 480.
  if (d->vga.cr[CR_INTERLACE] != 0xFF) h *= 2;
  // A display mode too large for any image is not rendered.
  const uint64_t dw = static_cast<uint64_t>(std::max(w, 0)) * s->scale;
  const uint64_t dh = static_cast<uint64_t>(std::max(h, 0)) * s->scale;
  const uint32_t limit = r->device_properties.limits.maxImageDimension2D;
  if (dw == 0 || dh == 0 || dw > limit || dh > limit) return false;

  // Held to the end of the render, so that another holder of image_lock does not meet the image
  // while it is being replaced.
  std::lock_guard<std::mutex> hold(p->image_lock);
  if (!p->image || p->width != dw || p->height != dh) {
    if (p->image) queue_idle(r);
    destroy_display_image(r, p);
    if (!make_display_image(r, p, static_cast<uint32_t>(dw), static_cast<uint32_t>(dh))) return false;
  }
  // Draws to this surface that sit in the open command buffer have to be submitted first, since
  // the display commands go out in a buffer of their own and would otherwise run ahead of them.
  if (r->in_command_buffer && s->draw_time >= r->command_buffer_start_time)
    pgraph_vk_finish(pg, NV2A_VK_FINISH_PRESENTING);
  // Guest writes to the surface's memory since the last check make its image stale, so they are
  // uploaded before it is shown.
  if (memory_region_test_and_clear_dirty(nullptr, s->addr, s->size, 6)) s->upload_pending = true;
  if (s->upload_pending) pgraph_vk_upload_surface_data(d, s, false);

  p->overlay = pgraph_vk_overlay_from_regs(d->pvideo.regs);
  // A failed upload costs the overlay, not the picture. This comes before the constants and
  // descriptors, which both read overlay.enabled.
  if (p->overlay.enabled && !upload_overlay(pg, p)) p->overlay.enabled = false;
  fill_push_constants(p, s, line_offset);
  // The table has to exist before write_descriptors takes its view and sampler.
  if (!p->gamma_image && !pgraph_vk_create_gamma_lut(pg)) return false;
  write_descriptors(r, p, s);

  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  static const float label[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  pgraph_vk_begin_debug_marker(r, cmd, label, "Display Surface %08lx",
                               static_cast<unsigned long>(s->addr));
  // Runs before the path is chosen, since it sets gamma_identity, and before the render pass
  // begins, because a transfer copy is not allowed inside one.
  update_gamma(d, p, cmd);
  if (plain_copy(p, s, line_offset)) copy_picture(p, s, cmd);
  else draw_picture(pg, p, s, cmd);
  pgraph_vk_end_debug_marker(r, cmd);
  pgraph_vk_end_single_time_commands(pg, cmd);
  pgraph_vk_profile(NV2A_PROF_QUEUE_SUBMIT_5);
  return true;
}
