// The port's settings screen is the game's own options menu fed with a page
// table of our own: the installation adds the port's texts to the game's text
// table, rebuilds the option page's two variants and builds the six settings
// pages from the game's entry templates; the settings mode swaps the page
// table in and out. Everything lives on the guest heap for the whole run.
#include <cstdio>
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

// The game's text table: {u32 id, u32 text, u32 text in the second language}.
constexpr uint32_t TEXT_TABLE = 0x00436248, TEXT_COUNT = 0x00436270, TEXT_ROW = 12;
// The game's page table (10 records of 24 bytes) and the two words the menu
// system reads the table in use from.
constexpr uint32_t GAME_PAGES = 0x00429CB8, PAGE_WORD_A = 0x0042A28C, PAGE_WORD_B = 0x0042A2AC;
// The port's table holds the ten game pages, the six settings pages numbered 10 to 15 and one
// closing record, which makes 17.
constexpr uint32_t PAGE = 24, GAME_PAGE_COUNT = 10, PORT_PAGE_COUNT = 17;
// Entries are 28 bytes and the four templates below lie one entry apart, 0x00429968 + 28 being
// 0x00429984.
constexpr uint32_t ENTRY = 28;
constexpr uint32_t TEMPLATE_PLAIN = 0x00429968, TEMPLATE_VALUE = 0x00429984, TEMPLATE_3 = 0x004299A0,
                   TEMPLATE_4 = 0x004299BC;
// Entries here are 8 bytes apart and are found by the texture number at offset 16 of a sprite
// definition.
constexpr uint32_t TEXTURE_TABLE = 0x008DBB28;
constexpr uint8_t UNLOCKS_ACTION = 16;
// Both counts size the new text table before a row is written, so they must match what
// install_texts adds. The 40 are five aspect ratios with eight window sizes each.
constexpr uint32_t FIXED_TEXTS = 174, SIZE_LABELS = 40;

