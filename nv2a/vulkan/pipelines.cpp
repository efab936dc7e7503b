// Render passes, framebuffers and graphics pipelines from the PGRAPH
// registers, the cache of 2048 pipelines with the clear pipelines, and the
// lookup the draw path calls before every draw and clear.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nv2a/vulkan/pipelines.h"

namespace {

// Adds one to the counter of the frame being gathered; the pipeline lookups use it to tell a build
// from a lookup that found nothing changed.
void profile(unsigned counter) { g_nv2a_stats.frame_working.counters[counter]++; }

// Takes bits lo to hi, both ends included, shifted down to bit 0: bits(0x00030000, 16, 19) gives
// 3. The field must be narrower than 32 bits, since the shift that makes the mask is undefined at
// 32.
uint32_t bits(uint32_t v, int lo, int hi) { return v >> lo & ((1u << (hi - lo + 1)) - 1); }

// Indexed by the register value; the order happens to be that of VkCompareOp itself.
const VkCompareOp COMPARE[8] = {VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_LESS,
                                VK_COMPARE_OP_EQUAL,         VK_COMPARE_OP_LESS_OR_EQUAL,
                                VK_COMPARE_OP_GREATER,       VK_COMPARE_OP_NOT_EQUAL,
                                VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
// Entries 0 and 1 both keep, so from 1 on the register value is one ahead of the VkStencilOp
// value: 3 gives REPLACE, which Vulkan numbers 2.
const VkStencilOp STENCIL[9] = {
    VK_STENCIL_OP_KEEP,          VK_STENCIL_OP_KEEP,      VK_STENCIL_OP_ZERO,
    VK_STENCIL_OP_REPLACE,       VK_STENCIL_OP_INCREMENT_AND_CLAMP,
    VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_INCREMENT_AND_WRAP,
    VK_STENCIL_OP_DECREMENT_AND_WRAP};
// All sixteen values of the four-bit field have an entry, so the masked lookup needs no range
// check. Index 11 gives ZERO. The order is not that of VkBlendFactor, so a register value can't be
// cast instead.
const VkBlendFactor FACTOR[16] = {
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_CONSTANT_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
    VK_BLEND_FACTOR_CONSTANT_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA};
// Indexed by three bits. Entry 5 repeats the reverse subtraction of entry 1, and 6 and 7 act as
// ADD like entry 2.
const VkBlendOp EQUATION[8] = {VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_ADD,
                               VK_BLEND_OP_MIN,      VK_BLEND_OP_MAX,
                               VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD};

// Indexed by two bits; 3 falls back to fill like 0.
const VkPolygonMode POLYGON[4] = {VK_POLYGON_MODE_FILL, VK_POLYGON_MODE_POINT,
                                  VK_POLYGON_MODE_LINE, VK_POLYGON_MODE_FILL};

// The cast holds only while the LRU is the first member of the cache. The entry casts below need
// the node first in the entry in the same way.
NV2AVkPipelineCache* cache_of(NV2ALru* lru) { return reinterpret_cast<NV2AVkPipelineCache*>(lru); }

// A null pipeline is how both lookups recognise an entry that still has to be built. The key is
// not set here: the lookup that builds the pipeline writes it.
void pgraph_vk_pipeline_entry_init(NV2ALru*, NV2ALruNode* node, void*) {
  auto* e = reinterpret_cast<NV2AVkPipelineEntry*>(node);
  e->pipeline = VK_NULL_HANDLE;
  e->layout = VK_NULL_HANDLE;
  e->render_pass = VK_NULL_HANDLE;
  e->dynamic_line_width = false;
}

// Returns true when the keys differ, not when they match. The comparison takes raw bytes, padding
// included, which is why the lookups zero the whole key before filling it.
bool pgraph_vk_pipeline_entry_compare(NV2ALru*, NV2ALruNode* node, void* key) {
  return memcmp(&reinterpret_cast<NV2AVkPipelineEntry*>(node)->key, key,
                sizeof(NV2APipelineKey)) != 0;
}

// The open draw command buffer may still name the pipeline: it goes at the
// next finish, not now.
void pgraph_vk_pipeline_entry_evict(NV2ALru* lru, NV2ALruNode* node) {
  NV2AVkPipelineCache* c = cache_of(lru);
  auto* e = reinterpret_cast<NV2AVkPipelineEntry*>(node);
  // Ownership of both handles passes to the retired lists, and pgraph_vk_release_retired_pipelines
  // destroys them. The render pass is not retired with them: it belongs to the cache's own list
  // and other entries may share it.
  if (e->pipeline) c->retired_pipelines.push_back(e->pipeline);
  if (e->layout) c->retired_layouts.push_back(e->layout);
  // The node can be given to another key after this, so the renderer must not go on treating it as
  // the current pipeline.
  if (c->r->pipeline_entry == e) c->r->pipeline_entry = nullptr;
  e->pipeline = VK_NULL_HANDLE;
  e->layout = VK_NULL_HANDLE;
}

// The entry point is "main" for every stage, so each module passed in has to define it.
VkPipelineShaderStageCreateInfo stage_info(VkShaderStageFlagBits stage, VkShaderModule module) {
  VkPipelineShaderStageCreateInfo s = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  s.stage = stage;
  s.module = module;
  s.pName = "main";
  return s;
}

VkRenderPass render_pass_of(NV2AVkRendererState* r, NV2ARenderPassKey key) {
  return pgraph_vk_render_pass_for(r, key);
}

// The create-info records every graphics pipeline of the renderer fills:
// one viewport and scissor (dynamic), one sample, line width 1.
struct PipelineParts {
  VkPipelineVertexInputStateCreateInfo input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  VkPipelineViewportStateCreateInfo viewport = {
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  VkPipelineRasterizationStateCreateInfo raster = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  VkPipelineMultisampleStateCreateInfo ms = {
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  VkPipelineDepthStencilStateCreateInfo ds = {
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkPipelineColorBlendAttachmentState att = {};
  VkPipelineColorBlendStateCreateInfo blend = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // Viewport and scissor fill two slots; the third leaves room for a single add_dynamic call per
  // object.
  VkDynamicState dyn_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};

  // The blend and dynamic records point at members of this same object. A copy would still point
  // into the original, so the object is filled and used in place.
  PipelineParts() {
    viewport.viewportCount = viewport.scissorCount = 1;
    raster.lineWidth = 1.0f;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    blend.pAttachments = &att;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dyn_states;
  }
  // A third dynamic state.
  void add_dynamic(VkDynamicState s) { dyn_states[dynamic.dynamicStateCount++] = s; }

  // The caller fills the state records first; this ties them together and creates the pipeline.
  // Returns a null handle on failure, which the lookups report as false.
  VkPipeline create(NV2AVkRendererState* r, const NV2ARenderPassKey& pass_key,
                    const VkPipelineShaderStageCreateInfo* stages, uint32_t count,
                    VkPipelineLayout layout, VkRenderPass pass) {
    // The number of blend attachments has to equal the colour attachment count of the subpass, and
    // that is 0 for a depth-only pass.
    blend.attachmentCount = pass_key.color_format ? 1 : 0;
    VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = count;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &ms;
    info.pDepthStencilState = pass_key.zeta_format ? &ds : nullptr;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    NV2A_VK_OK(
        vkCreateGraphicsPipelines(r->device, r->vk_pipeline_cache, 1, &info, nullptr, &pipeline));
    return pipeline;
  }
};

// The blend slot of a clear key holds the clear mask: bit 0 depth, bit 1 stencil, bits 4-7 the
// colour channels. Mask 0xF3 covers depth, stencil and all four channels and uses the vertex stage
// alone; mask 0x10 covers red only, counts as partial and adds the fragment stage.
VkPipeline create_clear_pipeline(NV2AVkRendererState* r, const NV2APipelineKey* key,
                                 VkRenderPass render_pass, VkPipelineLayout* layout) {
  const uint32_t mask = key->regs[NV2A_KEY_BLEND];
  const uint32_t colour_bits = mask >> 4 & 0xF;
  const bool partial = colour_bits != 0 && colour_bits != 0xF;
  const VkPipelineShaderStageCreateInfo stages[2] = {
      stage_info(VK_SHADER_STAGE_VERTEX_BIT, r->clear_vertex_module->module),
      stage_info(VK_SHADER_STAGE_FRAGMENT_BIT, r->clear_fragment_module->module)};
  PipelineParts p;
  p.assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  p.raster.polygonMode = VK_POLYGON_MODE_FILL;
  // The clear shader puts vertices 0, 1 and 2 at (-1,-1), (3,-1) and (-1,3), one triangle over the
  // whole viewport. With Vulkan's y axis pointing down that runs clockwise, so it is front-facing
  // and survives the culling. Changing the vertex order or the front face alone would make clears
  // draw nothing.
  p.raster.cullMode = VK_CULL_MODE_BACK_BIT;
  p.raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
  // Vulkan writes depth only while the depth test is enabled, so the test stays on and ALWAYS lets
  // each fragment through. Bit 0 of the mask then decides whether depth is written.
  p.ds.depthTestEnable = VK_TRUE;
  p.ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  p.ds.depthWriteEnable = mask & 1;
  p.ds.stencilTestEnable = mask >> 1 & 1;
  p.ds.front.failOp = p.ds.front.passOp = p.ds.front.depthFailOp = VK_STENCIL_OP_REPLACE;
  p.ds.front.compareOp = VK_COMPARE_OP_ALWAYS;
  p.ds.front.compareMask = p.ds.front.writeMask = p.ds.front.reference = 0xFF;
  p.ds.back = p.ds.front;
  // The fragment shader outputs 1.0, so the blend gives 1.0 * constant + 0 * destination, which is
  // the constant itself. The clear colour can thus travel as the blend constant.
  p.att.blendEnable = VK_TRUE;
  p.att.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
  p.att.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
  p.att.colorBlendOp = VK_BLEND_OP_ADD;
  p.att.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
  p.att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  p.att.alphaBlendOp = VK_BLEND_OP_ADD;
  p.att.colorWriteMask = colour_bits;  // R, G, B, A are bits 0-3 in both
  // With the constants dynamic, one partial-clear pipeline serves any colour, but they must be set
  // in the command buffer before the draw.
  if (partial) p.add_dynamic(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
  // The layout is empty because the clear shaders use neither descriptors nor push constants.
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  if (!NV2A_VK_OK(vkCreatePipelineLayout(r->device, &li, nullptr, layout))) return VK_NULL_HANDLE;
  // The fragment stage is last in the array, so a count of 1 simply leaves it out.
  return p.create(r, key->render_pass, stages, partial ? 2 : 1, *layout, render_pass);
}

// The entry becomes current; changed when it was not.
void make_current(NV2AVkRendererState* r, NV2AVkPipelineEntry* e) {
  // The comparison has to come before the assignment. The lookups null pipeline_entry after a
  // build, so a newly built pipeline counts as changed even when its entry was already the current
  // one.
  r->pipeline_changed = r->pipeline_entry != e;
  r->pipeline_entry = e;
  r->render_pass = e->render_pass;
}

// Decides whether the current entry can serve the next draw without building and hashing a key.
// Cheap flags and formats are tested first, the vertex layouts byte by byte last. With no current
// entry the answer is true.
bool key_inputs_changed(NV2APgraphState* pg, NV2AVkRendererState* r) {
  const NV2AVkPipelineEntry* e = r->pipeline_entry;
  if (!e || r->shader_bindings_changed || r->texture_bindings_changed) return true;
  if (e->key.render_pass.color_format != static_cast<uint32_t>(r->color_format) ||
      e->key.render_pass.zeta_format != static_cast<uint32_t>(r->zeta_format))
    return true;
  for (uint32_t reg : pgraph_vk_pipeline_key_regs) {
    // Each 64-bit word of the map covers 0x100 bytes of registers, one bit per 4-byte register.
    // Register 0x194C is word 0x19, bit 0x4C / 4 = 19.
    if (pg->dirty_regs[reg >> 8] & 1ull << ((reg & 0xFF) / 4)) return true;
  }
  // The counts must match before the arrays are compared, because the lengths given to memcmp come
  // from the entry's key alone.
  if (e->key.attribute_count != r->num_vertex_attribute_descriptions ||
      e->key.binding_count != r->num_vertex_binding_descriptions)
    return true;
  return memcmp(e->key.attributes, r->vertex_attribute_descriptions,
                e->key.attribute_count * sizeof(VkVertexInputAttributeDescription)) != 0 ||
         memcmp(e->key.bindings, r->vertex_binding_descriptions,
                e->key.binding_count * sizeof(VkVertexInputBindingDescription)) != 0;
}

}  // namespace

// Entry i fills key.regs[i], and the NV2A_KEY_ indices read those slots, so reordering this list
// would make the pipeline code read the wrong register. The key-filling loop also has the length 9
// written into it.
const uint32_t pgraph_vk_pipeline_key_regs[9] = {0x1804, 0x1808, 0x194C, 0x1950, 0x1954,
                                                 0x1958, 0x1990, 0x1AA4, 0x1AA8};

// ---- Mappings ---------------------------------------------------------------------------

// The guest can write the registers directly: values past the tables act as
// "always" and "keep".
VkCompareOp pgraph_vk_compare_op(uint32_t v) { return v < 8 ? COMPARE[v] : VK_COMPARE_OP_ALWAYS; }
VkStencilOp pgraph_vk_stencil_op(uint32_t v) { return v < 9 ? STENCIL[v] : VK_STENCIL_OP_KEEP; }
// The mask wraps instead of falling back: 17 would act as 1, ONE.
VkBlendFactor pgraph_vk_blend_factor(uint32_t v) { return FACTOR[v & 15]; }
VkBlendOp pgraph_vk_blend_op(uint32_t v) { return EQUATION[v & 7]; }

// Mode 10 follows the polygon mode: 2 gives a line strip, 1 points, anything else a fan. Modes 3
// and 4 share the line strip. Modes without a case, 0 and 1 among them, become points.
VkPrimitiveTopology pgraph_vk_topology(uint32_t primitive_mode, uint32_t polygon_mode) {
  switch (primitive_mode) {
    case 2: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case 3:
    case 4: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case 5: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case 6: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case 7: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    // With adjacency each primitive carries four vertices, all visible to a geometry shader. The
    // list takes a new group of four each time, while the strip moves on by one vertex.
    case 8: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
    case 9: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY;
    case 10:
      if (polygon_mode == 2) return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
      if (polygon_mode == 1) return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
      return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    default: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  }
}

// An ordering callback in the form qsort expects, by start only. It compares rather than subtracts
// because a 64-bit difference may not fit the int result: 0x100000000 - 0 would be cut to 0 and
// look equal.
int pgraph_vk_compare_ranges(const void* a, const void* b) {
  const uint64_t x = static_cast<const NV2AVkRange*>(a)->start;
  const uint64_t y = static_cast<const NV2AVkRange*>(b)->start;
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---- Render passes and framebuffers -----------------------------------------------------

VkRenderPass pgraph_vk_create_render_pass(NV2AVkRendererState* r, NV2ARenderPassKey key) {
  // Attachments are packed with colour first and depth/stencil after it, and the views given to a
  // framebuffer must follow the same order. Contents are loaded and stored, so a pass can be ended
  // and begun again without losing pixels.
  VkAttachmentDescription att[2] = {};
  VkAttachmentReference colour_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference zeta_ref = {0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  uint32_t n = 0;
  if (key.color_format) {
    VkAttachmentDescription& a = att[n++];
    a.format = static_cast<VkFormat>(key.color_format);
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Equal initial and final layouts mean the pass makes no transition for its caller: the image
    // has to be in the attachment layout already when the pass begins.
    a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }
  if (key.zeta_format) {
    // Index 1 behind a colour attachment, 0 when depth/stencil is alone.
    zeta_ref.attachment = n;
    VkAttachmentDescription& a = att[n++];
    a.format = static_cast<VkFormat>(key.zeta_format);
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  }
  VkSubpassDescription sub = {};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = key.color_format ? 1 : 0;
  sub.pColorAttachments = &colour_ref;
  sub.pDepthStencilAttachment = key.zeta_format ? &zeta_ref : nullptr;
  // Makes attachment writes from before the pass finish and become visible to the loads, tests and
  // blending inside it. Only the stages and accesses of the attachments present are named, the
  // same on both sides.
  VkSubpassDependency dep = {};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  if (key.color_format) {
    dep.srcStageMask |= VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.srcAccessMask |= VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  }
  if (key.zeta_format) {
    dep.srcStageMask |=
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dep.srcAccessMask |= VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  }
  dep.dstStageMask = dep.srcStageMask;
  dep.dstAccessMask = dep.srcAccessMask;
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = n;
  info.pAttachments = att;
  info.subpassCount = 1;
  info.pSubpasses = &sub;
  info.dependencyCount = 1;
  info.pDependencies = &dep;
  VkRenderPass pass = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateRenderPass(r->device, &info, nullptr, &pass));
  return pass;
}

// Finds the pass by a linear search or creates and keeps it until pgraph_vk_finalize_pipelines.
// Equal formats therefore share one handle. A failed creation is not stored, so the next call with
// that key tries again.
VkRenderPass pgraph_vk_render_pass_for(NV2AVkRendererState* r, NV2ARenderPassKey key) {
  NV2AVkPipelineCache* c = r->pipelines;
  for (const auto& p : c->render_passes) {
    if (memcmp(&p.first, &key, sizeof key) == 0) return p.second;
  }
  VkRenderPass pass = pgraph_vk_create_render_pass(r, key);
  if (pass) c->render_passes.emplace_back(key, pass);
  return pass;
}

void pgraph_vk_create_frame_buffer(NV2APgraphState* pg, const VkImageView* views, uint32_t count,
                                   uint32_t width, uint32_t height) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // The append below has no bound check of its own, so it relies on this finish having emptied the
  // framebuffer list.
  if (r->num_framebuffers >= NV2A_VK_MAX_FRAMEBUFFERS)
    pgraph_vk_finish(pg, NV2A_VK_FINISH_NEED_BUFFER_SPACE);
  // The surfaces are made at PGRAPH's scale, which a depth-only target's
  // shadow scale can set apart from the configured one.
  const uint32_t scale = std::max(pg->kelvin.surface_scale_factor, 1u);
  VkFramebufferCreateInfo info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  // Uses the pass make_current set, so a pipeline lookup has to come before this call, and the
  // views must match that pass in number and order.
  info.renderPass = r->render_pass;
  info.attachmentCount = count;
  info.pAttachments = views;
  // Width and height come in unscaled: 640 at scale 2 gives 1280. A scale factor of 0 counts as 1.
  info.width = width * scale;
  info.height = height * scale;
  info.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  if (NV2A_VK_OK(vkCreateFramebuffer(r->device, &info, nullptr, &fb)))
    r->framebuffers[r->num_framebuffers++] = fb;
}

// ---- Graphics pipelines -----------------------------------------------------------------

VkPipeline pgraph_vk_create_pipeline(NV2AVkRendererState* r, const NV2APipelineKey* key,
                                     VkShaderModule vertex, VkShaderModule geometry,
                                     VkShaderModule fragment, VkRenderPass render_pass,
                                     VkPipelineLayout* layout, bool* dynamic_line_width) {
  // The fixed state is read from the key and not from the live registers, so a key kept from
  // earlier describes the same state again. Only the modules, the render pass and the renderer's
  // own settings come from outside it.
  const PGRAPHShaderState& s = key->shader_state;
  const uint32_t prim = s.geom.primitive_mode;
  const uint32_t polygon = s.geom.polygon_front_mode;
  const uint32_t raster_reg = key->regs[NV2A_KEY_SETUP_RASTER];
  const uint32_t c0 = key->regs[NV2A_KEY_CONTROL_0];
  const uint32_t c1 = key->regs[NV2A_KEY_CONTROL_1];
  const uint32_t c2 = key->regs[NV2A_KEY_CONTROL_2];
  const uint32_t blend_reg = key->regs[NV2A_KEY_BLEND];
  const uint32_t blend_colour = key->regs[NV2A_KEY_BLEND_COLOR];

  VkPipelineShaderStageCreateInfo stages[3];
  uint32_t n = 0;
  stages[n++] = stage_info(VK_SHADER_STAGE_VERTEX_BIT, vertex);
  // Without a geometry module the fragment stage moves up to index 1, and n keeps the count right.
  if (geometry) stages[n++] = stage_info(VK_SHADER_STAGE_GEOMETRY_BIT, geometry);
  stages[n++] = stage_info(VK_SHADER_STAGE_FRAGMENT_BIT, fragment);

  PipelineParts p;
  // The counts never pass the arrays, whatever a key from a file says.
  p.input.vertexBindingDescriptionCount = std::min<uint32_t>(key->binding_count, NV2A_VERTEX_ATTRS);
  // The records point into the key's arrays, so the key must stay alive until the pipeline has
  // been created.
  p.input.pVertexBindingDescriptions = key->bindings;
  p.input.vertexAttributeDescriptionCount =
      std::min<uint32_t>(key->attribute_count, NV2A_VERTEX_ATTRS);
  p.input.pVertexAttributeDescriptions = key->attributes;
  p.assembly.topology = pgraph_vk_topology(prim, polygon);

  // Clamping also turns off clipping at the near and far planes: geometry beyond them is still
  // drawn, with its depth clamped to the viewport's range.
  p.raster.depthClampEnable = VK_TRUE;
  p.raster.polygonMode = POLYGON[polygon & 3];
  p.raster.cullMode = VK_CULL_MODE_NONE;
  // Bit 28 enables culling and bits 21-22 choose the face. 0x10400000 has bit 28 set and a field
  // value of 2, so back faces are culled; with bit 28 clear the field is ignored.
  if (raster_reg >> 28 & 1) {
    static const VkCullModeFlags CULL[4] = {VK_CULL_MODE_NONE, VK_CULL_MODE_FRONT_BIT,
                                            VK_CULL_MODE_BACK_BIT, VK_CULL_MODE_FRONT_AND_BACK};
    p.raster.cullMode = CULL[bits(raster_reg, 21, 22)];
  }
  p.raster.frontFace =
      raster_reg >> 23 & 1 ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;

  p.ds.depthTestEnable = c0 >> 14 & 1;
  p.ds.depthWriteEnable = c0 >> 24 & 1;
  // The field is four bits wide but the table has eight entries; 8 to 15 reach the ALWAYS
  // fallback.
  p.ds.depthCompareOp = pgraph_vk_compare_op(bits(c0, 16, 19));
  p.ds.stencilTestEnable = c1 & 1;
  p.ds.front.compareOp = pgraph_vk_compare_op(bits(c1, 4, 7));
  // The reference and masks are baked into the pipeline. A different reference means a different
  // key and another pipeline, not a dynamic state change.
  p.ds.front.reference = bits(c1, 8, 15);
  p.ds.front.compareMask = bits(c1, 16, 23);
  p.ds.front.writeMask = bits(c1, 24, 31);
  p.ds.front.failOp = pgraph_vk_stencil_op(bits(c2, 0, 3));
  p.ds.front.depthFailOp = pgraph_vk_stencil_op(bits(c2, 4, 7));
  p.ds.front.passOp = pgraph_vk_stencil_op(bits(c2, 8, 11));
  // One set of stencil fields is read, and it applies to both faces.
  p.ds.back = p.ds.front;

  VkPipelineColorBlendAttachmentState& att = p.att;
  // With 0x54A, bit 3 enables blending, the equation 2 is ADD, the source factor 4 is SRC_ALPHA
  // and the destination factor 5 is ONE_MINUS_SRC_ALPHA. Colour and alpha share the factors and
  // the equation.
  att.blendEnable = blend_reg >> 3 & 1;
  att.srcColorBlendFactor = att.srcAlphaBlendFactor = pgraph_vk_blend_factor(bits(blend_reg, 4, 7));
  att.dstColorBlendFactor = att.dstAlphaBlendFactor =
      pgraph_vk_blend_factor(bits(blend_reg, 8, 11));
  att.colorBlendOp = att.alphaBlendOp = pgraph_vk_blend_op(bits(blend_reg, 0, 2));
  // The register keeps alpha in bit 26, below red, green and blue in 27 to 29, while Vulkan has
  // alpha highest, so the bits are moved one by one. 0x3C000000 enables all four.
  att.colorWriteMask = (c0 >> 27 & 1 ? VK_COLOR_COMPONENT_R_BIT : 0) |
                       (c0 >> 28 & 1 ? VK_COLOR_COMPONENT_G_BIT : 0) |
                       (c0 >> 29 & 1 ? VK_COLOR_COMPONENT_B_BIT : 0) |
                       (c0 >> 26 & 1 ? VK_COLOR_COMPONENT_A_BIT : 0);
  if (att.blendEnable) {
    // The colour is packed with alpha on top and blue at the bottom: 0x80FF0000 gives red 1.0,
    // green and blue 0 and alpha 128/255, about 0.5. Unlike the partial clear, these constants are
    // fixed in the pipeline.
    p.blend.blendConstants[0] = bits(blend_colour, 16, 23) / 255.0f;
    p.blend.blendConstants[1] = bits(blend_colour, 8, 15) / 255.0f;
    p.blend.blendConstants[2] = bits(blend_colour, 0, 7) / 255.0f;
    p.blend.blendConstants[3] = bits(blend_colour, 24, 31) / 255.0f;
  }

  // Only pipelines that can draw lines get the dynamic width, and only where the device feature is
  // on; the others keep width 1. The flag handed back tells the caller that a line width must be
  // set before drawing.
  const bool wide = r->enabled_features.wideLines &&
                    (polygon == 2 || prim == 2 || prim == 3 || prim == 4);
  if (wide) p.add_dynamic(VK_DYNAMIC_STATE_LINE_WIDTH);
  if (dynamic_line_width) *dynamic_line_width = wide;

  // Each set bit takes one 16-byte slot: 0x0005 has two bits set and needs 32 bytes. Vulkan allows
  // no push constant range of size 0, so with no bits set the range is left out below.
  const uint16_t uniform_attrs = s.vsh.uniform_attrs;
  const VkPushConstantRange push = {VK_SHADER_STAGE_VERTEX_BIT, 0,
                                    static_cast<uint32_t>(__builtin_popcount(uniform_attrs)) * 16};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = 1;
  li.pSetLayouts = &r->descriptor_set_layout;
  if (r->use_push_constants && uniform_attrs) {
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &push;
  }
  *layout = VK_NULL_HANDLE;
  // The layout passes to the caller here, before the pipeline exists. If creating the pipeline
  // then fails, the caller still holds a layout to destroy.
  if (!NV2A_VK_OK(vkCreatePipelineLayout(r->device, &li, nullptr, layout))) return VK_NULL_HANDLE;
  return p.create(r, key->render_pass, stages, n, *layout, render_pass);
}

// ---- The cache --------------------------------------------------------------------------

const char* const pgraph_vk_clear_glsl[2] = {
    "#version 450\nvoid main()\n{\n    float x = -1.0 + float((gl_VertexIndex & 1) << 2);\n"
    "    float y = -1.0 + float((gl_VertexIndex & 2) << 1);\n    gl_Position = vec4(x, y, 0, 1);\n}\n",
    "#version 450\nlayout(location = 0) out vec4 fragColor;\nvoid main()\n{\n"
    "    fragColor = vec4(1.0);}\n"};

// Needs the device to exist already, and has to run before any lookup: the lookups use
// r->pipelines without a null check, and clear pipelines use the two modules made here.
void pgraph_vk_init_pipelines(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  NV2A_VK_OK(vkCreatePipelineCache(r->device, &ci, nullptr, &r->vk_pipeline_cache));
  auto* c = new NV2AVkPipelineCache{};
  // The evict hook receives only the LRU and reaches the renderer through this pointer.
  c->r = r;
  c->entries =
      static_cast<NV2AVkPipelineEntry*>(calloc(NV2A_VK_PIPELINES, sizeof(NV2AVkPipelineEntry)));
  nv2a_lru_init(&c->lru, c->entries, NV2A_VK_PIPELINES, sizeof(NV2AVkPipelineEntry));
  c->lru.init_node = pgraph_vk_pipeline_entry_init;
  c->lru.compare_nodes = pgraph_vk_pipeline_entry_compare;
  c->lru.post_node_evict = pgraph_vk_pipeline_entry_evict;
  r->pipelines = c;
  r->pipeline_entry = nullptr;
  r->clear_vertex_module =
      pgraph_vk_create_shader_module_from_glsl(r, NV2A_STAGE_VERTEX, pgraph_vk_clear_glsl[0]);
  r->clear_fragment_module =
      pgraph_vk_create_shader_module_from_glsl(r, NV2A_STAGE_FRAGMENT, pgraph_vk_clear_glsl[1]);
  pgraph_vk_init_pipeline_files(r);
}

// Call this only once the GPU has finished the command buffers that may use the retired pipelines.
// Does nothing before the cache exists or after it is gone.
void pgraph_vk_release_retired_pipelines(NV2AVkRendererState* r) {
  NV2AVkPipelineCache* c = r->pipelines;
  if (!c) return;
  for (VkPipeline p : c->retired_pipelines) vkDestroyPipeline(r->device, p, nullptr);
  for (VkPipelineLayout l : c->retired_layouts) vkDestroyPipelineLayout(r->device, l, nullptr);
  c->retired_pipelines.clear();
  c->retired_layouts.clear();
}

void pgraph_vk_finalize_pipelines(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  pgraph_vk_finalize_pipeline_files();
  pgraph_vk_destroy_shader_module(r, r->clear_vertex_module);
  pgraph_vk_destroy_shader_module(r, r->clear_fragment_module);
  r->clear_vertex_module = r->clear_fragment_module = nullptr;
  if (NV2AVkPipelineCache* c = r->pipelines) {
    // The order matters: the flush hands the live pipelines to the retired lists through the evict
    // hook, the release destroys them, and only then can the entries be freed. Freeing first would
    // lose the handles.
    nv2a_lru_flush(&c->lru);
    pgraph_vk_release_retired_pipelines(r);
    free(c->entries);
    for (const auto& p : c->render_passes) vkDestroyRenderPass(r->device, p.second, nullptr);
    delete c;
    r->pipelines = nullptr;
  }
  r->pipeline_entry = nullptr;
  if (r->vk_pipeline_cache) vkDestroyPipelineCache(r->device, r->vk_pipeline_cache, nullptr);
  r->vk_pipeline_cache = VK_NULL_HANDLE;
}

// A clear builds its own small key; a draw binds its shaders first, because the key takes its
// state from that binding. The clear path leaves the dirty register map alone, so the next draw
// still sees which registers changed. Returns false when no usable pipeline results.
bool pgraph_vk_lookup_pipeline(NV2APgraphState* pg, bool clearing) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkPipelineCache* c = r->pipelines;
  NV2APipelineKey key;
  if (clearing) {
    memset(&key, 0, sizeof key);
    // Draw keys leave this at 0, so a clear key can never equal one of them.
    key.clear = 1;
    key.render_pass = {static_cast<uint32_t>(r->color_format), static_cast<uint32_t>(r->zeta_format)};
    key.regs[NV2A_KEY_BLEND] = r->clear_mask;
    auto* e = reinterpret_cast<NV2AVkPipelineEntry*>(
        nv2a_lru_lookup(&c->lru, XXH3_64bits(&key, sizeof key), &key));
    // True for a fresh entry and also for one whose earlier build failed, so a failed pipeline is
    // tried again at the next lookup.
    if (!e->pipeline) {
      profile(NV2A_PROF_PIPELINE_GEN);
      // Later lookups compare against this copy, so it must be the same key that was hashed.
      e->key = key;
      e->render_pass = render_pass_of(r, key.render_pass);
      e->pipeline = create_clear_pipeline(r, &key, e->render_pass, &e->layout);
      e->dynamic_line_width = false;
      r->pipeline_entry = nullptr;
    }
    make_current(r, e);
    return e->pipeline != VK_NULL_HANDLE;
  }

  pgraph_vk_bind_shaders(pg);
  return pgraph_vk_lookup_bound_pipeline(pg);
}

// Expects r->shader_binding to be set. If no input changed, the current entry is kept without
// hashing; otherwise a full key is built and looked up, and a miss creates the pipeline.
bool pgraph_vk_lookup_bound_pipeline(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkPipelineCache* c = r->pipelines;
  NV2APipelineKey key;
  NV2AShaderBinding* b = r->shader_binding;
  if (!key_inputs_changed(pg, r)) {
    profile(NV2A_PROF_PIPELINE_NOTDIRTY);
    pgraph_clear_dirty_reg_map(pg);
    return !b->failed && r->pipeline_entry && r->pipeline_entry->pipeline;
  }
  // Clearing the map before the failure check loses nothing: the failure path nulls
  // pipeline_entry, which makes key_inputs_changed return true at the next draw.
  pgraph_clear_dirty_reg_map(pg);
  if (b->failed) {
    r->failed_draws++;
    r->pipeline_entry = nullptr;
    return false;
  }
  // Unused array slots and padding go into both the hash and the comparison. Leftover stack bytes
  // there would make equal states look different and build duplicate pipelines.
  memset(&key, 0, sizeof key);
  key.render_pass = {static_cast<uint32_t>(r->color_format), static_cast<uint32_t>(r->zeta_format)};
  key.shader_state = b->state;
  // The clamped counts keep the two copies below within the key's arrays.
  key.binding_count = std::min<uint32_t>(r->num_vertex_binding_descriptions, NV2A_VERTEX_ATTRS);
  key.attribute_count = std::min<uint32_t>(r->num_vertex_attribute_descriptions, NV2A_VERTEX_ATTRS);
  memcpy(key.bindings, r->vertex_binding_descriptions,
         key.binding_count * sizeof(VkVertexInputBindingDescription));
  memcpy(key.attributes, r->vertex_attribute_descriptions,
         key.attribute_count * sizeof(VkVertexInputAttributeDescription));
  for (int i = 0; i < 9; i++) key.regs[i] = pg->regs[pgraph_vk_pipeline_key_regs[i]];
  auto* e = reinterpret_cast<NV2AVkPipelineEntry*>(
      nv2a_lru_lookup(&c->lru, XXH3_64bits(&key, sizeof key), &key));
  if (!e->pipeline) {
    profile(NV2A_PROF_PIPELINE_GEN);
    e->key = key;
    e->render_pass = render_pass_of(r, key.render_pass);
    e->pipeline = pgraph_vk_create_pipeline(
        r, &key, b->vertex->module, b->geometry ? b->geometry->module : VK_NULL_HANDLE,
        b->fragment->module, e->render_pass, &e->layout, &e->dynamic_line_width);
    // Only keys that gave a working pipeline are recorded.
    if (e->pipeline) pgraph_vk_record_pipeline(&key);
    // Forces make_current to report a change, as in the clear path.
    r->pipeline_entry = nullptr;
  }
  make_current(r, e);
  return e->pipeline != VK_NULL_HANDLE;
}
