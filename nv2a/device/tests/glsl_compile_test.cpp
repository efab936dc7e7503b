// Every text the geometry and pixel generators can make must compile: the
// renderer has no way back from a failed compile. Each distinct text is
// compiled in-process the way the renderer compiles it, and checked by
// glslangValidator and spirv-val. VXM_GLSL_SWEEP=<n> adds n random pixel
// states (and every flag combination of every sampled mode) to the CI sweep.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/tests/glsl_text_checker.h"
#include "nv2a/device/tests/psh_random.h"
#include "nv2a/vulkan/renderer.h"
#include "tests/kit/temp_dir.h"

namespace {

// Copies the text out and then gives up the caller's reference, so t must not be used afterwards.
// Callers whose generator may return null test for that first.
std::string take(PGRAPHShaderText* t) {
  std::string s = pgraph_shader_text_str(t);
  pgraph_shader_text_unref(t);
  return s;
}

// The other dialect, which the renderer never compiles, through
// glslangValidator's OpenGL rules: the labels of the texts that fail.
std::vector<std::string> opengl_failures(
    const std::vector<std::pair<std::string, std::string>>& texts, const char* ext) {
  testkit::TempDir dir;
  std::vector<std::string> failures;
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string base = dir / std::to_string(i);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the validator opens it. The extension tells the validator which stage it is.
    std::ofstream(base + ext) << texts[i].first;
    const std::string cmd = "glslangValidator " + base + ext + " > " + base + ".log 2>&1";
    // A non-zero status also covers a shell that cannot find the validator, so a missing tool
    // shows up as failures and not as a pass.
    if (system(cmd.c_str()) != 0) {
      std::ifstream log(base + ".log");
      failures.push_back(texts[i].second + ":\n" +
                         std::string(std::istreambuf_iterator<char>(log), {}));
    }
  }
  return failures;
}

void expect_no_failures(const std::vector<std::string>& failures) {
  // Google Test evaluates the streamed message only when the check fails, so failures[0] is not
  // read from an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed; first: " << failures[0];
}

// Matching is exact down to spaces and newlines, so a change in the generator's formatting can
// fail the text tests below.
bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// ---- Geometry ---------------------------------------------------------------------

// Every primitive, polygon mode, shading, provoking vertex, rotation code and
// depth form: no text where none is due, else one that compiles.
TEST(GeomCompile, EveryCombination) {
  // Texts are only collected inside the loops, 12 x 4 x 8 x 3 x 3 = 3456 states, and compiled
  // together by run() at the end.
  TextChecker checker(NV2A_GLSL_STAGE_GEOMETRY);
  const PGRAPHGeomGlslOptions opts{1};
  for (uint32_t prim = 0; prim <= 11; prim++) {
    for (uint32_t front = 0; front < 4; front++) {
      for (int bits = 0; bits < 8; bits++) {
        for (uint16_t even = 0; even < 3; even++) {
          for (uint16_t odd = 0; odd < 3; odd++) {
            PGRAPHGeomState g{};
            g.primitive_mode = prim;
            g.polygon_front_mode = front;
            // Three switches are unpacked from one counter: bits 5 gives smooth shading, last
            // vertex provoking and z_perspective on.
            g.smooth_shading = bits & 1;
            g.first_vertex_provoking = bits >> 1 & 1;
            g.z_perspective = bits >> 2 & 1;
            g.tri_rotation_even = even;
            g.tri_rotation_odd = odd;
            char label[96];
            snprintf(label, sizeof label, "prim %u front %u bits %d rot %u %u", prim, front, bits,
                     even, odd);
            PGRAPHShaderText* t = pgraph_glsl_gen_geom(&g, opts);
            // No geometry text is due for primitives 0, 1 and 11, nor for a polygon (10) in front
            // modes 1 and 3. The comparison below works both ways: a missing text and an
            // unexpected one each fail.
            const bool none = prim < 2 || prim > 10 || (prim == 10 && (front == 1 || front == 3));
            EXPECT_EQ(t == nullptr, none) << label;
            if (t) checker.add(take(t), label);
          }
        }
      }
    }
  }
  expect_no_failures(checker.run());
}

