// The executor's own vertex-program interpreter: its load protocol and edge
// rules, and a differential run against the model's interpreter on random
// programs where both follow the same rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <array>
#include <vector>

#include "nv2a/device/nv2a_pb.h"
#include "nv2a/device/nv2a_vsh.h"

namespace {

// Bits of each slot field, found by probing the shared field table.
struct FieldBits {
  uint32_t mask[4];
};

const FieldBits& bits(uint32_t field) {
  static std::vector<FieldBits> table = [] {
    std::vector<FieldBits> t(VSH_FIELD_COUNT);
    for (uint32_t f = 0; f < VSH_FIELD_COUNT; f++)
      for (uint32_t w = 0; w < 4; w++)
        for (uint32_t b = 0; b < 32; b++) {
          uint32_t slot[4] = {};
          slot[w] = 1u << b;
          if (vsh_get_field(slot, f)) t[f].mask[w] |= 1u << b;
        }
    return t;
  }();
  return table[field];
}

void set_field(uint32_t* slot, uint32_t field, uint32_t value) {
  const FieldBits& fb = bits(field);
  for (uint32_t w = 0; w < 4; w++) {
    for (uint32_t b = 0; b < 32; b++) {
      if (!(fb.mask[w] >> b & 1)) continue;
      // Fields are contiguous within one word: the lowest bit takes bit 0 of the value.
      const uint32_t low = static_cast<uint32_t>(__builtin_ctz(fb.mask[w]));
      slot[w] = (slot[w] & ~(1u << b)) | ((value >> (b - low)) & 1) << b;
    }
  }
  ASSERT_EQ(vsh_get_field(slot, field), value) << "field " << field;
}

using Slot = std::array<uint32_t, 4>;
using Vec = std::array<float, 4>;

uint32_t f2u(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

void set_constant(uint32_t index, const Vec& v) {
  uint32_t words[4];
  for (int c = 0; c < 4; c++) words[c] = f2u(v[c]);
  nv2a_vsh_set_constant(index, words);
}

void load(const std::vector<Slot>& slots, uint32_t start = 0) {
  nv2a_vsh_set_load_slot(start);
  for (const Slot& s : slots)
    for (uint32_t w : s) nv2a_vsh_program_word(w);
  nv2a_vsh_set_start_slot(start);
}

// An operand reading constant `index` with the identity swizzle.
void constant_operand(Slot& s, int which, uint32_t index) {
  static const uint32_t MUX[3] = {VSH_FIELD_A_MUX, VSH_FIELD_B_MUX, VSH_FIELD_C_MUX};
  static const uint32_t SWZ[3] = {VSH_FIELD_A_SWIZZLE_X, VSH_FIELD_B_SWIZZLE_X, VSH_FIELD_C_SWIZZLE_X};
  set_field(s.data(), MUX[which], VSH_MUX_CONST);
  for (uint32_t c = 0; c < 4; c++) set_field(s.data(), SWZ[which] + c, c);
  set_field(s.data(), VSH_FIELD_CONST_INDEX, index);
}

// o0 = op(c[1], c[2], c[3]) through the MAC or the ILU, final.
Slot single(uint32_t mac, uint32_t ilu) {
  Slot s{};
  for (int k = 0; k < 3; k++) constant_operand(s, k, 1);
  set_field(s.data(), VSH_FIELD_MAC_OP, mac);
  set_field(s.data(), VSH_FIELD_ILU_OP, ilu);
  set_field(s.data(), VSH_FIELD_OUT_ORB, 1);
  set_field(s.data(), VSH_FIELD_OUT_ADDRESS, 0);
  set_field(s.data(), VSH_FIELD_OUT_O_MASK, 0xF);
  set_field(s.data(), VSH_FIELD_OUT_MUX, ilu ? 1 : 0);
  set_field(s.data(), VSH_FIELD_FINAL, 1);
  return s;
}

Vec run_o0() {
  float in[16][4] = {}, out[8][4] = {};
  EXPECT_EQ(nv2a_vsh_run(in, out), 1);
  return {out[0][0], out[0][1], out[0][2], out[0][3]};
}

struct OpCase {
  const char* name;
  uint32_t mac, ilu;
  Vec c1, want;
};

// The interpreter's own arithmetic at its documented edges.
TEST(PbVsh, OperationEdges) {
  const float INF = INFINITY;
  const OpCase cases[] = {
      {"rcp of -0", 0, 2, {-0.0f, 0, 0, 0}, {INF, INF, INF, INF}},
      {"rcc of 0", 0, 3, {0, 0, 0, 0}, {1.884467e19f, 1.884467e19f, 1.884467e19f, 1.884467e19f}},
      {"rcc of +inf", 0, 3, {INF, 0, 0, 0}, {5.421009893e-20f, 5.421009893e-20f, 5.421009893e-20f, 5.421009893e-20f}},
      {"lit positive", 0, 7, {0.5f, 4, 9, 0.5f}, {1, 0.5f, 2, 1}},
      {"lit negative x", 0, 7, {-1, 4, 9, 0.5f}, {1, 0, 0, 1}},
      {"log of 6", 0, 6, {6, 0, 0, 0}, {2, 1.5f, std::log2(6.0f), 1}},
      {"log of 0", 0, 6, {0, 0, 0, 0}, {-INF, 1, -INF, 1}},
      {"exp", 0, 5, {2.5f, 0, 0, 0}, {4, 0.5f, std::exp2(2.5f), 1}},
      {"dst", 8, 0, {2, 3, 4, 5}, {1, 9, 4, 5}},
      {"dph", 6, 0, {1, 2, 3, 4}, {18, 18, 18, 18}},
      {"min of -0 and +0 compares equal", 9, 0, {-0.0f, 0.0f, 1, 2}, {-0.0f, 0.0f, 1, 2}},
      {"slt and sge on equal values", 11, 0, {1, -0.0f, 3, 4}, {0, 0, 0, 0}},
      {"sge", 12, 0, {1, -0.0f, 3, 4}, {1, 1, 1, 1}},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_constant(1, c.c1);
    load({single(c.mac, c.ilu)});
    const Vec got = run_o0();
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], c.want[i]) << "component " << i;
  }
}

