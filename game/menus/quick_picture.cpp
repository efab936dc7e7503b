// The quick menu's 384 x 312 picture and the bow crosshair, drawn from game
// sprites read straight from the game's archives. The sprite cache, the
// turned arrow copies, the bitmap font and the drawing target belong to the
// thread that records the frame.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "runtime/log.h"

namespace {

using Asset = struct vxm_game_asset;

// CACHE limits how many sprite names can be held. When the table is full, vxm_game_asset gives
// null for a new name and the drawing helpers skip that sprite.
enum : int32_t { CACHE = 64, W = VXM_QUICK_WIDTH, H = VXM_QUICK_HEIGHT };

// Entries fill from the front and stay in place, so a returned pointer holds until
// picture_reset_for_tests. A sprite that failed to load keeps its slot with null pixels, which
// stops the archive being read again every frame.
Asset s_cache[CACHE];
int32_t s_cached = 0;

// The drawing target.
uint32_t* s_target = nullptr;
// Width and height of s_target, against which the drawing functions clip. An entry point must set
// them together with s_target before it draws.
int32_t s_tw = 0, s_th = 0;

// Finds the half-open box around pixels whose alpha is 0x11 or more. The box starts inverted (left
// = width, right = 0), so a picture with no such pixel keeps left >= right and drawable() rejects
// it.
void visible_box(Asset& a) {
  a.left = a.width;
  a.top = a.height;
  a.right = a.bottom = 0;
  for (int32_t y = 0; y < a.height; y++)
    for (int32_t x = 0; x < a.width; x++)
      if (a.pixels[size_t(y) * a.width + x] > 0x10FFFFFFu) {
        a.left = std::min(a.left, x);
        a.top = std::min(a.top, y);
        a.right = std::max(a.right, x + 1);
        a.bottom = std::max(a.bottom, y + 1);
      }
}

// Splits a name of the form archive/member#number: "demo.afs/game.spr#85" reads sprite 85 of
// game.spr in demo.afs, while "katana.spr" falls back to spr.afs and sprite 0. Any failure returns
// early and leaves a.pixels null.
void load(Asset& a, const char* name) {
  char archive[16] = "spr.afs";
  const char* rest = name;
  // At most 15 characters are taken, which leaves room in archive[16] for the terminating zero.
  if (const char* slash = std::strchr(name, '/'); slash && slash - name <= 15) {
    std::memcpy(archive, name, size_t(slash - name));
    archive[slash - name] = 0;
    rest = slash + 1;
  }
  char member[32];
  size_t n = std::strcspn(rest, "#");
  n = std::min<size_t>(n, 31);
  std::memcpy(member, rest, n);
  member[n] = 0;
  const char* hash = std::strchr(rest, '#');
  uint32_t number = hash ? uint32_t(std::strtoul(hash + 1, nullptr, 10)) : 0;

  uint32_t size = 0;
  // The buffer is released with std::free on every return path, so the texels are converted into
  // separate pixels below while it is still alive.
  std::unique_ptr<uint8_t, decltype(&std::free)> sheet(vxm_afs_read(VXM_AFS_QUICK, archive, member, &size, nullptr),
                                                       &std::free);
  if (!sheet) return;
  float rect[4];
  uint32_t texture = 0;
  int32_t w = 0, h = 0;
  const uint8_t *texels = nullptr, *palette = nullptr;
  if (!vxm_xpr_sprite(sheet.get(), size, number, rect, &texture) ||
      !vxm_xpr_p8_texture(sheet.get(), size, texture, &w, &h, &texels, &palette) || w <= 0 || h <= 0)
    return;
  // Owned by the cache entry from here on; picture_reset_for_tests releases it with delete[].
  auto* pixels = new uint32_t[size_t(w) * h];
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) pixels[size_t(y) * w + x] = vxm_swizzled_texel(texels, palette, w, h, x, y);
  a.pixels = pixels;
  a.width = w;
  a.height = h;
  visible_box(a);
  vxm_log("[QUICK] Drevan asset %s %dx%d bounds=%d,%d,%d,%d\n", a.name, w, h, a.left, a.top, a.right, a.bottom);
}

