// Shader bindings, modules, descriptor sets and pipelines on lavapipe with
// validation: cache hits and releases, a sweep of the register mappings drawn
// into real attachments, the clear variants, the push-constant path, more
// than 2048 pipelines in one command buffer, and the winding probe.
#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>
#include <vector>

#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/tests/vk_fixture.h"
#include "tests/kit/temp_dir.h"

namespace {

// Exercises shader bindings and pipelines on a Vulkan device in two ways: helpers build from a key
// filled in by hand, and the renderer's own lookups work from the register file. A drawing test
// calls targets() for attachments and vertices, binding() for the current shader and key_for() for
// a key. Recording then goes command buffer, descriptor set, render pass, draw, and
// pgraph_vk_finish ends it. Pipelines, layouts and images made by the helpers stay in lists,
// because recorded commands refer to them, and TearDown destroys them once the device is idle.
constexpr uint32_t SIZE = 32;

// The renderer state r, the graphics state pg and the device state d come from the base fixture.
// This class adds the objects that the tests create past the renderer's back.
class PipelinesTest : public VkRendererTest {
 protected:
  // The cache variable is cleared before the pipelines start, so a directory set in the caller's
  // environment plays no part. Shaders start before pipelines, and TearDown ends them in the
  // opposite order.
  void SetUp() override {
    unsetenv("NV2A_SHADER_CACHE");
    bring_up(true);
    pgraph_vk_shader_cache_set_dir(nullptr);
    pgraph_vk_init_shaders(pg);
    pgraph_vk_init_pipelines(pg);
  }
  void TearDown() override {
    // Without a device there is nothing of this class to free, but the base teardown still has to
    // run.
    if (r && r->device) {
      // Vulkan forbids destroying objects that submitted work still uses.
      vkDeviceWaitIdle(r->device);
      for (VkPipeline p : pipelines_) vkDestroyPipeline(r->device, p, nullptr);
      for (VkPipelineLayout l : layouts_) vkDestroyPipelineLayout(r->device, l, nullptr);
      for (auto& i : images_) {
        vkDestroyImageView(r->device, i.view, nullptr);
        nv2a_vk_mem_destroy_image(r->allocator, i.image, i.alloc);
      }
      if (vbuf_) nv2a_vk_mem_destroy_buffer(r->allocator, vbuf_, valloc_);
      pgraph_vk_finalize_pipelines(pg);
      pgraph_vk_finalize_shaders(pg);
    }
    // Comes last because everything above still needs the device and the allocator.
    VkRendererTest::TearDown();
  }

  // Finds or creates the binding in the cache and makes it the renderer's current one, which
  // pgraph_vk_update_descriptor_sets then works from. The hash takes the raw bytes, so the state
  // must come from zeroed memory, as ff_state provides.
  NV2AShaderBinding* binding(const PGRAPHShaderState& s) {
    r->shader_binding = reinterpret_cast<NV2AShaderBinding*>(nv2a_lru_lookup(
        &r->shader_caches->bindings, XXH3_64bits(&s, sizeof s), const_cast<PGRAPHShaderState*>(&s)));
    return r->shader_binding;
  }

  // The smallest state the tests draw with: fixed function, so no vertex program is needed, and
  // everything not set here is zero.
  static PGRAPHShaderState ff_state(uint32_t prim) {
    PGRAPHShaderState s;
    memset(&s, 0, sizeof s);
    s.vsh.surface_scale_factor = 1;
    s.vsh.fixed_function = 1;
    s.geom.primitive_mode = prim;
    s.psh.combiner_control = 1;
    s.psh.zeta_format = 2;
    return s;
  }

  struct Image {
    VkImage image;
    NV2AVkAllocation alloc;
    VkImageView view;
  };
  // Makes the image and its view and moves it to its attachment layout in a command buffer of its
  // own. That is why begin_pass records no layout change.
  Image image(VkFormat format, bool depth) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {SIZE, SIZE, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    const NV2AVkAllocationCreateInfo ai = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
    Image i = {};
    EXPECT_EQ(nv2a_vk_mem_create_image(r->allocator, &ii, &ai, &i.image, &i.alloc, nullptr),
              VK_SUCCESS);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = i.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                                 : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                           0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(r->device, &vi, nullptr, &i.view), VK_SUCCESS);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    pgraph_vk_transition_image_layout(pg, cmd, i.image, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                      depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                            : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    pgraph_vk_end_single_time_commands(pg, cmd);
    // From here TearDown owns the image, so callers may drop the returned copy.
    images_.push_back(i);
    return i;
  }

