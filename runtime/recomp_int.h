// Integer renderings: flags of a flag-setting instruction as a value, the x86
// condition codes over it, partial register writes, and the one-operand
// multiply and divide forms on edx:eax. Included through recomp_ops.h.
//
// There is no flags register. A flag-setting instruction becomes a call of a
// recomp_flags_<op><width> helper that returns its result and the flags it
// defines as a RecompFlags value; the following jcc, setcc, cmovcc, adc or sbb
// reads that value through recomp_cond_<cc>. cmp is sub and test is and with
// the result thrown away. The compiler drops the fields a use does not read
// (GCC folds `cmp a, b; jl` back into one signed compare).
//
// Instructions that leave some flags as they were take the preceding value as
// `prev` and copy those flags from it: inc and dec keep CF; rotates keep SF, ZF
// and PF; a shift or rotate whose count masks to 0 keeps all of them (and its
// operand), as does a rep-prefixed compare whose count is 0. A function whose
// first flag use has no producer before it passes RecompFlags{} (flags never
// cross a call or a jump between functions). stc, clc and cmc write `cf`.
#pragma once

#include <csignal>
#include <cstdint>

#include "runtime/recomp.h"

struct RecompFlags {
  uint32_t res;  // result at the operand width, zero-extended
  bool cf, of, sf, zf, pf;
};

// ---- Partial register writes ---------------------------------------------------
// al/bl/cl/dl, ah/bh/ch/dh and ax/bx/...: only their bits of the field change.

static inline void recomp_reg_write8lo(uint32_t& reg, uint32_t v) {
  reg = (reg & 0xFFFFFF00u) | (v & 0xFFu);
}
static inline void recomp_reg_write8hi(uint32_t& reg, uint32_t v) {
  reg = (reg & 0xFFFF00FFu) | ((v & 0xFFu) << 8);
}
static inline void recomp_reg_write16(uint32_t& reg, uint32_t v) {
  reg = (reg & 0xFFFF0000u) | (v & 0xFFFFu);
}
static inline uint32_t recomp_reg_read8hi(uint32_t reg) { return (reg >> 8) & 0xFFu; }

// ---- Flags at a width ------------------------------------------------------------

template <int W>
static inline constexpr uint32_t recomp_width_mask() {
  return W == 32 ? 0xFFFFFFFFu : (1u << W) - 1u;
}

template <int W>
static inline bool recomp_msb(uint32_t v) {
  return (v >> (W - 1)) & 1u;
}

// SF, ZF and PF from the result; PF is the even parity of its low byte.
template <int W>
static inline RecompFlags recomp_flags_make(uint32_t res, bool cf, bool of) {
  res &= recomp_width_mask<W>();
  return {res, cf, of, recomp_msb<W>(res), res == 0, !__builtin_parity(res & 0xFFu)};
}

template <int W>
static inline RecompFlags recomp_flags_adc(uint32_t a, uint32_t b, bool cf) {
  constexpr uint32_t m = recomp_width_mask<W>();
  a &= m;
  b &= m;
  uint64_t wide = uint64_t{a} + b + (cf ? 1 : 0);
  uint32_t res = static_cast<uint32_t>(wide) & m;
  return recomp_flags_make<W>(res, (wide >> W) & 1, recomp_msb<W>((a ^ res) & (b ^ res)));
}

template <int W>
static inline RecompFlags recomp_flags_sbb(uint32_t a, uint32_t b, bool cf) {
  constexpr uint32_t m = recomp_width_mask<W>();
  a &= m;
  b &= m;
  uint32_t res = (a - b - (cf ? 1 : 0)) & m;
  bool borrow = uint64_t{a} < uint64_t{b} + (cf ? 1 : 0);
  return recomp_flags_make<W>(res, borrow, recomp_msb<W>((a ^ b) & (a ^ res)));
}

// sub (and cmp) on its own: OF spelled as "the sign of the true difference
// differs from the sign of the result", so that a following signed condition
// folds back into one signed compare.
template <int W>
static inline RecompFlags recomp_flags_sub(uint32_t a, uint32_t b) {
  constexpr uint32_t m = recomp_width_mask<W>();
  constexpr int s = 32 - W;
  a &= m;
  b &= m;
  uint32_t res = (a - b) & m;
  bool sf = recomp_msb<W>(res);
  bool lt = (static_cast<int32_t>(a << s) >> s) < (static_cast<int32_t>(b << s) >> s);
  return {res, a < b, lt != sf, sf, res == 0, !__builtin_parity(res & 0xFFu)};
}

