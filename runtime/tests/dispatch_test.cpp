// The dispatch table, its flat array and the first lookup of the chain.
// Cases that depend on process-wide first-use state run in a child process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/entry_tools.h"
#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"
#include "tests/standins/standins.h"
#include "tests/title/title.h"

extern "C" {
void sub_00011000(void);
void sub_00011040(void);
void sub_00011240(void);
void sub_00011340(void);
}

namespace {

constexpr uint32_t kFirst = 0x00011000;
// The table's last row, whichever scenario it belongs to.
const uint32_t kLast = recomp_dispatch_table[recomp_dispatch_count - 1].va;

struct LookupCase {
  uint32_t va;
  recomp_func_t fn;
};

std::vector<LookupCase> lookup_cases() {
  return {
      {kFirst, sub_00011000},          // first row
      {kLast, recomp_dispatch_table[recomp_dispatch_count - 1].fn},  // last row
      {TITLE_ENTRY, xbe_entry_point},
      {0x00011240, sub_00011240},      // a replaced address gives the replacement
      {kLast + 1, nullptr},            // past the last row
      {kFirst - 1, nullptr},           // below the flat base: wraps to a huge index
      {0, nullptr},
      {0xFE000000, nullptr},           // kernel addresses belong to the kernel lookup
      {0x00011F00, nullptr},           // untranslated-target stubs have no row
      {0x00011044, nullptr},           // inside a function, not its entry
  };
}

void expect_lookups() {
  for (const LookupCase& c : lookup_cases()) {
    SCOPED_TRACE(testing::Message() << std::hex << "va 0x" << c.va);
    EXPECT_EQ(recomp_lookup(c.va), c.fn);
  }
}

// The binary search and the flat array must answer alike for every address.
TEST(Dispatch, SearchAndFlatArrayAgree) {
  EXPECT_EQ(recomp_dispatch_flat_bytes(), 0u);
  expect_lookups();
  std::vector<recomp_func_t> before;
  for (uint32_t va = 0; va < 0x13000; ++va) before.push_back(recomp_lookup(va));

  ASSERT_EQ(recomp_dispatch_init(), 1);
  const uint64_t bytes = uint64_t{kLast - RECOMP_FLAT_BASE + 1} * sizeof(recomp_func_t);
  EXPECT_EQ(recomp_dispatch_flat_bytes(), bytes);
  expect_lookups();
  for (uint32_t va = 0; va < 0x13000; ++va) ASSERT_EQ(recomp_lookup(va), before[va]) << va;

  // built once: a second call answers 1 without building again
  EXPECT_EQ(recomp_dispatch_init(), 1);
  EXPECT_EQ(recomp_dispatch_flat_bytes(), bytes);
}

TEST(Dispatch, CountAndCallAll) {
  testkit::GuestMemory mem;
  title_prepare(0x00022040, 1);
  testkit::reset_regs(0x00100000);
  g_regs.seh_ebp = 0x00100000;
  char dir[] = "/tmp/vxm_callallXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = std::string(dir) + "/cover";
  setenv("RECOMP_COVER_SNAP", base.c_str(), 1);
  recomp_entry_tools_init();  // every entry is counted
  int with_function = 0;
  for (uint32_t i = 0; i < recomp_dispatch_count; ++i) with_function += recomp_dispatch_table[i].fn != nullptr;
  EXPECT_EQ(recomp_call_all(), with_function);
  raise(SIGUSR2);
  testkit::reset_regs(0x00100000);
  recomp_call(sub_00011340, 0xAAAA0000);  // the next entry writes the snapshot
  unsetenv("RECOMP_COVER_SNAP");
  recomp_entry_tools_init();
  std::ifstream in(base + ".0");
  std::map<uint32_t, uint32_t> counts;
  uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned va = 0, n = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%8X %u", &va, &n), 2) << line;
    counts[va] = n;
    total += n;
  }
  std::filesystem::remove_all(dir);
  // table rows and the entry point's nested calls
  EXPECT_GE(total, static_cast<uint64_t>(with_function));
  EXPECT_GE(counts[kFirst], 1u);
  EXPECT_EQ(recomp_get_count(), static_cast<int>(recomp_dispatch_count));
}

