// Generated pixel and geometry shaders drawn on lavapipe (validation and
// synchronization validation on) against the CPU: random combiner programs
// against the CPU executor's combiner evaluation, and the depth the fragment
// shader writes against the depth formula computed on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_pb.h"
#include "nv2a/vulkan/tests/vk_fixture.h"

namespace {

// Turns a description of one triangle into Vulkan work, reads back the colours and depths it
// leaves and compares them with values worked out on the CPU. Both tests follow the same path:
// they fill a Draw with shader text, vertex values and pixel uniforms, and GlslDrawTest::run
// compiles it, draws it and copies both targets into a Result. The targets, textures, buffers and
// descriptor set are made once in SetUp and shared by the draws of a test, so run rewrites their
// contents and counts on the preceding draw having completed. The combiner test first filters its
// random programs through classify, while the depth test recomputes each written pixel with
// reference_depth.
constexpr uint32_t SIZE = 8;  // the colour and depth targets
constexpr VkFormat COLOR = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat DEPTH = VK_FORMAT_D32_SFLOAT;
// The vertex block needs thirteen vec4s, 208 bytes, and so fits in 256. The packed size of the
// pixel block is known at run time and is checked in run.
constexpr VkDeviceSize VTX_UBO = 16 * 16, PSH_UBO = 1024;
// Doubles as the mark of an untouched pixel: both tests take a depth equal to this value to mean
// that no fragment was written there.
constexpr float DEPTH_CLEAR = 1.0f;

// ---- Uniform block packing ------------------------------------------------------------

// std140 offsets of the pixel block's members, in declaration order, and the
// copy of the packed values into it (the renderer finds the same layout by
// reflection).
size_t pack_psh_uniforms(const PGRAPHPshUniformValues& v, uint8_t* out) {
  // Walks the uniform table with a running byte offset: align it, copy the member, advance. The
  // result is the offset just past the last member, which run compares with the buffer size.
  size_t at = 0;
  for (const PGRAPHUniformInfo& u : PshUniformInfo) {
    // The defaults serve four-byte scalars. The source values are tightly packed, elem bytes
    // apart, whereas stride is the distance between elements in the block.
    size_t align = 4, stride = 4, elem = u.size;
    switch (u.type) {
      case UNIFORM_ELEMENT_TYPE_IVEC2:
      case UNIFORM_ELEMENT_TYPE_VEC2: align = stride = 8; break;
      case UNIFORM_ELEMENT_TYPE_VEC3:
      case UNIFORM_ELEMENT_TYPE_VEC4:
      case UNIFORM_ELEMENT_TYPE_IVEC4: align = stride = 16; break;
      case UNIFORM_ELEMENT_TYPE_MAT2: align = 16, stride = 32; break;
      default: break;
    }
    // A float array of 4 shows the difference: it takes 16 bytes in the source, but its stride
    // grows from 4 to 16 and it fills 64 bytes in the block.
    if (u.count > 1) {  // array elements and the array itself round up to 16
      stride = std::max<size_t>(stride, 16);
      align = std::max<size_t>(align, 16);
    }
    // Rounds up to a multiple of align: offset 20 with alignment 16 gives (20 + 15) / 16 * 16 =
    // 32.
    at = (at + align - 1) / align * align;
    const auto* src = reinterpret_cast<const uint8_t*>(&v) + u.offset;
    for (uint64_t e = 0; e < u.count; e++) {
      // The source holds the four floats back to back, so the second column is read at byte 8 but
      // written at byte 16.
      if (u.type == UNIFORM_ELEMENT_TYPE_MAT2) {  // two columns 16 bytes apart
        memcpy(out + at + e * stride, src + e * elem, 8);
        memcpy(out + at + e * stride + 16, src + e * elem + 8, 8);
      } else {
        memcpy(out + at + e * stride, src + e * elem, elem);
      }
    }
    // An array advances by whole strides, including the padding after its last element. A single
    // vec3 advances by its own size, so a scalar that follows may take the vec3's fourth word, as
    // std140 allows.
    at += u.count > 1 ? stride * u.count : elem;
  }
  return at;
}

// The values a draw feeds its vertex shader: colours, fog, texture
// coordinates and the three corners in surface pixels (z depth, w clip w).
struct VertexValues {
  // Using float[4] throughout makes the C++ layout equal the std140 one with no padding to insert,
  // so run can copy the struct in one memcpy. Order and sizes must match the block declared in
  // vertex_text.
  float d0[4], d1[4], b0[4], b1[4], fog[4], tex[4][4], pos[3][4], viewport[4];
};
static_assert(sizeof(VertexValues) <= VTX_UBO);

// The stand-in vertex shader: one triangle whose corners come from the
// block, every varying constant, the corners' positions in vtxPos0 as the
// real vertex shader leaves them.
std::string vertex_text(bool smooth, bool geometry) {
  // The block is written first and the generated header appended after it, so the varyings match
  // the declarations the generated stages expect.
  PGRAPHShaderText* t = pgraph_shader_text_new_str(
      "#version 450\n"
      "layout(binding = 0, std140) uniform VertexValues {\n"
      "    vec4 d0, d1, b0, b1, fog, tex[4], pos[3], viewport;\n"
      "};\n");
  pgraph_glsl_get_vtx_header(t, true, smooth, false, geometry, false);
  // With a geometry stage the vertex outputs carry the prefix v_, which leaves the plain names to
  // the geometry shader's own outputs.
  const char* p = geometry ? "v_" : "";
  // Multiplying by w cancels the later perspective divide, so a corner lands on its pixel whatever
  // its w. With x = 6, viewport 8 and w = 100, clip x is (6 / 8 * 2 - 1) * 100 = 50, which divides
  // to 0.5 and maps back to pixel 6. Clip z is half of w, so a corner's own z, which may be as
  // large as 5e29, cannot get the triangle clipped. The prefix is passed thirteen times, once for
  // each %s.
  pgraph_shader_text_append_fmt(
      t,
      "void main() {\n"
      "    vec4 s = pos[gl_VertexIndex];\n"
      "    gl_Position = vec4((s.xy / viewport.xy * 2.0 - 1.0) * s.w, 0.5 * s.w, s.w);\n"
      "    gl_PointSize = 1.0;\n"
      "    %svtxD0 = d0; %svtxD1 = d1; %svtxB0 = b0; %svtxB1 = b1;\n"
      "    %svtxFog = fog.x;\n"
      "    %svtxT0 = tex[0]; %svtxT1 = tex[1]; %svtxT2 = tex[2]; %svtxT3 = tex[3];\n"
      "    %svtxPos0 = s; %svtxPos1 = s; %svtxPos2 = s;\n"
      "    %striMZ = 0.0;\n"
      "}\n",
      p, p, p, p, p, p, p, p, p, p, p, p, p);
  // The string takes its own copy before the text object is released.
  std::string s = pgraph_shader_text_str(t);
  pgraph_shader_text_unref(t);
  return s;
}

// ---- Fixture ----------------------------------------------------------------------------

struct Draw {
  // Both tests build the struct with Draw d{}, so members they leave alone, such as the texels in
  // the depth test, are zero.
  std::string vertex, geometry, fragment;  // geometry empty: none
  VertexValues vtx;
  PGRAPHPshUniformValues psh;
  uint32_t texels[4];  // A8R8G8B8 of the four 1 x 1 textures
};

struct Result {
  // Both arrays go row by row from y = 0, so pixel (x, y) is entry y * SIZE + x, times 4 for the
  // colour bytes.
  std::vector<uint8_t> color;  // R, G, B, A per pixel
  std::vector<float> depth;
};

// Owns the Vulkan objects that outlive a single draw; shader modules and pipelines are made and
// destroyed inside run. The device, allocator and command helpers come from the base fixture
// through r and pg.
class GlslDrawTest : public VkRendererTest {
 protected:
  // The order matters: the descriptor set is written once, in the last step, and needs the
  // buffers, texture views and sampler to exist. The wrappers are needed because a failed ASSERT
  // in a helper returns from that helper alone, and SetUp would otherwise carry on with null
  // handles.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bring_up(false));
    pgraph_vk_init_glsl_compiler();
    pgraph_vk_shader_cache_set_dir(nullptr);
    ASSERT_NO_FATAL_FAILURE(make_targets());
    ASSERT_NO_FATAL_FAILURE(make_textures());
    ASSERT_NO_FATAL_FAILURE(make_buffer(vtx_, VTX_UBO, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT));
    ASSERT_NO_FATAL_FAILURE(make_buffer(psh_, PSH_UBO, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT));
    // Four texels of four bytes.
    ASSERT_NO_FATAL_FAILURE(make_buffer(staging_, 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    // Eight bytes per pixel: 256 bytes of colour followed by 256 bytes of depth, the split that
    // run uses for its copies.
    ASSERT_NO_FATAL_FAILURE(
        make_buffer(readback_, SIZE * SIZE * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    ASSERT_NO_FATAL_FAILURE(make_descriptors());
  }
  void TearDown() override;
  // Draws one triangle; false (with a test failure) on any error.
  bool run(const Draw& draw, Result* out);

 private:
  // The memory stays mapped through data for the buffer's life. Writes through it are followed by
  // a flush and reads preceded by an invalidate, since the memory type chosen may not be coherent.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    NV2AVkAllocation alloc = nullptr;
    void* data = nullptr;
  };
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    NV2AVkAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
  };
  void make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage);
  void make_image(Image& img, VkFormat format, uint32_t size, VkImageUsageFlags usage,
                  VkImageAspectFlags aspect);
  void make_targets();
  void make_textures();
  void make_descriptors();
  VkShaderModule module(int stage, const std::string& text);
  VkPipeline pipeline(VkShaderModule vs, VkShaderModule gs, VkShaderModule fs);
  void record_uploads(VkCommandBuffer cmd, const uint32_t texels[4]);

