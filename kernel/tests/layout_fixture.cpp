/*
 * Builds a small synthetic executable description afresh on each call, so tests share no state
 * through it.
 */
#include "kernel/tests/layout_fixture.h"

namespace kt {

testkit::XbeSpec basic_spec() {
  testkit::XbeSpec spec;
  spec.title_id = 0x4B560001;
  spec.title = "Loader Test";
  spec.entry = TEXT_VA + 0x10;
  spec.thunks = {0x80000001, 0x80000031, 0x80000102};
  // Works out to 0x20100, past the 0x80 filler bytes that .data gets from 0x20000, so the two do
  // not overlap.
  spec.thunk_va = DATA_VA + 0x100;
  testkit::XbeSectionSpec text{".text", TEXT_VA, 0x2000, testkit::XBE_SECTION_EXEC, {}};
  for (int i = 0; i < 0x1800; ++i) text.data.push_back(uint8_t(i * 7 + 1));
  testkit::XbeSectionSpec data{".data", DATA_VA, 0x1000, testkit::XBE_SECTION_WRITABLE, {}};
  data.data.assign(0x80, 0xD5);
  testkit::XbeSectionSpec bss{".bss", BSS_VA, 0x4000, testkit::XBE_SECTION_WRITABLE, {}};
  spec.sections = {text, data, bss};
  return spec;
}

}  // namespace kt
