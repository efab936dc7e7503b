/*
 * Compiles a pixel shader text, draws it once into an off-screen image and returns the image's
 * bytes. SetUp builds what does not depend on the shader under test: target, render pass, layouts,
 * uniform and read-back buffers, and the vertex module. Draw then makes the pixel shader module,
 * pipeline, descriptor set and textures, records uploads, the draw and the copy to the read-back
 * buffer into one command buffer, and frees what it made. Consecutive draws share the target and
 * the three buffers, so the work of one must be finished when pgraph_vk_end_single_time_commands
 * returns.
 */
#include "tests/d3d/pixel_runner.h"

#include <cstring>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"

namespace {

// The image, its view and the render pass attachment have to agree on this format. Its four 8-bit
// channels are the 4 bytes per pixel used for the read-back.
constexpr VkFormat TARGET = VK_FORMAT_R8G8B8A8_UNORM;
// VC_BYTES is the size of PixelInputs::vc, 192 registers of four floats or 3072 bytes, and Draw
// copies exactly that many. DC_BYTES equals the default size of PixelInputs::dc.
constexpr VkDeviceSize VC_BYTES = 192 * 16, DC_BYTES = 2800;

// Makes the triangle from the vertex number alone, with no vertex buffer. Ids 0, 1 and 2 give uv
// (0,0), (2,0) and (0,2), hence positions (-1,-1), (3,-1) and (-1,3). The triangle overshoots the
// viewport on two sides, so its visible part is the whole target, over which uv runs from 0 to 1.
std::string VertexText() {
  std::string s = gpu::InterfaceHlsl() +
                  "VOut main(uint id : SV_VertexID) {\n"
                  "    float2 uv = float2((id << 1) & 2, id & 2);\n"
                  "    VOut o;\n"
                  "    o.pos = float4(uv * 2 - 1, 0.5, 1);\n"
                  "    o.d0 = c[0];\n    o.d1 = c[1];\n    o.b0 = c[2];\n    o.b1 = c[3];\n";
  for (int k = 0; k < 4; k++) {
    // For k = 1 this yields c[5] + uv.x * c[9] + uv.y * c[13]. Position w is 1 at all three
    // corners, so the coordinates vary linearly across the target, without perspective.
    s += gpu::StringPrintf("    o.tc%d = c[%d] + uv.x * c[%d] + uv.y * c[%d];\n", k, 4 + k, 8 + k, 12 + k);
  }
  return s + "    o.fogamt = c[16].x;\n    return o;\n}\n";
}

// Decides both the image aspect and whether the sampler compares, so the two cannot disagree.
bool IsDepth(const StageTexture& t) { return t.type == StageTexture::DEPTH16 || t.type == StageTexture::DEPTH32; }

// Volumes and cubes take the default branch: they differ from a plain 2D texture in shape, not in
// texel format.
VkFormat FormatOf(const StageTexture& t) {
  switch (t.type) {
    case StageTexture::DEPTH16: return VK_FORMAT_D16_UNORM;
    case StageTexture::DEPTH32: return VK_FORMAT_D32_SFLOAT;
    default: return VK_FORMAT_R8G8B8A8_UNORM;
  }
}

// D32 floats and R, G, B, A texels are both 4 bytes; D16 alone takes 2.
uint32_t TexelBytes(const StageTexture& t) { return t.type == StageTexture::DEPTH16 ? 2 : 4; }
uint32_t Layers(const StageTexture& t) { return t.type == StageTexture::CUBE ? 6 : 1; }

// The size of a mip level, which never falls below one texel: a size of 4 gives 4, 2, 1 and, at
// level 3, where the shift gives 0, still 1.
uint32_t Extent(uint32_t size, uint32_t level) { return std::max<uint32_t>(size >> level, 1); }

}  // namespace

// The offset is in bytes and the caller keeps offset + 16 within dc; with the default 2800 bytes
// the last usable offset is 2784.
void PixelInputs::set_dc(size_t offset, std::array<float, 4> v) { memcpy(&dc[offset], v.data(), 16); }

// Sets the base to (0,0,0,1), the u step to (1,0,0,0) and the v step to (0,1,0,0), so the point
// (0.25, 0.75) gets (0.25, 0.75, 0, 1) in all four sets. It overwrites registers 4 to 15, so a
// test that wants another value in one of them stores it after this call.
void PixelInputs::plain_coordinates() {
  for (int k = 0; k < 4; k++) {
    for (int c = 0; c < 4; c++) {
      vc[4 + k][c] = c == 3 ? 1.0f : 0.0f;
      vc[8 + k][c] = c == 0 ? 1.0f : 0.0f;
      vc[12 + k][c] = c == 1 ? 1.0f : 0.0f;
    }
  }
}

