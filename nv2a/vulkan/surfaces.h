// Surfaces of the NV2A Vulkan renderer: the images behind the guest's colour
// and zeta buffers, their moves between guest memory and the GPU, and the
// compute passes between the depth-stencil copy layouts and the guest's
// Z24S8 words. Only nv2a/vulkan/ and its tests include this.
#pragma once

#include <condition_variable>
#include <mutex>

#include "nv2a/vulkan/renderer.h"

inline NV2ADeviceState* pgraph_vk_device_of(NV2APgraphState* pg) {
  return reinterpret_cast<NV2ADeviceState*>(reinterpret_cast<char*>(pg) -
                                            offsetof(NV2ADeviceState, pgraph));
}

// The FIFO thread is the counters' only writer.
inline void pgraph_vk_profile(unsigned counter) { g_nv2a_stats.frame_working.counters[counter]++; }

// ---- Surfaces -------------------------------------------------------------------------

struct NV2AVkSurfaceFormat {
  uint32_t bytes_per_pixel;  // guest
  VkFormat vk_format;
  uint32_t host_bytes_per_pixel;
  VkImageUsageFlags usage;
  VkImageAspectFlags aspect;
};

struct NV2AVkSurface {
  NV2AVkSurface* next;
  NV2AVkSurface** back;  // the pointer that points at this record
  uint64_t addr;
  PGRAPHSurfaceLayout shape;
  bool color;
  bool swizzle;
  uint32_t width, height, pitch;
  uint64_t size;
  uint32_t scale;
  uint32_t frame_time, draw_time;
  bool draw_dirty, download_pending, upload_pending, gpu_owned;
  NV2AVkSurfaceFormat fmt;
  VkImage image;
  VkImageView image_view;
  NV2AVkAllocation allocation;
  VkImage scratch;
  VkImageLayout scratch_layout;
  NV2AVkAllocation scratch_allocation;
};

// A request another thread hands the FIFO thread, and waits on.
struct NV2AVkRequest {
  bool requested;
  bool done;
  std::mutex lock;
  std::condition_variable cond;
};

// Another thread asks the FIFO thread and waits, its virtual CPU released,
// holding no lock.
void pgraph_vk_request_and_wait(NV2ADeviceState* d, NV2AVkRequest& q);

constexpr int num_invalid_surfaces_to_keep = 10;
constexpr int max_surface_frame_time_delta = 5;

struct NV2AVkSurfaces {
  NV2AVkSurface* active;  // most recently made first
  NV2AVkSurface* cache;   // most recently retired first
  NV2AVkSurface* color_binding;
  NV2AVkSurface* zeta_binding;
  bool framebuffer_dirty;
  NV2AVkSurfaceFormat zeta_formats[3];  // index = zeta format; vk_format 0: none
  NV2AVkRequest download;
  NV2AVkRequest dirty_download;
  // PGRAPH's side of the surfaces that the device model does not keep.
  PGRAPHSurfaceLayout last_shape;
  uint32_t frame_time, draw_time;
  bool clearing;
  uint32_t bound_clip_x, bound_clip_y, bound_clip_width, bound_clip_height;
  uint32_t unknown_color_formats_logged[8];  // one bit per format value below 256
};

// Colour table entry of a PGRAPH colour format; null for formats without one.
const NV2AVkSurfaceFormat* pgraph_vk_color_format(uint32_t format);
// Zeta table entry; null when the format is not 1 or 2 or the device lacks it.
const NV2AVkSurfaceFormat* pgraph_vk_zeta_format(NV2AVkRendererState* r, uint32_t format);
// Test seam: fills zeta format 2 as if D24S8 were not a depth-stencil
// attachment of the device. Before pgraph_vk_init_surfaces.
void pgraph_vk_force_d32s8(bool on);

