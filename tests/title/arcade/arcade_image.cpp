/*
 * Builds the arcade test title's executable image in memory, with a data section holding its
 * strings, object attributes and wait interval at the addresses arcade_layout.h fixes.
 */
#include <cstring>

#include "tests/kit/xbe_writer.h"
#include "tests/title/arcade/arcade_layout.h"

namespace {
// Writes an 8-byte string header at offset `at`: length in the low half, length plus terminator in
// the high half, then the text's guest address. "D:\hold" gives 0x00080007.
void counted(std::vector<uint8_t>& d, uint32_t at, uint32_t text_at, const char* text) {
  const uint32_t n = static_cast<uint32_t>(strlen(text));
  testkit::xbe_put32(d, at, n | (n + 1) << 16);
  testkit::xbe_put32(d, at + 4, ARCADE_DATA + text_at);
  memcpy(&d[text_at], text, n + 1);
}
}  // namespace

std::vector<uint8_t> arcade_title_xbe() {
  testkit::XbeSpec spec;
  spec.title_id = 0x4B560011;
  spec.title = "Arcade Test Title";
  spec.entry = ARCADE_ENTRY;
  spec.thunks = {0x80000000u | 164, 0x80000000u | 49, 0x80000000u | 190, 0x80000000u | 187,
                 0x80000000u | 99};
  spec.thunk_va = ARCADE_IMPORTS;
  testkit::XbeSectionSpec text{".text", ARCADE_ENTRY, 0x1000, testkit::XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  testkit::XbeSectionSpec data{".data", ARCADE_DATA, 0x2000, testkit::XBE_SECTION_WRITABLE, {}};
  // Sized before the writes below, which index into it and never grow it.
  data.data.assign(0x1000, 0);
  counted(data.data, A_NO_PAGE - ARCADE_DATA, A_TEXT_NO_PAGE, "arcade: no launch data page");
  counted(data.data, A_PAGE - ARCADE_DATA, A_TEXT_PAGE, "arcade: launch data page:");
  // A guest address, not a section offset; the root word before it stays zero.
  testkit::xbe_put32(data.data, A_OA_HOLD + 4 - ARCADE_DATA, A_NAME_HOLD);
  testkit::xbe_put32(data.data, A_OA_HOLD + 8 - ARCADE_DATA, 0x40);  // case-insensitive
  counted(data.data, A_NAME_HOLD - ARCADE_DATA, A_TEXT_HOLD, "D:\\hold");
  // Negative means relative, in 100 ns units: 500000 of them make 50 ms.
  const int64_t interval = -500000;
  memcpy(&data.data[A_INTERVAL - ARCADE_DATA], &interval, 8);
  spec.sections = {text, data};
  return testkit::xbe_write(spec);
}
