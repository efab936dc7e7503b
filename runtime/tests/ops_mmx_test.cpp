// MMX helpers against the host's MMX unit running the same instruction.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/recomp_ops.h"
#include "runtime/tests/ops_host.h"

namespace {

// The host's mm registers alias its x87 stack: emms after each use.
#define HOST_MM(insn)                                                                          \
  [](uint64_t a, uint64_t b) {                                                                 \
    asm("movq %0, %%mm0\n\tmovq %1, %%mm1\n\t" insn " %%mm1, %%mm0\n\tmovq %%mm0, %0\n\temms" \
        : "+r"(a) : "r"(b) : "mm0", "mm1", "st", "st(1)");                                      \
    return a;                                                                                  \
  }
// The count is encoded in the instruction itself, so imm must be a compile-time constant; the
// second operand is ignored.
#define HOST_MM_IMM(insn, imm)                                                                 \
  [](uint64_t a, uint64_t) {                                                                   \
    asm("movq %0, %%mm0\n\t" insn " %1, %%mm0\n\tmovq %%mm0, %0\n\temms"                       \
        : "+r"(a) : "i"(imm) : "mm0", "st");                                                   \
    return a;                                                                                  \
  }

struct MmCase {
  const char* name;
  uint64_t (*host)(uint64_t, uint64_t);
  uint64_t (*ours)(uint64_t, uint64_t);
};

// mm0 holds a and is the destination, so helpers take the destination first: psubb is a - b, and
// pandn is ~a & b.
#define ROW(op) {#op, HOST_MM(#op), recomp_mm_##op}
#define ROW_IMM(op, n) \
  {#op " " #n, HOST_MM_IMM(#op, n), [](uint64_t a, uint64_t) { return recomp_mm_##op(a, n); }}

// clang-format off
const MmCase kMm[] = {
    ROW(paddb), ROW(paddw), ROW(paddd), ROW(paddsb), ROW(paddsw), ROW(paddusb), ROW(paddusw),
    ROW(psubb), ROW(psubw), ROW(psubd), ROW(psubsb), ROW(psubsw), ROW(psubusb), ROW(psubusw),
    ROW(pmullw), ROW(pmulhw), ROW(pmaddwd), ROW(pand), ROW(pandn), ROW(por), ROW(pxor),
    ROW(pcmpeqb), ROW(pcmpeqw), ROW(pcmpeqd), ROW(pcmpgtb), ROW(pcmpgtw), ROW(pcmpgtd),
    ROW(packsswb), ROW(packssdw), ROW(packuswb),
    ROW(punpcklbw), ROW(punpcklwd), ROW(punpckldq), ROW(punpckhbw), ROW(punpckhwd), ROW(punpckhdq),
    ROW(psllw), ROW(pslld), ROW(psllq), ROW(psrlw), ROW(psrld), ROW(psrlq), ROW(psraw), ROW(psrad),
    ROW_IMM(psllw, 3), ROW_IMM(psrlw, 15), ROW_IMM(psraw, 16), ROW_IMM(psrad, 31), ROW_IMM(pslld, 32),
    ROW_IMM(psllq, 63), ROW_IMM(psrlq, 64),
};
// clang-format on

uint64_t random_mm(std::mt19937_64& rng) {
  // Lane extremes at byte, word and dword size. With 0x8000 in every word of both operands,
  // pmaddwd adds 2^30 twice and wraps to 0x80000000.
  static const uint64_t edges[] = {0, ~0ull, 0x8000800080008000ull, 0x7FFF7FFF7FFF7FFFull,
                                   0x8080808080808080ull, 0x7F7F7F7F7F7F7F7Full, 0x80000000ull};
  // A quarter of the draws are edge values; 7 must match the table length.
  return (rng() & 3) == 0 ? edges[rng() % 7] : rng();
}

// Guards against wrong lane widths, saturation bounds, pack order, unpack
// interleave and shift counts beyond the lane width.
TEST(OpsMmx, MatchesHost) {
  // One generator serves all rows in turn, so adding or moving a row changes the operands of those
  // after it.
  std::mt19937_64 rng(606);
  for (const MmCase& c : kMm) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 5; i++) {
      uint64_t a = random_mm(rng), b = random_mm(rng);
      // Register shift counts: mostly small, sometimes past the lane or 64.
      std::string n = c.name;
      // The prefix also matches the immediate rows, which ignore b. The full 64-bit draws matter
      // because the CPU reads the whole register as the count: 0x100000000 must clear every lane
      // in psllw, although its low 32 bits are zero.
      if (n.rfind("psll", 0) == 0 || n.rfind("psrl", 0) == 0 || n.rfind("psra", 0) == 0) b = (i & 1) ? rng() % 70 : (rng() & 3 ? rng() % 17 : rng());
      uint64_t h = c.host(a, b), o = c.ours(a, b);
      // MMX arithmetic sets no flags, so comparing all 64 result bits covers the whole outcome.
      if (h != o) {
        failures++;
        ADD_FAILURE() << std::hex << "a=" << a << " b=" << b << " host=" << h << " ours=" << o;
      }
    }
  }
}

}  // namespace
