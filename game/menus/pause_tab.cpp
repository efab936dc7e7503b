// The pause menu's seventh tab: the copied entry list with one more tab
// item, the tab's two pictures painted from the game's Exit plate, the page
// texture, the port sprite numbers, and the host steps of the three game
// routines that switch between six and seven tabs.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/menus_private.h"
#include "game/menus/pause_private.h"
#include "game/prompts/prompts.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// ENTRY_LIMIT, ITEM_LIMIT and LIST_LIMIT are bounds of this code: they stop a scan through guest
// memory that never meets its 0xFF end mark, and fix the size of the arrays in TabState.
constexpr uint32_t ENTRY_LIST = 0x00428E78, ENTRY_BYTES = 24, ENTRY_LIMIT = 256;
constexpr uint32_t MENU_POINTERS = 0x0042A280, MENU_POINTER_COUNT = 16;
constexpr uint32_t ITEM_BYTES = 28, ITEM_LIMIT = 64, LIST_LIMIT = 4;
constexpr uint32_t TEXTURE_TABLE = 0x008DBB28;
constexpr uint32_t EXIT_SPRITE = 375, LAST_GAME_TEXTURE = 1301;
constexpr uint32_t TAB_SPRITE = 0x7F00, FIRST_TEXTURE = 1302;

// Host-side record of the seventh tab. vxm_pause_tab_init fills the list fields,
// vxm_pause_tab_ready the textures and tables, and the step and lookup functions read both.
struct TabState {
  // -1 while not yet decided, so the next call tries again; 0 when the tab failed for good; 1 when
  // textures and definitions can be used.
  int32_t ready = -1;
  int32_t installed = 0;
  uint32_t copy = 0;
  // Parallel arrays: slot i pairs one of the game's item lists with its copy, and exit_byte[i]
  // belongs to the same pair. Only the first `lists` slots are valid.
  uint32_t lists_game[LIST_LIMIT] = {}, lists_copy[LIST_LIMIT] = {};
  // Byte 1 of the game's last item in each list, kept so that vxm_pause_tab_function_step can put
  // it back while six tabs are shown.
  uint8_t exit_byte[LIST_LIMIT] = {};
  int32_t lists = 0;
  vxm_guest_tex tex[3] = {};
  uint32_t entries = 0, defs = 0;  // 24-byte table entries, 72-byte definitions
};
TabState s_tab;

// The tab-switch prompts beside the tab bar: three 256 x 128 textures
// (keyboard, PlayStation, Nintendo) made once, a fourth of the prompt
// pictures' tab keys, all shown through texture 1311.
constexpr uint32_t KEY_SPRITE = 0x7F09, KEY_TEXTURE = 1311;
constexpr int32_t KEY_W = 256, KEY_H = 128;
struct TabKeys {
  // Index 0 is the keyboard, 1 and 2 the two pads, in the order of the shell's pad_set values;
  // index 3 holds the prompt pictures and is created on first need.
  vxm_guest_tex tex[4] = {};
  uint32_t entry = 0, defs = 0;  // 8-byte texture-table entry, two 24-byte definitions
  int32_t built = 0, given_up = 0;
  int32_t prompts = 0;        // 1 while the fourth texture is in use
  int32_t prompts_off = 0;    // the prompt pictures' keys could not be had: for good
  // Last seen mix of prompt readiness and bind generation. The start value makes the first
  // comparison in vxm_tab_keys_draw differ, so the fourth texture gets painted.
  uint32_t stamp = 0xFFFFFFFFu;
  uint32_t calls = 0;
};
TabKeys s_keys;

// The costume pictures live in the integration library, which a plain link
// lists before this one: reached weakly, absent in binaries without them.
#pragma weak vxm_extra_costume_made

bool has_tabs(uint8_t kind) { return kind == 0 || kind == 1 || kind == 14; }

}  // namespace

