// The display render (the scanned-out colour surface, the video overlay and
// the DAC gamma table into the display image the presenter shows) and the 2D
// image blit on guest memory. Only nv2a/vulkan/ and its tests include this.
#pragma once

#include <cstdint>
#include <mutex>

#include "nv2a/vulkan/renderer.h"

// The video overlay as the PVIDEO registers of buffer 0 describe it.
struct NV2AVkOverlay {
  bool enabled;
  uint32_t base, offset, pitch;
  uint32_t in_width, in_height;
  uint32_t in_s, in_t;
  uint32_t out_x, out_y, out_width, out_height;
  float scale_x, scale_y;
  bool color_key_enable;
  uint32_t color_key;  // 0xRRGGBB
};

struct NV2AVkDisplay {
  struct NV2AShaderModule* module;
  VkDescriptorPool descriptor_pool;
  VkDescriptorSetLayout set_layout;
  VkDescriptorSet set;
  VkPipelineLayout pipeline_layout;
  // The full pipeline (overlay and gamma table), made at init.
  VkPipeline pipeline;
  // Leaner ones made on first use: index bit 0 leaves out the overlay, bit 1
  // the gamma table (an identity table). Slot 0 is unused; a slot holding
  // `pipeline` could not be made.
  VkPipeline lean_pipelines[4];
  VkRenderPass render_pass;
  VkSampler sampler;
  bool blit_ok;  // the device blits B8G8R8A8 into R8G8B8A8 images

  // The picture: R8G8B8A8, rows bottom to top, shader-read-only between
  // renders. The presenter reads it on its own thread under image_lock, which
  // the render holds while it replaces or draws the image.
  std::mutex image_lock;
  VkImage image;
  NV2AVkAllocation allocation;
  VkImageView view;
  VkFramebuffer framebuffer;
  uint32_t width, height;

  NV2AVkOverlay overlay;
  VkImage overlay_image;
  NV2AVkAllocation overlay_allocation;
  VkImageView overlay_view;
  VkSampler overlay_sampler;
  uint32_t overlay_width, overlay_height;  // the input size they were made for

  // The 256 x 1 gamma table from the DAC palette.
  VkImage gamma_image;
  NV2AVkAllocation gamma_allocation;
  VkImageView gamma_view;
  VkSampler gamma_sampler;
  VkBuffer gamma_buffer;
  NV2AVkAllocation gamma_buffer_allocation;
  uint8_t* gamma_mapped;
  uint8_t gamma_palette[768];
  bool gamma_uploaded;
  bool gamma_identity;  // the uploaded table maps every value to itself
};

extern "C" const char* const pgraph_vk_display_glsl;

bool pgraph_vk_init_display(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_display(NV2APgraphState* pg);
bool pgraph_vk_create_gamma_lut(NV2APgraphState* pg);
// FIFO thread, PGRAPH lock held; true when a picture was rendered.
bool pgraph_vk_render_display_at(NV2APgraphState* pg, uint64_t scanout);
bool pgraph_vk_render_display(NV2APgraphState* pg);
void pgraph_vk_image_blit(NV2ADeviceState* d);

// The picture's handle and size for the presenter; null image when there is
// none. Take the display's image_lock around the use.
struct NV2AVkDisplayImage {
  VkImage image;
  uint32_t width, height;
};
NV2AVkDisplayImage pgraph_vk_display_image(NV2AVkRendererState* r);

// Pure parts, also test seams.
// The overlay from the PVIDEO register file (word index = offset / 4); an
// input of zero width or height, or an output of zero size, is refused
// (disabled).
NV2AVkOverlay pgraph_vk_overlay_from_regs(const uint32_t* pvideo_regs);
// One step register value (0x100000 = 1.0) over an output extent.
float pgraph_vk_overlay_scale(uint32_t step, uint32_t extent);
// R, G, B, A bytes of one overlay pixel.
uint32_t pgraph_vk_yuv_to_rgba(uint8_t y, uint8_t u, uint8_t v);
// The 256 gamma entries (R, G, B, 255 bytes) from the 768 palette bytes.
void pgraph_vk_gamma_table(const uint8_t* palette, uint8_t out[1024]);
// Bytes per pixel of a blit colour format; 0 for formats without one.
uint32_t pgraph_vk_blit_bytes_per_pixel(uint32_t color_format);