struct Text {
  uint32_t id;
  const char* text;
};
// Ids 0x20140 to 0x2015F and 0x201E0 to 0x201E7 must stay free in this list, because install_texts
// gives them to the window sizes.
constexpr Text TEXTS[] = {
    {0x20100, "PC Settings"},
    {0x20101, "Render Resolution"},
    {0x20102, "Anisotropic Filtering"},
    {0x20103, "Shadow Resolution"},
    {0x20104, "Display"},
    {0x20105, "V-Sync"},
    {0x20106, "Show FPS"},
    {0x20118, "Smooth"},
    {0x20119, "Original"},
    {0x2011A, "Original"},
    {0x2011B, "2x"},
    {0x2011C, "4x"},
    {0x2011D, "8x"},
    {0x2011E, "Fullscreen"},
    {0x2011F, "Windowed"},
    {0x20120, "Graphics and display settings of the PC version."},
    {0x20121, "The resolution the game is drawn at: the console's 720x480 times this."},
    {0x20122, "Keeps textures sharp at an angle; Off is the console's filtering."},
    {0x20123, "Sets the resolution of the character shadows."},
    {0x20124, "A window, the whole screen, or a window without a frame."},
    {0x20125, "No tearing. Mailbox: least delay. FIFO: steadiest. Adaptive: a late frame goes at once."},
    {0x20126, "Shows the frame rate in a corner of the screen."},
    {0x20127, "Adaptive"},
    {0x20128, "Mailbox"},
    {0x20129, "FIFO"},
    {0x2012A, "Window Size"},
    {0x2012B, "The size of the window when not full screen."},
    {0x2012C, "Borderless"},
    {0x2012D, "Aspect Ratio"},
    {0x2012E, "The shape of the picture and the window sizes offered."},
    {0x20160, "Skip Intros"},
    {0x20161, "Settings at Startup"},
    {0x20162, "Yes"},
    {0x20163, "No"},
    {0x20164, "Starts at the title screen, from the next start."},
    {0x20165, "Shows the settings screen before the game, from the next start."},
    {0x20166, "Resolution, texture filtering, anti-aliasing, shadows, the glow, and two options for slower PCs."},
    {0x20167, "Aspect ratio, window size, display mode, V-Sync, the FPS counter, the HUD and the intros."},
    {0x20168, "Positional audio and the speakers."},
    {0x20169, "Returns to the Recomp Settings screen."},
    {0x20170, "4:3"},
    {0x20171, "16:9"},
    {0x20172, "16:10"},
    {0x20173, "21:9"},
    {0x20174, "32:9"},
    {0x20180, "1x 720x480"},
    {0x20181, "2x 1440x960"},
    {0x20182, "3x 2160x1440"},
    {0x20183, "4x 2880x1920"},
    {0x20184, "5x 3600x2400"},
    {0x20185, "6x 4320x2880"},
    {0x20186, "7x 5040x3360"},
    {0x20187, "8x 5760x3840"},
    {0x20188, "9x 6480x4320"},
    {0x20189, "10x 7200x4800"},
    {0x20190, "Off"},
    {0x20191, "2x"},
    {0x20192, "4x"},
    {0x20193, "8x"},
    {0x20194, "16x"},
    {0x20198, "Off"},
    {0x20199, "2x"},
    {0x2019A, "4x"},
    {0x2019B, "8x"},
    {0x2019C, "Anti-Aliasing (MSAA)"},
    {0x2019D, "Smooths the edges of the 3D; 2x to 8x samples a pixel."},
    {0x2019E, "10x"},
    {0x201A0, "Infinite Health"},
    {0x201A1, "Infinite Ninpo"},
    {0x201A2, "Infinite Essence"},
    {0x201A3, "Kesh's health stays full. For this session only."},
    {0x201A4, "Ninpo is always ready. For this session only."},
    {0x201A5, "As much essence as can be held. For this session only."},
    {0x201A6, "Help for a hard spot: health, ninpo, essence, items and projectiles. Not saved. And the unlocks."},
    {0x201A7, "All Difficulties"},
    {0x201A8, "Every difficulty at New Game, Kuvor Dog to Master Kuvor."},
    {0x201A9, "Golden Scarabs"},
    {0x201AA, "All 50 Golden Scarabs: Tobrin gives every reward. For this session only."},
    {0x201AB, "All Costumes"},
    {0x201AC, "Every costume at the Costume Selection, and three it never offers."},
    {0x201AD, "Extra Costume"},
    {0x201AE, "Costumes in the game's files it never offers. From the next area."},
    {0x201B0, "Game's Choice"},
    {0x201B1, "Extra 1"},
    {0x201B2, "Extra 2"},
    {0x201B3, "Extra 3"},
    {0x201B4, "The keys, mouse buttons and controller buttons used in play."},
    {0x201B5, "Bloom"},
    {0x201B6, "The game's glow around bright things, steady and even at any resolution."},
    {0x201B7, "Quick Menu Pause"},
    {0x201B8, "The game pauses while the quick menu is open (once Kesh's action ends)."},
    {0x201B9, "Optional changes to how the game plays, each off unless chosen: the Quick Menu."},
    {0x201BA, "Infinite Items"},
    {0x201BB, "Infinite Projectiles"},
    {0x201BC, "Healing items, the Talisman of Rebirth and the Jewel of the Demon Seal are not used up.\nFor "
     "this session only."},
    {0x201BD, "Shuriken, smoke bombs, arrows and spears are not used up. For this session only."},
    {0x201C0, "Quick Menu"},
    {0x201C1, "A d-pad menu of weapons, Ninpo and items (Up and Down open it), at this size."},
    {0x201C2, "150%"},
    {0x201C3, "125%"},
    {0x201C4, "100%"},
    {0x201C5, "75%"},
    {0x201C6, "50%"},
    {0x201C7, "25%"},
    {0x201C8, "Off"},
    {0x201C9, "Positional Audio"},
    {0x201CA, "Sounds placed around you. Console: as on the Xbox. Mixed: brighter, easier to place. Clear: by "
     "level only."},
    {0x201CB, "HUD"},
    {0x201CC, "The health and Ninpo bar, weapons and the rest drawn over play. Off: a clear screen."},
    {0x201CD, "Console"},
    {0x201CE, "Clear"},
    {0x201CF, "Audio Output"},
    {0x201D0, "Speakers. Auto: 5.1 when the output device has 5.1 or 7.1 channels, else stereo. Needs a "
     "restart of the game."},
    {0x201D1, "Auto"},
    {0x201D2, "Stereo"},
    {0x201D3, "5.1"},
    {0x201D4, "Missions"},
    {0x201D5, "Arcade Orrivane"},
    {0x201D6, "Movie Theater"},
    {0x201D7, "Unlocks"},
    {0x201D8, "MISSIONS in the main menu without earning it."},
    {0x201D9, "ARCADE ORRIVANE in the main menu without earning it."},
    {0x201DA, "MOVIE THEATER in the main menu without earning it."},
    {0x201DB, "Difficulties, costumes and the main menu's extras (saved); weapons, armlets and scrolls (this "
     "session)."},
    {0x201DC, "Lower Detail Under Load"},
    {0x201DD, "Eases off detail when busy, as on the Xbox; Kesh's shadow may flicker."},
    {0x201DE, "Multithreaded Renderer"},
    {0x201DF, "Drawing on a thread of its own, for slower CPUs. Needs restart."},
    {0x201E8, "Intercept"},
    {0x201E9, "Tap guard as a hit lands to turn it aside (the Skelvar Pack's move Drevan left out)."},
    {0x201EA, "Off"},
    {0x201EB, "Drevan"},
    {0x201EC, "Skelvar"},
    {0x201ED, "All Weapons"},
    {0x201EE, "Every weapon, at Level 1 or at its highest level, with its ammunition. Turned off, they are "
     "taken back."},
    {0x201EF, "Essence-Only Charging"},
    {0x201F0, "Holding attack no longer charges an Ultimate Technique: only absorbing essence does."},
    {0x201F1, "Skip Any Cutscene"},
    {0x201F2, "Start skips any movie or in-game cutscene, watched before or not. Off: as on the Xbox."},
    {0x201F3, "Responsive Menus"},
    {0x201F4, "Start at the title, in a cutscene's opening wait and after equipping in the pause menu works at "
     "once."},
    {0x201F5, "All Armlets"},
    {0x201F6, "Every armlet and band. Turned off, they are taken back."},
    {0x201F7, "All Scrolls"},
    {0x201F8, "The Izuna Drop, Counter Attack and Guillotine Throw scrolls. Turned off, they are taken back."},
    {0x201F9, "One Hit Kill"},
    {0x201FA, "Any hit that hurts an enemy or a boss kills it. For this session only."},
    {0x201FB, "Mixed"},
    {0x201FC, "HUD Style"},
    {0x201FD, "Compact: the health bar, weapon and karma window smaller and nearer the screen's corners."},
    {0x201FF, "Compact"},
    {0x20200, "HUD Aspect"},
    {0x20201, "Corrected: the HUD in its own shape on a wide screen, not stretched across it."},
    {0x20202, "Stretched"},
    {0x20203, "Corrected"},
    {0x20204, "Talisman of Rebirth"},
    {0x20205, "Off: a Talisman of Rebirth is never used; at no health Kesh dies, the talismans kept."},
    {0x20206, "Bow Crosshair"},
    {0x20207, "On: a dot in the middle of the screen while aiming a bow in first person."},
    {0x20208, "Frame Interpolation"},
    {0x20209, "Experimental. Pictures between the game's frames, on a 120 Hz or faster display."},
    {0x2020A, "Off"},
    {0x2020B, "Full Rate"},
    {0x2020C, "Half Rate"},
    {0x2020D, "2x"},
    {0x2020E, "Original"},
    {0x2020F, "Reduced"},
    {0x20210, "On"},
    {0x20211, "Off"},
    {0x20212, "Off"},
    {0x20213, "Level 1"},
    {0x20214, "Max Level"},
    {0x20215, "Shuriken Icon"},
    {0x20216, "On: the HUD shows the Shuriken or Windmill Shuriken when one is equipped."},
};
// A text added without raising FIXED_TEXTS would make install_texts write past the end of its
// table, so the build stops here instead.
static_assert(sizeof TEXTS / sizeof TEXTS[0] == FIXED_TEXTS);

