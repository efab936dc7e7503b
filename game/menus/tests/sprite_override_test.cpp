// The sprite-drawing override's steps around the game's vertex building, on
// a synthetic guest with the game's sprite groups and textures laid by the
// kit and a shell table whose pad, prompt and binding answers the test sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stb_truetype.h>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/review_sheet.h"
#include "tests/kit/game/sprite_scene.h"
#include "tests/kit/game/synthetic_guest.h"

namespace {

using testkit::put_sprite_def;
using testkit::put_sprite_group;
using testkit::put_texture_entry;

// Tests what the sprite override does to a sprite's texture, corners and menu records around one
// draw. The fixture lays a synthetic guest and scene, and each test sets answers on the shared
// shell (pad, resolution, keys, scale), then draws sprites. It reads back the texture table,
// sprite definitions, vertices and recorded items from guest memory or the module's globals.
// Pictures are made on demand by a draw, so a test has to draw before it inspects a swap. Because
// the module's state outlives a test, it is reset both before and after each one.
constexpr uint32_t TEXTURE_TABLE = 0x008DBB28, PAUSE_PAGE = 0x00DA41D1;
constexpr uint32_t VERTICES = testkit::SPRITE_VERTICES, DRAW = testkit::SPRITE_DRAW;
constexpr uint32_t ENGINE_LEVEL = 0x00DA41C0, LEVELS = 0x00DA41D0;
constexpr uint32_t ENTRY_LIST = 0x00428E78, MENU_POINTERS = 0x0042A280;
constexpr uint32_t TEX_HEADER = 3, TEX_CATEGORIES = 4;
constexpr uint32_t TEX_HUD = testkit::SCENE_TEX_HUD, TEX_STRIP = testkit::SCENE_TEX_STRIP,
                   TEX_EXIT = testkit::SCENE_TEX_EXIT;
const uint32_t* const TEX_GROUP = testkit::SCENE_TEX_GROUP;

float f32_at(uint32_t va) { return testkit::guest_f32(va); }

class SpriteOverride : public ::testing::Test {
 protected:
  // The order matters: a guest that failed to come up stops here, before the scene is written into
  // its memory. A fatal failure in SetUp makes GoogleTest skip the test body but still run
  // TearDown.
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    reset();
    testkit::lay_sprite_scene();
  }
  // Runs after a failed assertion too. The environment is shared by the whole process, so a
  // variable left set by the edge inset test would change the draws of later tests.
  void TearDown() override {
    reset();
    unsetenv("VXM_D3D_NO_QUADSNAP");
    unsetenv("VXM_NO_EDGE_INSET");
    vxm_shell_install(nullptr);
  }
  // The modules under test keep their state in globals, which a new fixture object does not clear.
  // A module that gains state of its own and is drawn through here needs its reset added to this
  // list.
  static void reset() {
    vxm_sprite_override_reset_for_tests();
    vxm_controls_panel_reset_for_tests();
    vxm_menu_mode_reset_for_tests();
    vxm_menu_install_reset_for_tests();
    vxm_pause_tab_reset_for_tests();
    vxm_text_reset_for_tests();
  }
  static uint32_t header(uint32_t n) { return testkit::scene_header(n); }
  static uint32_t def(uint32_t sprite) { return vxm_sprite_def(sprite); }
  // Draws one sprite on an upright rectangle, 40 by 20 by default. The result is the guest address
  // of the texture table entry used, or 0 when the sprite is not to be drawn; tests rely on both
  // meanings.
  static uint32_t draw(uint32_t sprite, float x0 = 100, float y0 = 100, float x1 = 140, float y1 = 120,
                       uint16_t key = 0, float bright = 1, float alpha = 1) {
    return testkit::scene_draw(sprite, x0, y0, x1, y1, key, bright, alpha);
  }
  static void quad_vertex(uint32_t i, float x, float y, float u, float v) { testkit::scene_vertex(i, x, y, u, v); }
  static std::vector<uint32_t> pixels(uint32_t tex_header) { return testkit::scene_pixels(tex_header); }
  static uint32_t game_texture(uint32_t n, int32_t w, int32_t h, uint32_t colour,
                               const std::vector<uint32_t>* px = nullptr) {
    return testkit::scene_texture(n, w, h, colour, px);
  }
  // A reference to the kit's one shell table, so a field set here is what the override reads at
  // its next draw.
  testkit::SceneShell& shell_ = testkit::scene_shell();
  testkit::SyntheticGuest guest_;
};

