// A laid-out address space whose executable has TLS (so the kernel timer
// thread and workers get TIBs) and imports the given ordinals in slot order,
// bound by the real binding; calls of the bound imports from host code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "kernel/kernel.h"

namespace dt {

constexpr uint32_t SCRATCH = 0x40000;  // free guest RAM for test records
constexpr uint32_t STACK_TOP = 0x00F00000;
constexpr uint32_t OTHER_STACK = 0x00E00000;

class Boot {
 public:
  explicit Boot(const std::vector<uint32_t>& ordinals);
  ~Boot();
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;
  bool ok() const { return ok_; }
  // The slot an ordinal was bound to.
  uint32_t slot(uint32_t ordinal) const;

 private:
  bool ok_;
  std::vector<uint32_t> ordinals_;
};

// Fresh registers on the calling thread with esp at `stack` and fs at the boot TIB.
void reset_guest(uint32_t stack = STACK_TOP);
// Pushes args (first nearest the return address) and calls the import's
// synthetic address as translated code would; eax is returned.
uint32_t call(const Boot& boot, uint32_t ordinal, std::initializer_list<uint32_t> args);
// Polls `done` every millisecond for at most `limit`; true once it holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace dt
