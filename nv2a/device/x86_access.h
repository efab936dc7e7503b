// Emulation of one x86-64 load or store that faulted on a trapped device
// page: the instruction at the fault is decoded, its memory access goes to the
// caller's callbacks and its register and flag results land in the fault
// context, which then resumes after the instruction. Device traps share it
// (the NV2A aperture, the USB controllers); nothing here knows a device.
//
// Decoded (memory operand forms only, with 0x66, REX, and 0xF2/0xF3 skipped):
//   0x02/03 0x0A/0B 0x22/23 0x2A/2B 0x32/33 0x3A/3B  ADD OR AND SUB XOR CMP r, m
//   0x08/09 0x20/21                                  OR AND m, r
//   0x38/39                                          CMP m, r
//   0x80 0x81 0x83 /0 /1 /4 /5 /6 /7                 ADD OR AND SUB XOR CMP m, imm
//   0x84/85                                          TEST m, r
//   0x88/89 0x8A/8B 0xC6/C7 /0                       MOV m, r / r, m / m, imm
//   0xF6/F7 /0 /1                                    TEST m, imm
//   0x0F 0xB6/B7                                     MOVZX r, m8 / m16
//   0x0F 0xBA /4 to /7                               BT BTS BTR BTC m, imm8
// Results and flags are the processor's: ADD, SUB and CMP set CF OF SF ZF AF
// PF; the logic and test forms set SF ZF PF and clear CF OF; the bit tests set
// CF. Flags the processor leaves undefined keep their value. Byte forms
// without REX name AH CH DH BH for register numbers 4 to 7.
#pragma once

#include <cstdint>

#include "runtime/win32_except.h"

// The memory operand's accesses. Called inside the fault handler: the
// callbacks must be safe there. A read-modify-write reads once, then writes.
struct X86AccessOps {
  uint64_t (*read)(void* user, unsigned width);
  void (*write)(void* user, uint64_t value, unsigned width);
};

// Emulates the instruction at `code` (the context's rip when it faulted):
// performs its access through `ops`, updates the context's registers and
// flags and advances its rip. Returns the instruction's length, or 0 when the
// instruction is not decoded (nothing accessed, the context untouched).
int x86_access_emulate(const uint8_t* code, Win32FaultContext* ctx, const X86AccessOps* ops,
                       void* user);