// Returns an empty string when the generator makes no text, which the last two checks of EdgeCases
// rely on. z_perspective stays 0.
std::string geom_text(uint32_t prim, uint32_t front, bool smooth, bool first, uint16_t even = 0,
                      uint16_t odd = 0) {
  PGRAPHGeomState g{};
  g.primitive_mode = prim;
  g.polygon_front_mode = front;
  g.smooth_shading = smooth;
  g.first_vertex_provoking = first;
  g.tri_rotation_even = even;
  g.tri_rotation_odd = odd;
  PGRAPHShaderText* t = pgraph_glsl_gen_geom(&g, {1});
  return t ? take(t) : "";
}

// The flat-shading source, the corner order and the quad strip's odd
// primitives as emitted.
TEST(GeomText, EdgeCases) {
  // Each text is generated while the table is built. The fragments in has must occur in it and
  // those in lacks must not; their order in the text is not checked.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"flat lines, last vertex provoking",
       geom_text(2, 0, false, false),
       {"vtxD0 = v_vtxD0[1];", "vtxB1 = v_vtxB1[1];", "layout(lines) in;"},
       {"ivec3 v;"}},
      {"smooth lines", geom_text(4, 0, true, false), {"vtxD0 = v_vtxD0[index];"}, {}},
      {"flat triangle strip",
       geom_text(6, 0, false, false),
       {"vtxD1 = v_vtxD1[v[2 - (gl_PrimitiveIDIn & 1)]];", "  v = ivec3(0, 1, 2);\n"},
       {}},
      {"flat triangle fan", geom_text(7, 0, false, false), {"vtxD0 = v_vtxD0[v[1]];"}, {}},
      {"flat triangles, first provoking",
       geom_text(5, 2, false, true),
       {"vtxD0 = v_vtxD0[v[0]];", "emit_line(v[2], v[0], dz);"},
       {}},
      {"flat quads",
       geom_text(8, 0, false, true),
       {"vtxD0 = v_vtxD0[3];", "calc_quadz(0, 1, 2, 3"},
       {"return;"}},
      {"quad strip",
       geom_text(9, 0, false, false),
       {"vtxD0 = v_vtxD0[3];", "  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n",
        "calc_quadz(2, 0, 1, 3"},
       {}},
      {"filled polygon", geom_text(10, 0, false, false), {"vtxD0 = v_vtxD0[v[2]];"}, {}},
      {"outlined polygon",
       geom_text(10, 2, false, false),
       {"vtxD0 = v_vtxD0[0];", "layout(lines) in;", "emit_line(0, 1, 0.0);"},
       {"calc_triz"}},
      {"rotation codes 1 and 2",
       geom_text(6, 0, true, false, 1, 2),
       {"  v = (gl_PrimitiveIDIn & 1) == 0 ? ivec3(2, 0, 1) : ivec3(1, 2, 0);\n"},
       {}},
      {"equal rotation codes",
       geom_text(5, 0, true, false, 2, 2),
       {"  v = ivec3(1, 2, 0);\n"},
       {"gl_PrimitiveIDIn & 1) == 0"}},
      {"triangle points",
       geom_text(5, 1, true, false),
       {"layout(points, max_vertices = 3) out;",
        "emit_vertex(v[1], mat4(v_vtxPos[v[1]], v_vtxPos[v[1]], v_vtxPos[v[1]], pz[3]));"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& h : c.has) EXPECT_TRUE(contains(c.text, h)) << h << "\n" << c.text;
    for (const std::string& l : c.lacks) EXPECT_FALSE(contains(c.text, l)) << l;
  }
  // A polygon in front modes 1 and 3 has no text, the same exception as in EveryCombination, while
  // mode 2 gives the outline checked above.
  EXPECT_EQ(geom_text(10, 1, false, false), "");
  EXPECT_EQ(geom_text(10, 3, false, false), "");
}

// ---- Pixel ------------------------------------------------------------------------

