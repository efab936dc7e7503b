// Shared by the sprite-drawing override's units: the steps that run before
// the game's vertex building (prompt swaps, the Options relabel) and the
// guest reads they share.
#pragma once

#include <cstdint>
#include <vector>

#include "game/menus/menus.h"

namespace sprites {

constexpr uint32_t TEXTURE_TABLE = 0x008DBB28, LAST_GAME_TEXTURE = 1301;

// The game's texture-table entry of texture number n (n <= 1301), else 0.
uint32_t game_entry(uint32_t n);
// A game texture read back through a texture-table entry: pixels, sizes and
// the low byte of its format word; empty when it cannot be read.
struct Texture {
  std::vector<uint32_t> pixels;
  int32_t width = 0, height = 0;
  uint32_t low_format = 0;
};
Texture read_texture(uint32_t header, uint32_t palette_header);
// A definition's rectangle {left, top, right, bottom} as fractions of its
// texture of w x h texels (values above 1.01 are texels).
void def_rect(uint32_t def, int32_t w, int32_t h, float out[4]);
// Colour over grey `ground`, then the alpha as grey below it: a P6 picture
// twice the texture's height.
bool write_ppm(const char* path, const Texture& t, uint32_t ground);
// The stamp a picture showing prompts is made with.
uint32_t prompt_stamp();

// Step 2: the pad-prompt swaps, the key strip and the keyboard prompts.
void prompt_swaps(uint32_t sprite, uint32_t def);
// Step 4: the Options header and categories while the settings screen is up.
void relabel(uint32_t sprite, uint32_t def);
void swaps_reset();
void relabel_reset();

}  // namespace sprites
