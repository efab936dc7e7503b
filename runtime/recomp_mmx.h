// MMX renderings: pure functions over the 64-bit mm fields, lane 0 in the low
// bits (g_regs.mm0 = recomp_mm_paddw(g_regs.mm0, g_regs.mm1)). The mm fields
// do not alias the x87 slots, so emms renders as nothing. Included through
// recomp_ops.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// Copies both operands into arrays of 8 / sizeof(L) lanes, calls f on each pair of lanes with the
// same index, and packs the results back into 64 bits. The choice of L matters twice: it sets the
// signedness f sees, and the width to which f's result is cut.
template <typename L, typename F>
static inline uint64_t recomp_mm_lanes(uint64_t a, uint64_t b, F f) {
  constexpr int n = 8 / sizeof(L);
  L x[n], y[n];
  // memcpy reads the bits as lanes without breaking the aliasing rules. Element 0 is the lane in
  // the low bits only on a little-endian host.
  std::memcpy(x, &a, 8);
  std::memcpy(y, &b, 8);
  // f may return a wider int, and the cast keeps just the low bits. This is what makes the plain
  // adds wrap: for bytes, 0xFF + 0x01 gives 0x100, stored as 0x00.
  for (int i = 0; i < n; i++) x[i] = static_cast<L>(f(x[i], y[i]));
  uint64_t r;
  std::memcpy(&r, x, 8);
  return r;
}

// Clamps v to the range of L but still returns 32 bits, so the caller narrows afterwards without
// loss. The limits of L must themselves fit in int32_t, which holds for the 8-bit and 16-bit types
// used here.
template <typename L>
static inline int32_t recomp_mm_sat(int32_t v) {
  constexpr int32_t lo = std::numeric_limits<L>::min(), hi = std::numeric_limits<L>::max();
  return v < lo ? lo : v > hi ? hi : v;
}

// Wrapping, signed-saturating and unsigned-saturating add and subtract.
#define RECOMP_MM_ADDSUB(op, OP)                                                              \
  static inline uint64_t recomp_mm_p##op##b(uint64_t a, uint64_t b) {                        \
    return recomp_mm_lanes<uint8_t>(a, b, [](uint8_t x, uint8_t y) { return x OP y; });      \
  }                                                                                          \
  static inline uint64_t recomp_mm_p##op##w(uint64_t a, uint64_t b) {                        \
    return recomp_mm_lanes<uint16_t>(a, b, [](uint16_t x, uint16_t y) { return x OP y; });   \
  }                                                                                          \
  static inline uint64_t recomp_mm_p##op##d(uint64_t a, uint64_t b) {                        \
    return recomp_mm_lanes<uint32_t>(a, b, [](uint32_t x, uint32_t y) { return x OP y; });   \
  }                                                                                          \
  static inline uint64_t recomp_mm_p##op##sb(uint64_t a, uint64_t b) {                       \
    return recomp_mm_lanes<int8_t>(                                                          \
        a, b, [](int8_t x, int8_t y) { return recomp_mm_sat<int8_t>(int32_t{x} OP y); });    \
  }                                                                                          \
  static inline uint64_t recomp_mm_p##op##sw(uint64_t a, uint64_t b) {                       \
    return recomp_mm_lanes<int16_t>(                                                         \
        a, b, [](int16_t x, int16_t y) { return recomp_mm_sat<int16_t>(int32_t{x} OP y); }); \
  }                                                                                          \
  static inline uint64_t recomp_mm_p##op##usb(uint64_t a, uint64_t b) {                      \
    return recomp_mm_lanes<uint8_t>(                                                         \
        a, b, [](uint8_t x, uint8_t y) { return recomp_mm_sat<uint8_t>(int32_t{x} OP y); }); \
  }                                                                                          \
  static inline uint64_t recomp_mm_p##op##usw(uint64_t a, uint64_t b) {                      \
    return recomp_mm_lanes<uint16_t>(a, b, [](uint16_t x, uint16_t y) {                      \
      return recomp_mm_sat<uint16_t>(int32_t{x} OP y);                                       \
    });                                                                                      \
  }

// Each expansion defines seven functions, from paddb to paddusw here. The saturating ones widen to
// int32_t first so that the true result reaches the clamp: paddusb turns 200 + 100 into 255, and
// psubusb turns 10 - 20 into 0.
RECOMP_MM_ADDSUB(add, +)
RECOMP_MM_ADDSUB(sub, -)
#undef RECOMP_MM_ADDSUB

