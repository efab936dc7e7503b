// Guest textures on the synthetic guest with the real allocators: the
// swizzle against the test kit's independent one, the refusals that keep a
// stale texture entry from crashing the program, sprite definitions and the
// menu-font texture list.
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "game/menus/tests/menus_fixture.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "runtime/recomp.h"
#include "tests/kit/game/game_file_gen.h"

namespace {

using mt::MenusTest;

std::vector<uint32_t> random_pixels(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> p(size_t(w) * h);
  for (uint32_t& v : p) v = rng();
  return p;
}

uint32_t* read_back(const vxm_guest_tex& t, int32_t* w, int32_t* h) { return vxm_guest_texture(t.header, 0, w, h); }

// A wrong bit order or a cut row shows here first: every texel where the
// generator's swizzle puts it, and the read-back gives the picture again.
TEST_F(MenusTest, UploadAndReadBackRoundTrip) {
  const struct {
    int w, h;
  } sizes[] = {{256, 64}, {64, 256}, {1024, 1024}, {1, 1}, {16, 2}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
    vxm_guest_tex t{};
    ASSERT_EQ(vxm_guest_texture_create(&t, size.w, size.h, 0x2A), 1);
    EXPECT_EQ(t.pixels % 4096, 0u);
    EXPECT_GE(t.pixels, uint32_t(XBOX_CONTIG_BASE));
    EXPECT_EQ(t.header % 16, 0u);
    EXPECT_EQ(guest_read32(t.header), 0x00040001u);
    EXPECT_EQ(guest_read32(t.header + 4), t.pixels & 0x0FFFFFFF);
    const uint32_t format = guest_read32(t.header + 12);
    EXPECT_EQ(format & 0xFFFF, 0x062Au);
    EXPECT_EQ((format >> 16) & 15, 1u);
    EXPECT_EQ(1 << ((format >> 20) & 15), size.w);
    EXPECT_EQ(1 << ((format >> 24) & 15), size.h);
    const std::vector<uint32_t> pixels = random_pixels(size.w, size.h, uint32_t(size.w * 7 + size.h));
    vxm_guest_texture_upload(&t, pixels.data());
    int bad = 0;
    for (int y = 0; y < size.h; ++y)
      for (int x = 0; x < size.w; ++x)
        bad += guest_read32(t.pixels + 4 * testkit::swizzle_index(size.w, size.h, x, y)) !=
               pixels[size_t(y) * size.w + x];
    EXPECT_EQ(bad, 0);
    int32_t w = 0, h = 0;
    uint32_t* back = read_back(t, &w, &h);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, size.w);
    EXPECT_EQ(h, size.h);
    EXPECT_EQ(std::memcmp(back, pixels.data(), pixels.size() * 4), 0);
    std::free(back);
  }
}

// A palette texture: indexes where the generator swizzles them, colours from
// the palette.
TEST_F(MenusTest, PaletteTextureReadsItsColours) {
  const uint32_t w = 32, h = 8;
  const uint32_t data = xbox_ContiguousAlloc(w * h, 4096), palette = xbox_ContiguousAlloc(1024, 4096);
  const uint32_t header = xbox_HeapAlloc(20, 16), palette_header = xbox_HeapAlloc(16, 16);
  ASSERT_TRUE(data && palette && header && palette_header);
  for (uint32_t i = 0; i < 256; ++i) guest_write32(palette + 4 * i, 0xFF000000u | i * 0x010203u);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) guest_write8(data + testkit::swizzle_index(w, h, x, y), uint8_t(x * 8 + y));
  guest_write32(header + 4, data & 0x0FFFFFFF);
  guest_write32(header + 12, 0x0B << 8 | 1 << 16 | 5 << 20 | 3 << 24);
  guest_write32(palette_header + 4, palette & 0x0FFFFFFF);
  int32_t rw = 0, rh = 0;
  uint32_t* back = vxm_guest_texture(header, palette_header, &rw, &rh);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(rw, 32);
  ASSERT_EQ(rh, 8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(back[y * w + x], 0xFF000000u | (x * 8 + y) * 0x010203u);
  std::free(back);
}

