// Every vertex-shader text must compile: the renderer has no way back from a
// failed compile. The edge cases of both generators are checked as emitted
// text.
// VXM_VSH_SWEEP=<n> compiles n random programs instead of the default count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/tests/glsl_text_checker.h"
#include "nv2a/device/tests/vsh_slot.h"

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Distinct vertex texts.
class VshTexts : public TextChecker {
 public:
  VshTexts() : TextChecker(NV2A_GLSL_STAGE_VERTEX) {}
  // This hides the base class add(), so callers pass states rather than texts. take_text drops the
  // generator's reference once the text is copied.
  void add(const PGRAPHVshState& s, PGRAPHVshGlslOptions o, const std::string& label) {
    TextChecker::add(take_text(pgraph_glsl_gen_vsh(&s, o)), label);
  }
};

void expect_no_failures(const std::vector<std::string>& failures) {
  // The streamed operands are evaluated only when the expectation fails, so failures[0] is not
  // read from an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed; first: " << failures[0];
}

// Everything not set here is zero, so each sweep below varies only the fields it names on top of a
// plain fixed-function state.
PGRAPHVshState ff_base() {
  PGRAPHVshState s{};
  s.surface_scale_factor = 1;
  s.fixed_function = 1;
  s.point_size = 1.0f;
  return s;
}

// Each state under push constants on and off and the output prefix on and
// off; a uniform attribute so that the push-constant block is there.
void add_all_options(VshTexts& texts, PGRAPHVshState s, const std::string& label) {
  for (int o = 0; o < 4; o++) {
    // Bit 0 of o turns on the output prefix and bit 1 the push constants: o = 2 gives no prefix
    // with push constants. The leading 1 selects the Vulkan dialect; OpenGlDialect passes 0 there.
    const PGRAPHVshGlslOptions opts{1, static_cast<uint8_t>(o & 1), static_cast<uint8_t>(o >> 1), 0, 0};
    texts.add(s, opts, label + " opts " + std::to_string(o));
  }
}

// ---- Fixed function -------------------------------------------------------------------

