// x87 renderings: the register stack as doubles in g_regs, the precision
// rule, conversions to integers under the rounding control, and compares into
// fp_cmp and fp_sw. Included through recomp_ops.h.
//
// Operand forms map onto a few helpers: `fadd st(i), st(0)` is
// recomp_fp_add(i, recomp_fp_st(0)); `fiadd word [m]` is
// recomp_fp_add(0, recomp_fp_read_i16(m)); `fst st(i)` is
// recomp_fp_st(i) = recomp_fp_st(0); ficom and ftst are recomp_fp_com with
// the integer operand or 0.0; the p and pp forms follow with recomp_fp_pop().
// Nothing checks stack overflow or underflow.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/recomp_int.h"

enum : uint16_t {
  RECOMP_FP_CW_PC = 0x0300,  // precision control: 0 = 24-bit mantissa
  RECOMP_FP_CW_RC = 0x0C00,  // rounding control: nearest, down, up, toward zero
  RECOMP_FP_SW_C0 = 0x0100,
  RECOMP_FP_SW_C2 = 0x0400,
  RECOMP_FP_SW_C3 = 0x4000,
};

// ---- Stack ---------------------------------------------------------------------------

static inline double& recomp_fp_st(int i) { return g_regs.fp[(g_regs.fp_top + i) & 7]; }

static inline void recomp_fp_push(double v) {
  g_regs.fp_top = (g_regs.fp_top - 1) & 7;
  g_regs.fp[g_regs.fp_top] = v;
}

static inline void recomp_fp_pop(void) { g_regs.fp_top = (g_regs.fp_top + 1) & 7; }

// fld st(i): the copy is taken before the push moves the indices.
static inline void recomp_fp_dup(int i) { recomp_fp_push(recomp_fp_st(i)); }

static inline void recomp_fp_xch(int i) {
  double t = recomp_fp_st(0);
  recomp_fp_st(0) = recomp_fp_st(i);
  recomp_fp_st(i) = t;
}

// ---- Memory operands -----------------------------------------------------------------

