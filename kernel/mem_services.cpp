// Memory services: contiguous memory (arena or pinned physical ranges), pool
// and virtual memory from the guest heap, guest physical addresses and the
// page record the device models read, and the host-form memory services.
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/memory_private.h"
#include "kernel/paths.h"
#include "kernel/services.h"
#include "kernel/services_private.h"
#include "runtime/log.h"
#include "runtime/win32_memory.h"

namespace {

enum : uint32_t {
  PAGE = 4096,
  // Physical addresses at or past this offset have no bit in the record, so xbox_PhysIsContig
  // answers for them from the window size alone.
  CONTIG_RECORDED = 0x04000000,  // the page record covers the first 64 MiB of the window
  CONTIG_END = uint32_t(XBOX_CONTIG_BASE) + uint32_t(XBOX_CONTIG_SIZE),
  PINNED_MAX = 256,
  ABOVE_RAM_WARNINGS = 8,
  PHYS_TRACE_LINES = 200,
  STATUS_CONFLICTING_ADDRESSES = 0xC0000018,
  STATUS_INVALID_PARAMETER_2 = 0xC0000045,
  QUERY_RECORD = 28,
  STATISTICS_RECORD = 36,
};

// Pinned requests land at fixed addresses the arena never hands out; they
// are remembered so that a second request for an overlapping range gets arena
// memory instead of the first one's bytes.
struct Pinned {
  uint32_t lo, hi;  // guest range [lo, hi)
};

struct MemState {
  // One bit per 4 KiB page, 16384 pages in 2048 bytes. Physical 0x00013000 is page 19, so it uses
  // byte 2, bit 3. Bits are set by xbox_MmGetPhysicalAddress and stay set.
  uint8_t contig_pages[CONTIG_RECORDED / PAGE / 8];
  Pinned pinned[PINNED_MAX];
  // Only grows: freeing contiguous memory does not give a pinned range back, so asking for the
  // same range again goes to the arena.
  uint32_t pinned_count;
  uint32_t above_ram_warnings;
  uint32_t phys_lines;
};
MemState s;

bool contig_log() { return vxm_env_set("RECOMP_CONTIG_LOG"); }

// The allocation lines share the kernel-call log window.
bool half_window() { return xbox_kernel_log_window(); }

// Claims a pinned range; false when it overlaps an earlier one or the table is full.
bool pin(uint32_t lo, uint32_t size) {
  // The end is computed in 64 bits so the overlap test cannot be fooled by a wrapped sum. The
  // stored 32-bit end relies on the caller having checked the range against XBOX_CONTIG_ARENA.
  const uint64_t hi = uint64_t(lo) + size;
  // Ranges are half-open, so one that starts exactly where another ends does not count as an
  // overlap.
  for (uint32_t i = 0; i < s.pinned_count; ++i)
    if (lo < s.pinned[i].hi && hi > s.pinned[i].lo) return false;
  if (s.pinned_count == PINNED_MAX) return false;
  s.pinned[s.pinned_count++] = Pinned{lo, uint32_t(hi)};
  return true;
}

uint32_t contig_ex(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment) {
  // Pinned means the physical window leaves at most one page of slack around the size: size 0x2000
  // in 0x10000-0x11FFF has a span of 0x1FFF, below 0x3000. The subtraction in the first test wraps
  // for lowest 0, so a request without a lower limit is never pinned; for other values it means
  // lowest <= highest.
  const bool pinned_range = lowest - 1 < highest && highest - lowest < size + PAGE;
  // Flipping the top bit turns a physical address into its window address, such as 0x00010000 into
  // 0x80010000.
  const uint32_t va = lowest ^ 0x80000000u;
  // The whole range must end at or before XBOX_CONTIG_ARENA. Anything else, including size 0,
  // takes the arena path below.
  if (pinned_range && size != 0 && va >= XBOX_CONTIG_BASE && uint64_t(va) + size <= XBOX_CONTIG_ARENA) {
    if (pin(va, size)) {
      // Pinned memory does not come from an allocator, so it is cleared here before the guest sees
      // it.
      memset(guest_ptr(va), 0, size);
      if (contig_log())
        vxm_log("[CONTIG] pinned %u at phys %08X-%08X -> %08X (bump at %08X, caller %08X)\n", size, lowest,
                highest, va, xbox_ContiguousAllocatedBytes(), g_xbox_kernel_caller);
      if (half_window())
        vxm_log("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X -> Xbox VA 0x%08X (zeroed)\n",
                size, lowest, va);
      return va;
    }
    // pin refuses both for an overlap and for a full table; either way the request falls through
    // and loses its fixed address rather than failing.
    static LogBudget budget(8);
    if (budget.take())
      vxm_log("  [KERNEL] MmAllocateContiguousMemoryEx: pinned phys 0x%08X-0x%08X overlaps an earlier request; "
              "using the arena\n",
              lowest, highest);
  }
  // Raises any alignment from 0 to 4096 to a full page; larger values go to the arena unchanged.
  if (alignment < PAGE + 1) alignment = PAGE;
  const uint32_t address = xbox_ContiguousAlloc(size, alignment);
  if (contig_log())
    vxm_log("[CONTIG] allocEx %u align %u range %08X-%08X -> %08X (caller %08X)\n", size, alignment, lowest, highest,
            address, g_xbox_kernel_caller);
  if (half_window())
    vxm_log("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u \u2192 Xbox VA 0x%08X\n", size, alignment,
            address);
  return address;
}

// The pure-reserve fallback: the reserve area, then ever smaller heap blocks.
uint32_t reserve_fallback(uint32_t* size) {
  // The size is in and out: it is rewritten only when a smaller block is granted, and the caller
  // passes the new value on to the guest.
  const uint32_t requested = *size;
  if (const uint32_t va = xbox_ReserveAlloc(requested, PAGE)) {
    vxm_log("  [KERNEL] NtAllocateVirtualMemory: reserve of %u granted at 0x%08X above RAM\n", requested, va);
    return va;
  }
  // Requests of 64 KiB or less are not worth halving and fail at once.
  if (requested < 65537) return 0;
  for (uint32_t halved = requested;;) {
    // Decided before the division, so the attempt that first reaches 64 KiB or less is still made
    // and is the last. A request of 0x100000 tries 0x80000, 0x40000, 0x20000 and 0x10000; one of
    // 65537 tries only 32768.
    const bool last = halved < 0x20002;
    halved /= 2;
    if (const uint32_t va = xbox_HeapAlloc(halved, PAGE)) {
      vxm_log("  [KERNEL] NtAllocateVirtualMemory: reserve of %u clamped to %u (heap cannot back the full range)\n",
              requested, halved);
      *size = halved;
      return va;
    }
    if (last) return 0;
  }
}

// base_va and size_va are guest addresses of in/out cells; a null one reads as 0 and is not
// written back. The cells change only when a new block is granted, so the error returns leave them
// as they were.
uint32_t allocate_virtual(uint32_t base_va, uint32_t size_va, uint32_t type, uint32_t protection) {
  const uint32_t base = base_va ? guest_read32(base_va) : 0;
  uint32_t size = size_va ? guest_read32(size_va) : 0;
  if (xbox_kernel_log_window())
    vxm_log("  [KERNEL] NtAllocateVirtualMemory: base=0x%08X size=%u type=0x%X prot=0x%X\n", base, size, type,
            protection);
  if (size == 0) return STATUS_INVALID_PARAMETER_2;
  const uint64_t ram = xbox_GetMappedSize();
  // The zero test on ram also protects the modulo in the message, and the counter moves only when
  // the range tests pass. With 64 MiB mapped, base 0x04001000 is reported as aliasing 0x1000. This
  // only warns; the request goes on.
  if (base >= ram && ram != 0 && s.above_ram_warnings++ < ABOVE_RAM_WARNINGS)
    vxm_log("  [KERNEL] WARNING: allocation at 0x%08X is above %u MB mapped; it aliases 0x%08X\n", base,
            uint32_t(ram >> 20), uint32_t(base % ram));
  // A base without the reserve flag names memory the guest already holds, and heap blocks need no
  // separate commit. A base with the reserve flag is no more than a hint: the heap picks the
  // address, and the guest reads it back from its cell.
  if (base != 0 && !(type & W32_MEM_RESERVE)) {
    if (xbox_kernel_log_window()) vxm_log("  [KERNEL] \u2192 MEM_COMMIT on existing region 0x%08X, no-op\n", base);
    return XBOX_STATUS_SUCCESS;
  }
  uint32_t address = xbox_HeapAlloc(size, PAGE);
  if (!address) {
    // Only a pure reserve may fall back to the reserve area or a smaller block. Type 0x2000 does;
    // 0x3000 also commits, so it gets the full size or an error.
    if ((type & 0x3000) != W32_MEM_RESERVE) return XBOX_STATUS_NO_MEMORY;
    address = reserve_fallback(&size);
    if (!address) return XBOX_STATUS_NO_MEMORY;
  }
  if (base_va) guest_write32(base_va, address);
  // May be less than the guest asked for, after reserve_fallback clamped it.
  if (size_va) guest_write32(size_va, size);
  return XBOX_STATUS_SUCCESS;
}

}  // namespace

