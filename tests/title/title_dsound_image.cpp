// The executable's side of the title's DirectSound part: a code section over
// the intercepted addresses (indirect calls outside the code range are
// skipped) and the scenario's data.
#include <cstring>

#include "tests/title/title_dsound.h"
#include "tests/title/title_dsound_layout.h"
#include "tests/title/title_sections.h"

namespace {

void put(std::vector<uint8_t>& d, uint32_t va, const void* v, size_t n) { memcpy(&d[va - TITLE_DS_DATA], v, n); }
void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { put(d, va, &v, 4); }
void put16(std::vector<uint8_t>& d, uint32_t va, uint16_t v) { put(d, va, &v, 2); }

}  // namespace

std::vector<testkit::XbeSectionSpec> title_dsound_sections() {
  std::vector<uint8_t> d(TITLE_DS_DATA_END - TITLE_DS_DATA, 0);
  // Buffer description: size, flags, bytes, format, mix bins.
  put32(d, TD_DESC + 0, 20);
  put32(d, TD_DESC + 8, TD_TONE_BYTES);
  put32(d, TD_DESC + 12, TD_FORMAT);
  // 16-bit stereo PCM at 48 kHz.
  put16(d, TD_FORMAT + 0, 1);
  put16(d, TD_FORMAT + 2, 2);
  put32(d, TD_FORMAT + 4, 48000);
  put32(d, TD_FORMAT + 8, 48000 * 4);
  put16(d, TD_FORMAT + 12, 4);
  put16(d, TD_FORMAT + 14, 16);
  const int64_t wait = -200000;  // 20 ms, relative
  put(d, TD_WAIT, &wait, 8);
  for (uint32_t i = 0; i < TD_MSG_COUNT; ++i) {
    const char* text = kTitleDsMessages[i];
    const uint32_t at = TD_MESSAGE_TEXT + 0x40 * i;
    put16(d, TD_MESSAGES + 8 * i, static_cast<uint16_t>(strlen(text)));
    put16(d, TD_MESSAGES + 8 * i + 2, static_cast<uint16_t>(strlen(text) + 1));
    put32(d, TD_MESSAGES + 8 * i + 4, at);
    put(d, at, text, strlen(text) + 1);
  }
  testkit::XbeSectionSpec data{".dsdata", TITLE_DS_DATA, TITLE_DS_DATA_END - TITLE_DS_DATA,
                               testkit::XBE_SECTION_WRITABLE, d};
  return {title_code_section(".dstext", TITLE_DS_CODE_LO, TITLE_DS_CODE_HI), data};
}
