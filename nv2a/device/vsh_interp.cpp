// Vertex-program slots: the field table, the parser into steps, the executor
// over caller-owned registers, and the operation routines with the chip's
// overflow and special-value rules.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_vsh.h"

// ---- Slot format --------------------------------------------------------------------

namespace {

// word picks one of the slot's 32-bit words, start is the field's lowest bit within it, and width
// is its bit count.
struct FieldDesc {
  uint8_t word, start, width;
};

// Rows are looked up by VSH_FIELD_* value, so their order must match that enumeration. Each
// operand's x, y, z and w swizzle rows must also stay adjacent, because parse_operand reaches them
// by adding 0 to 3 to the x field. Word 0 of a slot holds no field.
constexpr FieldDesc kFields[VSH_FIELD_COUNT] = {
    {1, 25, 3},  // ilu_op
    {1, 21, 4},  // mac_op
    {1, 13, 8},  // const_index
    {1, 9, 4},   // input_index
    {1, 8, 1},   // a_negate
    {1, 6, 2},   // a_swizzle_x
    {1, 4, 2},   // a_swizzle_y
    {1, 2, 2},   // a_swizzle_z
    {1, 0, 2},   // a_swizzle_w
    {2, 28, 4},  // a_temp
    {2, 26, 2},  // a_mux
    {2, 25, 1},  // b_negate
    {2, 23, 2},  // b_swizzle_x
    {2, 21, 2},  // b_swizzle_y
    {2, 19, 2},  // b_swizzle_z
    {2, 17, 2},  // b_swizzle_w
    {2, 13, 4},  // b_temp
    {2, 11, 2},  // b_mux
    {2, 10, 1},  // c_negate
    {2, 8, 2},   // c_swizzle_x
    {2, 6, 2},   // c_swizzle_y
    {2, 4, 2},   // c_swizzle_z
    {2, 2, 2},   // c_swizzle_w
    {2, 0, 2},   // c_temp_high
    {3, 30, 2},  // c_temp_low
    {3, 28, 2},  // c_mux
    {3, 24, 4},  // out_mac_mask
    {3, 20, 4},  // out_temp
    {3, 16, 4},  // out_ilu_mask
    {3, 12, 4},  // out_o_mask
    {3, 11, 1},  // out_orb
    {3, 3, 8},   // out_address
    {3, 2, 1},   // out_mux
    {3, 1, 1},   // a0_relative
    {3, 0, 1},   // final
};

}  // namespace

// A field number past the table reads as 0 instead of indexing outside kFields.
uint32_t vsh_get_field(const uint32_t* slot, uint32_t field) {
  if (field >= VSH_FIELD_COUNT) return 0;
  const FieldDesc& f = kFields[field];
  // The mask shift needs a width below 32; the widest row has 8. With word 1 equal to 0x00800000,
  // mac_op is 0x00800000 >> 21 = 4.
  return (slot[f.word] >> f.start) & ((1u << f.width) - 1);
}

// ---- Parser -------------------------------------------------------------------------

namespace {

// MAC field values serve directly as NV2A_VSH_OP_* opcodes, and this is the highest one the parser
// accepts.
constexpr uint32_t MAC_ARL = 13;
// The 3-bit ILU field has its own numbering, so it is translated here into the shared opcodes:
// field value 2 becomes RCP. Eight entries cover every value the field can hold.
constexpr uint32_t kIluOpcodes[8] = {NV2A_VSH_OP_NONE, NV2A_VSH_OP_MOV, NV2A_VSH_OP_RCP,
                                     NV2A_VSH_OP_RCC,  NV2A_VSH_OP_RSQ, NV2A_VSH_OP_EXP,
                                     NV2A_VSH_OP_LOG,  NV2A_VSH_OP_LIT};

// Operand A, B or C: its mux, negate and swizzle fields are laid out alike.
NV2AVshInput parse_operand(const uint32_t* slot, uint32_t mux_field, uint32_t negate_field,
                           uint32_t swizzle_x_field, uint32_t temp) {
  NV2AVshInput in{};
  switch (vsh_get_field(slot, mux_field)) {
    case VSH_MUX_TEMP:
      in.type = NV2A_VSH_REG_TEMP;
      in.index = temp;
      break;
    case VSH_MUX_INPUT:
      in.type = NV2A_VSH_REG_INPUT;
      // The slot has one input index and one constant index, so operands that select the same file
      // in one step name the same register and differ only in swizzle and sign.
      in.index = vsh_get_field(slot, VSH_FIELD_INPUT_INDEX);
      break;
    case VSH_MUX_CONST:
      in.type = NV2A_VSH_REG_CONST;
      in.index = vsh_get_field(slot, VSH_FIELD_CONST_INDEX);
      // The a0 bit is also shared by the whole slot. It is recorded only on constant operands, and
      // read_input adds the address register at run time.
      in.relative = static_cast<uint8_t>(vsh_get_field(slot, VSH_FIELD_A0_RELATIVE));
      break;
    default: in.type = NV2A_VSH_REG_NONE; break;
  }
  for (uint32_t i = 0; i < 4; i++) {
    in.swizzle[i] = static_cast<uint8_t>(vsh_get_field(slot, swizzle_x_field + i));
  }
  in.negate = static_cast<uint8_t>(vsh_get_field(slot, negate_field));
  return in;
}

}  // namespace

