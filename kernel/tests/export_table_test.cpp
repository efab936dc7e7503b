// The full export table: which ordinals have bridges, the stack bytes each
// export removes, esp balance through the trampoline, and the fixed answers.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kernel/tests/kernel_boot.h"

namespace {

using kc::ord;

// Stack argument bytes by ordinal as the console's exports remove them (-1:
// data exports and unused ordinals, which have no bridge).
const int16_t kBytes[XBOX_KERNEL_THUNKS] = {
      0, 16, 24, 4, 0, 4, 12, 0, 8, 8, 12, 4, 4, 4, 8, -1, 4, 4, 12, 8,
      16, -1, 4, 20, 12, 4, 4, 4, 16, -1, -1, 8, 8, 4, 0, 0, 4, 4, 8, -1,
      -1, 0, 8, 8, 16, 24, 8, 4, 4, 16, 0, 0, 0, 0, 0, 0, 0, 0, 8, 28,
      36, 28, 20, -1, 24, 40, 8, 4, 4, -1, -1, 4, 12, 8, 20, 20, 4, 8, 20, 20,
      8, 12, 16, 32, 20, 0, 0, 0, 0, 4, 4, 4, 8, 8, 4, 20, 4, 4, 12, 4,
      0, 0, 0, 0, 24, 4, 12, 12, 28, 8, 8, 12, 8, 12, 8, 8, 8, 16, 12, 0,
      0, 0, 12, 4, 0, 0, 0, 4, 0, 0, 16, 16, 8, 4, 8, 4, 4, 4, 4, 4,
      4, 4, 8, 8, 12, 8, 8, 8, 16, 20, 4, 4, 12, 0, 4, -1, -1, 32, 20, 0,
      0, 0, 4, -1, 4, 20, 8, 8, 8, 8, 4, 8, 4, 4, 12, 8, 12, 12, 4, 4,
      4, 12, 8, 20, 8, 4, 4, 8, 16, 36, 16, 12, 16, 12, 4, 40, 12, 8, 12, 40,
      12, 24, 8, 16, 8, 20, 40, 28, 16, 8, 20, 20, 20, 20, 12, 20, 8, 20, 32, 32,
      8, 12, 20, 8, 8, 20, 20, 8, 32, 20, 8, 12, 12, 16, 24, 32, 32, 0, 28, 0,
      24, 4, 16, 20, 0, 12, 20, 4, 0, 0, 0, 4, 8, 28, 40, 4, 8, 4, -1, 12,
      8, 8, 8, 12, 4, 20, 12, 12, 12, 12, 12, 8, 8, 8, 4, 12, 4, 4, 12, 12,
      12, 16, 16, 12, 12, 4, 4, 8, 8, 8, 4, 16, 12, 4, 4, 4, 8, 12, 20, 12,
      4, 4, 4, 8, 8, 4, 4, 12, 12, 20, 12, 16, 4, 12, 20, 4, 8, 4, 12, 8,
      0, -1, -1, -1, -1, -1, 4, 4, 12, 12, 12, 12, 12, 12, 4, 12, 8, 12, 12, 28,
      12, 12, 4, 12, 20, 8, 12, 20, 28, 8, 8, 12, -1, -1, -1, -1, -1, 0, 4, 0,
      0, 0, 0, 0, 0, 4, -1, -1, -1, -1, -1, -1, -1, 8, 8, 0, 8, 8,
};

const std::set<uint32_t> kData = {16, 22, 30, 31, 40, 41, 42, 64, 70, 71, 156, 157, 164, 259,
                                  322, 323, 324, 325, 326, 353, 354, 355, 356, 357};

// Rows served by the dispatcher-object, timer, interrupt and thread bridges;
// exercised by their own tests (they block, spawn threads or end them).
const std::set<uint32_t> kDispatcherRows = {93,  97,  98,  99,  107, 108, 109, 110, 111, 112, 113, 119, 124,
                                            129, 137, 143, 149, 150, 153, 158, 159, 160, 161, 186, 189, 192,
                                            193, 197, 221, 222, 224, 225, 231, 233, 234, 235, 238, 247, 250,
                                            251, 254, 255, 258};
// Rows that end the process or break into a debugger, and the kernel word's
// writer (its first value is checked below).
const std::set<uint32_t> kNotCalled = {5, 6, 37, 49, 360};

class ExportTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint32_t> words;
    for (uint32_t o = 1; o <= XBOX_KERNEL_THUNKS; ++o) words.push_back(ord(o));
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(words);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
  }
  void TearDown() override { boot_.reset(); }
  std::unique_ptr<kc::Boot> boot_;
};