template <int W>
static inline RecompFlags recomp_flags_logic(uint32_t res) {
  return recomp_flags_make<W>(res, false, false);
}

template <int W>
static inline RecompFlags recomp_flags_neg(uint32_t a) {
  constexpr uint32_t m = recomp_width_mask<W>();
  a &= m;
  return recomp_flags_make<W>(0u - a, a != 0, a == (1u << (W - 1)));
}

template <int W>
static inline RecompFlags recomp_flags_inc(uint32_t a, RecompFlags prev) {
  RecompFlags f = recomp_flags_adc<W>(a, 1, false);
  f.cf = prev.cf;
  return f;
}

template <int W>
static inline RecompFlags recomp_flags_dec(uint32_t a, RecompFlags prev) {
  RecompFlags f = recomp_flags_sbb<W>(a, 1, false);
  f.cf = prev.cf;
  return f;
}

// Shifts and rotates mask the count to 5 bits (the 8- and 16-bit forms too).
// x86 defines OF only for a count of 1 (other counts get the same formula),
// and SHL/SHR's CF only for counts below the width; beyond it CF follows the
// bit-serial definition, the last bit out (0 once every bit has left).
template <int W>
static inline RecompFlags recomp_flags_shl(uint32_t a, uint32_t count, RecompFlags prev) {
  a &= recomp_width_mask<W>();
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  uint64_t wide = uint64_t{a} << n;
  uint32_t res = static_cast<uint32_t>(wide) & recomp_width_mask<W>();
  bool cf = (wide >> W) & 1;
  return recomp_flags_make<W>(res, cf, recomp_msb<W>(res) != cf);
}

template <int W>
static inline RecompFlags recomp_flags_shr(uint32_t a, uint32_t count, RecompFlags prev) {
  a &= recomp_width_mask<W>();
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  return recomp_flags_make<W>(a >> n, (a >> (n - 1)) & 1, recomp_msb<W>(a));
}

template <int W>
static inline RecompFlags recomp_flags_sar(uint32_t a, uint32_t count, RecompFlags prev) {
  a &= recomp_width_mask<W>();
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  int32_t s = static_cast<int32_t>(a << (32 - W)) >> (32 - W);
  return recomp_flags_make<W>(static_cast<uint32_t>(s >> n), (s >> (n - 1)) & 1, false);
}

// Rotates change only CF and OF.
template <int W>
static inline RecompFlags recomp_flags_rol(uint32_t a, uint32_t count, RecompFlags prev) {
  constexpr uint32_t m = recomp_width_mask<W>();
  a &= m;
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  uint32_t r = n % W;
  uint32_t res = r ? ((a << r) | (a >> (W - r))) & m : a;
  bool cf = res & 1;
  return {res, cf, recomp_msb<W>(res) != cf, prev.sf, prev.zf, prev.pf};
}

template <int W>
static inline RecompFlags recomp_flags_ror(uint32_t a, uint32_t count, RecompFlags prev) {
  constexpr uint32_t m = recomp_width_mask<W>();
  a &= m;
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  uint32_t r = n % W;
  uint32_t res = r ? ((a >> r) | (a << (W - r))) & m : a;
  bool msb = recomp_msb<W>(res);
  return {res, msb, msb != (((res >> (W - 2)) & 1) != 0), prev.sf, prev.zf, prev.pf};
}

// rcl and rcr rotate the W+1-bit value CF:operand; the 8- and 16-bit forms
// take the masked count modulo 9 and 17.
template <int W>
static inline RecompFlags recomp_flags_rcl(uint32_t a, uint32_t count, RecompFlags prev) {
  constexpr uint64_t m1 = (uint64_t{1} << (W + 1)) - 1;
  a &= recomp_width_mask<W>();
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  uint32_t t = n % (W + 1);
  uint64_t v = (uint64_t{prev.cf} << W) | a;
  if (t) v = ((v << t) | (v >> (W + 1 - t))) & m1;
  uint32_t res = static_cast<uint32_t>(v) & recomp_width_mask<W>();
  bool cf = (v >> W) & 1;
  return {res, cf, recomp_msb<W>(res) != cf, prev.sf, prev.zf, prev.pf};
}

