// Test kit: a small deterministic "default.xbe" that the test title's retail
// check data describes, written with xbe_writer: sixteen sections of
// pseudo-random data and an empty kernel thunk table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

enum : uint32_t {
  XBE_FIXTURE_BASE = 0x00010000,
  XBE_FIXTURE_SECTIONS = 16,
  XBE_FIXTURE_SECTION_HEADERS = 0x180,  // file offset of the first section header
  XBE_FIXTURE_SECTION_HEADER_SIZE = 56,
  XBE_FIXTURE_TIMESTAMP = 0x114,        // a header field outside every section
};

std::vector<uint8_t> xbe_fixture();
// File offset and size of section i's raw data.
uint32_t xbe_fixture_raw_offset(uint32_t i);
uint32_t xbe_fixture_raw_size(uint32_t i);
// Writes xbe_fixture() to path; false on a write error.
bool xbe_fixture_write(const std::string& path);

}  // namespace testkit
