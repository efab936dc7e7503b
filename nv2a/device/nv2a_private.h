// The device model's own records: the device state, its blocks, timers and
// threads. Only nv2a/device/ and its tests include this.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "nv2a/device/nv2a.h"
#include "nv2a/device/nv2a_engines.h"
#include "nv2a/device/pgraph_kelvin.h"

// ---- Time and threads ------------------------------------------------------------

// The monotonic clock in nanoseconds; the argument is not looked at.
int64_t qemu_clock_get_ns(int clock);
enum { QEMU_CLOCK_VIRTUAL = 1 };
// Test seam: the model's time base and timers read this clock instead of the
// monotonic one; null restores it.
void nv2a_clock_override(int64_t (*now_ns)(void));

typedef void (*QEMUTimerCB)(void* opaque);
// Armed while deadline >= 0; all timers share one thread, which calls each
// callback under the device lock.
struct QEMUTimer {
  int64_t deadline = -1;  // ns of qemu_clock_get_ns, -1 not armed
  QEMUTimerCB cb = nullptr;
  void* opaque = nullptr;
  QEMUTimer* next = nullptr;  // global timer list
  uint8_t in_list = 0;
};
void timer_init_ns(QEMUTimer* timer, int clock, QEMUTimerCB cb, void* opaque);
// A deadline <= 0 becomes 0 (due at once).
void timer_mod(QEMUTimer* timer, int64_t deadline_ns);
void timer_del(QEMUTimer* timer);
int timer_pending(QEMUTimer* timer);

struct QemuThread {
  pthread_t thread;
};
enum { QEMU_THREAD_JOINABLE = 0, QEMU_THREAD_DETACHED = 1 };
constexpr size_t NV2A_THREAD_STACK = 0x2000000;
// 32 MiB stack; the thread is named without a leading "nv2a.". Failure ends
// the process.
void qemu_thread_create(QemuThread* thread, const char* name, void* (*fn)(void*), void* arg,
                        int mode);
// fn(null, data) on a new detached thread "nv2a.cpu_work".
typedef void (*NV2ACpuWorkFn)(void* cpu, void* data);
void async_safe_run_on_cpu(void* cpu, NV2ACpuWorkFn fn, void* data);

// ---- Device state ------------------------------------------------------------------

struct NV2AMemoryRegion {
  uint8_t* ptr;
  uint64_t size;
};

struct NV2AVgaState;
typedef void (*NV2AVgaOffsets)(NV2AVgaState* s, uint32_t* line_offset, uint32_t* start_addr,
                               uint32_t* line_compare);
typedef void (*NV2AVgaResolution)(NV2AVgaState* s, int* width, int* height);

constexpr unsigned NV2A_AR_COUNT = 21;

struct NV2AVgaState {
  uint8_t sr_index;
  uint8_t sr[256];
  uint8_t gr_index;
  uint8_t gr[256];
  uint8_t ar_index;
  uint8_t ar[NV2A_AR_COUNT];
  uint32_t ar_flip_flop;  // 0: the next 0x3C0 write is an index
  uint8_t cr_index;
  uint8_t cr[256];
  uint8_t msr;  // miscellaneous output
  uint8_t fcr;  // feature control
  uint8_t st00;
  uint8_t st01;
  int32_t width;
  int32_t height;
  uint32_t pitch;  // bytes per line
  NV2AVgaOffsets get_offsets;
  NV2AVgaResolution get_resolution;
  uint32_t bytes_per_pixel;  // of the display mode; the scanout dump reads only 4
};

// The FIFO engine. Its pusher state lives in the register file; the FIFO
// thread keeps nothing else across rounds.
struct NV2APfifoState {
  uint32_t pending_interrupts;
  uint32_t enabled_interrupts;
  uint32_t regs[0x2000];  // accessed atomically: the pusher reads put and writes get without a lock
  std::mutex lock;
  QemuThread thread;
  // Kicks go through their own innermost mutex, so a kick from a thread that
  // holds no lock (or only the PGRAPH lock) is never lost between the FIFO
  // thread's last look and its sleep.
  std::mutex kick_lock;
  std::condition_variable kick_cond;
  uint8_t kick;  // set by every kick, cleared at the top of each round (atomic)
  uint8_t halt;  // renderer's surface-scale change: pending work only, no pusher
  uint8_t quit;  // tests only: the FIFO thread returns
};

