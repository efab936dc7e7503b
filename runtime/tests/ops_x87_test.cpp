// x87 helpers against the host's own x87 unit (80-bit registers, results
// stored as doubles) and, where the rendering deliberately differs from the
// hardware, against host SSE double arithmetic.
#include <gtest/gtest.h>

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

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Same value, or both NaN (payloads are not part of the contract).
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

uint16_t cw_of(int pc, int rc) { return static_cast<uint16_t>(0x007F | (pc << 8) | (rc << 10)); }

// ---- Host x87 (each ends with fninit: empty stack, default control word) ----------

enum class Hw { Add, Sub, Mul, Div, Sqrt };

double hw_arith(Hw op, double a, double b, uint16_t cw) {
  double r;
  switch (op) {
    case Hw::Add:
      asm volatile("fldcw %[cw]\n\tfldl %[b]\n\tfldl %[a]\n\tfadd %%st(1), %%st\n\tfstpl %[r]\n\tfninit"
                   : [r] "=m"(r) : [a] "m"(a), [b] "m"(b), [cw] "m"(cw) : "st", "st(1)");
      break;
    case Hw::Sub:
      asm volatile("fldcw %[cw]\n\tfldl %[b]\n\tfldl %[a]\n\tfsub %%st(1), %%st\n\tfstpl %[r]\n\tfninit"
                   : [r] "=m"(r) : [a] "m"(a), [b] "m"(b), [cw] "m"(cw) : "st", "st(1)");
      break;
    case Hw::Mul:
      asm volatile("fldcw %[cw]\n\tfldl %[b]\n\tfldl %[a]\n\tfmul %%st(1), %%st\n\tfstpl %[r]\n\tfninit"
                   : [r] "=m"(r) : [a] "m"(a), [b] "m"(b), [cw] "m"(cw) : "st", "st(1)");
      break;
    case Hw::Div:
      asm volatile("fldcw %[cw]\n\tfldl %[b]\n\tfldl %[a]\n\tfdiv %%st(1), %%st\n\tfstpl %[r]\n\tfninit"
                   : [r] "=m"(r) : [a] "m"(a), [b] "m"(b), [cw] "m"(cw) : "st", "st(1)");
      break;
    case Hw::Sqrt:
      asm volatile("fldcw %[cw]\n\tfldl %[a]\n\tfsqrt\n\tfstpl %[r]\n\tfninit"
                   : [r] "=m"(r) : [a] "m"(a), [cw] "m"(cw) : "st");
      break;
  }
  return r;
}

// Host SSE double arithmetic: IEEE double with round to nearest.
double sse_arith(Hw op, double a, double b) {
  switch (op) {
    case Hw::Add: asm("addsd %1, %0" : "+x"(a) : "x"(b)); break;
    case Hw::Sub: asm("subsd %1, %0" : "+x"(a) : "x"(b)); break;
    case Hw::Mul: asm("mulsd %1, %0" : "+x"(a) : "x"(b)); break;
    case Hw::Div: asm("divsd %1, %0" : "+x"(a) : "x"(b)); break;
    case Hw::Sqrt: asm("sqrtsd %1, %0" : "=x"(a) : "x"(a)); break;
  }
  return a;
}

// The helper: st(0) = a, then the memory-operand form with source b.
double ours_arith(Hw op, double a, double b, uint16_t cw) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.fp_cw = cw;
  recomp_fp_push(a);
  switch (op) {
    case Hw::Add: recomp_fp_add(0, b); break;
    case Hw::Sub: recomp_fp_sub(0, b); break;
    case Hw::Mul: recomp_fp_mul(0, b); break;
    case Hw::Div: recomp_fp_div(0, b); break;
    case Hw::Sqrt: recomp_fp_sqrt(); break;
  }
  return recomp_fp_st(0);
}

const Hw kOps[] = {Hw::Add, Hw::Sub, Hw::Mul, Hw::Div, Hw::Sqrt};
const char* kOpNames[] = {"add", "sub", "mul", "div", "sqrt"};