  // Vulkan lets a device lack D24S8 as an attachment but then requires D32S8, so one of the two
  // works.
  VkFormat zeta_format() {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(r->physical_device, VK_FORMAT_D24_UNORM_S8_UINT, &p);
    return p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT
               ? VK_FORMAT_D24_UNORM_S8_UINT
               : VK_FORMAT_D32_SFLOAT_S8_UINT;
  }

  // Colour and zeta attachments bound as the surfaces would be, and a
  // vertex buffer of 64 bytes per vertex.
  void targets() {
    // The formats go into the renderer state because key_for reads them from there; a key made
    // before targets() would carry the wrong ones.
    r->color_format = VK_FORMAT_B8G8R8A8_UNORM;
    r->zeta_format = zeta_format();
    Image c = image(r->color_format, false), z = image(r->zeta_format, true);
    views_[0] = c.view;
    views_[1] = z.view;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Sixteen vertices of 64 bytes, 1024 bytes in all.
    bi.size = 64 * 16;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    const NV2AVkAllocationCreateInfo ai = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM | NV2A_VK_ALLOC_MAPPED,
                                           NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
    NV2AVkAllocationInfo info;
    ASSERT_EQ(nv2a_vk_mem_create_buffer(r->allocator, &bi, &ai, &vbuf_, &valloc_, &info), VK_SUCCESS);
    auto* f = static_cast<float*>(info.mapped_data);
    // Every fourth float is 1.0, so each group of four reads as a point with w = 1. The others run
    // from 0 to 0.4: vertex 1, float 2 gives 0.1 * 3 = 0.3.
    for (int v = 0; v < 16; v++)
      for (int k = 0; k < 16; k++) f[v * 16 + k] = (k % 4 == 3) ? 1.0f : 0.1f * ((v + k) % 5);
    set_attributes(16, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
  }

  // Describes one binding from which every attribute reads at offset 0. A set bit in uniform_attrs
  // leaves that location out and the rest close up: 0x0FF0 yields eight descriptions, for
  // locations 0 to 3 and 12 to 15.
  void set_attributes(uint32_t stride, VkFormat format0, uint16_t uniform_attrs) {
    r->num_vertex_binding_descriptions = 1;
    r->vertex_binding_descriptions[0] = {0, stride, VK_VERTEX_INPUT_RATE_VERTEX};
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; i++) {
      if (uniform_attrs >> i & 1) continue;
      r->vertex_attribute_descriptions[n++] = {i, 0, i == 0 ? format0 : VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    }
    r->num_vertex_attribute_descriptions = n;
  }

  // A snapshot of the renderer's formats and vertex layout with the binding's state, so
  // set_attributes must come first. Registers other than the colour mask stay 0, and each sweep
  // case switches on just what it tests.
  NV2APipelineKey key_for(const NV2AShaderBinding* b) {
    NV2APipelineKey k;
    memset(&k, 0, sizeof k);
    k.render_pass = {static_cast<uint32_t>(r->color_format), static_cast<uint32_t>(r->zeta_format)};
    k.shader_state = b->state;
    k.binding_count = r->num_vertex_binding_descriptions;
    memcpy(k.bindings, r->vertex_binding_descriptions, sizeof k.bindings);
    k.attribute_count = r->num_vertex_attribute_descriptions;
    memcpy(k.attributes, r->vertex_attribute_descriptions, sizeof k.attributes);
    k.regs[NV2A_KEY_CONTROL_0] = 0xF << 26;  // all colour channels written
    return k;
  }

  // Begins the render pass of the bound targets when none is open.
  void begin_pass(VkRenderPass pass) {
    pgraph_vk_ensure_command_buffer(pg);
    // Draws with the same render pass share one open pass and one framebuffer.
    if (r->in_render_pass && r->render_pass == pass) return;
    pgraph_vk_ensure_not_in_render_pass(pg);
    // Set ahead of the framebuffer, which is created for the renderer's current render pass.
    r->render_pass = pass;
    pgraph_vk_create_frame_buffer(pg, views_, 2, SIZE, SIZE);
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rb.renderPass = pass;
    rb.framebuffer = r->framebuffers[r->num_framebuffers - 1];
    rb.renderArea = {{0, 0}, {SIZE, SIZE}};
    vkCmdBeginRenderPass(r->command_buffer, &rb, VK_SUBPASS_CONTENTS_INLINE);
    // The pass was begun with a direct Vulkan call, so the flag is kept by hand. Without it the
    // next begin_pass would start a pass inside this one.
    r->in_render_pass = true;
  }

  // Needs an open render pass. With descriptors set it also needs an earlier
  // pgraph_vk_update_descriptor_sets, since the index counts the sets used and the latest is at
  // index - 1.
  void draw(VkPipeline p, VkPipelineLayout layout, bool dynamic_line, uint32_t vertices,
            bool descriptors, uint32_t push_bytes = 0) {
    VkCommandBuffer cmd = r->command_buffer;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    const VkViewport vp = {0, 0, SIZE, SIZE, 0, 1};
    const VkRect2D sc = {{0, 0}, {SIZE, SIZE}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
    // A dynamic line width has to be set before the draw, and pgraph_vk_create_pipeline reports
    // through its last argument whether the pipeline has one.
    if (dynamic_line) vkCmdSetLineWidth(cmd, 1.0f);
    if (descriptors) {
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1,
                              &r->descriptor_sets[r->descriptor_set_index - 1], 0, nullptr);
      const VkDeviceSize off = 0;
      vkCmdBindVertexBuffers(cmd, 0, 1, &vbuf_, &off);
    }
    if (push_bytes) {
      std::vector<float> values(push_bytes / 4, 0.5f);
      vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, push_bytes, values.data());
    }
    vkCmdDraw(cmd, vertices, 1, 0, 0);
  }

