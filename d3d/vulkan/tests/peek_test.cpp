// Peeks on synthetic guest tables: the node slot, the section range and its
// rescans, and the layouts of the quick peek.
#include <gtest/gtest.h>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "runtime/recomp.h"

namespace vt {
namespace {

constexpr uint32_t NODE_TABLE = 0x009504C4, RESOURCES = 0x009504C0;

struct Hooked {
  static inline int32_t bow = 0, quick_open = 0, frozen = 0, scale = 0, layer_ok = 1;
  static inline int crosshair_calls = 0;
  static void Install() {
    gpu::ShellHooks h = {};
    h.bow_aiming = [] { return bow; };
    h.crosshair_picture = [](uint32_t* p, int32_t side) {
      crosshair_calls++;
      p[0] = 0x12345678u;
      return side == 64 ? 1 : 0;
    };
    h.quick_layer = [](uint32_t* p) {
      if (!quick_open) return 0;
      if (p) p[119807] = 0xABCDEF01u;
      return p ? layer_ok : 1;
    };
    h.quick_frozen = [] { return frozen; };
    h.pc_setting = [](int32_t n) { return n == 20 ? scale : 0; };
    h.version_shown = [] { return 1; };
    h.version_picture = [](uint32_t* p, int32_t, int32_t* w, int32_t* ht, uint32_t* gen) {
      if (*gen == 7) return 0;
      // 2000 x 3 packed: rows are cut at 1024.
      for (int i = 0; i < 6000; i++) p[i] = static_cast<uint32_t>(i);
      *w = 2000;
      *ht = 3;
      *gen = 7;
      return 1;
    };
    gpu::InstallHooks(h);
  }
};

TEST(PeekTest, NodeSlotRule) {
  GuestRam ram;
  Hooked::Install();
  VulkanBackend b;
  const struct {
    uint32_t node, value;
    int32_t slot;
  } rows[] = {
      {0x00200000, NODE_TABLE, 0},
      {0x00200000, NODE_TABLE + 20 * 63, 63},
      {0x00200000, NODE_TABLE + 20 * 64, -1},  // past the table
      {0x00200000, NODE_TABLE + 21, -1},       // not on an entry
      {0x00200000, NODE_TABLE - 20, -1},
      {0x0000F000, NODE_TABLE + 20, -1},  // below the node range
      {0x04000000, NODE_TABLE + 20, -1},  // above it
      {0, 0, -1},
  };
  gpu::State state;
  for (const auto& r : rows) {
    if (r.node && r.node < RAM) guest_write32(r.node + 8, r.value);
    gpu::g_draw_node = r.node;
    gpu::Peek peek;
    b.CapturePeek(state, peek);
    EXPECT_EQ(peek.node, r.node);
    EXPECT_EQ(peek.node_slot, r.slot) << std::hex << r.node << " " << r.value;
  }
  gpu::g_draw_node = 0;
}

// Resource records: address, state (1 loaded).
void Record(int i, uint32_t address, uint32_t state) {
  guest_write32(RESOURCES + 20 * i, address);
  guest_write32(RESOURCES + 20 * i + 4, state);
}
void Kmd(uint32_t at, uint32_t mark) {
  guest_write32(at, 0x00444D4B);
  guest_write32(at + 12, mark);
}

TEST(PeekTest, SectionRangeFromTheLastKmdRecordRescannedAfterCaptureQuick) {
  GuestRam ram;
  Hooked::Install();
  VulkanBackend b;
  Kmd(0x00300000, 0x004FF470);
  Kmd(0x00500000, 0x004FF470);
  Kmd(0x00600000, 0x11111111);  // not the section model
  Record(0, 0x00300000, 1);
  Record(3, 0x00500000, 1);      // the last one
  Record(4, 0x00580000, 1);      // the next loaded address above it
  Record(5, 0x00540000, 0);      // not loaded
  Record(6, 0x00600000, 1);
  gpu::State state;
  gpu::Peek peek;
  b.CapturePeek(state, peek);
  EXPECT_EQ(b.section_lo_, 0x00500000u);
  EXPECT_EQ(b.section_hi_, 0x00580000u);
  const struct {
    uint32_t buffer;
    uint8_t in;
  } rows[] = {{0x00500000, 1}, {0x0057FFFF, 1}, {0x00580000, 0}, {0x004FFFFF, 0}, {0, 0}};
  for (const auto& r : rows) {
    state.stream[0].buffer = r.buffer;
    b.CapturePeek(state, peek);
    EXPECT_EQ(peek.in_range, r.in) << std::hex << r.buffer;
  }
  // Changes are seen only after a CaptureQuick.
  Record(4, 0, 0);
  Record(6, 0, 0);
  b.CapturePeek(state, peek);
  EXPECT_EQ(b.section_hi_, 0x00580000u);
  gpu::QuickPeek q;
  b.CaptureQuick(q);
  b.CapturePeek(state, peek);
  EXPECT_EQ(b.section_hi_, 0xFFFFFFFFu);
  Record(3, 0, 0);
  Record(0, 0, 0);
  b.CaptureQuick(q);
  b.CapturePeek(state, peek);
  EXPECT_EQ(b.section_lo_, 0u);
  EXPECT_EQ(b.section_hi_, 0u);
  state.stream[0].buffer = 0x100;
  b.CapturePeek(state, peek);
  EXPECT_EQ(peek.in_range, 0);
}

TEST(PeekTest, QuickLayouts) {
  GuestRam ram;
  Hooked::Install();
  VulkanBackend b;
  gpu::QuickPeek q;
  // Version picture: 128 rows of 1024, each row cut at 1024.
  b.CaptureQuick(q);
  ASSERT_EQ(q.version_picture.size(), 131072u);
  EXPECT_EQ(q.version_width, 1024);
  EXPECT_EQ(q.version_height, 3);
  EXPECT_EQ(q.version_picture[1023], 1023u);
  EXPECT_EQ(q.version_picture[1024], 2000u);
  EXPECT_EQ(q.version_picture[2048 + 5], 4005u);
  EXPECT_EQ(q.version_picture[3072], 0u);
  b.CaptureQuick(q);  // no newer picture
  EXPECT_TRUE(q.version_picture.empty());
  // The crosshair once per process.
  Hooked::bow = 1;
  b.CaptureQuick(q);
  ASSERT_EQ(q.crosshair.size(), 4096u);
  EXPECT_EQ(q.crosshair[0], 0x12345678u);
  b.CaptureQuick(q);
  EXPECT_TRUE(q.crosshair.empty());
  VulkanBackend other;
  other.CaptureQuick(q);
  EXPECT_TRUE(q.crosshair.empty());
  EXPECT_EQ(Hooked::crosshair_calls, 1);
  // The quick layer: exactly 119,808 pixels; frozen only when delivered.
  Hooked::scale = 100;
  Hooked::quick_open = 1;
  Hooked::frozen = 1;
  b.CaptureQuick(q);
  ASSERT_EQ(q.quick_layer.size(), 119808u);
  EXPECT_EQ(q.quick_layer.back(), 0xABCDEF01u);
  EXPECT_EQ(q.quick_frozen, 1);
  EXPECT_EQ(q.quick_scale, 100);
  Hooked::layer_ok = 0;
  b.CaptureQuick(q);
  EXPECT_TRUE(q.quick_layer.empty());
  EXPECT_EQ(q.quick_frozen, 0);
  Hooked::layer_ok = 1;
  Hooked::scale = 0;  // the menu is off
  b.CaptureQuick(q);
  EXPECT_TRUE(q.quick_layer.empty());
  EXPECT_EQ(q.quick_frozen, 0);
  EXPECT_EQ(b.captures_, 7);
}

}  // namespace
}  // namespace vt