// A random double with its binary exponent in [lo, hi]; every other one has
// a 24-bit mantissa so that sums and products land on rounding ties.
double random_double(std::mt19937_64& rng, int lo, int hi) {
  uint64_t m = rng() & ((uint64_t{1} << 52) - 1);
  if (rng() & 1) m &= ~((uint64_t{1} << 29) - 1);
  int e = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
  double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(m), -52), e);
  return (rng() & 1) ? -v : v;
}

// Guards against a wrong precision rule: with precision control 0 the result
// must be the hardware's 24-bit rounding, with 2 the hardware's 53-bit one,
// for results that single floats (and doubles) hold as normals. Random
// operands almost never meet a double-rounding tie (next test).
TEST(OpsX87, PrecisionControlMatchesHardwareOutsideDoubleRoundingTies) {
  std::mt19937_64 rng(2024);
  for (int pc : {0, 2}) {
    for (int k = 0; k < 5; k++) {
      SCOPED_TRACE(std::string(kOpNames[k]) + " pc=" + std::to_string(pc));
      int failures = 0;
      for (int i = 0; i < 100000 && failures < 5; i++) {
        double a = random_double(rng, -50, 50);
        double b = (i & 3) == 0 ? random_double(rng, -2, 2) * a : random_double(rng, -50, 50);
        if (kOps[k] == Hw::Sqrt) a = std::fabs(a);
        double hw = hw_arith(kOps[k], a, b, cw_of(pc, 0));
        double us = ours_arith(kOps[k], a, b, cw_of(pc, 0));
        if (!same(hw, us)) {
          failures++;
          ADD_FAILURE() << std::hexfloat << "a=" << a << " b=" << b << " hw=" << hw << " ours=" << us;
        }
      }
    }
  }
}

// Documents where the rule "round to double, then to 24 bits" parts from the
// processor, which rounds the exact result once: the double rounding drops
// 2^-78 and leaves an exact tie, which goes to even instead of up.
TEST(OpsX87, PrecisionControlZeroRoundsTwiceOnDoubleRoundingTies) {
  const double a = 1.0 + std::ldexp(1.0, -24);
  const double b = std::ldexp(1.0, -78);
  const uint16_t cw = cw_of(0, 0);
  EXPECT_EQ(hw_arith(Hw::Add, a, b, cw), 1.0 + std::ldexp(1.0, -23));
  EXPECT_EQ(ours_arith(Hw::Add, a, b, cw), 1.0);
}

// Guards against tiny or huge single-precision results that flush to zero,
// become denormal or overflow: the x87 keeps a 24-bit mantissa with its wide
// exponent, and so must the rule (as long as the double holds the value).
TEST(OpsX87, TinyAndHugeResultsKeep24BitMantissa) {
  std::mt19937_64 rng(7);
  const uint16_t cw = cw_of(0, 0);
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(kOpNames[k]);
    int failures = 0;
    for (int i = 0; i < 50000 && failures < 5; i++) {
      bool tiny = i & 1;
      // Products and quotients of these reach 2^-500..2^-127 or 2^129..2^500.
      double a = tiny ? random_double(rng, -260, -70) : random_double(rng, 70, 260);
      double b = kOps[k] != Hw::Div     ? random_double(rng, tiny ? -260 : 70, tiny ? -127 : 260)
                 : tiny ? random_double(rng, 1, 200)
                        : random_double(rng, -200, -1);
      double hw = hw_arith(kOps[k], a, b, cw);
      double us = ours_arith(kOps[k], a, b, cw);
      double mag = std::fabs(us);
      if (!(mag < 1.1754943508222875e-38 || mag > 3.4028234663852886e+38)) continue;
      if (!same(hw, us)) {
        failures++;
        ADD_FAILURE() << std::hexfloat << "a=" << a << " b=" << b << " hw=" << hw << " ours=" << us;
      }
    }
  }
}

