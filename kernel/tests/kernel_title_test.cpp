// Boot-lite: the test title's "default.xbe" (thunk table scrambled with the
// retail key) is laid out, the kernel started and the imports bound, the
// dispatch array built, and the entry point run: its kernel calls go through
// the real lookup chain to the bridges, and it reads a data export.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/kernel.h"
#include "tests/kit/xbe_writer.h"
#include "tests/title/title.h"

namespace {

// Binding and dispatch working together: a wrong slot, a lost stdcall pop or
// an unbound data import shows in the title's results.
TEST(TitleBoot, EntryPointCallsBoundImports) {
  const std::vector<uint8_t> xbe = title_default_xbe();
  const uint32_t stored = testkit::xbe_get32(xbe, 0x158);
  EXPECT_EQ(stored ^ 0x5B6D40B6u, uint32_t{TITLE_IMPORTS});  // the retail key
  testing::internal::CaptureStderr();
  ASSERT_EQ(xbox_MemoryLayoutInit(xbe.data(), xbe.size()), 1);
  xbox_kernel_init();
  xbox_kernel_bridge_init();
  testing::internal::GetCapturedStderr();

  const std::vector<uint32_t> declared = title_thunk_words();
  const uint32_t bound[] = {XBOX_THUNK_VA, XBOX_THUNK_VA + 4, XBOX_THUNK_VA + 8, 0x740010};
  for (uint32_t i = 0; i < std::size(bound); ++i) {
    EXPECT_EQ(guest_read32(TITLE_IMPORTS + 4 * i), bound[i]) << i;
    EXPECT_EQ(xbox_kernel_slot(i)->ordinal, declared[i] & 0x7FFFFFFFu) << i;
  }
  EXPECT_EQ(g_xbox_code_lo, uint32_t{TITLE_CODE_LO});
  // The retail shape: the game's static words above the boot records are the
  // image's own zero-filled data, loaded by the real loader.
  EXPECT_EQ(g_xbox_image_hi, uint32_t{TITLE_GAME_DATA_HI});
  for (uint32_t va : {0x009504C0u, 0x009776A8u, 0x00D21680u, 0x00D21748u}) EXPECT_EQ(guest_read32(va), 0u) << va;
  ASSERT_EQ(recomp_dispatch_init(), 1);

  const uint32_t dev_register = 0x00022040;
  guest_write32(dev_register, 0xC0FFEE);
  title_prepare_data(dev_register, 10);
  const TitleRun run = title_run();
  const uint32_t expect[10] = {7, 42, 102, 7, 9, 0x1234, 42, 1, 0xC0FFEE, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run.results[i], expect[i]) << "result " << i;
  // set of the event reset before: 0; zero-timeout wait on it: 0; the build
  // number through the data import; nothing left on the stack
  const uint32_t expect_kernel[4] = {0, 0, 5849, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run.kernel[i], expect_kernel[i]) << "kernel result " << i;
  EXPECT_EQ(guest_read32(TITLE_EVENT + 4), 1u);
  EXPECT_EQ(run.esp_after, uint32_t{TITLE_STACK_TOP});
  xbox_MemoryLayoutShutdown();
}

}  // namespace
