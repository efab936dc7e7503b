/*
 * Reserves the guest window with mmap and points the global g_xbox_mem_offset at it until the
 * destructor unmaps it, so two GuestMemory objects must not overlap in time.
 */
#include "tests/kit/guest_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/recomp.h"

namespace testkit {

GuestMemory::GuestMemory(size_t ram_bytes) {
  window_ = (size_t{1} << 32) + 0x10000;
  void* p = mmap(nullptr, window_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    perror("testkit: reserve guest window");
    abort();
  }
  base_ = static_cast<uint8_t*>(p);
  // The rest of the window stays PROT_NONE, so a guest access beyond the RAM faults.
  if (mprotect(base_, ram_bytes, PROT_READ | PROT_WRITE) != 0) {
    perror("testkit: commit guest RAM");
    abort();
  }
  g_xbox_mem_offset = reinterpret_cast<uintptr_t>(base_);
}

GuestMemory::~GuestMemory() {
  g_xbox_mem_offset = 0;
  munmap(base_, window_);
}

void reset_regs(uint32_t stack_top) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = stack_top;
}

}  // namespace testkit
