// The model's start on a real guest layout, the aperture trap and the
// register access functions. Each start runs in a forked child: it happens
// once per process and leaves threads and a trapped aperture behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "nv2a/device/nv2a.h"
#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/nv2a_private.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "runtime/win32_except.h"
#include "runtime/win32_memory.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"
#include "tests/kit/page_probe.h"

namespace {

constexpr uint32_t NV2A = XBOX_NV2A_BASE;
constexpr uint32_t PMC_BOOT_0 = 0x000000, PVIDEO_REG = 0x008100, PRAMIN = 0x700000;

using testkit::page_readable;

uint8_t* aperture() { return guest_ptr(NV2A); }

// Runs fn in a child with the layout and the model started; the child's exit
// status is fn's result (100 and up: the set-up failed).
testkit::ChildResult started(const std::function<int()>& fn) {
  return testkit::run_child([&] {
    testkit::Layout layout(testkit::layout_spec());
    if (!layout.ok()) return 100;
    if (xbox_Nv2aVkStart(nullptr) != 0) return 101;
    return fn();
  });
}

#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) return code;   \
  } while (0)

void expect_exit(const testkit::ChildResult& r, int code) {
  EXPECT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << r.output;
  if (WIFEXITED(r.status)) {
    EXPECT_EQ(code, WEXITSTATUS(r.status)) << r.output;
  }
}

// The start takes the aperture: the registers fault into the model, PRAMIN
// stays plain memory, and the kernel's hooks lead to the model.
TEST(Nv2aStartTest, TakesTheApertureOnTheRealLayout) {
  const testkit::ChildResult r = testkit::run_child([] {
    testkit::Layout layout(testkit::layout_spec());
    CHILD_CHECK(layout.ok(), 100);
    CHILD_CHECK(nv2a_reg_live() == 0, 1);
    guest_write32(NV2A + PRAMIN + 0x40, 0xDEADBEEF);
    guest_write32(NV2A + PVIDEO_REG, 0xDEADBEEF);
    CHILD_CHECK(xbox_Nv2aVkStart(nullptr) == 0, 2);
    CHILD_CHECK(nv2a_reg_live() == 1, 3);
    CHILD_CHECK(guest_read32(NV2A + PRAMIN + 0x40) == 0, 4);
    CHILD_CHECK(page_readable(aperture() + PRAMIN) && page_readable(aperture() + 0x7FFFFF), 5);
    for (uint32_t off : {0x0u, 0x6FFFFFu, 0x800000u, 0xFFFFFFu}) CHILD_CHECK(!page_readable(aperture() + off), 6);
    // A trapped load: eax gets the register, rax's upper half is cleared.
    uint64_t rax = ~0ull;
    asm volatile("movl (%1), %k0" : "+a"(rax) : "r"(aperture() + PMC_BOOT_0) : "memory");
    CHILD_CHECK(rax == 0x02A000A3, 7);
    CHILD_CHECK(nv2a_reg_read32(PVIDEO_REG) == 0, 8);
    CHILD_CHECK(xbox_GuestDmaWriteHook == nv2a_dirty_dma_write, 9);
    CHILD_CHECK(xbox_DisplayModeHook != nullptr, 10);
    CHILD_CHECK(nv2a_dirty_enabled() == 1, 11);
    CHILD_CHECK(win32_ProtectHook == nv2a_dirty_protect_hook, 12);
    return 0;
  });
  expect_exit(r, 0);
  EXPECT_TRUE(testkit::output_has(r.output, "[NV2A] tarvo NV2A model up: Vulkan renderer, scale 1x\n"));
  EXPECT_TRUE(testkit::output_has(r.output, "[NV2A] dirty tracking: 32768 pages (+ tiled alias)\n"));
}

