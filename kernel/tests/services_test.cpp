// Memory, settings, ports, critical sections, swallowed failures and guest
// exception unwinding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kernel/tests/kernel_boot.h"

namespace {

using kc::ord;

enum Slot : uint32_t { CONTIG_EX, PHYS, ALLOC_VIRTUAL, QUERY_VIRTUAL, NV_QUERY, UNWIND, BUGCHECK, ENTER, LEAVE,
                       TRY_ENTER };

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(std::vector<uint32_t>{ord(166), ord(173), ord(184), ord(217), ord(24),
                                                             ord(312), ord(95), ord(277), ord(294), ord(306)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    kc::reset_guest();
  }
  void TearDown() override { boot_.reset(); }
  std::unique_ptr<kc::Boot> boot_;
};

// Two pinned requests for overlapping physical ranges must not share bytes;
// a pinned request is zeroed at the window address of its range.
TEST_F(Services, PinnedContiguousRequestsNeverAlias) {
  // The pinned ranges and the page record last for the process: each run
  // of the test takes fresh ones.
  static uint32_t run = 0;
  const uint32_t lowest = 0x00200000 + 0x10000 * run++;
  memset(guest_ptr(0x80000000u + lowest), 0xAB, 0x1000);
  const uint32_t first = kc::call_slot(CONTIG_EX, {0x1000, lowest, lowest + 0xFFF, 0, 4});
  EXPECT_EQ(first, 0x80000000u + lowest);
  EXPECT_EQ(guest_read32(first), 0u);
  guest_write32(first, 0x11223344);
  testing::internal::CaptureStderr();
  const uint32_t second = kc::call_slot(CONTIG_EX, {0x1000, lowest, lowest + 0xFFF, 0, 4});
  testing::internal::GetCapturedStderr();
  EXPECT_NE(second, first);
  EXPECT_GE(second, uint32_t(XBOX_CONTIG_ARENA));
  EXPECT_EQ(guest_read32(first), 0x11223344u);
  const uint32_t arena = kc::call_slot(CONTIG_EX, {0x100, 0, 0xFFFFFFFF, 0, 4});
  EXPECT_EQ(arena % 4096, 0u);
  EXPECT_GE(arena, uint32_t(XBOX_CONTIG_ARENA));
}

// A device sees a contiguous page only after the game asked for its physical address.
TEST_F(Services, PhysicalAddressesAndPageRecord) {
  static uint32_t run = 0;
  const uint32_t x = 0x00345000 + 0x1000 * run++;
  EXPECT_EQ(xbox_PhysIsContig(x), 0);
  EXPECT_EQ(kc::call_slot(PHYS, {0x80000000u + x}), x);
  EXPECT_EQ(xbox_PhysIsContig(x), 1);
  EXPECT_EQ(kc::call_slot(PHYS, {0x00123456}), 0x00123456u);
  EXPECT_EQ(xbox_PhysIsContig(0x04100000), 1);
  EXPECT_EQ(xbox_PhysIsContig(0x08000000), 0);
}

// Virtual memory: a commit of an existing region changes nothing; a fresh
// request is a page-aligned heap block; queries tell free from committed.
TEST_F(Services, VirtualMemory) {
  const uint32_t base = kc::SCRATCH, size = kc::SCRATCH + 4;
  guest_write32(base, 0x00400000);
  guest_write32(size, 0x2000);
  EXPECT_EQ(kc::call_slot(ALLOC_VIRTUAL, {base, 0, size, 0x1000, 4}), 0u);
  EXPECT_EQ(guest_read32(base), 0x00400000u);
  guest_write32(base, 0);
  EXPECT_EQ(kc::call_slot(ALLOC_VIRTUAL, {base, 0, size, 0x3000, 4}), 0u);
  EXPECT_EQ(guest_read32(base) % 4096, 0u);
  EXPECT_EQ(guest_read32(size), 0x2000u);
  guest_write32(size, 0);
  EXPECT_EQ(kc::call_slot(ALLOC_VIRTUAL, {base, 0, size, 0x3000, 4}), 0xC0000045u);
  const uint32_t record = kc::SCRATCH + 0x40;
  EXPECT_EQ(kc::call_slot(QUERY_VIRTUAL, {0x05000000, record}), 0u);
  EXPECT_EQ(guest_read32(record + 12), 4096u);
  EXPECT_EQ(guest_read32(record + 16), 0x10000u);
  EXPECT_EQ(kc::call_slot(QUERY_VIRTUAL, {kc::TEXT_VA + 4, record}), 0u);
  EXPECT_EQ(guest_read32(record + 12), 0x4000000u - kc::TEXT_VA);
  EXPECT_EQ(guest_read32(record + 16), 0x1000u);
}

// A buffer too small for a known setting says so instead of answering
// success over untouched bytes; unknown indexes are zero-filled with the language.
TEST_F(Services, NonVolatileSettings) {
  const uint32_t type = kc::SCRATCH, buffer = kc::SCRATCH + 0x10, result = kc::SCRATCH + 8;
  guest_write32(type, 0x99);
  guest_write32(buffer, 0x5555);
  EXPECT_EQ(kc::call_slot(NV_QUERY, {7, type, buffer, 2, result}), 0xC0000023u);
  EXPECT_EQ(guest_read32(type), 0x99u);
  EXPECT_EQ(guest_read32(buffer), 0x5555u);
  EXPECT_EQ(kc::call_slot(NV_QUERY, {7, type, buffer, 4, result}), 0u);
  EXPECT_EQ(guest_read32(buffer), xbox_XcLanguage);
  EXPECT_EQ(guest_read32(result), 4u);
  const uint32_t saved = xbox_XcLanguage;
  xbox_XcLanguage = 2;
  testing::internal::CaptureStderr();
  memset(guest_ptr(buffer), 0xFF, 64);
  EXPECT_EQ(kc::call_slot(NV_QUERY, {0xFF, type, buffer, 64, result}), 0u);
  testing::internal::GetCapturedStderr();
  xbox_XcLanguage = saved;
  for (uint32_t i = 0; i < 64; i += 4) EXPECT_EQ(guest_read32(buffer + i), i == 48 ? 2u : 0u) << i;
  EXPECT_EQ(guest_read32(result), 64u);
  EXPECT_EQ(kc::call_slot(NV_QUERY, {7, type, 0, 4, result}), 0xC000000Du);
}

// Port 0x80C0 alternates, other ports read 0 and are reported once.
TEST(Ports, ToggleAndReportOnce) {
  const uint32_t first = xbox_PortIn(0x80C0, 1);
  EXPECT_EQ(first | xbox_PortIn(0x80C0, 1), 0x20u);
  static uint16_t run = 0;  // each port is reported once per process
  const uint16_t port = uint16_t(0x1F7 + 0x100 * run++);
  char line[64];
  snprintf(line, sizeof(line), "[PORT] in8 0x%04X (unmodelled, reads 0)\n", port);
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_PortIn(port, 1), 0u);
  EXPECT_EQ(xbox_PortIn(port, 1), 0u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, line);
  EXPECT_LT(xbox_PortIn(0x8008, 4), 1u << 24);
  const uint64_t a = xbox_ReadTimeStampCounter(), b = xbox_ReadTimeStampCounter();
  EXPECT_LE(a, b);
}

