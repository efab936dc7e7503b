// The game's pad-prompt sprites shown with the player's pad or keys: the
// prompt textures redrawn four times larger with the pictures of the pad set
// in use, the key strip with the game's own art laid back over it, and the
// two keyboard prompt pictures. Each made picture keeps the game's header it
// stands in for, so that any change puts the game's picture back first.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/menus_private.h"
#include "game/menus/pause_private.h"
#include "game/menus/sprite_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace {

// Pad-prompt sprites 5-12: group, picture row.
struct PromptRow {
  uint32_t sprite, group;
  int32_t row;
};
// Looked up as PROMPTS[sprite - 5], so the rows must stay in sprite order without gaps: sprite 9
// reads index 4. Sprites with the same group share one swap record, hence one made texture.
constexpr PromptRow PROMPTS[8] = {{5, 0, 2}, {6, 0, 3}, {7, 0, 1}, {8, 0, 0},
                                  {9, 0, 6}, {10, 0, 7}, {11, 1, 4}, {12, 2, 5}};
constexpr int32_t ZOOM = 4;
constexpr uint32_t STRIP_SPRITE = 463, STRIP_FIRST = 462, STRIP_LAST = 467;
// Cell k of the strip, counted from the left, shows binding and picture row STRIP_ROWS[k]. It is
// the row order of sprites 5 to 10 in PROMPTS.
constexpr int32_t STRIP_ROWS[6] = {2, 3, 1, 0, 6, 7};
// One cell in made-picture pixels: 21 game texels times ZOOM. Six cells take 504 pixels, which
// fits in KEYS_W.
constexpr int32_t CELL = 84;
constexpr int32_t KEYS_W = 512, KEYS_H = 128, KEY_CELL_H = 92;
// Key codes for the second keyboard picture, in cell order. They replace the player's own bindings
// there.
constexpr uint32_t FIXED_KEYS[6] = {0x1001, 14, 0x1003, 44, 225, 20};

// state is 0 before the first drawing, 1 once drawn and -1 after a failure. stamp holds the
// prompt_stamp() the picture was drawn under; a different stamp means it must be redrawn.
struct StripRecord {
  vxm_guest_tex tex;
  int32_t state;
  uint32_t stamp;
};

struct State {
  // Sprite 12's size in the game, once changed.
  uint16_t size12[2] = {};
  // True while size12 holds the game's own size and the guest definition holds a changed one.
  bool adjusted = false;
  StripRecord strip[4] = {};
  // Header the game had in the strip's entry. It is what gets read when drawing and what is put
  // back, so a made header must not end up here.
  uint32_t strip_game = 0;
  vxm_guest_tex keys[2] = {};
  // 0 not made, 1 ready, -1 failed; at -1 keyboard_prompts leaves the entry alone.
  int32_t keys_state = 0;
  uint32_t keys_stamp = 0;
  uint32_t keys_game = 0;
  // -1 until the environment is read, then 0 or 1.
  int8_t pad_prompts_env = -1;
};
State s;

template <typename F>
auto shell(F f) {
  return ptab::shell_call([&f](const vxm_shell& sh) { return f(sh); });
}

// The word at def + 16 names the texture; game_entry turns it into the guest address whose first
// word is the texture header in use. Swapping a picture means rewriting that word.
uint32_t entry_of(uint32_t def) { return sprites::game_entry(guest_read32(def + 16)); }

void restore_size12() {
  if (!s.adjusted) return;
  if (const uint32_t def = vxm_sprite_def(12)) {
    guest_write16(def + 20, s.size12[0]);
    guest_write16(def + 22, s.size12[1]);
  }
  s.adjusted = false;
}

// Sprite 12 gets the texel scale of sprite 11 in the enlarged picture.
void adjust_size12() {
  const uint32_t d11 = vxm_sprite_def(11), d12 = vxm_sprite_def(12);
  if (!d11 || !d12) return;
  float r11[4], r12[4];
  std::memcpy(r11, guest_ptr(d11), sizeof r11);
  std::memcpy(r12, guest_ptr(d12), sizeof r12);
  // An empty rectangle would make the divisions below divide by zero.
  if (r12[2] == r12[0] || r12[3] == r12[1]) return;
  // The size is saved on the first change alone. On later calls the definition already holds the
  // adjusted size, and saving that would lose the game's.
  if (!s.adjusted) {
    s.size12[0] = guest_read16(d12 + 20);
    s.size12[1] = guest_read16(d12 + 22);
    s.adjusted = true;
  }
  const double w = double(guest_read16(d11 + 20)) * (r11[2] - r11[0]) / (r12[2] - r12[0]);
  const double h = double(guest_read16(d11 + 22)) * (r11[3] - r11[1]) / (r12[3] - r12[1]);
  // The guest fields are 16 bits wide, so the rounded size is clamped first; a negative result
  // becomes 0 instead of wrapping to a large size.
  guest_write16(d12 + 20, uint16_t(std::clamp(std::lround(w), 0l, 65535l)));
  guest_write16(d12 + 22, uint16_t(std::clamp(std::lround(h), 0l, 65535l)));
}