TEST(Nv2aStartTest, WithoutALayoutFailsAndChangesNothing) {
  const testkit::ChildResult r = testkit::run_child([] {
    CHILD_CHECK(xbox_Nv2aVkStart(nullptr) == -1, 1);
    CHILD_CHECK(nv2a_reg_live() == 0, 2);
    CHILD_CHECK(xbox_GuestDmaWriteHook == nullptr && xbox_DisplayModeHook == nullptr, 3);
    return 0;
  });
  expect_exit(r, 0);
  EXPECT_TRUE(testkit::output_has(r.output, "[NV2A] memory layout not ready\n"));
}

// What the start hands the device: scale from the params, else NV2A_SCALE;
// validation and statistics only for non-zero numbers.
TEST(Nv2aStartTest, InitParamsFromTheParamsOrTheEnvironment) {
  struct Case {
    const char* scale_env;  // NV2A_SCALE
    uint32_t scale_param;
    const char* switch_env;  // NV2A_VK_VALIDATION and NV2A_STATS
    int32_t scale;
    uint8_t switches;
  };
  const Case cases[] = {{"3", 0, "1", 3, 1},  {"3", 2, "0", 2, 0}, {"", 0, "", 1, 0},
                        {"0", 0, "12", 1, 1}, {"-4", 0, "x", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("NV2A_SCALE=") + c.scale_env + " switches=" + c.switch_env);
    const testkit::ChildResult r = testkit::run_child([&] {
      setenv("NV2A_SCALE", c.scale_env, 1);
      setenv("NV2A_VK_VALIDATION", c.switch_env, 1);
      setenv("NV2A_STATS", c.switch_env, 1);
      testkit::Layout layout(testkit::layout_spec());
      NV2AStartParams params = {};
      params.render_scale = c.scale_param;
      params.refresh_rate = 75;
      params.null_renderer = 1;
      CHILD_CHECK(xbox_Nv2aVkStart(&params) == 0, 1);
      const NV2AVkInitParams* p = nv2a_params();
      CHILD_CHECK(p->render_scale == c.scale && p->refresh_rate == 75 && p->null_renderer == 1, 2);
      CHILD_CHECK(p->validation == c.switches && p->stats == c.switches, 3);
      CHILD_CHECK(p->vram == guest_ptr(XBOX_CONTIG_BASE) && p->vram_size == XBOX_CONTIG_SIZE, 4);
      CHILD_CHECK(p->ramin == aperture() + PRAMIN && p->irq_line != nullptr, 5);
      return 0;
    });
    expect_exit(r, 0);
    EXPECT_TRUE(testkit::output_has(r.output, "model up: Vulkan renderer, scale " + std::to_string(c.scale) + "x\n"));
  }
}

// The trace budget counts accesses, whatever road they take; widths and
// values as the trap performed them.
TEST(Nv2aRegisterTest, MmioTraceThreePrintsExactlyThreeLines) {
  const testkit::ChildResult r = testkit::run_child([] {
    setenv("NV2A_MMIO_TRACE", "3", 1);
    testkit::Layout layout(testkit::layout_spec());
    CHILD_CHECK(xbox_Nv2aVkStart(nullptr) == 0, 101);
    uint8_t* reg = aperture() + PVIDEO_REG;
    asm volatile("movw $0x1234, (%0)" : : "r"(reg) : "memory");
    asm volatile("movb %%al, (%0)" : : "r"(reg + 4), "a"(0x5A) : "memory");
    CHILD_CHECK(nv2a_reg_read32(PMC_BOOT_0) == 0x02A000A3, 1);
    for (int i = 0; i < 5; ++i) nv2a_reg_write32(PVIDEO_REG, uint32_t(i));
    return 0;
  });
  expect_exit(r, 0);
  EXPECT_EQ(3u, testkit::output_count(r.output, "  [NV2A] "));
  EXPECT_TRUE(testkit::output_has(r.output, "  [NV2A] write +0x008100/2 = 0x00001234\n"));
  EXPECT_TRUE(testkit::output_has(r.output, "  [NV2A] write +0x008104/1 = 0x0000005A\n"));
  EXPECT_TRUE(testkit::output_has(r.output, "  [NV2A] read  +0x000000/4 = 0x02A000A3\n"));
}