// Builds the longer menu data in guest memory and redirects the game to it. The game's own lists
// are only read, so six-tab behaviour remains possible when the pictures fail later.
void vxm_pause_tab_init(void) {
  TabState& t = s_tab;
  // The variable only has to exist; its value is not looked at. Once installed, a further call
  // changes nothing.
  if (getenv("VXM_NO_SETTINGS_TAB") || t.installed) return;
  uint32_t n = 0;
  while (n < ENTRY_LIMIT && xbox_guest_fits(ENTRY_LIST + ENTRY_BYTES * n, ENTRY_BYTES) &&
         guest_read8(ENTRY_LIST + ENTRY_BYTES * n) != 0xFF)
    ++n;
  // The loop also stops when an entry doesn't fit in guest memory, so stopping alone doesn't prove
  // that an end mark was found.
  if (n == ENTRY_LIMIT || !xbox_guest_fits(ENTRY_LIST + ENTRY_BYTES * n, ENTRY_BYTES)) {
    vxm_log("[SETTINGS] the pause menu's entry list has no end: no Settings tab\n");
    return;
  }
  // One more than n so that the 0xFF entry is copied too; vxm_pause_tab_function_step walks the
  // copy until that mark.
  uint32_t copy = xbox_HeapAlloc(ENTRY_BYTES * (n + 1), 4);
  if (!copy) return;
  memcpy(guest_ptr(copy), guest_ptr(ENTRY_LIST), ENTRY_BYTES * (n + 1));
  for (uint32_t e = 0; e < n; ++e) {
    uint32_t entry = copy + ENTRY_BYTES * e;
    // Only entries of these kinds have a tab item list at offset 12, so the pointers of other
    // kinds are left as copied.
    if (!has_tabs(guest_read8(entry))) continue;
    uint32_t list = guest_read32(entry + 12);
    // Several entries can share one item list. They must share its copy as well, or each would
    // take a slot of its own and the four slots could run out.
    int32_t known = -1;
    for (int32_t i = 0; i < t.lists; ++i)
      if (t.lists_game[i] == list) known = i;
    if (known >= 0) {
      guest_write32(entry + 12, t.lists_copy[known]);
      continue;
    }
    // From here on, each `continue` leaves the entry pointing at the game's own list, which is
    // still valid.
    if (t.lists == int32_t(LIST_LIMIT)) continue;
    uint32_t k = 0;
    while (k < ITEM_LIMIT && xbox_guest_fits(list + ITEM_BYTES * k, ITEM_BYTES) &&
           guest_read8(list + ITEM_BYTES * k) != 0xFF)
      ++k;
    if (k == 0 || k == ITEM_LIMIT || !xbox_guest_fits(list + ITEM_BYTES * k, ITEM_BYTES)) continue;
    // Room for the k game items, the added one and a new end mark: with k = 6 that is 8 slots, 0
    // to 5 copied, 6 added and 7 the end.
    uint32_t items = xbox_HeapAlloc(ITEM_BYTES * (k + 2), 4);
    if (!items) continue;
    memcpy(guest_ptr(items), guest_ptr(list), ITEM_BYTES * (k + 1));
    uint32_t added = items + ITEM_BYTES * k;
    // The added item starts as a clone of the last game item and overwrites the copied end mark,
    // so every field not set below has a value the game already uses.
    memcpy(guest_ptr(added), guest_ptr(added - ITEM_BYTES), ITEM_BYTES);
    // Byte 0 is the item's index in the list: the clone of item 5 becomes item 6.
    guest_write8(added, uint8_t(k));
    memset(guest_ptr(added + ITEM_BYTES), 0, ITEM_BYTES);
    guest_write8(added + ITEM_BYTES, 0xFF);
    t.lists_game[t.lists] = list;
    t.lists_copy[t.lists] = items;
    // Read from the last game item, one slot before the added one, while it still has its original
    // value.
    t.exit_byte[t.lists] = guest_read8(added - ITEM_BYTES + 1);
    ++t.lists;
    guest_write32(entry + 12, items);
  }
  // Done last, when the copy is complete, so no menu pointer ever leads to a half-built list.
  // Slots that hold some other list are left alone.
  for (uint32_t i = 0; i < MENU_POINTER_COUNT; ++i)
    if (guest_read32(MENU_POINTERS + 4 * i) == ENTRY_LIST) guest_write32(MENU_POINTERS + 4 * i, copy);
  t.copy = copy;
  t.installed = 1;
}