  // The pipeline of the key, kept to the end of the test.
  VkPipeline keep_pipeline(const NV2AShaderBinding* b, const NV2APipelineKey& k,
                           VkPipelineLayout* layout, bool* dyn) {
    VkPipeline p = pgraph_vk_create_pipeline(r, &k, b->vertex->module,
                                             b->geometry ? b->geometry->module : VK_NULL_HANDLE,
                                             b->fragment->module,
                                             pgraph_vk_render_pass_for(r, k.render_pass), layout, dyn);
    // An EXPECT, as ASSERT cannot be used in a function that returns a value. Callers check for a
    // null pipeline, and a null in the list is harmless because Vulkan ignores destroying it.
    EXPECT_NE(p, VK_NULL_HANDLE);
    pipelines_.push_back(p);
    layouts_.push_back(*layout);
    return p;
  }

  // Makes the pipeline of the key, draws it and keeps it to the end.
  void sweep_draw(const NV2AShaderBinding* b, const NV2APipelineKey& k, const char* what) {
    SCOPED_TRACE(what);
    VkRenderPass pass = pgraph_vk_render_pass_for(r, k.render_pass);
    VkPipelineLayout layout = VK_NULL_HANDLE;
    bool dyn = false;
    VkPipeline p = keep_pipeline(b, k, &layout, &dyn);
    if (!p) return;
    pgraph_vk_ensure_command_buffer(pg);
    // Before the pass, because a full descriptor pool makes this call finish the command buffer.
    // begin_pass then makes sure one is open again.
    pgraph_vk_update_descriptor_sets(pg);
    begin_pass(pass);
    if (k.attributes[0].format == VK_FORMAT_R32_SINT || k.bindings[0].stride > 64) return;
    // Four vertices make one quad, two strip triangles, or one list triangle with a vertex left
    // over.
    draw(p, layout, dyn, 4, true);
  }

