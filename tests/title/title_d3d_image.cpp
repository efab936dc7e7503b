// The executable's side of the title's Direct3D part: code sections over the
// intercepted addresses, the visibility routine and the frame-reached
// function, and the library's data with the scenario's.
#include <cstring>

#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"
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
  return {title_code_section(".d3dvis", TITLE_D3D_VIS_LO, TITLE_D3D_VIS_HI),
          title_code_section(".d3dfrm", TITLE_D3D_FRAME_LO, TITLE_D3D_FRAME_HI),
          title_code_section(".d3dtext", TITLE_D3D_CODE_LO, TITLE_D3D_CODE_HI),
          testkit::XbeSectionSpec{".d3ddata", TITLE_D3D_DATA, TITLE_D3D_DATA_END - TITLE_D3D_DATA,
                                  testkit::XBE_SECTION_WRITABLE, d}};
}
