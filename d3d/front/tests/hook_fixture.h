// Test helpers of the interception: the game's library translations as
// recording stubs, a back end that logs each operation with the state it
// reads, a guest stack on a real layout and a driver that calls a wrapper as
// a guest call would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "runtime/recomp.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"

extern "C" void sub_001A0BB0(void);

namespace ht {

constexpr uint32_t RETURN_ADDRESS = 0x00ABCDE0;

// Rows whose translated library code ran, in order.
extern std::vector<int> g_stub_rows;
// Operations the logging back end received.
extern std::vector<std::string> g_ops;
extern int g_frame_ticks;
extern int g_calls;  // wrapper calls made through Invoke
// Run by every stub before it returns, with its row.
extern std::function<void(int)> g_stub_action;

// How the next back ends behave.
struct BackendPlan {
  std::vector<bool> init_results{true};  // one per back end made, the last repeats
  bool retry = false;                    // Init sets the retry flag when it fails
  std::function<void()> on_frame_wait;
};
extern BackendPlan g_plan;
extern int g_backends_made;

// The wrapper of each row.
extern void (*const kWrappers[D3D_ROWS])(void);
extern int g_visibility_orig_runs;
extern int g_frame_orig_runs;  // the title's sub_0030E060

// A laid-out guest address space with a guest stack; the shell hooks count
// frame ticks.
class Guest {
 public:
  Guest();
  bool ok() const { return layout_.ok() && stack_top_ != 0; }
  uint32_t stack_top() const { return stack_top_; }
  uint32_t Alloc(uint32_t bytes);

 private:
  testkit::Layout layout_;
  uint32_t stack_top_ = 0;
};

struct Regs {
  uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esi = 0, edi = 0;
};

// Pushes the stack arguments and the return address, sets the registers and
// calls the row's wrapper; returns the esp the call started with (pointing
// at the return address).
uint32_t Invoke(const Guest& guest, int row, std::initializer_list<uint32_t> stack, Regs regs = {});

// Runs fn in a child process with the environment set; the child's gtest
// failures come back as status 1 with their text in the output.
testkit::ChildResult InChild(std::initializer_list<std::pair<const char*, const char*>> env,
                             const std::function<void()>& fn, unsigned timeout_s = 60);
::testing::AssertionResult ChildPassed(const testkit::ChildResult& r);

}  // namespace ht
