// The executable's side of the title's game part: code sections over the
// scenario with the area routine and over the game's picture routines, and
// the scenario's data.
#include <cstring>

#include "tests/title/title_game.h"
#include "tests/title/title_sections.h"

namespace {

// Takes guest addresses and subtracts the section base, so TITLE_GAME_RUNS lands at offset 0xA00.
// The caller must keep va + n within TITLE_GAME_DATA and TITLE_GAME_DATA_END, as nothing here
// checks it.
void put(std::vector<uint8_t>& d, uint32_t va, const void* v, size_t n) { memcpy(&d[va - TITLE_GAME_DATA], v, n); }
void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { put(d, va, &v, 4); }
void put16(std::vector<uint8_t>& d, uint32_t va, uint16_t v) { put(d, va, &v, 2); }

// The section claims the whole range lo to hi but carries only 16 bytes, each an x86 ret (0xC3).
// The routines themselves are the translated functions, so no real machine code is stored.
testkit::XbeSectionSpec code(const char* name, uint32_t lo, uint32_t hi) {
  testkit::XbeSectionSpec s{name, lo, hi - lo, testkit::XBE_SECTION_EXEC, {}};
  s.data.assign(0x10, 0xC3);
  return s;
}

}  // namespace

std::vector<testkit::XbeSectionSpec> title_game_sections() {
  std::vector<uint8_t> d(TITLE_GAME_DATA_END - TITLE_GAME_DATA, 0);
  put32(d, TITLE_GAME_OA + 4, TITLE_GAME_NAME);
  put32(d, TITLE_GAME_OA + 8, 0x40);  // case-insensitive
  // Length leaves out the terminator and the maximum counts it: 16 and 17 for this name.
  const uint16_t length = sizeof kTitleGameFlag - 1;
  put16(d, TITLE_GAME_NAME, length);
  put16(d, TITLE_GAME_NAME + 2, length + 1);
  put32(d, TITLE_GAME_NAME + 4, TITLE_GAME_NAME_TEXT);
  put(d, TITLE_GAME_NAME_TEXT, kTitleGameFlag, sizeof kTitleGameFlag);
  title_put_flag_file(d, TITLE_GAME_DATA, TITLE_GAME_QUICK_OA, TITLE_GAME_QUICK_NAME, TITLE_GAME_QUICK_NAME_TEXT,
                      kTitleQuickFlag);
  // Negative means relative, in units of 100 ns: 100000 * 100 ns = 10 ms.
  const int64_t ten_ms = -100000;
  put(d, TITLE_GAME_QUICK_WAIT, &ten_ms, 8);
  // The slot index is the TG_T_ value that say() multiplies by 0x40, so a text may have at most 63
  // characters. There is room for 24 slots before TITLE_GAME_POKED.
  for (uint32_t i = 0; i < TG_T_COUNT; ++i)
    put(d, TITLE_GAME_TEXTS + 0x40 * i, kTitleGameTexts[i], strlen(kTitleGameTexts[i]) + 1);
  // The area: its last picture byte set.
  const uint8_t area[7][2] = {{0x87, 2}, {0x88, 3}, {0x89, 4}, {0x8C, 5}, {0x8D, 6}, {0x8E, 7}, {0x8F, 0x5A}};
  for (const auto& [offset, value] : area) put(d, TITLE_GAME_AREA + offset, &value, 1);
  // The constants lie outside the data section's range, so they get a page of their own, zero
  // except at offsets 0xAF4 and 0xAF8.
  std::vector<uint8_t> aspect(TITLE_GAME_ASPECT_HI - TITLE_GAME_ASPECT_LO, 0);
  const float four_thirds = 4.0f / 3.0f;
  memcpy(&aspect[TITLE_GAME_ASPECT_MAIN - TITLE_GAME_ASPECT_LO], &four_thirds, 4);
  memcpy(&aspect[TITLE_GAME_ASPECT_SECOND - TITLE_GAME_ASPECT_LO], &four_thirds, 4);
  return {code(".gmtext", TITLE_GAME_CODE_LO, TITLE_GAME_CODE_HI),
          code(".gmpict", TITLE_GAME_FN_LO, TITLE_GAME_FN_HI),
          testkit::XbeSectionSpec{".gmdata", TITLE_GAME_DATA, TITLE_GAME_DATA_END - TITLE_GAME_DATA,
                                  testkit::XBE_SECTION_WRITABLE, d},
          testkit::XbeSectionSpec{".gmaspct", TITLE_GAME_ASPECT_LO, TITLE_GAME_ASPECT_HI - TITLE_GAME_ASPECT_LO,
                                  testkit::XBE_SECTION_WRITABLE, aspect}};
}
