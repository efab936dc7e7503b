// The CPU executor's own vertex-program store, constant file and interpreter:
// it reads the shared slot format but keeps its own state and arithmetic.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "nv2a/device/nv2a_pb.h"
#include "nv2a/device/nv2a_vsh.h"
#include "runtime/log.h"

namespace {

// A program slot is four words; the store holds this many, and a run can start at any of them.
constexpr uint32_t SLOTS = 136;
constexpr uint32_t CONSTANTS = 192;
constexpr uint32_t TEMPS = 12;
constexpr uint32_t OUTPUTS = 13;
constexpr uint32_t OUT_TEMP_ALIAS = 12;  // temporary 12 is output register 0

struct VshDump {
  bool read, on;
  uint32_t hashes[16];
  uint32_t count;
};
VshDump dump;

// There is one store for the whole process. The two slot and word pairs are upload cursors: a set
// call places one and each word sent moves it on. The constants are also written by programs while
// cxt_write is non-zero.
struct VshStore {
  uint32_t program[SLOTS][4];
  float constants[CONSTANTS][4];  // the words as sent
  uint32_t load_slot, load_word;
  uint32_t constant_slot, constant_word;
  uint32_t start_slot;
  uint32_t cxt_write;
};
VshStore v;

using Vec = float[4];

// The registers of one run, for one vertex. It starts zeroed, so temporaries and a0 carry nothing
// over from the vertex before. in points at the caller's sixteen inputs and is not copied.
struct Run {
  const Vec* in;
  Vec temps[TEMPS];
  Vec outs[OUTPUTS];
  int a0;
};

float constant_float(uint32_t index, int comp) { return v.constants[index][comp]; }

// Temporary number n of a slot: 12 is output 0, 13 to 15 fall back to R0.
float* temp_reg(Run& r, uint32_t n) { return n == OUT_TEMP_ALIAS ? r.outs[0] : r.temps[n < TEMPS ? n : 0]; }

// Fetches operand A, B or C (which 0 to 2): the source register first, then the swizzle, then the
// sign. A slot has a single input index and a single constant index, so operands that read inputs
// all read the same one, and likewise for constants.
void operand(Run& r, const uint32_t* slot, int which, float out[4]) {
  static const uint32_t MUX[3] = {VSH_FIELD_A_MUX, VSH_FIELD_B_MUX, VSH_FIELD_C_MUX};
  static const uint32_t SWZ[3] = {VSH_FIELD_A_SWIZZLE_X, VSH_FIELD_B_SWIZZLE_X, VSH_FIELD_C_SWIZZLE_X};
  static const uint32_t NEG[3] = {VSH_FIELD_A_NEGATE, VSH_FIELD_B_NEGATE, VSH_FIELD_C_NEGATE};
  float src[4];
  const uint32_t mux = vsh_get_field(slot, MUX[which]);
  if (mux == VSH_MUX_TEMP) {
    // C's temporary number is split over two fields: high 2 and low 1 make 2 * 4 + 1 = 9.
    const uint32_t n = which == 0   ? vsh_get_field(slot, VSH_FIELD_A_TEMP)
                       : which == 1 ? vsh_get_field(slot, VSH_FIELD_B_TEMP)
                                    : vsh_get_field(slot, VSH_FIELD_C_TEMP_HIGH) * 4 +
                                          vsh_get_field(slot, VSH_FIELD_C_TEMP_LOW);
    memcpy(src, temp_reg(r, n), sizeof src);
  } else if (mux == VSH_MUX_INPUT) {
    memcpy(src, r.in[vsh_get_field(slot, VSH_FIELD_INPUT_INDEX) & 15], sizeof src);
  } else {
    // Signed and 64 bits wide, so a negative a0 or a large sum cannot wrap into range. Anything
    // outside the file reads constant 0: index 190 with a0 = 5 makes 195 and falls back.
    int64_t index = vsh_get_field(slot, VSH_FIELD_CONST_INDEX);
    if (vsh_get_field(slot, VSH_FIELD_A0_RELATIVE)) index += r.a0;
    if (index < 0 || index >= CONSTANTS) index = 0;
    for (int c = 0; c < 4; c++) src[c] = constant_float(static_cast<uint32_t>(index), c);
  }
  // The four swizzle fields must be numbered in a row from X, as c is added to the first.
  for (int c = 0; c < 4; c++) out[c] = src[vsh_get_field(slot, SWZ[which] + c) & 3];
  if (vsh_get_field(slot, NEG[which]))
    for (int c = 0; c < 4; c++) out[c] = -out[c];
}

void fill(float out[4], float value) {
  for (int c = 0; c < 4; c++) out[c] = value;
}

// The grouping is deliberate: float addition is not associative, and another order can change the
// last bit of a position.
float dp3(const float* a, const float* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

int floor_to_int(float f) {
  const float fl = std::floor(f);
  // Converting a NaN or a value outside the int range is undefined, so those give 0. The test is
  // negated because a NaN fails both comparisons.
  if (!(fl > -2147483648.0f && fl < 2147483648.0f)) return 0;
  return static_cast<int>(fl);
}

// Computes all four components whatever the write mask; step() applies the mask. Op 3 adds a and
// c, not b. Ops 8 and 13 pass through the default case first and get their own treatment after the
// loop.
void mac(Run& r, uint32_t op, const float* a, const float* b, const float* c, float out[4]) {
  for (int i = 0; i < 4; i++) {
    switch (op) {
      case 0: out[i] = 0; break;
      case 2: out[i] = a[i] * b[i]; break;
      case 3: out[i] = a[i] + c[i]; break;
      case 4: out[i] = a[i] * b[i] + c[i]; break;
      case 5: out[i] = dp3(a, b); break;
      case 6: out[i] = b[3] + dp3(a, b); break;
      case 7: out[i] = dp3(a, b) + a[3] * b[3]; break;
      // If either value is a NaN the comparison fails and b is the result; the maximum below is
      // worded so that it does the same.
      case 9: out[i] = a[i] < b[i] ? a[i] : b[i]; break;
      case 10: out[i] = b[i] <= a[i] ? a[i] : b[i]; break;
      case 11: out[i] = a[i] < b[i] ? 1.0f : 0.0f; break;
      case 12: out[i] = b[i] <= a[i] ? 1.0f : 0.0f; break;
      default: out[i] = a[i]; break;  // mov, arl, 14, 15
    }
  }
  // Done outside the loop because each component has a rule of its own.
  if (op == 8) {
    out[0] = 1.0f;
    out[1] = a[1] * b[1];
    out[2] = a[2];
    out[3] = b[3];
  }
  // The small bias lifts values that rounding left just under a whole number: 2.9995 gives 3, not
  // 2. The slot's operands have been fetched by now, so the new a0 counts from the next slot on.
  if (op == 13) r.a0 = floor_to_int(a[0] + 0.001f);
}

// Works on operand c alone, and mostly on its x; a scalar result is copied to all four components.
void ilu(uint32_t op, const float* c, float out[4]) {
  const float xv = c[0];
  switch (op) {
    case 0: fill(out, 0); break;
    case 1: memcpy(out, c, 4 * sizeof(float)); break;
    // Zero of either sign gives positive infinity; a plain division would give negative infinity
    // for -0.
    case 2: fill(out, xv == 0.0f ? INFINITY : 1.0f / xv); break;
    // A reciprocal held to a range of magnitudes, sign kept: 1/0 becomes 1.884467e19 and
    // 1/infinity becomes 5.421009893e-20.
    case 3: {
      float rc = 1.0f / xv;
      if (std::fabs(rc) < 5.421009893e-20f) rc = std::copysign(5.421009893e-20f, rc);
      if (std::fabs(rc) > 1.884467e19f) rc = std::copysign(1.884467e19f, rc);
      fill(out, rc);
      break;
    }
    case 4: fill(out, 1.0f / std::sqrt(std::fabs(xv))); break;
    // For 2.5 this gives 4, 0.5, about 5.657 and 1: the power of the whole part, the fraction, the
    // full power and a constant.
    case 5: {
      const float fl = std::floor(xv);
      const float o[4] = {std::exp2(fl), xv - fl, std::exp2(xv), 1.0f};
      memcpy(out, o, sizeof o);
      break;
    }
    case 6: {
      // Zero is handled apart, because the division below would be 0/0 and leave a NaN in y.
      if (xv == 0.0f) {
        const float o[4] = {-INFINITY, 1.0f, -INFINITY, 1.0f};
        memcpy(out, o, sizeof o);
        break;
      }
      // For 10, or -10, this gives exponent 3, mantissa 10 / 8 = 1.25, the full logarithm of about
      // 3.32 and 1.
      const float l = std::log2(std::fabs(xv)), e = std::floor(l);
      const float o[4] = {e, std::fabs(xv) / std::exp2(e), l, 1.0f};
      memcpy(out, o, sizeof o);
      break;
    }
    default: {  // lit
      // The exponent comes from w and is kept within plus or minus 127.9961. The power term in z
      // is 0 unless x is above 0, and a negative y counts as 0.
      const float power = std::fmin(std::fmax(c[3], -127.9961f), 127.9961f);
      const float p = c[0] > 0 ? std::pow(std::fmax(c[1], 0.0f), power) : 0.0f;
      const float o[4] = {1.0f, std::fmax(c[0], 0.0f), p, 1.0f};
      memcpy(out, o, sizeof o);
      break;
    }
  }
}

// The mask's highest bit is x: 0b1010 writes x and z and leaves y and w as they were.
void write_masked(float* dst, const float* value, uint32_t mask) {
  for (int c = 0; c < 4; c++)
    if (mask & (8 >> c)) dst[c] = value[c];
}

// A write to temporary n: 12 is output 0, 13 to 15 are dropped.
void write_temp(Run& r, uint32_t n, const float* value, uint32_t mask) {
  if (n == OUT_TEMP_ALIAS) write_masked(r.outs[0], value, mask);
  else if (n < TEMPS) write_masked(r.temps[n], value, mask);
}

// Writes to an output register or, if the slot says so, to the constant file. The latter needs
// cxt_write and changes the shared store, so later vertices and the traces see the new value. An
// address out of range is dropped.
void output_write(Run& r, const uint32_t* slot, const float* value) {
  const uint32_t mask = vsh_get_field(slot, VSH_FIELD_OUT_O_MASK);
  if (!mask) return;
  const uint32_t address = vsh_get_field(slot, VSH_FIELD_OUT_ADDRESS);
  if (vsh_get_field(slot, VSH_FIELD_OUT_ORB)) {
    if (address < OUTPUTS) write_masked(r.outs[address], value, mask);
  } else if (v.cxt_write && address < CONSTANTS) {
    write_masked(v.constants[address], value, mask);
  }
}

// One slot drives both units. All three operands are fetched before anything is written, so both
// units see the registers as the previous slot left them.
void step(Run& r, const uint32_t* slot) {
  float a[4], b[4], c[4], mres[4], ires[4];
  operand(r, slot, 0, a);
  operand(r, slot, 1, b);
  operand(r, slot, 2, c);
  const uint32_t mop = vsh_get_field(slot, VSH_FIELD_MAC_OP), iop = vsh_get_field(slot, VSH_FIELD_ILU_OP);
  mac(r, mop, a, b, c, mres);
  ilu(iop, c, ires);
  const uint32_t out_temp = vsh_get_field(slot, VSH_FIELD_OUT_TEMP);
  const uint32_t mac_mask = vsh_get_field(slot, VSH_FIELD_OUT_MAC_MASK);
  const uint32_t ilu_mask = vsh_get_field(slot, VSH_FIELD_OUT_ILU_MASK);
  // Op 13 sets a0 inside mac() and has no register result, so it is kept from writing a temporary.
  if (mop != 0 && mop != 13 && mac_mask) write_temp(r, out_temp, mres, mac_mask);
  // Paired with a MAC op, the ILU result goes to R1 whatever temporary the slot names. It is
  // written second, so if the MAC result also went to R1, the ILU wins in the components both
  // masks cover.
  if (iop != 0 && ilu_mask) write_temp(r, mop != 0 ? 1 : out_temp, ires, ilu_mask);
  // Comes last, so where the slot also wrote temporary 12, which is output 0, this value stays.
  output_write(r, slot, vsh_get_field(slot, VSH_FIELD_OUT_MUX) ? ires : mres);
}

// The operand's text as the listing shows it.
void operand_text(const uint32_t* slot, int which, char* out, size_t size) {
  static const uint32_t MUX[3] = {VSH_FIELD_A_MUX, VSH_FIELD_B_MUX, VSH_FIELD_C_MUX};
  static const uint32_t SWZ[3] = {VSH_FIELD_A_SWIZZLE_X, VSH_FIELD_B_SWIZZLE_X, VSH_FIELD_C_SWIZZLE_X};
  static const uint32_t NEG[3] = {VSH_FIELD_A_NEGATE, VSH_FIELD_B_NEGATE, VSH_FIELD_C_NEGATE};
  const char* neg = vsh_get_field(slot, NEG[which]) ? "-" : "";
  const uint32_t mux = vsh_get_field(slot, MUX[which]);
  int n;
  if (mux == VSH_MUX_INPUT) {
    n = snprintf(out, size, "%sv%u", neg, vsh_get_field(slot, VSH_FIELD_INPUT_INDEX));
  } else if (mux == VSH_MUX_TEMP) {
    const uint32_t t = which == 0   ? vsh_get_field(slot, VSH_FIELD_A_TEMP)
                       : which == 1 ? vsh_get_field(slot, VSH_FIELD_B_TEMP)
                                    : vsh_get_field(slot, VSH_FIELD_C_TEMP_HIGH) * 4 +
                                          vsh_get_field(slot, VSH_FIELD_C_TEMP_LOW);
    n = snprintf(out, size, "%sR%u", neg, t);
  } else {
    n = snprintf(out, size, "%sc[%s%u]", neg, vsh_get_field(slot, VSH_FIELD_A0_RELATIVE) ? "a0.x+" : "",
                 vsh_get_field(slot, VSH_FIELD_CONST_INDEX));
  }
  // snprintf returns the length it wanted. Below 34 there is room for the five swizzle characters
  // and the final zero in the 40-byte buffers list_program() passes.
  if (n >= 0 && n < 34) {
    static const char XYZW[] = "xyzw";
    snprintf(out + n, size - static_cast<size_t>(n), ".%c%c%c%c", XYZW[vsh_get_field(slot, SWZ[which]) & 3],
             XYZW[vsh_get_field(slot, SWZ[which] + 1) & 3], XYZW[vsh_get_field(slot, SWZ[which] + 2) & 3],
             XYZW[vsh_get_field(slot, SWZ[which] + 3) & 3]);
  }
}

void list_program() {
  static const char* const MAC[16] = {"nop", "mov", "mul", "add", "mad", "dp3", "dph", "dp4",
                                      "dst", "min", "max", "slt", "sge", "arl", "mac14", "mac15"};
  static const char* const ILU[8] = {"nop", "mov", "rcp", "rcc", "rsq", "exp", "log", "lit"};
  vxm_log("  [VSH] program at slot %u:\n", v.start_slot);
  // The listing ends with the slot marked final, or with the store if no slot is.
  for (uint32_t s = v.start_slot; s < SLOTS; s++) {
    const uint32_t* slot = v.program[s];
    char a[40], b[40], c[40];
    operand_text(slot, 0, a, sizeof a);
    operand_text(slot, 1, b, sizeof b);
    operand_text(slot, 2, c, sizeof c);
    const bool final = vsh_get_field(slot, VSH_FIELD_FINAL);
    vxm_log("  [VSH] %3u %-4s %-4s A=%s B=%s C=%s  R%u mac%X ilu%X out%s%u m%X%s%s\n", s,
            MAC[vsh_get_field(slot, VSH_FIELD_MAC_OP) & 15], ILU[vsh_get_field(slot, VSH_FIELD_ILU_OP) & 7], a, b, c,
            vsh_get_field(slot, VSH_FIELD_OUT_TEMP), vsh_get_field(slot, VSH_FIELD_OUT_MAC_MASK),
            vsh_get_field(slot, VSH_FIELD_OUT_ILU_MASK), vsh_get_field(slot, VSH_FIELD_OUT_ORB) ? "o" : "c",
            vsh_get_field(slot, VSH_FIELD_OUT_ADDRESS), vsh_get_field(slot, VSH_FIELD_OUT_O_MASK),
            vsh_get_field(slot, VSH_FIELD_OUT_MUX) ? " ilu" : " mac", final ? " FINAL" : "");
    if (final) break;
  }
  fflush(stderr);
}

// Lists each new program once (at most 16) while RECOMP_VSH_DUMP is set.
void maybe_dump() {
  if (!dump.read) {
    dump.on = vxm_env_set("RECOMP_VSH_DUMP");
    dump.read = true;
  }
  // A start slot past the store has no program to hash or list.
  if (!dump.on || dump.count >= 16 || v.start_slot >= SLOTS) return;
  // Covers the words from the start slot through the final one. The slot number is not mixed in,
  // so a program loaded again elsewhere is recognised and not listed twice.
  uint32_t h = 0x811C9DC5u;
  for (uint32_t s = v.start_slot; s < SLOTS; s++) {
    for (uint32_t w : v.program[s]) h = (h ^ w) * 0x01000193u;
    if (vsh_get_field(v.program[s], VSH_FIELD_FINAL)) break;
  }
  for (uint32_t i = 0; i < dump.count; i++)
    if (dump.hashes[i] == h) return;
  dump.hashes[dump.count++] = h;
  list_program();
}

}  // namespace

// The word position restarts too, so an upload broken off in mid-slot cannot shift the next one.
void nv2a_vsh_set_load_slot(uint32_t slot) {
  v.load_slot = slot;
  v.load_word = 0;
}

void nv2a_vsh_program_word(uint32_t word) {
  // A word past the end of the store is dropped, but the cursor still moves. Five words sent from
  // slot 10 fill slot 10 and the first word of slot 11.
  if (v.load_slot < SLOTS) v.program[v.load_slot][v.load_word] = word;
  if (++v.load_word == 4) {
    v.load_word = 0;
    v.load_slot++;
  }
}

void nv2a_vsh_set_constant_load(uint32_t slot) {
  v.constant_slot = slot;
  v.constant_word = 0;
}

void nv2a_vsh_constant_word(uint32_t word) {
  // The bits are copied, not converted: the word already is a float.
  if (v.constant_slot < CONSTANTS) memcpy(&v.constants[v.constant_slot][v.constant_word], &word, 4);
  if (++v.constant_word == 4) {
    v.constant_word = 0;
    v.constant_slot++;
  }
}

void nv2a_vsh_set_start_slot(uint32_t slot) { v.start_slot = slot; }
void nv2a_vsh_set_cxt_write(uint32_t value) { v.cxt_write = value; }

// Writes one component directly and leaves the upload cursor where it was.
void nv2a_vsh_constant_component(uint32_t reg, uint32_t component, uint32_t word) {
  if (reg < CONSTANTS && component < 4) memcpy(&v.constants[reg][component], &word, 4);
}

void nv2a_vsh_set_constant(uint32_t index, const void* sixteen_bytes) {
  if (index < CONSTANTS) memcpy(v.constants[index], sixteen_bytes, 16);
}

void nv2a_vsh_set_instruction(uint32_t index, const void* sixteen_bytes) {
  if (index < SLOTS) memcpy(v.program[index], sixteen_bytes, 16);
}

// Points into the live store, so a later upload or a program's constant write shows through it. An
// index out of range gives constant 0, never null.
const float* nv2a_vsh_constant(uint32_t index) {
  return v.constants[index < CONSTANTS ? index : 0];
}

// Runs the program for one vertex. Returns 1 once the final slot has run; if the start slot is out
// of range or no final slot turns up, it returns 0 and leaves outputs untouched.
int nv2a_vsh_run(const float inputs[16][4], float outputs[8][4]) {
  maybe_dump();
  if (v.start_slot >= SLOTS) return 0;
  Run r{};
  r.in = inputs;
  // Fourth components that default to 1, for a program that leaves them unwritten; everything else
  // starts at 0.
  for (uint32_t o : {3u, 4u, 9u, 10u, 11u, 12u}) r.outs[o][3] = 1.0f;
  // There are no branches, so a run takes at most 136 steps. The final slot is executed before its
  // mark is looked at.
  for (uint32_t s = v.start_slot; s < SLOTS; s++) {
    step(r, v.program[s]);
    if (vsh_get_field(v.program[s], VSH_FIELD_FINAL)) {
      // Eight of the thirteen output registers go to the caller, packed: outputs[0] is register 0,
      // outputs[1] register 3 and outputs[4] register 9. Code that reads the results must use the
      // packed numbers.
      static const uint32_t DELIVERED[8] = {0, 3, 4, 5, 9, 10, 11, 12};
      for (int i = 0; i < 8; i++) memcpy(outputs[i], r.outs[DELIVERED[i]], sizeof r.outs[0]);
      return 1;
    }
  }
  return 0;
}