// ---- Prompt swaps ------------------------------------------------------------------------

struct SwapCase {
  const char* name;
  // In the rows below, pad is -1 for the keyboard, 0 for Xbox, 1 for PlayStation and 2 for
  // Nintendo. The high resolution flag changes the outcome just for Xbox, which goes from the
  // game's pictures to set 2.
  int32_t pad, high;
  int32_t set;    // the pad set swapped in, -1 the game's pictures
  bool adjusted;  // sprite 12 has sprite 11's texel scale
};
const SwapCase kSwaps[] = {
    {"PlayStation", 1, 0, 0, true},        {"Nintendo", 2, 0, 1, true},
    {"Xbox high resolution", 0, 1, 2, false}, {"Xbox low resolution", 0, 0, -1, false},
    {"keyboard", -1, 0, -1, false},       {"keyboard, high resolution", -1, 1, -1, false},
    {"PlayStation, high resolution", 1, 1, 0, true},
};

TEST_F(SpriteOverride, SwapDecisionsPerPadSetAndResolution) {
  uint32_t game[3];
  for (uint32_t g = 0; g < 3; ++g) game[g] = header(TEX_GROUP[g]);
  // One sprite from each of the three texture groups; drawing it is what brings that group's swap
  // up to date.
  const uint32_t group_sprite[3] = {5, 11, 12};
  for (const SwapCase& c : kSwaps) {
    SCOPED_TRACE(c.name);
    // Start from another set's swap in place.
    shell_.pad = c.pad == 2 ? 1 : 2;
    shell_.high = 0;
    for (uint32_t sprite : group_sprite) ASSERT_NE(draw(sprite), 0u);
    shell_.pad = c.pad;
    shell_.high = c.high;
    for (uint32_t g = 0; g < 3; ++g) {
      // The entry's address stays the same through a swap, at 8 bytes per texture number; what
      // changes is the header stored in it.
      ASSERT_EQ(draw(group_sprite[g]), TEXTURE_TABLE + 8 * TEX_GROUP[g]);
      const uint32_t now = header(TEX_GROUP[g]);
      // Whatever header is in place, the lookup has to lead back to the game's own, both for a
      // swapped picture and for the game's header itself.
      EXPECT_EQ(vxm_game_tex_header(now), game[g]) << "group " << g;
      if (c.set < 0) {
        EXPECT_EQ(now, game[g]) << "group " << g;
      } else {
        EXPECT_EQ(now, vxm_picture_swaps[c.set][g].tex.header) << "group " << g;
        EXPECT_EQ(vxm_picture_swaps[c.set][g].state, 1);
        EXPECT_EQ(vxm_picture_swaps[c.set][g].tex.width, 64 * 4);
      }
    }
    // The two 16-bit fields at 20 and 22 hold sprite 12's texel scale, 24 by 24 in the game. The
    // PlayStation and Nintendo pictures need 64 by 32, and since each case starts from an adjusted
    // set, 24 here means the values were restored.
    EXPECT_EQ(guest_read16(def(12) + 20), c.adjusted ? 64 : 24);
    EXPECT_EQ(guest_read16(def(12) + 22), c.adjusted ? 32 : 24);
  }
}

