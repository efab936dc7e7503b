// Debug tools on the entry of translated functions: coverage counting
// (RECOMP_COVER, RECOMP_COVER_SNAP) and state capture (RECOMP_CAPTURE) behind
// recomp_capture_entry, the guest's debug print, and the trace entry points
// (RECOMP_TRACE_PROFILE, RECOMP_TRACE_BUDGET, RECOMP_TRACE_ARGS,
// RECOMP_TRACE_DEREF). recomp_capture_entry and recomp_debug_service are
// declared with the translated-code contract in runtime/recomp.h.
#pragma once

#include <cstdint>

extern "C" {

// 1 while a captured function runs: the kernel timer thread then holds back
// guest interrupt work.
extern uint32_t g_recomp_capture_busy;

// Chooses the mode from the environment; a constructor runs it before main.
// Running it again starts over (tests set the switches and call it).
void recomp_entry_tools_init(void);

// Profile or trace a function's entry (the third argument is not used),
// its exit, and a stack-pointer checkpoint. Nothing calls them by default.
void recomp_trace_enter(const char* name, uint32_t va, uint32_t unused);
void recomp_trace_exit(const char* name, uint32_t va);
void recomp_trace_esp(const char* name, const char* place);

// Writes len bytes of guest memory from va to fd at its current offset;
// pages that cannot be read (or hold only zeros) become holes that read back
// as zeros. The file is extended to its full length. Safe in signal handlers.
// 0, or -1 when the file cannot be written.
int recomp_guest_dump(int fd, uint32_t va, uint64_t len);
// Copies n bytes of guest memory without faulting: 1, or 0 when any of them
// cannot be read. Safe in signal handlers.
int recomp_guest_peek(uint32_t va, void* out, uint32_t n);

}  // extern "C"