static inline uint64_t recomp_mm_pmullw(uint64_t a, uint64_t b) {
  // The full product fits in 32 bits and the lane cast keeps its low half: 300 * 300 = 90000 is
  // stored as 24464.
  return recomp_mm_lanes<int16_t>(a, b, [](int16_t x, int16_t y) { return int32_t{x} * y; });
}
static inline uint64_t recomp_mm_pmulhw(uint64_t a, uint64_t b) {
  // Keeps the high half of the signed product: 300 * 300 gives 1, and -1 * 1 gives -1 because the
  // shift carries the sign down.
  return recomp_mm_lanes<int16_t>(a, b, [](int16_t x, int16_t y) { return (int32_t{x} * y) >> 16; });
}
// pmaddwd: adjacent signed products summed into 32-bit lanes (wraps only for
// four times -32768, as on x86).
static inline uint64_t recomp_mm_pmaddwd(uint64_t a, uint64_t b) {
  int16_t x[4], y[4];
  std::memcpy(x, &a, 8);
  std::memcpy(y, &b, 8);
  // Each product fits in int32_t, but the sum of two may not, so the addition is done unsigned,
  // where wrapping is defined. With all four inputs -32768 the lane becomes 0x80000000.
  uint32_t lo = static_cast<uint32_t>(int32_t{x[0]} * y[0]) + static_cast<uint32_t>(int32_t{x[1]} * y[1]);
  uint32_t hi = static_cast<uint32_t>(int32_t{x[2]} * y[2]) + static_cast<uint32_t>(int32_t{x[3]} * y[3]);
  // hi is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t{hi} << 32) | lo;
}

static inline uint64_t recomp_mm_pand(uint64_t a, uint64_t b) { return a & b; }
// The first operand is the one inverted, so the arguments can't be swapped: a = 0xF0 with b = 0xFF
// gives 0x0F.
static inline uint64_t recomp_mm_pandn(uint64_t a, uint64_t b) { return ~a & b; }
static inline uint64_t recomp_mm_por(uint64_t a, uint64_t b) { return a | b; }
static inline uint64_t recomp_mm_pxor(uint64_t a, uint64_t b) { return a ^ b; }

static inline uint64_t recomp_mm_pcmpeqb(uint64_t a, uint64_t b) {
  // A match sets every bit of the lane, so the result can serve as a mask for pand and pandn.
  return recomp_mm_lanes<uint8_t>(a, b, [](uint8_t x, uint8_t y) { return x == y ? 0xFF : 0; });
}
static inline uint64_t recomp_mm_pcmpeqw(uint64_t a, uint64_t b) {
  return recomp_mm_lanes<uint16_t>(a, b, [](uint16_t x, uint16_t y) { return x == y ? 0xFFFF : 0; });
}
static inline uint64_t recomp_mm_pcmpeqd(uint64_t a, uint64_t b) {
  return recomp_mm_lanes<uint32_t>(a, b, [](uint32_t x, uint32_t y) { return x == y ? ~0u : 0u; });
}
static inline uint64_t recomp_mm_pcmpgtb(uint64_t a, uint64_t b) {
  // Signed lanes make this a signed comparison: 0x80 counts as -128 and is not greater than 0x01.
  // The -1 becomes an all-ones lane.
  return recomp_mm_lanes<int8_t>(a, b, [](int8_t x, int8_t y) { return x > y ? -1 : 0; });
}
static inline uint64_t recomp_mm_pcmpgtw(uint64_t a, uint64_t b) {
  return recomp_mm_lanes<int16_t>(a, b, [](int16_t x, int16_t y) { return x > y ? -1 : 0; });
}
static inline uint64_t recomp_mm_pcmpgtd(uint64_t a, uint64_t b) {
  return recomp_mm_lanes<int32_t>(a, b, [](int32_t x, int32_t y) { return x > y ? -1 : 0; });
}

// Shifts by a count from a register or an immediate: counts beyond the lane
// width clear the lanes (psll/psrl) or fill them with the sign (psra).
template <typename L>
static inline uint64_t recomp_mm_shift(uint64_t a, uint64_t count, int kind) {
  constexpr uint64_t bits = sizeof(L) * 8;
  // kind is 0 for left, 1 for logical right and 2 for arithmetic right. The lane function ignores
  // its second argument, so 0 is passed for b. L must be unsigned for kind 1 to shift in zeros.
  return recomp_mm_lanes<L>(a, 0, [count, kind](L x, L) -> L {
    if (kind == 2) {
      using S = std::make_signed_t<L>;
      // Capping at bits - 1 leaves only copies of the sign bit: a 16-bit 0x8000 shifted by 20 uses
      // 15 and gives 0xFFFF, while 0x4000 gives 0.
      uint64_t n = count >= bits ? bits - 1 : count;
      return static_cast<L>(static_cast<S>(x) >> n);
    }
    // The whole 64-bit count is compared before any shift, because C++ leaves shifts of the
    // operand's width or more undefined.
    if (count >= bits) return 0;
    return kind == 0 ? static_cast<L>(x << count) : static_cast<L>(x >> count);
  });
}
static inline uint64_t recomp_mm_psllw(uint64_t a, uint64_t n) { return recomp_mm_shift<uint16_t>(a, n, 0); }
static inline uint64_t recomp_mm_pslld(uint64_t a, uint64_t n) { return recomp_mm_shift<uint32_t>(a, n, 0); }
// A 64-bit shift by 64 or more is undefined in C++, so those counts return 0 explicitly.
static inline uint64_t recomp_mm_psllq(uint64_t a, uint64_t n) { return n >= 64 ? 0 : a << n; }
static inline uint64_t recomp_mm_psrlw(uint64_t a, uint64_t n) { return recomp_mm_shift<uint16_t>(a, n, 1); }
static inline uint64_t recomp_mm_psrld(uint64_t a, uint64_t n) { return recomp_mm_shift<uint32_t>(a, n, 1); }
static inline uint64_t recomp_mm_psrlq(uint64_t a, uint64_t n) { return n >= 64 ? 0 : a >> n; }
// The unsigned lane type is fine here, as kind 2 casts each lane to its signed counterpart before
// shifting.
static inline uint64_t recomp_mm_psraw(uint64_t a, uint64_t n) { return recomp_mm_shift<uint16_t>(a, n, 2); }
static inline uint64_t recomp_mm_psrad(uint64_t a, uint64_t n) { return recomp_mm_shift<uint32_t>(a, n, 2); }

