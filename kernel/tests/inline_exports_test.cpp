// The exports carried out inline on guest memory: 64-bit arithmetic against
// __int128, interlocked lists across threads, counted strings and number
// conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kernel/tests/kernel_boot.h"

namespace {

using kc::ord;

// Each value is the index that call_slot takes into the ordinal list SetUp boots with, so the two
// must stay in the same order: REMOVE_HEAD is 4 and picks the fifth entry, ord(34).
enum Slot : uint32_t { MUL, DIV, INSERT_HEAD, INSERT_TAIL, REMOVE_HEAD, CHAR_TO_INT, INT_TO_CHAR, COPY, APPEND,
                       EQUAL_WIDE, ADD64, ADD64_32 };

constexpr uint32_t A = kc::SCRATCH, B = kc::SCRATCH + 0x100, TEXT = kc::SCRATCH + 0x200, OUT = kc::SCRATCH + 0x300;

class InlineExports : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(std::vector<uint32_t>{ord(281), ord(282), ord(32), ord(33), ord(34), ord(267),
                                                             ord(292), ord(272), ord(261), ord(280), ord(19),
                                                             ord(20)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    kc::reset_guest();
  }
  void TearDown() override { boot_.reset(); }
  // Writes an eight-byte counted-string header: length at +0, maximum at +2, buffer address at +4.
  // Both counts are in bytes and the text itself is not touched.
  static void put_string(uint32_t va, uint16_t length, uint16_t maximum, uint32_t buffer) {
    guest_write16(va, length);
    guest_write16(va + 2, maximum);
    guest_write32(va + 4, buffer);
  }
  std::unique_ptr<kc::Boot> boot_;
};

// Multiply and divide take hi:lo words; a sign or carry slip shows up on
// random values checked against 128-bit arithmetic.
TEST_F(InlineExports, MultiplyAndDivideAgainstInt128) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t a = rng();
    // The random shift of 0 to 31 spreads b over all magnitudes, so small divisors and now and
    // then zero turn up too.
    const uint32_t b = uint32_t(rng()) >> (rng() % 32);
    SCOPED_TRACE(testing::Message() << std::hex << a << " " << b);
    // The multiplier is signed, so b is sign-extended: 0xFFFFFFFF multiplies by -1. The divide
    // below takes the same b as unsigned.
    const unsigned __int128 product = (unsigned __int128)a * (__int128)(int32_t)b;
    kc::call_slot(MUL, {uint32_t(a), uint32_t(a >> 32), b});
    EXPECT_EQ(uint64_t(g_regs.edx) << 32 | g_regs.eax, uint64_t(product));
    // A marker, so that a divide that never stores its remainder is noticed.
    guest_write32(OUT, 0xDEAD);
    kc::call_slot(DIV, {uint32_t(a), uint32_t(a >> 32), b, OUT});
    const unsigned __int128 wide = a;
    EXPECT_EQ(uint64_t(g_regs.edx) << 32 | g_regs.eax, b ? uint64_t(wide / b) : 0);
    EXPECT_EQ(guest_read32(OUT), b ? uint32_t(wide % b) : 0);
  }
  kc::call_slot(DIV, {5, 5, 0, OUT});
  EXPECT_EQ(g_regs.eax | g_regs.edx, 0u);
  EXPECT_EQ(guest_read32(OUT), 0u);
}

// A 64-bit add on an address that is not 8-byte aligned still adds.
TEST_F(InlineExports, Interlocked64) {
  for (uint32_t va : {A, A + 4}) {
    guest_write64(va, 0xFFFFFFFFull);
    // The addend goes in low word first, here 0x200000001. Added to 0xFFFFFFFF it carries out of
    // the low word and gives 0x300000000, while edx:eax returns the old value.
    kc::call_slot(ADD64, {va, 1, 2});
    EXPECT_EQ(uint64_t(g_regs.edx) << 32 | g_regs.eax, 0xFFFFFFFFull);
    EXPECT_EQ(guest_read64(va), 0x300000000ull);
    // The 32-bit addend is sign-extended, so this subtracts one; zero extension would leave
    // 0x3FFFFFFFF.
    kc::call_slot(ADD64_32, {va, uint32_t(-1)});
    EXPECT_EQ(guest_read64(va), 0x2FFFFFFFFull);
  }
}

