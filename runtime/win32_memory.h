// Win32-style memory services on POSIX: the process heap, the one reserved
// host window that guest memory lives in, virtual memory over mmap/mprotect,
// and file mappings backed by anonymous in-memory files.
//
// Every region this layer maps is remembered in the view registry (for sizes,
// overlap checks and queries). Inside the window a per-page table also keeps
// each page's committed state and host protection, so VirtualProtect and
// VirtualQuery answer what the pages really are. Failures set the caller's
// last error: 87 bad argument, 8 host mapping failed, 487 address refused or
// not mapped, 6 not a mapping handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/win32_handle.h"

extern "C" {

enum : DWORD {
  W32_MEM_COMMIT = 0x1000,
  W32_MEM_RESERVE = 0x2000,
  W32_MEM_DECOMMIT = 0x4000,
  W32_MEM_RELEASE = 0x8000,
  W32_MEM_FREE = 0x10000,
  W32_MEM_PRIVATE = 0x20000,
  W32_MEM_RESET = 0x80000,
  W32_MEM_TOP_DOWN = 0x100000,
  W32_MEM_WRITE_WATCH = 0x200000,
  W32_MEM_PHYSICAL = 0x400000,
  W32_MEM_NOZERO = 0x800000,  // the console's flag: contents need not be zeroed
  W32_MEM_LARGE_PAGES = 0x20000000,

  W32_PAGE_NOACCESS = 0x01,
  W32_PAGE_READONLY = 0x02,
  W32_PAGE_READWRITE = 0x04,
  W32_PAGE_WRITECOPY = 0x08,
  W32_PAGE_EXECUTE = 0x10,
  W32_PAGE_EXECUTE_READ = 0x20,
  W32_PAGE_EXECUTE_READWRITE = 0x40,

  W32_HEAP_ZERO_MEMORY = 0x08,

  W32_FILE_MAP_COPY = 0x01,
  W32_FILE_MAP_WRITE = 0x02,
  W32_FILE_MAP_READ = 0x04,
  W32_FILE_MAP_EXECUTE = 0x20,
  W32_FILE_MAP_ALL_ACCESS = 0xF001F,
};

// The 64-bit Win32 layout (48 bytes).
struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  void* AllocationBase;
  DWORD AllocationProtect;
  uint16_t PartitionId;
  size_t RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};

// The Win32 layout (64 bytes); dwLength is not checked.
struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  uint64_t ullTotalPhys;
  uint64_t ullAvailPhys;
  uint64_t ullTotalPageFile;
  uint64_t ullAvailPageFile;
  uint64_t ullTotalVirtual;
  uint64_t ullAvailVirtual;
  uint64_t ullAvailExtendedVirtual;
};

// Called on the caller's thread, with no lock of this layer held, after pages
// became writable through a commit in place or VirtualProtect. Null by
// default; the GPU model's dirty tracking sets it before guest code runs.
extern void (*win32_ProtectHook)(void* address, size_t length);

// Heaps are one: every heap handle is the same token and every block comes
// from the host allocator.
HANDLE GetProcessHeap(void);
HANDLE HeapCreate(DWORD options, size_t initial_size, size_t maximum_size);
BOOL HeapDestroy(HANDLE heap);
void* HeapAlloc(HANDLE heap, DWORD flags, size_t size);
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t size);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
// The usable size of the block (at least what was asked), or SIZE_MAX for null.
size_t HeapSize(HANDLE heap, DWORD flags, const void* block);
void* _aligned_malloc(size_t size, size_t alignment);
void _aligned_free(void* block);

// Reserves one inaccessible window of `size` bytes whose start is a multiple
// of `alignment` (0: any); null when one exists already or on bad arguments.
void* compat_reserve_window(uint64_t size, uint64_t alignment);

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect);
BOOL VirtualFree(void* address, size_t size, DWORD free_type);
// *old_protect (when given) receives the first page's protection before the
// change, so callers can put it back.
BOOL VirtualProtect(void* address, size_t size, DWORD protect, DWORD* old_protect);
// Returns 48, or 0 for a missing or short record. Memory this layer never
// mapped is answered from /proc/self/maps.
size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length);

void view_register(void* address, uint64_t length);
uint64_t view_take(void* address);
int view_lookup(const void* address, void** base, uint64_t* length);

// The file and protection are not used: every mapping is fresh shared memory
// of the given size, and names do not share mappings between calls.
HANDLE CreateFileMappingA(HANDLE file, void* attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const char* name);
HANDLE CreateFileMappingW(HANDLE file, void* attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const uint16_t* name);
void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                      size_t size, void* address);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t size);
BOOL UnmapViewOfFile(const void* view);

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

}  // extern "C"