// Guards against arithmetic that follows the rounding control or the 64-bit
// precision setting. The rendering computes every x87 result as an IEEE
// double rounded to nearest, whatever RC says and also for PC=3; the host x87
// would round differently there (and keep 64-bit mantissas), so it is not the
// oracle: host SSE double arithmetic, which is exactly that definition, is.
TEST(OpsX87, OtherPrecisionAndRoundingAreDoubleNearest) {
  std::mt19937_64 rng(31337);
  for (int rc = 0; rc < 4; rc++) {
    for (int k = 0; k < 5; k++) {
      SCOPED_TRACE(std::string(kOpNames[k]) + " rc=" + std::to_string(rc));
      int failures = 0;
      for (int i = 0; i < 20000 && failures < 5; i++) {
        double a = random_double(rng, -300, 300), b = random_double(rng, -300, 300);
        if (kOps[k] == Hw::Sqrt) a = std::fabs(a);
        double want = sse_arith(kOps[k], a, b);
        double us = ours_arith(kOps[k], a, b, cw_of(3, rc));
        if (!same(want, us)) {
          failures++;
          ADD_FAILURE() << std::hexfloat << "a=" << a << " b=" << b << " want=" << want << " ours=" << us;
        }
      }
    }
  }
}

// ---- Integer conversion and frndint -----------------------------------------------------

uint64_t hw_fist(double x, int w, uint16_t cw) {
  if (w == 16) {
    uint16_t r;
    asm volatile("fldcw %[cw]\n\tfldl %[x]\n\tfistps %[r]\n\tfninit" : [r] "=m"(r) : [x] "m"(x), [cw] "m"(cw) : "st");
    return r;
  }
  if (w == 32) {
    uint32_t r;
    asm volatile("fldcw %[cw]\n\tfldl %[x]\n\tfistpl %[r]\n\tfninit" : [r] "=m"(r) : [x] "m"(x), [cw] "m"(cw) : "st");
    return r;
  }
  uint64_t r;
  asm volatile("fldcw %[cw]\n\tfldl %[x]\n\tfistpll %[r]\n\tfninit" : [r] "=m"(r) : [x] "m"(x), [cw] "m"(cw) : "st");
  return r;
}

double hw_frndint(double x, uint16_t cw) {
  double r;
  asm volatile("fldcw %[cw]\n\tfldl %[x]\n\tfrndint\n\tfstpl %[r]\n\tfninit" : [r] "=m"(r) : [x] "m"(x), [cw] "m"(cw) : "st");
  return r;
}

std::vector<double> rounding_inputs() {
  std::vector<double> v = {0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 3.5, -2.7,
                           0.49999999999999994, 4503599627370495.5, -4503599627370495.5,
                           32767.5, 32767.4, -32768.4, -32768.5, -32768.6, 32768.0, 40000.0, -40000.0,
                           2147483647.4, 2147483647.5, 2147483648.0, -2147483648.0, -2147483648.5,
                           -2147483649.0, 4294967296.5, 9.2233720368547748e18, -9.2233720368547758e18,
                           9.2233720368547758e18, -9.2233720368547779e18, 1e30, -1e30,
                           INFINITY, -INFINITY, NAN, -NAN, 5e-324};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; i++) {
    double x = random_double(rng, -3, 66);
    if (i & 1) x = std::ldexp(std::round(std::ldexp(x, 1)), -1);  // halves: ties
    v.push_back(x);
  }
  return v;
}

// Guards against wrong rounding-control handling, a wrong tie rule, or a
// wrong integer-indefinite answer for NaN, infinities and out-of-range values
// in fist/fistp at each width.
TEST(OpsX87, FistMatchesHardwareUnderEveryRoundingControl) {
  const std::vector<double> xs = rounding_inputs();
  for (int rc = 0; rc < 4; rc++) {
    for (int w : {16, 32, 64}) {
      SCOPED_TRACE("rc=" + std::to_string(rc) + " w=" + std::to_string(w));
      int failures = 0;
      for (double x : xs) {
        g_regs = GuestRegs RECOMP_REGS_INIT;
        g_regs.fp_cw = cw_of(3, rc);
        recomp_fp_push(x);
        uint64_t us = w == 16 ? recomp_fp_to_i16(recomp_fp_st(0))
                      : w == 32 ? recomp_fp_to_i32(recomp_fp_st(0))
                                : recomp_fp_to_i64(recomp_fp_st(0));
        uint64_t hw = hw_fist(x, w, cw_of(3, rc));
        if (us != hw && failures++ < 5)
          ADD_FAILURE() << std::hexfloat << "x=" << x << std::hex << " hw=0x" << hw << " ours=0x" << us;
      }
    }
  }
}

