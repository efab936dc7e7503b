/*
 * Runs a vertex shader given as HLSL text on the GPU and returns what it wrote, as six float4
 * values per vertex. The text is edited so that vertex n lands on pixel n of a one-row target. A
 * pixel shader then copies the colours and texture coordinates, without interpolation, into six
 * float images, which are copied to a mapped buffer and regrouped by vertex. SetUp builds the
 * shared buffers, render pass, descriptors and pixel module; Run refills the buffers and makes
 * only a vertex module and a pipeline per call. Buffers must exist before the descriptors that
 * name them.
 */
#include "tests/d3d/shader_runner.h"

#include <cstring>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"

namespace {

// 32-bit floats keep negative values and values above 1 as the shader wrote them. One texel is 16
// bytes, which the readback offsets rely on, and MakePipeline uses the same format for the vertex
// attributes.
constexpr VkFormat TARGET = VK_FORMAT_R32G32B32A32_SFLOAT;
// Must match the outputs of the pixel shader below: d0, d1, then tc0 to tc3. That order is also
// the second index of the result of Run. The inputs b0, b1 and fogamt are declared but not
// captured.
constexpr int TARGETS = 6;
// Sixteen registers of 16 bytes, 256 bytes per vertex. Run copies VertexInputs back to back, so
// that type must have this size.
constexpr VkDeviceSize STRIDE = 16 * 16;
// VC_BYTES is 192 float4 rows, 3072 bytes.
constexpr VkDeviceSize VC_BYTES = 192 * 16, DC_BYTES = 2800;

// The pixel inputs at the vertex outputs' locations, not interpolated.
const char* const PIXEL =
    "struct FIn {\n"
    "    float4 pos : SV_Position;\n"
    "    nointerpolation float4 d0 : COLOR0;\n"
    "    nointerpolation float4 d1 : COLOR1;\n"
    "    nointerpolation float4 b0 : COLOR2;\n"
    "    nointerpolation float4 b1 : COLOR3;\n"
    "    nointerpolation float4 tc0 : TEXCOORD0;\n"
    "    nointerpolation float4 tc1 : TEXCOORD1;\n"
    "    nointerpolation float4 tc2 : TEXCOORD2;\n"
    "    nointerpolation float4 tc3 : TEXCOORD3;\n"
    "    nointerpolation float fogamt : TEXCOORD4;\n"
    "};\n"
    "struct FOut {\n"
    "    float4 t0 : SV_Target0; float4 t1 : SV_Target1; float4 t2 : SV_Target2;\n"
    "    float4 t3 : SV_Target3; float4 t4 : SV_Target4; float4 t5 : SV_Target5;\n"
    "};\n"
    "FOut main(FIn i) {\n"
    "    FOut o;\n"
    "    o.t0 = i.d0; o.t1 = i.d1; o.t2 = i.tc0; o.t3 = i.tc1; o.t4 = i.tc2; o.t5 = i.tc3;\n"
    "    return o;\n"
    "}\n";

// Leaves the text unchanged when there is no match, which lets RunnerText try patterns that fit
// only some shaders.
void ReplaceFirst(std::string& s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

// Works by exact text matching, spaces and line ends included, so a change in the layout of the
// generated HLSL must be followed here.
std::string ShaderRunnerTest::RunnerText(const std::string& vertex_hlsl) {
  std::string s = vertex_hlsl;
  // Points take their size from the vertex shader, so it needs a PointSize output. As a builtin it
  // uses up no location, and the other outputs still line up with the pixel inputs.
  ReplaceFirst(s, "    float fogamt : TEXCOORD4;\n",
               "    float fogamt : TEXCOORD4;\n    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n");
  // The main function takes either VIn or VRaw; the replacement whose signature is absent does
  // nothing.
  ReplaceFirst(s, "VOut main(VIn i) {", "VOut main(VIn i, uint vxid : SV_VertexID) {");
  ReplaceFirst(s, "VOut main(VRaw ri) {", "VOut main(VRaw ri, uint vxid : SV_VertexID) {");
  // The last return is taken as the one in main, since helper functions earlier in the text may
  // end with the same line.
  const size_t ret = s.rfind("    return o;\n");
  if (ret != std::string::npos) {
    // Placed just before the return, this overrides the position the shader computed. The half
    // puts the point on a pixel centre: if MAX_VERTICES were 4, vertex 1 would get x = 1.5 * 2 / 4
    // - 1 = -0.25, which the viewport maps back to 1.5, the middle of pixel 1. The added ".0"
    // makes the divisor a float literal.
    s.insert(ret, "    o.pos = float4((vxid + 0.5) * 2.0 / " + std::to_string(MAX_VERTICES) +
                      ".0 - 1.0, 0, 0.5, 1);\n    o.psize = 1;\n");
  }
  return s;
}

// A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well.
void ShaderRunnerTest::MakeBuffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage, bool read) {
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  const NV2AVkAllocationCreateInfo ci = {
      (read ? NV2A_VK_ALLOC_HOST_ACCESS_RANDOM : NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE) | NV2A_VK_ALLOC_MAPPED,
      NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  NV2AVkAllocationInfo ai = {};
  ASSERT_EQ(nv2a_vk_mem_create_buffer(r->allocator, &info, &ci, &b.buffer, &b.alloc, &ai), VK_SUCCESS);
  // The buffer stays mapped for its whole life; this pointer is good until FreeBuffer.
  b.data = ai.mapped_data;
}

void ShaderRunnerTest::FreeBuffer(Buffer& b) {
  if (b.buffer) nv2a_vk_mem_destroy_buffer(r->allocator, b.buffer, b.alloc);
  // Clearing the struct drops the stale mapped pointer and makes a second call do nothing.
  b = {};
}

void ShaderRunnerTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(bring_up(false));
  ASSERT_NO_FATAL_FAILURE(MakeTargets());
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(vertices_, STRIDE * MAX_VERTICES, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, false));
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(vc_, VC_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false));
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(dc_, DC_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false));
  // Holds the targets one after another, each MAX_VERTICES texels of 16 bytes.
  ASSERT_NO_FATAL_FAILURE(MakeBuffer(readback_, TARGETS * MAX_VERTICES * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true));
  ASSERT_NO_FATAL_FAILURE(MakeDescriptors());
  std::vector<uint32_t> spirv;
  std::string log;
  ASSERT_TRUE(vkr::Compile(PIXEL, false, spirv, &log)) << log;
  VkShaderModuleCreateInfo sm = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // codeSize is in bytes, while the vector counts 32-bit words.
  sm.codeSize = spirv.size() * 4;
  sm.pCode = spirv.data();
  ASSERT_EQ(vkCreateShaderModule(r->device, &sm, nullptr, &pixel_), VK_SUCCESS);
}

