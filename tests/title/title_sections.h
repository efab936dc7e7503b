// Pieces of the title's executable image that its scenarios' sections share.
#pragma once

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <utility>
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

// Build time: a table of (offset, word) rows, its count first, at `va` of the
// data section `d` that starts at `base`; a table running past `limit` is
// the image's own fault and stops the build.
inline void title_put_rows(std::vector<uint8_t>& d, uint32_t base, uint32_t va,
                           const std::vector<std::pair<uint32_t, uint32_t>>& rows, uint32_t limit) {
  if (va + 4 + 8 * rows.size() > limit) {
    std::fprintf(stderr, "title: table at 0x%08X does not fit\n", va);
    std::abort();
  }
  auto put = [&](uint32_t at, uint32_t v) { std::memcpy(&d[at - base], &v, 4); };
  put(va, static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    put(va + 4 + 8 * static_cast<uint32_t>(i), rows[i].first);
    put(va + 8 + 8 * static_cast<uint32_t>(i), rows[i].second);
  }
}