// Guards against frndint ignoring the rounding control or losing the sign of
// a zero result.
TEST(OpsX87, FrndintMatchesHardwareUnderEveryRoundingControl) {
  const std::vector<double> xs = rounding_inputs();
  for (int rc = 0; rc < 4; rc++) {
    SCOPED_TRACE("rc=" + std::to_string(rc));
    int failures = 0;
    for (double x : xs) {
      g_regs = GuestRegs RECOMP_REGS_INIT;
      g_regs.fp_cw = cw_of(3, rc);
      recomp_fp_push(x);
      recomp_fp_rndint();
      double hw = hw_frndint(x, cw_of(3, rc));
      if (!same(hw, recomp_fp_st(0)) && failures++ < 5)
        ADD_FAILURE() << std::hexfloat << "x=" << x << " hw=" << hw << " ours=" << recomp_fp_st(0);
    }
  }
}

// Guards against fst to a 32-bit float following the rounding control: it
// must match the hardware's store under round to nearest whatever RC says.
TEST(OpsX87, StoreToFloatRoundsToNearest) {
  testkit::GuestMemory mem(1 << 20);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; i++) {
    double x = random_double(rng, -140, 140);
    float hw;
    uint16_t cw = cw_of(3, 0);
    asm volatile("fldcw %[cw]\n\tfldl %[x]\n\tfstps %[r]\n\tfninit" : [r] "=m"(hw) : [x] "m"(x), [cw] "m"(cw) : "st");
    g_regs = GuestRegs RECOMP_REGS_INIT;
    g_regs.fp_cw = cw_of(3, static_cast<int>(i & 3));
    recomp_fp_push(x);
    recomp_fp_store_f32(0x1000);
    uint32_t hw_bits;
    std::memcpy(&hw_bits, &hw, 4);
    ASSERT_EQ(guest_read32(0x1000), hw_bits) << std::hexfloat << x << " rc=" << (i & 3);
  }
}

// ---- Compares ----------------------------------------------------------------------------------

uint16_t hw_fcom(double a, double b, bool unordered_form) {
  uint16_t sw;
  if (unordered_form)
    asm volatile("fldl %[b]\n\tfldl %[a]\n\tfucom %%st(1)\n\tfnstsw %[sw]\n\tfninit" : [sw] "=m"(sw) : [a] "m"(a), [b] "m"(b) : "st", "st(1)");
  else
    asm volatile("fldl %[b]\n\tfldl %[a]\n\tfcom %%st(1)\n\tfnstsw %[sw]\n\tfninit" : [sw] "=m"(sw) : [a] "m"(a), [b] "m"(b) : "st", "st(1)");
  return sw;
}

uint32_t hw_fcomi(double a, double b) {
  uint64_t fl = 0x202;
  asm volatile("fldl %[b]\n\tfldl %[a]\n\tfcomi %%st(1), %%st\n\tlea -128(%%rsp), %%rsp" OPS_FLAGS_OUT
               "\n\tfninit"
               : [fl] "+r"(fl) : [a] "m"(a), [b] "m"(b) : "st", "st(1)", "cc");
  return static_cast<uint32_t>(fl);
}

// Guards against NaN compares that do not come out unordered, or a wrong
// mapping of less/equal/greater to C0/C2/C3 and to the fcomi flags.
TEST(OpsX87, ComparesMatchHardware) {
  const double vals[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 1.0, -1.0, 1e300, 5e-324, 2.0};
  for (double a : vals) {
    for (double b : vals) {
      SCOPED_TRACE(testing::Message() << a << " vs " << b);
      for (bool unord : {false, true}) {
        g_regs = GuestRegs RECOMP_REGS_INIT;
        recomp_fp_push(a);
        recomp_fp_com(b);
        EXPECT_EQ(g_regs.fp_sw & 0x4500, hw_fcom(a, b, unord) & 0x4500);
        bool nan = std::isnan(a) || std::isnan(b);
        EXPECT_EQ(g_regs.fp_cmp, nan ? 2 : a < b ? -1 : a > b ? 1 : 0);
      }
      g_regs = GuestRegs RECOMP_REGS_INIT;
      recomp_fp_push(a);
      RecompFlags f = recomp_fp_comi(b);
      uint32_t fl = hw_fcomi(a, b);
      uint32_t cmask = conds_defined(F_CF | F_ZF | F_PF);
      EXPECT_EQ(our_conds(f) & cmask, host_conds(fl) & cmask);
      // sahf after fnstsw reads the same conditions from fp_cmp.
      EXPECT_EQ(our_conds(recomp_flags_fp_cmp()) & cmask, host_conds(fl) & cmask);
    }
  }
}