// Six float targets, one pixel per vertex, read back after the pass.
void ShaderRunnerTest::MakeTargets() {
  VkDevice dev = r->device;
  for (int t = 0; t < TARGETS; t++) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = TARGET;
    ii.extent = {MAX_VERTICES, 1, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source is needed because Run copies the images out after the pass.
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
    NV2AVkAllocationInfo ai = {};
    ASSERT_EQ(nv2a_vk_mem_create_image(r->allocator, &ii, &ci, &images_[t], &image_allocs_[t], &ai), VK_SUCCESS);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = images_[t];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = TARGET;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(vkCreateImageView(dev, &vi, nullptr, &views_[t]), VK_SUCCESS);
  }
  VkAttachmentDescription attachments[TARGETS];
  VkAttachmentReference refs[TARGETS];
  for (int t = 0; t < TARGETS; t++) {
    // Starting from UNDEFINED drops the contents of the last Run, which is fine as each pass
    // clears. The final layout is the one the copy in Run expects, so Run needs no layout barrier
    // of its own.
    attachments[t] = {0,
                      TARGET,
                      VK_SAMPLE_COUNT_1_BIT,
                      VK_ATTACHMENT_LOAD_OP_CLEAR,
                      VK_ATTACHMENT_STORE_OP_STORE,
                      VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                      VK_ATTACHMENT_STORE_OP_DONT_CARE,
                      VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
    // Reference t names attachment t, so SV_Target number t ends up in images_[t].
    refs[t] = {static_cast<uint32_t>(t), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  }
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = TARGETS;
  subpass.pColorAttachments = refs;
  // Makes the colour writes finish and become visible before the copy that follows the pass.
  // Without it the copy could read texels that are not yet written.
  const VkSubpassDependency after = {0,
                                     VK_SUBPASS_EXTERNAL,
                                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                     VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT,
                                     0};
  VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = TARGETS;
  rp.pAttachments = attachments;
  rp.subpassCount = 1;
  rp.pSubpasses = &subpass;
  rp.dependencyCount = 1;
  rp.pDependencies = &after;
  ASSERT_EQ(vkCreateRenderPass(dev, &rp, nullptr, &render_pass_), VK_SUCCESS);
  VkFramebufferCreateInfo fb = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = render_pass_;
  fb.attachmentCount = TARGETS;
  fb.pAttachments = views_;
  fb.width = MAX_VERTICES;
  fb.height = 1;
  fb.layers = 1;
  ASSERT_EQ(vkCreateFramebuffer(dev, &fb, nullptr, &framebuffer_), VK_SUCCESS);
}

// The binding scheme of the generated text: VC at 0, DC at 1, set 0.
void ShaderRunnerTest::MakeDescriptors() {
  VkDevice dev = r->device;
  VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo sl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 2;
  sl.pBindings = bindings;
  ASSERT_EQ(vkCreateDescriptorSetLayout(dev, &sl, nullptr, &set_layout_), VK_SUCCESS);
  VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout_;
  ASSERT_EQ(vkCreatePipelineLayout(dev, &pl, nullptr, &pipeline_layout_), VK_SUCCESS);
  // Room for exactly the one set with its two uniform buffers. The set is freed along with the
  // pool, so TearDown has no separate call for it.
  const VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2};
  VkDescriptorPoolCreateInfo dp = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.maxSets = 1;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  ASSERT_EQ(vkCreateDescriptorPool(dev, &dp, nullptr, &pool_), VK_SUCCESS);
  VkDescriptorSetAllocateInfo da = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  da.descriptorPool = pool_;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &set_layout_;
  ASSERT_EQ(vkAllocateDescriptorSets(dev, &da, &set_), VK_SUCCESS);
  // Written once: Run changes the contents of these buffers, not the buffers themselves, so the
  // set stays valid between runs.
  const VkDescriptorBufferInfo infos[2] = {{vc_.buffer, 0, VC_BYTES}, {dc_.buffer, 0, DC_BYTES}};
  VkWriteDescriptorSet writes[2];
  for (uint32_t k = 0; k < 2; k++) {
    writes[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[k].dstSet = set_;
    writes[k].dstBinding = k;
    writes[k].descriptorCount = 1;
    writes[k].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[k].pBufferInfo = &infos[k];
  }
  vkUpdateDescriptorSets(dev, 2, writes, 0, nullptr);
}

// Also runs when SetUp stopped halfway. The vkDestroy calls accept null handles, and the device
// check covers a bring-up that never got that far. The base class goes last, after the objects
// made from its device are gone.
void ShaderRunnerTest::TearDown() {
  if (r && r->device) {
    VkDevice dev = r->device;
    vkDestroyShaderModule(dev, pixel_, nullptr);
    vkDestroyDescriptorPool(dev, pool_, nullptr);
    vkDestroyPipelineLayout(dev, pipeline_layout_, nullptr);
    vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
    vkDestroyFramebuffer(dev, framebuffer_, nullptr);
    vkDestroyRenderPass(dev, render_pass_, nullptr);
    for (int t = 0; t < TARGETS; t++) {
      // A view goes before the image it refers to.
      vkDestroyImageView(dev, views_[t], nullptr);
      if (images_[t]) nv2a_vk_mem_destroy_image(r->allocator, images_[t], image_allocs_[t]);
    }
    FreeBuffer(vertices_);
    FreeBuffer(vc_);
    FreeBuffer(dc_);
    FreeBuffer(readback_);
  }
  VkRendererTest::TearDown();
}

// Points, no blending, the vertex buffer's fed registers at their locations.
VkPipeline ShaderRunnerTest::MakePipeline(VkShaderModule vs, uint16_t input_mask) {
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = pixel_;
  stages[1].pName = "main";
  // Vertex input n at location n, as the rewrite places ATTRn.
  const VkVertexInputBindingDescription binding = {0, static_cast<uint32_t>(STRIDE), VK_VERTEX_INPUT_RATE_VERTEX};
  std::vector<VkVertexInputAttributeDescription> attributes;
  // Only registers in the mask are fed, but each keeps its fixed place in the vertex. A mask of
  // 0x0009 gives location 0 at offset 0 and location 3 at offset 48, with the stride still 256.
  for (uint32_t n = 0; n < 16; n++) {
    if (input_mask & (1u << n)) attributes.push_back({n, 0, TARGET, 16 * n});
  }
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &binding;
  vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
  vi.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // With points each vertex yields its own pixel, independent of its neighbours.
  ia.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  const VkViewport viewport = {0, 0, float(MAX_VERTICES), 1, 0, 1};
  const VkRect2D scissor = {{0, 0}, {MAX_VERTICES, 1}};
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend[TARGETS] = {};
  // The zeroed state would mask out all four channels and leave the targets at their clear value.
  for (auto& b : blend) b.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = TARGETS;
  cb.pAttachments = blend;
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
  // EXPECT is used because ASSERT cannot return from a function with a result. The caller owns the
  // pipeline and must check for a null handle.
  const VkResult made = vkCreateGraphicsPipelines(r->device, VK_NULL_HANDLE, 1, &gp, nullptr, &pipeline);
  EXPECT_EQ(made, VK_SUCCESS);
  return made == VK_SUCCESS ? pipeline : VK_NULL_HANDLE;
}

// Results are in the order of the input vertices. A vector that is empty despite non-empty input
// means a failure was already reported to the test.
std::vector<VertexOutputs> ShaderRunnerTest::Run(const std::string& vertex_hlsl, uint16_t input_mask,
                                                 const std::vector<VertexInputs>& vertices,
                                                 const float (*constants)[4],
                                                 const std::vector<uint8_t>& draw_constants) {
  std::vector<VertexOutputs> out;
  // More vertices would overrun the mapped vertex buffer and fall outside the targets.
  if (vertices.size() > MAX_VERTICES) {
    ADD_FAILURE() << "too many vertices";
    return out;
  }
  std::vector<uint32_t> spirv;
  std::string log;
  const std::string text = RunnerText(vertex_hlsl);
  if (!shadertest::CompileChecked(text, true, &spirv, &log)) {
    ADD_FAILURE() << log;
    return out;
  }
  VkDevice dev = r->device;
  memcpy(vertices_.data, vertices.data(), vertices.size() * sizeof(VertexInputs));
  // Copies the full block, so constants must point to at least 192 rows of four floats.
  memcpy(vc_.data, constants, VC_BYTES);
  // Zeroing first keeps values of an earlier Run from showing through when draw_constants is
  // short: 100 bytes given leaves 2700 zero bytes. Anything past DC_BYTES is cut off.
  memset(dc_.data, 0, DC_BYTES);
  memcpy(dc_.data, draw_constants.data(), std::min<size_t>(draw_constants.size(), DC_BYTES));
  // Makes the CPU writes visible to the GPU where the memory is not host coherent.
  for (Buffer* b : {&vertices_, &vc_, &dc_}) nv2a_vk_mem_flush(r->allocator, b->alloc, 0, VK_WHOLE_SIZE);

  VkShaderModule vs = VK_NULL_HANDLE;
  VkShaderModuleCreateInfo sm = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  sm.codeSize = spirv.size() * 4;
  sm.pCode = spirv.data();
  EXPECT_EQ(vkCreateShaderModule(dev, &sm, nullptr, &vs), VK_SUCCESS);
  const VkPipeline pipeline = MakePipeline(vs, input_mask);
  if (pipeline) {
    const VkRect2D scissor = {{0, 0}, {MAX_VERTICES, 1}};
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    VkClearValue clears[TARGETS] = {};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = render_pass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = scissor;
    begin.clearValueCount = TARGETS;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &set_, 0, nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertices_.buffer, &offset);
    // The first vertex is 0, so SV_VertexID runs from 0 and matches the index into vertices.
    vkCmdDraw(cmd, static_cast<uint32_t>(vertices.size()), 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    for (int t = 0; t < TARGETS; t++) {
      VkBufferImageCopy region = {};
      // The row length is left at zero, meaning tightly packed, so target t starts t *
      // MAX_VERTICES texels in.
      region.bufferOffset = static_cast<VkDeviceSize>(t) * MAX_VERTICES * 16;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {MAX_VERTICES, 1, 1};
      vkCmdCopyImageToBuffer(cmd, images_[t], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1, &region);
    }
    // The barrier makes the copied data available to the host, and the invalidate below drops
    // stale CPU cache contents. Both must come before the first read of the mapping.
    transfer_to_host_barrier(cmd, readback_.buffer);
    pgraph_vk_end_single_time_commands(pg, cmd);
    nv2a_vk_mem_invalidate(r->allocator, readback_.alloc, 0, VK_WHOLE_SIZE);
    const auto* texels = static_cast<const float*>(readback_.data);
    out.resize(vertices.size());
    for (size_t v = 0; v < vertices.size(); v++) {
      // Turns target-by-target data into vertex-by-vertex results. If MAX_VERTICES were 64, target
      // 2 of vertex 3 would be texel 2 * 64 + 3 = 131, starting at float 524.
      for (int t = 0; t < TARGETS; t++) memcpy(out[v][t].data(), texels + (t * MAX_VERTICES + v) * 4, 16);
    }
    // Must stay after the submission, as the GPU may not be using a pipeline when it is destroyed.
    vkDestroyPipeline(dev, pipeline, nullptr);
  }
  vkDestroyShaderModule(dev, vs, nullptr);
  return out;
}
