// Flag-setting integer helpers and the condition codes over them, against the
// host CPU running the same instruction at the same width.
#include <gtest/gtest.h>

#include <cinttypes>
#include <random>
#include <string>
#include <vector>

#include "runtime/recomp_ops.h"
#include "runtime/tests/ops_host.h"

namespace {

using namespace opstest;

// Runs each flag-setting helper and the matching host instruction on the same operands and
// incoming flags, and reports where they disagree. The rows of kOps tie a host function, a helper,
// a width and a function naming the flags x86 defines; the parameterized test picks operands by
// width and hands them to check_case. That compares the result, the defined flags and the
// condition codes depending only on those flags. Host functions return the raw flags word, so
// undefined bits have to be masked before any comparison.
struct HostOut {
  uint32_t res;
  uint32_t fl;
};

// ---- Host instructions ---------------------------------------------------------------

#define HOST_BIN(name, insn)                                                                   \
  HostOut host_##name##8(uint32_t a, uint32_t b, uint64_t fl) {                               \
    uint8_t x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);                          \
    asm(OPS_FLAGS_IN insn "b %[y], %[x]" OPS_FLAGS_OUT : [x] "+q"(x), [fl] "+r"(fl)            \
        : [y] "q"(y) : "cc");                                                                  \
    return {x, static_cast<uint32_t>(fl)};                                                     \
  }                                                                                            \
  HostOut host_##name##16(uint32_t a, uint32_t b, uint64_t fl) {                              \
    uint16_t x = static_cast<uint16_t>(a), y = static_cast<uint16_t>(b);                       \
    asm(OPS_FLAGS_IN insn "w %[y], %[x]" OPS_FLAGS_OUT : [x] "+r"(x), [fl] "+r"(fl)            \
        : [y] "r"(y) : "cc");                                                                  \
    return {x, static_cast<uint32_t>(fl)};                                                     \
  }                                                                                            \
  HostOut host_##name##32(uint32_t a, uint32_t b, uint64_t fl) {                              \
    asm(OPS_FLAGS_IN insn "l %[y], %[x]" OPS_FLAGS_OUT : [x] "+r"(a), [fl] "+r"(fl)            \
        : [y] "r"(b) : "cc");                                                                  \
    return {a, static_cast<uint32_t>(fl)};                                                     \
  }

// The count goes in through CL with all 8 bits intact, so the CPU applies its own count masking
// and the helper has to match it. The incoming flags matter here: a masked count of 0 hands them
// back unchanged, and rcl and rcr rotate CF into the value.
#define HOST_SHIFT(name, insn)                                                                 \
  HostOut host_##name##8(uint32_t a, uint32_t b, uint64_t fl) {                               \
    uint8_t x = static_cast<uint8_t>(a), n = static_cast<uint8_t>(b);                          \
    asm(OPS_FLAGS_IN insn "b %%cl, %[x]" OPS_FLAGS_OUT : [x] "+q"(x), [fl] "+r"(fl)            \
        : "c"(n) : "cc");                                                                      \
    return {x, static_cast<uint32_t>(fl)};                                                     \
  }                                                                                            \
  HostOut host_##name##16(uint32_t a, uint32_t b, uint64_t fl) {                              \
    uint16_t x = static_cast<uint16_t>(a);                                                     \
    uint8_t n = static_cast<uint8_t>(b);                                                       \
    asm(OPS_FLAGS_IN insn "w %%cl, %[x]" OPS_FLAGS_OUT : [x] "+r"(x), [fl] "+r"(fl)            \
        : "c"(n) : "cc");                                                                      \
    return {x, static_cast<uint32_t>(fl)};                                                     \
  }                                                                                            \
  HostOut host_##name##32(uint32_t a, uint32_t b, uint64_t fl) {                              \
    uint8_t n = static_cast<uint8_t>(b);                                                       \
    asm(OPS_FLAGS_IN insn "l %%cl, %[x]" OPS_FLAGS_OUT : [x] "+r"(a), [fl] "+r"(fl)            \
        : "c"(n) : "cc");                                                                      \
    return {a, static_cast<uint32_t>(fl)};                                                     \
  }

