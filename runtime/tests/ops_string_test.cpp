// String instruction helpers against the host's rep movs/stos/lods/cmps/scas
// on the same bytes, with the direction flag clear and set.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/recomp_ops.h"
#include "runtime/tests/ops_host.h"
#include "tests/kit/guest_memory.h"

namespace {

using namespace opstest;

// The fields are 64 bits wide because rsi and rdi carry real host pointers here, whereas the guest
// registers hold 32-bit addresses. The test fills this struct by position, so the field order
// matters.
struct HostRegs {
  uint64_t rsi, rdi, rcx, rax, fl;
  // Kept apart from fl because it selects which asm variant runs, the one with std and cld around
  // the instruction or the plain one.
  bool df;
};

// Runs one string instruction on the host with DF as asked (and clear again
// afterwards, as the ABI requires), flags in and out.
#define HOST_STR(fn, text)                                                                   \
  void fn(HostRegs& r) {                                                                     \
    uint64_t fl = (r.fl & F_ALL) | 0x202;                                                    \
    if (r.df)                                                                                \
      asm volatile(OPS_FLAGS_IN "std\n\t" text "\n\tcld" OPS_FLAGS_OUT                       \
                   : "+S"(r.rsi), "+D"(r.rdi), "+c"(r.rcx), "+a"(r.rax), [fl] "+r"(fl)       \
                   :                                                                         \
                   : "memory", "cc");                                                        \
    else                                                                                     \
      asm volatile(OPS_FLAGS_IN text OPS_FLAGS_OUT                                           \
                   : "+S"(r.rsi), "+D"(r.rdi), "+c"(r.rcx), "+a"(r.rax), [fl] "+r"(fl)       \
                   :                                                                         \
                   : "memory", "cc");                                                        \
    r.fl = fl;                                                                               \
  }

// The AT&T suffixes b, w and l mean 1, 2 and 4 bytes, so the l functions are the partners of the
// "d" names in the table, such as h_rep_movsl for "rep movsd".
HOST_STR(h_rep_movsb, "rep movsb")
HOST_STR(h_rep_movsw, "rep movsw")
HOST_STR(h_rep_movsl, "rep movsl")
HOST_STR(h_rep_stosb, "rep stosb")
HOST_STR(h_rep_stosw, "rep stosw")
HOST_STR(h_rep_stosl, "rep stosl")
HOST_STR(h_rep_lodsb, "rep lodsb")
HOST_STR(h_rep_lodsl, "rep lodsl")
HOST_STR(h_repe_cmpsb, "repe cmpsb")
HOST_STR(h_repe_cmpsw, "repe cmpsw")
HOST_STR(h_repe_cmpsl, "repe cmpsl")
HOST_STR(h_repne_cmpsb, "repne cmpsb")
HOST_STR(h_repne_cmpsl, "repne cmpsl")
HOST_STR(h_repe_scasb, "repe scasb")
HOST_STR(h_repe_scasw, "repe scasw")
HOST_STR(h_repne_scasb, "repne scasb")
HOST_STR(h_repne_scasl, "repne scasl")
HOST_STR(h_movsl, "movsl")
HOST_STR(h_cmpsw, "cmpsw")
HOST_STR(h_scasb, "scasb")
HOST_STR(h_stosw, "stosw")
HOST_STR(h_lodsw, "lodsw")

struct StrCase {
  const char* name;
  int size;
  void (*host)(HostRegs&);
  // Takes the flags in force before the instruction. The repeated compares and scans need them
  // because a count of 0 compares nothing and must hand the old flags back.
  RecompFlags (*ours)(RecompFlags prev);
  // When false, the flag checks are skipped, since the wrapper just returns the flags it was
  // given.
  bool sets_flags;
};

// Gives helpers without a flag result the signature that StrCase expects by passing the incoming
// flags through.
#define NOFLAGS(call) [](RecompFlags p) { call; return p; }

// clang-format off
const StrCase kStr[] = {
    {"rep movsb", 1, h_rep_movsb, NOFLAGS(recomp_str_rep_movs(1)), false},
    {"rep movsw", 2, h_rep_movsw, NOFLAGS(recomp_str_rep_movs(2)), false},
    {"rep movsd", 4, h_rep_movsl, NOFLAGS(recomp_str_rep_movs(4)), false},
    {"rep stosb", 1, h_rep_stosb, NOFLAGS(recomp_str_rep_stos(1)), false},
    {"rep stosw", 2, h_rep_stosw, NOFLAGS(recomp_str_rep_stos(2)), false},
    {"rep stosd", 4, h_rep_stosl, NOFLAGS(recomp_str_rep_stos(4)), false},
    {"rep lodsb", 1, h_rep_lodsb, NOFLAGS(recomp_str_rep_lods(1)), false},
    {"rep lodsd", 4, h_rep_lodsl, NOFLAGS(recomp_str_rep_lods(4)), false},
    {"repe cmpsb", 1, h_repe_cmpsb, [](RecompFlags p) { return recomp_str_repe_cmps(1, p); }, true},
    {"repe cmpsw", 2, h_repe_cmpsw, [](RecompFlags p) { return recomp_str_repe_cmps(2, p); }, true},
    {"repe cmpsd", 4, h_repe_cmpsl, [](RecompFlags p) { return recomp_str_repe_cmps(4, p); }, true},
    {"repne cmpsb", 1, h_repne_cmpsb, [](RecompFlags p) { return recomp_str_repne_cmps(1, p); }, true},
    {"repne cmpsd", 4, h_repne_cmpsl, [](RecompFlags p) { return recomp_str_repne_cmps(4, p); }, true},
    {"repe scasb", 1, h_repe_scasb, [](RecompFlags p) { return recomp_str_repe_scas(1, p); }, true},
    {"repe scasw", 2, h_repe_scasw, [](RecompFlags p) { return recomp_str_repe_scas(2, p); }, true},
    {"repne scasb", 1, h_repne_scasb, [](RecompFlags p) { return recomp_str_repne_scas(1, p); }, true},
    {"repne scasd", 4, h_repne_scasl, [](RecompFlags p) { return recomp_str_repne_scas(4, p); }, true},
    {"movsd", 4, h_movsl, NOFLAGS(recomp_str_movs(4)), false},
    {"cmpsw", 2, h_cmpsw, [](RecompFlags p) { (void)p; return recomp_str_cmps(2); }, true},
    {"scasb", 1, h_scasb, [](RecompFlags p) { (void)p; return recomp_str_scas(1); }, true},
    {"stosw", 2, h_stosw, NOFLAGS(recomp_str_stos(2)), false},
    {"lodsw", 2, h_lodsw, NOFLAGS(recomp_str_lods(2)), false},
};
// clang-format on

constexpr uint32_t kBufVa = 0x10000;
// Large enough for the longest run in either direction. With kMid 512, a shift of at most 70 and
// 33 elements of 4 bytes, addresses stay between 442 - 128 = 314 and 582 + 132 = 714.
constexpr size_t kBufLen = 1024;
constexpr uint32_t kMid = 512;

// Guards against wrong direction handling, pointer and count updates,
// overlapping copies that do not repeat like the console's element-by-element
// copy, and repe/repne stopping one element early or late (or losing the
// flags when the count is 0).
TEST(OpsString, RepFormsMatchHost) {
  testkit::GuestMemory mem(1 << 20);
  std::mt19937 rng(1);
  std::vector<uint8_t> host(kBufLen);
  for (const StrCase& c : kStr) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (int df = 0; df < 2; df++) {
      // Zero checks that memory, pointers and flags are left untouched; the other counts cover a
      // single element, short runs and longer ones.
      for (uint32_t count : {0u, 1u, 2u, 3u, 7u, 16u, 33u}) {
        for (int delta = -70; delta <= 70 && failures < 5; delta += (delta > -10 && delta < 10 ? 1 : 30)) {
          // Same bytes on both sides; a second region equal to the first with
          // one changed byte, so compares stop somewhere inside.
          for (size_t i = 0; i < kBufLen; i++) host[i] = static_cast<uint8_t>(rng() % 4);
          uint32_t src = kMid, dst = static_cast<uint32_t>(kMid + delta);
          // The guest copy has to be made before the host instruction runs, because that
          // instruction changes host.data() in place.
          std::memcpy(guest_ptr(kBufVa), host.data(), kBufLen);
          uint32_t eax = (rng() & 1) ? 0x01020304u * (rng() % 4) : rng();
          // Both sides start from the same random flags, so a flag that is wrongly kept or wrongly
          // changed shows up as a difference.
          uint32_t fin = rng() & F_ALL;

          // Source and destination lie in one buffer, so copies can overlap. count and eax are
          // zero-extended into the 64-bit registers.
          HostRegs h{reinterpret_cast<uint64_t>(host.data() + src), reinterpret_cast<uint64_t>(host.data() + dst),
                     count, eax, fin, df != 0};
          c.host(h);

          // The reset must precede the assignments below it; the helpers take their pointers,
          // count, accumulator and direction from g_regs and not from arguments.
          g_regs = GuestRegs RECOMP_REGS_INIT;
          g_regs.esi = kBufVa + src;
          g_regs.edi = kBufVa + dst;
          g_regs.ecx = count;
          g_regs.eax = eax;
          g_regs.df = df;
          RecompFlags f = c.ours(flags_from_word(fin));

          // The whole buffer is compared, so a write outside the run is caught too. Pointers are
          // compared as distances from their start, modulo 2^32: three dwords with df set move
          // both sides by -12, seen as 0xFFFFFFF4. eax is checked in full because a byte or word
          // load must keep its upper bits.
          bool ok = std::memcmp(guest_ptr(kBufVa), host.data(), kBufLen) == 0 &&
                    g_regs.esi - (kBufVa + src) == static_cast<uint32_t>(h.rsi - reinterpret_cast<uint64_t>(host.data() + src)) &&
                    g_regs.edi - (kBufVa + dst) == static_cast<uint32_t>(h.rdi - reinterpret_cast<uint64_t>(host.data() + dst)) &&
                    g_regs.ecx == static_cast<uint32_t>(h.rcx) && g_regs.eax == static_cast<uint32_t>(h.rax);
          if (c.sets_flags) {
            uint32_t cmask = conds_defined(F_ALL);
            // XOR leaves a 1 wherever the two sides differ. Both the raw flag bits and the branch
            // conditions derived from them have to agree.
            ok = ok && ((flags_word(f) ^ h.fl) & F_ALL) == 0 && ((our_conds(f) ^ host_conds(h.fl)) & cmask) == 0;
          }
          if (!ok) {
            // Counted per table row across all directions and counts; after five, the innermost
            // loop no longer runs for that row.
            failures++;
            ADD_FAILURE() << "df=" << df << " count=" << count << " delta=" << delta << " ecx host "
                          << h.rcx << " ours " << g_regs.ecx << std::hex << " flags host 0x" << (h.fl & F_ALL)
                          << " ours 0x" << flags_word(f);
          }
        }
      }
    }
  }
}

// Guards against a rep copy or fill that walks past the end of the guest
// address space instead of wrapping like 32-bit pointers do.
TEST(OpsString, RunsThatWrapGoElementByElement) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  // 8 times 4 is 32 bytes, but only 16 remain between 0xFFFFFFF0 and 2^32, so no contiguous run
  // exists and the answer is -1.
  EXPECT_EQ(recomp_str_run_base(0xFFFFFFF0u, 8, 4), -1);  // forward past 2^32
  g_regs.df = 1;
  // With df set, the four dwords would lie at 8, 4, 0 and -4, and the last one falls below address
  // 0.
  EXPECT_EQ(recomp_str_run_base(8, 4, 4), -1);  // backward below 0
  // Here the dwords lie at 12, 8, 4 and 0. The run just fits, and the result is its lowest
  // address, not the address it starts from; 0 is therefore a valid base and differs from the -1
  // that signals a wrap.
  EXPECT_EQ(recomp_str_run_base(12, 4, 4), 0);
}

}  // namespace