  std::vector<VkPipeline> pipelines_;
  std::vector<VkPipelineLayout> layouts_;
  std::vector<Image> images_;
  VkImageView views_[2] = {};
  VkBuffer vbuf_ = VK_NULL_HANDLE;
  NV2AVkAllocation valloc_ = {};
};

// Follows the reference counts through two cache levels: bindings hold modules, and the module
// cache holds a reference of its own, so a module dies when both have let go.
TEST_F(PipelinesTest, BindingAndModuleCaches) {
  NV2AVkShaderCaches* c = r->shader_caches;
  const uint64_t before = c->modules_created;
  NV2AShaderBinding* tri = binding(ff_state(1));
  ASSERT_FALSE(tri->failed);
  EXPECT_EQ(tri->geometry, nullptr);  // points need no geometry stage
  // One vertex and one fragment module.
  EXPECT_EQ(c->modules_created - before, 2u);
  EXPECT_EQ(binding(ff_state(1)), tri);  // binding hit
  EXPECT_EQ(c->modules_created - before, 2u);
  NV2AShaderBinding* quads = binding(ff_state(8));
  ASSERT_NE(quads->geometry, nullptr);
  EXPECT_EQ(quads->fragment, tri->fragment);  // module hit across bindings
  EXPECT_EQ(c->modules_created - before, 4u);  // a new vertex stage (prefixed outputs) and the geometry
  EXPECT_EQ(tri->fragment->refcount, 3);       // two bindings and the module cache
  NV2AModuleKey keys[3];
  PGRAPHShaderState s = ff_state(1);
  EXPECT_EQ(pgraph_vk_module_keys_for_state(r, &s, keys), 2);
  s = ff_state(9);
  EXPECT_EQ(pgraph_vk_module_keys_for_state(r, &s, keys), 3);
  EXPECT_EQ(keys[2].stage, static_cast<uint32_t>(NV2A_STAGE_GEOMETRY));
  // The caller owns the SPIR-V made from a key and frees it; no module is created on the way, so
  // the counts stay as they were.
  NV2ASpirv* spv = pgraph_vk_module_key_spirv(&keys[2]);
  ASSERT_NE(spv, nullptr);
  nv2a_spirv_free(spv);
  // Uniform locations: rows the text lacks are -1.
  EXPECT_GT(tri->vsh_uniform_locs[VSH_UNIFORM_LTCTXA], 0);
  EXPECT_EQ(tri->vsh_uniform_locs[VSH_UNIFORM_INLINE_VALUE], -1);

  // Evicting the bindings releases their references; the module cache keeps
  // the modules alive until it lets go too.
  const uint64_t destroyed = c->modules_destroyed;
  nv2a_lru_flush(&c->bindings);
  EXPECT_EQ(c->modules_destroyed, destroyed);
  // tri can still be read because evicted nodes stay in the cache's pool; eviction clears the
  // module pointers in them.
  EXPECT_EQ(tri->fragment, nullptr);
  nv2a_lru_flush(&c->modules);
  // Two vertex modules, the shared fragment module and the geometry module.
  EXPECT_EQ(c->modules_destroyed - destroyed, 4u);
}

TEST_F(PipelinesTest, RegisterSweepDrawsValidationClean) {
  targets();
  NV2AShaderBinding* b = binding(ff_state(5));
  ASSERT_FALSE(b->failed);
  // Both flags make the first descriptor update write a set and the uniforms for this binding.
  r->shader_bindings_changed = true;
  r->uniforms_changed = true;
  const NV2APipelineKey base = key_for(b);
  char what[96];
  for (uint32_t f = 0; f < 16; f++) {
    for (int dst = 0; dst < 2; dst++) {
      NV2APipelineKey k = base;
      // Bit 3 enables blending, the source factor sits at bit 4, the destination factor at bit 8
      // and the equation in the low bits. The factor not under test is fixed, so f = 5 gives 0x5A
      // as source and 0x51A as destination.
      k.regs[NV2A_KEY_BLEND] = 1u << 3 | (dst ? 1 : f) << 4 | (dst ? f : 0) << 8 | 2;
      k.regs[NV2A_KEY_BLEND_COLOR] = 0x80402010;
      snprintf(what, sizeof what, "blend factor %u %s", f, dst ? "dst" : "src");
      sweep_draw(b, k, what);
    }
  }
  for (uint32_t e = 0; e < 8; e++) {
    NV2APipelineKey k = base;
    k.regs[NV2A_KEY_BLEND] = 1u << 3 | 1 << 4 | 1 << 8 | e;
    snprintf(what, sizeof what, "equation %u", e);
    sweep_draw(b, k, what);
  }
  for (uint32_t v = 0; v < 16; v++) {
    NV2APipelineKey k = base;
    k.regs[NV2A_KEY_CONTROL_0] |= 1u << 14 | 1u << 24 | v << 16;
    k.regs[NV2A_KEY_CONTROL_1] = 1 | v << 4 | 0x80 << 8 | 0xFF << 16 | 0xFFu << 24;
    // The same value fills three 4-bit fields, so v = 13 gives 0xDDD. The checks at the end of the
    // test pin what compare value 12 and stencil value 13 turn into.
    k.regs[NV2A_KEY_CONTROL_2] = v | v << 4 | v << 8;
    snprintf(what, sizeof what, "compare and stencil op %u", v);
    sweep_draw(b, k, what);
  }
  for (uint32_t cull = 0; cull < 16; cull++) {
    NV2APipelineKey k = base;
    // Spreads the counter over three fields: bit 0 to bit 28, bits 1 and 2 to bits 21 and 22, bit
    // 3 to bit 23. A counter of 11 becomes 0x10A00000.
    k.regs[NV2A_KEY_SETUP_RASTER] = (cull & 1) << 28 | (cull >> 1 & 3) << 21 | (cull >> 3) << 23;
    snprintf(what, sizeof what, "cull %u", cull);
    sweep_draw(b, k, what);
  }
  const uint32_t strides[] = {16, 32, 64};
  for (uint32_t stride : strides) {
    NV2APipelineKey k = base;
    k.bindings[0].stride = stride;
    snprintf(what, sizeof what, "stride %u", stride);
    sweep_draw(b, k, what);
  }
  const VkFormat formats[] = {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R16_SNORM, VK_FORMAT_R16G16_SNORM,
                              VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R32_SFLOAT,
                              VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                              VK_FORMAT_R16_SSCALED, VK_FORMAT_R16G16_SSCALED,
                              VK_FORMAT_R16G16B16A16_SSCALED};
  // Just location 0 changes. Vulkan fills components that a format lacks with 0, and with 1 for
  // the fourth.
  for (VkFormat f : formats) {
    NV2APipelineKey k = base;
    k.attributes[0].format = f;
    snprintf(what, sizeof what, "attribute format %d", f);
    sweep_draw(b, k, what);
  }
  // Every primitive (quads, quad strips and polygons through their geometry
  // shaders) in each polygon mode.
  for (uint32_t prim = 1; prim <= 10; prim++) {
    for (uint32_t poly = 0; poly < 3; poly++) {
      PGRAPHShaderState s = ff_state(prim);
      s.geom.polygon_front_mode = s.geom.polygon_back_mode = poly;
      NV2AShaderBinding* pb = binding(s);
      ASSERT_FALSE(pb->failed);
      // Each round has another binding, and the flag makes the next update write a descriptor set
      // for it.
      r->shader_bindings_changed = true;
      NV2APipelineKey k = key_for(pb);
      snprintf(what, sizeof what, "primitive %u polygon %u", prim, poly);
      sweep_draw(pb, k, what);
    }
  }
  // No zeta surface: no depth-stencil state even with the depth test on.
  NV2APipelineKey k = base;
  k.render_pass.zeta_format = 0;
  k.regs[NV2A_KEY_CONTROL_0] |= 1u << 14;
  VkPipelineLayout layout;
  bool dyn;
  // Built but not drawn: begin_pass attaches two views, and a render pass without zeta takes one.
  keep_pipeline(b, k, &layout, &dyn);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  EXPECT_EQ(pgraph_vk_compare_op(12), VK_COMPARE_OP_ALWAYS);
  EXPECT_EQ(pgraph_vk_stencil_op(13), VK_STENCIL_OP_KEEP);
  EXPECT_EQ(pgraph_vk_blend_factor(11), VK_BLEND_FACTOR_ZERO);
}

TEST_F(PipelinesTest, ClearVariants) {
  targets();
  const struct {
    uint32_t mask;
    uint32_t stages;
    bool blend_constants;
  } cases[] = {{0x30, 2, true}, {0xF0, 1, false}, {0x01, 1, false}, {0x03, 1, false}};
  for (const auto& c : cases) {
    // The mask is the input of the lookup below, where true asks for a clear pipeline instead of
    // one from the draw state.
    r->clear_mask = c.mask;
    ASSERT_TRUE(pgraph_vk_lookup_pipeline(pg, true)) << c.mask;
    EXPECT_TRUE(r->pipeline_changed);
    NV2AVkPipelineEntry* e = r->pipeline_entry;
    begin_pass(e->render_pass);
    // Read after begin_pass, which may have opened a new command buffer.
    VkCommandBuffer cmd = r->command_buffer;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, e->pipeline);
    const VkViewport vp = {0, 0, SIZE, SIZE, 0, 1};
    const VkRect2D sc = {{0, 0}, {SIZE, SIZE}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
    // Mask 0x30 covers part of the colour bits and its pipeline takes blend constants, which must
    // be set before the draw; the full 0xF0 does without them.
    if (c.blend_constants) {
      const float constants[4] = {0.25f, 0.5f, 0.75f, 1.0f};
      vkCmdSetBlendConstants(cmd, constants);
    }
    // No vertex buffer or descriptor set is bound, so a clear pipeline must draw its three
    // vertices without either.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    // The same clear again is a hit on the current entry.
    ASSERT_TRUE(pgraph_vk_lookup_pipeline(pg, true));
    EXPECT_FALSE(r->pipeline_changed);
    EXPECT_EQ(r->pipeline_entry, e);
  }
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
}

TEST_F(PipelinesTest, PushConstantInlineValuesDraw) {
  // Has to precede binding(), because the size of the push-constant block is settled when the
  // vertex module is made.
  pgraph_vk_set_use_push_constants(r, true);
  targets();
  PGRAPHShaderState s = ff_state(5);
  s.vsh.uniform_attrs = 0x00F0 | 0x0F00;  // eight attributes: 128 bytes, lavapipe's limit
  NV2AShaderBinding* b = binding(s);
  ASSERT_FALSE(b->failed);
  EXPECT_EQ(b->vertex->push_constants.total_size, 128u);
  // The eight pushed attributes leave the vertex input, so no location is fed from both sources.
  set_attributes(16, VK_FORMAT_R32G32B32A32_SFLOAT, s.vsh.uniform_attrs);
  r->shader_bindings_changed = true;
  r->uniforms_changed = true;
  const NV2APipelineKey k = key_for(b);
  VkPipelineLayout layout;
  bool dyn;
  VkPipeline p = keep_pipeline(b, k, &layout, &dyn);
  ASSERT_NE(p, VK_NULL_HANDLE);
  pgraph_vk_ensure_command_buffer(pg);
  pgraph_vk_update_descriptor_sets(pg);
  begin_pass(pgraph_vk_render_pass_for(r, k.render_pass));
  draw(p, layout, dyn, 3, true, 128);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
}

// Every lookup makes a new pipeline (register 0x1AA4 only tells keys apart);
// the evicted ones stay alive until the command buffer that bound them has
// finished.
TEST_F(PipelinesTest, EvictionKeepsBoundPipelinesToTheFinish) {
  r->color_format = VK_FORMAT_B8G8R8A8_UNORM;
  // No attachments are made, because this test binds pipelines without drawing.
  r->zeta_format = VK_FORMAT_UNDEFINED;
  set_attributes(16, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
  pgraph_vk_ensure_command_buffer(pg);
  for (uint32_t i = 0; i < NV2A_VK_PIPELINES + 40; i++) {
    pg->regs[0x1AA4] = i;
    // Registers written directly must be marked by hand, or the lookup would keep the current
    // entry. One word covers 256 bytes of registers with a bit for each 4: 0x1AA4 is bit 0xA4 / 4
    // = 41 of word 0x1A.
    pg->dirty_regs[0x1AA4 >> 8] |= 1ull << ((0x1AA4 & 0xFF) / 4);
    ASSERT_TRUE(pgraph_vk_lookup_pipeline(pg, false)) << i;
    ASSERT_TRUE(r->pipeline_changed);
    vkCmdBindPipeline(r->command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                      r->pipeline_entry->pipeline);
  }
  // The pool holds NV2A_VK_PIPELINES entries, so the 40 lookups beyond that each push one out.
  // Destroying those at once would break the open command buffer that bound them.
  EXPECT_EQ(r->pipelines->retired_pipelines.size(), 40u);
  // An unchanged key builds and looks up nothing; the entry stays current.
  const uint32_t* counters = g_nv2a_stats.frame_working.counters;
  const uint32_t gen = counters[NV2A_PROF_PIPELINE_GEN];
  const uint32_t not_dirty = counters[NV2A_PROF_PIPELINE_NOTDIRTY];
  NV2AVkPipelineEntry* current = r->pipeline_entry;
  ASSERT_TRUE(pgraph_vk_lookup_pipeline(pg, false));
  EXPECT_EQ(counters[NV2A_PROF_PIPELINE_GEN], gen);
  EXPECT_EQ(counters[NV2A_PROF_PIPELINE_NOTDIRTY], not_dirty + 1);
  EXPECT_EQ(r->pipeline_entry, current);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  EXPECT_TRUE(r->pipelines->retired_pipelines.empty());
}

TEST_F(PipelinesTest, WindingProbeRecordsCodes) {
  // Fetched before the probe runs, so the probe has to write its codes into this same record.
  const auto* props = static_cast<const NV2AGpuProperties*>(pgraph_vk_get_gpu_properties());
  pgraph_vk_determine_gpu_properties(d);
  // The code depends on the driver, so any of the three vertex positions passes.
  for (int16_t v : {props->tri, props->tri_strip0, props->tri_strip1, props->tri_fan}) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 2);
  }
  printf("lavapipe winding: %d %d %d %d\n", props->tri, props->tri_strip0, props->tri_strip1,
         props->tri_fan);
}

}  // namespace

