// The guest address space: RAM, mirrors, windows, apertures, boot records.
#include <csetjmp>
#include <cstdlib>

#include "kernel/memory_private.h"
#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"
#include "runtime/win32_memory.h"

namespace {

DWORD protection_at(uint32_t va) {
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(VirtualQuery(guest_ptr(va), &info, sizeof(info)), sizeof(info));
  return info.Protect;
}

// Guards against a mirror that copies instead of aliasing, a missing
// mirror, or a tiled view that is not the contiguous window's memory.
TEST(MemoryLayout, MirrorsAndTiledViewAlias) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  const uint32_t ram = uint32_t(xbox_GetMappedSize());
  ASSERT_EQ(ram, XBOX_RAM_DEFAULT);
  for (uint32_t a : {0x00100000u, 0x00F80004u, ram - 4}) {
    SCOPED_TRACE(a);
    guest_write32(a, a ^ 0x5EED1234);
    for (uint32_t j = 1; j <= XBOX_RAM_MIRRORS; ++j) ASSERT_EQ(guest_read32(j * ram + a), a ^ 0x5EED1234) << j;
    guest_write32(27 * ram + a, 0xC0FFEE00 + a);
    EXPECT_EQ(guest_read32(a), 0xC0FFEE00 + a);
  }
  guest_write32(XBOX_TILED_BASE + 0x123450, 0xABCD1234);
  EXPECT_EQ(guest_read32(XBOX_CONTIG_BASE + 0x123450), 0xABCD1234u);
  guest_write32(XBOX_CONTIG_BASE + 0x7FFFFFC, 0x600DF00D);
  EXPECT_EQ(guest_read32(XBOX_TILED_BASE + 0x7FFFFFC), 0x600DF00Du);
  // The alias probe put the word it borrowed back.
  EXPECT_EQ(guest_read32(0x80001000), 0u);
}

// Guards against a larger RAM placing a mirror over the contiguous window.
TEST(MemoryLayout, MirrorsStayClearOfOtherWindows) {
  xbox_SetMapSize(0x08000000);
  {
    kt::Layout layout(kt::basic_spec());
    ASSERT_TRUE(layout.ok());
    int mapped = 0;
    for (void* m : g_layout.mirrors) mapped += m != nullptr;
    EXPECT_EQ(mapped, 27);
    EXPECT_EQ(g_layout.mirrors[15], nullptr);  // mirror 16 would be 0x80000000
    guest_write32(XBOX_CONTIG_BASE, 0x11223344);
    EXPECT_EQ(guest_read32(0), 0u);
    guest_write32(0x40, 7);
    EXPECT_EQ(guest_read32(17u * 0x08000000u + 0x40), 7u);
  }
  xbox_SetMapSize(0);
}

// Guards against RAM sizes that would put the boot stack outside RAM or RAM
// over the contiguous window.
TEST(MemoryLayout, RefusesUnusableRamSizes) {
  for (uint64_t size : {0x00800000ull, 0x80010000ull, 0x04000100ull}) {
    SCOPED_TRACE(size);
    xbox_SetMapSize(size);
    kt::Layout layout(kt::basic_spec());
    EXPECT_FALSE(layout.ok());
  }
  xbox_SetMapSize(0);
}

// Guards against the boot thread's records being missing or pointing at the
// wrong places, a second initialisation replacing a live layout, and a
// shutdown that leaves the reserved window behind.
TEST(MemoryLayout, BootRecordsAndSingleInit) {
  std::vector<uint8_t> file = testkit::xbe_write(kt::basic_spec());
  kt::Layout layout(file);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x04), XBOX_BOOT_ESP);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x08), XBOX_BOOT_STACK_LIMIT);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x18), XBOX_BOOT_TIB);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x20), XBOX_PROCESSOR_BLOCK);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x28), XBOX_BOOT_THREAD_RECORD);
  EXPECT_EQ(guest_read32(XBOX_BOOT_THREAD_RECORD + 0x28), XBOX_BOOT_RW_DATA);
  EXPECT_EQ(guest_read32(XBOX_KERNEL_IMAGE + 0x3C), 0x80u);
  for (uint32_t va : {XBOX_NV2A_BASE + 0x1000u, XBOX_MCPX_BASE + 0x100000u, XBOX_FLASH_BASE + 0xFFFFCu}) {
    guest_write32(va, 0x0BADCAFE);
    EXPECT_EQ(guest_read32(va), 0x0BADCAFEu);
  }
  EXPECT_EQ(xbox_GetMemoryBase(), reinterpret_cast<void*>(g_xbox_mem_offset));
  EXPECT_EQ(xbox_IsXboxAddress(0xFFFF), 0);
  EXPECT_EQ(xbox_IsXboxAddress(0x10000), 1);
  EXPECT_EQ(xbox_IsXboxAddress(XBOX_RAM_DEFAULT + 0x10000), 0);
  EXPECT_EQ(xbox_MemoryLayoutInit(file.data(), file.size()), 0);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 0x18), XBOX_BOOT_TIB);

  // After a shutdown the reserved window comes back, not a fallback view.
  xbox_MemoryLayoutShutdown();
  EXPECT_EQ(g_xbox_mem_offset, 0u);
  ASSERT_EQ(xbox_MemoryLayoutInit(file.data(), file.size()), 1);
  EXPECT_NE(g_layout.window, nullptr);
  EXPECT_EQ(g_layout.ram, g_layout.window);
}