// Returns the number of tabs, 7 or 6, and builds the pictures on the first call that can. Once
// `ready` is decided the answer is immediate, so callers may ask each frame.
int32_t vxm_pause_tab_ready(void) {
  TabState& t = s_tab;
  if (t.ready >= 0 || !t.installed) return t.ready == 1 ? 7 : 6;
  // This lookup and the font match below return with `ready` still -1, so a call made too early is
  // simply repeated later.
  uint32_t def = vxm_sprite_def(EXIT_SPRITE);
  if (!def) return 6;
  // Set before the match is tried and left set afterwards; vxm_tab_word switches it off for its
  // own drawing and restores it.
  vxm_menu_game_font = 1;
  if (!vxm_menu_font_match()) return 6;
  // Marked as failed before the real work: every return below this line, except the last, means
  // six tabs for good.
  t.ready = 0;
  uint32_t number = guest_read32(def + 16);
  // The number comes from guest memory and indexes the texture table, so it has to be in the
  // game's range first.
  if (number > LAST_GAME_TEXTURE) return 6;
  uint32_t header = guest_read32(TEXTURE_TABLE + 8 * number), second = guest_read32(TEXTURE_TABLE + 8 * number + 4);
  int32_t w = 0, h = 0;
  uint32_t* pixels = header ? vxm_guest_texture(header, second, &w, &h) : nullptr;
  // vxm_tab_picture handles plates up to 256 x 128 only. The pixels may be null here, which free
  // accepts.
  if (!pixels || w > 256 || h > 128) {
    free(pixels);
    vxm_log("[OPTIONS] the Exit plate is not one read here: six tabs\n");
    return 6;
  }
  // The low byte of the plate's word at offset 12 is handed on, so the new textures are created
  // with the same setting as the plate.
  uint32_t low = guest_read32(header + 12) & 0xFF;
  bool made = vxm_tab_face() && vxm_body_face() && vxm_guest_texture_create(&t.tex[0], w, h, low) &&
              vxm_guest_texture_create(&t.tex[1], w, h, low) &&
              vxm_guest_texture_create(&t.tex[2], VXM_PAGE_SIDE, VXM_PAGE_SIDE, low);
  // Chained so that one test of `defs` covers every failure above: a missing face or texture
  // leaves `entries` 0, and that leaves `defs` 0.
  t.entries = made ? xbox_HeapAlloc(24, 4) : 0;
  t.defs = t.entries ? xbox_HeapAlloc(72, 4) : 0;
  if (!t.defs) {
    free(pixels);
    return 6;
  }
  // The plate's pixels are edited in place and uploaded, then the same buffer is cleared and
  // reused for the glow, which has the same size.
  vxm_tab_picture(pixels, w, h);
  vxm_guest_texture_upload(&t.tex[0], pixels);
  std::fill(pixels, pixels + size_t(w) * size_t(h), 0u);
  vxm_tab_glow_picture(pixels, w, h);
  vxm_guest_texture_upload(&t.tex[1], pixels);
  free(pixels);
  const uint16_t sizes[3][2] = {{uint16_t(w), uint16_t(h)}, {uint16_t(w), uint16_t(h)}, {450, 450}};
  // Entry i and definition i belong together: sprite 0x7F00 + i finds definition i, which names
  // texture 1302 + i, which vxm_pause_tab_texture_entry maps back to entry i.
  for (uint32_t i = 0; i < 3; ++i) {
    guest_write32(t.entries + 8 * i, t.tex[i].header);
    guest_write32(t.entries + 8 * i + 4, second);
    const float rect[4] = {0, 0, 1, 1};
    uint32_t d = t.defs + 24 * i;
    // A definition is four floats for the texture rectangle, the texture number at 16, then width
    // and height as 16-bit values at 20 and 22.
    memcpy(guest_ptr(d), rect, sizeof rect);
    guest_write32(d + 16, FIRST_TEXTURE + i);
    guest_write16(d + 20, sizes[i][0]);
    guest_write16(d + 22, sizes[i][1]);
  }
  // The page code gets its own copy of the record, handed over before `ready` becomes 1.
  vxm_pause_page_tex = t.tex[2];
  t.ready = 1;
  vxm_log("[SETTINGS] pause menu tab ready (textures at %08X %08X %08X)\n", t.tex[0].pixels, t.tex[1].pixels,
          t.tex[2].pixels);
  return 7;
}

// Guest address of the 8-byte table entry for a port texture, or 0 when the number isn't one of
// these or isn't built yet. Example: 1303 gives entries + 8.
uint32_t vxm_pause_tab_texture_entry(uint32_t number) {
  if (number == KEY_TEXTURE) return s_keys.built ? s_keys.entry : 0;
  if (s_tab.ready != 1 || number < FIRST_TEXTURE || number > FIRST_TEXTURE + 2) return 0;
  return s_tab.entries + 8 * (number - FIRST_TEXTURE);
}