// ---- Physical addresses -------------------------------------------------------

uint32_t xbox_MmGetPhysicalAddress(uint32_t va) {
  // The query has a side effect: it marks the page as contiguous for xbox_PhysIsContig. Only the
  // page holding va is marked, so a longer buffer is recorded page by page as it is asked about.
  if (va >= XBOX_CONTIG_BASE && va < uint32_t(XBOX_CONTIG_BASE) + CONTIG_RECORDED) {
    const uint32_t physical = va - XBOX_CONTIG_BASE;
    // An atomic OR, since eight pages share a byte and a plain read and write from two threads
    // could lose a bit.
    __atomic_fetch_or(&s.contig_pages[physical >> 15], uint8_t(1u << ((physical >> 12) & 7)), __ATOMIC_RELAXED);
  }
  // Window addresses past the recorded part are still translated; addresses outside the window are
  // returned unchanged.
  return va >= XBOX_CONTIG_BASE && va < CONTIG_END ? va - XBOX_CONTIG_BASE : va;
}

int xbox_PhysIsContig(uint32_t physical) {
  // In the recorded part the answer is whether the guest ever asked for this page's physical
  // address. Above it, everything inside the window counts as contiguous.
  if (physical < CONTIG_RECORDED)
    return (__atomic_load_n(&s.contig_pages[physical >> 15], __ATOMIC_RELAXED) >> ((physical >> 12) & 7)) & 1;
  return physical < XBOX_CONTIG_SIZE ? 1 : 0;
}