// A failed ASSERT leaves just this function, not its caller. Callers therefore wrap the call in
// ASSERT_NO_FATAL_FAILURE, or look for a fatal failure afterwards as Draw does.
void PixelRunnerTest::MakeBuffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
  b.buffer = host_buffer(size, usage, &b.alloc, &b.data);
  ASSERT_NE(b.buffer, VK_NULL_HANDLE);
}

// Accepts a buffer that was never made, and clears the struct so that a second call does nothing.
// TearDown and the clean-up in Draw rely on this after a partial set-up.
void PixelRunnerTest::FreeBuffer(Buffer& b) {
  if (b.buffer) nv2a_vk_mem_destroy_buffer(r->allocator, b.buffer, b.alloc);
  b = {};
}

// bring_up comes first because the later steps use the device and allocator in r. A failure stops
// the sequence at that step, and the handles not yet made stay null for TearDown.
void PixelRunnerTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(bring_up(false));
  ASSERT_NO_FATAL_FAILURE(MakeTarget());
  ASSERT_NO_FATAL_FAILURE(MakeLayouts());
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(vc_, VC_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT));
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(dc_, DC_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT));
  // Sized for the largest target, 64 * 64 * 4 = 16384 bytes, so draws of any accepted size can
  // share it.
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(readback_, MAX_SIZE * MAX_SIZE * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
  std::vector<uint32_t> spirv;
  std::string why;
  ASSERT_TRUE(shadertest::CompileChecked(VertexText(), true, &spirv, &why)) << why;
  VkShaderModuleCreateInfo sm = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants the code size in bytes, while the vector counts 32-bit words.
  sm.codeSize = spirv.size() * 4;
  sm.pCode = spirv.data();
  ASSERT_EQ(vkCreateShaderModule(r->device, &sm, nullptr, &vertex_), VK_SUCCESS);
}

