// Guest address space: RAM with its mirrors, the loaded executable, the boot
// thread's records, the contiguous window with its tiled view, the device
// apertures, the guest allocators and the upkeep of the device words the game
// polls while no device model owns them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/win32_handle.h"

extern "C" {

enum : uint32_t {
  XBOX_RAM_DEFAULT = 0x04000000,
  XBOX_BOOT_TIB = 0x00004000,
  XBOX_XBE_BASE = 0x00010000,
  XBOX_IMAGE_LIMIT = 0x04000000,  // sections end at or below here (and inside RAM)
  XBOX_BOOT_RW_DATA = 0x00700000,
  XBOX_KERNEL_DATA = 0x00740000,
  XBOX_BOOT_THREAD_RECORD = 0x00760000,
  XBOX_PROCESSOR_BLOCK = 0x00761000,
  XBOX_BOOT_TLS = 0x00770000,
  XBOX_BOOT_TLS_SCRATCH = 0x00770200,
  XBOX_BOOT_STACK_LIMIT = 0x00780000,
  XBOX_BOOT_ESP = 0x00F7FFF0,
  XBOX_HEAP_BASE = 0x00F80000,
  XBOX_CONTIG_BASE = 0x80000000,
  XBOX_CONTIG_SIZE = 0x08000000,
  XBOX_CONTIG_ARENA = 0x84000000,
  XBOX_CONTIG_ARENA_END = 0x87FE0000,
  XBOX_KERNEL_IMAGE = 0x80010000,
  XBOX_TILED_BASE = 0xF0000000,
  XBOX_NV2A_BASE = 0xFD000000,
  XBOX_NV2A_SIZE = 0x01000000,
  XBOX_MCPX_BASE = 0xFE800000,
  XBOX_MCPX_SIZE = 0x00800000,
  XBOX_AC97_PAGE = 0xFEC00000,
  XBOX_FLASH_BASE = 0xFF000000,
  XBOX_FLASH_SIZE = 0x00100000,
  XBOX_RAM_MIRRORS = 28,
  XBOX_KERNEL_THUNKS = 378,
  XBOX_HEAP_BLOCKS = 65536,
  XBOX_THREAD_STACK_SIZE = 0x80000,
  XBOX_THREAD_STACKS = 8,
};

// Sizes of the RAM mapping; set before xbox_MemoryLayoutInit.
extern uint64_t g_xbox_total_ram;  // default XBOX_RAM_DEFAULT
extern uint64_t g_xbox_map_size;   // 0: g_xbox_total_ram
// Bounds of the loaded sections, 0 until a section loads.
extern uint32_t g_xbox_image_lo;
extern uint32_t g_xbox_image_hi;

// Lays out the address space and loads the executable. 1 on success; 0 when
// the image is refused, RAM cannot be mapped or a layout already exists.
// Only the boot thread calls it, once, before any guest code runs.
int xbox_MemoryLayoutInit(const uint8_t* xbe, uint64_t size);
// Stops the acknowledge thread and releases everything in reverse.
void xbox_MemoryLayoutShutdown(void);

void xbox_SetTotalRam(uint64_t size);
void xbox_SetMapSize(uint64_t size);
uint64_t xbox_GetMappedSize(void);
void* xbox_GetMemoryBase(void);
void* xbox_GetMemoryOffset(void);
HANDLE xbox_GetMappingHandle(void);
int xbox_IsXboxAddress(uint64_t address);
void xbox_ProtectMirrorsForDebug(void);
uint8_t xbox_ApuMmioTrapped(void);
// Bytes of mapped guest memory from `va` on within one stretch: RAM below
// xbox_GetMappedSize(), a mapped RAM mirror, the contiguous window and its
// tiled view. 0 for an unmapped address or one below 4 KiB. Every reader of
// guest-supplied ranges checks them here before touching host memory.
uint32_t xbox_guest_room(uint32_t va);
// True when [va, va + length) is mapped guest memory (length 0 always is).
bool xbox_guest_fits(uint32_t va, uint64_t length);
// End of main RAM as the two queries see it (the layout's RAM, else the test
// window), at most 0xFFFFFFFF; 0 while neither exists.
extern uint32_t g_xbox_guest_ram_end;
// xbox_guest_fits with a range inside main RAM answered inline, for checks on
// per-call paths (an out-of-line call there cost a tenth of an intercepted
// call); anything else goes to the full check.
static inline bool xbox_guest_fits_inline(uint32_t va, uint64_t length) {
  const uint32_t end = g_xbox_guest_ram_end;
  if (va >= 0x1000 && va < end && length <= end - va) return true;
  return xbox_guest_fits(va, length);
}
// Tests on a bare RAM window (testkit::GuestMemory) declare its size here:
// while no layout exists the two queries admit [0, bytes) and nothing else.
// 0 withdraws it; a layout ignores it.
void xbox_SetGuestRamForTest(uint64_t bytes);
void xbox_SetDisplayFramebuffer(uint32_t address, uint32_t pitch);
uint32_t xbox_GetDisplayFramebuffer(uint32_t* pitch);

// Guest setjmp: the host jump buffer (a jmp_buf) that stands for a guest
// buffer on this thread. The longjmp returns only when no slot matches.
void* recomp_setjmp_slot(uint32_t guest_buffer);
void recomp_guest_longjmp(uint32_t guest_buffer, int value);

// ---- Guest allocators (all return guest addresses, 0 on failure) ----------

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment);
void xbox_HeapFree(uint32_t address);
uint32_t xbox_HeapBlockSize(uint32_t address);
uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t alignment);
uint32_t xbox_ContiguousAllocatedBytes(void);
uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t alignment);
// Initial ESP of a new 512 KiB stack; 0 with eight live or the heap exhausted.
uint32_t xbox_AllocThreadStack(void);
void xbox_FreeThreadStack(uint32_t esp);
// A new thread information block with a copy of the boot TLS block; 0 when
// the executable has no TLS or the heap is exhausted.
uint32_t xbox_AllocThreadTib(void);

// ---- Aperture upkeep -------------------------------------------------------

// Hands the NV2A aperture to the graphics model: when it returns the
// acknowledge thread and the vertical-blank timer have stopped touching it
// and the fence mirrors are dropped. Null when it was not mapped.
void* xbox_Nv2aAperture(void);
// A device model takes a guest window: from the return on no kernel thread writes a word in it.
void xbox_DeviceWindowClaim(uint32_t base, uint32_t size);
// The tiled view's host address when it is a second view of the contiguous
// window's memory; null when the layout has none or fell back to plain memory.
void* xbox_TiledAlias(void);
// Each returns 0, or -1 when four of the kind exist.
int xbox_Nv2aMirrorFence(uint32_t device, uint32_t put_offset, uint32_t get_offset);
int xbox_Nv2aMirrorCounter(uint32_t device, uint32_t source_offset, uint32_t target_offset);
int xbox_Nv2aFrameCounter(uint32_t device, uint32_t counter_offset);
void xbox_Nv2aFrameCounterFlip(void);

}  // extern "C"
