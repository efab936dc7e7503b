// NV2A device model: the register aperture, its start, the timers and vertical
// blank, and the values the renderer shares with it. No Vulkan in here.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Start (boot thread) -----------------------------------------------------

// What the boot thread hands to the GPU model's start.
struct NV2AStartParams {
  uint32_t render_scale;  // 0: NV2A_SCALE, else 1
  double refresh_rate;    // 0: the default
  uint8_t null_renderer;  // the Direct3D-level renderer draws; PGRAPH draws nothing
};

// What the start builds for the device initialisation.
struct NV2AVkInitParams {
  uint8_t* vram;                // host address of guest 0x80000000
  uint64_t vram_size;           // 0x8000000
  uint8_t* ramin;               // host address of PRAMIN (aperture + 0x700000)
  void (*irq_line)(int level);  // 1 raise, 0 lower
  int32_t render_scale;
  double refresh_rate;
  uint8_t validation;
  uint8_t null_renderer;
  uint8_t stats;
};

// Starts the GPU model and its renderer and takes over the NV2A aperture.
// 0 on success, -1 on failure.
int xbox_Nv2aVkStart(const NV2AStartParams* params);
// Device initialisation: the state, the timers and the model's threads. 0.
int nv2a_vk_init(const NV2AVkInitParams* params);

// The FIFO thread's backtrace (and with NV2A_DUMP_CONSTANTS the vertex
// constants) on standard error; the shell's sampler thread calls it while the
// model runs. Never from a signal handler.
void nv2a_vk_sample_threads(void);

// ---- Register access -----------------------------------------------------------

// One access of 1, 2, 4 or 8 bytes at an aperture offset (0 to 0xFFFFFF).
uint64_t nv2a_vk_mmio_read(uint64_t offset, unsigned width);
void nv2a_vk_mmio_write(uint64_t offset, uint64_t value, unsigned width);
// The kernel's display-mode hook target.
int nv2a_vk_set_display_mode(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t scanout);

// ---- Device state and lock ------------------------------------------------------

struct NV2ADeviceState;  // nv2a/device/nv2a_private.h

// Set once the graphics engine is initialised; null before.
extern NV2ADeviceState* g_nv2a;
// The one device state, at any time.
NV2ADeviceState* nv2a_vk_state(void);

// The device lock. Every block handler, the interrupt aggregation, the
// PTIMER alarm and the vertical-blank interrupt run under it. Take it inside a
// host-code section on guest threads (runtime/vcpu.h).
void bql_lock(void);
void bql_unlock(void);
// Whether the calling thread holds it.
uint8_t bql_locked(void);

// Scanout-start writes so far (PCRTC 0x800); the vertical blank sees a flip by it.
extern uint32_t nv2a_pcrtc_start_writes;

// Renderer configuration the renderers read.
struct NV2ARendererConfig {
  int32_t renderer;              // 2 Vulkan, 0 Null
  uint8_t validation;            // Vulkan validation layers wanted
  int32_t surface_scale;         // at least 1
  const char* preferred_device;  // null: the renderer's choice
};
extern NV2ARendererConfig g_config;

// ---- Values the renderer and presenter change, read by the model -------------------
// Defined here so the model never includes the renderer; zero until a renderer
// changes them.

extern uint32_t nv2a_ext_pictures;         // external pictures handed over (atomic)
extern uint32_t nv2a_ext_presented;        // nv2a_ext_pictures at the last present of one
extern uint64_t nv2a_present_due_us;       // deferred present time, 0 = none
extern uint64_t nv2a_host_presents;        // presents that reached drawing
extern uint64_t nv2a_host_present_blank;   // of those, presents without a picture
extern uint8_t nv2a_draws_off;             // NV2A draws switched off

// ---- Errors of the model and its renderers ---------------------------------------

