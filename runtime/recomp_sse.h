// SSE renderings on the xmm fields: loads and stores, lane-wise arithmetic
// with x86's operand-order rules, logic, shuffles, compares and conversions.
// Included through recomp_ops.h.
//
// Packed helpers take the destination and the source register
// (recomp_xmm_addps(g_regs.xmm1, g_regs.xmm2)); a memory source is loaded
// first with recomp_xmm_load128 into a local. Scalar helpers take the source
// lane as a value. There is no MXCSR: conversions round to nearest even and no
// SSE exception is raised.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/recomp_int.h"

// ---- Loads and stores -----------------------------------------------------------------
// 16 bytes as two little-endian halves; no alignment requirement.

static inline void recomp_xmm_load128(RecompXmm& d, uint32_t va) {
  d.u64[0] = guest_read64(va);
  d.u64[1] = guest_read64(va + 8);
}
static inline void recomp_xmm_store128(uint32_t va, const RecompXmm& s) {
  guest_write64(va, s.u64[0]);
  guest_write64(va + 8, s.u64[1]);
}

// movss/movsd from memory zero the upper lanes; between registers they keep them.
static inline void recomp_xmm_load_ss(RecompXmm& d, uint32_t va) {
  d.u64[0] = guest_read32(va);
  d.u64[1] = 0;
}
static inline void recomp_xmm_load_sd(RecompXmm& d, uint32_t va) {
  d.u64[0] = guest_read64(va);
  d.u64[1] = 0;
}
static inline void recomp_xmm_move_ss(RecompXmm& d, const RecompXmm& s) { d.u32[0] = s.u32[0]; }
static inline void recomp_xmm_move_sd(RecompXmm& d, const RecompXmm& s) { d.u64[0] = s.u64[0]; }
static inline void recomp_xmm_store_ss(uint32_t va, const RecompXmm& s) { guest_write32(va, s.u32[0]); }
static inline void recomp_xmm_store_sd(uint32_t va, const RecompXmm& s) { guest_write64(va, s.u64[0]); }

// movlps/movhps (and the pd forms): one half from or to memory.
static inline void recomp_xmm_load_lo64(RecompXmm& d, uint32_t va) { d.u64[0] = guest_read64(va); }
static inline void recomp_xmm_load_hi64(RecompXmm& d, uint32_t va) { d.u64[1] = guest_read64(va); }
static inline void recomp_xmm_store_lo64(uint32_t va, const RecompXmm& s) { guest_write64(va, s.u64[0]); }
static inline void recomp_xmm_store_hi64(uint32_t va, const RecompXmm& s) { guest_write64(va, s.u64[1]); }
static inline void recomp_xmm_movhlps(RecompXmm& d, const RecompXmm& s) { d.u64[0] = s.u64[1]; }
static inline void recomp_xmm_movlhps(RecompXmm& d, const RecompXmm& s) { d.u64[1] = s.u64[0]; }

// ---- Lane-wise arithmetic --------------------------------------------------------------
// minps/maxps return the source lane unless the destination lane is strictly
// less (greater): a NaN in either lane, or two zeros of any sign, give the source.

static inline float recomp_lane_min(float a, float b) { return a < b ? a : b; }
static inline float recomp_lane_max(float a, float b) { return a > b ? a : b; }
static inline double recomp_lane_min(double a, double b) { return a < b ? a : b; }
static inline double recomp_lane_max(double a, double b) { return a > b ? a : b; }

#define RECOMP_XMM_ARITH(name, EXPR)                                         \
  static inline void recomp_xmm_##name##ps(RecompXmm& d, RecompXmm s) {      \
    for (int i = 0; i < 4; i++) {                                            \
      float a = d.f32[i], b = s.f32[i];                                      \
      d.f32[i] = (EXPR);                                                     \
    }                                                                        \
  }                                                                          \
  static inline void recomp_xmm_##name##ss(RecompXmm& d, float b) {          \
    float a = d.f32[0];                                                      \
    d.f32[0] = (EXPR);                                                       \
  }                                                                          \
  static inline void recomp_xmm_##name##pd(RecompXmm& d, RecompXmm s) {      \
    for (int i = 0; i < 2; i++) {                                            \
      double a = d.f64[i], b = s.f64[i];                                     \
      d.f64[i] = (EXPR);                                                     \
    }                                                                        \
  }                                                                          \
  static inline void recomp_xmm_##name##sd(RecompXmm& d, double b) {         \
    double a = d.f64[0];                                                     \
    d.f64[0] = (EXPR);                                                       \
  }