// A picture of the prompts of one group drawn over a transparent 4x copy of
// the game texture's layout.
bool make_swap(vxm_picture_swap& rec, int32_t set, uint32_t group, uint32_t palette_header) {
  // The source is rec.game_header, which the caller must have set to the game's header, not to a
  // made one.
  const sprites::Texture game = sprites::read_texture(rec.game_header, palette_header);
  if (game.pixels.empty()) return false;
  const int32_t w = game.width * ZOOM, h = game.height * ZOOM;
  std::vector<uint32_t> picture(size_t(w) * size_t(h), 0);
  vxm_pic_target target{picture.data(), w, h};
  for (const PromptRow& r : PROMPTS) {
    if (r.group != group) continue;
    const uint32_t def = vxm_sprite_def(r.sprite);
    if (!def) continue;
    float rect[4];
    sprites::def_rect(def, game.width, game.height, rect);
    // set counts from 0 here as in vxm_picture_swaps, while pad_picture takes numbers from 1. The
    // rectangle is a fraction of the texture: with a 256-texel width w is 1024, and 0.25 to 0.5
    // becomes x 256, width 256.
    const char* name = shell([set, &r](const vxm_shell& sh) { return sh.pad_picture(set + 1, r.row); });
    vxm_pad_button_draw(&target, name, rect[0] * float(w), rect[1] * float(h), (rect[2] - rect[0]) * float(w),
                        (rect[3] - rect[1]) * float(h));
  }
  // The texture is created once and drawn into again on later stamps. If the game's texture has
  // changed size since, the old one cannot take the upload and the swap fails.
  if (!rec.tex.header && !vxm_guest_texture_create(&rec.tex, w, h, game.low_format)) return false;
  if (rec.tex.width != w || rec.tex.height != h) return false;
  vxm_guest_texture_upload(&rec.tex, picture.data());
  return true;
}

// The state test comes first so that headers of textures not yet ready cannot match.
bool keys_in_place(uint32_t header) {
  return s.keys_state == 1 && (header == s.keys[0].header || header == s.keys[1].header);
}

void pad_prompts(uint32_t sprite, const PromptRow& row, uint32_t entry) {
  const int32_t pad = shell([](const vxm_shell& sh) { return sh.pad_set(); });
  const bool high = shell([](const vxm_shell& sh) { return sh.bind_prompt_high(); }) == 1;
  // Pad set 1 uses record 0, set 2 record 1, and set 0 record 2 if the high prompts are on.
  // Anything else gives -1, the game's own picture.
  const int32_t o = pad == 1 ? 0 : pad == 2 ? 1 : pad == 0 && high ? 2 : -1;
  const uint32_t c = guest_read32(entry);
  int32_t in_place = -1;
  // After a change of pad the entry can still hold another set's picture, so all sets are searched
  // for the header in place.
  for (int32_t set = 0; set < VXM_SWAP_SETS; ++set) {
    const vxm_picture_swap& r = vxm_picture_swaps[set][row.group];
    if (r.state == 1 && r.tex.header == c) in_place = set;
  }
  if (o < 0 || vxm_picture_swaps[o][row.group].state == -1) {
    if (in_place >= 0) guest_write32(entry, vxm_picture_swaps[in_place][row.group].game_header);
    restore_size12();
    return;
  }
  if (sprite == 12) {
    if (o <= 1) adjust_size12();
    else restore_size12();
  }
  vxm_picture_swap& rec = vxm_picture_swaps[o][row.group];
  // The game's header has to be carried over from whichever made picture is in place. Taking c
  // blindly would make a made picture the source, enlarging it fourfold again and losing the way
  // back. The keyboard pictures are checked for group 0 alone, since they go to sprites 5 to 10.
  if (in_place >= 0) rec.game_header = vxm_picture_swaps[in_place][row.group].game_header;
  else if (row.group == 0 && keys_in_place(c)) rec.game_header = s.keys_game;
  else rec.game_header = c;
  const uint32_t stamp = sprites::prompt_stamp();
  if (rec.state != 1 || rec.stamp != stamp) {
    if (make_swap(rec, o, row.group, guest_read32(entry + 4))) {
      rec.state = 1;
      rec.stamp = stamp;
    } else {
      // From now on the early exit above handles this set and group, so a failed drawing is not
      // repeated each time.
      rec.state = -1;
      guest_write32(entry, rec.game_header);
      return;
    }
  }
  guest_write32(entry, rec.tex.header);
}