// Definition address for any sprite number. Port numbers are answered here, and the rest go on to
// the game's own table.
uint32_t vxm_tab_sprite_def(uint32_t sprite) {
  if (sprite >= TAB_SPRITE && sprite <= TAB_SPRITE + 2)
    return s_tab.ready == 1 ? s_tab.defs + 24 * (sprite - TAB_SPRITE) : 0;
  if (sprite == 0x7F08 || sprite == 0x7F0B || sprite == 0x7F0F) return vxm_port_sprite_def(sprite);
  if (sprite == 0x7F0C || sprite == 0x7F0D) {
    uint32_t def = 0;
    // The symbol is weak, so its address is null in a binary without that library and must be
    // tested before the call. Sprites 0x7F0C and 0x7F0D ask for pictures 1 and 2.
    if (&vxm_extra_costume_made) vxm_extra_costume_made(int32_t(sprite - 0x7F0B), &def, nullptr);
    return def;
  }
  if (sprite == KEY_SPRITE || sprite == KEY_SPRITE + 1)
    return s_keys.built ? s_keys.defs + 24 * (sprite - KEY_SPRITE) : 0;
  // Port numbers not handled above, such as 0x7F03, end here as "no sprite" instead of reaching
  // the game's lookup.
  if (sprite >= TAB_SPRITE && sprite <= 0x7F0F) return 0;
  return vxm_sprite_def(sprite);
}

// The game's sprite-definition lookup: the sprite number in eax's low half,
// the definition's address (0 for none) back in eax.
extern "C" void sub_0021A960(void) {
  RECOMP_ENTRY(0x0021A960);
  g_regs.eax = vxm_tab_sprite_def(g_regs.eax & 0xFFFF);
  RECOMP_RET(0);
}

// Makes the copied lists agree with the current tab count. It runs in both directions, since the
// count can still go from six to seven once the font and the plate are available.
void vxm_pause_tab_function_step(void) {
  TabState& t = s_tab;
  if (!t.installed) return;
  int32_t tabs = vxm_pause_tab_ready();
  // The copy has an end mark within ENTRY_LIMIT, because init refused any list without one.
  for (uint32_t e = 0; guest_read8(t.copy + ENTRY_BYTES * e) != 0xFF && e < ENTRY_LIMIT; ++e) {
    uint32_t entry = t.copy + ENTRY_BYTES * e;
    if (!has_tabs(guest_read8(entry))) continue;
    // Byte 2 takes the last tab's index: 6 with seven tabs, 5 with six.
    guest_write8(entry + 2, uint8_t(tabs - 1));
    uint32_t list = guest_read32(entry + 12);
    // Only lists copied by init are touched; an entry that kept the game's list matches no slot.
    for (int32_t i = 0; i < t.lists; ++i) {
      if (t.lists_copy[i] != list) continue;
      // With seven tabs item 5 is no longer the exit item, so its byte 1 becomes 0xFF, as does
      // that of item 6; with six tabs the saved game value returns.
      guest_write8(list + ITEM_BYTES * 5 + 1, tabs == 7 ? 0xFF : t.exit_byte[i]);
      if (tabs == 7) guest_write8(list + ITEM_BYTES * 6 + 1, 0xFF);
    }
  }
}

// Squeezes the game's six tab positions to 88 percent to make room for a seventh at 540. Example:
// a game x of 180 becomes 100 * 0.88 + 74 = 162.
int32_t vxm_tab_bar_x(int32_t index, int32_t game_x) {
  if (index >= 6) return 540;
  return int32_t(std::lround(float(game_x - 80) * 0.88f)) + 74;
}

// Returns 1 when the page was handled here and 0 otherwise. Page 5 is Settings and the exit plate
// has moved to 6, which holds only while seven tabs are shown.
int32_t vxm_pause_frame_page(int32_t page) {
  if (vxm_pause_tab_ready() != 7) return 0;
  if (page == 5) vxm_settings_page_step();
  else if (page == 6) vxm_exit_plate_step();
  else return 0;
  return 1;
}

void vxm_pause_frame_enter(void) {
  vxm_menu_mark();
  vxm_aspect_menu_running();
}

// Resets the host records only; guest allocations and redirected menu pointers stay as they are.
void vxm_pause_tab_reset_for_tests(void) {
  s_tab = TabState{};
  s_keys = TabKeys{};
  vxm_pause_drawn = vxm_pause_drawn_state{};
}

// ---- The tab-switch prompts -----------------------------------------------------------

vxm_pause_drawn_state vxm_pause_drawn = {};

// Only for the log line; programs without the input devices have none.
extern "C" int32_t xbox_InputKeyboardActive(void) __attribute__((weak));