// Outputs are decoded before inputs, since the output fields decide whether an ARL is legal. An
// error return leaves *out partly filled, so a caller may use the step only after
// NV2A_VSH_PARSE_OK.
NV2AVshParseStatus nv2a_vsh_parse_step(NV2AVshStep* out, const uint32_t* slot) {
  *out = NV2AVshStep{};
  const uint32_t mac_op = vsh_get_field(slot, VSH_FIELD_MAC_OP);
  const uint32_t ilu_op = vsh_get_field(slot, VSH_FIELD_ILU_OP);
  out->mac.opcode = mac_op;
  out->ilu.opcode = kIluOpcodes[ilu_op];
  out->final = static_cast<uint8_t>(vsh_get_field(slot, VSH_FIELD_FINAL));
  // With both units idle the output masks are ignored and no register is written, but the final
  // flag is already stored, so an empty step can still end the program.
  if (mac_op == 0 && ilu_op == 0) return NV2A_VSH_PARSE_OK;

  const uint32_t mac_mask = vsh_get_field(slot, VSH_FIELD_OUT_MAC_MASK);
  const uint32_t ilu_mask = vsh_get_field(slot, VSH_FIELD_OUT_ILU_MASK);
  const uint32_t o_mask = vsh_get_field(slot, VSH_FIELD_OUT_O_MASK);
  const uint32_t out_temp = vsh_get_field(slot, VSH_FIELD_OUT_TEMP);
  if (mac_mask) out->mac.outputs[0] = {NV2A_VSH_REG_TEMP, out_temp, mac_mask};
  // Beside a MAC operation the ILU always writes R1.
  if (ilu_mask) out->ilu.outputs[0] = {NV2A_VSH_REG_TEMP, mac_op ? 1u : out_temp, ilu_mask};
  // Besides the temporaries, a slot has one further destination, fed by either the MAC or the ILU
  // result as out_mux says. out_orb then picks an output register over a constant row.
  if (o_mask) {
    const bool ilu = vsh_get_field(slot, VSH_FIELD_OUT_MUX);
    NV2AVshOperation& op = ilu ? out->ilu : out->mac;
    const uint32_t type =
        vsh_get_field(slot, VSH_FIELD_OUT_ORB) ? NV2A_VSH_REG_OUTPUT : NV2A_VSH_REG_CONST;
    // The entry goes second when the chosen unit already writes a temporary and first otherwise,
    // so neither destination overwrites the other.
    op.outputs[(ilu ? ilu_mask : mac_mask) ? 1 : 0] = {
        type, vsh_get_field(slot, VSH_FIELD_OUT_ADDRESS), o_mask};
  }
  // ARL may write nothing but the address register. A temporary mask, or an output or constant
  // write routed from the MAC, has filled outputs[0] by now and is rejected; a write routed from
  // the ILU is allowed.
  if (mac_op == MAC_ARL) {
    if (out->mac.outputs[0].type != NV2A_VSH_REG_NONE) return NV2A_VSH_PARSE_ARL_OUTPUT;
    out->mac.outputs[0] = {NV2A_VSH_REG_ADDRESS, 0, 0xF};
  }

  const NV2AVshInput a =
      parse_operand(slot, VSH_FIELD_A_MUX, VSH_FIELD_A_NEGATE, VSH_FIELD_A_SWIZZLE_X,
                    vsh_get_field(slot, VSH_FIELD_A_TEMP));
  const NV2AVshInput b =
      parse_operand(slot, VSH_FIELD_B_MUX, VSH_FIELD_B_NEGATE, VSH_FIELD_B_SWIZZLE_X,
                    vsh_get_field(slot, VSH_FIELD_B_TEMP));
  // The index of C straddles two words: the upper two bits end word 2 and the lower two begin word
  // 3. High 2 and low 1 give 2 << 2 | 1 = 9.
  const uint32_t c_temp =
      vsh_get_field(slot, VSH_FIELD_C_TEMP_HIGH) << 2 | vsh_get_field(slot, VSH_FIELD_C_TEMP_LOW);
  const NV2AVshInput c =
      parse_operand(slot, VSH_FIELD_C_MUX, VSH_FIELD_C_NEGATE, VSH_FIELD_C_SWIZZLE_X, c_temp);

  // The 4-bit field can also hold 14 and 15, which as shared opcodes would name ILU operations, so
  // they must be stopped here.
  if (mac_op > MAC_ARL) return NV2A_VSH_PARSE_BAD_MAC;
  out->mac.inputs[0] = a;
  // Operands are packed in the order the routines read them. ADD takes A and C, yet C goes into
  // inputs[1] because nv2a_vsh_cpu_add expects its second operand at in[4].
  switch (mac_op) {
    case NV2A_VSH_OP_MUL:
    case NV2A_VSH_OP_DP3:
    case NV2A_VSH_OP_DPH:
    case NV2A_VSH_OP_DP4:
    case NV2A_VSH_OP_DST:
    case NV2A_VSH_OP_MIN:
    case NV2A_VSH_OP_MAX:
    case NV2A_VSH_OP_SLT:
    case NV2A_VSH_OP_SGE: out->mac.inputs[1] = b; break;
    case NV2A_VSH_OP_ADD: out->mac.inputs[1] = c; break;
    case NV2A_VSH_OP_MAD:
      out->mac.inputs[1] = b;
      out->mac.inputs[2] = c;
      break;
    default: break;
  }
  // The ILU has no operand of its own and reads C, so a MAD or ADD paired with an ILU operation
  // shares that operand with it.
  out->ilu.inputs[0] = c;
  // The scalar ILU operations read one component of C.
  if (ilu_op >= 2 && ilu_op <= 6) {
    for (uint8_t& s : out->ilu.inputs[0].swizzle) s = c.swizzle[0];
  }
  return NV2A_VSH_PARSE_OK;
}

