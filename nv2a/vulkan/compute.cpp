// Compute passes between the depth-stencil copy layouts of Vulkan (a depth
// word per pixel, then a stencil byte per pixel) and the guest's Z24S8 words,
// changing resolution between guest size and the surface scale on the way.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/surfaces.h"

// The index helpers get the scale as the whole-number quotient of these two pixel widths, so the
// wider image has to be a whole multiple of the other. The order must match the two words
// record_pass pushes.
#define COMPUTE_COMMON                                                \
  "layout(push_constant) uniform PushConstants { uint width_in; uint width_out; };\n"

// Every body guards its index with the bound output length, so a dispatch
// rounded up to whole groups never writes past the output.
#define PACK_COMMON                                                   \
  COMPUTE_COMMON                                                      \
  "layout(binding = 0) buffer DepthIn { uint depth_in[]; };\n"        \
  "layout(binding = 1) buffer StencilIn { uint stencil_in[]; };\n"    \
  "layout(binding = 2) buffer DepthStencilOut { uint depth_stencil_out[]; };\n" \
  "uint get_input_idx(uint idx_out) {\n"                              \
  "  uint scale = width_in / width_out;\n"                            \
  "  uint y = (idx_out / width_out) * scale;\n"                       \
  "  uint x = (idx_out % width_out) * scale;\n"                       \
  "  return y * width_in + x;\n"                                      \
  "}\n"

// The output is the larger image here, so get_input_idx divides and a guest pixel fills a block of
// scale by scale pixels. With widths 640 in and 1280 out, output 2563 is column 3 of row 2 and
// reads column 1 of row 1, index 641. gather_stencil puts four stencil bytes in a word, first
// pixel lowest, and stops at the end of the output: of 6 pixels, the word starting at 4 holds
// pixels 4 and 5 and keeps zeros above.
#define UNPACK_COMMON                                                 \
  COMPUTE_COMMON                                                      \
  "layout(binding = 0) buffer DepthOut { uint depth_out[]; };\n"      \
  "layout(binding = 1) buffer StencilOut { uint stencil_out[]; };\n"  \
  "layout(binding = 2) buffer DepthStencilIn { uint depth_stencil_in[]; };\n" \
  "uint get_input_idx(uint idx_out) {\n"                              \
  "  uint scale = width_out / width_in;\n"                            \
  "  uint y = (idx_out / width_out) / scale;\n"                       \
  "  uint x = (idx_out % width_out) / scale;\n"                       \
  "  return y * width_in + x;\n"                                      \
  "}\n"                                                               \
  "uint gather_stencil(uint idx_out) {\n"                             \
  "  uint value = 0u;\n"                                              \
  "  for (uint i = 0u; i < 4u; i++) {\n"                              \
  "    if (idx_out + i >= uint(depth_out.length())) break;\n"         \
  "    value |= (depth_stencil_in[get_input_idx(idx_out + i)] & 0xffu) << (i * 8u);\n" \
  "  }\n"                                                             \
  "  return value;\n"                                                 \
  "}\n"

