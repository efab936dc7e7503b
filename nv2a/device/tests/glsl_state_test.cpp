// The shader state as a file format and a cache key: where each field lands,
// what a capture keeps and drops, when the dirty check asks for a new
// capture, and the uniform values computed from PGRAPH.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_private.h"

namespace {

using StateFn = std::function<void(NV2APgraphState*)>;

// Copies the bytes with memcpy because reading a float through an integer pointer breaks the
// aliasing rules. Registers hold floats as raw patterns, so bits(2.0f) gives 0x40000000.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Owns one value-initialised state on the heap. Each test builds its own, so registers set in one
// case cannot reach the next. The zeta format starts at 2, which lets a case that sets it to 1
// count as a change.
struct Pg {
  std::unique_ptr<NV2APgraphState> pg{new NV2APgraphState()};
  Pg() { pg->surface_layout.zeta_format = 2; }
  NV2APgraphState* operator->() { return pg.get(); }
  NV2APgraphState* get() { return pg.get(); }
  // A plain store into regs that does not go through pgraph_reg_write. The dirty table therefore
  // makes its register changes with pgraph_reg_write and uses this one only to build the base
  // state.
  void reg(uint32_t r, uint32_t v) { pg->regs[r] = v; }
  PGRAPHShaderState capture() { return pgraph_glsl_get_shader_state(pg.get()); }
};

// Texture stage 1 enabled, projective 2D on a swizzled A8R8G8B8 image whose
// border comes from the register (so no bordered sizes).
void stage1_on(NV2APgraphState* pg) {
  // Each stage has a five-bit field in 0x199C, so stage 1 starts at bit 5. The per-stage registers
  // step by 4 instead: stage 1 is 0x19D0 in the bank at 0x19CC and 0x1A08 in the bank at 0x1A04.
  pg->regs[0x199C] = 1u << 5;
  pg->regs[0x19D0] = 1u << 30;
  pg->regs[0x1A08] = 0x06u << 8 | 2u << 6 | 1u << 3;
}
// Clears the seven-bit format field first, because OR alone would mix the codes: 0x06 | 0x12 is
// 0x16. After stage1_on the register is 0x688, and format 0x12 makes it 0x1288 with the low byte
// kept. f is not masked, so it must fit in seven bits.
void set_format(NV2APgraphState* pg, uint32_t f) {
  pg->regs[0x1A08] = (pg->regs[0x1A08] & ~(0x7Fu << 8)) | f << 8;
}

// Shared by every use of the probe renderer, which hands out its address. It must outlive each
// capture, and a case that fills it leaves its values behind until the layout loop clears them.
int16_t s_codes[4];
void* gpu_properties() { return s_codes; }
// Built in a lambda from a value-initialised entry, so each operation other than
// get_gpu_properties stays null or zero.
const PGRAPHRendererEntry kProbeRenderer = [] {
  PGRAPHRendererEntry e{};
  e.type = 7;
  e.name = "probe";
  e.ops.get_gpu_properties = gpu_properties;
  return e;
}();

// A half-open byte range: offset is inside, offset + size is the first byte outside.
struct Range {
  size_t offset, size;
};
// base is applied to both states and change to the second only, so whatever a field needs in order
// to be captured goes in base and does not show up as a difference.
struct LayoutCase {
  const char* field;
  std::vector<Range> ranges;  // every byte that may change, and each must
  StateFn base, change;
};

// Serves as the base for fields that show up from the default state, and as the change in the
// dirty table's row where nothing happens.
void none(NV2APgraphState*) {}
// ORs its bits in, so it can be stacked on a base without wiping it, but it can only set bits.
// Rows that clear a bit or replace a field need their own lambda. The arguments are captured by
// value because the function runs after this call has returned.
StateFn reg(uint32_t r, uint32_t v) {
  return [=](NV2APgraphState* pg) { pg->regs[r] |= v; };
}
// Each field, changed alone from a base state, changes exactly its own bytes
// in the record (smooth shading and w-buffering live in three parts).
TEST(ShaderStateLayout, EachFieldLandsAtItsOffsetAndNowhereElse) {
  // Base for the fog rows. Without the enable bit the capture leaves fog_mode 0, and the changed
  // mode would not show.
  const StateFn fog_on = reg(0x1958, 1u << 8);
  // The bit in 0x0FB4 selects a vertex program instead of fixed function, and bit 0 of a slot's
  // fourth word ends the program. The base is thus a program of one slot.
  const StateFn program = [](NV2APgraphState* pg) {
    pg->regs[0x0FB4] = 0x40000000;
    pg->kelvin.program_slots[0][3] = 1;
  };
  const StateFn strip = [](NV2APgraphState* pg) { pg->open_primitive = 6; };
  // Array rows write the offset as field start plus element. Stage 1 Q of texgen is coordinate 4 *
  // 1 + 3 = 7, four bytes each, hence 80 + 28. Program data starts at 208 with 16 bytes a slot,
  // and 136 slots end at 208 + 2176 = 2384, where program_length begins. A field inserted in the
  // record moves the offset of each later row.
  const LayoutCase cases[] = {
      {"surface_scale_factor",
       {{0, 4}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.surface_scale_factor = 3; }},
      {"packed_attrs",
       {{4, 2}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.packed_attr_mask = 0x8001; }},
      {"uniform_attrs",
       {{6, 2}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.uniform_attr_mask = 0x8002; }},
      {"swizzle_attrs",
       {{8, 2}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.swizzle_attr_mask = 0x8004; }},
      {"fog_enable", {{10, 1}}, none, fog_on},
      {"fog_mode", {{12, 4}}, fog_on, reg(0x1958, 5u << 16)},
      {"specular_enable", {{16, 1}}, none, reg(0x0FB8, 1u << 16)},
      {"separate_specular", {{17, 1}}, none, reg(0x0FB8, 1u << 18)},
      {"ignore_specular_alpha", {{18, 1}}, none, reg(0x0FB8, 1u << 17)},
      {"specular_power",
       {{20, 4}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.specularPower = 2; }},
      {"back_specular_power",
       {{24, 4}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.backSpecularPower = 2; }},
      {"point_params_enable", {{28, 1}}, none, reg(0x0FB4, 1u << 25)},
      {"point_size", {{32, 4}}, none, reg(0x198C, 12)},
      {"point_params",
       {{36, 32}},
       reg(0x0FB4, 1u << 25),
       [](NV2APgraphState* pg) {
         // Fills the eight floats behind the 32-byte range. The base turns point parameters on
         // first.
         for (float& p : pg->kelvin.pointParams) p = 1;
       }},
      {"smooth_shading", {{68, 1}, {2400, 1}, {2757, 1}}, none, reg(0x1958, 1u << 7)},
      {"z_perspective", {{69, 1}, {2402, 1}, {2759, 1}}, none, reg(0x194C, 1u << 23)},
      {"fixed_function (an empty store copies through slot 135)",
       {{70, 1}, {2384, 4}},
       none,
       reg(0x0FB4, 0x40000000)},
      {"normalize", {{72, 1}}, none, reg(0x0FB8, 1u << 27)},
      {"texture_matrix_enable",
       {{73, 4}},
       none,
       [](NV2APgraphState* pg) { pg->kelvin.texmat_enable[2] = true; }},
      {"texgen stage 0 S", {{80, 4}}, none, reg(0x0FC0, 1u << 4)},
      {"texgen stage 1 Q", {{80 + 28, 4}}, none, reg(0x0FC0, 5u << 29)},
      {"texgen stage 3 Q", {{80 + 60, 4}}, none, reg(0x0FBC, 2u << 29)},
      {"foggen", {{144, 4}}, fog_on, reg(0x0FB4, 2u << 22)},
      {"skinning", {{148, 4}}, none, reg(0x0FB4, 3u << 26)},
      {"lighting", {{152, 1}}, none, reg(0x0FB8, 1u << 31)},
      {"light 7", {{156 + 28, 4}}, reg(0x0FB8, 1u << 31), reg(0x0FB4, 3u << 14)},
      {"emission_src", {{188, 4}}, none, reg(0x0FB8, 2u << 25)},
      {"ambient_src", {{192, 4}}, none, reg(0x0FB8, 1u << 23)},
      {"diffuse_src", {{196, 4}}, none, reg(0x0FB8, 2u << 21)},
      {"specular_src", {{200, 4}}, none, reg(0x0FB8, 3u << 19)},
      {"local_eye", {{204, 1}}, none, reg(0x0FB8, 1u << 30)},
      {"program_data",
       {{208 + 4, 4}},
       program,
       [](NV2APgraphState* pg) { pg->kelvin.program_slots[0][1] = 0x1234; }},
      {"program_length",
       {{208 + 12, 4}, {208 + 16 + 12, 4}, {2384, 4}},
       program,
       [](NV2APgraphState* pg) {
         // Moves the final bit from slot 0 to slot 1. The last word of both slots changes and the
         // length goes from 1 to 2, which accounts for the three ranges of this row.
         pg->kelvin.program_slots[0][3] = 0;
         pg->kelvin.program_slots[1][3] = 1;
       }},
      {"primitive_mode", {{2388, 4}}, none, [](NV2APgraphState* pg) { pg->open_primitive = 4; }},
      {"polygon_front_mode", {{2392, 4}}, none, reg(0x1990, 2)},
      {"polygon_back_mode", {{2396, 4}}, none, reg(0x1990, 1u << 2)},
      {"first_vertex_provoking", {{2401, 1}}, none, reg(0x1958, 1)},
      {"tri_rotation_even",
       {{2404, 2}},
       strip,
       [](NV2APgraphState* pg) {
         // Entry 1 feeds the even rotation and entry 2 the odd one. Only the changed state gets
         // the renderer, so the other state does not see these codes although the array is shared.
         s_codes[1] = 2;
         pg->renderer = &kProbeRenderer;
       }},
      {"tri_rotation_odd",
       {{2406, 2}},
       strip,
       [](NV2APgraphState* pg) {
         s_codes[2] = 1;
         pg->renderer = &kProbeRenderer;
       }},
      {"combiner_control", {{2408, 4}}, none, reg(0x1940, 0x100)},
      {"stage_program", {{2412, 4}}, none, reg(0x199C, 1u << 10)},
      {"other_stage_input", {{2416, 4}}, none, reg(0x1998, 0x00300123)},
      {"final_inputs_0", {{2420, 4}}, none, reg(0x1944, 0x01020304)},
      {"final_inputs_1", {{2424, 4}}, none, reg(0x1948, 0x01020300)},
      {"rgb_inputs 7", {{2428 + 28, 4}}, reg(0x1940, 8), reg(0x1900 + 28, 0x55)},
      {"rgb_outputs 7", {{2460 + 28, 4}}, reg(0x1940, 8), reg(0x1920 + 28, 0x55)},
      {"alpha_inputs 7", {{2492 + 28, 4}}, reg(0x1940, 8), reg(0x18C0 + 28, 0x55)},
      {"alpha_outputs 7", {{2524 + 28, 4}}, reg(0x1940, 8), reg(0x18E0 + 28, 0x55)},
      {"point_sprite", {{2556, 1}}, none, reg(0x1990, 1u << 9)},
      {"rect_tex 1", {{2558, 1}}, stage1_on, [](NV2APgraphState* pg) { set_format(pg, 0x12); }},
      {"snorm_tex 1", {{2562, 1}}, stage1_on, [](NV2APgraphState* pg) { set_format(pg, 0x27); }},
      {"compare_mode 1 T", {{2565 + 5, 1}}, none, reg(0x1994, 1u << 5)},
      {"alphakill 1", {{2582, 1}}, stage1_on, reg(0x19D0, 1u << 2)},
      {"colorkey_mode 1", {{2592, 4}}, stage1_on, reg(0x19D0, 2)},
      {"conv_kernel 1", {{2608, 4}}, stage1_on, reg(0x19F8, 7u << 16 | 2u << 13)},
      {"depth24_tex 1 (a linear depth format)",
       {{2558, 1}, {2621, 1}, {2741, 1}},
       stage1_on,
       [](NV2APgraphState* pg) { set_format(pg, 0x2E); }},
      {"dim_tex 1", {{2628, 4}}, stage1_on, reg(0x1A08, 3u << 6)},
      {"cubemap 1", {{2641, 1}}, stage1_on, reg(0x1A08, 1u << 2)},
      {"border sizes 1",
       {{2644 + 12, 12}, {2692 + 12, 12}},
       stage1_on,
       [](NV2APgraphState* pg) { pg->regs[0x1A08] &= ~(1u << 3); }},
      {"shadow_map 1", {{2741, 1}}, stage1_on, [](NV2APgraphState* pg) { set_format(pg, 0x2C); }},
      {"shadow_depth_func", {{2744, 4}}, none, reg(0x19A4, 5)},
      {"alpha_test", {{2748, 1}}, none, reg(0x194C, 1u << 12)},
      {"alpha_func", {{2752, 4}}, none, reg(0x194C, 6u << 8)},
      {"window_clip_exclusive", {{2756, 1}}, none, reg(0x1990, 1u << 31)},
      {"depth_clipping", {{2758, 1}}, none, reg(0x1A84, 1u << 4)},
      {"zeta_format (and the depth format it gives)",
       {{2760, 4}, {2764, 4}},
       none,
       [](NV2APgraphState* pg) { pg->surface_layout.zeta_format = 1; }},
      {"depth_format", {{2764, 4}}, none, reg(0x1990, 1u << 29)},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.field);
    // The array is static, so a code written by the even row would otherwise still be there for
    // the odd row and change bytes outside its range.
    memset(s_codes, 0, sizeof s_codes);
    Pg a, b;
    c.base(a.get());
    c.base(b.get());
    c.change(b.get());
    const PGRAPHShaderState sa = a.capture(), sb = b.capture();
    const auto* pa = reinterpret_cast<const uint8_t*>(&sa);
    const auto* pb = reinterpret_cast<const uint8_t*>(&sb);
    // A range passes if at least one of its bytes differs. An integer going from 0 to 1 alters one
    // byte of four, so the check cannot ask for a difference in each byte.
    for (const Range& r : c.ranges) {
      EXPECT_NE(memcmp(pa + r.offset, pb + r.offset, r.size), 0) << "offset " << r.offset;
    }
    // Walks the whole record, gaps between fields included. Byte 11, between fog_enable at 10 and
    // fog_mode at 12, is compared too, so the capture has to give such gaps a fixed value.
    for (size_t i = 0; i < sizeof sa; i++) {
      bool inside = false;
      for (const Range& r : c.ranges) inside |= i >= r.offset && i < r.offset + r.size;
      if (!inside) {
        EXPECT_EQ(pa[i], pb[i]) << "byte " << i;
      }
    }
  }
}

