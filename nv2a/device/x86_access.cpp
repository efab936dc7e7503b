// Decoder-emulator of trapped device accesses. Runs inside the fault handler:
// no allocation, no locks, no stdio.
#include "nv2a/device/x86_access.h"

namespace {

constexpr uint32_t FLAG_CF = 0x001, FLAG_PF = 0x004, FLAG_AF = 0x010, FLAG_ZF = 0x040,
                   FLAG_SF = 0x080, FLAG_OF = 0x800;
constexpr uint32_t LOGIC_FLAGS = FLAG_CF | FLAG_PF | FLAG_ZF | FLAG_SF | FLAG_OF;
constexpr uint32_t ARITH_FLAGS = LOGIC_FLAGS | FLAG_AF;
constexpr int MAX_PREFIXES = 14;  // an instruction is at most 15 bytes

enum class Op {
  ADD, OR, AND, SUB, XOR, CMP, TEST,  // the ALU forms, group 1 numbering aside
  STORE_REG, STORE_IMM, LOAD, MOVZX,
  BT, BTS, BTR, BTC,
};

// Tells which side is the first operand, which matters for SUB and CMP: the register in
// REG_FROM_MEM, memory in the other two.
enum class Dir { REG_FROM_MEM, MEM_FROM_REG, MEM_IMM };

// imm_bytes counts the immediate bytes that follow the memory operand, 0 when there are none.
struct Insn {
  Op op;
  Dir dir;
  unsigned width;      // memory operand bytes
  unsigned reg_width;  // register operand bytes (MOVZX differs)
  int imm_bytes;
};

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
uint64_t mask_of(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

// Moves the value's sign bit to bit 63 and shifts back arithmetically, so 0x80 from one byte
// becomes 0xFFFFFFFFFFFFFF80. from_bytes must be 1 to 8.
uint64_t sign_extend(uint64_t v, unsigned from_bytes) {
  const unsigned shift = 64 - 8 * from_bytes;
  return static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
}

// Register n at `width`; without REX, byte registers 4 to 7 are AH CH DH BH.
uint64_t get_reg(const Win32FaultContext* c, int n, unsigned width, bool rex) {
  // Registers 4 to 7 map to bits 8 to 15 of registers 0 to 3, so n = 4 reads AH out of register 0.
  if (width == 1 && !rex && n >= 4 && n < 8) return (c->regs[n - 4] >> 8) & 0xFF;
  return c->regs[n] & mask_of(width);
}

// 32-bit results zero-extend into the whole register; 8- and 16-bit ones
// replace only their bits.
void set_reg(Win32FaultContext* c, int n, unsigned width, bool rex, uint64_t v) {
  if (width == 1 && !rex && n >= 4 && n < 8) {
    c->regs[n - 4] = (c->regs[n - 4] & ~0xFF00ull) | ((v & 0xFF) << 8);
  } else if (width == 4) {
    c->regs[n] = v & 0xFFFFFFFFull;
  } else if (width == 8) {
    c->regs[n] = v;
  } else {
    const uint64_t m = mask_of(width);
    c->regs[n] = (c->regs[n] & ~m) | (v & m);
  }
}

uint32_t sign_zero_parity(uint64_t r, unsigned width) {
  r &= mask_of(width);
  uint32_t f = 0;
  if (r == 0) f |= FLAG_ZF;
  if ((r >> (8 * width - 1)) & 1) f |= FLAG_SF;
  // Parity covers only the low byte, whatever the width: 0x0103 has two bits set there, so PF is
  // set.
  if (!__builtin_parity(static_cast<unsigned>(r & 0xFF))) f |= FLAG_PF;
  return f;
}

// Result of a op b at `width`, with the flags the processor sets.
uint64_t alu(Op op, uint64_t a, uint64_t b, unsigned width, uint32_t* flags) {
  const uint64_t m = mask_of(width);
  const unsigned top = 8 * width - 1;
  a &= m;
  b &= m;
  uint64_t r;
  uint32_t f;
  switch (op) {
    case Op::ADD:
      r = (a + b) & m;
      f = sign_zero_parity(r, width) | ((a ^ b ^ r) & FLAG_AF);
      // A wrapped sum is smaller than its operand: at width 1, 0xF0 + 0x20 leaves 0x10 and sets
      // CF.
      if (r < a) f |= FLAG_CF;
      // Signed overflow means equal operand signs and a result of the other sign, as in 0x7F +
      // 0x01 = 0x80.
      if (((~(a ^ b) & (a ^ r)) >> top) & 1) f |= FLAG_OF;
      *flags = (*flags & ~ARITH_FLAGS) | f;
      return r;
    case Op::SUB:
    case Op::CMP:
      r = (a - b) & m;
      f = sign_zero_parity(r, width) | ((a ^ b ^ r) & FLAG_AF);
      if (a < b) f |= FLAG_CF;
      // A difference overflows when the operand signs differ and the result's sign differs from a,
      // as in 0x80 - 0x01 = 0x7F.
      if ((((a ^ b) & (a ^ r)) >> top) & 1) f |= FLAG_OF;
      *flags = (*flags & ~ARITH_FLAGS) | f;
      return r;
    case Op::OR:
      r = a | b;
      break;
    case Op::XOR:
      r = a ^ b;
      break;
    default:  // AND, TEST
      r = a & b;
      break;
  }
  // AF is undefined after the logic forms: it keeps its value.
  *flags = (*flags & ~LOGIC_FLAGS) | sign_zero_parity(r, width);
  return r;
}

// Indexed by the ModRM reg field. Entries 2 and 3 only fill the table, as decode_primary refuses
// them before the lookup.
constexpr Op kGroup1[8] = {Op::ADD, Op::OR, Op::CMP /* ADC */, Op::CMP /* SBB */,
                           Op::AND, Op::SUB, Op::XOR, Op::CMP};

// Fills `in` for a one-byte opcode; false when the form is not decoded.
bool decode_primary(uint8_t opc, int reg_field, unsigned wide, Insn* in) {
  // In the opcodes accepted here, an even value is the byte form and an odd one uses the
  // prefix-selected width.
  const bool byte_form = !(opc & 1);
  const unsigned w = byte_form ? 1 : wide;
  *in = Insn{Op::LOAD, Dir::REG_FROM_MEM, w, w, 0};
  switch (opc) {
    case 0x02: case 0x03: in->op = Op::ADD; return true;
    case 0x0A: case 0x0B: in->op = Op::OR; return true;
    case 0x22: case 0x23: in->op = Op::AND; return true;
    case 0x2A: case 0x2B: in->op = Op::SUB; return true;
    case 0x32: case 0x33: in->op = Op::XOR; return true;
    case 0x3A: case 0x3B: in->op = Op::CMP; return true;
    case 0x8A: case 0x8B: in->op = Op::LOAD; return true;
    case 0x08: case 0x09: in->op = Op::OR; in->dir = Dir::MEM_FROM_REG; return true;
    case 0x20: case 0x21: in->op = Op::AND; in->dir = Dir::MEM_FROM_REG; return true;
    case 0x38: case 0x39: in->op = Op::CMP; in->dir = Dir::MEM_FROM_REG; return true;
    case 0x84: case 0x85: in->op = Op::TEST; in->dir = Dir::MEM_FROM_REG; return true;
    case 0x88: case 0x89: in->op = Op::STORE_REG; in->dir = Dir::MEM_FROM_REG; return true;
    case 0x80: case 0x81: case 0x83:
      if (reg_field == 2 || reg_field == 3) return false;  // ADC, SBB
      in->op = kGroup1[reg_field];
      in->dir = Dir::MEM_IMM;
      in->width = opc == 0x80 ? 1 : wide;
      // Only 0x81 has a full-size immediate, and it stops at 4 bytes even for 64-bit operands;
      // read_imm sign-extends it. The single byte of 0x83 is extended too, so 0xFF acts as -1.
      in->imm_bytes = opc == 0x81 ? (wide == 2 ? 2 : 4) : 1;
      return true;
    case 0xC6: case 0xC7:
      if (reg_field != 0) return false;
      in->op = Op::STORE_IMM;
      in->dir = Dir::MEM_IMM;
      in->imm_bytes = byte_form ? 1 : (wide == 2 ? 2 : 4);
      return true;
    case 0xF6: case 0xF7:
      if (reg_field > 1) return false;
      in->op = Op::TEST;
      in->dir = Dir::MEM_IMM;
      in->imm_bytes = byte_form ? 1 : (wide == 2 ? 2 : 4);
      return true;
    default:
      return false;
  }
}

bool decode_0f(uint8_t opc, int reg_field, unsigned wide, Insn* in) {
  switch (opc) {
    case 0xB6: case 0xB7:
      *in = Insn{Op::MOVZX, Dir::REG_FROM_MEM, opc == 0xB6 ? 1u : 2u, wide, 0};
      return true;
    case 0xBA: {
      // Values 4 to 7 select BT, BTS, BTR and BTC; lower ones are refused, which also keeps the
      // index into kBits in range.
      if (reg_field < 4) return false;
      constexpr Op kBits[4] = {Op::BT, Op::BTS, Op::BTR, Op::BTC};
      *in = Insn{kBits[reg_field - 4], Dir::MEM_IMM, wide, wide, 1};
      return true;
    }
    default:
      return false;
  }
}

// Bytes of ModRM, SIB and displacement; 0 for a register operand (mod 3).
int memory_operand_length(const uint8_t* modrm) {
  // Only the length matters, as the address itself is never computed. Mod 1 with rm 4 gives 3:
  // ModRM, SIB and one displacement byte.
  const int mod = modrm[0] >> 6, rm = modrm[0] & 7;
  if (mod == 3) return 0;
  int n = 1;
  if (rm == 4) {
    ++n;
    // With mod 0, a SIB base of 5 means a 4-byte displacement in place of a base register.
    if (mod == 0 && (modrm[1] & 7) == 5) n += 4;
  }
  // In 64-bit code this form is relative to rip and carries a 4-byte displacement.
  if (mod == 0 && rm == 5) n += 4;
  if (mod == 1) n += 1;
  if (mod == 2) n += 4;
  return n;
}

uint64_t read_imm(const uint8_t* p, int bytes) {
  // Returns early because sign_extend would otherwise shift by 64.
  if (bytes == 0) return 0;
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return sign_extend(v, static_cast<unsigned>(bytes));
}

// Each instruction makes at most one read and then at most one write through ops, so the device
// sees the accesses the instruction implies. user is passed through untouched and is all that ops
// gets to identify the location.
void execute(const Insn& in, Win32FaultContext* c, int reg, bool rex, uint64_t imm,
             const X86AccessOps* ops, void* user) {
  const unsigned w = in.width;
  switch (in.op) {
    case Op::LOAD:
      set_reg(c, reg, w, rex, ops->read(user, w));
      return;
    case Op::MOVZX:
      set_reg(c, reg, in.reg_width, rex, ops->read(user, w) & mask_of(w));
      return;
    case Op::STORE_REG:
      ops->write(user, get_reg(c, reg, w, rex), w);
      return;
    case Op::STORE_IMM:
      ops->write(user, imm & mask_of(w), w);
      return;
    case Op::BT: case Op::BTS: case Op::BTR: case Op::BTC: {
      const uint64_t v = ops->read(user, w);
      // The bit number wraps at the operand width, so bit 35 of a 4-byte operand is 35 & 31 = 3.
      const uint64_t bit = 1ull << (imm & (8 * w - 1));
      // CF takes the bit's value from before any change; the other flags are kept.
      c->flags = (c->flags & ~FLAG_CF) | ((v & bit) ? FLAG_CF : 0);
      if (in.op == Op::BTS) ops->write(user, v | bit, w);
      if (in.op == Op::BTR) ops->write(user, v & ~bit, w);
      if (in.op == Op::BTC) ops->write(user, v ^ bit, w);
      return;
    }
    default:
      break;
  }
  const uint64_t mem = ops->read(user, w);
  if (in.dir == Dir::REG_FROM_MEM) {
    const uint64_t r = alu(in.op, get_reg(c, reg, w, rex), mem, w, &c->flags);
    if (in.op != Op::CMP) set_reg(c, reg, w, rex, r);
    return;
  }
  const uint64_t src = in.dir == Dir::MEM_IMM ? imm : get_reg(c, reg, w, rex);
  const uint64_t r = alu(in.op, mem, src, w, &c->flags);
  // CMP and TEST only set flags, so nothing is written back to the device.
  if (in.op != Op::CMP && in.op != Op::TEST) ops->write(user, r, w);
}

}  // namespace

// Returns the instruction length, or 0 when the form is not decoded. Every refusal comes before
// execute, so on 0 neither the context nor the device has been touched and the caller can handle
// the fault otherwise.
int x86_access_emulate(const uint8_t* code, Win32FaultContext* ctx, const X86AccessOps* ops,
                       void* user) {
  const uint8_t* p = code;
  bool opsize = false;
  uint8_t rex = 0;
  for (int i = 0; i < MAX_PREFIXES; ++i, ++p) {
    if (*p == 0x66) opsize = true;
    else if (*p != 0xF2 && *p != 0xF3 && (*p & 0xF0) != 0x40) break;
    // A REX prefix counts only right before the opcode.
    rex = (*p & 0xF0) == 0x40 ? *p : 0;
  }
  // REX.W wins over the 0x66 prefix when both are present.
  const unsigned wide = (rex & 8) ? 8 : opsize ? 2 : 4;
  const bool two_byte = *p == 0x0F;
  if (two_byte) ++p;
  const uint8_t opc = *p++;
  const int reg_field = (*p >> 3) & 7;
  Insn in;
  if (!(two_byte ? decode_0f(opc, reg_field, wide, &in) : decode_primary(opc, reg_field, wide, &in)))
    return 0;
  const int operand = memory_operand_length(p);
  if (operand == 0) return 0;
  p += operand;
  const uint64_t imm = read_imm(p, in.imm_bytes);
  p += in.imm_bytes;
  // REX.R supplies the fourth bit of the register number, so field 1 becomes register 9.
  const int reg = reg_field + ((rex & 4) ? 8 : 0);
  // The presence of any REX prefix matters, even one with no bits set, because it changes what
  // byte registers 4 to 7 mean.
  execute(in, ctx, reg, rex != 0, imm, ops, user);
  const int length = static_cast<int>(p - code);
  // Moves past the instruction only once it has taken effect. For 8B 05 and a 4-byte displacement
  // that is 1 + 5 = 6 bytes.
  ctx->rip += static_cast<uint64_t>(length);
  return length;
}
