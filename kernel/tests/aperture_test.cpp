// The acknowledge thread and the NV2A mirrors.
#include <atomic>
#include <cstdlib>

#include "kernel/memory_private.h"
#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"

// The push-buffer scan the acknowledge thread hands put's moves to: here it
// flips, as the CPU executor does at a flip-stall method.
std::atomic<int> g_scans{0};
extern "C" void nv2a_pb_scan(uint32_t, uint32_t) {
  xbox_Nv2aFrameCounterFlip();
  g_scans++;
}

namespace {

constexpr uint32_t NV2A = XBOX_NV2A_BASE;
constexpr uint32_t DMA_PUT = NV2A + 0x800040, DMA_GET = NV2A + 0x800044;
constexpr uint32_t OBJ = 0x00300000;  // a device record the game would keep

// Guards against the game seeing its push buffer never consumed or the
// chip's interrupt bits staying set before the hand-over, and against the
// thread still touching the aperture after it.
TEST(Aperture, AcknowledgesUntilHandOver) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  guest_write32(NV2A + 0x100, 0x1);
  guest_write32(NV2A + 0x400100, 0x10);
  guest_write32(NV2A + 0x100410, 0x10001);
  guest_write32(DMA_PUT, 0x00012340);
  EXPECT_TRUE(kt::eventually([] { return guest_read32(DMA_GET) == 0x00012340; }));
  EXPECT_TRUE(kt::eventually([] { return guest_read32(NV2A + 0x100) == 0 && guest_read32(NV2A + 0x400100) == 0; }));
  EXPECT_EQ(guest_read32(NV2A + 0x100410), 0x1u);
  EXPECT_TRUE(guest_read32(NV2A + 0x2400) & 0x10);
  EXPECT_TRUE(kt::eventually([] { return guest_read32(XBOX_KERNEL_DATA + 0x20) != 0; }));
  uint32_t apu = guest_read32(0xFE820010);
  EXPECT_TRUE(kt::eventually([&] { return guest_read32(0xFE820010) != apu; }));

  EXPECT_EQ(xbox_Nv2aAperture(), static_cast<void*>(guest_ptr(NV2A)));
  guest_write32(DMA_PUT, 0x00020000);
  guest_write32(NV2A + 0x100, 0x4);
  usleep(50000);  // many passes of the thread
  EXPECT_EQ(guest_read32(DMA_GET), 0x00012340u);
  EXPECT_EQ(guest_read32(NV2A + 0x100), 0x4u);
}

// Guards against kernel threads writing a window a device model owns: the
// acknowledge thread's audio-unit counter stops once the window is claimed.
TEST(Aperture, ClaimedWindowIsLeftAlone) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  constexpr uint32_t APU_COUNTER = 0xFE820010;
  const uint32_t before = guest_read32(APU_COUNTER);
  ASSERT_TRUE(kt::eventually([&] { return guest_read32(APU_COUNTER) != before; }));
  xbox_DeviceWindowClaim(XBOX_MCPX_BASE, 0x80000);
  const uint32_t claimed = guest_read32(APU_COUNTER);
  usleep(50000);
  EXPECT_EQ(guest_read32(APU_COUNTER), claimed);
  EXPECT_FALSE(device_word_or(APU_COUNTER, 1));
  EXPECT_TRUE(device_word_or(XBOX_MCPX_BASE + 0x80000, 1)) << "just past the window";
  EXPECT_EQ(guest_read32(XBOX_MCPX_BASE + 0x80000), 1u);
}

