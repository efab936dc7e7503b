// Drawing shared by the menu pages: blending rectangles and shadowed text
// into a 1024 x 1024 page picture laid out in 450 page units, and putting a
// sprite into the game's own draw list.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/menus/menus.h"
#include "game/menus/menus_private.h"
#include "runtime/recomp.h"

namespace {

// Turns page units into pixels and blends rectangles and text into a picture the caller owns;
// vxm_page_fill and vxm_page_text both lay their colour down through blend_over. Text is first
// drawn as coverage into a second caller-owned canvas, then used for the shadow and the letters.
// vxm_draw_sprite is separate from the pictures: it borrows the guest's registers and stack to
// call the game's own sprite routines, then puts the registers back.
constexpr int SIDE = VXM_PAGE_SIDE;
constexpr float UNITS = 450.0f;
constexpr float K = float(SIDE) / UNITS;

constexpr uint32_t DRAW_LIST_OPEN = 0x0043B490;
constexpr uint32_t DRAW_CAPACITY = 0x008F7DF8;
constexpr uint32_t DRAW_COUNT = 0x008F7DFC;
constexpr uint32_t DRAW_BASE_16 = 0x008F7DF0;
constexpr uint32_t DRAW_BASE_112 = 0x008F7DF4;
constexpr uint32_t GAME_SPRITE = 0x002216B0;
constexpr uint32_t GAME_SPRITE_ORDER = 0x00221170;
// The last field written starts at byte 40 and takes 4.
constexpr uint32_t SPRITE_RECORD_BYTES = 44;
// Return address the host pushes for its calls into the game: nothing
// returns through it.
constexpr uint32_t HOST_RETURN = 0;

uint8_t channel(uint32_t p, int shift) { return uint8_t(p >> shift); }

}  // namespace

namespace menus {

uint32_t blend_over(uint32_t pixel, uint32_t colour, float r) {
  const float old_a = float(pixel >> 24) / 255.0f;
  const float t = (1 - r) * old_a + r;
  // Nothing there and nothing added: returning early avoids 0 / 0 below.
  if (t <= 0) return colour & 0x00FFFFFF;
  // Over an empty pixel f is 1, so the colour is taken whole and r goes into alpha alone: r = 0.5
  // gives alpha 128 and the undimmed colour.
  const float f = r / t;
  uint32_t out = uint32_t(std::lround(std::clamp(t, 0.0f, 1.0f) * 255.0f)) << 24;
  for (int shift : {16, 8, 0}) {
    const float a = channel(pixel, shift), b = channel(colour, shift);
    out |= uint32_t(std::lround(std::clamp(a + (b - a) * f, 0.0f, 255.0f))) << shift;
  }
  return out;
}

}  // namespace menus

void vxm_page_fill(uint32_t* picture, uint32_t colour, float x, float y, float w, float h, float alpha_left,
                   float alpha_right) {
  // Both edges are cut to whole pixels in the same way, so rectangles that share an edge meet
  // without a gap or an overlap.
  const int x0 = int(x * K), y0 = int(y * K), x1 = int((x + w) * K), y1 = int((y + h) * K);
  const int n = x1 - x0;
  if (n <= 0 || y1 <= y0) return;
  for (int j = x0; j < std::min(x1, SIDE); ++j) {
    if (j < 0) continue;
    // The ramp counts from x0 even when that lies off the page. Over 22 columns from 0.95 to 0.85,
    // column 11 gets 0.90.
    const float r = alpha_left + (alpha_right - alpha_left) * float(j - x0) / float(n);
    for (int row = std::max(y0, 0); row < std::min(y1, SIDE); ++row) {
      uint32_t& p = picture[size_t(row) * SIDE + j];
      p = menus::blend_over(p, colour, r);
    }
  }
}