static inline double recomp_fp_read_f32(uint32_t va) {
  uint32_t bits = guest_read32(va);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
static inline double recomp_fp_read_f64(uint32_t va) {
  uint64_t bits = guest_read64(va);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
static inline double recomp_fp_read_i16(uint32_t va) { return static_cast<int16_t>(guest_read16(va)); }
static inline double recomp_fp_read_i32(uint32_t va) { return static_cast<int32_t>(guest_read32(va)); }
static inline double recomp_fp_read_i64(uint32_t va) {
  return static_cast<double>(static_cast<int64_t>(guest_read64(va)));
}

static inline void recomp_fp_load_f32(uint32_t va) { recomp_fp_push(recomp_fp_read_f32(va)); }
static inline void recomp_fp_load_f64(uint32_t va) { recomp_fp_push(recomp_fp_read_f64(va)); }
static inline void recomp_fp_load_i16(uint32_t va) { recomp_fp_push(recomp_fp_read_i16(va)); }
static inline void recomp_fp_load_i32(uint32_t va) { recomp_fp_push(recomp_fp_read_i32(va)); }
static inline void recomp_fp_load_i64(uint32_t va) { recomp_fp_push(recomp_fp_read_i64(va)); }

// Constant loads: the doubles nearest the x87's constants.
static inline void recomp_fp_load_one(void) { recomp_fp_push(1.0); }
static inline void recomp_fp_load_zero(void) { recomp_fp_push(0.0); }
static inline void recomp_fp_load_pi(void) { recomp_fp_push(3.141592653589793); }
static inline void recomp_fp_load_l2e(void) { recomp_fp_push(1.4426950408889634); }
static inline void recomp_fp_load_l2t(void) { recomp_fp_push(3.321928094887362); }
static inline void recomp_fp_load_lg2(void) { recomp_fp_push(0.30102999566398120); }
static inline void recomp_fp_load_ln2(void) { recomp_fp_push(0.6931471805599453); }

// fst to a 32-bit float rounds to nearest even whatever the rounding control
// says (the host conversion runs under the default rounding mode).
static inline void recomp_fp_store_f32(uint32_t va) {
  float f = static_cast<float>(recomp_fp_st(0));
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  guest_write32(va, bits);
}
static inline void recomp_fp_store_f64(uint32_t va) {
  uint64_t bits;
  std::memcpy(&bits, &recomp_fp_st(0), 8);
  guest_write64(va, bits);
}

// ---- Precision rule --------------------------------------------------------------------

// Rounds to a 24-bit mantissa keeping the double exponent range: values the
// single format holds as normals (and zero, inf, NaN) go through float; tiny
// and huge ones round only their mantissa so they neither flush nor overflow.
static inline double recomp_fp_round24(double v) {
  double a = std::fabs(v);
  if (v == 0 || std::isinf(v) || std::isnan(v) ||
      (a >= 1.1754943508222875e-38 && a <= 3.4028234663852886e+38))
    return static_cast<float>(v);
  int e;
  double m = std::frexp(v, &e);
  return std::ldexp(static_cast<double>(static_cast<float>(m)), e);
}

static inline double recomp_fp_precision(double v) {
  return (g_regs.fp_cw & RECOMP_FP_CW_PC) == 0 ? recomp_fp_round24(v) : v;
}

// ---- Arithmetic (double precision, then the precision rule) ---------------------------

static inline void recomp_fp_set(int i, double v) { recomp_fp_st(i) = recomp_fp_precision(v); }

static inline void recomp_fp_add(int i, double src) { recomp_fp_set(i, recomp_fp_st(i) + src); }
static inline void recomp_fp_sub(int i, double src) { recomp_fp_set(i, recomp_fp_st(i) - src); }
static inline void recomp_fp_subr(int i, double src) { recomp_fp_set(i, src - recomp_fp_st(i)); }
static inline void recomp_fp_mul(int i, double src) { recomp_fp_set(i, recomp_fp_st(i) * src); }
static inline void recomp_fp_div(int i, double src) { recomp_fp_set(i, recomp_fp_st(i) / src); }
static inline void recomp_fp_divr(int i, double src) { recomp_fp_set(i, src / recomp_fp_st(i)); }
static inline void recomp_fp_sqrt(void) { recomp_fp_set(0, std::sqrt(recomp_fp_st(0))); }

static inline void recomp_fp_chs(void) { recomp_fp_st(0) = -recomp_fp_st(0); }
static inline void recomp_fp_abs(void) { recomp_fp_st(0) = std::fabs(recomp_fp_st(0)); }

// ---- Rounding to integers ----------------------------------------------------------------

// Step 2 of the integer conversion: round by the rounding control. Nearest
// even is spelled with floor and fmod so that it does not depend on the host's
// rounding mode.
static inline double recomp_fp_round_rc(double x, uint16_t cw) {
  switch ((cw >> 10) & 3) {
    case 0: {
      double f = std::floor(x);
      double d = x - f;
      if (d > 0.5) return f + 1;
      if (d == 0.5) return std::fmod(f, 2) != 0 ? f + 1 : f;
      return f;
    }
    case 1: return std::floor(x);
    case 2: return std::ceil(x);
    default: return std::trunc(x);
  }
}

// fist to w bits (16, 32, 64): NaN, infinities and rounded values outside
// [-2^(w-1), 2^(w-1)) give the integer indefinite value 1 << (w-1).
static inline uint64_t recomp_fp_to_int(double x, int w, uint16_t cw) {
  const uint64_t indefinite = uint64_t{1} << (w - 1);
  if (std::isnan(x) || std::isinf(x)) return indefinite;
  double r = recomp_fp_round_rc(x, cw);
  double lim = std::ldexp(1.0, w - 1);
  if (!(r < lim && r >= -lim)) return indefinite;
  uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(r));
  return w == 64 ? v : v & ((uint64_t{1} << w) - 1);
}

static inline uint16_t recomp_fp_to_i16(double x) {
  return static_cast<uint16_t>(recomp_fp_to_int(x, 16, g_regs.fp_cw));
}
static inline uint32_t recomp_fp_to_i32(double x) {
  return static_cast<uint32_t>(recomp_fp_to_int(x, 32, g_regs.fp_cw));
}
static inline uint64_t recomp_fp_to_i64(double x) { return recomp_fp_to_int(x, 64, g_regs.fp_cw); }

static inline void recomp_fp_store_i16(uint32_t va) { guest_write16(va, recomp_fp_to_i16(recomp_fp_st(0))); }
static inline void recomp_fp_store_i32(uint32_t va) { guest_write32(va, recomp_fp_to_i32(recomp_fp_st(0))); }
static inline void recomp_fp_store_i64(uint32_t va) { guest_write64(va, recomp_fp_to_i64(recomp_fp_st(0))); }

// frndint: a zero result keeps the operand's sign (-0.3 to nearest is -0.0).
static inline void recomp_fp_rndint(void) {
  double x = recomp_fp_st(0);
  double r = recomp_fp_round_rc(x, g_regs.fp_cw);
  recomp_fp_st(0) = r == 0 ? std::copysign(0.0, x) : r;
}

// ---- Transcendentals (no precision rule) --------------------------------------------------

static inline void recomp_fp_sin(void) { recomp_fp_st(0) = std::sin(recomp_fp_st(0)); }
static inline void recomp_fp_cos(void) { recomp_fp_st(0) = std::cos(recomp_fp_st(0)); }
static inline void recomp_fp_sincos(void) {
  double x = recomp_fp_st(0);
  recomp_fp_st(0) = std::sin(x);
  recomp_fp_push(std::cos(x));
}
static inline void recomp_fp_ptan(void) {
  recomp_fp_st(0) = std::tan(recomp_fp_st(0));
  recomp_fp_push(1.0);
}
static inline void recomp_fp_patan(void) {
  recomp_fp_st(1) = std::atan2(recomp_fp_st(1), recomp_fp_st(0));
  recomp_fp_pop();
}
static inline void recomp_fp_2xm1(void) { recomp_fp_st(0) = std::exp2(recomp_fp_st(0)) - 1.0; }
static inline void recomp_fp_yl2x(void) {
  recomp_fp_st(1) = recomp_fp_st(1) * std::log2(recomp_fp_st(0));
  recomp_fp_pop();
}
// fscale: st(0) x 2^trunc(st(1)).
static inline void recomp_fp_scale(void) {
  double n = std::trunc(recomp_fp_st(1));
  if (std::isnan(n)) {
    recomp_fp_st(0) = n;
    return;
  }
  int e = n > 100000 ? 100000 : n < -100000 ? -100000 : static_cast<int>(n);
  recomp_fp_st(0) = std::ldexp(recomp_fp_st(0), e);
}
// fprem: the remainder of a truncating division (C2 clear: always complete).
static inline void recomp_fp_prem(void) {
  recomp_fp_st(0) = std::fmod(recomp_fp_st(0), recomp_fp_st(1));
  g_regs.fp_sw &= static_cast<uint16_t>(~RECOMP_FP_SW_C2);
}

// ---- Compares and the status word ------------------------------------------------------------

static inline int32_t recomp_fp_order(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 2;
  return a < b ? -1 : a > b ? 1 : 0;
}

// fcom, fucom, ficom, ftst (src 0.0) and their p/pp forms (pops follow):
// fp_cmp for the conditions, fp_sw for a later fnstsw.
static inline void recomp_fp_com(double src) {
  int32_t c = recomp_fp_order(recomp_fp_st(0), src);
  g_regs.fp_cmp = c;
  uint16_t bits = c == 2    ? RECOMP_FP_SW_C3 | RECOMP_FP_SW_C2 | RECOMP_FP_SW_C0
                  : c == -1 ? RECOMP_FP_SW_C0
                  : c == 0  ? RECOMP_FP_SW_C3
                            : 0;
  g_regs.fp_sw = static_cast<uint16_t>((g_regs.fp_sw & ~(RECOMP_FP_SW_C3 | RECOMP_FP_SW_C2 |
                                                         RECOMP_FP_SW_C0 | 0x0200)) |
                                       bits);
}

// The flags a condition reads after a compare: fcomi/fucomi, or fnstsw
// followed by sahf. C0/CF: less or unordered; C2/PF: unordered; C3/ZF: equal
// or unordered.
static inline RecompFlags recomp_flags_fp_cmp(void) {
  int32_t c = g_regs.fp_cmp;
  return {0, c == -1 || c == 2, false, false, c == 0 || c == 2, c == 2};
}

// fcomi and fucomi (fcomip/fucomip pop afterwards).
static inline RecompFlags recomp_fp_comi(double src) {
  g_regs.fp_cmp = recomp_fp_order(recomp_fp_st(0), src);
  return recomp_flags_fp_cmp();
}

// fnstsw: the condition bits with TOP composed in.
static inline uint16_t recomp_fp_status(void) {
  return static_cast<uint16_t>(g_regs.fp_sw | ((g_regs.fp_top & 7) << 11));
}

static inline void recomp_fp_load_cw(uint32_t va) { g_regs.fp_cw = guest_read16(va); }
static inline void recomp_fp_store_cw(uint32_t va) { guest_write16(va, g_regs.fp_cw); }
