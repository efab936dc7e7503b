/*
 * Lays a drawable font into guest memory from the two synthetic sheets. Each sheet becomes a
 * swizzled 32-bit texture entered in the texture table, and each character gets a sprite
 * definition that names its sheet. The font map then leads from a character code to a sprite
 * number, sprite group 0 from there to the definition, and that to the texture. A failed step
 * returns its reason at once and leaves what was already written.
 */
#include "tests/kit/game/menu_font.h"

#include <cstring>
#include <vector>

#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/game/game_art.h"
#include "tests/kit/game/game_file_gen.h"

namespace testkit {

const char kMenuFontChars[] =
    " ,.:;?!/\\~()+-=%#&*@0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void put_sprite_group(uint32_t k, uint32_t first, uint32_t count, uint32_t def, uint32_t loaded) {
  const uint32_t g = SPRITE_GROUPS + SPRITE_GROUP_BYTES * k;
  guest_write32(g + 0x0C, loaded);
  guest_write32(g + 0x1C, def);
  guest_write32(g + 0x2C, first);
  guest_write32(g + 0x30, count);
}

void put_sprite_def(uint32_t at, float left, float top, float right, float bottom, uint32_t texture) {
  const float f[4] = {left, top, right, bottom};
  std::memcpy(guest_ptr(at), f, sizeof f);
  guest_write32(at + 16, texture);
}

void put_texture_entry(uint32_t texture, uint32_t header, uint32_t palette_header) {
  guest_write32(TEXTURE_TABLE + 8 * texture, header);
  guest_write32(TEXTURE_TABLE + 8 * texture + 4, palette_header);
}

std::string lay_menu_font(const char* chars) {
  const GameArt& art = game_art();
  if (!art.error.empty()) return art.error;
  for (uint32_t s = 0; s < 2; ++s) {
    const GamePicture& p = art.font[s];
    const uint32_t w = uint32_t(p.width), h = uint32_t(p.height);
    const uint32_t pixels = xbox_ContiguousAlloc(w * h * 4, 4096), header = xbox_HeapAlloc(20, 16);
    if (!pixels || !header) return "no guest memory for the font sheets";
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* c = &p.rgba[(size_t(y) * w + x) * 4];
        // The swizzled index counts texels, hence the 4. The RGBA bytes are reordered so that
        // alpha is the top byte and blue the lowest.
        guest_write32(pixels + 4 * swizzle_index(w, h, x, y),
                      uint32_t(c[3]) << 24 | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
      }
    uint32_t lw = 0, lh = 0;
    while ((1u << lw) < w) ++lw;
    while ((1u << lh) < h) ++lh;
    guest_write32(header, 0x00040001);
    guest_write32(header + 4, pixels & 0x0FFFFFFF);
    // The size goes in as logarithms: 256 x 256 gives 8 and 8, and the word 0x0881062A.
    guest_write32(header + 12, 0x2A | 6u << 8 | 1u << 16 | lw << 20 | lh << 24);
    put_texture_entry(MENU_FONT_TEXTURE + s, header, 0);
  }
  const uint32_t n = uint32_t(std::strlen(chars));
  const uint32_t defs = xbox_HeapAlloc(24 * n, 16);
  if (!defs) return "no guest memory for the sprite definitions";
  for (uint32_t i = 0; i < n; ++i) {
    int sheet, x, y;
    // A character without a cell still uses up its number, so sprite numbers follow the place in
    // chars: "A" is at place 30 of the default list and becomes sprite 130.
    if (!game_font_cell(chars[i], &sheet, &x, &y)) continue;
    put_sprite_def(defs + 24 * i, x / 256.0f, y / 256.0f, (x + 16) / 256.0f, (y + 16) / 256.0f,
                   MENU_FONT_TEXTURE + uint32_t(sheet));
    // The cast keeps codes above 127 from becoming negative offsets where char is signed.
    guest_write32(MENU_FONT_MAP + 4 * uint8_t(chars[i]), MENU_FONT_FIRST_SPRITE + i);
  }
  put_sprite_group(0, MENU_FONT_FIRST_SPRITE, n, defs);
  return "";
}

}  // namespace testkit