TEST_F(SpriteOverride, PlayStationToKeyboardPutsTheGamesPicturesBackThenTheKeys) {
  const uint32_t game = header(0), game11 = header(TEX_GROUP[1]);
  draw(5);
  draw(11);
  ASSERT_EQ(header(0), vxm_picture_swaps[0][0].tex.header);
  shell_.pad = -1;
  shell_.keys = 1;
  draw(5);
  draw(11);
  const vxm_guest_tex* keys = vxm_key_strip_textures();
  ASSERT_NE(keys[0].header, 0u);
  EXPECT_EQ(header(0), keys[0].header) << "the player's keys in play";
  EXPECT_EQ(header(TEX_GROUP[1]), game11) << "no key picture for the shoulder sprite";
  // With no key pictures on offer the keyboard falls back to the game's header. This works only if
  // the swap to the keys saved that header and not the PlayStation one it replaced.
  shell_.keys = 0;
  draw(5);
  EXPECT_EQ(header(0), game) << "the game's header kept behind the keys";
  // And back to the pad: the pad swap records the game's header, not the keys'.
  shell_.keys = 1;
  // Puts the keys back in place first, so the following pad swap happens over a replaced header.
  // Recording that one as the game's would make a later restore bring back the keys.
  draw(5);
  shell_.pad = 1;
  shell_.keys = 0;
  draw(5);
  EXPECT_EQ(header(0), vxm_picture_swaps[0][0].tex.header);
  EXPECT_EQ(vxm_picture_swaps[0][0].game_header, game);
}

TEST_F(SpriteOverride, KeyboardPromptsShowFixedKeysInMenusAndBoundKeysInPlay) {
  shell_.pad = -1;
  shell_.keys = 1;
  draw(6);
  const vxm_guest_tex* keys = vxm_key_strip_textures();
  EXPECT_EQ(header(0), keys[0].header);
  // Marks a menu as up; the same sprite then takes the second key picture instead of the first.
  vxm_menu_mark();
  draw(6);
  EXPECT_EQ(header(0), keys[1].header);
  EXPECT_NE(pixels(keys[0].header), pixels(keys[1].header));
  EXPECT_EQ(keys[0].width, 512);
  EXPECT_EQ(keys[0].height, 128);
}

// A change of bindings or prompt readiness redraws a picture in the texture
// it already has: the arena does not grow.
TEST_F(SpriteOverride, StampChangeRemakesEveryPictureInItsOwnTexture) {
  struct Mode {
    int32_t pad, high, keys;
  };
  // Between them these modes reach the three pad sets, the key pictures and the four strips, so
  // the first pass makes each texture that later passes may redraw.
  const Mode modes[] = {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {-1, 0, 1}};
  auto all = [&] {
    for (const Mode& m : modes) {
      shell_.pad = m.pad;
      shell_.high = m.high;
      shell_.keys = m.keys;
      for (uint32_t sprite : {5u, 11u, 12u, 462u}) draw(sprite);
    }
  };
  all();
  // Taken after the first full pass, when the textures exist. Any growth from here on would mean a
  // redraw allocated a new texture instead of reusing its own.
  const uint32_t arena = xbox_ContiguousAllocatedBytes();
  const std::vector<uint32_t> before = pixels(vxm_picture_swaps[0][0].tex.header);
  const std::vector<uint32_t> keys_before = pixels(vxm_key_strip_textures()[0].header);
  // Changes what the shell would draw without raising its generation. The pictures must stay as
  // they are, since the generation is what tells the override that they are out of date.
  shell_.variant = 1;
  all();
  EXPECT_EQ(pixels(vxm_picture_swaps[0][0].tex.header), before) << "same stamp, not remade";
  ++shell_.generation;
  all();
  EXPECT_NE(pixels(vxm_picture_swaps[0][0].tex.header), before) << "remade at the next draw";
  EXPECT_EQ(xbox_ContiguousAllocatedBytes(), arena);
  EXPECT_EQ(vxm_picture_swaps[0][0].stamp, 2u);
  EXPECT_EQ(pixels(vxm_key_strip_textures()[0].header).size(), keys_before.size());
  for (int32_t e = 0; e < 4; ++e) EXPECT_NE(vxm_strip_texture(e), nullptr) << e;
}