namespace {

TEST_F(PipelinesTest, DescriptorSetsAndFramebuffersFinishWhenFull) {
  targets();
  NV2AShaderBinding* b = binding(ff_state(5));
  ASSERT_FALSE(b->failed);
  const uint32_t finishes = r->finish_counts[NV2A_VK_FINISH_NEED_BUFFER_SPACE];
  pgraph_vk_ensure_command_buffer(pg);
  for (int i = 0; i < NV2A_VK_DESCRIPTOR_SETS; i++) {
    // Each round sets the flag again, since an update with nothing changed takes no set.
    r->shader_bindings_changed = true;
    pgraph_vk_update_descriptor_sets(pg);
  }
  // The pool may fill to its last set without a finish; the finish comes when one more is asked
  // for.
  EXPECT_EQ(r->descriptor_set_index, NV2A_VK_DESCRIPTOR_SETS);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_NEED_BUFFER_SPACE], finishes);
  r->shader_bindings_changed = true;
  pgraph_vk_update_descriptor_sets(pg);  // the 1025th
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_NEED_BUFFER_SPACE], finishes + 1);
  // The finish empties the pool and the pending update then takes the first set, which leaves 1
  // and not 0.
  EXPECT_EQ(r->descriptor_set_index, 1);

  // Unchanged uniforms and binding: no new set.
  r->shader_bindings_changed = false;
  pgraph_vk_update_descriptor_sets(pg);
  EXPECT_EQ(r->descriptor_set_index, 1);

  // Framebuffers are created for this pass, so it is set before the loop.
  r->render_pass = pgraph_vk_render_pass_for(r, {static_cast<uint32_t>(r->color_format),
                                                 static_cast<uint32_t>(r->zeta_format)});
  pgraph_vk_ensure_command_buffer(pg);
  for (int i = 0; i < NV2A_VK_MAX_FRAMEBUFFERS; i++) pgraph_vk_create_frame_buffer(pg, views_, 2, SIZE, SIZE);
  EXPECT_EQ(r->num_framebuffers, NV2A_VK_MAX_FRAMEBUFFERS);
  pgraph_vk_create_frame_buffer(pg, views_, 2, SIZE, SIZE);  // the 51st
  // As with the sets: the finish frees the framebuffers, then the new one is added.
  EXPECT_EQ(r->num_framebuffers, 1);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_NEED_BUFFER_SPACE], finishes + 2);
  pgraph_vk_ensure_command_buffer(pg);  // as the draw path has it before framebuffers
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
}