// The unused second operand keeps the signature equal to HostFn, so unary rows fit the same table.
// inc and dec do not write CF, so the CF that comes out is the one loaded from fl.
#define HOST_UNARY(name, insn)                                                                 \
  HostOut host_##name##8(uint32_t a, uint32_t, uint64_t fl) {                                 \
    uint8_t x = static_cast<uint8_t>(a);                                                       \
    asm(OPS_FLAGS_IN insn "b %[x]" OPS_FLAGS_OUT : [x] "+q"(x), [fl] "+r"(fl) : : "cc");        \
    return {x, static_cast<uint32_t>(fl)};                                                     \
  }                                                                                            \
  HostOut host_##name##16(uint32_t a, uint32_t, uint64_t fl) {                                \
    uint16_t x = static_cast<uint16_t>(a);                                                     \
    asm(OPS_FLAGS_IN insn "w %[x]" OPS_FLAGS_OUT : [x] "+r"(x), [fl] "+r"(fl) : : "cc");        \
    return {x, static_cast<uint32_t>(fl)};                                                     \
  }                                                                                            \
  HostOut host_##name##32(uint32_t a, uint32_t, uint64_t fl) {                                \
    asm(OPS_FLAGS_IN insn "l %[x]" OPS_FLAGS_OUT : [x] "+r"(a), [fl] "+r"(fl) : : "cc");        \
    return {a, static_cast<uint32_t>(fl)};                                                     \
  }

// The first argument is only ever pasted into a longer name. That is why and, or and xor work
// here, although C++ reads them as operators when they stand alone.
HOST_BIN(add, "add")
HOST_BIN(adc, "adc")
HOST_BIN(sub, "sub")
HOST_BIN(sbb, "sbb")
HOST_BIN(and, "and")
HOST_BIN(or, "or")
HOST_BIN(xor, "xor")
HOST_UNARY(neg, "neg")
HOST_UNARY(inc, "inc")
HOST_UNARY(dec, "dec")
HOST_SHIFT(shl, "shl")
HOST_SHIFT(shr, "shr")
HOST_SHIFT(sar, "sar")
HOST_SHIFT(rol, "rol")
HOST_SHIFT(ror, "ror")
HOST_SHIFT(rcl, "rcl")
HOST_SHIFT(rcr, "rcr")

HostOut host_imul16(uint32_t a, uint32_t b, uint64_t fl) {
  // Narrowing first makes the operands 16-bit registers. The product keeps its low half, and CF
  // and OF are both set when the signed product does not fit: 0x4000 * 2 gives 0x8000 with both
  // set.
  uint16_t x = static_cast<uint16_t>(a), y = static_cast<uint16_t>(b);
  asm(OPS_FLAGS_IN "imulw %[y], %[x]" OPS_FLAGS_OUT : [x] "+r"(x), [fl] "+r"(fl) : [y] "r"(y) : "cc");
  return {x, static_cast<uint32_t>(fl)};
}
// Two-operand imul has no byte form, so only 16 and 32 bits exist. The parameters already have the
// right width, and a doubles as destination.
HostOut host_imul32(uint32_t a, uint32_t b, uint64_t fl) {
  asm(OPS_FLAGS_IN "imull %[y], %[x]" OPS_FLAGS_OUT : [x] "+r"(a), [fl] "+r"(fl) : [y] "r"(b) : "cc");
  return {a, static_cast<uint32_t>(fl)};
}

// ---- Which flags x86 defines -------------------------------------------------------------

uint32_t def_all(uint32_t, int) { return F_ALL; }
// For imul, where SF, ZF and PF are undefined. With this mask only the conditions o, no, b and ae
// are compared.
uint32_t def_cf_of(uint32_t, int) { return F_CF | F_OF; }
// Shifts: a masked count of 0 leaves every flag; OF only for a count of 1;
// SHL/SHR leave CF undefined once the count reaches the width.
uint32_t def_shl_shr(uint32_t b, int width) {
  // The CPU masks the count to 5 bits at 8 and 16 bits too, so a count can exceed the width: b =
  // 41 becomes 9, past an 8-bit operand but not a 16-bit one.
  uint32_t n = b & 31;
  if (n == 0) return F_ALL;
  uint32_t d = F_SF | F_ZF | F_PF;
  // At width 32 the masked count is at most 31, so CF is always compared there.
  if (n < static_cast<uint32_t>(width)) d |= F_CF;
  if (n == 1) d |= F_OF;
  return d;
}
// Unlike shl and shr, CF stays defined past the width, because the bits shifted out are then
// copies of the sign: 0x80 shifted by 12 at 8 bits gives 0xFF with CF set.
uint32_t def_sar(uint32_t b, int) {
  uint32_t n = b & 31;
  return n == 0 ? F_ALL : n == 1 ? F_ALL : F_ALL & ~F_OF;
}
// Rotates keep SF, ZF, PF; OF only for a count of 1.
uint32_t def_rot(uint32_t b, int) {
  // A rotate by the full width still writes CF: an 8-bit rol by 8 returns the same value but
  // copies its bit 0 to CF. So only a masked count of 0, such as b = 32, means untouched flags.
  uint32_t n = b & 31;
  return n == 1 || n == 0 ? F_ALL : F_ALL & ~F_OF;
}