TEST(VshCompile, FixedFunctionSweep) {
  VshTexts texts;
  auto add = [&](const PGRAPHVshState& s, const std::string& label) { add_all_options(texts, s, label); };
  for (uint32_t skin = 0; skin < 8; skin++) {
    for (int norm = 0; norm < 2; norm++) {
      PGRAPHVshState s = ff_base();
      s.skinning = skin;
      s.normalize = static_cast<uint8_t>(norm);
      add(s, "skinning " + std::to_string(skin) + " normalize " + std::to_string(norm));
    }
  }
  for (int stage = 0; stage < 4; stage++) {
    for (int coord = 0; coord < 4; coord++) {
      for (uint32_t gen = 0; gen < 8; gen++) {
        PGRAPHVshState s = ff_base();
        s.texgen[stage][coord] = gen;
        // The matrix enable follows the low bit of gen, so odd texgen values are compiled with the
        // texture matrix and even ones without it.
        s.texture_matrix_enable[stage] = gen & 1;
        add(s, "texgen stage " + std::to_string(stage) + " coord " + std::to_string(coord) + " gen " +
                   std::to_string(gen));
      }
    }
  }
  for (int light = 0; light < 8; light++) {
    for (uint32_t kind = 0; kind < 4; kind++) {
      for (int eye = 0; eye < 2; eye++) {
        PGRAPHVshState s = ff_base();
        s.lighting = 1;
        // Only one light is nonzero at a time, so a failing label points at a single light slot
        // and kind.
        s.light[light] = kind;
        s.local_eye = static_cast<uint8_t>(eye);
        add(s, "light " + std::to_string(light) + " kind " + std::to_string(kind) + " eye " +
                   std::to_string(eye));
      }
    }
  }
  for (uint32_t src = 0; src < 256; src++) {  // emission, ambient, diffuse, specular: 0-3 each
    PGRAPHVshState s = ff_base();
    s.lighting = 1;
    s.light[0] = 1;
    s.light[1] = 3;
    // Each source takes two bits of src, and the shift binds tighter than the mask. For src = 27
    // emission is 3, ambient 2, diffuse 1 and specular 0. Two lights of different kinds are on, so
    // the sources are used with more than one light.
    s.emission_src = src & 3;
    s.ambient_src = src >> 2 & 3;
    s.diffuse_src = src >> 4 & 3;
    s.specular_src = src >> 6 & 3;
    add(s, "sources " + std::to_string(src));
  }
  for (int bits = 0; bits < 16; bits++) {
    PGRAPHVshState s = ff_base();
    // One flag per bit: bits = 5 turns on lighting and separate_specular and leaves the other two
    // off. The specular flags are thus also compiled with lighting off.
    s.lighting = bits & 1;
    s.specular_enable = bits >> 1 & 1;
    s.separate_specular = bits >> 2 & 1;
    s.ignore_specular_alpha = bits >> 3 & 1;
    add(s, "specular bits " + std::to_string(bits));
  }
  for (uint32_t mode = 0; mode < 8; mode++) {
    for (uint32_t gen = 0; gen < 8; gen++) {
      PGRAPHVshState s = ff_base();
      s.fog_enable = 1;
      s.fog_mode = mode;
      s.foggen = gen;
      add(s, "fog mode " + std::to_string(mode) + " gen " + std::to_string(gen));
    }
  }
  for (int pp = 0; pp < 2; pp++) {
    // Sizes 0 and 0.5 both come out as 1 in fixed function, as ShaderEdges checks, so their texts
    // may merge into one in the checker.
    for (float size : {0.0f, 0.5f, 3.0f}) {
      PGRAPHVshState s = ff_base();
      s.point_params_enable = static_cast<uint8_t>(pp);
      s.point_size = size;
      s.surface_scale_factor = 2;
      add(s, "point params " + std::to_string(pp) + " size " + std::to_string(size));
    }
  }
  // The fixed seed gives the same masks on every run. Adding or removing a draw inside the loop
  // changes all the masks that come after it.
  std::mt19937 rng(7);
  for (int i = 0; i < 24; i++) {  // attribute masks, overlapping or not
    PGRAPHVshState s = ff_base();
    s.packed_attrs = static_cast<uint16_t>(rng());
    // The first four states have no uniform attributes. They skip this draw, so they use two
    // random numbers each instead of three.
    s.uniform_attrs = static_cast<uint16_t>(i < 4 ? 0 : rng());
    s.swizzle_attrs = static_cast<uint16_t>(rng());
    s.smooth_shading = i & 1;
    add(s, "attribute masks " + std::to_string(i));
  }
  PGRAPHVshState all = ff_base();  // everything at once
  all.skinning = 5;
  all.normalize = 1;
  all.lighting = 1;
  all.local_eye = 1;
  all.specular_enable = 1;
  all.fog_enable = 1;
  all.fog_mode = 7;
  all.foggen = 3;
  all.point_params_enable = 1;
  // The kinds run 1, 2, 3, 1, 2, 3, 1, 2, so no light is off. The texgen values below are (i + c)
  // % 6, which covers 0 to 5; stage 3 with coordinate 3 wraps round to 0.
  for (int i = 0; i < 8; i++) all.light[i] = 1 + i % 3;
  for (int i = 0; i < 4; i++) {
    all.texture_matrix_enable[i] = 1;
    for (int c = 0; c < 4; c++) all.texgen[i][c] = static_cast<uint32_t>(i + c) % 6;
  }
  all.uniform_attrs = 0x00F0;
  add(all, "everything");
  // The sweeps add 575 states under four option sets, 2300 texts before duplicates are dropped.
  // The lower bound catches a change that makes many states generate the same text, which would
  // otherwise pass with little compiled.
  EXPECT_GT(texts.size(), 500u);
  expect_no_failures(texts.run());
}

// ---- Programs ---------------------------------------------------------------------------

