// The edge cases of the instruction renderings, each as the generated code
// would run it: x87 precision and conversions, compares and the status word,
// string copies, polling loops, untranslated instructions, device registers,
// ports and the debug service.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "runtime/recomp_ops.h"
#include "tests/kit/guest_memory.h"
#include "tests/standins/standins.h"

namespace {

constexpr uint32_t kStack = 0x8000;
constexpr uint32_t kScratch = 0x1000;

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

class OpsEdge : public testing::Test {
 protected:
  void SetUp() override { testkit::reset_regs(kStack); }
  testkit::GuestMemory mem_{1 << 20};
};

// Starts an x87 sequence with the given control word and st(0) = x.
void fp_start(uint16_t cw, double x) {
  g_regs.fp_cw = cw;
  recomp_fp_push(x);
}

// fistp to `w` bits at kScratch; returns the stored bits.
uint64_t fistp(uint16_t cw, double x, int w) {
  fp_start(cw, x);
  if (w == 16) recomp_fp_store_i16(kScratch);
  if (w == 32) recomp_fp_store_i32(kScratch);
  if (w == 64) recomp_fp_store_i64(kScratch);
  recomp_fp_pop();
  return w == 16 ? guest_read16(kScratch) : w == 32 ? guest_read32(kScratch) : guest_read64(kScratch);
}

struct EdgeRow {
  const char* name;
  std::function<uint64_t()> run;
  uint64_t want;
};

// Guards against each listed edge case of the x87/SSE renderings regressing.
TEST_F(OpsEdge, NumericEdgeCases) {
  const EdgeRow rows[] = {
      {"pc0: 1/3 is the single nearest 1/3",
       [] { fp_start(0x007F, 1.0); recomp_fp_div(0, 3.0); return bits_of(recomp_fp_st(0)); },
       bits_of(static_cast<double>(1.0f / 3.0f))},
      {"pc3: 1/3 is the double 1/3",
       [] { fp_start(0x037F, 1.0); recomp_fp_div(0, 3.0); return bits_of(recomp_fp_st(0)); },
       bits_of(1.0 / 3.0)},
      {"pc0: 1e-30 x 1e-30 keeps a 24-bit mantissa near 1e-60",
       [] {
         fp_start(0x007F, 1e-30);
         recomp_fp_mul(0, 1e-30);
         double r = recomp_fp_st(0);
         bool mant24 = (bits_of(r) & ((uint64_t{1} << 29) - 1)) == 0;
         return uint64_t{r != 0 && mant24 && std::fabs(r - 1e-60) < 1e-60 * 0x1p-23};
       },
       1},
      {"fistp 2.5 rc0", [] { return fistp(0x037F, 2.5, 32); }, 2},
      {"fistp 3.5 rc0", [] { return fistp(0x037F, 3.5, 32); }, 4},
      {"fistp -2.5 rc0", [] { return fistp(0x037F, -2.5, 32); }, 0xFFFFFFFE},
      {"fistp -2.7 rc3", [] { return fistp(0x0F7F, -2.7, 32); }, 0xFFFFFFFE},
      {"fistp32 2^31", [] { return fistp(0x037F, 2147483648.0, 32); }, 0x80000000},
      {"fistp32 -2^31", [] { return fistp(0x037F, -2147483648.0, 32); }, 0x80000000},
      {"fistp32 NaN", [] { return fistp(0x037F, NAN, 32); }, 0x80000000},
      {"fistp16 40000", [] { return fistp(0x037F, 40000.0, 16); }, 0x8000},
      {"fistp64 -2^63", [] { return fistp(0x037F, -9223372036854775808.0, 64); }, 0x8000000000000000},
      {"fistp64 -inf", [] { return fistp(0x037F, -INFINITY, 64); }, 0x8000000000000000},
      {"fistp pops", [] { fistp(0x037F, 1.0, 32); return uint64_t(g_regs.fp_top); }, 0},
      {"frndint -0.3 rc0 is -0.0",
       [] { fp_start(0x037F, -0.3); recomp_fp_rndint(); return bits_of(recomp_fp_st(0)); },
       bits_of(-0.0)},
      {"cvttss2si 3.9e9", [] { return uint64_t{recomp_cvtt_i32(3.9e9f)}; }, 0x80000000},
      {"cvttss2si NaN", [] { return uint64_t{recomp_cvtt_i32(std::nanf(""))}; }, 0x80000000},
      {"fcom NaN sets fp_cmp 2",
       [] { fp_start(0x037F, NAN); recomp_fp_com(1.0); return uint64_t(g_regs.fp_cmp); }, 2},
      {"fnstsw after fcom NaN with top 6 is 0x7500",
       [] {
         g_regs.fp_top = 7;
         fp_start(0x037F, NAN);
         recomp_fp_com(1.0);
         return uint64_t{recomp_fp_status()};
       },
       0x7500},
      {"fptan leaves 1.0 in st(0)",
       [] { fp_start(0x037F, 0.5); recomp_fp_ptan(); return bits_of(recomp_fp_st(0)); }, bits_of(1.0)},
      {"fptan leaves the tangent in st(1)",
       [] { fp_start(0x037F, 0.5); recomp_fp_ptan(); return bits_of(recomp_fp_st(1)); },
       bits_of(std::tan(0.5))},
      {"push from top 0 lands in slot 7",
       [] { recomp_fp_push(5.0); return uint64_t(g_regs.fp_top) << 32 | uint64_t(g_regs.fp7 == 5.0); },
       uint64_t{7} << 32 | 1},
      {"fld st(1) copies before the push",
       [] {
         recomp_fp_push(1.0);
         recomp_fp_push(2.0);
         recomp_fp_dup(1);
         return bits_of(recomp_fp_st(0));
       },
       bits_of(1.0)},
      {"writing ah keeps bits 0-7 and 16-31",
       [] { uint32_t r = 0x11223344; recomp_reg_write8hi(r, 0xAB); return uint64_t{r}; }, 0x1122AB44},
      {"writing ax keeps bits 16-31",
       [] { uint32_t r = 0x11223344; recomp_reg_write16(r, 0xABCD); return uint64_t{r}; }, 0x1122ABCD},
      {"writing al keeps bits 8-31",
       [] { uint32_t r = 0x11223344; recomp_reg_write8lo(r, 0x1AB); return uint64_t{r}; }, 0x112233AB},
  };
  for (const EdgeRow& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::reset_regs(kStack);
    EXPECT_EQ(r.run(), r.want);
  }
}

// Guards against a backward rep movsd that copies upward or leaves the
// pointers and count wrong.
TEST_F(OpsEdge, RepMovsdBackwardCopiesDownward) {
  for (uint32_t i = 0; i < 8; i++) guest_write32(0x2000 + 4 * i, 0xA0 + i);
  g_regs.df = 1;
  g_regs.esi = 0x2000 + 4 * 7;  // last element of the source
  g_regs.edi = 0x3000 + 4 * 7;
  g_regs.ecx = 8;
  recomp_str_rep_movs(4);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(guest_read32(0x3000 + 4 * i), 0xA0 + i);
  EXPECT_EQ(g_regs.esi, 0x2000u + 28 - 32);
  EXPECT_EQ(g_regs.edi, 0x3000u + 28 - 32);
  EXPECT_EQ(g_regs.ecx, 0u);
}

size_t spin_pauses(uint32_t va) {
  size_t n = 0;
  for (const StandinCall& c : standin_calls())
    if (c.name == "recomp_spin_pause" && c.a == va) n++;
  return n;
}

// Guards against a polling loop that backs off at the wrong passes or resets
// its counter when the loop ends.
TEST_F(OpsEdge, PollingLoopPausesEvery1024thPass) {
  standin_reset();
  uint32_t after_first = 0, after_second = 0;
  size_t pauses_first = 0;
  // A fresh thread: its counters start at 0.
  std::thread t([&] {
    for (int i = 0; i < 3000; i++) recomp_loop_pass(5, 0x0037DAAE);
    after_first = g_recomp_loop_counters[5];
    pauses_first = spin_pauses(0x0037DAAE);
    for (int i = 0; i < 3000; i++) recomp_loop_pass(5, 0x0037DAAE);
    after_second = g_recomp_loop_counters[5];
  });
  t.join();
  EXPECT_EQ(pauses_first, 2u);  // passes 1024 and 2048
  EXPECT_EQ(after_first, 3000u);
  EXPECT_EQ(spin_pauses(0x0037DAAE), 5u);  // then 3072, 4096 and 5120
  EXPECT_EQ(after_second, 6000u);
}

// Guards against an untranslated instruction that disturbs guest state.
TEST_F(OpsEdge, UntranslatedInstructionChangesNoRegister) {
  g_regs.eax = 1, g_regs.ecx = 2, g_regs.edx = 3, g_regs.ebx = 4, g_regs.esi = 5, g_regs.edi = 6;
  g_regs.df = 1, g_regs.fp_top = 3, g_regs.fp_cmp = -1, g_regs.mm2 = 7;
  g_regs.xmm3.f32[1] = 2.5f;
  GuestRegs before = g_regs;
  recomp_unimpl("cli", 0x0001F00D);
  EXPECT_EQ(std::memcmp(&before, &g_regs, sizeof(GuestRegs)), 0);
}

// Guards against device-register accesses that reach the graphics model
// before it is up, or guest memory while it is.
TEST_F(OpsEdge, CheckedAccessFollowsGraphicsModelPresence) {
  ASSERT_EQ(mprotect(mem_.base() + 0xFD600000u, 4096, PROT_READ | PROT_WRITE), 0);
  guest_write32(0xFD600100, 0x11111111);
  standin_nv2a_set_reg(0x600100, 0x22222222);
  standin_reset();

  standin_nv2a_set_live(0);
  EXPECT_EQ(recomp_dev_read32(0xFD600100), 0x11111111u);
  recomp_dev_write32(0xFD600104, 0x33333333);
  EXPECT_EQ(guest_read32(0xFD600104), 0x33333333u);
  EXPECT_TRUE(standin_calls().empty());

  standin_nv2a_set_live(1);
  EXPECT_EQ(recomp_dev_read32(0xFD600100), 0x22222222u);
  recomp_dev_write32(0xFD600104, 0x44444444);
  standin_nv2a_set_live(0);
  EXPECT_EQ(guest_read32(0xFD600104), 0x33333333u);
  std::vector<StandinCall> calls = standin_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "nv2a_reg_read32");
  EXPECT_EQ(calls[0].a, 0x600100u);
  EXPECT_EQ(calls[1].name, "nv2a_reg_write32");
  EXPECT_EQ(calls[1].a, 0x600104u);
  EXPECT_EQ(calls[1].b, 0x44444444u);
}

