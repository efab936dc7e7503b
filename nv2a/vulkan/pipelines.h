// Shader modules and bindings with their reflected uniform blocks, descriptor
// sets, render passes, graphics pipelines and their cache, the files that
// record the pipelines play needed, their prewarm, and the winding probe.
// Only nv2a/vulkan/ and its tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/vulkan/renderer.h"

// ---- Reflection -----------------------------------------------------------------------

// One member of a block as the SPIR-V lays it out.
struct NV2AReflectMember {
  std::string name;
  uint32_t offset;
  uint32_t size;      // declared size in bytes
  uint32_t vecsize;   // components of a vector (1 for a scalar)
  uint32_t columns;   // 0 for a non-matrix
  uint32_t matrix_stride;
  std::vector<uint32_t> array;  // dimensions, outermost last as the SPIR-V nests them
  uint32_t array_stride;
};
struct NV2AReflectBlock {
  std::string type_name;  // the block's type name
  uint32_t set, binding;  // uniform buffers only
  uint32_t size;          // declared size in bytes
  std::vector<NV2AReflectMember> members;
};
struct NV2AReflection {
  std::vector<NV2AReflectBlock> uniform_buffers;
  std::vector<NV2AReflectBlock> push_constants;
};
// False with the reason in err when the words cannot be parsed.
bool nv2a_reflect_spirv(const uint8_t* spirv, size_t len, NV2AReflection* out, std::string* err);

// ---- Shader modules -------------------------------------------------------------------

struct NV2AUniformMember {
  char* name;
  uint64_t dim_v;   // components per step, at least 1
  uint64_t dim_a;   // steps
  uint64_t align;   // always 0
  uint64_t stride;  // bytes between steps in values
  uint64_t offset;  // of the member in values
};
struct NV2AUniformLayout {
  NV2AUniformMember* members;
  size_t num_members;
  size_t total_size;
  uint8_t* values;  // zero-filled, total_size bytes
};
// Fills a layout from a reflected block (the matrix-column rule).
void pgraph_vk_uniform_layout_from_block(NV2AUniformLayout* layout, const NV2AReflectBlock& b);
void pgraph_vk_uniform_layout_free(NV2AUniformLayout* layout);
// Packs one table row into its member: total bytes (rounded down to 4) in
// steps of dim_v * 4 bytes, each step at offset + k * stride.
void pgraph_vk_pack_uniform(NV2AUniformLayout* layout, int location, const void* src,
                            uint64_t size, uint64_t count);

enum { NV2A_STAGE_VERTEX = 1, NV2A_STAGE_GEOMETRY = 8, NV2A_STAGE_FRAGMENT = 16 };

struct NV2AShaderModule {
  int refcount;
  char* glsl;
  NV2ASpirv* spirv;  // null when the text did not compile
  VkShaderModule module;
  NV2AReflection* reflection;
  NV2AUniformLayout uniforms;
  NV2AUniformLayout push_constants;
};

struct NV2AModuleKey {
  uint32_t stage;
  union {
    struct {
      PGRAPHVshState state;
      PGRAPHVshGlslOptions glsl_opts;
    } vsh;
    struct {
      PGRAPHGeomState state;
      PGRAPHGeomGlslOptions glsl_opts;
    } geom;
    struct {
      PGRAPHPshState state;
      PGRAPHPshGlslOptions glsl_opts;
      uint32_t texture_binding;
    } psh;
  };
};
static_assert(sizeof(NV2AModuleKey) == 2400, "compared and hashed bytewise");

struct NV2AShaderBinding {
  NV2ALruNode node;
  PGRAPHShaderState state;
  NV2AShaderModule* vertex;
  int vsh_uniform_locs[VSH_UNIFORM_COUNT];
  NV2AShaderModule* geometry;
  NV2AShaderModule* fragment;
  int psh_uniform_locs[PSH_UNIFORM_COUNT];
  bool failed;  // a stage did not compile: draws that need it are skipped
};

constexpr size_t NV2A_VK_SHADER_BINDINGS = 1024;
constexpr size_t NV2A_VK_SHADER_MODULES = 51200;

void pgraph_vk_init_shaders(NV2APgraphState* pg);
void pgraph_vk_finalize_shaders(NV2APgraphState* pg);
// stage is NV2A_STAGE_* or NV2A_STAGE_COMPUTE for fixed compute texts.
NV2AShaderModule* pgraph_vk_create_shader_module_from_glsl(NV2AVkRendererState* r, int stage,
                                                           const char* glsl);
VkShaderModule pgraph_vk_create_shader_module_from_spv(NV2AVkRendererState* r,
                                                       const NV2ASpirv* spv);