namespace {

bool tab_log() {
  static const bool on = getenv("VXM_TAB_LOG") != nullptr;
  return on;
}

// Sets the texture rectangle of both key sprites and leaves the rest of each definition alone. The
// drawn keys fill 84 x 92 pixels of a 128-wide cell, hence 84/256 = 0.328125 and 92/128 = 0.71875;
// the prompt pictures fill their whole half.
void key_rects(int32_t prompts) {
  static constexpr float MADE[2][4] = {{0, 0, 0.328125f, 0.71875f}, {0.5f, 0, 0.828125f, 0.71875f}};
  static constexpr float PROMPTS[2][4] = {{0, 0, 0.5f, 1}, {0.5f, 0, 1, 1}};
  for (uint32_t i = 0; i < 2; ++i) memcpy(guest_ptr(s_keys.defs + 24 * i), prompts ? PROMPTS[i] : MADE[i], 16);
}

// The three key textures and their sprites; 0 when guest memory ran out.
bool build_keys() {
  TabKeys& k = s_keys;
  std::vector<uint32_t> px(size_t(KEY_W) * KEY_H);
  for (int32_t i = 0; i < 3; ++i) {
    std::fill(px.begin(), px.end(), 0u);
    vxm_pic_target t{px.data(), KEY_W, KEY_H};
    for (int32_t cell = 0; cell < 2; ++cell) {
      const float x = 128.0f * float(cell);
      if (i == 0) {
        vxm_key_picture_draw(&t, cell ? 8 : 20, x, 0, 84, 92);  // E, Q
        continue;
      }
      // A dark plate with round corners under the pad's trigger picture.
      for (int32_t y = 0; y < 92; ++y)
        for (int32_t c = 0; c < 84; ++c) {
          // Distance from the pixel centre to an inner rectangle from 17 to 67 across and 17 to 75
          // down; it is 0 inside. Rounding comes from measuring both axes together: at pixel (0,
          // 0) both are 16.5, about 23.3 in all, so the cover is 0.
          const float dx = std::max({17.0f - (float(c) + 0.5f), float(c) + 0.5f - 67.0f, 0.0f});
          const float dy = std::max({17.0f - (float(y) + 0.5f), float(y) + 0.5f - 75.0f, 0.0f});
          const float cover = std::clamp(16.5f - std::hypot(dx, dy), 0.0f, 1.0f);
          uint32_t& p = px[size_t(y) * KEY_W + size_t(x) + size_t(c)];
          if (cover > 0) p = menus::blend_over(p, 0x26262B, cover);
        }
      // Row 6 is the left cell's button and row 7 the right cell's; i selects the pad.
      const int32_t row = cell ? 7 : 6;
      const char* name = ptab::shell_call([i, row](const vxm_shell& s) { return s.pad_picture(i, row); });
      vxm_pad_button_draw(&t, name, x + 4, 4, 76, 84);
    }
    if (!vxm_guest_texture_create(&k.tex[i], KEY_W, KEY_H, 0)) return false;
    vxm_guest_texture_upload(&k.tex[i], px.data());
  }
  k.entry = xbox_HeapAlloc(8, 4);
  k.defs = k.entry ? xbox_HeapAlloc(48, 4) : 0;
  if (!k.defs) return false;
  // Starts on the keyboard texture; vxm_tab_keys_draw rewrites both words to change the picture
  // without touching the sprites.
  guest_write32(k.entry, k.tex[0].header);
  guest_write32(k.entry + 4, k.tex[0].header);
  for (uint32_t i = 0; i < 2; ++i) {
    guest_write32(k.defs + 24 * i + 16, KEY_TEXTURE);
    guest_write16(k.defs + 24 * i + 20, 64);
    guest_write16(k.defs + 24 * i + 22, 32);
  }
  key_rects(0);
  k.built = 1;
  return true;
}

// The prompt pictures' Q and E side by side in the fourth texture; false
// when they cannot be had.
bool prompt_keys() {
  TabKeys& k = s_keys;
  const vxm_gp_picture* q = vxm_gp_tab_key(0);
  const vxm_gp_picture* e = vxm_gp_tab_key(1);
  // Each picture must fill exactly half of the 256 x 128 texture, because the copy below reads 128
  // x 128 pixels without further checks.
  auto fits = [](const vxm_gp_picture* p) { return p && p->made && p->pixels && p->width == 128 && p->height == 128; };
  if (!fits(q) || !fits(e)) return false;
  // Created once; later calls only upload new pixels into it.
  if (!k.tex[3].header && !vxm_guest_texture_create(&k.tex[3], KEY_W, KEY_H, 0)) return false;
  std::vector<uint32_t> px(size_t(KEY_W) * KEY_H);
  for (int32_t y = 0; y < KEY_H; ++y)
    for (int32_t x = 0; x < KEY_W; ++x) {
      const uint8_t* b = (x < 128 ? q : e)->pixels + 4 * (size_t(y) * 128 + size_t(x % 128));
      // Reorders bytes stored as red, green, blue, alpha into a word with alpha on top.
      px[size_t(y) * KEY_W + size_t(x)] = uint32_t(b[3]) << 24 | uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    }
  vxm_guest_texture_upload(&k.tex[3], px.data());
  return true;
}

}  // namespace

