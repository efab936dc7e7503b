// Vertex programs: the 4-word slot format and its field table, and the CPU
// interpreter (parser, executor and the operation routines with the chip's
// arithmetic). The launch method runs state programs with it; the shader
// generator and the CPU executor share the slot decoding.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Slot format --------------------------------------------------------------------

// Field ids in table order; nothing of word 0 is decoded.
enum NV2AVshField : uint32_t {
  VSH_FIELD_ILU_OP,
  VSH_FIELD_MAC_OP,
  VSH_FIELD_CONST_INDEX,
  VSH_FIELD_INPUT_INDEX,
  VSH_FIELD_A_NEGATE,
  VSH_FIELD_A_SWIZZLE_X,
  VSH_FIELD_A_SWIZZLE_Y,
  VSH_FIELD_A_SWIZZLE_Z,
  VSH_FIELD_A_SWIZZLE_W,
  VSH_FIELD_A_TEMP,
  VSH_FIELD_A_MUX,
  VSH_FIELD_B_NEGATE,
  VSH_FIELD_B_SWIZZLE_X,
  VSH_FIELD_B_SWIZZLE_Y,
  VSH_FIELD_B_SWIZZLE_Z,
  VSH_FIELD_B_SWIZZLE_W,
  VSH_FIELD_B_TEMP,
  VSH_FIELD_B_MUX,
  VSH_FIELD_C_NEGATE,
  VSH_FIELD_C_SWIZZLE_X,
  VSH_FIELD_C_SWIZZLE_Y,
  VSH_FIELD_C_SWIZZLE_Z,
  VSH_FIELD_C_SWIZZLE_W,
  VSH_FIELD_C_TEMP_HIGH,  // bits 2-3 of C's temporary
  VSH_FIELD_C_TEMP_LOW,   // bits 0-1 of C's temporary
  VSH_FIELD_C_MUX,
  VSH_FIELD_OUT_MAC_MASK,
  VSH_FIELD_OUT_TEMP,
  VSH_FIELD_OUT_ILU_MASK,
  VSH_FIELD_OUT_O_MASK,
  VSH_FIELD_OUT_ORB,      // 1 output register, 0 constant
  VSH_FIELD_OUT_ADDRESS,  // output (low four bits) or constant register
  VSH_FIELD_OUT_MUX,      // 0 MAC, 1 ILU
  VSH_FIELD_A0_RELATIVE,
  VSH_FIELD_FINAL,
  VSH_FIELD_COUNT
};

// Operand sources (the *_MUX fields).
enum { VSH_MUX_NONE = 0, VSH_MUX_TEMP = 1, VSH_MUX_INPUT = 2, VSH_MUX_CONST = 3 };
// Write masks: x bit 3, y bit 2, z bit 1, w bit 0.
enum { VSH_MASK_X = 8, VSH_MASK_Y = 4, VSH_MASK_Z = 2, VSH_MASK_W = 1 };

// (word >> start) & ((1 << width) - 1) of the field; an id beyond the table
// reads 0.
uint32_t vsh_get_field(const uint32_t* slot, uint32_t field);

// ---- Parsed program -----------------------------------------------------------------

// Opcodes: 0 none; MAC codes 1-13 as in the slot; the ILU's 1 (MOV) and
// 14-19. The opcode indexes the 19 operation routines.
enum {
  NV2A_VSH_OP_NONE = 0,
  NV2A_VSH_OP_MOV,
  NV2A_VSH_OP_MUL,
  NV2A_VSH_OP_ADD,
  NV2A_VSH_OP_MAD,
  NV2A_VSH_OP_DP3,
  NV2A_VSH_OP_DPH,
  NV2A_VSH_OP_DP4,
  NV2A_VSH_OP_DST,
  NV2A_VSH_OP_MIN,
  NV2A_VSH_OP_MAX,
  NV2A_VSH_OP_SLT,
  NV2A_VSH_OP_SGE,
  NV2A_VSH_OP_ARL,
  NV2A_VSH_OP_RCP,
  NV2A_VSH_OP_RCC,
  NV2A_VSH_OP_RSQ,
  NV2A_VSH_OP_EXP,
  NV2A_VSH_OP_LOG,
  NV2A_VSH_OP_LIT,
  NV2A_VSH_OP_COUNT
};

enum {
  NV2A_VSH_REG_NONE = 0,
  NV2A_VSH_REG_TEMP = 1,
  NV2A_VSH_REG_INPUT = 2,
  NV2A_VSH_REG_OUTPUT = 3,
  NV2A_VSH_REG_CONST = 4,
  NV2A_VSH_REG_ADDRESS = 5,
};

struct NV2AVshOutput {
  uint32_t type;  // none, temporary, output, constant or address
  uint32_t index;
  uint32_t mask;
};

struct NV2AVshInput {
  uint32_t type;  // none, temporary, input or constant
  uint32_t index;
  uint8_t swizzle[4];  // source component (0-3) of x, y, z, w
  uint8_t negate;
  uint8_t relative;  // constant index + the address register's x (truncated)
};

struct NV2AVshOperation {
  uint32_t opcode;
  NV2AVshOutput outputs[2];  // written in order
  NV2AVshInput inputs[3];
};

struct NV2AVshStep {
  NV2AVshOperation mac;
  NV2AVshOperation ilu;
  uint8_t final;
};

// The steps of one parsed program; a run never passes the last one.
struct NV2AVshProgram {
  NV2AVshStep* steps;
  uint32_t step_count;
};

