// Guest fibers on host stacks. Translated code cannot switch guest stacks by
// itself (every guest call is also a host call), so the program replaces the
// game runtime's fiber switch and fiber deletion: each guest fiber gets a
// 2 MiB host stack, and a switch saves a few guest registers, swaps host
// stacks with vxm_ctx_switch and restores the other fiber's registers.
//
// A program binds the replacements by name: a hand-written sub_<address>
// for its switch and its deletion that calls vxm_fiber_switch and
// vxm_fiber_delete with the guest addresses of its fiber runtime
// (VxmFiberGuest), and takes that address's row in the dispatch table.
//
// VXM_FIBER_SLOTS (3 to 511) limits the slots used; VXM_FIBER_TRACE logs that
// many switches after the first 2000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/recomp.h"

extern "C" {

enum : uint32_t {
  VXM_FIBER_SLOTS_MAX = 512,
  VXM_FIBER_STACK_BYTES = 2u << 20,
  VXM_FIBER_MARKER = 0xF1BE0000u,  // | slot, at fiber record + 12 whenever it is left
  VXM_FIBER_TRACE_SKIP = 2000,
};

// Where a program's fiber runtime keeps what the replacements use.
struct VxmFiberGuest {
  // Guest word holding the runtime's thread-local index I: the current fiber
  // is the word at B + 8, B = the word at A + 4 * I, A = the word at fs_base + 4.
  uint32_t tls_index_va;
  // The runtime's fiber entry routine, called on a new fiber's stack with esp
  // at the fiber record - 8 and the exception-list head at 0xFFFFFFFF.
  recomp_func_t entry;
  // Guest word holding the routine the deletion calls with the record's words
  // at +4 and +8, and the return address pushed for that call.
  uint32_t release_fn_va;
  uint32_t release_ret_va;
};

// Saves callee-saved registers, MXCSR and the x87 control word on the current
// stack, stores the stack pointer in *save_sp and continues the context
// saved at new_sp.
void vxm_ctx_switch(void** save_sp, void* new_sp);
// Writes a first frame at the top of a stack that vxm_ctx_switch continues
// into `start` (MXCSR 0x1F80, x87 control word 0x037F); returns its stack pointer.
void* vxm_ctx_prepare(void* stack_base, size_t size, void (*start)(void));

// The bodies of the switch and deletion replacements (guest stdcall, one
// argument: the fiber record). Process-ending on a full slot table, an
// unmappable host stack, or an entry routine that returns.
void vxm_fiber_switch(const VxmFiberGuest* guest);
void vxm_fiber_delete(const VxmFiberGuest* guest);
// Frees the host side of a deleted fiber unless it is running or current.
void vxm_fiber_deleted(uint32_t fiber);
// Slots holding a fiber (for tests and diagnostics).
int vxm_fiber_live(void);

// The game's replacements of its fiber switch and deletion.
void sub_0032A293(void);
void sub_0032A280(void);

}  // extern "C"
