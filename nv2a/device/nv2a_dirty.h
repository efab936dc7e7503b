// Dirty tracking of the 128 MiB contiguous window of guest RAM (the chip's
// physical memory) and its tiled alias, page by page with the host's page
// protection. A page a client has looked at is made read-only; the first CPU
// write faults, marks the page dirty for every client and makes it writable
// again. Writes that bypass the CPU are announced (nv2a_dirty_dma_write). The
// renderer can take pages it holds the only valid copy of (GPU-owned: no CPU
// access without its fault handler running first).
//
// Clients 0 to 6 each have their own dirty bit per page. Writes made by the
// GPU thread mark clients 0 to 4 only; pages written more than six times in a
// second ("hot") stay writable until the next one-second reset and count as
// dirty for every client but 5 and 6. Client 3 only tests a partly covered
// first or last page, without clearing it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
  NV2A_DIRTY_CLIENTS = 7,
  NV2A_DIRTY_PAGE = 4096,
  NV2A_DIRTY_MAX_WINDOW = 0x8000000,
};

// Starts tracking (off when NV2A_DIRTY_TRACK begins with "0" or the host page
// is not 4096 bytes): every page dirty for every client, none protected yet,
// the write-fault handler first in the chain, win32_ProtectHook set. The alias
// (may be null) is a second view of the window's memory; page i of it is
// page i of the window. A later call starts over on the new window.
void nv2a_dirty_init(void* window, size_t window_length, void* alias, size_t alias_length);
int nv2a_dirty_enabled(void);
// The calling thread becomes the GPU thread (the FIFO thread).
void nv2a_dirty_set_gpu_thread(void);

// Before memory is written other than by the CPU (the kernel's file reads):
// the part of the range inside the window or the alias becomes dirty for
// every client and writable. The type of xbox_GuestDmaWriteHook.
void nv2a_dirty_dma_write(void* host, uint32_t length);
// win32_ProtectHook: the guest made pages writable, lifting our protection.
void nv2a_dirty_protect_hook(void* host, size_t length);

// Physical addresses are offsets into the window. 1 when any page of the
// range is dirty for the client; the client's bits are cleared and the
// range's pages armed.
int nv2a_dirty_test_and_clear(uint64_t address, uint64_t length, uint32_t client);
void nv2a_dirty_set(uint64_t address, uint64_t length, uint32_t client);
// The sum of the range's write stamps (a content version): 1 when the range
// lies inside the window or the alias and has no hot page; 0 otherwise (out
// untouched when the range is not trackable). Arms the pages it walks.
int nv2a_dirty_stamp(const void* host, size_t length, uint64_t* out);

// Ownership counts (0 to 255) per page; an owned page is inaccessible.
void nv2a_dirty_gpu_own(uint64_t address, uint64_t length);
void nv2a_dirty_gpu_release(uint64_t address, uint64_t length);
// An always-writable view of the physical range (never protected here, so
// writable while the pages are owned); null when the window's memory has no
// second view (it is not a shared mapping of one file) or the range leaves
// the window.
uint8_t* nv2a_dirty_gpu_writer(uint64_t address, uint64_t length);
// The range was written through that view while owned: its pages count as
// written by the GPU thread, then are released as by nv2a_dirty_gpu_release.
void nv2a_dirty_gpu_release_written(uint64_t address, uint64_t length);
// Called, without the tracker's lock, before a CPU access to an owned page
// goes on: (page-aligned physical address, byte length, is write, from a
// thread other than the GPU thread). It downloads or releases the pages.
typedef void (*NV2ADirtyGpuFaultHandler)(uint64_t address, uint64_t length, int is_write,
                                         int not_gpu_thread);
void nv2a_dirty_set_gpu_fault_handler(NV2ADirtyGpuFaultHandler handler);
// Owned pages the CPU took back because no handler released them.
uint64_t nv2a_dirty_gpu_stolen(void);

// The renderers' form; the region is not looked at. Without tracking,
// client 6 is never dirty, client 5 only with NV2A_SURF_DIRTY set, the others
// always.
int memory_region_test_and_clear_dirty(void* region, uint64_t address, uint64_t length,
                                       uint32_t client);
void memory_region_set_client_dirty(void* region, uint64_t address, uint64_t length,
                                    uint32_t client);

}  // extern "C"