enum NV2AVshParseStatus {
  NV2A_VSH_PARSE_OK = 0,
  NV2A_VSH_PARSE_NO_OUTPUT = 1,
  NV2A_VSH_PARSE_NO_SLOTS = 2,
  NV2A_VSH_PARSE_BAD_COUNT = 3,   // outside 1-136
  NV2A_VSH_PARSE_ARL_OUTPUT = 4,  // an ARL whose MAC also writes a register
  NV2A_VSH_PARSE_BAD_MAC = 5,     // MAC code 14 or 15
  NV2A_VSH_PARSE_BAD_ILU = 6,     // not produced by the ILU mapping
  NV2A_VSH_PARSE_NO_MEMORY = 7,
};
constexpr uint32_t NV2A_VSH_MAX_SLOTS = 136;

NV2AVshParseStatus nv2a_vsh_parse_step(NV2AVshStep* out, const uint32_t* slot);
// On any status but OK there is no program and *out is null.
NV2AVshParseStatus nv2a_vsh_parse_program(NV2AVshProgram** out, const uint32_t* slots,
                                          uint32_t slot_count);
// Frees *program and nulls it; null pointers do nothing.
void nv2a_vsh_program_destroy(NV2AVshProgram** program);

// ---- Execution state ----------------------------------------------------------------

constexpr unsigned NV2A_VSH_INPUTS = 16;
constexpr unsigned NV2A_VSH_OUTPUTS = 13;  // numbered as the output registers
constexpr unsigned NV2A_VSH_TEMPS = 12;    // R12 is output 0, the position
constexpr unsigned NV2A_VSH_XSS_TEMPS = 11;
constexpr unsigned NV2A_VSH_CONSTANTS = 192;

// A view on caller-owned registers. A register number beyond a file's count
// reads (0, 0, 0, 0) and a write to it is dropped. Constants are raw 32-bit
// words (the constant file the methods fill), read and written as floats.
struct NV2AVshExecutionState {
  float (*input_regs)[4];
  uint32_t input_count;
  float (*output_regs)[4];
  uint32_t output_count;
  float (*temp_regs)[4];
  uint32_t temp_count;
  uint32_t (*constant_regs)[4];
  uint32_t constant_count;
  float* address_reg;  // four floats
};

// Storage of a state with every register file.
struct NV2AVshFullExecutionState {
  float inputs[NV2A_VSH_INPUTS][4];
  float outputs[NV2A_VSH_OUTPUTS][4];
  float temps[NV2A_VSH_TEMPS][4];
  uint32_t constants[NV2A_VSH_CONSTANTS][4];
  float address[4];
};

// Storage of a vertex-state-program state: v0 and R0-R10; no outputs, so no
// R12 either; the constants are the caller's.
struct NV2AVshXssExecutionState {
  float input[4];
  float temps[NV2A_VSH_XSS_TEMPS][4];
  float address[4];
};

// Both clear the block and point the state into it.
NV2AVshExecutionState nv2a_vsh_emu_initialize_full_execution_state(
    NV2AVshFullExecutionState* block);
NV2AVshExecutionState nv2a_vsh_emu_initialize_xss_execution_state(NV2AVshXssExecutionState* block,
                                                                  uint32_t (*constants)[4]);

// Runs from the first step until a final one has run, or the last step.
void nv2a_vsh_emu_execute(NV2AVshExecutionState* state, const NV2AVshProgram* program);
// The same, setting flag i for each constant register i written.
void nv2a_vsh_emu_execute_track_context_writes(NV2AVshExecutionState* state,
                                               const NV2AVshProgram* program,
                                               bool constant_flags[NV2A_VSH_CONSTANTS]);
// One step; `final` is not looked at.
void nv2a_vsh_emu_apply(NV2AVshExecutionState* state, const NV2AVshStep* step);

// ---- Operation routines ----------------------------------------------------------------

// in holds a, b, c as consecutive four-float vectors (the ILU reads a only).
typedef void (*NV2AVshCpuFunc)(float out[4], const float in[12]);
void nv2a_vsh_cpu_mov(float out[4], const float in[12]);
void nv2a_vsh_cpu_mul(float out[4], const float in[12]);
void nv2a_vsh_cpu_add(float out[4], const float in[12]);
void nv2a_vsh_cpu_mad(float out[4], const float in[12]);
void nv2a_vsh_cpu_dp3(float out[4], const float in[12]);
void nv2a_vsh_cpu_dph(float out[4], const float in[12]);
void nv2a_vsh_cpu_dp4(float out[4], const float in[12]);
void nv2a_vsh_cpu_dst(float out[4], const float in[12]);
void nv2a_vsh_cpu_min(float out[4], const float in[12]);
void nv2a_vsh_cpu_max(float out[4], const float in[12]);
void nv2a_vsh_cpu_slt(float out[4], const float in[12]);
void nv2a_vsh_cpu_sge(float out[4], const float in[12]);
void nv2a_vsh_cpu_arl(float out[4], const float in[12]);
void nv2a_vsh_cpu_rcp(float out[4], const float in[12]);
void nv2a_vsh_cpu_rcc(float out[4], const float in[12]);
void nv2a_vsh_cpu_rsq(float out[4], const float in[12]);
void nv2a_vsh_cpu_exp(float out[4], const float in[12]);
void nv2a_vsh_cpu_log(float out[4], const float in[12]);
void nv2a_vsh_cpu_lit(float out[4], const float in[12]);
// The routine of an opcode; null for none or an opcode beyond the table.
NV2AVshCpuFunc nv2a_vsh_cpu_func(uint32_t opcode);