// Indexed by row code, so the order is fixed: code 5 gives 0x20101, "Render Resolution". Ids that
// TEXTS lacks, such as 0x20004, have to come from the rows copied from the game's table. Codes 4
// and 13 share one label.
constexpr uint32_t LABELS[VXM_ROW_CODES] = {
    0x20011, 0x20015, 0x20100, 0x20004, 0x20005, 0x20101, 0x20102, 0x20103, 0x20104, 0x20105, 0x20106,
    0x2012A, 0x2012D, 0x20005, 0x20160, 0x20161, 0x2019C, 0x201A0, 0x201A1, 0x201A2, 0x201A7, 0x201A9,
    0x201AB, 0x201AD, 0x201B5, 0x201B7, 0x201C0, 0x201BA, 0x201BB, 0x201C9, 0x201CB, 0x201CF, 0x201D4,
    0x201D5, 0x201D6, 0x201D7, 0x201DC, 0x201DE, 0x201E8, 0x201ED, 0x201EF, 0x201F1, 0x201F3, 0x201F5,
    0x201F7, 0x201F9, 0x201FC, 0x20200, 0x20204, 0x20206, 0x20208, 0x20215};

// A borrowed view of a static code array; n is written by hand and must equal the array's length.
struct Codes {
  const uint8_t* codes;
  uint32_t n;
};
constexpr uint8_t PAGE_10[] = {5, 6, 16, 7, 24, 36, 37, 50};
constexpr uint8_t PAGE_11[] = {12, 11, 8, 9, 10, 30, 46, 47, 14};
constexpr uint8_t PAGE_12[] = {29, 31};
constexpr uint8_t PAGE_13[] = {26, 25, 38, 40, 41, 42, 49, 51};
// These eight rows end with code 35, the one that gets UNLOCKS_ACTION. The 7 that
// vxm_recomp_menu_tick writes back is this page's last row index, so it has to follow any change
// of length here.
constexpr uint8_t PAGE_14[] = {17, 18, 19, 21, 27, 28, 45, 35};
constexpr uint8_t PAGE_15[] = {13};
// This list has no page record of its own; its entries and labels are built aside and kept in
// vxm_recomp_lists.
constexpr uint8_t UNLOCKS[] = {20, 22, 32, 33, 34, 39, 43, 44};
constexpr uint8_t OPTION_4[] = {0, 1, 3, 4};
constexpr uint8_t OPTION_2[] = {0, 4};
// Position m describes page 10 + m; install_pages and vxm_row_codes both rely on that offset.
constexpr Codes PAGES[6] = {{PAGE_10, 8}, {PAGE_11, 9}, {PAGE_12, 2}, {PAGE_13, 8}, {PAGE_14, 8}, {PAGE_15, 1}};