uint32_t input_byte(uint32_t reg, uint32_t channel, uint32_t mapping) {
  // Packs the register in bits 0-3, the channel in bit 4 and the mapping in bits 5-7. Register 8,
  // channel 0, mapping 6 gives 0xC8; channel 1 makes it 0xD8.
  return reg | channel << 4 | mapping << 5;
}

// A plain base: one stage, r0 = t0 * v0, final combiner on.
PGRAPHPshState base_psh() {
  PGRAPHPshState s{};
  // The low byte is the number of general stages. Tests set further bits above it.
  s.combiner_control = 1;
  // Five bits of mode for each texture stage, stage 0 lowest: only stage 0 has a mode here, and it
  // is 1.
  s.stage_program = 1;
  s.dim_tex[0] = 2;
  // Inputs A, B, C and D run from the top byte down, so this word is 0xC8C40000: A is t0, B is v0,
  // and C and D are left zero.
  s.rgb_inputs[0] = input_byte(8, 0, 6) << 24 | input_byte(4, 0, 6) << 16;
  // Destinations take four bits each: CD in bits 0-3, AB in bits 4-7 and the sum in bits 8-11.
  // Register 12 is r0, so only the AB product is stored.
  s.rgb_outputs[0] = 12u << 4;
  s.alpha_inputs[0] = input_byte(8, 1, 6) << 24 | input_byte(4, 1, 6) << 16;
  s.alpha_outputs[0] = 12u << 4;
  // Comes to 0x20CC0000: register 0 under mapping 1 in the top byte and the colour of r0 in the
  // next. A non-zero final input word is also what turns the final combiner on.
  s.final_inputs_0 = input_byte(12, 0, 6) << 16 | input_byte(0, 0, 1) << 24;
  s.final_inputs_1 = input_byte(12, 1, 6) << 8;
  s.zeta_format = 2;
  return s;
}

std::string psh_text(const PGRAPHPshState& s) {
  return take(pgraph_glsl_gen_psh(&s, PGRAPHPshGlslOptions{1, {}, 1}, 2));
}