// What a capture keeps and what it leaves 0.
TEST(ShaderStateCapture, Rules) {
  // setup fills a fresh state and check reads the record captured from it.
  struct Case {
    const char* name;
    StateFn setup;
    std::function<void(const PGRAPHShaderState&)> check;
  };
  // Each word names its own place: slot 10, word 3 holds 0xA06. The word index is shifted left by
  // one to keep bit 0 clear, so no slot ends the program until a case sets that bit.
  const auto program_slots = [](NV2APgraphState* pg) {
    for (uint32_t s = 0; s < NV2A_PROGRAM_SLOTS; s++) {
      for (uint32_t w = 0; w < 4; w++) pg->kelvin.program_slots[s][w] = s << 8 | w << 1;
    }
  };
  const Case cases[] = {
      {"fixed function leaves the program fields 0",
       [&](NV2APgraphState* pg) {
         // The slots hold what would be a four-slot program ending in slot 3. Nonzero contents are
         // needed here, since empty slots would look the same whether they were copied or not.
         program_slots(pg);
         pg->kelvin.program_slots[3][3] |= 1;
       },
       [](const PGRAPHShaderState& s) {
         EXPECT_EQ(s.vsh.program_length, 0u);
         const PGRAPHShaderState zero{};
         EXPECT_EQ(memcmp(s.vsh.program_data, zero.vsh.program_data, sizeof zero.vsh.program_data),
                   0);
       }},
      {"a program leaves every fixed-function field 0",
       [](NV2APgraphState* pg) {
         // All ones turns on each fixed-function switch in these registers together with the
         // program bit, so the zeros checked below come from the program mode and not from empty
         // registers.
         pg->regs[0x0FB4] = 0xFFFFFFFF;
         pg->regs[0x0FB8] = 0xFFFFFFFF;
         pg->regs[0x0FBC] = pg->regs[0x0FC0] = 0xFFFFFFFF;
         pg->regs[0x1958] = 0xFFFFFFFF;
         for (bool& t : pg->kelvin.texmat_enable) t = true;
       },
       [](const PGRAPHShaderState& s) {
         EXPECT_EQ(s.vsh.fixed_function, 0);
         EXPECT_EQ(s.vsh.normalize, 0);
         for (int i = 0; i < 4; i++) EXPECT_EQ(s.vsh.texture_matrix_enable[i], 0);
         for (auto& st : s.vsh.texgen)
           for (uint32_t c : st) EXPECT_EQ(c, 0u);
         EXPECT_EQ(s.vsh.foggen, 0u);
         EXPECT_EQ(s.vsh.skinning, 0u);
         EXPECT_EQ(s.vsh.lighting, 0);
         for (uint32_t l : s.vsh.light) EXPECT_EQ(l, 0u);
         EXPECT_EQ(s.vsh.emission_src, 0u);
         EXPECT_EQ(s.vsh.program_length, 0u);  // start slot 255
       }},
      {"a final bit in the start slot copies one slot",
       [&](NV2APgraphState* pg) {
         // The fill has to come before the final bit is set, because it overwrites whole words and
         // would clear that bit again.
         program_slots(pg);
         pg->regs[0x0FB4] = 0x40000000;
         pg->regs[0x0FB8] = 10u << 8;
         pg->kelvin.program_slots[10][3] |= 1;
       },
       [](const PGRAPHShaderState& s) {
         // The copy is rebased: slot 10 lands in element 0. Had the copy run one slot too far,
         // element 1 would hold 11 << 8 instead of 0.
         EXPECT_EQ(s.vsh.program_length, 1u);
         EXPECT_EQ(s.vsh.program_data[0][0], 10u << 8);
         EXPECT_EQ(s.vsh.program_data[0][3], (10u << 8 | 6) | 1);
         EXPECT_EQ(s.vsh.program_data[1][0], 0u);
       }},
      {"no final bit copies through slot 135",
       [&](NV2APgraphState* pg) {
         program_slots(pg);
         pg->regs[0x0FB4] = 0x40000000;
         pg->regs[0x0FB8] = 100u << 8;
       },
       [](const PGRAPHShaderState& s) {
         // The length counts from the start slot: 136 - 100 = 36. Slot 135 lands in element 35,
         // and the element after it stays 0.
         EXPECT_EQ(s.vsh.program_length, 36u);
         EXPECT_EQ(s.vsh.program_data[35][2], 135u << 8 | 4);
         EXPECT_EQ(s.vsh.program_data[36][2], 0u);
       }},
      {"start slot 136 gives an empty program",
       [&](NV2APgraphState* pg) {
         program_slots(pg);
         pg->regs[0x0FB4] = 0x40000000;
         pg->regs[0x0FB8] = 136u << 8;
       },
       [](const PGRAPHShaderState& s) { EXPECT_EQ(s.vsh.program_length, 0u); }},
      {"fog_mode stays 0 while fog is off", reg(0x1958, 7u << 16),
       [](const PGRAPHShaderState& s) { EXPECT_EQ(s.vsh.fog_mode, 0u); }},
      {"a combiner count above 8 captures eight stages",
       [](NV2APgraphState* pg) {
         // Asks for 255 stages where the register banks hold eight. The values k + 1 let the last
         // stage be recognised as 8, and the alpha bank is left empty to show that its neighbour's
         // values do not spill into it.
         pg->regs[0x1940] = 0xFF;
         for (uint32_t k = 0; k < 8; k++) pg->regs[0x1900 + 4 * k] = k + 1;
       },
       [](const PGRAPHShaderState& s) {
         EXPECT_EQ(s.psh.rgb_inputs[7], 8u);
         EXPECT_EQ(s.psh.alpha_inputs[0], 0u);
       }},
      {"bordered 4 x 4",
       [](NV2APgraphState* pg) {
         // The second write replaces the value from stage1_on and leaves bit 3 clear, which is
         // what makes the capture fill in the border sizes. The size fields are powers of two: 2
         // gives 4 texels.
         stage1_on(pg);
         pg->regs[0x1A08] = 0x06u << 8 | 2u << 6 | 2u << 20 | 2u << 24;
       },
       [](const PGRAPHShaderState& s) {
         // The bordered image is held at a larger real size than its logical one. 4 texels sit in
         // 16 here and 64 sit in 128 in the next case, so neither a fixed factor of two nor a
         // fixed 16 passes both.
         EXPECT_EQ(s.psh.border_logical_size[1][0], 4.0f);
         EXPECT_EQ(s.psh.border_logical_size[1][1], 4.0f);
         EXPECT_EQ(s.psh.border_inv_real_size[1][0], 1.0f / 16);
       }},
      {"bordered 64 x 64",
       [](NV2APgraphState* pg) {
         stage1_on(pg);
         pg->regs[0x1A08] = 0x06u << 8 | 2u << 6 | 6u << 20 | 6u << 24;
       },
       [](const PGRAPHShaderState& s) {
         EXPECT_EQ(s.psh.border_logical_size[1][1], 64.0f);
         EXPECT_EQ(s.psh.border_inv_real_size[1][1], 1.0f / 128);
       }},
      {"signed bump source read by a later bump stage",
       [](NV2APgraphState* pg) {
         // Both stages are enabled, but only stage 0 has the signed format 0x28. Stage 1 keeps
         // 0x06, so the flag must follow each stage's own format and not that of the pair.
         pg->regs[0x199C] = 1u | 6u << 5;  // stage 1 bump-maps stage 0
         pg->regs[0x19CC] = pg->regs[0x19D0] = 1u << 30;
         pg->regs[0x1A04] = 0x28u << 8 | 2u << 6 | 1u << 3;
         pg->regs[0x1A08] = 0x06u << 8 | 2u << 6 | 1u << 3;
       },
       [](const PGRAPHShaderState& s) {
         EXPECT_EQ(s.psh.snorm_tex[0], 1);
         EXPECT_EQ(s.psh.snorm_tex[1], 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pg p;
    c.setup(p.get());
    c.check(p.capture());
  }
}

// A texture stage that is off leaves no trace, whatever its registers hold.
TEST(ShaderStateCapture, DisabledStagesCaptureIdentically) {
  // These cases use stage 2: its program field starts at bit 10 and its registers are 0x19D4,
  // 0x19FC and 0x1A0C.
  const struct {
    const char* name;
    uint32_t program, ctl0;
  } cases[] = {
      {"pass-through reads no texture", 4u << 10, 1u << 30},
      {"none reads no texture", 0, 1u << 30},
      {"enable bit clear", 1u << 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pg a, b;
    // Both states get the same switches, and the lines after this loop put extra settings into b
    // alone. Since a keeps those at zero, any trace of them in the record makes the two differ.
    for (Pg* p : {&a, &b}) {
      p->reg(0x199C, c.program);
      p->reg(0x19D4, c.ctl0);
    }
    // Keeps the case's own enable bit and adds only the low four bits. Overwriting the register
    // would turn the stage off in the first two cases and hide what their program values do.
    b.reg(0x19D4, c.ctl0 | 0xF);  // alpha kill, colour key
    b.reg(0x19FC, 7u << 16 | 1u << 13);
    b.reg(0x1A0C, 0x2Eu << 8 | 3u << 6 | 1u << 2 | 5u << 20);
    const PGRAPHShaderState sa = a.capture(), sb = b.capture();
    EXPECT_EQ(memcmp(&sa, &sb, sizeof sa), 0);
  }
}

// The record is bytewise comparable: no capture leaves stale bytes behind.
TEST(ShaderStateCapture, RecaptureIsBytewiseEqual) {
  Pg p;
  stage1_on(p.get());
  // Three combiner stages leave the remaining array elements unfilled, so the two records match
  // only if the capture gives those a fixed value as well.
  p.reg(0x1940, 3);
  const PGRAPHShaderState a = p.capture();
  const PGRAPHShaderState b = p.capture();
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

// The dirty check: a draw whose shader registers did not change needs no
// capture, and each listed register or value forces one.
TEST(ShaderStateDirty, Table) {
  // dirty is the expected answer after change has run on a state that has just been found
  // unchanged.
  struct Case {
    std::string name;
    StateFn change;
    bool dirty;
  };
  std::vector<Case> cases;
  // Flipping a bit guarantees a new value whatever the register holds, and pgraph_reg_write is the
  // path that records the change for the dirty check.
  auto write = [](uint32_t r) {
    return [r](NV2APgraphState* pg) { pgraph_reg_write(pg, r, pg->regs[r] ^ 0x10); };
  };
  // One buffer serves all rows. Each push_back copies it into a std::string, so the next snprintf
  // does not alter earlier names.
  char name[64];
  for (uint32_t r : {0x1940u, 0x1944u, 0x1948u, 0x194Cu, 0x1958u, 0x0FB8u, 0x0FB4u, 0x0FC0u,
                     0x0FBCu, 0x198Cu, 0x1990u, 0x1994u, 0x1998u, 0x199Cu, 0x19A4u, 0x1A84u}) {
    snprintf(name, sizeof name, "register 0x%04X", r);
    cases.push_back({name, write(r), true});
  }
  // The base state has three combiner stages.
  for (uint32_t base : {0x18C0u, 0x18E0u, 0x1900u, 0x1920u}) {
    // With a count of three the stages in use are 0 to 2, so base + 8 is the last one captured and
    // base + 12 the first one left out. A write there cannot change the record and must not cost a
    // capture.
    snprintf(name, sizeof name, "stage 2 of 0x%04X", base);
    cases.push_back({name, write(base + 8), true});
    snprintf(name, sizeof name, "stage 3 of 0x%04X (beyond the count)", base);
    cases.push_back({name, write(base + 12), false});
  }
  for (uint32_t i = 0; i < 4; i++) {
    for (uint32_t base : {0x19CCu, 0x19F4u, 0x1A04u}) {
      snprintf(name, sizeof name, "stage %u of 0x%04X", i, base);
      cases.push_back({name, write(base + 4 * i), true});
    }
    snprintf(name, sizeof name, "texmat_enable %u", i);
    // i is captured by value because the function runs long after the loop has ended. The base
    // state is fixed function, where these switches are part of the record.
    cases.push_back({name, [i](NV2APgraphState* pg) { pg->kelvin.texmat_enable[i] = true; }, true});
  }
  cases.push_back(
      {"uniform attributes", [](NV2APgraphState* pg) { pg->kelvin.uniform_attr_mask = 1; }, true});
  cases.push_back(
      {"swizzled attributes", [](NV2APgraphState* pg) { pg->kelvin.swizzle_attr_mask = 1; }, true});
  cases.push_back(
      {"packed attributes", [](NV2APgraphState* pg) { pg->kelvin.packed_attr_mask = 1; }, true});
  cases.push_back({"primitive", [](NV2APgraphState* pg) { pg->open_primitive = 8; }, true});
  cases.push_back(
      {"surface scale", [](NV2APgraphState* pg) { pg->kelvin.surface_scale_factor = 2; }, true});
  cases.push_back(
      {"zeta format", [](NV2APgraphState* pg) { pg->surface_layout.zeta_format = 1; }, true});
  // A new program is announced by this flag; the row changes no slot and still expects a capture.
  cases.push_back(
      {"program changed", [](NV2APgraphState* pg) { pg->kelvin.program_changed = true; }, true});
  cases.push_back({"nothing", none, false});
  // These registers feed values, not shader text: 0x1880 holds combiner constants and 0x1A44 a
  // window-clip bound. A change to them needs new uniforms, but the same shader still fits.
  for (uint32_t r : {0x1880u, 0x18A0u, 0x19ACu, 0x1980u, 0x1A44u, 0x1A64u, 0x181Cu, 0x1AA4u,
                     0x1AA8u, 0x1870u, 0x1A90u, 0x1804u}) {
    snprintf(name, sizeof name, "uniform-only register 0x%04X", r);
    cases.push_back({name, write(r), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pg p;
    p.reg(0x1940, 3);
    p->open_primitive = 5;
    const PGRAPHShaderState s = p.capture();
    // The order matters: capture first, then clear the map, so that what is marked afterwards is
    // newer than s.
    pgraph_clear_dirty_reg_map(p.get());
    // Without this check a row expecting true would also pass on a base state that was dirty from
    // the start. A failure here ends the whole table, not just the row.
    ASSERT_FALSE(pgraph_glsl_check_shader_state_dirty(p.get(), &s));
    c.change(p.get());
    EXPECT_EQ(pgraph_glsl_check_shader_state_dirty(p.get(), &s), c.dirty);
  }
}

// A program state keeps its texture-matrix switches 0: a switch left on must
// not force a capture on every draw.
TEST(ShaderStateDirty, ProgramStateIgnoresTextureMatrixSwitches) {
  Pg p;
  p.reg(0x0FB4, 0x40000000);
  // The live switch is true while the captured one is 0. A direct comparison of the two would
  // report a difference at each draw, and a new capture would not settle it.
  p->kelvin.texmat_enable[1] = true;
  const PGRAPHShaderState s = p.capture();
  pgraph_clear_dirty_reg_map(p.get());
  EXPECT_FALSE(pgraph_glsl_check_shader_state_dirty(p.get(), &s));
}

TEST(ShaderStateGeom, NeedsAGeometryShader) {
  // The answer depends on both values. Primitive 10 needs the shader for front modes 0, 2 and 3
  // but not for 1, while primitives 1 and 11 do without it at mode 0.
  const struct {
    uint32_t prim, front;
    bool need;
  } cases[] = {{1, 0, false}, {2, 0, true},   {5, 1, true},  {9, 2, true},  {10, 0, true},
               {10, 2, true}, {10, 1, false}, {10, 3, true}, {11, 0, false}};
  for (const auto& c : cases) {
    // The remaining fields, the back mode among them, stay zero, so the table covers the front
    // mode only.
    PGRAPHGeomState g{};
    g.primitive_mode = c.prim;
    g.polygon_front_mode = c.front;
    EXPECT_EQ(pgraph_glsl_need_geom(&g), c.need) << c.prim << " " << c.front;
  }
}

// ---- Uniform values -----------------------------------------------------------------------

struct PshValues {
  // A location of 0 or more means the shader has the uniform, and -1 means it is absent. The
  // constructor marks each as present, and tests for absent ones overwrite the array before
  // compute.
  int locs[PSH_UNIFORM_COUNT];
  PGRAPHPshUniformValues v;
  PshValues() {
    for (int& l : locs) l = 0;
    // Rows that are not computed must read 0. Several checks rely on that to tell an untouched
    // value from a written one.
    memset(&v, 0, sizeof v);
  }
  void compute(Pg& p) { pgraph_glsl_set_psh_uniform_values(p.get(), locs, &v); }
};

// Polygon offset and the blend bias only move triangles and up.
TEST(PshUniforms, DepthBias) {
  // Each polygon mode has its own offset enable: bit 8 for fill, 7 for line, 6 for point, with the
  // mode in the low two bits of raster. The blend bias adds -4 to the offset and -1 to the factor,
  // so with both active 2 - 4 = -2 and 3 - 1 = 2.
  const struct {
    const char* name;
    uint32_t prim, raster, control0, blend;
    float offset, factor;
  } cases[] = {
      {"line list, offset on", 2, 1u << 8, 0, 0, 0, 0},
      {"point list, offset on", 1, 1u << 8, 0, 0, 0, 0},
      {"triangles, fill offset on", 5, 1u << 8, 0, 0, 2, 3},
      {"triangles, line offset on in fill mode", 5, 1u << 7, 0, 0, 0, 0},
      {"triangles, line mode with its offset", 5, 2 | 1u << 7, 0, 0, 2, 3},
      {"triangles, point mode with its offset", 5, 1 | 1u << 6, 0, 0, 2, 3},
      {"blend bias, offset off", 5, 0, 1u << 14 | 3u << 16, 1u << 3, -4, -1},
      {"blend bias and offset", 6, 1u << 8, 1u << 14 | 3u << 16, 1u << 3, -2, 2},
      {"no bias under the w-buffer", 5, 0, 1u << 14 | 3u << 16 | 1u << 23, 1u << 3, 0, 0},
      {"no bias for less", 5, 0, 1u << 14 | 1u << 16, 1u << 3, 0, 0},
      {"blend bias on a line list", 2, 0, 1u << 14 | 3u << 16, 1u << 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pg p;
    p->open_primitive = c.prim;
    p.reg(0x1990, c.raster);
    p.reg(0x194C, c.control0);
    p.reg(0x1804, c.blend);
    // Loaded in each case, also where the offset is off. A result of 0 therefore shows that the
    // enable was honoured and not that the registers were empty.
    p.reg(0x1AA4, bits(2.0f));
    p.reg(0x1AA8, bits(3.0f));
    PshValues v;
    v.compute(p);
    EXPECT_EQ(v.v.depthOffset, c.offset);
    EXPECT_EQ(v.v.depthFactor, c.factor);
  }
}

// A window-clip register's maximum field is inclusive; the region's end is one
// past it, doubled under anti-aliasing and then scaled.
TEST(PshUniforms, WindowClipRegions) {
  // Traced for the last row: x runs from 16 to 255 + 1 = 256, doubled to 32 and 512, then times 3
  // gives 96 and 1536. Mode 1 doubles x only, so y goes from 4 and 9 to 12 and 27. Mode 2 doubles
  // both.
  const struct {
    uint32_t aa, scale;
    int expect[4];
  } cases[] = {
      {0, 1, {16, 4, 256, 9}},
      {1, 1, {32, 4, 512, 9}},
      {2, 1, {32, 8, 512, 18}},
      {1, 3, {96, 12, 1536, 27}},
  };
  for (const auto& c : cases) {
    Pg p;
    p->surface_layout.antialias = c.aa;
    p->kelvin.surface_scale_factor = c.scale;
    // The minimum is in the low half and the maximum in the high half. Region 5 is used so that a
    // wrong stride or index shows.
    p.reg(0x1A44 + 4 * 5, 16 | 255u << 16);
    p.reg(0x1A64 + 4 * 5, 4 | 8u << 16);
    PshValues v;
    for (int& l : v.locs) l = -1;  // the regions are written whatever the locations say
    v.compute(p);
    for (int k = 0; k < 4; k++) EXPECT_EQ(v.v.clipRegion[5][k], c.expect[k]) << c.aa << " " << k;
    // A register left at 0 still gives a region one pixel wide, because the inclusive maximum 0
    // ends at 1. Scaled, that is 1, 2, 2 and 6 for the four rows.
    EXPECT_EQ(v.v.clipRegion[0][2], static_cast<int>((c.aa ? 2 : 1) * c.scale));
  }
}

TEST(PshUniforms, ColorKeyMaskFollowsTheFormat) {
  // The mask decides whether the top byte takes part in the comparison: 0x06 keeps it, 0x07 drops
  // it.
  const struct {
    uint32_t format, mask;
  } cases[] = {{0x07, 0x00FFFFFF}, {0x06, 0xFFFFFFFF}, {0x03, 0x00FFFFFF},
               {0x1C, 0x00FFFFFF}, {0x1E, 0x00FFFFFF}, {0x12, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    Pg p;
    p.reg(0x1A04 + 8, c.format << 8);
    p.reg(0x1870 + 8, 0x11223344);
    PshValues v;
    v.compute(p);
    EXPECT_EQ(v.v.colorKeyMask[2], c.mask) << c.format;
    // The key is passed on whole even where the mask drops its top byte, so a user of the two
    // values has to apply the mask itself.
    EXPECT_EQ(v.v.colorKey[2], 0x11223344u);
  }
}

// consts: stage k's two constants at 2k and 2k + 1, the final combiner's at
// 16 and 17, each as red, green, blue, alpha.
TEST(PshUniforms, ConstsAndFogUnpacking) {
  Pg p;
  for (uint32_t k = 0; k < 8; k++) {
    // The registers are packed as alpha, red, green, blue from the top byte down. The stage number
    // goes into blue here and into alpha in the other bank, so swapped stages or banks give a
    // wrong value.
    p.reg(0x1880 + 4 * k, 0x80402000 | k);
    p.reg(0x18A0 + 4 * k, 0x10203040 | k << 24);
  }
  p.reg(0x19AC, 0xFF000000);
  p.reg(0x19B0, 0x00FF0000);
  p.reg(0x1980, 0x336699CC);
  PshValues v;
  v.compute(p);
  for (uint32_t k = 0; k < 8; k++) {
    // These are exact comparisons. They hold because both sides divide the byte by 255.0f; another
    // way of scaling could round differently in the last bit.
    EXPECT_EQ(v.v.consts[2 * k][0], 0x40 / 255.0f);
    EXPECT_EQ(v.v.consts[2 * k][1], 0x20 / 255.0f);
    EXPECT_EQ(v.v.consts[2 * k][2], k / 255.0f);
    EXPECT_EQ(v.v.consts[2 * k][3], 0x80 / 255.0f);
    EXPECT_EQ(v.v.consts[2 * k + 1][3], (0x10 | k) / 255.0f);
  }
  EXPECT_EQ(v.v.consts[16][3], 1.0f);
  EXPECT_EQ(v.v.consts[17][0], 1.0f);
  EXPECT_EQ(v.v.fogColor[0], 0x66 / 255.0f);
  EXPECT_EQ(v.v.fogColor[3], 0x33 / 255.0f);
}

TEST(PshUniforms, BumpAlphaRefAndScale) {
  Pg p;
  // The bump registers hold stages 1 to 3 only, so stage 3 is entry 2. Each matrix element has its
  // own bank of three, 12 bytes apart: element 1 of stage 3 is at 0x181C + 12 + 8.
  for (uint32_t e = 0; e < 4; e++) p.reg(0x181C + 12 * e + 4 * 2, bits(1.0f + e));  // stage 3
  p.reg(0x184C + 8, bits(0.5f));
  p.reg(0x1858 + 8, bits(0.25f));
  p.reg(0x194C, 0x80 | 6u << 8);
  p->surface_layout.antialias = 1;
  p->kelvin.surface_scale_factor = 2;
  PshValues v;
  v.compute(p);
  for (uint32_t e = 0; e < 4; e++) EXPECT_EQ(v.v.bumpMat[3][e], 1.0f + e);
  // Stage 0 has no bump registers, and its matrix stays as the record was cleared.
  EXPECT_EQ(v.v.bumpMat[0][0], 0.0f);
  EXPECT_EQ(v.v.bumpOffset[3], 0.5f);
  EXPECT_EQ(v.v.bumpScale[3], 0.25f);
  // The compare function sits just above the reference byte in the same register, so a missing
  // mask would give 0x680 here.
  EXPECT_EQ(v.v.alphaRef, 0x80);
  EXPECT_EQ(v.v.texScale[0], 1.0f);
  // Width is 2 for anti-aliasing times 2 for the surface scale. This mode leaves the height alone,
  // so it gets the scale only.
  EXPECT_EQ(v.v.surfaceScale[0], 4);
  EXPECT_EQ(v.v.surfaceScale[1], 2);
}

// An absent uniform is not computed (the record keeps what it held).
TEST(PshUniforms, AbsentRowsAreNotWritten) {
  Pg p;
  p.reg(0x194C, 0x42);
  p.reg(0x1880, 0xFFFFFFFF);
  PshValues v;
  for (int& l : v.locs) l = -1;
  // The markers must differ from what the registers would give, 0x42 and 1.0, or a write would go
  // unnoticed.
  v.v.alphaRef = 7;
  v.v.consts[0][0] = 9;
  v.compute(p);
  EXPECT_EQ(v.v.alphaRef, 7);
  EXPECT_EQ(v.v.consts[0][0], 9.0f);
}

TEST(PshUniforms, ClipRangeByZetaFormat) {
  const struct {
    uint32_t zeta, fp;
    uint32_t zmax_bits;
  } cases[] = {
      {1, 0, bits(65535.0f)}, {1, 1, bits(511.9375f)},   {2, 0, bits(16777215.0f)},
      {2, 1, 0x7149F2CA},     {0, 0, bits(16777215.0f)},  // another format counts as 24-bit
  };
  for (const auto& c : cases) {
    Pg p;
    p->surface_layout.zeta_format = c.zeta;
    p->surface_layout.depth_float = c.fp;
    p.reg(0x1A90, bits(0.25f));
    p.reg(0x1ABC, bits(1000.0f));
    // Left uninitialised: the function is expected to fill all four entries itself.
    float r[4];
    pgraph_glsl_set_clip_range_uniform_value(p.get(), r);
    EXPECT_EQ(r[0], 0.0f);
    // Compared as bit patterns, so that the expected maximum can be given exactly, including the
    // one written in hex.
    EXPECT_EQ(bits(r[1]), c.zmax_bits) << c.zeta << " " << c.fp;
    EXPECT_EQ(r[2], 0.25f);
    EXPECT_EQ(r[3], 1000.0f);
  }
}

TEST(VshUniforms, FixedFunctionRowsOnlyForFixedFunction) {
  // Both runs load the same values, and only the program bit differs. What changes in the results
  // is therefore due to the mode.
  for (bool ff : {true, false}) {
    Pg p;
    if (!ff) p.reg(0x0FB4, 0x40000000);
    // The light context rows are stored as raw words, so this pattern must come out as 1.0. The
    // light position and the specular power are plain floats and are assigned directly.
    p->kelvin.ltctxa[3][1] = 0x3F800000;
    p->kelvin.lightLocalPosition[7][2] = 5;
    p->kelvin.specularPower = 3;
    p->kelvin.material_alpha_value = 0.5f;
    p->vertex_constants[191][3] = bits(2.0f);
    // Inline values are packed by set bit in rising order, not by attribute number: attribute 3
    // goes to row 0 and attribute 9 to row 1.
    p->kelvin.uniform_attr_mask = 1u << 3 | 1u << 9;
    p->vertex_attrs[3].inline_value[0] = 0.25f;
    p->vertex_attrs[9].inline_value[1] = 0.75f;
    p->kelvin.surface_binding_width = 640;
    p->kelvin.surface_binding_height = 480;
    p->surface_layout.antialias = 2;
    p.reg(0x1984, bits(1.5f));
    // The uniform code takes the vertex part of a captured state, so this has to follow the setup
    // that chooses the mode.
    const PGRAPHShaderState s = p.capture();
    int locs[VSH_UNIFORM_COUNT] = {};
    auto v = std::make_unique<PGRAPHVshUniformValues>();
    // make_unique already zeroes a plain record's fields; memset covers the padding too, so rows
    // skipped in program mode compare as 0.
    memset(v.get(), 0, sizeof *v);
    pgraph_glsl_set_vsh_uniform_values(p.get(), &s.vsh, locs, v.get());
    EXPECT_EQ(v->ltctxa[3][1], ff ? 1.0f : 0.0f);
    EXPECT_EQ(v->lightLocalPosition[7][2], ff ? 5.0f : 0.0f);
    EXPECT_EQ(v->specularPower, ff ? 3.0f : 0.0f);
    // Expected in both modes, unlike the three rows before it.
    EXPECT_EQ(v->material_alpha, 0.5f);
    EXPECT_EQ(v->c[191][3], 2.0f);
    EXPECT_EQ(v->inlineValue[0][0], 0.25f);  // attribute 3, then 9
    EXPECT_EQ(v->inlineValue[1][1], 0.75f);
    // Anti-aliasing mode 2 halves both directions: 640 by 480 becomes 320 by 240.
    EXPECT_EQ(v->surfaceSize[0], 320.0f);
    EXPECT_EQ(v->surfaceSize[1], 240.0f);
    EXPECT_EQ(v->fogParam[0], 1.5f);
  }
}

// The tables describe the value records the renderer copies from.
TEST(UniformTables, RowsMatchTheRecords) {
  // Pins the record sizes, so that a field added to a record without a table row fails here or at
  // the end check below.
  EXPECT_EQ(sizeof(PGRAPHPshUniformValues), 612u);
  EXPECT_EQ(sizeof(PGRAPHVshUniformValues), 5352u);
  const struct {
    const PGRAPHUniformInfo* table;
    size_t rows, record;
  } tables[] = {{PshUniformInfo, PSH_UNIFORM_COUNT, sizeof(PGRAPHPshUniformValues)},
                {VshUniformInfo, VSH_UNIFORM_COUNT, sizeof(PGRAPHVshUniformValues)}};
  for (const auto& t : tables) {
    uint64_t end = 0;
    for (size_t i = 0; i < t.rows; i++) {
      const PGRAPHUniformInfo& u = t.table[i];
      SCOPED_TRACE(u.name);
      EXPECT_EQ(u.offset, end);  // tightly packed, in row order
      // The next row must start where this one stops. A gap, an overlap or a row out of order
      // breaks the chain at the next offset or at the final size.
      end = u.offset + u.size * u.count;
      if (i > 0) {
        // Strictly rising, so two rows with the same name fail as well.
        EXPECT_LT(strcmp(t.table[i - 1].name, u.name), 0);
      }
    }
    EXPECT_EQ(end, t.record);
  }
  // Two constants for each of eight stages plus two for the final combiner.
  EXPECT_EQ(PshUniformInfo[PSH_UNIFORM_CONSTS].count, 18u);
  EXPECT_STREQ(uniform_element_type_to_str[PshUniformInfo[PSH_UNIFORM_BUMP_MAT].type], "mat2");
  EXPECT_EQ(VshUniformInfo[VSH_UNIFORM_LTCTXB].count, 52u);
  EXPECT_EQ(VshUniformInfo[VSH_UNIFORM_LIGHT_LOCAL_POSITION].size, 12u);
}

TEST(VtxHeader, DeclarationsAndLocations) {
  PGRAPHShaderText* t = pgraph_shader_text_new();
  pgraph_glsl_get_vtx_header(t, true, false, true, true, true);
  // A copy, so the string stays valid after the text is released.
  const std::string s = pgraph_shader_text_str(t);
  EXPECT_NE(s.find("layout(location = 0) flat in vec4 v_vtxD0[];\n"), std::string::npos);
  // Fog stays interpolated even though the colours in this header are flat.
  EXPECT_NE(s.find("layout(location = 4) in float v_vtxFog[];\n"), std::string::npos);
  EXPECT_NE(s.find("layout(location = 12) flat in float v_triMZ[];\n"), std::string::npos);
  pgraph_shader_text_unref(t);
  t = pgraph_shader_text_new_str("x");
  pgraph_glsl_get_vtx_header(t, false, true, false, false, false);
  const std::string o = pgraph_shader_text_str(t);
  EXPECT_EQ(o.find("layout"), std::string::npos);
  // The leading x is the text the object was created with: the header is appended directly after
  // it, with no separator.
  EXPECT_NE(o.find("xout vec4 vtxD0;\nout vec4 vtxD1;\n"), std::string::npos);
  // Positions stay flat here although the colours above are not.
  EXPECT_NE(o.find("flat out vec4 vtxPos2;\n"), std::string::npos);
  // The count goes from 1 to 2 and back to 1. It can still be read at that point because one
  // reference is held, and the last unref gives that one up.
  pgraph_shader_text_ref(t);
  pgraph_shader_text_unref(t);
  EXPECT_EQ(t->refcount, 1u);
  pgraph_shader_text_unref(t);
}

}  // namespace

namespace {

// ---- Diagnostic logs ------------------------------------------------------------------------

std::string captured(Pg& p, const char* env) {
  // Earlier tests have already captured with the switch unset, so the logs must look it up again
  // later; a value remembered from the first capture would leave this one silent. The variable is
  // process-wide and is removed below so that other captures stay quiet.
  setenv(env, "1", 1);
  testing::internal::CaptureStderr();
  p.capture();
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv(env);
  return out;
}

// Each log prints a set-up once, in its own line format, and only while its
// switch is set.
TEST(ShaderStateLogs, EachSetUpOnce) {
  Pg p;
  p.reg(0x1900, 0x01020304);
  p.reg(0x1940, 0x01);
  p.reg(0x19AC, 0xAABBCCDD);
  EXPECT_EQ(captured(p, "NV2A_PSC_LOG"),
            "[PSH] consts: stage0 rgb in 01020304 out 00000000 ctl 00000001 c0 00000000 00000000 "
            "c1 00000000 00000000 final AABBCCDD 00000000\n");
  EXPECT_EQ(captured(p, "NV2A_PSC_LOG"), "");
  testing::internal::CaptureStderr();
  // A new value makes this a set-up that has not been printed yet. The silence that follows is
  // then due to the switch and not to the repeat filter.
  p.reg(0x1900, 0x01020305);
  p.capture();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // switch off

  p.reg(0x1990, 1u << 9);
  p.reg(0x19CC, 1u << 30);
  p.reg(0x1920, 0xC0);
  // The expected line contains 01020305 and control 1 from the steps above, so these steps depend
  // on their order.
  EXPECT_EQ(captured(p, "NV2A_SPRITE_LOG"),
            "[PSH] sprite: stage program 00000000 combinectl 00000001 final 00000000 00000000 tex "
            "enabled 1 0 0 0 | 0 rgb 01020305>000000C0 a 00000000>00000000\n");

  Pg b;
  // A separate state with programs 1 and 1 in the first two stages, which the log shows as 1 | 1
  // << 5 = 0x21.
  b.reg(0x199C, 1 | 1u << 5);
  b.reg(0x19CC, 1u << 30);
  b.reg(0x19D0, 1u << 30);
  b.reg(0x1A04, 0x27u << 8 | 2u << 6 | 1u << 3);
  b.reg(0x1A08, 0x06u << 8);
  EXPECT_EQ(captured(b, "NV2A_BUMP_LOG"),
            "[PSH] stage program 00000021 formats 27 06 00 00\n"
            "[BUMP] stage 0: R6G5B5 (signed) texture\n");
  // The stage program line is held back the second time, while the line for stage 0 comes with
  // both captures.
  EXPECT_EQ(captured(b, "NV2A_BUMP_LOG"), "[BUMP] stage 0: R6G5B5 (signed) texture\n");
}

TEST(ShaderStateLogs, FogAndLightPrintOnChange) {
  Pg p;
  p.reg(0x1958, 1u << 8 | 2u << 16);
  p.reg(0x1984, bits(0.5f));
  p.reg(0x1980, 0x00808080);
  // Row 57 of the vertex constants supplies the fog plane, and its second component is the 2 in
  // the printed plane.
  p->vertex_constants[57][1] = bits(2.0f);
  EXPECT_EQ(captured(p, "VXM_NV2A_FOGLOG"),
            "[NV2AFOG] ff 1 enable 1 mode 2 gen 0 param 0.5 0 color 00808080 plane 0 2 0 0\n");
  EXPECT_EQ(captured(p, "VXM_NV2A_FOGLOG"), "");
  // The second parameter was 0 in the line already printed, so this one change is enough to print
  // it again.
  p.reg(0x1988, bits(1.0f));
  EXPECT_NE(captured(p, "VXM_NV2A_FOGLOG"), "");

  // Must run before lighting is enabled below: it shows that the switch alone prints nothing.
  EXPECT_EQ(captured(p, "VXM_NV2A_LIGHTLOG"), "");  // lighting off
  p.reg(0x0FB8, 1u << 31 | 1u << 21);
  // Each light has a two-bit kind, so light 1 starts at bit 2 and kind 2 gives 0x8. The other
  // lights have kind 0 and get no line.
  p.reg(0x0FB4, 2u << 2);
  // Row 17 supplies the scene ambient colour in the first line, and row 7 of the other table the
  // diffuse colour of light 1. Component 2 is the third number printed.
  p->kelvin.ltctxa[17][0] = bits(0.25f);
  p->kelvin.ltctxb[7][2] = bits(0.75f);
  EXPECT_EQ(captured(p, "VXM_NV2A_LIGHTLOG"),
            "[NV2ALIGHT] csv0c 80200000 csv0d 00000008 amb 0.25 0 0 emis 0 0 0 src e0 a0 d1 s0\n"
            "            light 1 kind 2 amb 0 0 0 dif 0 0 0.75\n");
  EXPECT_EQ(captured(p, "VXM_NV2A_LIGHTLOG"), "");
}

}  // namespace