RECOMP_XMM_ARITH(add, a + b)
RECOMP_XMM_ARITH(sub, a - b)
RECOMP_XMM_ARITH(mul, a * b)
RECOMP_XMM_ARITH(div, a / b)
RECOMP_XMM_ARITH(min, recomp_lane_min(a, b))
RECOMP_XMM_ARITH(max, recomp_lane_max(a, b))
RECOMP_XMM_ARITH(sqrt, ((void)a, std::sqrt(b)))
#undef RECOMP_XMM_ARITH

// ---- Logic (ps and pd alike) --------------------------------------------------------------

static inline void recomp_xmm_and(RecompXmm& d, RecompXmm s) {
  d.u64[0] &= s.u64[0];
  d.u64[1] &= s.u64[1];
}
static inline void recomp_xmm_andn(RecompXmm& d, RecompXmm s) {
  d.u64[0] = ~d.u64[0] & s.u64[0];
  d.u64[1] = ~d.u64[1] & s.u64[1];
}
static inline void recomp_xmm_or(RecompXmm& d, RecompXmm s) {
  d.u64[0] |= s.u64[0];
  d.u64[1] |= s.u64[1];
}
static inline void recomp_xmm_xor(RecompXmm& d, RecompXmm s) {
  d.u64[0] ^= s.u64[0];
  d.u64[1] ^= s.u64[1];
}

// ---- Shuffles and unpacks -------------------------------------------------------------------

static inline void recomp_xmm_shufps(RecompXmm& d, RecompXmm s, uint8_t imm) {
  RecompXmm r;
  r.u32[0] = d.u32[imm & 3];
  r.u32[1] = d.u32[(imm >> 2) & 3];
  r.u32[2] = s.u32[(imm >> 4) & 3];
  r.u32[3] = s.u32[(imm >> 6) & 3];
  d = r;
}
static inline void recomp_xmm_unpcklps(RecompXmm& d, RecompXmm s) {
  d.u32[3] = s.u32[1];
  d.u32[2] = d.u32[1];
  d.u32[1] = s.u32[0];
}
static inline void recomp_xmm_unpckhps(RecompXmm& d, RecompXmm s) {
  d.u32[0] = d.u32[2];
  d.u32[1] = s.u32[2];
  d.u32[2] = d.u32[3];
  d.u32[3] = s.u32[3];
}
static inline void recomp_xmm_unpcklpd(RecompXmm& d, RecompXmm s) { d.u64[1] = s.u64[0]; }
static inline void recomp_xmm_unpckhpd(RecompXmm& d, RecompXmm s) {
  d.u64[0] = d.u64[1];
  d.u64[1] = s.u64[1];
}

// ---- Compares ---------------------------------------------------------------------------------
// Predicates 0-7 of cmpps: eq, lt, le, unord, neq, nlt, nle, ord. A lane
// becomes all ones when the predicate holds; NaN makes the ordered ones false.

template <typename T>
static inline bool recomp_lane_pred(T a, T b, int pred) {
  switch (pred & 7) {
    case 0: return a == b;
    case 1: return a < b;
    case 2: return a <= b;
    case 3: return std::isnan(a) || std::isnan(b);
    case 4: return !(a == b);
    case 5: return !(a < b);
    case 6: return !(a <= b);
    default: return !std::isnan(a) && !std::isnan(b);
  }
}

static inline void recomp_xmm_cmpps(RecompXmm& d, RecompXmm s, int pred) {
  for (int i = 0; i < 4; i++) d.u32[i] = recomp_lane_pred(d.f32[i], s.f32[i], pred) ? ~0u : 0u;
}
static inline void recomp_xmm_cmpss(RecompXmm& d, float b, int pred) {
  d.u32[0] = recomp_lane_pred(d.f32[0], b, pred) ? ~0u : 0u;
}
static inline void recomp_xmm_cmppd(RecompXmm& d, RecompXmm s, int pred) {
  for (int i = 0; i < 2; i++) d.u64[i] = recomp_lane_pred(d.f64[i], s.f64[i], pred) ? ~0ull : 0ull;
}
static inline void recomp_xmm_cmpsd(RecompXmm& d, double b, int pred) {
  d.u64[0] = recomp_lane_pred(d.f64[0], b, pred) ? ~0ull : 0ull;
}

