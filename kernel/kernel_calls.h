// Kernel imports and kernel calls: the binding of the executable's thunk
// table to synthetic guest addresses, the one trampoline every kernel call
// runs through, the bridge convention (guest stack arguments, guest records),
// the guest handle table, the host objects kept beside guest kernel objects,
// and the kernel's levelled log.
#pragma once

#include <cstdint>

#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "runtime/win32_handle.h"

struct VcpuRecord;

extern "C" {

enum : uint32_t {
  XBOX_THUNK_VA = 0xFE000000,  // slot s is called at XBOX_THUNK_VA + 4 * s
  XBOX_THUNK_VA_LAST = 0xFE0005E7,
  XBOX_LAUNCH_PAGE_CELL = 0x00740030,  // the data export holding the page's address
  XBOX_LAUNCH_PAGE_SIZE = 4096,
  XBOX_LAUNCH_DATA = 1024,  // offset of the launch data (a command line for type 3)
  XBOX_KERNEL_KEY_BYTES = 588,  // the five key exports, in ordinal order

  XBOX_HANDLE_TOKEN = 0x48000000,  // token of handle-table index i: XBOX_HANDLE_TOKEN + i
  XBOX_HANDLE_SLOTS = 16384,
  XBOX_HANDLE_THREAD_EX = 0xBEEF0001,  // placeholders until a token replaces them
  XBOX_HANDLE_THREAD = 0xBEEF0002,
  XBOX_HANDLE_DIRECTORY = 0xBEEF0010,
  XBOX_HANDLE_SYMLINK = 0xDEAD0001,
  XBOX_HANDLE_DVD = 0xDECD0001,
  XBOX_HANDLE_CURRENT_THREAD = 0xFFFFFFFE,

  XBOX_KE_SHADOWS = 4096,
  XBOX_KE_GENERATIONS = 1024,
  XBOX_KE_THREAD_OBJECTS = 256,
  XBOX_THREAD_RECORD_SIZE = 320,
  XBOX_THREAD_EXIT_CODE = 288,  // offset of the exit code in a guest thread record
};

// NTSTATUS values the kernel answers with.
enum : uint32_t {
  XBOX_STATUS_SUCCESS = 0,
  XBOX_STATUS_ABANDONED = 0x80,
  XBOX_STATUS_ALERTED = 0x101,
  XBOX_STATUS_TIMEOUT = 0x102,
  XBOX_STATUS_UNSUCCESSFUL = 0xC0000001,
  XBOX_STATUS_ACCESS_VIOLATION = 0xC0000005,
  XBOX_STATUS_INVALID_HANDLE = 0xC0000008,
  XBOX_STATUS_INVALID_PARAMETER = 0xC000000D,
  XBOX_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
  XBOX_STATUS_OBJECT_NAME_INVALID = 0xC0000033,
  XBOX_STATUS_INSUFFICIENT_RESOURCES = 0xC000009A,
  XBOX_STATUS_NOT_SUPPORTED = 0xC00000BB,
};

// ---- Kernel log ---------------------------------------------------------------

// Opens the log (XBOX_KERNEL_LOG names a file, else standard error; level
// from XBOX_LOG_LEVEL, 0 to 4). Once, on the boot thread, before guest code.
void xbox_kernel_init(void);
void xbox_kernel_shutdown(void);
// One time-stamped line at `level` (0 error ... 4 trace) under `tag`.
void xbox_log(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- Binding ------------------------------------------------------------------

// One bound import. `args` is what the trampoline pops after the bridge;
// `no_size` says the export table knew no size (args is then 0).
struct KernelThunkSlot {
  uint32_t ordinal;
  recomp_func_t bridge;
  uint8_t no_size;
  int32_t args;
  uint8_t warned;
};

// Called by the loader. Address 0 is ignored; a count above 378 is clamped.
void xbox_kernel_set_thunk_address(uint32_t va, uint32_t count);
void xbox_kernel_get_thunk_address(uint32_t* va, uint32_t* count);
void xbox_kernel_set_ordinal_remap(const uint16_t* table, uint32_t length);
// Writes the data exports, installs the launch data page and binds the thunk
// table. On the boot thread, after the layout and xbox_kernel_init.
void xbox_kernel_bridge_init(void);
// Null for slot >= XBOX_KERNEL_THUNKS.
const KernelThunkSlot* xbox_kernel_slot(uint32_t slot);
// The trampoline for a synthetic import address (recording the slot for the
// calling thread), null for any other address.
recomp_func_t recomp_lookup_kernel(uint32_t va);
void xbox_kernel_trampoline(void);

// The export table by ordinal (1 ... 378): the bridge or null, and the stack
// argument bytes the export removes or -1 when unknown.
recomp_func_t bridge_for_ordinal(uint32_t ordinal);
int32_t stdcall_args_for_ordinal(uint32_t ordinal);

// The guest return address of the calling thread's latest kernel call.
extern thread_local uint32_t g_xbox_kernel_caller;

// Set by the graphics model; the display-mode bridge calls it with what the
// guest passed. Null: not called.
extern int (*xbox_DisplayModeHook)(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t framebuffer);

// ---- Bridge convention ------------------------------------------------------

// Host form of a guest object name: the text lives in a per-thread buffer
// that stays valid until the same thread converts the next name.
struct XboxHostString {
  uint16_t Length;
  uint16_t MaximumLength;
  char* Buffer;  // null: no usable name
};
struct XboxHostObjectAttributes {
  HANDLE RootDirectory;
  XboxHostString* ObjectName;
  uint32_t Attributes;
};

// False (and no usable name) when the counted name holds a zero byte before
// other characters: cut there it would name another object, so the caller
// refuses it with XBOX_STATUS_OBJECT_NAME_INVALID. Zeros ending it are dropped.
bool xbox_object_attributes_to_host(uint32_t attributes, XboxHostObjectAttributes* out,
                                    XboxHostString* name);
// After a bridge wrote the I/O status block: sets the event token's host
// event and runs the guest completion routine (context, status block, 0).
void xbox_io_complete(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t iosb);
// True when [va, va + length) is guest RAM or the contiguous window; else
// reports once per bridge name (up to 16 names) and the bridge answers
// XBOX_STATUS_ACCESS_VIOLATION.
bool xbox_warn_unmapped(const char* name, uint32_t va, uint32_t length);
// True while the calling kernel call lies in the RECOMP_KERNEL_LOG_FROM /
// RECOMP_KERNEL_LOG_BUDGET window.
bool xbox_kernel_log_window(void);

// Argument k of the current bridge (the trampoline has popped the return address).
static inline uint32_t xbox_arg(uint32_t k) { return guest_read32(g_regs.esp + 4 * k); }
// Guest address to host pointer; 0 is an absent argument.
static inline void* xbox_host(uint32_t va) { return va ? guest_ptr(va) : nullptr; }

// ---- Handles and object shadows -------------------------------------------

// Gives `host` a token and writes it to `out` (when not 0). Returns the token,
// or 0 when the table is full: the host handle is then closed and the caller
// reports XBOX_STATUS_INSUFFICIENT_RESOURCES.
uint32_t xbox_handle_register(uint32_t out, HANDLE host);
// As xbox_handle_register, but always a token of its own: the slot owns one
// reference of `host` (a duplicated handle), whichever other token names it.
uint32_t xbox_handle_register_copy(uint32_t out, HANDLE host);
// The host handle of a token; null for every other value (a guest value is
// never taken for a host pointer).
HANDLE xbox_handle_lookup(uint32_t value);
// Frees a token's slot and closes its host handle; false for any other value.
bool xbox_handle_close(uint32_t value);

void xbox_ke_shadow_set(uint32_t va, HANDLE host);
// The host object kept for a guest object; made on first use for a guest
// event the game initialised itself. Null when none.
HANDLE xbox_ke_shadow_get(uint32_t va);
// A guest event: a 16-byte header in RAM or the contiguous window with Type
// 0 or 1 and Size 4 (initialised by the game's own code).
bool xbox_is_guest_event(uint32_t va);

// The guest thread record for a host thread or virtual-CPU record; 0 when
// the table is full or the guest heap is exhausted.
uint32_t xbox_thread_object(HANDLE thread, VcpuRecord* vcpu);

// The open worker of the file-creating bridges (guest values throughout).
uint32_t xbox_open_file_guest(uint32_t handle_out, uint32_t access, uint32_t attributes,
                              uint32_t iosb, uint32_t file_attributes, uint32_t share,
                              uint32_t disposition, uint32_t options);

// Milliseconds of an NT timeout (64-bit, 100 ns; negative relative), read
// unaligned; null is infinite (0xFFFFFFFF).
uint32_t xbox_nt_timeout_to_ms(const void* timeout);
// Host-form wait; the result is a wait status.
uint32_t xbox_KeWaitForSingleObject(HANDLE object, uint32_t reason, uint32_t mode, uint8_t alertable,
                                    const void* timeout);

}  // extern "C"