TEST(VshCompile, RandomPrograms) {
  const char* env = getenv("VXM_VSH_SWEEP");
  const int count = env ? atoi(env) : 2000;
  // The seed is fixed and the draws for a program do not depend on count, so a larger sweep
  // repeats the same first programs and then goes on. A label such as "program 37" therefore names
  // the same program in every run that reaches it.
  std::mt19937 rng(0xC0FFEE);
  VshTexts texts;
  for (int p = 0; p < count; p++) {
    PGRAPHVshState s{};
    s.surface_scale_factor = 1 + rng() % 2;
    s.point_size = static_cast<float>(rng() % 3) * 0.5f;
    s.fog_enable = rng() % 2;
    s.fog_mode = rng() % 8;
    // About a third of the programs get random uniform attributes and about a quarter random
    // packed ones; the rest have none. The two masks may overlap.
    s.uniform_attrs = static_cast<uint16_t>(rng() % 3 == 0 ? rng() : 0);
    s.packed_attrs = static_cast<uint16_t>(rng() % 4 == 0 ? rng() : 0);
    s.program_length = 1 + rng() % 24;
    // Whole random words: MAC 14 and 15, every output address with and
    // without out_orb, R13-R15, source 0, constants 192-255, relative
    // reads and paired slots all come up.
    for (uint32_t i = 0; i < s.program_length; i++) {
      for (int w = 0; w < 4; w++) s.program_data[i][w] = static_cast<uint32_t>(rng());
      // Bit 0 of the last word marks the final slot, where translation stops. It is cleared in
      // every slot so that a random word does not cut the program short.
      s.program_data[i][3] &= ~1u;
    }
    // About half of the programs end with the final bit and the others only by program_length, so
    // both ways of ending are compiled.
    if (rng() % 2) s.program_data[s.program_length - 1][3] |= 1;
    const PGRAPHVshGlslOptions opts{1, static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(rng() % 2), 0, 0};
    texts.add(s, opts, "program " + std::to_string(p));
  }
  // The checker drops duplicates, so this holds only if every program gave a text of its own. The
  // text quotes the four words of each translated slot in a comment, which keeps different
  // programs apart even where their code is the same.
  EXPECT_EQ(texts.size(), static_cast<size_t>(count));
  expect_no_failures(texts.run());
}

// The other dialect ("#version 400", plain uniforms, no locations on the
// varyings) as OpenGL GLSL.
TEST(VshCompile, OpenGlDialect) {
  testkit::TempDir dir;
  std::mt19937 rng(3);
  std::vector<PGRAPHVshState> states;
  PGRAPHVshState ff = ff_base();
  ff.lighting = 1;
  ff.light[0] = 1, ff.light[1] = 2, ff.light[2] = 3;
  ff.fog_enable = 1, ff.fog_mode = 5, ff.foggen = 2;
  ff.skinning = 6;
  ff.texgen[1][0] = 3, ff.texgen[1][3] = 5;
  // Bit n stands for attribute n: v2 is packed, v3 is swizzled, and v4 and v5 are uniform. The
  // masks do not overlap, so each form appears in the one text.
  ff.packed_attrs = 0x4, ff.swizzle_attrs = 0x8, ff.uniform_attrs = 0x30;
  states.push_back(ff);
  for (int p = 0; p < 8; p++) {
    PGRAPHVshState s{};
    s.surface_scale_factor = 1;
    s.uniform_attrs = static_cast<uint16_t>(rng());
    s.program_length = 1 + rng() % 16;
    for (uint32_t i = 0; i < s.program_length; i++) {
      // The final bit stays random here, unlike in RandomPrograms, so translation may end before
      // program_length is reached.
      for (int w = 0; w < 4; w++) s.program_data[i][w] = static_cast<uint32_t>(rng());
    }
    states.push_back(s);
  }
  for (size_t i = 0; i < states.size(); i++) {
    for (uint8_t push = 0; push < 2; push++) {  // push constants exist only in Vulkan
      const std::string path = dir / (std::to_string(i) + "_" + std::to_string(push) + ".vert");
      std::ofstream(path) << take_text(pgraph_glsl_gen_vsh(&states[i], {0, 0, push, 0, 0}));
      // Without -V glslangValidator applies the OpenGL rules instead of the Vulkan ones. It takes
      // the shader stage from the .vert extension, so the file name must keep it.
      const std::string cmd = "glslangValidator " + path + " > " + path + ".log 2>&1";
      if (system(cmd.c_str()) != 0) {
        std::ifstream log(path + ".log");
        ADD_FAILURE() << "state " << i << ":\n" << std::string(std::istreambuf_iterator<char>(log), {});
      }
    }
  }
}