template <int W>
static inline RecompFlags recomp_flags_rcr(uint32_t a, uint32_t count, RecompFlags prev) {
  constexpr uint64_t m1 = (uint64_t{1} << (W + 1)) - 1;
  a &= recomp_width_mask<W>();
  uint32_t n = count & 31;
  if (n == 0) return {a, prev.cf, prev.of, prev.sf, prev.zf, prev.pf};
  uint32_t t = n % (W + 1);
  uint64_t v = (uint64_t{prev.cf} << W) | a;
  if (t) v = ((v >> t) | (v << (W + 1 - t))) & m1;
  uint32_t res = static_cast<uint32_t>(v) & recomp_width_mask<W>();
  return {res, ((v >> W) & 1) != 0, recomp_msb<W>(a) != prev.cf, prev.sf, prev.zf, prev.pf};
}

// Two- and three-operand imul: the truncated product; CF = OF = it does not
// fit the signed width. SF, ZF and PF are undefined on x86; they follow res.
template <int W>
static inline RecompFlags recomp_flags_imul(uint32_t a, uint32_t b) {
  constexpr int s = 32 - W;
  int64_t p = int64_t{static_cast<int32_t>(a << s) >> s} * (static_cast<int32_t>(b << s) >> s);
  uint32_t res = static_cast<uint32_t>(p) & recomp_width_mask<W>();
  bool ovf = p != int64_t{static_cast<int32_t>(res << s) >> s};
  return recomp_flags_make<W>(res, ovf, ovf);
}

#define RECOMP_FLAGS_WIDTHS(W)                                                                   \
  static inline RecompFlags recomp_flags_add##W(uint32_t a, uint32_t b) {                        \
    return recomp_flags_adc<W>(a, b, false);                                                     \
  }                                                                                              \
  static inline RecompFlags recomp_flags_adc##W(uint32_t a, uint32_t b, bool cf) {               \
    return recomp_flags_adc<W>(a, b, cf);                                                        \
  }                                                                                              \
  static inline RecompFlags recomp_flags_sub##W(uint32_t a, uint32_t b) {                        \
    return recomp_flags_sub<W>(a, b);                                                            \
  }                                                                                              \
  static inline RecompFlags recomp_flags_sbb##W(uint32_t a, uint32_t b, bool cf) {               \
    return recomp_flags_sbb<W>(a, b, cf);                                                        \
  }                                                                                              \
  static inline RecompFlags recomp_flags_and##W(uint32_t a, uint32_t b) {                        \
    return recomp_flags_logic<W>(a & b);                                                         \
  }                                                                                              \
  static inline RecompFlags recomp_flags_or##W(uint32_t a, uint32_t b) {                         \
    return recomp_flags_logic<W>(a | b);                                                         \
  }                                                                                              \
  static inline RecompFlags recomp_flags_xor##W(uint32_t a, uint32_t b) {                        \
    return recomp_flags_logic<W>(a ^ b);                                                         \
  }                                                                                              \
  static inline RecompFlags recomp_flags_neg##W(uint32_t a) { return recomp_flags_neg<W>(a); }   \
  static inline RecompFlags recomp_flags_inc##W(uint32_t a, RecompFlags prev) {                  \
    return recomp_flags_inc<W>(a, prev);                                                         \
  }                                                                                              \
  static inline RecompFlags recomp_flags_dec##W(uint32_t a, RecompFlags prev) {                  \
    return recomp_flags_dec<W>(a, prev);                                                         \
  }                                                                                              \
  static inline RecompFlags recomp_flags_shl##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_shl<W>(a, n, prev);                                                      \
  }                                                                                              \
  static inline RecompFlags recomp_flags_shr##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_shr<W>(a, n, prev);                                                      \
  }                                                                                              \
  static inline RecompFlags recomp_flags_sar##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_sar<W>(a, n, prev);                                                      \
  }                                                                                              \
  static inline RecompFlags recomp_flags_rol##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_rol<W>(a, n, prev);                                                      \
  }                                                                                              \
  static inline RecompFlags recomp_flags_ror##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_ror<W>(a, n, prev);                                                      \
  }                                                                                              \
  static inline RecompFlags recomp_flags_rcl##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_rcl<W>(a, n, prev);                                                      \
  }                                                                                              \
  static inline RecompFlags recomp_flags_rcr##W(uint32_t a, uint32_t n, RecompFlags prev) {      \
    return recomp_flags_rcr<W>(a, n, prev);                                                      \
  }