struct NV2APtimerState {
  uint32_t pending;  // bit 0 alarm
  uint32_t enabled;  // bit 0 alarm enabled
  uint32_t numerator;
  uint32_t denominator;
  uint64_t alarm_time;   // 61-bit time value
  uint64_t time_offset;  // added to the clock's ticks
  QEMUTimer timer;
};

// The graphics engine: locks, interrupts, the register file with its dirty
// map, requests, the renderer, and the state the methods of this engine keep.
struct NV2APgraphState {
  std::mutex lock;
  std::mutex renderer_lock;
  uint32_t pending_interrupts;  // bit 12 context switch, bit 20 software method; under the device lock
  uint32_t enabled_interrupts;
  PGRAPHVertexAttr vertex_attrs[NV2A_VERTEX_ATTRS];
  uint32_t regs[0x2000];
  uint64_t dirty_regs[32];  // bit r/4 set when a write changed register r
  uint8_t waiting_for_nop;
  uint8_t waiting_for_flip;
  uint8_t waiting_for_context_switch;
  uint8_t flush_pending;  // finish request
  NV2AEvent flush_complete;
  uint8_t present_request;
  NV2AEvent present_complete;
  uint8_t framebuffer_in_use;
  std::condition_variable framebuffer_released;  // with renderer_lock
  uint32_t renderer_switch_phase;
  NV2AEvent renderer_switch_complete;
  const PGRAPHRendererEntry* renderer;
  void* renderer_state;  // owned by the renderer

  // Kelvin state written by the methods.
  uint64_t kelvin_instance;
  bool zpass_count_enable;
  uint32_t flip_count;
  uint64_t ctxdma_semaphore;
  uint64_t ctxdma_report;
  PGRAPHSurfaceLayout surface_layout;
  uint32_t vertex_constants[NV2A_VERTEX_CONSTANTS][4];
  bool vertex_constants_dirty[NV2A_VERTEX_CONSTANTS];
  uint32_t open_primitive;  // of the open begin/end block, 0 when none
  uint32_t inline_element_count;
  uint32_t draw_array_count;
  bool draw_array_no_merge;
  PGRAPHKelvinState kelvin;  // state, draw and transform methods (pgraph_kelvin.h)

  // The 2D objects.
  PGRAPHBeta beta;
  PGRAPHBlitSurfaces blit_surfaces;
  PGRAPHImageBlit image_blit;
};

// pgraph_reg_write inline, for the per-method paths.
inline void pgraph_reg_set(NV2APgraphState* pg, uint32_t reg, uint32_t value) {
  if (pg->regs[reg] == value) return;
  pg->regs[reg] = value;
  pg->dirty_regs[reg >> 8] |= 1ull << ((reg & 0xFF) / 4);
}

struct NV2ADeviceState {
  uint32_t pci_id;       // 0x02A010DE
  uint32_t pci_command;
  uint32_t pci_class;    // 0x030000A1
  NV2AVgaState vga;
  NV2AMemoryRegion vram;  // the contiguous window: physical address p is vram_ptr + p
  uint8_t* vram_ptr;
  NV2AMemoryRegion ramin;  // aperture 0x700000, 1 MiB, guest-accessible
  uint8_t* ramin_ptr;
  struct {
    uint32_t pending_interrupts;
    uint32_t enabled_interrupts;
  } pmc;
  NV2APfifoState pfifo;
  struct {
    uint32_t regs[0x1000];
  } pvideo;
  NV2APtimerState ptimer;
  struct {
    uint32_t regs[0x1000];  // tile i: 0x240 + 16 i (bit 0 valid), limit at 0x244 + 16 i
  } pfb;
  NV2APgraphState pgraph;
  struct {
    uint32_t pending_interrupts;
    uint32_t enabled_interrupts;
    uint64_t start;  // physical scanout address, below 0x8000000
    uint32_t raster;
  } pcrtc;
  struct {
    uint32_t core_clock_coeff;
    uint64_t core_clock_freq;  // Hz; 0 when the coefficient's m is 0
    uint32_t memory_clock_coeff;
    uint32_t video_clock_coeff;
    uint32_t general_control;
    uint32_t regs_8xx[7];  // 0x800, 0x808, 0x810, 0x818, 0x820, 0x828, 0x838
  } pramdac;
  struct {
    uint16_t write_pos;  // in bytes
    uint8_t palette[768];
  } prmdio;
};

