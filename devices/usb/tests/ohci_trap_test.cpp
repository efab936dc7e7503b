// Trapped register accesses: real loads, stores and read-modify-writes fault
// on the register page and are emulated through the shared decoder; the
// oracle is the host processor running the same instruction on ordinary
// memory (results and every flag it defines).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "devices/usb/tests/ohci_fixture.h"
#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"
#include "kernel/kernel.h"
#include "runtime/win32_except.h"

namespace {

// The shell's routing of access violations, reduced to the OHCI pages.
int32_t route_fault(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  if (rec->code != W32_EXCEPTION_ACCESS_VIOLATION || rec->parameter_count < 2) return W32_EXCEPTION_CONTINUE_SEARCH;
  const uint32_t guest = static_cast<uint32_t>(rec->parameters[1] - g_xbox_mem_offset);
  if (xbox_OhciOwnsAddress(guest) && xbox_OhciHandleMmio(info->context, guest))
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  return W32_EXCEPTION_CONTINUE_SEARCH;
}

struct Outcome {
  uint64_t flags;
  uint32_t reg;
};
using Op = Outcome (*)(uint32_t* mem, uint32_t reg, uint64_t flags);

// Each runs one instruction with the given flags and returns the flags and
// the register operand after it. The stack pointer steps over the red zone
// before the flags are pushed.
#define VXM_OP(name, text)                                                                        \
  Outcome name(uint32_t* mem, uint32_t reg, uint64_t flags) {                                        \
    uint64_t r = reg;                                                                             \
    asm volatile("lea -128(%%rsp), %%rsp\n\tpush %[f]\n\tpopfq\n\t" text                          \
                 "\n\tpushfq\n\tpop %[f]\n\tlea 128(%%rsp), %%rsp"                                 \
                 : [f] "+r"(flags), [r] "+r"(r)                                                   \
                 : [m] "r"(mem)                                                                   \
                 : "memory", "cc");                                                               \
    return {flags, static_cast<uint32_t>(r)};                                                     \
  }
VXM_OP(or_mem, "orl %k[r], (%[m])")
VXM_OP(and_mem, "andl %k[r], (%[m])")
VXM_OP(xor_mem_imm, "xorl $0x80000001, (%[m])")
VXM_OP(add_imm, "addl $1, (%[m])")
VXM_OP(add_reg, "addl (%[m]), %k[r]")
VXM_OP(sub_reg, "subl (%[m]), %k[r]")
VXM_OP(cmp_mem, "cmpl %k[r], (%[m])")
VXM_OP(test_mem, "testl %k[r], (%[m])")
VXM_OP(or_reg, "orl (%[m]), %k[r]")
VXM_OP(bts_mem, "btsl $31, (%[m])")
VXM_OP(load32, "movl (%[m]), %k[r]")
VXM_OP(store16, "movw %w[r], (%[m])")
VXM_OP(store8, "movb %b[r], (%[m])")
VXM_OP(movzx8, "movzbl (%[m]), %k[r]")
#undef VXM_OP

// movb (mem), %ah: register number 4 without REX is AH, not SPL.
Outcome load_ah(uint32_t* mem, uint32_t reg, uint64_t flags) {
  uint64_t r = reg;
  asm volatile("movb (%[m]), %%ah" : "+a"(r) : [m] "S"(mem) : "memory");
  return {flags, static_cast<uint32_t>(r)};
}

struct OpCase {
  const char* name;
  Op op;
  uint32_t mem, reg;
  uint64_t defined;  // flags the processor defines for the instruction
};

constexpr uint64_t kLogic = 0x8C5;  // CF PF ZF SF OF
constexpr uint64_t kArith = 0x8D5;  // and AF
constexpr uint64_t kNone = 0;
constexpr uint64_t kCarry = 0x1;

class OhciTrap : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(AddVectoredExceptionHandler(1, route_fault), nullptr); }
  usbt::Env usb_{"RECOMP_USB", "1"};
};

