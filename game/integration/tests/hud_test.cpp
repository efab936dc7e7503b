// HUD options: show_hud with the karma window, the moved element, and the
// shuriken icon made from generator-made sprite sheets and swapped into a
// synthetic HUD texture.
#include <cstring>
#include <string>
#include <vector>

#include "game/integration/tests/files_fixture.h"
#include "game/integration/tests/view_fixture.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/game/review_sheet.h"
#include "tests/kit/temp_dir.h"

extern "C" void sub_001FB230(void);
extern "C" void sub_001FE350(void);
extern "C" void sub_00201F80(void);

namespace {

using gt::ViewTest;
using testkit::call_sub;

constexpr uint32_t IN_PLAY = 0x00D6AF00, HUD_FADE = 0x00DB5A63, EVENT_NUMBER = 0x00DB9C6E;
constexpr uint32_t KARMA_SUSPENDED = 0x00DB9AD5, KARMA_STATE = 0x008DB6DC;

void in_play() {
  guest_write32(IN_PLAY, 1);
  guest_write8(HUD_FADE, 40);
  guest_write16(EVENT_NUMBER, 0xFFFF);
}

// The flag and the step are separate results: fade 39 gives neither, 40 gives both, and an event
// at fade 200 still sets the flag while nothing is drawn.
TEST_F(ViewTest, HudFrameStep) {
  struct Case {
    const char* name;
    uint32_t in_play;
    uint8_t fade;
    uint16_t event;
    int32_t step, hud_in_play;
  };
  const Case cases[] = {
      {"in play", 1, 40, 0xFFFF, VXM_HUD_DRAW, 1}, {"fading in", 1, 39, 0xFFFF, VXM_HUD_NONE, 0},
      {"not in play", 2, 40, 0xFFFF, VXM_HUD_NONE, 0}, {"event", 1, 200, 3, VXM_HUD_NONE, 1},
  };
  gt::shell().settings[24] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every row, so a 1 left by the row before can't pass for this row's answer.
    vxm_hud_in_play = 0;
    guest_write32(IN_PLAY, c.in_play);
    guest_write8(HUD_FADE, c.fade);
    guest_write16(EVENT_NUMBER, c.event);
    EXPECT_EQ(vxm_hud_frame_step(), c.step);
    EXPECT_EQ(vxm_hud_in_play, c.hud_in_play);
  }
}

// Hiding the HUD closes an open karma window with one press; showing it
// again reopens it only when hiding closed it.
TEST_F(ViewTest, KarmaWindowFollowsShowHud) {
  // The rows are one continuous run, not separate cases: whether hiding closed the window carries
  // over from row to row. presses is the running total, so the fourth row's 2 means one press to
  // close and one to reopen.
  struct Frame {
    int32_t shown;
    uint16_t state;
    int32_t presses, step;
  };
  const Frame frames[] = {
      {1, 3, 0, VXM_HUD_DRAW},  {0, 3, 1, VXM_HUD_HIDDEN},  // hidden while open: closes it
      {0, 0, 1, VXM_HUD_HIDDEN}, {1, 0, 2, VXM_HUD_DRAW},    // shown, closed: reopens it
      {1, 3, 2, VXM_HUD_DRAW},  {0, 7, 2, VXM_HUD_HIDDEN},  // hidden while 7: nothing
      {0, 3, 2, VXM_HUD_HIDDEN}, {1, 0, 2, VXM_HUD_DRAW},    // ... then or later
      {0, 0, 2, VXM_HUD_HIDDEN}, {1, 7, 2, VXM_HUD_DRAW},
  };
  in_play();
  int n = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(n++);
    gt::shell().settings[24] = f.shown;
    guest_write16(KARMA_STATE, f.state);
    EXPECT_EQ(vxm_hud_frame_step(), f.step);
    EXPECT_EQ(gt::view_shell().karma_presses, f.presses);
  }
  // Suspended karma handling: the HUD still hides, nothing is pressed.
  guest_write8(KARMA_SUSPENDED, 1);
  // The last row left the HUD shown, so this is again a change to hidden with state 3, as in the
  // second row, which pressed; only the suspended byte differs.
  gt::shell().settings[24] = 0;
  guest_write16(KARMA_STATE, 3);
  EXPECT_EQ(vxm_hud_frame_step(), VXM_HUD_HIDDEN);
  EXPECT_EQ(gt::view_shell().karma_presses, 2);
}

