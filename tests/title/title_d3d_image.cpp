// The executable's side of the title's Direct3D part: code sections over the
// intercepted addresses, the visibility routine and the frame-reached
// function, and the library's data with the scenario's.
#include <cstring>

#include "d3d/shaders/tests/vsh_encode.h"

#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_mirror.h"
#include "tests/title/title_d3d_program_scenes.h"
#include "tests/title/title_d3d_program_sound.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_d3d_scenes_3d.h"
#include "tests/title/title_sections.h"

namespace {

void put(std::vector<uint8_t>& d, uint32_t va, const void* v, size_t n) { memcpy(&d[va - TITLE_D3D_DATA], v, n); }
void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { put(d, va, &v, 4); }

// The scenes' flag files, texts, surfaces, texture, vertices and the
// device's visibility records.
void title_d3d_scenes_data(std::vector<uint8_t>& d) {
  title_put_flag_file(d, TITLE_D3D_DATA, TD3S_OA, TD3S_NAME, TD3S_NAME_TEXT, kTitleD3dScenesFlag);
  title_put_flag_file(d, TITLE_D3D_DATA, TD3S_FRAMES_OA, TD3S_FRAMES_NAME, TD3S_FRAMES_NAME_TEXT, kTitleD3dFramesFlag);
  const int64_t interval = -100000;
  put(d, TD3S_INTERVAL, &interval, 8);
  for (uint32_t i = 0; i < TD3S_T_COUNT; ++i)
    put(d, TD3S_TEXTS + 0x40 * i, kTitleD3dScenesTexts[i], strlen(kTitleD3dScenesTexts[i]) + 1);
  // The headers' data words are written when the data has its place. The
  // colour target: linear A8R8G8B8, sizes minus one, pitch in 64-byte units.
  const uint32_t target[5] = {0x00050001, 0, 0, 0x12u << 8 | 0x29,
                              (TD3S_WIDTH - 1) | (TD3S_HEIGHT - 1) << 12 | (TD3S_WIDTH * 4 / 64 - 1) << 24};
  put(d, TD3S_TARGET, target, sizeof target);
  // Swizzled A8R8G8B8 (format 6), one level of 8 x 8.
  const uint32_t texture[5] = {0x00040001, 0, 0, 0x06u << 8 | 1u << 16 | 3u << 20 | 3u << 24 | 0x29, 0};
  put(d, TD3S_TEXTURE, texture, sizeof texture);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint32_t at = 0;
      for (uint32_t bit = 0; bit < 3; ++bit) at |= ((x >> bit) & 1) << (2 * bit) | ((y >> bit) & 1) << (2 * bit + 1);
      put32(d, TD3S_TEXELS + 4 * at, title_d3d_texel(x, y));
    }
  // DXT1 (format 0Ch), one level of 8 x 8: a colour per block, index 0.
  const uint32_t dxt1[5] = {0x00040001, 0, 0, 0x0Cu << 8 | 1u << 16 | 3u << 20 | 3u << 24 | 0x29, 0};
  put(d, TD3S_DXT1_TEXTURE, dxt1, sizeof dxt1);
  for (uint32_t i = 0; i < 4; ++i)
    put(d, TD3S_TEXELS + TD3S_BLOCK_DXT1 - TD3S_BLOCK_TEXELS + 8 * i, &kTitleD3dDxt1[i], 2);
  // P8 (format 0Bh), one level of 8 x 8, every index 1; its palette.
  const uint32_t p8[5] = {0x00040001, 0, 0, 0x0Bu << 8 | 1u << 16 | 3u << 20 | 3u << 24 | 0x29, 0};
  put(d, TD3S_P8_TEXTURE, p8, sizeof p8);
  const uint32_t palette[5] = {0x00030001, 0, 0, 0, 0};
  put(d, TD3S_PALETTE, palette, sizeof palette);
  const uint32_t indices = TD3S_TEXELS + TD3S_BLOCK_P8 - TD3S_BLOCK_TEXELS;
  for (uint32_t k = 0; k < 64; ++k) d[indices + k - TITLE_D3D_DATA] = 1;
  put32(d, TD3S_TEXELS + TD3S_BLOCK_PALETTE - TD3S_BLOCK_TEXELS + 4, TD3S_P8_FIRST);
  // The small target, and its memory as a linear A8R8G8B8 texture.
  const uint32_t small_size =
      (TD3S_SMALL_SIDE - 1) | (TD3S_SMALL_SIDE - 1) << 12 | (TD3S_SMALL_SIDE * 4 / 64 - 1) << 24;
  const uint32_t small[5] = {0x00050001, 0, 0, 0x12u << 8 | 0x29, small_size};
  put(d, TD3S_SMALL, small, sizeof small);
  const uint32_t small_texture[5] = {0x00040001, 0, 0, 0x12u << 8 | 0x29, small_size};
  put(d, TD3S_SMALL_TEXTURE, small_texture, sizeof small_texture);
  const uint32_t vb[5] = {1, 0, 0, 0, 0};
  put(d, TD3S_VB, vb, sizeof vb);
  // Position with rhw, diffuse, one coordinate pair; a pixel's centre lies
  // on whole guest coordinates.
  for (const TitleD3dQuad& r : kTitleD3dQuads) {
    const uint32_t columns = r.count / 2;
    for (uint32_t v = 0; v < r.count; ++v) {
      const uint32_t column = v / 2, dx = (r.x1 - r.x0) * column / (columns - 1);
      const float x = float(r.x0 + dx) - 0.5f, y = float(v & 1 ? r.y1 : r.y0) - 0.5f;
      const float words[7] = {x, y, 0.0f, 1.0f, 0.0f, r.uv * float(dx) / float(r.x1 - r.x0), r.uv * float(v & 1)};
      const uint32_t at = TD3S_VERTICES + 28 * (r.first + v);
      put(d, at, words, sizeof words);
      put32(d, at + 16, r.argb);
    }
  }
  const TitleD3dLine& l = kTitleD3dLine;
  for (uint32_t v = 0; v < 2; ++v) {
    const float words[7] = {float(v ? l.x1 : l.x0), float(l.y), 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    const uint32_t at = TD3S_VERTICES + 28 * (l.first + v);
    put(d, at, words, sizeof words);
    put32(d, at + 16, l.argb);
  }
  for (uint32_t i = 0; i < 768; ++i) d[TD3S_RAMP + i - TITLE_D3D_DATA] = uint8_t(i);
  // The device's first block of visibility result records.
  put32(d, TD3_DEVICE + 0x7D4, TD3S_REPORTS);
}

// The 3D scenes' flag file, texts, headers, the lights, matrices and
// material, the vertex shader's declaration and microcode, the pixel
// shader's definition, and the data that goes into their block.
void title_d3d_scenes_3d_data(std::vector<uint8_t>& d) {
  title_put_flag_file(d, TITLE_D3D_DATA, TD3X_OA, TD3X_NAME, TD3X_NAME_TEXT, kTitleD3d3Flag);
  for (uint32_t i = 0; i < TD3X_T_COUNT; ++i)
    put(d, TD3X_TEXTS + 0x40 * i, kTitleD3d3Texts[i], strlen(kTitleD3d3Texts[i]) + 1);
  auto size = [](uint32_t w, uint32_t h) { return (w - 1) | (h - 1) << 12 | (w * 4 / 64 - 1) << 24; };
  const uint32_t depth = 0x2Eu << 8 | 0x29;  // linear D24S8
  const uint32_t headers[][5] = {
      {0x00050001, 0, 0, depth, size(TD3S_WIDTH, TD3S_HEIGHT)},
      {0x00050001, 0, 0, depth, size(16, 16)},
      {0x00040001, 0, 0, depth, size(16, 16)},
      {0x00040001, 0, 0, 0x06u << 8 | 1u << 16 | 1u << 20 | 1u << 24 | 0x29, 0},  // swizzled 2 x 2
  };
  for (uint32_t i = 0; i < 4; ++i) put(d, TD3X_DEPTH + 0x20 * i, headers[i], 20);
  for (uint32_t vb = TD3X_VB; vb <= TD3X_VB_QUAD; vb += 0x20) put32(d, vb, 1);
  using Placed = std::pair<uint32_t, TitleD3d3Viewport>;
  for (const auto& [at, v] : {Placed{TD3X_VIEWPORT_LIT, kTitleD3d3Lit}, Placed{TD3X_VIEWPORT_LAYOUT, kTitleD3d3Layout},
                              Placed{TD3X_VIEWPORT_FULL, {0, 0, TD3S_WIDTH, TD3S_HEIGHT}}}) {
    const float z[2] = {0.0f, 1.0f};
    put(d, at, &v, 16);
    put(d, at + 16, z, 8);
  }
  // Lights: type, diffuse, specular, ambient, position, direction, range,
  // falloff, three attenuations, two angles.
  float lights[2][26] = {};
  const uint32_t types[2] = {3, 1};  // directional, point
  for (int i = 0; i < 2; ++i) memcpy(&lights[i][0], &types[i], 4);
  lights[0][1] = lights[0][2] = lights[0][3] = kTitleD3d3Directional;
  lights[0][18] = 1;  // into the picture
  lights[1][1] = lights[1][2] = lights[1][3] = kTitleD3d3Point;
  lights[1][15] = -1000;  // far in front: its direction is -z everywhere
  lights[1][19] = 1e6f;
  lights[1][21] = 1;
  put(d, TD3X_LIGHTS, lights, sizeof lights);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float projection[16] = {10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  put(d, TD3X_IDENTITY, identity, 64);
  put(d, TD3X_PROJECTION, projection, 64);
  // Diffuse, ambient, specular, emissive, power.
  const float material[17] = {kTitleD3d3Diffuse[0], kTitleD3d3Diffuse[1], kTitleD3d3Diffuse[2], 1, 1, 1, 1, 1,
                              0, 0, 0, 0, 0, 0, 0, 0, 1};
  put(d, TD3X_MATERIAL, material, sizeof material);
  // Stream 0: v0 four floats, v3 a colour, v9 two floats (the 28-byte
  // layout); the microcode moves them to oPos, oD0 and oT0.
  const uint32_t declaration[5] = {0x20000000, 0x40420000, 0x40400003, 0x40220009, 0xFFFFFFFF};
  put(d, TD3X_DECLARATION, declaration, sizeof declaration);
  auto mov = [](uint32_t reg, bool last) {
    shadertest::Instr i;
    i.mac = 1;
    i.input = reg;
    i.a = {shadertest::SRC_INPUT};
    i.out_mask = 0xF;
    i.out_reg = reg;
    i.last = last;
    return i;
  };
  const std::vector<uint32_t> microcode = shadertest::Program({mov(0, false), mov(3, false), mov(9, true)});
  put32(d, TD3X_PROGRAM, 0x2078u | uint32_t(microcode.size() / 4) << 16);
  put(d, TD3X_PROGRAM + 4, microcode.data(), microcode.size() * 4);
  // One combiner stage: r0 = t0 x v0 + c0 in colour and alpha, the final
  // combiner passing r0 on; the constant mapping words stay 0 (c0 feeds
  // every stage's factor 0), c0 itself comes from SetPixelShaderConstant.
  const uint32_t def = TD3X_PIXEL_SHADER + 12;
  const std::pair<uint32_t, uint32_t> words[] = {{136, 0x08040120}, {180, 0x00000C00}, {0, 0x18141120},
                                                 {104, 0x00000C00}, {32, 0x0000000C},  {36, 0x00001C00},
                                                 {212, 1}};
  for (const auto& [offset, value] : words) put32(d, def + offset, value);
  const uint32_t c = kTitleD3d3Program.constant;
  const float rgba[4] = {float((c >> 16) & 0xFF) / 255, float((c >> 8) & 0xFF) / 255, float(c & 0xFF) / 255,
                         float(c >> 24) / 255};
  put(d, TD3X_PS_CONSTANT, rgba, 16);

  const uint32_t data = TD3X_DATA;
  auto screen = [&](uint32_t index, float x, float y, uint32_t argb, float u, float v) {
    const float words[7] = {x, y, 0.0f, 1.0f, 0.0f, u, v};
    put(d, data + TD3X_O_SCREEN + 28 * index, words, sizeof words);
    put32(d, data + TD3X_O_SCREEN + 28 * index + 16, argb);
  };
  for (const TitleD3d3Rect& r : kTitleD3d3Rects)
    for (uint32_t v = 0; v < 4; ++v)
      screen(r.first + v, float(v & 1 ? r.x1 : r.x0) - 0.5f, float(v & 2 ? r.y1 : r.y0) - 0.5f, r.argb, 0, 0);
  const TitleD3d3Program& p = kTitleD3d3Program;
  const float x0 = float(p.x0) - 0.5f, y0 = float(p.y0) - 0.5f, side = float(p.side);
  screen(p.first, x0, y0, p.argb, 0, 0);
  screen(p.first + 1, x0 + side, y0, p.argb, 1, 0);
  screen(p.first + 2, x0, y0 + side, p.argb, 0, 1);
  const float point[4] = {kTitleD3d3Sprite.x, kTitleD3d3Sprite.y, 0, 1};
  put(d, data + TD3X_O_SPRITE, point, 16);
  put32(d, data + TD3X_O_SPRITE + 16, 0xFF808080);
  put(d, data + TD3X_O_SPRITE_TEXELS, kTitleD3d3SpriteTexels, 16);
  const float t = 0.1f, z = kTitleD3d3LitDepth;
  const float lit[3][6] = {{-t, -t, z, 0, 0, -1}, {t, -t, z, 0, 0, -1}, {-t, t, z, 0, 0, -1}};
  put(d, data + TD3X_O_LIT, lit, sizeof lit);
  for (uint32_t i = 0; i < 9; ++i) {
    put(d, data + TD3X_O_GPU + 16 * i, &kTitleD3d3Triangles[i], 16);
    put(d, data + TD3X_O_CPU + 18 * i, &kTitleD3d3Triangles[i], 16);
  }
  const TitleD3d3Rect& r = kTitleD3d3Vis;
  for (uint32_t v = 0; v < 4; ++v) {
    const float x = float(v & 1 ? r.x1 : r.x0) - 0.5f, y = float(v & 2 ? r.y1 : r.y0) - 0.5f;
    const TitleD3d3Vertex corner = {x * 2 / float(TD3S_WIDTH) - 1, 1 - y * 2 / float(TD3S_HEIGHT), 0.5f, r.argb};
    put(d, data + TD3X_O_QUAD + 16 * v, &corner, 16);
  }
  float shifted[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  shifted[12] = float(kTitleD3d3VisShift) * 2 / float(TD3S_WIDTH);
  put(d, TD3X_SHIFTED, shifted, 64);
  for (uint32_t q = 0; q < 2; ++q)
    for (uint32_t v = 0; v < 4; ++v) {
      const float s = v & 1 ? 16.0f : 0.0f, tt = v & 2 ? 16.0f : 0.0f;
      const float words[9] = {float(kTitleD3d3ShadowX + 16 * q) - 0.5f + s, float(kTitleD3d3ShadowY) - 0.5f + tt, 0, 1, 0,
                              s, tt, kTitleD3d3ShadowRefs[q] * 16777215.0f, 1};
      put(d, data + TD3X_O_SHADOW + 36 * (4 * q + v), words, sizeof words);
      put32(d, data + TD3X_O_SHADOW + 36 * (4 * q + v) + 16, 0xFFFFFFFF);
    }
}

}  // namespace

std::vector<testkit::XbeSectionSpec> title_d3d_sections() {
  std::vector<uint8_t> d(TITLE_D3D_DATA_END - TITLE_D3D_DATA, 0);
  put32(d, TD3_KICKOFF, TD3_TITLE_KICKOFF);
  put32(d, TD3_PUSH_SIZE, TD3_TITLE_PUSH_SIZE);
  // BlockOnTime's target already reached; the chip's register base.
  put32(d, TD3_DEVICE + 0x2C, 5);
  put32(d, TD3_DEVICE + 0x30, TD3_PROGRESS);
  put32(d, TD3_DEVICE + 0x1C28, TD3_CHIP_BASE);
  put32(d, TD3_PROGRESS, 5);
  // A projection matrix: the identity with a depth row.
  const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, -1, 0};
  put(d, TD3_MATRIX, matrix, sizeof matrix);
  // A linear 640 x 480 A8R8G8B8 surface: sizes minus one, pitch in 64-byte units.
  put32(d, TD3_SURFACE + 0, 0x00040001);
  put32(d, TD3_SURFACE + 4, 0x00100000);
  put32(d, TD3_SURFACE + 12, 0x12u << 8);
  put32(d, TD3_SURFACE + 16, 639u | (479u << 12) | ((640u * 4 / 64 - 1) << 24));
  title_put_flag_file(d, TITLE_D3D_DATA, TD3_OA, TD3_NAME, TD3_NAME_TEXT, kTitleD3dFlag);
  for (uint32_t i = 0; i < TD3_T_COUNT; ++i) put(d, TD3_TEXTS + 0x40 * i, kTitleD3dTexts[i], strlen(kTitleD3dTexts[i]) + 1);
  title_d3d_scenes_data(d);
  title_d3d_scenes_3d_data(d);
  title_d3d_program_data(d);
  title_d3d_mirror_data(d);
  title_d3d_program_sound_data(d);
  return {title_code_section(".d3dvis", TITLE_D3D_VIS_LO, TITLE_D3D_VIS_HI),
          title_code_section(".d3dfrm", TITLE_D3D_FRAME_LO, TITLE_D3D_FRAME_HI),
          title_code_section(".d3dtext", TITLE_D3D_CODE_LO, TITLE_D3D_CODE_HI),
          testkit::XbeSectionSpec{".d3ddata", TITLE_D3D_DATA, TITLE_D3D_DATA_END - TITLE_D3D_DATA,
                                  testkit::XBE_SECTION_WRITABLE, d}};
}