// On success the caller owns the program and releases it with nv2a_vsh_program_destroy. On every
// failure with a non-null out, *out is null. The slots are only read during the call, as the steps
// hold decoded values.
NV2AVshParseStatus nv2a_vsh_parse_program(NV2AVshProgram** out, const uint32_t* slots,
                                          uint32_t slot_count) {
  if (!out) return NV2A_VSH_PARSE_NO_OUTPUT;
  *out = nullptr;
  if (slot_count < 1 || slot_count > NV2A_VSH_MAX_SLOTS) return NV2A_VSH_PARSE_BAD_COUNT;
  if (!slots) return NV2A_VSH_PARSE_NO_SLOTS;
  auto* program = static_cast<NV2AVshProgram*>(malloc(sizeof(NV2AVshProgram)));
  auto* steps = static_cast<NV2AVshStep*>(malloc(sizeof(NV2AVshStep) * slot_count));
  // Either allocation may have failed alone; free accepts null, so both pointers can be released
  // without telling the cases apart.
  if (!program || !steps) {
    free(program);
    free(steps);
    return NV2A_VSH_PARSE_NO_MEMORY;
  }
  // The steps must be attached before the loop, because a parse error hands the half-built program
  // to nv2a_vsh_program_destroy, which frees them through this pointer.
  program->steps = steps;
  program->step_count = slot_count;
  for (uint32_t k = 0; k < slot_count; k++) {
    const NV2AVshParseStatus status = nv2a_vsh_parse_step(&steps[k], slots + 4 * size_t{k});
    if (status != NV2A_VSH_PARSE_OK) {
      nv2a_vsh_program_destroy(&program);
      return status;
    }
  }
  *out = program;
  return NV2A_VSH_PARSE_OK;
}