extern "C" {

// When scaling down, the top left pixel of each block is taken, with no averaging: with widths
// 1280 in and 640 out, output 641 (column 1, row 1) reads index 2 * 1280 + 2 = 2562. Stencil bytes
// lie four to a word, so pixel 6 is in word 1, shifted by 16. The shift by 8 also pushes the
// unused top byte of the depth word out.
const char* const pack_d24_unorm_s8_uint_to_z24s8_glsl =
    PACK_COMMON
    "void main() {\n"
    "  uint idx_out = gl_GlobalInvocationID.x;\n"
    "  if (idx_out >= uint(depth_stencil_out.length())) return;\n"
    "  uint idx_in = get_input_idx(idx_out);\n"
    "  uint depth_value = depth_in[idx_in];\n"
    "  uint stencil_value = (stencil_in[idx_in / 4u] >> ((idx_in % 4u) * 8u)) & 0xffu;\n"
    "  depth_stencil_out[idx_out] = depth_value << 8 | stencil_value;\n"
    "}\n";

// The scaled depth is cut, not rounded, to a whole number, so a float just below a step would lose
// that step; the unpacking shader compensates for this. Depth above 1.0 would not fit the 24 bits
// over the stencil.
const char* const pack_d32_sfloat_s8_uint_to_z24s8_glsl =
    PACK_COMMON
    "void main() {\n"
    "  uint idx_out = gl_GlobalInvocationID.x;\n"
    "  if (idx_out >= uint(depth_stencil_out.length())) return;\n"
    "  uint idx_in = get_input_idx(idx_out);\n"
    "  uint depth_value = uint(uintBitsToFloat(depth_in[idx_in]) * float(0xffffff));\n"
    "  uint stencil_value = (stencil_in[idx_in / 4u] >> ((idx_in % 4u) * 8u)) & 0xffu;\n"
    "  depth_stencil_out[idx_out] = depth_value << 8 | stencil_value;\n"
    "}\n";

// A stencil word covers four pixels, so only the invocation whose index is a multiple of four
// writes it. No two invocations then touch the same word, and no atomic operation is needed.
const char* const unpack_z24s8_to_d24_unorm_s8_uint_glsl =
    UNPACK_COMMON
    "void main() {\n"
    "  uint idx_out = gl_GlobalInvocationID.x;\n"
    "  if (idx_out >= uint(depth_out.length())) return;\n"
    "  uint idx_in = get_input_idx(idx_out);\n"
    "  depth_out[idx_out] = depth_stencil_in[idx_in] >> 8;\n"
    "  if (idx_out % 4u == 0u) stencil_out[idx_out / 4u] = gather_stencil(idx_out);\n"
    "}\n";

// Adding 1 to the bits moves the depth to the next float up, which makes up for the packing
// shader's factor of 2^24 - 1 and its truncation. Depth 0xffffff becomes 1 - 2^-24, then exactly
// 1.0, and packs back to 0xffffff; without the step it would come back as 0xfffffe. Depth 0
// becomes the smallest denormal and still packs to 0.
const char* const unpack_z24s8_to_d32_sfloat_s8_uint_glsl =
    UNPACK_COMMON
    "void main() {\n"
    "  uint idx_out = gl_GlobalInvocationID.x;\n"
    "  if (idx_out >= uint(depth_out.length())) return;\n"
    "  uint idx_in = get_input_idx(idx_out);\n"
    "  uint depth_value = depth_stencil_in[idx_in] >> 8;\n"
    "  float depth_f = float(depth_value) / 16777216.0;\n"
    "  depth_out[idx_out] = floatBitsToUint(depth_f) + 1u;\n"
    "  if (idx_out % 4u == 0u) stencil_out[idx_out / 4u] = gather_stencil(idx_out);\n"
    "}\n";

}  // extern "C"

// Reached through r->compute from init to finalize. Both directions share one set layout and one
// pipeline layout, since each binds three storage buffers and pushes two words; only the pipeline
// differs.
struct NV2AVkCompute {
  VkDescriptorPool pool;
  VkDescriptorSetLayout set_layout;
  // Allocated once and rewritten per pass. A set used by a recorded command buffer must stay
  // unchanged until that buffer has run, so each is handed out once per finish.
  VkDescriptorSet sets[NV2A_VK_COMPUTE_SETS];
  uint32_t counter;
  uint32_t finish_mark;  // the finish count the counter belongs to
  VkPipelineLayout layout;
  // Held by value, because compute_of finds the struct from this member's address.
  NV2ALru cache;
  NV2AVkComputeEntry entries[NV2A_VK_COMPUTE_PIPELINES];
  NV2AVkRendererState* r;
};