// Guards against mirrors copying the wrong words, following unusable
// pointers, or the acknowledge list being ignored after the hand-over.
TEST(Aperture, MirrorsAndLists) {
  setenv("RECOMP_DSP_ACK", "0x00310000,3211264", 1);  // 3211264 = 0x310000
  setenv("RECOMP_POKE", "0x00310010:0x55,0x00310014", 1);
  kt::Layout layout(kt::basic_spec());
  unsetenv("RECOMP_DSP_ACK");
  unsetenv("RECOMP_POKE");
  ASSERT_TRUE(layout.ok());

  const uint32_t dev = 0x00301000, fence_target = 0x00302000;
  guest_write32(dev, OBJ);
  guest_write32(OBJ + 0x10, 0xFE11CE01);        // PUT
  guest_write32(OBJ + 0x14, fence_target);      // GET points at the target
  guest_write32(OBJ + 0x20, 0x0000C0DE);        // counter source
  ASSERT_EQ(xbox_Nv2aMirrorFence(dev, 0x10, 0x14), 0);
  ASSERT_EQ(xbox_Nv2aMirrorCounter(dev, 0x20, 0x24), 0);
  const uint32_t bad_dev = 0x00301100;
  guest_write32(bad_dev, 0xFFFFFFF0);  // an object pointer outside guest memory
  ASSERT_EQ(xbox_Nv2aMirrorCounter(bad_dev, 0x20, 0x24), 0);
  guest_write32(0x00310000, 9);
  guest_write32(0x00310014, 9);

  EXPECT_TRUE(kt::eventually([&] { return guest_read32(fence_target) == 0xFE11CE01; }));
  EXPECT_TRUE(kt::eventually([] { return guest_read32(OBJ + 0x24) == 0x0000C0DE; }));
  EXPECT_TRUE(kt::eventually([] { return guest_read32(0x00310000) == 0; }));
  EXPECT_TRUE(kt::eventually([] { return guest_read32(0x00310010) == 0x55 && guest_read32(0x00310014) == 0; }));

  for (int i = 0; i < 2; ++i) EXPECT_EQ(xbox_Nv2aMirrorCounter(dev, 0x30, 0x34), 0);
  EXPECT_EQ(xbox_Nv2aMirrorCounter(dev, 0x30, 0x34), -1) << "a fifth counter mirror";

  xbox_Nv2aAperture();
  guest_write32(0x00310000, 5);
  EXPECT_TRUE(kt::eventually([] { return guest_read32(0x00310000) == 0; }));
  guest_write32(OBJ + 0x10, 0x22);
  usleep(50000);
  EXPECT_EQ(guest_read32(fence_target), 0xFE11CE01u) << "fence mirrors end at the hand-over";
}

// Guards against frame counters that stop without a flip, or keep running
// while the presenter flips.
TEST(Aperture, FrameCounterPausesAfterAFlip) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  const uint32_t dev = 0x00301000;
  guest_write32(dev, OBJ);
  ASSERT_EQ(xbox_Nv2aFrameCounter(dev, 0x40), 0);
  EXPECT_TRUE(kt::eventually([] { return guest_read32(OBJ + 0x40) >= 3; }));
  xbox_Nv2aFrameCounterFlip();
  uint32_t after_flip = guest_read32(OBJ + 0x40);
  usleep(200000);  // a tenth of the 2000 ms hold
  EXPECT_EQ(guest_read32(OBJ + 0x40), after_flip);
}

// Guards against the thread deadlocking on itself when the scan of a put
// flips (the frame counters' lock is the pass's own): get must follow put
// past a flip, and the pass after it must still run.
TEST(Aperture, FlipInsideTheScanOfAPut) {
  setenv("RECOMP_PB_SCAN", "1", 1);
  kt::Layout layout(kt::basic_spec());
  unsetenv("RECOMP_PB_SCAN");
  ASSERT_TRUE(layout.ok());
  const uint32_t dev = 0x00301000;
  guest_write32(dev, OBJ);
  ASSERT_EQ(xbox_Nv2aFrameCounter(dev, 0x40), 0);
  const int scans = g_scans.load();
  guest_write32(DMA_PUT, 0x04000000);
  ASSERT_TRUE(kt::eventually([] { return guest_read32(DMA_GET) == 0x04000000; }));
  guest_write32(DMA_PUT, 0x04000100);
  EXPECT_TRUE(kt::eventually([] { return guest_read32(DMA_GET) == 0x04000100; }));
  EXPECT_EQ(g_scans.load(), scans + 1);
  guest_write32(DMA_PUT, 0x04000200);
  EXPECT_TRUE(kt::eventually([] { return guest_read32(DMA_GET) == 0x04000200; }));
  EXPECT_EQ(g_scans.load(), scans + 2);
}

// Guards against the usable-word rule letting the thread touch unmapped or
// TIB-page words.
TEST(Aperture, UsableWordRule) {
  kt::Layout layout(kt::basic_spec());
  ASSERT_TRUE(layout.ok());
  EXPECT_FALSE(guest_word_usable(0x10));
  EXPECT_TRUE(guest_word_usable(XBOX_BOOT_TIB));
  EXPECT_TRUE(guest_word_usable(XBOX_RAM_DEFAULT - 4));
  EXPECT_FALSE(guest_word_usable(XBOX_RAM_DEFAULT - 2));
  EXPECT_TRUE(guest_word_usable(XBOX_CONTIG_BASE + XBOX_CONTIG_SIZE - 4));
  EXPECT_FALSE(guest_word_usable(XBOX_CONTIG_BASE + XBOX_CONTIG_SIZE - 3));
  EXPECT_FALSE(guest_word_usable(XBOX_NV2A_BASE));
}

}  // namespace
