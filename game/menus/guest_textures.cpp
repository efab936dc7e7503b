// Textures in guest memory: the program's own (header on the guest heap,
// swizzled pixels in the contiguous window), reading the game's back into
// plain pixels, and the game's sprite definitions.
#include <cstdlib>
#include <cstring>

#include "game/menus/menus.h"
#include "game/menus/menus_private.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "runtime/recomp.h"

vxm_picture_swap vxm_picture_swaps[VXM_SWAP_SETS][VXM_SWAP_GROUPS];

namespace {

constexpr uint32_t FORMAT_A8R8G8B8 = 6;  // swizzled
constexpr uint32_t FORMAT_P8 = 11;       // swizzled, palette of 32-bit colours
// Also the size of the column table below, so a wider upload is refused.
constexpr uint32_t MAX_UPLOAD_W = 4096;
// Limits reading to 1024 texels a side.
constexpr uint32_t MAX_READ_LOG2 = 10;

constexpr uint32_t SPRITE_GROUPS = 0x00452A40;
constexpr uint32_t SPRITE_GROUP_COUNT = 618;
constexpr uint32_t SPRITE_GROUP_BYTES = 52;
constexpr uint32_t SPRITE_DEF_BYTES = 24;

// Guest thread only.
uint32_t s_x_offsets[MAX_UPLOAD_W];

// Rounds up: 640 gives 10, while 0 and 1 give 0. The 64-bit shift lets the loop end for values
// above 2^31.
uint32_t log2_ceil(uint32_t v) {
  uint32_t n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

// True when a texture's data of `bytes` at physical address `physical` lies
// inside the contiguous window; a stale table entry can name anything.
bool in_window(uint32_t physical, uint64_t bytes) {
  // The sum is made in 64 bits, so a huge address can't wrap round and pass.
  return uint64_t{physical} + bytes <= XBOX_CONTIG_SIZE && xbox_guest_fits(XBOX_CONTIG_BASE + physical, bytes);
}

}  // namespace

namespace menus {

// Deals out index bits to x and y in turn, lowest first; once the shorter side has all its bits,
// the longer one takes the rest. For 8 by 2, x gets binary 1101 and y gets 0010.
Swizzle swizzle_masks(uint32_t w, uint32_t h) {
  Swizzle s;
  uint32_t c = 1;
  for (uint32_t d = 1; d < w || d < h; d <<= 1) {
    if (d < w) {
      s.x |= c;
      c <<= 1;
    }
    if (d < h) {
      s.y |= c;
      c <<= 1;
    }
  }
  return s;
}

// Spreads the low bits of value over the set bits of mask, lowest first. The value 5 with mask
// 1101 gives 1001.
uint32_t deposit(uint32_t value, uint32_t mask) {
  uint32_t out = 0;
  for (uint32_t bit = 1; mask; bit <<= 1) {
    const uint32_t low = mask & -mask;
    if (value & bit) out |= low;
    mask &= mask - 1;
  }
  return out;
}

}  // namespace menus

// Returns 1 only with both blocks allocated and the header written. Sides should be powers of two,
// because the header holds just their logarithms.
int32_t vxm_guest_texture_create(vxm_guest_tex* t, int32_t width, int32_t height, uint32_t low_format) {
  t->header = t->pixels = 0;
  t->width = width;
  t->height = height;
  const uint64_t bytes = uint64_t(width > 0 ? width : 0) * uint64_t(height > 0 ? height : 0) * 4;
  if (bytes == 0 || bytes > XBOX_CONTIG_SIZE) return 0;
  t->pixels = xbox_ContiguousAlloc(static_cast<uint32_t>(bytes), 4096);
  t->header = xbox_HeapAlloc(20, 16);
  if (!t->pixels || !t->header) return 0;
  guest_write32(t->header, 0x00040001);
  // The header takes the physical address, so the window's top bits are masked off.
  guest_write32(t->header + 4, t->pixels & 0x0FFFFFFF);
  guest_write32(t->header + 8, 0);
  // The sizes go in as powers: a 1024 by 256 texture stores 10 at bit 20 and 8 at bit 24.
  guest_write32(t->header + 12, (low_format & 0xFF) | FORMAT_A8R8G8B8 << 8 | 1u << 16 |
                                    log2_ceil(static_cast<uint32_t>(width)) << 20 |
                                    log2_ceil(static_cast<uint32_t>(height)) << 24);
  guest_write32(t->header + 16, 0);
  return 1;
}

// Expects width times height pixels in plain row order and stores them swizzled. A texture without
// pixels or with an unusable size is skipped silently.
void vxm_guest_texture_upload(vxm_guest_tex* t, const uint32_t* pixels) {
  if (t->width <= 0 || t->height <= 0 || uint32_t(t->width) > MAX_UPLOAD_W || !t->pixels) return;
  const uint32_t w = static_cast<uint32_t>(t->width), h = static_cast<uint32_t>(t->height);
  uint32_t* dst = reinterpret_cast<uint32_t*>(guest_ptr(t->pixels));
  // The hook is told of the range before its contents change.
  if (xbox_GuestDmaWriteHook) xbox_GuestDmaWriteHook(dst, w * h * 4);
  const menus::Swizzle m = menus::swizzle_masks(w, h);
  // Column offsets are the same for each row, so they are worked out once. The table is shared by
  // all uploads, which ties this to one thread.
  for (uint32_t x = 0; x < w; ++x) s_x_offsets[x] = menus::deposit(x, m.x);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t row = menus::deposit(y, m.y);
    const uint32_t* src = pixels + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) dst[row | s_x_offsets[x]] = src[x];
  }
}

