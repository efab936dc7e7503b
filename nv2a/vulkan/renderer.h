// The NV2A Vulkan renderer's own state and the calls its files share. Only
// nv2a/vulkan/ and its tests include this.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "nv2a/device/nv2a_private.h"
#include "nv2a/vulkan/lru.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "nv2a/vulkan/vk_mem.h"
#include "nv2a/device/nv2a_glsl.h"
#include "runtime/log.h"

// ---- Buffers and command buffers ----------------------------------------------------

enum NV2AVkBufferIndex {
  NV2A_VK_BUF_DOWNLOAD = 0,
  NV2A_VK_BUF_UPLOAD = 1,
  NV2A_VK_BUF_COMPUTE_IN = 2,
  NV2A_VK_BUF_COMPUTE_OUT = 3,
  NV2A_VK_BUF_INDEX = 4,
  NV2A_VK_BUF_INDEX_STAGING = 5,
  NV2A_VK_BUF_VERTEX_RAM = 6,
  NV2A_VK_BUF_INLINE_VERTEX = 7,
  NV2A_VK_BUF_INLINE_VERTEX_STAGING = 8,
  NV2A_VK_BUF_VERTEX_COPY_STAGING = 9,
  NV2A_VK_BUF_UNIFORM = 10,
  NV2A_VK_BUF_UNIFORM_STAGING = 11,
  NV2A_VK_BUF_COUNT = 12,
};

struct NV2AVkBuffer {
  VkBuffer buffer;
  VkBufferUsageFlags usage;
  NV2AVkAllocationCreateInfo alloc_info;
  NV2AVkAllocation allocation;
  VkDeviceSize offset;  // next free byte of a staging buffer
  VkDeviceSize size;
  uint8_t* mapped;  // persistently mapped buffers only
};

// Reason n is profile counter NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY + n.
enum NV2AVkFinishReason {
  NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY = 0,
  NV2A_VK_FINISH_SURFACE_CREATE = 1,
  NV2A_VK_FINISH_SURFACE_DOWN = 2,
  NV2A_VK_FINISH_NEED_BUFFER_SPACE = 3,
  NV2A_VK_FINISH_FRAMEBUFFER_DIRTY = 4,
  NV2A_VK_FINISH_PRESENTING = 5,
  NV2A_VK_FINISH_FLIP_STALL = 6,
  NV2A_VK_FINISH_FLUSH = 7,
  NV2A_VK_FINISH_STALLED = 8,
  NV2A_VK_FINISH_REASON_COUNT = 9,
};

constexpr int NV2A_VK_MAX_FRAMEBUFFERS = 50;
constexpr int NV2A_VK_DESCRIPTOR_SETS = 1024;
constexpr uint32_t NV2A_VK_MAX_QUERIES = 1024;  // occlusion queries per command buffer

// The stand-in texture every texture binding shows until a real one is bound.
struct NV2AVkDummyTexture {
  VkImage image;
  NV2AVkAllocation allocation;
  VkImageView view;
  VkSampler sampler;
};
// Submitting finishes between two allocator frame-index steps.
constexpr uint32_t NV2A_VK_BUDGET_STEP = 6;

// ---- Renderer state ---------------------------------------------------------------

struct NV2AVkRendererState {
  // Instance and device.
  uint32_t api_version;  // min(instance, device), packed
  VkInstance instance;
  VkDebugUtilsMessengerEXT debug_messenger;
  bool debug_utils;
  bool custom_border_color;
  bool memory_budget;
  VkPhysicalDevice physical_device;
  VkPhysicalDeviceFeatures enabled_features;
  VkPhysicalDeviceProperties device_properties;
  VkDevice device;
  NV2AVkAllocator allocator;
  VkQueue queue;
  uint32_t queue_family;