// Picks the game entry a row is copied from. A code not named here becomes a value row, so a new
// row of another kind needs a case both here and in values_of.
uint32_t template_of(uint8_t code) {
  switch (code) {
    case 0: case 2: case 35: return TEMPLATE_PLAIN;
    case 3: return TEMPLATE_3;
    case 4: case 13: return TEMPLATE_4;
    default: return TEMPLATE_VALUE;
  }
}

// Number of values of a value row; 0 keeps the template's.
uint32_t values_of(uint8_t code) {
  // The codes returning 0 are exactly those to which template_of gives something other than
  // TEMPLATE_VALUE, so their word at offset 12 stays as copied.
  switch (code) {
    case 0: case 2: case 35: case 3: case 4: case 13: return 0;
    case 5: return 9;
    case 6: case 7: return 4;
    case 9: case 12: case 16: case 23: return 3;
    case 11: return 6;
    case 26: return 10;
    default: return 1;
  }
}

struct State {
  // Set at the start of the installation, so one that ran short of memory is not tried again.
  bool installed = false;
  // Settings mode.
  uint8_t active = 0;
  // Whether the menu has been reported as seen since the mode began; the tick does not end the
  // mode before that.
  int32_t seen = 0;
  // The game's two page words as they were on entering, written back on leaving.
  uint32_t saved_a = 0, saved_b = 0;
};
State s;

