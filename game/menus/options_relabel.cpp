// The game's Options header and category strip relabelled while the main
// menu's settings screen is open: "SETTINGS" and the six settings pages'
// names drawn in the ink colour of the game's own letters, row by row, sized
// to the game's lettering, and the category sprites pointed at their labels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <stb_truetype.h>

#include "game/menus/menus.h"
#include "game/menus/sprite_private.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// Swaps two pictures of the game's Options screen, held in guest memory, for ones drawn here.
// sprites::relabel takes a sprite number and its def, picks the header's or the categories' swap,
// and runs make while that swap's state is 0 and use while it is 1. make reads the game's texture,
// measures its lettering and uploads a new picture in the same style; use points the game's
// texture entry at it. The label ranges worked out by make_categories wait in s until use writes
// them into the sprite defs. A state of -1 leaves the game's picture alone.
constexpr uint32_t HEADER_SPRITE = 573, FIRST_CATEGORY = 584, LAST_CATEGORY = 589;
constexpr int32_t MAX_ROWS = 128;
constexpr uint32_t NO_INK_COLOUR = 0xE0E0E0;
const char* const LABELS[6] = {"GRAPHICS SETTINGS", "DISPLAY SETTINGS", "SOUND SETTINGS",
                               "GAMEPLAY",          "CHEATS",           "CONTROLS"};

// Left and right edge of each label as fractions of the texture's width, filled by make_categories
// and copied into the defs by use.
struct State {
  float range[6][2] = {};
};
State s;

// The pixel size at which the face's H is as tall as `rows` pixels.
float size_for_rows(const stbtt_fontinfo* face, float rows) {
  // The glyph box is in font units and a pixel size spans ascent to descent, so the H's share of
  // that span gives the size. With ascent 1500, descent -500 and an H 1400 high, 28 rows need 28 *
  // 2000 / 1400 = 40 pixels. A face without a usable H gives 0.
  int x0, y0, x1, y1, ascent, descent, gap;
  if (!stbtt_GetCodepointBox(face, 'H', &x0, &y0, &x1, &y1) || y1 <= y0) return 0;
  stbtt_GetFontVMetrics(face, &ascent, &descent, &gap);
  return rows * float(ascent - descent) / float(y1 - y0);
}

// TrueType text whatever the menus' game-font switch says.
float text_draw(uint8_t* buf, int32_t w, int32_t h, const stbtt_fontinfo* face, const char* text, float px, float xs,
                float x, float y) {
  // The switch is shared with the other menus, so its value is put back after the call.
  const int32_t game_font = vxm_menu_game_font;
  vxm_menu_game_font = 0;
  const float width = vxm_menu_text_draw(buf, w, h, face, text, px, xs, x, y);
  vxm_menu_game_font = game_font;
  return width;
}

bool make_header(vxm_caption_swap& swap, const sprites::Texture& t) {
  const stbtt_fontinfo* face = vxm_label_face();
  std::vector<int32_t> ink(4 + MAX_ROWS);
  const int32_t h = std::min(t.height, MAX_ROWS);
  if (!face || !vxm_ink_rows(t.pixels.data(), t.width, h, 0, t.width, ink.data())) return false;
  // The game's own word set in this face gives the sideways stretch, so the new word looks as wide
  // or narrow as the old one.
  float scale = vxm_caption_scale(face, "OPTIONS", ink.data());
  const float px = size_for_rows(face, float(ink[1] - ink[0] + 1));
  const float limit = 1.04f * float(ink[3] - ink[2] + 1);
  float width = text_draw(nullptr, 0, 0, face, "SETTINGS", px, scale, 0, 0);
  // The new word may be 4% wider than the old ink. For 200 columns of ink the limit is 208, and a
  // width of 260 takes the scale down by 0.8.
  if (width > limit && width > 0) {
    scale *= limit / width;
    width = limit;
  }
  // Centres the word on the old ink: columns 100 to 299 have their middle at 200, so a width of
  // 180 starts at 110.
  const int32_t x = int32_t(std::lround(float(ink[2] + ink[3] + 1) / 2 - width / 2));
  std::vector<uint32_t> picture(size_t(t.width) * size_t(t.height), 0);
  vxm_caption_draw(picture.data(), t.width, t.height, face, "SETTINGS", x, scale, ink.data(), 2);
  if (!vxm_guest_texture_create(&swap.tex, t.width, t.height, t.low_format)) return false;
  vxm_guest_texture_upload(&swap.tex, picture.data());
  return true;
}