// arl rounds with +0.001 before the floor; relative indexes outside the file
// read c[0]; temporary 14 reads R0 and a write to it is lost.
TEST(PbVsh, AddressRegisterAndAliases) {
  for (int i = 0; i < 192; i++) set_constant(static_cast<uint32_t>(i), {float(i), 0, 0, 0});
  const struct {
    float a;
    uint32_t index;
    float want;
  } rows[] = {{2.9995f, 10, 13}, {-0.5f, 10, 9}, {190, 5, 0}};
  for (const auto& r : rows) {
    set_constant(1, {r.a, 0, 0, 0});
    Slot arl = single(13, 0);
    set_field(arl.data(), VSH_FIELD_FINAL, 0);
    set_field(arl.data(), VSH_FIELD_OUT_O_MASK, 0);
    Slot read{};
    constant_operand(read, 0, r.index);
    set_field(read.data(), VSH_FIELD_A0_RELATIVE, 1);
    set_field(read.data(), VSH_FIELD_MAC_OP, 1);
    set_field(read.data(), VSH_FIELD_OUT_ORB, 1);
    set_field(read.data(), VSH_FIELD_OUT_O_MASK, 0xF);
    set_field(read.data(), VSH_FIELD_FINAL, 1);
    load({arl, read});
    EXPECT_EQ(run_o0()[0], r.want) << r.a;
  }
  // mov R0 = c[1]; mov R14 = c[2] (lost); o0 = R14 (reads R0).
  set_constant(1, {7, 7, 7, 7});
  set_constant(2, {9, 9, 9, 9});
  Slot to_r0 = single(1, 0), to_r14 = single(1, 0), out{};
  for (Slot* s : {&to_r0, &to_r14}) {
    set_field(s->data(), VSH_FIELD_FINAL, 0);
    set_field(s->data(), VSH_FIELD_OUT_O_MASK, 0);
    set_field(s->data(), VSH_FIELD_OUT_MAC_MASK, 0xF);
  }
  set_field(to_r14.data(), VSH_FIELD_CONST_INDEX, 2);
  set_field(to_r14.data(), VSH_FIELD_OUT_TEMP, 14);
  set_field(out.data(), VSH_FIELD_A_MUX, VSH_MUX_TEMP);
  set_field(out.data(), VSH_FIELD_A_TEMP, 14);
  for (uint32_t c = 0; c < 4; c++) set_field(out.data(), VSH_FIELD_A_SWIZZLE_X + c, c);
  set_field(out.data(), VSH_FIELD_MAC_OP, 1);
  set_field(out.data(), VSH_FIELD_OUT_ORB, 1);
  set_field(out.data(), VSH_FIELD_OUT_O_MASK, 0xF);
  set_field(out.data(), VSH_FIELD_FINAL, 1);
  load({to_r0, to_r14, out});
  EXPECT_EQ(run_o0()[0], 7);
}

// The load protocol fills slot 135 and drops what follows; a program with no
// final slot stops with the outputs untouched; constant writes need the
// enable.
TEST(PbVsh, LoadProtocolAndStops) {
  Slot nofinal = single(1, 0);
  set_field(nofinal.data(), VSH_FIELD_FINAL, 0);
  load({nofinal, nofinal}, 134);
  float in[16][4] = {}, out[8][4];
  for (auto& v : out)
    for (float& f : v) f = 42;
  EXPECT_EQ(nv2a_vsh_run(in, out), 0);
  EXPECT_EQ(out[0][0], 42);
  nv2a_vsh_set_start_slot(136);
  EXPECT_EQ(nv2a_vsh_run(in, out), 0);
  // out_orb clear writes constant 7 only with the enable.
  set_constant(1, {5, 5, 5, 5});
  set_constant(7, {0, 0, 0, 0});
  Slot to_c7 = single(1, 0);
  set_field(to_c7.data(), VSH_FIELD_OUT_ORB, 0);
  set_field(to_c7.data(), VSH_FIELD_OUT_ADDRESS, 7);
  for (uint32_t enable : {0u, 1u}) {
    nv2a_vsh_set_cxt_write(enable);
    load({to_c7});
    EXPECT_EQ(nv2a_vsh_run(in, out), 1);
    EXPECT_EQ(nv2a_vsh_constant(7)[0], enable ? 5.0f : 0.0f);
  }
  nv2a_vsh_set_cxt_write(0);
}

