// The FIFO engine and the graphics engine: the records PGRAPH keeps inside
// the device state, the renderer registry, the Kelvin method table and the
// calls the model's files share. Included by nv2a_private.h.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct NV2ADeviceState;
struct NV2APgraphState;
struct NV2AError;

// A flag set once and waited for: set stores 1 under the mutex and
// broadcasts, a waiter sleeps until the flag is 1, reset stores 0.
struct NV2AEvent {
  std::mutex lock;
  std::condition_variable cond;
  uint8_t flag = 0;
};
void nv2a_event_set(NV2AEvent* e);
void nv2a_event_reset(NV2AEvent* e);
void nv2a_event_wait(NV2AEvent* e);

// PGRAPH registers that the FIFO engine and the graphics engine's files share.
constexpr uint32_t NV_PGRAPH_INTR = 0x100;
constexpr uint32_t NV_PGRAPH_INTR_EN = 0x140;
constexpr uint32_t NV_PGRAPH_INTR_CONTEXT_SWITCH = 1u << 12;
constexpr uint32_t NV_PGRAPH_INTR_ERROR = 1u << 20;  // software method
constexpr uint32_t NV_PGRAPH_CTX_USER = 0x148;        // bits 24-28: channel
constexpr uint32_t NV_PGRAPH_TRAPPED_ADDR = 0x704;
constexpr uint32_t NV_PGRAPH_SURFACE = 0x710;  // flip: write index 20-22, read 24-26, count 28-30
constexpr uint32_t NV_PGRAPH_FIFO = 0x720;     // bit 0: FIFO access

// ---- Renderer registry -----------------------------------------------------------

// One renderer: an id (0 "Null", 2 "Vulkan") and 23 optional operations in
// slot order; null means not provided.
struct PGRAPHRendererOps {
  void* (*early_init)(void);
  void (*init)(NV2ADeviceState* d, NV2AError** errp);
  void (*finalize)(NV2ADeviceState* d);
  void (*clear_report_value)(NV2ADeviceState* d);
  void (*clear_surface)(NV2ADeviceState* d, uint32_t parameter);
  void (*draw_begin)(NV2ADeviceState* d);
  void (*draw_end)(NV2ADeviceState* d);
  void (*flip_stall)(NV2ADeviceState* d);
  void (*flush_draw)(NV2ADeviceState* d);
  void (*get_report)(NV2ADeviceState* d, uint32_t parameter);
  void (*image_blit)(NV2ADeviceState* d);
  void (*pre_savevm_trigger)(NV2ADeviceState* d);
  void (*pre_savevm_wait)(NV2ADeviceState* d);
  void (*pre_shutdown_trigger)(NV2ADeviceState* d);
  void (*pre_shutdown_wait)(NV2ADeviceState* d);
  void (*process_pending)(NV2ADeviceState* d);
  void (*process_pending_reports)(NV2ADeviceState* d);
  void (*surface_flush)(NV2ADeviceState* d);
  void (*surface_update)(NV2ADeviceState* d, bool upload, bool color_write, bool zeta_write);
  void (*set_surface_scale_factor)(NV2ADeviceState* d, unsigned scale);
  unsigned (*get_surface_scale_factor)(NV2ADeviceState* d);
  int (*get_framebuffer_surface)(NV2ADeviceState* d);
  void* (*get_gpu_properties)(void);
};
struct PGRAPHRendererEntry {
  uint32_t type;
  const char* name;
  PGRAPHRendererOps ops;
};
// The current renderer's operations; none while no renderer is current.
inline const PGRAPHRendererOps& pgraph_ops(const PGRAPHRendererEntry* r) {
  static constexpr PGRAPHRendererOps none{};
  return r ? r->ops : none;
}
constexpr uint32_t PGRAPH_RENDERER_NULL = 0;
constexpr uint32_t PGRAPH_RENDERER_VULKAN = 2;
constexpr uint32_t PGRAPH_RENDERER_SLOTS = 3;

// Stores the entry in the slot of its id; registrations run before main.
void pgraph_renderer_register(const PGRAPHRendererEntry* entry);
// Test seam: empties a slot again.
void pgraph_renderer_unregister(uint32_t id);
extern const PGRAPHRendererEntry pgraph_null_renderer;