// Two threads entering one guest record exclude each other, also once the
// table is full (a full table shares one lock instead of none).
TEST_F(Services, CriticalSectionsExcludeEvenWhenTheTableIsFull) {
  auto hammer = [](uint32_t record) {
    guest_write32(kc::SCRATCH + 0x800, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([record, t] {
        kc::reset_guest(kc::OTHER_STACK - 0x10000 * uint32_t(t));
        for (int i = 0; i < 2000; ++i) {
          kc::call_slot(ENTER, {record});
          const uint32_t v = guest_read32(kc::SCRATCH + 0x800);
          guest_write32(kc::SCRATCH + 0x800, v + 1);
          kc::call_slot(LEAVE, {record});
        }
      });
    for (auto& th : threads) th.join();
    return guest_read32(kc::SCRATCH + 0x800);
  };
  EXPECT_EQ(hammer(kc::SCRATCH + 0x900), 4000u);
  EXPECT_EQ(kc::call_slot(TRY_ENTER, {kc::SCRATCH + 0x900}), 1u);
  EXPECT_EQ(kc::call_slot(TRY_ENTER, {kc::SCRATCH + 0x900}), 1u);  // recursive
  kc::call_slot(LEAVE, {kc::SCRATCH + 0x900});
  kc::call_slot(LEAVE, {kc::SCRATCH + 0x900});
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i <= XBOX_CS_ENTRIES && !xbox_cs_table_full(); ++i) {
    const uint32_t record = 0x00100000 + 16 * i;
    xbox_RtlInitializeCriticalSection(guest_ptr(record));
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(xbox_cs_table_full(), 1);
  EXPECT_NE(xbox_guest_cs_lookup(guest_ptr(0x00300000)), nullptr);
  EXPECT_EQ(hammer(0x00300000), 4000u);
}

// A swallowed bug check is reported loudly once per code, then counted.
TEST_F(Services, BugCheckReportedOnce) {
  static uint32_t run = 0;  // each code is reported once per process
  const uint32_t code = 0xDEAD0001 + run++;
  char loud_line[64];
  snprintf(loud_line, sizeof(loud_line), "!!! KeBugCheck 0x%08X raised", code);
  testing::internal::CaptureStderr();
  kc::call_slot(BUGCHECK, {code});
  kc::call_slot(BUGCHECK, {code});
  const std::string log = testing::internal::GetCapturedStderr();
  size_t loud = 0;
  for (size_t at = 0; (at = log.find(loud_line, at)) != std::string::npos; ++at) ++loud;
  EXPECT_EQ(loud, 1u);
  EXPECT_EQ(g_regs.eax, 0u);
}

// Unwinding runs the handlers between the head and the target on the boot
// stack and on a worker stack from the guest heap; a descending link ends it.
TEST_F(Services, UnwindRunsHandlersOnBootAndWorkerStacks) {
  const uint32_t worker = xbox_AllocThreadStack();
  ASSERT_NE(worker, 0u);
  for (uint32_t base : {0x00E80000u, worker - 0x1000}) {
    SCOPED_TRACE(base);
    kc::reset_guest(base - 0x100);
    g_regs.fs_base = kc::SCRATCH + 0x3000;
    // Three ascending registrations; the first handler is a kernel import
    // (the bug-check export), which the unwind calls through the trampoline.
    const uint32_t r1 = base, r2 = base + 0x40, r3 = base + 0x80;
    guest_write32(r1, r2);
    guest_write32(r1 + 4, XBOX_THUNK_VA + 4 * BUGCHECK);
    guest_write32(r2, r3);
    guest_write32(r2 + 4, 0);
    guest_write32(r3, 0xFFFFFFFF);
    guest_write32(r3 + 4, 0);
    guest_write32(g_regs.fs_base, r1);
    testing::internal::CaptureStderr();
    const uint32_t esp = g_regs.esp;
    g_regs.eax = 0x1234;
    kc::call_slot(UNWIND, {r3, 0, 0, 0});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_regs.esp, esp);
    EXPECT_EQ(g_regs.eax, 0x1234u);
    EXPECT_EQ(guest_read32(g_regs.fs_base), r3);
    EXPECT_NE(log.find("KeBugCheck: code=0x00"), std::string::npos);  // the record's address
    // A descending chain stops before the lower registration.
    guest_write32(r2, r1);
    guest_write32(g_regs.fs_base, r2);
    kc::call_slot(UNWIND, {0, 0, 0, 0});
    EXPECT_EQ(guest_read32(g_regs.fs_base), r1);
  }
  xbox_FreeThreadStack(worker);
}

}  // namespace