  Image color_, depth_, tex_[4];
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  Buffer vtx_, psh_, staging_, readback_;
};

// Returns void because ASSERT_EQ needs that; the caller learns of a failure through
// ASSERT_NO_FATAL_FAILURE.
void GlslDrawTest::make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM | NV2A_VK_ALLOC_MAPPED,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  NV2AVkAllocationInfo ai = {};
  ASSERT_EQ(nv2a_vk_mem_create_buffer(r->allocator, &info, &ci, &b.buffer, &b.alloc, &ai),
            VK_SUCCESS);
  b.data = ai.mapped_data;
}

// Makes a square image with one level and one layer, plus a view of it. The image starts in the
// undefined layout; the render pass moves the targets out of it and record_uploads the textures.
void GlslDrawTest::make_image(Image& img, VkFormat format, uint32_t size, VkImageUsageFlags usage,
                              VkImageAspectFlags aspect) {
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {size, size, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  NV2AVkAllocationInfo ai = {};
  ASSERT_EQ(nv2a_vk_mem_create_image(r->allocator, &ii, &ci, &img.image, &img.alloc, &ai),
            VK_SUCCESS);
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = img.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {aspect, 0, 1, 0, 1};
  ASSERT_EQ(vkCreateImageView(r->device, &vi, nullptr, &img.view), VK_SUCCESS);
}

void GlslDrawTest::make_targets() {
  make_image(color_, COLOR, SIZE,
             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
             VK_IMAGE_ASPECT_COLOR_BIT);
  make_image(depth_, DEPTH, SIZE,
             VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
             VK_IMAGE_ASPECT_DEPTH_BIT);
  // Starting from the undefined layout discards the old contents, which is fine because both
  // attachments are cleared on load. Ending in the transfer source layout lets run copy straight
  // after the pass without a barrier of its own.
  const VkAttachmentDescription attachments[2] = {
      {0, COLOR, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
      {0, DEPTH, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}};
  const VkAttachmentReference color_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  const VkAttachmentReference depth_ref = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color_ref;
  subpass.pDepthStencilAttachment = &depth_ref;
  // These also order the pass's implicit layout transitions. The first keeps the transition and
  // clear from overtaking the earlier copy's reads; the second makes the attachment writes visible
  // to the copies that follow. Without them synchronization validation would have hazards to
  // report.
  const VkSubpassDependency deps[2] = {
      // The last draw's read-back copies before this pass clears the targets.
      {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
           VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
       VK_ACCESS_TRANSFER_READ_BIT,
       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
           VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
       0},
      {0, VK_SUBPASS_EXTERNAL,
       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
       VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
       VK_ACCESS_TRANSFER_READ_BIT, 0}};
  VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 2;
  rp.pAttachments = attachments;
  rp.subpassCount = 1;
  rp.pSubpasses = &subpass;
  rp.dependencyCount = 2;
  rp.pDependencies = deps;
  ASSERT_EQ(vkCreateRenderPass(r->device, &rp, nullptr, &pass_), VK_SUCCESS);
  // Colour is 0 and depth is 1, the same order as the attachment descriptions and the clear values
  // in run.
  const VkImageView views[2] = {color_.view, depth_.view};
  VkFramebufferCreateInfo fb = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = pass_;
  fb.attachmentCount = 2;
  fb.pAttachments = views;
  fb.width = fb.height = SIZE;
  fb.layers = 1;
  ASSERT_EQ(vkCreateFramebuffer(r->device, &fb, nullptr, &framebuffer_), VK_SUCCESS);
}

// With a single texel, nearest filtering and clamping to the edge, a sample gives that texel
// whatever the coordinate, so the CPU side needs no model of filtering or addressing.
void GlslDrawTest::make_textures() {
  for (Image& t : tex_) {
    make_image(t, COLOR, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
               VK_IMAGE_ASPECT_COLOR_BIT);
  }
  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  ASSERT_EQ(vkCreateSampler(r->device, &si, nullptr, &sampler_), VK_SUCCESS);
}

// The interface's bindings: vertex block 0, pixel block 1, texture i at 2 + i.
void GlslDrawTest::make_descriptors() {
  VkDescriptorSetLayoutBinding b[6];
  // The geometry stage may see the vertex block too, because one layout serves pipelines with and
  // without that stage.
  b[0] = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
          VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_GEOMETRY_BIT, nullptr};
  b[1] = {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  for (uint32_t i = 0; i < 4; i++) {
    b[2 + i] = {2 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                nullptr};
  }
  VkDescriptorSetLayoutCreateInfo sl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 6;
  sl.pBindings = b;
  ASSERT_EQ(vkCreateDescriptorSetLayout(r->device, &sl, nullptr, &set_layout_), VK_SUCCESS);
  VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout_;
  ASSERT_EQ(vkCreatePipelineLayout(r->device, &pl, nullptr, &layout_), VK_SUCCESS);
  // Sized for exactly one set: two uniform buffers and four samplers. A second set would need
  // larger counts and a higher maxSets.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4}};
  VkDescriptorPoolCreateInfo dp = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.maxSets = 1;
  dp.poolSizeCount = 2;
  dp.pPoolSizes = sizes;
  ASSERT_EQ(vkCreateDescriptorPool(r->device, &dp, nullptr, &pool_), VK_SUCCESS);
  VkDescriptorSetAllocateInfo da = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  da.descriptorPool = pool_;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &set_layout_;
  ASSERT_EQ(vkAllocateDescriptorSets(r->device, &da, &set_), VK_SUCCESS);
  // The set refers to the whole buffers, so a later draw changes the bytes in them and the set
  // itself needs no update.
  const VkDescriptorBufferInfo bufs[2] = {{vtx_.buffer, 0, VTX_UBO}, {psh_.buffer, 0, PSH_UBO}};
  // The writes keep pointers into bufs and imgs, so both arrays have to stay alive until
  // vkUpdateDescriptorSets has been called.
  VkDescriptorImageInfo imgs[4];
  VkWriteDescriptorSet w[6];
  for (uint32_t k = 0; k < 6; k++) {
    w[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[k].dstSet = set_;
    w[k].dstBinding = k;
    w[k].descriptorCount = 1;
    if (k < 2) {
      w[k].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      w[k].pBufferInfo = &bufs[k];
    } else {
      // The layout named here is a promise about the moment of the draw; the second barrier in
      // record_uploads is what keeps it.
      imgs[k - 2] = {sampler_, tex_[k - 2].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      w[k].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      w[k].pImageInfo = &imgs[k - 2];
    }
  }
  vkUpdateDescriptorSets(r->device, 6, w, 0, nullptr);
}

// Also runs after a SetUp that stopped half way. Vulkan's destroy calls accept null handles, so
// those members need no check, while the allocator's calls are guarded. The base class comes last
// because the objects here need its device and allocator. Destroying the pool frees the descriptor
// set.
void GlslDrawTest::TearDown() {
  if (r && r->device) {
    VkDevice dev = r->device;
    vkDestroyDescriptorPool(dev, pool_, nullptr);
    vkDestroyPipelineLayout(dev, layout_, nullptr);
    vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
    vkDestroyFramebuffer(dev, framebuffer_, nullptr);
    vkDestroyRenderPass(dev, pass_, nullptr);
    vkDestroySampler(dev, sampler_, nullptr);
    for (Image* img : {&color_, &depth_, &tex_[0], &tex_[1], &tex_[2], &tex_[3]}) {
      vkDestroyImageView(dev, img->view, nullptr);
      if (img->image) nv2a_vk_mem_destroy_image(r->allocator, img->image, img->alloc);
    }
    for (Buffer* b : {&vtx_, &psh_, &staging_, &readback_}) {
      if (b->buffer) nv2a_vk_mem_destroy_buffer(r->allocator, b->buffer, b->alloc);
    }
  }
  pgraph_vk_finalize_glsl_compiler();
  VkRendererTest::TearDown();
}

// Compiles one stage and wraps it in a module that the caller must destroy. A compile error is
// reported together with the whole shader text and yields a null handle, which run turns into a
// failed draw.
VkShaderModule GlslDrawTest::module(int stage, const std::string& text) {
  NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(stage, text.c_str());
  if (!spv) {
    ADD_FAILURE() << "compile failed:\n" << text;
    return VK_NULL_HANDLE;
  }
  VkShaderModuleCreateInfo sm = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  sm.codeSize = spv->len;
  sm.pCode = reinterpret_cast<const uint32_t*>(spv->data);
  VkShaderModule m = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateShaderModule(r->device, &sm, nullptr, &m), VK_SUCCESS);
  // Vulkan has finished with the code once the module is created, so the words can be freed at
  // once.
  nv2a_spirv_free(spv);
  return m;
}

// Builds a pipeline for the fixture's one render pass and layout. A null module is skipped, so a
// draw without a geometry shader gets two stages packed at the front of the array. The caller
// destroys the result.
VkPipeline GlslDrawTest::pipeline(VkShaderModule vs, VkShaderModule gs, VkShaderModule fs) {
  VkPipelineShaderStageCreateInfo stages[3];
  uint32_t n = 0;
  for (auto [stage, m] :
       {std::pair{VK_SHADER_STAGE_VERTEX_BIT, vs}, std::pair{VK_SHADER_STAGE_GEOMETRY_BIT, gs},
        std::pair{VK_SHADER_STAGE_FRAGMENT_BIT, fs}}) {
    if (!m) continue;
    stages[n] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[n].stage = stage;
    stages[n].module = m;
    stages[n].pName = "main";
    n++;
  }
  // Left empty, as there are no vertex buffers: the vertex shader picks its corner from the
  // uniform block by gl_VertexIndex.
  VkPipelineVertexInputStateCreateInfo vi = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  const VkViewport viewport = {0, 0, float(SIZE), float(SIZE), 0, 1};
  const VkRect2D scissor = {{0, 0}, {SIZE, SIZE}};
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = vp.scissorCount = 1;
  vp.pViewports = &viewport;
  vp.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rs = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // The depth cases wind both ways: corners (0.5, 0.5), (7.5, 0.5), (0.5, 7.5) turn opposite to
  // (7.5, 0.5), (0.5, 7.5), (7.5, 7.5). Culling either face would lose some of them.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms = {
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo ds = {
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // Vulkan writes depth just when the depth test is enabled, so it is turned on with a comparison
  // that passes for any value. What reaches the target is then the shader's own depth.
  ds.depthTestEnable = VK_TRUE;
  ds.depthWriteEnable = VK_TRUE;
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  // Blending stays off and the four channels are written, so the target holds the shader's colour,
  // merely converted to 8 bits.
  VkPipelineColorBlendAttachmentState blend = {};
  blend.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  VkGraphicsPipelineCreateInfo gp = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gp.stageCount = n;
  gp.pStages = stages;
  gp.pVertexInputState = &vi;
  gp.pInputAssemblyState = &ia;
  gp.pViewportState = &vp;
  gp.pRasterizationState = &rs;
  gp.pMultisampleState = &ms;
  gp.pDepthStencilState = &ds;
  gp.pColorBlendState = &cb;
  gp.layout = layout_;
  gp.renderPass = pass_;
  VkPipeline p = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateGraphicsPipelines(r->device, VK_NULL_HANDLE, 1, &gp, nullptr, &p), VK_SUCCESS);
  return p;
}

// The four texels through the staging buffer; their old contents are
// discarded (the previous draw has completed).
void GlslDrawTest::record_uploads(VkCommandBuffer cmd, const uint32_t texels[4]) {
  auto* bytes = static_cast<uint8_t*>(staging_.data);
  for (int i = 0; i < 4; i++) {
    const uint32_t w = texels[i];
    // Reorders a word into the byte order of the RGBA texture: 0x80FF4020 becomes FF, 40, 20, 80.
    const uint8_t rgba[4] = {uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(w >> 24)};
    memcpy(bytes + 4 * i, rgba, 4);
  }
  // Has to happen before the commands are submitted, or the copy could read stale bytes.
  nv2a_vk_mem_flush(r->allocator, staging_.alloc, 0, VK_WHOLE_SIZE);
  VkImageMemoryBarrier b[4];
  for (int i = 0; i < 4; i++) {
    b[i] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // No access has to be made visible, as the old texels are thrown away. The wait on the
    // fragment stage in the barrier below is enough to keep the transition behind earlier
    // sampling.
    b[i].srcAccessMask = 0;
    b[i].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b[i].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b[i].image = tex_[i].image;
    b[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  }
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       0, 0, nullptr, 0, nullptr, 4, b);
  for (int i = 0; i < 4; i++) {
    VkBufferImageCopy region = {};
    region.bufferOffset = 4 * i;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyBufferToImage(cmd, staging_.buffer, tex_[i].image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The same four barriers are reused, now from the transfer to sampling. The image and range
    // set above stay as they are.
    b[i].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b[i].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b[i].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b[i].newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       0, 0, nullptr, 0, nullptr, 4, b);
}

// Writes the uniform blocks, builds the pipeline, records upload, draw and read-back into one
// command buffer, and fills out once that has completed. When a module or the pipeline cannot be
// made nothing is drawn and out is left untouched.
bool GlslDrawTest::run(const Draw& draw, Result* out) {
  VkDevice dev = r->device;
  memcpy(vtx_.data, &draw.vtx, sizeof draw.vtx);
  // Padding and the unused tail then hold zeros instead of bytes left by the previous draw.
  memset(psh_.data, 0, PSH_UBO);
  const size_t packed = pack_psh_uniforms(draw.psh, static_cast<uint8_t*>(psh_.data));
  EXPECT_LE(packed, PSH_UBO);
  nv2a_vk_mem_flush(r->allocator, vtx_.alloc, 0, VK_WHOLE_SIZE);
  nv2a_vk_mem_flush(r->allocator, psh_.alloc, 0, VK_WHOLE_SIZE);

  VkShaderModule vs = module(NV2A_GLSL_STAGE_VERTEX, draw.vertex);
  VkShaderModule gs =
      draw.geometry.empty() ? VK_NULL_HANDLE : module(NV2A_GLSL_STAGE_GEOMETRY, draw.geometry);
  VkShaderModule fs = module(NV2A_GLSL_STAGE_FRAGMENT, draw.fragment);
  // A null geometry module is an error just when geometry text was given; this tells a failed
  // compile from a draw that has no such stage.
  bool ok = vs && fs && (draw.geometry.empty() || gs);
  VkPipeline p = ok ? pipeline(vs, gs, fs) : VK_NULL_HANDLE;
  ok = ok && p;
  if (ok) {
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    record_uploads(cmd, draw.texels);
    // Colour clears to zero in all four channels and depth to the mark for unwritten pixels.
    VkClearValue clears[2] = {};
    clears[1].depthStencil = {DEPTH_CLEAR, 0};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = {{0, 0}, {SIZE, SIZE}};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 0, nullptr);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    // A row length of zero means tightly packed rows, so the buffer has the same layout as the
    // vectors in Result.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {SIZE, SIZE, 1};
    vkCmdCopyImageToBuffer(cmd, color_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           readback_.buffer, 1, &region);
    // Depth goes behind the colour, at byte 8 * 8 * 4 = 256.
    region.bufferOffset = SIZE * SIZE * 4;
    region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    vkCmdCopyImageToBuffer(cmd, depth_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           readback_.buffer, 1, &region);
    // The barrier makes the copied bytes available to the host, and the invalidate after
    // submission drops stale cached ones. The mapped pointer may be read after both.
    transfer_to_host_barrier(cmd, readback_.buffer);
    pgraph_vk_end_single_time_commands(pg, cmd);
    nv2a_vk_mem_invalidate(r->allocator, readback_.alloc, 0, VK_WHOLE_SIZE);
    const auto* bytes = static_cast<const uint8_t*>(readback_.data);
    out->color.assign(bytes, bytes + SIZE * SIZE * 4);
    out->depth.resize(SIZE * SIZE);
    // The depth format is a 32-bit float, so the bytes are already the values.
    memcpy(out->depth.data(), bytes + SIZE * SIZE * 4, SIZE * SIZE * 4);
  }
  // Reached on failure too, hence the null checks: the modules that did compile must still be
  // released.
  if (p) vkDestroyPipeline(dev, p, nullptr);
  for (VkShaderModule m : {vs, gs, fs}) {
    if (m) vkDestroyShaderModule(dev, m, nullptr);
  }
  return ok;
}

// ---- Combiner programs ------------------------------------------------------------------

// A general stage's input. Register 14 there lies outside the compared
// domain; it stays rare, or long programs would hardly ever be drawn.
uint32_t rnd_input(std::mt19937& rng) {
  // The low four bits name the register and the rest stay random. Flipping bit 2 turns 14 into 10,
  // so 14 survives in about 1 of 256 inputs instead of 1 of 16. A program of eight stages has 64
  // inputs, and at 1 in 16 hardly one would be free of it.
  uint32_t b = static_cast<uint32_t>(rng() & 0xFF);
  if ((b & 0xF) == 14 && rng() % 16 != 0) b ^= 4;
  return b;
}

// A register as a general stage's destination: mostly the temporaries; the
// registers the pixel shader keeps no store of (6, 7, 14, 15) rarely.
uint32_t rnd_dest(std::mt19937& rng) {
  // Repeating an entry raises its odds: 12 and 13 fill three of the 17 places each. Frequent
  // writes to them give later stages computed values to read.
  static const uint32_t kDest[] = {12, 12, 12, 13, 13, 13, 0, 0, 1, 2, 3, 4, 5, 8, 9, 10, 11};
  static const uint32_t kRare[] = {6, 7, 14, 15};
  if (rng() % 32 == 0) return kRare[rng() % 4];
  return kDest[rng() % (sizeof kDest / sizeof kDest[0])];
}

struct Program {
  // The same program in two forms, psh for the shader generator and rc for the CPU evaluator. They
  // must agree, or the test would compare two different programs.
  PGRAPHPshState psh;
  NV2APbCombiners rc;
  uint32_t texels[4];
  uint32_t fog_color;
  float diffuse[4], specular[4], fog_factor;
  float tex[4][4];  // what each texture stage gives the combiners
};

// A multiple of 1/255 from 0 to 1, such as 51 / 255 = 0.2, which is what an 8-bit channel can
// hold.
float unit(std::mt19937& rng) { return static_cast<float>(rng() % 256) / 255.0f; }

Program random_program(std::mt19937& rng) {
  Program p{};
  PGRAPHPshState& s = p.psh;
  NV2APbCombiners& rc = p.rc;
  // From 1 to 8 general stages. The count goes in the low byte of the control word; classify uses
  // bit 8 to choose between the two multiplexer tests.
  const uint32_t count = 1 + rng() % 8;
  s.combiner_control = count | (rng() & 1) << 8 | (rng() & 1) << 12 | (rng() & 1) << 16;
  for (uint32_t i = 0; i < 4; i++) {
    // Three out of four texture stages sample on average. Each stage has a five-bit field in
    // stage_program.
    const bool sampled = rng() % 4 != 0;
    s.stage_program |= (sampled ? 1u : 0u) << (5 * i);
    s.dim_tex[i] = 2;
    p.texels[i] = static_cast<uint32_t>(rng());
    float texel[4];
    nv2a_rc_unpack(p.texels[i], texel);
    // A stage that does not sample gives the combiners (0, 0, 0, 1), so the evaluator is handed
    // that in place of the texel.
    for (int c = 0; c < 4; c++) p.tex[i][c] = sampled ? texel[c] : (c == 3 ? 1.0f : 0.0f);
  }
  for (uint32_t k = 0; k < count; k++) {
    // Four input bytes to a word, the first in the top byte; the reads lambda in classify relies
    // on this order.
    for (uint32_t* in : {&s.rgb_inputs[k], &s.alpha_inputs[k]}) {
      *in = rnd_input(rng) << 24 | rnd_input(rng) << 16 | rnd_input(rng) << 8 | rnd_input(rng);
    }
    const uint32_t flags = static_cast<uint32_t>(rng());
    // Three four-bit destinations fill bits 0 to 11, and three flags follow in bits 12 to 14, of
    // which bit 14 is the multiplexer flag that classify looks at. The next three bits are one
    // random field, and the colour word has two more flags above it.
    s.rgb_outputs[k] = rnd_dest(rng) | rnd_dest(rng) << 4 | rnd_dest(rng) << 8 |
                       (flags & 0x7) << 12 | (rng() % 8) << 15 | (flags >> 3 & 3) << 18;
    s.alpha_outputs[k] = rnd_dest(rng) | rnd_dest(rng) << 4 | rnd_dest(rng) << 8 |
                         (flags >> 5 & 7) << 12 | (rng() % 8) << 15;
  }
  // About a third of the programs keep both final words zero, so drawing without a configured
  // final combiner is exercised too.
  if (rng() % 3 != 0) {
    s.final_inputs_0 = static_cast<uint32_t>(rng());
    // Clears the low five bits; the inputs of this word are in its upper three bytes.
    s.final_inputs_1 = static_cast<uint32_t>(rng()) & 0xFFFFFFE0;
  }
  for (uint32_t k = 0; k < 8; k++) {
    rc.factor0[k] = static_cast<uint32_t>(rng());
    rc.factor1[k] = static_cast<uint32_t>(rng());
  }
  rc.final_c0 = static_cast<uint32_t>(rng());
  rc.final_c1 = static_cast<uint32_t>(rng());
  // Copied word for word after the random choices are complete, so both forms describe one
  // program. Any later change to psh would have to be repeated here.
  for (uint32_t k = 0; k < 8; k++) {
    rc.color_icw[k] = s.rgb_inputs[k];
    rc.alpha_icw[k] = s.alpha_inputs[k];
    rc.color_ocw[k] = s.rgb_outputs[k];
    rc.alpha_ocw[k] = s.alpha_outputs[k];
  }
  rc.final0 = s.final_inputs_0;
  rc.final1 = s.final_inputs_1;
  rc.control = s.combiner_control;
  rc.stage_program = s.stage_program;
  for (int c = 0; c < 4; c++) {
    p.diffuse[c] = unit(rng);
    p.specular[c] = unit(rng);
  }
  p.fog_color = static_cast<uint32_t>(rng());
  p.fog_factor = unit(rng);
  s.zeta_format = 2;
  s.window_clip_exclusive = 1;  // with empty regions: nothing is clipped
  return p;
}

// Takes rc apart from p so that r0_alpha_before can pass an altered program with the same inputs.
void evaluate(const Program& p, const NV2APbCombiners& rc, float out[4]) {
  float fog[4];
  nv2a_rc_unpack(p.fog_color, fog);
  // The evaluator takes the fog factor in the alpha of the fog colour, replacing the alpha that
  // was unpacked; the shader gets the factor as a varying instead.
  fog[3] = p.fog_factor;
  nv2a_rc_eval(&rc, p.diffuse, p.specular, fog, p.tex, out);
}

// R0's alpha before general stage k, read through a final combiner whose G
// is R0's alpha (and its negation, since the output is clamped).
float r0_alpha_before(const Program& p, uint32_t k) {
  NV2APbCombiners rc = p.rc;
  // Cutting the stage count to k makes the evaluator stop just before general stage k; the
  // remaining control bits are kept.
  rc.control = (rc.control & ~0xFFu) | k;
  rc.final0 = 0;
  float out[4];
  // Builds the byte 0xDC: register 12, the alpha bit and mapping 6, shifted into the place of G.
  // Mapping 7 below gives 0xFC, the negated value.
  rc.final1 = (0x0Cu | 0x10u | 6u << 5) << 8;
  evaluate(p, rc, out);
  const float pos = out[3];
  rc.final1 = (0x0Cu | 0x10u | 7u << 5) << 8;
  evaluate(p, rc, out);
  // An alpha of -0.25 reads as 0 the first time and as 0.25 the second, so -0.25 is returned.
  return pos > 0 ? pos : -out[3];
}

// The domain where the pixel shader and the evaluator define the same
// result; each reason a program falls outside it.
enum Exclusion {
  // Has to stay zero and first: the values index both the counters and the reason strings, and the
  // test prints from entry 1 on.
  IN_DOMAIN,
  REG14_IN_GENERAL_STAGE,
  UNKEPT_REGISTER_READ_BACK,
  PARITY_MUX_NEGATIVE_ALPHA,
  MUX_AT_THRESHOLD,
  EXCLUSION_COUNT
};
const char* const kExclusionReasons[EXCLUSION_COUNT] = {
    "",
    "register 14 read by a general stage: v1 + r0 in the pixel shader, zero in the evaluator",
    "register 6, 7 or 15 written by a general stage and read later: the pixel shader keeps no such "
    "register (stores are dropped, reads give zero), the evaluator stores it",
    "parity multiplexer with a negative R0 alpha: GLSL's uint() of a negative float is undefined, "
    "the evaluator takes the integer part",
    "multiplexer selector within 1e-3 of its threshold (0.5, or an integer after x 255): float "
    "rounding alone decides",
};

// Returns the first reason found. The register checks come first because they merely inspect the
// words, while the multiplexer checks run the evaluator twice for a stage.
Exclusion classify(const Program& p) {
  const PGRAPHPshState& s = p.psh;
  const uint32_t count = std::min<uint32_t>(s.combiner_control & 0xFF, 8);
  bool written[16] = {};
  // Input 0 is the top byte: for word 0x0C0D0E0F and which = 2 the shift is 8 and the result 0xE,
  // register 14.
  auto reads = [&](uint32_t word, int which) { return word >> (24 - 8 * which) & 0xF; };
  // Reading one of these registers is harmless until some stage has written it, since both sides
  // then still see the same initial value.
  auto unkept = [&](uint32_t reg) { return (reg == 6 || reg == 7 || reg == 15) && written[reg]; };
  for (uint32_t k = 0; k < count; k++) {
    for (int j = 0; j < 4; j++) {
      for (uint32_t word : {s.rgb_inputs[k], s.alpha_inputs[k]}) {
        if (reads(word, j) == 14) return REG14_IN_GENERAL_STAGE;
        if (unkept(reads(word, j))) return UNKEPT_REGISTER_READ_BACK;
      }
    }
    // Recorded after the stage's own reads have been checked, because a stage reads its inputs
    // before it stores its outputs.
    for (uint32_t out : {s.rgb_outputs[k], s.alpha_outputs[k]}) {
      written[out & 0xF] = written[out >> 4 & 0xF] = written[out >> 8 & 0xF] = true;
    }
  }
  // In these words register 15 is let through even if a general stage wrote it, except in the
  // first two bytes of the second word, where it is treated like 6 and 7.
  if (s.final_inputs_0 || s.final_inputs_1) {
    for (int j = 0; j < 4; j++) {
      const uint32_t reg = reads(s.final_inputs_0, j);
      if (reg != 15 && unkept(reg)) return UNKEPT_REGISTER_READ_BACK;
    }
    for (int j = 0; j < 3; j++) {
      const uint32_t reg = reads(s.final_inputs_1, j);
      if ((j < 2 || reg != 15) && unkept(reg)) return UNKEPT_REGISTER_READ_BACK;
    }
  }
  for (uint32_t k = 0; k < count; k++) {
    // The flag in either the colour or the alpha word is enough to make the selector matter for
    // this stage.
    if (!((s.rgb_outputs[k] | s.alpha_outputs[k]) >> 14 & 1)) continue;
    const float a = r0_alpha_before(p, k);
    if (s.combiner_control >> 8 & 1) {
      if (std::fabs(a - 0.5f) < 1e-3f) return MUX_AT_THRESHOLD;
    } else {
      if (a < 0) return PARITY_MUX_NEGATIVE_ALPHA;
      // The parity of the integer part decides, so values next to an integer are unreliable: 51 /
      // 255 gives 51 and is excluded, whereas 0.5 gives 127.5 and is kept. An alpha of zero is
      // excluded as well.
      if (std::fabs(a * 255.0f - std::round(a * 255.0f)) < 1e-3f) return MUX_AT_THRESHOLD;
    }
  }
  return IN_DOMAIN;
}

// Translates a Program into shader text, varyings and uniforms. The inputs are constant over the
// triangle, which is why one CPU evaluation can stand for all 64 pixels.
Draw combiner_draw(const Program& p) {
  Draw d{};
  d.vertex = vertex_text(p.psh.smooth_shading, false);
  d.fragment = [&] {
    PGRAPHShaderText* t = pgraph_glsl_gen_psh(&p.psh, PGRAPHPshGlslOptions{1, {}, 1}, 2);
    std::string s = pgraph_shader_text_str(t);
    pgraph_shader_text_unref(t);
    return s;
  }();
  memcpy(d.vtx.d0, p.diffuse, 16);
  memcpy(d.vtx.d1, p.specular, 16);
  d.vtx.fog[0] = p.fog_factor;
  for (auto& t : d.vtx.tex) t[0] = t[1] = 0.5f, t[2] = 0, t[3] = 1;
  // A triangle over the whole target.
  const float corners[3][2] = {{0, 0}, {2.0f * SIZE, 0}, {0, 2.0f * SIZE}};
  // The long side runs along x + y = 16, while the farthest pixel centre, (7.5, 7.5), sums to 15.
  // All pixel centres are therefore inside.
  for (int v = 0; v < 3; v++) {
    d.vtx.pos[v][0] = corners[v][0];
    d.vtx.pos[v][1] = corners[v][1];
    d.vtx.pos[v][2] = 0.5f;
    d.vtx.pos[v][3] = 1;
  }
  d.vtx.viewport[0] = d.vtx.viewport[1] = SIZE;
  PGRAPHPshUniformValues& u = d.psh;
  // Stage k has its two factors at 2k and 2k + 1, and the final combiner's two follow at 16 and
  // 17. All eight stages are filled, including those beyond the program's count.
  for (uint32_t k = 0; k < 8; k++) {
    nv2a_rc_unpack(p.rc.factor0[k], u.consts[2 * k]);
    nv2a_rc_unpack(p.rc.factor1[k], u.consts[2 * k + 1]);
  }
  nv2a_rc_unpack(p.rc.final_c0, u.consts[16]);
  nv2a_rc_unpack(p.rc.final_c1, u.consts[17]);
  nv2a_rc_unpack(p.fog_color, u.fogColor);
  u.clipRange[1] = 16777215.0f;
  u.clipRange[3] = 16777215.0f;
  u.surfaceScale[0] = u.surfaceScale[1] = 1;
  for (float& s : u.texScale) s = 1;
  memcpy(d.texels, p.texels, sizeof d.texels);
  return d;
}

// The strongest check of the pixel shader: random combiner programs drawn on
// lavapipe give, pixel for pixel, what the CPU evaluator gives.
TEST_F(GlslDrawTest, CombinerProgramsMatchTheEvaluator) {
  // A fixed seed lets a failing program be found again under the number printed with it.
  std::mt19937 rng(0xC0B1);
  int excluded[EXCLUSION_COUNT] = {};
  int drawn = 0;
  // The cap ends the loop even if classify rejected nearly everything; the count check after the
  // loop then fails, so a shrinking domain does not go unnoticed.
  for (int attempt = 0; drawn < 300 && attempt < 20000; attempt++) {
    const Program p = random_program(rng);
    const Exclusion e = classify(p);
    if (e != IN_DOMAIN) {
      excluded[e]++;
      continue;
    }
    drawn++;
    float expect[4];
    evaluate(p, p.rc, expect);
    Result res;
    ASSERT_TRUE(run(combiner_draw(p), &res)) << "program " << drawn;
    int worst = 0;
    for (uint32_t px = 0; px < SIZE * SIZE; px++) {
      for (int c = 0; c < 4; c++) {
        // Rounds as the conversion to an 8-bit target does: 0.2 becomes 51. The comparison leaves
        // room for a difference of 2, since the shader's arithmetic need not round exactly like
        // the CPU's.
        const int want = static_cast<int>(std::lround(expect[c] * 255.0f));
        worst = std::max(worst, std::abs(res.color[4 * px + c] - want));
      }
    }
    if (worst > 2) {
      PGRAPHShaderText* t = pgraph_glsl_gen_psh(&p.psh, PGRAPHPshGlslOptions{1, {}, 1}, 2);
      // The number of written pixels helps to tell a wrong colour from fragments that never
      // reached the target.
      ADD_FAILURE() << "program " << drawn << ": off by " << worst << "/255; expected " << expect[0]
                    << " " << expect[1] << " " << expect[2] << " " << expect[3] << ", got "
                    << int(res.color[0]) << " " << int(res.color[1]) << " " << int(res.color[2])
                    << " " << int(res.color[3]) << "; written pixels "
                    << std::count_if(res.depth.begin(), res.depth.end(),
                                     [](float z) { return z != DEPTH_CLEAR; })
                    << "\n"
                    << pgraph_shader_text_str(t);
      pgraph_shader_text_unref(t);
      break;
    }
  }
  EXPECT_EQ(drawn, 300);
  for (int e = 1; e < EXCLUSION_COUNT; e++) {
    printf("excluded %d: %s\n", excluded[e], kExclusionReasons[e]);
  }
}

// ---- Depth --------------------------------------------------------------------------------

struct DepthCase {
  const char* name;
  uint32_t depth_format;
  bool w_buffer;
  // Has the layout of VertexValues::pos, so it can be copied there whole. In the w-buffer cases z
  // is zero because w is the value interpolated.
  float corners[3][4];  // x, y in pixels, z, w
  float depth_offset, depth_factor;
  float clip_max;  // clipRange.y
};

// The shaders' arithmetic in single precision, in their order: the exactly
// rounded determinant, barycentric weights and the corners' slope.
float kahan_det(float a, float b, float c, float d) {
  // Computes a * b - c * d. The fma recovers the rounding error of c * d, which is added back at
  // the end. For 4097 * 4097 - 4096 * 4098 the plain float products both round to 16785408 and
  // give 0; this gives the true 1.
  const float cd = c * d;
  const float err = std::fma(-c, d, cd);
  return std::fma(a, b, -cd) + err;
}

// calc_triz of the geometry shader: the largest slope of z (or of 1/w).
float slope(const DepthCase& c) {
  // Sorts the corners by x, then y, z and w with three compare-and-swap steps. Rounding depends on
  // which corner serves as the origin, so a fixed order makes the slope independent of the order
  // in which corners arrive.
  int i[3] = {0, 1, 2};
  auto less = [&](int a, int b) {
    for (int k = 0; k < 4; k++) {
      if (c.corners[a][k] != c.corners[b][k]) return c.corners[a][k] < c.corners[b][k];
    }
    return false;
  };
  if (less(i[1], i[0])) std::swap(i[0], i[1]);
  if (less(i[2], i[1])) std::swap(i[1], i[2]);
  if (less(i[1], i[0])) std::swap(i[0], i[1]);
  const float* p0 = c.corners[i[0]];
  const float* p1 = c.corners[i[1]];
  const float* p2 = c.corners[i[2]];
  const float m0x = p1[0] - p0[0], m0y = p1[1] - p0[1], m1x = p2[0] - p0[0], m1y = p2[1] - p0[1];
  // The change along the two edges from p0. In the w form 1/w1 - 1/w0 is written as (w0 - w1) /
  // (w1 * w0), which avoids subtracting two rounded reciprocals.
  const float bx = c.w_buffer ? (p0[3] - p1[3]) / (p1[3] * p0[3]) : p1[2] - p0[2];
  const float by = c.w_buffer ? (p0[3] - p2[3]) / (p2[3] * p0[3]) : p2[2] - p0[2];
  // Cramer's rule for the gradient of the plane through the corners, which must not lie on one
  // line or det is zero. The case with offset and factor has edges (7, -7) and (7, 0) with z steps
  // 4.8e6 and 8.8e6: det is 49, the slopes are about 1257143 in x and 571429 in y, and the larger
  // is returned.
  const float det = kahan_det(m0x, m1y, m1x, m0y);
  const float dzx = kahan_det(bx, m1y, by, m0y) / det;
  const float dzy = kahan_det(by, m0x, bx, m1x) / det;
  return std::max(std::fabs(dzx), std::fabs(dzy));
}

// The depth the fragment shader writes at pixel (x, y), on the CPU.
double reference_depth(const DepthCase& c, uint32_t x, uint32_t y) {
  // Sampling takes place at the pixel's centre, half a pixel in from its corner.
  const float px = x + 0.5f, py = y + 0.5f;
  const float(*p)[4] = c.corners;
  auto area = [&](int a, int b) {
    return kahan_det(p[a][0] - px, p[b][1] - py, p[a][1] - py, p[b][0] - px);
  };
  // Each weight is twice the signed area between the pixel and the opposite edge. The sign depends
  // on the winding but cancels when they are divided by their sum.
  float bc0 = area(1, 2), bc1 = area(2, 0), bc2 = area(0, 1);
  const int q = c.w_buffer ? 3 : 2;
  // Dividing by the corner's w makes the weights perspective correct, so they interpolate w
  // itself.
  if (c.w_buffer) {
    bc0 /= p[0][3];
    bc1 /= p[1][3];
    bc2 /= p[2][3];
  }
  const float inv = 1.0f / (bc0 + bc1 + bc2);
  bc1 *= inv;
  bc2 *= inv;
  // Starting from corner 0 needs just two normalised weights. In the sloped 24-bit case pixel (3,
  // 3) has bc1 = bc2 = 3/7, so z = 100000 + 3/7 * 15900000 + 3/7 * 7900000 = 10300000.
  float z = p[0][q] + bc1 * (p[1][q] - p[0][q]) + bc2 * (p[2][q] - p[0][q]);
  // In the w form slope() measures the change of 1/w, and a small change of w is w * w times that
  // of 1/w. Here z holds w, hence the factor z * z.
  z = c.w_buffer ? z + (c.depth_offset + c.depth_factor * slope(c) * z * z)
                 : z + c.depth_offset + c.depth_factor * slope(c);
  z = std::clamp(z, 0.0f, c.clip_max);
  switch (c.depth_format) {
    case 1: return std::floor(z) / 65535.0f;
    // Divides by 2^24 and moves one float step up, so even a z of zero gives a value just above
    // zero.
    case 0: return std::nextafter(std::floor(z) / 16777216.0f, 2.0f);
    default: return z / c.clip_max;
  }
}

// One unit of the format's precision at depth d.
double depth_unit(uint32_t format, double d) {
  switch (format) {
    case 1: return 1.0 / 65535.0;
    case 0: return 1.0 / 16777216.0;
    // Float formats have relative precision, so the tolerance shrinks with d: at d = 0.5 it is
    // 2^-17 here and 2^-12 for the 16-bit float. The lower bound keeps it from reaching zero for
    // depths near zero.
    case 2: return std::max(d * std::ldexp(1.0, -16), std::ldexp(1.0, -40));
    default: return std::max(d * std::ldexp(1.0, -11), std::ldexp(1.0, -40));
  }
}

// The depth written through the geometry shader's corners and slope equals
// the formula in each depth format, in the z and the w form.
TEST_F(GlslDrawTest, DepthOutputMatchesTheFormula) {
  const DepthCase cases[] = {
      {"16-bit fixed, sloped",
       1,
       false,
       {{0.5f, 0.5f, 1000, 1}, {7.5f, 1.5f, 60000, 1}, {2.5f, 7.5f, 30000, 1}},
       3,
       0.5f,
       65535},
      {"24-bit fixed, sloped",
       0,
       false,
       {{0.5f, 0.5f, 100000, 1}, {7.5f, 0.5f, 16000000, 1}, {0.5f, 7.5f, 8000000, 1}},
       0,
       0,
       16777215},
      {"24-bit fixed with offset and factor",
       0,
       false,
       {{7.5f, 0.5f, 5e6f, 1}, {0.5f, 7.5f, 2e5f, 1}, {7.5f, 7.5f, 9e6f, 1}},
       100,
       2,
       16777215},
      {"24-bit float",
       2,
       false,
       {{0.5f, 0.5f, 1e28f, 1}, {7.5f, 0.5f, 5e29f, 1}, {0.5f, 7.5f, 2e29f, 1}},
       0,
       0,
       1e30f},
      {"16-bit float",
       3,
       false,
       {{0.5f, 0.5f, 10, 1}, {7.5f, 0.5f, 400, 1}, {0.5f, 7.5f, 250, 1}},
       0,
       0,
       511.9375f},
      {"w-buffer, 24-bit fixed",
       0,
       true,
       {{0.5f, 0.5f, 0, 100}, {7.5f, 0.5f, 0, 4000}, {0.5f, 7.5f, 0, 20000}},
       0,
       0,
       16777215},
      {"w-buffer, 16-bit fixed, factor",
       1,
       true,
       {{0.5f, 0.5f, 0, 10}, {7.5f, 1.5f, 0, 300}, {1.5f, 7.5f, 0, 900}},
       5,
       4,
       65535},
      {"w-buffer, 24-bit float",
       2,
       true,
       {{0.5f, 0.5f, 0, 1}, {7.5f, 0.5f, 0, 2}, {0.5f, 7.5f, 0, 8}},
       0,
       0,
       1e30f},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    PGRAPHPshState s{};
    // No general combiner stages: this test looks at depth and ignores the colour.
    s.combiner_control = 0;
    s.depth_format = c.depth_format;
    // Formats 1 and 3 are the two 16-bit ones and go with zeta format 1; the 24-bit ones go with
    // 2.
    s.zeta_format = c.depth_format == 1 || c.depth_format == 3 ? 1 : 2;
    s.z_perspective = c.w_buffer;
    s.smooth_shading = 1;
    s.window_clip_exclusive = 1;
    PGRAPHGeomState g{};
    g.primitive_mode = 5;
    // The smooth and perspective settings must be the same in the geometry state, the pixel state
    // and the vertex text, as the stages are linked through the varyings these select.
    g.smooth_shading = 1;
    g.z_perspective = c.w_buffer;
    Draw d{};
    d.vertex = vertex_text(true, true);
    PGRAPHShaderText* gt = pgraph_glsl_gen_geom(&g, {1});
    PGRAPHShaderText* ft = pgraph_glsl_gen_psh(&s, PGRAPHPshGlslOptions{1, {}, 1}, 2);
    d.geometry = pgraph_shader_text_str(gt);
    d.fragment = pgraph_shader_text_str(ft);
    pgraph_shader_text_unref(gt);
    pgraph_shader_text_unref(ft);
    memcpy(d.vtx.pos, c.corners, sizeof c.corners);
    d.vtx.viewport[0] = d.vtx.viewport[1] = SIZE;
    // Must equal the limit that reference_depth clamps to and, for the float formats, divides by.
    d.psh.clipRange[1] = c.clip_max;
    d.psh.clipRange[3] = c.clip_max;
    d.psh.depthOffset = c.depth_offset;
    d.psh.depthFactor = c.depth_factor;
    d.psh.surfaceScale[0] = d.psh.surfaceScale[1] = 1;
    Result res;
    ASSERT_TRUE(run(d, &res));
    int written = 0;
    for (uint32_t y = 0; y < SIZE; y++) {
      for (uint32_t x = 0; x < SIZE; x++) {
        const float got = res.depth[y * SIZE + x];
        // Skips pixels outside the triangle. A fragment whose depth came out as exactly 1.0 would
        // be skipped too, so the cases should stay below their maximum.
        if (got == DEPTH_CLEAR) continue;
        written++;
        const double want = reference_depth(c, x, y);
        EXPECT_NEAR(got, want, depth_unit(c.depth_format, want)) << "pixel " << x << ", " << y;
      }
    }
    // Keeps the loop from passing with nothing compared. A triangle with corners (0.5, 0.5), (7.5,
    // 0.5) and (0.5, 7.5) has 15 pixel centres strictly inside, whatever the rule for its edges.
    EXPECT_GE(written, 12);
  }
}

}  // namespace