void pgraph_vk_ref_shader_module(NV2AShaderModule* m);
void pgraph_vk_unref_shader_module(NV2AVkRendererState* r, NV2AShaderModule* m);
void pgraph_vk_destroy_shader_module(NV2AVkRendererState* r, NV2AShaderModule* m);
void pgraph_vk_bind_shaders(NV2APgraphState* pg);
void pgraph_vk_update_descriptor_sets(NV2APgraphState* pg);
int pgraph_vk_module_keys_for_state(NV2AVkRendererState* r, const PGRAPHShaderState* state,
                                    NV2AModuleKey keys[3]);
NV2ASpirv* pgraph_vk_module_key_spirv(const NV2AModuleKey* key);
// The key's GLSL (the stage's generator); the caller unrefs it. Null for a
// geometry key whose state needs no geometry shader.
PGRAPHShaderText* pgraph_vk_module_key_glsl(const NV2AModuleKey* key);

enum { NV2A_STAGE_COMPUTE = 32 };

// Shader caches; tests look at their counters.
struct NV2AVkShaderCaches {
  NV2ALru bindings;
  NV2ALru modules;
  NV2AShaderBinding* binding_nodes;
  struct NV2AModuleNode* module_nodes;
  NV2AVkRendererState* r;
  uint64_t modules_created;
  uint64_t modules_destroyed;
};
// Test seam: forces use_push_constants (applies to bindings made afterwards).
void pgraph_vk_set_use_push_constants(NV2AVkRendererState* r, bool on);

// The dummy texture (16 x 16 R8 filled with 255) and its sampler.
bool pgraph_vk_init_dummy_texture(NV2APgraphState* pg);
void pgraph_vk_finalize_dummy_texture(NV2APgraphState* pg);

// ---- Render passes and pipelines ------------------------------------------------------

struct NV2ARenderPassKey {
  uint32_t color_format;
  uint32_t zeta_format;
};

struct NV2APipelineKey {
  uint8_t clear;
  uint8_t pad[3];
  NV2ARenderPassKey render_pass;
  PGRAPHShaderState shader_state;
  uint32_t regs[9];  // 0x1804 0x1808 0x194C 0x1950 0x1954 0x1958 0x1990 0x1AA4 0x1AA8
  VkVertexInputBindingDescription bindings[NV2A_VERTEX_ATTRS];
  VkVertexInputAttributeDescription attributes[NV2A_VERTEX_ATTRS];
  uint32_t binding_count;
  uint32_t attribute_count;
};
static_assert(sizeof(NV2APipelineKey) == 3272, "a file format and a cache key");
extern const uint32_t pgraph_vk_pipeline_key_regs[9];
enum {
  NV2A_KEY_BLEND,
  NV2A_KEY_BLEND_COLOR,
  NV2A_KEY_CONTROL_0,
  NV2A_KEY_CONTROL_1,
  NV2A_KEY_CONTROL_2,
  NV2A_KEY_1958,
  NV2A_KEY_SETUP_RASTER,
};

struct NV2AVkRange {
  uint64_t start;
  uint64_t length;
};
int pgraph_vk_compare_ranges(const void* a, const void* b);

VkRenderPass pgraph_vk_create_render_pass(NV2AVkRendererState* r, NV2ARenderPassKey key);
// The framebuffer of the given attachments (colour view first) as the next
// entry of framebuffers; finishes first when 50 exist.
void pgraph_vk_create_frame_buffer(NV2APgraphState* pg, const VkImageView* views, uint32_t count,
                                   uint32_t width, uint32_t height);
VkPipeline pgraph_vk_create_pipeline(NV2AVkRendererState* r, const NV2APipelineKey* key,
                                     VkShaderModule vertex, VkShaderModule geometry,
                                     VkShaderModule fragment, VkRenderPass render_pass,
                                     VkPipelineLayout* layout, bool* dynamic_line_width);

// Table mappings (exposed for the sweep).
VkCompareOp pgraph_vk_compare_op(uint32_t v);
VkStencilOp pgraph_vk_stencil_op(uint32_t v);
VkBlendFactor pgraph_vk_blend_factor(uint32_t v);
VkBlendOp pgraph_vk_blend_op(uint32_t v);
VkPrimitiveTopology pgraph_vk_topology(uint32_t primitive_mode, uint32_t polygon_mode);

struct NV2AVkPipelineEntry {
  NV2ALruNode node;
  NV2APipelineKey key;
  VkPipelineLayout layout;
  VkPipeline pipeline;
  VkRenderPass render_pass;  // shared, not owned
  bool dynamic_line_width;
};
constexpr size_t NV2A_VK_PIPELINES = 2048;