// Straight-alpha blend of a source pixel at opacity a.
inline void blend(uint32_t& t, uint32_t s, uint32_t a) {
  // Opacity times source alpha, at most 255 * 255. Below 255 the weight B would round to 0, so the
  // pixel is left alone. Opacity 180 on an opaque source gives A = 45900, B = 180, K = 75. Over a
  // cleared target a red of 200 is then stored as 141 with alpha 180, so the colour ends up scaled
  // by its alpha.
  uint32_t A = a * (s >> 24);
  if (A <= 254) return;
  uint32_t B = A / 255, K = 255 - B;
  uint32_t r = (B * ((s >> 16) & 255) + K * ((t >> 16) & 255)) / 255;
  uint32_t g = (B * ((s >> 8) & 255) + K * ((t >> 8) & 255)) / 255;
  uint32_t b = (B * (s & 255) + K * (t & 255)) / 255;
  // K is 255 - B, so the sum cannot pass 255 and the shift below stays inside the top byte.
  uint32_t al = B + K * (t >> 24) / 255;
  t = al << 24 | r << 16 | g << 8 | b;
}

// Besides null and failed sprites this rejects an empty visible box, whose sides the callers use
// as divisors.
bool drawable(const Asset* a) { return a && a->pixels && a->left < a->right && a->top < a->bottom; }

// The sprite scaled by sx, sy with its visible box centred on (cx, cy).
void sprite_scaled(const Asset* a, uint32_t opacity, double cx, double cy, double sx, double sy) {
  if (!drawable(a)) return;
  int32_t dw = int32_t(a->width * sx + 0.5), dh = int32_t(a->height * sy + 0.5);
  if (dw <= 0 || dh <= 0) return;
  // Places the whole sprite so that the centre of its visible box, not of its texture, lands on
  // cx. With a box from 10 to 30, sx = 2 and cx = 184, the centre is 40 pixels in and x0 is 144.
  int32_t x0 = int32_t(cx - (a->left + a->right) / 2.0 * sx);
  int32_t y0 = int32_t(cy - (a->top + a->bottom) / 2.0 * sy);
  // The loops are cut to the target beforehand, so the inner loop needs no bounds test. A negative
  // x0 is made good by j starting at -x0.
  int32_t i0 = std::max(0, -y0), i1 = std::min(dh, s_th - y0);
  int32_t j0 = std::max(0, -x0), j1 = std::min(dw, s_tw - x0);
  for (int32_t i = i0; i < i1; i++) {
    // Nearest-pixel sampling: i stays below dh, so the source row stays below a->height. The
    // product is taken in 64 bits so it cannot overflow.
    const uint32_t* row = a->pixels + size_t(int64_t(i) * a->height / dh) * a->width;
    uint32_t* out = s_target + size_t(y0 + i) * s_tw + x0;
    for (int32_t j = j0; j < j1; j++) blend(out[j], row[int64_t(a->width) * j / dw], opacity);
  }
}

void sprite_sized(const Asset* a, uint32_t opacity, double cx, double cy, double size) {
  if (!drawable(a)) return;
  // The longer side of the visible box becomes size: a 40 x 20 box at size 20 is scaled by 0.5 and
  // drawn 20 x 10.
  double s = size / std::max(a->right - a->left, a->bottom - a->top);
  sprite_scaled(a, opacity, cx, cy, s, s);
}

// Fitted in a box of bw x bh.
void sprite_fitted(const Asset* a, uint32_t opacity, double cx, double cy, double bw, double bh) {
  if (!drawable(a)) return;
  // The smaller ratio keeps both sides inside: a 100 x 50 box fitted into 82 x 82 takes 0.82 and
  // comes out 82 x 41.
  double s = std::min(bw / (a->right - a->left), bh / (a->bottom - a->top));
  sprite_scaled(a, opacity, cx, cy, s, s);
}

