// gpu::Hash keys every cache file: any change of a constant, byte order or
// the tail rule turns every stored key into a miss.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "d3d/shaders/d3d_shaders.h"

namespace {

// Recomputes the expected hash with small local helpers and compares it with gpu::Hash. The worked
// rows hold literal results, while the other rows build theirs from mix and word_at, so the
// literals also guard against a mistake shared by helper and hash. In those formulas the state
// starts as seed ^ G, takes one mix for each 16-byte block and one for a tail, and ends with a mix
// of the total length.
constexpr uint64_t G = 0x9E3779B97F4A7C15ull;
constexpr uint64_t K = 0xE7037ED1A0B428DBull;

uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  // Folding the high half in keeps the upper product bits. A zero operand gives 0, which is why
  // the empty input with seed 0 hashes to 0.
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

uint64_t word_at(const std::string& s, size_t at) {
  uint64_t w = 0;
  // Little-endian: "abcdefgh" gives 0x6867666564636261. The cast stops a negative char from
  // filling the upper bits, and s must hold at + 8 bytes.
  for (int k = 7; k >= 0; k--) w = w << 8 | static_cast<uint8_t>(s[at + k]);
  return w;
}

std::string bytes(size_t n) {
  std::string s(n, '\0');
  // The odd step 7 gives 256 different bytes before repeating, so a word read at the wrong place
  // changes the result.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(0x31 + 7 * i);
  return s;
}

uint64_t hash(const std::string& s, uint64_t seed) { return gpu::Hash(s.data(), s.size(), seed); }

struct Case {
  const char* name;
  std::string input;
  uint64_t seed;
  std::function<uint64_t()> expected;
};

// Each row states the expected value by the rule the case exercises.
TEST(Hash, Table) {
  const std::string b15 = bytes(15), b16 = bytes(16), b17 = bytes(17), b24 = bytes(24);
  const Case cases[] = {
      {"worked empty", "", 0, [] { return 0ull; }},
      {"worked abc", "abc", 0, [] { return 0xC090CD9D3D232033ull; }},
      {"worked abc seeded", "abc", 0x5653, [] { return 0xADB2596F3A3D7BDAull; }},
      {"worked tail of 10", "abcdefghij", 0, [] { return 0x37915A515FF3C146ull; }},
      {"worked one block", "abcdefghijklmnop", 0, [] { return 0xEEB763C1B24346C3ull; }},
      {"worked block and tail", "abcdefghijklmnopqrs", 0, [] { return 0x1324EC9941A21B43ull; }},
      {"empty seeded", "", 0x123456789ull, [] { return mix(0x123456789ull, K); }},
      {"15: no block, words at 0 and 7", b15, 9,
       [&] { return mix(mix((9 ^ G ^ word_at(b15, 7)) ^ 15, word_at(b15, 0) ^ K) ^ G, 15 ^ K); }},
      {"16: one block, no tail", b16, 9,
       [&] { return mix(mix((9 ^ G) ^ word_at(b16, 8), word_at(b16, 0) ^ K) ^ G, 16 ^ K); }},
      {"17: one block, tail of 1", b17, 9,
       [&] {
         const uint64_t h = mix((9 ^ G) ^ word_at(b17, 8), word_at(b17, 0) ^ K);
         // A one-byte tail fills only the second operand, and the first takes just the tail
         // length.
         return mix(mix(h ^ 1, static_cast<uint8_t>(b17[16]) ^ K) ^ G, 17 ^ K);
       }},
      {"24: tail of exactly 8", b24, 9,
       [&] {
         const uint64_t h = mix((9 ^ G) ^ word_at(b24, 8), word_at(b24, 0) ^ K);
         // With exactly 8 tail bytes, first and last word coincide, so word 16 enters both
         // operands.
         return mix(mix((h ^ word_at(b24, 16)) ^ 8, word_at(b24, 16) ^ K) ^ G, 24 ^ K);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash(c.input, c.seed), c.expected());
  }
}

// The length enters the hash, so zero padding is never a collision.
TEST(Hash, TrailingZeroBytesDiffer) {
  std::string s = "key";
  std::vector<uint64_t> seen;
  // Lengths 3 to 22 cover short tails, tails of 8 to 15, a whole block, and a block with a tail.
  for (int pad = 0; pad < 20; pad++, s.push_back('\0')) {
    const uint64_t h = hash(s, 0x14650FB0739D0383ull);
    for (uint64_t other : seen) EXPECT_NE(h, other) << "padding " << pad;
    seen.push_back(h);
  }
}

// Reads must not depend on where the bytes lie (no aligned-word shortcut).
TEST(Hash, AnyAlignment) {
  // 45 bytes make two blocks and a tail of 13. The largest offset, 15, ends at byte 60 of the 80.
  const std::string data = bytes(45);
  const uint64_t expected = hash(data, 77);
  alignas(16) char buffer[64 + 16];
  for (size_t offset = 0; offset < 16; offset++) {
    memcpy(buffer + offset, data.data(), data.size());
    EXPECT_EQ(gpu::Hash(buffer + offset, data.size(), 77), expected) << "offset " << offset;
  }
}

}  // namespace