namespace {

NV2AVkCompute* compute_of(NV2ALru* lru) {
  return reinterpret_cast<NV2AVkCompute*>(reinterpret_cast<char*>(lru) -
                                          offsetof(NV2AVkCompute, cache));
}

// Rounds up by division, so the alignment need not be a power of two, and zero means none:
// align_up(10, 4) gives 12.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return a ? (v + a - 1) / a * a : v; }

// Makes the entry for a new key: puts the workgroup width and one of four bodies into a shader
// text, compiles it and builds the pipeline. A step that fails leaves the pipeline null, which
// record_pass checks before use.
void entry_init(NV2ALru* lru, NV2ALruNode* node, void* key) {
  NV2AVkCompute* c = compute_of(lru);
  NV2AVkRendererState* r = c->r;
  auto* e = reinterpret_cast<NV2AVkComputeEntry*>(node);
  memcpy(&e->key, key, sizeof e->key);
  e->pipeline = VK_NULL_HANDLE;
  if (e->key.workgroup_size == 1)
    fprintf(stderr, "Warning: Needed compute shader with workgroup size = 1\n");
  const bool d24 = e->key.format == VK_FORMAT_D24_UNORM_S8_UINT;
  const char* body = e->key.pack ? (d24 ? pack_d24_unorm_s8_uint_to_z24s8_glsl
                                        : pack_d32_sfloat_s8_uint_to_z24s8_glsl)
                                 : (d24 ? unpack_z24s8_to_d24_unorm_s8_uint_glsl
                                        : unpack_z24s8_to_d32_sfloat_s8_uint_glsl);
  char* text = nullptr;
  if (asprintf(&text,
               "#version 450\nlayout(local_size_x = %d, local_size_y = 1, local_size_z = 1) in;\n%s",
               static_cast<int>(e->key.workgroup_size), body) < 0)
    return;
  NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_COMPUTE, text);
  free(text);
  if (!spv) return;
  VkShaderModule module = pgraph_vk_create_shader_module_from_spv(r, spv);
  nv2a_spirv_free(spv);
  if (!module) return;
  VkComputePipelineCreateInfo info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = c->layout;
  if (!NV2A_VK_OK(vkCreateComputePipelines(r->device, r->vk_pipeline_cache, 1, &info, nullptr,
                                           &e->pipeline)))
    e->pipeline = VK_NULL_HANDLE;
  vkDestroyShaderModule(r->device, module, nullptr);
}

bool entry_compare(NV2ALru*, NV2ALruNode* node, void* key) {
  const auto* e = reinterpret_cast<NV2AVkComputeEntry*>(node);
  // True means the keys differ, the sense of memcmp rather than of an equality test.
  return memcmp(&e->key, key, sizeof e->key) != 0;
}

void entry_evict(NV2ALru* lru, NV2ALruNode* node) {
  auto* e = reinterpret_cast<NV2AVkComputeEntry*>(node);
  if (e->pipeline) vkDestroyPipeline(compute_of(lru)->r->device, e->pipeline, nullptr);
  e->pipeline = VK_NULL_HANDLE;
}

// The set for the next pass; the counter restarts after every finish.
VkDescriptorSet next_set(NV2AVkRendererState* r) {
  NV2AVkCompute* c = r->compute;
  // A changed finish_tail_runs means a finish has run since the last pass, so the sets are free
  // again. Once all are taken, the result is null until then.
  if (c->finish_mark != r->finish_tail_runs) {
    c->finish_mark = r->finish_tail_runs;
    c->counter = 0;
  }
  if (c->counter >= NV2A_VK_COMPUTE_SETS) return VK_NULL_HANDLE;
  return c->sets[c->counter++];
}

// Points bindings 0 to 2 of a fresh set at infos in order, then records the bind, the push and the
// dispatch. Without a set or a pipeline it records nothing and returns false. It records no
// barriers, so ordering the buffer accesses is up to the callers.
bool record_pass(NV2APgraphState* pg, NV2AVkSurface* s, VkCommandBuffer cmd, bool pack,
                 const VkDescriptorBufferInfo infos[3], uint32_t width_in, uint32_t width_out,
                 uint64_t n) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkDescriptorSet set = next_set(r);
  NV2AVkComputeEntry* e = pgraph_vk_get_compute_pipeline(r, s->fmt.vk_format, pack, n);
  if (!set || !e || !e->pipeline) {
    static LogBudget budget(1);
    if (budget.take())
      vxm_log("nv2a: depth-stencil %s pass skipped: %s\n", pack ? "pack" : "unpack",
              set ? "no pipeline" : "no descriptor set left");
    return false;
  }
  VkWriteDescriptorSet writes[3];
  for (uint32_t i = 0; i < 3; i++) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  vkUpdateDescriptorSets(r->device, 3, writes, 0, nullptr);
  static const float color[4] = {0.5f, 0.5f, 1.0f, 1.0f};
  pgraph_vk_begin_debug_marker(r, cmd, color, "%s",
                               pack ? "pgraph_vk_pack_depth_stencil"
                                    : "pgraph_vk_unpack_depth_stencil");
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, e->pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r->compute->layout, 0, 1, &set, 0,
                          nullptr);
  const uint32_t push[2] = {width_in, width_out};
  vkCmdPushConstants(cmd, r->compute->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
  const uint32_t wg = e->key.workgroup_size;
  // Rounds up to whole groups: 640 by 480 pixels are 307200, or 300 groups of 1024.
  vkCmdDispatch(cmd, static_cast<uint32_t>((n + wg - 1) / wg), 1, 1);
  pgraph_vk_end_debug_marker(r, cmd);
  return true;
}

}  // namespace