// The host section lasts just for the allocation call and is over before the caller touches the
// new block. Callers take 0 as failure, and nothing here frees a block.
uint32_t heap(uint32_t size, uint32_t alignment) {
  VcpuHostSection section;
  return xbox_HeapAlloc(size, alignment);
}

// A text in its own guest-heap block; 0 when it cannot be had.
uint32_t guest_text(const char* text) {
  // The extra byte is for the closing zero, so "Off" takes four bytes.
  const uint32_t n = uint32_t(std::strlen(text)) + 1;
  const uint32_t va = heap(n, 1);
  if (va) std::memcpy(guest_ptr(va), text, n);
  return va;
}

// A guest-heap array of the label ids of n codes.
uint32_t label_list(const uint8_t* codes, uint32_t n) {
  // Element j belongs to codes[j], which keeps the labels parallel to the entry list built from
  // the same codes. Each code must be below VXM_ROW_CODES, as LABELS is read without a check.
  const uint32_t va = heap(4 * n, 4);
  for (uint32_t j = 0; va && j < n; ++j) guest_write32(va + 4 * j, LABELS[codes[j]]);
  return va;
}

// Closes a list of entries or of pages. Real records carry their own index in the first byte, so
// 255 there marks the end; the remaining bytes are zero.
void terminator(uint32_t va, uint32_t size) {
  std::memset(guest_ptr(va), 0, size);
  guest_write8(va, 255);
}

// Builds a larger table holding the game's rows followed by the port's, then points the game at
// it. The game's old rows are read but not changed.
void install_texts() {
  const uint32_t c = guest_read16(TEXT_COUNT);
  const uint32_t old = guest_read32(TEXT_TABLE);
  // This is the game's count plus 214. With 1000 game rows the block would be 1214 * 12 = 14568
  // bytes.
  const uint32_t total = c + FIXED_TEXTS + SIZE_LABELS;
  const uint32_t table = heap(total * TEXT_ROW, 4);
  // Without a table the game keeps its own; a game table that is not there
  // (count with no mapped rows) is not copied.
  if (!table) return;
  // When the old rows cannot be read their places are zeroed, not dropped, so the port's rows
  // begin at index c either way.
  if (c && xbox_guest_fits(old, uint64_t(c) * TEXT_ROW)) std::memcpy(guest_ptr(table), guest_ptr(old), c * TEXT_ROW);
  else std::memset(guest_ptr(table), 0, c * TEXT_ROW);
  uint32_t row = table + c * TEXT_ROW;
  // Appends one row and moves on. Both language columns point to the same guest string, so the
  // port's texts read alike in either language. If the string cannot be allocated, the row keeps
  // its id with a zero text address.
  auto put = [&](uint32_t id, const char* text) {
    const uint32_t va = guest_text(text);
    guest_write32(row, id);
    guest_write32(row + 4, va);
    guest_write32(row + 8, va);
    row += TEXT_ROW;
  };
  for (const Text& t : TEXTS) put(t.id, t.text);
  const vxm_shell* shell = vxm_shell_get();
  for (int32_t aspect = 0; aspect < 5; ++aspect) {
    int32_t count;
    {
      VcpuHostSection section;
      count = shell->size_count(aspect);
    }
    // Eight rows are written for each aspect ratio whatever the shell offers, because the total
    // above already counts them. Places beyond the offered sizes show "-".
    for (int32_t index = 0; index < 8; ++index) {
      // Numbers the sizes 0 to 39 across the aspect ratios; aspect 1, index 3 is 11.
      const uint32_t v = uint32_t(aspect * 8 + index);
      char text[32] = "-";
      if (index < count) {
        int32_t w = 0, h = 0;
        {
          VcpuHostSection section;
          shell->size_at(aspect, index, &w, &h);
        }
        snprintf(text, sizeof text, "%d x %d", w, h);
      }
      // The first 32 ids run from 0x20140 to 0x2015F. The next would be 0x20160, which is "Skip
      // Intros", so the last eight go to 0x201E0 onwards: aspect 4, index 2 gives v = 34 and id
      // 0x201E2.
      put(v < 32 ? 0x20140 + v : 0x201C0 + v, text);
    }
  }
  // The address is published after the rows are complete and before the larger count. In the other
  // order the game's shorter table would for a moment be paired with a count that runs past its
  // end.
  guest_write32(TEXT_TABLE, table);
  guest_write16(TEXT_COUNT, uint16_t(total));
}