// Draws a backing stretched from a fixed part of one sprite, inset by 2 pixels on each side, then
// a frame over it. The frame is scaled separately in x and y so that its visible box fills w x h.
void panel(int32_t w, int32_t h, uint32_t opacity, int32_t cx, int32_t cy) {
  const Asset* back = vxm_game_asset("saveload.spr#20");
  // The sampling below uses fixed offsets (columns 62 to 113, rows 8 to 47) that fit a 128 x 64
  // picture, hence the exact size test. Requiring w and h above 4 keeps the divisors positive.
  if (back && back->pixels && back->width == 128 && back->height == 64 && w > 4 && h > 4) {
    int32_t x0 = cx - w / 2 + 2, y0 = cy - h / 2 + 2;
    for (int32_t r = 0; r < h - 4; r++) {
      int32_t y = y0 + r;
      if (y < 0 || y >= s_th) continue;
      for (int32_t c = 0; c < w - 4; c++) {
        int32_t x = x0 + c;
        if (x < 0 || x >= s_tw) continue;
        blend(s_target[size_t(y) * s_tw + x], back->pixels[size_t(8 + r * 40 / (h - 4)) * 128 + 62 + c * 52 / (w - 4)],
              opacity);
      }
    }
  }
  const Asset* frame = vxm_game_asset("mis_menu.spr#108");
  if (drawable(frame))
    sprite_scaled(frame, opacity, cx, cy, double(w) / (frame->right - frame->left),
                  double(h) / (frame->bottom - frame->top));
}

// ---- The built-in bitmap font -----------------------------------------------------

struct Font {
  // One coverage byte per pixel. Glyph c, counted from the space, fills 32 rows of width[c] bytes
  // starting at offset[c].
  bool made = false;
  uint8_t width[95];
  uint32_t offset[95];
  std::unique_ptr<uint8_t[]> glyphs;
} s_font;

// The 95 glyphs at 32 rows from the embedded bold serif, made once.
const Font& font() {
  Font& f = s_font;
  if (f.made) return f;
  // Set before the work, so a missing face is not looked up again. The font then consists of blank
  // cells 8 wide, and text() advances without drawing.
  f.made = true;
  const stbtt_fontinfo* face = vxm_label_face();
  float scale = face ? stbtt_ScaleForPixelHeight(face, 32) : 0;
  int ascent = 0, descent = 0, gap = 0;
  if (face) stbtt_GetFontVMetrics(face, &ascent, &descent, &gap);
  int baseline = int(ascent * scale + 0.5f);
  uint32_t total = 0;
  for (int c = 0; c < 95; c++) {
    int advance = 8, lsb = 0;
    if (face && c > 0) {
      stbtt_GetCodepointHMetrics(face, 32 + c, &advance, &lsb);
      advance = int(advance * scale + 0.5f);
    }
    // The clamp bounds the cell width at 8 to 24 pixels, which also fits the uint8_t. The space
    // has a fixed width of 8.
    f.width[c] = uint8_t(c == 0 ? 8 : std::clamp(advance, 8, 24));
    f.offset[c] = total;
    total += f.width[c] * 32u;
  }
  // The trailing () zeroes the buffer. Both the return without a face and the parts of a cell that
  // no glyph covers rely on that.
  f.glyphs.reset(new uint8_t[total]());
  if (!face) return f;
  for (int c = 1; c < 95; c++) {
    int x0, y0, x1, y1;
    stbtt_GetCodepointBitmapBox(face, 32 + c, scale, scale, &x0, &y0, &x1, &y1);
    int gw = x1 - x0, gh = y1 - y0;
    if (gw <= 0 || gh <= 0) continue;
    std::unique_ptr<uint8_t[]> bits(new uint8_t[size_t(gw) * gh]);
    stbtt_MakeCodepointBitmap(face, bits.get(), gw, gh, gw, scale, scale, 32 + c);
    uint8_t* cell = f.glyphs.get() + f.offset[c];
    int v = f.width[c];
    for (int y = 0; y < gh; y++)
      for (int x = 0; x < gw; x++) {
        // y0 counts from the baseline and is negative above it, so adding the baseline gives the
        // row in the cell. Parts reaching outside the cell are dropped, or they would land in a
        // neighbouring glyph.
        int cx = x0 + x, cy = baseline + y0 + y;
        if (cx >= 0 && cx < v && cy >= 0 && cy < 32) cell[cy * v + cx] = bits[size_t(y) * gw + x];
      }
  }
  return f;
}

// Mixes colour into the target with glyph coverage e (0 to 255) as its alpha. The top byte of
// colour is ignored, and e = 255 replaces the pixel outright.
void shade(uint32_t& t, uint32_t colour, uint32_t e) {
  uint32_t k = 255 - e;
  uint32_t r = (((colour >> 16) & 255) * e + ((t >> 16) & 255) * k) / 255;
  uint32_t g = (((colour >> 8) & 255) * e + ((t >> 8) & 255) * k) / 255;
  uint32_t b = ((colour & 255) * e + (t & 255) * k) / 255;
  t = (e + (t >> 24) * k / 255) << 24 | r << 16 | g << 8 | b;
}