// ---- Element position and the counters ----------------------------------------------

struct ElementCall {
  uint32_t arg1, arg2, edx;
};
std::vector<ElementCall> g_element_calls;
}  // namespace

// On entry esp points at the return address. Adding 4 pops it as a return would and leaves the two
// arguments to the caller.
extern "C" void kept_001FB230(void) {
  g_element_calls.push_back({guest_read32(g_regs.esp + 4), guest_read32(g_regs.esp + 8), g_regs.edx});
  g_regs.esp += 4;
}
extern "C" void kept_001FE350(void) {
  g_regs.eax = 0x5E;
  g_regs.esp += 4;
}

namespace {

// The return address decides whether the element moves. From 0x001FA70F the first argument gains
// 4, the second loses 2 and edx loses 4, so 100, 50, 20 arrive as 104, 48, 16; from 0x001FA700
// they pass unchanged.
TEST_F(ViewTest, OneElementMoves) {
  g_element_calls.clear();
  auto call_from = [](uint32_t ret) {
    // Room for the return address and two arguments. The call may pop only the return address,
    // which leaves esp 4 higher; the last 8 bytes are dropped here, as the caller's share.
    g_regs.esp -= 12;
    guest_write32(g_regs.esp, ret);
    guest_write32(g_regs.esp + 4, 100);
    guest_write32(g_regs.esp + 8, 50);
    g_regs.edx = 20;
    const uint32_t before = g_regs.esp;
    sub_001FB230();
    EXPECT_EQ(g_regs.esp, before + 4);
    g_regs.esp += 8;
  };
  g_regs.esp = guest_.stack_top();
  call_from(0x001FA70F);
  call_from(0x001FA700);
  ASSERT_EQ(g_element_calls.size(), 2u);
  EXPECT_EQ(g_element_calls[0].arg1, 104u);
  EXPECT_EQ(g_element_calls[0].arg2, 48u);
  EXPECT_EQ(g_element_calls[0].edx, 16u);
  EXPECT_EQ(g_element_calls[1].arg1, 100u);
  EXPECT_EQ(g_element_calls[1].arg2, 50u);
  EXPECT_EQ(g_element_calls[1].edx, 20u);
  // The kept body's 0x5E has to come back in eax, which shows that the call reached it and its
  // result was left alone.
  EXPECT_TRUE(call_sub(sub_001FE350, {}, 0, {}, {.eax = 0x5E}));
}

// ---- Shuriken icon --------------------------------------------------------------------

constexpr int32_t FIT[4] = {3, 3, 61, 61};
constexpr uint32_t ICON_BYTES = 5120;

// Makes a square texture of 2^log_side texels a side with every index 0: log_side 5 gives 1 << 10
// = 1,024 texels, 32 x 32. Indexes are in plain row order, and a short palette is filled up to 256
// entries with transparent 0.
testkit::XprTexture texture(uint32_t log_side, std::vector<uint32_t> palette) {
  testkit::XprTexture t;
  t.log_width = t.log_height = log_side;
  t.indexes.assign(size_t(1) << (2 * log_side), 0);
  t.palette = std::move(palette);
  t.palette.resize(256, 0);
  return t;
}

std::vector<uint8_t> sheet(const testkit::XprTexture& t) { return testkit::xpr_build({{0, 0, 1, 1, 0}}, {t}).bytes; }

// Icon pixels are stored in swizzled order, so plain y * 64 + x would in general read another
// pixel.
uint8_t icon_index(const std::vector<uint8_t>& icon, int32_t x, int32_t y) {
  return icon[testkit::swizzle_index(64, 64, uint32_t(x), uint32_t(y))];
}
// The palette follows the 4,096 one-byte indexes, so entry 1 is at byte 4,100.
uint32_t icon_colour(const std::vector<uint8_t>& icon, uint8_t index) {
  uint32_t c;
  std::memcpy(&c, &icon[4096 + 4 * index], 4);
  return c;
}

class ShurikenIcon : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    kernel_folders();
    vxm_hud_set_game_dir(dir_.path().c_str());
  }
  void TearDown() override {
    vxm_hud_set_game_dir("");
    xbox_GuestDmaWriteHook = nullptr;
    ViewTest::TearDown();
  }
  void spr(const std::vector<testkit::AfsMember>& members) {
    write_file(dir_ / "spr.afs", testkit::afs_build(members));
  }
  std::vector<uint8_t> icon(const char* member, bool* ok = nullptr) {
    std::vector<uint8_t> out(ICON_BYTES);
    const bool made = vxm_shuriken_icon(member, FIT, out.data());
    if (ok) *ok = made;
    else EXPECT_TRUE(made) << member;
    return out;
  }
  testkit::TempDir dir_;
};