// Finds the largest power of two up to 1024 that divides n, so the dispatch fills its groups
// exactly. 307200 gives 1024, 1000 gives 8, an odd count gives 1. With eleven possible widths,
// many sizes can share a pipeline.
uint32_t pgraph_vk_compute_workgroup_size(uint64_t n) {
  if (n == 0) return 1024;
  for (uint32_t size = 1024; size > 1; size /= 2) {
    if (n % size == 0) return size;
  }
  return 1;
}

bool pgraph_vk_init_compute(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (r->device_properties.limits.maxComputeWorkGroupSize[0] < 1024) {
    error_setg_internal(errp, "the device's largest compute workgroup is %u wide, 1024 are needed",
               r->device_properties.limits.maxComputeWorkGroupSize[0]);
    return false;
  }
  auto* c = new NV2AVkCompute{};
  // Stored before the Vulkan objects are made, so that after a failure below
  // pgraph_vk_finalize_compute can find and release those that exist.
  r->compute = c;
  c->r = r;
  const VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3 * NV2A_VK_COMPUTE_SETS};
  VkDescriptorPoolCreateInfo pool = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // vkFreeDescriptorSets, which finalize calls, is allowed only on a pool with this flag.
  pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool.maxSets = NV2A_VK_COMPUTE_SETS;
  pool.poolSizeCount = 1;
  pool.pPoolSizes = &size;
  if (!NV2A_VK_INIT_OK(vkCreateDescriptorPool(r->device, &pool, nullptr, &c->pool), errp))
    return false;
  VkDescriptorSetLayoutBinding bindings[3];
  for (uint32_t i = 0; i < 3; i++)
    bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo layout = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout.bindingCount = 3;
  layout.pBindings = bindings;
  if (!NV2A_VK_INIT_OK(vkCreateDescriptorSetLayout(r->device, &layout, nullptr, &c->set_layout),
                       errp))
    return false;
  VkDescriptorSetLayout layouts[NV2A_VK_COMPUTE_SETS];
  for (VkDescriptorSetLayout& l : layouts) l = c->set_layout;
  VkDescriptorSetAllocateInfo alloc = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = c->pool;
  alloc.descriptorSetCount = NV2A_VK_COMPUTE_SETS;
  alloc.pSetLayouts = layouts;
  if (!NV2A_VK_INIT_OK(vkAllocateDescriptorSets(r->device, &alloc, c->sets), errp)) {
    // Finalize takes a non-null first set to mean that all were allocated.
    memset(c->sets, 0, sizeof c->sets);
    return false;
  }
  const VkPushConstantRange push = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
  VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &c->set_layout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &push;
  if (!NV2A_VK_INIT_OK(vkCreatePipelineLayout(r->device, &pl, nullptr, &c->layout), errp))
    return false;
  nv2a_lru_init(&c->cache, c->entries, NV2A_VK_COMPUTE_PIPELINES, sizeof(NV2AVkComputeEntry));
  c->cache.init_node = entry_init;
  c->cache.compare_nodes = entry_compare;
  c->cache.post_node_evict = entry_evict;
  c->finish_mark = r->finish_tail_runs;
  return true;
}

void pgraph_vk_finalize_compute(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkCompute* c = r->compute;
  if (!c) return;
  // A set init_node shows that init got as far as the cache. The flush comes while c and its
  // layout still exist, because entry_evict reaches the device through c.
  if (c->cache.init_node) nv2a_lru_flush(&c->cache);
  if (c->layout) vkDestroyPipelineLayout(r->device, c->layout, nullptr);
  if (c->sets[0]) vkFreeDescriptorSets(r->device, c->pool, NV2A_VK_COMPUTE_SETS, c->sets);
  if (c->set_layout) vkDestroyDescriptorSetLayout(r->device, c->set_layout, nullptr);
  if (c->pool) vkDestroyDescriptorPool(r->device, c->pool, nullptr);
  delete c;
  r->compute = nullptr;
}

