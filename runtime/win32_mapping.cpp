// File mappings on anonymous in-memory files, and the region queries that
// answer what pages really are: the window's page table for guest memory,
// /proc/self/maps for everything else.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/win32_memory_private.h"

namespace {

// Access bits outside this mask make MapViewOfFileEx fail with W32_ERROR_INVALID_PARAMETER.
constexpr DWORD kMapAccess = W32_FILE_MAP_ALL_ACCESS | W32_FILE_MAP_EXECUTE | 0xE0000000u;
constexpr size_t kNameMax = 200;  // memfd names stop at 249 bytes; ours are labels only

// A reference on a mapping record for the length of one call, so a
// concurrent close cannot hand its descriptor to someone else meanwhile.
Win32Handle* ref_mapping(HANDLE h) {
  Win32Handle* r = win32_handle_get(h);
  if (!r || !win32_handle_try_ref(r)) return nullptr;
  if (r->type != W32_FILE_MAPPING || r->fd < 0) {
    win32_handle_unref(r);
    return nullptr;
  }
  return r;
}

// Parses one /proc/self/maps line: "begin-end perms ...".
bool parse_maps_line(const char* line, uintptr_t* begin, uintptr_t* end, int* prot) {
  char perms[5] = {};
  // %4s plus the terminator fills perms exactly. "r-xp" gives PROT_READ | PROT_EXEC; the fourth
  // character is not used.
  if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", begin, end, perms) != 3) return false;
  *prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
          (perms[2] == 'x' ? PROT_EXEC : 0);
  return true;
}

}  // namespace

// Walks the list in address order to the line that holds p, then extends the end over adjoining
// lines of equal protection. With 4000-6000 rw, 6000-9000 rw and 9000-a000 r, p = 0x5000 gives
// 0x4000 to 0x9000. Lines before the one that holds p are not merged in.
bool w32_host_region(uintptr_t p, W32HostRegion* out) {
  FILE* f = fopen("/proc/self/maps", "re");
  if (!f) return false;
  char* line = nullptr;
  size_t cap = 0;
  bool found = false;
  while (getline(&line, &cap, f) > 0) {
    uintptr_t b, e;
    int prot;
    if (!parse_maps_line(line, &b, &e, &prot)) continue;
    if (!found) {
      if (p >= b && p < e) {
        *out = W32HostRegion{b, e, prot};
        found = true;
      }
    } else if (b == out->end && prot == out->prot) {
      out->end = e;  // the kernel lists neighbours apart when their backing differs
    } else {
      break;
    }
  }
  free(line);
  fclose(f);
  return found;
}

bool w32_query_window(uintptr_t p, MEMORY_BASIC_INFORMATION* info) {
  W32MemState& m = w32_mem();
  W32Lock lock;
  if (!m.begin || p < m.begin || p >= m.end) return false;

  // A registered region bounds the answer; between regions the window's own
  // reservation is the allocation, up to the next registered region.
  uintptr_t alloc_base = m.begin, limit = m.end;
  DWORD alloc_protect = W32_PAGE_NOACCESS;
  // upper_bound finds the first region that starts above p, so only the one before it can contain
  // p.
  auto next = m.views.upper_bound(p);
  if (next != m.views.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.length > p) {
      alloc_base = prev->first;
      alloc_protect = prev->second.alloc_protect;
      limit = prev->first + prev->second.length;
    }
  }
  if (alloc_base == m.begin && next != m.views.end() && next->first < limit) limit = next->first;
  if (limit > m.end) limit = m.end;

  uint64_t first = (p - m.begin) / W32_PAGE, last = (limit - m.begin) / W32_PAGE;
  uint8_t state = m.pages[first];
  // The answer ends at the first page whose state byte differs, or at limit. With p on page 4,
  // limit at page 10 and pages 4 to 6 alike, i stops at 7.
  uint64_t i = first + 1;
  while (i < last && m.pages[i] == state) i++;

  info->AllocationBase = reinterpret_cast<void*>(alloc_base);
  info->AllocationProtect = alloc_protect;
  info->RegionSize = m.begin + i * W32_PAGE - p;
  info->State = (state & W32_PAGE_COMMITTED) ? W32_MEM_COMMIT : W32_MEM_RESERVE;
  // The low three bits of a page byte are its PROT_ bits; W32_PAGE_COMMITTED lies apart from them.
  info->Protect = w32_protect_of(state & 7);
  info->Type = W32_MEM_PRIVATE;
  return true;
}

