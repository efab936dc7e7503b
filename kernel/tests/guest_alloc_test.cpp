// Guest heap, contiguous arena, reserve area, thread stacks.
#include <map>
#include <random>

#include "kernel/memory_private.h"
#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"

namespace {

class GuestAlloc : public ::testing::Test {
 protected:
  kt::Layout layout_{kt::basic_spec()};
  void SetUp() override { ASSERT_TRUE(layout_.ok()); }
};

// Guards against undersized or misaligned blocks and a freed block not being
// handed out again.
TEST_F(GuestAlloc, MinimumSizeAlignmentAndReuse) {
  uint32_t a = xbox_HeapAlloc(1, 1);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 4, 0u);
  EXPECT_EQ(xbox_HeapBlockSize(a), 16u);
  uint32_t b = xbox_HeapAlloc(100, 256);
  EXPECT_EQ(b % 256, 0u);
  EXPECT_GE(b, a + 16);
  guest_write32(a, 0xFFFFFFFF);
  xbox_HeapFree(a);
  EXPECT_EQ(xbox_HeapBlockSize(a), 0u);
  EXPECT_EQ(xbox_HeapAlloc(16, 4), a);
  EXPECT_EQ(guest_read32(a), 0u);  // handed out zeroed
  EXPECT_EQ(xbox_HeapAlloc(16, 24), 0u) << "alignment not a power of two";
}

// Guards against adjacent free blocks staying split whatever order they are
// freed in, and a reused larger block reporting the request's size.
TEST_F(GuestAlloc, FreedNeighboursMerge) {
  const int orders[][3] = {{0, 2, 1}, {0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    uint32_t blocks[3];
    for (uint32_t& b : blocks) b = xbox_HeapAlloc(64, 4);
    ASSERT_EQ(blocks[1], blocks[0] + 64);
    for (int i : order) xbox_HeapFree(blocks[i]);
    uint32_t big = xbox_HeapAlloc(192, 4);
    EXPECT_EQ(big, blocks[0]);
    EXPECT_EQ(xbox_HeapBlockSize(big + 10), 182u);
    xbox_HeapFree(big);
    uint32_t small = xbox_HeapAlloc(32, 4);
    EXPECT_EQ(small, blocks[0]) << "a larger free block is reused whole";
    EXPECT_EQ(xbox_HeapBlockSize(small), 192u);
    xbox_HeapAlloc(1 << 20, 4);  // move the next round clear of this one
  }
}

// Guards against overlapping live blocks under a random mix of sizes,
// alignments and frees (double frees and foreign addresses included).
TEST_F(GuestAlloc, LiveBlocksNeverOverlap) {
  std::mt19937 rng(99);
  std::map<uint32_t, uint32_t> live;  // address -> requested size
  for (int i = 0; i < 4000; ++i) {
    if (!live.empty() && rng() % 3 == 0) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      xbox_HeapFree(it->first);
      if (rng() % 4 == 0) xbox_HeapFree(it->first);
      live.erase(it);
      xbox_HeapFree(0x00F80001 + 2 * (rng() % 4096));  // never a block start
      continue;
    }
    uint32_t size = 1 + rng() % 3000, align = 1u << (rng() % 13);
    uint32_t a = xbox_HeapAlloc(size, align);
    ASSERT_NE(a, 0u);
    ASSERT_EQ(a % (align < 4 ? 4 : align), 0u);
    auto next = live.lower_bound(a);
    if (next != live.end()) {
      ASSERT_LE(uint64_t(a) + size, next->first);
    }
    if (next != live.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(uint64_t(prev->first) + prev->second, a);
    }
    live[a] = size;
  }
}

// Guards against handing out memory past the RAM end.
TEST_F(GuestAlloc, ExhaustionFails) {
  const uint32_t room = XBOX_RAM_DEFAULT - XBOX_HEAP_BASE;
  EXPECT_EQ(xbox_HeapAlloc(room + 1, 4), 0u);
  EXPECT_EQ(xbox_HeapAlloc(0xFFFFFFF0, 4), 0u);
  uint32_t all = xbox_HeapAlloc(room, 4);
  EXPECT_EQ(all, XBOX_HEAP_BASE);
  EXPECT_EQ(xbox_HeapAlloc(16, 4), 0u);
  xbox_HeapFree(all);
  EXPECT_EQ(xbox_HeapAlloc(16, 4), XBOX_HEAP_BASE);
}

// Guards against blocks beyond a full table, which could never be freed.
TEST(GuestAllocTable, FullTableRefusesNewBlocks) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  uint32_t first = 0, last = 0;
  for (uint32_t i = 0; i < XBOX_HEAP_BLOCKS; ++i) {
    last = xbox_HeapAlloc(16, 4);
    ASSERT_NE(last, 0u) << i;
    if (!first) first = last;
  }
  EXPECT_EQ(xbox_HeapAlloc(16, 4), 0u);
  xbox_HeapFree(last);
  EXPECT_EQ(xbox_HeapAlloc(16, 4), last);
}

// Guards against the arena ignoring its page alignment, running past its
// end, or starting anywhere but 0x84000000.
TEST_F(GuestAlloc, ContiguousArena) {
  EXPECT_EQ(xbox_ContiguousAlloc(100, 16), XBOX_CONTIG_ARENA);
  uint32_t b = xbox_ContiguousAlloc(4096, 0x10000);
  EXPECT_EQ(b, XBOX_CONTIG_ARENA + 0x10000);
  EXPECT_EQ(xbox_ContiguousAllocatedBytes(), b + 4096 - XBOX_CONTIG_BASE);
  EXPECT_EQ(xbox_ContiguousAlloc(XBOX_CONTIG_ARENA_END - XBOX_CONTIG_ARENA, 4096), 0u);
  uint32_t last = xbox_ContiguousAlloc(XBOX_CONTIG_ARENA_END - (b + 0x1000), 4096);
  EXPECT_EQ(last, b + 0x1000);
  EXPECT_EQ(xbox_ContiguousAlloc(1, 4096), 0u);
}

// Guards against a ninth live stack, and against a foreign address freeing
// a slot it never held.
TEST_F(GuestAlloc, ThreadStacks) {
  uint32_t esp[8];
  for (uint32_t& e : esp) {
    e = xbox_AllocThreadStack();
    ASSERT_NE(e, 0u);
    EXPECT_EQ((e + 0x10) % 4096, 0u);
  }
  EXPECT_EQ(xbox_AllocThreadStack(), 0u);
  xbox_FreeThreadStack(0x00123456);
  EXPECT_EQ(xbox_AllocThreadStack(), 0u);
  xbox_FreeThreadStack(esp[3]);
  EXPECT_EQ(xbox_AllocThreadStack(), esp[3]);
}

// Guards against the reserve area handing out RAM or running past the
// mapping.
TEST(GuestAllocReserve, OnlyAboveTheRamSize) {
  {
    kt::Layout layout(kt::basic_spec());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(xbox_ReserveAlloc(4096, 0), 0u);
  }
  xbox_SetMapSize(0x05000000);
  {
    kt::Layout layout(kt::basic_spec());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(xbox_ReserveAlloc(100, 0), XBOX_RAM_DEFAULT);
    EXPECT_EQ(xbox_ReserveAlloc(100, 0x10000), XBOX_RAM_DEFAULT + 0x10000);
    EXPECT_EQ(xbox_ReserveAlloc(0x01000000, 0), 0u);
    EXPECT_EQ(xbox_ReserveAlloc(0, 0), 0u);
  }
  xbox_SetMapSize(0);
}

}  // namespace
