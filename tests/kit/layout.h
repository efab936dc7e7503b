// Test kit: a laid-out guest address space for one test, released again when
// the test ends, and waiting for what other threads make true.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "kernel/memory.h"
#include "tests/kit/xbe_writer.h"

namespace testkit {

// The smallest executable the layout accepts: one code and one data section
// and a thunk table of one import.
inline XbeSpec layout_spec() {
  XbeSpec spec;
  spec.title_id = 0x4B560022;
  spec.title = "Layout";
  spec.entry = 0x11000;
  spec.thunks = {0x80000001};
  spec.thunk_va = 0x20100;
  XbeSectionSpec text{".text", 0x11000, 0x1000, XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  XbeSectionSpec data{".data", 0x20000, 0x1000, XBE_SECTION_WRITABLE, {}};
  data.data.assign(0x200, 0);
  spec.sections = {text, data};
  return spec;
}

// Lays out memory for one test; released in the destructor.
class Layout {
 public:
  explicit Layout(const std::vector<uint8_t>& xbe) { ok_ = xbox_MemoryLayoutInit(xbe.data(), xbe.size()) == 1; }
  explicit Layout(const XbeSpec& spec) : Layout(xbe_write(spec)) {}
  ~Layout() { xbox_MemoryLayoutShutdown(); }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Waits (without a time limit that the test depends on) until cond holds or
// about five seconds pass; returns cond's last value.
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return cond();
}

}  // namespace testkit
