// SSE helpers against the host running the same SSE instruction: lane-wise
// arithmetic (with min/max operand-order rules), compares, shuffles,
// conversions, and loads from guest memory.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/recomp_ops.h"
#include "runtime/tests/ops_host.h"
#include "tests/kit/guest_memory.h"

namespace {

using namespace opstest;

// The 16 bytes are copied as raw bits, so NaN payloads and the sign of zero reach the host
// instruction unchanged. Reading a RecompXmm through an __m128 pointer would instead need 16-byte
// alignment.
__m128 to_m128(const RecompXmm& v) {
  __m128 m;
  std::memcpy(&m, &v, 16);
  return m;
}
// Inverse of to_m128, used to bring a host result back into the lane view that lanes_match reads.
RecompXmm from_m128(__m128 m) {
  RecompXmm v;
  std::memcpy(&v, &m, 16);
  return v;
}

// Expands to a lambda without captures, which is what lets it convert to the plain function
// pointer in XmmCase. Operands are in AT&T order, source first, so a plays the destination and b
// the source. The "+x" constraint makes x both input and output: scalar forms such as addss keep
// the upper lanes of a, and those must be loaded before the instruction runs. insn has to be a
// string literal because it is pasted into the asm text.
#define HOST_XMM(insn)                                       \
  [](RecompXmm a, RecompXmm b) {                             \
    __m128 x = to_m128(a), y = to_m128(b);                   \
    asm(insn " %1, %0" : "+x"(x) : "x"(y));                  \
    return from_m128(x);                                     \
  }
// The "i" constraint accepts only a compile-time constant, because the selector or predicate is
// encoded in the instruction itself. That is why imm is a macro argument and each tested value
// needs its own table row.
#define HOST_XMM_IMM(insn, imm)                              \
  [](RecompXmm a, RecompXmm b) {                             \
    __m128 x = to_m128(a), y = to_m128(b);                   \
    asm(insn " %2, %1, %0" : "+x"(x) : "x"(y), "i"(imm));    \
    return from_m128(x);                                     \
  }
// d holds operand a on entry and the result on return, the same in-place convention as the
// two-operand host instruction.
#define OURS(fn) [](RecompXmm& d, RecompXmm s) { fn(d, s); }
// Hands the helper lane 0 of the source alone, so the upper lanes of the result have to come from
// d or be produced by the helper. OURS_SD does the same with the low double.
#define OURS_SS(fn) [](RecompXmm& d, RecompXmm s) { fn(d, s.f32[0]); }
#define OURS_SD(fn) [](RecompXmm& d, RecompXmm s) { fn(d, s.f64[0]); }
#define OURS_IMM(fn, imm) [](RecompXmm& d, RecompXmm s) { fn(d, s, imm); }

// Names the lane width at which two differing NaNs still count as equal. EXACT is needed where
// bits are passed through or built as masks: an all-ones compare mask is itself a NaN when read as
// a float, so a relaxed check would accept another NaN pattern in its place.
enum Cmp { EXACT, F32_NAN_ANY, F64_NAN_ANY };

// One row pairs a host instruction with the helper under test. Both receive the same a and b; host
// returns its result, while ours overwrites its first argument.
struct XmmCase {
  const char* name;
  RecompXmm (*host)(RecompXmm, RecompXmm);
  void (*ours)(RecompXmm&, RecompXmm);
  Cmp cmp;  // arithmetic may return either operand's NaN payload
};

// clang-format off
const XmmCase kXmm[] = {
    {"addps", HOST_XMM("addps"), OURS(recomp_xmm_addps), F32_NAN_ANY},
    {"subps", HOST_XMM("subps"), OURS(recomp_xmm_subps), F32_NAN_ANY},
    {"mulps", HOST_XMM("mulps"), OURS(recomp_xmm_mulps), F32_NAN_ANY},
    {"divps", HOST_XMM("divps"), OURS(recomp_xmm_divps), F32_NAN_ANY},
    {"sqrtps", HOST_XMM("sqrtps"), OURS(recomp_xmm_sqrtps), F32_NAN_ANY},
    {"minps", HOST_XMM("minps"), OURS(recomp_xmm_minps), EXACT},
    {"maxps", HOST_XMM("maxps"), OURS(recomp_xmm_maxps), EXACT},
    {"addss", HOST_XMM("addss"), OURS_SS(recomp_xmm_addss), F32_NAN_ANY},
    {"subss", HOST_XMM("subss"), OURS_SS(recomp_xmm_subss), F32_NAN_ANY},
    {"mulss", HOST_XMM("mulss"), OURS_SS(recomp_xmm_mulss), F32_NAN_ANY},
    {"divss", HOST_XMM("divss"), OURS_SS(recomp_xmm_divss), F32_NAN_ANY},
    {"sqrtss", HOST_XMM("sqrtss"), OURS_SS(recomp_xmm_sqrtss), F32_NAN_ANY},
    {"minss", HOST_XMM("minss"), OURS_SS(recomp_xmm_minss), EXACT},
    {"maxss", HOST_XMM("maxss"), OURS_SS(recomp_xmm_maxss), EXACT},
    {"addpd", HOST_XMM("addpd"), OURS(recomp_xmm_addpd), F64_NAN_ANY},
    {"subpd", HOST_XMM("subpd"), OURS(recomp_xmm_subpd), F64_NAN_ANY},
    {"mulpd", HOST_XMM("mulpd"), OURS(recomp_xmm_mulpd), F64_NAN_ANY},
    {"divpd", HOST_XMM("divpd"), OURS(recomp_xmm_divpd), F64_NAN_ANY},
    {"sqrtpd", HOST_XMM("sqrtpd"), OURS(recomp_xmm_sqrtpd), F64_NAN_ANY},
    {"minpd", HOST_XMM("minpd"), OURS(recomp_xmm_minpd), EXACT},
    {"maxpd", HOST_XMM("maxpd"), OURS(recomp_xmm_maxpd), EXACT},
    {"addsd", HOST_XMM("addsd"), OURS_SD(recomp_xmm_addsd), F64_NAN_ANY},
    {"divsd", HOST_XMM("divsd"), OURS_SD(recomp_xmm_divsd), F64_NAN_ANY},
    {"sqrtsd", HOST_XMM("sqrtsd"), OURS_SD(recomp_xmm_sqrtsd), F64_NAN_ANY},
    {"minsd", HOST_XMM("minsd"), OURS_SD(recomp_xmm_minsd), EXACT},
    {"maxsd", HOST_XMM("maxsd"), OURS_SD(recomp_xmm_maxsd), EXACT},
    {"andps", HOST_XMM("andps"), OURS(recomp_xmm_and), EXACT},
    {"andnps", HOST_XMM("andnps"), OURS(recomp_xmm_andn), EXACT},
    {"orps", HOST_XMM("orps"), OURS(recomp_xmm_or), EXACT},
    {"xorps", HOST_XMM("xorps"), OURS(recomp_xmm_xor), EXACT},
    {"unpcklps", HOST_XMM("unpcklps"), OURS(recomp_xmm_unpcklps), EXACT},
    {"unpckhps", HOST_XMM("unpckhps"), OURS(recomp_xmm_unpckhps), EXACT},
    {"unpcklpd", HOST_XMM("unpcklpd"), OURS(recomp_xmm_unpcklpd), EXACT},
    {"unpckhpd", HOST_XMM("unpckhpd"), OURS(recomp_xmm_unpckhpd), EXACT},
    {"movhlps", HOST_XMM("movhlps"), OURS(recomp_xmm_movhlps), EXACT},
    {"movlhps", HOST_XMM("movlhps"), OURS(recomp_xmm_movlhps), EXACT},
    {"movss", HOST_XMM("movss"), OURS(recomp_xmm_move_ss), EXACT},
    {"movsd", HOST_XMM("movsd"), OURS(recomp_xmm_move_sd), EXACT},
    {"shufps 0x1B", HOST_XMM_IMM("shufps", 0x1B), OURS_IMM(recomp_xmm_shufps, 0x1B), EXACT},
    {"shufps 0xE4", HOST_XMM_IMM("shufps", 0xE4), OURS_IMM(recomp_xmm_shufps, 0xE4), EXACT},
    {"shufps 0x93", HOST_XMM_IMM("shufps", 0x93), OURS_IMM(recomp_xmm_shufps, 0x93), EXACT},
    {"shufps 0x00", HOST_XMM_IMM("shufps", 0x00), OURS_IMM(recomp_xmm_shufps, 0x00), EXACT},
    {"cmpps eq", HOST_XMM_IMM("cmpps", 0), OURS_IMM(recomp_xmm_cmpps, 0), EXACT},
    {"cmpps lt", HOST_XMM_IMM("cmpps", 1), OURS_IMM(recomp_xmm_cmpps, 1), EXACT},
    {"cmpps le", HOST_XMM_IMM("cmpps", 2), OURS_IMM(recomp_xmm_cmpps, 2), EXACT},
    {"cmpps unord", HOST_XMM_IMM("cmpps", 3), OURS_IMM(recomp_xmm_cmpps, 3), EXACT},
    {"cmpps neq", HOST_XMM_IMM("cmpps", 4), OURS_IMM(recomp_xmm_cmpps, 4), EXACT},
    {"cmpps nlt", HOST_XMM_IMM("cmpps", 5), OURS_IMM(recomp_xmm_cmpps, 5), EXACT},
    {"cmpps nle", HOST_XMM_IMM("cmpps", 6), OURS_IMM(recomp_xmm_cmpps, 6), EXACT},
    {"cmpps ord", HOST_XMM_IMM("cmpps", 7), OURS_IMM(recomp_xmm_cmpps, 7), EXACT},
    {"cmpss lt", HOST_XMM_IMM("cmpss", 1), [](RecompXmm& d, RecompXmm s) { recomp_xmm_cmpss(d, s.f32[0], 1); }, EXACT},
    {"cmppd nle", HOST_XMM_IMM("cmppd", 6), OURS_IMM(recomp_xmm_cmppd, 6), EXACT},
    {"cmpsd unord", HOST_XMM_IMM("cmpsd", 3), [](RecompXmm& d, RecompXmm s) { recomp_xmm_cmpsd(d, s.f64[0], 3); }, EXACT},
    {"cvtps2dq", HOST_XMM("cvtps2dq"), OURS(recomp_xmm_cvtps2dq), EXACT},
    {"cvttps2dq", HOST_XMM("cvttps2dq"), OURS(recomp_xmm_cvttps2dq), EXACT},
    {"cvtpd2dq", HOST_XMM("cvtpd2dq"), OURS(recomp_xmm_cvtpd2dq), EXACT},
    {"cvttpd2dq", HOST_XMM("cvttpd2dq"), OURS(recomp_xmm_cvttpd2dq), EXACT},
    {"cvtdq2ps", HOST_XMM("cvtdq2ps"), OURS(recomp_xmm_cvtdq2ps), EXACT},
    {"cvtdq2pd", HOST_XMM("cvtdq2pd"), OURS(recomp_xmm_cvtdq2pd), EXACT},
    {"cvtps2pd", HOST_XMM("cvtps2pd"), OURS(recomp_xmm_cvtps2pd), F64_NAN_ANY},
    {"cvtpd2ps", HOST_XMM("cvtpd2ps"), OURS(recomp_xmm_cvtpd2ps), F32_NAN_ANY},
    {"cvtss2sd", HOST_XMM("cvtss2sd"), OURS_SS(recomp_xmm_cvtss2sd), F64_NAN_ANY},
    {"cvtsd2ss", HOST_XMM("cvtsd2ss"), OURS_SD(recomp_xmm_cvtsd2ss), F32_NAN_ANY},
};
// clang-format on

bool lanes_match(const RecompXmm& h, const RecompXmm& o, Cmp cmp) {
  // Bits are compared first, and NaN is the one exception. 0x7FC00000 against 0xFFC00000 passes
  // because both are NaN, but 0x00000000 against 0x80000000 fails although +0 == -0 as floats.
  if (cmp == F32_NAN_ANY) {
    for (int i = 0; i < 4; i++)
      if (h.u32[i] != o.u32[i] && !(std::isnan(h.f32[i]) && std::isnan(o.f32[i]))) return false;
    return true;
  }
  // The lanes are judged as doubles here. Checking them as floats would be wrong, since half of a
  // double can look like a NaN without the double being one.
  if (cmp == F64_NAN_ANY) {
    for (int i = 0; i < 2; i++)
      if (h.u64[i] != o.u64[i] && !(std::isnan(h.f64[i]) && std::isnan(o.f64[i]))) return false;
    return true;
  }
  // Integer comparison of both halves, so the sign of zero, NaN payloads and the upper lanes all
  // have to agree.
  return h.u64[0] == o.u64[0] && h.u64[1] == o.u64[1];
}

// Lanes biased towards the values where lane rules matter: NaNs of both
// signs, zeros of both signs, infinities, ties for the rounding conversions
// and integers at the edge of the 32-bit range.
const float kF32Edges[] = {NAN, -NAN, 0.0f, -0.0f, INFINITY, -INFINITY, 0.5f, -0.5f, 1.5f, -2.5f,
                           2147483648.0f, -2147483648.0f, 3.9e9f, 1e-40f, 1.0f, -1.0f};
// The values around 2^31 separate rounding from truncation. 2147483647.5 truncates to 2147483647,
// which fits, but rounds to even as 2147483648, which does not. In the other direction
// -2147483648.5 rounds to -2147483648 and still fits. Both edge tables hold 16 entries, and
// random_xmm indexes them with % 16, so a changed length must be matched there.
const double kF64Edges[] = {NAN, -NAN, 0.0, -0.0, INFINITY, -INFINITY, 0.5, -0.5, 2.5, -1.5,
                            2147483647.5, -2147483648.5, -2147483648.49, 2147483647.49, 3.9e9, 1e-310};

RecompXmm random_xmm(std::mt19937& rng) {
  RecompXmm v;
  // Kinds 0 and 3 keep the raw random bits, kind 1 builds four floats and kind 2 two doubles. Raw
  // bits alone would seldom give values with a fraction inside the int32 range.
  int kind = rng() % 4;
  for (int i = 0; i < 4; i++) v.u32[i] = rng();
  // Half of the lanes come from the edge table. The others are a signed 32-bit integer divided by
  // a power of two from 2^0 to 2^39, so they stay within the int32 range and often carry a
  // fraction; 5 shifted by 1 gives 2.5, a rounding tie.
  if (kind == 1)
    for (int i = 0; i < 4; i++) v.f32[i] = (rng() & 1) ? kF32Edges[rng() % 16] : std::ldexp(static_cast<float>(static_cast<int32_t>(rng())), -static_cast<int>(rng() % 40));
  if (kind == 2)
    for (int i = 0; i < 2; i++) v.f64[i] = (rng() & 1) ? kF64Edges[rng() % 16] : std::ldexp(static_cast<double>(static_cast<int32_t>(rng())), -static_cast<int>(rng() % 40));
  return v;
}

// Guards against lane-rule faults: min/max returning the wrong operand for
// NaN or signed zeros, scalar forms touching upper lanes, compare predicates
// and shuffle selectors mixed up, conversions with the wrong rounding or
// out-of-range answer.
TEST(OpsSse, LaneOpsMatchHost) {
  // One generator runs through the whole table, so adding, removing or reordering rows changes the
  // inputs that later rows see.
  std::mt19937 rng(4242);
  for (const XmmCase& c : kXmm) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    // A row stops after five mismatches, which keeps one broken helper from flooding the log while
    // the remaining rows still run.
    for (int i = 0; i < 20000 && failures < 5; i++) {
      RecompXmm a = random_xmm(rng), b = random_xmm(rng);
      if (i % 3 == 0) b = a;  // equal lanes: eq/le predicates, min/max of equal values
      // The helper overwrites its destination, so it works on a copy; a must stay intact for the
      // host call and for the failure message.
      RecompXmm o = a;
      c.ours(o, b);
      RecompXmm h = c.host(a, b);
      if (!lanes_match(h, o, c.cmp)) {
        failures++;
        // The upper 64 bits are printed before the lower ones, so lane 0 of each value is at the
        // right-hand end.
        ADD_FAILURE() << std::hex << "a=" << a.u64[1] << ":" << a.u64[0] << " b=" << b.u64[1] << ":"
                      << b.u64[0] << " host=" << h.u64[1] << ":" << h.u64[0] << " ours=" << o.u64[1]
                      << ":" << o.u64[0];
      }
    }
  }
}