uint32_t xbox_map_protection(uint32_t protection) {
  // Keeps the base protection and drops modifier bits such as guard or no-cache: 0x104 becomes
  // 0x04. A low byte that is not one of the listed single values, 0 included, becomes read-write.
  const uint32_t low = protection & 0xFF;
  switch (low) {
    case 0x01: case 0x02: case 0x04: case 0x08: case 0x10: case 0x20: case 0x40:
      return low;
    default:
      return W32_PAGE_READWRITE;
  }
}

// ---- Host-form services ----------------------------------------------------------

uint32_t xbox_MmQueryStatistics(void* record) {
  if (!record) return XBOX_STATUS_INVALID_PARAMETER;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return XBOX_STATUS_UNSUCCESSFUL;
  const uint64_t available = status.ullAvailPhys / PAGE;
  // Counts above 16384 pages, the 64 MiB total reported beside it, are replaced by 8192. A host
  // with 8 GiB free has 2097152 pages and so reports 8192. The six words not named here are zero.
  const uint32_t words[9] = {STATISTICS_RECORD, 16384, uint32_t(available <= 16384 ? available : 8192)};
  memcpy(record, words, sizeof(words));
  return XBOX_STATUS_SUCCESS;
}

void xbox_MmSetAddressProtect(void* address, uint32_t size, uint32_t protection) {
  DWORD old = 0;
  if (address && size) VirtualProtect(address, size, xbox_map_protection(protection), &old);
}

