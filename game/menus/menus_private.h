// Shared inside the menus library: the swizzle arithmetic and the page
// blend rule.
#pragma once

#include <cstdint>

namespace menus {

// The console's texture swizzle: x and y bits alternate from bit 0, x first,
// the longer side's remaining bits following in order.
struct Swizzle {
  uint32_t x = 0, y = 0;
};
Swizzle swizzle_masks(uint32_t w, uint32_t h);
// Spreads value's bits, lowest first, onto mask's set bits.
uint32_t deposit(uint32_t value, uint32_t mask);

// Lays colour's RGB over pixel (0xAARRGGBB) with weight r in 0..1: alpha
// becomes (1 - r) a + r and the colour moves r / alpha of the way.
uint32_t blend_over(uint32_t pixel, uint32_t colour, float r);

}  // namespace menus