TEST_F(SpriteOverride, KeyStripFollowsThePadSet) {
  const uint32_t game = header(TEX_STRIP);
  shell_.pad = 1;
  // Strip textures are indexed 0 for PlayStation, 1 for keys, 2 for Nintendo and 3 for high
  // resolution Xbox, an order that differs from the prompt sets.
  draw(464);
  ASSERT_NE(vxm_strip_texture(0), nullptr);
  EXPECT_EQ(header(TEX_STRIP), vxm_strip_texture(0)->header);
  EXPECT_EQ(vxm_strip_texture(0)->width, 128 * 4);
  shell_.pad = 0;
  draw(464);
  EXPECT_EQ(header(TEX_STRIP), game) << "low-resolution Xbox prompts are the game's";
  shell_.pad = -1;
  draw(467);
  ASSERT_NE(vxm_strip_texture(1), nullptr);
  EXPECT_EQ(header(TEX_STRIP), vxm_strip_texture(1)->header);
  // The game's art at the top of each 21-texel column stays over the cells.
  const std::vector<uint32_t> strip = pixels(vxm_strip_texture(1)->header);
  // The strip is four times the game's size and 512 wide, so row 10, column 40 falls on the game's
  // texel at column 10, row 2. Column 4 in the next check falls on the game's column 1, which must
  // stay transparent.
  EXPECT_EQ(strip[size_t(10) * 512 + 4 * 10], 0xFF303030u) << "inside an ornament column";
  EXPECT_EQ(strip[size_t(10) * 512 + 4 * 1] >> 24, 0u) << "outside it";
}

// ---- Edge inset, Controls panel, texture numbers ---------------------------------------

TEST_F(SpriteOverride, EdgeInsetAtRenderScaleTwo) {
  const uint32_t format = guest_read32(header(TEX_HUD) + 12);
  // Bits 20 to 23 of the format word hold the width as a power of two. Half a texel divided by the
  // render scale of 2 gives a quarter texel; for a 256-wide texture that is 0.25 / 256, about
  // 0.00098.
  const float k = 0.5f / float(1u << ((format >> 20) & 15)) * 0.5f;
  // Draws a quad with no upright or level edge, which the scene's rectangle draw cannot give. A
  // vertex is 28 bytes, with x and y at 0 and 4 and u and v at 20 and 24, so 28 + 20 is the second
  // corner's u.
  auto rotated = [] {
    std::memset(guest_ptr(DRAW), 0, 44);
    guest_write16(DRAW, 15);
    const float xs[4] = {100, 150, 140, 90}, ys[4] = {100, 110, 160, 150};
    const float us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
    for (uint32_t i = 0; i < 4; ++i) quad_vertex(i, xs[i], ys[i], us[i], vs[i]);
    const uint32_t entry = vxm_sprite_begin(DRAW);
    vxm_sprite_end(DRAW, VERTICES, entry != 0);
  };
  shell_.scale = 1;
  rotated();
  EXPECT_EQ(f32_at(VERTICES + 20), 0.0f);
  EXPECT_EQ(f32_at(VERTICES + 28 + 20), 1.0f);
  shell_.scale = 2;
  rotated();
  EXPECT_FLOAT_EQ(f32_at(VERTICES + 20), k) << "a quarter texel";
  EXPECT_FLOAT_EQ(f32_at(VERTICES + 28 + 20), 1 - k);
  EXPECT_FLOAT_EQ(f32_at(VERTICES + 56 + 24), 1 - k);
  draw(15);
  EXPECT_EQ(f32_at(VERTICES + 20), 0.0f) << "a corner-aligned quad is the renderer's to snap";
  // The reset goes with each change of the environment, so that nothing kept from the earlier
  // draws decides the next one. With snapping off, the upright quad takes the same inset as the
  // slanted one.
  vxm_sprite_override_reset_for_tests();
  setenv("VXM_D3D_NO_QUADSNAP", "1", 1);
  draw(15);
  EXPECT_FLOAT_EQ(f32_at(VERTICES + 20), k);
  vxm_sprite_override_reset_for_tests();
  // The snapping variable is still set here, so this also shows that turning the inset off wins
  // over it.
  setenv("VXM_NO_EDGE_INSET", "1", 1);
  rotated();
  EXPECT_EQ(f32_at(VERTICES + 20), 0.0f);
}