// ---- Emitted text -----------------------------------------------------------------------

std::string prog_text(const std::vector<VshSlot>& slots, PGRAPHVshState s = {}) {
  // The caller's state is a copy, and its scale factor, length and leading program words are
  // overwritten here. The slots must fit in program_data, as nothing checks their number. Each
  // slot is four 32-bit words, hence the 16 bytes.
  s.surface_scale_factor = 1;
  s.program_length = static_cast<uint32_t>(slots.size());
  for (size_t i = 0; i < slots.size(); i++) memcpy(s.program_data[i], slots[i].w, 16);
  return take_text(pgraph_glsl_gen_vsh(&s, {1, 0, 0, 0, 0}));
}

// The code of one slot as the generator emits it.
std::string slot_code(const VshSlot& slot) {
  PGRAPHShaderText* header = pgraph_shader_text_new();
  PGRAPHShaderText* body = pgraph_shader_text_new();
  pgraph_glsl_gen_vsh_prog(0x2078, slot.w, 1, header, body);
  // The generator needs a header to write to, but only the body is compared, so the header's
  // reference is dropped unread.
  pgraph_shader_text_unref(header);
  const std::string b = take_text(body);
  // "  /* Slot ... */\n  %s\n": drop the two spaces and the newline around the code.
  const size_t start = b.find("*/\n") + 5;
  return b.substr(start, b.find("  oPos.xy = round") - start - 1);
}

// The sources are fixed: A is R2, B is v3 and C is R3, each with the identity swizzle, so the
// expected texts below can be read without looking up fields. In the masks the highest bit is x
// and the lowest is w: 0x8 writes x, 0x3 writes zw.
VshSlot op(uint32_t mac, uint32_t ilu, uint32_t out_temp, uint32_t mac_mask, uint32_t ilu_mask) {
  VshSlot s;
  s.set({{VSH_FIELD_MAC_OP, mac}, {VSH_FIELD_ILU_OP, ilu}, {VSH_FIELD_OUT_TEMP, out_temp},
         {VSH_FIELD_OUT_MAC_MASK, mac_mask}, {VSH_FIELD_OUT_ILU_MASK, ilu_mask},
         {VSH_FIELD_A_MUX, 1}, {VSH_FIELD_A_TEMP, 2}, {VSH_FIELD_B_MUX, 2}, {VSH_FIELD_INPUT_INDEX, 3},
         {VSH_FIELD_C_MUX, 1}, {VSH_FIELD_C_TEMP_LOW, 3}});
  vsh_identity_swizzle(s, VSH_FIELD_A_SWIZZLE_X);
  vsh_identity_swizzle(s, VSH_FIELD_B_SWIZZLE_X);
  vsh_identity_swizzle(s, VSH_FIELD_C_SWIZZLE_X);
  return s;
}

// A mux of 0 sends the MAC result to the output and 1 sends the ILU result. With orb 0 the address
// means a constant instead of an output register. The slot is taken by value, so the caller's slot
// is unchanged.
VshSlot with_output(VshSlot s, uint32_t addr, uint32_t mask, uint32_t mux, uint32_t orb = 1) {
  return s.set({{VSH_FIELD_OUT_ADDRESS, addr}, {VSH_FIELD_OUT_O_MASK, mask}, {VSH_FIELD_OUT_MUX, mux},
                {VSH_FIELD_OUT_ORB, orb}});
}