// Rewrites a page record in place. Offset 2 holds the index of the last row, not the number of
// rows, so four codes store 3; n must therefore be at least 1.
void option_page(uint32_t record, const uint8_t* codes, uint32_t n) {
  guest_write8(record + 2, uint8_t(n - 1));
  guest_write32(record + 12, vxm_menu_entry_list(codes, n));
}

void install_pages() {
  // The address is stored even when it is 0, since vxm_recomp_menu_enter checks it to decide
  // whether the mode can start.
  const uint32_t pages = heap(PORT_PAGE_COUNT * PAGE, 4);
  vxm_recomp_pages = pages;
  if (!pages) return;
  std::memset(guest_ptr(pages), 0, PORT_PAGE_COUNT * PAGE);
  // The copy includes pages 4 and 6 as option_page has just rebuilt them, which is why
  // vxm_menu_install calls that first.
  std::memcpy(guest_ptr(pages), guest_ptr(GAME_PAGES), GAME_PAGE_COUNT * PAGE);
  // The root: the game's first five entries and a sixth like the fifth,
  // opening pages 10 to 15.
  const uint32_t root = heap(7 * ENTRY, 4);
  if (root) {
    const uint32_t game_root = guest_read32(GAME_PAGES + 12);
    for (uint32_t k = 0; k < 6; ++k) {
      // For k = 5 the source is entry 4 again, as the sixth row has no entry of its own to copy
      // here.
      const uint32_t from = game_root + ENTRY * (k < 5 ? k : 4);
      if (xbox_guest_fits(from, ENTRY)) std::memcpy(guest_ptr(root + ENTRY * k), guest_ptr(from), ENTRY);
      else std::memset(guest_ptr(root + ENTRY * k), 0, ENTRY);
      // Byte 0 is the row's index and byte 1 the page it opens, so row 2 opens page 12. Both are
      // written after the copy, which would otherwise bring the game's values back.
      guest_write8(root + ENTRY * k, uint8_t(k));
      guest_write8(root + ENTRY * k + 1, uint8_t(10 + k));
    }
    terminator(root + 6 * ENTRY, ENTRY);
  }
  guest_write32(pages + 12, root);
  // Last row index of the six root rows.
  guest_write8(pages + 2, 5);
  for (uint32_t m = 0; m < 6; ++m) {
    const uint32_t record = pages + PAGE * (10 + m);
    // Page 9 of the game serves as the model for the settings pages; the writes below replace the
    // fields that differ.
    std::memcpy(guest_ptr(record), guest_ptr(GAME_PAGES + 9 * PAGE), PAGE);
    guest_write8(record, uint8_t(10 + m));
    guest_write8(record + 2, uint8_t(PAGES[m].n - 1));
    guest_write8(record + 6, 0);
    // The same number as the root row that opens this page.
    guest_write8(record + 7, uint8_t(m));
    guest_write32(record + 12, vxm_menu_entry_list(PAGES[m].codes, PAGES[m].n));
    // Built from the same codes as the entries, so label j names entry j.
    vxm_recomp_lists.labels[m] = label_list(PAGES[m].codes, PAGES[m].n);
  }
  // Record 16 follows the last settings page and ends the table.
  terminator(pages + PAGE * 16, PAGE);
}