void vxm_page_text(uint32_t* picture, uint8_t* canvas, const char* text, uint32_t colour, int32_t align, float x,
                   float y, float size, float least_squeeze) {
  if (!text || !*text || size <= 0) return;
  const stbtt_fontinfo* face = vxm_body_face();
  float xscale = 1;
  float width = vxm_menu_text_width(face, text, size * K, 1) / K;
  // The units free on the side or sides the text grows to, less 4. Centred at 350 that is 2 * 100
  // - 4 = 196.
  const float room =
      (align == 2 ? x : align == 0 ? UNITS - x : 2 * std::min(x, UNITS - x)) - 4;
  if (width > room && room > 0) {
    // Narrowing the letters comes first, down to least_squeeze; shrinking the size does the rest.
    // Width 245 in a room of 196 with 0.9 is narrowed to 220.5, then the size drops by 196 /
    // 220.5. At 1 the size alone gives way.
    if (least_squeeze < 1) {
      xscale = std::max(least_squeeze, room / width);
      width *= xscale;
    }
    if (width > room) {
      size *= room / width;
      width = room;
    }
  }
  const float left = align == 2 ? x - width : align == 1 ? x - width / 2 : x;
  const float pen = left * K, base = y * K, px = size * K;
  // The band the letters can reach, cleared with a margin for the shadow.
  const int bx0 = std::max(int(std::floor(pen)) - 8, 0), bx1 = std::min(int(std::ceil(pen + width * K)) + 12, SIDE);
  const int by0 = std::max(int(std::floor(base - 1.5f * px)) - 2, 0), by1 = std::min(int(std::ceil(base + 0.75f * px)) + 4, SIDE);
  if (bx1 <= bx0 || by1 <= by0) return;
  // The canvas is reused between calls; letters left in this band would be blended again in the
  // new colour.
  for (int row = by0; row < by1; ++row) std::memset(canvas + size_t(row) * SIDE + bx0, 0, size_t(bx1 - bx0));
  vxm_menu_text_draw(canvas, SIDE, SIDE, face, text, px, xscale, pen, base);
  for (int row = by0; row < by1; ++row)
    for (int col = bx0; col < bx1; ++col) {
      uint32_t& p = picture[size_t(row) * SIDE + col];
      // Reading the coverage one pixel up and left throws the shadow down and right. It goes on
      // before the letter, which would otherwise be darkened, and keeps the pixel's alpha.
      const float shade = row > 0 && col > 0 ? 0.6f * canvas[size_t(row - 1) * SIDE + col - 1] / 255.0f : 0;
      if (shade > 0) {
        uint32_t dark = p & 0xFF000000;
        for (int shift : {16, 8, 0})
          dark |= uint32_t(std::lround(channel(p, shift) * (1 - shade))) << shift;
        p = dark;
      }
      const uint8_t c = canvas[size_t(row) * SIDE + col];
      if (c) p = menus::blend_over(p, colour, c / 255.0f);
    }
}

void vxm_draw_sprite(uint32_t sprite, int32_t x, int32_t y, int32_t order, float f1, float f2, float f3, float f4) {
  const GuestRegs saved = g_regs;
  // The record is built on the guest's stack, and esp stays below it so that what the calls push
  // cannot overwrite it.
  g_regs.esp -= SPRITE_RECORD_BYTES;
  const uint32_t rec = g_regs.esp;
  guest_write32(rec + 0, sprite);
  guest_write16(rec + 4, uint16_t(x));
  guest_write16(rec + 6, uint16_t(y));
  guest_write16(rec + 8, uint16_t(order));
  guest_write8(rec + 10, 0);
  guest_write8(rec + 11, 1);
  guest_write8(rec + 12, 1);
  guest_write32(rec + 16, 0);
  const float f[4] = {f1, f2, f3, f4};
  std::memcpy(guest_ptr(rec + 20), f, sizeof f);
  guest_write32(rec + 36, 0);
  guest_write32(rec + 40, 0xFFFFFFFFu);
  const uint32_t count = guest_read32(DRAW_COUNT);
  if (guest_read32(DRAW_LIST_OPEN) == 1 && count < guest_read32(DRAW_CAPACITY)) {
    // The new entry's place in two parallel arrays: with a count of 3, 48 bytes into one and 336
    // into the other.
    g_regs.ecx = count * 16 + guest_read32(DRAW_BASE_16);
    g_regs.esi = count * 112 + guest_read32(DRAW_BASE_112);
    g_regs.eax = rec;
    const uint32_t two[2] = {0, 0};
    const uint32_t esp = g_regs.esp;
    const uint32_t made = recomp_call_guest(GAME_SPRITE, two, 2, HOST_RETURN);
    // Set back to the record whatever the call did with its arguments, ready for the next one.
    g_regs.esp = esp;
    if (made) {
      g_regs.ecx = count;
      g_regs.eax = uint32_t(order);
      g_regs.edx = 0;
      const uint32_t one[1] = {0};
      recomp_call_guest(GAME_SPRITE_ORDER, one, 1, HOST_RETURN);
      g_regs.esp = esp;
      // The count goes up last, and not at all when the first call returns 0, so the slot is then
      // free for the next sprite.
      guest_write32(DRAW_COUNT, count + 1);
    }
  }
  g_regs = saved;
}