// Clearing the caller's pointer makes a second call with the same variable do nothing. The steps
// go first, since their address is stored in the program.
void nv2a_vsh_program_destroy(NV2AVshProgram** program) {
  if (!program || !*program) return;
  free((*program)->steps);
  free(*program);
  *program = nullptr;
}

// ---- Execution state ----------------------------------------------------------------

NV2AVshExecutionState nv2a_vsh_emu_initialize_full_execution_state(
    NV2AVshFullExecutionState* block) {
  // All registers start at zero. The returned state only points into the block, so the block must
  // outlive it, and clearing the block again resets the registers that state sees.
  memset(block, 0, sizeof *block);
  return NV2AVshExecutionState{block->inputs,    NV2A_VSH_INPUTS,    block->outputs,
                               NV2A_VSH_OUTPUTS, block->temps,       NV2A_VSH_TEMPS,
                               block->constants, NV2A_VSH_CONSTANTS, block->address};
}

// The constants stay the caller's: they are neither cleared nor copied and must outlive the state.
// With an output count of 0, R12 has no storage here, so reading it gives zeros and writing it is
// dropped.
NV2AVshExecutionState nv2a_vsh_emu_initialize_xss_execution_state(NV2AVshXssExecutionState* block,
                                                                  uint32_t (*constants)[4]) {
  memset(block, 0, sizeof *block);
  return NV2AVshExecutionState{
      &block->input, 1, nullptr, 0, block->temps, NV2A_VSH_XSS_TEMPS, constants, NV2A_VSH_CONSTANTS,
      block->address};
}

// ---- Executor -----------------------------------------------------------------------

namespace {

constexpr uint32_t POSITION_TEMP = 12;  // R12 is output 0

// The four-float register an operand or output names, null outside the
// state's storage. Constants come back as a word pointer.
float* temp_reg(const NV2AVshExecutionState* s, uint32_t index) {
  // R12 is tested before the temporary range, so it reaches output 0 whatever temp_count is.
  if (index == POSITION_TEMP) return s->output_count > 0 ? s->output_regs[0] : nullptr;
  return index < s->temp_count ? s->temp_regs[index] : nullptr;
}

// The index is signed and 64 bits wide so that a relative address below row 0 arrives as a
// negative number and is refused, not wrapped to a large row.
uint32_t* const_reg(const NV2AVshExecutionState* s, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(s->constant_count)) return nullptr;
  return s->constant_regs[index];
}

// The address register's x as an integer by truncation; values that are not
// finite or do not fit give an index that lies outside every file.
int64_t address_offset(const NV2AVshExecutionState* s) {
  const float a = s->address_reg[0];
  // The negated comparison also catches NaN, for which any ordering test is false. Half of
  // INT64_MIN leaves room to add a 32-bit index without overflow while the sum stays negative, so
  // const_reg refuses it.
  if (!(std::fabs(a) < 2147483648.0f)) return INT64_MIN / 2;
  return static_cast<int64_t>(a);
}

// A register without storage, or an operand of no type, reads as zeros, so a bad index never stops
// a program.
void read_input(const NV2AVshExecutionState* s, const NV2AVshInput& in, float out[4]) {
  float reg[4] = {0, 0, 0, 0};
  switch (in.type) {
    case NV2A_VSH_REG_TEMP:
      if (const float* r = temp_reg(s, in.index)) memcpy(reg, r, sizeof reg);
      break;
    case NV2A_VSH_REG_INPUT:
      if (in.index < s->input_count) memcpy(reg, s->input_regs[in.index], sizeof reg);
      break;
    case NV2A_VSH_REG_CONST: {
      int64_t index = in.index;
      if (in.relative) index += address_offset(s);
      // Constants are stored as 32-bit words, so their bits are copied into floats unconverted.
      if (const uint32_t* r = const_reg(s, index)) memcpy(reg, r, sizeof reg);
      break;
    }
    default: break;
  }
  const float sign = in.negate ? -1.0f : 1.0f;
  // The swizzle is applied before the sign. Negating a zero yields -0, which SLT, SGE, RCP and RCC
  // tell apart from +0.
  for (int i = 0; i < 4; i++) out[i] = reg[in.swizzle[i] & 3] * sign;
}