bool make_categories(vxm_caption_swap& swap, const sprites::Texture& t, uint32_t def589) {
  const stbtt_fontinfo* face = vxm_body_face();
  std::vector<int32_t> ink(4 + MAX_ROWS);
  float r589[4];
  sprites::def_rect(def589, t.width, t.height, r589);
  // Limits the measuring to the columns of the last category's sprite, the game's EXIT label,
  // rounded outward so that part-covered columns count.
  const int32_t x0 = std::clamp(int32_t(std::floor(r589[0] * float(t.width))), 0, t.width);
  const int32_t x1 = std::clamp(int32_t(std::ceil(r589[2] * float(t.width))), x0, t.width);
  const int32_t h = std::min(t.height, MAX_ROWS);
  if (!face || !vxm_ink_rows(t.pixels.data(), t.width, h, x0, x1, ink.data())) return false;
  const float scale = vxm_caption_scale(face, "EXIT", ink.data());
  std::vector<uint32_t> picture(size_t(t.width) * size_t(t.height), 0);
  int32_t x = 4, advance = 0;
  for (int32_t k = 0; k < 6; ++k) {
    advance = vxm_caption_draw(picture.data(), t.width, t.height, face, LABELS[k], x, scale, ink.data(), 1);
    // A label's range ends 2 pixels past its advance and the next starts 10 further on. From x = 4
    // with an advance of 100 the range is 4 to 106 and the next label starts at 116.
    s.range[k][0] = float(x) / float(t.width);
    s.range[k][1] = float(x + advance + 2) / float(t.width);
    if (k < 5) x += advance + 12;
  }
  // x still stands at the sixth label here, so this asks whether the whole strip fits the
  // texture's width.
  if (!(x + advance + 12 < t.width - 8)) return false;
  if (!vxm_guest_texture_create(&swap.tex, t.width, t.height, t.low_format)) return false;
  vxm_guest_texture_upload(&swap.tex, picture.data());
  return true;
}

void make(vxm_caption_swap& swap, bool header, uint32_t def) {
  const uint32_t entry = sprites::game_entry(guest_read32(def + 16));
  const sprites::Texture t = entry ? sprites::read_texture(guest_read32(entry), guest_read32(entry + 4))
                                   : sprites::Texture{};
  const uint32_t def589 = vxm_sprite_def(LAST_CATEGORY);
  const bool ok = !t.pixels.empty() &&
                  (header ? make_header(swap, t) : def589 && make_categories(swap, t, def589));
  if (!ok) {
    // relabel returns early on -1, so a failed picture is neither tried again nor logged on each
    // draw.
    swap.state = -1;
    vxm_log("[RECOMP] the Options %s picture is not one read here: the game's\n", header ? "header" : "category");
    return;
  }
  swap.state = 1;
}

void use(vxm_caption_swap& swap, bool header, uint32_t def) {
  const uint32_t entry = sprites::game_entry(guest_read32(def + 16));
  if (!entry) return;
  const uint32_t current = guest_read32(entry);
  // The game's header is saved before it is overwritten. Once the entry holds the new header this
  // is skipped, so game_header cannot be replaced by our own.
  if (current != swap.tex.header) {
    swap.game_header = current;
    guest_write32(entry, swap.tex.header);
  }
  if (header) return;
  vxm_recomp_caption_swaps& c = vxm_recomp_captions;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t d = vxm_sprite_def(FIRST_CATEGORY + i);
    if (!d || !xbox_guest_fits(d, 12)) continue;
    float left, right;
    std::memcpy(&left, guest_ptr(d), 4);
    std::memcpy(&right, guest_ptr(d + 8), 4);
    // The left edge was copied bit for bit, so equality means this def is already rewritten; going
    // on would store our range as the game's own.
    if (left == s.range[i][0]) continue;
    c.own_left[i] = left;
    c.own_right[i] = right;
    c.row_left[i] = s.range[i][0];
    std::memcpy(guest_ptr(d), &s.range[i][0], 4);
    std::memcpy(guest_ptr(d + 8), &s.range[i][1], 4);
  }
}

}  // namespace

// Fills out with the first and last inked row, the first and last inked column, then one colour
// per row, so it needs 4 + min(h, MAX_ROWS) entries. Returns 0, with the first four at -1, when no
// pixel counts as ink.
int32_t vxm_ink_rows(const uint32_t* pixels, int32_t w, int32_t h, int32_t x0, int32_t x1, int32_t* out) {
  const int32_t rows = std::min(h, MAX_ROWS);
  out[0] = out[1] = out[2] = out[3] = -1;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, w);
  for (int32_t y = 0; y < rows; ++y) {
    uint64_t sum[3] = {}, n = 0;
    for (int32_t x = x0; x < x1; ++x) {
      const uint32_t p = pixels[size_t(y) * w + x];
      const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Ink is alpha above 200 and a mean above 110: channels adding up to 331 pass, 330 do not.
      if ((p >> 24) <= 0xC8 || (r + g + b) / 3.0 <= 110) continue;
      sum[0] += r;
      sum[1] += g;
      sum[2] += b;
      ++n;
      if (out[0] < 0) out[0] = y;
      out[1] = y;
      if (out[2] < 0 || x < out[2]) out[2] = x;
      if (x > out[3]) out[3] = x;
    }
    out[4 + y] = n ? int32_t((sum[0] / n) << 16 | (sum[1] / n) << 8 | (sum[2] / n)) : 0;
  }
  // Working downward lets a gap of several rows inherit the colour above it. Rows outside the ink
  // keep 0.
  for (int32_t y = out[0] + 1; out[0] >= 0 && y < out[1]; ++y)
    if (!out[4 + y]) out[4 + y] = out[4 + y - 1];
  return out[0] >= 0;
}

