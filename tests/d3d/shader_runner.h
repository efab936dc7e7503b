// Runs generated vertex shaders on lavapipe: each vertex is drawn as a point
// on its own pixel of six float targets, which hold oD0, oD1 and oT0-oT3
// (as the ending passes them on) for reading back.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "nv2a/vulkan/tests/vk_fixture.h"

// Outputs of one vertex: d0, d1, tc0, tc1, tc2, tc3.
using VertexOutputs = std::array<std::array<float, 4>, 6>;
// Sixteen input registers of one vertex; only the fed ones are bound.
using VertexInputs = std::array<std::array<float, 4>, 16>;

class ShaderRunnerTest : public VkRendererTest {
 protected:
  static constexpr uint32_t MAX_VERTICES = 64;

  void SetUp() override;
  void TearDown() override;

  // The vertex text with the position replaced after the ending by the
  // vertex's own pixel, and a point size.
  static std::string RunnerText(const std::string& vertex_hlsl);
  // Compiles the runner text, draws the vertices and reads the outputs back;
  // fails the test (and returns nothing) on any error.
  std::vector<VertexOutputs> Run(const std::string& vertex_hlsl, uint16_t input_mask,
                                 const std::vector<VertexInputs>& vertices, const float (*constants)[4],
                                 const std::vector<uint8_t>& draw_constants);

 private:
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    NV2AVkAllocation alloc = nullptr;
    void* data = nullptr;
  };
  void MakeTargets();
  void MakeDescriptors();
  VkPipeline MakePipeline(VkShaderModule vs, uint16_t input_mask);
  void MakeBuffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage, bool read);
  void FreeBuffer(Buffer& b);

  VkImage images_[6] = {};
  NV2AVkAllocation image_allocs_[6] = {};
  VkImageView views_[6] = {};
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkShaderModule pixel_ = VK_NULL_HANDLE;
  Buffer vertices_, vc_, dc_, readback_;
};
