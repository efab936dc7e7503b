// Synthetic game art: domed face buttons, a key-cap tile, the two small
// buttons, the direction pad and two font sheets rendered from a serif font.
#include "tests/kit/game/game_art.h"

#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testkit {

namespace {

struct Rgb {
  double r, g, b;
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

GamePicture blank(int w, int h) {
  GamePicture p;
  p.width = w;
  p.height = h;
  p.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  return p;
}

// Writes one pixel, replacing what was there; nothing is blended. Channels are clamped and
// rounded, so 0.5 becomes 128. The caller keeps x and y inside the picture, as they are not
// checked.
void put(GamePicture& p, int x, int y, Rgb c, double a) {
  uint8_t* px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
  px[0] = static_cast<uint8_t>(clamp01(c.r) * 255 + 0.5);
  px[1] = static_cast<uint8_t>(clamp01(c.g) * 255 + 0.5);
  px[2] = static_cast<uint8_t>(clamp01(c.b) * 255 + 0.5);
  px[3] = static_cast<uint8_t>(clamp01(a) * 255 + 0.5);
}

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb times(Rgb a, double s) { return {a.r * s, a.g * s, a.b * s}; }

// Projects the point on the segment s (x0, y0, x1, y1) and clamps t to its ends: from (0, 0) to
// (0, 4), the point (3, 6) gives t = 1.5, cut to 1, and distance 3.6. The ends must differ, since
// the squared length is the divisor.
double segment_distance(double px, double py, const double* s) {
  const double dx = s[2] - s[0], dy = s[3] - s[1];
  const double t = clamp01(((px - s[0]) * dx + (py - s[1]) * dy) / (dx * dx + dy * dy));
  return std::hypot(px - s[0] - t * dx, py - s[1] - t * dy);
}

// Strokes of each face letter, from the button's centre, y downwards.
const std::vector<std::vector<double>>& letter_strokes(int n) {
  // The order must match kBase in face_sheet, as one index picks both the letter and its colour.
  static const std::vector<std::vector<double>> kLetters[4] = {
      {{-3, -4, 3, 4}, {3, -4, -3, 4}},
      {{-3, -4, 0, 0}, {3, -4, 0, 0}, {0, 0, 0, 4}},
      {{-2.5, -4, -2.5, 4},
       {-2.5, -4, 1, -4},
       {1, -4, 2.4, -2},
       {2.4, -2, 1, 0},
       {-2.5, 0, 1.4, 0},
       {1.4, 0, 2.8, 2},
       {2.8, 2, 1.4, 4},
       {1.4, 4, -2.5, 4}},
      {{-3.5, 4, 0, -4}, {0, -4, 3.5, 4}, {-1.8, 1.2, 1.8, 1.2}},
  };
  return kLetters[n];
}

// Alpha is 0.35 up to r = 9.5, then falls in a straight line to 0 at 10.3; r = 9.9 gives 0.175.
double shadow(double r) { return 0.35 * clamp01((10.3 - r) / 0.8); }

struct Shade {
  Rgb c;
  double a;
};

// Paints w x h pixels from column x0, each shaded by its offset from the
// centre (cx, cy) and its distance r.
template <class F>
void paint(GamePicture& p, int x0, int w, int h, double cx, double cy, F shade) {
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The half pixel measures from pixel centres: with cx = 10.5, column 10 has dx = 0, which
      // keeps the shape symmetrical.
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const Shade s = shade(dx, dy, std::hypot(dx, dy));
      put(p, x0 + x, y, s.c, s.a);
    }
}

// Four domed buttons with a dark rim, a highlight and a light letter, and the
// key-cap tile to their right.
GamePicture face_sheet() {
  static const Rgb kBase[4] = {{0.15, 0.35, 0.9}, {0.95, 0.8, 0.1}, {0.9, 0.15, 0.15}, {0.25, 0.75, 0.2}};
  GamePicture p = blank(128, 32);
  for (int n = 0; n < 4; n++)
    paint(p, 21 * n, 21, 23, 10.5, 10.5, [n](double dx, double dy, double r) {
      // Coverage of the disc with an edge one pixel soft: 1 up to r = 9.1, 0 from r = 10.1.
      const double body = clamp01(9.6 - r + 0.5);
      if (body <= 0) return Shade{{0, 0, 0}, shadow(r)};
      // Brightness is 1 at the centre and drops towards the rim, with a tilt that lightens the
      // upper left. The inner clamp keeps the square root's argument from going negative on edge
      // pixels beyond r = 9.6.
      const double dome = 0.6 + 0.4 * std::sqrt(clamp01(1 - (r / 9.6) * (r / 9.6))) - 0.12 * (dx + dy) / 13.6;
      Rgb c = times(kBase[n], r > 8.6 ? 0.35 : dome);
      c = mix(c, {1, 1, 1}, 0.7 * std::exp(-(std::pow(dx + 4.2, 2) + std::pow(dy + 7.0, 2)) / 2.0));
      double ink = 0;
      for (const auto& s : letter_strokes(n))
        ink = std::max(ink, clamp01(0.8 - segment_distance(dx, dy, s.data()) + 0.5));
      return Shade{mix(c, {0.92, 0.92, 0.92}, ink), std::max(body, shadow(r))};
    });
  for (int y = 0; y < 21; y++)
    for (int x = 0; x < 21; x++) {
      // Steps to the nearest edge of the tile: (1, 10) gives 1, the dark inner ring; 2 or more is
      // the face.
      const int ring = std::min({x, y, 20 - x, 20 - y});
      const Rgb c = ring == 0 ? Rgb{0.55, 0.55, 0.58} : ring == 1 ? Rgb{0.08, 0.08, 0.09} : Rgb{0.22, 0.22, 0.24};
      put(p, 85 + x, y, c, 1);
    }
  return p;
}

// Dark button with a lit ring, a bright spot at the top and a white halo.
GamePicture small_round() {
  GamePicture p = blank(32, 32);
  paint(p, 0, 25, 25, 12.5, 12.5, [](double dx, double dy, double r) {
    const double disc = clamp01(6.4 - r + 0.5);
    double grey = r > 4.5 ? 0.5 - 0.15 * (dx + dy) / 8.8 : 0.08 + 0.04 * dy / 6;
    grey += 0.85 * std::exp(-(std::pow(dx + 1, 2) + std::pow(dy + 3, 2)) / 1.2);
    // The colour turns white as the disc's coverage ends, so the halo outside is white and only
    // its alpha fades: 0.55 at r = 6.4, 0.275 at 8.9, 0 from 11.4.
    const double g = grey * disc + (1 - disc);
    return Shade{{g, g, g}, std::max(disc, 0.55 * clamp01(1 - (r - 6.4) / 5))};
  });
  return p;
}

// Opaque disc with a brushed texture.
GamePicture small_textured() {
  GamePicture p = blank(16, 16);
  paint(p, 0, 13, 13, 6.5, 6.5, [](double dx, double dy, double r) {
    const double grey = 0.6 + 0.15 * std::sin(2.5 * r) - 0.1 * (dx + dy) / 9;
    return Shade{{grey, grey, grey + 0.02}, clamp01(6.4 - r + 0.5)};
  });
  return p;
}

// A light cross on a dark round base.
GamePicture dpad() {
  GamePicture p = blank(32, 32);
  paint(p, 0, 23, 22, 11.5, 11.0, [](double dx, double dy, double r) {
    const double base = clamp01(10.2 - r + 0.5);
    // The union of an upright and a level bar, each 2.9 by 9.2 from the centre with a soft edge.
    // At dx = 3, dy = 5.5 the upright bar covers 0.4 and the level one nothing, so cross is 0.4.
    const double cross = std::max(clamp01(0.5 - std::max(std::fabs(dx) - 2.9, std::fabs(dy) - 9.2)),
                                  clamp01(0.5 - std::max(std::fabs(dy) - 2.9, std::fabs(dx) - 9.2)));
    const double grey = 0.2 * (1 - cross) + (0.42 + 0.1 * dy / 9.2) * cross;
    return Shade{{grey, grey, grey}, std::max(base, cross)};
  });
  return p;
}

// The game's slot layout: sheet, first row, then 16 characters per row
// (a space is an empty cell).
struct FontRows {
  int sheet, row;
  const char* cells;
};
// Position in the string is the column, so blanks inside a row must stay. Drawing and
// game_font_cell both read this table, which keeps them in agreement.
const FontRows kFontRows[] = {
    {0, 0, "  ,. :;?!     / "}, {0, 1, "\\~   ()  +-   =%"}, {0, 2, "#&*@ 0123456789A"}, {0, 3, "BCDEFGHIJKLMNOPQ"},
    {0, 4, "RSTUVWXYZ"},        {1, 5, "abcdefghijklmnop"},  {1, 6, "qrstuvwxyz"},
};

// On failure it returns before the sheets are allocated, leaving them 0 x 0 with the reason in
// error.
bool font_sheets(GamePicture sheets[2], std::string* error) {
  FILE* f = fopen(VXM_FIXTURE_FONT, "rb");
  if (!f) {
    *error = std::string("cannot open ") + VXM_FIXTURE_FONT + " (scripts/install-deps.sh installs it)";
    return false;
  }
  std::vector<unsigned char> ttf;
  unsigned char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) ttf.insert(ttf.end(), buf, buf + n);
  fclose(f);
  // The font info points into ttf, so that buffer must outlive the glyph calls below.
  stbtt_fontinfo font;
  if (!stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
    *error = std::string("not a font: ") + VXM_FIXTURE_FONT;
    return false;
  }
  const float scale = stbtt_ScaleForPixelHeight(&font, 16);
  int ascent, descent, gap;
  stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
  const int baseline = static_cast<int>(std::lround(ascent * scale));
  sheets[0] = blank(256, 256);
  sheets[1] = blank(256, 256);
  for (const FontRows& row : kFontRows)
    for (int col = 0; row.cells[col]; col++) {
      const int ch = static_cast<unsigned char>(row.cells[col]);
      if (ch == ' ') continue;
      int x0, y0, x1, y1;
      stbtt_GetCodepointBitmapBox(&font, ch, scale, scale, &x0, &y0, &x1, &y1);
      // A glyph wider than a cell is cut on the right so that it cannot spill into the next
      // character.
      const int w = std::min(x1 - x0, 16), h = y1 - y0;
      if (w <= 0 || h <= 0) continue;
      std::vector<unsigned char> glyph(static_cast<size_t>(w) * h);
      stbtt_MakeCodepointBitmap(&font, glyph.data(), w, h, w, scale, scale, ch);
      // Centres the glyph across its cell (w = 9 starts at column 3) and sets it on the shared
      // baseline; y0 is negative above it, so baseline 13 with y0 = -11 starts at row 2.
      const int ox = (16 - w) / 2, oy = baseline + y0;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          const int cy = oy + y;
          // Rows beyond the cell are dropped, or they would mark the cell above or below.
          if (cy < 0 || cy >= 16) continue;
          put(sheets[row.sheet], col * 16 + ox + x, row.row * 16 + cy, {1, 1, 1}, glyph[y * w + x] / 255.0);
        }
    }
  return true;
}

GameArt make_art() {
  GameArt art;
  art.face_sheet = face_sheet();
  art.small_round = small_round();
  art.small_textured = small_textured();
  art.dpad = dpad();
  font_sheets(art.font, &art.error);
  return art;
}

}  // namespace

bool game_font_cell(char c, int* sheet, int* x, int* y) {
  // The first match wins, so a space gives the top-left cell of sheet 0. 'A' is at index 15 of row
  // 2, giving x = 240, y = 32. When nothing matches, the outputs stay untouched.
  for (const FontRows& row : kFontRows)
    for (int col = 0; row.cells[col]; col++)
      if (row.cells[col] == c) {
        *sheet = row.sheet;
        *x = col * 16;
        *y = row.row * 16;
        return true;
      }
  return false;
}

const GameArt& game_art() {
  // A local static is built on the first call, and threads arriving meanwhile wait for it.
  static const GameArt art = make_art();
  return art;
}

}  // namespace testkit
