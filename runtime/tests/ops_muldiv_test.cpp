// One-operand multiply and divide on edx:eax against the host CPU; the
// truncating quotient and the zero-divisor fault against the rule that
// replaces x86's divide error.
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "runtime/recomp_ops.h"
#include "runtime/tests/ops_host.h"

namespace {

using namespace opstest;

struct Pair {
  uint32_t eax, edx, fl;
};

// The host instruction runs on the full 32-bit registers, so the bits the
// narrow forms must keep are checked too.
#define HOST_EDXEAX(name, insn, SRC_T)                                                   \
  Pair host_##name(uint32_t eax, uint32_t edx, uint32_t src) {                          \
    uint64_t fl = 0x202;                                                                 \
    SRC_T s = static_cast<SRC_T>(src);                                                   \
    asm(OPS_FLAGS_IN insn " %[s]" OPS_FLAGS_OUT : "+a"(eax), "+d"(edx), [fl] "+r"(fl)    \
        : [s] "r"(s) : "cc");                                                            \
    return {eax, edx, static_cast<uint32_t>(fl)};                                        \
  }

// 8-bit forms need a byte register, which "r" does not promise for SRC_T.
Pair host_mul8(uint32_t eax, uint32_t edx, uint32_t src) {
  uint64_t fl = 0x202;
  uint8_t s = static_cast<uint8_t>(src);
  asm(OPS_FLAGS_IN "mulb %[s]" OPS_FLAGS_OUT : "+a"(eax), "+d"(edx), [fl] "+r"(fl) : [s] "q"(s) : "cc");
  return {eax, edx, static_cast<uint32_t>(fl)};
}
Pair host_imul8(uint32_t eax, uint32_t edx, uint32_t src) {
  uint64_t fl = 0x202;
  uint8_t s = static_cast<uint8_t>(src);
  asm(OPS_FLAGS_IN "imulb %[s]" OPS_FLAGS_OUT : "+a"(eax), "+d"(edx), [fl] "+r"(fl) : [s] "q"(s) : "cc");
  return {eax, edx, static_cast<uint32_t>(fl)};
}
Pair host_div8(uint32_t eax, uint32_t edx, uint32_t src) {
  uint8_t s = static_cast<uint8_t>(src);
  asm("divb %[s]" : "+a"(eax), "+d"(edx) : [s] "q"(s) : "cc");
  return {eax, edx, 0};
}
Pair host_idiv8(uint32_t eax, uint32_t edx, uint32_t src) {
  uint8_t s = static_cast<uint8_t>(src);
  asm("idivb %[s]" : "+a"(eax), "+d"(edx) : [s] "q"(s) : "cc");
  return {eax, edx, 0};
}
HOST_EDXEAX(mul16, "mulw", uint16_t)
HOST_EDXEAX(mul32, "mull", uint32_t)
HOST_EDXEAX(imul16, "imulw", uint16_t)
HOST_EDXEAX(imul32, "imull", uint32_t)
HOST_EDXEAX(div16, "divw", uint16_t)
HOST_EDXEAX(div32, "divl", uint32_t)
HOST_EDXEAX(idiv16, "idivw", uint16_t)
HOST_EDXEAX(idiv32, "idivl", uint32_t)

template <typename F>
Pair ours(uint32_t eax, uint32_t edx, uint32_t src, F f, uint32_t* fl = nullptr) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.eax = eax;
  g_regs.edx = edx;
  auto r = f(src);
  if (fl) *fl = flags_word(r);
  return {g_regs.eax, g_regs.edx, 0};
}

struct MulCase {
  const char* name;
  Pair (*host)(uint32_t, uint32_t, uint32_t);
  RecompFlags (*ours)(uint32_t);
};

// Guards against a wrong product half, a clobbered upper register part or a
// wrong CF/OF overflow test in the one-operand multiplies.
TEST(OpsMulDiv, MultiplyMatchesHost) {
  const MulCase cases[] = {
      {"mul8", host_mul8, recomp_mul8},       {"mul16", host_mul16, recomp_mul16},
      {"mul32", host_mul32, recomp_mul32},    {"imul8", host_imul8, recomp_imul8},
      {"imul16", host_imul16, recomp_imul16}, {"imul32", host_imul32, recomp_imul32},
  };
  std::mt19937 rng(77);
  for (const MulCase& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (int i = 0; i < 300000 && failures < 5; i++) {
      uint32_t eax = rng(), edx = rng(), src = rng();
      if (i & 1) src &= 0x80FF;  // small and sign-boundary multipliers
      Pair h = c.host(eax, edx, src);
      uint32_t fl = 0;
      Pair o = ours(eax, edx, src, c.ours, &fl);
      if (h.eax != o.eax || h.edx != o.edx || ((h.fl ^ fl) & (F_CF | F_OF)) != 0) {
        failures++;
        ADD_FAILURE() << std::hex << "eax=" << eax << " edx=" << edx << " src=" << src << " host "
                      << h.eax << ":" << h.edx << " ours " << o.eax << ":" << o.edx;
      }
    }
  }
}

