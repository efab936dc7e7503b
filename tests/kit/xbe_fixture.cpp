#include "tests/kit/xbe_fixture.h"

#include <cstdio>
#include <cstring>

namespace testkit {
namespace {

constexpr uint32_t RAW_START = 0x1000;
constexpr uint32_t NAMES = 0x580;  // 16 names of 8 bytes after the section headers
constexpr uint32_t ENTRY_KEY_RETAIL = 0xA8FC57AB;
constexpr uint32_t THUNK_KEY_RETAIL = 0x5B6D40B6;

void put32(std::vector<uint8_t>& b, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t xbe_fixture_raw_size(uint32_t i) { return 0x300 + i * 0x44; }

uint32_t xbe_fixture_raw_offset(uint32_t i) {
  uint32_t off = RAW_START;
  for (uint32_t k = 0; k < i; ++k) off += (xbe_fixture_raw_size(k) + 0xFF) & ~0xFFu;
  return off;
}

std::vector<uint8_t> xbe_fixture() {
  uint32_t end = xbe_fixture_raw_offset(XBE_FIXTURE_SECTIONS);
  std::vector<uint8_t> b(end, 0);
  memcpy(b.data(), "XBEH", 4);
  put32(b, 0x104, XBE_FIXTURE_BASE);
  put32(b, 0x108, RAW_START);        // size of headers
  put32(b, 0x10C, end);              // size of image
  put32(b, 0x110, 0x178);            // size of the image header
  put32(b, XBE_FIXTURE_TIMESTAMP, 0x3E000000);
  put32(b, 0x11C, XBE_FIXTURE_SECTIONS);
  put32(b, 0x120, XBE_FIXTURE_BASE + XBE_FIXTURE_SECTION_HEADERS);
  put32(b, 0x128, (XBE_FIXTURE_BASE + RAW_START) ^ ENTRY_KEY_RETAIL);
  put32(b, 0x158, (XBE_FIXTURE_BASE + NAMES + 0x80) ^ THUNK_KEY_RETAIL);
  uint32_t lcg = 0x12345678;
  for (uint32_t i = 0; i < XBE_FIXTURE_SECTIONS; ++i) {
    uint32_t h = XBE_FIXTURE_SECTION_HEADERS + i * XBE_FIXTURE_SECTION_HEADER_SIZE;
    uint32_t raw = xbe_fixture_raw_offset(i), size = xbe_fixture_raw_size(i);
    put32(b, h + 0x04, XBE_FIXTURE_BASE + raw);  // virtual address
    put32(b, h + 0x08, size);                    // virtual size
    put32(b, h + 0x0C, raw);
    put32(b, h + 0x10, size);
    put32(b, h + 0x14, XBE_FIXTURE_BASE + NAMES + i * 8);
    snprintf(reinterpret_cast<char*>(&b[NAMES + i * 8]), 8, "SECT%02u", i);
    for (uint32_t k = 0; k < size; ++k) {
      lcg = lcg * 1664525u + 1013904223u;
      b[raw + k] = static_cast<uint8_t>(lcg >> 24);
    }
  }
  return b;
}

bool xbe_fixture_write(const std::string& path) {
  std::vector<uint8_t> b = xbe_fixture();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

}  // namespace testkit