// Skips the three-byte instruction the trap passed on, so the child lives to
// count the log lines.
int32_t skip_undecoded(Win32ExceptionPointers* info) {
  info->context->rip += 3;
  return W32_EXCEPTION_CONTINUE_EXECUTION;
}

// An add-with-carry is not emulated: it is logged (20 lines at most) and left
// to the next handler.
TEST(Nv2aRegisterTest, UndecodedAccessesAreLoggedAndPassedOn) {
  const testkit::ChildResult r = started([] {
    AddVectoredExceptionHandler(0, skip_undecoded);
    uint8_t* reg = aperture() + 0x100;
    for (int i = 0; i < 25; ++i) asm volatile("adcl $1, (%0)" : : "a"(reg) : "memory", "cc");
    return 0;
  });
  expect_exit(r, 0);
  EXPECT_EQ(20u, testkit::output_count(r.output, "[NV2A] undecoded register access at +0x000100: 83 10 01 "));
}

// A guest thread polling a status register hands the CPU on: it yields for
// 33 reads in a row, naps from the 34th, and a read elsewhere starts over.
// The naps are counted exactly; that the virtual CPU is released during them
// shows as the other guest thread moving on across a round's naps, in one of
// a bounded number of rounds. Quiet keeps the poller from being preempted,
// so the naps are the only way the other thread gets the CPU there.
TEST(Nv2aRegisterTest, PollingNapsFromTheThirtyFourthRead) {
  const testkit::ChildResult r = testkit::run_child([] {
    setenv("NV2A_PACE_LOG", "1", 1);  // read once, at the start
    testkit::Layout layout(testkit::layout_spec());
    CHILD_CHECK(xbox_Nv2aVkStart(nullptr) == 0, 101);
    CHILD_CHECK(vcpu_attach(0) != nullptr, 102);
    std::atomic<uint64_t> progress{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
      vcpu_attach(0);
      while (!stop) {
        ++progress;
        vcpu_yield_any();
      }
      vcpu_detach();
    });
    // The other thread must be waiting for the CPU before the first round.
    for (int i = 0; i < 10000 && progress == 0; ++i) {
      vcpu_block_begin();
      usleep(1000);
      vcpu_block_end();
    }
    CHILD_CHECK(progress != 0, 103);
    auto naps = [] { return __atomic_load_n(&nv2a_pace_naps, __ATOMIC_RELAXED); };
    constexpr int kRounds = 200;
    int result = 0, rounds = 0;
    bool ran_during_naps = false;
    vcpu_quiet_begin();
    while (result == 0 && rounds < kRounds && (rounds < 2 || !ran_during_naps)) {
      const uint32_t before = naps();
      for (int i = 0; i < 33; ++i) nv2a_reg_read32(PMC_BOOT_0);
      if (naps() != before) result = 1;
      const uint64_t seen = progress;
      nv2a_reg_read32(PMC_BOOT_0);
      if (result == 0 && naps() != before + 1) result = 2;
      nv2a_reg_read32(PMC_BOOT_0);
      if (result == 0 && naps() != before + 2) result = 4;
      if (progress != seen) ran_during_naps = true;
      nv2a_reg_read32(0x100);  // another offset: the count starts over
      ++rounds;
    }
    vcpu_quiet_end();
    if (result == 0 && !ran_during_naps) result = 3;
    if (result != 0) printf("round %d of %d\n", rounds, kRounds);
    stop = true;
    vcpu_block_begin();
    other.join();
    vcpu_block_end();
    return result;
  });
  // 1: a nap before the 34th read; 2, 4: the 34th or 35th read did not nap
  // once; 3: the other thread never ran during the naps.
  expect_exit(r, 0);
}

}  // namespace