RECOMP_FLAGS_WIDTHS(8)
RECOMP_FLAGS_WIDTHS(16)
RECOMP_FLAGS_WIDTHS(32)
#undef RECOMP_FLAGS_WIDTHS

static inline RecompFlags recomp_flags_imul16(uint32_t a, uint32_t b) {
  return recomp_flags_imul<16>(a, b);
}
static inline RecompFlags recomp_flags_imul32(uint32_t a, uint32_t b) {
  return recomp_flags_imul<32>(a, b);
}

// ---- Condition codes -----------------------------------------------------------------

static inline bool recomp_cond_o(RecompFlags f) { return f.of; }
static inline bool recomp_cond_no(RecompFlags f) { return !f.of; }
static inline bool recomp_cond_b(RecompFlags f) { return f.cf; }
static inline bool recomp_cond_ae(RecompFlags f) { return !f.cf; }
static inline bool recomp_cond_e(RecompFlags f) { return f.zf; }
static inline bool recomp_cond_ne(RecompFlags f) { return !f.zf; }
static inline bool recomp_cond_be(RecompFlags f) { return f.cf || f.zf; }
static inline bool recomp_cond_a(RecompFlags f) { return !f.cf && !f.zf; }
static inline bool recomp_cond_s(RecompFlags f) { return f.sf; }
static inline bool recomp_cond_ns(RecompFlags f) { return !f.sf; }
static inline bool recomp_cond_p(RecompFlags f) { return f.pf; }
static inline bool recomp_cond_np(RecompFlags f) { return !f.pf; }
static inline bool recomp_cond_l(RecompFlags f) { return f.sf != f.of; }
static inline bool recomp_cond_ge(RecompFlags f) { return f.sf == f.of; }
static inline bool recomp_cond_le(RecompFlags f) { return f.zf || f.sf != f.of; }
static inline bool recomp_cond_g(RecompFlags f) { return !f.zf && f.sf == f.of; }

// ---- One-operand multiply and divide on edx:eax ------------------------------------
// mul/imul: CF = OF = the high half is not the extension of the low half.

static inline RecompFlags recomp_mul8(uint32_t src) {
  uint32_t p = (g_regs.eax & 0xFFu) * (src & 0xFFu);
  recomp_reg_write16(g_regs.eax, p);
  return recomp_flags_make<8>(p, p > 0xFFu, p > 0xFFu);
}
static inline RecompFlags recomp_mul16(uint32_t src) {
  uint32_t p = (g_regs.eax & 0xFFFFu) * (src & 0xFFFFu);
  recomp_reg_write16(g_regs.eax, p);
  recomp_reg_write16(g_regs.edx, p >> 16);
  return recomp_flags_make<16>(p, p > 0xFFFFu, p > 0xFFFFu);
}
static inline RecompFlags recomp_mul32(uint32_t src) {
  uint64_t p = uint64_t{g_regs.eax} * src;
  g_regs.eax = static_cast<uint32_t>(p);
  g_regs.edx = static_cast<uint32_t>(p >> 32);
  return recomp_flags_make<32>(g_regs.eax, g_regs.edx != 0, g_regs.edx != 0);
}
static inline RecompFlags recomp_imul8(uint32_t src) {
  int32_t p = int32_t{static_cast<int8_t>(g_regs.eax)} * static_cast<int8_t>(src);
  recomp_reg_write16(g_regs.eax, static_cast<uint32_t>(p));
  bool ovf = p != static_cast<int8_t>(p);
  return recomp_flags_make<8>(static_cast<uint32_t>(p), ovf, ovf);
}
static inline RecompFlags recomp_imul16(uint32_t src) {
  int32_t p = int32_t{static_cast<int16_t>(g_regs.eax)} * static_cast<int16_t>(src);
  recomp_reg_write16(g_regs.eax, static_cast<uint32_t>(p));
  recomp_reg_write16(g_regs.edx, static_cast<uint32_t>(p) >> 16);
  bool ovf = p != static_cast<int16_t>(p);
  return recomp_flags_make<16>(static_cast<uint32_t>(p), ovf, ovf);
}
static inline RecompFlags recomp_imul32(uint32_t src) {
  int64_t p = int64_t{static_cast<int32_t>(g_regs.eax)} * static_cast<int32_t>(src);
  g_regs.eax = static_cast<uint32_t>(p);
  g_regs.edx = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
  bool ovf = p != static_cast<int32_t>(p);
  return recomp_flags_make<32>(g_regs.eax, ovf, ovf);
}