// Draws s with its top left at (x, top), n pixels high. Widths shrink by the same ratio: at n = 24
// a cell 16 wide is drawn 12 wide and x advances by 13. Bytes outside 32 to 126 are skipped and
// take up no space.
void text(int32_t x, int32_t top, int32_t n, uint32_t colour, const char* s) {
  const Font& f = font();
  for (; *s; s++) {
    int c = uint8_t(*s);
    if (c < 32 || c > 126) continue;
    int v = f.width[c - 32];
    int d = n * v / 32;
    if (d == 0) continue;
    const uint8_t* cell = f.glyphs.get() + f.offset[c - 32];
    for (int i = 0; i < n; i++)
      for (int k = 0; k < d; k++) {
        uint32_t e = cell[(i * 32 / n) * v + k * v / d];
        if (e == 0) continue;
        int px = x + k, py = top + i;
        // The black shadow sits one pixel right and two down. As rows run downwards, it falls on
        // pixels not yet drawn, so the glyph's own colour lands over it.
        if (px + 1 >= 0 && px + 1 < s_tw && py + 2 >= 0 && py + 2 < s_th) shade(s_target[size_t(py + 2) * s_tw + px + 1], 0, e);
        if (px >= 0 && px < s_tw && py >= 0 && py < s_th) shade(s_target[size_t(py) * s_tw + px], colour, e);
      }
    x += d + 1;
  }
}

// ---- Turned arrow copies ----------------------------------------------------------

struct Turned {
  bool made = false;
  Asset half{}, cw{}, ccw{};
} s_turned;

// Makes the copies on first use. The flag is set before the sprite is checked, so if it is missing
// the copies stay without pixels and drawable() skips them.
const Turned& turned() {
  Turned& t = s_turned;
  if (t.made) return t;
  t.made = true;
  const Asset* a = vxm_game_asset("cos_menu.spr#11");
  if (!a || !a->pixels) return t;
  quick::turn(a, &t.half, 2);
  quick::turn(a, &t.cw, 1);
  quick::turn(a, &t.ccw, 3);
  return t;
}

// Indexed by category minus one; drawn faintly for a neighbouring category that has no valid
// current item.
const char* const kDefaultSprites[4] = {"katana.spr", "syuri.spr", "scr_1.spr", "re_hp_s.spr"};

// Draws one card at offset -1, 0 or 1, centred on x = 95, 184 or 273. Side cards are smaller and
// fainter.
void card(const vxm_quick_entry& e, int32_t offset) {
  bool side = offset != 0;
  int32_t x = 184 + 89 * offset;
  uint32_t opacity = side ? 180 : 255;
  panel(side ? 66 : 96, side ? 66 : 96, side ? 150 : 235, x, 145);
  double box = side ? 52 : 82;
  sprite_fitted(vxm_game_asset(e.picture), opacity, x, 145, box, box);
  if (e.ammunition[0]) {
    double w = side ? 16 : 24, D = side ? 26 : 38;
    // Comparing 5 characters includes the terminating zero, so only exactly "fire" matches; the
    // "core" test below works the same way. Sprite 85 goes in before sprite 81 so that it lies
    // behind, while sprite 83 is laid over the base picture.
    bool fire = std::strncmp(e.ammunition, "fire", 5) == 0;
    if (fire)
      sprite_fitted(vxm_game_asset("demo.afs/game.spr#85"), opacity, x - w - 0.28 * D, 145 - w + 0.28 * D, 0.75 * D,
                    0.75 * D);
    sprite_fitted(vxm_game_asset(fire ? "demo.afs/game.spr#81" : "demo.afs/game.spr#80"), opacity, x - w, 145 - w, D,
                  D);
    if (std::strncmp(e.ammunition, "core", 5) == 0)
      sprite_fitted(vxm_game_asset("demo.afs/game.spr#83"), opacity, x - w - 0.168 * D, 145 - w + 0.168 * D, 0.7 * D,
                    0.7 * D);
  }
  if (e.show_count) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%u", unsigned(e.count));
    text(x + (side ? 15 : 24), side ? 154 : 165, side ? 18 : 24, 0xFF5757, digits);
  }
}