HANDLE CreateFileMappingA(HANDLE, void*, DWORD, DWORD size_high, DWORD size_low, const char* name) {
  uint64_t size = uint64_t(size_high) << 32 | size_low;
  // The file handle is ignored and the memory is anonymous, so there is no file whose size a 0
  // could stand for.
  if (size == 0) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  char label[kNameMax + 1];
  // The name is only a label: two calls with the same name get separate memory.
  snprintf(label, sizeof(label), "%s", name ? name : "xbox_map");
  int fd = memfd_create(label, MFD_CLOEXEC);
  // The size is compared with INT64_MAX before ftruncate, as a larger one would turn negative in
  // off_t.
  if (fd < 0 || size > uint64_t(INT64_MAX) || ftruncate(fd, off_t(size)) != 0) {
    if (fd >= 0) close(fd);
    w32_set_error(W32_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Win32Handle* h = win32_handle_new(W32_FILE_MAPPING, 1);
  h->fd = fd;
  h->mapping_size = size;
  return h;
}

HANDLE CreateFileMappingW(HANDLE file, void* attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const uint16_t*) {
  return CreateFileMappingA(file, attributes, protect, size_high, size_low, nullptr);
}

void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                      size_t size, void* address) {
  Win32Handle* h = ref_mapping(mapping);
  if (!h) {
    w32_set_error(W32_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t offset = uint64_t(offset_high) << 32 | offset_low;
  // Size 0 means up to the end: a mapping of 0x30000 bytes at offset 0x10000 gives 0x20000. For an
  // offset past the end this subtraction wraps, but the offset test below refuses that case.
  uint64_t n = size ? size : h->mapping_size - offset;
  auto p = reinterpret_cast<uintptr_t>(address);
  uint64_t len = 0;
  // A view past the mapping's end would fault on touch instead of failing here.
  if ((access & ~kMapAccess) || offset % W32_PAGE || offset >= h->mapping_size ||
      n > h->mapping_size - offset || p % W32_PAGE || !w32_round_up(n, &len) ||
      (p && p > UINT64_MAX - len)) {
    win32_handle_unref(h);
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only an access of exactly W32_FILE_MAP_READ gives a read-only view; other accepted values,
  // execute included, map read-write without PROT_EXEC.
  int prot = access == W32_FILE_MAP_READ ? PROT_READ : PROT_READ | PROT_WRITE;
  int fd = h->fd;
  void* view = nullptr;
  if (!p) {
    view = mmap(nullptr, len, prot, MAP_SHARED, fd, off_t(offset));
    if (view == MAP_FAILED) {
      view = nullptr;
      w32_set_error(W32_ERROR_NOT_ENOUGH_MEMORY);
    } else {
      W32Lock lock;
      w32_register_locked(reinterpret_cast<uintptr_t>(view), len, w32_protect_of(prot));
    }
  } else {
    // The lock spans the window test, the mapping and both table updates, so no other call that
    // takes it can claim the range in between.
    W32Lock lock;
    int relation = w32_window_relation(p, len);
    if (relation < 0) {
      w32_set_error(W32_ERROR_INVALID_PARAMETER);
    } else if ((view = w32_map_fixed(p, len, prot, MAP_SHARED, fd, offset, relation))) {
      // Has an effect only for a range inside the window; elsewhere w32_pages_set returns at once.
      w32_pages_set(p, len, uint8_t(prot | W32_PAGE_COMMITTED));
      w32_register_locked(p, len, w32_protect_of(prot));
    }
  }
  // The view does not need the descriptor: the mapping itself keeps the memory file alive, even
  // after the handle is closed.
  win32_handle_unref(h);
  return view;
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    size_t size) {
  return MapViewOfFileEx(mapping, access, offset_high, offset_low, size, nullptr);
}

BOOL UnmapViewOfFile(const void* view) {
  auto p = reinterpret_cast<uintptr_t>(view);
  if (!p || p % W32_PAGE) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  W32MemState& m = w32_mem();
  W32Lock lock;
  // Only the exact base address of a registered region matches; an address further inside fails
  // with W32_ERROR_INVALID_ADDRESS.
  auto it = m.views.find(p);
  if (it == m.views.end() || it->second.length == 0) {
    w32_set_error(W32_ERROR_INVALID_ADDRESS);
    return 0;
  }
  uint64_t len = it->second.length;
  m.views.erase(it);
  // Inside the window the range becomes a no-access reservation again. A plain munmap would leave
  // a hole that an unrelated host mapping could take.
  if (w32_window_relation(p, len) == 1) return w32_rereserve(p, len);
  return munmap(const_cast<void*>(view), len) == 0;
}