float vxm_caption_scale(const stbtt_fontinfo* face, const char* text, const int32_t* ink) {
  const float px = size_for_rows(face, float(ink[1] - ink[0] + 1));
  const float w = text_draw(nullptr, 0, 0, face, text, px, 1, 0, 0);
  if (!(w > 0)) return 1;
  // Ink 150 wide against a natural width of 200 gives 0.75; ink 100 wide would give 0.5 and is
  // held at 0.6.
  return std::clamp(float(ink[3] - ink[2] + 1) / w, 0.6f, 1.2f);
}

// Draws text with its feet on the last ink row and a blurred black shadow set off by mode pixels
// right and down. Returns the advance in pixels, by which make_categories places the next label.
int32_t vxm_caption_draw(uint32_t* picture, int32_t w, int32_t h, const stbtt_fontinfo* face, const char* text,
                         int32_t x, float scale, const int32_t* ink, int32_t mode) {
  const float px = size_for_rows(face, float(ink[1] - ink[0] + 1));
  const float width = text_draw(nullptr, 0, 0, face, text, px, scale, 0, 0);
  const int32_t advance = int32_t(std::ceil(width)) + 2;
  std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
  text_draw(mask.data(), w, h, face, text, px, scale, float(x), float(ink[1] + 1));
  std::vector<float> blur(mask.size(), 0.0f);
  for (int32_t y = mode; y < h; ++y)
    for (int32_t xx = mode; xx < w; ++xx)
      blur[size_t(y) * w + xx] = float(mask[size_t(y - mode) * w + xx - mode]) / 255.0f;
  vxm_box_blur3(blur.data(), w, h, mode < 2 ? 1 : 2);
  // These columns are overwritten, not blended, so labels must stand clear of each other. At x =
  // 4, advance 100 and mode 1, columns 2 to 107 are written; the next label, at 116, begins
  // writing at 114.
  const int32_t from = std::max(x - 2, 0), to = std::min(x + advance + mode + 3, w);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t row_ink = y < MAX_ROWS ? ink[4 + y] : 0;
    const uint32_t colour = row_ink ? uint32_t(row_ink) : NO_INK_COLOUR;
    for (int32_t xx = from; xx < to; ++xx) {
      const float c = float(mask[size_t(y) * w + xx]) / 255.0f;
      // The shadow fills what the letter leaves open: where c is 0 and the blur 0.5, alpha is 0.9
      // * 0.8 = 0.72.
      const float a = c + 0.9f * std::min(1.6f * blur[size_t(y) * w + xx], 1.0f) * (1 - c);
      uint32_t out = 0;
      if (a > 0) {
        out = uint32_t(std::lround(a * 255)) << 24;
        for (int shift = 0; shift < 24; shift += 8)
          out |= uint32_t(std::lround(float((colour >> shift) & 0xFF) * c / a)) << shift;
      }
      picture[size_t(y) * w + xx] = out;
    }
  }
  return advance;
}

void sprites::relabel(uint32_t sprite, uint32_t def) {
  const bool header = sprite == HEADER_SPRITE;
  if (!header && (sprite < FIRST_CATEGORY || sprite > LAST_CATEGORY)) return;
  vxm_recomp_menu_seen();
  if (!vxm_label_face() || !vxm_body_face()) return;
  vxm_caption_swap& swap = header ? vxm_recomp_captions.title : vxm_recomp_captions.rows;
  if (swap.state == -1) return;
  // Two separate tests, so a picture made in this call is also put to use in it. The categories
  // share one texture, reached through the first one's def whichever sprite came in.
  if (swap.state == 0) make(swap, header, header ? def : vxm_sprite_def(FIRST_CATEGORY));
  if (swap.state == 1) use(swap, header, header ? def : vxm_sprite_def(FIRST_CATEGORY));
}

// Clears the ranges alone. The swaps' states live in vxm_recomp_captions, and a category swap
// still at 1 would have use write zero ranges into the defs.
void sprites::relabel_reset() { s = State{}; }
