// Pieces of the title's executable image that its scenarios' sections share.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/kit/xbe_writer.h"

// A code section: the range counts as code for indirect calls (targets
// outside the code range are skipped); its first bytes are returns.
inline testkit::XbeSectionSpec title_code_section(const char* name, uint32_t lo, uint32_t hi) {
  testkit::XbeSectionSpec s{name, lo, hi - lo, testkit::XBE_SECTION_EXEC, {}};
  s.data.assign(0x10, 0xC3);
  return s;
}

// The OBJECT_ATTRIBUTES at `oa` of a scenario's flag file (case-insensitive)
// with its counted name at `name` and the text at `text`, written into the
// data section `d` that starts at `base`.
inline void title_put_flag_file(std::vector<uint8_t>& d, uint32_t base, uint32_t oa, uint32_t name, uint32_t text,
                                const char* path) {
  auto put = [&](uint32_t va, const void* v, size_t n) { std::memcpy(&d[va - base], v, n); };
  const uint32_t words[2] = {name, 0x40};
  put(oa + 4, words, 8);
  const uint16_t length = static_cast<uint16_t>(std::strlen(path)), size = static_cast<uint16_t>(length + 1);
  put(name, &length, 2);
  put(name + 2, &size, 2);
  put(name + 4, &text, 4);
  put(text, path, size);
}
