// Hostile headers and draws: every range a header or draw names is checked
// against mapped guest memory before a host read, and sizes are 64-bit.
// Each case must give a clean refusal, never a fault or a huge allocation.

#include "d3d/front/tests/front_fixture.h"
#include "tests/kit/layout.h"

namespace {

using namespace ft;

constexpr uint32_t HDR = TextureFixture::HEADER, VB = 0x2100, DATA = 0x100000;

struct Bare : TextureFixture {
  gpu::State state_;
  gpu::Assembled draw_;

  // Stream 0 at `data` with position-only vertices.
  void vertices(uint32_t data, uint32_t stride) {
    header(VB, VERTEX_COMMON, data, 0, 0);
    state_.vertex_shader_handle = 0x2;
    state_.stream[0] = {VB, stride};
  }
};

TEST_F(Bare, HostileTable) {
  run_rows<Bare>(*this, {
      {"every log2 field 15 (volume)",
       [](Bare& t) {
         gpu::TextureDesc d = t.describe_at(DATA, format_word(0x06, 15, 15, 15, false, 15));
         EXPECT_EQ(32768u, d.depth);
         EXPECT_EQ(uint64_t(1) << 47, gpu::LevelSize(d, 0));
         EXPECT_GT(gpu::TotalSize(d), uint64_t(1) << 47);
         EXPECT_FALSE(t.decode_at(d, DATA));
         EXPECT_FALSE(t.decode_at(d, DATA, 14));
         EXPECT_LT(t.out_.capacity(), 1u << 20);
       }},
      {"every log2 field 15 (block cube)",
       [](Bare& t) {
         gpu::TextureDesc d = t.describe_at(DATA, format_word(0x0F, 15, 15, 15, true));
         EXPECT_EQ(6 * gpu::FaceSize(d), gpu::TotalSize(d));
         EXPECT_FALSE(t.decode_at(d, DATA, 0, 5));
         EXPECT_FALSE(t.decode_at(d, DATA, 14, 0xFFFFFFFF));
       }},
      {"a level at the last page of RAM",
       [](Bare& t) {
         EXPECT_TRUE(t.decode_at(t.describe_at(RAM - 4096, format_word(0x06, 5, 5, 1)), RAM - 4096));
         EXPECT_FALSE(t.decode_at(t.describe_at(RAM - 4096, format_word(0x06, 6, 6, 1)), RAM - 4096));
       }},
      {"a linear level running past RAM",
       [](Bare& t) { EXPECT_FALSE(t.decode_at(t.describe_at(DATA, 0x1200, size_word(4096, 4096, 16384)), DATA)); }},
      {"linear rows longer than their pitch",
       [](Bare& t) {
         gpu::TextureDesc d = t.describe_at(RAM - 128, 0x1200, size_word(1024, 2, 64));
         EXPECT_EQ(128u, gpu::LevelSize(d, 0));
         EXPECT_FALSE(t.decode_at(d, RAM - 128));
         // Blocks: the layout says 256 bytes, the copy of one block row 8 KiB.
         EXPECT_FALSE(t.decode_at(t.describe_at(RAM - 256, 0x0C00, size_word(4096, 4, 64)), RAM - 256));
       }},
      {"a palette past RAM",
       [](Bare& t) {
         gpu::TextureDesc d = t.describe_at(DATA, format_word(0x0B, 2, 2, 1));
         EXPECT_TRUE(t.decode_at(d, DATA, 0, 0, guest_ptr(RAM - 1024)));
         EXPECT_FALSE(t.decode_at(d, DATA, 0, 0, guest_ptr(RAM - 512)));
       }},
      {"a texture pointer outside guest memory",
       [](Bare& t) {
         std::vector<uint8_t> host(64);
         gpu::TextureDesc d = t.describe_at(DATA, format_word(0x06, 2, 2, 1));
         EXPECT_FALSE(gpu::DecodeLevel(d, 0, 0, host.data(), nullptr, t.out_, t.pitch_));
         EXPECT_FALSE(gpu::DecodeLevel(d, 0, 0, nullptr, nullptr, t.out_, t.pitch_));
       }},
      {"headers outside guest memory or crossing its end",
       [](Bare&) {
         gpu::TextureDesc d;
         for (uint32_t at : {0x7FFFFFF0u, 0xFFFFFFFCu, RAM - 8, 0x10u}) {
           EXPECT_FALSE(gpu::Describe(at, d)) << std::hex << at;
           EXPECT_EQ(nullptr, gpu::ResourceHost(at)) << std::hex << at;
         }
         guest_write32(RAM - 8, TEXTURE_COMMON);
         EXPECT_FALSE(gpu::Describe(RAM - 8, d));  // its format word lies past the end
         EXPECT_EQ(0u, gpu::ResourceDataOf(0x7FFFFFF0));
       }},
      {"data that leaves RAM",
       [](Bare&) {
         header(VB, VERTEX_COMMON, RAM, 0, 0);
         EXPECT_EQ(nullptr, gpu::ResourceHost(VB));
         header(VB, VERTEX_COMMON, RAM - 4, 0, 0);
         EXPECT_EQ(guest_ptr(RAM - 4), gpu::ResourceHost(VB));
       }},
      {"indices naming vertices past RAM",
       [](Bare& t) {
         t.vertices(RAM - 0x1000, 16);
         const uint16_t near[] = {0, 1, 255};
         const uint16_t far[] = {0, 1, 300};
         EXPECT_TRUE(gpu::Assemble(t.state_, 5, 0, 3, near, t.draw_));
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0, 3, far, t.draw_));  // direct
         const uint16_t sparse[] = {0, 1, 5000};
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0, 3, sparse, t.draw_));  // gathered
       }},
      {"a draw starting past the window",
       [](Bare& t) {
         t.vertices(DATA, 16);
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0xFFFFFF00, 3, nullptr, t.draw_));
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0, 0xFFFFFFFF, nullptr, t.draw_));
         t.vertices(DATA, 0x01000000);  // a huge stride
         const uint16_t idx[] = {0, 5000, 7};
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0, 3, idx, t.draw_));
       }},
      {"CPU-path vertices past RAM",
       [](Bare& t) {
         t.vertices(RAM - 0x1000, 18);
         EXPECT_TRUE(gpu::Assemble(t.state_, 5, 0, 3, nullptr, t.draw_));
         const uint16_t far[] = {0, 1, 300};
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0, 3, far, t.draw_));
         t.vertices(DATA, 0);  // every vertex the same element: only the count stops it
         EXPECT_FALSE(gpu::Assemble(t.state_, 5, 0, 1u << 21, nullptr, t.draw_));
       }},
  });
}

