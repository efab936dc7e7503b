/*
 * Defines the per-thread guest registers and loop counters, plus the code range, memory offset and
 * indirect-call trace that threads share.
 */
#include "runtime/recomp.h"

constinit thread_local GuestRegs g_regs = RECOMP_REGS_INIT;
constinit thread_local uint32_t g_recomp_loop_counters[RECOMP_LOOP_COUNTERS] = {};

uintptr_t g_xbox_mem_offset = 0;
uint32_t g_xbox_code_lo = 0;
uint32_t g_xbox_code_hi = 0;
uint32_t g_recomp_capture_va = 0;

uint32_t g_icall_trace[16] = {};
uint32_t g_icall_trace_idx = 0;
uint64_t g_icall_count = 0;