// Quotient fits the destination, so the host does not fault.
bool fits(const char* name, uint32_t eax, uint32_t edx, uint32_t src) {
  std::string n = name;
  if (n == "div8") return (src & 0xFF) && (eax & 0xFFFF) / (src & 0xFF) <= 0xFF;
  if (n == "div16") {
    uint32_t d = ((edx & 0xFFFF) << 16) | (eax & 0xFFFF);
    return (src & 0xFFFF) && d / (src & 0xFFFF) <= 0xFFFF;
  }
  if (n == "div32") return src && edx < src;
  if (n == "idiv8") {
    int32_t d = static_cast<int8_t>(src);
    if (!d) return false;
    int32_t q = static_cast<int16_t>(eax) / d;
    return q >= -128 && q <= 127;
  }
  if (n == "idiv16") {
    int64_t d = static_cast<int16_t>(src);
    if (!d) return false;
    int64_t q = int64_t{static_cast<int32_t>(((edx & 0xFFFF) << 16) | (eax & 0xFFFF))} / d;
    return q >= -32768 && q <= 32767;
  }
  __int128 d = static_cast<int32_t>(src);
  if (!d) return false;
  __int128 q = __int128{static_cast<int64_t>((uint64_t{edx} << 32) | eax)} / d;
  return q >= INT32_MIN && q <= INT32_MAX;
}

struct DivCase {
  const char* name;
  Pair (*host)(uint32_t, uint32_t, uint32_t);
  void (*ours)(uint32_t);
};

const DivCase kDivs[] = {
    {"div8", host_div8, recomp_div8},       {"div16", host_div16, recomp_div16},
    {"div32", host_div32, recomp_div32},    {"idiv8", host_idiv8, recomp_idiv8},
    {"idiv16", host_idiv16, recomp_idiv16}, {"idiv32", host_idiv32, recomp_idiv32},
};

template <typename F>
Pair run_div(uint32_t eax, uint32_t edx, uint32_t src, F f) {
  return ours(eax, edx, src, [f](uint32_t s) {
    f(s);
    return RecompFlags{};
  });
}

// Guards against wrong quotient/remainder placement, sign handling or a
// clobbered upper register part wherever the host does not fault.
TEST(OpsMulDiv, DivideMatchesHostWhereQuotientFits) {
  std::mt19937 rng(99);
  for (const DivCase& c : kDivs) {
    SCOPED_TRACE(c.name);
    int checked = 0, failures = 0;
    while (checked < 200000 && failures < 5) {
      uint32_t eax = rng(), src = rng();
      uint32_t k = rng() & 3;
      // A high half near the sign extension of eax keeps most quotients in range.
      uint32_t edx = k == 0 ? rng() : k == 1 ? 0 : k == 2 ? 0xFFFFFFFF : rng() & 0xF;
      if (rng() & 1) src &= 0x8000000F | (rng() & 0xFFFF);
      if (!fits(c.name, eax, edx, src)) continue;
      checked++;
      Pair h = c.host(eax, edx, src);
      Pair o = run_div(eax, edx, src, c.ours);
      if (h.eax != o.eax || h.edx != o.edx) {
        failures++;
        ADD_FAILURE() << std::hex << "eax=" << eax << " edx=" << edx << " src=" << src << " host "
                      << h.eax << ":" << h.edx << " ours " << o.eax << ":" << o.edx;
      }
    }
  }
}

// Guards against a faulting or wrongly truncated quotient where x86 would
// raise a divide error: the quotient is truncated to the destination, the
// remainder exact, the other register bits kept.
TEST(OpsMulDiv, OversizedQuotientIsTruncated) {
  struct Row {
    const char* name;
    void (*op)(uint32_t);
    uint32_t eax, edx, src;
    uint32_t want_eax, want_edx;
  };
  const Row rows[] = {
      {"div8 0xFFFF/1", recomp_div8, 0xABCDFFFF, 0x1234, 1, 0xABCD00FF, 0x1234},
      {"div8 0x1234/2", recomp_div8, 0x00001234, 0, 2, 0x0000001A, 0},  // 0x91A: al=0x1A ah=0
      {"div16 0x10000/1", recomp_div16, 0xABCD0000, 0x55550001, 1, 0xABCD0000, 0x55550000},
      {"div32 2^32/1", recomp_div32, 0, 1, 1, 0, 0},
      {"div32 (5<<32|7)/2", recomp_div32, 7, 5, 2, 0x80000003, 1},
      {"idiv8 -32768/-1", recomp_idiv8, 0x11118000, 0, 0xFF, 0x11110000, 0},
      {"idiv8 32767/-1", recomp_idiv8, 0x00007FFF, 0, 0xFF, 0x00000001, 0},
      {"idiv16 INT32_MIN/-1", recomp_idiv16, 0x22220000, 0x33338000, 0xFFFF, 0x22220000, 0x33330000},
      {"idiv32 INT64_MIN/-1", recomp_idiv32, 0, 0x80000000, 0xFFFFFFFF, 0, 0},
      {"idiv32 2^32/1", recomp_idiv32, 0, 1, 1, 0, 0},
      {"idiv32 -(2^32+3)/2", recomp_idiv32, 0xFFFFFFFD, 0xFFFFFFFE, 2, 0x7FFFFFFF, 0xFFFFFFFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pair o = run_div(r.eax, r.edx, r.src, r.op);
    EXPECT_EQ(o.eax, r.want_eax);
    EXPECT_EQ(o.edx, r.want_edx);
  }
}

// The handler the fault layer would be: reports the kind of fault by exit code.
void on_fpe(int, siginfo_t* si, void*) { _exit(si->si_code == FPE_INTDIV ? 42 : 43); }

void divide_by_zero(void (*op)(uint32_t)) {
  struct sigaction sa {};
  sa.sa_sigaction = on_fpe;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGFPE, &sa, nullptr);
  g_regs.eax = 1234;
  g_regs.edx = 0;
  op(0);
  _exit(0);  // no fault: wrong
}

// Guards against a zero divisor that silently produces a value (or trips a
// sanitizer) instead of raising the host's integer divide fault.
TEST(OpsMulDivDeathTest, ZeroDivisorRaisesIntegerDivideFault) {
  for (const DivCase& c : kDivs) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(divide_by_zero(c.ours), testing::ExitedWithCode(42), "");
  }
}

}  // namespace