// Readiness polls textures while the game loads: whatever a table entry
// holds, the answer is null, never a fault.
TEST_F(MenusTest, TexturesThatCannotBeReadGiveNull) {
  const uint32_t header = xbox_HeapAlloc(20, 16), palette_header = xbox_HeapAlloc(16, 16);
  ASSERT_TRUE(header && palette_header);
  const uint32_t unmapped = 0x7C000000;
  ASSERT_FALSE(xbox_guest_fits(unmapped, 16));
  const struct {
    const char* name;
    uint32_t data, format_word, palette;  // palette: the palette's physical address
    bool with_palette_header;
  } cases[] = {
      {"P8 without palette header", 0x04000000, 0x0B << 8 | 5 << 20 | 5 << 24, 0x04100000, false},
      {"2048 x 8", 0x04000000, 6 << 8 | 11 << 20 | 3 << 24, 0, false},
      {"format 5", 0x04000000, 5 << 8 | 5 << 20 | 5 << 24, 0, false},
      {"pixels past the window", 0x07FFF000, 6 << 8 | 10 << 20 | 10 << 24, 0, false},
      {"physical address beyond 128 MiB", 0x40000000, 6 << 8 | 2 << 20 | 2 << 24, 0, false},
      {"palette past the window", 0x04000000, 0x0B << 8 | 5 << 20 | 5 << 24, 0x07FFFF00, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest_write32(header + 4, c.data);
    guest_write32(header + 12, c.format_word);
    guest_write32(palette_header + 4, c.palette);
    int32_t w = -1, h = -1;
    EXPECT_EQ(vxm_guest_texture(header, c.with_palette_header ? palette_header : 0, &w, &h), nullptr);
    EXPECT_EQ(w, -1);
  }
  int32_t w, h;
  EXPECT_EQ(vxm_guest_texture(0, 0, &w, &h), nullptr);
  EXPECT_EQ(vxm_guest_texture(unmapped, 0, &w, &h), nullptr);
  guest_write32(header + 4, 0x04000000);
  guest_write32(header + 12, 0x0B << 8 | 5 << 20 | 5 << 24);
  EXPECT_EQ(vxm_guest_texture(header, unmapped, &w, &h), nullptr);
}

struct DmaCall {
  void* host;
  uint32_t length;
  bool old_bytes;  // the range still held what it held before the upload
};
std::vector<DmaCall> g_dma_calls;
std::vector<uint8_t> g_dma_before;

void record_dma(void* host, uint32_t length) {
  const bool same = g_dma_before.size() == length && std::memcmp(host, g_dma_before.data(), length) == 0;
  g_dma_calls.push_back({host, length, same});
}

// The GPU model must drop what it made from the pixels before they change,
// once per upload for the whole range; an upload it cannot do changes nothing.
TEST_F(MenusTest, UploadTellsTheGpuModelFirst) {
  g_dma_calls.clear();
  xbox_GuestDmaWriteHook = record_dma;
  vxm_guest_tex t{};
  ASSERT_EQ(vxm_guest_texture_create(&t, 64, 32, 0x2A), 1);
  const std::vector<uint32_t> first = random_pixels(64, 32, 1), second = random_pixels(64, 32, 2);
  vxm_guest_texture_upload(&t, first.data());
  g_dma_before.assign(guest_ptr(t.pixels), guest_ptr(t.pixels) + 64 * 32 * 4);
  vxm_guest_texture_upload(&t, second.data());
  ASSERT_EQ(g_dma_calls.size(), 2u);
  EXPECT_EQ(g_dma_calls[1].host, static_cast<void*>(guest_ptr(t.pixels)));
  EXPECT_EQ(g_dma_calls[1].length, 64u * 32 * 4);
  EXPECT_TRUE(g_dma_calls[1].old_bytes);

  vxm_guest_tex wide{};
  ASSERT_EQ(vxm_guest_texture_create(&wide, 4097, 1, 0x2A), 1);
  const std::vector<uint32_t> row = random_pixels(4097, 1, 3);
  vxm_guest_texture_upload(&wide, row.data());
  EXPECT_EQ(g_dma_calls.size(), 2u);
  for (uint32_t i = 0; i < 4097; ++i) ASSERT_EQ(guest_read32(wide.pixels + 4 * i), 0u) << i;
}

// One past a group's end belongs to the next group only when that group is
// loaded and holds it.
TEST_F(MenusTest, SpriteDefinitionsComeFromLoadedGroups) {
  const uint32_t a = xbox_HeapAlloc(24 * 10, 16), b = xbox_HeapAlloc(24 * 5, 16);
  testkit::put_sprite_group(0, 100, 10, a);
  testkit::put_sprite_group(1, 110, 5, b, 0);
  EXPECT_EQ(vxm_sprite_def(100), a);
  EXPECT_EQ(vxm_sprite_def(109), a + 24 * 9);
  EXPECT_EQ(vxm_sprite_def(110), 0u);
  EXPECT_EQ(vxm_sprite_def(99), 0u);
  testkit::put_sprite_group(1, 110, 5, b, 1);
  EXPECT_EQ(vxm_sprite_def(110), b);
  EXPECT_EQ(vxm_sprite_def(114), b + 24 * 4);
  EXPECT_EQ(vxm_sprite_def(115), 0u);
  testkit::put_sprite_group(617, 0xFFFFFFF0u, 0x20, a);  // a range past 2^32 holds nothing below its first
  EXPECT_EQ(vxm_sprite_def(5), 0u);
}

// The prompt pictures read the game's own art behind a made swap only.
TEST_F(MenusTest, GameHeaderBehindAMadeSwap) {
  vxm_picture_swaps[1][2].tex.header = 0x01000000;
  vxm_picture_swaps[1][2].game_header = 0x00F90000;
  vxm_picture_swaps[1][2].state = 1;
  vxm_picture_swaps[0][0].tex.header = 0x01000100;
  vxm_picture_swaps[0][0].game_header = 0x00F90100;
  vxm_picture_swaps[0][0].state = -1;
  EXPECT_EQ(vxm_game_tex_header(0x01000000), 0x00F90000u);
  EXPECT_EQ(vxm_game_tex_header(0x01000100), 0x01000100u);
  EXPECT_EQ(vxm_game_tex_header(0x12345678), 0x12345678u);
  EXPECT_EQ(vxm_game_tex_header(0), 0u);
}

// The sprite-drawing override recognises menu-font draws by this list: game
// order, each texture once, and an empty rebuild keeps the count.
TEST_F(MenusTest, MenuFontTextureList) {
  const uint32_t defs = xbox_HeapAlloc(24 * 4, 16);
  testkit::put_sprite_group(0, 200, 4, defs);
  const uint32_t textures[4] = {0x80100000, 0x80200000, 0x80100000, 0x80300000};
  for (uint32_t i = 0; i < 4; ++i) testkit::put_sprite_def(defs + 24 * i, 0, 0, 1, 1, textures[i]);
  guest_write32(0x00430D68, 203);
  guest_write32(0x00430DCC, 202);
  guest_write32(0x00430D08, 200);
  vxm_menu_font_init();
  ASSERT_EQ(vxm_font_tex_n, 2);
  EXPECT_EQ(vxm_font_tex[0], 0x80300000u);
  EXPECT_EQ(vxm_font_tex[1], 0x80100000u);
  guest_write32(0x00430D08, 201);
  vxm_menu_font_init();
  ASSERT_EQ(vxm_font_tex_n, 3);
  EXPECT_EQ(vxm_font_tex[2], 0x80200000u);
  for (uint32_t at : {0x00430D68u, 0x00430DCCu, 0x00430D08u}) guest_write32(at, 999);
  vxm_menu_font_init();
  EXPECT_EQ(vxm_font_tex_n, 3);
}

}  // namespace
