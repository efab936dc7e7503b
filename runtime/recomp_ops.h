// Small helpers that every generated source file includes: each file gets its
// own private copies (static inline). Renderings of instructions whose meaning
// is not a plain transcription of x86 semantics live here and in the headers
// below.
//
// Naming: recomp_<object>_<verb>, the verb being the x86 mnemonic where one
// instruction maps onto one helper. Objects: flags (a flag-setting
// instruction's result and flags), cond (a condition code over them), reg
// (partial registers), fp (the x87 stack), xmm (SSE registers), mm (MMX
// values), str (string instructions), port, tsc, debug. The one-operand
// multiply and divide forms on edx:eax are recomp_mul32, recomp_idiv8 and so on.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/recomp.h"
#include "runtime/recomp_int.h"
#include "runtime/recomp_mmx.h"
#include "runtime/recomp_sse.h"
#include "runtime/recomp_x87.h"
#include "runtime/vcpu.h"

// ---- Device-register form -----------------------------------------------------
// Used only for the 32-bit loads and stores of the few functions that touch
// graphics or USB registers through a pointer loaded from memory. The model's
// function runs inside a host-code section, so no lock of the model is held
// across a preemption or a suspension.

static inline uint32_t recomp_dev_read32(uint32_t a) {
  if (a + 0x03000000u <= 0x00FFFFFFu && nv2a_reg_live()) {
    VcpuHostSection hs;
    return nv2a_reg_read32(a - 0xFD000000u);
  }
  if ((a & 0xFFFF0000u) == 0xFED00000u) {
    VcpuHostSection hs;
    uint32_t v;
    if (xbox_OhciRead32(a, &v)) return v;
  }
  return guest_read32(a);
}

static inline void recomp_dev_write32(uint32_t a, uint32_t v) {
  if (a + 0x03000000u <= 0x00FFFFFFu && nv2a_reg_live()) {
    VcpuHostSection hs;
    nv2a_reg_write32(a - 0xFD000000u, v);
    return;
  }
  if ((a & 0xFFFF0000u) == 0xFED00000u) {
    VcpuHostSection hs;
    if (xbox_OhciWrite32(a, v)) return;
  }
  guest_write32(a, v);
}

// ---- Locked read-modify-writes -------------------------------------------------
// lock xadd, lock cmpxchg (and cmpxchg8b), xchg with memory (always locked on
// x86) and lock add/sub/and/or/xor/inc/dec are host atomics of the same width
// on guest memory. Each returns the old value, from which the flag helpers
// compute the flags of the operation.