TEST_F(SpriteOverride, ControlsPanelMovesHudSpritesAway) {
  draw(15, 280, 180, 320, 220);
  EXPECT_EQ(f32_at(VERTICES), 280.0f) << "panel closed";
  vxm_controls_panel_tick(1);
  ASSERT_EQ(vxm_controls_panel_open(), 1);
  // The same 40 by 40 square as before, centred at (300, 200) and so inside the panel's 62 to 584
  // by 86 to 608. It is still drawn, but with its four corners moved far off screen.
  draw(15, 280, 180, 320, 220);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f32_at(VERTICES + 28 * i), -4096.0f);
    EXPECT_EQ(f32_at(VERTICES + 28 * i + 4), -4096.0f);
  }
  ASSERT_NE(draw(0x7F0B, 62, 86, 584, 608), 0u);
  EXPECT_EQ(f32_at(VERTICES), 62.0f) << "the panel itself";
  draw(15, 0, 0, 40, 40);
  EXPECT_EQ(f32_at(VERTICES), 0.0f) << "centred outside the panel's area";
}

TEST_F(SpriteOverride, TextureNumbersResolveOnlyWhenMade) {
  // Sprites 16 to 19 are laid with textures 1313, 1316, 1318 and 1301, one for each way a number
  // can resolve or fail to.
  EXPECT_EQ(draw(16), 0u) << "1313 before the panel is made";
  vxm_controls_panel_tick(1);
  EXPECT_EQ(draw(16), vxm_port_texture_entry(1313));
  EXPECT_NE(draw(16), 0u);
  EXPECT_EQ(draw(17), 0u) << "1316 is no port texture";
  EXPECT_EQ(draw(18), 0u) << "1318 is past them";
  EXPECT_EQ(draw(19), 0u) << "1301 with no header";
  // Lending 1301 another texture's header is enough for it to resolve, and the result is its own
  // entry in the game's table, not one of the port's.
  put_texture_entry(1301, header(TEX_HUD), 0);
  EXPECT_EQ(draw(19), TEXTURE_TABLE + 8 * 1301);
  EXPECT_EQ(draw(900), 0u) << "no definition";
  draw(197);
  EXPECT_EQ(shell_.title, 1u);
}

// ---- Pause tab and pointer items ---------------------------------------------------------

TEST_F(SpriteOverride, PauseTabHidesTwoSpritesAndRecordsTheBar) {
  ASSERT_EQ(testkit::lay_menu_font(), "");
  guest_write8(ENTRY_LIST, 0xFF);
  guest_write32(MENU_POINTERS, ENTRY_LIST);
  vxm_pause_tab_init();
  game_texture(TEX_EXIT, 128, 64, 0xFFB0A890u);
  ASSERT_EQ(vxm_pause_tab_ready(), 7);
  vxm_menu_mark();
  guest_write8(PAUSE_PAGE, 5);
  EXPECT_EQ(draw(390), 0u);
  EXPECT_EQ(draw(391), 0u);
  guest_write8(PAUSE_PAGE, 6);
  EXPECT_EQ(draw(390), 0u);
  guest_write8(PAUSE_PAGE, 3);
  EXPECT_NE(draw(390), 0u) << "other pages";
  guest_write8(PAUSE_PAGE, 5);
  // The page is still 5, so the sprite coming back shows that hiding needs both the page and a
  // menu being up.
  vxm_menu_mode_reset_for_tests();
  EXPECT_NE(draw(391), 0u) << "no menu up";
  draw(379, 80, 40, 160, 70);
  // A reference to the live record, so the checks further down see what the later draws wrote.
  const vxm_pause_drawn_state& d = vxm_pause_drawn;
  EXPECT_EQ(d.first_tab[0], 80.0f);
  EXPECT_EQ(d.first_tab[1], 40.0f);
  EXPECT_EQ(d.first_tab[2], 160.0f);
  EXPECT_EQ(d.first_tab[3], 70.0f);
  draw(375, 500, 42, 560, 72);
  EXPECT_EQ(d.exit_tab[0], 500.0f);
  // One half and one quarter are exact as floats, which lets the record be compared with plain
  // equality.
  draw(367, 0, 0, 10, 10, 0, 0.5f, 0.25f);
  EXPECT_EQ(d.frame_bright, 0.5f);
  EXPECT_EQ(d.frame_alpha, 0.25f);
}