// Guards against page zero staying accessible with the switch on (or being
// trapped with it off), and the trap swallowing the TIB's page.
TEST(MemoryLayout, TrapNullProtectsOnlyPageZero) {
  {
    kt::Layout layout(kt::basic_spec());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(protection_at(0), DWORD(W32_PAGE_READWRITE));
  }
  setenv("RECOMP_TRAP_NULL", "1", 1);
  {
    kt::Layout layout(kt::basic_spec());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(protection_at(0), DWORD(W32_PAGE_NOACCESS));
    EXPECT_EQ(protection_at(XBOX_BOOT_TIB), DWORD(W32_PAGE_READWRITE));
  }
  unsetenv("RECOMP_TRAP_NULL");
}

// Guards against the guest longjmp restoring the wrong registers, jumping to
// a stale slot, or returning 0 to the setjmp site.
TEST(MemoryLayout, GuestLongjmpRestoresRegisters) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  const uint32_t buf = 0x00200000, other = 0x00200100;
  guest_write32(buf + 0, 0x1000);
  guest_write32(buf + 4, 0x2000);
  guest_write32(buf + 8, 0x3000);
  guest_write32(buf + 12, 0x4000);
  guest_write32(buf + 16, 0x5000);
  EXPECT_EQ(recomp_setjmp_slot(buf), recomp_setjmp_slot(buf));
  volatile int returns = 0;
  jmp_buf* slot = static_cast<jmp_buf*>(recomp_setjmp_slot(buf));
  int value = setjmp(*slot);
  returns = returns + 1;
  if (value == 0) {
    recomp_setjmp_slot(other);
    recomp_guest_longjmp(other + 8, 5);  // no slot: returns
    recomp_guest_longjmp(buf, 0);
    FAIL() << "longjmp returned";
  }
  EXPECT_EQ(value, 1);
  EXPECT_EQ(returns, 2);
  EXPECT_EQ(g_regs.ebp, 0x1000u);
  EXPECT_EQ(g_regs.seh_ebp, 0x1000u);
  EXPECT_EQ(g_regs.ebx, 0x2000u);
  EXPECT_EQ(g_regs.edi, 0x3000u);
  EXPECT_EQ(g_regs.esi, 0x4000u);
  EXPECT_EQ(g_regs.esp, 0x5004u);
}

// Every edge of a range against the full check: the inline answer must
// agree on both sides of the first page, the end of RAM, the 32-bit clamp
// and the mirrors and windows it leaves to the full check.
void ExpectInlineAgrees(const char* what) {
  const uint32_t end = g_xbox_guest_ram_end;
  const uint32_t vas[] = {0,         0xFFF,     0x1000,    0x1001,     end - 1,    end,       end + 1,
                          end * 2,   end * 3 - 4, XBOX_CONTIG_BASE, XBOX_CONTIG_BASE + XBOX_CONTIG_SIZE - 4,
                          XBOX_TILED_BASE, 0xFFFFFFF0u, 0xFFFFFFFFu};
  for (uint32_t va : vas) {
    const uint64_t room = end > va ? uint64_t(end) - va : 0;
    const uint64_t lengths[] = {0, 1, 4, room - 1, room, room + 1, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
    for (uint64_t length : lengths) {
      SCOPED_TRACE(testing::Message() << what << " va " << std::hex << va << " length " << length);
      EXPECT_EQ(xbox_guest_fits_inline(va, length), xbox_guest_fits(va, length));
    }
  }
}

// Guards against the inline range check admitting what the full check
// refuses (or the reverse) once a window, a layout or neither exists.
TEST(MemoryLayout, InlineRangeCheckAgreesWithTheFullCheck) {
  ExpectInlineAgrees("nothing declared");
  EXPECT_EQ(g_xbox_guest_ram_end, 0u);
  xbox_SetGuestRamForTest(0x01000000);
  EXPECT_EQ(g_xbox_guest_ram_end, 0x01000000u);
  ExpectInlineAgrees("test window");
  xbox_SetGuestRamForTest(0x200000000ull);  // larger than the address space: clamped
  EXPECT_EQ(g_xbox_guest_ram_end, 0xFFFFFFFFu);
  ExpectInlineAgrees("clamped test window");
  xbox_SetGuestRamForTest(0x02000000);
  {
    kt::Layout layout(kt::basic_spec());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(g_xbox_guest_ram_end, uint32_t(xbox_GetMappedSize()));
    ExpectInlineAgrees("layout");
  }
  EXPECT_EQ(g_xbox_guest_ram_end, 0x02000000u);
  ExpectInlineAgrees("test window after the layout");
  xbox_SetGuestRamForTest(0);
  EXPECT_EQ(g_xbox_guest_ram_end, 0u);
}

}  // namespace