// One opaque texel fills the fit box: 1/58 texel per icon pixel, centred.
TEST_F(ShurikenIcon, OneTexelFillsTheBoxCentred) {
  testkit::XprTexture t = texture(5, {0x00000000, 0xFFFFFFFF});
  t.indexes[10 * 32 + 10] = 1;
  spr({{"syuri.spr", sheet(t)}});
  const std::vector<uint8_t> out = icon("syuri.spr");
  auto alpha = [&](int32_t x, int32_t y) { return icon_colour(out, icon_index(out, x, y)) >> 24; };
  for (int32_t y = 4; y < 60; ++y)
    for (int32_t x = 4; x < 60; ++x) ASSERT_EQ(icon_index(out, x, y), 1) << x << "," << y;
  // Each pixel is compared with the one half a turn round the centre, (3, 3) with (60, 60), so a
  // box one pixel off to a side would fail.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(alpha(x, y), alpha(63 - x, 63 - y)) << x << "," << y;
  EXPECT_EQ(alpha(1, 32), alpha(62, 32));
  EXPECT_LT(alpha(1, 32), 255u);  // glow, not the texel
  EXPECT_EQ(alpha(0, 0), 0u);     // beyond the glow
  // Sixteen glow entries from 255 down, white, alpha 6, 12, ...
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(icon_colour(out, uint8_t(255 - j)), (6 + 6 * j) << 24 | 0xFFFFFFu);
  // The glow takes entries 255 (alpha 6) down to 240 (alpha 96) and must leave the sheet's own
  // entry 1 as it was.
  EXPECT_EQ(icon_colour(out, 1), 0xFFFFFFFFu);
}

// Every entry is some pixel's exact colour: none is free for the glow.
TEST_F(ShurikenIcon, AFullPaletteGetsNoGlowEntries) {
  // Red equals the entry number, so no entry duplicates another: entry 2 is 0xFF02FD4A. The 16 x
  // 16 texture then uses each entry in exactly one texel.
  std::vector<uint32_t> palette(256);
  for (uint32_t i = 0; i < 256; ++i) palette[i] = 0xFF000000u | i << 16 | (255 - i) << 8 | ((i * 37) & 255);
  testkit::XprTexture t = texture(4, palette);
  for (uint32_t i = 0; i < 256; ++i) t.indexes[i] = uint8_t(i);
  spr({{"syuri.spr", sheet(t)}});
  const std::vector<uint8_t> out = icon("syuri.spr");
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(icon_colour(out, uint8_t(i)), palette[i]) << i;
}

// Entries 5 and 9 are the same red; the texels use 9, the icon the lower.
TEST_F(ShurikenIcon, TiesTakeTheLowestEntry) {
  // The green filler leaves 5 and 9 as the only red entries, so the choice tested below is between
  // those two.
  std::vector<uint32_t> palette(256, 0xFF00FF00u);
  palette[0] = 0;
  palette[5] = palette[9] = 0xFFFF0000u;
  testkit::XprTexture t = texture(3, palette);
  for (auto& i : t.indexes) i = 9;
  spr({{"syuri.spr", sheet(t)}});
  const std::vector<uint8_t> out = icon("syuri.spr");
  EXPECT_EQ(icon_index(out, 32, 32), 5);
  EXPECT_EQ(icon_index(out, 10, 50), 5);
}

