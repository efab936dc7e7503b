// Text for the menus: the three embedded TrueType faces, the game's own menu
// font sampled from its font texture (with a small glyph-sheet cache), the
// box blur and the shadowed text pictures of the frame-rate, version and
// notice overlays.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

// Text is drawn as 8-bit coverage into a caller's buffer; a null buffer means measure only, so
// widths and drawing share one path. vxm_menu_text_draw uses the sampled game font when
// vxm_menu_game_font is set and stb_truetype otherwise. The game font needs a successful
// vxm_menu_font_match first: it measures the letter H and sets the two cap metrics that turn a
// requested size into a scale. Until then that font draws nothing and returns 0. Glyph sheets are
// decoded on first use and then shared by the later calls.
float vxm_menu_cap_height = 0;
float vxm_menu_cap_top = 0;
int32_t vxm_menu_game_font = 0;

namespace {

constexpr uint32_t FONT_MAP = 0x00430C48;  // u32 sprite number per character code
constexpr uint32_t TEXTURE_TABLE = 0x008DBB28;
constexpr int SHEETS = 4;
constexpr int GLYPH_BOX = 160;  // larger glyphs are skipped but still advance

struct Face {
  stbtt_fontinfo info;
  int state = 0;  // 0 not tried, 1 ready, -1 not a font
};

// The parse result is kept, a failure included, so unusable data is tried once and gives nullptr
// from then on. stb_truetype keeps pointing into data, which must therefore stay in memory.
const stbtt_fontinfo* face(Face& f, const uint8_t* data) {
  if (f.state == 0) f.state = stbtt_InitFont(&f.info, data, 0) ? 1 : -1;
  return f.state > 0 ? &f.info : nullptr;
}

Face s_body, s_label, s_tab;

// A game font texture as coverage: its light letters count, its dark outline
// does not.
struct GlyphSheet {
  uint32_t texture = 0;
  int32_t width = 0, height = 0;
  std::vector<float> coverage;
};
// Filled in order, never emptied; guest thread only.
GlyphSheet s_sheets[SHEETS];
int s_sheet_n = 0;
uint8_t s_glyph_scratch[GLYPH_BOX * GLYPH_BOX];

// Mean brightness 70 or less gives 0, 200 or more gives 1, and alpha scales the result: an opaque
// grey of 135 gives (135 - 70) / 130 = 0.5.
float texel_coverage(uint32_t p) {
  const float r = float((p >> 16) & 0xFF), g = float((p >> 8) & 0xFF), b = float(p & 0xFF);
  const float a = float(p >> 24);
  return std::clamp(((r + g + b) / 3.0f - 70.0f) / 130.0f, 0.0f, 1.0f) * a / 255.0f;
}

// Finds the texture's slot or decodes it into the next free one; -1 when guest data is absent or
// the slots are used up. Only the final increment claims a slot, so a failed attempt leaves the
// cache as it was and is repeated on the next call.
int sheet_for(uint32_t texture) {
  for (int i = 0; i < s_sheet_n; ++i)
    if (s_sheets[i].texture == texture) return i;
  if (s_sheet_n == SHEETS) return -1;
  const uint32_t entry = TEXTURE_TABLE + 8 * texture;
  if (!xbox_guest_fits(entry, 8)) return -1;
  const uint32_t header = guest_read32(entry);
  if (!header) return -1;
  int32_t w = 0, h = 0;
  uint32_t* pixels = vxm_guest_texture(header, guest_read32(entry + 4), &w, &h);
  if (!pixels) return -1;
  GlyphSheet& s = s_sheets[s_sheet_n];
  s.texture = texture;
  s.width = w;
  s.height = h;
  s.coverage.resize(size_t(w) * h);
  for (size_t i = 0; i < s.coverage.size(); ++i) s.coverage[i] = texel_coverage(pixels[i]);
  std::free(pixels);
  return s_sheet_n++;
}

float coverage_at(const GlyphSheet& s, int x, int y) {
  if (x < 0 || y < 0 || x >= s.width || y >= s.height) return 0;
  return s.coverage[size_t(y) * s.width + x];
}

// Whole numbers are texel centres here: (3.25, 5) mixes 75% of texel 3 with 25% of texel 4 in row
// 5.
float bilinear(const GlyphSheet& s, float u, float v) {
  const float fx = std::floor(u), fy = std::floor(v);
  const int x = int(fx), y = int(fy);
  const float ax = u - fx, ay = v - fy;
  return (coverage_at(s, x, y) * (1 - ax) + coverage_at(s, x + 1, y) * ax) * (1 - ay) +
         (coverage_at(s, x, y + 1) * (1 - ax) + coverage_at(s, x + 1, y + 1) * ax) * ay;
}

// Copies a w x h glyph bitmap into buf at (x, y) by maximum, inside buf only.
void put_glyph(uint8_t* buf, int32_t bw, int32_t bh, const uint8_t* glyph, int w, int h, int x, int y) {
  for (int j = 0; j < h; ++j) {
    const int ty = y + j;
    if (ty < 0 || ty >= bh) continue;
    for (int i = 0; i < w; ++i) {
      const int tx = x + i;
      if (tx < 0 || tx >= bw) continue;
      uint8_t& d = buf[size_t(ty) * bw + tx];
      // Glyph boxes can overlap; a plain copy would let the empty margin of one glyph erase the
      // edge of its neighbour.
      d = std::max(d, glyph[j * w + i]);
    }
  }
}

// px spans ascent to descent, and descent is negative: ascent 1900, descent -500 and px 24 give 24
// / 2400 = 0.01.
float pixel_scale(const stbtt_fontinfo* f, float px) {
  int ascent, descent, gap;
  stbtt_GetFontVMetrics(f, &ascent, &descent, &gap);
  return ascent > descent ? px / float(ascent - descent) : 0;
}

// One TrueType code point at pen, shifted by shift; its advance in pixels.
float truetype_glyph(uint8_t* buf, int32_t w, int32_t h, const stbtt_fontinfo* f, int cp, float s, float xscale,
                     float pen, float shift, float y) {
  const float sx = s * xscale;
  if (buf) {
    int x0, y0, x1, y1;
    stbtt_GetCodepointBitmapBoxSubpixel(f, cp, sx, s, shift, 0, &x0, &y0, &x1, &y1);
    const int gw = x1 - x0, gh = y1 - y0;
    // The scratch bitmap has room for GLYPH_BOX squared bytes, so this bound must hold before
    // rasterising. Empty boxes, such as a space has, draw nothing.
    if (gw >= 1 && gw <= GLYPH_BOX && gh >= 1 && gh <= GLYPH_BOX) {
      stbtt_MakeCodepointBitmapSubpixel(f, s_glyph_scratch, gw, gh, gw, sx, s, shift, 0, cp);
      put_glyph(buf, w, h, s_glyph_scratch, gw, gh, int(std::floor(pen)) + x0, int(std::lround(y)) + y0);
    }
  }
  int advance, lsb;
  stbtt_GetCodepointHMetrics(f, cp, &advance, &lsb);
  return float(advance) * sx;
}

void draw_game_glyph(uint8_t* buf, int32_t w, int32_t h, const GlyphSheet& sheet, const float* rect, float pen,
                     float y, float k, float kx) {
  const float l = rect[0], t = rect[1], r = rect[2], b = rect[3];
  // y is the baseline, taken as the bottom of the measured H: with cap top 4, cap height 20 and k
  // 0.5 the glyph's rectangle starts 12 pixels above y.
  const float oy = y - (vxm_menu_cap_top + vxm_menu_cap_height) * k;
  const int row0 = int(std::floor(oy)), row1 = int(std::ceil((b - t) * k + oy));
  const int col0 = int(std::floor(pen)), col1 = int(std::ceil((r - l) * kx + pen));
  for (int py = std::max(row0, 0); py < std::min(row1, h); ++py) {
    // Works back from the centre of an output pixel to a texel position, so enlarging leaves no
    // gaps.
    const float v = (float(py) + 0.5f - oy) / k + t;
    if (v < t || v > b) continue;
    for (int px = std::max(col0, 0); px < std::min(col1, w); ++px) {
      const float u = (float(px) + 0.5f - pen) / kx + l;
      if (u < l || u > r) continue;
      const float c = std::min(bilinear(sheet, u - 0.5f, v - 0.5f), 1.0f);
      const uint8_t byte = uint8_t(std::lround(c * 255.0f));
      uint8_t& d = buf[size_t(py) * w + px];
      if (byte > d) d = byte;
    }
  }
}

}  // namespace

