// Control transfer between translated functions, run on the test title's
// hand-written functions in translated form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/entry_tools.h"
#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"
#include "tests/standins/standins.h"
#include "tests/title/title.h"

extern "C" {
void sub_00011000(void);
void sub_00011040(void);
void sub_00011080(void);
void sub_00011240(void);
void sub_00011340(void);
void sub_00011F00(void);
}

namespace {

constexpr uint32_t kStack = 0x00100000;
constexpr uint32_t kDevRegister = 0x00022040;

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_reset();
    title_prepare(kDevRegister, 1);
    testkit::reset_regs(kStack);
    g_xbox_code_lo = TITLE_CODE_LO;
    g_xbox_code_hi = TITLE_CODE_HI;
    g_recomp_capture_va = 0;
  }
  void TearDown() override {
    g_xbox_code_lo = g_xbox_code_hi = 0;
    g_recomp_capture_va = 0;
  }
  // call through a register: the full indirect-call form
  void icall(uint32_t target) { recomp_icall(target, 0xAAAA0000); }
  testkit::GuestMemory mem_;
};

// The whole title: every form together, stack balanced at the end.
TEST_F(Control, TitleRunsEndToEnd) {
  guest_write32(kDevRegister, 0xC0FFEE);
  title_prepare(kDevRegister, 3000);
  TitleRun run = title_run();
  const uint32_t expect[10] = {7, 42, 102, 7, 9, 0x1234, 42, 1, 0xC0FFEE, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run.results[i], expect[i]) << "result " << i;
  EXPECT_EQ(run.eax, 7u + 42 + 102 + 7 + 9 + 0x1234 + 42 + 1);
  EXPECT_EQ(run.esp_after, TITLE_STACK_TOP);
}

// A function with an empty translation must not touch esp.
TEST_F(Control, EmptyBodyLeavesEspAlone) {
  sub_00011340();
  EXPECT_EQ(g_regs.esp, kStack);
}

// A call of an untranslated target behaves like a call of an empty function.
TEST_F(Control, UntranslatedTargetPopsOnlyTheReturnAddress) {
  g_regs.eax = 0x55;
  recomp_call(sub_00011F00, 0x1234);
  EXPECT_EQ(g_regs.esp, kStack);
  EXPECT_EQ(g_regs.eax, 0x55u);
}