// Tells the caller to finish before the next pass, as next_set would return null. A full counter
// from before the last finish does not count, since next_set will reset it.
bool pgraph_vk_compute_needs_finish(NV2AVkRendererState* r) {
  NV2AVkCompute* c = r->compute;
  return c->finish_mark == r->finish_tail_runs && c->counter >= NV2A_VK_COMPUTE_SETS;
}

void pgraph_vk_compute_finish_complete(NV2AVkRendererState* r) {
  if (r->compute) r->compute->counter = 0;
}

NV2AVkComputeEntry* pgraph_vk_get_compute_pipeline(NV2AVkRendererState* r, VkFormat format,
                                                   bool pack, uint64_t invocations) {
  // The hash and entry_compare read the key as raw bytes, so it starts zeroed to keep unset bytes
  // from making equal keys differ.
  decltype(NV2AVkComputeEntry::key) key = {};
  key.format = format;
  key.pack = pack;
  key.workgroup_size = pgraph_vk_compute_workgroup_size(invocations);
  // A group count past the device's limit takes whole groups of 1024 instead:
  // the bodies stop at the output's end.
  if ((invocations + key.workgroup_size - 1) / key.workgroup_size >
      r->device_properties.limits.maxComputeWorkGroupCount[0])
    key.workgroup_size = 1024;
  const uint64_t hash = XXH3_64bits(&key, sizeof key);
  return reinterpret_cast<NV2AVkComputeEntry*>(nv2a_lru_lookup(&r->compute->cache, hash, &key));
}

// Gives the size of the copy layout at surface scale, laid out as pack and unpack expect it. 640
// by 480 at scale 2 has 1228800 pixels: 4915200 bytes of depth, padding if the alignment asks for
// it, then 1228800 of stencil.
VkDeviceSize pgraph_vk_compute_bytes_for(NV2AVkRendererState* r, const NV2AVkSurface* s) {
  const VkDeviceSize pixels =
      static_cast<VkDeviceSize>(s->width) * s->scale * s->height * s->scale;
  const VkDeviceSize align = r->device_properties.limits.minStorageBufferOffsetAlignment;
  return align_up(4 * pixels, align) + align_up(pixels, 4);
}

bool pgraph_vk_pack_depth_stencil(NV2APgraphState* pg, NV2AVkSurface* s, VkCommandBuffer cmd,
                                  VkBuffer src, VkBuffer dst, bool downscale) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const uint32_t in_w = s->width * s->scale, in_h = s->height * s->scale;
  const uint32_t out_w = downscale ? s->width : in_w, out_h = downscale ? s->height : in_h;
  const VkDeviceSize in_pixels = static_cast<VkDeviceSize>(in_w) * in_h;
  const VkDeviceSize n = static_cast<VkDeviceSize>(out_w) * out_h;
  if (n == 0) return true;
  const VkDeviceSize align = r->device_properties.limits.minStorageBufferOffsetAlignment;
  // The order follows the shader's bindings. The stencil part starts at the next offset the device
  // allows for a storage buffer, so whatever copies the image into src must put it there. The
  // output range is exactly 4 * n bytes, because the shader's length check stops at its end.
  const VkDescriptorBufferInfo infos[3] = {
      {src, 0, 4 * in_pixels},
      {src, align_up(4 * in_pixels, align), align_up(in_pixels, 4)},
      {dst, 0, 4 * n},
  };
  return record_pass(pg, s, cmd, true, infos, in_w, out_w, n);
}

bool pgraph_vk_unpack_depth_stencil(NV2APgraphState* pg, NV2AVkSurface* s, VkCommandBuffer cmd,
                                    VkBuffer src, VkBuffer dst) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const uint32_t in_w = s->width, out_w = s->width * s->scale;
  const VkDeviceSize n = static_cast<VkDeviceSize>(out_w) * s->height * s->scale;
  if (n == 0) return true;
  const VkDeviceSize align = r->device_properties.limits.minStorageBufferOffsetAlignment;
  // In this direction dst takes bindings 0 and 1 and src takes binding 2. The depth range of 4 * n
  // bytes makes depth_out.length() the pixel count, where both main and gather_stencil stop.
  const VkDescriptorBufferInfo infos[3] = {
      {dst, 0, 4 * n},
      {dst, align_up(4 * n, align), align_up(n, 4)},
      {src, 0, 4 * static_cast<VkDeviceSize>(s->width) * s->height},
  };
  return record_pass(pg, s, cmd, false, infos, in_w, out_w, n);
}