  // Command buffers and finish.
  VkCommandPool command_pool;
  VkCommandBuffer command_buffers[2];
  VkCommandBuffer command_buffer;      // the draw command buffer
  VkCommandBuffer aux_command_buffer;  // staging copies and single-time work
  bool in_command_buffer;
  uint32_t command_buffer_start_time;  // PGRAPH draw time at begin
  bool in_aux;
  bool in_render_pass;
  bool in_draw;
  bool query_in_flight;
  VkQueryPool query_pool;
  uint32_t num_queries_in_flight;  // next query index
  VkFramebuffer framebuffers[NV2A_VK_MAX_FRAMEBUFFERS];
  int num_framebuffers;
  int descriptor_set_index;
  VkSemaphore command_buffer_semaphore;
  VkFence command_buffer_fence;
  uint32_t submit_count;
  uint32_t allocator_last_submit_index;
  uint32_t finish_counts[NV2A_VK_FINISH_REASON_COUNT];
  uint32_t queue_submits;
  uint32_t queue_submits_aux;
  uint32_t finish_tail_runs;  // finishes that ran their closing work, submitted or not

  // Buffers.
  NV2AVkBuffer storage_buffers[NV2A_VK_BUF_COUNT];
  uint64_t* uploaded_bitmap;  // one bit per 4 KiB page of guest video memory
  size_t uploaded_bitmap_words;
  VkDeviceSize vertex_copy_offset;  // fill offset of NV2A_VK_BUF_VERTEX_COPY_STAGING

  // Downloads and quality (the registration's operations).
  bool surface_download_pending;
  bool download_dirty_surfaces_pending;
  NV2AEvent dirty_surfaces_download_complete;
  bool glsl_compiler;  // the compiler's process state was set up
  bool drop_textures;
  int surface_scale;
  int shadow_scale;
  int tex_smooth;

  // Shader modules, bindings and descriptor sets (shaders.cpp).
  VkDescriptorPool descriptor_pool;
  VkDescriptorSetLayout descriptor_set_layout;
  VkDescriptorSet descriptor_sets[NV2A_VK_DESCRIPTOR_SETS];
  struct NV2AVkShaderCaches* shader_caches;
  struct NV2AShaderBinding* shader_binding;
  bool shader_bindings_changed;
  bool use_push_constants;
  uint64_t vsh_uniforms_hash;
  uint64_t psh_uniforms_hash;
  // The value records last packed and their binding: a draw whose values did
  // not change skips packing and hashing.
  struct NV2AShaderBinding* packed_binding;
  PGRAPHVshUniformValues packed_vsh_values;
  PGRAPHPshUniformValues packed_psh_values;
  VkDeviceSize uniform_buffer_offsets[2];
  bool uniforms_changed;
  uint64_t failed_draws;  // draws skipped because a shader did not compile
  // Textures (textures.h): the cache, and what each stage shows (a cache
  // entry or the dummy texture; null before the first bind and after a drop).
  struct NV2AVkTextures* textures;
  struct NV2AVkTextureBinding* texture_bindings[4];
  bool texture_bindings_changed;  // the last bind did real work
  NV2AVkDummyTexture dummy_texture;

  // What the surface and vertex parts hand to the pipeline key.
  VkFormat color_format;  // of the bound colour surface, 0 when none
  VkFormat zeta_format;
  VkVertexInputBindingDescription vertex_binding_descriptions[NV2A_VERTEX_ATTRS];
  VkVertexInputAttributeDescription vertex_attribute_descriptions[NV2A_VERTEX_ATTRS];
  uint32_t num_vertex_binding_descriptions;
  uint32_t num_vertex_attribute_descriptions;

  // Render passes and pipelines (pipelines.cpp).
  VkPipelineCache vk_pipeline_cache;
  struct NV2AVkPipelineCache* pipelines;
  struct NV2AVkPipelineEntry* pipeline_entry;  // current
  bool pipeline_changed;
  VkRenderPass render_pass;
  uint32_t clear_mask;
  struct NV2AShaderModule* clear_vertex_module;
  struct NV2AShaderModule* clear_fragment_module;

