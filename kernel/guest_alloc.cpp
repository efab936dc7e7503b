// Guest memory allocators: the heap above the boot stack, the contiguous
// arena devices read by physical address, the reserve area above the RAM
// size, guest thread stacks and thread information blocks.
//
// One mutex covers them all: with the virtual CPU on, callers are already
// serialised and it is never contended; with it off, guest threads call in
// at the same time.
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/memory_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// Size 0 marks an entry merged into a neighbour. It keeps its slot with free still set, so table
// positions never shift, and scans have to skip it.
struct HeapBlock {
  uint32_t address;
  uint32_t size;
  bool free;
};

// The lock guards every field. The mutex is not recursive, so code already holding it calls the
// _locked functions.
struct AllocState {
  std::mutex lock;
  std::vector<HeapBlock> blocks;  // in address order: the bump pointer only grows
  uint32_t bump = XBOX_HEAP_BASE;
  uint32_t free_blocks = 0;  // non-empty free entries: none means no reuse scan
  int allocs = 0, frees = 0, matched = 0;
  bool exhaustion_reported = false;
  bool table_full_reported = false;
  uint32_t contig_bump = XBOX_CONTIG_ARENA;
  uint64_t reserve_bump = 0;
  int live_stacks = 0;
};

AllocState s;

uint64_t heap_limit() { return g_layout.map_size; }

// Needs a power of two. Working in 64 bits keeps the sum from wrapping near the top of the guest
// range. 0x1001 aligned to 16 gives 0x1010.
uint64_t align_up(uint64_t v, uint32_t alignment) { return (v + alignment - 1) & ~uint64_t(alignment - 1); }

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Groups live blocks by exact size and prints groups of 1 MB or more: 16 blocks of 65536 bytes
// pass, 15 do not. Past 256 distinct sizes, new sizes are left out. The caller holds the lock.
void report_live_blocks() {
  struct Group {
    uint32_t size;
    int count;
  };
  std::vector<Group> groups;
  for (const HeapBlock& b : s.blocks) {
    if (b.free || !b.size) continue;
    Group* g = nullptr;
    for (Group& x : groups)
      if (x.size == b.size) g = &x;
    if (!g && groups.size() < 256) g = &groups.emplace_back(Group{b.size, 0});
    if (g) g->count++;
  }
  for (const Group& g : groups) {
    uint64_t total = uint64_t(g.size) * g.count;
    if (total > 0xFFFFF)
      vxm_log("  [HEAP] %d live blocks of %u bytes (%u KB)\n", g.count, g.size, uint32_t(total >> 10));
  }
}

// First fit among freed blocks, then the bump pointer; returns 0 on failure. A reused block is not
// split: 100 bytes taken from a freed 4096-byte block keep all 4096 until freed, though just the
// 100 requested are cleared.
uint32_t heap_alloc_locked(uint32_t size, uint32_t alignment) {
  // Raising small requests also keeps size 0, the mark of a merged entry, out of new entries.
  if (size < 17) size = 16;
  if (alignment < 5) alignment = 4;
  if (!power_of_two(alignment)) return 0;
  for (HeapBlock& b : s.blocks) {
    if (!s.free_blocks) break;
    if (b.free && b.size >= size && b.size && b.address % alignment == 0) {
      b.free = false;
      s.free_blocks--;
      memset(guest_ptr(b.address), 0, size);
      return b.address;
    }
  }
  uint64_t address = align_up(s.bump, alignment), limit = heap_limit();
  if (address + size > limit) {
    vxm_log("xbox_HeapAlloc: out of memory (requested %u, used %u/%u)\n", size, s.bump - XBOX_HEAP_BASE,
            uint32_t(limit - XBOX_HEAP_BASE));
    if (!s.exhaustion_reported) {
      s.exhaustion_reported = true;
      report_live_blocks();
    }
    return 0;
  }
  // A block without a table entry could never be freed or reused.
  if (s.blocks.size() >= XBOX_HEAP_BLOCKS) {
    if (!s.table_full_reported) {
      s.table_full_reported = true;
      vxm_log("xbox_HeapAlloc: block table full (%u blocks), refusing %u bytes\n", uint32_t(XBOX_HEAP_BLOCKS),
              size);
    }
    return 0;
  }
  s.bump = uint32_t(address + size);
  memset(guest_ptr(uint32_t(address)), 0, size);
  s.blocks.push_back(HeapBlock{uint32_t(address), size, false});
  int n = ++s.allocs;
  if (n <= 32 || n % 512 == 0)
    vxm_log("  [HEAP] #%d: size=%u align=%u \u2192 0x%08X..0x%08X (used %u/%u)\n", n, size, alignment,
            uint32_t(address), s.bump, s.bump - XBOX_HEAP_BASE, uint32_t(limit - XBOX_HEAP_BASE));
  return uint32_t(address);
}