// The target is made once at MAX_SIZE square. Smaller draws use its top left corner through their
// viewport, scissor, render area and copy region, so the size can change between draws without a
// new framebuffer.
void PixelRunnerTest::MakeTarget() {
  VkDevice dev = r->device;
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = TARGET;
  ii.extent = {MAX_SIZE, MAX_SIZE, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  NV2AVkAllocationInfo ai = {};
  ASSERT_EQ(nv2a_vk_mem_create_image(r->allocator, &ii, &ci, &target_, &target_alloc_, &ai), VK_SUCCESS);
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = target_;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = TARGET;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  ASSERT_EQ(vkCreateImageView(dev, &vi, nullptr, &target_view_), VK_SUCCESS);
  // Starting from UNDEFINED drops the previous draw's pixels, which is fine because the attachment
  // is cleared on load. The pass ends in TRANSFER_SRC_OPTIMAL, the layout that Draw names in its
  // copy, so no separate layout transition is needed there.
  const VkAttachmentDescription attachment = {0,
                                              TARGET,
                                              VK_SAMPLE_COUNT_1_BIT,
                                              VK_ATTACHMENT_LOAD_OP_CLEAR,
                                              VK_ATTACHMENT_STORE_OP_STORE,
                                              VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                              VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                              VK_IMAGE_LAYOUT_UNDEFINED,
                                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
  const VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // The previous draw's read-back before this clear; the colour writes
  // before this read-back.
  const VkSubpassDependency deps[2] = {
      {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
       VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0},
      {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0}};
  VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 1;
  rp.pAttachments = &attachment;
  rp.subpassCount = 1;
  rp.pSubpasses = &subpass;
  rp.dependencyCount = 2;
  rp.pDependencies = deps;
  ASSERT_EQ(vkCreateRenderPass(dev, &rp, nullptr, &render_pass_), VK_SUCCESS);
  VkFramebufferCreateInfo fb = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = render_pass_;
  fb.attachmentCount = 1;
  fb.pAttachments = &target_view_;
  fb.width = MAX_SIZE;
  fb.height = MAX_SIZE;
  fb.layers = 1;
  ASSERT_EQ(vkCreateFramebuffer(dev, &fb, nullptr, &framebuffer_), VK_SUCCESS);
}

// VC and DC at 0 and 1, textures at 2-5, samplers at 6-9, set 0.
void PixelRunnerTest::MakeLayouts() {
  VkDescriptorSetLayoutBinding bindings[10];
  for (uint32_t b = 0; b < 10; b++) {
    // Stage s has its image at binding 2 + s and its sampler at 6 + s. The descriptor writes in
    // Draw split the numbers at the same points, and the pool there holds the same 2, 4 and 4
    // descriptors, so the three must change together.
    const VkDescriptorType type = b < 2   ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                  : b < 6 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                          : VK_DESCRIPTOR_TYPE_SAMPLER;
    bindings[b] = {b, type, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  }
  VkDescriptorSetLayoutCreateInfo sl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 10;
  sl.pBindings = bindings;
  ASSERT_EQ(vkCreateDescriptorSetLayout(r->device, &sl, nullptr, &set_layout_), VK_SUCCESS);
  VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout_;
  ASSERT_EQ(vkCreatePipelineLayout(r->device, &pl, nullptr, &pipeline_layout_), VK_SUCCESS);
}

// Also has to cope with a SetUp that stopped half way. Without a device there is nothing to
// destroy, and the vkDestroy functions ignore null handles; the image is tested by hand because it
// goes through the allocator. The base class comes last, since the calls before it still need the
// device and allocator.
void PixelRunnerTest::TearDown() {
  if (r && r->device) {
    VkDevice dev = r->device;
    vkDestroyShaderModule(dev, vertex_, nullptr);
    vkDestroyPipelineLayout(dev, pipeline_layout_, nullptr);
    vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
    vkDestroyFramebuffer(dev, framebuffer_, nullptr);
    vkDestroyRenderPass(dev, render_pass_, nullptr);
    vkDestroyImageView(dev, target_view_, nullptr);
    if (target_) nv2a_vk_mem_destroy_image(r->allocator, target_, target_alloc_);
    FreeBuffer(vc_);
    FreeBuffer(dc_);
    FreeBuffer(readback_);
  }
  VkRendererTest::TearDown();
}

// The image, its upload recorded into cmd through the staging buffer, its
// view and sampler.
void PixelRunnerTest::MakeTexture(const StageTexture& wanted, Texture& t, VkCommandBuffer cmd, Buffer& staging) {
  VkDevice dev = r->device;
  const bool depth = IsDepth(wanted);
  const uint32_t layers = Layers(wanted);
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = wanted.type == StageTexture::VOLUME ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  // Vulkan allows a cube view only on an image created with this flag, and requires such an image
  // to be square.
  ii.flags = wanted.type == StageTexture::CUBE ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  ii.format = FormatOf(wanted);
  ii.extent = {wanted.width, wanted.height, wanted.type == StageTexture::VOLUME ? wanted.depth : 1};
  ii.mipLevels = wanted.levels;
  ii.arrayLayers = layers;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  NV2AVkAllocationInfo ai = {};
  ASSERT_EQ(nv2a_vk_mem_create_image(r->allocator, &ii, &ci, &t.image, &t.alloc, &ai), VK_SUCCESS);

  const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  const VkImageSubresourceRange all = {aspect, 0, wanted.levels, 0, layers};
  std::vector<VkBufferImageCopy> copies;
  VkDeviceSize offset = 0;
  const uint32_t depth_extent = wanted.type == StageTexture::VOLUME ? wanted.depth : 1;
  // Lays the levels out back to back in the staging buffer, with all layers of a level together. A
  // 4 x 4 colour texture with two levels has level 0 at offset 0 with 64 bytes and level 1 at 64
  // with 16, so offset ends at 80.
  for (uint32_t level = 0; level < wanted.levels; level++) {
    const uint32_t w = Extent(wanted.width, level), h = Extent(wanted.height, level), d = Extent(depth_extent, level);
    VkBufferImageCopy c = {};
    c.bufferOffset = offset;
    c.imageSubresource = {aspect, level, 0, layers};
    c.imageExtent = {w, h, d};
    copies.push_back(c);
    offset += VkDeviceSize(w) * h * d * layers * TexelBytes(wanted);
  }
  // Checked before the copy below, which reads offset bytes from texels. The default StageTexture,
  // one texel of 4 bytes, passes, so a test can leave stages it does not use untouched.
  ASSERT_EQ(wanted.texels.size(), offset) << "texel bytes of the stage texture";
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(staging, offset, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
  memcpy(staging.data, wanted.texels.data(), offset);
  // Makes the CPU's writes visible to the device even if the memory is not host-coherent.
  nv2a_vk_mem_flush(r->allocator, staging.alloc, 0, VK_WHOLE_SIZE);

  // Moves all levels and layers into the layout the copy needs. The old layout may be UNDEFINED
  // because the image has no contents to keep.
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = 0;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = t.image;
  b.subresourceRange = all;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  vkCmdCopyBufferToImage(cmd, staging.buffer, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<uint32_t>(copies.size()), copies.data());
  // Makes the copied texels visible to the fragment shader and leaves the image in the layout that
  // Draw writes into the descriptors. The image and range set above are reused.
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);

  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = t.image;
  vi.viewType = wanted.type == StageTexture::VOLUME ? VK_IMAGE_VIEW_TYPE_3D
                : wanted.type == StageTexture::CUBE ? VK_IMAGE_VIEW_TYPE_CUBE
                                                  : VK_IMAGE_VIEW_TYPE_2D;
  vi.format = ii.format;
  vi.subresourceRange = all;
  ASSERT_EQ(vkCreateImageView(dev, &vi, nullptr, &t.view), VK_SUCCESS);

  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = wanted.filter;
  si.mipmapMode = wanted.mip;
  si.addressModeU = si.addressModeV = si.addressModeW = wanted.address;
  // Leaves the upper level of detail unlimited. The zero of the initialiser would keep sampling at
  // level 0, and tests of lower mip levels could not reach them.
  si.maxLod = VK_LOD_CLAMP_NONE;
  // Depth stages get a comparison sampler, so a plain lookup and a comparing one differ by sampler
  // and not by image; compareOp has no effect for colour types.
  si.compareEnable = depth;
  si.compareOp = wanted.compare;
  ASSERT_EQ(vkCreateSampler(dev, &si, nullptr, &t.sampler), VK_SUCCESS);
}

// Works on a texture that was only partly made, since Draw calls it for all four stages even when
// MakeTexture stopped early. The view goes before the image it refers to.
void PixelRunnerTest::FreeTexture(Texture& t) {
  VkDevice dev = r->device;
  vkDestroySampler(dev, t.sampler, nullptr);
  vkDestroyImageView(dev, t.view, nullptr);
  if (t.image) nv2a_vk_mem_destroy_image(r->allocator, t.image, t.alloc);
  t = {};
}

// Viewport and scissor are fixed in the pipeline, so it fits one target size and one winding, and
// Draw makes a new one per call. Failure is reported with EXPECT, as ASSERT cannot be used in a
// function that returns a value, and the caller gets a null handle.
VkPipeline PixelRunnerTest::MakePipeline(VkShaderModule fs, uint32_t width, uint32_t height, bool back_face) {
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  stages[1].pName = "main";
  // Left empty, because the vertex shader needs nothing but the vertex number.
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  const VkViewport viewport = {0, 0, float(width), float(height), 0, 1};
  const VkRect2D scissor = {{0, 0}, {width, height}};
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, both windings cover the target; back_face changes just what the pixel shader
  // is told about the side it sees.
  rs.cullMode = VK_CULL_MODE_NONE;
  // The triangle (0,0), (2,0), (0,2) is clockwise on the screen.
  rs.frontFace = back_face ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Blending stays off and all four channels are written, so the read-back holds the shader's
  // output, alpha included, rounded to 8 bits.
  VkPipelineColorBlendAttachmentState blend = {};
  blend.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  VkGraphicsPipelineCreateInfo gp = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gp.stageCount = 2;
  gp.pStages = stages;
  gp.pVertexInputState = &vi;
  gp.pInputAssemblyState = &ia;
  gp.pViewportState = &vp;
  gp.pRasterizationState = &rs;
  gp.pMultisampleState = &ms;
  gp.pColorBlendState = &cb;
  gp.layout = pipeline_layout_;
  gp.renderPass = render_pass_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult made = vkCreateGraphicsPipelines(r->device, VK_NULL_HANDLE, 1, &gp, nullptr, &pipeline);
  EXPECT_EQ(made, VK_SUCCESS);
  return made == VK_SUCCESS ? pipeline : VK_NULL_HANDLE;
}

// The size and the shader text are checked before any Vulkan object is made, so the early returns
// have nothing to free. From there on, failures skip steps but still reach the clean-up at the
// end.
std::vector<uint8_t> PixelRunnerTest::Draw(const std::string& pixel_hlsl, const PixelInputs& in, uint32_t width,
                                           uint32_t height) {
  std::vector<uint8_t> out;
  if (width == 0 || height == 0 || width > MAX_SIZE || height > MAX_SIZE) {
    ADD_FAILURE() << "target size";
    return out;
  }
  std::vector<uint32_t> spirv;
  std::string why;
  if (!shadertest::CompileChecked(pixel_hlsl, false, &spirv, &why)) {
    ADD_FAILURE() << why;
    return out;
  }
  VkDevice dev = r->device;
  memcpy(vc_.data, in.vc, VC_BYTES);
  // Copies no more than the buffer holds. If dc is shorter, the bytes after it keep what an
  // earlier draw put there.
  memcpy(dc_.data, in.dc.data(), std::min<size_t>(in.dc.size(), DC_BYTES));
  nv2a_vk_mem_flush(r->allocator, vc_.alloc, 0, VK_WHOLE_SIZE);
  nv2a_vk_mem_flush(r->allocator, dc_.alloc, 0, VK_WHOLE_SIZE);

  VkShaderModule fs = VK_NULL_HANDLE;
  VkShaderModuleCreateInfo sm = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  sm.codeSize = spirv.size() * 4;
  sm.pCode = spirv.data();
  EXPECT_EQ(vkCreateShaderModule(dev, &sm, nullptr, &fs), VK_SUCCESS);
  const VkPipeline pipeline = MakePipeline(fs, width, height, in.back_face);

  VkDescriptorPool pool = VK_NULL_HANDLE;
  const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                         {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4},
                                         {VK_DESCRIPTOR_TYPE_SAMPLER, 4}};
  VkDescriptorPoolCreateInfo dp = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.maxSets = 1;
  dp.poolSizeCount = 3;
  dp.pPoolSizes = sizes;
  EXPECT_EQ(vkCreateDescriptorPool(dev, &dp, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo da = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  da.descriptorPool = pool;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &set_layout_;
  EXPECT_EQ(vkAllocateDescriptorSets(dev, &da, &set), VK_SUCCESS);

  // These start out empty, so the clean-up loop can run over all four whatever was made.
  Texture textures[4];
  Buffer staging[4];
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  bool made = pipeline != VK_NULL_HANDLE && set != VK_NULL_HANDLE;
  for (int s = 0; s < 4 && made; s++) {
    MakeTexture(in.tex[s], textures[s], cmd, staging[s]);
    // A failed ASSERT in MakeTexture returns here as if nothing had happened, so the failure has
    // to be looked up. The query covers the whole test so far, not just this call.
    made = !::testing::Test::HasFatalFailure();
  }
  if (made) {
    const VkDescriptorBufferInfo buffers[2] = {{vc_.buffer, 0, VC_BYTES}, {dc_.buffer, 0, DC_BYTES}};
    // The descriptor writes hold pointers into these arrays, so they must live until
    // vkUpdateDescriptorSets has read them.
    VkDescriptorImageInfo images[4], samplers[4];
    VkWriteDescriptorSet writes[10];
    for (uint32_t b = 0; b < 10; b++) {
      writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[b].dstSet = set;
      writes[b].dstBinding = b;
      writes[b].descriptorCount = 1;
      if (b < 2) {
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        writes[b].pBufferInfo = &buffers[b];
      } else if (b < 6) {
        images[b - 2] = {VK_NULL_HANDLE, textures[b - 2].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        writes[b].pImageInfo = &images[b - 2];
      } else {
        samplers[b - 6] = {textures[b - 6].sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        writes[b].pImageInfo = &samplers[b - 6];
      }
    }
    vkUpdateDescriptorSets(dev, 10, writes, 0, nullptr);

    const VkRect2D area = {{0, 0}, {width, height}};
    VkClearValue clear = {};
    // Bytes become fractions and return as the same bytes after rounding. They show through
    // wherever the shader discards a pixel.
    for (int c = 0; c < 4; c++) clear.color.float32[c] = in.clear[c] / 255.0f;
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = render_pass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = area;
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &set, 0, nullptr);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    // With row length and image height left at 0 the rows are packed tightly: pixel (x, y) begins
    // at byte 4 * (y * width + x), and a 2 x 2 draw gives 16 bytes.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, target_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1, &region);
    transfer_to_host_barrier(cmd, readback_.buffer);
  }
  // Runs even when a step above failed, because the command buffer was already begun and may hold
  // uploads. The staging buffers and textures it refers to are freed only after this.
  pgraph_vk_end_single_time_commands(pg, cmd);
  if (made) {
    // Discards stale CPU cache contents before the mapped memory is read, which matters where it
    // is not host-coherent.
    nv2a_vk_mem_invalidate(r->allocator, readback_.alloc, 0, VK_WHOLE_SIZE);
    const auto* bytes = static_cast<const uint8_t*>(readback_.data);
    out.assign(bytes, bytes + size_t(width) * height * 4);
  }
  for (int s = 0; s < 4; s++) {
    FreeTexture(textures[s]);
    FreeBuffer(staging[s]);
  }
  // Destroying the pool also frees the descriptor set allocated from it.
  vkDestroyDescriptorPool(dev, pool, nullptr);
  if (pipeline) vkDestroyPipeline(dev, pipeline, nullptr);
  vkDestroyShaderModule(dev, fs, nullptr);
  return out;
}