// ---- The swap in the HUD texture ------------------------------------------------------

constexpr uint32_t SPRITE_GROUPS = 0x00452A40, TEXTURE_TABLE = 0x008DBB28;
constexpr uint32_t EQUIP_INDEX = 0x004B7640, EQUIP_RECORDS = 0x0058A570;
constexpr uint32_t HUD_TEXTURE_NUMBER = 12;

struct DmaCall {
  uint32_t va, length;
  std::vector<uint8_t> bytes;  // what the range held when announced
};
std::vector<DmaCall> g_dma;

// The bytes are copied at once because the range is overwritten after this call; a kept pointer
// would later show the new picture. Subtracting g_xbox_mem_offset turns the host address back into
// a guest one.
void record_dma(void* host, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(host);
  g_dma.push_back({uint32_t(uintptr_t(host) - g_xbox_mem_offset), length, std::vector<uint8_t>(p, p + length)});
}

// Builds the state the swap reads: both archives on disk, a loaded sprite group that leads to the
// texture headers, and the game's picture in guest memory. A test then selects an item, draws, and
// compares hud_texture() with an icon or with game_picture_.
class ShurikenSwap : public ShurikenIcon {
 protected:
  void SetUp() override {
    ShurikenIcon::SetUp();
    g_dma.clear();
    xbox_GuestDmaWriteHook = record_dma;
    // The game's own picture: sprite 86 of game.spr, a 64 x 64 texture.
    testkit::XprTexture game = texture(6, {0x00000000, 0xFF102030, 0xFF405060});
    for (size_t i = 0; i < game.indexes.size(); ++i) game.indexes[i] = uint8_t(1 + i % 2);
    std::vector<testkit::XprSprite> sprites(87, {0, 0, 1, 1, 0});
    sprites[86].texture = 1;
    const testkit::XprSheet game_sheet = testkit::xpr_build(sprites, {texture(1, {0}), game});
    write_file(dir_ / "demo.afs", testkit::afs_build({{"game.spr", game_sheet.bytes}}));
    int32_t w, h;
    const uint8_t *px, *pal;
    // Reads the picture back out of the built sheet to get it in an icon's layout, swizzled pixels
    // and then the palette, so the two can be compared byte for byte.
    ASSERT_TRUE(vxm_xpr_p8_texture(game_sheet.bytes.data(), uint32_t(game_sheet.bytes.size()), 1, &w, &h, &px, &pal));
    game_picture_.assign(px, px + 4096);
    game_picture_.insert(game_picture_.end(), pal, pal + 1024);

    star_ = texture(5, {0x00000000, 0xFFC0C0C0, 0xFF6080A0});
    for (int i = 8; i < 24; ++i) {
      star_.indexes[size_t(i * 32 + i)] = star_.indexes[size_t(i * 32 + 31 - i)] = 1;
      star_.indexes[size_t(16 * 32 + i)] = star_.indexes[size_t(i * 32 + 16)] = 2;
    }
    fu_ = texture(3, {0x00000000, 0xFFE0A020});
    for (int i = 2; i < 6; ++i) fu_.indexes[size_t(i * 8 + i)] = fu_.indexes[size_t(i * 8 + 2)] = 1;
    spr({{"syuri.spr", sheet(star_)}, {"fu_syuri.spr", sheet(fu_)}});

    // Sprite 299 in a loaded group, its texture in the contiguous window.
    const uint32_t defs = xbox_HeapAlloc(24 * 20, 16);
    guest_write32(SPRITE_GROUPS + 12, 1);
    guest_write32(SPRITE_GROUPS + 28, defs);
    guest_write32(SPRITE_GROUPS + 44, 290);
    guest_write32(SPRITE_GROUPS + 48, 20);
    // The group starts at sprite 290 and holds 20, so 299 is its definition 9, at 9 * 24 = 216
    // bytes; the texture number is 16 bytes further in.
    guest_write32(defs + 9 * 24 + 16, HUD_TEXTURE_NUMBER);
    tex_header_ = xbox_HeapAlloc(20, 16);
    pal_header_ = xbox_HeapAlloc(12, 16);
    pixels_ = xbox_ContiguousAlloc(4096, 4096);
    palette_ = xbox_ContiguousAlloc(4096, 4096);
    ASSERT_NE(pixels_, 0u);
    guest_write32(tex_header_ + 4, pixels_ & 0x7FFFFFFF);
    guest_write32(tex_header_ + 12, 0x06600B29);
    guest_write32(pal_header_, 0x00030001);
    guest_write32(pal_header_ + 4, palette_ & 0x7FFFFFFF);
    // A table entry is 8 bytes, the texture header's address and then the palette header's, so
    // number 12 starts at byte 96.
    guest_write32(TEXTURE_TABLE + 8 * HUD_TEXTURE_NUMBER, tex_header_);
    guest_write32(TEXTURE_TABLE + 8 * HUD_TEXTURE_NUMBER + 4, pal_header_);
    std::memcpy(guest_ptr(pixels_), game_picture_.data(), 4096);
    std::memcpy(guest_ptr(palette_), game_picture_.data() + 4096, 1024);

    in_play();
    guest_write8(EQUIP_INDEX, 2);
    gt::shell().settings[47] = 1;
  }
  // Writes the item of equip record 2, the one SetUp puts in EQUIP_INDEX. Records are 0x210 bytes
  // apart, with the item at offset 2; another index would leave this write without effect on the
  // swap.
  void select(uint16_t item) { guest_write16(EQUIP_RECORDS + 2 * 0x210 + 2, item); }
  std::vector<uint8_t> hud_texture() const {
    std::vector<uint8_t> out(guest_ptr(pixels_), guest_ptr(pixels_) + 4096);
    out.insert(out.end(), guest_ptr(palette_), guest_ptr(palette_) + 1024);
    return out;
  }
  void draw() { EXPECT_TRUE(call_sub(sub_00201F80, {}, 0, {}, {.eax = 0x201F})); }
  std::vector<uint8_t> game_picture_;
  testkit::XprTexture star_, fu_;
  uint32_t tex_header_ = 0, pal_header_ = 0, pixels_ = 0, palette_ = 0;
};

}  // namespace