// A zero divisor must reach the fault handler as the host's own integer
// divide fault, so the host divides by zero here; C++ division by zero is
// undefined and may be folded away or caught by a sanitizer instead.
static inline void recomp_divide_fault(void) {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t lo = 0, hi = 0, zero = 0;
  __asm__ volatile("divl %2" : "+a"(lo), "+d"(hi) : "r"(zero) : "cc");
#else
  raise(SIGFPE);
#endif
}

// Division at twice the operand width. A quotient too large for the
// destination is truncated to it rather than faulting; flags are undefined.
static inline void recomp_div8(uint32_t src) {
  uint32_t d = src & 0xFFu;
  if (__builtin_expect(d == 0, 0)) return recomp_divide_fault();
  uint32_t n = g_regs.eax & 0xFFFFu;
  recomp_reg_write16(g_regs.eax, ((n % d) << 8) | ((n / d) & 0xFFu));
}
static inline void recomp_div16(uint32_t src) {
  uint32_t d = src & 0xFFFFu;
  if (__builtin_expect(d == 0, 0)) return recomp_divide_fault();
  uint32_t n = (g_regs.edx << 16) | (g_regs.eax & 0xFFFFu);
  recomp_reg_write16(g_regs.eax, n / d);
  recomp_reg_write16(g_regs.edx, n % d);
}
static inline void recomp_div32(uint32_t src) {
  if (__builtin_expect(src == 0, 0)) return recomp_divide_fault();
  uint64_t n = (uint64_t{g_regs.edx} << 32) | g_regs.eax;
  g_regs.eax = static_cast<uint32_t>(n / src);
  g_regs.edx = static_cast<uint32_t>(n % src);
}
static inline void recomp_idiv8(uint32_t src) {
  int32_t d = static_cast<int8_t>(src);
  if (__builtin_expect(d == 0, 0)) return recomp_divide_fault();
  int32_t n = static_cast<int16_t>(g_regs.eax);
  uint32_t q = static_cast<uint32_t>(n / d), r = static_cast<uint32_t>(n % d);
  recomp_reg_write16(g_regs.eax, ((r & 0xFFu) << 8) | (q & 0xFFu));
}
static inline void recomp_idiv16(uint32_t src) {
  int32_t d = static_cast<int16_t>(src);
  if (__builtin_expect(d == 0, 0)) return recomp_divide_fault();
  int32_t n = static_cast<int32_t>((g_regs.edx << 16) | (g_regs.eax & 0xFFFFu));
  // n / d overflows int32 only for INT32_MIN / -1, which 64 bits hold.
  int64_t q = int64_t{n} / d, r = int64_t{n} % d;
  recomp_reg_write16(g_regs.eax, static_cast<uint32_t>(q));
  recomp_reg_write16(g_regs.edx, static_cast<uint32_t>(r));
}
static inline void recomp_idiv32(uint32_t src) {
  int64_t d = static_cast<int32_t>(src);
  if (__builtin_expect(d == 0, 0)) return recomp_divide_fault();
  uint64_t un = (uint64_t{g_regs.edx} << 32) | g_regs.eax;
  int64_t n = static_cast<int64_t>(un);
  // INT64_MIN / -1 is undefined in C++; negating the unsigned value is the
  // truncated quotient x86 semantics ask for here, with remainder 0.
  uint64_t q = d == -1 ? 0 - un : static_cast<uint64_t>(n / d);
  uint64_t r = d == -1 ? 0 : static_cast<uint64_t>(n % d);
  g_regs.eax = static_cast<uint32_t>(q);
  g_regs.edx = static_cast<uint32_t>(r);
}
