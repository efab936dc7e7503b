// The interception of the game's Direct3D library: the table of intercepted
// functions, the hook entry points the wrappers call, the dispatch into the
// active renderer, the renderer interface and the table of upward calls the
// shell fills at start-up. Included by d3d_front.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "d3d/front/d3d_front.h"

// The eight guest registers handed to the dispatch, in PUSHAD order. A taken
// call changes only eax and esp.
struct HookRegisters {
  uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
};

// One intercepted library function; the row is its hook number.
struct d3d_func {
  uint64_t va;
  const char* name;
  int32_t stack_bytes;  // -1: not recorded
  const char* regs[4];  // register of argument 1..4, "" when on the stack
};

enum : uint32_t { D3D_ROWS = 94, D3D_ROW_SWAP = 85, D3D_ROW_CREATE_DEVICE = 86, D3D_ROW_RUN_PUSH = 84 };

extern "C" {

extern const d3d_func d3d_funcs[D3D_ROWS];
typedef int32_t (*d3d_handler_t)(void);
// Optional host handlers by hook number; the system never fills it.
extern d3d_handler_t d3d_handlers[D3D_ROWS];

// Non-zero: the renderer took the call (eax and esp already set).
int32_t d3d_hook(int32_t row);
void d3d_after(int32_t row);
void d3d_visibility_hook(void);
// The library's write-combine flush (guest 0x3CAE80).
void sub_003CAE80(void);
// The GPU wait the translation of D3D_BlockOnTime makes before its polling
// loop: device record, its target, the requested time.
void d3d_block_on_time_wait(uint32_t device, uint32_t target, uint32_t requested);

int32_t d3d_hle_call(uint32_t row, HookRegisters* regs);
void d3d_hle_after(uint32_t row, HookRegisters* regs);
void d3d_hle_frame_wait(void);
void d3d_visibility_begin(void);

// Row of the hook running now (-1 outside) and its start in milliseconds,
// read by the watchdog without a lock.
extern std::atomic<int32_t> d3d_current_row;
extern std::atomic<int64_t> d3d_hook_stamp_ms;
// 1 once the active back end is a recording one.
extern int32_t vxm_render_threaded;

}  // extern "C"

namespace gpu {

// Game-side values seen when a draw was made, carried with a recording.
struct Peek {
  uint32_t node = 0;
  int32_t node_slot = -1;
  uint8_t in_range = 0;
  uint8_t stretched_2d = 0;
  uint8_t screen_flags_2d = 0;
  float hud_shape = 1.0f;
};

// Overlay pictures and quick-menu values seen at a present.
struct QuickPeek {
  int32_t quick_scale = 0;
  int32_t quick_frozen = 0;
  std::vector<uint32_t> quick_layer;  // 384 x 312 when shown
  uint8_t fps_shown = 0;
  std::vector<uint32_t> fps_picture;  // rows of 1024, at most 128
  uint8_t fps_present = 0;
  uint8_t version_shown = 0;
  std::vector<uint32_t> version_picture;
  int32_t version_width = 0, version_height = 0;
  uint8_t bow_aiming = 0;
  std::vector<uint32_t> crosshair;  // 64 x 64, until obtained once
};

// What draws. The order of the operations is fixed.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void CapturePeek(const State&, Peek&) {}
  virtual void CaptureQuick(QuickPeek&) {}
  virtual void UsePeek(const Peek&) {}
  virtual void UseQuick(const QuickPeek&) {}
  virtual bool Init(int width, int height) = 0;
  virtual void Clear(const State& state, uint32_t count, const void* rects, uint32_t flags, uint32_t color,
                     float depth, uint32_t stencil) = 0;
  virtual void Draw(const State& state, uint32_t primitive, uint32_t start, uint32_t count,
                    const uint16_t* indices) = 0;
  virtual void CopyRects(const Surface& source, const Surface& dest, uint32_t count, const void* rects,
                         const void* points) = 0;
  virtual void Present(const Surface& target) = 0;
  virtual bool DeliverLate(uint32_t) { return false; }
  virtual void RecordLate(uint32_t) {}
  virtual void Flush() = 0;
  virtual void SetGammaRamp(const void* ramp) = 0;
  virtual uint32_t Fence() { return ++fence_; }
  virtual bool FencePending(uint32_t) { return false; }
  virtual void WaitFence(uint32_t) {}
  virtual bool Busy(uint32_t) { return false; }
  virtual void WaitResource(uint32_t) {}
  virtual void FrameWait() {}
  virtual void BeginVisibilityTest() = 0;
  virtual void EndVisibilityTest(uint32_t report) = 0;
  virtual void SetReplay(bool) {}
  virtual void ReplaySkipped() {}
  virtual void ReplayShowAt(long) {}
  virtual void ReplayIndex(int) {}
  virtual void Pictures(int) {}
  virtual void SetHold(bool) {}
  virtual void ShowHeld(long) {}
  virtual void ShowHeldRepeated(int, long) { ShowHeld(0); }
  // At exit, before the driver's exit destructors: stops the threads that
  // use the device, waiting at most `wait_ms`, and writes what the back end
  // keeps on disk. False when a thread was still busy; the back end is not
  // destroyed afterwards.
  virtual bool StopForExit(int /*wait_ms*/) { return true; }

