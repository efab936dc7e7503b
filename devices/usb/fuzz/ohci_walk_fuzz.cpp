// The host controller's walk of guest descriptors: the input is a stretch of
// guest memory holding the HCCA (its interrupt table first) and whatever the
// lists point at, with the control and bulk list heads and the list enables
// taken from it. Every run must end (the walks are bounded) and touch guest
// memory only where guest memory exists.
//
// Input: copied to the arena at physical 0x04000000 (up to 64 KiB); the words
// at 0x90 and 0x94 are the control and bulk heads, the byte at 0x98 the
// HcControl list enables (bits 2, 4, 5).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"
#include "tests/kit/xbe_writer.h"

namespace {

constexpr uint32_t kHc = 0xFED00000u;
constexpr uint32_t kArenaBytes = 0x10000;
uint32_t s_arena_va = 0;

bool boot() {
  setenv("RECOMP_USB", "1", 1);
  setenv("RECOMP_VCPU", "0", 1);  // no interrupt routine runs: nothing is connected
  testkit::XbeSpec spec;
  spec.entry = 0x11000;
  spec.thunks = {0x80000001};
  spec.thunk_va = 0x20100;
  spec.sections = {{".text", 0x11000, 0x1000, testkit::XBE_SECTION_EXEC, {0xC3}},
                   {".data", 0x20000, 0x1000, testkit::XBE_SECTION_WRITABLE, {}}};
  const std::vector<uint8_t> xbe = testkit::xbe_write(spec);
  if (xbox_MemoryLayoutInit(xbe.data(), xbe.size()) != 1) return false;
  s_arena_va = xbox_ContiguousAlloc(kArenaBytes, 4096);
  for (uint32_t p = 0; p < kArenaBytes; p += 4096) xbox_MmGetPhysicalAddress(s_arena_va + p);
  usb::ohci_start(false);
  // The pad arrives and takes the fuzzed transfers at address 0.
  xbox_OhciWrite32(kHc + 0x10, 0x80000040u);
  xbox_OhciWrite32(kHc + 0x04, 0x80);
  usb::ohci_poll();
  return xbox_OhciOwnsAddress(kHc) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!boot()) {
    fprintf(stderr, "ohci walk: the controllers could not be started\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* arena = guest_ptr(s_arena_va);
  memset(arena, 0, kArenaBytes);
  memcpy(arena, data, size < kArenaBytes ? size : kArenaBytes);
  uint32_t control_head = 0, bulk_head = 0;
  memcpy(&control_head, arena + 0x90, 4);
  memcpy(&bulk_head, arena + 0x94, 4);
  const uint32_t enables = arena[0x98] & 0x34u;
  xbox_OhciWrite32(kHc + 0x18, xbox_MmGetPhysicalAddress(s_arena_va));
  xbox_OhciWrite32(kHc + 0x20, control_head);
  xbox_OhciWrite32(kHc + 0x28, bulk_head);
  xbox_OhciWrite32(kHc + 0x04, 0x80 | enables);
  for (int frame = 0; frame < 3; ++frame) {
    usb::ohci_poll();
    xbox_OhciWrite32(kHc + 0x0C, 0x7F);  // acknowledge everything
  }
  return 0;
}