// The manual lookup's single hook overrides the table, with the histogram on or off.
TEST(Dispatch, ManualLookupHook) {
  g_recomp_frame_hook = vxm_gpu_frame_reached;
  EXPECT_EQ(recomp_lookup_manual(RECOMP_GPU_FRAME_VA), vxm_gpu_frame_reached);
  EXPECT_EQ(recomp_lookup_manual(kFirst), nullptr);
  EXPECT_EQ(recomp_lookup_manual(0), nullptr);
  g_recomp_frame_hook = nullptr;  // a program without the hook (the arcade programs)
  EXPECT_EQ(recomp_lookup_manual(RECOMP_GPU_FRAME_VA), nullptr);
}

// An empty VXM_ICALL_HIST still turns the histogram on, and its first report is immediate.
TEST(DispatchDeathTest, HistogramOnWithEmptyValue) {
  EXPECT_EXIT(
      {
        setenv("VXM_ICALL_HIST", "", 1);
        g_recomp_frame_hook = vxm_gpu_frame_reached;
        bool ok = recomp_lookup_manual(RECOMP_GPU_FRAME_VA) == vxm_gpu_frame_reached;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "\\[ICALLS\\] last 5 s:\n +1  0x0030E060\n");
}

// Once all 8192 slots hold other addresses the probe must stop, not loop for ever.
TEST(DispatchDeathTest, HistogramFullStopsProbing) {
  EXPECT_EXIT(
      {
        setenv("VXM_ICALL_HIST", "1", 1);
        for (uint32_t va = 1; va <= 8192 + 100; ++va) recomp_lookup_manual(va);
        exit(recomp_lookup_manual(0x12345678) == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A failure report lists the recent targets oldest first, numbered by ring position.
TEST(DispatchDeathTest, FailReportListsRecentTargets) {
  EXPECT_EXIT(
      {
        testkit::GuestMemory mem;
        testkit::reset_regs(0x00100000);
        for (uint32_t t : {0x00011040u, 0x00011000u, 0x00011240u}) {
          recomp_push32(0);
          recomp_push32(0);
          recomp_icall(t, 0xAAAA0000);
        }
        recomp_icall_fail_log(0x00BADBAD);
        exit(0);
      },
      testing::ExitedWithCode(0),
      "\\[ICALL\\] Failed to resolve VA 0x00BADBAD \\(total calls: 3\\)\n"
      "  Recent ICALL targets:\n"
      "    \\[13\\] 0x00011040\n"
      "    \\[14\\] 0x00011000\n"
      "    \\[15\\] 0x00011240\n");
}

// A not-code target is reported at its 1st, 10th, 100th and 1000th occurrence only.
TEST(DispatchDeathTest, NotCodeReportBudget) {
  EXPECT_EXIT(
      {
        testkit::GuestMemory mem;
        testkit::reset_regs(0x00100000);
        g_xbox_code_lo = TITLE_CODE_LO;
        g_xbox_code_hi = TITLE_CODE_HI;
        for (int i = 0; i < 1000; ++i) recomp_icall(0x00400000, 0x000118B0);
        // the 17th distinct target is skipped without a report
        for (uint32_t t = 1; t <= 17; ++t) recomp_icall(0x00500000 + t, 0x000118B0);
        exit(0);
      },
      testing::ExitedWithCode(0),
      "skipped 1 time\\(s\\).*\n.*skipped 10 time\\(s\\).*\n.*skipped 100 time\\(s\\).*\n"
      ".*0x00400000 is not code -- skipped 1000 time\\(s\\) \\(null or wild function pointer, "
      "at call #1000, returning to 0x000118B0\\)\n"
      "(.*0x0050000[1-9A-F] is not code[^\n]*\n){15}$");
}

}  // namespace
