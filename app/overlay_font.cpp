// The overlay font: a bold sans-serif face for the printable ASCII
// characters, drawn in code as strokes and rasterised once into 32-pixel
// cells of fixed advance widths. Drawing it in code keeps the program free
// of font files and makes the coverage the same on every machine.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/ui_private.h"

namespace {

// Advance widths of the characters 32..126; they sum to 1377 (44,064 bytes
// of 32-row coverage).
constexpr uint8_t kWidths[95] = {
    8,  8,  13, 16, 15, 22, 19, 8,  9,  9,  14, 15, 8,  9,  8,  11,  // 32-47
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15,                          // digits
    8,  8,  15, 15, 15, 12, 22,                                      // 58-64
    17, 17, 16, 18, 14, 14, 18, 19, 10, 15, 17, 14, 23,              // A-M
    20, 20, 16, 20, 17, 14, 15, 19, 16, 24, 17, 16, 15,              // N-Z
    9,  11, 9,  15, 13, 10,                                          // 91-96
    15, 16, 13, 16, 15, 11, 16, 16, 8,  12, 16, 8,  24,              // a-m
    16, 16, 16, 16, 12, 13, 11, 16, 15, 21, 15, 15, 13,              // n-z
    11, 14, 11, 15,                                                  // 123-126
};

// Strokes per character. x runs 0..10 across the glyph's inner box, y is in
// cell pixels (cap top centre line 7.6, x-height 13.6, baseline 23.4,
// descender 28.5). M x y: move; L x y: line; A cx cy rx ry a0 a1: elliptic
// arc in degrees, counter-clockwise when a1 > a0 (y up); D x y: dot.
const char* const kStrokes[95] = {
    "",                                                              // space
    "M5 6 L5 18.5 D5 23.2",                                          // !
    "M3 6 L3 11 M7 6 L7 11",                                         // "
    "M3.5 8 L2.5 24 M8 8 L7 24 M0 13 L10 13 M0 19 L10 19",           // #
    "A5 11.55 4.4 3.95 30 270 A5 19.45 4.4 3.95 90 -150 M5 5 L5 26", // $
    "A2.2 11 2 3.4 0 360 A7.8 20 2 3.4 0 360 M8.5 7.6 L1.5 23.4",    // %
    "M9.5 23.4 L2.5 12.8 A4.5 10.6 2.2 3 220 -40 L1.5 18.5 A4.5 19.8 3.2 3.6 160 300 L9.5 15",
    "M5 6 L5 11",                                                    // '
    "A9 16 6 10 130 230",                                            // (
    "A1 16 6 10 50 -50",                                             // )
    "M5 6.5 L5 14 M1.5 8.5 L8.5 12 M8.5 8.5 L1.5 12",                // *
    "M5 12 L5 22 M0.5 17 L9.5 17",                                   // +
    "D5 23 M5.5 23 L3.5 27.5",                                       // ,
    "M1 17 L9 17",                                                   // -
    "D5 23.2",                                                       // .
    "M9 6.5 L1 26",                                                  // /
    "A5 15.5 4.5 7.9 0 360",                                         // 0
    "M2 10.5 L5.5 7.6 L5.5 23.4 M2 23.4 L9 23.4",                    // 1
    "A5 11.8 4.2 4.2 160 -30 L0.8 23.4 L9.5 23.4",                   // 2
    "A5 11.55 4.2 3.95 150 -90 A5 19.45 4.5 3.95 90 -150",           // 3
    "M7 23.4 L7 7.6 L0.5 18.5 L10 18.5",                             // 4
    "M9 7.6 L1.5 7.6 L1.2 15 A5 18.7 4.3 4.7 130 -150",              // 5
    "A5 18.5 4.3 4.9 0 360 M0.7 18.5 L0.7 14 A5.2 14 4.5 6.4 180 50",    // 6
    "M0.5 7.6 L9.5 7.6 L3.5 23.4",                                   // 7
    "A5 11.55 3.8 3.95 0 360 A5 19.45 4.4 3.95 0 360",               // 8
    "A5 12.6 4.3 5 0 360 M9.3 12.6 L9.3 17 A4.8 17 4.5 6.4 0 -130",  // 9
    "D5 14.6 D5 23.2",                                               // :
    "D5 14.6 D5 23 M5.5 23 L3.5 27.5",                               // ;
    "M9.5 11 L0.5 17 L9.5 23",                                       // <
    "M0.5 14 L9.5 14 M0.5 20 L9.5 20",                               // =
    "M0.5 11 L9.5 17 L0.5 23",                                       // >
    "A5 11 4.2 3.6 160 -60 L5 17 L5 18.5 D5 23.2",                   // ?
    "A5.5 16.5 2.2 3.5 0 360 M7.7 13 L7.7 19 A8.7 19 1 1.5 180 360 A5.2 16.5 4.8 8 0 320",  // @
    "M0 23.4 L5 7.6 L10 23.4 M2 18 L8 18",                           // A
    "M1 7.6 L1 23.4 M1 7.6 L6 7.6 A6 11.55 3.5 3.95 90 -90 M1 15.5 L6.5 15.5 "
    "A6.5 19.45 3.5 3.95 90 -90 L1 23.4",                            // B
    "A5.5 15.5 5 7.9 45 315",                                        // C
    "M1 7.6 L1 23.4 M1 7.6 L4 7.6 A4 15.5 6 7.9 90 -90 L1 23.4",     // D
    "M9.5 7.6 L1 7.6 L1 23.4 L9.5 23.4 M1 15.5 L8 15.5",             // E
    "M9.5 7.6 L1 7.6 L1 23.4 M1 15.5 L8 15.5",                       // F
    "A5.3 15.5 4.7 7.9 40 360 M5.5 15.5 L10 15.5",                   // G
    "M1 7.6 L1 23.4 M9 7.6 L9 23.4 M1 15.5 L9 15.5",                 // H
    "M5 7.6 L5 23.4",                                                // I
    "M8 7.6 L8 19 A4.5 19 3.5 4.4 0 -180",                           // J
    "M1 7.6 L1 23.4 M9.5 7.6 L1 17 M4 14 L10 23.4",                  // K
    "M1 7.6 L1 23.4 L9.5 23.4",                                      // L
    "M0.5 23.4 L0.5 7.6 L5 20 L9.5 7.6 L9.5 23.4",                   // M
    "M1 23.4 L1 7.6 L9 23.4 L9 7.6",                                 // N
    "A5 15.5 4.6 7.9 0 360",                                         // O
    "M1 23.4 L1 7.6 L5.5 7.6 A5.5 11.8 4 4.2 90 -90 L1 16",          // P
    "A5 15.5 4.6 7.9 0 360 M6 18.5 L10 24.5",                        // Q
    "M1 23.4 L1 7.6 L5.5 7.6 A5.5 11.8 4 4.2 90 -90 L1 16 M5 16 L9.5 23.4",  // R
    "A5 11.55 4.4 3.95 20 270 A5 19.45 4.4 3.95 90 -160",            // S
    "M0 7.6 L10 7.6 M5 7.6 L5 23.4",                                 // T
    "M1 7.6 L1 18 A5 18 4 5.4 180 360 L9 7.6",                       // U
    "M0 7.6 L5 23.4 L10 7.6",                                        // V
    "M0 7.6 L2.5 23.4 L5 10 L7.5 23.4 L10 7.6",                      // W
    "M0.5 7.6 L9.5 23.4 M9.5 7.6 L0.5 23.4",                         // X
    "M0 7.6 L5 15.5 L10 7.6 M5 15.5 L5 23.4",                        // Y
    "M0.5 7.6 L9.5 7.6 L0.5 23.4 L9.5 23.4",                         // Z
    "M7 6.5 L3 6.5 L3 26.5 L7 26.5",                                 // [
    "M1 6.5 L9 26",                                                  // backslash
    "M3 6.5 L7 6.5 L7 26.5 L3 26.5",                                 // ]
    "M1 14 L5 7.6 L9 14",                                            // ^
    "M0 27 L10 27",                                                  // _
    "M3.5 6.5 L6.5 10",                                              // `
    "A5 18.5 4 4.9 0 360 M9 13.6 L9 23.4",                           // a
    "M1 7.6 L1 23.4 A5 18.5 4 4.9 0 360",                            // b
    "A5.3 18.5 4.5 4.9 50 310",                                      // c
    "M9 7.6 L9 23.4 A5 18.5 4 4.9 0 360",                            // d
    "M1 18.5 L9.3 18.5 A5.2 18.5 4.2 4.9 0 315",                     // e
    "A6 10.5 2.8 2.9 60 180 M3.2 10.5 L3.2 23.4 M0.5 13.6 L8.5 13.6",  // f
    "A5 18 4 4.4 0 360 M9 13.6 L9 25 A5 25 4 3.5 0 -150",            // g
    "M1 7.6 L1 23.4 M1 17 A5 17 4 3.4 180 0 L9 23.4",                // h
    "M5 13.6 L5 23.4 D5 8.3",                                        // i
    "M6 13.6 L6 26 A3 26 3 2.5 0 -120 D6 8.3",                       // j
    "M1 7.6 L1 23.4 M9 13.6 L1 20 M4 17.8 L9.5 23.4",                // k
    "M5 7.6 L5 23.4",                                                // l
    "M1 13.6 L1 23.4 M1 16.5 A3 16.5 2 2.9 180 0 L5 23.4 M5 16.5 A7.2 16.5 2.2 2.9 180 0 "
    "L9.4 23.4",                                                     // m
    "M1 13.6 L1 23.4 M1 17 A5 17 4 3.4 180 0 L9 23.4",               // n
    "A5 18.5 4.2 4.9 0 360",                                         // o
    "M1 13.6 L1 29 A5 18.5 4 4.9 0 360",                             // p
    "M9 13.6 L9 29 A5 18.5 4 4.9 0 360",                             // q
    "M1 13.6 L1 23.4 M1 17.5 A5.5 17.5 4.5 3.9 180 60",              // r
    "A5 16.05 4 2.45 20 270 A5 20.95 4 2.45 90 -160",                // s
    "M4 9 L4 21 A6.5 21 2.5 2.4 180 300 M0.5 13.6 L9 13.6",          // t
    "M1 13.6 L1 20 A5 20 4 3.4 180 360 M9 13.6 L9 23.4",             // u
    "M0.5 13.6 L5 23.4 L9.5 13.6",                                   // v
    "M0 13.6 L2.5 23.4 L5 15.5 L7.5 23.4 L10 13.6",                  // w
    "M0.5 13.6 L9.5 23.4 M9.5 13.6 L0.5 23.4",                       // x
    "M0.5 13.6 L5 23.4 M9.5 13.6 L4 28.5 L1.5 28.5",                 // y
    "M0.5 13.6 L9.5 13.6 L0.5 23.4 L9.5 23.4",                       // z
    "M8 6.5 A8 9 2.5 2.5 90 180 L5.5 14 L3 16.5 L5.5 19 L5.5 24 A8 24 2.5 2.5 180 270",  // {
    "M5 5.5 L5 28",                                                  // |
    "M2 6.5 A2 9 2.5 2.5 90 0 L4.5 14 L7 16.5 L4.5 19 L4.5 24 A2 24 2.5 2.5 0 -90",     // }
    "A3 17 2.2 2 180 0 A7 17 2.2 2 180 360",                         // ~
};

// Evaluated by the compiler for the assertion below. build() packs the glyphs into a bitmap of
// FONT_BYTES without a bounds check, so the sum of the widths is what keeps its writes inside the
// array and leaves no byte unset. Changing a width therefore means changing FONT_BYTES too.
constexpr uint32_t width_sum() {
  uint32_t sum = 0;
  for (uint8_t w : kWidths) sum += w;
  return sum;
}
static_assert(width_sum() * FONT_HEIGHT == FONT_BYTES, "the table is 44,064 bytes");

// Taken off both sides of a cell. It is larger than kRadius, so a stroke centred on x 0 or 10
// still ends 0.2 pixels inside the cell and is not clipped by it.
constexpr double kPad = 1.8;        // side bearing in pixels
constexpr double kRadius = 1.6;     // half the stroke width
constexpr double kDotRadius = 2.0;  // dots are a little heavier than strokes
// 4 x 4 samples make 16 per pixel, so coverage has 17 possible levels. The cost of build() grows
// with the square of this value.
constexpr int kSub = 4;             // samples per pixel and axis

// A stroke piece from (x0, y0) to (x1, y1) in cell pixels, y down, with r as half its thickness. A
// dot is a segment whose two ends are the same point.
struct Segment {
  double x0, y0, x1, y1, r;
};

struct Parser {
  const char* p;
  // strtod skips the blanks before a number and reports where it stopped, which becomes the next
  // read position. If no number is there, it returns 0 and p stays put, so the caller then sees
  // that same character as an operation.
  double number() {
    char* end = nullptr;
    double v = strtod(p, &end);
    p = end;
    return v;
  }
};

// The glyph's strokes as segments in pixel coordinates.
std::vector<Segment> segments_of(int c) {
  // c must lie in FONT_FIRST..FONT_LAST, since it indexes both tables unchecked. The space has an
  // empty stroke string and yields no segments.
  std::vector<Segment> out;
  double w = kWidths[c - FONT_FIRST];
  // px maps the table's 0..10 onto the cell between its side bearings; sx scales a length and so
  // adds no bearing. For '0', 15 wide, the inner box is 11.4 pixels: x 5 becomes 7.5 and a radius
  // of 4.5 becomes 5.13. Heights are already in pixels and are not scaled, so a wider cell
  // stretches a glyph sideways only.
  auto px = [&](double x) { return kPad + x / 10 * (w - 2 * kPad); };
  auto sx = [&](double rx) { return rx / 10 * (w - 2 * kPad); };
  Parser ps{kStrokes[c - FONT_FIRST]};
  double cx = 0, cy = 0;
  while (*ps.p) {
    char op = *ps.p++;
    if (op == ' ') continue;
    if (op == 'M' || op == 'L' || op == 'D') {
      // Separate declarators are evaluated in order, so x is read before y. Passing both reads as
      // arguments of one call would leave their order open.
      double x = px(ps.number()), y = ps.number();
      if (op == 'L') out.push_back({cx, cy, x, y, kRadius});
      if (op == 'D') out.push_back({x, y, x, y, kDotRadius});
      // All three operations move the current point, so an L after a D would start at the dot.
      cx = x;
      cy = y;
    } else if (op == 'A') {
      // An arc starts at its own angle a0 and is not joined to the current point, so it needs no M
      // before it.
      double ax = px(ps.number()), ay = ps.number();
      double rx = sx(ps.number()), ry = ps.number();
      double a0 = ps.number(), a1 = ps.number();
      // One straight piece per 7.5 degrees at most: a full circle takes 48 pieces, and the 100
      // degrees of '(' round up from 13.3 to 14.
      int steps = static_cast<int>(std::ceil(std::fabs(a1 - a0) / 7.5));
      // Equal angles would give 0 steps and a division by zero in the loop.
      if (steps < 1) steps = 1;
      double lx = 0, ly = 0;
      for (int i = 0; i <= steps; i++) {
        double a = (a0 + (a1 - a0) * i / steps) * M_PI / 180;
        // The sine is subtracted because rows count downwards while the table's angles have y up.
        double x = ax + rx * std::cos(a), y = ay - ry * std::sin(a);
        if (i > 0) out.push_back({lx, ly, x, y, kRadius});
        lx = x;
        ly = y;
      }
      // The next L continues from the arc's end. In '2' the arc stops at -30 degrees, about (8.6,
      // 13.9) in table units, and the following L draws the diagonal from there to the foot.
      cx = lx;
      cy = ly;
    } else {
      break;  // a malformed table entry draws what came before it
    }
  }
  return out;
}

// Tests whether the point lies within r of the nearest point of some segment. The first hit ends
// the search, so crossing strokes count once and do not get darker where they overlap. An empty
// list covers nothing.
bool covered(const std::vector<Segment>& segs, double x, double y) {
  for (const Segment& s : segs) {
    double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    double len2 = dx * dx + dy * dy;
    // t is the position of the nearest point along the segment. A dot has length 0 and takes t = 0
    // to avoid dividing by zero, which makes it a disc.
    double t = len2 > 0 ? ((x - s.x0) * dx + (y - s.y0) * dy) / len2 : 0;
    // Clamping to the ends gives strokes round caps, and these also fill the outer corners where
    // two segments meet.
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double ex = x - (s.x0 + t * dx), ey = y - (s.y0 + t * dy);
    if (ex * ex + ey * ey <= s.r * s.r) return true;
  }
  return false;
}

// Glyphs lie back to back in character order, each FONT_HEIGHT rows of its own width with no
// padding between rows. A glyph's row stride is therefore its advance width, and offset holds the
// index of its first byte.
struct Font {
  uint8_t bitmap[FONT_BYTES];
  uint32_t offset[95];
};

// Rasterises every character by testing sample points against its segments. new leaves the bitmap
// unset, but the loops write each byte once. With 32 rows, the space, '!' and '"' have widths 8, 8
// and 13, so their offsets are 0, 256 and 512 and '#' starts at 928.
Font* build() {
  Font* f = new Font;
  uint32_t at = 0;
  for (int c = FONT_FIRST; c <= FONT_LAST; c++) {
    int w = kWidths[c - FONT_FIRST];
    f->offset[c - FONT_FIRST] = at;
    std::vector<Segment> segs = segments_of(c);
    for (int row = 0; row < FONT_HEIGHT; row++) {
      for (int col = 0; col < w; col++) {
        // Samples sit at the centres of a 4 x 4 grid, at 0.125, 0.375, 0.625 and 0.875 within the
        // pixel.
        int hits = 0;
        for (int sy = 0; sy < kSub; sy++)
          for (int sx = 0; sx < kSub; sx++)
            hits += covered(segs, col + (sx + 0.5) / kSub, row + (sy + 0.5) / kSub);
        // Multiplying first keeps the fraction: 8 hits give 2040 / 16 = 127, and all 16 give
        // exactly 255, which the text drawing treats as opaque.
        f->bitmap[at + row * w + col] = static_cast<uint8_t>(hits * 255 / (kSub * kSub));
      }
    }
    at += static_cast<uint32_t>(w * FONT_HEIGHT);
  }
  return f;
}

const Font& font() {
  // A function-local static is initialised once even if several threads arrive together; the
  // others wait for build() to finish. The font is never freed, so pointers into it stay valid
  // until the process ends.
  static const Font* f = build();
  return *f;
}

}  // namespace

int32_t ui_font_width(unsigned char c) {
  if (c < FONT_FIRST || c > FONT_LAST) c = '?';
  return kWidths[c - FONT_FIRST];
}

const uint8_t* ui_font_glyph(unsigned char c) {
  // Must make the same substitution as ui_font_width(): the caller uses that width as the row
  // stride of the glyph returned here, and a mismatch would shear the picture or read past the
  // glyph.
  if (c < FONT_FIRST || c > FONT_LAST) c = '?';
  const Font& f = font();
  return f.bitmap + f.offset[c - FONT_FIRST];
}

// Hands out the whole packed bitmap, FONT_BYTES long, without the offsets. A glyph in it starts at
// FONT_HEIGHT times the sum of the widths before it.
const uint8_t* vxm_overlay_font() { return font().bitmap; }