uint32_t xbox_MmQueryAddressProtect(void* address) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(address, &info, sizeof(info)) ? info.Protect : W32_PAGE_NOACCESS;
}

void* xbox_MmAllocateContiguousMemory(uint32_t size) {
  return VirtualAlloc(nullptr, size, W32_MEM_RESERVE | W32_MEM_COMMIT, W32_PAGE_READWRITE);
}

void* xbox_MmAllocateContiguousMemoryEx(uint32_t size, uint32_t, uint32_t, uint32_t alignment, uint32_t protection) {
  // The physical range is ignored. A power-of-two alignment uses the aligned heap, where the
  // protection is not applied; other alignments, or a failed heap allocation, use VirtualAlloc.
  if (alignment && !(alignment & (alignment - 1)))
    if (void* p = _aligned_malloc(size, alignment)) {
      // Unlike VirtualAlloc, the aligned heap returns memory with old contents.
      memset(p, 0, size);
      return p;
    }
  return VirtualAlloc(nullptr, size, W32_MEM_RESERVE | W32_MEM_COMMIT, xbox_map_protection(protection));
}

void xbox_MmFreeContiguousMemory(void* address) {
  if (!address) return;
  MEMORY_BASIC_INFORMATION info{};
  // The block may come from either allocator, and each needs its own release call. A committed
  // region whose allocation starts exactly at this address is taken as VirtualAlloc's.
  if (VirtualQuery(address, &info, sizeof(info)) && info.State == W32_MEM_COMMIT && info.AllocationBase == address)
    VirtualFree(address, 0, W32_MEM_RELEASE);
  else
    _aligned_free(address);
}

void* xbox_MmAllocateSystemMemory(uint32_t size, uint32_t protection) {
  return VirtualAlloc(nullptr, size, W32_MEM_RESERVE | W32_MEM_COMMIT, xbox_map_protection(protection));
}

void xbox_MmFreeSystemMemory(void* address, uint32_t) {
  if (address) VirtualFree(address, 0, W32_MEM_RELEASE);
}

void* xbox_MmMapIoSpace(uint32_t, uint32_t size, uint32_t) {
  return VirtualAlloc(nullptr, size, W32_MEM_RESERVE | W32_MEM_COMMIT, W32_PAGE_READWRITE);
}

void xbox_MmUnmapIoSpace(void* address, uint32_t) {
  if (address) VirtualFree(address, 0, W32_MEM_RELEASE);
}

uint32_t xbox_MmQueryAllocationSize(void* address) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(address, &info, sizeof(info)) ? uint32_t(info.RegionSize) : 0;
}

void* xbox_MmClaimGpuInstanceMemory(uint32_t size, uint32_t* count) {
  if (count) *count = 0;
  return VirtualAlloc(nullptr, size, W32_MEM_RESERVE | W32_MEM_COMMIT, W32_PAGE_READWRITE);
}

void* xbox_MmCreateKernelStack(uint32_t size, uint8_t) {
  uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, W32_MEM_RESERVE | W32_MEM_COMMIT, W32_PAGE_READWRITE));
  // Stacks grow downwards, so the caller gets the top. Deletion needs the limit, the lowest
  // address, because VirtualFree releases only from the start of an allocation.
  return p ? p + size : nullptr;
}

void xbox_MmDeleteKernelStack(void*, void* limit) {
  if (limit) VirtualFree(limit, 0, W32_MEM_RELEASE);
}