// Draws the two keys at either side of the tab bar, using the first tab's rectangle recorded in
// vxm_pause_drawn.
void vxm_tab_keys_draw(void) {
  TabKeys& k = s_keys;
  const vxm_pause_drawn_state& d = vxm_pause_drawn;
  // The counter moves only while logging is on, so the log gets one line per 120 calls.
  const bool log = tab_log() && ++k.calls % 120 == 0;
  if (log)
    vxm_log("[TAB] tick: kbm %d first %.1f..%.1f\n", xbox_InputKeyboardActive ? xbox_InputKeyboardActive() : 0,
            double(d.first_tab[0]), double(d.first_tab[2]));
  const int32_t p = ptab::shell_call([](const vxm_shell& s) { return s.pad_set(); });
  // An empty rectangle, as in a freshly reset state, means no tab position is known to line up
  // with.
  if (p == 0 || d.first_tab[0] >= d.first_tab[2] || k.given_up) return;
  // Needed even when the prompt pictures will be shown, since build_keys also makes the table
  // entry and the definitions.
  if (!k.built && !build_keys()) {
    k.given_up = 1;
    return;
  }
  int32_t prompts = 0;
  if (vxm_gp_ready()) {
    if (p >= 1) return;
    // Readiness sits in the low bit and the bind generation above it, so a rebinding changes the
    // stamp and the keys are repainted; an unchanged stamp saves the upload.
    const uint32_t stamp =
        uint32_t(vxm_gp_ready()) + 2 * ptab::shell_call([](const vxm_shell& s) { return s.bind_generation(); });
    if (!k.prompts_off && stamp != k.stamp) {
      k.stamp = stamp;
      // A single failure sets this for good, and the keyboard texture is used from then on.
      k.prompts_off = !prompt_keys();
    }
    prompts = !k.prompts_off;
  }
  // A negative pad set counts as the keyboard, index 0.
  const vxm_guest_tex& tex = k.tex[prompts ? 3 : std::max(p, 0)];
  guest_write32(k.entry, tex.header);
  guest_write32(k.entry + 4, tex.header);
  // `prompts` starts at 0, matching the key_rects(0) call in build_keys, so the rectangles are
  // rewritten only on a change.
  if (prompts != k.prompts) {
    key_rects(prompts);
    k.prompts = prompts;
  }
  // Centred on the first tab: a tab from y 100 to 140 gives 120 - 18.5 = 101.5, rounded to 102.
  const int32_t y = int32_t(std::lround((d.first_tab[1] + d.first_tab[3]) / 2 - 18.5f));
  if (log) vxm_log("[TAB] keys at y %d\n", y);
  const float alpha = std::min(d.frame_alpha / 0.85f, 1.0f), bright = d.frame_bright;
  const int32_t dy = prompts ? 0 : -1;
  const float sx = prompts ? 1.0f : 1.6190476f, sy = prompts ? 1.0f : 1.4782609f;
  vxm_draw_sprite(KEY_SPRITE, 52, y + dy, 470, sx, sy, bright, alpha);
  vxm_draw_sprite(KEY_SPRITE + 1, 636, y + dy, 470, sx, sy, bright, alpha);
}

// ---- The tab's pictures -------------------------------------------------------------

void vxm_tab_word(uint8_t* mask, int32_t w, int32_t h, float cx, float cy, float box_w, float box_h) {
  constexpr int32_t MW = 400, MH = 160;
  std::vector<uint8_t> big(size_t(MW) * MH, 0);
  // The game font is switched off for these two draws only; the old value has to come back because
  // other menu text depends on it.
  int32_t font = vxm_menu_game_font;
  vxm_menu_game_font = 0;
  const stbtt_fontinfo* face = vxm_tab_face();
  float adv = vxm_menu_text_draw(big.data(), MW, MH, face, "S", 58, 0.82f, 6, 110);
  vxm_menu_text_draw(big.data(), MW, MH, face, "ettings", 40, 0.82f, 6 + adv - 2, 110);
  vxm_menu_game_font = font;
  int32_t x0 = MW, y0 = MH, x1 = -1, y1 = -1;
  for (int32_t y = 0; y < MH; ++y)
    for (int32_t x = 0; x < MW; ++x)
      if (big[size_t(y) * MW + size_t(x)]) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  // No ink at all: the mask stays as the caller left it, and the divisions below are avoided.
  if (x1 < 0) return;
  float iw = float(x1 - x0 + 1), ih = float(y1 - y0 + 1);
  // One factor for both axes keeps the proportions, and the 1.0 cap prevents enlarging. Ink of 200
  // x 50 in an 88 x 38 box gives min(0.44, 0.76) = 0.44.
  float r = std::min({box_w / iw, box_h / ih, 1.0f});
  float left = std::round(cx - iw * r / 2), top = std::round(cy - ih * r / 2);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      float sum = 0;
      int32_t count = 0;
      // Four sample points per pixel, at 0.25 and 0.75 on each axis, are averaged to smooth the
      // edges of the reduced word. Points outside the ink count as 0.
      for (float sy = 0.25f; sy < 1.0f; sy += 0.5f)
        for (float sx = 0.25f; sx < 1.0f; sx += 0.5f) {
          int32_t mx = int32_t(std::floor((float(x) + sx - left) / r)) + x0;
          int32_t my = int32_t(std::floor((float(y) + sy - top) / r)) + y0;
          ++count;
          if (mx >= x0 && mx <= x1 && my >= y0 && my <= y1) sum += big[size_t(my) * MW + size_t(mx)];
        }
      mask[size_t(y) * size_t(w) + size_t(x)] = uint8_t(std::lround(sum / float(count)));
    }
}