const stbtt_fontinfo* vxm_body_face(void) { return face(s_body, vxm_font_body); }
const stbtt_fontinfo* vxm_label_face(void) { return face(s_label, vxm_font_label); }
const stbtt_fontinfo* vxm_tab_face(void) { return face(s_tab, vxm_font_tab); }

// Goes from character code to sprite number, sprite definition and texture. The definition starts
// with left, top, right and bottom as fractions of the texture; rect receives them in texels. On
// -1 rect is untouched.
int32_t vxm_game_glyph(uint8_t code, float rect[4]) {
  const uint32_t sprite = guest_read32(FONT_MAP + 4 * code);
  if (!sprite) return -1;
  const uint32_t def = vxm_sprite_def(sprite);
  if (!def || !xbox_guest_fits(def, 24)) return -1;
  const int i = sheet_for(guest_read32(def + 16));
  if (i < 0) return -1;
  const float w = float(s_sheets[i].width), h = float(s_sheets[i].height);
  float f[4];
  std::memcpy(f, guest_ptr(def), sizeof f);
  rect[0] = f[0] * w;
  rect[1] = f[1] * h;
  rect[2] = f[2] * w;
  rect[3] = f[3] * h;
  return i;
}

// Looks for rows of the H with a texel above half coverage. A rectangle from row 10 with ink on
// rows 14 to 33 gives cap top 4 and cap height 20. On failure both globals keep their earlier
// values.
int32_t vxm_menu_font_match(void) {
  float rect[4];
  const int i = vxm_game_glyph('H', rect);
  if (i < 0 || int(rect[1]) >= int(rect[3])) return 0;
  const GlyphSheet& s = s_sheets[i];
  int first = -1, last = -1;
  for (int y = int(rect[1]); y < int(rect[3]); ++y) {
    bool ink = false;
    for (int x = int(rect[0]); x < int(rect[2]) && !ink; ++x) ink = coverage_at(s, x, y) > 0.5f;
    if (!ink) continue;
    if (first < 0) first = y;
    last = y;
  }
  if (first < 0) return 0;
  vxm_menu_cap_top = float(first - int(rect[1]));
  vxm_menu_cap_height = float(last + 1 - first);
  return 1;
}

