// The AC97 bus-master write trap, through real write faults.
#include <cstdlib>

#include "kernel/memory_private.h"
#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"
#include "runtime/win32_memory.h"

namespace {

// Guards against a channel reset that never completes, a trap that eats the
// stored value or other bytes of the page, and a page left writable (the
// next reset would then spin).
TEST(Ac97Trap, ResetBitClearsOnWrite) {
  setenv("RECOMP_AC97_READY", "1", 1);
  kt::Layout layout(kt::basic_spec());
  unsetenv("RECOMP_AC97_READY");
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(xbox_ApuMmioTrapped(), 1);
  EXPECT_TRUE(guest_read32(XBOX_AC97_PAGE + 0x130) & 0x100);
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(guest_ptr(XBOX_MCPX_BASE), &info, sizeof(info));
  EXPECT_EQ(info.Protect, DWORD(W32_PAGE_NOACCESS));

  for (int round = 0; round < 200; ++round) {
    for (uint32_t ch = 0; ch < 8; ++ch) {
      volatile uint8_t* control = guest_ptr(XBOX_AC97_PAGE + 0x10B + 0x10 * ch);
      *control = 0x03;
      ASSERT_EQ(*control, 0x01) << "channel " << ch;
    }
    volatile uint32_t* other = reinterpret_cast<volatile uint32_t*>(guest_ptr(XBOX_AC97_PAGE + 0x40));
    *other = 0x12345678u + round;
    ASSERT_EQ(*other, 0x12345678u + round);
  }
  VirtualQuery(guest_ptr(XBOX_AC97_PAGE), &info, sizeof(info));
  EXPECT_EQ(info.Protect, DWORD(W32_PAGE_READONLY));
}

}  // namespace