TEST_F(SpriteOverride, PointerItemsAsTagged) {
  vxm_menu_mark();
  draw(7, 10, 20, 30, 40);
  guest_write8(PAUSE_PAGE, 1);
  draw(378, 100, 40, 150, 70);
  draw(379, 40, 40, 90, 70);
  vxm_menu_engine_pass();
  guest_write32(ENGINE_LEVEL, 1);
  // The current level is 1, whose record begins 48 bytes into the level table, and the selected
  // row is that record's second byte.
  guest_write8(LEVELS + 48 + 1, 5);
  ASSERT_EQ(vxm_engine_row(), 5);
  draw(15, 100, 50, 200, 90, 0x123, 0.5f, 0.5f);
  vxm_menu_item items[8];
  const int32_t n = vxm_menu_items(items, 8);
  ASSERT_GE(n, 4);
  // Gives the first item with the tag, or null. The two tabs share one tag, so they are counted in
  // a loop below instead of being looked up here.
  auto find = [&](uint32_t tag) -> const vxm_menu_item* {
    for (int32_t i = 0; i < n; ++i)
      if (items[i].tag == tag) return &items[i];
    return nullptr;
  };
  const vxm_menu_item* prompt = find(0x8B000000u);
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->index, 2u);
  EXPECT_EQ(prompt->kind, 3u);
  EXPECT_EQ(prompt->left, 10.0f);
  EXPECT_EQ(prompt->bottom, 40.0f);
  int tabs = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (items[i].tag != 0x7AB00000u) continue;
    ++tabs;
    EXPECT_EQ(items[i].kind, 1u);
    // The page was set to 1, so the tab with index 1 is at full highlight and the other is dimmed.
    EXPECT_EQ(items[i].highlight, items[i].index == 1 ? 1.0f : 0.4f) << items[i].index;
  }
  EXPECT_EQ(tabs, 2);
  // The draw's key 0x123 sits 12 bits up. The 25 and 10 match the 100 by 40 rectangle in units of
  // four, so the tag does not depend on the row's top, which goes into the index.
  const vxm_menu_item* row = find(0x5B000000u | 0x123000u | (25u << 6) | 10u);
  ASSERT_NE(row, nullptr);
  // The position is packed as left in the low half and top in the high half, here 100 and 50.
  EXPECT_EQ(row->index, 100u | 50u << 16);
  EXPECT_EQ(row->kind, 2u);
  // Brightness times alpha, 0.5 * 0.5.
  EXPECT_EQ(row->highlight, 0.25f);
}

// ---- Options relabel ----------------------------------------------------------------------

class Relabel : public SpriteOverride {
 protected:
  static constexpr uint32_t GOLD = 0xD8B040, PALE = 0xF0F0F0;
  // Text in the label face over a transparent picture, its upper half gold
  // and its lower half pale: the game's two-colour lettering.
  static std::vector<uint32_t> lettering(const char* text, int32_t w, int32_t h, float px, float x, float base,
                                         int32_t split) {
    std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
    vxm_menu_text_draw(mask.data(), w, h, vxm_label_face(), text, px, 1, x, base);
    std::vector<uint32_t> out(mask.size(), 0);
    // The threshold turns soft glyph edges into solid ink or nothing, so the art holds exactly two
    // ink colours. Dividing the index by the width gives the row that is compared with the split.
    for (size_t i = 0; i < out.size(); ++i)
      if (mask[i] > 128) out[i] = 0xFF000000u | (int32_t(i) / w < split ? GOLD : PALE);
    return out;
  }
  void lay(int32_t strip_w) {
    header_game_ = lettering("OPTIONS", 256, 64, 40, 60, 48, 30);
    game_texture(TEX_HEADER, 256, 64, 0, &header_game_);
    const uint32_t h = xbox_HeapAlloc(24, 4);
    put_sprite_def(h, 0, 0, 1, 1, TEX_HEADER);
    put_sprite_group(3, 573, 1, h);
    // The category strip: "EXIT" in sprite 589's sixth of the strip.
    strip_game_ = lettering("EXIT", strip_w, 32, 22, float(strip_w) * 5 / 6 + 2, 26, 16);
    game_texture(TEX_CATEGORIES, strip_w, 32, 0, &strip_game_);
    const uint32_t c = xbox_HeapAlloc(24 * 6, 4);
    for (uint32_t k = 0; k < 6; ++k) put_sprite_def(c + 24 * k, k / 6.0f, 0, (k + 1) / 6.0f, 1, TEX_CATEGORIES);
    put_sprite_group(4, 584, 6, c);
    // Entering settings mode comes last, once the header, the strip and their sprite definitions
    // are in guest memory for the relabelling to read.
    vxm_menu_install();
    vxm_recomp_menu_enter();
  }
  std::vector<uint32_t> header_game_, strip_game_;
};