// Packs: the destination's lanes fill the low half, the source's the high.
template <typename From, typename To>
static inline uint64_t recomp_mm_pack(uint64_t a, uint64_t b) {
  // n counts the lanes of one operand. To must be half the size of From, so that the 2 * n results
  // fill exactly 8 bytes.
  constexpr int n = 8 / sizeof(From);
  From x[2 * n];
  std::memcpy(x, &a, 8);
  std::memcpy(x + n, &b, 8);
  To r[2 * n];
  for (int i = 0; i < 2 * n; i++) r[i] = static_cast<To>(recomp_mm_sat<To>(x[i]));
  uint64_t out;
  std::memcpy(&out, r, 8);
  return out;
}
static inline uint64_t recomp_mm_packsswb(uint64_t a, uint64_t b) { return recomp_mm_pack<int16_t, int8_t>(a, b); }
// The inputs are still read as signed words, and only the clamp is unsigned: -5 becomes 0 and 300
// becomes 255, where packsswb would give 127.
static inline uint64_t recomp_mm_packuswb(uint64_t a, uint64_t b) { return recomp_mm_pack<int16_t, uint8_t>(a, b); }
static inline uint64_t recomp_mm_packssdw(uint64_t a, uint64_t b) {
  int32_t x[4];
  std::memcpy(x, &a, 8);
  std::memcpy(x + 2, &b, 8);
  int16_t r[4];
  // Clamps before narrowing, so 40000 becomes 32767 rather than wrapping to a negative word.
  for (int i = 0; i < 4; i++) r[i] = static_cast<int16_t>(x[i] < -32768 ? -32768 : x[i] > 32767 ? 32767 : x[i]);
  uint64_t out;
  std::memcpy(&out, r, 8);
  return out;
}

// Unpacks interleave lanes of the low (l) or high (h) halves, destination first.
template <typename L>
static inline uint64_t recomp_mm_unpack(uint64_t a, uint64_t b, bool high) {
  constexpr int n = 8 / sizeof(L);
  L x[n], y[n], r[n];
  std::memcpy(x, &a, 8);
  std::memcpy(y, &b, 8);
  for (int i = 0; i < n / 2; i++) {
    // For the high form the reads start at lane n / 2, which is 4 for bytes. Writing to a separate
    // r keeps source lanes intact until they are read.
    r[2 * i] = x[i + (high ? n / 2 : 0)];
    r[2 * i + 1] = y[i + (high ? n / 2 : 0)];
  }
  uint64_t out;
  std::memcpy(&out, r, 8);
  return out;
}
// With b zero this widens the low four bytes of a to words without sign.
static inline uint64_t recomp_mm_punpcklbw(uint64_t a, uint64_t b) { return recomp_mm_unpack<uint8_t>(a, b, false); }
static inline uint64_t recomp_mm_punpcklwd(uint64_t a, uint64_t b) { return recomp_mm_unpack<uint16_t>(a, b, false); }
static inline uint64_t recomp_mm_punpckldq(uint64_t a, uint64_t b) { return recomp_mm_unpack<uint32_t>(a, b, false); }
static inline uint64_t recomp_mm_punpckhbw(uint64_t a, uint64_t b) { return recomp_mm_unpack<uint8_t>(a, b, true); }
static inline uint64_t recomp_mm_punpckhwd(uint64_t a, uint64_t b) { return recomp_mm_unpack<uint16_t>(a, b, true); }
// With 32-bit lanes the loop runs once: a = 0x1111111122222222 and b = 0x3333333344444444 give
// 0x3333333311111111.
static inline uint64_t recomp_mm_punpckhdq(uint64_t a, uint64_t b) { return recomp_mm_unpack<uint32_t>(a, b, true); }