// A text that does not compile is a bug report, not a crash: the module has
// no Vulkan module and the compiler said why.
TEST_F(PipelinesTest, FailedCompileLeavesAModuleWithoutCode) {
  // Valid syntax around an undeclared name, so the compiler has something to report.
  const char* bad = "#version 450\nvoid main() { x; }\n";
  for (int round = 0; round < 2; round++) {
    testing::internal::CaptureStderr();
    NV2AShaderModule* m = pgraph_vk_create_shader_module_from_glsl(r, NV2A_STAGE_FRAGMENT, bad);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->module, VK_NULL_HANDLE);
    EXPECT_EQ(m->spirv, nullptr);
    EXPECT_EQ(m->uniforms.num_members, 0u);
    // The compiler's message once per text.
    EXPECT_EQ(err.find("GLSL parsing failed") != std::string::npos, round == 0) << err;
    // The module is gone before the second round, so the memory of which text was already reported
    // must live outside it.
    pgraph_vk_destroy_shader_module(r, m);
  }
}

// The prewarm on lavapipe: the recorded pipelines are built at the recorded
// scale and, with configured scale 3, also at the other one; the thread count
// follows the processor count; an empty NV2A_NO_PREWARM stops the prewarm but
// not the recording.
TEST_F(PipelinesTest, PrewarmBuildsRecordsAtBothScales) {
  testkit::TempDir dir;
  setenv("NV2A_SHADER_CACHE", dir.path().c_str(), 1);
  pgraph_vk_shader_cache_set_dir(dir.path().c_str());
  r->color_format = VK_FORMAT_B8G8R8A8_UNORM;
  set_attributes(16, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
  // Finalizing closes the pipeline files and initializing reads them and starts the prewarm.
  // Changes to the environment, the scale or the processor count therefore take effect at the next
  // restart.
  const auto restart = [&] {
    pgraph_vk_finalize_pipelines(pg);
    pgraph_vk_init_pipelines(pg);
  };
  restart();
  for (uint32_t i = 0; i < 3; i++) {
    // Source factors 1, 2 and 3 with blending on give 0x18, 0x28 and 0x38: three different keys,
    // so three records.
    pg->regs[0x1804] = 1u << 3 | (i + 1) << 4;
    pg->dirty_regs[0x1804 >> 8] |= 1ull << ((0x1804 & 0xFF) / 4);
    ASSERT_TRUE(pgraph_vk_lookup_pipeline(pg, false));
  }
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  // Three records at scale 1 mean 3 builds; at scale 3 each is built at 1 and 3, which makes 6.
  const struct {
    int processors, scale, threads;
    uint64_t built;
  } cases[] = {{3, 1, 1, 3}, {4, 3, 2, 6}, {8, 1, 3, 3}};
  for (const auto& c : cases) {
    g_config.surface_scale = c.scale;
    pgraph_vk_prewarm_set_processors(c.processors);
    restart();
    EXPECT_EQ(pgraph_vk_prewarm_threads_started(), c.threads) << c.processors;
    // The builds run on other threads, so the count is final only after this wait.
    pgraph_vk_prewarm_wait();
    EXPECT_EQ(pgraph_vk_prewarm_built(), c.built) << c.processors;
  }
  // The configuration is global and outlives the test, so the scale is put back.
  g_config.surface_scale = 1;
  pgraph_vk_prewarm_set_processors(0);

  setenv("NV2A_NO_PREWARM", "", 1);
  restart();
  EXPECT_EQ(pgraph_vk_prewarm_threads_started(), 0);
  // Factor 9 was not recorded before, so this key becomes the fourth record even though the
  // prewarm is off.
  pg->regs[0x1804] = 1u << 3 | 9u << 4;
  pg->dirty_regs[0x1804 >> 8] |= 1ull << ((0x1804 & 0xFF) / 4);
  ASSERT_TRUE(pgraph_vk_lookup_pipeline(pg, false));
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  restart();  // closes and reads the files again
  unsetenv("NV2A_NO_PREWARM");
  NV2AVkPipelineFiles f;
  ASSERT_TRUE(pgraph_vk_load_pipeline_files((dir / "states.bin").c_str(),
                                            (dir / "pipelines.bin").c_str(), &f, nullptr, nullptr,
                                            nullptr));
  EXPECT_EQ(f.records.size(), 4 * NV2A_PIPELINE_RECORD);
  // Cleared before the last restart so that the recorder lets go of the files in dir, which goes
  // out of scope before TearDown.
  unsetenv("NV2A_SHADER_CACHE");
  restart();
  pgraph_vk_shader_cache_set_dir(nullptr);
}

}  // namespace