// Neighbours skip the empty entries earlier merges left, so runs of freed
// blocks keep merging whatever order they were freed in.
long neighbour(long i, long step) {
  for (long k = i + step; k >= 0 && k < long(s.blocks.size()); k += step)
    if (s.blocks[k].size) return k;
  return -1;
}

// Returns false, changing no block, for an address that is not the start of a live block, such as
// a pointer into a block's middle.
bool heap_free_locked(uint32_t address) {
  if (!address) return false;
  int n = ++s.frees;
  if (n <= 8) vxm_log("  [HEAP] free #%d va=0x%08X blocks=%d\n", n, address, int(s.blocks.size()));
  long i = 0, count = long(s.blocks.size());
  while (i < count && !(s.blocks[i].address == address && !s.blocks[i].free && s.blocks[i].size)) i++;
  if (i == count) return false;
  HeapBlock& b = s.blocks[i];
  b.free = true;
  s.free_blocks++;
  if (++s.matched % 512 == 0)
    vxm_log("  [HEAP] frees=%d matched=%d blocks=%d\n", s.frees, s.matched, int(s.blocks.size()));
  // Next is merged before previous so that previous absorbs the combined size. Freeing 32 bytes at
  // 0x1010 between free 16-byte blocks at 0x1000 and 0x1030 gives 48, then 64 at 0x1000;
  // free_blocks goes 2, 3, 2, 1.
  long next = neighbour(i, 1);
  // Bytes skipped for alignment belong to no entry, so neighbours in the table need not touch in
  // memory.
  if (next >= 0 && s.blocks[next].free && s.blocks[next].address == b.address + b.size) {
    b.size += s.blocks[next].size;
    s.blocks[next].address = s.blocks[next].size = 0;
    s.free_blocks--;
  }
  long prev = neighbour(i, -1);
  if (prev >= 0 && s.blocks[prev].free && s.blocks[prev].address + s.blocks[prev].size == b.address) {
    s.blocks[prev].size += b.size;
    b.address = b.size = 0;
    s.free_blocks--;
  }
  return true;
}

}  // namespace

void xbox_alloc_reset(void) {
  std::lock_guard<std::mutex> g(s.lock);
  s.blocks.clear();
  s.blocks.shrink_to_fit();
  s.bump = XBOX_HEAP_BASE;
  s.free_blocks = 0;
  s.allocs = s.frees = s.matched = 0;
  s.exhaustion_reported = s.table_full_reported = false;
  s.contig_bump = XBOX_CONTIG_ARENA;
  s.reserve_bump = 0;
  s.live_stacks = 0;
}

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment) {
  if (!g_layout.ready) return 0;
  std::lock_guard<std::mutex> g(s.lock);
  return heap_alloc_locked(size, alignment);
}

void xbox_HeapFree(uint32_t address) {
  std::lock_guard<std::mutex> g(s.lock);
  heap_free_locked(address);
}

// Accepts an address anywhere inside a live block and returns the bytes left to its end: 0x1040 in
// a 0x100-byte block at 0x1000 gives 0xC0. The recorded size counts, so a 5-byte request reports
// at least 16.
uint32_t xbox_HeapBlockSize(uint32_t address) {
  if (!address) return 0;
  std::lock_guard<std::mutex> g(s.lock);
  for (const HeapBlock& b : s.blocks)
    if (!b.free && address >= b.address && address - b.address < b.size) return b.address + b.size - address;
  return 0;
}

uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t alignment) {
  if (!g_layout.contig) return 0;
  if (alignment < 4096) alignment = 4096;
  if (!power_of_two(alignment)) return 0;
  std::lock_guard<std::mutex> g(s.lock);
  uint64_t address = align_up(s.contig_bump, alignment);
  if (address + size > XBOX_CONTIG_ARENA_END) {
    vxm_log("  [CONTIG] arena exhausted (%u requested, %u of %u used)\n", size, s.contig_bump - XBOX_CONTIG_BASE,
            XBOX_CONTIG_SIZE);
    return 0;
  }
  s.contig_bump = uint32_t(address + size);
  memset(guest_ptr(uint32_t(address)), 0, size);
  return uint32_t(address);
}

// Measured from XBOX_CONTIG_BASE, not from XBOX_CONTIG_ARENA where allocation starts, and includes
// alignment gaps.
uint32_t xbox_ContiguousAllocatedBytes(void) {
  std::lock_guard<std::mutex> g(s.lock);
  return s.contig_bump - XBOX_CONTIG_BASE;
}

// Hands out addresses only: unlike the other allocators it does not clear the memory. Returns 0
// when the map does not reach past the RAM size.
uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t alignment) {
  if (g_layout.map_size <= g_xbox_total_ram || size == 0) return 0;
  if (alignment == 0) alignment = 4096;
  if (!power_of_two(alignment)) return 0;
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.reserve_bump) s.reserve_bump = g_xbox_total_ram;
  uint64_t address = align_up(s.reserve_bump, alignment);
  if (address + size > g_layout.map_size) return 0;
  s.reserve_bump = address + size;
  return uint32_t(address);
}

// Returns the starting stack pointer, 16 bytes below the top, not the base.
uint32_t xbox_AllocThreadStack(void) {
  std::lock_guard<std::mutex> g(s.lock);
  if (s.live_stacks >= int(XBOX_THREAD_STACKS) || !g_layout.ready) return 0;
  uint32_t base = heap_alloc_locked(XBOX_THREAD_STACK_SIZE, 4096);
  if (!base) return 0;
  s.live_stacks++;
  return base + XBOX_THREAD_STACK_SIZE - 0x10;
}

// esp has to be the exact value xbox_AllocThreadStack returned, since the block's base is computed
// back from it; a stack pointer that has moved would miss the block.
void xbox_FreeThreadStack(uint32_t esp) {
  if (!esp) return;
  std::lock_guard<std::mutex> g(s.lock);
  // Only a stack this allocator handed out lowers the count.
  if (heap_free_locked(esp - (XBOX_THREAD_STACK_SIZE - 0x10)) && s.live_stacks > 0) s.live_stacks--;
}

// The allocation holds 64 bytes of TIB, the TLS block, then 64 zero bytes. With a TLS size of
// 0x100 and the TIB at T, the TLS starts at T+0x40 and ends at T+0x140.
uint32_t xbox_AllocThreadTib(void) {
  if (!g_layout.tls) return 0;
  const uint32_t size = g_layout.tls_block_size;
  uint32_t tib;
  {
    std::lock_guard<std::mutex> g(s.lock);
    tib = heap_alloc_locked(size + 128, 16);
  }
  if (!tib) return 0;
  const uint32_t block = tib + 64, end = block + size;
  memcpy(guest_ptr(tib), guest_ptr(XBOX_BOOT_TIB), 64);
  memcpy(guest_ptr(block), guest_ptr(XBOX_BOOT_TLS), size);
  memset(guest_ptr(end), 0, 64);
  // These words are written after the copies, which would otherwise overwrite them with the boot
  // thread's values.
  guest_write32(tib, 0xFFFFFFFF);
  guest_write32(block, end);
  guest_write32(tib + 0x04, end);
  return tib;
}
