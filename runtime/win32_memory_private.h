// Shared between the memory units of the Win32-style layer only.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>

#include "runtime/vcpu.h"
#include "runtime/win32_error_private.h"
#include "runtime/win32_memory.h"

constexpr uint64_t W32_PAGE = 4096;
// Page-table flag beside the host protection bits (PROT_READ/WRITE/EXEC).
constexpr uint8_t W32_PAGE_COMMITTED = 0x08;

struct W32View {
  uint64_t length;      // bytes, a whole number of pages
  DWORD alloc_protect;  // Win32 protection the pages were mapped with
};

struct W32MemState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards everything below
  uintptr_t begin = 0;  // the reserved window, both 0 when there is none
  uintptr_t end = 0;
  // One byte per window page: host protection bits, plus W32_PAGE_COMMITTED.
  uint8_t* pages = nullptr;
  std::map<uintptr_t, W32View> views;  // by start address
};

W32MemState& w32_mem();

// Inside a host-code section, as every lock a guest thread takes.
struct W32Lock {
  VcpuHostSection section;
  W32Lock() { pthread_mutex_lock(&w32_mem().lock); }
  ~W32Lock() { pthread_mutex_unlock(&w32_mem().lock); }
  W32Lock(const W32Lock&) = delete;
  W32Lock& operator=(const W32Lock&) = delete;
};

// Rounds a size up to whole pages; false when that overflows.
bool w32_round_up(uint64_t size, uint64_t* out);

// Host protection for a new mapping (no access gives read and write).
int w32_prot_new(DWORD protect);
// The Win32 protection that describes host protection bits.
DWORD w32_protect_of(int prot);

// The functions below run with the lock held.
// 1 inside the window, 0 clear of it, -1 straddling its edge (len > 0, no wrap).
int w32_window_relation(uintptr_t p, uint64_t len);
bool w32_overlaps_view(uintptr_t p, uint64_t len);
// Page table update for a range inside the window; nothing otherwise.
void w32_pages_set(uintptr_t p, uint64_t len, uint8_t value);
void w32_register_locked(uintptr_t p, uint64_t len, DWORD alloc_protect);
// Puts an inaccessible reservation back over a range inside the window, so
// the window stays whole and the range can be placed again.
bool w32_rereserve(uintptr_t p, uint64_t len);
// Fixed placement at p (relation from w32_window_relation, not -1): inside
// the window the reservation is replaced unless a registered region is in the
// way; outside it nothing already mapped is replaced. Sets the last error.
void* w32_map_fixed(uintptr_t p, uint64_t len, int prot, int flags, int fd, uint64_t offset,
                    int relation);

// Fills the query answer for an address inside the window; false outside.
// Takes the lock itself.
bool w32_query_window(uintptr_t p, MEMORY_BASIC_INFORMATION* info);

// A run of host mappings with one protection, as /proc/self/maps shows it.
struct W32HostRegion {
  uintptr_t begin;
  uintptr_t end;
  int prot;
};
// The run that contains p; false when nothing is mapped there.
bool w32_host_region(uintptr_t p, W32HostRegion* out);