TEST_F(Relabel, SettingsHeaderAndSixCategories) {
  lay(1024);
  const uint32_t game_header = header(TEX_HEADER), game_strip = header(TEX_CATEGORIES);
  float own[6][2];
  for (uint32_t k = 0; k < 6; ++k) {
    // A definition begins with left, top, right and bottom as floats, so offsets 0 and 8 are the
    // cell's horizontal edges. They are saved now because the relabelling moves them.
    own[k][0] = f32_at(def(584 + k));
    own[k][1] = f32_at(def(584 + k) + 8);
  }
  draw(573);
  const vxm_recomp_caption_swaps& c = vxm_recomp_captions;
  ASSERT_EQ(c.title.state, 1);
  EXPECT_EQ(header(TEX_HEADER), c.title.tex.header);
  EXPECT_EQ(c.title.game_header, game_header);
  // The ink colour by row: gold above row 30, pale below.
  const std::vector<uint32_t> made = pixels(c.title.tex.header);
  int gold = 0, pale = 0, swapped = 0;
  for (size_t i = 0; i < made.size(); ++i) {
    const uint32_t rgb = made[i] & 0xFFFFFF;
    const bool upper = int32_t(i) / 256 < 30;
    // Picks the counter to raise: gold below the split and pale above it both count as swapped.
    // Pixels of any other colour, such as blended glyph edges, are left out.
    if (rgb == GOLD) (upper ? gold : swapped) += 1;
    if (rgb == PALE) (upper ? swapped : pale) += 1;
  }
  EXPECT_GT(gold, 50);
  EXPECT_GT(pale, 50);
  EXPECT_EQ(swapped, 0);
  // Drawing one category is enough to replace the strip and move the edges of all six sprites, as
  // the loop below checks.
  draw(586);
  ASSERT_EQ(c.rows.state, 1);
  EXPECT_EQ(header(TEX_CATEGORIES), c.rows.tex.header);
  float last_right = 0;
  for (uint32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const float left = f32_at(def(584 + k)), right = f32_at(def(584 + k) + 8);
    EXPECT_EQ(c.row_left[k], left);
    EXPECT_EQ(c.own_left[k], own[k][0]);
    EXPECT_EQ(c.own_right[k], own[k][1]);
    // Cells must run left to right without overlapping, or a category would show part of its
    // neighbour's caption.
    EXPECT_GE(left, last_right);
    EXPECT_GT(right, left);
    EXPECT_LT(right, 1.0f);
    last_right = right;
  }
  // Leaving puts all of it back.
  vxm_recomp_pictures_off();
  EXPECT_EQ(header(TEX_HEADER), game_header);
  EXPECT_EQ(header(TEX_CATEGORIES), game_strip);
  for (uint32_t k = 0; k < 6; ++k) {
    EXPECT_EQ(f32_at(def(584 + k)), own[k][0]);
    EXPECT_EQ(f32_at(def(584 + k) + 8), own[k][1]);
  }
}

