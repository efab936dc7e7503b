// Test helpers: synthetic executables and a laid-out guest address space that
// is released again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "kernel/kernel.h"
#include "tests/kit/xbe_writer.h"

namespace kt {

constexpr uint32_t TEXT_VA = 0x11000, DATA_VA = 0x20000, BSS_VA = 0x30000;

// Three sections (code, data with the thunk table, zero-filled data), a
// certificate and a thunk table of three imports.
testkit::XbeSpec basic_spec();

// Lays out memory for one test; released in the destructor.
class Layout {
 public:
  explicit Layout(const std::vector<uint8_t>& xbe) { ok_ = xbox_MemoryLayoutInit(xbe.data(), xbe.size()) == 1; }
  explicit Layout(const testkit::XbeSpec& spec) : Layout(testkit::xbe_write(spec)) {}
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

}  // namespace kt