namespace {
uint8_t ch(uint32_t p, int s) { return uint8_t(p >> s); }
// Mixes the three colour channels and keeps p's alpha, so the plate's outline survives all
// painting.
uint32_t blend(uint32_t p, uint32_t colour, float a) {
  uint32_t out = p & 0xFF000000u;
  for (int s = 0; s < 24; s += 8)
    out |= uint32_t(std::clamp(std::lround(float(ch(p, s)) + (float(ch(colour, s)) - float(ch(p, s))) * a), 0L, 255L))
           << s;
  return out;
}
}  // namespace

// Replaces the word on the Exit plate: it estimates the bare plate from clean strips left and
// right of the word, paints that over the old letters, then draws the new word.
void vxm_tab_picture(uint32_t* px, int32_t w, int32_t h) {
  // Positions are given for a 128 x 64 plate and scaled to the real size. The word area is columns
  // 28 to 98 and rows 6 to 41; the strips are columns 24 to 27 and 99 to 103.
  int32_t c0 = 28 * w / 128, c1 = 99 * w / 128, r0 = 6 * h / 64, r1 = 42 * h / 64;
  int32_t l0 = 24 * w / 128, l1 = 28 * w / 128, q0 = 99 * w / 128, q1 = 104 * w / 128;
  // An empty strip would make the averages below divide by zero.
  if (q0 >= q1 || w > 256 || h > 128 || l0 >= l1) return;
  int32_t sw = q1 - q0;
  float lc = float(l0 + l1 - 1) / 2, rc = float(q0 + q1 - 1) / 2;
  std::vector<float> L(size_t(h) * 3), R(size_t(h) * 3);
  std::vector<uint8_t> ink(size_t(w) * size_t(h), 0);
  auto bright = [](uint32_t p) { return (float(ch(p, 0)) + float(ch(p, 8)) + float(ch(p, 16))) / 3; };
  // Position between the strip centres, 0 at the left and 1 at the right; at width 128 these are
  // columns 25.5 and 101.
  auto t_of = [&](int32_t c) { return std::clamp((float(c) - lc) / (rc - lc), 0.0f, 1.0f); };
  for (int32_t y = r0; y < r1; ++y) {
    for (int32_t k = 0; k < 3; ++k) {
      float ls = 0, rs = 0;
      for (int32_t x = l0; x < l1; ++x) ls += ch(px[y * w + x], 16 - 8 * k);
      for (int32_t x = q0; x < q1; ++x) rs += ch(px[y * w + x], 16 - 8 * k);
      L[size_t(y) * 3 + size_t(k)] = ls / float(l1 - l0);
      R[size_t(y) * 3 + size_t(k)] = rs / float(sw);
    }
    for (int32_t x = c0; x < c1; ++x) {
      float t = t_of(x), bg = 0;
      for (int32_t k = 0; k < 3; ++k) bg += L[size_t(y) * 3 + size_t(k)] + t * (R[size_t(y) * 3 + size_t(k)] - L[size_t(y) * 3 + size_t(k)]);
      // Ink is whatever is more than 35 levels darker than the plate colour expected at that
      // column, so a plate with a gradient doesn't confuse the test.
      ink[size_t(y) * size_t(w) + size_t(x)] = bright(px[y * w + x]) < bg / 3 - 35;
    }
  }
  auto ink_near = [&](int32_t x, int32_t y, int32_t dx, int32_t dy) {
    for (int32_t yy = std::max(r0, y - dy); yy <= std::min(r1 - 1, y + dy); ++yy)
      for (int32_t xx = std::max(c0, x - dx); xx <= std::min(c1 - 1, x + dx); ++xx)
        if (ink[size_t(yy) * size_t(w) + size_t(xx)]) return true;
    return false;
  };
  // Repairs go into a copy while detection and sampling keep reading px; a repaired pixel
  // therefore can't influence its neighbours.
  std::vector<uint32_t> out(px, px + size_t(w) * size_t(h));
  for (int32_t y = r0; y < r1; ++y)
    for (int32_t x = c0; x < c1; ++x) {
      float t = t_of(x), bg = 0;
      for (int32_t k = 0; k < 3; ++k) bg += L[size_t(y) * 3 + size_t(k)] + t * (R[size_t(y) * 3 + size_t(k)] - L[size_t(y) * 3 + size_t(k)]);
      // One pixel around the ink covers the soft letter edges. The wider reach of 3 x 2 is only
      // for pixels brighter than the plate, which are the light rims beside the letters.
      bool repaint = ink_near(x, y, 1, 1) || (bright(px[y * w + x]) > bg / 3 + 18 && ink_near(x, y, 3, 2));
      if (!repaint) continue;
      // Walks the right strip forwards and back so that the grain has no seam: with sw = 5 the
      // offsets run 0 1 2 3 4 4 3 2 1 0.
      int32_t m = x % (2 * sw), o = m < sw ? m : 2 * sw - 1 - m;
      uint32_t sample = px[y * w + q0 + o], p = px[y * w + x] & 0xFF000000u;
      for (int32_t k = 0; k < 3; ++k) {
        float l = L[size_t(y) * 3 + size_t(k)], r = R[size_t(y) * 3 + size_t(k)];
        // Expected plate colour plus the sample's deviation from its row average, limited to 10
        // levels so that a stray mark in the strip isn't repeated across the plate.
        float v = l + t * (r - l) + std::clamp(float(ch(sample, 16 - 8 * k)) - r, -10.0f, 10.0f);
        p |= uint32_t(std::clamp(std::lround(v), 0L, 255L)) << (16 - 8 * k);
      }
      out[size_t(y) * size_t(w) + size_t(x)] = p;
    }
  std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
  vxm_tab_word(mask.data(), w, h, float(w) / 2 + 1, 25.0f * float(h) / 64, 88.0f * float(w) / 128, 38.0f * float(h) / 64);
  // A half-strength light copy, one pixel down and to the right, goes on first; the dark word then
  // covers it, leaving only a thin light rim.
  for (int32_t y = h - 1; y >= 1; --y)
    for (int32_t x = w - 1; x >= 1; --x) {
      float c = float(mask[size_t(y - 1) * size_t(w) + size_t(x - 1)]) / 255.0f;
      if (c > 0) out[size_t(y) * size_t(w) + size_t(x)] = blend(out[size_t(y) * size_t(w) + size_t(x)], 0xF5F5FA, 0.5f * c);
    }
  for (size_t i = 0; i < out.size(); ++i)
    if (mask[i]) out[i] = blend(out[i], 0x14141A, float(mask[i]) / 255.0f);
  std::copy(out.begin(), out.end(), px);
}