// Builds pixel states and hands each one with its label to add, so the renderer's dialect and the
// OpenGL one are tested on the same sweep. A non-zero extra lifts the thinning of the flag loop
// and lengthens the random tail.
void sweep_pixel_states(const std::function<void(const PGRAPHPshState&, const std::string&)>& add,
                        long long extra) {
  // The fixed seed repeats the same number sequence on every run. Only the first loop and the last
  // one draw from it, so a larger extra appends states without changing the earlier ones.
  std::mt19937 rng(0x5EED27);
  char label[128];
  // Texture modes 0-31 x dimensionality in each stage, the flags and the
  // other stages random.
  for (uint32_t i = 0; i < 4; i++) {
    for (uint32_t mode = 0; mode < 32; mode++) {
      for (uint32_t dim = 0; dim < 4; dim++) {
        PGRAPHPshState s = random_psh(rng);
        // Clears the stage's five bits before setting the mode, leaving the other stages random.
        // For stage 2 and mode 6, bits 10-14 are cleared and 0x1800 is put in.
        s.stage_program = (s.stage_program & ~(0x1Fu << (5 * i))) | mode << (5 * i);
        s.dim_tex[i] = dim;
        snprintf(label, sizeof label, "stage %u mode %u dim %u", i, mode, dim);
        add(s, label);
      }
    }
  }
  // Every flag combination of every sampled mode, in stage 2 reading stage 1.
  const uint32_t sampled[] = {1, 2, 3, 6, 7, 9, 11, 12, 13, 14, 15, 16};
  for (uint32_t mode : sampled) {
    for (uint32_t flags = 0; flags < 64; flags++) {
      // Without extra, a mode keeps 8 of its 64 flag values, those with the same remainder modulo
      // 8: mode 9 keeps 1, 9, 17 and so on up to 57. The modes in the list cover all eight
      // remainders between them, so every value of the low three bits is still tried with some
      // mode.
      if (extra == 0 && flags % 8 != mode % 8) continue;
      for (uint32_t dim = 2; dim <= 3; dim++) {
        PGRAPHPshState s = base_psh();
        s.stage_program = 9u | 17u << 5 | mode << 10;
        // Bits 16 and up name the stage that stage 2 reads, here stage 1. Bits 4-7 are its dot
        // mapping, taken from the same low flag bits that choose the rectangle, shadow and cube
        // switches.
        s.other_stage_input = 1u << 16 | (flags & 7) << 4;
        s.dim_tex[2] = dim;
        s.rect_tex[2] = flags & 1;
        s.shadow_map[2] = flags >> 1 & 1;
        s.cubemap[2] = flags >> 2 & 1;
        s.snorm_tex[1] = flags >> 3 & 1;
        // The 24-bit depth flag is set only together with a shadow map, so flags 0x10 alone leaves
        // it off.
        s.depth24_tex[2] = (flags >> 4 & 1) && s.shadow_map[2];
        s.shadow_depth_func = flags % 8;
        s.conv_kernel[2] = flags % 3;
        if (flags >> 5 & 1) {
          for (int c = 0; c < 3; c++) {
            s.border_logical_size[2][c] = 64;
            // Stands for a logical size of 64 inside a real size of 128, stored as its inverse.
            s.border_inv_real_size[2][c] = 1.0f / 128;
          }
        }
        snprintf(label, sizeof label, "mode %u flags 0x%x dim %u", mode, flags, dim);
        add(s, label);
      }
    }
  }
  // Every input register x channel x mapping, in both halves of a general
  // stage and in every input of the final combiner.
  for (uint32_t reg = 0; reg < 16; reg++) {
    for (uint32_t ch = 0; ch < 2; ch++) {
      for (uint32_t map = 0; map < 8; map++) {
        PGRAPHPshState s = base_psh();
        const uint32_t b = input_byte(reg, ch, map);
        // Two stages, so the inputs under test sit in the second one, after the first has written
        // r0. Bit 12 gives each stage its own C0 and follows the register's parity, while bit 16
        // follows the mapping's.
        s.combiner_control = 2 | (reg & 1) << 12 | (map & 1) << 16;
        // The colour half takes the byte as A and C, the alpha half below as B and D, so the two
        // halves together cover all four positions.
        s.rgb_inputs[1] = b << 24 | b << 8;
        s.alpha_inputs[1] = b << 16 | b;
        s.rgb_outputs[1] = 13u << 8;
        s.alpha_outputs[1] = 13u << 4;
        s.final_inputs_0 = b << 24 | b << 16 | b << 8 | b;
        // The lowest byte is not an input here. Only its top three bits are filled, from the
        // mapping number: 5 gives 0xA0.
        s.final_inputs_1 = b << 24 | b << 16 | b << 8 | (map << 5 & 0xE0);
        snprintf(label, sizeof label, "input reg %u channel %u mapping %u", reg, ch, map);
        add(s, label);
      }
    }
  }
  // Output mappings with each of the dot, blue-to-alpha and multiplexer bits;
  // every destination register.
  for (uint32_t map = 0; map < 8; map++) {
    for (uint32_t bit = 12; bit <= 20; bit++) {
      PGRAPHPshState s = base_psh();
      s.combiner_control = 1 | (map & 1) << 8;
      s.rgb_outputs[0] =
          12u << 4 | 13u | 12u << 8 | map << 15 | (bit < 20 ? 1u << bit : 0x7Fu << 12);
      // Bit 14 is the multiplexer bit and is repeated in the alpha half, so that pass has both
      // halves use it.
      s.alpha_outputs[0] = 12u << 4 | 13u << 8 | map << 15 | (bit == 14 ? 1u << 14 : 0);
      snprintf(label, sizeof label, "output mapping %u bit %u", map, bit);
      add(s, label);
    }
  }
  for (uint32_t dest = 0; dest < 16; dest++) {
    PGRAPHPshState s = base_psh();
    // The three destinations are neighbours modulo 16, so they differ within a state: 15 gives AB
    // to 15, CD to 0 and the sum to 1. The alpha half uses other distances, so its CD and sum go
    // to different registers from the colour half's.
    s.rgb_outputs[0] = dest << 4 | ((dest + 1) % 16) | ((dest + 2) % 16) << 8 | 3u << 18;
    s.alpha_outputs[0] = dest << 4 | ((dest + 5) % 16) | ((dest + 9) % 16) << 8;
    snprintf(label, sizeof label, "destination %u", dest);
    add(s, label);
  }
  // Alpha functions, dot mappings, colour keys.
  for (uint32_t f = 0; f < 16; f++) {
    // Runs past 7 on purpose of coverage: values 8 to 15 have to give a text that compiles too,
    // and PshText checks that 9 emits no test.
    PGRAPHPshState s = base_psh();
    s.alpha_test = 1;
    s.alpha_func = f;
    snprintf(label, sizeof label, "alpha function %u", f);
    add(s, label);
  }
  for (uint32_t stage = 1; stage < 4; stage++) {
    for (uint32_t map = 0; map < 16; map++) {
      PGRAPHPshState s = base_psh();
      // The stages get modes 1, 17, 9 and 12, so the three later ones each have an earlier stage
      // to read.
      s.stage_program = 1 | 17u << 5 | 9u << 10 | 12u << 15;
      s.dim_tex[2] = 2;
      // Stages 1 to 3 have their dot mapping in bits 0-3, 4-7 and 8-11; stage 2 with mapping 5
      // gives 0x50. The fields from bit 16 up make stage 2 read stage 1 and stage 3 read stage 2.
      s.other_stage_input = map << (4 * (stage - 1)) | 1u << 16 | 2u << 20;
      snprintf(label, sizeof label, "stage %u dot mapping %u", stage, map);
      add(s, label);
    }
  }
  for (uint32_t stage = 0; stage < 4; stage++) {
    for (uint32_t key = 0; key < 4; key++) {
      PGRAPHPshState s = base_psh();
      // Mode 1 in all four stages, with two dimensions each, so whichever stage carries the key
      // also samples a texture.
      s.stage_program = 1 | 1u << 5 | 1u << 10 | 1u << 15;
      for (int i = 0; i < 4; i++) s.dim_tex[i] = 2;
      s.colorkey_mode[stage] = key;
      s.alphakill[stage] = key & 1;
      snprintf(label, sizeof label, "stage %u colour key %u", stage, key);
      add(s, label);
    }
  }
  // Depth formats, w-buffer, window clip, point sprites, depth clipping.
  for (uint32_t b = 0; b < 64; b++) {
    PGRAPHPshState s = base_psh();
    s.depth_format = b & 3;
    // Shares bit 1 with depth_format: depth formats 0 and 1 are tried with zeta format 1, and 2
    // and 3 with zeta format 2.
    s.zeta_format = 1 + (b >> 1 & 1);
    s.z_perspective = b >> 2 & 1;
    s.window_clip_exclusive = b >> 3 & 1;
    s.point_sprite = b >> 4 & 1;
    s.depth_clipping = b >> 5 & 1;
    snprintf(label, sizeof label, "depth and clip bits 0x%x", b);
    add(s, label);
  }
  // Stage counts, also beyond eight, with and without a final combiner.
  for (uint32_t count : {0u, 1u, 4u, 8u, 9u, 0xFFu}) {
    for (int final = 0; final < 2; final++) {
      PGRAPHPshState s = base_psh();
      s.combiner_control = count;
      // The state has eight stage slots and all are filled. Counts of 9 and 255 ask for more than
      // that and must still give a text that compiles.
      for (int k = 0; k < 8; k++) {
        s.rgb_inputs[k] = s.rgb_inputs[0];
        s.rgb_outputs[k] = s.rgb_outputs[0];
      }
      // Both words at zero mean no final combiner; the shader then outputs r0 directly, as the
      // first case of PshText shows.
      if (!final) s.final_inputs_0 = s.final_inputs_1 = 0;
      snprintf(label, sizeof label, "count %u final %d", count, final);
      add(s, label);
    }
  }
  for (long long n = 0; n < 100 + extra; n++) {
    snprintf(label, sizeof label, "random %lld", n);
    add(random_psh(rng), label);
  }
}