// A row left without a bridge (or given one it must not have) is a guest call
// that silently answers 0; a wrong byte count corrupts the caller's stack.
TEST(ExportRows, BridgesAndArgumentBytes) {
  uint32_t bridged = 0;
  for (uint32_t o = 1; o <= XBOX_KERNEL_THUNKS; ++o) {
    SCOPED_TRACE(o);
    EXPECT_EQ(stdcall_args_for_ordinal(o), kBytes[o - 1]);
    const bool none = kData.count(o) || (o >= 367 && o <= 373);
    if (none) {
      EXPECT_EQ(bridge_for_ordinal(o), nullptr);
    } else if (!kDispatcherRows.count(o)) {
      EXPECT_NE(bridge_for_ordinal(o), nullptr);
    }
    bridged += bridge_for_ordinal(o) != nullptr;
  }
  EXPECT_LE(bridged, 347u);
  EXPECT_GE(bridged, 347u - kDispatcherRows.size());
  EXPECT_EQ(bridge_for_ordinal(0), nullptr);
  EXPECT_EQ(bridge_for_ordinal(379), nullptr);
  EXPECT_EQ(stdcall_args_for_ordinal(379), -1);
}

// Every bridge, called with null arguments through the real trampoline,
// leaves esp exactly above the arguments and survives absent pointers.
TEST_F(ExportTable, EveryBridgeBalancesEspWithNullArguments) {
  testing::internal::CaptureStderr();
  for (uint32_t o = 1; o <= XBOX_KERNEL_THUNKS; ++o) {
    if (!bridge_for_ordinal(o) || kDispatcherRows.count(o) || kNotCalled.count(o)) continue;
    SCOPED_TRACE(o);
    kc::reset_guest();
    g_regs.fs_base = XBOX_BOOT_TIB;
    const std::vector<uint32_t> zeros(size_t(kBytes[o - 1] / 4), 0);
    const uint32_t before = g_regs.esp;
    for (uint32_t z : zeros) recomp_push32(z);
    recomp_icall(XBOX_THUNK_VA + 4 * (o - 1), kc::RETURN_VA);
    EXPECT_EQ(int32_t(g_regs.esp - before), 0);
  }
  testing::internal::GetCapturedStderr();
}

// The rows with fixed answers give exactly those answers, and the two rows
// that keep eax keep it.
TEST_F(ExportTable, FixedResults) {
  struct Case {
    std::vector<uint32_t> ordinals;
    uint32_t eax;
  };
  const Case cases[] = {
      {{7, 10, 11, 12, 13, 25, 26, 27, 28, 36, 43, 47, 56, 57, 58, 60, 63, 77, 88, 90, 91, 92, 94, 101, 103, 104,
        114, 115, 116, 117, 121, 122, 130, 133, 134, 135, 136, 141, 144, 147, 148, 155, 163, 178, 191, 201, 206,
        208, 209, 212, 213, 214, 216, 223, 227, 229, 230, 239, 241, 242, 243, 244, 248, 257, 266, 297, 319, 332,
        365, 366, 377},
       0},
      {{89, 118, 174}, 1},
      {{75, 76}, 0xC000000D},
      {{376}, 0x10000},
      {{78, 80}, 0x5EED},
      {{162}, 0x740500},
      {{102}, 0x740510},
      {{240}, 0x740540},
      {{245}, 0x740548},
      {{249}, 0x740550},
      {{74}, 0xC0000010},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases)
    for (uint32_t o : c.ordinals) {
      SCOPED_TRACE(o);
      kc::reset_guest();
      g_regs.eax = 0x5EED;
      std::vector<uint32_t> args(size_t(kBytes[o - 1] / 4), 0x77);
      for (size_t i = args.size(); i-- > 0;) recomp_push32(args[i]);
      recomp_icall(XBOX_THUNK_VA + 4 * (o - 1), kc::RETURN_VA);
      EXPECT_EQ(g_regs.eax, c.eax);
      if (c.eax > 0x740500 && c.eax <= 0x740550) {
        EXPECT_EQ(guest_read32(c.eax), c.eax);
      }
    }
  testing::internal::GetCapturedStderr();
  kc::reset_guest();
  EXPECT_EQ(kc::call_slot(378 - 1, {0xABCD, 9}), 0xABCDu);
  EXPECT_EQ(kc::call_slot(35 - 1, {}), 16u);  // the kernel word before any write
  kc::call_slot(37 - 1, {99});
  EXPECT_EQ(kc::call_slot(35 - 1, {}), 99u);
  kc::call_slot(37 - 1, {16});
  const uint32_t key = kc::call_slot(321 - 1, {});
  EXPECT_NE(key, 0u);
  EXPECT_EQ(kc::call_slot(321 - 1, {}), key);
}

// The status table of the guest export, including the rows the host table
// lacks, and the fallback.
TEST_F(ExportTable, StatusToDosError) {
  const struct {
    uint32_t status, error;
  } cases[] = {{0, 0}, {0x104, 0}, {0x102, 1460}, {0xC0000023, 122}, {0xC0000017, 8}, {0xC0000034, 2},
               {0x12345678, 317}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    kc::reset_guest();
    EXPECT_EQ(kc::call_slot(301 - 1, {c.status}), c.error);
  }
}

}  // namespace