using HostFn = HostOut (*)(uint32_t, uint32_t, uint64_t);
using OurFn = RecompFlags (*)(uint32_t, uint32_t, RecompFlags);
using DefFn = uint32_t (*)(uint32_t, int);

// The name also becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
struct OpCase {
  const char* name;
  int width;
  HostFn host;
  OurFn ours;
  DefFn defined;
};

// The lambdas capture nothing, which lets them convert to OurFn. CALL expands inside them, so the
// C_ macros depend on the parameter names a, b and p.
#define OP_ROWS(op, DEF, CALL)                                                                      \
  {#op "8", 8, host_##op##8, [](uint32_t a, uint32_t b, RecompFlags p) { return CALL(8); }, DEF},   \
      {#op "16", 16, host_##op##16, [](uint32_t a, uint32_t b, RecompFlags p) { return CALL(16); },  \
       DEF},                                                                                         \
      {#op "32", 32, host_##op##32, [](uint32_t a, uint32_t b, RecompFlags p) { return CALL(32); },  \
       DEF}

// clang-format off
#define C_ADD(w) ((void)p, recomp_flags_add##w(a, b))
// adc and sbb take only the carry from the incoming flags; the others are overwritten.
#define C_ADC(w) recomp_flags_adc##w(a, b, p.cf)
#define C_SUB(w) ((void)p, recomp_flags_sub##w(a, b))
#define C_SBB(w) recomp_flags_sbb##w(a, b, p.cf)
#define C_AND(w) ((void)p, recomp_flags_and##w(a, b))
#define C_OR(w) ((void)p, recomp_flags_or##w(a, b))
#define C_XOR(w) ((void)p, recomp_flags_xor##w(a, b))
#define C_NEG(w) ((void)p, (void)b, recomp_flags_neg##w(a))
// inc and dec receive the whole incoming flags because CF must pass through: 0xFF + 1 at 8 bits
// sets ZF but leaves CF as it was.
#define C_INC(w) ((void)b, recomp_flags_inc##w(a, p))
#define C_DEC(w) ((void)b, recomp_flags_dec##w(a, p))
// Shifts and rotates need the previous flags for a masked count of 0.
#define C_SHL(w) recomp_flags_shl##w(a, b, p)
#define C_SHR(w) recomp_flags_shr##w(a, b, p)
#define C_SAR(w) recomp_flags_sar##w(a, b, p)
#define C_ROL(w) recomp_flags_rol##w(a, b, p)
#define C_ROR(w) recomp_flags_ror##w(a, b, p)
// The carry is an extra bit of the rotated value: 0x80 with CF set, rotated left by 1 at 8 bits,
// gives 0x01 with CF set.
#define C_RCL(w) recomp_flags_rcl##w(a, b, p)
#define C_RCR(w) recomp_flags_rcr##w(a, b, p)

const OpCase kOps[] = {
    OP_ROWS(add, def_all, C_ADD), OP_ROWS(adc, def_all, C_ADC), OP_ROWS(sub, def_all, C_SUB),
    OP_ROWS(sbb, def_all, C_SBB), OP_ROWS(and, def_all, C_AND), OP_ROWS(or, def_all, C_OR),
    OP_ROWS(xor, def_all, C_XOR), OP_ROWS(neg, def_all, C_NEG), OP_ROWS(inc, def_all, C_INC),
    OP_ROWS(dec, def_all, C_DEC), OP_ROWS(shl, def_shl_shr, C_SHL), OP_ROWS(shr, def_shl_shr, C_SHR),
    OP_ROWS(sar, def_sar, C_SAR), OP_ROWS(rol, def_rot, C_ROL), OP_ROWS(ror, def_rot, C_ROR),
    OP_ROWS(rcl, def_rot, C_RCL), OP_ROWS(rcr, def_rot, C_RCR),
    {"imul16", 16, host_imul16, [](uint32_t a, uint32_t b, RecompFlags) { return recomp_flags_imul16(a, b); }, def_cf_of},
    {"imul32", 32, host_imul32, [](uint32_t a, uint32_t b, RecompFlags) { return recomp_flags_imul32(a, b); }, def_cf_of},
};
// clang-format on

// Compares one case; returns false (and reports) on a mismatch.
bool check_case(const OpCase& op, uint32_t a, uint32_t b, uint32_t fin) {
  // popfq loads the whole flags word, hence the extra bits 1 and 9; the defined mask keeps them
  // out of the comparison.
  HostOut h = op.host(a, b, fin | 0x202);
  RecompFlags f = op.ours(a, b, flags_from_word(fin));
  // Width 32 is handled apart because shifting a 32-bit 1 by 32 is undefined in C++.
  uint32_t mask = op.width == 32 ? ~0u : (1u << op.width) - 1;
  uint32_t defined = op.defined(b, op.width);
  // A condition is skipped if any flag it reads is undefined. An 8-bit shl by 3 leaves OF
  // undefined, which drops o, no, l, ge, le and g.
  uint32_t cmask = conds_defined(defined);
  // f.res is compared unmasked, so a narrow helper must return zero in the bits above its width.
  bool ok = (h.res & mask) == f.res && ((h.fl ^ flags_word(f)) & defined) == 0 &&
            ((host_conds(h.fl) ^ our_conds(f)) & cmask) == 0;
  // If the printed results and flags agree, the mismatch lies in the condition codes alone.
  if (!ok)
    ADD_FAILURE() << op.name << " a=0x" << std::hex << a << " b=0x" << b << " flags in=0x" << fin
                  << ": host res=0x" << (h.res & mask) << " flags=0x" << (h.fl & defined)
                  << ", ours res=0x" << f.res << " flags=0x" << (flags_word(f) & defined);
  return ok;
}

// Flags going in: a spread of patterns so that kept flags (inc/dec CF,
// rotates' SF/ZF/PF, count 0) and carries in are exercised.
uint32_t flags_in(uint32_t seed) {
  static const uint32_t pats[] = {0, F_ALL, F_CF, F_ZF | F_PF, F_SF | F_OF, F_CF | F_ZF, F_OF | F_PF};
  // The divisor must equal the number of patterns.
  return pats[seed % 7];
}

uint32_t random_operand(std::mt19937& rng, int width) {
  static const uint32_t edges[] = {0,          1,          2,          0x7F,       0x80,
                                   0xFF,       0x7FFF,     0x8000,     0xFFFF,     0x7FFFFFFF,
                                   0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001};
  // About one draw in eight takes an edge value; 14 must equal the length of the table.
  uint32_t v = (rng() & 7) == 0 ? edges[rng() % 14] : static_cast<uint32_t>(rng());
  return width == 32 ? v : v & ((1u << width) - 1);
}

class OpsFlagsOp : public testing::TestWithParam<OpCase> {};

// Guards against wrong carries, overflow, parity or condition mapping: every
// 8-bit operand pair (with both carries in), and at 16 and 32 bits random
// operands with edge values mixed in, for carries out of bit 15/31, count
// masking and wide products.
TEST_P(OpsFlagsOp, MatchesHost) {
  const OpCase& op = GetParam();
  int failures = 0;
  if (op.width == 8) {
    // 65536 pairs run twice each, the XOR flipping CF in whatever pattern was chosen. The failure
    // cap is tested between pairs, not between the two carries.
    for (uint32_t a = 0; a < 256 && failures < 5; a++)
      for (uint32_t b = 0; b < 256 && failures < 5; b++)
        for (uint32_t c = 0; c < 2; c++)
          if (!check_case(op, a, b, flags_in(a * 7 + b * 3) ^ (c ? F_CF : 0))) failures++;
    return;
  }
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937 rng(0x5eed1234u + static_cast<uint32_t>(op.width));
  // Shifts are recognised by their defined-flags function. A new function of that kind for an
  // operation that is not a shift would limit its second operand to 8 bits unless it is added
  // here.
  bool shift = op.defined != def_all && op.defined != def_cf_of;
  int n = op.width == 32 ? 1000000 : 200000;
  for (int i = 0; i < n && failures < 5; i++) {
    uint32_t a = random_operand(rng, op.width);
    // Counts up to 255 include bits above the 5-bit mask, so 0x21 must act as 1.
    uint32_t b = shift ? rng() & 0xFF : random_operand(rng, op.width);
    if (!check_case(op, a, b, rng() & F_ALL)) failures++;
  }
}

// Names tests by row, such as All/OpsFlagsOp.MatchesHost/add8, instead of by index.
INSTANTIATE_TEST_SUITE_P(All, OpsFlagsOp, testing::ValuesIn(kOps),
                         [](const testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

}  // namespace