TEST(VshText, ProgramSlots) {
  // Source A is a negated constant, c[A0+7], with x in all four swizzle places. The emitted test
  // compares as unsigned, so a negative index fails it too: A0 = -8 gives -1, which converts to
  // 4294967295, is not below 192 and reads as zero.
  VshSlot rel = op(1, 0, 0, 0xF, 0);
  rel.set({{VSH_FIELD_A_MUX, 3}, {VSH_FIELD_A0_RELATIVE, 1}, {VSH_FIELD_CONST_INDEX, 7},
           {VSH_FIELD_A_NEGATE, 1}});
  // This relies on the four swizzle fields of A having consecutive ids, x first.
  for (uint32_t i = 0; i < 4; i++) rel.set(VSH_FIELD_A_SWIZZLE_X + i, 0);
  // Both halves of a paired slot must read the registers as they were before the slot. The MAC
  // result therefore waits in _temp_vec, or _temp_addr for ARL, until the ILU has read its source.
  // R12 and oPos are the same position, so results for oPos wait in _temp_res when the slot also
  // touches R12. C is shared between the halves: beside RSQ the MAD also reads R3.x. R12 as source
  // C is split over two fields, high 3 and low 0, that is 3 * 4 + 0.
  const struct {
    const char* name;
    VshSlot slot;
    std::string code;  // exactly, or with has/lacks below
  } exact[] = {
      {"neither operation", VshSlot(), ""},
      {"paired MAC and ILU", op(4, 4, 5, 0x3, 0x8),
       "  MAD(_temp_vec,zw, R2, v3, R3.x);\n  RSQ(R1,x, R3.x);\n  R5.zw = _temp_vec.zw;\n"},
      {"MAD to R1 beside RSQ: only the RSQ writes R1", op(4, 4, 1, 0xF, 0x8), "  RSQ(R1,x, R3.x);\n"},
      {"MAD to R1 beside RSQ keeps its output write", with_output(op(4, 4, 1, 0xF, 0x8), 3, 0xF, 0),
       "  MAD(oD0,xyzw, R2, v3, R3.x);\n  RSQ(R1,x, R3.x);\n"},
      {"the ILU beside a MAC writes R1", op(1, 1, 7, 0, 0x1), "  MOV(R1,w, R3);\n"},
      {"packed oFog mask", with_output(op(1, 0, 0, 0, 0), 5, 0x4, 0), "  MOV(oFog,x, R2);\n"},
      {"relative constant", rel, "  MOV(R0,xyzw, -(uint(A0+7) < 192u ? c[A0+7] : vec4(0.0)).x);\n"},
      {"MAC 14 emits nothing", op(14, 0, 0, 0xF, 0), ""},
      {"output 1 is dropped", with_output(op(1, 0, 0, 0, 0), 1, 0xF, 0), ""},
      {"output 15 is dropped", with_output(op(1, 0, 0, 0, 0), 15, 0xF, 0), ""},
      {"constant write is dropped", with_output(op(1, 0, 0, 0, 0), 9, 0xF, 0, 0), ""},
      {"ARL routing its output to the MAC loads only A0", with_output(op(13, 0, 0, 0, 0), 3, 0xF, 0),
       "  ARL(A0, R2);\n"},
      {"paired ARL", op(13, 2, 0, 0, 0x8), "  ARL(_temp_addr, R2);\n  RCP(R1,x, R3.x);\n  A0 = _temp_addr;\n"},
      {"R13 reads zero, R13 writes dropped", op(1, 0, 13, 0xF, 0).set(VSH_FIELD_A_TEMP, 13), ""},
      {"R13 read", op(1, 0, 4, 0xF, 0).set(VSH_FIELD_A_TEMP, 14), "  MOV(R4,xyzw, vec4(0.0));\n"},
      {"source 0 reads zero", op(1, 0, 4, 0xF, 0).set(VSH_FIELD_A_MUX, 0), "  MOV(R4,xyzw, vec4(0.0));\n"},
      {"constant 200 reads zero", op(1, 0, 4, 0xF, 0).set({{VSH_FIELD_A_MUX, 3}, {VSH_FIELD_CONST_INDEX, 200}}),
       "  MOV(R4,xyzw, vec4(0.0));\n"},
      {"MAC to oPos beside an ILU reading R12 writes oPos last",
       with_output(op(1, 2, 4, 0x8, 0x1).set({{VSH_FIELD_C_TEMP_HIGH, 3}, {VSH_FIELD_C_TEMP_LOW, 0}}), 0, 0xF, 0),
       "  MOV(_temp_res,xyzw, R2);\n  _temp_vec.x = _temp_res.x;\n  RCP(R1,w, R12.x);\n"
       "  oPos.xyzw = _temp_res.xyzw;\n  R4.x = _temp_vec.x;\n"},
      {"ILU to oPos beside a MAC writing R12 writes oPos last", with_output(op(1, 2, 12, 0x8, 0), 0, 0xF, 1),
       "  MOV(_temp_vec,x, R2);\n  RCP(_temp_res,xyzw, R3.x);\n  R12.x = _temp_vec.x;\n"
       "  oPos.xyzw = _temp_res.xyzw;\n"},
      {"reading the position while writing it twice", with_output(op(1, 0, 4, 0x3, 0).set(VSH_FIELD_A_TEMP, 12), 0, 0xC, 0),
       "  MOV(_temp_res,xyzw, R12);\n  oPos.xy = _temp_res.xy;\n  R4.zw = _temp_res.zw;\n"},
  };
  // The comparison is exact, so a change in spacing or statement order in the generator fails here
  // even if the GLSL means the same.
  for (const auto& c : exact) EXPECT_EQ(slot_code(c.slot), c.code) << c.name;

  // Swizzle forms.
  VshSlot sw = op(1, 0, 0, 0xF, 0);
  const struct {
    uint32_t s[4];
    const char* text;
  } swizzles[] = {{{1, 1, 1, 1}, ".y"}, {{0, 1, 1, 1}, ".xy"}, {{0, 1, 2, 2}, ".xyz"}, {{3, 2, 1, 0}, ".wzyx"}};
  // Repeats of the last component are cut from the end: x, y, y, y becomes .xy, and x, y, z, z
  // becomes .xyz. An identity swizzle prints nothing, as the plain R2 in the table above shows.
  // All four fields are set on each pass, so nothing carries over from the pass before.
  for (const auto& z : swizzles) {
    for (uint32_t i = 0; i < 4; i++) sw.set(VSH_FIELD_A_SWIZZLE_X + i, z.s[i]);
    EXPECT_EQ(slot_code(sw), std::string("  MOV(R0,xyzw, R2") + z.text + ");\n");
  }

  // A slot with neither operation: its comment and a line of two spaces; no
  // slots: the definitions and the epilogue.
  const std::string empty = prog_text({VshSlot()});
  EXPECT_TRUE(contains(empty, "  /* Slot 0: 0x00000000 0x00000000 0x00000000 0x00000000 */\n  \n"));
  PGRAPHVshState none{};
  none.surface_scale_factor = 1;
  // With fixed_function and program_length both zero the generator takes the program path but has
  // no slot to translate.
  const std::string no_slots = take_text(pgraph_glsl_gen_vsh(&none, {1, 0, 0, 0, 0}));
  EXPECT_FALSE(contains(no_slots, "/* Slot"));
  EXPECT_TRUE(contains(no_slots, "  precise vec4 vtxPos = oPos;\n  oPos.xy = (2.0f * oPos.xy - surfaceSize)"));
  // Translation stops after the final slot.
  VshSlot fin = op(1, 0, 0, 0xF, 0);
  fin.set(VSH_FIELD_FINAL, 1);
  // program_length is 2 here, so the second slot is left out because of the final bit and not
  // because of the length.
  EXPECT_FALSE(contains(prog_text({fin, op(1, 0, 1, 0xF, 0)}), "Slot 1"));
}