// Guards against aliasing faults: a destination that is also the source.
TEST(OpsSse, SameRegisterAsBothOperands) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.xmm1.f32[0] = 1, g_regs.xmm1.f32[1] = 2, g_regs.xmm1.f32[2] = 3, g_regs.xmm1.f32[3] = 4;
  // 0x1B holds the two-bit selectors 3, 2, 1, 0 from the low end, so {1, 2, 3, 4} becomes {4, 3,
  // 2, 1}. A helper that wrote lanes while still reading the same register would take lane 3 from
  // the new lane 0 and give 4 instead of 1.
  recomp_xmm_shufps(g_regs.xmm1, g_regs.xmm1, 0x1B);
  EXPECT_EQ(g_regs.xmm1.f32[0], 4);
  EXPECT_EQ(g_regs.xmm1.f32[3], 1);
  // Starts from the {4, 3, 2, 1} left by the shuffle and interleaves its low half with itself,
  // giving {4, 4, 3, 3}. Writing lane 1 before reading it for lane 2 would put 4 in lane 2.
  recomp_xmm_unpcklps(g_regs.xmm1, g_regs.xmm1);
  EXPECT_EQ(g_regs.xmm1.f32[0], 4);
  EXPECT_EQ(g_regs.xmm1.f32[1], 4);
  EXPECT_EQ(g_regs.xmm1.f32[2], 3);
  EXPECT_EQ(g_regs.xmm1.f32[3], 3);
}