// Without a layout the query admits nothing, except the RAM a test declares;
// the contiguous window and tiled view stay closed then.
TEST(GuestRoom, WithoutLayout) {
  xbox_SetGuestRamForTest(0);
  for (uint32_t va : {0x2000u, 0x80000000u, 0xF0000000u}) EXPECT_EQ(0u, xbox_guest_room(va)) << std::hex << va;
  GuestRam ram;
  EXPECT_EQ(RAM - 0x2000, xbox_guest_room(0x2000));
  EXPECT_EQ(0u, xbox_guest_room(0xFFF));
  EXPECT_EQ(0u, xbox_guest_room(RAM));
  EXPECT_EQ(0u, xbox_guest_room(0x80000000));
  EXPECT_TRUE(xbox_guest_fits(RAM - 16, 16));
  EXPECT_FALSE(xbox_guest_fits(RAM - 16, 17));
  EXPECT_FALSE(xbox_guest_fits(0x2000, uint64_t(1) << 32));
}

class OnLayout : public ::testing::Test {
 protected:
  testkit::Layout layout_{testkit::layout_spec()};
  std::vector<uint8_t> out_;
  uint32_t pitch_ = 0;

  void SetUp() override { ASSERT_TRUE(layout_.ok()); }
  bool decode(uint32_t format_word, uint32_t va) {
    header(HDR, TEXTURE_COMMON, va & 0x7FFFFFFF, format_word, 0);
    gpu::TextureDesc d;
    return gpu::Describe(HDR, d) && gpu::DecodeLevel(d, 0, 0, guest_ptr(va), nullptr, out_, pitch_);
  }
};

