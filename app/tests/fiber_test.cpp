// Guest fibers through the test title: its switch and deletion are the
// shell's replacements, reached from translated code and from host code
// through the lookup chain, as the game reaches its own.
#include "app/fiber.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/kit/guest_memory.h"
#include "tests/kit/park_probe.h"
#include "tests/title/title_fibers.h"

namespace {

constexpr uint32_t kTib = 0x00040000;
constexpr uint32_t kTlsArray = 0x00040100;
constexpr uint32_t kTlsIndex = 2;
constexpr uint32_t kTlsBlock = 0x00040200;
constexpr uint32_t kMainFiber = 0x00050000;
constexpr uint32_t kBlocks = 0x00060000;
constexpr uint32_t kMainStack = 0x00F00000;
constexpr uint32_t kRet = 0x00011F00;

uint32_t fiber_at(uint32_t k) { return 0x00200000 + k * 0x00100000 - 0x40; }
uint32_t block_at(uint32_t k) { return kBlocks + k * 0x20; }
uint32_t current_fiber() { return guest_read32(kTlsBlock + 8); }

// One guest thread whose current fiber is kMainFiber, on a fresh host thread
// (fresh g_regs and fiber bookkeeping); runs `body` there.
void run_guest_thread(const std::function<void()>& body) {
  testkit::GuestMemory mem;
  ASSERT_EQ(recomp_dispatch_init(), 1);
  std::thread t([&] {
    testkit::reset_regs(kMainStack);
    g_regs.fs_base = kTib;
    guest_write32(kTib, 0xFFFFFFFF);
    guest_write32(kTib + 4, kTlsArray);
    guest_write32(TITLE_FIBER_TLS_INDEX, kTlsIndex);
    guest_write32(kTlsArray + 4 * kTlsIndex, kTlsBlock);
    guest_write32(kTlsBlock + 8, kMainFiber);
    guest_write32(TITLE_FIBER_RELEASE_PTR, TITLE_FIBER_RELEASE);
    body();
  });
  t.join();
}

// A title fiber k whose body ping-pongs with `peer` for `rounds` rounds and
// then returns to the main fiber.
void make_fiber(uint32_t k, uint32_t peer, uint32_t rounds) {
  const uint32_t f = fiber_at(k), b = block_at(k);
  guest_write32(f + 0, kMainFiber);
  guest_write32(f + 4, TITLE_FIBER_BODY);
  guest_write32(f + 8, b);
  guest_write32(f + 12, 0);
  guest_write32(b + TITLE_PP_PEER, peer);
  guest_write32(b + TITLE_PP_ROUNDS, rounds);
  guest_write32(b + TITLE_PP_KEY, k);
  guest_write32(b + TITLE_PP_ERRORS, 0);
  guest_write32(b + TITLE_PP_DONE, 0);
}

void switch_to(uint32_t fiber) { recomp_call_guest(TITLE_FIBER_SWITCH, &fiber, 1, kRet); }
void delete_fiber(uint32_t fiber) { recomp_call_guest(TITLE_FIBER_DELETE, &fiber, 1, kRet); }

uint16_t fpu_cw() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// Guards against fibers sharing or losing guest registers, the exception-list
// head, esp, MXCSR or the x87 control word across a ring of switches, and
// against the deletion not releasing host stacks or not calling the game's
// release routine with the record's words.
TEST(Fibers, PingPongKeepsEachFibersStateApart) {
  run_guest_thread([] {
    constexpr uint32_t kRounds = 50;
    for (uint32_t k = 1; k <= 3; ++k) make_fiber(k, fiber_at(k % 3 + 1), kRounds);
    const int live_before = vxm_fiber_live();
    g_regs.ebx = 0xAAAA0001;
    g_regs.esi = 0xAAAA0002;
    g_regs.edi = 0xAAAA0003;
    guest_write32(kTib, 0xAAAA0004);
    _mm_setcsr(0x1F80 | (3u << 13));  // round toward zero
    for (uint32_t k = 1; k <= 3; ++k) {
      SCOPED_TRACE(k);
      switch_to(fiber_at(k));
      EXPECT_EQ(g_regs.esp, kMainStack);
      EXPECT_EQ(g_regs.ebx, 0xAAAA0001u);
      EXPECT_EQ(g_regs.esi, 0xAAAA0002u);
      EXPECT_EQ(g_regs.edi, 0xAAAA0003u);
      EXPECT_EQ(guest_read32(kTib), 0xAAAA0004u);
      EXPECT_EQ(_mm_getcsr() & ~0x3Fu, 0x1F80u | (3u << 13));
      EXPECT_EQ(fpu_cw(), 0x037F);
      EXPECT_EQ(current_fiber(), kMainFiber);
    }
    _mm_setcsr(0x1F80);
    for (uint32_t k = 1; k <= 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(guest_read32(block_at(k) + TITLE_PP_DONE), kRounds);
      EXPECT_EQ(guest_read32(block_at(k) + TITLE_PP_ERRORS), 0u);
      EXPECT_EQ(guest_read32(fiber_at(k) + 12) & 0xFFFF0000u, VXM_FIBER_MARKER);
    }
    // Three fibers, and the main one unless an earlier run left its slot.
    const int live = vxm_fiber_live();
    EXPECT_GE(live, live_before + 3);
    EXPECT_LE(live, live_before + 4);

    guest_write32(TITLE_FIBER_RELEASED + 8, 0);
    for (uint32_t k = 1; k <= 3; ++k) {
      delete_fiber(fiber_at(k));
      EXPECT_EQ(g_regs.esp, kMainStack);
      EXPECT_EQ(guest_read32(TITLE_FIBER_RELEASED), uint32_t{TITLE_FIBER_BODY});
      EXPECT_EQ(guest_read32(TITLE_FIBER_RELEASED + 4), block_at(k));
    }
    EXPECT_EQ(guest_read32(TITLE_FIBER_RELEASED + 8), 3u);
    EXPECT_EQ(vxm_fiber_live(), live - 3);
    vxm_fiber_deleted(kMainFiber);  // current: keeps its slot
    EXPECT_EQ(vxm_fiber_live(), live - 3);
  });
}

// Guards against a switch to the current fiber doing more than popping the call.
TEST(Fibers, SwitchToCurrentOnlyPops) {
  run_guest_thread([] {
    const int live = vxm_fiber_live();
    g_regs.ebx = 7;
    switch_to(kMainFiber);
    EXPECT_EQ(g_regs.esp, kMainStack);
    EXPECT_EQ(g_regs.ebx, 7u);
    EXPECT_EQ(vxm_fiber_live(), live);
  });
}

// Guards against a new fiber at a reused address resuming the old fiber's
// context instead of starting afresh on a new host stack.
TEST(Fibers, StaleSlotAtReusedAddressIsRebuilt) {
  run_guest_thread([] {
    make_fiber(1, kMainFiber, 1);
    switch_to(fiber_at(1));  // the body switches back mid-round
    EXPECT_EQ(guest_read32(block_at(1) + TITLE_PP_DONE), 0u);
    const int live = vxm_fiber_live();
    // The game frees the record and makes a new fiber at the same address
    // with another argument, without deleting the old one.
    make_fiber(2, kMainFiber, 1);
    make_fiber(1, kMainFiber, 1);
    guest_write32(fiber_at(1) + 8, block_at(2));
    switch_to(fiber_at(1));
    EXPECT_EQ(guest_read32(block_at(1) + TITLE_PP_DONE), 0u);  // the old context stayed put
    EXPECT_EQ(guest_read32(block_at(2) + TITLE_PP_DONE), 0u);  // the new one switched back mid-round
    EXPECT_EQ(vxm_fiber_live(), live);
    switch_to(fiber_at(1));  // finishes the new body and comes back through its entry routine
    EXPECT_EQ(guest_read32(block_at(2) + TITLE_PP_DONE), 1u);
    EXPECT_EQ(guest_read32(block_at(1) + TITLE_PP_DONE), 0u);
    delete_fiber(fiber_at(1));
  });
}

// Guards against the trace logging switches other than 2001 to 2000 + N.
TEST(FibersDeathTest, TraceLogsTheSwitchesAfterTheFirst2000) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VXM_FIBER_TRACE", "3", 1);
        run_guest_thread([] {
          make_fiber(1, kMainFiber, 1100);
          for (int i = 0; i < 1100; ++i) switch_to(fiber_at(1));
        });
        exit(0);
      },
      testing::ExitedWithCode(0),
      "\\[FIBER\\] 0x00050000 -> 0x002FFFC0 from 0x00011F00 \\(ret2 0x[0-9A-F]{8}\\)\n"
      "\\[FIBER\\] 0x002FFFC0 -> 0x00050000 from 0x00011530 \\(ret2 0x[0-9A-F]{8}\\)\n"
      "\\[FIBER\\] 0x00050000 -> 0x002FFFC0 from 0x00011F00 \\(ret2 0x[0-9A-F]{8}\\)\n$");
}