float vxm_game_font_text(uint8_t* buf, int32_t w, int32_t h, const char* text, float px, float xscale, float x,
                         float y) {
  if (!text || !*text || vxm_menu_cap_height <= 0) return 0;
  // Capitals come out 0.66 * px tall: px 24 and a measured cap height of 20 give k = 0.792, thus
  // 15.84 pixels.
  const float k = 0.66f * px / vxm_menu_cap_height, kx = k * xscale;
  float pen = x;
  for (const char* c = text; *c; ++c) {
    const uint8_t code = uint8_t(*c);
    if (code == '&') {
      // The game font has no '&': the body face stands in.
      const stbtt_fontinfo* f = vxm_body_face();
      if (f) pen += truetype_glyph(buf, w, h, f, '&', pixel_scale(f, 0.92f * px), xscale, pen, 0, y);
      continue;
    }
    float rect[4];
    const int i = vxm_game_glyph(code, rect);
    // A character without a glyph takes no space; a real space advances by half its cell.
    if (i < 0) continue;
    const float gw = rect[2] - rect[0];
    if (code == ' ') {
      pen += gw * kx / 2;
      continue;
    }
    if (buf) draw_game_glyph(buf, w, h, s_sheets[i], rect, pen, y, k, kx);
    pen += gw * kx;
  }
  return pen - x;
}

// One byte is one code point, so text is not read as UTF-8. f is ignored while the game font is
// on.
float vxm_menu_text_draw(uint8_t* buf, int32_t w, int32_t h, const stbtt_fontinfo* f, const char* text, float px,
                         float xscale, float x, float y) {
  if (vxm_menu_game_font) return vxm_game_font_text(buf, w, h, text, px, xscale, x, y);
  if (!f || !text || !*text) return 0;
  const float s = pixel_scale(f, px);
  float pen = x;
  for (const uint8_t* c = reinterpret_cast<const uint8_t*>(text); *c; ++c) {
    pen += truetype_glyph(buf, w, h, f, *c, s, xscale, pen, pen - std::floor(pen), y);
    if (c[1]) pen += float(stbtt_GetCodepointKernAdvance(f, *c, c[1])) * s * xscale;
  }
  return pen - x;
}