// Guards against port reads that clobber more of eax than their width, port
// writes that pass too many bits, and rdtsc or int 2Dh with swapped halves
// or arguments.
TEST_F(OpsEdge, PortsTimeStampAndDebugService) {
  standin_reset();
  g_regs.eax = 0x12345600;
  recomp_port_in(0x80, 1);
  EXPECT_EQ(g_regs.eax, 0x123456FFu);
  g_regs.eax = 0x12340000;
  recomp_port_in(0xCFC, 2);
  EXPECT_EQ(g_regs.eax, 0x1234FFFFu);
  g_regs.eax = 0xAABBCCDD;
  recomp_port_out(0xCF8, 2);
  recomp_port_out(0xCF8, 4);
  recomp_tsc_read();
  uint64_t t1 = (uint64_t{g_regs.edx} << 32) | g_regs.eax;
  recomp_tsc_read();
  uint64_t t2 = (uint64_t{g_regs.edx} << 32) | g_regs.eax;
  EXPECT_EQ(t2 - t1, 1000u);  // the stand-in counts in steps of 1000
  g_regs.eax = 3, g_regs.ecx = 0xBEEF;
  testing::internal::CaptureStderr();
  recomp_debug_int2d();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GUEST] DebugService 3 (arg 0x0000BEEF), ignored\n");
  std::vector<StandinCall> c = standin_calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].name, "xbox_PortIn");
  EXPECT_EQ(c[0].a, 0x80u);
  EXPECT_EQ(c[0].b, 1u);
  EXPECT_EQ(c[2].b, (uint64_t{2} << 32) | 0xCCDD);
  EXPECT_EQ(c[3].b, (uint64_t{4} << 32) | 0xAABBCCDD);
}