// ---- Scalar conversions to int32 ----------------------------------------------------------

std::vector<double> conversion_inputs() {
  std::vector<double> v(std::begin(kF64Edges), std::end(kF64Edges));
  // These sit on both sides of the range limits: -2147483648.0 is the lowest value that fits,
  // while 2147483648.0 and -2147483649.0 are just outside.
  for (double x : {2147483648.0, -2147483648.0, 2147483647.0, -2147483649.0, 1.5, 3.5, -3.5, 0.49999997,
                   4294967296.0, 1e20, -1e20})
    v.push_back(x);
  std::mt19937_64 rng(8);
  for (int i = 0; i < 100000; i++) {
    // Dividing a signed 64-bit integer by 2^0 to 2^63 spreads the magnitudes from far beyond int32
    // down to below 1.
    double x = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), -static_cast<int>(rng() % 64));
    // Doubling, rounding and halving moves x to a multiple of 0.5, so many of these are exact
    // ties: 2.3 becomes 4.6, then 5, then 2.5.
    if (i & 1) x = std::ldexp(std::round(std::ldexp(x, 1)), -1);
    v.push_back(x);
  }
  return v;
}

// Guards against wrong truncation/rounding or range answers in the scalar
// conversions (cvttss2si, cvttsd2si, cvtss2si, cvtsd2si) for NaN, infinities,
// ±2^31, ties and 3.9e9.
TEST(OpsSse, ScalarConversionsMatchHost) {
  int failures = 0;
  for (double x : conversion_inputs()) {
    // Narrowing can move a value across the limit: 2147483647.5 becomes 2147483648.0f, so the
    // float forms may rightly answer differently from the double forms.
    float f = static_cast<float>(x);
    int32_t h_tsd, h_sd, h_tss, h_ss;
    // The int32_t outputs select 32-bit registers and therefore the 32-bit form of the
    // instruction. It answers 0x80000000 for NaN and out-of-range input; a 64-bit register would
    // let 3.9e9 convert normally.
    asm("cvttsd2si %1, %0" : "=r"(h_tsd) : "x"(x));
    asm("cvtsd2si %1, %0" : "=r"(h_sd) : "x"(x));
    asm("cvttss2si %1, %0" : "=r"(h_tss) : "x"(f));
    asm("cvtss2si %1, %0" : "=r"(h_ss) : "x"(f));
    uint32_t o_tsd = recomp_cvtt_i32(x), o_sd = recomp_cvt_i32(x);
    uint32_t o_tss = recomp_cvtt_i32(f), o_ss = recomp_cvt_i32(f);
    // failures++ comes last in the && chain, so it counts mismatches only, and the first five are
    // reported.
    if ((o_tsd != static_cast<uint32_t>(h_tsd) || o_sd != static_cast<uint32_t>(h_sd) ||
         o_tss != static_cast<uint32_t>(h_tss) || o_ss != static_cast<uint32_t>(h_ss)) &&
        failures++ < 5)
      ADD_FAILURE() << std::hexfloat << "x=" << x << std::hex << " host " << h_tsd << " " << h_sd << " "
                    << h_tss << " " << h_ss << " ours " << o_tsd << " " << o_sd << " " << o_tss << " "
                    << o_ss;
  }
}

