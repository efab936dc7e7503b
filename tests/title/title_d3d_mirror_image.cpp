// The executable's side of the mirror scenes' push-buffer writer: its flag
// files, texts and the chip's set-up rows.
#include <cstring>
#include <string>

#include "tests/title/title_chip.h"
#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_mirror.h"
#include "tests/title/title_sections.h"

namespace {

void flag_file(std::vector<uint8_t>& d, uint32_t oa, const std::string& path) {
  title_put_flag_file(d, TITLE_D3D_DATA, oa, oa + 0x10, oa + 0x18, path.c_str());
}

}  // namespace

void title_d3d_mirror_data(std::vector<uint8_t>& d) {
  flag_file(d, TD3M_OA_HOLD, kTitleD3dMirrorHoldFlag);
  for (uint32_t k = 1; k <= TD3M_HELD; ++k)
    flag_file(d, TD3M_OA_SEEN + 0x40 * (k - 1), kTitleD3dMirrorSeenFlag + std::to_string(k));
  for (uint32_t i = 0; i < TD3M_T_COUNT; ++i) {
    const char* text = kTitleD3dMirrorTexts[i];
    std::memcpy(&d[TD3M_TEXTS + 0x40 * i - TITLE_D3D_DATA], text, std::strlen(text) + 1);
  }
  title_chip_rows(d, TITLE_D3D_DATA, TD3M_PRAMIN, TD3M_SETUP1, TD3M_SETUP1, TD3M_SETUP2, TD3M_SETUP2, TD3M_STATE);
}