TEST_F(Relabel, TooNarrowAStripKeepsTheGamesWithOneLine) {
  lay(160);
  const uint32_t game_strip = header(TEX_CATEGORIES);
  testing::internal::CaptureStderr();
  // Twelve draws in all, each of which could try the strip again. The state of -1 has to stick
  // after the first refusal for the log to hold a single line.
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t k = 0; k < 6; ++k) draw(584 + k);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vxm_recomp_captions.rows.state, -1);
  EXPECT_EQ(header(TEX_CATEGORIES), game_strip);
  const std::string line = "[RECOMP] the Options category picture is not one read here: the game's\n";
  // This must be fatal: if the line were missing, adding 1 to npos would wrap to 0 and the next
  // search would pass for the wrong reason.
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "one line";
}

TEST_F(Relabel, OutsideSettingsModeNothingChanges) {
  lay(1024);
  // Undoes the settings mode that lay() entered while keeping the art. The title's state then
  // stays 0, not tried, as distinct from 1 for made and -1 for refused.
  vxm_menu_install_reset_for_tests();
  const uint32_t game_header = header(TEX_HEADER);
  draw(573);
  EXPECT_EQ(header(TEX_HEADER), game_header);
  EXPECT_EQ(vxm_recomp_captions.title.state, 0);
}

// The pictures for a person to look at: the relabelled captions beside the
// game's, the swapped prompt textures of each set, the key strips and both
// keyboard prompt pictures.
TEST_F(Relabel, ReviewSheet) {
  lay(1024);
  draw(573);
  draw(584);
  testkit::ReviewSheet sheet(2);
  // A failed assertion in here leaves just the lambda, so the remaining pictures are still added
  // to the sheet.
  auto add = [&](const std::string& caption, uint32_t tex_header) {
    int32_t w = 0, h = 0;
    uint32_t* p = vxm_guest_texture(tex_header, 0, &w, &h);
    ASSERT_NE(p, nullptr) << caption;
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
      // Reorders a 32-bit pixel with alpha on top into red, green, blue, alpha bytes: 0xFFB0A890
      // becomes B0 A8 90 FF.
      rgba[4 * i] = uint8_t(p[i] >> 16);
      rgba[4 * i + 1] = uint8_t(p[i] >> 8);
      rgba[4 * i + 2] = uint8_t(p[i]);
      rgba[4 * i + 3] = uint8_t(p[i] >> 24);
    }
    // The decoded pixels belong to the caller, and the sheet is given the converted copy instead.
    free(p);
    sheet.add(caption, w, h, rgba.data());
  };
  add("game header", vxm_recomp_captions.title.game_header);
  add("SETTINGS", vxm_recomp_captions.title.tex.header);
  add("game categories", vxm_recomp_captions.rows.game_header);
  add("six categories", vxm_recomp_captions.rows.tex.header);
  const char* const set_names[3] = {"PlayStation", "Nintendo", "Xbox high"};
  const int32_t pads[3][2] = {{1, 0}, {2, 0}, {0, 1}};
  for (int32_t set = 0; set < 3; ++set) {
    shell_.pad = pads[set][0];
    shell_.high = pads[set][1];
    // The draws come before the pictures are added, because a set's textures are made when a
    // sprite using them is drawn.
    for (uint32_t sprite : {5u, 11u, 12u, 462u}) draw(sprite);
    for (uint32_t g = 0; g < 3; ++g)
      add(std::string(set_names[set]) + " group " + std::to_string(g), vxm_picture_swaps[set][g].tex.header);
  }
  shell_.pad = -1;
  shell_.keys = 1;
  draw(462);
  draw(5);
  const char* const strip_names[4] = {"strip PlayStation", "strip keys", "strip Nintendo", "strip Xbox high"};
  for (int32_t e = 0; e < 4; ++e)
    if (vxm_strip_texture(e)) add(strip_names[e], vxm_strip_texture(e)->header);
  add("keys in play", vxm_key_strip_textures()[0].header);
  add("keys in menus", vxm_key_strip_textures()[1].header);
  std::string error;
  EXPECT_NE(sheet.write("menus", "sprite_override", &error), "") << error;
}

}  // namespace