// Guards against int-to-float conversions that round differently from the
// host or write other lanes.
TEST(OpsSse, IntToFloatMatchesHost) {
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; i++) {
    uint32_t v = rng();
    RecompXmm ref;
    // Random bits fill the lanes that the conversions must leave alone, so a helper that clears or
    // overwrites them is caught.
    for (int k = 0; k < 4; k++) ref.u32[k] = rng();
    __m128 hs = to_m128(ref), hd = to_m128(ref);
    int32_t sv = static_cast<int32_t>(v);
    // The l suffix fixes a 32-bit signed source. cvtsi2ss replaces lane 0 and has to round, for
    // example 16777217 to 16777216.0f; cvtsi2sd replaces the low 64 bits and is exact for every
    // int32.
    asm("cvtsi2ssl %1, %0" : "+x"(hs) : "r"(sv));
    asm("cvtsi2sdl %1, %0" : "+x"(hd) : "r"(sv));
    RecompXmm os = ref, od = ref;
    recomp_xmm_cvtsi2ss(os, v);
    recomp_xmm_cvtsi2sd(od, v);
    ASSERT_TRUE(lanes_match(from_m128(hs), os, EXACT)) << v;
    ASSERT_TRUE(lanes_match(from_m128(hd), od, EXACT)) << v;
  }
}