// A failing function takes NV2AError** errp. Null, &error_fatal and
// &error_abort make an error fatal ("nv2a: fatal: %s"). The receiver owns the
// record and frees it with error_free.
struct NV2AError {
  char* msg;
};
extern NV2AError* error_fatal;
extern NV2AError* error_abort;
void error_setg_internal(NV2AError** errp, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Puts the text before the message of an error already set; else nothing.
void error_prepend(NV2AError** errp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void error_free(NV2AError* err);

// ---- Vertical blank and pacing ------------------------------------------------------

// 1 while the presenter runs its overlay loop (vblank ticks held).
extern int32_t nv2a_vblank_hold;
// Monotonic time in microseconds of the latest tick.
extern uint64_t nv2a_vblank_us;

// Pace statistics (NV2A_PACE_LOG): -1 until read, then 1 logging, 0 not. The
// vertical blank prints them as two "[PACE]" lines every 120 ticks and resets
// them. Sums and maxima in microseconds; counts updated atomically.
extern int32_t nv2a_pace_on;
extern uint64_t nv2a_pace_tick_us;
extern uint64_t nv2a_pace_late_sum, nv2a_pace_late_max;
extern uint32_t nv2a_pace_ticks;
extern uint64_t nv2a_pace_rel_sum, nv2a_pace_rel_max;
extern uint32_t nv2a_pace_rels;
extern uint64_t nv2a_pace_stall_sum, nv2a_pace_stall_max;
extern uint32_t nv2a_pace_stalls;
extern uint64_t nv2a_pace_nap_us;
extern uint32_t nv2a_pace_naps;
extern uint64_t nv2a_pace_nop_sum, nv2a_pace_nop_max;
extern uint32_t nv2a_pace_nops;
extern uint64_t nv2a_pace_idle_us[8];
extern uint64_t nv2a_pace_nop_start;

// Reads NV2A_PACE_LOG into nv2a_pace_on the first time; 1 while logging.
int nv2a_pace_enabled(void);
// Statistics inputs; each counts only while pace logging is on.
// One polling nap of that many microseconds.
void nv2a_pace_nap(uint64_t us);
// FIFO idle time by reason 0 to 7.
void nv2a_pace_idle(uint32_t reason, uint64_t us);
// Non-zero starts a software-method wait, 0 ends the recorded one.
void nv2a_pace_nop(int start);
// A flip: the time since the latest tick.
void nv2a_pace_release(void);
// A flip stall that lasted that long.
void nv2a_pace_stall(uint64_t us);


// ---- FIFO engine: gate, progress and the recording hook (any thread) ----------------

// Set by the recording back end while it exists; called without the model's
// locks on every USER read and in every progress wait.
extern void (*nv2a_user_read_hook)(void);
// Holds the pusher at a push-buffer offset (closed != 0) or lets it run.
void nv2a_pfifo_gate(int closed, uint32_t address);
// DMA put; 0 before the graphics engine exists.
uint32_t nv2a_pfifo_put(void);
// Wakes the progress waiters.
void nv2a_vk_progress(void);
// Returns once (target - *counter) mod 2^32 <= slack; the virtual CPU is
// released (or, with VXM_GPU_WAIT_RELEASE=0, yielded every millisecond).
void nv2a_vk_wait_progress(const uint32_t* counter, uint32_t target, uint32_t slack);
void nv2a_vk_wait_dma_get(uint32_t target, uint32_t slack);
// Registers (once) the exit hook that parks the FIFO thread and the
// renderer's threads. A user of the renderer's device that registers an exit
// hook of its own calls this first, so that its hook runs before the park.
void nv2a_exit_hook_install(void);

// ---- Renderer accessors and the fatal end ------------------------------------------------

// The configured renderer's early set-up result (Vulkan), or null.
void* nv2a_context_init(void);
uint32_t nv2a_get_framebuffer_surface(void);
void nv2a_release_framebuffer_surface(void);
// Callers hold the device lock.
void nv2a_set_surface_scale_factor(uint32_t scale);
uint32_t nv2a_get_surface_scale_factor(void);
// No renderer can run; does not return. The model's default prints the text
// and exits with status 1; the programs show it in a message box.
[[noreturn]] void nv2a_renderer_fatal(const char* message);

// ---- Profile counters and load (FIFO thread writes, anyone reads) ------------------------

enum {
  NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY, NV2A_PROF_FINISH_SURFACE_CREATE,
  NV2A_PROF_FINISH_SURFACE_DOWN, NV2A_PROF_FINISH_NEED_BUFFER_SPACE,
  NV2A_PROF_FINISH_FRAMEBUFFER_DIRTY, NV2A_PROF_FINISH_PRESENTING, NV2A_PROF_FINISH_FLIP_STALL,
  NV2A_PROF_FINISH_FLUSH, NV2A_PROF_FINISH_STALLED, NV2A_PROF_CLEAR, NV2A_PROF_QUEUE_SUBMIT,
  NV2A_PROF_QUEUE_SUBMIT_AUX, NV2A_PROF_PIPELINE_NOTDIRTY, NV2A_PROF_PIPELINE_GEN,
  NV2A_PROF_PIPELINE_BIND, NV2A_PROF_PIPELINE_RENDERPASSES, NV2A_PROF_BEGIN_ENDS,
  NV2A_PROF_DRAW_ARRAYS, NV2A_PROF_INLINE_BUFFERS, NV2A_PROF_INLINE_ARRAYS,
  NV2A_PROF_INLINE_ELEMENTS, NV2A_PROF_QUERY, NV2A_PROF_SHADER_GEN, NV2A_PROF_SHADER_BIND,
  NV2A_PROF_SHADER_BIND_NOTDIRTY, NV2A_PROF_SHADER_UBO_DIRTY, NV2A_PROF_SHADER_UBO_NOTDIRTY,
  NV2A_PROF_ATTR_BIND, NV2A_PROF_TEX_UPLOAD, NV2A_PROF_GEOM_BUFFER_UPDATE_1,
  NV2A_PROF_GEOM_BUFFER_UPDATE_2, NV2A_PROF_GEOM_BUFFER_UPDATE_3, NV2A_PROF_GEOM_BUFFER_UPDATE_4,
  NV2A_PROF_GEOM_BUFFER_UPDATE_4_NOTDIRTY, NV2A_PROF_SURF_SWIZZLE, NV2A_PROF_SURF_CREATE,
  NV2A_PROF_SURF_DOWNLOAD, NV2A_PROF_SURF_UPLOAD, NV2A_PROF_SURF_TO_TEX,
  NV2A_PROF_SURF_TO_TEX_FALLBACK, NV2A_PROF_QUEUE_SUBMIT_1, NV2A_PROF_QUEUE_SUBMIT_2,
  NV2A_PROF_QUEUE_SUBMIT_3, NV2A_PROF_QUEUE_SUBMIT_4, NV2A_PROF_QUEUE_SUBMIT_5,
  NV2A_PROF__COUNT
};
enum { NV2A_PROF_FRAMES = 300 };

// One frame: its time in milliseconds and the counters.
struct NV2AFrameRecord {
  uint32_t frame_time_ms;
  uint32_t counters[NV2A_PROF__COUNT];
};
struct NV2AProfileStats {
  int64_t last_flip_us;  // time of the latest frame count
  uint32_t frame_count;  // frames closed into the ring
  uint32_t fps;          // recomputed at most every 0.25 s
  NV2AFrameRecord frame_working;
  NV2AFrameRecord frame_history[NV2A_PROF_FRAMES];
  uint32_t frame_ptr;  // next ring slot
  uint64_t fps_frames;
  uint64_t fps_since_us;
};
extern NV2AProfileStats g_nv2a_stats;

// A flip was counted (PGRAPH's increment register).
void nv2a_profile_increment(void);
// Closes the current frame into the ring (the flip-stall method).
void nv2a_profile_flip_stall(void);
// Counter i's name without "NV2A_PROF_"; null past the last.
const char* nv2a_profile_get_counter_name(unsigned i);
// Counter i of the newest ring record.
uint32_t nv2a_profile_get_counter_value(unsigned i);
// The calling thread's processor time into slot 0 game, 1 GPU model, 2 audio.
void recomp_load_sample(int slot);
// One "[LOAD]" line at most every 5 s.
void recomp_load_report(void);
// One summary line of the FIFO and interrupt state; snprintf's result.
int nv2a_debug_state(char* buffer, size_t size);

}  // extern "C"