float vxm_menu_text_width(const stbtt_fontinfo* f, const char* text, float px, float xscale) {
  return vxm_menu_text_draw(nullptr, 0, 0, f, text, px, xscale, 0, 0);
}

void vxm_box_blur3(float* values, int32_t w, int32_t h, int32_t r) {
  if (w <= 0 || h <= 0 || r <= 0) return;
  // Averaging in place would read values that are already averaged, so rows go into tmp and
  // columns come back from it.
  std::vector<float> tmp(size_t(w) * h);
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The window shrinks at the borders and the sum is divided by its real length, so edges do
        // not fade: r 2 at x 0 averages columns 0 to 2.
        const int a = std::max(x - r, 0), b = std::min(x + r, w - 1);
        float sum = 0;
        for (int i = a; i <= b; ++i) sum += values[size_t(y) * w + i];
        tmp[size_t(y) * w + x] = sum / float(b - a + 1);
      }
    for (int y = 0; y < h; ++y) {
      const int a = std::max(y - r, 0), b = std::min(y + r, h - 1);
      for (int x = 0; x < w; ++x) {
        float sum = 0;
        for (int i = a; i <= b; ++i) sum += tmp[size_t(i) * w + x];
        values[size_t(y) * w + x] = sum / float(b - a + 1);
      }
    }
  }
}

// size is the pixel height of a capital. Rows in out are packed at the resulting *w, not at max_w,
// and out needs room for max_w * max_h pixels. Longer text is cut there. When 0 is returned, *w
// and *h are not written.
int32_t vxm_game_text_picture(const char* text, uint32_t* out, int32_t max_w, int32_t max_h, int32_t* w, int32_t* h,
                              float size) {
  if (!text || !out || max_w <= 0 || max_h <= 0 || !(size >= 4) || !vxm_menu_font_match()) return 0;
  float hr[4];
  if (vxm_game_glyph('H', hr) < 0) return 0;
  const float cap = vxm_menu_cap_height, top = vxm_menu_cap_top;
  const float px = size / 0.66f, k = size / cap;
  const int o = size >= 18 ? 2 : 1;
  const int m = int(std::ceil(0.2f * size)) + (o - 1);
  // The border is equal on all sides: size 16 gives o 1, m 4 and a border of 7, so text 100 wide
  // makes a picture 114 wide. Adding the scaled cap and top puts the top of the glyph rectangle at
  // that border.
  const float x0 = float(m + 3), y0 = (cap + top) * k + x0;
  const float advance = vxm_game_font_text(nullptr, 0, 0, text, px, 1, 0, 0);
  const int t = int(std::ceil(advance));
  const int pw = std::min(t + 2 * (m + 1) + 4, max_w);
  const int d = int(std::ceil((hr[3] - hr[1] - top - cap) * k + y0));
  const int ph = std::min(d + m + 3, max_h);
  if (pw <= 0 || ph <= 0) return 0;
  std::vector<uint8_t> cov(size_t(pw) * ph, 0);
  std::vector<float> shadow(size_t(pw) * ph, 0);
  vxm_game_font_text(cov.data(), pw, ph, text, px, 1, x0, y0);
  for (int y = o; y < ph; ++y)
    for (int x = o; x < pw; ++x) shadow[size_t(y) * pw + x] = cov[size_t(y - o) * pw + (x - o)] / 255.0f;
  vxm_box_blur3(shadow.data(), pw, ph, o);
  for (size_t i = 0; i < cov.size(); ++i) {
    const float c = cov[i] / 255.0f, sh = std::min(1.6f * shadow[i], 1.0f);
    // White text over a black shadow, premultiplied: the colour is the text coverage alone, and
    // the shadow only adds opacity, up to 0.9 where there is no text.
    const float alpha = c + (1 - c) * 0.9f * sh;
    const uint32_t a = uint32_t(std::lround(alpha * 255.0f)), v = uint32_t(std::lround(c * 255.0f));
    out[i] = a << 24 | v << 16 | v << 8 | v;
  }
  *w = pw;
  *h = ph;
  return 1;
}

// Sheet indices obtained earlier are invalid afterwards, and the game font needs a new match. The
// TrueType faces keep their state.
void vxm_text_reset_for_tests(void) {
  for (GlyphSheet& s : s_sheets) s = GlyphSheet{};
  s_sheet_n = 0;
  vxm_menu_cap_height = vxm_menu_cap_top = 0;
  vxm_menu_game_font = 0;
}
