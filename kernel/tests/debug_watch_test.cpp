// The write watch, the peek sampler and the watchdog, each in a forked child:
// the watch arms once per process and the watchdog ends its process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"
#include "runtime/win32_memory.h"
#include "tests/kit/child.h"
#include "tests/title/title_diag.h"

namespace {

constexpr uint32_t kWord = 0x00300000;
constexpr uint32_t kStack = 0x00F7FF00;

using testkit::output_count;
using testkit::output_has;

void store(uint32_t va, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(guest_ptr(va)) = v; }

// Guards against a watch armed outside the mapped windows.
TEST(DebugWatch, OutsideTheWindowsIsNotArmed) {
  auto r = testkit::run_child([] {
    setenv("RECOMP_WATCH", "0x1234", 1);
    kt::Layout layout(kt::basic_spec());
    return layout.ok() ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(output_has(r.output, "  WATCH: 0x00001234 is not in a mapped window; not armed\n")) << r.output;
}

// Guards against a trap that loses the store, reports unchanged values or
// neighbouring words, misses the guest return addresses, or leaves the page
// writable after the first write.
TEST(DebugWatch, ReportsChangesWithGuestReturnAddresses) {
  auto r = testkit::run_child([] {
    setenv("RECOMP_WATCH", "0x300000", 1);
    kt::Layout layout(kt::basic_spec());
    if (!layout.ok()) return 1;
    g_regs.esp = kStack;
    guest_write32(kStack, 0x00011234);   // a return address in the code range
    guest_write32(kStack + 4, 0x12345678);
    guest_write32(kStack + 8, 0x00011F00);
    for (uint32_t v : {5u, 5u, 6u}) store(kWord, v);
    store(kWord + 4, 9);
    return guest_read32(kWord) == 6 && guest_read32(kWord + 4) == 9 ? 0 : 2;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(output_has(r.output, "  WATCH: writes to the page of 0x00300000 are trapped (current 00000000)\n"));
  EXPECT_TRUE(output_has(r.output, "[WATCH] [00300000] 00000000 -> 00000005  (esp=00F7FF00)\n"
                            "         [esp+0   ] 00011234\n"
                            "         [esp+8   ] 00011F00\n"));
  EXPECT_TRUE(output_has(r.output, "[WATCH] [00300000] 00000005 -> 00000006"));
  EXPECT_EQ(output_count(r.output, "[WATCH] ["), 2u) << r.output;
}

// Guards against the trap reading the guest stack with plain loads: a stack
// on a no-access page faulted inside the handler and killed the process.
TEST(DebugWatch, UnreadableStackIsNotFollowed) {
  auto r = testkit::run_child([] {
    setenv("RECOMP_WATCH", "0x300000", 1);
    setenv("RECOMP_WATCH_RAW", "1", 1);
    kt::Layout layout(kt::basic_spec());
    if (!layout.ok()) return 1;
    constexpr uint32_t hidden = 0x00F70000;
    DWORD old = 0;
    if (!VirtualProtect(guest_ptr(hidden), 4096, W32_PAGE_NOACCESS, &old)) return 2;
    g_regs.esp = hidden + 0x10;
    store(kWord, 3);
    return guest_read32(kWord) == 3 ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(output_has(r.output, "[WATCH] [00300000] 00000000 -> 00000003  (esp=00F70010)\n")) << r.output;
  EXPECT_EQ(output_count(r.output, "[esp+"), 0u) << r.output;
}

// Guards against a chain resolved before its pointers are set, or trapping
// the wrong word of the final target.
TEST(DebugWatch, ChainResolvesOncePointersAreSet) {
  auto r = testkit::run_child([] {
    setenv("RECOMP_WATCH", "[[0x300000]]+8", 1);
    kt::Layout layout(kt::basic_spec());
    if (!layout.ok()) return 1;
    usleep(100 * 1000);
    guest_write32(kWord, 0x00310000);
    guest_write32(0x00310000, 0x00320000);
    // armed once the page turns read-only
    const bool armed = kt::eventually([] {
      MEMORY_BASIC_INFORMATION info{};
      VirtualQuery(guest_ptr(0x00320008), &info, sizeof(info));
      return info.Protect == W32_PAGE_READONLY;
    });
    if (!armed) return 2;
    store(0x00320008, 0x77);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(output_has(r.output, "  WATCH: resolving 2-deep chain from 0x00300000 +0x8\n"));
  EXPECT_TRUE(output_has(r.output, "[WATCH] [00320008] 00000000 -> 00000077")) << r.output;
}

// Guards against a peek that dereferences a zero pointer or stops early.
TEST(DebugWatch, PeekSamplesWordsAndChains) {
  struct Case {
    const char* name;
    uint32_t pointer;  // the word at 0x300004
    const char* expect;
  };
  const Case cases[] = {
      {"chain set", 0x00310000, "  snap: [00300000]=0000ABCD [00310004]=00001111\n"},
      {"zero pointer", 0, "  snap: [00300000]=0000ABCD [00300004]=??\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t pointer = c.pointer;
    auto r = testkit::run_child([pointer] {
      setenv("RECOMP_PEEK", "0x300000,[0x300004]+4", 1);
      kt::Layout layout(kt::basic_spec());
      guest_write32(kWord, 0xABCD);
      guest_write32(kWord + 4, pointer);
      guest_write32(0x00310004, 0x1111);
      xbox_PeekSample("snap");
      return 0;
    });
    EXPECT_TRUE(output_has(r.output, c.expect)) << r.output;
  }
}

// Guards against a watchdog that never fires, fires at 0, exits with another
// status, or drops the state dump.
TEST(Watchdog, EndsAStuckTitleWithStatusThree) {
  auto idle = testkit::run_child([] {
    setenv("RECOMP_WATCHDOG_SECS", "0", 1);
    kt::Layout layout(kt::basic_spec());
    xbox_WatchdogStart();
    sleep(2);
    return 0;
  });
  EXPECT_EQ(idle.status, 0);
  EXPECT_FALSE(output_has(idle.output, "[WATCHDOG]"));

  auto r = testkit::run_child([] {
    setenv("RECOMP_WATCHDOG_SECS", "1", 1);
    kt::Layout layout(kt::basic_spec());
    g_regs.esp = kStack;
    g_regs.eax = 0xEAEAEAEA;
    guest_write32(kStack, 0x00011234);
    xbox_WatchdogStart();
    recomp_call(sub_00011680, 0x00011FF0);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
  EXPECT_TRUE(output_has(r.output, "[WATCHDOG] no exit after 1s; guest esp=0x00F7FEFC\n  regs: eax=EAEAEAEA"))
      << r.output;
  EXPECT_TRUE(output_has(r.output, "  icalls so far: "));
  EXPECT_TRUE(output_has(r.output, "  recent ICALL targets:"));
  EXPECT_TRUE(output_has(r.output, "    GS 00F7FEFC 00011FF0\n    GS 00F7FF00 00011234\n"));
}

}  // namespace