// Random programs of MAC operations over temporaries, inputs and constants
// give the model interpreter's outputs bit for bit. Left out on purpose (the
// two interpreters differ there by their rules): ILU operations and their
// pairing with the MAC, arl and relative constants, temporaries 12 to 15,
// constant writes, output components no slot writes (this interpreter
// starts colours and texture coordinates at w = 1), and min, max, slt and sge
// (the model orders -0 below +0, this interpreter compares them equal).
TEST(PbVsh, MatchesModelInterpreter) {
  std::mt19937 rng(122);
  std::uniform_real_distribution<float> value(-4, 4);
  const uint32_t OUTS[8] = {0, 3, 4, 5, 9, 10, 11, 12};
  int compared = 0;
  for (int p = 0; p < 10000; p++) {
    const uint32_t n = 1 + rng() % 8;
    std::vector<Slot> slots(n);
    uint32_t written[13] = {};
    for (uint32_t k = 0; k < n; k++) {
      Slot& s = slots[k];
      for (int w = 1; w < 4; w++) s[w] = static_cast<uint32_t>(rng());
      set_field(s.data(), VSH_FIELD_MAC_OP, 1 + rng() % 8);
      set_field(s.data(), VSH_FIELD_ILU_OP, 0);
      for (uint32_t mux : {VSH_FIELD_A_MUX, VSH_FIELD_B_MUX, VSH_FIELD_C_MUX}) set_field(s.data(), mux, 1 + rng() % 3);
      set_field(s.data(), VSH_FIELD_A_TEMP, rng() % 12);
      set_field(s.data(), VSH_FIELD_B_TEMP, rng() % 12);
      const uint32_t ct = rng() % 12;
      set_field(s.data(), VSH_FIELD_C_TEMP_HIGH, ct >> 2);
      set_field(s.data(), VSH_FIELD_C_TEMP_LOW, ct & 3);
      set_field(s.data(), VSH_FIELD_CONST_INDEX, rng() % 192);
      set_field(s.data(), VSH_FIELD_A0_RELATIVE, 0);
      set_field(s.data(), VSH_FIELD_OUT_TEMP, rng() % 12);
      set_field(s.data(), VSH_FIELD_OUT_ILU_MASK, 0);
      set_field(s.data(), VSH_FIELD_OUT_ORB, 1);
      const uint32_t addr = OUTS[rng() % 8];
      set_field(s.data(), VSH_FIELD_OUT_ADDRESS, addr);
      set_field(s.data(), VSH_FIELD_OUT_MUX, 0);
      set_field(s.data(), VSH_FIELD_FINAL, k + 1 == n);
      written[addr] |= vsh_get_field(s.data(), VSH_FIELD_OUT_O_MASK);
    }
    NV2AVshFullExecutionState block;
    NV2AVshExecutionState model = nv2a_vsh_emu_initialize_full_execution_state(&block);
    float in[16][4];
    for (uint32_t i = 0; i < 16; i++)
      for (int c = 0; c < 4; c++) block.inputs[i][c] = in[i][c] = value(rng);
    for (uint32_t i = 0; i < 192; i++) {
      const Vec v = {value(rng), value(rng), value(rng), value(rng)};
      set_constant(i, v);
      for (int c = 0; c < 4; c++) block.constants[i][c] = f2u(v[c]);
    }
    NV2AVshProgram* program = nullptr;
    ASSERT_EQ(nv2a_vsh_parse_program(&program, slots[0].data(), n), NV2A_VSH_PARSE_OK) << "program " << p;
    nv2a_vsh_emu_execute(&model, program);
    nv2a_vsh_program_destroy(&program);
    load(slots);
    float out[8][4];
    ASSERT_EQ(nv2a_vsh_run(in, out), 1);
    for (int o = 0; o < 8; o++)
      for (int c = 0; c < 4; c++) {
        if (!(written[OUTS[o]] & (8 >> c))) continue;
        ASSERT_EQ(f2u(out[o][c]), f2u(block.outputs[OUTS[o]][c]))
            << "program " << p << " output " << OUTS[o] << " component " << c << " ops " << [&] {
              std::string t;
              for (const Slot& s : slots) t += std::to_string(vsh_get_field(s.data(), VSH_FIELD_MAC_OP)) + "->" + std::to_string(vsh_get_field(s.data(), VSH_FIELD_OUT_ADDRESS)) + " ";
              return t;
            }();
        compared++;
      }
  }
  EXPECT_GT(compared, 10000);
}

}  // namespace