  // Surfaces and the depth-stencil compute passes (surfaces.h).
  struct NV2AVkSurfaces* surfaces;
  struct NV2AVkCompute* compute;
  struct NV2AVkReports* reports;  // reports.h
  struct NV2AVkDisplay* display;  // display.h

  // The rest of the current draw's vertex input (vertex.h): each attribute's
  // binding (-1 none) and data offset, and the guest ranges the draw reads.
  int vertex_attribute_to_binding[NV2A_VERTEX_ATTRS];
  uint64_t vertex_attribute_offsets[NV2A_VERTEX_ATTRS];
  struct {
    uint64_t offset, size;
  } vertex_ranges[NV2A_VERTEX_ATTRS];
  int num_vertex_ranges;
};

inline NV2AVkRendererState* pgraph_vk_state(NV2APgraphState* pg) {
  return static_cast<NV2AVkRendererState*>(pg->renderer_state);
}

// ---- Results ------------------------------------------------------------------------

// Vulkan's name of a result ("VK_ERROR_OUT_OF_DEVICE_MEMORY").
const char* nv2a_vk_result_name(VkResult r);
// A Vulkan call after init: success is true. Device loss ends the program;
// any other failure prints its line (once per call site, then at powers of
// ten) and is false, so the caller skips what needed the result.
bool nv2a_vk_check(VkResult r, const char* call, LogBudget* site);
#define NV2A_VK_OK(call)                                \
  ([&]() -> bool {                                      \
    static LogBudget nv2a_vk_site_(1);                  \
    return nv2a_vk_check((call), #call, &nv2a_vk_site_); \
  }())
// During init: success is true; a failure sets the error naming the call and
// its result.
bool nv2a_vk_init_ok(VkResult r, const char* call, NV2AError** errp);
#define NV2A_VK_INIT_OK(call, errp) nv2a_vk_init_ok((call), #call, (errp))

// ---- Instance and device ------------------------------------------------------------

constexpr uint32_t NV2A_VK_FEATURE_COUNT = 10;
// One candidate of the device choice, gathered from the driver (or a test).
struct NV2AVkDeviceCandidate {
  const char* name;
  VkPhysicalDeviceType type;
  uint32_t api_version;
  bool has_queue;      // graphics and compute on which the presenter can present
  bool has_swapchain;  // VK_KHR_swapchain
};

// The loader's instance lookup to use instead of the system loader's; null in
// this program. Tests inject one.
PFN_vkGetInstanceProcAddr nv2a_vk_custom_loader(void);
void nv2a_vk_set_custom_loader(PFN_vkGetInstanceProcAddr loader);

void pgraph_vk_init_instance(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_instance(NV2APgraphState* pg);
// Index of the chosen candidate, or -1: the suitable preferred one (the last
// whose name matches), else the first suitable discrete GPU, else the first
// suitable one.
int pgraph_vk_choose_device(const NV2AVkDeviceCandidate* candidates, int count,
                            const char* preferred);
// Fills enabled with the device's support for the ten features; false when a
// required one is missing. Sets the missing-features text.
bool pgraph_vk_check_features(const VkPhysicalDeviceFeatures* supported,
                              VkPhysicalDeviceFeatures* enabled);
uint32_t pgraph_vk_find_queue_families(VkPhysicalDevice physical_device);
uint32_t pgraph_vk_get_memory_type(NV2APgraphState* pg, uint32_t type_bits,
                                   VkMemoryPropertyFlags properties);
void pgraph_vk_transition_image_layout(NV2APgraphState* pg, VkCommandBuffer cmd, VkImage image,
                                       VkFormat format, VkImageLayout old_layout,
                                       VkImageLayout new_layout);
void pgraph_vk_check_memory_budget(NV2APgraphState* pg);
// The instance's API version cap: 1.3, or 1.2 with NV2A_VK_NO13 set.
uint32_t pgraph_vk_version_cap(void);

// ---- Presenter (the host swapchain) -------------------------------------------------

// Instance extensions the presenter needs; count written, names returned.
const char* const* nv2a_host_vk_instance_extensions(uint32_t* count);
// The instance exists: the presenter makes its window surface.
void nv2a_host_vk_instance_created(VkInstance instance);
// Whether the presenter can present from that queue family.
bool nv2a_host_vk_can_present(VkPhysicalDevice physical_device, uint32_t queue_family);
// The presenter's own Vulkan objects, before the device goes.
void nv2a_host_vk_finalize(void);
// Shows the display image (after the display render).
void nv2a_host_vk_present(NV2ADeviceState* d);
// Presents that reached the presenter (tests).
uint64_t nv2a_host_vk_present_count(void);

// ---- SPIR-V -----------------------------------------------------------------------------

// A compiled shader: SPIR-V words as bytes, len a multiple of 4. The caller
// frees it with nv2a_spirv_free.
struct NV2ASpirv {
  uint8_t* data;
  size_t len;
};
void nv2a_spirv_free(NV2ASpirv* spv);

enum {
  NV2A_GLSL_STAGE_VERTEX = 0,
  NV2A_GLSL_STAGE_GEOMETRY = 3,
  NV2A_GLSL_STAGE_FRAGMENT = 4,
  NV2A_GLSL_STAGE_COMPUTE = 5,
};

void pgraph_vk_init_glsl_compiler(void);
void pgraph_vk_finalize_glsl_compiler(void);
NV2ASpirv* pgraph_vk_compile_glsl_to_spv(int stage, const char* glsl);
NV2ASpirv* pgraph_vk_compile_glsl_to_spv_cached(int stage, const char* glsl);
void pgraph_vk_precompile_glsl(const int* stages, const char* const* texts, int count);
// The file name's two key parts.
void pgraph_vk_shader_cache_key(int stage, const char* glsl, uint64_t* key1, uint64_t* key2);
// The cache folder: NV2A_SHADER_CACHE, read at the first compile; null when
// there is none.
const char* pgraph_vk_shader_cache_dir(void);
// Test seams: another folder from now on (null: no file cache), and how many
// texts went through glslang.
void pgraph_vk_shader_cache_set_dir(const char* dir);
uint64_t pgraph_vk_glsl_compile_count(void);

// ---- Buffers, command buffers, finish ---------------------------------------------------

// Bytes of each compute buffer: scale is the surface scale (at least 1),
// shadow the text of NV2A_SHADOW_SCALE or null.
VkDeviceSize pgraph_vk_compute_buffer_size(int scale, const char* shadow);
// NV2A_NO_DRAWS as the buffer set-up reads it: on when it begins with "1".
bool pgraph_vk_no_draws_from(const char* value);
// The twelve sizes for a video memory size.
void pgraph_vk_buffer_sizes(VkDeviceSize vram_size, int scale, const char* shadow, bool no_draws,
                            VkDeviceSize sizes[NV2A_VK_BUF_COUNT]);

bool pgraph_vk_init_buffers(NV2ADeviceState* d, NV2AError** errp);
void pgraph_vk_finalize_buffers(NV2ADeviceState* d);
bool pgraph_vk_buffer_has_space_for(NV2APgraphState* pg, int index, VkDeviceSize size,
                                    VkDeviceSize alignment);
VkDeviceSize pgraph_vk_append_to_buffer(NV2APgraphState* pg, int index, void** data,
                                        VkDeviceSize* sizes, size_t count, VkDeviceSize alignment);

bool pgraph_vk_init_command_buffers(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_command_buffers(NV2APgraphState* pg);
// The finish's semaphore and fence, unsignalled.
bool pgraph_vk_init_finish_sync(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_finish_sync(NV2APgraphState* pg);
VkCommandBuffer pgraph_vk_begin_single_time_commands(NV2APgraphState* pg);
void pgraph_vk_end_single_time_commands(NV2APgraphState* pg, VkCommandBuffer cmd);
void pgraph_vk_begin_command_buffer(NV2APgraphState* pg);
void pgraph_vk_ensure_command_buffer(NV2APgraphState* pg);
void pgraph_vk_ensure_not_in_render_pass(NV2APgraphState* pg);
VkCommandBuffer pgraph_vk_begin_nondraw_commands(NV2APgraphState* pg);
void pgraph_vk_end_nondraw_commands(NV2APgraphState* pg, VkCommandBuffer cmd);
void pgraph_vk_finish(NV2APgraphState* pg, NV2AVkFinishReason reason);

// Debug labels: only with debug utils.
extern "C" uint32_t nv2a_vk_dgroup_indent;
void pgraph_vk_debug_init(void);
void pgraph_vk_debug_frame_terminator(void);
void pgraph_vk_begin_debug_marker(NV2AVkRendererState* r, VkCommandBuffer cmd, const float color[4],
                                  const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void pgraph_vk_end_debug_marker(NV2AVkRendererState* r, VkCommandBuffer cmd);
void pgraph_vk_insert_debug_marker(NV2AVkRendererState* r, VkCommandBuffer cmd,
                                   const float color[4], const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// ---- Registration and renderer operations --------------------------------------------

// Answers of the surface and display parts the renderer operations need; the
// defaults answer "none" until those parts fill them. Tests answer for them.
struct NV2AVkDisplaySeam {
  // The colour surface bound for drawing: guest address and size.
  bool (*bound_color_surface)(NV2ADeviceState* d, uint64_t* addr, uint64_t* size);
  // Renders the display picture from a scanout address (0: the current
  // scanout); false when nothing was rendered.
  bool (*display_render)(NV2ADeviceState* d, uint64_t scanout);
  // Stamps and downloads the colour surface holding the scanout address;
  // false when there is none.
  bool (*download_scanout_surface)(NV2ADeviceState* d, uint64_t scanout);
};
extern NV2AVkDisplaySeam pgraph_vk_display_seam;

extern "C" uint32_t nv2a_early_presents;
extern "C" int32_t pgraph_vk_tex_smooth;
extern "C" int32_t pgraph_vk_shadow_scale;

void* pgraph_vk_renderer_early_init(void);
void pgraph_vk_renderer_init(NV2ADeviceState* d, NV2AError** errp);
void pgraph_vk_renderer_finalize(NV2ADeviceState* d);
void pgraph_vk_renderer_flip_stall(NV2ADeviceState* d);
void pgraph_vk_renderer_request_download(NV2ADeviceState* d);
void pgraph_vk_renderer_wait_download(NV2ADeviceState* d);
void pgraph_vk_renderer_pre_shutdown_trigger(NV2ADeviceState* d);
void pgraph_vk_renderer_pre_shutdown_wait(NV2ADeviceState* d);
// FIFO thread, PFIFO lock held; works under the PGRAPH lock.
void pgraph_vk_renderer_process_pending(NV2ADeviceState* d);
int pgraph_vk_renderer_framebuffer_surface(NV2ADeviceState* d);
// FIFO thread: scale and shadow scale are clamped to 1..10.
void pgraph_vk_apply_quality(NV2ADeviceState* d, int scale, int smoothing, int shadow_scale);
// Test seam: forgets the early-present bookkeeping and reads its two switches
// again.
void pgraph_vk_early_present_reset(void);
// Test seam: the flip accounting as the last flip stall left it.
struct NV2AVkFlipStats {
  int flip_stalls;
  int fill;
  bool steady;  // of the last flip stall
  int recent_count;
  uint64_t recent[4];
  bool presented;
};
NV2AVkFlipStats pgraph_vk_flip_stats(void);