// Leaves the texture alone, so a change seen after draw() comes from the replacement and not from
// here.
extern "C" void kept_00201F80(void) {
  g_regs.eax = 0x201F;
  g_regs.esp += 4;
}

namespace {

// Item 0 brings in the syuri.spr icon and 48 the fu_syuri.spr icon, while 7 has none. The steps
// build on each other, since each one starts from the picture the last one left.
TEST_F(ShurikenSwap, IconInAndGamePictureBack) {
  const std::vector<uint8_t> shuriken = icon("syuri.spr"), fu = icon("fu_syuri.spr");
  select(0);
  draw();
  EXPECT_EQ(hud_texture(), shuriken);
  ASSERT_EQ(g_dma.size(), 2u);
  EXPECT_EQ(g_dma[0].va, pixels_);
  EXPECT_EQ(g_dma[0].length, 4096u);
  EXPECT_EQ(g_dma[1].va, palette_);
  EXPECT_EQ(g_dma[1].length, 1024u);
  EXPECT_EQ(g_dma[0].bytes, std::vector<uint8_t>(game_picture_.begin(), game_picture_.begin() + 4096));
  EXPECT_EQ(g_dma[1].bytes, std::vector<uint8_t>(game_picture_.begin() + 4096, game_picture_.end()));

  g_dma.clear();
  draw();  // steady: nothing rewritten
  EXPECT_TRUE(g_dma.empty());

  select(48);
  draw();
  EXPECT_EQ(hud_texture(), fu);

  // Another projectile: the game's own picture goes back.
  g_dma.clear();
  select(7);
  draw();
  EXPECT_EQ(hud_texture(), game_picture_);
  ASSERT_EQ(g_dma.size(), 2u);
  EXPECT_EQ(g_dma[0].bytes, std::vector<uint8_t>(fu.begin(), fu.begin() + 4096));

  // The option turned off while the icon shows: put back at once.
  select(0);
  // This draw puts the icon in again; without it the last comparison would hold with nothing put
  // back.
  draw();
  gt::shell().settings[47] = 0;
  draw();
  EXPECT_EQ(hud_texture(), game_picture_);
}

// Bytes red, green, blue, alpha of an A8R8G8B8 colour.
void put_rgba(std::vector<uint8_t>& out, uint32_t c) {
  out.insert(out.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), uint8_t(c >> 24)});
}

