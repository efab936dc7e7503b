// Win32-style vectored exception handlers over POSIX signals. SIGSEGV, SIGBUS,
// SIGTRAP, SIGILL and SIGFPE become exception records; a handler that returns
// W32_EXCEPTION_CONTINUE_EXECUTION resumes the thread with the register
// context it changed, otherwise the fault goes to the signal action that was
// there before. Structured exception handling is not emulated.
#pragma once

#include <cstdint>

#include "runtime/win32_handle.h"

extern "C" {

enum : uint32_t {
  W32_EXCEPTION_ACCESS_VIOLATION = 0xC0000005u,
  W32_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u,
  W32_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du,
  W32_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u,
  W32_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
  W32_EXCEPTION_SINGLE_STEP = 0x80000004u,
  W32_EXCEPTION_BREAKPOINT = 0x80000003u,
};

enum : int32_t {
  W32_EXCEPTION_CONTINUE_EXECUTION = -1,
  W32_EXCEPTION_CONTINUE_SEARCH = 0,
};

enum {
  W32_VEH_MAX = 32,         // handlers registered at once
  W32_FAULT_STATS = 1024,   // VXM_FAULT_COUNT table slots
  W32_FAULT_REPORT_TOP = 12,
};

// The 64-bit Win32 layout. Access violations carry two parameters: 1 for a
// write (0 for a read), then the faulting host address.
struct Win32ExceptionRecord {
  uint32_t code;
  uint32_t flags;
  uint64_t nested;
  uint64_t address;  // the interrupted instruction
  uint32_t parameter_count;
  uint32_t reserved;
  uint64_t parameters[15];
};
static_assert(sizeof(Win32ExceptionRecord) == 152);

// This layer's own layout, not the Windows one: general register n (x86-64
// numbering: rax rcx rdx rbx rsp rbp rsi rdi r8..r15) is regs[n].
struct Win32FaultContext {
  uint64_t regs[16];
  uint64_t rip;
  uint32_t flags;
};

enum : int {
  W32_REG_RAX = 0, W32_REG_RCX, W32_REG_RDX, W32_REG_RBX, W32_REG_RSP, W32_REG_RBP,
  W32_REG_RSI, W32_REG_RDI, W32_REG_R8, W32_REG_R9, W32_REG_R10, W32_REG_R11,
  W32_REG_R12, W32_REG_R13, W32_REG_R14, W32_REG_R15,
};

struct Win32ExceptionPointers {
  Win32ExceptionRecord* record;
  Win32FaultContext* context;
};

// Runs inside the signal handler of the faulting thread: only what is safe
// there. A fault inside a handler is not dispatched again; it goes straight
// to the previous signal action.
typedef int32_t (*W32VectoredHandler)(Win32ExceptionPointers* info);

// `first` nonzero puts the handler ahead of all others. The token is the
// handler itself; null when the handler is null or W32_VEH_MAX are
// registered. The first registration installs the signal handlers for good.
void* AddVectoredExceptionHandler(uint32_t first, W32VectoredHandler handler);
BOOL RemoveVectoredExceptionHandler(void* token);

void RaiseException(DWORD code, DWORD flags, DWORD parameter_count, const uint64_t* parameters);
void RtlUnwind(void* target_frame, void* target_ip, void* record, void* return_value);
int MessageBoxA(void* window, const char* text, const char* caption, uint32_t type);

// With VXM_FAULT_COUNT set: at most every 5 s, the access faults per second
// by guest address and host instruction since the last report.
void compat_fault_report(void);

}  // extern "C"
