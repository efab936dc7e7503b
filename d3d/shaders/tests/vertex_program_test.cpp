// Vertex programs as HLSL: the exact text of the worked instruction, the
// pairing and output rules, and a corpus that glslang and spirv-val accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/shaders_private.h"
#include "d3d/shaders/tests/shader_check.h"
#include "d3d/shaders/tests/vsh_encode.h"

namespace {

using namespace shadertest;

std::string body_of(const std::string& text) {
  const std::string head = "oT3 = float4(0, 0, 0, 1);\n";
  const size_t from = text.find(head), to = text.find("    precise float4 p = oPos;\n");
  if (from == std::string::npos || to == std::string::npos) return "<no body>";
  return text.substr(from + head.size(), to - from - head.size());
}

void expect_compiles(const std::string& text, const std::string& what) {
  std::string why;
  EXPECT_TRUE(CompileChecked(text, true, nullptr, &why)) << what << "\n" << why;
}

Instr dp4_worked() {
  Instr i;
  i.mac = 7;
  i.input = 0;
  i.a = {SRC_INPUT};
  i.constant = 96;
  i.b = {SRC_CONST};
  i.out_mask = 8;
  i.out_reg = 0;
  i.last = true;
  return i;
}

// Guards the exact form of a translated instruction that other text
// transforms and caches see.
TEST(VertexProgramHlsl, WorkedDp4IsGolden) {
  const std::string text = gpu::VertexProgramHlsl(Program({dp4_worked()}), 1, 0);
  const std::string block =
      "    {\n"
      "        precise float4 mr = dot(((i.v0).xyzw), ((c[96]).xyzw)).xxxx;\n"
      "        oPos.x = mr.x;\n"
      "    }\n";
  EXPECT_EQ(body_of(text), block);
  const std::string tail = block + gpu::ScreenEndingHlsl();
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

struct Rule {
  const char* name;
  std::vector<Instr> program;
  uint16_t mask;
  std::string body;  // exact body text
};

Instr mac_ilu(uint32_t mac, uint32_t ilu, uint32_t temp) {
  Instr i;
  i.mac = mac;
  i.ilu = ilu;
  i.a = {SRC_TEMP, 3};
  i.b = {SRC_TEMP, 4};
  i.c = {SRC_TEMP, 5, 0x6C};  // y, z, w, x
  i.mac_mask = 0xF;
  i.ilu_mask = 0x3;
  i.temp = temp;
  i.last = true;
  return i;
}

// The pairing of MAC and ILU writes, output letters, the stop rule and
// absent inputs, each against the exact lines it must give.
TEST(VertexProgramHlsl, RuleTable) {
  Instr fog_w;
  fog_w.mac = 1;
  fog_w.a = {SRC_TEMP, 2};
  fog_w.out_mask = 1;
  fog_w.out_reg = 5;
  fog_w.last = true;
  Instr fog_yw = fog_w;
  fog_yw.out_mask = 5;
  Instr absent;
  absent.mac = 3;
  absent.input = 3;
  absent.a = {SRC_INPUT};
  absent.c = {SRC_INPUT, 0, 0x00, true};
  absent.mac_mask = 8;
  absent.temp = 12;
  absent.last = true;
  Instr absent_v5 = absent;
  absent_v5.input = 5;
  Instr constant_write = fog_w;
  constant_write.to_register = false;
  Instr arl;
  arl.mac = 13;
  arl.a = {SRC_CONST};
  arl.constant = 4;
  arl.mac_mask = 0xF;
  arl.temp = 2;
  arl.out_mask = 0xF;
  arl.out_reg = 3;
  arl.last = true;
  Instr relative;
  relative.mac = 1;
  relative.constant = 190;
  relative.a = {SRC_CONST3};
  relative.relative = true;
  relative.mac_mask = 2;
  relative.temp = 0;
  relative.last = true;

  const Rule rules[] = {
      {"MAC writing R1 with an ILU: only the ILU reaches R1", {mac_ilu(2, 2, 1)}, 0,
       "    {\n        precise float4 mr = mac_mul(((R3).xyzw), ((R4).xyzw));\n"
       "        precise float4 ir = ilu_rcp(((R5).yyyy).x);\n        R1.zw = ir.zw;\n    }\n"},
      {"MAC to another temporary, the ILU to R1", {mac_ilu(3, 7, 6)}, 0,
       "    {\n        precise float4 mr = (((R3).xyzw) + ((R5).yzwx));\n"
       "        precise float4 ir = ilu_lit(((R5).yzwx));\n        R6.xyzw = mr.xyzw;\n"
       "        R1.zw = ir.zw;\n    }\n"},
      {"ILU alone writes the instruction's temporary, 12 being oPos", {mac_ilu(0, 1, 12)}, 0,
       "    {\n        precise float4 ir = ((R5).yzwx);\n        oPos.zw = ir.zw;\n    }\n"},
      {"ILU alone above 12 writes nothing", {mac_ilu(0, 4, 13)}, 0,
       "    {\n        precise float4 ir = ilu_rsq(((R5).yyyy).x);\n    }\n"},
      {"fog mask w lands in oFog.x", {fog_w}, 0,
       "    {\n        precise float4 mr = ((R2).xyzw);\n        oFog.x = mr.x;\n    }\n"},
      {"fog mask yw lands in oFog.xy", {fog_yw}, 0,
       "    {\n        precise float4 mr = ((R2).xyzw);\n        oFog.xy = mr.xy;\n    }\n"},
      {"absent v3 is white, other inputs (0,0,0,1), negation kept", {absent}, 0,
       "    {\n        precise float4 mr = (((float4(1,1,1,1)).xyzw) + (-(float4(1,1,1,1)).xxxx));\n"
       "        oPos.x = mr.x;\n    }\n"},
      {"absent v5", {absent_v5}, 0,
       "    {\n        precise float4 mr = (((float4(0,0,0,1)).xyzw) + (-(float4(0,0,0,1)).xxxx));\n"
       "        oPos.x = mr.x;\n    }\n"},
      {"fed input", {absent}, 8,
       "    {\n        precise float4 mr = (((i.v3).xyzw) + (-(i.v3).xxxx));\n        oPos.x = mr.x;\n    }\n"},
      {"the last-instruction bit stops the loop", {dp4_worked(), mac_ilu(2, 0, 3)}, 1,
       "    {\n        precise float4 mr = dot(((i.v0).xyzw), ((c[96]).xyzw)).xxxx;\n"
       "        oPos.x = mr.x;\n    }\n"},
      {"constant writes give no text", {constant_write}, 0,
       "    {\n        precise float4 mr = ((R2).xyzw);\n    }\n"},
      {"ARL writes a0 only", {arl}, 0,
       "    {\n        precise float4 mr = ((c[4]).xyzw);\n        a0 = mac_arl(mr.x);\n    }\n"},
      {"relative constant reads are clamped", {relative}, 0,
       "    {\n        precise float4 mr = ((c[clamp(a0 + 190, 0, 191)]).xyzw);\n        R0.z = mr.z;\n    }\n"},
      {"no operation, no text", {Instr{}}, 0, ""},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    const std::string text = gpu::VertexProgramHlsl(Program(r.program), r.mask, 0);
    EXPECT_EQ(body_of(text), r.body);
    expect_compiles(text, r.name);
  }
}

// A trailing group of fewer than four words is ignored, and so is
// everything after the first instruction of a 5 to 7 word program.
TEST(VertexProgramHlsl, ProgramsOfFourToSevenWords) {
  Instr first = dp4_worked();
  first.last = false;
  const std::string one = body_of(gpu::VertexProgramHlsl(Program({first}), 1, 0));
  EXPECT_NE(one.find("dot("), std::string::npos);
  for (size_t extra = 0; extra < 4; extra++) {
    std::vector<uint32_t> words = Program({first, mac_ilu(2, 2, 3)});
    words.resize(4 + extra);
    const std::string text = gpu::VertexProgramHlsl(words, 1, 0);
    EXPECT_EQ(body_of(text), one) << 4 + extra << " words";
    expect_compiles(text, std::to_string(4 + extra) + " words");
  }
}

// Every MAC and ILU operation in every pairing, with writes to temporaries
// and to an output, compiles (one program per MAC operation).
TEST(VertexProgramHlsl, CorpusMacIluPairs) {
  for (uint32_t mac = 0; mac < 16; mac++) {
    std::vector<Instr> program;
    for (uint32_t ilu = 0; ilu < 8; ilu++) {
      if (mac == 0 && ilu == 0) continue;
      Instr i = mac_ilu(mac, ilu, ilu % 3 == 0 ? 1 : 7);
      i.out_mask = 0xF;
      i.out_reg = 3 + ilu % 2;
      i.from_ilu = ilu % 2;
      i.last = false;
      program.push_back(i);
    }
    expect_compiles(gpu::VertexProgramHlsl(Program(program), 0x7, 0), "MAC " + std::to_string(mac));
  }
}

// Every source of every operand with every swizzle letter and negation;
// write masks 0-15 on temporaries, the ILU and outputs; every output
// register number, fog with each mask; relative reads.
TEST(VertexProgramHlsl, CorpusOperandsMasksOutputs) {
  std::vector<Instr> program;
  for (int operand = 0; operand < 3; operand++) {
    for (uint32_t source = 0; source < 4; source++) {
      for (uint8_t letter = 0; letter < 4; letter++) {
        Instr i;
        i.mac = 4;  // MAD reads all three operands
        i.input = 3;
        i.constant = 191;
        Operand o{source, 12u - letter, static_cast<uint8_t>(letter * 0x55), letter % 2 == 1};
        (operand == 0 ? i.a : operand == 1 ? i.b : i.c) = o;
        i.mac_mask = 0xF;
        i.temp = letter;
        program.push_back(i);
      }
    }
  }
  for (uint32_t mask = 0; mask < 16; mask++) {
    Instr i = mac_ilu(9, 6, 2 + mask % 10);
    i.mac_mask = mask;
    i.ilu_mask = 15 - mask;
    i.out_mask = mask;
    i.out_reg = 9 + mask % 4;
    i.last = false;
    program.push_back(i);
  }
  for (uint32_t reg = 0; reg < 16; reg++) {
    for (uint32_t mask = 1; mask < 16; mask += reg == 5 ? 1 : 7) {
      Instr i = mac_ilu(1, 5, 8);
      i.out_reg = reg;
      i.out_mask = mask;
      i.from_ilu = mask & 1;
      i.last = false;
      program.push_back(i);
    }
  }
  Instr rel;
  rel.mac = 13;
  rel.a = {SRC_TEMP, 2};
  program.push_back(rel);
  rel.mac = 2;
  rel.a = {SRC_CONST, 0};
  rel.b = {SRC_CONST3, 0, 0x1B, true};
  rel.constant = 7;
  rel.relative = true;
  rel.mac_mask = 0xF;
  rel.temp = 9;
  program.push_back(rel);
  expect_compiles(gpu::VertexProgramHlsl(Program(program), 0x0009, 0), "operands, masks and outputs");
}

// Every fix-up code on a fed and on an unfed register read by the program.
TEST(VertexProgramHlsl, CorpusFixupCodes) {
  for (uint32_t code = 0; code < 16; code++) {
    for (bool fed : {true, false}) {
      for (uint32_t reg : {0u, 7u, 15u}) {
        Instr i;
        i.mac = 1;
        i.input = reg;
        i.a = {SRC_INPUT};
        i.mac_mask = 0xF;
        i.out_mask = 0xF;
        i.out_reg = 0;
        i.last = true;
        const uint16_t mask = static_cast<uint16_t>((fed ? 1u << reg : 0) | 0x0002);
        const uint64_t fixups = static_cast<uint64_t>(code) << (4 * reg);
        const std::string text = gpu::VertexProgramHlsl(Program({i}), mask, fixups);
        expect_compiles(text, "code " + std::to_string(code) + (fed ? " fed v" : " unfed v") + std::to_string(reg));
        const bool unpack = text.find("float4 UnpackNp3") != std::string::npos;
        EXPECT_EQ(unpack, fed && code == 4) << code;
      }
    }
  }
  // A code only on an unfed register still selects the raw form, which then
  // holds only the vertex identifier (an empty record makes invalid SPIR-V).
  Instr i;
  i.mac = 1;
  i.a = {SRC_CONST3};
  i.out_mask = 0xF;
  i.last = true;
  const std::string empty = gpu::VertexProgramHlsl(Program({i}), 0, 0x400);
  EXPECT_NE(empty.find("struct VRaw {\n    uint id : SV_VertexID;\n};\nstruct VIn {\n};\n"), std::string::npos);
  expect_compiles(empty, "no inputs, raw form");
}

// Documented patterns that name a slot or variable that does not exist:
// a log, false, never a crash.
TEST(VertexProgramHlsl, NonCompilingPatternsFailWithLog) {
  Instr high;
  high.mac = 1;
  high.a = {SRC_CONST};
  high.constant = 200;
  high.mac_mask = 0xF;
  high.last = true;
  Instr temp13 = high;
  temp13.a = {SRC_TEMP, 13};
  for (const Instr& i : {high, temp13}) {
    std::vector<uint32_t> spirv = {7};
    std::string log;
    EXPECT_FALSE(vkr::Compile(gpu::VertexProgramHlsl(Program({i}), 0, 0), true, spirv, &log));
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(spirv, std::vector<uint32_t>{7});
  }
}

}  // namespace