std::vector<uint8_t> linear_rgba(const testkit::XprTexture& t) {
  std::vector<uint8_t> out;
  for (uint8_t i : t.indexes) put_rgba(out, t.palette[i]);
  return out;
}

// A 5,120-byte picture: swizzled 64 x 64 texels and their palette.
std::vector<uint8_t> picture_rgba(const std::vector<uint8_t>& picture) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x)
      put_rgba(out, vxm_swizzled_texel(picture.data(), picture.data() + 4096, 64, 64, x, y));
  return out;
}

// Review: the three slots beside their sources, enlarged 8x.
TEST_F(ShurikenSwap, ReviewSheetOfTheThreeSlots) {
  testkit::ReviewSheet sheet(2, 8);
  sheet.add("syuri.spr", 32, 32, linear_rgba(star_).data());
  sheet.add("slot 0", 64, 64, picture_rgba(icon("syuri.spr")).data());
  sheet.add("fu_syuri.spr", 8, 8, linear_rgba(fu_).data());
  sheet.add("slot 1", 64, 64, picture_rgba(icon("fu_syuri.spr")).data());
  sheet.add("game.spr sprite 86", 64, 64, picture_rgba(game_picture_).data());
  // Item 0 goes in first so that slot 2 shows a picture that was put back, not one that was never
  // replaced.
  select(0);
  draw();
  select(7);
  draw();
  sheet.add("slot 2 (the game's own)", 64, 64, picture_rgba(hud_texture()).data());
  std::string error;
  const std::string path = sheet.write("game", "shuriken_icons", &error);
  ASSERT_FALSE(path.empty()) << error;
  printf("review sheet: %s\n", path.c_str());
}

// The archive has syuri.spr but no fu_syuri.spr. The failure met at item 48 holds for item 0 too,
// although its sheet is there; its opaque blue would show if it were swapped in. Four draws log
// the message just once.
TEST_F(ShurikenSwap, AMissingSheetLeavesTheGamesDrawingForTheRun) {
  spr({{"syuri.spr", sheet(texture(3, {0xFF0000FF, 0xFF0000FF}))}});
  select(48);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) draw();
  select(0);
  draw();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[HUD] Shuriken Icon: syuri.spr / fu_syuri.spr not read\n");
  EXPECT_EQ(hud_texture(), game_picture_);
  EXPECT_TRUE(g_dma.empty());
}

// A stale table entry whose pixels lie beyond the contiguous window is left
// alone.
TEST_F(ShurikenSwap, TexturesOutsideTheWindowAreNotTouched) {
  guest_write32(tex_header_ + 4, 0x07FFF800);  // its 4,096 bytes would cross the window's end
  select(0);
  draw();
  EXPECT_TRUE(g_dma.empty());
  // With the pixel address good again, the palette alone is out of range. No range may be
  // announced even then, so both have to be checked before the first write, or the picture would
  // be left half swapped.
  guest_write32(tex_header_ + 4, pixels_ & 0x7FFFFFFF);
  guest_write32(pal_header_ + 4, 0x0FFFF000);
  draw();
  EXPECT_TRUE(g_dma.empty());
  EXPECT_EQ(hud_texture(), game_picture_);
}

TEST_F(ShurikenSwap, NotInPlayLeavesTheTexture) {
  // The option is on and the item has an icon, so this word alone holds the swap back.
  guest_write32(IN_PLAY, 0);
  select(0);
  draw();
  EXPECT_EQ(hud_texture(), game_picture_);
}

}  // namespace