struct NV2AVkPipelineCache {
  NV2ALru lru;
  NV2AVkPipelineEntry* entries;
  NV2AVkRendererState* r;
  std::vector<std::pair<NV2ARenderPassKey, VkRenderPass>> render_passes;
  // Evicted pipelines and layouts the open command buffer may still use;
  // destroyed at the next finish.
  std::vector<VkPipeline> retired_pipelines;
  std::vector<VkPipelineLayout> retired_layouts;
};

void pgraph_vk_init_pipelines(NV2APgraphState* pg);
void pgraph_vk_finalize_pipelines(NV2APgraphState* pg);
// Sets the current entry and pipeline_changed; false when the draw must be
// skipped (a shader did not compile or the pipeline could not be made).
bool pgraph_vk_lookup_pipeline(NV2APgraphState* pg, bool clearing);
// The draw variant after the texture and shader bind.
bool pgraph_vk_lookup_bound_pipeline(NV2APgraphState* pg);
// Destroys what eviction retired; the finish calls it after its fence.
void pgraph_vk_release_retired_pipelines(NV2AVkRendererState* r);
VkRenderPass pgraph_vk_render_pass_for(NV2AVkRendererState* r, NV2ARenderPassKey key);

// ---- Pipeline files and prewarm -------------------------------------------------------

constexpr size_t NV2A_PIPELINE_RECORD = 512;
constexpr size_t NV2A_STATE_RECORD = sizeof(PGRAPHShaderState);

struct NV2AVkPipelineFiles {
  std::unordered_map<uint64_t, PGRAPHShaderState> states;
  std::vector<uint8_t> records;  // 512-byte pipeline records
  uint64_t dropped = 0;          // records that failed validation
};
// Seed executable contents (or null and 0 when none).
struct NV2ASeedXbe {
  const uint8_t* data;
  size_t size;
};
bool pgraph_vk_load_pipeline_files(const char* states_path, const char* pipelines_path,
                                   NV2AVkPipelineFiles* files,
                                   std::unordered_set<uint64_t>* seen_states,
                                   std::unordered_set<uint64_t>* seen_pipelines,
                                   const NV2ASeedXbe* seed);
// The record's key put back together; false when its state is unknown.
bool pgraph_vk_record_key(const NV2AVkPipelineFiles& files, const uint8_t* record,
                          NV2APipelineKey* key);
// A key whose fields a capture and the renderer can produce.
bool pgraph_vk_pipeline_key_valid(const NV2APipelineKey* key);
bool pgraph_vk_shader_state_valid(const PGRAPHShaderState* s);

// Opens the files of the cache folder and loads the seed; starts the prewarm.
void pgraph_vk_init_pipeline_files(NV2AVkRendererState* r);
void pgraph_vk_finalize_pipeline_files(void);
// Appends a new draw pipeline's key to the open files.
void pgraph_vk_record_pipeline(const NV2APipelineKey* key);
int pgraph_vk_prewarm_thread_count(int processors);
// Test seams: the processor count (0: the system's), the threads started by
// the last init, and waiting for them.
void pgraph_vk_prewarm_set_processors(int n);
int pgraph_vk_prewarm_threads_started(void);
void pgraph_vk_prewarm_wait(void);
// At exit: the threads end after the pipeline each is building; the wait
// gives up after wait_ms and tells whether all had ended.
void pgraph_vk_prewarm_stop(void);
bool pgraph_vk_prewarm_wait_ms(int wait_ms);
// The scale a second-pass round builds at, or 0 to skip it.
uint32_t pgraph_vk_prewarm_second_scale(uint32_t recorded, uint32_t prewarm_scale);
// Pipelines the prewarm built since the last init.
uint64_t pgraph_vk_prewarm_built(void);

// ---- Winding probe --------------------------------------------------------------------

struct NV2AGpuProperties {
  int16_t tri;
  int16_t tri_strip0;
  int16_t tri_strip1;
  int16_t tri_fan;
};
void* pgraph_vk_get_gpu_properties(void);
void pgraph_vk_determine_gpu_properties(NV2ADeviceState* d);
VkPipeline pgraph_vk_create_probe_pipeline(NV2ADeviceState* d, VkPrimitiveTopology topology,
                                           VkShaderModule vertex, VkShaderModule geometry,
                                           VkShaderModule fragment, VkPipelineLayout layout,
                                           VkRenderPass render_pass);
// Classifies a 640 x 480 RGBA picture into the four codes.
NV2AGpuProperties pgraph_vk_classify_winding(const uint8_t* rgba);
// The probe's fixed texts (vertex, geometry, fragment).
extern const char* const pgraph_vk_probe_glsl[3];
extern const char* const pgraph_vk_clear_glsl[2];
