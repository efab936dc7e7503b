// Guest functions replaced by hand: the frame-reached call of the game's
// GPU-load meter, the library's write-combine flush and the GPU wait inside
// D3D_BlockOnTime.
#include <time.h>

#include <cstdlib>

#include "d3d/front/d3d_front.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

// Does the work of guest routines on the host, or skips it, as environment switches read once at
// first use decide. vxm_gpu_frame_reached and sub_003CAE80 behave like translated code: the result
// goes into eax and esp rises by 4 past the return address before they return.
// d3d_block_on_time_wait takes ordinary host arguments and passes the wait on to the GPU model.
// Addresses found in guest memory are range-checked before they are followed.
extern "C" void sub_0030E060(void);

namespace {

// The two words are adjacent, so one 8-byte range check covers both.
constexpr uint32_t GPU_LOAD_A = 0x00D21690, GPU_LOAD_B = 0x00D21694;
constexpr uint32_t DEVICE_POINTER = 0x003D83C8;
constexpr uint32_t NV2A_BASE = 0xFD000000u, NV2A_SIZE = 0x01000000u;
constexpr uint32_t WC_CONTROL = 0x100410;  // frame-buffer write-back cache control
constexpr uint32_t WC_BUSY = 0x10000;
constexpr uint32_t DMA_GET = 0xFD800044u;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Counts on across calls, so a thread making many short flushes still pauses once per 1024 polls.
thread_local uint32_t t_flush_polls;

// The register as the guest sees it: a RAM word read and written in place,
// or the chip's aperture through the model's register functions.
struct Register {
  uint32_t va;
  bool ram;
  // The subtraction is unsigned, so one comparison tests both ends of the aperture: 0x00100410
  // wraps to 0x03100410 and fails, while 0xFD100410 gives 0x00100410 and passes.
  bool Valid() const { return ram || (va - NV2A_BASE < NV2A_SIZE && nv2a_reg_live()); }
  uint32_t Read() const {
    // The atomic load makes the polling loop in Flush read memory afresh each time, so it notices
    // another thread clearing the bit.
    if (ram) return __atomic_load_n(reinterpret_cast<uint32_t*>(guest_ptr(va)), __ATOMIC_ACQUIRE);
    return nv2a_reg_read32(va - NV2A_BASE);
  }
  void Write(uint32_t v) const {
    if (ram) __atomic_store_n(reinterpret_cast<uint32_t*>(guest_ptr(va)), v, __ATOMIC_RELEASE);
    else nv2a_reg_write32(va - NV2A_BASE, v);
  }
};

void Flush(uint32_t base) {
  uint32_t va = base + WC_CONTROL;
  // Only an aligned word counts as RAM, because the atomic accesses need natural alignment.
  Register reg{va, (va & 3) == 0 && xbox_guest_fits(va, 4)};
  if (!reg.Valid()) {
    static LogBudget budget(4);
    if (budget.take()) vxm_log("[D3D] write-combine flush: no register at %08X\n", va);
    return;
  }
  // Setting the busy bit requests the flush; the loop below then waits for the bit to drop.
  reg.Write(reg.Read() | WC_BUSY);
  int64_t start = NowMs();
  while (reg.Read() & WC_BUSY) {
    // The clock is read only on every 1024th poll, which keeps the loop cheap but lets the wait
    // overrun one second slightly.
    if (++t_flush_polls % 1024 == 0) {
      recomp_spin_pause(0x003CAEA0);
      // The model may never clear the bit; the game loses nothing by going on.
      if (NowMs() - start >= 1000) {
        static LogBudget once(1);
        if (once.take()) vxm_log("[D3D] write-combine flush still busy after 1 s; going on\n");
        return;
      }
    }
  }
}

}  // namespace

extern "C" void vxm_gpu_frame_reached(void) {
  static const bool fixed = vxm_env_set("VXM_GPU_LOAD");
  static const bool fixed_on = vxm_env_int("VXM_GPU_LOAD", 0) != 0;
  // A set VXM_GPU_LOAD overrides the setting in both directions. With the default hooks pc_setting
  // gives 0, so the meter is off.
  bool on = fixed ? fixed_on : gpu::Hooks().pc_setting(29) != 0;
  if (on) {
    // The guest routine sets its own result and pops its own return address, so the register work
    // below must be skipped.
    sub_0030E060();
    return;
  }
  if (xbox_guest_fits(GPU_LOAD_A, 8)) {
    guest_write32(GPU_LOAD_A, 0);
    guest_write32(GPU_LOAD_B, 0);
  }
  g_regs.eax = 0;
  g_regs.edx = 0;
  g_regs.esp += 4;
}

extern "C" void sub_003CAE80(void) {
  RECOMP_ENTRY(0x003CAE80);
  // Off unless the variable starts with 1; eax receives the base address either way.
  static const bool on = [] {
    const char* v = getenv("VXM_WC_FLUSH");
    return v && v[0] == '1';
  }();
  uint32_t device = xbox_guest_fits(DEVICE_POINTER, 4) ? guest_read32(DEVICE_POINTER) : 0;
  uint32_t base = xbox_guest_fits(device + 0x1C28, 4) ? guest_read32(device + 0x1C28) : 0;
  g_regs.eax = base;
  if (on) Flush(base);
  g_regs.esp += 4;
}

extern "C" void d3d_block_on_time_wait(uint32_t device, uint32_t target, uint32_t requested) {
  static const bool on = [] {
    const char* v = getenv("VXM_GPU_WAIT");
    return !(v && v[0] == '0');
  }();
  // Waiting is on unless VXM_GPU_WAIT starts with 0. The gpu_model pointer is followed unchecked,
  // which relies on the hook table holding no null.
  if (!on || !*gpu::Hooks().gpu_model || !xbox_guest_fits(device + 0x30, 4)) return;
  uint32_t watched = guest_read32(device + 0x30);
  // Unsigned, so the distance stays right when the counter wraps: target 0x10 and requested
  // 0xFFFFFFF0 give 0x20.
  uint32_t slack = target - requested;
  // The word at device + 0x30 is the address of the counter to watch. This one lies in the chip's
  // aperture, not in RAM, so it has its own wait.
  if (watched == DMA_GET) {
    nv2a_vk_wait_dma_get(target, slack);
  } else if ((watched & 3) == 0 && xbox_guest_fits(watched, 4)) {
    nv2a_vk_wait_progress(reinterpret_cast<const uint32_t*>(guest_ptr(watched)), target, slack);
  }
}
