// Register blocks through nv2a_vk_mmio_read/write, the display mode, DMA
// objects, tile clipping and the error out-parameter.
#include <gtest/gtest.h>

#include "nv2a/device/tests/device_fixture.h"
#include "tests/kit/child.h"

namespace nv2a_test {
namespace {

// The tests act as a guest would: an address is a block base plus a register offset, and rd and wr
// reach the block's handler through the block table. Results are read back or checked directly in
// d_, ramin_, the recorded interrupt level and global counters. Display modes, DMA objects, tile
// clipping and errors are tested by calling their functions. Within a test the steps build on the
// state left by earlier ones, so their order matters.
constexpr uint64_t PMC = 0x000000;
constexpr uint64_t PBUS = 0x001000;
constexpr uint64_t PFIFO = 0x002000;
constexpr uint64_t PVIDEO = 0x008000;
constexpr uint64_t PFB = 0x100000;
constexpr uint64_t PCRTC = 0x600000;
constexpr uint64_t PRMCIO = 0x601000;
constexpr uint64_t PRAMDAC = 0x680000;
constexpr uint64_t PRMDIO = 0x681000;
constexpr uint64_t PRAMIN = 0x700000;

using RegsTest = DeviceTest;

struct ReadCase {
  const char* what;
  uint64_t offset;
  unsigned width;
  uint64_t expect;
};

// Identity and reset values a guest probes first; the gaps between blocks
// and the silent blocks read 0.
TEST_F(RegsTest, ResetValuesThroughTheBlockTable) {
  const ReadCase cases[] = {
      {"PMC boot id", PMC + 0x000, 4, 0x02A000A3},
      {"PBUS PCI id", PBUS + 0x800, 4, 0x02A010DE},
      {"PBUS PCI class", PBUS + 0x808, 4, 0x030000A1},
      {"PFB memory size", PFB + 0x20C, 4, 0x08000000},
      {"PFB write-back", PFB + 0x410, 4, 0},
      {"PFIFO cache empty", PFIFO + 0x1214, 4, 0x10},
      {"gap after PFIFO", 0x5000, 4, 0},
      {"PRMA", 0x007010, 4, 0},
      {"PSTRAPS", 0x101000, 4, 0},
      {"past the aperture", 0x1000000, 4, 0},
      {"PRAMDAC core PLL", PRAMDAC + 0x500, 4, 0x00011C01},
      {"PRAMDAC video PLL", PRAMDAC + 0x508, 4, 0x0003C20D},
      {"PRAMDAC test counter", PRAMDAC + 0x514, 4, 0xE8000000},
      {"PRAMDAC test counter, top byte", PRAMDAC + 0x514, 1, 0xE8},
      {"unknown VGA port", PRMCIO + 0x3B0, 1, 0xFF},
      {"misc output", PRMCIO + 0x3CC, 1, 1},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(rd(c.offset, c.width), c.expect) << c.what;
  }
  // The write to 0x3D4 selects the CRTC index and 0x3D5 then reads that register, so the two
  // accesses must stay in this order.
  wr(PRMCIO + 0x3D4, 0x39, 1);
  EXPECT_EQ(rd(PRMCIO + 0x3D5, 1), 0xFFu) << "CRTC 0x39";
}

TEST_F(RegsTest, BlocksMatchByRangeAndEmptyRowsNeverDo) {
  wr(0x3000, 0xABCD1234);
  // Registers are indexed by byte offset within the block: 0x3000 - 0x2000 = 0x1000.
  EXPECT_EQ(d_->pfifo.regs[0x1000], 0xABCD1234u);
  EXPECT_EQ(rd(0x3000), 0xABCD1234u);
  wr(0x5000, 0x55);
  EXPECT_EQ(rd(0x5000), 0u);
  EXPECT_EQ(blocktable[3].size, 0u);
  EXPECT_EQ(blocktable[19].size, 0u);
  for (size_t i = 1; i < NV2A_NUM_BLOCKS; i++) {
    if (blocktable[i].size == 0) continue;
    // Steps back over empty rows to the last real block. This needs row 0 to be non-empty, or prev
    // would wrap below zero.
    size_t prev = i - 1;
    while (blocktable[prev].size == 0) prev--;
    EXPECT_GE(blocktable[i].offset, blocktable[prev].offset + blocktable[prev].size)
        << blocktable[i].name << " overlaps " << blocktable[prev].name;
  }
}

TEST_F(RegsTest, PcrtcStartIsMaskedAndCounted) {
  // The counter is global and runs on across tests, so only its change is compared.
  uint32_t before = nv2a_pcrtc_start_writes;
  wr(PCRTC + 0x800, 0xF0001234);
  EXPECT_EQ(rd(PCRTC + 0x800), 0x00001234u);
  EXPECT_EQ(nv2a_pcrtc_start_writes, before + 1);
}

TEST_F(RegsTest, RasterCounterCountsAndVblankResetsIt) {
  // Each read itself advances the counter by one, so two reads in a row differ by exactly 1.
  uint64_t a = rd(PCRTC + 0x808);
  EXPECT_EQ(rd(PCRTC + 0x808), a + 1);
  NV2AVblank v;
  nv2a_vblank_setup(&v, 60.0, 0);
  // 1e9 / 60 rounded down is 16666666, so a tick at that time must already count as a blank, with
  // the start at 0.
  nv2a_vblank_tick(&v, 16666666);
  EXPECT_EQ(rd(PCRTC + 0x808), 0u);
}

// The interrupt line follows PMC pending and enable; each source's enable
// gates its PMC bit.
TEST_F(RegsTest, InterruptAggregation) {
  wr(PMC + 0x140, 1);
  d_->pcrtc.pending_interrupts = 1;  // as a vertical blank leaves it
  // Setting the pending field directly does not update the line; this register write does, taking
  // the level from -1 to 0 because the source is masked.
  wr(PCRTC + 0x140, 0);
  EXPECT_EQ(rd(PMC + 0x100), 0u);
  EXPECT_EQ(g_irq_level, 0);
  wr(PCRTC + 0x140, 1);
  EXPECT_EQ(rd(PMC + 0x100), 0x01000000u);
  EXPECT_EQ(g_irq_level, 1);
  wr(PMC + 0x140, 0);
  EXPECT_EQ(g_irq_level, 0) << "PMC enable off lowers the line";
  wr(PMC + 0x140, 1);
  // Writing a 1 to the pending register acknowledges that bit, which also drops the PMC bit and
  // the line.
  wr(PCRTC + 0x100, 1);
  EXPECT_EQ(rd(PMC + 0x100), 0u);
  EXPECT_EQ(g_irq_level, 0);
}

// The coefficient holds m in bits 0-7, n in bits 8-15 and the shift p from bit 16; the clock is
// (16666666 * n >> p) / m. For 0x00011C01 that is 16666666 * 28 = 466666648, shifted by 1 to
// 233333324, divided by 1. Shifting comes before dividing, and m = 0 must give 0 instead of a
// division by zero.
TEST_F(RegsTest, PllArithmetic) {
  struct {
    uint32_t coeff;
    uint64_t hz;
  } cases[] = {
      {0x00011C01, 233333324},
      {0x00011C00, 0},                            // m = 0
      {0x0000FF01, 16666666ull * 255},            // largest n still fits 32 bits
      {0x00071C03, (16666666ull * 0x1C >> 7) / 3},
  };
  for (const auto& c : cases) {
    wr(PRAMDAC + 0x500, c.coeff);
    EXPECT_EQ(d_->pramdac.core_clock_freq, c.hz) << std::hex << c.coeff;
    EXPECT_EQ(rd(PRAMDAC + 0x500), c.coeff);
  }
  wr(PRAMDAC + 0x838, 0x11223344);
  EXPECT_EQ(rd(PRAMDAC + 0x838), 0x11223344u);
  EXPECT_EQ(rd(PRAMDAC + 0x838, 1) & 0xFF, 0x11u) << "byte 0 is the top byte";
  EXPECT_EQ(rd(PRAMDAC + 0x839, 1) & 0xFF, 0x22u) << "callers narrow to the width";
  EXPECT_EQ(rd(PRAMDAC + 0x83A, 2) & 0xFFFF, 0x3344u);
  wr(PRAMDAC + 0x834, 7);
  EXPECT_EQ(rd(PRAMDAC + 0x834), 0u) << "not one of the stored 0x8xx registers";
}

TEST_F(RegsTest, InputStatusTogglesAndResetsTheAttributeFlipFlop) {
  uint8_t a = static_cast<uint8_t>(rd(PRMCIO + 0x3DA, 1));
  uint8_t b = static_cast<uint8_t>(rd(PRMCIO + 0x3DA, 1));
  // Bits 0 and 3 both flip on every read, so a guest polling for either edge makes progress.
  EXPECT_EQ(a ^ b, 0x09);
  wr(PRMCIO + 0x3C0, 0x10, 1);  // index; the flip-flop now expects data
  EXPECT_EQ(d_->vga.ar_flip_flop, 1u);
  rd(PRMCIO + 0x3DA, 1);
  EXPECT_EQ(d_->vga.ar_flip_flop, 0u);
}

TEST_F(RegsTest, AttributeRegistersThroughTheFlipFlop) {
  wr(PRMCIO + 0x3C0, 0x10, 1);
  EXPECT_EQ(rd(PRMCIO + 0x3C0, 1), 0u) << "reads 0 while data is expected";
  wr(PRMCIO + 0x3C0, 0x41, 1);
  // The data write turned the flip-flop back to index mode, so the index is readable again: 0x10 |
  // 0x20 = 0x30.
  EXPECT_EQ(rd(PRMCIO + 0x3C0, 1), 0x30u) << "index gets the display-enable bit";
  EXPECT_EQ(rd(PRMCIO + 0x3C1, 1), 0x41u);
  // Index 0x15 and up name no register: the write is dropped, the read is 0.
  wr(PRMCIO + 0x3C0, 0x15, 1);
  wr(PRMCIO + 0x3C0, 0x77, 1);
  EXPECT_EQ(rd(PRMCIO + 0x3C1, 1), 0u);
}

// Each entry takes three bytes, so index 5 starts at position 15, and the third byte moves the
// index on to 6. Index 255 starts at 765: three bytes fill 765 to 767, and the fourth lands at 0.
TEST_F(RegsTest, PaletteWritePositionAndWrap) {
  wr(PRMDIO + 0x3C8, 5, 1);
  for (uint8_t v : {1, 2, 3}) wr(PRMDIO + 0x3C9, v, 1);
  EXPECT_EQ(d_->prmdio.palette[15], 1);
  EXPECT_EQ(d_->prmdio.palette[16], 2);
  EXPECT_EQ(d_->prmdio.palette[17], 3);
  EXPECT_EQ(rd(PRMDIO + 0x3C8, 1), 6u);
  EXPECT_EQ(d_->prmdio.palette[3 * 200 + 1], 200) << "grey ramp";
  wr(PRMDIO + 0x3C8, 255, 1);
  for (uint8_t v : {9, 9, 9, 7}) wr(PRMDIO + 0x3C9, v, 1);
  EXPECT_EQ(d_->prmdio.palette[0], 7) << "position 768 wraps";
}

TEST_F(RegsTest, PfbTilesAndPvideoStop) {
  wr(PFB + 0x240, 1);
  wr(PFB + 0x244, 0x1FFF);
  // The tile covers 0 to 0x1FFF, so a blit from 0x1000 has 0x2000 - 0x1000 = 0x1000 bytes left in
  // it. The next one ends at 0x1F00 and is not cut.
  EXPECT_EQ(nv_clip_gpu_tile_blit(d_, 0x1000, 0x2000), 0x1000u);
  EXPECT_EQ(nv_clip_gpu_tile_blit(d_, 0x1000, 0x0F00), 0x0F00u) << "limit past the range";
  wr(PFB + 0x240, 0);
  EXPECT_EQ(nv_clip_gpu_tile_blit(d_, 0x1000, 0x2000), 0x2000u) << "invalid tile";

  wr(PVIDEO + 0x700, 0x1234);
  wr(PVIDEO + 0x704, 0);
  EXPECT_EQ(rd(PVIDEO + 0x700), 0x1234u);
  // Writing 1 to the stop register clears the buffer register, while the 0 written before left it
  // alone.
  wr(PVIDEO + 0x704, 1);
  EXPECT_EQ(rd(PVIDEO + 0x700), 0u);
  EXPECT_EQ(rd(PVIDEO + 0x704), 0u);
}

// PRAMIN is the guest's memory: widths as given, and the last bytes never
// spill into what lies behind the 1 MiB (the fixture checks a guard).
TEST_F(RegsTest, PraminWidthsAndEnd) {
  wr(PRAMIN + 0x10, 0x11223344);
  EXPECT_EQ(ramin_[0x10], 0x44);
  EXPECT_EQ(rd(PRAMIN + 0x11, 1), 0x33u);
  EXPECT_EQ(rd(PRAMIN + 0x12, 2), 0x1122u);
  wr(PRAMIN + 0x10, 0xAABB, 2);
  // The 2-byte write replaced just the low half, so 0x1122 survives above 0xAABB.
  EXPECT_EQ(rd(PRAMIN + 0x10, 8), 0x1122AABBu) << "8 bytes read as 32";
  // Only two bytes fit before the end: AA and BB are stored, CC and DD are dropped.
  wr(PRAMIN + 0xFFFFE, 0xDDCCBBAA);
  EXPECT_EQ(rd(PRAMIN + 0xFFFFE), 0xBBAAu);
}

TEST_F(RegsTest, DmaObjects) {
  // adjust 0x123, target 2, class 0x002; limit; frame
  uint32_t words[3] = {0x12320002, 0x0000FFFF, 0x01234000};
  memcpy(&ramin_[0x100], words, sizeof words);
  NV2ADmaObject o = nv_dma_load(d_, 0x100);
  EXPECT_EQ(o.dma_class, 0x002u);
  EXPECT_EQ(o.dma_target, 2u);
  // The address is the frame plus the adjust: 0x01234000 + 0x123.
  EXPECT_EQ(o.address, 0x01234123u);
  EXPECT_EQ(o.limit, 0xFFFFu);
  uint64_t len = 0;
  EXPECT_EQ(nv_dma_map(d_, 0x100, &len), vram_ + 0x1234123);
  EXPECT_EQ(len, 0xFFFFu);

  // A limit past the window is cut to it.
  uint32_t big[3] = {0x00000002, 0xFFFFFFFF, 0x07FFF000};
  memcpy(&ramin_[0x200], big, sizeof big);
  nv_dma_map(d_, 0x200, &len);
  // The frame starts at 0x07FFF000, which leaves 0x8000000 - 0x7FFF000 = 0x1000 bytes of the
  // window.
  EXPECT_EQ(len, 0x1000u);

  // The 12-byte object would run 4 bytes past PRAMIN, into the 0xA5 guard. A zero address shows
  // that the frame word was not taken from there.
  NV2ADmaObject outside = nv_dma_load(d_, RAMIN_SIZE - 8);
  EXPECT_EQ(outside.limit, 0u);
  EXPECT_EQ(outside.address, 0u);
}

struct ModeCase {
  uint32_t mode, format, pitch;
  int width, height;
  uint8_t depth;
};

TEST_F(RegsTest, DisplayModes) {
  // With no fixed width selected in bits 16 and up, the width is the pitch over the bytes per
  // pixel: 2560 / 4 = 640, or 1280 / 2 = 640 for 16-bit pixels.
  const ModeCase cases[] = {
      {0, 30, 2560, 640, 480, 3},
      {4u << 16, 30, 100, 1920, 1080, 3},  // fixed width whatever the pitch
      {0, 0, 1280, 640, 480, 2},           // 16-bit pixels
      {2, 18, 2880, 720, 576, 3},
      {3u << 16, 6, 64, 1280, 720, 3},
      {5u << 16, 30, 2560, 640, 480, 3},  // only 1 to 4 select a width
  };
  for (const ModeCase& c : cases) {
    nv2a_vk_set_display_mode(c.mode, c.format, c.pitch, 0xF0040000);
    int w = 0, h = 0;
    d_->vga.get_resolution(&d_->vga, &w, &h);
    EXPECT_EQ(w, c.width) << std::hex << c.mode;
    EXPECT_EQ(h, c.height) << std::hex << c.mode;
    EXPECT_EQ(d_->vga.cr[0x28], c.depth);
    uint32_t line_offset, start, compare;
    d_->vga.get_offsets(&d_->vga, &line_offset, &start, &compare);
    EXPECT_EQ(line_offset, c.pitch);
    // The top bits of 0xF0040000 are masked off, and the start is counted in 4-byte units.
    EXPECT_EQ(start, 0x40000u / 4);
    EXPECT_EQ(compare, 0u);
  }
}

TEST(NV2AErrorTest, SetPrependAndFatal) {
  NV2AError* err = nullptr;
  error_setg_internal(&err, "bad %d", 7);
  ASSERT_NE(err, nullptr);
  error_prepend(&err, "init: ");
  EXPECT_STREQ(err->msg, "init: bad 7");
  error_free(err);

  NV2AError* none = nullptr;
  error_prepend(&none, "x");  // nothing set: nothing happens
  EXPECT_EQ(none, nullptr);

  // With a null pointer or either marker the call must end the process with status 1, hence the
  // child. A status of 0 would mean that it returned.
  for (NV2AError** marker : {static_cast<NV2AError**>(nullptr), &error_fatal, &error_abort}) {
    auto r = testkit::run_child([&] {
      error_setg_internal(marker, "no device %s", "here");
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.output;
    EXPECT_TRUE(testkit::output_has(r.output, "nv2a: fatal: no device here\n")) << r.output;
  }
}

}  // namespace
}  // namespace nv2a_test