// Overwrites every pixel with the word and its halo. The word is placed with the same numbers as
// in vxm_tab_picture, so the two pictures line up.
void vxm_tab_glow_picture(uint32_t* px, int32_t w, int32_t h) {
  std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
  vxm_tab_word(mask.data(), w, h, float(w) / 2 + 1, 25.0f * float(h) / 64, 88.0f * float(w) / 128, 38.0f * float(h) / 64);
  std::vector<float> blur(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) blur[i] = float(mask[i]) / 255.0f;
  vxm_box_blur3(blur.data(), w, h, 2);
  for (size_t i = 0; i < mask.size(); ++i) {
    // e moves the colour from the violet base to white and reaches white at about 0.71 coverage,
    // so the letters' cores are pure white.
    float c = float(mask[i]) / 255.0f, e = std::min(1.4f * c, 1.0f);
    // Alpha is the letter itself or the boosted blur, whichever is stronger. Outside the letters a
    // blur of 0.1 gives 0.95 * 0.35 = 0.33, and the halo never exceeds 0.95.
    float a = std::max(c, 0.95f * std::min(3.5f * blur[i], 1.0f));
    uint32_t r = uint32_t(std::lround(137 + 118 * e)), g = uint32_t(std::lround(134 + 121 * e)),
             b = uint32_t(std::lround(244 + 11 * e));
    px[i] = uint32_t(std::lround(a * 255)) << 24 | r << 16 | g << 8 | b;
  }
}
