// The overlay's CPU drawing primitives on its 960 x 740 canvas, scaled and
// centred into the presenter's picture: blended rectangles and text from the
// overlay font sampled bilinearly.
#include <cmath>

#include "app/ui_private.h"

namespace {

// Moves each channel a/255 of the way from d to c, so 0 keeps d and 255 gives c. a must stay
// within 0..255 or a channel could spill into its neighbour. The difference is signed: 100 towards
// 200 at 128 adds 12800 / 255 = 50.
uint32_t blend(uint32_t d, uint32_t c, int32_t a) {
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift <= 16; shift += 8) {
    int32_t dc = static_cast<int32_t>((d >> shift) & 0xFF);
    int32_t cc = static_cast<int32_t>((c >> shift) & 0xFF);
    out |= static_cast<uint32_t>(dc + a * (cc - dc) / 255) << shift;
  }
  return out;
}

// Coverage of a glyph at a fractional position; outside the glyph counts 0.
float sample(const uint8_t* glyph, int32_t w, float u, float v) {
  // floor and not a plain cast: -0.25 must land in cell -1 with weight 0.75 on cell 0, so that
  // glyph edges fade out.
  float fu = std::floor(u), fv = std::floor(v);
  int32_t x0 = static_cast<int32_t>(fu), y0 = static_cast<int32_t>(fv);
  float ax = u - fu, ay = v - fv;
  auto at = [&](int32_t x, int32_t y) -> float {
    if (x < 0 || y < 0 || x >= w || y >= FONT_HEIGHT) return 0;
    return glyph[y * w + x];
  };
  float top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * ax;
  float bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * ax;
  return top + (bottom - top) * ay;
}

}  // namespace

void vxm_overlay_fill(uint32_t colour, int32_t alpha, float x, float y, float w, float h) {
  vxm_overlay_state& o = ui_overlay();
  // Both edges are rounded on their own instead of adding a rounded width, so rectangles sharing a
  // canvas edge meet without gap or overlap. At scale 1.5 and offset 0, y 90 with h 2 fills rows
  // 135 to 137.
  long x0 = std::lround(x * o.scale + o.x_offset);
  long y0 = std::lround(y * o.scale + o.y_offset);
  long x1 = std::lround((x + w) * o.scale + o.x_offset);
  long y1 = std::lround((y + h) * o.scale + o.y_offset);
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > o.width) x1 = o.width;
  if (y1 > o.height) y1 = o.height;
  for (long py = y0; py < y1; py++) {
    uint32_t* row = o.pixels + py * o.width;
    for (long px = x0; px < x1; px++)
      row[px] = alpha >= 255 ? (0xFF000000u | colour) : blend(row[px], colour, alpha);
  }
}

void vxm_overlay_text(const char* text, uint32_t colour, int32_t centred, float x, float y,
                      float size) {
  vxm_overlay_state& o = ui_overlay();
  float k = size * o.scale / 32;
  // The sampling below divides by k, so a zero or negative scale draws nothing.
  if (k <= 0) return;
  if (centred) {
    float total = 0;
    for (const char* p = text; *p; p++) total += ui_font_width(static_cast<unsigned char>(*p));
    x -= total * size / 32 / 2;
  }
  float top = y * o.scale + o.y_offset;
  int32_t row0 = static_cast<int32_t>(std::floor(top));
  int32_t row1 = static_cast<int32_t>(std::ceil(top + 32 * k));
  float pen = x * o.scale + o.x_offset;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    int32_t w = ui_font_width(c);
    const uint8_t* glyph = ui_font_glyph(c);
    int32_t col0 = static_cast<int32_t>(std::floor(pen));
    int32_t col1 = static_cast<int32_t>(std::ceil(pen + w * k));
    for (int32_t row = row0; row < row1; row++) {
      if (row < 0 || row >= o.height) continue;
      // Takes the pixel's centre back into glyph units; the last 0.5 comes off because sample()
      // has cell centres on whole numbers. With k 1 and a whole top, v is simply row - top.
      float v = (row + 0.5f - top) / k - 0.5f;
      for (int32_t col = col0; col < col1; col++) {
        if (col < 0 || col >= o.width) continue;
        float u = (col + 0.5f - pen) / k - 0.5f;
        float s = sample(glyph, w, u, v);
        int32_t cov = s <= 0 ? 0 : (s >= 255 ? 255 : static_cast<int32_t>(s));
        if (cov == 0) continue;
        uint32_t& d = o.pixels[row * o.width + col];
        d = cov == 255 ? (0xFF000000u | colour) : blend(d, colour, cov);
      }
    }
    // The pen stays fractional, so rounding errors do not add up along the text.
    pen += w * k;
  }
}
