#include <cstring>

#include "tests/kit/xbe_writer.h"
#include "tests/title/arcade/arcade.h"

namespace {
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
  spec.thunks = {0x80000000u | 164};
  spec.thunk_va = ARCADE_IMPORTS;
  testkit::XbeSectionSpec text{".text", ARCADE_ENTRY, 0x1000, testkit::XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  testkit::XbeSectionSpec data{".data", ARCADE_DATA, 0x2000, testkit::XBE_SECTION_WRITABLE, {}};
  data.data.assign(0x1000, 0);
  counted(data.data, 0x00, 0x100, "arcade: no launch data page");
  counted(data.data, 0x08, 0x140, "arcade: launch data page:");
  spec.sections = {text, data};
  return testkit::xbe_write(spec);
}
