// Test helpers for the kernel-call tests: a laid-out address space from a
// synthetic executable whose thunk table holds the given words, bound by the
// real binding, and guest calls of bound imports from host code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "tests/kit/xbe_writer.h"

namespace kc {

constexpr uint32_t TEXT_VA = 0x11000, DATA_VA = 0x20000, THUNKS_VA = 0x20400;
constexpr uint32_t SCRATCH = 0x40000;       // free guest RAM for test records
constexpr uint32_t STACK_TOP = 0x00F00000;  // the calling thread's guest stack
constexpr uint32_t OTHER_STACK = 0x00E00000;
constexpr uint32_t RETURN_VA = 0x00011FF0;

inline uint32_t ord(uint32_t ordinal) { return 0x80000000u | ordinal; }

// `below` are the 16 words just below the table, nearest first.
testkit::XbeSpec spec_with(const std::vector<uint32_t>& thunks, const std::vector<uint32_t>& below = {});

// Layout, kernel log, binding; released in the destructor.
class Boot {
 public:
  explicit Boot(const std::vector<uint32_t>& thunks, const std::vector<uint32_t>& below = {});
  ~Boot();
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Fresh registers on the calling thread with esp at `stack`.
void reset_guest(uint32_t stack = STACK_TOP);
// Pushes args (first argument nearest the return address) and calls the
// synthetic address of `slot` as translated code would. eax is returned;
// *esp_delta gets esp after the call minus esp before the pushes.
uint32_t call_slot(uint32_t slot, std::initializer_list<uint32_t> args, int32_t* esp_delta = nullptr);

// Standard error into a temporary file until text() (gtest's own capture is
// taken inside death tests).
class StderrFile {
 public:
  StderrFile();
  ~StderrFile();
  std::string text();

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// A guest event header at va: Type, Size 4 as the game's code writes it.
void put_guest_event(uint32_t va, uint8_t type, uint32_t signal);

}  // namespace kc
