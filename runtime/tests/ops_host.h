// Shared pieces of the differential tests: the host x86-64 CPU runs the same
// instruction as the helper under test and is the oracle.
#pragma once

#ifndef __x86_64__
#error "the ops tests compare against the host CPU and need an x86-64 host"
#endif

#include <cstdint>

#include "runtime/recomp_ops.h"

namespace opstest {

constexpr uint32_t F_CF = 0x001;
constexpr uint32_t F_PF = 0x004;
constexpr uint32_t F_ZF = 0x040;
constexpr uint32_t F_SF = 0x080;
constexpr uint32_t F_OF = 0x800;
constexpr uint32_t F_ALL = F_CF | F_PF | F_ZF | F_SF | F_OF;

// Around an instruction in inline asm: load the arithmetic flags from %[fl]
// before it and store them to %[fl] after it. The stack pointer steps over the
// red zone first, where the compiler may keep locals of a leaf function.
#define OPS_FLAGS_IN "lea -128(%%rsp), %%rsp\n\tpushq %q[fl]\n\tpopfq\n\t"
#define OPS_FLAGS_OUT "\n\tpushfq\n\tpopq %q[fl]\n\tlea 128(%%rsp), %%rsp"

// The flags word x86 would hold for a helper's result.
inline uint32_t flags_word(const RecompFlags& f) {
  return (f.cf ? F_CF : 0) | (f.pf ? F_PF : 0) | (f.zf ? F_ZF : 0) | (f.sf ? F_SF : 0) |
         (f.of ? F_OF : 0);
}

inline RecompFlags flags_from_word(uint32_t w, uint32_t res = 0) {
  return {res, (w & F_CF) != 0, (w & F_OF) != 0, (w & F_SF) != 0, (w & F_ZF) != 0, (w & F_PF) != 0};
}

// Evaluates all 16 condition codes (o, no, b, ae, e, ne, be, a, s, ns, p, np,
// l, ge, le, g; bit n for cc n) on the host from a flags word with setcc.
inline uint32_t host_conds(uint64_t fl) {
  fl = (fl & F_ALL) | 0x202;
  uint8_t c[16];
  asm volatile(OPS_FLAGS_IN
               "seto 0(%[p])\n\tsetno 1(%[p])\n\tsetb 2(%[p])\n\tsetae 3(%[p])\n\t"
               "sete 4(%[p])\n\tsetne 5(%[p])\n\tsetbe 6(%[p])\n\tseta 7(%[p])\n\t"
               "sets 8(%[p])\n\tsetns 9(%[p])\n\tsetp 10(%[p])\n\tsetnp 11(%[p])\n\t"
               "setl 12(%[p])\n\tsetge 13(%[p])\n\tsetle 14(%[p])\n\tsetg 15(%[p])"
               "\n\tlea 128(%%rsp), %%rsp"
               : [fl] "+r"(fl)
               : [p] "r"(c)
               : "cc", "memory");
  uint32_t m = 0;
  for (int i = 0; i < 16; i++) m |= uint32_t{c[i]} << i;
  return m;
}

// The same 16 conditions through the helpers under test.
inline uint32_t our_conds(const RecompFlags& f) {
  bool c[16] = {recomp_cond_o(f),  recomp_cond_no(f), recomp_cond_b(f),  recomp_cond_ae(f),
                recomp_cond_e(f),  recomp_cond_ne(f), recomp_cond_be(f), recomp_cond_a(f),
                recomp_cond_s(f),  recomp_cond_ns(f), recomp_cond_p(f),  recomp_cond_np(f),
                recomp_cond_l(f),  recomp_cond_ge(f), recomp_cond_le(f), recomp_cond_g(f)};
  uint32_t m = 0;
  for (int i = 0; i < 16; i++) m |= uint32_t{c[i]} << i;
  return m;
}

// The conditions that read only flags in `defined`.
inline uint32_t conds_defined(uint32_t defined) {
  static const uint32_t deps[16] = {F_OF, F_OF, F_CF, F_CF, F_ZF, F_ZF, F_CF | F_ZF, F_CF | F_ZF,
                                    F_SF, F_SF, F_PF, F_PF, F_SF | F_OF, F_SF | F_OF,
                                    F_ZF | F_SF | F_OF, F_ZF | F_SF | F_OF};
  uint32_t m = 0;
  for (int i = 0; i < 16; i++)
    if ((deps[i] & defined) == deps[i]) m |= 1u << i;
  return m;
}

}  // namespace opstest