// Guards against trapped instructions computing another result, another
// width, or other flags than the processor would: the game's driver branches
// on those flags right after the access.
TEST_F(OhciTrap, MatchesTheProcessor) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  // HcControlHeadED stores what is written: a plain register to operate on.
  uint32_t* reg = reinterpret_cast<uint32_t*>(guest_ptr(usbt::HC0 + usbt::HC_CONTROL_HEAD_ED));
  const OpCase cases[] = {
      {"or zero", or_mem, 0, 0, kLogic},
      {"or sign", or_mem, 0x80000000u, 0x11, kLogic},
      {"and to zero", and_mem, 0xF0F0F0F0u, 0x0F0F0F0Fu, kLogic},
      {"and parity", and_mem, 0xFFFFFFFFu, 0x3, kLogic},
      {"xor immediate", xor_mem_imm, 0x80000001u, 0, kLogic},
      {"add carry", add_imm, 0xFFFFFFFFu, 0, kArith},
      {"add overflow", add_imm, 0x7FFFFFFFu, 0, kArith},
      {"add into a register", add_reg, 0x0000FFFFu, 1, kArith},
      {"sub borrow", sub_reg, 5, 3, kArith},
      {"cmp equal", cmp_mem, 0x1234, 0x1234, kArith},
      {"cmp below", cmp_mem, 1, 2, kArith},
      {"test", test_mem, 0x10, 0x10, kLogic},
      {"test zero", test_mem, 0x10, 0x20, kLogic},
      {"or into a register", or_reg, 0x00FF0000u, 0x1, kLogic},
      {"bts", bts_mem, 0x80000000u, 0, kCarry},
      {"load", load32, 0xCAFEF00Du, 0xFFFFFFFFu, kNone},
      {"store 16", store16, 0x11223344u, 0xAABB, kNone},
      {"store 8", store8, 0x11223344u, 0xCC, kNone},
      {"movzx 8", movzx8, 0x000000F0u, 0xFFFFFFFFu, kNone},
      {"load ah", load_ah, 0x5A, 0x11111111u, kNone},
  };
  for (const OpCase& c : cases) {
    for (const uint64_t before : {0x202ull, 0x202ull | kArith}) {
      SCOPED_TRACE(std::string(c.name) + (before == 0x202 ? ", flags clear" : ", flags set"));
      uint32_t plain = c.mem;
      const Outcome want = c.op(&plain, c.reg, before);
      ASSERT_EQ(xbox_OhciWrite32(usbt::HC0 + usbt::HC_CONTROL_HEAD_ED, c.mem), 1);
      const Outcome got = c.op(reg, c.reg, before);
      EXPECT_EQ(got.reg, want.reg);
      EXPECT_EQ(usbt::rd(usbt::HC_CONTROL_HEAD_ED), plain) << "memory operand";
      EXPECT_EQ(got.flags & c.defined, want.flags & c.defined) << std::hex << got.flags << " " << want.flags;
      EXPECT_EQ(got.flags & ~kArith, want.flags & ~kArith) << "flags outside the arithmetic ones";
      if (c.defined != kArith) {
        EXPECT_EQ(got.flags & kArith & ~c.defined & ~0x10ull, before & kArith & ~c.defined & ~0x10ull)
            << "flags the instruction leaves alone";
      }
    }
  }
}

// Guards against a byte or word read returning the wrong part of a register.
TEST_F(OhciTrap, NarrowReads) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  uint32_t* desc_a_hi = reinterpret_cast<uint32_t*>(guest_ptr(usbt::HC0 + usbt::HC_RH_DESCRIPTOR_A + 1));
  EXPECT_EQ(movzx8(desc_a_hi, 0, 0x202).reg, 0x02u);
  uint32_t* revision = reinterpret_cast<uint32_t*>(guest_ptr(usbt::HC0));
  EXPECT_EQ(load32(revision, 0, 0x202).reg, 0x10u);
}

// Guards against an instruction the decoder does not know being counted as
// handled (the thread would resume in the middle of it).
TEST_F(OhciTrap, UndecodedIsRefused) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  const uint8_t adc[] = {0x83, 0x10, 0x01, 0x90, 0x90, 0x90};  // adc dword [rax], 1
  Win32FaultContext ctx{};
  ctx.rip = reinterpret_cast<uint64_t>(adc);
  ctx.regs[W32_REG_RAX] = reinterpret_cast<uint64_t>(guest_ptr(usbt::HC0 + 0x20));
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_OhciHandleMmio(&ctx, usbt::HC0 + 0x20), 0);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.rip, reinterpret_cast<uint64_t>(adc)) << "context untouched";
  EXPECT_NE(text.find("[OHCI0] undecoded access at +0x020: 83 10 01 90 90 90"), std::string::npos) << text;
  testing::internal::CaptureStderr();
  xbox_OhciReport();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("[OHCI0] 0 reads, 0 writes, 1 undecoded"), std::string::npos) << report;
}

}  // namespace
