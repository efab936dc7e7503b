// The executable's side of the title's Direct3D part: code sections over the
// intercepted addresses, the visibility routine and the frame-reached
// function, and the library's data with the scenario's.
#include <cstring>

#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_sections.h"

namespace {

void put(std::vector<uint8_t>& d, uint32_t va, const void* v, size_t n) { memcpy(&d[va - TITLE_D3D_DATA], v, n); }
void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { put(d, va, &v, 4); }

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
  return {title_code_section(".d3dvis", TITLE_D3D_VIS_LO, TITLE_D3D_VIS_HI),
          title_code_section(".d3dfrm", TITLE_D3D_FRAME_LO, TITLE_D3D_FRAME_HI),
          title_code_section(".d3dtext", TITLE_D3D_CODE_LO, TITLE_D3D_CODE_HI),
          testkit::XbeSectionSpec{".d3ddata", TITLE_D3D_DATA, TITLE_D3D_DATA_END - TITLE_D3D_DATA,
                                  testkit::XBE_SECTION_WRITABLE, d}};
}