// The copy of the start record the model runs with.
const NV2AVkInitParams* nv2a_params(void);
void nv2a_device_set_params(const NV2AVkInitParams* params);
// The refresh rate in Hz: 60 until nv2a_vk_init sets it; fixed once the
// vertical blank has its period.
extern double g_nv2a_refresh_rate;

// Steps of nv2a_vk_init that build the state, without its threads: the params
// copy, the configuration, the state reset and the PTIMER timer.
void nv2a_device_setup(const NV2AVkInitParams* params);
// The record's rate when above 0, then NV2A_REFRESH_HZ (read once) when >= 10;
// values that are not finite or above NV2A_REFRESH_HZ_MAX are not taken, so the
// vertical blank never spins.
constexpr double NV2A_REFRESH_HZ_MAX = 1000.0;
double nv2a_refresh_rate_from(double requested);

// ---- Register blocks -------------------------------------------------------------

typedef uint64_t (*NV2ARegRead)(NV2ADeviceState* d, uint64_t addr, unsigned size);
typedef void (*NV2ARegWrite)(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned size);

struct NV2ARegisterBlock {
  const char* name;
  uint64_t offset;
  uint64_t size;
  NV2ARegRead read;
  NV2ARegWrite write;
};
constexpr size_t NV2A_NUM_BLOCKS = 21;
extern "C" const NV2ARegisterBlock blocktable[NV2A_NUM_BLOCKS];

constexpr uint32_t NV2A_PMC_PFIFO = 1u << 8;
constexpr uint32_t NV2A_PMC_PGRAPH = 1u << 12;
constexpr uint32_t NV2A_PMC_PTIMER = 1u << 20;
constexpr uint32_t NV2A_PMC_PCRTC = 1u << 24;

// Recomputes PMC pending and drives the line; the device lock is held.
void nv2a_update_irq(NV2ADeviceState* d);

// The interrupt status (0x100, a write clears the bits it sets) and enable
// (0x140) pair that PMC, PFIFO, PGRAPH and PCRTC share; writes update the
// line. False when addr is neither.
bool nv2a_intr_read(uint32_t pending, uint32_t enabled, uint64_t addr, uint64_t* val);
bool nv2a_intr_write(NV2ADeviceState* d, uint32_t* pending, uint32_t* enabled, uint64_t addr,
                     uint64_t val);

#define NV2A_BLOCK_HANDLERS(name)                                       \
  uint64_t name##_read(NV2ADeviceState* d, uint64_t addr, unsigned size); \
  void name##_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned size)
NV2A_BLOCK_HANDLERS(pmc);
NV2A_BLOCK_HANDLERS(pbus);
NV2A_BLOCK_HANDLERS(pfifo);
NV2A_BLOCK_HANDLERS(prma);
NV2A_BLOCK_HANDLERS(pvideo);
NV2A_BLOCK_HANDLERS(ptimer);
NV2A_BLOCK_HANDLERS(pcounter);
NV2A_BLOCK_HANDLERS(pvpe);
NV2A_BLOCK_HANDLERS(ptv);
NV2A_BLOCK_HANDLERS(prmfb);
NV2A_BLOCK_HANDLERS(prmvio);
NV2A_BLOCK_HANDLERS(pfb);
NV2A_BLOCK_HANDLERS(pstraps);
NV2A_BLOCK_HANDLERS(pgraph);
NV2A_BLOCK_HANDLERS(pcrtc);
NV2A_BLOCK_HANDLERS(prmcio);
NV2A_BLOCK_HANDLERS(pramdac);
NV2A_BLOCK_HANDLERS(prmdio);
NV2A_BLOCK_HANDLERS(user);
#undef NV2A_BLOCK_HANDLERS