// Returns a malloc'd copy that the caller must free, or null. Width and height are written only on
// success.
uint32_t* vxm_guest_texture(uint32_t header, uint32_t palette_header, int32_t* width, int32_t* height) {
  if (!header || !xbox_guest_fits(header, 16)) return nullptr;
  const uint32_t data = guest_read32(header + 4), format_word = guest_read32(header + 12);
  const uint32_t format = (format_word >> 8) & 0xFF;
  const uint32_t lw = (format_word >> 20) & 15, lh = (format_word >> 24) & 15;
  // Other formats have a different layout, so they are refused rather than misread.
  if ((format != FORMAT_A8R8G8B8 && format != FORMAT_P8) || lw > MAX_READ_LOG2 || lh > MAX_READ_LOG2)
    return nullptr;
  const uint32_t w = 1u << lw, h = 1u << lh;
  const bool indexed = format == FORMAT_P8;
  uint32_t palette = 0;
  if (indexed) {
    if (!palette_header || !xbox_guest_fits(palette_header, 8)) return nullptr;
    palette = guest_read32(palette_header + 4);
    if (!in_window(palette, 256 * 4)) return nullptr;
  }
  if (!in_window(data, uint64_t{w} * h * (indexed ? 1 : 4))) return nullptr;
  uint32_t* out = static_cast<uint32_t*>(std::malloc(size_t{w} * h * 4));
  if (!out) return nullptr;
  const uint8_t* src = guest_ptr(XBOX_CONTIG_BASE + data);
  // For unpalettized textures palette is 0 and this pointer is not read.
  const uint8_t* colours = guest_ptr(XBOX_CONTIG_BASE + palette);
  const menus::Swizzle m = menus::swizzle_masks(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t row = menus::deposit(y, m.y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t i = row | menus::deposit(x, m.x);
      uint32_t v;
      if (indexed)
        std::memcpy(&v, colours + 4 * src[i], 4);
      else
        std::memcpy(&v, src + 4 * size_t{i}, 4);
      out[size_t{y} * w + x] = v;
    }
  }
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return out;
}

// Searches the groups in order and returns the guest address of the sprite's definition, or 0 if
// no group holds it.
uint32_t vxm_sprite_def(uint32_t sprite) {
  for (uint32_t k = 0; k < SPRITE_GROUP_COUNT; ++k) {
    const uint32_t g = SPRITE_GROUPS + SPRITE_GROUP_BYTES * k;
    if (!guest_read32(g + 0x0C)) continue;
    const uint32_t first = guest_read32(g + 0x2C), count = guest_read32(g + 0x30);
    // Subtracting first avoids an overflow in first + count. With first 100 and count 10, sprite
    // 109 matches and 110 does not.
    if (sprite - first < count && sprite >= first) return guest_read32(g + 0x1C) + SPRITE_DEF_BYTES * (sprite - first);
  }
  return 0;
}

// Maps a replacement picture's header back to that of the game's texture it stands in for; other
// headers come back unchanged.
uint32_t vxm_game_tex_header(uint32_t header) {
  if (!header) return 0;
  for (const auto& set : vxm_picture_swaps)
    for (const vxm_picture_swap& swap : set)
      if (swap.state > 0 && swap.tex.header == header) return swap.game_header;
  return header;
}

uint32_t vxm_font_tex[4];
int32_t vxm_font_tex_n = 0;

// Gathers the distinct textures behind the three glyphs, so the list can be shorter than three.
void vxm_menu_font_init(void) {
  // The game keeps the sprite numbers of three menu-font glyphs here.
  static constexpr uint32_t FONT_SPRITES[3] = {0x00430D68, 0x00430DCC, 0x00430D08};
  uint32_t list[3];
  int32_t n = 0;
  for (uint32_t at : FONT_SPRITES) {
    const uint32_t def = vxm_sprite_def(guest_read32(at));
    if (!def || !xbox_guest_fits(def, 24)) continue;
    const uint32_t texture = guest_read32(def + 16);
    bool known = false;
    for (int32_t i = 0; i < n; ++i) known = known || list[i] == texture;
    if (!known) list[n++] = texture;
  }
  // Finding nothing leaves the earlier list in place.
  if (n == 0) return;
  std::memcpy(vxm_font_tex, list, sizeof(uint32_t) * size_t(n));
  vxm_font_tex_n = n;
}
