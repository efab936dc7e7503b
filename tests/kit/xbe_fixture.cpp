/*
 * Builds a repeatable test image by filling an XbeSpec and handing it to xbe_write. The size and
 * offset helpers predict where that writer puts each section's raw data, and the sections'
 * addresses reuse those offsets, so file and memory layout match.
 */
#include "tests/kit/xbe_fixture.h"

#include "tests/kit/xbe_writer.h"

#include <cstdio>
#include <cstring>

namespace testkit {
namespace {

// Has to equal the header area xbe_write works out: names end at 0x600, the lone zero thunk word
// at 0x604, rounded up to 0x1000.
constexpr uint32_t RAW_START = 0x1000;
constexpr uint32_t NAMES = 0x580;  // 16 names of 8 bytes, the empty thunk table behind them

}  // namespace

uint32_t xbe_fixture_raw_size(uint32_t i) { return 0x300 + i * 0x44; }

uint32_t xbe_fixture_raw_offset(uint32_t i) {
  uint32_t off = RAW_START;
  // Same 0x100 rounding as the writer: section 2 starts at 0x1000 + 0x300 + 0x400 = 0x1700.
  for (uint32_t k = 0; k < i; ++k) off += (xbe_fixture_raw_size(k) + 0xFF) & ~0xFFu;
  return off;
}

std::vector<uint8_t> xbe_fixture() {
  XbeSpec spec;
  spec.timestamp = 0x3E000000;
  spec.entry = XBE_FIXTURE_BASE + RAW_START;
  spec.names_offset = NAMES;
  spec.image_size = xbe_fixture_raw_offset(XBE_FIXTURE_SECTIONS);
  uint32_t lcg = 0x12345678;
  for (uint32_t i = 0; i < XBE_FIXTURE_SECTIONS; ++i) {
    XbeSectionSpec s;
    char name[8];
    snprintf(name, sizeof(name), "SECT%02u", i);
    s.name = name;
    s.va = XBE_FIXTURE_BASE + xbe_fixture_raw_offset(i);
    s.data.resize(xbe_fixture_raw_size(i));
    for (uint8_t& byte : s.data) {
      lcg = lcg * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(lcg >> 24);
    }
    s.vsize = uint32_t(s.data.size());
    spec.sections.push_back(std::move(s));
  }
  return xbe_write(spec);
}

bool xbe_fixture_write(const std::string& path) {
  std::vector<uint8_t> b = xbe_fixture();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

}  // namespace testkit