TEST(PshCompile, Sweep) {
  const char* env = getenv("VXM_GLSL_SWEEP");
  // Unset or non-numeric text gives 0, the thinned sweep. Even a value of 1 brings in the full
  // flag combinations, because the thinning tests for exactly 0.
  const long long extra = env ? atoll(env) : 0;
  TextChecker checker(NV2A_GLSL_STAGE_FRAGMENT);
  sweep_pixel_states(
      [&](const PGRAPHPshState& s, const std::string& label) { checker.add(psh_text(s), label); },
      extra);
  fprintf(stderr, "pixel sweep: %zu distinct texts\n", checker.size());
  expect_no_failures(checker.run());
}

// The other dialect (version 400, plain uniforms, no bindings) parses too.
TEST(GlslDialect, OpenGlTextsCompile) {
  std::vector<std::pair<std::string, std::string>> pixel, geometry;
  int n = 0;
  sweep_pixel_states(
      [&](const PGRAPHPshState& s, const std::string& label) {
        // Only every sixteenth state is kept, as opengl_failures starts a separate validator
        // process for each text. The generator is not run for the skipped ones.
        if (n++ % 16 == 0) {
          pixel.push_back(
              {take(pgraph_glsl_gen_psh(&s, PGRAPHPshGlslOptions{0, {}, 0}, 0)), label});
        }
      },
      0);
  for (uint32_t prim = 2; prim <= 10; prim++) {
    for (uint32_t front : {0u, 1u, 2u}) {
      PGRAPHGeomState g{};
      g.primitive_mode = prim;
      g.polygon_front_mode = front;
      g.z_perspective = prim & 1;
      // Front mode 1 of primitive 10 has no text, so the null result is skipped here and not
      // counted as a failure.
      if (PGRAPHShaderText* t = pgraph_glsl_gen_geom(&g, {0})) {
        geometry.push_back(
            {take(t), "prim " + std::to_string(prim) + " front " + std::to_string(front)});
      }
    }
  }
  const PGRAPHPshState base = base_psh();
  const std::string text = take(pgraph_glsl_gen_psh(&base, PGRAPHPshGlslOptions{0, {}, 0}, 0));
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // version line comes first.
  EXPECT_EQ(text.rfind("#version 400\n\n", 0), 0u);
  EXPECT_FALSE(contains(text, "binding"));
  // Eighteen constants are two for each of the eight general stages and two for the final
  // combiner, which uses indices 16 and 17.
  EXPECT_TRUE(contains(text, "uniform vec4 consts[18];"));
  expect_no_failures(opengl_failures(pixel, ".frag"));
  expect_no_failures(opengl_failures(geometry, ".geom"));
}