// Guards against running past the slot limit instead of stopping with the
// table-full message.
TEST(FibersDeathTest, TableFullEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("VXM_FIBER_SLOTS", "3", 1);
        run_guest_thread([] {
          for (uint32_t k = 1; k <= 3; ++k) {
            make_fiber(k, kMainFiber, 1);
            switch_to(fiber_at(k));
            fprintf(stderr, "fiber %u ran\n", k);
          }
        });
      },
      "fiber 2 ran\n\\[FIBER\\] fiber table full");
}

// Guards against vxm_ctx_prepare's first frame: the new context starts with
// the default MXCSR and x87 control word whatever the switching context had.
TEST(Fibers, PreparedContextStartsWithDefaultModes) {
  alignas(16) static uint8_t stack[64 * 1024];
  static void* main_sp;
  static void* fiber_sp;
  static uint32_t seen_csr;
  static uint16_t seen_cw;
  fiber_sp = vxm_ctx_prepare(stack, sizeof(stack), [] {
    seen_csr = _mm_getcsr();
    seen_cw = fpu_cw();
    vxm_ctx_switch(&fiber_sp, main_sp);
    abort();
  });
  const uint32_t csr = _mm_getcsr();
  const uint16_t cw = 0x027F;
  uint16_t old_cw = fpu_cw();
  _mm_setcsr(0x1F80 | (1u << 13));
  asm volatile("fldcw %0" : : "m"(cw));
  vxm_ctx_switch(&main_sp, fiber_sp);
  EXPECT_EQ(seen_csr & ~0x3Fu, 0x1F80u);
  EXPECT_EQ(seen_cw, 0x037F);
  EXPECT_EQ(_mm_getcsr() & ~0x3Fu, 0x1F80u | (1u << 13));
  EXPECT_EQ(fpu_cw(), cw);
  _mm_setcsr(csr);
  asm volatile("fldcw %0" : : "m"(old_cw));
}

}  // namespace

namespace {

// Guards against the fiber table's lock being taken outside a host-code
// section: a thread suspended while holding it keeps every other thread's
// fiber switch waiting until its resume.
TEST(Fibers, TableLockIsNeverHeldAtAPark) {
  const testkit::ParkProbeResult r = testkit::park_probe([] { vxm_fiber_live(); }, 300);
  EXPECT_EQ(r.stalls, 0);
  EXPECT_EQ(r.never_parked, 0);
}

}  // namespace