uint32_t xbox_NtAllocateVirtualMemory(void** base, uint32_t, size_t* size, uint32_t type, uint32_t protection) {
  void* p = VirtualAlloc(base ? *base : nullptr, size ? *size : 0, type, xbox_map_protection(protection));
  if (!p) {
    xbox_log(1, "MEM", "NtAllocateVirtualMemory failed: base=%p size=%u type=0x%X err=%u", base ? *base : nullptr,
             size ? uint32_t(*size) : 0, type, GetLastError());
    return XBOX_STATUS_NO_MEMORY;
  }
  if (base) *base = p;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtFreeVirtualMemory(void** base, size_t* size, uint32_t type) {
  if (!base || !*base) return XBOX_STATUS_INVALID_PARAMETER;
  // VirtualFree demands length 0 for a release, so the caller's size counts only for a decommit.
  const size_t length = (type & W32_MEM_RELEASE) || !size ? 0 : *size;
  if (!VirtualFree(*base, length, type)) {
    xbox_log(1, "MEM", "NtFreeVirtualMemory failed: base=%p type=0x%X err=%u", *base, type, GetLastError());
    return XBOX_STATUS_UNSUCCESSFUL;
  }
  // A decommit keeps the address range reserved, so the caller's base stays valid.
  if (type & W32_MEM_RELEASE) *base = nullptr;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtQueryVirtualMemory(const void* address, void* buffer, size_t length, size_t* written) {
  MEMORY_BASIC_INFORMATION info{};
  if (!VirtualQuery(address, &info, sizeof(info))) return XBOX_STATUS_INVALID_PARAMETER;
  // A short buffer gets a truncated record with success, and the count written tells how much
  // arrived.
  const size_t n = length < sizeof(info) ? length : sizeof(info);
  if (buffer) memcpy(buffer, &info, n);
  if (written) *written = n;
  return XBOX_STATUS_SUCCESS;
}

// ---- Bridges ------------------------------------------------------------------------

void xbox_bridge_MmAllocateContiguousMemory(void) {
  const uint32_t size = xbox_arg(0);
  const uint32_t address = xbox_ContiguousAlloc(size, PAGE);
  if (contig_log()) vxm_log("[CONTIG] alloc %u -> %08X (caller %08X)\n", size, address, g_xbox_kernel_caller);
  if (half_window())
    vxm_log("  [KERNEL] MmAllocateContiguousMemory: size=%u \u2192 Xbox VA 0x%08X\n", size, address);
  g_regs.eax = address;
}

void xbox_bridge_MmAllocateContiguousMemoryEx(void) {
  g_regs.eax = contig_ex(xbox_arg(0), xbox_arg(1), xbox_arg(2), xbox_arg(3));
}

// Contiguous memory is never reused: the heap ignores addresses it did not hand out.
void xbox_bridge_MmFreeContiguousMemory(void) {
  if (contig_log()) vxm_log("[CONTIG] free %08X (caller %08X)\n", xbox_arg(0), g_xbox_kernel_caller);
  xbox_HeapFree(xbox_arg(0));
  g_regs.eax = 0;
}

void xbox_bridge_MmGetPhysicalAddress(void) {
  const uint32_t va = xbox_arg(0);
  // Runs whether or not tracing is on, since it also marks the page record.
  const uint32_t physical = xbox_MmGetPhysicalAddress(va);
  static const bool trace = vxm_env_set("RECOMP_PHYS_TRACE");
  if (trace && s.phys_lines < PHYS_TRACE_LINES) {
    ++s.phys_lines;
    vxm_log("  [PHYS] 0x%08X -> 0x%08X (ret 0x%08X)\n", va, physical, guest_read32(g_regs.esp));
  }
  g_regs.eax = physical;
}

void xbox_bridge_MmSetAddressProtect(void) {
  const uint32_t va = xbox_arg(0), size = xbox_arg(1);
  // A range that does not fit in guest memory is skipped, and the guest gets 0 in both cases.
  if (xbox_guest_fits(va, size)) xbox_MmSetAddressProtect(xbox_host(va), size, xbox_arg(2));
  g_regs.eax = 0;
}

void xbox_bridge_MmQueryStatistics(void) {
  const uint32_t record = xbox_arg(0);
  // Filled locally first, so a failed query leaves the guest's record untouched.
  uint32_t words[STATISTICS_RECORD / 4];
  uint32_t status = XBOX_STATUS_INVALID_PARAMETER;
  if (record && xbox_buffer_ok("MmQueryStatistics", record, STATISTICS_RECORD)) {
    status = xbox_MmQueryStatistics(words);
    if (status == XBOX_STATUS_SUCCESS) memcpy(guest_ptr(record), words, sizeof(words));
  } else if (record) {
    status = XBOX_STATUS_ACCESS_VIOLATION;
  }
  g_regs.eax = status;
}

void xbox_bridge_NtAllocateVirtualMemory(void) {
  g_regs.eax = allocate_virtual(xbox_arg(0), xbox_arg(2), xbox_arg(3), xbox_arg(4));
}

void xbox_bridge_NtFreeVirtualMemory(void) {
  const uint32_t base_va = xbox_arg(0), size_va = xbox_arg(1), type = xbox_arg(2);
  const uint32_t base = base_va ? guest_read32(base_va) : 0;
  g_regs.eax = XBOX_STATUS_SUCCESS;
  if (base == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // Unless RECOMP_VFREE is set, a release reports success and keeps the block; a decommit does
  // nothing in either case.
  if (!vxm_env_set("RECOMP_VFREE") || !(type & W32_MEM_RELEASE)) return;
  // The size must be read before the block is freed. A size of 0 means there is no heap block to
  // free, and the guest's size cell is left alone.
  const uint32_t size = xbox_HeapBlockSize(base);
  if (size == 0) return;
  if (size_va) guest_write32(size_va, size);
  xbox_HeapFree(base);
}

void xbox_bridge_NtQueryVirtualMemory(void) {
  const uint32_t base = xbox_arg(0), record = xbox_arg(1);
  if (record == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  if (!xbox_buffer_ok("NtQueryVirtualMemory", record, QUERY_RECORD)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  const uint32_t page = base & ~(PAGE - 1);
  // The answer is made up from the address, not from the heap: pages from g_xbox_code_lo up to 64
  // MiB are committed, the rest free.
  const bool free_page = base > 0x3FFFFFF || page < g_xbox_code_lo;
  // A committed region runs to the 64 MiB mark, so page 0x12000 gives size 0x3FEE000. A free one
  // is a single page, so a guest walking the map advances page by page.
  const uint32_t words[7] = {page,
                             page,
                             free_page ? 0u : W32_PAGE_READWRITE,
                             free_page ? PAGE : 0x4000000u - page,
                             free_page ? W32_MEM_FREE : W32_MEM_COMMIT,
                             W32_PAGE_READWRITE,
                             free_page ? 0u : W32_MEM_PRIVATE};
  memcpy(guest_ptr(record), words, sizeof(words));
  if (xbox_kernel_log_window())
    vxm_log("  [KERNEL] NtQueryVirtualMemory: base=0x%08X -> state=0x%X size=%u\n", base, words[4], words[3]);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

void xbox_bridge_ExAllocatePool(void) {
  const uint32_t size = xbox_arg(0);
  const uint32_t va = xbox_HeapAlloc(size, 16);
  if (xbox_kernel_log_window()) vxm_log("  [KERNEL] ExAllocatePool: size=%u \u2192 Xbox VA 0x%08X\n", size, va);
  g_regs.eax = va;
}

void xbox_bridge_ExAllocatePoolWithTag(void) {
  const uint32_t size = xbox_arg(0), tag = xbox_arg(1);
  const uint32_t va = xbox_HeapAlloc(size, 16);
  // The tag's first character is its lowest byte: 0x31626154 prints as Tab1. Unprintable bytes
  // become question marks to keep the log line readable.
  auto c = [tag](int i) { const char ch = char(tag >> (8 * i)); return ch >= 32 && ch < 127 ? ch : '?'; };
  if (xbox_kernel_log_window())
    vxm_log("  [KERNEL] ExAllocatePoolWithTag: size=%u tag='%c%c%c%c' \u2192 Xbox VA 0x%08X\n", size, c(0), c(1), c(2),
            c(3), va);
  g_regs.eax = va;
}

void xbox_bridge_ExQueryPoolBlockSize(void) { g_regs.eax = xbox_HeapBlockSize(xbox_arg(0)); }

void xbox_bridge_ExFreePool(void) {
  xbox_HeapFree(xbox_arg(0));
  g_regs.eax = 0;
}

void xbox_bridge_HeapFreeArg0(void) {
  xbox_HeapFree(xbox_arg(0));
  g_regs.eax = 0;
}

void xbox_bridge_MmDeleteKernelStack(void) {
  // The second argument is the stack's limit, which is the block address the heap gave out; the
  // first is the top and would not name the block.
  xbox_HeapFree(xbox_arg(1));
  g_regs.eax = 0;
}

void xbox_bridge_MmQueryAllocationSize(void) { g_regs.eax = xbox_HeapBlockSize(xbox_arg(0)); }

void xbox_bridge_MmQueryAddressProtect(void) {
  const uint32_t va = xbox_arg(0);
  g_regs.eax = va ? xbox_MmQueryAddressProtect(guest_ptr(va)) : 0;
}

void xbox_bridge_HeapAllocZeroed(void) {
  const uint32_t size = xbox_arg(0);
  g_regs.eax = size ? xbox_HeapAlloc(size, 16) : 0;  // the heap hands out zeroed blocks
}

void xbox_bridge_MmAllocateSystemMemory(void) {
  const uint32_t size = xbox_arg(0);
  uint32_t va = 0;
  // Size 0 returns 0 without the refusal line, which is kept for real allocation failures.
  if (size) {
    va = xbox_HeapAlloc(size, PAGE);
    if (!va) vxm_log("  [KERNEL] MmAllocateSystemMemory: %u bytes REFUSED\n", size);
  }
  g_regs.eax = va;
}

void xbox_bridge_MmCreateKernelStack(void) {
  const uint32_t size = xbox_arg(0);
  const uint32_t va = xbox_HeapAlloc(size, 16);
  // Returns the top of the stack, as the host form does, but keeps 0 for failure instead of adding
  // the size to it.
  g_regs.eax = va ? va + size : 0;
}

void xbox_bridge_MmClaimGpuInstanceMemory(void) {
  const uint32_t size = xbox_arg(0), count = xbox_arg(1);
  if (count && xbox_guest_fits(count, 4)) guest_write32(count, 0);
  // Nothing is allocated or recorded: the address is counted down from the end of the window, so
  // size 0x10000 gives CONTIG_END - 0x10000 every time. The all-ones size selects a fixed address.
  g_regs.eax = size == 0xFFFFFFFFu ? 0x87FE0000u : CONTIG_END - size;
}

// Changes page protection of a guest range.
void xbox_bridge_NtProtectMemory(void) {
  const uint32_t base_va = xbox_arg(0), size_va = xbox_arg(1), protection = xbox_arg(2), old_va = xbox_arg(3);
  const uint32_t base = base_va ? guest_read32(base_va) : 0;
  const uint32_t size = size_va ? guest_read32(size_va) : 0;
  DWORD old = 0;
  // Only guest memory: a range outside it would change the host's own pages.
  if (base == 0 || !xbox_guest_fits(base, size) ||
      !VirtualProtect(guest_ptr(base), size, xbox_map_protection(protection), &old)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // Written only after the change succeeded, so on failure the guest's cell keeps its value.
  if (old_va) guest_write32(old_va, old);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}
