// Builds the console's four-word vertex instructions field by field.
#pragma once

#include <cstdint>
#include <vector>

namespace shadertest {

enum Source : uint32_t { SRC_CONST = 0, SRC_TEMP = 1, SRC_INPUT = 2, SRC_CONST3 = 3 };
// In binary this is 00 01 10 11, so the selectors are x=0, y=1, z=2 and w=3.
constexpr uint8_t IDENTITY = 0x1B;  // x, y, z, w as four two-bit selectors

struct Operand {
  uint32_t source = SRC_TEMP;
  uint32_t temp = 0;
  uint8_t swizzle = IDENTITY;  // x in bits 6-7 ... w in bits 0-1
  bool negate = false;
};

struct Instr {
  uint32_t ilu = 0, mac = 0;
  uint32_t constant = 0, input = 0;
  Operand a, b, c;
  uint32_t mac_mask = 0, temp = 0, ilu_mask = 0;
  uint32_t out_mask = 0, out_reg = 0;
  // Program never sets `last` itself. VertexProgramHlsl stops after the first instruction that
  // carries it, or else at the end of the words.
  bool to_register = true, from_ilu = false, relative = false, last = false;

  void Append(std::vector<uint32_t>& words) const {
    // Fields are shifted into place without masking, so a value wider than its field spills into
    // the one above it.
    const uint32_t w1 = ilu << 25 | mac << 21 | constant << 13 | input << 9 | uint32_t(a.negate) << 8 | a.swizzle;
    const uint32_t w2 = a.temp << 28 | a.source << 26 | uint32_t(b.negate) << 25 | uint32_t(b.swizzle) << 17 |
                        b.temp << 13 | b.source << 11 | uint32_t(c.negate) << 10 | uint32_t(c.swizzle) << 2 |
                        c.temp >> 2;
    // The temporary number of C straddles two words: for R9 (binary 1001) w2 ends in 10 and w3
    // begins with 01. OperandTemp joins them again.
    const uint32_t w3 = (c.temp & 3) << 30 | c.source << 28 | mac_mask << 24 | temp << 20 | ilu_mask << 16 |
                        out_mask << 12 | uint32_t(to_register) << 11 | out_reg << 3 | uint32_t(from_ilu) << 2 |
                        uint32_t(relative) << 1 | uint32_t(last);
    // The first word stays zero, as the decoder reads fields from words 1 to 3 only.
    words.insert(words.end(), {0u, w1, w2, w3});
  }
};

inline std::vector<uint32_t> Program(const std::vector<Instr>& instrs) {
  std::vector<uint32_t> words;
  for (const Instr& i : instrs) i.Append(words);
  return words;
}

}  // namespace shadertest