// Puts back the game's header when the texture-table entry of the sprite's
// texture still holds the swap's.
void header_back(uint32_t sprite, const vxm_caption_swap& swap) {
  // A state of zero or below means there is no swap to undo.
  if (swap.state <= 0) return;
  const uint32_t def = vxm_sprite_def(sprite);
  if (!def || !xbox_guest_fits(def, 24)) return;
  // The texture number at offset 16 selects an 8-byte entry whose first word is the header
  // address. Comparing that word with the swap's header leaves alone an entry that has since been
  // given another one.
  const uint32_t entry = TEXTURE_TABLE + 8 * guest_read32(def + 16);
  if (xbox_guest_fits(entry, 4) && guest_read32(entry) == swap.tex.header) guest_write32(entry, swap.game_header);
}

}  // namespace

// Guest address of the port's page table; 0 before the installation and also when the table could
// not be allocated.
uint32_t vxm_recomp_pages = 0;
uint32_t vxm_row_states = 0;
// Nonzero tells the tick that page 14's record has to be given its own rows again.
int32_t vxm_recomp_unlocks_shown = 0;
vxm_recomp_menu_lists vxm_recomp_lists = {};
vxm_recomp_caption_swaps vxm_recomp_captions = {};

// Codes out of range give 0 and do not read past LABELS.
uint32_t vxm_row_label(int32_t code) { return code >= 0 && code < VXM_ROW_CODES ? LABELS[code] : 0; }

// Lists 10 to 15 are the settings pages, while 4 and 6 are the two option pages rewritten at
// installation. Any other number gives a null pointer with *n set to 0, so a loop over the result
// does nothing.
const uint8_t* vxm_row_codes(int32_t list, uint32_t* n) {
  Codes c{nullptr, 0};
  if (list >= 10 && list <= 15) c = PAGES[list - 10];
  else if (list == VXM_UNLOCKS_LIST) c = {UNLOCKS, 8};
  else if (list == 4) c = {OPTION_4, 4};
  else if (list == 6) c = {OPTION_2, 2};
  *n = c.n;
  return c.codes;
}

// Builds a closed entry list on the guest heap and returns its address, or 0 without memory. Eight
// codes take (8 + 1) * 28 = 252 bytes.
uint32_t vxm_menu_entry_list(const uint8_t* codes, uint32_t n) {
  const uint32_t list = heap((n + 1) * ENTRY, 4);
  if (!list) return 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t e = list + ENTRY * j;
    const uint8_t code = codes[j];
    std::memcpy(guest_ptr(e), guest_ptr(template_of(code)), ENTRY);
    // The index replaces the one copied from the template, which would otherwise be the same in
    // rows sharing a template.
    guest_write8(e, uint8_t(j));
    // Code 5 stores 9 here; for a result of 0 the template's word stays.
    if (const uint32_t values = values_of(code)) guest_write32(e + 12, values);
    if (code == 35) guest_write8(e + 1, UNLOCKS_ACTION);
  }
  terminator(list + ENTRY * n, ENTRY);
  return list;
}

// Can be called from several entry points, since later calls return at once. A second pass would
// append the port's texts to the game's table again.
void vxm_menu_install(void) {
  if (s.installed) return;
  s.installed = true;
  install_texts();
  // Changes the game's own records, so the rebuilt option pages also show outside the settings
  // mode.
  option_page(GAME_PAGES + 4 * PAGE, OPTION_4, 4);
  option_page(GAME_PAGES + 6 * PAGE, OPTION_2, 2);
  install_pages();
  // Remembers page 14's own entry list, so that the tick can restore it after the unlocks were
  // shown in that page.
  vxm_recomp_lists.page14_entries = vxm_recomp_pages ? guest_read32(vxm_recomp_pages + PAGE * 14 + 12) : 0;
  vxm_recomp_lists.unlocks_entries = vxm_menu_entry_list(UNLOCKS, 8);
  vxm_recomp_lists.unlocks_labels = label_list(UNLOCKS, 8);
  vxm_recomp_lists.option4_labels = label_list(OPTION_4, 4);
  vxm_recomp_lists.option2_labels = label_list(OPTION_2, 2);
  vxm_row_states = heap(16, 4);
}

