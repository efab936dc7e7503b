// Small helpers that every generated source file includes: each file gets its
// own private copies (static inline). Renderings of instructions whose meaning
// is not a plain transcription of x86 semantics live here.
#pragma once

#include <cmath>
#include <cstdint>

#include "runtime/recomp.h"

// ---- Device-register form -----------------------------------------------------
// Used only for the 32-bit loads and stores of the few functions that touch
// graphics or USB registers through a pointer loaded from memory.

static inline uint32_t recomp_dev_read32(uint32_t a) {
  if (a + 0x03000000u <= 0x00FFFFFFu && nv2a_reg_live()) return nv2a_reg_read32(a - 0xFD000000u);
  if ((a & 0xFFFF0000u) == 0xFED00000u) {
    uint32_t v;
    if (xbox_OhciRead32(a, &v)) return v;
  }
  return guest_read32(a);
}

static inline void recomp_dev_write32(uint32_t a, uint32_t v) {
  if (a + 0x03000000u <= 0x00FFFFFFu && nv2a_reg_live()) {
    nv2a_reg_write32(a - 0xFD000000u, v);
    return;
  }
  if ((a & 0xFFFF0000u) == 0xFED00000u && xbox_OhciWrite32(a, v)) return;
  guest_write32(a, v);
}

// ---- Polling loops --------------------------------------------------------------
// One thread-local counter per instrumented loop; every 1024th pass backs off.

static inline void recomp_loop_pass(int counter, uint32_t loop_va) {
  if ((++g_recomp_loop_counters[counter] & 0x3FFu) == 0) recomp_spin_pause(loop_va);
}