namespace {

// The bind through the register file: a second bind of the same state is not
// dirty, and the packed blocks reach the uniform buffer byte for byte.
TEST_F(PipelinesTest, BindPacksUniformsForTheBuffer) {
  targets();
  // The values differ by one bit step each, so a constant packed into the wrong row would show.
  for (int i = 0; i < 16; i++) pg->vertex_constants[i][0] = 0x3F800000u + i;  // 1.0 and up
  pgraph_vk_bind_shaders(pg);
  ASSERT_NE(r->shader_binding, nullptr);
  ASSERT_FALSE(r->shader_binding->failed);
  EXPECT_TRUE(r->shader_bindings_changed);
  EXPECT_TRUE(r->uniforms_changed);
  const uint32_t* counters = g_nv2a_stats.frame_working.counters;
  const uint32_t not_dirty = counters[NV2A_PROF_SHADER_BIND_NOTDIRTY];
  // Nothing was written in between, so both the binding and the uniforms must be taken as they
  // are.
  pgraph_vk_bind_shaders(pg);
  EXPECT_FALSE(r->shader_bindings_changed);
  EXPECT_EQ(counters[NV2A_PROF_SHADER_BIND_NOTDIRTY], not_dirty + 1);

  pgraph_vk_ensure_command_buffer(pg);
  pgraph_vk_update_descriptor_sets(pg);
  EXPECT_FALSE(r->uniforms_changed);
  const NV2AUniformLayout& vl = r->shader_binding->vertex->uniforms;
  const NV2AUniformLayout& fl = r->shader_binding->fragment->uniforms;
  // Copies of the packed values, to be held against the staging memory. Offset 0 belongs to the
  // vertex stage and offset 1 to the fragment stage.
  const std::vector<uint8_t> want_v(vl.values, vl.values + vl.total_size);
  const std::vector<uint8_t> want_f(fl.values, fl.values + fl.total_size);
  // The staging bytes the finish copies into the uniform buffer (which only
  // the shaders read).
  const uint8_t* staged = r->storage_buffers[NV2A_VK_BUF_UNIFORM_STAGING].mapped;
  EXPECT_EQ(std::vector<uint8_t>(staged + r->uniform_buffer_offsets[0],
                                 staged + r->uniform_buffer_offsets[0] + vl.total_size),
            want_v);
  EXPECT_EQ(std::vector<uint8_t>(staged + r->uniform_buffer_offsets[1],
                                 staged + r->uniform_buffer_offsets[1] + fl.total_size),
            want_f);
  // Vulkan requires uniform buffer offsets to be multiples of this limit, so the fragment block
  // may start some bytes after the vertex block ends.
  EXPECT_EQ(r->uniform_buffer_offsets[1] % r->device_properties.limits.minUniformBufferOffsetAlignment,
            0u);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
}

}  // namespace