 private:
  uint32_t fence_ = 0;
};

// Draws nothing and keeps every default; Init answers as constructed. The
// stand-in when no renderer is linked, and the base of test doubles.
class NullBackend : public Backend {
 public:
  explicit NullBackend(bool init_ok) : init_ok_(init_ok) {}
  bool Init(int, int) override { return init_ok_; }
  void Clear(const State&, uint32_t, const void*, uint32_t, uint32_t, float, uint32_t) override {}
  void Draw(const State&, uint32_t, uint32_t, uint32_t, const uint16_t*) override {}
  void CopyRects(const Surface&, const Surface&, uint32_t, const void*, const void*) override {}
  void Present(const Surface&) override {}
  void Flush() override {}
  void SetGammaRamp(const void*) override {}
  void BeginVisibilityTest() override {}
  void EndVisibilityTest(uint32_t) override {}

 private:
  bool init_ok_;
};

// Refreshes the mirror from the game's state tables and draws through the
// active back end; called with the interception mutex held.
void d3d_hle_draw(uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices);

// The Vulkan back end when it is linked; else one whose Init fails.
std::unique_ptr<Backend> CreateBackend();
// Wraps a back end into the recording one.
std::unique_ptr<Backend> CreateThreadedBackend(std::unique_ptr<Backend> inner);

extern std::atomic<int32_t> g_interp;  // interpolation level 0..3
extern uint8_t g_init_retry;           // set by Init when a retry can succeed
// Draw context gathered from the guest stack for draw calls.
extern uint32_t g_draw_node;
extern uint32_t g_draw_stack[8];
extern int32_t g_draw_stack_n;

// The upward calls: filled once by the program before guest code runs; every
// entry has a safe default.
struct ShellHooks {
  void (*frame_tick)();
  float (*aspect_21_9)();
  float (*hud_shape)();
  int32_t (*stretched_2d)();
  int32_t (*screen_flags_2d)();
  int32_t (*bow_aiming)();
  int32_t (*fps_picture)(uint32_t* pixels, int32_t capacity, int32_t* width, int32_t* height, uint32_t* generation);
  int32_t (*version_shown)();
  int32_t (*version_picture)(uint32_t* pixels, int32_t capacity, int32_t* width, int32_t* height,
                             uint32_t* generation);
  int32_t (*fps_cap)(int32_t height, float* ratio);
  int32_t (*crosshair_picture)(uint32_t* pixels, int32_t side);
  int32_t (*quick_layer)(uint32_t* pixels);
  int32_t (*quick_frozen)();
  uint32_t* frame_draws;
  uint32_t* frame_3d_draws;
  int32_t* frame_done_2d;
  int32_t* fps_target_h;
  int32_t (*pc_setting)(int32_t n);
  void (*pc_set_setting)(int32_t n, int32_t value);
  void (*renderer_fatal)(const char* message);  // must not return
  int32_t* trace_request;
  int32_t* gpu_model;
  const uint64_t* host_presents;
};
// The table in use: the defaults until InstallHooks.
const ShellHooks& Hooks();
// Null entries keep their defaults.
void InstallHooks(const ShellHooks& hooks);

}  // namespace gpu