bool pgraph_vk_init_surfaces(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_surfaces(NV2APgraphState* pg);
void pgraph_vk_surface_flush(NV2ADeviceState* d);
void pgraph_vk_surface_update(NV2ADeviceState* d, bool upload, bool color_write, bool zeta_write);
void pgraph_vk_bind_surface(NV2ADeviceState* d, bool upload, bool color);
void pgraph_vk_retire_surface(NV2ADeviceState* d, NV2AVkSurface* s);
void pgraph_vk_prune_surface_cache(NV2AVkRendererState* r, int count);
NV2AVkSurface* pgraph_vk_surface_get(NV2ADeviceState* d, uint64_t addr);
NV2AVkSurface* pgraph_vk_surface_get_within(NV2ADeviceState* d, uint64_t addr);
void pgraph_vk_set_surface_scale_factor(NV2ADeviceState* d, unsigned int scale);
unsigned int pgraph_vk_get_surface_scale_factor(NV2ADeviceState* d);
int pgraph_vk_reload_surface_scale_factor(NV2APgraphState* pg);
// Makes a surface record with its images for that shape, outside the lists
// (tests and the binding); null with one line when the images fail.
NV2AVkSurface* pgraph_vk_create_surface(NV2APgraphState* pg, const NV2AVkSurfaceFormat& fmt,
                                        bool color, uint64_t addr, uint32_t width,
                                        uint32_t height, uint32_t pitch, uint32_t scale);
void pgraph_vk_destroy_surface(NV2AVkRendererState* r, NV2AVkSurface* s);
int pgraph_vk_surface_count(NV2AVkRendererState* r, bool cached);

// ---- Upload and download ----------------------------------------------------------------

void pgraph_vk_upload_surface_data(NV2ADeviceState* d, NV2AVkSurface* s, bool force);
void pgraph_vk_download_surface(NV2ADeviceState* d, NV2AVkSurface* s, bool force);
void pgraph_vk_surface_download_if_dirty(NV2ADeviceState* d, NV2AVkSurface* s);
void pgraph_vk_download_surfaces_in_range_if_dirty(NV2APgraphState* pg, uint64_t start,
                                                   uint64_t size);
void pgraph_vk_surface_lazy_release(NV2AVkSurface* s);
void pgraph_vk_wait_for_surface_download(NV2AVkSurface* s);
void pgraph_vk_process_pending_downloads(NV2ADeviceState* d);
void pgraph_vk_download_dirty_surfaces(NV2ADeviceState* d);
bool pgraph_vk_gpu_page_fault(uint64_t addr, uint64_t len, bool write);
// The tracker's handler: other threads go through the page fault above.
void pgraph_vk_gpu_fault_handler(uint64_t addr, uint64_t len, int write, int not_gpu_thread);
// The policy for a surface whose drawing is done: GPU-owned with lazy
// downloads, else downloaded now.
void pgraph_vk_surface_drawing_done(NV2ADeviceState* d, NV2AVkSurface* s);
// Test seam: runs on the downloading thread after each band's device copy,
// before its rows are written to guest memory.
extern void (*pgraph_vk_download_copy_hook)(NV2AVkSurface* s);
// NV2A_LAZY_DOWNLOAD with dirty tracking and the tracker's writable view,
// decided once.
bool pgraph_vk_lazy_downloads(void);
// Test seam: the next look decides again.
void pgraph_vk_lazy_downloads_reset(void);
// Rows of one transfer band: whole rows of row_bytes that fit in capacity.
uint32_t pgraph_vk_band_rows(uint64_t row_bytes, uint64_t capacity);

// ---- Depth-stencil pack and unpack --------------------------------------------------------

constexpr int NV2A_VK_COMPUTE_SETS = 1024;
constexpr int NV2A_VK_COMPUTE_PIPELINES = 100;

extern "C" const char* const pack_d24_unorm_s8_uint_to_z24s8_glsl;
extern "C" const char* const pack_d32_sfloat_s8_uint_to_z24s8_glsl;
extern "C" const char* const unpack_z24s8_to_d24_unorm_s8_uint_glsl;
extern "C" const char* const unpack_z24s8_to_d32_sfloat_s8_uint_glsl;

struct NV2AVkComputeEntry {
  NV2ALruNode node;
  struct {
    VkFormat format;
    uint8_t pack;
    uint8_t pad[3];
    uint32_t workgroup_size;
  } key;
  VkPipeline pipeline;
};

bool pgraph_vk_init_compute(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_compute(NV2APgraphState* pg);
bool pgraph_vk_compute_needs_finish(NV2AVkRendererState* r);
void pgraph_vk_compute_finish_complete(NV2AVkRendererState* r);
// The largest power of two up to 1024 that divides n (1024 for 0).
uint32_t pgraph_vk_compute_workgroup_size(uint64_t n);
NV2AVkComputeEntry* pgraph_vk_get_compute_pipeline(NV2AVkRendererState* r, VkFormat format,
                                                   bool pack, uint64_t invocations);
// Records the pass into cmd; false when the pass could not be recorded.
bool pgraph_vk_pack_depth_stencil(NV2APgraphState* pg, NV2AVkSurface* s, VkCommandBuffer cmd,
                                  VkBuffer src, VkBuffer dst, bool downscale);
bool pgraph_vk_unpack_depth_stencil(NV2APgraphState* pg, NV2AVkSurface* s, VkCommandBuffer cmd,
                                    VkBuffer src, VkBuffer dst);
// Bytes a compute buffer needs for a depth-stencil surface (image layout at
// the scaled size: depth words, aligned stencil bytes).
VkDeviceSize pgraph_vk_compute_bytes_for(NV2AVkRendererState* r, const NV2AVkSurface* s);
// Grows both compute buffers to at least size (after a finish).
bool pgraph_vk_ensure_compute_buffers(NV2APgraphState* pg, VkDeviceSize size);
