// Test kit: the game's menu font laid into guest memory the way the game
// keeps its own (sprite groups, sprite definitions, texture table, font map),
// made of the synthetic font sheets and swizzled by the kit's own swizzle,
// for the menus' tests and the test title.
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

enum : uint32_t {
  MENU_FONT_MAP = 0x00430C48,  // u32 sprite number per character code
  SPRITE_GROUPS = 0x00452A40,  // 618 records of 52 bytes
  SPRITE_GROUP_BYTES = 52,
  TEXTURE_TABLE = 0x008DBB28,  // {u32 header, u32 palette header} per texture number
  MENU_FONT_TEXTURE = 1000,    // the two sheets are textures 1000 and 1001
  MENU_FONT_FIRST_SPRITE = 100,
};

// One sprite group k: `count` definitions from sprite `first` at def.
void put_sprite_group(uint32_t k, uint32_t first, uint32_t count, uint32_t def, uint32_t loaded = 1);
// A sprite definition: rectangle as fractions of the texture, texture number.
void put_sprite_def(uint32_t at, float left, float top, float right, float bottom, uint32_t texture);
void put_texture_entry(uint32_t texture, uint32_t header, uint32_t palette_header);

// Every character the font sheets have a cell for.
extern const char kMenuFontChars[];
// Lays the two sheets as 256 x 256 A8R8G8B8 textures (headers on the guest
// heap, pixels in the contiguous window) with sprite group 0 and the font
// map: each character of chars that has a cell is sprite
// MENU_FONT_FIRST_SPRITE + its place in chars. Empty, or why it could not.
std::string lay_menu_font(const char* chars = kMenuFontChars);

}  // namespace testkit