// ---- recomp_unimpl: read-once switch and process-wide count --------------------------
// These run in a fresh re-executed child (threadsafe death tests) so that the
// switch is read anew and no earlier report counts.

void report_sixty_into_file() {
  unsetenv("RECOMP_UNIMPL_TRAP");
  char path[] = "/tmp/vxm_unimpl_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
  for (int i = 0; i < 60; i++) recomp_unimpl("cli", 0x003DA536);
  std::string want;
  for (int i = 0; i < 50; i++)
    want += "[UNIMPL] untranslated instruction REACHED: `cli` at 0x003DA536 (a no-op; set "
            "RECOMP_UNIMPL_TRAP=1 to stop here)\n";
  std::string got(want.size() + 100, '\0');
  ssize_t n = pread(fd, got.data(), got.size(), 0);
  unlink(path);
  _exit(n >= 0 && got.substr(0, static_cast<size_t>(n)) == want ? 0 : 1);
}

// Guards against a changed report text or a report limit other than 50.
TEST(OpsUnimplDeathTest, ReportsExactTextFiftyTimes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_sixty_into_file(), testing::ExitedWithCode(0), "");
}

// Guards against the trap switch misreading its value: set, not empty and
// not starting with '0' aborts at the first report.
TEST(OpsUnimplDeathTest, TrapSwitchAbortsAtFirstReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* value;
    bool traps;
  } rows[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}, {nullptr, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    auto run = [&r] {
      if (r.value)
        setenv("RECOMP_UNIMPL_TRAP", r.value, 1);
      else
        unsetenv("RECOMP_UNIMPL_TRAP");
      recomp_unimpl("hlt", 0x00011000);
      _exit(0);
    };
    if (r.traps)
      EXPECT_DEATH(run(), "\\[UNIMPL\\] untranslated instruction REACHED: `hlt` at 0x00011000");
    else
      EXPECT_EXIT(run(), testing::ExitedWithCode(0), "REACHED: `hlt`");
  }
}

}  // namespace

namespace {

// Guards against a program without translated code reporting that the flat
// array could not be allocated: with nothing to build the lookup is ready.
TEST(DispatchEmpty, InitSucceedsWithNothingToBuild) {
  ASSERT_EQ(recomp_get_count(), 0);
  EXPECT_EQ(recomp_dispatch_init(), 1);
  EXPECT_EQ(recomp_dispatch_flat_bytes(), 0u);
  EXPECT_EQ(recomp_lookup(0x00011000), nullptr);
}

}  // namespace
