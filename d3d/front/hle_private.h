// Dispatch state shared by the interception's files; guarded by the
// interception mutex unless noted.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "d3d/front/d3d_front.h"
#include "runtime/recomp.h"

namespace gpu {

struct Dispatch {
  uint8_t d3d_hle_ready = 0;   // 0: the next call runs the set-up
  uint8_t d3d_mirror = 0;  // mirrors the NV2A model instead of drawing to the window
  uint8_t d3d_interp_fixed = 0;
  uint8_t state_reset = 0;  // the mirror is reset at the first attempt only
  std::unique_ptr<Backend> d3d_backend;
};
extern Dispatch g_dispatch;
extern State g_state;

void d3d_hle_setup();
void d3d_hle_interp_switch();
// Draws what a push buffer's inline index lists describe.
void d3d_hle_run_push_buffer(uint32_t record);
// c58 and c59 from the viewport, the depth scale and the screen offset.
void ViewportConstants(State& state);

// Copies checked guest bytes into the mirror through the library memcpy: on
// the mirror's 4-byte aligned fields the string moves the compiler inlines
// for known sizes cost several times more (measured on the draw refresh).
inline void CopyFromGuest(void* to, uint32_t va, size_t bytes) {
  static void* (*const volatile copy)(void*, const void*, size_t) = std::memcpy;
  copy(to, guest_ptr(va), bytes);
}

// The take list and the rows found to have no dispatch work, read by the
// hooks without the mutex: the take list is filled once, in the call that
// runs the set-up, and seen flags only ever turn on.
struct FastRows {
  uint8_t d3d_take[D3D_ROWS] = {};
  int32_t d3d_take_pop[D3D_ROWS] = {};
  std::atomic<uint8_t> d3d_seen[96] = {};
};
extern FastRows g_fast;

// True when d3d_hle_after has work for the row.
inline bool AfterWork(uint32_t row) {
  return !g_dispatch.d3d_hle_ready || row == 50 || row == 61 || row == 65 || row == 85;
}

// What d3d_hle_call does for a row once the set-up has run, on the live
// guest registers: the row's work under the mutex, a row found without work
// marked seen. The work changes no register, so the hook calls this and
// reads the take itself: the register record and the extra call layer were
// a sixth of an observed call's instructions.
void LockedWorkOnGuestRegs(uint32_t row);
// The same for row R, with the row's tests decided when compiled; one
// instance per row of d3d_funcs.
template <uint32_t R>
void LockedWork();

// The interception mutex; a failure to lock is a system error (only memory
// corruption causes one).
std::unique_lock<std::mutex> LockHle();

// A wrapper's whole call for row R: d3d_hook's steps; unless the call is
// taken, the game's code `orig`, then d3d_after's steps. One instance per
// row of d3d_funcs.
template <int32_t R>
void d3d_wrap(void (*orig)());

}  // namespace gpu