int32_t s_captured = 0;

// Writes the picture as a binary PPM when VXM_QUICK_CAPTURE names a folder, one file for each new
// change number: change 7 becomes quick_0007.ppm. Alpha is dropped.
void capture(const uint32_t* pixels, int32_t change) {
  const char* folder = std::getenv("VXM_QUICK_CAPTURE");
  if (!folder || !*folder || change == s_captured) return;
  // Recorded before the file is opened, so a failed write is not tried again on every frame of the
  // same change.
  s_captured = change;
  char path[4096];
  // A result at or above the buffer size means the path was cut short, so nothing is written.
  if (std::snprintf(path, sizeof path, "%s/quick_%04u.ppm", folder, unsigned(change)) >= int(sizeof path)) return;
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", W, H);
  std::unique_ptr<uint8_t[]> rgb(new uint8_t[size_t(W) * H * 3]);
  for (size_t k = 0; k < size_t(W) * H; k++) {
    rgb[3 * k] = uint8_t(pixels[k] >> 16);
    rgb[3 * k + 1] = uint8_t(pixels[k] >> 8);
    rgb[3 * k + 2] = uint8_t(pixels[k]);
  }
  std::fwrite(rgb.get(), 1, size_t(W) * H * 3, f);
  std::fclose(f);
}

}  // namespace

extern "C" {

// Looks a sprite up by name and loads it on first use. The result can be non-null with null
// pixels, so callers must test both. Keys hold 23 characters, so names have to differ within that
// length.
const struct vxm_game_asset* vxm_game_asset(const char* name) {
  if (!name || !*name) return nullptr;
  char key[24];
  std::snprintf(key, sizeof key, "%s", name);
  for (int32_t i = 0; i < s_cached; i++)
    if (std::strcmp(s_cache[i].name, key) == 0) return &s_cache[i];
  if (s_cached == CACHE) return nullptr;
  Asset& a = s_cache[s_cached++];
  a = Asset{};
  std::memcpy(a.name, key, sizeof key);
  load(a, name);
  return &a;
}

}  // extern "C"

// out must be a different object from a, because it is cleared before a is read. Its former pixels
// are not released here.
void quick::turn(const struct vxm_game_asset* a, struct vxm_game_asset* out, int32_t quarters) {
  *out = Asset{};
  std::memcpy(out->name, a->name, sizeof out->name);
  if (!a->pixels) return;
  int32_t w = a->width, h = a->height;
  auto* p = new uint32_t[size_t(w) * h];
  if (quarters == 2) {
    // Reversing the pixel order turns the picture by half. The half-open box mirrors the same way:
    // in a width of 64, left 10 and right 30 become 34 and 54.
    size_t n = size_t(w) * h;
    for (size_t k = 0; k < n; k++) p[n - 1 - k] = a->pixels[k];
    *out = *a;
    out->left = w - a->right;
    out->top = h - a->bottom;
    out->right = w - a->left;
    out->bottom = h - a->top;
  } else {
    *out = *a;
    // Width and height swap, so rows in the new pixels are h long.
    out->width = h;
    out->height = w;
    for (int32_t y = 0; y < h; y++)
      for (int32_t x = 0; x < w; x++) {
        uint32_t v = a->pixels[size_t(y) * w + x];
        if (quarters == 1) p[size_t(x) * h + (h - 1 - y)] = v;  // clockwise: (h - 1 - y, x)
        else p[size_t(w - 1 - x) * h + y] = v;                  // counter-clockwise: (y, w - 1 - x)
      }
    // Source row y becomes column h - 1 - y, so the vertical range turns into the horizontal one:
    // with h = 32, top 4 and bottom 20 give left 12 and right 28.
    if (quarters == 1) {
      out->left = h - a->bottom;
      out->top = a->left;
      out->right = h - a->top;
      out->bottom = a->right;
    } else {
      out->left = a->top;
      out->top = w - a->right;
      out->right = a->bottom;
      out->bottom = w - a->left;
    }
  }
  // The struct copies above brought a's pixel pointer along. It must be replaced, or both would
  // own the same array.
  out->pixels = p;
}