TEST(VshText, ShaderEdges) {
  PGRAPHVshState ff = ff_base();
  // No push-constant block without uniform attributes.
  const std::string no_uniform = take_text(pgraph_glsl_gen_vsh(&ff, {1, 0, 1, 0, 0}));
  EXPECT_FALSE(contains(no_uniform, "PushConstants"));
  EXPECT_FALSE(contains(no_uniform, "inlineValue"));
  // Bits 3 and 4 select v3 and v4. The push-constant array holds only the attributes in use,
  // numbered in order of their bits, so v3 reads element 0 and v4 element 1. In the uniform block
  // the array has all 16 elements whatever the mask.
  ff.uniform_attrs = 0x0018;
  const std::string pushed = take_text(pgraph_glsl_gen_vsh(&ff, {1, 0, 1, 0, 0}));
  EXPECT_TRUE(contains(pushed, "layout(push_constant) uniform PushConstants {\n    vec4 inlineValue[2];\n};"));
  EXPECT_TRUE(contains(pushed, "vec4 v3 = inlineValue[0];\nvec4 v4 = inlineValue[1];\n"));
  const std::string in_block = take_text(pgraph_glsl_gen_vsh(&ff, {1, 0, 0, 0, 0}));
  EXPECT_TRUE(contains(in_block, "    vec4 inlineValue[16];\n"));
  EXPECT_FALSE(contains(in_block, "PushConstants"));

  // Point size: 0.5 becomes 1 in fixed function, stays in a program; 0 is 1.
  const struct {
    bool ff;
    float size;
    const char* line;
  } sizes[] = {{true, 0.5f, "  oPts.x = 1.000000 * 1;\n"},
               {false, 0.5f, "  oPts.x = 0.500000 * 1;\n"},
               {true, 0.0f, "  oPts.x = 1.000000 * 1;\n"},
               {false, 0.0f, "  oPts.x = 1.000000 * 1;\n"}};
  for (const auto& c : sizes) {
    // The program cases leave program_length at 0, since the point size line is emitted even
    // without slots. The size from the table replaces the 1.0 set by ff_base.
    PGRAPHVshState s = c.ff ? ff_base() : PGRAPHVshState{};
    s.surface_scale_factor = 1;
    s.point_size = c.size;
    EXPECT_TRUE(contains(take_text(pgraph_glsl_gen_vsh(&s, {1, 0, 0, 0, 0})), c.line)) << c.ff << " " << c.size;
  }

  // Fog: an infinite distance gives 1 in mode 1 and 0 in mode 5; off, 2 and 6 give 1.
  const struct {
    uint8_t enable;
    uint32_t mode;
    const char* line;
  } fogs[] = {{1, 1, "isinf(fogDistance) ? vec4(1.000000)"},
              {1, 5, "isinf(fogDistance) ? vec4(0.000000)"},
              {1, 5, "  fogFactor = abs(fogFactor);\n"},
              {0, 0, "  oFog = vec4(1.0);\n"},
              {1, 2, "  oFog = vec4(1.0);\n"},
              {1, 6, "  oFog = vec4(1.0);\n"}};
  // Mode 5 has two rows because two separate parts of its text are checked: the value at infinite
  // distance and the absolute value taken of the factor.
  for (const auto& f : fogs) {
    PGRAPHVshState s = ff_base();
    s.fog_enable = f.enable;
    s.fog_mode = f.mode;
    EXPECT_TRUE(contains(take_text(pgraph_glsl_gen_vsh(&s, {1, 0, 0, 0, 0})), f.line)) << f.mode;
  }

  // Skinning mode 1: matrix 0 takes weight.x, matrix 1 what is left.
  PGRAPHVshState skin = ff_base();
  skin.skinning = 1;
  // The fragment is matched as one string because the order matters: weight_n must be reduced by
  // weight.x before matrix 1 is applied with it.
  EXPECT_TRUE(contains(take_text(pgraph_glsl_gen_vsh(&skin, {1, 0, 0, 0, 0})),
                       "    weight_i = weight.x;\n    weight_n -= weight_i;\n"
                       "    tPosition += (position * modelViewMat0).xyzw * weight_i;\n"
                       "    tPosition += (position * modelViewMat1).xyzw * weight_n;\n"));

  // Prefixed varyings and the attribute forms.
  PGRAPHVshState attrs = ff_base();
  // Attribute 1 is packed and attribute 3 swizzled. The packed one arrives as an int named v1_cmp
  // and the swizzled one as v3_sw; both are then turned into locals named v1 and v3, so the code
  // after them can use the plain names.
  attrs.packed_attrs = 0x2;
  attrs.swizzle_attrs = 0x8;
  const std::string a = take_text(pgraph_glsl_gen_vsh(&attrs, {1, 1, 0, 0, 0}));
  // The prefix works through macros: code that writes vtxD0 ends up writing v_vtxD0 without being
  // generated differently.
  EXPECT_TRUE(contains(a, "#define vtxD0 v_vtxD0\n"));
  EXPECT_TRUE(contains(a, "#define triMZ v_triMZ\n"));
  EXPECT_TRUE(contains(a, "layout(location = 1) in int v1_cmp;\n"));
  EXPECT_TRUE(contains(a, "  vec4 v1 = decompress_11_11_10(v1_cmp);\n"));
  EXPECT_TRUE(contains(a, "  vec4 v3 = v3_sw.bgra;\n"));
}

}  // namespace