// The emitted text of the cases that have a fixed answer.
TEST(PshText, EdgeCases) {
  PGRAPHPshState empty = base_psh();
  empty.combiner_control = 0;
  empty.final_inputs_0 = empty.final_inputs_1 = 0;
  PGRAPHPshState pair = base_psh();
  pair.rgb_outputs[0] = 12u << 4 | 13u;
  PGRAPHPshState per_stage = base_psh();
  // Four stages with bit 12 set. The fourth stage reads register 1, which is C0, so the text has
  // to name c0_3; the copy below clears only bit 12 and has to name c0_0 instead.
  per_stage.combiner_control = 4 | 1u << 12;
  per_stage.rgb_inputs[3] = input_byte(1, 0, 6) << 24;
  per_stage.rgb_outputs[3] = 12u << 4;
  PGRAPHPshState shared = per_stage;
  shared.combiner_control = 4;
  PGRAPHPshState sprite = base_psh();
  sprite.point_sprite = 1;
  PGRAPHPshState clip = base_psh();
  clip.stage_program = 5;
  // Components y and w are flipped, x and z left at 0. A 0 discards negative values and a 1
  // discards those from zero up, hence the alternating comparisons expected below.
  clip.compare_mode[0][1] = clip.compare_mode[0][3] = 1;
  PGRAPHPshState shadow7 = base_psh();
  shadow7.shadow_map[0] = 1;
  // Function 7 has a fixed result, so the text is expected to use 1.0 without sampling the shadow
  // map.
  shadow7.shadow_depth_func = 7;
  PGRAPHPshState alpha6 = base_psh();
  alpha6.alpha_test = 1;
  alpha6.alpha_func = 6;
  PGRAPHPshState alpha9 = alpha6;
  // The alpha test stays on in this copy, so it is the out-of-range function alone that must leave
  // the test out of the text.
  alpha9.alpha_func = 9;
  PGRAPHPshState parity = base_psh();
  // Bit 14 replaces the sum with a choice between AB and CD, written to r1. The choice looks at
  // the lowest bit of r0.a as a byte: 1.0 becomes 255, which is odd. Bit 8 of the combiner
  // control, set in the copy below, compares with 0.5 instead.
  parity.rgb_outputs[0] |= 1u << 14 | 13u << 8;
  PGRAPHPshState msb = parity;
  msb.combiner_control |= 1u << 8;
  PGRAPHPshState reg67 = base_psh();
  // Neither register can be read in a general stage, so both factors are expected to be emitted as
  // zero.
  reg67.rgb_inputs[0] = input_byte(6, 0, 6) << 24 | input_byte(15, 0, 6) << 16;
  PGRAPHPshState ahead = base_psh();
  ahead.stage_program = 1 | 1u << 5 | 6u << 10;
  // Stage 2 is told to read stage 3, which comes after it. The text must use zero there, since
  // naming a variable not yet declared would not compile.
  ahead.other_stage_input = 3u << 16;
  ahead.dim_tex[1] = ahead.dim_tex[2] = 2;
  const struct {
    const char* name;
    PGRAPHPshState s;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"no stages, no final combiner", empty, {"fragColor = r0;\n"}, {"// Stage", "// Final"}},
      {"AB into r0, CD into r1, no sum",
       pair,
       {"ab.rgb = clamp(vec3(", "cd.rgb = clamp(vec3(", "r0.rgb = ab.rgb;\n", "r1.rgb = cd.rgb;\n",
        "vec4 r0 = vec4(0);\nr0.a = t0.a;\n", "vec4 r1 = vec4(0);\n"},
       {"mux_sum.rgb"}},
      {"one C0 per stage", per_stage, {"(c0_3.rgb * "}, {}},
      {"a shared C0", shared, {"(c0_0.rgb * "}, {"c0_3.rgb"}},
      {"final combiner constants",
       base_psh(),
       {"#define c0_8 consts[16]\n#define c1_8 consts[17]\n"},
       {}},
      {"point sprite", sprite, {"vec4 pT3 = vec4(gl_PointCoord, 1.0, 1.0);"}, {}},
      {"clip planes 0101",
       clip,
       {"if(pT0.x < 0.0) { discard; }", "if(pT0.y >= 0.0) { discard; }",
        "if(pT0.z < 0.0) { discard; }", "if(pT0.w >= 0.0) { discard; }"},
       {}},
      {"shadow function 7", shadow7, {"vec4 t0 = vec4(1.0);"}, {"textureProj"}},
      {"alpha function 6", alpha6, {"if (!(fragAlpha >= alphaRef)) discard;"}, {}},
      {"alpha function 9 passes", alpha9, {}, {"fragAlpha", "discard;\ngl_FragDepth"}},
      {"parity multiplexer", parity, {"(uint(r0.a * 255.0) & 1u) == 1u"}, {}},
      {"top-bit multiplexer", msb, {"r0.a >= 0.5"}, {}},
      {"registers 6 and 15 in a general stage", reg67, {"(vec4(0.0).rgb * vec4(0.0).rgb)"}, {}},
      {"a stage reading a texture not yet computed",
       ahead,
       {"vec2 dsdt2 = vec2(sign3(vec4(0.0).b), sign3(vec4(0.0).g));"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = psh_text(c.s);
    for (const std::string& h : c.has) EXPECT_TRUE(contains(text, h)) << h << "\n" << text;
    for (const std::string& l : c.lacks) EXPECT_FALSE(contains(text, l)) << l;
  }
}

}  // namespace