extern "C" {

// With null pixels this only reports whether the menu is open. Otherwise it also runs the
// navigation step, so queued presses are used up at the rate pictures are drawn. When it returns 0
// the buffer is untouched.
int32_t vxm_quick_layer(uint32_t* pixels) {
  static quick::Snapshot s;  // the recording thread's own; too big for its stack
  bool open = quick::navigation_step(pixels ? &s : nullptr);
  if (!pixels || !open) return open ? 1 : 0;

  // Blending adds to what is already there, so the picture must start fully transparent.
  std::memset(pixels, 0, sizeof(uint32_t) * W * H);
  s_target = pixels;
  s_tw = W;
  s_th = H;
  bool ready = s.lists.ready != 0;
  int32_t code = s.lists.code >= 1 && s.lists.code <= 4 ? s.lists.code : 1;
  const vxm_quick_list& l = s.lists.lists[code - 1];
  int32_t count = std::clamp(l.count, 0, int32_t(VXM_QUICK_ENTRIES));

  const int32_t rows[2][2] = {{-1, 72}, {1, 218}};
  for (const auto& row : rows) {
    int32_t c = quick::ring_neighbour(code, row[0]);
    const vxm_quick_list& n = s.lists.lists[c - 1];
    uint32_t a = ready ? 220 : 120;
    panel(128, 30, a, 184, row[1]);
    // The current index must lie inside both the list's count and the fixed entry array before it
    // is used.
    bool has = n.count > 0 && n.current >= 0 && n.current < std::min(n.count, int32_t(VXM_QUICK_ENTRIES));
    if (has)
      sprite_fitted(vxm_game_asset(n.entries[n.current].picture), a, 184, row[1], 76, 22);
    else
      sprite_fitted(vxm_game_asset(kDefaultSprites[c - 1]), a * 171 / 512, 184, row[1], 76, 22);
  }
  const Turned& t = turned();
  uint32_t mark = ready ? 255 : 100;
  sprite_sized(&t.half, mark, 184, 40, 20);
  sprite_sized(vxm_game_asset("cos_menu.spr#11"), mark, 184, 250, 20);

  if (count > 0) {
    int32_t cursor = std::clamp(l.current, 0, count - 1);
    // The middle card is drawn last so it lies over anything a side card spills into its area. A
    // single item has no side cards, and with two items the other one appears on the left only,
    // not on both sides.
    for (int32_t offset : {-1, 1, 0}) {
      if (offset != 0 && count < 2) continue;
      if (offset == 1 && count == 2) continue;
      // Adding count keeps the index from going negative: cursor 0, offset -1 and count 5 give
      // entry 4.
      card(l.entries[(cursor + offset + count) % count], offset);
    }
    if (count > 1) {
      sprite_sized(&t.cw, 255, 39, 145, 20.8);
      sprite_sized(&t.ccw, 255, 329, 145, 20.8);
    }
  } else {
    panel(96, 96, 150, 184, 145);
  }
  if (ready && s.message_shown) text(34, 292, 11, 0xFFAD90, s.message);
  capture(pixels, s.change);
  return 1;
}

// Fills an n x n picture. It returns 0 with the buffer untouched if the sprite is missing or n is
// not positive.
int32_t vxm_crosshair_picture(uint32_t* pixels, int32_t n) {
  const Asset* a = vxm_game_asset("demo.afs/game.spr#85");
  if (!a || !a->pixels || n <= 0) return 0;
  std::memset(pixels, 0, sizeof(uint32_t) * size_t(n) * n);
  s_target = pixels;
  s_tw = s_th = n;
  if (drawable(a)) sprite_fitted(a, 255, n / 2.0, n / 2.0, 0.8 * n, 0.8 * n);
  return 1;
}

}  // extern "C"

// Pointers handed out earlier by vxm_game_asset dangle after this. The font is kept, since it does
// not come from the archives.
void quick::picture_reset_for_tests() {
  for (int32_t i = 0; i < s_cached; i++) delete[] s_cache[i].pixels;
  s_cached = 0;
  for (Asset* a : {&s_turned.half, &s_turned.cw, &s_turned.ccw}) {
    delete[] a->pixels;
    *a = Asset{};
  }
  s_turned.made = false;
  s_captured = 0;
}
