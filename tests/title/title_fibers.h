// The test title's fiber runtime: a switch and a deletion replaced by the
// shell's guest fibers (bound by name, as the game's are), the runtime's
// fiber entry routine, a stack-release routine and a ping-pong fiber body.
//
// A title fiber record: +0 the fiber its entry routine switches to when the
// body returns, +4 the body (stdcall, one argument), +8 its argument, +12 the
// slot marker. The record sits at the top of the fiber's guest stack.
#pragma once

#include <cstdint>

enum : uint32_t {
  TITLE_FIBER_SWITCH = 0x00011400,  // replaced: the fiber switch (stdcall, fiber)
  TITLE_FIBER_DELETE = 0x00011440,  // replaced: the fiber deletion (stdcall, fiber)
  TITLE_FIBER_ENTRY = 0x00011480,   // where a new fiber begins
  TITLE_FIBER_RELEASE = 0x000114C0, // stdcall (record +4, record +8): counts the call
  TITLE_FIBER_BODY = 0x00011500,    // stdcall (ping-pong block)
  TITLE_FIBER_RELEASE_RET = 0x0001144A,  // return address inside the deletion
  TITLE_FIBER_TLS_INDEX = 0x00022200,    // word: the runtime's thread-local index
  TITLE_FIBER_RELEASE_PTR = 0x00022204,  // word: address of the release routine
  TITLE_FIBER_RELEASED = 0x00022210,     // release: first argument, second, calls
};

// Ping-pong block, the body's argument: +0 the fiber to switch to each round,
// +4 rounds, +8 this fiber's key (1 to 3), +12 rounds that found a register,
// the exception-list head, esp, MXCSR or the x87 control word changed, +16
// rounds done.
enum : uint32_t {
  TITLE_PP_PEER = 0,
  TITLE_PP_ROUNDS = 4,
  TITLE_PP_KEY = 8,
  TITLE_PP_ERRORS = 12,
  TITLE_PP_DONE = 16,
};

extern "C" {
void sub_00011400(void);
void sub_00011440(void);
void sub_00011480(void);
void sub_000114C0(void);
void sub_00011500(void);
}