void vxm_pc_menu_init(void) {
  vxm_menu_install();
  vxm_pause_tab_init();
  vxm_general_page_init();
}

// Starts the settings mode by pointing both page words at the port's table. The mode ends in
// vxm_recomp_menu_tick, once vxm_recomp_menu_seen has been called.
void vxm_recomp_menu_enter(void) {
  vxm_menu_install();
  // Without the port's table the game's stays: a zero table would crash it.
  if (!vxm_recomp_pages) return;
  // Both words must be read before they are overwritten, as the tick restores exactly these
  // values.
  s.saved_a = guest_read32(PAGE_WORD_A);
  s.saved_b = guest_read32(PAGE_WORD_B);
  guest_write32(PAGE_WORD_A, vxm_recomp_pages);
  guest_write32(PAGE_WORD_B, vxm_recomp_pages);
  s.active = 1;
  // Clears a mark left from before, so the next tick cannot close the menu before it has been
  // shown.
  s.seen = 0;
}

int32_t vxm_recomp_menu_active(void) { return s.active; }

// Copies active, so a call outside the mode leaves the mark at 0.
void vxm_recomp_menu_seen(void) { s.seen = s.active; }

// Ends the mode on the first tick after the menu was seen; until then it returns without a change.
void vxm_recomp_menu_tick(void) {
  if (s.active != 1 || !s.seen) return;
  guest_write32(PAGE_WORD_A, s.saved_a);
  guest_write32(PAGE_WORD_B, s.saved_b);
  s.seen = 0;
  s.active = 0;
  // The table is kept for the next visit, so page 14 must get back its entry list and its last row
  // index, 7 for eight rows.
  if (vxm_recomp_unlocks_shown) {
    vxm_recomp_unlocks_shown = 0;
    if (vxm_recomp_pages) {
      guest_write32(vxm_recomp_pages + PAGE * 14 + 12, vxm_recomp_lists.page14_entries);
      guest_write8(vxm_recomp_pages + PAGE * 14 + 2, 7);
    }
  }
  vxm_recomp_pictures_off();
}

// Undoes the caption pictures: first the texture headers of the title and the rows, then the
// horizontal edges of the six row sprites, 584 to 589.
void vxm_recomp_pictures_off(void) {
  const vxm_recomp_caption_swaps& c = vxm_recomp_captions;
  header_back(573, c.title);
  header_back(584, c.rows);
  if (c.rows.state <= 0) return;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t def = vxm_sprite_def(584 + i);
    // Twelve bytes cover the left edge at offset 0 and the right edge at offset 8.
    if (!def || !xbox_guest_fits(def, 12)) continue;
    float left;
    std::memcpy(&left, guest_ptr(def), 4);
    // The edges are put back just where the left one is still the value recorded for the swap; a
    // definition changed since then keeps its values.
    if (left != c.row_left[i]) continue;
    std::memcpy(guest_ptr(def), &c.own_left[i], 4);
    std::memcpy(guest_ptr(def + 8), &c.own_right[i], 4);
  }
}

// Forgets the host-side state so that the next installation runs in full. Guest blocks and the
// changes made to the game's tables stay as they are.
void vxm_menu_install_reset_for_tests(void) {
  s = State{};
  vxm_recomp_pages = 0;
  vxm_row_states = 0;
  vxm_recomp_unlocks_shown = 0;
  vxm_recomp_lists = {};
  vxm_recomp_captions = {};
}