// Guards against operand-order mistakes in the two-operand transcendentals
// (fpatan is atan2(st1, st0), fyl2x st1 x log2(st0)) and the push of fptan
// and fsincos. The x87 computes these with 64-bit mantissas, so agreement is
// to a few double ulps.
TEST(OpsX87, TranscendentalsFollowOperandOrder) {
  struct Row {
    const char* name;
    double st0, st1;
    void (*ours)();
  };
  const Row rows[] = {
      {"fpatan", 0.75, -2.5, recomp_fp_patan}, {"fyl2x", 10.0, 3.0, recomp_fp_yl2x},
      {"fscale", 1.75, 5.9, recomp_fp_scale},  {"fprem", 7.25, 2.0, recomp_fp_prem},
      {"f2xm1", 0.375, 0.0, recomp_fp_2xm1},   {"fsin", 1.0, 0.0, recomp_fp_sin},
      {"fcos", 1.0, 0.0, recomp_fp_cos},
  };
  const double want[] = {std::atan2(-2.5, 0.75), 3.0 * std::log2(10.0), 1.75 * 32, 1.25,
                         std::exp2(0.375) - 1, std::sin(1.0), std::cos(1.0)};
  double hw[7];
  asm volatile(
      "fldl %[b0]\n\tfldl %[a0]\n\tfpatan\n\tfstpl 0(%[o])\n\t"
      "fldl %[b1]\n\tfldl %[a1]\n\tfyl2x\n\tfstpl 8(%[o])\n\t"
      "fldl %[b2]\n\tfldl %[a2]\n\tfscale\n\tfstpl 16(%[o])\n\tfstp %%st(0)\n\t"
      "fldl %[b3]\n\tfldl %[a3]\n\tfprem\n\tfstpl 24(%[o])\n\tfstp %%st(0)\n\t"
      "fldl %[a4]\n\tf2xm1\n\tfstpl 32(%[o])\n\t"
      "fldl %[a5]\n\tfsin\n\tfstpl 40(%[o])\n\t"
      "fldl %[a5]\n\tfcos\n\tfstpl 48(%[o])\n\tfninit"
      :
      : [o] "r"(hw), [a0] "m"(rows[0].st0), [b0] "m"(rows[0].st1), [a1] "m"(rows[1].st0),
        [b1] "m"(rows[1].st1), [a2] "m"(rows[2].st0), [b2] "m"(rows[2].st1), [a3] "m"(rows[3].st0),
        [b3] "m"(rows[3].st1), [a4] "m"(rows[4].st0), [a5] "m"(rows[5].st0)
      : "st", "st(1)", "memory");
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(rows[i].name);
    g_regs = GuestRegs RECOMP_REGS_INIT;
    recomp_fp_push(rows[i].st1);
    recomp_fp_push(rows[i].st0);
    rows[i].ours();
    EXPECT_NEAR(recomp_fp_st(0), hw[i], std::fabs(hw[i]) * 4e-16);
    EXPECT_NEAR(recomp_fp_st(0), want[i], std::fabs(want[i]) * 4e-16);
  }
  // fsincos leaves cos in st(0) above sin.
  g_regs = GuestRegs RECOMP_REGS_INIT;
  recomp_fp_push(0.5);
  recomp_fp_sincos();
  EXPECT_EQ(g_regs.fp_top, 6);
  EXPECT_EQ(recomp_fp_st(0), std::cos(0.5));
  EXPECT_EQ(recomp_fp_st(1), std::sin(0.5));
}

}  // namespace