// A destination without storage leaves both pointers null, and the write is silently dropped.
void write_output(const NV2AVshExecutionState* s, const NV2AVshOutput& o, const float v[4]) {
  float* reg = nullptr;
  uint32_t* words = nullptr;
  switch (o.type) {
    case NV2A_VSH_REG_TEMP: reg = temp_reg(s, o.index); break;
    case NV2A_VSH_REG_OUTPUT:
      reg = o.index < s->output_count ? s->output_regs[o.index] : nullptr;
      break;
    case NV2A_VSH_REG_CONST: words = const_reg(s, o.index); break;
    case NV2A_VSH_REG_ADDRESS: reg = s->address_reg; break;
    default: break;
  }
  for (int i = 0; i < 4; i++) {
    // Mask bit 3 stands for x and bit 0 for w, so mask 0xA writes x and z only. Unselected
    // components keep their old values.
    if (!(o.mask & (8u >> i))) continue;
    if (reg) reg[i] = v[i];
    if (words) memcpy(&words[i], &v[i], 4);
  }
}

// Constant rows written by an operation: the first constant output decides.
void track(const NV2AVshExecutionState* s, const NV2AVshOperation& op, bool* flags) {
  for (const NV2AVshOutput& o : op.outputs) {
    if (o.type != NV2A_VSH_REG_CONST) continue;
    if (o.index < s->constant_count) flags[o.index] = true;
    return;
  }
}

void apply(NV2AVshExecutionState* s, const NV2AVshStep* step, bool* flags) {
  // Both units read every register before either writes.
  float mac_in[12] = {}, ilu_in[12] = {};
  // Operands land at offsets 0, 4 and 8, the layout the operation routines index. An idle unit
  // skips its reads.
  if (step->mac.opcode) {
    for (int i = 0; i < 3; i++) read_input(s, step->mac.inputs[i], mac_in + 4 * i);
  }
  if (step->ilu.opcode) read_input(s, step->ilu.inputs[0], ilu_in);
  const NV2AVshOperation* ops[2] = {&step->mac, &step->ilu};
  const float* ins[2] = {mac_in, ilu_in};
  // The MAC writes first and the ILU second, so where both target the same component, such as
  // R1.x, the ILU value remains.
  for (int u = 0; u < 2; u++) {
    const NV2AVshCpuFunc f = nv2a_vsh_cpu_func(ops[u]->opcode);
    // Opcode 0 has no routine, so an idle unit writes nothing.
    if (!f) continue;
    float result[4];
    f(result, ins[u]);
    for (const NV2AVshOutput& o : ops[u]->outputs) write_output(s, o, result);
    if (flags) track(s, *ops[u], flags);
  }
}

// The step marked final still executes before the loop ends. Without such a step the run ends
// after step_count steps; a null program changes nothing.
void run(NV2AVshExecutionState* s, const NV2AVshProgram* program, bool* flags) {
  if (!program) return;
  for (uint32_t i = 0; i < program->step_count; i++) {
    apply(s, &program->steps[i], flags);
    if (program->steps[i].final) break;
  }
}

}  // namespace

void nv2a_vsh_emu_apply(NV2AVshExecutionState* state, const NV2AVshStep* step) {
  apply(state, step, nullptr);
}

void nv2a_vsh_emu_execute(NV2AVshExecutionState* state, const NV2AVshProgram* program) {
  run(state, program, nullptr);
}

// Flags are only ever set, never cleared, so they accumulate over several runs unless the caller
// resets them.
void nv2a_vsh_emu_execute_track_context_writes(NV2AVshExecutionState* state,
                                               const NV2AVshProgram* program,
                                               bool constant_flags[NV2A_VSH_CONSTANTS]) {
  run(state, program, constant_flags);
}

// ---- Operation routines ----------------------------------------------------------------

