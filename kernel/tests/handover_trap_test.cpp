// The NV2A hand-over against an acknowledge pass held up by a real write
// fault in the middle of its register writes.
#include <sys/mman.h>
#include <time.h>

#include <atomic>

#include "kernel/memory_private.h"
#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"
#include "runtime/win32_except.h"
#include "runtime/win32_memory.h"

namespace {

constexpr uint32_t NV2A = XBOX_NV2A_BASE;
constexpr uint32_t PMC_INTR = NV2A + 0x100, PTIMER_PAGE = NV2A + 0x100000;

std::atomic<int> g_stalled{0};

// The first store of a pass (the timer's busy bit) faults on the read-only
// page; the pass is held there 40 ms, then the page is opened and the store
// retried. Runs in the fault handler on the acknowledge thread.
int32_t hold_the_pass(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  uint8_t* page = guest_ptr(PTIMER_PAGE);
  const auto at = reinterpret_cast<uint8_t*>(rec->parameters[1]);
  if (rec->code != W32_EXCEPTION_ACCESS_VIOLATION || rec->parameter_count < 2 || at < page || at >= page + 4096)
    return W32_EXCEPTION_CONTINUE_SEARCH;
  g_stalled = 1;
  timespec pause{0, 40 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  mprotect(page, 4096, PROT_READ | PROT_WRITE);
  return W32_EXCEPTION_CONTINUE_EXECUTION;
}

// Guards against a hand-over that only slept 5 ms: the pass already running
// went on clearing the chip's interrupt words after the graphics model had
// taken the aperture. The hand-over now returns only once that pass is over.
TEST(Aperture, HandOverWaitsForTheRunningPass) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  void* handler = AddVectoredExceptionHandler(1, hold_the_pass);
  ASSERT_NE(handler, nullptr);
  guest_write32(PTIMER_PAGE + 0x410, 0x10000);  // the busy bit the pass clears
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(guest_ptr(PTIMER_PAGE), 4096, W32_PAGE_READONLY, &old));
  ASSERT_TRUE(kt::eventually([] { return g_stalled.load() == 1; }));
  xbox_Nv2aAperture();
  guest_write32(PMC_INTR, 0x4);  // the model's own interrupt state
  usleep(100000);
  EXPECT_EQ(guest_read32(PMC_INTR), 0x4u) << "the acknowledge thread wrote after the hand-over";
  RemoveVectoredExceptionHandler(handler);
}

}  // namespace
