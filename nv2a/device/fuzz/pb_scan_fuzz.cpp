// The push-buffer scanner and the CPU executor on guest-written words: the
// input is copied into the contiguous window as a push buffer (its call and
// jump targets land anywhere in the first 256 MiB) and walked with the
// executor on, so every method reaches the executor's guest-memory writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_pb.h"
#include "tests/kit/layout.h"

namespace {

constexpr uint32_t PB = 0x84000000u;
constexpr size_t MAX_BYTES = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static testkit::Layout layout(testkit::layout_spec());
  // After the layout: the kernel's watcher then never reports on its own
  // thread while the scanner runs on this one.
  setenv("RECOMP_PB_EXEC", "1", 1);
  setenv("RECOMP_PB_SCAN", "1", 1);
  return layout.ok() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size = size > MAX_BYTES ? MAX_BYTES : size & ~size_t{3};
  uint8_t* base = static_cast<uint8_t*>(xbox_GetMemoryOffset());
  memcpy(base + PB, data, size);
  nv2a_pb_scan(PB, PB + static_cast<uint32_t>(size));
  memset(base + PB, 0, size);
  return 0;
}
