/*
 * Carries heap calls to the host allocator and virtual-memory calls to mmap, mprotect and munmap.
 * Two records are shared under W32Lock: the views map of registered regions by base address, and
 * the window, one reserved range with a state byte per page. w32_window_relation tells the calls
 * where a range lies: inside the window, released space returns to a no-access reservation and the
 * page bytes follow each change; outside, host mappings are made and removed directly; a range
 * across the edge is refused. Until compat_reserve_window has run, all ranges count as outside.
 */
#include "runtime/win32_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/win32_memory_private.h"

// Called with the start and the page-rounded length after VirtualProtect, or a commit of pages
// already mapped, has made them writable. Fresh mappings do not trigger it; null means no hook.
void (*win32_ProtectHook)(void* address, size_t length) = nullptr;

namespace {

constexpr DWORD kAllocTypes = W32_MEM_COMMIT | W32_MEM_RESERVE | W32_MEM_RESET | W32_MEM_TOP_DOWN |
                              W32_MEM_WRITE_WATCH | W32_MEM_PHYSICAL | W32_MEM_NOZERO |
                              W32_MEM_LARGE_PAGES;
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// Only its address matters: it is the one heap handle given out, and the heap calls ignore the
// handle they get.
char s_heap_token;

// Protection for changes of existing pages: only here does "no access" mean it.
int prot_existing(DWORD protect) {
  // w32_prot_new turns W32_PAGE_NOACCESS into read-write, so it has to be caught first here.
  return (protect & 0xFF) == W32_PAGE_NOACCESS ? PROT_NONE : w32_prot_new(protect);
}

void notify_writable(void* address, uint64_t length, int prot) {
  // Loaded once into a local, so that clearing the hook on another thread cannot put a null
  // between the test and the call.
  auto hook = __atomic_load_n(&win32_ProtectHook, __ATOMIC_ACQUIRE);
  if (hook && (prot & PROT_WRITE)) hook(address, length);
}

void forget_views_in(uintptr_t p, uint64_t len) {
  auto& views = w32_mem().views;
  // Drops the regions that start in [p, p + len). One that starts below p stays registered even if
  // it reaches into the range.
  views.erase(views.lower_bound(p), views.lower_bound(p + len));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared state and helpers (declared in the private header).

W32MemState& w32_mem() {
  static W32MemState s;
  return s;
}

int w32_prot_new(DWORD protect) {
  // The low byte selects the protection; modifier bits above it are dropped.
  switch (protect & 0xFF) {
    case W32_PAGE_READONLY:
      return PROT_READ;
    case W32_PAGE_EXECUTE:
      return PROT_EXEC;
    case W32_PAGE_EXECUTE_READ:
      return PROT_READ | PROT_EXEC;
    case W32_PAGE_EXECUTE_READWRITE:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
      return PROT_READ | PROT_WRITE;  // no access, read-write, write copy, unknown
  }
}

DWORD w32_protect_of(int prot) {
  // The mask lets callers pass a page-table byte with W32_PAGE_COMMITTED still set. PROT_WRITE
  // alone, which has no Win32 counterpart, falls to read-write.
  switch (prot & 7) {
    case PROT_NONE:
      return W32_PAGE_NOACCESS;
    case PROT_READ:
      return W32_PAGE_READONLY;
    case PROT_EXEC:
      return W32_PAGE_EXECUTE;
    case PROT_READ | PROT_EXEC:
      return W32_PAGE_EXECUTE_READ;
    case PROT_READ | PROT_WRITE | PROT_EXEC:
    case PROT_WRITE | PROT_EXEC:
      return W32_PAGE_EXECUTE_READWRITE;
    default:
      return W32_PAGE_READWRITE;
  }
}

bool w32_round_up(uint64_t size, uint64_t* out) {
  // Refuses sizes whose rounding would wrap to a small number. With a page of 4096 bytes, 5000
  // becomes 8192; 0 stays 0, so callers test for it themselves.
  if (size > UINT64_MAX - (W32_PAGE - 1)) return false;
  *out = (size + W32_PAGE - 1) & ~uint64_t(W32_PAGE - 1);
  return true;
}

// Gives 1 for a range inside the window, 0 for one outside or when there is no window, and -1 for
// one that crosses an edge or encloses the window. For a window from 0x10000 to 0x20000, p =
// 0xF000 with length 0x1000 gives 0 and with length 0x2000 gives -1.
int w32_window_relation(uintptr_t p, uint64_t len) {
  const W32MemState& m = w32_mem();
  if (!m.begin) return 0;
  uint64_t end = p + len;  // callers checked for overflow
  if (end <= m.begin || p >= m.end) return 0;
  return (p >= m.begin && end <= m.end) ? 1 : -1;
}

bool w32_overlaps_view(uintptr_t p, uint64_t len) {
  const auto& views = w32_mem().views;
  // With regions that do not overlap, only the last one starting before the end of the range can
  // reach into it. For a region from 0x4000 to 0x6000, a range at 0x5000 overlaps and one at
  // 0x6000 does not.
  auto it = views.lower_bound(p + len);
  if (it == views.begin()) return false;
  --it;
  return it->first + it->second.length > p;
}

void w32_pages_set(uintptr_t p, uint64_t len, uint8_t value) {
  W32MemState& m = w32_mem();
  // Ranges not wholly inside the window are ignored, so callers need not test first. The address
  // and length must be page multiples.
  if (!m.pages || w32_window_relation(p, len) != 1) return;
  memset(m.pages + (p - m.begin) / W32_PAGE, value, len / W32_PAGE);
}

void w32_register_locked(uintptr_t p, uint64_t len, DWORD alloc_protect) {
  // The caller holds W32Lock. An entry with the same base is replaced, not kept beside the new
  // one.
  w32_mem().views[p] = W32View{len, alloc_protect};
}

bool w32_rereserve(uintptr_t p, uint64_t len) {
  // MAP_FIXED swaps the old pages for the reservation in one step, so the range is at no moment
  // free for another mapping. The old contents are gone.
  void* r = mmap(reinterpret_cast<void*>(p), len, PROT_NONE, kReserveFlags | MAP_FIXED, -1, 0);
  if (r == MAP_FAILED) return false;
  w32_pages_set(p, len, 0);
  return r == reinterpret_cast<void*>(p);
}

void* w32_map_fixed(uintptr_t p, uint64_t len, int prot, int flags, int fd, uint64_t offset,
                    int relation) {
  // MAP_FIXED overwrites without asking, so registered regions inside the window have to be
  // checked first. Outside the window MAP_FIXED_NOREPLACE makes the kernel refuse occupied
  // addresses, with EEXIST.
  if (relation == 1 && w32_overlaps_view(p, len)) {
    w32_set_error(W32_ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  flags |= relation == 1 ? MAP_FIXED : MAP_FIXED_NOREPLACE;
  void* r = mmap(reinterpret_cast<void*>(p), len, prot, flags, fd, static_cast<off_t>(offset));
  if (r == MAP_FAILED) {
    w32_set_error(errno == EEXIST ? W32_ERROR_INVALID_ADDRESS : W32_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (r != reinterpret_cast<void*>(p)) {  // a kernel that took the address as a hint
    munmap(r, len);
    w32_set_error(W32_ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Heaps.

HANDLE GetProcessHeap(void) { return &s_heap_token; }
HANDLE HeapCreate(DWORD, size_t, size_t) { return &s_heap_token; }
// Releases nothing: blocks stay allocated until HeapFree is called for each.
BOOL HeapDestroy(HANDLE) { return 1; }

// The allocator's locks are taken inside host-code sections, as every lock
// of a guest thread.
void* HeapAlloc(HANDLE, DWORD flags, size_t size) {
  // malloc(0) may return null, which the caller would take for a failed allocation.
  if (size == 0) size = 1;
  VcpuHostSection hs;
  return (flags & W32_HEAP_ZERO_MEMORY) ? calloc(1, size) : malloc(size);
}

void* HeapReAlloc(HANDLE, DWORD, void* block, size_t size) {
  VcpuHostSection hs;
  // Size 0 becomes 1 because realloc to 0 may free the block and return null.
  return realloc(block, size ? size : 1);
}

BOOL HeapFree(HANDLE, DWORD, void* block) {
  VcpuHostSection hs;
  free(block);
  return 1;
}

size_t HeapSize(HANDLE, DWORD, const void* block) {
  if (!block) return SIZE_MAX;
  // The usable size can be larger than the size that was asked for.
  return malloc_usable_size(const_cast<void*>(block));
}

void* _aligned_malloc(size_t size, size_t alignment) {
  // posix_memalign wants a power of two that is a multiple of the pointer size, so the alignment
  // is rounded up from 8: 0 gives 8 and 24 gives 32.
  size_t a = 8;
  while (a < alignment) {
    // Without this stop the shift would reach 0 and the loop would never end.
    if (a > SIZE_MAX / 2) return nullptr;
    a <<= 1;
  }
  void* p = nullptr;
  VcpuHostSection hs;
  return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}

void _aligned_free(void* block) {
  VcpuHostSection hs;
  free(block);
}

// ---------------------------------------------------------------------------
// The reserved window.

void* compat_reserve_window(uint64_t size, uint64_t alignment) {
  // Alignment 0 passes the power-of-two test and means that the kernel's own page alignment will
  // do.
  if (size == 0 || (alignment & (alignment - 1)) || size % W32_PAGE ||
      size > UINT64_MAX - alignment) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  W32MemState& m = w32_mem();
  W32Lock lock;
  // There is one window at a time; VirtualFree of its whole range makes room for another.
  if (m.begin) return nullptr;
  // Reserves enough extra to find an aligned start, then gives back both ends. With size and
  // alignment 0x10000 and a raw start of 0x7003000, begin is 0x7010000; 0xD000 bytes go back in
  // front and 0x3000 behind.
  uint64_t total = size + alignment;
  void* raw = mmap(nullptr, total, PROT_NONE, kReserveFlags, -1, 0);
  if (raw == MAP_FAILED) {
    w32_set_error(W32_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t begin = alignment ? (start + alignment - 1) & ~(alignment - 1) : start;
  if (begin > start) munmap(raw, begin - start);
  if (start + total > begin + size)
    munmap(reinterpret_cast<void*>(begin + size), start + total - (begin + size));
  // One byte per page; 0 means reserved with no access.
  m.pages = static_cast<uint8_t*>(calloc(size / W32_PAGE, 1));
  if (!m.pages) {
    munmap(reinterpret_cast<void*>(begin), size);
    w32_set_error(W32_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Set last, after the page table exists, since a nonzero begin is what marks the window as
  // present.
  m.begin = begin;
  m.end = begin + size;
  return reinterpret_cast<void*>(begin);
}

// ---------------------------------------------------------------------------
// Virtual memory.

namespace {

// Checks an address and size shared by the virtual-memory calls: the address
// page-aligned (null allowed only when `allow_null`), the size not 0, and the
// range neither wrapping nor straddling the window's edge.
bool check_range(uintptr_t p, uint64_t size, bool allow_null, uint64_t* len) {
  // Leaves in len the size rounded up to whole pages. As p + len cannot wrap afterwards,
  // w32_window_relation can add them unchecked; the callers use it to test for the window's edge
  // under the lock.
  if ((!p && !allow_null) || p % W32_PAGE || size == 0 || !w32_round_up(size, len) ||
      (p && p > UINT64_MAX - *len)) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect) {
  auto p = reinterpret_cast<uintptr_t>(address);
  uint64_t len;
  if (!check_range(p, size, true, &len)) return nullptr;
  if ((type & ~kAllocTypes) || !(type & (W32_MEM_COMMIT | W32_MEM_RESERVE))) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A reservation alone gets the same accessible mapping as a commit, and the kernel supplies
  // pages on first touch.
  int prot = w32_prot_new(protect);
  if (!p) {
    void* r = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) {
      w32_set_error(W32_ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    W32Lock lock;
    w32_register_locked(reinterpret_cast<uintptr_t>(r), len, w32_protect_of(prot));
    return r;
  }

  // Stays -1 unless pages already mapped are changed in place, the one case that reports to the
  // hook.
  int changed_prot = -1;
  void* result = nullptr;
  {
    W32Lock lock;
    int relation = w32_window_relation(p, len);
    if (relation < 0) {
      w32_set_error(W32_ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // A commit without reserve first tries to change the existing pages, which keeps their
    // contents and the registered regions as they are. If mprotect fails, for instance because
    // nothing is mapped there, a new mapping is made below.
    if ((type & W32_MEM_COMMIT) && !(type & W32_MEM_RESERVE) &&
        mprotect(address, len, prot_existing(protect)) == 0) {
      changed_prot = prot_existing(protect);
      w32_pages_set(p, len, uint8_t(changed_prot | W32_PAGE_COMMITTED));
      result = address;
    } else {
      result = w32_map_fixed(p, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, relation);
      if (!result) return nullptr;
      w32_pages_set(p, len, uint8_t(prot | W32_PAGE_COMMITTED));
      w32_register_locked(p, len, w32_protect_of(prot));
    }
  }
  // Runs after the lock's scope has ended, so the hook is not called with W32Lock held.
  if (changed_prot >= 0) notify_writable(address, len, changed_prot);
  return result;
}

BOOL VirtualFree(void* address, size_t size, DWORD free_type) {
  auto p = reinterpret_cast<uintptr_t>(address);
  if (!p || p % W32_PAGE || (free_type != W32_MEM_DECOMMIT && free_type != W32_MEM_RELEASE)) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  W32MemState& m = w32_mem();
  W32Lock lock;
  auto view = m.views.find(p);
  uint64_t len = size;
  // Size 0 stands for the whole region registered at exactly this address; if there is none, the
  // call fails with W32_ERROR_INVALID_ADDRESS.
  if (len == 0 && view != m.views.end()) len = view->second.length;
  if (len == 0 || !w32_round_up(len, &len) || p > UINT64_MAX - len) {
    w32_set_error(size ? W32_ERROR_INVALID_PARAMETER : W32_ERROR_INVALID_ADDRESS);
    return 0;
  }

  if (free_type == W32_MEM_DECOMMIT) {
    if (w32_window_relation(p, len) < 0) {
      w32_set_error(W32_ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (mprotect(address, len, PROT_NONE) != 0) {
      w32_set_error(W32_ERROR_INVALID_ADDRESS);
      return 0;
    }
    // Only access and the page bytes change. The mapping and its registry entry remain, so a later
    // commit can open the pages with mprotect.
    w32_pages_set(p, len, 0);
    return 1;
  }

  // Only a release of the exact window range really unmaps the window. The views in it and the
  // page table go too, as both describe addresses that are no longer reserved.
  if (p == m.begin && len == m.end - m.begin) {
    if (munmap(address, len) != 0) return 0;
    forget_views_in(m.begin, len);
    free(m.pages);
    m.pages = nullptr;
    m.begin = m.end = 0;
    return 1;
  }
  int relation = w32_window_relation(p, len);
  if (relation < 0) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Part of the window goes back to being reserved, so the window stays one unbroken range; host
  // memory outside it is unmapped.
  bool ok = relation == 1 ? w32_rereserve(p, len) : munmap(address, len) == 0;
  if (ok) forget_views_in(p, len);
  return ok;
}

BOOL VirtualProtect(void* address, size_t size, DWORD protect, DWORD* old_protect) {
  auto p = reinterpret_cast<uintptr_t>(address);
  uint64_t len;
  if (!check_range(p, size, false, &len)) return 0;
  int prot = prot_existing(protect);
  DWORD old;
  {
    W32MemState& m = w32_mem();
    W32Lock lock;
    int relation = w32_window_relation(p, len);
    if (relation < 0) {
      w32_set_error(W32_ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (relation == 1) {
      // The old protection is that of the first page only, even when the pages of the range
      // differ.
      old = w32_protect_of(m.pages[(p - m.begin) / W32_PAGE]);
    } else {
      W32HostRegion host;
      if (!w32_host_region(p, &host)) {
        w32_set_error(W32_ERROR_INVALID_ADDRESS);
        return 0;
      }
      old = w32_protect_of(host.prot);
    }
    // The host goes first, so a refused change returns before the page table is touched.
    if (mprotect(address, len, prot) != 0) {
      w32_set_error(errno == ENOMEM ? W32_ERROR_INVALID_ADDRESS : W32_ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (relation == 1) {
      // Protection changes keep a page's committed state; opening up a
      // reserved page commits it, as the host now backs it on touch.
      uint8_t* page = m.pages + (p - m.begin) / W32_PAGE;
      for (uint64_t i = 0; i < len / W32_PAGE; i++) {
        // A byte of 0 stays 0 under PROT_NONE, but under PROT_READ becomes PROT_READ |
        // W32_PAGE_COMMITTED.
        uint8_t committed =
            (page[i] & W32_PAGE_COMMITTED) || prot != PROT_NONE ? W32_PAGE_COMMITTED : 0;
        page[i] = uint8_t(prot | committed);
      }
    }
  }
  if (old_protect) *old_protect = old;
  notify_writable(address, len, prot);
  return 1;
}

size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  memset(info, 0, sizeof(*info));
  auto p = reinterpret_cast<uintptr_t>(address);
  info->BaseAddress = const_cast<void*>(address);
  // The window is asked first because its page table can tell a reserved page from a committed one
  // with no access; the host's list shows both as PROT_NONE.
  if (w32_query_window(p, info)) return sizeof(*info);

  W32HostRegion host;
  if (!w32_host_region(p, &host)) {
    info->State = W32_MEM_FREE;
    info->Protect = W32_PAGE_NOACCESS;
    return sizeof(*info);
  }
  uintptr_t alloc_base = host.begin, end = host.end;
  DWORD alloc_protect = w32_protect_of(host.prot);
  {
    W32Lock lock;
    const auto& views = w32_mem().views;
    auto it = views.upper_bound(p);
    // A registered region narrows the host's answer, which may span several merged mappings. For a
    // host region from 0x10000 to 0x50000 and a view of 0x20000 bytes at 0x10000, p = 0x18000
    // gives a size of 0x18000.
    if (it != views.begin() && (--it)->first + it->second.length > p) {
      alloc_base = it->first;
      alloc_protect = it->second.alloc_protect;
      if (it->first + it->second.length < end) end = it->first + it->second.length;
    }
  }
  info->AllocationBase = reinterpret_cast<void*>(alloc_base);
  info->AllocationProtect = alloc_protect;
  info->RegionSize = end - p;
  info->State = host.prot == PROT_NONE ? W32_MEM_RESERVE : W32_MEM_COMMIT;
  info->Protect = w32_protect_of(host.prot);
  info->Type = W32_MEM_PRIVATE;
  return sizeof(*info);
}

// ---------------------------------------------------------------------------
// View registry.

void view_register(void* address, uint64_t length) {
  W32Lock lock;
  w32_register_locked(reinterpret_cast<uintptr_t>(address), length, W32_PAGE_READWRITE);
}

// Finds and removes the entry under one lock, so two callers cannot both get the same region. The
// memory stays mapped; 0 means nothing is registered at this address.
uint64_t view_take(void* address) {
  W32Lock lock;
  auto& views = w32_mem().views;
  auto it = views.find(reinterpret_cast<uintptr_t>(address));
  if (it == views.end()) return 0;
  uint64_t len = it->second.length;
  views.erase(it);
  return len;
}

int view_lookup(const void* address, void** base, uint64_t* length) {
  auto p = reinterpret_cast<uintptr_t>(address);
  W32Lock lock;
  const auto& views = w32_mem().views;
  auto it = views.upper_bound(p);
  // Accepts an address anywhere inside a region. The end is exclusive, so a region of length 0
  // never matches.
  if (it == views.begin() || (--it)->first + it->second.length <= p) return 0;
  if (base) *base = reinterpret_cast<void*>(it->first);
  if (length) *length = it->second.length;
  return 1;
}

// ---------------------------------------------------------------------------
// Host memory status.

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  struct sysinfo si;
  if (!status || sysinfo(&si) != 0) {
    if (!status) w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The sysinfo counts are in multiples of mem_unit; a unit of 0 is read as single bytes.
  uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  status->ullTotalPhys = uint64_t(si.totalram) * unit;
  status->ullAvailPhys = uint64_t(si.freeram) * unit;
  status->ullTotalPageFile = (uint64_t(si.totalram) + si.totalswap) * unit;
  status->ullAvailPageFile = (uint64_t(si.freeram) + si.freeswap) * unit;
  status->ullTotalVirtual = status->ullTotalPhys;
  status->ullAvailVirtual = status->ullAvailPhys;
  status->ullAvailExtendedVirtual = 0;
  // With 16 GiB in total and 4 GiB free this is 100 - 25 = 75. A total of 0 gives 0 instead of a
  // division by zero.
  status->dwMemoryLoad =
      status->ullTotalPhys ? DWORD(100 - status->ullAvailPhys * 100 / status->ullTotalPhys) : 0;
  return 1;
}