static inline uint32_t recomp_xmm_movmskps(const RecompXmm& s) {
  return (s.u32[0] >> 31) | ((s.u32[1] >> 31) << 1) | ((s.u32[2] >> 31) << 2) |
         ((s.u32[3] >> 31) << 3);
}
static inline uint32_t recomp_xmm_movmskpd(const RecompXmm& s) {
  return static_cast<uint32_t>((s.u64[0] >> 63) | ((s.u64[1] >> 63) << 1));
}

// comiss/ucomiss/comisd/ucomisd: ZF, PF, CF as after an x87 fcomi; OF, SF clear.
static inline RecompFlags recomp_flags_comis(double a, double b) {
  bool un = std::isnan(a) || std::isnan(b);
  return {0, un || a < b, false, false, un || a == b, un};
}

// ---- Conversions ---------------------------------------------------------------------------------

// cvttss2si/cvttsd2si: toward zero; NaN, infinities and results outside
// int32 give 0x80000000.
static inline uint32_t recomp_cvtt_i32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(x));
}

// cvtss2si/cvtsd2si and the packed forms: nearest even whatever the host's
// rounding mode, so it is spelled out rather than left to rint.
static inline uint32_t recomp_cvt_i32(double x) {
  if (std::isnan(x)) return 0x80000000u;
  double f = std::floor(x);
  double d = x - f;
  double r = d > 0.5 || (d == 0.5 && std::fmod(f, 2) != 0) ? f + 1 : f;
  if (!(r >= -2147483648.0 && r < 2147483648.0)) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(r));
}

static inline void recomp_xmm_cvtps2dq(RecompXmm& d, RecompXmm s) {
  for (int i = 0; i < 4; i++) d.u32[i] = recomp_cvt_i32(s.f32[i]);
}
static inline void recomp_xmm_cvttps2dq(RecompXmm& d, RecompXmm s) {
  for (int i = 0; i < 4; i++) d.u32[i] = recomp_cvtt_i32(s.f32[i]);
}
static inline void recomp_xmm_cvtpd2dq(RecompXmm& d, RecompXmm s) {
  d.u32[0] = recomp_cvt_i32(s.f64[0]);
  d.u32[1] = recomp_cvt_i32(s.f64[1]);
  d.u64[1] = 0;
}
static inline void recomp_xmm_cvttpd2dq(RecompXmm& d, RecompXmm s) {
  d.u32[0] = recomp_cvtt_i32(s.f64[0]);
  d.u32[1] = recomp_cvtt_i32(s.f64[1]);
  d.u64[1] = 0;
}
static inline void recomp_xmm_cvtdq2ps(RecompXmm& d, RecompXmm s) {
  for (int i = 0; i < 4; i++) d.f32[i] = static_cast<float>(s.i32[i]);
}
static inline void recomp_xmm_cvtdq2pd(RecompXmm& d, RecompXmm s) {
  double lo = s.i32[0], hi = s.i32[1];
  d.f64[0] = lo;
  d.f64[1] = hi;
}
static inline void recomp_xmm_cvtps2pd(RecompXmm& d, RecompXmm s) {
  double lo = s.f32[0], hi = s.f32[1];
  d.f64[0] = lo;
  d.f64[1] = hi;
}
static inline void recomp_xmm_cvtpd2ps(RecompXmm& d, RecompXmm s) {
  d.f32[0] = static_cast<float>(s.f64[0]);
  d.f32[1] = static_cast<float>(s.f64[1]);
  d.u64[1] = 0;
}
// Scalar conversions into lane 0 keep the other lanes.
static inline void recomp_xmm_cvtsi2ss(RecompXmm& d, uint32_t v) {
  d.f32[0] = static_cast<float>(static_cast<int32_t>(v));
}
static inline void recomp_xmm_cvtsi2sd(RecompXmm& d, uint32_t v) {
  d.f64[0] = static_cast<int32_t>(v);
}
static inline void recomp_xmm_cvtss2sd(RecompXmm& d, float v) { d.f64[0] = v; }
static inline void recomp_xmm_cvtsd2ss(RecompXmm& d, double v) { d.f32[0] = static_cast<float>(v); }