// ---- PGRAPH records ------------------------------------------------------------------

constexpr unsigned NV2A_VERTEX_ATTRS = 16;
constexpr size_t NV2A_INLINE_BUFFER_BYTES = 0x7FFFF0;  // 0x7FFFF entries of 4 floats
constexpr unsigned NV2A_VERTEX_CONSTANTS = 192;

// The attribute records grow with the draw methods; this part owns the
// inline buffer.
struct PGRAPHVertexAttr {
  bool from_dma_b;            // the array lies in ctxdma_vertex_b, else ctxdma_vertex_a
  uint64_t offset;            // in that DMA object (31 bits)
  uint32_t converted_offset;  // kept by the renderer
  float inline_value[4];      // current value for immediate mode and non-array attributes
  uint32_t format;            // 0, 4 bytes; 1 normalised s16; 2 float; 5 s16; 6 packed 11:11:10
  uint32_t component_size;    // bytes
  uint32_t components;
  uint32_t stride;
  bool needs_conversion;  // kept by the renderer
  float* inline_buffer;  // NV2A_INLINE_BUFFER_BYTES, made once by pgraph_init
  bool inline_buffer_filled;
};

struct PGRAPHSurfaceLayout {
  uint32_t depth_float;  // 1: floating-point depth
  uint32_t color_format;
  uint32_t zeta_format;  // 1: 16-bit depth, 2: 24-bit depth with 8-bit stencil
  uint32_t log2_width, log2_height;  // swizzled size
  uint32_t clip_x, clip_y, clip_width, clip_height;
  uint32_t antialias;
};

struct PGRAPHBeta {
  uint64_t instance;
  uint32_t beta;
};

struct PGRAPHBlitSurfaces {
  uint64_t instance;
  uint64_t dma_source, dma_dest;
  uint32_t color_format;
  uint32_t pitch_source, pitch_dest;
  uint64_t offset_source, offset_dest;
};

struct PGRAPHImageBlit {
  uint64_t instance;
  uint64_t surfaces;
  uint32_t operation;
  uint32_t src_x, src_y;
  uint32_t dst_x, dst_y;
  uint32_t width, height;
};

// Renderer-switch phases: idle, mismatch seen on the FIFO thread, worker
// waiting for the FIFO side.
enum { PGRAPH_SWITCH_IDLE = 0, PGRAPH_SWITCH_REQUESTED = 1, PGRAPH_SWITCH_FIFO = 2 };

// ---- PGRAPH (FIFO thread unless said) ---------------------------------------------------

// Publishes g_nv2a, resets the requests and makes the inline buffers; from
// nv2a_vk_init before the FIFO thread starts.
void pgraph_init(NV2ADeviceState* d);
// Renderer start with fallback; ends through nv2a_renderer_fatal when no
// renderer starts.
void pgraph_init_thread(NV2ADeviceState* d);
bool pgraph_try_configured_renderer(NV2APgraphState* pg);
// Finalises the renderer and frees the inline buffers.
void pgraph_destroy(NV2APgraphState* pg);
void pgraph_clear_dirty_reg_map(NV2APgraphState* pg);
// PGRAPH lock held; drops it around the interrupt.
void pgraph_context_switch(NV2ADeviceState* d, unsigned channel_id);
uint32_t pgraph_rdi_read(NV2APgraphState* pg, unsigned select, unsigned address);
void pgraph_rdi_write(NV2APgraphState* pg, unsigned select, unsigned address, uint32_t value);
// A register write by a method: dirty bit when the value changes.
void pgraph_reg_write(NV2APgraphState* pg, uint32_t reg, uint32_t value);
void pgraph_reg_write_field(NV2APgraphState* pg, uint32_t reg, uint32_t mask, uint32_t value);
bool pgraph_reg_dirty(const NV2APgraphState* pg, uint32_t reg);

// PGRAPH lock held; returns the push-buffer words consumed, at least 1.
uint32_t pgraph_method(NV2ADeviceState* d, unsigned subchannel, uint32_t method, uint32_t parameter,
                       const uint32_t* words, size_t words_in, size_t words_available,
                       bool incrementing);
