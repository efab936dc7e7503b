// Runs generated pixel shaders on lavapipe: one full-screen triangle over a
// small 8-bit target, with the four texture stages bound as the binding
// scheme places them, and the target read back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nv2a/vulkan/tests/vk_fixture.h"

// One texture stage. Colour texels are R, G, B, A bytes; depth texels are
// 16-bit values (D16) or floats (D32). Every level of every layer, level by
// level, layers within a level.
struct StageTexture {
  enum Type { PLAIN_2D, VOLUME, CUBE, DEPTH16, DEPTH32 } type = PLAIN_2D;
  uint32_t width = 1, height = 1, depth = 1, levels = 1;
  std::vector<uint8_t> texels = std::vector<uint8_t>(4, 255);
  VkFilter filter = VK_FILTER_NEAREST;
  VkSamplerMipmapMode mip = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  VkSamplerAddressMode address = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  VkCompareOp compare = VK_COMPARE_OP_NEVER;  // depth types only
};

struct PixelInputs {
  // The runner's vertex shader passes d0 = c[0], d1 = c[1], b0 = c[2],
  // b1 = c[3], tck = c[4+k] + u c[8+k] + v c[12+k] with (u, v) from (0, 0)
  // at the top left to (1, 1) at the bottom right of the target, and
  // fogamt = c[16].x.
  float vc[192][4] = {};
  std::vector<uint8_t> dc = std::vector<uint8_t>(2800);
  std::array<StageTexture, 4> tex;
  std::array<uint8_t, 4> clear = {0, 0, 0, 0};
  bool back_face = false;  // draw the triangle wound the other way

  void set_dc(size_t offset, std::array<float, 4> v);
  // Identity coordinates: tck = (u, v, 0, 1).
  void plain_coordinates();
};

class PixelRunnerTest : public VkRendererTest {
 protected:
  static constexpr uint32_t MAX_SIZE = 64;

  void SetUp() override;
  void TearDown() override;

  // Compiles (with spirv-val), draws, and returns width x height R, G, B, A
  // bytes; fails the test and returns nothing on any error.
  std::vector<uint8_t> Draw(const std::string& pixel_hlsl, const PixelInputs& in, uint32_t width, uint32_t height);

 private:
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    NV2AVkAllocation alloc = nullptr;
    void* data = nullptr;
  };
  struct Texture {
    VkImage image = VK_NULL_HANDLE;
    NV2AVkAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
  };
  void MakeTarget();
  void MakeLayouts();
  void MakeBuffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage);
  void FreeBuffer(Buffer& b);
  void MakeTexture(const StageTexture& wanted, Texture& t, VkCommandBuffer cmd, Buffer& staging);
  void FreeTexture(Texture& t);
  VkPipeline MakePipeline(VkShaderModule fs, uint32_t width, uint32_t height, bool back_face);

  VkImage target_ = VK_NULL_HANDLE;
  NV2AVkAllocation target_alloc_ = nullptr;
  VkImageView target_view_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkShaderModule vertex_ = VK_NULL_HANDLE;
  Buffer vc_, dc_, readback_;
};
