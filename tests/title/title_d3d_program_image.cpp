// The executable's side of the title's Direct3D program: flag files, texts,
// the scenes' table, the vertex shaders' declaration and microcode, the pixel
// shaders' definitions, the header templates and the vertices.
#include <cstring>

#include "d3d/shaders/tests/vsh_encode.h"

#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_program_scenes.h"
#include "tests/title/title_sections.h"

namespace {

void put(std::vector<uint8_t>& d, uint32_t va, const void* v, size_t n) { std::memcpy(&d[va - TITLE_D3D_DATA], v, n); }
void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { put(d, va, &v, 4); }

// One output of the vertex program: out[reg] = v[reg], or times c[constant]
// when `constant` is set.
shadertest::Instr pass(uint32_t reg, bool last, int constant = -1) {
  shadertest::Instr i;
  i.mac = constant < 0 ? 1 : 2;  // MOV, MUL
  i.input = reg;
  i.a = {shadertest::SRC_INPUT};
  if (constant >= 0) {
    i.constant = uint32_t(constant);
    // Source 3, as an assembler writes a constant: the chip has no source 0.
    i.b = {shadertest::SRC_CONST3};
  }
  i.out_mask = 0xF;
  i.out_reg = reg;
  i.last = last;
  return i;
}

// The pixel-shader definition's words for `c`: the stages' inputs and
// outputs, the final combiner, the stage count; the constant mappings stay
// 0 (c0 feeds every stage's factor 0).
void put_definition(std::vector<uint8_t>& d, uint32_t def, const TitleD3dCombiner& c) {
  for (uint32_t s = 0; s < c.stages; ++s) {
    put32(d, def + 0 + 4 * s, c.alpha_in[s]);
    put32(d, def + 104 + 4 * s, c.alpha_out[s]);
    put32(d, def + 136 + 4 * s, c.rgb_in[s]);
    put32(d, def + 180 + 4 * s, c.rgb_out[s]);
  }
  put32(d, def + 32, c.final_abcd);
  put32(d, def + 36, c.final_efg);
  put32(d, def + 212, c.stages);
}

// A screen-space vertex of the 28-byte layout: position with rhw, diffuse,
// one coordinate pair.
void put_vertex(std::vector<uint8_t>& d, uint32_t at, float x, float y, uint32_t argb, float u, float v) {
  const float words[7] = {x, y, 0.0f, 1.0f, 0.0f, u, v};
  put(d, at, words, sizeof words);
  put32(d, at + 16, argb);
}

}  // namespace

std::vector<uint32_t> title_d3d_program_microcode(uint32_t scene) {
  if (scene == 3)
    return shadertest::Program({pass(0, false), pass(3, false, int(kTitleD3dProgramVsConstant)), pass(9, true)});
  return shadertest::Program({pass(0, false), pass(3, false), pass(9, true)});
}

void title_d3d_program_data(std::vector<uint8_t>& d) {
  title_put_flag_file(d, TITLE_D3D_DATA, TD3P_OA, TD3P_NAME, TD3P_NAME_TEXT, kTitleD3dProgramFlag);
  title_put_flag_file(d, TITLE_D3D_DATA, TD3P_LONG_OA, TD3P_LONG_NAME, TD3P_LONG_NAME_TEXT, kTitleD3dProgramLongFlag);
  title_put_flag_file(d, TITLE_D3D_DATA, TD3P_HOLD_OA, TD3P_HOLD_NAME, TD3P_HOLD_NAME_TEXT, kTitleD3dProgramHoldFlag);
  title_put_flag_file(d, TITLE_D3D_DATA, TD3P_HOLD_LONG_OA, TD3P_HOLD_LONG_NAME, TD3P_HOLD_LONG_NAME_TEXT,
                      kTitleD3dProgramHoldLongFlag);
  const int64_t holds[3] = {-10000 * int64_t{kTitleD3dProgramHoldMs}, -10000 * int64_t{kTitleD3dProgramHoldStartMs},
                            -10000 * int64_t{kTitleD3dProgramHoldLongMs}};
  put(d, TD3P_HOLD_FRAME, holds, sizeof holds);
  for (uint32_t i = 0; i < TD3P_T_COUNT; ++i)
    put(d, TD3P_TEXTS + 0x40 * i, kTitleD3dProgramTexts[i], std::strlen(kTitleD3dProgramTexts[i]) + 1);
  for (uint32_t n = 1; n <= TD3P_SCENES; ++n) put32(d, TD3P_SCENE_TABLE + 4 * (n - 1), TD3P_SCENE_CODE + 0x80 * (n - 1));
  put(d, TD3P_PS_CONSTANT, kTitleD3dProgramPsConstant, 16);
  const uint32_t viewport[6] = {0, 0, 640, 480, 0, 0x3F800000};
  put(d, TD3P_FULL_VIEWPORT, viewport, sizeof viewport);

  // Stream 0: v0 four floats, v3 a colour, v9 two floats (the 28-byte layout).
  const uint32_t declaration[5] = {0x20000000, 0x40420000, 0x40400003, 0x40220009, 0xFFFFFFFF};
  put(d, TD3P_DECLARATION, declaration, sizeof declaration);
  for (uint32_t k = 0; k < 2; ++k) {
    const std::vector<uint32_t> microcode = title_d3d_program_microcode(k == 0 ? 1 : 3);
    const uint32_t at = TD3P_PROGRAMS + 0x80 * k;
    put32(d, at, 0x2078u | uint32_t(microcode.size() / 4) << 16);
    put(d, at + 4, microcode.data(), microcode.size() * 4);
  }
  put_definition(d, TD3P_PS_DEFS, kTitleD3dProgramCombiner1);
  put_definition(d, TD3P_PS_DEFS + 0x100, kTitleD3dProgramCombiner3);
  // The vertex buffer's header; its data word is written once the
  // vertices have their place.
  put32(d, TD3P_HEADER_IMAGE + TD3P_H_VB, 1);

  // Scene 1's two quads as strips (top left, top right, bottom left, bottom
  // right), then scene 3's triangle.
  uint32_t at = TD3P_VERTEX_IMAGE;
  for (const TitleD3dProgramRect& r : {kTitleD3dProgramSwizzled, kTitleD3dProgramDxt1})
    for (uint32_t v = 0; v < 4; ++v, at += 28)
      put_vertex(d, at, float(v & 1 ? r.x1 : r.x0) - 0.5f, float(v & 2 ? r.y1 : r.y0) - 0.5f, kTitleD3dProgramDiffuse1,
                 float(v & 1), float(v >> 1));
  const TitleD3dProgramTriangle& t = kTitleD3dProgramTriangle;
  const float x0 = float(t.x0) - 0.5f, y0 = float(t.y0) - 0.5f, side = float(t.side);
  put_vertex(d, at, x0, y0, t.argb, 0, 0);
  put_vertex(d, at + 28, x0 + side, y0, t.argb, 1, 0);
  put_vertex(d, at + 56, x0, y0 + side, t.argb, 0, 1);
}