// The same for as many words of the run as the pusher would pass without
// stopping: it ends after a handler that holds the pusher (a waiting flag,
// FIFO access off). Parameters are the words themselves, so neither method
// 0 nor the object methods 0x180-0x1FC may be in the run.
uint32_t pgraph_method_run(NV2ADeviceState* d, unsigned subchannel, uint32_t method, const uint32_t* words,
                           size_t words_in, size_t words_available, bool incrementing);
// PFIFO lock held, PGRAPH lock not.
void pgraph_process_pending(NV2ADeviceState* d);
void pgraph_process_pending_reports(NV2ADeviceState* d);
void pgraph_switch_renderer_worker(void* cpu, void* data);
void pgraph_pre_savevm_trigger(NV2ADeviceState* d);
void pgraph_pre_savevm_wait(NV2ADeviceState* d);
void pgraph_pre_shutdown_trigger(NV2ADeviceState* d);
void pgraph_pre_shutdown_wait(NV2ADeviceState* d);
void pgraph_get_clear_color(NV2APgraphState* pg, float rgba[4]);
void pgraph_get_clear_depth_stencil_value(NV2APgraphState* pg, float* depth, int* stencil);
void pgraph_write_zpass_pixel_cnt_report(NV2ADeviceState* d, uint32_t parameter, uint32_t result);
// Report records and semaphore words dropped because they would lie outside
// their DMA object or the framebuffer window.
enum { PGRAPH_DROPPED_REPORT = 0, PGRAPH_DROPPED_SEMAPHORE = 1 };
uint64_t pgraph_dropped_writes(int kind);

// ---- Kelvin method table ------------------------------------------------------------------

// A handler is called once per word it takes, with that word's method.
typedef void (*PGRAPHMethodFn)(NV2ADeviceState* d, NV2APgraphState* pg, unsigned subchannel,
                               uint32_t method, uint32_t parameter);
// single: one word. range: an incrementing run takes its words up to the
// range end, each as the next method. repeat: a non-incrementing run takes
// all its words as the same method.
enum PGRAPHMethodKind : uint8_t { PGRAPH_SINGLE, PGRAPH_RANGE, PGRAPH_REPEAT };
// A range handler's whole incrementing run of n > 1 words at once, starting at
// method; used while the method log is off (uploads that must keep pace with
// a copy).
typedef void (*PGRAPHMethodRunFn)(NV2ADeviceState* d, NV2APgraphState* pg, uint32_t method,
                                  const uint32_t* words, size_t n);
struct PGRAPHKelvinMethod {
  uint32_t base;  // first method of the handler's range
  uint32_t end;   // range end (exclusive)
  PGRAPHMethodKind kind;
  char name[11];  // "0x%08X" of base, for the method log
  PGRAPHMethodFn fn;
  PGRAPHMethodRunFn run;  // optional whole-run form of a range handler
};
constexpr uint32_t PGRAPH_KELVIN_ENTRIES = 2048;
const PGRAPHKelvinMethod* pgraph_kelvin_entry(uint32_t method);
// Installs a handler over [first, end) (test seam and later families); null
// fn empties the entries. Before the FIFO thread runs.
void pgraph_kelvin_set(uint32_t first, uint32_t end, PGRAPHMethodKind kind, PGRAPHMethodFn fn);
// Adds the whole-run form to the range handler installed over [first, end).
void pgraph_kelvin_set_run(uint32_t first, uint32_t end, PGRAPHMethodRunFn run);

// ---- PFIFO -------------------------------------------------------------------------------

// The FIFO thread's body; returns only when the quit flag is set (tests).
void* pfifo_thread(void* device);
// Starts "nv2a.pfifo_thread", detached.
void pfifo_start(NV2ADeviceState* d);
// Sets the kick flag and wakes the FIFO thread; any lock or none.
void pfifo_kick(NV2ADeviceState* d);
// Swaps between the PFIFO and PGRAPH locks on the FIFO thread.
void pfifo_swap_to_pgraph(NV2ADeviceState* d);
void pfifo_swap_to_pfifo(NV2ADeviceState* d);
// RAMHT context word of a handle on the current channel.
uint32_t pfifo_ramht_lookup(NV2ADeviceState* d, uint32_t handle);
bool pfifo_in_skip_set(uint32_t method);
// The running FIFO thread (signal-safe); false before it started.
bool pfifo_thread_id(pthread_t* out);