template <typename T>
static inline T* recomp_lock_ptr(uint32_t va) {
  return reinterpret_cast<T*>(guest_ptr(va));
}
template <typename T>
static inline T recomp_lock_xadd(uint32_t va, T v) {
  return __atomic_fetch_add(recomp_lock_ptr<T>(va), v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T recomp_lock_sub(uint32_t va, T v) {
  return __atomic_fetch_sub(recomp_lock_ptr<T>(va), v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T recomp_lock_and(uint32_t va, T v) {
  return __atomic_fetch_and(recomp_lock_ptr<T>(va), v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T recomp_lock_or(uint32_t va, T v) {
  return __atomic_fetch_or(recomp_lock_ptr<T>(va), v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T recomp_lock_xor(uint32_t va, T v) {
  return __atomic_fetch_xor(recomp_lock_ptr<T>(va), v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T recomp_lock_xchg(uint32_t va, T v) {
  return __atomic_exchange_n(recomp_lock_ptr<T>(va), v, __ATOMIC_SEQ_CST);
}
// Stores `desired` when memory equals `expected`; returns the old memory value.
// The caller writes it to the accumulator when it differs (ZF clear), and the
// flags are those of cmp accumulator, old.
template <typename T>
static inline T recomp_lock_cmpxchg(uint32_t va, T expected, T desired) {
  __atomic_compare_exchange_n(recomp_lock_ptr<T>(va), &expected, desired, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;
}

// ---- Polling loops --------------------------------------------------------------
// One thread-local counter per instrumented loop; every 1024th pass backs off.

static inline void recomp_loop_pass(int counter, uint32_t loop_va) {
  if ((++g_recomp_loop_counters[counter] & 0x3FFu) == 0) recomp_spin_pause(loop_va);
}

// ---- Ports, time-stamp counter, debug service ------------------------------------

// in al/ax/eax: only the low 8, 16 or 32 bits of eax change.
static inline void recomp_port_in(uint16_t port, int size) {
  uint32_t v = xbox_PortIn(port, size);
  if (size == 1)
    recomp_reg_write8lo(g_regs.eax, v);
  else if (size == 2)
    recomp_reg_write16(g_regs.eax, v);
  else
    g_regs.eax = v;
}

static inline void recomp_port_out(uint16_t port, int size) {
  uint32_t v = size == 1 ? g_regs.eax & 0xFFu : size == 2 ? g_regs.eax & 0xFFFFu : g_regs.eax;
  xbox_PortOut(port, v, size);
}

static inline void recomp_tsc_read(void) {
  uint64_t t = xbox_ReadTimeStampCounter();
  g_regs.eax = static_cast<uint32_t>(t);
  g_regs.edx = static_cast<uint32_t>(t >> 32);
}

// int 2Dh: execution continues with the next instruction.
static inline void recomp_debug_int2d(void) { recomp_debug_service(g_regs.eax, g_regs.ecx); }

// ---- String instructions ------------------------------------------------------------
// Elements of 1, 2 or 4 bytes at esi/edi; df set walks downward. rep forms
// leave ecx 0 and the pointers moved by count x size.

static inline uint32_t recomp_str_read(uint32_t va, int size) {
  return size == 1 ? guest_read8(va) : size == 2 ? guest_read16(va) : guest_read32(va);
}
static inline void recomp_str_write(uint32_t va, uint32_t v, int size) {
  if (size == 1)
    guest_write8(va, static_cast<uint8_t>(v));
  else if (size == 2)
    guest_write16(va, static_cast<uint16_t>(v));
  else
    guest_write32(va, v);
}
static inline uint32_t recomp_str_step(int size) {
  return g_regs.df ? 0u - static_cast<uint32_t>(size) : static_cast<uint32_t>(size);
}
static inline RecompFlags recomp_flags_sub_size(uint32_t a, uint32_t b, int size) {
  return size == 1 ? recomp_flags_sub8(a, b) : size == 2 ? recomp_flags_sub16(a, b) : recomp_flags_sub32(a, b);
}

// Lowest guest address of the n elements starting at va, or -1 when the run
// wraps around the 4 GiB guest space (such runs go element by element).
static inline int64_t recomp_str_run_base(uint32_t va, uint32_t n, int size) {
  int64_t lo = g_regs.df ? int64_t{va} - int64_t{n - 1} * size : int64_t{va};
  return lo < 0 || lo + int64_t{n} * size > (int64_t{1} << 32) ? -1 : lo;
}

static inline void recomp_str_movs(int size) {
  recomp_str_write(g_regs.edi, recomp_str_read(g_regs.esi, size), size);
  g_regs.esi += recomp_str_step(size);
  g_regs.edi += recomp_str_step(size);
}

// A copy whose destination trails its source in the direction of travel (or
// does not overlap it) reads every element before it is overwritten, which is
// what memmove does; a destination ahead of an overlapping source repeats the
// first elements as the console does, so that case runs element by element.
static inline void recomp_str_rep_movs(int size) {
  uint32_t n = g_regs.ecx;
  if (n == 0) return;
  uint32_t step = recomp_str_step(size);
  int64_t s = recomp_str_run_base(g_regs.esi, n, size);
  int64_t d = recomp_str_run_base(g_regs.edi, n, size);
  int64_t bytes = int64_t{n} * size;
  bool ahead = g_regs.df ? d < s : d > s;
  if (s >= 0 && d >= 0 && (!ahead || d >= s + bytes || s >= d + bytes)) {
    std::memmove(guest_ptr(static_cast<uint32_t>(d)), guest_ptr(static_cast<uint32_t>(s)),
                 static_cast<size_t>(bytes));
  } else {
    uint32_t si = g_regs.esi, di = g_regs.edi;
    for (uint32_t i = 0; i < n; i++, si += step, di += step)
      recomp_str_write(di, recomp_str_read(si, size), size);
  }
  g_regs.esi += n * step;
  g_regs.edi += n * step;
  g_regs.ecx = 0;
}

static inline void recomp_str_stos(int size) {
  recomp_str_write(g_regs.edi, g_regs.eax, size);
  g_regs.edi += recomp_str_step(size);
}

static inline void recomp_str_rep_stos(int size) {
  uint32_t n = g_regs.ecx;
  if (n == 0) return;
  uint32_t step = recomp_str_step(size);
  int64_t d = recomp_str_run_base(g_regs.edi, n, size);
  if (d >= 0 && size == 1) {
    std::memset(guest_ptr(static_cast<uint32_t>(d)), static_cast<int>(g_regs.eax & 0xFFu), n);
  } else if (d >= 0) {
    uint8_t* p = guest_ptr(static_cast<uint32_t>(d));
    uint32_t v = g_regs.eax;
    for (uint32_t i = 0; i < n; i++) std::memcpy(p + size_t{i} * size, &v, size);
  } else {
    uint32_t di = g_regs.edi;
    for (uint32_t i = 0; i < n; i++, di += step) recomp_str_write(di, g_regs.eax, size);
  }
  g_regs.edi += n * step;
  g_regs.ecx = 0;
}

static inline void recomp_str_lods(int size) {
  uint32_t v = recomp_str_read(g_regs.esi, size);
  if (size == 1)
    recomp_reg_write8lo(g_regs.eax, v);
  else if (size == 2)
    recomp_reg_write16(g_regs.eax, v);
  else
    g_regs.eax = v;
  g_regs.esi += recomp_str_step(size);
}

static inline void recomp_str_rep_lods(int size) {
  uint32_t n = g_regs.ecx;
  if (n == 0) return;
  g_regs.esi += (n - 1) * recomp_str_step(size);
  recomp_str_lods(size);
  g_regs.ecx = 0;
}

// cmps compares [esi] with [edi], scas al/ax/eax with [edi]; both set the
// flags of the subtraction.
static inline RecompFlags recomp_str_cmps(int size) {
  RecompFlags f = recomp_flags_sub_size(recomp_str_read(g_regs.esi, size), recomp_str_read(g_regs.edi, size), size);
  g_regs.esi += recomp_str_step(size);
  g_regs.edi += recomp_str_step(size);
  return f;
}

static inline RecompFlags recomp_str_scas(int size) {
  RecompFlags f = recomp_flags_sub_size(g_regs.eax, recomp_str_read(g_regs.edi, size), size);
  g_regs.edi += recomp_str_step(size);
  return f;
}

// repe/repne: each pass compares, counts ecx down, then stops when ZF is
// clear (repe) or set (repne). The result is the last compare's flags, or
// `prev` when ecx was 0 and nothing ran; ecx is what is left, as on x86.
template <bool kStopOnEqual, RecompFlags (*kCompare)(int)>
static inline RecompFlags recomp_str_rep_compare(int size, RecompFlags prev) {
  RecompFlags f = prev;
  while (g_regs.ecx != 0) {
    f = kCompare(size);
    g_regs.ecx--;
    if (f.zf == kStopOnEqual) break;
  }
  return f;
}
static inline RecompFlags recomp_str_repe_cmps(int size, RecompFlags prev) {
  return recomp_str_rep_compare<false, recomp_str_cmps>(size, prev);
}
static inline RecompFlags recomp_str_repne_cmps(int size, RecompFlags prev) {
  return recomp_str_rep_compare<true, recomp_str_cmps>(size, prev);
}
static inline RecompFlags recomp_str_repe_scas(int size, RecompFlags prev) {
  return recomp_str_rep_compare<false, recomp_str_scas>(size, prev);
}
static inline RecompFlags recomp_str_repne_scas(int size, RecompFlags prev) {
  return recomp_str_rep_compare<true, recomp_str_scas>(size, prev);
}