namespace {

// A finite product that overflows saturates; infinities and NaN stay.
float mul(float a, float b) {
  // For example, 1e30 * 1e30 gives FLT_MAX and -1e30 * 1e30 gives -FLT_MAX, while an infinite
  // operand can still produce infinity.
  const float p = a * b;
  if (std::isinf(p) && std::isfinite(a) && std::isfinite(b)) return std::copysign(FLT_MAX, p);
  return p;
}

// Unlike mul, this also replaces infinities that came from infinite operands. NaN passes through.
float clamp_inf(float v) { return std::isinf(v) ? std::copysign(FLT_MAX, v) : v; }

float from_bits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

void splat(float out[4], float v) { out[0] = out[1] = out[2] = out[3] = v; }

// The grouping is deliberate to keep: float addition is not associative, so another order can
// change the rounded result.
float dp3_sum(const float* a, const float* b) {
  return (mul(a[0], b[0]) + mul(a[1], b[1])) + mul(a[2], b[2]);
}

// Orders -0 below +0, which the plain comparison treats as equal. With a NaN operand the result is
// false.
bool slt(float a, float b) {
  return a < b || (a == 0 && b == 0 && std::signbit(a) && !std::signbit(b));
}

}  // namespace

void nv2a_vsh_cpu_mov(float out[4], const float in[12]) { memcpy(out, in, 16); }

void nv2a_vsh_cpu_mul(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = mul(in[i], in[4 + i]);
}

// The sum is not saturated, so an overflow gives infinity here, and in the addition step of MAD as
// well.
void nv2a_vsh_cpu_add(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = in[i] + in[4 + i];
}

void nv2a_vsh_cpu_mad(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = mul(in[i], in[4 + i]) + in[8 + i];
}

void nv2a_vsh_cpu_dp3(float out[4], const float in[12]) {
  splat(out, clamp_inf(dp3_sum(in, in + 4)));
}

// The fourth term is the second operand's w alone, as if the first operand's w were 1.
void nv2a_vsh_cpu_dph(float out[4], const float in[12]) {
  splat(out, clamp_inf(dp3_sum(in, in + 4) + in[7]));
}

void nv2a_vsh_cpu_dp4(float out[4], const float in[12]) {
  splat(out, clamp_inf(dp3_sum(in, in + 4) + mul(in[3], in[7])));
}

// Takes y from both operands, z from the first and w from the second: (1, a.y * b.y, a.z, b.w).
void nv2a_vsh_cpu_dst(float out[4], const float in[12]) {
  out[0] = 1.0f;
  out[1] = mul(in[1], in[5]);
  out[2] = in[2];
  out[3] = in[7];
}

// A false comparison selects the second operand, so if either value is NaN the second one is
// returned, NaN or not. MAX behaves alike.
void nv2a_vsh_cpu_min(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = in[i] < in[4 + i] ? in[i] : in[4 + i];
}

void nv2a_vsh_cpu_max(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = in[i] > in[4 + i] ? in[i] : in[4 + i];
}

void nv2a_vsh_cpu_slt(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = slt(in[i], in[4 + i]) ? 1.0f : 0.0f;
}

// Defined as the exact opposite of SLT, so a NaN operand gives 1 here and -0 >= +0 gives 0.
void nv2a_vsh_cpu_sge(float out[4], const float in[12]) {
  for (int i = 0; i < 4; i++) out[i] = slt(in[i], in[4 + i]) ? 0.0f : 1.0f;
}

void nv2a_vsh_cpu_arl(float out[4], const float in[12]) {
  // The bias turns a value a hair below an integer into that integer.
  splat(out, std::floor(in[0] + 0.001f));
}

void nv2a_vsh_cpu_rcp(float out[4], const float in[12]) {
  const float x = in[0];
  splat(out, x == 1.0f ? 1.0f : 1.0f / x);
}