// Threads pushing at the head and tail while others pop lose no entry and
// take none twice.
TEST_F(InlineExports, InterlockedListAcrossThreads) {
  constexpr uint32_t HEAD = kc::SCRATCH + 0x1000, ENTRIES = kc::SCRATCH + 0x2000, PER_THREAD = 500;
  for (int round = 0; round < 20; ++round) {
    // An empty list is a head whose two links both point back at itself.
    guest_write32(HEAD, HEAD);
    guest_write32(HEAD + 4, HEAD);
    std::vector<std::thread> threads;
    std::atomic<uint32_t> taken{0};
    std::vector<std::atomic<int>> seen(4 * PER_THREAD);
    for (uint32_t t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        // Guest stacks sit 0x10000 apart so the two threads' calls don't share one.
        kc::reset_guest(kc::OTHER_STACK - 0x10000 * t);
        for (uint32_t i = 0; i < PER_THREAD; ++i)
          kc::call_slot(INSERT_HEAD, {ENTRIES + 8 * (t * PER_THREAD + i), HEAD});
      });
    // All pushes finish before the first pop, so a 0 from REMOVE_HEAD means the list is drained,
    // not just empty for the moment.
    for (auto& th : threads) th.join();
    threads.clear();
    for (uint32_t t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        kc::reset_guest(kc::OTHER_STACK - 0x10000 * t);
        for (;;) {
          const uint32_t e = kc::call_slot(REMOVE_HEAD, {HEAD});
          if (e == 0) break;
          seen[(e - ENTRIES) / 8]++;
          taken++;
        }
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(taken.load(), 2 * PER_THREAD);
    // The total alone would miss one entry lost and another taken twice, so each is checked by its
    // index.
    for (uint32_t i = 0; i < 2 * PER_THREAD; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
  // Head and tail insertion order.
  guest_write32(HEAD, 0);
  // A head with zeroed links also counts as empty: the first insert returns 0 and the second
  // returns the previous tail.
  guest_write32(HEAD + 4, 0);
  EXPECT_EQ(kc::call_slot(INSERT_TAIL, {ENTRIES, HEAD}), 0u);
  EXPECT_EQ(kc::call_slot(INSERT_TAIL, {ENTRIES + 8, HEAD}), ENTRIES);
  EXPECT_EQ(guest_read32(ENTRIES), ENTRIES + 8);
  EXPECT_EQ(kc::call_slot(INSERT_TAIL, {ENTRIES, 0xFFFFFFFC}), 0u);
}

// Text to integer and back, with the statuses of the edge cases.
TEST_F(InlineExports, NumberConversions) {
  // Base 0 goes by the prefix: 0x1F is hex 31, and +017 is octal 15 once the blanks are skipped.
  // Overflow stores 0xFFFFFFFF, text without digits succeeds with 0, and a refused base leaves the
  // 0x5A5A marker alone.
  const struct {
    const char* text;
    uint32_t base, status, value;
  } parse[] = {
      {"0x1F", 0, 0, 31}, {"-10", 10, 0, uint32_t(-10)}, {"4294967296", 10, 0xC0000095, 0xFFFFFFFF},
      {"  \t+017", 0, 0, 15}, {"zz", 16, 0, 0}, {"12", 1, 0xC000000D, 0x5A5A}, {"12", 17, 0xC000000D, 0x5A5A},
  };
  for (const auto& c : parse) {
    SCOPED_TRACE(c.text);
    strcpy(reinterpret_cast<char*>(guest_ptr(TEXT)), c.text);
    guest_write32(OUT, 0x5A5A);
    EXPECT_EQ(kc::call_slot(CHAR_TO_INT, {TEXT, c.base, OUT}), c.status);
    EXPECT_EQ(guest_read32(OUT), c.value);
  }
  const struct {
    uint32_t value, base, length, status;
    const char* text;
  } format[] = {{0, 10, 4, 0, "0000"}, {255, 16, 2, 0, "FF"}, {255, 16, 1, 0xC0000023, ""},
                {5, 1, 4, 0xC000000D, ""}, {5, 17, 4, 0xC000000D, ""}, {5, 0, 4, 0xC000000D, ""}};
  for (const auto& c : format) {
    SCOPED_TRACE(c.text);
    // 255 in base 16 fills both characters of a length of 2, so the terminator EXPECT_STREQ needs
    // comes from this clearing.
    memset(guest_ptr(OUT), 0, 16);
    EXPECT_EQ(kc::call_slot(INT_TO_CHAR, {c.value, c.base, c.length, OUT}), c.status);
    EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(OUT)), c.text);
  }
}

// Copy into a smaller string and append without room.
TEST_F(InlineExports, CountedStrings) {
  memcpy(guest_ptr(TEXT), "abcdef", 6);
  put_string(A, 6, 6, TEXT);
  put_string(B, 0, 4, OUT);
  kc::call_slot(COPY, {B, A});
  EXPECT_EQ(guest_read16(B), 4u);
  EXPECT_EQ(memcmp(guest_ptr(OUT), "abcd", 4), 0);
  // Unlike the copy, which cuts six bytes to four, an append that doesn't fit changes nothing.
  EXPECT_EQ(kc::call_slot(APPEND, {B, A}), 0xC0000023u);
  EXPECT_EQ(guest_read16(B), 4u);
  // Length 2 keeps the "ab" left by the copy; 2 + 6 bytes then fit in 10.
  put_string(B, 2, 10, OUT);
  EXPECT_EQ(kc::call_slot(APPEND, {B, A}), 0u);
  EXPECT_EQ(memcmp(guest_ptr(OUT), "ababcdef", 8), 0);
  put_string(A, 0, 0, 0);
  put_string(B, 0, 0, 0);
  EXPECT_EQ(kc::call_slot(EQUAL_WIDE, {A, B, 0}), 1u);  // empty strings with null buffers
}

}  // namespace
