// Locked read-modify-writes on guest memory.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/recomp_ops.h"
#include "tests/kit/guest_memory.h"

namespace {

// lock xadd from several threads must lose no increment, at every width.
TEST(OpsLock, XaddLosesNothingAcrossThreads) {
  testkit::GuestMemory mem(1u << 20);
  constexpr int kThreads = 8, kPasses = 100000;
  guest_write32(0x100, 0);
  guest_write16(0x204, 0);  // unaligned for its width's neighbours, aligned for itself
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kPasses; ++i) {
        recomp_lock_xadd<uint32_t>(0x100, 1);
        recomp_lock_xadd<uint16_t>(0x204, 1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(guest_read32(0x100), uint32_t{kThreads * kPasses});
  EXPECT_EQ(guest_read16(0x204), uint16_t(kThreads * kPasses));
}

// cmpxchg stores only on a match and always answers the old memory value.
TEST(OpsLock, CmpxchgAndFriends) {
  testkit::GuestMemory mem(1u << 20);
  struct Case {
    const char* name;
    uint32_t mem, expected, desired, old, after;
  } cases[] = {
      {"match stores", 5, 5, 9, 5, 9},
      {"mismatch keeps memory", 5, 4, 9, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_write32(0x300, c.mem);
    EXPECT_EQ(recomp_lock_cmpxchg<uint32_t>(0x300, c.expected, c.desired), c.old);
    EXPECT_EQ(guest_read32(0x300), c.after);
    EXPECT_EQ(recomp_flags_sub32(c.expected, c.old).zf, c.mem == c.expected);
  }
  guest_write64(0x308, 0x1122334455667788ull);
  EXPECT_EQ(recomp_lock_cmpxchg<uint64_t>(0x308, 0x1122334455667788ull, 7), 0x1122334455667788ull);
  EXPECT_EQ(guest_read64(0x308), 7u);

  guest_write8(0x310, 0xF0);
  EXPECT_EQ(recomp_lock_or<uint8_t>(0x310, 0x0F), 0xF0);
  EXPECT_EQ(recomp_lock_and<uint8_t>(0x310, 0x3C), 0xFF);
  EXPECT_EQ(recomp_lock_xor<uint8_t>(0x310, 0xFF), 0x3C);
  EXPECT_EQ(recomp_lock_sub<uint8_t>(0x310, 0xC4), 0xC3);
  EXPECT_EQ(recomp_lock_xchg<uint8_t>(0x310, 0xAA), 0xFF);
  EXPECT_EQ(guest_read8(0x310), 0xAA);
}

}  // namespace