// Keeps the reciprocal's magnitude within bounds while preserving its sign. The sign bit test
// sends 1 / +infinity = +0 to lo and 1 / -infinity = -0 to -lo. NaN matches neither branch and
// passes through.
void nv2a_vsh_cpu_rcc(float out[4], const float in[12]) {
  const float x = in[0];
  if (x == 1.0f) return splat(out, 1.0f);
  float r = 1.0f / x;
  const float lo = from_bits(0x1F7FFFFD), hi = from_bits(0x5F82C2DC), top = from_bits(0x5F800000);
  if (r > 0 || (r == 0 && !std::signbit(r))) {
    if (r < lo)
      r = lo;
    else if (r > hi)
      r = top;
  } else if (r < 0 || r == 0) {
    if (r < -hi)
      r = -top;
    else if (r > -lo)
      r = -lo;
  }
  splat(out, r);
}

// Works on the magnitude, so -4 gives 0.5 and either zero gives +infinity.
void nv2a_vsh_cpu_rsq(float out[4], const float in[12]) {
  const float x = std::fabs(in[0]);
  if (x == 1.0f) return splat(out, 1.0f);
  splat(out, x == 0 ? INFINITY : 1.0f / std::sqrt(x));
}

// For x = 2.5 the result is (4, 0.5, about 5.657, 1). Floor rounds downward, so x = -1.25 splits
// into -2 and 0.75 and the fraction is not negative.
void nv2a_vsh_cpu_exp(float out[4], const float in[12]) {
  const float x = in[0], f = std::floor(x);
  out[0] = std::exp2(f);
  out[1] = x - f;
  out[2] = std::exp2(x);
  out[3] = 1.0f;
}

// Splits the magnitude into exponent and mantissa. For 10, frexp gives 0.625 and 4, so x is 3, y
// is 1.25 and z is about 3.32. Zero and infinity are handled apart, with y left at 1.
void nv2a_vsh_cpu_log(float out[4], const float in[12]) {
  const float t = std::fabs(in[0]);
  out[1] = out[3] = 1.0f;
  if (t == 0) {
    out[0] = out[2] = -INFINITY;
  } else if (std::isinf(t)) {
    out[0] = out[2] = INFINITY;
  } else if (std::isnan(t)) {
    out[0] = out[1] = out[2] = t;
  } else {
    int e;
    const float m = std::frexp(t, &e);  // t = m 2^e, m in [0.5, 1)
    out[0] = static_cast<float>(e - 1);
    out[1] = m * 2.0f;
    out[2] = std::log2(t);
  }
}

void nv2a_vsh_cpu_lit(float out[4], const float in[12]) {
  const float limit = from_bits(0x42FFFE01);  // a hair above 128 - 1/256
  // fmin and fmax return the other argument when one is NaN, so a NaN power becomes limit.
  const float power = std::fmax(-limit, std::fmin(in[3], limit));
  out[0] = 1.0f;
  out[1] = 0.0f;
  out[2] = 0.0f;
  out[3] = 1.0f;
  // An input of (0.5, 0.5, any, 2) gives (1, 0.5, 0.25, 1). If x is not positive, y and z stay 0;
  // if only y is not positive, z stays 0 and pow is not called.
  if (in[0] > 0) {
    out[1] = in[0];
    if (in[1] > 0) out[2] = std::pow(in[1], power);
  }
}

// Entries follow the opcode numbering, so a new operation must take the matching position. Null
// means no work, both for opcode 0 and for values past the table.
NV2AVshCpuFunc nv2a_vsh_cpu_func(uint32_t opcode) {
  static constexpr NV2AVshCpuFunc kFuncs[NV2A_VSH_OP_COUNT] = {
      nullptr,          nv2a_vsh_cpu_mov, nv2a_vsh_cpu_mul, nv2a_vsh_cpu_add, nv2a_vsh_cpu_mad,
      nv2a_vsh_cpu_dp3, nv2a_vsh_cpu_dph, nv2a_vsh_cpu_dp4, nv2a_vsh_cpu_dst, nv2a_vsh_cpu_min,
      nv2a_vsh_cpu_max, nv2a_vsh_cpu_slt, nv2a_vsh_cpu_sge, nv2a_vsh_cpu_arl, nv2a_vsh_cpu_rcp,
      nv2a_vsh_cpu_rcc, nv2a_vsh_cpu_rsq, nv2a_vsh_cpu_exp, nv2a_vsh_cpu_log, nv2a_vsh_cpu_lit,
  };
  return opcode < NV2A_VSH_OP_COUNT ? kFuncs[opcode] : nullptr;
}