// A null function pointer is reported as not code and completes as a callee returning 0.
TEST_F(Control, IndirectCallToZeroOutsideCodeRange) {
  struct Case {
    const char* name;
    uint32_t code_hi;
    const char* log;
  } cases[] = {
      {"range set: not code", TITLE_CODE_HI, "is not code"},
      {"range off: lookup chain fails", 0, "Failed to resolve VA 0x00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_xbox_code_hi = c.code_hi;
    g_regs.eax = 0x77;
    testing::internal::CaptureStderr();
    icall(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_regs.esp, kStack);
    EXPECT_EQ(g_regs.eax, 0u);
    // the not-code report has a budget: only its first occurrence is certain
    if (c.code_hi == 0) {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
  }
}

// Kernel import addresses lie outside the code range but must still resolve.
TEST_F(Control, KernelImportSkipsTheCodeRangeCheck) {
  icall(0xFE000004);
  auto calls = standin_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "kernel_call");
  EXPECT_EQ(calls[0].a, 1u);
  EXPECT_EQ(g_regs.esp, kStack);
}

// The dispatch row of a replaced address must give the replacement, not the generated body.
TEST_F(Control, IndirectCallOfReplacedAddressRunsReplacement) {
  icall(0x00011240);
  EXPECT_EQ(g_regs.eax, 42u);
  guest_write32(TITLE_REPLACED_ORIGINAL, 1);
  icall(0x00011240);
  EXPECT_EQ(g_regs.eax, 1u);
  EXPECT_EQ(g_regs.esp, kStack);
}

// Jump tables follow entries the game rewrote at run time.
TEST_F(Control, JumpTableFollowsRewrittenEntries) {
  struct Case {
    const char* name;
    uint32_t entry3;
    uint32_t eax;
  } cases[] = {
      {"another case of the same function", 0x00011090, 100},
      {"start of another translated function", 0x000110C0, 7},
      {"unresolvable target returns 0 to the caller", 0x00011FF0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_write32(TITLE_JUMP_TABLE + 12, c.entry3);
    testkit::reset_regs(kStack);
    recomp_push32(3);
    testing::internal::CaptureStderr();
    recomp_call(sub_00011080, 0xAAAA0000);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_regs.eax, c.eax);
    // the callee popped its return address; the caller's argument is left
    EXPECT_EQ(g_regs.esp, kStack - 4);
  }
}

// Out-of-range index takes the guest's own bound test, not the table.
TEST_F(Control, JumpTableBoundTest) {
  recomp_push32(17);
  recomp_call(sub_00011080, 0xAAAA0000);
  EXPECT_EQ(g_regs.eax, 0xFFFFFFFFu);
}

// After a call, ebp and seh_ebp still hold the callee's frame.
TEST_F(Control, CalleeFrameStaysInBothChannels) {
  recomp_push32(4);
  recomp_push32(3);
  g_regs.ebp = g_regs.seh_ebp = 0x1111;
  recomp_call(sub_00011000, 0xAAAA0000);
  const uint32_t callee_frame = kStack - 8 - 4 - 4;  // args, return address, saved ebp
  EXPECT_EQ(g_regs.eax, 7u);
  EXPECT_EQ(g_regs.ebp, callee_frame);
  EXPECT_EQ(g_regs.seh_ebp, callee_frame);
  EXPECT_EQ(guest_read32(callee_frame), 0x1111u);  // the caller's ebp, saved by push ebp
}

// The entry hook returns at once when capture claims the function: the
// capture runs the body exactly once, and other functions run untouched.
TEST_F(Control, EntryHookCanClaimAFunction) {
  char dir[] = "/tmp/vxm_claimXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("RECOMP_CAPTURE", "0x00011000", 1);
  setenv("RECOMP_CAPTURE_DIR", dir, 1);
  recomp_entry_tools_init();
  recomp_push32(4);
  recomp_push32(3);
  recomp_call(sub_00011000, 0xAAAA0000);
  EXPECT_EQ(g_regs.eax, 7u);
  EXPECT_EQ(g_regs.esp, kStack - 8);  // the captured body popped its return address
  EXPECT_EQ(g_recomp_capture_va, 0u);
  recomp_push32(6);
  recomp_push32(7);
  recomp_call(sub_00011040, 0xAAAA0000);
  EXPECT_EQ(g_regs.eax, 42u);
  unsetenv("RECOMP_CAPTURE");
  unsetenv("RECOMP_CAPTURE_DIR");
  recomp_entry_tools_init();
  std::filesystem::remove_all(dir);
}

// Host code calling guest code: arguments right to left, seh_ebp at esp, result in eax.
TEST_F(Control, HostCallsGuest) {
  const uint32_t args[2] = {7, 6};
  EXPECT_EQ(recomp_call_guest(0x00011040, args, 2, 0), 42u);
  EXPECT_EQ(g_regs.esp, kStack);  // stdcall: the callee popped its arguments
  EXPECT_EQ(g_regs.seh_ebp, kStack - 12);

  const uint32_t add_args[2] = {30, 12};
  EXPECT_EQ(recomp_call_guest_fn(sub_00011000, add_args, 2, 0), 42u);
  EXPECT_EQ(g_regs.esp, kStack - 8);  // cdecl: the caller removes the arguments
  EXPECT_EQ(guest_read32(kStack - 8), 30u);

  testkit::reset_regs(kStack);
  testing::internal::CaptureStderr();
  EXPECT_EQ(recomp_call_guest(0x00011FF0, args, 2, 0), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_regs.esp, kStack - 8);
}

// The indirect-call trace records every target in a ring of 16.
TEST_F(Control, IndirectCallTraceAndCount) {
  uint64_t count = g_icall_count;
  uint32_t idx = g_icall_trace_idx;
  for (uint32_t i = 0; i < 20; ++i) {
    recomp_push32(1);
    recomp_push32(1);
    icall(0x00011040);
  }
  EXPECT_EQ(g_icall_count, count + 20);
  EXPECT_EQ(g_icall_trace_idx, idx + 20);
  EXPECT_EQ(g_icall_trace[(idx + 19) & 15], 0x00011040u);
}

}  // namespace