// Guards against comiss/ucomiss flags that disagree with the host for
// unordered, less, equal and greater.
TEST(OpsSse, ComissFlagsMatchHost) {
  for (float a : kF32Edges) {
    for (float b : kF32Edges) {
      uint64_t fl = 0x202;
      // In AT&T order this compares a with b; swapping the operands would exchange less and
      // greater. The lea first moves the stack pointer past the 128-byte red zone of the System V
      // ABI, where the compiler may keep live data.
      asm("lea -128(%%rsp), %%rsp\n\tucomiss %[b], %[a]" OPS_FLAGS_OUT : [fl] "+r"(fl) : [a] "x"(a), [b] "x"(b) : "cc");
      RecompFlags f = recomp_flags_comis(a, b);
      uint32_t cmask = conds_defined(F_ALL);
      EXPECT_EQ(our_conds(f) & cmask, host_conds(fl) & cmask) << a << " vs " << b;
    }
  }
}

// ---- Loads and stores ---------------------------------------------------------------------------

// Guards against alignment assumptions and byte-order mistakes in the
// 128-bit and scalar loads, and upper lanes not zeroed by movss/movsd from
// memory: the host's movups/movss/movsd read the same bytes.
TEST(OpsSse, LoadsMatchHostMemoryForms) {
  testkit::GuestMemory mem(1 << 20);
  // 37 is odd, so the 64 bytes are all different (11, 48, 85 and so on) and a shifted or swapped
  // byte cannot go unnoticed.
  for (uint32_t i = 0; i < 64; i++) guest_write8(0x2000 + i, static_cast<uint8_t>(i * 37 + 11));
  // Sixteen offsets cover every position relative to a 16-byte boundary.
  for (uint32_t off = 0; off < 16; off++) {
    SCOPED_TRACE(off);
    uint32_t va = 0x2000 + off;
    const uint8_t* p = guest_ptr(va);
    RecompXmm junk;
    // The register starts non-zero, otherwise a load that forgot to clear the upper lanes would
    // still look right.
    for (int k = 0; k < 4; k++) junk.u32[k] = 0xDEADBEEF;
    __m128 h128, hss = to_m128(junk), hsd = to_m128(junk);
    // The byte-array operand tells the compiler exactly how many bytes are read and promises no
    // alignment.
    asm("movups %1, %0" : "=x"(h128) : "m"(*reinterpret_cast<const uint8_t(*)[16]>(p)));
    asm("movss %1, %0" : "+x"(hss) : "m"(*reinterpret_cast<const uint8_t(*)[4]>(p)));
    asm("movsd %1, %0" : "+x"(hsd) : "m"(*reinterpret_cast<const uint8_t(*)[8]>(p)));
    RecompXmm o128 = junk, oss = junk, osd = junk;
    recomp_xmm_load128(o128, va);
    recomp_xmm_load_ss(oss, va);
    recomp_xmm_load_sd(osd, va);
    EXPECT_TRUE(lanes_match(from_m128(h128), o128, EXACT));
    EXPECT_TRUE(lanes_match(from_m128(hss), oss, EXACT));
    EXPECT_TRUE(lanes_match(from_m128(hsd), osd, EXACT));
    // The store is checked at the same misalignment, in an area that does not overlap the source
    // bytes.
    recomp_xmm_store128(0x3000 + off, o128);
    EXPECT_EQ(std::memcmp(guest_ptr(0x3000 + off), p, 16), 0);
  }
}

// Guards against movmskps/movmskpd reading the wrong bit or lane order.
TEST(OpsSse, MoveMaskMatchesHost) {
  std::mt19937 rng(12);
  for (int i = 0; i < 1000; i++) {
    RecompXmm v = random_xmm(rng);
    int hps, hpd;
    // Bit i is the sign bit of lane i, also for NaN and -0. Float lanes with signs 1, 0, 1, 0 from
    // lane 0 upwards give 5, while movmskpd looks at bits 63 and 127 and gives 0.
    asm("movmskps %1, %0" : "=r"(hps) : "x"(to_m128(v)));
    asm("movmskpd %1, %0" : "=r"(hpd) : "x"(to_m128(v)));
    ASSERT_EQ(recomp_xmm_movmskps(v), static_cast<uint32_t>(hps));
    ASSERT_EQ(recomp_xmm_movmskpd(v), static_cast<uint32_t>(hpd));
  }
}

}  // namespace