// The laid-out address space: RAM, a mirror, the contiguous window and its
// tiled view, and the gaps after each.
TEST_F(OnLayout, GuestRoom) {
  const uint32_t ram = uint32_t(xbox_GetMappedSize());
  EXPECT_EQ(16u, xbox_guest_room(ram - 16));
  EXPECT_EQ(ram - 0x10, xbox_guest_room(ram + 0x10));  // mirror 1
  EXPECT_EQ(0x08000000u, xbox_guest_room(0x80000000));
  EXPECT_EQ(1u, xbox_guest_room(0x87FFFFFF));
  EXPECT_EQ(0u, xbox_guest_room(0x88000000));
  ASSERT_NE(nullptr, xbox_TiledAlias());
  EXPECT_EQ(0x08000000u, xbox_guest_room(0xF0000000));
  EXPECT_EQ(0u, xbox_guest_room(0xF8000000));
  EXPECT_EQ(0u, xbox_guest_room(0x800));
  EXPECT_FALSE(xbox_guest_fits(0x87FFF000, 0x1001));
}

// Levels at the end of the contiguous window and its tiled view: one that
// fits decodes, one crossing into unmapped space is refused; the tiled view
// reads the window's texels.
TEST_F(OnLayout, WindowEnds) {
  EXPECT_TRUE(decode(format_word(0x06, 5, 5, 1), 0x87FFF000));
  EXPECT_FALSE(decode(format_word(0x06, 6, 6, 1), 0x87FFF000));
  EXPECT_FALSE(decode(format_word(0x06, 6, 6, 1), 0xF7FFF000));
  for (uint32_t i = 0; i < 16; ++i) guest_write32(0x80400000 + 4 * i, 0xC0DE0000 | i);
  ASSERT_TRUE(decode(format_word(0x06, 2, 2, 1), 0xF0400000));
  EXPECT_EQ(0xC0DE0004u, texel32(out_, 2));  // (2, 0) is stored fifth

  // Vertex data read through a header whose data word names the window.
  header(VB, 0x00000001, 0x07FFFFE0, 0, 0);
  EXPECT_EQ(guest_ptr(0x87FFFFE0), gpu::ResourceHost(VB));
  gpu::State state;
  state.vertex_shader_handle = 0x2;
  state.stream[0] = {VB, 16};
  gpu::Assembled draw;
  EXPECT_TRUE(gpu::Assemble(state, 2, 0, 2, nullptr, draw));
  EXPECT_FALSE(gpu::Assemble(state, 5, 0, 3, nullptr, draw));
}

// Surface copies whose lists or surfaces leave the window write nothing.
TEST_F(OnLayout, SurfaceCopyRanges) {
  const uint32_t src = 0x100000, dst = 0x100040;
  header(src, TEXTURE_COMMON, 0x01000000, 0x1200, size_word(8, 8, 64));
  header(dst, TEXTURE_COMMON, 0x07FFFE00, 0x1200, size_word(8, 8, 64));  // 512 bytes to the end
  memset(guest_ptr(0x81000000), 0x5A, 512);
  memset(guest_ptr(0x87FFFE00), 0, 512);
  const gpu::Surface s{src, 0, 0, 0}, d{dst, 0, 0, 0};
  EXPECT_FALSE(gpu::CopySurfaceMemory(s, d, 1, 0x87FFFFF8, 0));  // rectangle list
  EXPECT_FALSE(gpu::CopySurfaceMemory(s, d, 0, 0, 0x87FFFFFC));  // point list
  EXPECT_FALSE(gpu::CopySurfaceMemory(s, d, 0xFFFFFFFF, 0x81000000, 0));
  EXPECT_EQ(0, guest_read32(0x87FFFE00));
  EXPECT_TRUE(gpu::CopySurfaceMemory(s, d, 0, 0, 0));
  EXPECT_EQ(0x5A5A5A5Au, guest_read32(0x87FFFFDC));  // the last texel
  header(dst, TEXTURE_COMMON, 0x07FFFF00, 0x1200, size_word(8, 8, 64));  // runs past the end
  memset(guest_ptr(0x87FFFF00), 0, 256);
  EXPECT_FALSE(gpu::CopySurfaceMemory(s, d, 0, 0, 0));
  EXPECT_EQ(0u, guest_read32(0x87FFFF00));
}

}  // namespace