// Register-file reset of the FIFO and graphics engines (PFIFO 0x1214 = 0x10,
// cache empty), their waiting flags and requests.
void nv2a_engines_reset(NV2ADeviceState* d);

uint8_t vga_ioport_read(NV2AVgaState* s, uint32_t port);
void vga_ioport_write(NV2AVgaState* s, uint32_t port, uint32_t val);
// The display-state reset: VGA registers, display mode, queries, PRAMDAC
// clocks and the palette ramp.
void nv2a_display_reset(NV2ADeviceState* d);

struct NV2ADmaObject {
  uint32_t dma_class;
  uint32_t dma_target;
  uint64_t address;
  uint64_t limit;
};
// Outside PRAMIN the object reads as all zero.
NV2ADmaObject nv_dma_load(NV2ADeviceState* d, uint64_t dma_obj_address);
// The limit is cut to the framebuffer window.
void* nv_dma_map(NV2ADeviceState* d, uint64_t dma_obj_address, uint64_t* len);
uint64_t nv_clip_gpu_tile_blit(NV2ADeviceState* d, uint64_t address, uint64_t length);

// ---- PTIMER ------------------------------------------------------------------------

void ptimer_init(NV2APtimerState* t);
void ptimer_reset(NV2APtimerState* t);

// ---- Vertical blank ----------------------------------------------------------------

constexpr int64_t NV2A_VBLANK_RESYNC_NS = 100000000;

// Where the vertical blank gets its time; the thread uses the monotonic clock
// and the virtual CPU's nap, tests a scripted one.
struct NV2AVblankClock {
  int64_t (*now_ns)(void* ctx);
  void (*sleep_until_ns)(void* ctx, int64_t deadline_ns);
  void* ctx;
  void (*nap_us)(void* ctx, uint32_t us);  // the flip wait's and the picture feed's naps
};

struct NV2AVblank {
  int64_t period_ns;
  int64_t deadline_ns;
  uint32_t ticks;
  uint32_t dump_count;
  uint32_t ext_pictures_seen;
  uint64_t ext_change_us;  // 0 = never
  int pace_mode;           // 1 unless NV2A_PACE is "tick"
  int64_t flip_wait_us;
  const NV2AVblankClock* clock;  // the tick's naps; setup chooses the real one
};

// Period floor(1e9 / rate) with the rate kept within 1 to NV2A_REFRESH_HZ_MAX,
// the first deadline at start_ns, the switches read.
void nv2a_vblank_setup(NV2AVblank* v, double rate, int64_t start_ns);
// Sleeps to the next tick (held ticks and stalls beyond 100 ms resynchronise)
// and returns the time it woke.
int64_t nv2a_vblank_wait(NV2AVblank* v, const NV2AVblankClock* clock);
// One tick after the wait: time, pacing, periodic output, the interrupt; then,
// unless PGRAPH draws nothing, the flip wait, the picture-feed nap and the
// present request.
void nv2a_vblank_tick(NV2AVblank* v, int64_t now_ns);
// NV2A_FLIP_WAIT_MS (read once): 0 to 40 ms, unset 4 ms; in microseconds.
int64_t nv2a_flip_wait_budget_us(void);
// One NV2A_DUMP_SCANOUT picture; the counter advances per attempt.
void nv2a_scanout_dump(NV2ADeviceState* d, const char* prefix, uint32_t* counter);
// The statistics lines (NV2A_STATS).
void nv2a_print_stats(NV2ADeviceState* d);
// The two "[PACE]" lines, then every statistic reset.
void nv2a_pace_report(void);
// Starts "nv2a.vblank".
void nv2a_vblank_start(void);