// The game's art at the top of each 21-texel column of the strip, over the
// picture: the ornament the cells sit in.
void strip_art(std::vector<uint32_t>& picture, int32_t w, const sprites::Texture& game) {
  // Sixty picture rows are fifteen game rows, starting at game row 2: j = 59 reads row 16.
  for (int32_t j = 0; j < 60; ++j) {
    const int32_t gy = j / ZOOM + 2;
    if (gy >= game.height) break;
    for (int32_t k = 0; k < w; ++k) {
      const int32_t gx = k / ZOOM;
      if (gx >= game.width) break;
      const int32_t c = gx % 21;
      // The part of each column that is kept changes with depth. Rows 0 to 27 keep texels 6 to 14,
      // rows 28 to 39 keep 3 to 17, and below that it narrows: 4 to 16 at j = 40, 8 to 12 at j =
      // 59.
      const bool inside = j <= 27 ? c >= 6 && c <= 14 : j <= 39 ? c >= 3 && c <= 17 : c >= j / 4 - 6 && c <= 26 - j / 4;
      const uint32_t texel = game.pixels[size_t(gy) * game.width + gx];
      if (!inside || (texel >> 24) <= 7) continue;
      uint32_t& p = picture[size_t(j) * w + k];
      p = menus::blend_over(p, texel & 0xFFFFFF, float(texel >> 24) / 255.0f);
    }
  }
}

void key_strip(uint32_t entry) {
  const int32_t pad = shell([](const vxm_shell& sh) { return sh.pad_set(); });
  const bool high = shell([](const vxm_shell& sh) { return sh.bind_prompt_high(); }) == 1;
  // Records: 0 for pad set 1, 1 for the keyboard (pad -1), 2 for pad set 2, 3 for set 0 with high
  // prompts. -1 puts the game's strip back.
  const int32_t e = pad == -1 ? 1 : pad == 1 ? 0 : pad == 2 ? 2 : pad == 0 && high ? 3 : -1;
  const uint32_t c = guest_read32(entry);
  bool made_in_place = false;
  for (const StripRecord& r : s.strip) made_in_place |= r.state == 1 && r.tex.header == c;
  // A header that is none of ours came from the game, so it becomes the new original.
  if (!made_in_place) s.strip_game = c;
  if (e < 0) {
    guest_write32(entry, s.strip_game);
    return;
  }
  StripRecord& rec = s.strip[e];
  const uint32_t stamp = sprites::prompt_stamp();
  if (rec.state == 1 && rec.stamp == stamp) {
    guest_write32(entry, rec.tex.header);
    return;
  }
  const sprites::Texture game = sprites::read_texture(s.strip_game, guest_read32(entry + 4));
  // Six columns of 21 texels need a width of 126.
  bool ok = !game.pixels.empty() && game.width >= 126 && game.height >= 30;
  if (ok) {
    const int32_t w = game.width * ZOOM, h = game.height * ZOOM;
    std::vector<uint32_t> picture(size_t(w) * size_t(h), 0);
    vxm_pic_target target{picture.data(), w, h};
    // Record 0 draws picture set 1, records 2 and 3 the set of their own number. Record 1 draws
    // keys and does not use it.
    const int32_t set = e < 2 ? 1 : e;
    for (int32_t k = 0; k < 6; ++k) {
      const float x = float(CELL * k), y = 56, cw = float(CELL), ch = 70;
      if (e == 1) {
        const uint32_t code = shell([k](const vxm_shell& sh) { return sh.bind_prompt(STRIP_ROWS[k]); });
        if (code) vxm_key_picture_draw(&target, code, x, y, cw, ch);
      } else {
        const char* name = shell([set, k](const vxm_shell& sh) { return sh.pad_picture(set, STRIP_ROWS[k]); });
        vxm_pad_button_draw(&target, name, x, y, cw, ch);
      }
    }
    // Must follow the cell drawing, as it blends onto what is already in the picture.
    strip_art(picture, w, game);
    ok = (rec.tex.header || vxm_guest_texture_create(&rec.tex, w, h, game.low_format)) && rec.tex.width == w &&
         rec.tex.height == h;
    if (ok) vxm_guest_texture_upload(&rec.tex, picture.data());
  }
  if (!ok) {
    rec.state = -1;
    guest_write32(entry, s.strip_game);
    return;
  }
  rec.state = 1;
  rec.stamp = stamp;
  guest_write32(entry, rec.tex.header);
}

