// Test kit: a flat guest address space for tests that run translated code
// before the kernel's layout exists. Reserves the whole 4 GiB + 64 KiB window
// and makes [0, ram_bytes) readable and writable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testkit {

class GuestMemory {
 public:
  explicit GuestMemory(size_t ram_bytes = 64u << 20);
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  uint8_t* base() const { return base_; }

 private:
  uint8_t* base_ = nullptr;
  size_t window_ = 0;
};

// Resets the calling thread's g_regs to its initial values with esp at
// stack_top (a guest address inside the RAM).
void reset_regs(uint32_t stack_top);

}  // namespace testkit