void keyboard_prompts(uint32_t entry) {
  // The variable's mere presence, whatever its value, turns the keyboard pictures off. It is read
  // once and kept until swaps_reset.
  if (s.pad_prompts_env < 0) s.pad_prompts_env = getenv("VXM_PAD_PROMPTS") != nullptr;
  if (s.pad_prompts_env || s.keys_state == -1) return;
  const uint32_t c = guest_read32(entry);
  if (!shell([](const vxm_shell& sh) { return sh.prompts_keys(); })) {
    if (keys_in_place(c)) guest_write32(entry, s.keys_game);
    return;
  }
  const uint32_t stamp = sprites::prompt_stamp();
  if (s.keys_state != 1 || s.keys_stamp != stamp) {
    // The texture format comes from the game's header, so a made header in place is first traded
    // for the remembered one.
    const uint32_t game = keys_in_place(c) ? s.keys_game : c;
    if (!vxm_key_strip_make(xbox_guest_fits(game, 20) ? guest_read32(game + 12) & 0xFF : 0)) return;
  }
  if (!keys_in_place(c)) s.keys_game = c;
  // With a menu up the fixed keys are shown, otherwise the player's bindings.
  guest_write32(entry, s.keys[vxm_menu_up() ? 1 : 0].header);
}

}  // namespace

// Both textures are secured before anything is drawn, so state 1 means both pictures are ready.
// low_format matters only when a texture is created; later calls redraw the existing ones.
int32_t vxm_key_strip_make(uint32_t low_format) {
  for (int32_t p = 0; p < 2; ++p) {
    if (!s.keys[p].header && !vxm_guest_texture_create(&s.keys[p], KEYS_W, KEYS_H, low_format)) {
      s.keys_state = -1;
      return 0;
    }
  }
  std::vector<uint32_t> picture(size_t(KEYS_W) * KEYS_H);
  for (int32_t p = 0; p < 2; ++p) {
    // The buffer serves both pictures; without clearing, keys of the first would show through in
    // the second.
    std::fill(picture.begin(), picture.end(), 0u);
    vxm_pic_target target{picture.data(), KEYS_W, KEYS_H};
    for (int32_t k = 0; k < 6; ++k) {
      const uint32_t code =
          p ? FIXED_KEYS[k] : shell([k](const vxm_shell& sh) { return sh.bind_prompt(STRIP_ROWS[k]); });
      if (code) vxm_key_picture_draw(&target, code, float(CELL * k), 0, float(CELL), float(KEY_CELL_H));
    }
    vxm_guest_texture_upload(&s.keys[p], picture.data());
  }
  s.keys_state = 1;
  s.keys_stamp = sprites::prompt_stamp();
  return 1;
}

void sprites::prompt_swaps(uint32_t sprite, uint32_t def) {
  const uint32_t entry = entry_of(def);
  if (!entry) return;
  if (sprite >= 5 && sprite <= 12) pad_prompts(sprite, PROMPTS[sprite - 5], entry);
  if (sprite >= STRIP_FIRST && sprite <= STRIP_LAST) {
    const uint32_t def463 = vxm_sprite_def(STRIP_SPRITE);
    // The strip is swapped only for sprites using the same texture as sprite 463; a sprite in the
    // range with another texture is left alone.
    if (def463 && guest_read32(def463 + 16) == guest_read32(def + 16)) key_strip(entry);
  }
  // Runs after pad_prompts and reads the entry afresh, so it sees what that call left there.
  if (sprite >= 5 && sprite <= 10) keyboard_prompts(entry);
}

void sprites::swaps_reset() {
  // Clears the records without touching guest memory. Failure states and the environment answer
  // are forgotten too, so everything is tried anew.
  s = State{};
  for (auto& set : vxm_picture_swaps)
    for (vxm_picture_swap& r : set) r = vxm_picture_swap{};
}

// Points at two textures: the player's bindings, then the fixed keys.
const vxm_guest_tex* vxm_key_strip_textures(void) { return s.keys; }
const vxm_guest_tex* vxm_strip_texture(int32_t e) { return e >= 0 && e < 4 && s.strip[e].state == 1 ? &s.strip[e].tex : nullptr; }
