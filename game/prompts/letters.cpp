// Letters: the slanted outline alphabet, the stroked face letters, captions
// on key caps and labels in the game's own font.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "game/prompts/draw_private.h"

namespace {

using gp::kPi;
// Turns text into pictures in two ways. Captions and face letters are outlines or strokes
// collected as point paths and rasterized into a mask; captions are measured first, then drawn,
// averaged to coverage and painted on the key cap. Labels instead join 16-row character maps, cut
// from the game's font art or from small built-in patterns, into one strip, which label scaling or
// smoothing then enlarges. The font art has to be in vxm_gp_game_art before a label is built,
// since characters without art come out blank. The maps live in the thread's arena and last until
// its release.
constexpr double kCap = 10.5;  // cap height in letter units

// Builds one glyph item after another: points in letter units (y up from the
// baseline), leaning right by 0.17 of their height.
class Pen {
 public:
  // (x0, y0) is the left end of the baseline and s the size of one letter unit, both in mask
  // units. The mask is borrowed and must outlive the pen.
  Pen(const vxm_gp_mask* mask, double x0, double y0, double s) : mask_(mask), x0_(x0), y0_(y0), s_(s) {}

  Pen& pts(std::initializer_list<vxm_gp_point> list) {
    for (const vxm_gp_point& p : list) add(p.x, p.y);
    return *this;
  }
  // n points from angle a to b degrees; cy is measured down from the cap line.
  Pen& arc(double cx, double cy, double rx, double ry, double a, double b, int n) {
    // Both end angles are included, so n must be at least 2: 21 points from 185 to 392 make 20
    // steps of 10.35 degrees. As cy counts downwards, 270 is the top of the arc and 90 the bottom,
    // and rising angles run clockwise.
    for (int i = 0; i < n; i++) {
      const double t = (a + (b - a) * i / (n - 1)) * kPi / 180;
      add(cx + rx * std::cos(t), kCap - (cy + ry * std::sin(t)));
    }
    return *this;
  }
  void fill() { end(255, 0); }
  // Writes 0 over cells already filled, so a hole has to come after the fills it cuts into.
  void hole() { end(0, 0); }
  void stroke(double width) { end(255, width); }

 private:
  // Leans the point and flips it to the mask's downward y. At size 1 a point at (0, 10.5) lands
  // 1.785 right of x0 and 10.5 above the baseline.
  void add(double x, double y) { vxm_gp_path_add(&path_, x0_ + s_ * (x + 0.17 * y), y0_ - s_ * y); }
  void end(uint8_t value, double width) {
    // A positive width selects a stroke, whose value is fixed at 255, so the value argument
    // matters for polygons only. The width is scaled with the letter here.
    if (width > 0)
      vxm_gp_mask_stroke(mask_, &path_, 0, width * s_);
    else
      vxm_gp_mask_fill_polygon(mask_, &path_, value);
    // Emptying the path lets the same pen start the next item; otherwise its points would be
    // joined to this one's.
    path_.count = 0;
  }

  const vxm_gp_mask* mask_;
  double x0_, y0_, s_;
  vxm_gp_path path_{};
};

// Distance to the next letter in letter units. 0 marks a character without a glyph, which
// vxm_gp_glyph then neither draws nor gives any width.
double glyph_advance(int32_t ch) {
  switch (ch) {
    case '1':
      return 5.2;
    case '2':
      return 7.3;
    case '3':
      return 7.3;
    case 'A':
      return 11.0;
    case 'B':
      return 9.6;
    case 'L':
      return 8.6;
    case 'R':
      return 10.6;
    case 'S':
      return 9.0;
    case 'X':
      return 10.5;
    case 'Y':
      return 10.5;
    case 'Z':
      return 7.5;
    default:
      return 0;
  }
}

void glyph_draw(Pen& p, int32_t ch) {
  switch (ch) {
    case '1':
      p.pts({{1.9, 10.5}, {5.0, 10.5}, {5.0, 0}, {1.9, 0}, {1.9, 6.9}, {0.1, 6.3}, {0.1, 8.5}, {1.4, 9.0}}).fill();
      break;
    case '2':
      // The stroke starts at the upper left, goes over the top and ends at (1.6, 1.6), inside the
      // base bar filled next, which hides its flat end.
      p.arc(3.55, 3.4, 2.2, 2.05, 185, 392, 21).pts({{1.6, 1.6}}).stroke(2.7);
      p.pts({{0, 2.5}, {7.1, 2.5}, {7.1, 0}, {0, 0}}).fill();
      p.pts({{0, 2.5}, {2.6, 4.6}, {3.8, 2.5}}).fill();
      // Squares off the start of the arc, whose first point is at about (1.36, 7.28), inside this
      // block.
      p.pts({{0, 7.9}, {2.7, 7.9}, {2.7, 6.5}, {0, 6.5}}).fill();
      break;
    case '3':
      p.arc(3.3, 3.05, 2.2, 1.75, 205, 450, 21).stroke(2.6);
      p.arc(3.4, 7.3, 2.4, 1.9, 270, 515, 21).stroke(2.6);
      break;
    case 'A':
      p.pts({{0, 0}, {3.4, 10.5}, {7.3, 10.5}, {10.7, 0}, {7.2, 0}, {6.55, 2.2}, {4.15, 2.2}, {3.5, 0}}).fill();
      p.pts({{5.35, 7.8}, {4.55, 4.5}, {6.15, 4.5}}).hole();
      break;
    case 'B':
      // Two quarter arcs with centres 0.5 apart leave a short straight side between heights 7.9
      // and 7.4. This upper lobe reaches down to 4.8 and the lower one up to 5.7, so they overlap
      // without a seam.
      p.pts({{0, 10.5}}).arc(6.1, 2.6, 2.6, 2.6, 270, 360, 9).arc(6.1, 3.1, 2.6, 2.6, 0, 90, 9).pts({{0, 4.8}}).fill();
      p.pts({{0, 5.7}}).arc(6.5, 7.6, 2.8, 2.8, 270, 360, 9).arc(6.5, 7.7, 2.8, 2.8, 0, 90, 9).pts({{0, 0}}).fill();
      // Both counters are cut after both lobes are filled, as a later lobe could fill them in
      // again. The arc gives this one the heights 8.4 to 6.7 that its straight left side also has.
      p.pts({{3.2, 8.4}}).arc(5.0, 2.95, 0.8, 0.85, 270, 450, 9).pts({{3.2, 6.7}}).hole();
      p.pts({{3.2, 4.0}}).arc(5.3, 7.5, 0.95, 1.0, 270, 450, 9).pts({{3.2, 2.0}}).hole();
      break;
    case 'L':
      p.pts({{0, 10.5}, {3.3, 10.5}, {3.3, 2.5}, {8.3, 2.5}, {8.3, 0}, {0, 0}}).fill();
      break;
    case 'R':
      p.pts({{0, 10.5}, {3.3, 10.5}, {3.3, 0}, {0, 0}}).fill();
      p.pts({{0, 10.5}}).arc(6.9, 2.6, 2.6, 2.6, 270, 360, 9).arc(6.9, 3.7, 2.6, 2.6, 0, 90, 9).pts({{0, 4.2}}).fill();
      p.pts({{3.2, 8.5}}).arc(5.3, 3.0, 0.9, 1.0, 270, 450, 9).pts({{3.2, 6.5}}).hole();
      // The leg starts at height 5.0, above the bowl's lower edge at 4.2, so the two parts join.
      p.pts({{4.05, 5.0}, {7.75, 5.0}, {10.35, 0}, {6.55, 0}}).fill();
      break;
    case 'S':
      // The first arc runs backwards from 340 to 90, over the top and down the left side. The
      // second starts at 270, and the stroke links them with a short piece at x = 4.4 from height
      // 5.9 to 4.55.
      p.arc(4.4, 2.95, 2.9, 1.65, 340, 90, 21).arc(4.4, 7.55, 2.9, 1.6, 270, 520, 21).stroke(2.7);
      break;
    case 'X':
      p.pts({{0, 10.5}, {3.9, 10.5}, {10.2, 0}, {6.3, 0}}).fill();
      p.pts({{6.3, 10.5}, {10.2, 10.5}, {3.9, 0}, {0, 0}}).fill();
      break;
    case 'Y':
      p.pts({{0, 10.5},
             {3.8, 10.5},
             {5.1, 6.5},
             {6.4, 10.5},
             {10.2, 10.5},
             {6.75, 4.1},
             {6.75, 0},
             {3.45, 0},
             {3.45, 4.1}})
          .fill();
      break;
    case 'Z':
      p.pts({{0.2, 10.5}, {7.2, 10.5}, {7.2, 8.1}, {0.2, 8.1}}).fill();
      p.pts({{0, 2.5}, {7.2, 2.5}, {7.2, 0}, {0, 0}}).fill();
      // The diagonal spans heights 8.2 to 2.4, which is 0.1 into each bar, so rounding to cells
      // leaves no gap.
      p.pts({{3.6, 8.2}, {7.2, 8.2}, {3.6, 2.4}, {0, 2.4}}).fill();
      break;
    default:
      break;
  }
}

}  // namespace

// A null mask only measures, which lets a caller centre a line before drawing it. The return value
// is the advance in mask units, without any letter spacing.
double vxm_gp_glyph(const vxm_gp_mask* mask, int32_t ch, double x0, double y0, double size) {
  const double advance = glyph_advance(ch);
  if (mask && advance > 0) {
    Pen pen(mask, x0, y0, size);
    glyph_draw(pen, ch);
  }
  return size * advance;
}

namespace {

// Strokes offsets from (cx, cy), scaled by h about the centre.
struct FacePen {
  const vxm_gp_mask* mask;
  // h scales the offsets but not width, which goes to the stroke as given; y points downwards and
  // nothing leans, unlike in the slanted alphabet.
  double cx, cy, h, width;
  vxm_gp_path path{};

  FacePen& pt(double x, double y) {
    vxm_gp_path_add(&path, cx + h * x, cy + h * y);
    return *this;
  }
  FacePen& bowl(double x, double y) {
    // Right half of a circle of radius 2.1 in 11 points. It stops at 75 degrees either way because
    // the callers add the points at the top and bottom themselves.
    for (int t = -75; t <= 75; t += 15) pt(x + 2.1 * std::cos(t * kPi / 180), y + 2.1 * std::sin(t * kPi / 180));
    return *this;
  }
  void stroke(int32_t round_ends) {
    vxm_gp_mask_stroke(mask, &path, round_ends, width);
    path.count = 0;
  }
};

}  // namespace

// Offsets reach 4.2 above and below the centre, so a letter's centre lines span 8.4 x scale.
// Letter numbers other than 0, 1 and 2 draw the peaked shape with a crossbar.
void vxm_gp_face_letter(const vxm_gp_mask* mask, int32_t letter, double cx, double cy, double width, double scale) {
  FacePen p{mask, cx, cy, scale, width};
  switch (letter) {
    case 0:
      p.pt(-3.1, -4.2).pt(3.1, 4.2).stroke(1);
      p.pt(3.1, -4.2).pt(-3.1, 4.2).stroke(1);
      break;
    case 1:
      p.pt(-3.3, -4.2).pt(0, 0.3).pt(3.3, -4.2).stroke(1);
      p.pt(0, 0.3).pt(0, 4.2).stroke(1);
      break;
    case 2:
      // One unbroken line traces the upper bowl, returns to the middle and goes on round the lower
      // one, so its corners are joints of a single stroke. The lower bowl's centre is 0.4 further
      // right.
      p.pt(0.4, 0).pt(-2.9, 0).pt(-2.9, -4.2).pt(0.4, -4.2).bowl(0.4, -2.1).pt(0.4, 0).pt(0.8, 0);
      p.bowl(0.8, 2.1).pt(0.8, 4.2).pt(-2.9, 4.2).pt(-2.9, 0).stroke(1);
      break;
    default:
      p.pt(-3.5, 4.2).pt(0, -4.2).pt(3.5, 4.2).stroke(1);
      // At this height the sloping sides are about 2.25 from the centre, so the bar stops 0.35
      // short of their centre lines.
      p.pt(-1.9, 1.2).pt(1.9, 1.2).stroke(0);
      break;
  }
}

// The first pass measures up to 9 characters and the second draws them, so the whole line can be
// centred; further characters are ignored.
void vxm_gp_cap_text(vxm_gp_canvas canvas, const char* text, int32_t cap_height, int32_t scale, double size) {
  vxm_gp_mask mask = vxm_gp_mask_new(21, cap_height, scale);
  double advances[9];
  int n = 0;
  double sum = 0;
  for (; text && text[n] && n < 9; n++) {
    advances[n] = vxm_gp_glyph(nullptr, static_cast<unsigned char>(text[n]), 0, 0, size);
    sum += advances[n];
  }
  // The gap is added after each letter but counted n - 1 times for centring. A single L at size 1
  // starts at (20 - (0.98175 - 0.3 + 8.6)) / 2 + 0.1, about 5.46.
  const double spacing = 0.15 * size;
  // Baseline that puts the middle of the letters near the middle of the cap, 5.25 being half the
  // letter height. For a cap of 21 at size 1 it is 15.4, and the letter tops are at 4.9.
  const double y = 5.25 * size + (cap_height - 0.6) / 2 - 0.05;
  // 0.98175 d is 0.55 of a letter's full slant of 1.785 d.
  double x = (20 - (0.98175 * size + (n - 1) * spacing - 0.3 * size + sum)) / 2 + 0.1;
  for (int i = 0; i < n; i++) {
    vxm_gp_glyph(&mask, static_cast<unsigned char>(text[i]), x, y, size);
    x += advances[i] + spacing;
  }
  // Coverage is painted from the canvas's top-left, so scale has to equal the canvas's pixels per
  // unit or the text lands in the wrong place and size.
  vxm_gp_paint(canvas, vxm_gp_mask_coverage(&mask), VXM_GP_GREY);
}

vxm_gp_canvas vxm_gp_text_key(const char* text, int32_t cap_height, double size) {
  vxm_gp_canvas cap = vxm_gp_key_cap(cap_height);
  vxm_gp_cap_text(cap, text, cap_height, 4, size);
  return cap;
}

// Returns 1 and fills the outputs, or returns 0 and leaves them untouched, so callers must test
// the result first. Capitals, digits and signs are on sheet 0, small letters on sheet 1; G is row
// 3, column 5.
int32_t vxm_gp_font_slot(int32_t ch, int32_t* sheet, int32_t* row, int32_t* column) {
  int32_t s = 0, r = 0, c = -1;
  static const char kRow0[] = ",.:;?!/";
  static const int32_t kRow0Columns[] = {2, 3, 5, 6, 7, 8, 14};
  static const char kRow1[] = "\\~()+-=%";
  static const int32_t kRow1Columns[] = {0, 1, 5, 6, 9, 10, 14, 15};
  static const char kRow2[] = "#&*@";
  if (ch >= 'a' && ch <= 'p') {
    s = 1, r = 5, c = ch - 'a';
  } else if (ch >= 'q' && ch <= 'z') {
    s = 1, r = 6, c = ch - 'q';
  } else if (ch >= '0' && ch <= '9') {
    r = 2, c = 5 + ch - '0';
  } else if (ch == 'A') {
    r = 2, c = 15;
  } else if (ch >= 'B' && ch <= 'Q') {
    r = 3, c = ch - 'B';
  } else if (ch >= 'R' && ch <= 'Z') {
    r = 4, c = ch - 'R';
  } else if (ch > 0 && ch < 256) {
    // strchr would find the terminator for a NUL, which has no slot.
    if (const char* p = strchr(kRow0, ch)) r = 0, c = kRow0Columns[p - kRow0];
    if (const char* p = strchr(kRow1, ch)) r = 1, c = kRow1Columns[p - kRow1];
    if (const char* p = strchr(kRow2, ch)) r = 2, c = static_cast<int32_t>(p - kRow2);
  }
  if (c < 0) return 0;
  *sheet = s;
  *row = r;
  *column = c;
  return 1;
}

vxm_gp_map vxm_gp_font_cell(int32_t ch) {
  vxm_gp_map out = vxm_gp_map_new(16, 16);
  int32_t sheet, row, column;
  if (!vxm_gp_font_slot(ch, &sheet, &row, &column)) return out;
  // The sheet number is added to the first font index, so the two font sheets must stay next to
  // each other in the art table.
  const vxm_gp_canvas& art = vxm_gp_game_art[VXM_GP_ART_FONT0 + sheet];
  for (int32_t y = 0; y < 16; y++)
    for (int32_t x = 0; x < 16; x++) {
      const int32_t sx = column * 16 + x, sy = row * 16 + y;
      // Art that is absent or smaller than expected leaves these pixels at 0.
      if (!art.pixels || sx >= art.width || sy >= art.height) continue;
      const float* p = art.pixels + (static_cast<size_t>(sy) * art.width + sx) * 4;
      // Ink is brightness times alpha: opaque white gives 1, half transparent white 0.5, and black
      // or fully transparent pixels 0.
      out.values[y * 16 + x] = (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) * p[3];
    }
  return out;
}

namespace {

// Characters the game's font draws poorly or lacks, as '#' ink patterns.
const char* built_in_pattern(char ch) {
  switch (ch) {
    case '\'':
      return "..|..|##|##|.#|#.";
    case '[':
      return "....|....|####|#...|#...|#...|#...|#...|#...|#...|#...|#...|#...|####";
    case ']':
      return "....|....|####|...#|...#|...#|...#|...#|...#|...#|...#|...#|...#|####";
    case '`':
      return "...|...|#..|.#.|..#";
    default:
      return nullptr;
  }
}

vxm_gp_map pattern_ink(const char* pattern) {
  // The first row sets the width, and rows are separated by '|'. The apostrophe is 2 wide with ink
  // in rows 2 to 5; the remaining rows up to 16 stay blank.
  const int32_t w = static_cast<int32_t>(strcspn(pattern, "|"));
  vxm_gp_map out = vxm_gp_map_new(w, 16);
  int32_t x = 0, y = 0;
  for (const char* p = pattern; *p && y < 16; p++) {
    if (*p == '|') {
      y++, x = 0;
      continue;
    }
    if (x < w && *p == '#') out.values[y * w + x] = 1;
    x++;
  }
  return out;
}

// Cuts the cell to its inked columns so letters take their natural width, but keeps all 16 rows so
// they stay aligned in a strip.
vxm_gp_map font_ink(char ch) {
  vxm_gp_map cell = vxm_gp_font_cell(static_cast<unsigned char>(ch));
  int32_t first = -1, last = -1;
  for (int32_t x = 0; x < 16; x++)
    for (int32_t y = 0; y < 16; y++)
      if (cell.values[y * 16 + x] > 0.08f) {
        if (first < 0) first = x;
        last = x;
      }
  // A cell without ink becomes a 4-column gap.
  if (first < 0) return vxm_gp_map_new(4, 16);
  vxm_gp_map out = vxm_gp_map_new(last - first + 1, 16);
  for (int32_t y = 0; y < 16; y++)
    for (int32_t x = first; x <= last; x++) out.values[y * out.width + x - first] = cell.values[y * 16 + x];
  return out;
}

}  // namespace

// Takes at most 31 characters. Null or empty text gives a map of width 0, which the scaling
// functions turn into a blank picture at least 1 pixel wide.
vxm_gp_map vxm_gp_label_strip(const char* text) {
  vxm_gp_map chars[31];
  int32_t n = 0, width = 0;
  for (; text && text[n] && n < 31; n++) {
    const char* pattern = built_in_pattern(text[n]);
    chars[n] = text[n] == ' ' ? vxm_gp_map_new(3, 16) : pattern ? pattern_ink(pattern) : font_ink(text[n]);
    // One blank column separates neighbours: widths 7, 3 and 6 make 7 + 4 + 7 = 18.
    width += chars[n].width + (n > 0 ? 1 : 0);
  }
  vxm_gp_map out = vxm_gp_map_new(width, 16);
  int32_t x = 0;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t y = 0; y < 16; y++)
      memcpy(out.values + static_cast<size_t>(y) * width + x, chars[i].values + static_cast<size_t>(y) * chars[i].width,
             sizeof(float) * chars[i].width);
    x += chars[i].width + 1;
  }
  return out;
}

namespace {

// Doubles the distance from 0.5: 0.3 becomes 0.1, while 0.25 and below give 0 and 0.75 and above
// give 1.
float contrast(float v) { return std::clamp((v - 0.5f) * 2 + 0.5f, 0.0f, 1.0f); }

vxm_gp_map resized(vxm_gp_map m, double factor) {
  // A factor of 1 means four times the source size, so 10 x 16 becomes 40 x 64. The lower limit of
  // 1 keeps a tiny factor from producing an empty map.
  const int32_t w = std::max(1, static_cast<int32_t>(std::rint(4 * factor * m.width)));
  const int32_t h = std::max(1, static_cast<int32_t>(std::rint(4 * factor * m.height)));
  return {w, h, vxm_gp_map_resize(m.values, m.width, m.height, w, h)};
}

}  // namespace

// Drops blank columns at both sides but keeps every row, so labels from equally high strips keep
// the same height and vertical position.
vxm_gp_map vxm_gp_label_scale(vxm_gp_map map, double factor) {
  int32_t first = -1, last = -1;
  for (int32_t x = 0; x < map.width; x++)
    for (int32_t y = 0; y < map.height; y++)
      if (map.values[static_cast<size_t>(y) * map.width + x] > 0.04f) {
        if (first < 0) first = x;
        last = x;
      }
  // Without ink the whole width is kept, so the result is blank but sized as usual.
  if (first < 0) first = 0, last = map.width - 1;
  vxm_gp_map kept = vxm_gp_map_new(last - first + 1, map.height);
  for (int32_t y = 0; y < map.height; y++)
    for (int32_t x = first; x <= last; x++)
      kept.values[static_cast<size_t>(y) * kept.width + x - first] = map.values[static_cast<size_t>(y) * map.width + x];
  vxm_gp_map out = resized(kept, factor);
  for (size_t i = 0; i < static_cast<size_t>(out.width) * out.height; i++)
    out.values[i] = out.values[i] < 0 ? 0.0f : contrast(std::min(out.values[i], 1.0f));
  return out;
}

// Trims all four sides, unlike vxm_gp_label_scale, so the output height follows the ink and not
// the 16-row strip.
vxm_gp_map vxm_gp_label_smooth(vxm_gp_map map, double factor) {
  vxm_gp_map out = resized(vxm_gp_map_trim(map), factor);
  const size_t n = static_cast<size_t>(out.width) * out.height;
  for (size_t i = 0; i < n; i++) out.values[i] = std::clamp(out.values[i], 0.0f, 1.0f);
  // Below a factor of 0.75 the enlargement is less than threefold, and only the contrast is
  // raised.
  if (4 * factor < 3) {
    for (size_t i = 0; i < n; i++) out.values[i] = contrast(out.values[i]);
    return out;
  }
  // Blurred and thresholded again, the font's pixel steps become smooth
  // outlines; the border keeps the blur from clamping at the ink's edge.
  vxm_gp_map padded = vxm_gp_map_new(out.width + 8, out.height + 8);
  for (int32_t y = 0; y < out.height; y++)
    memcpy(padded.values + static_cast<size_t>(y + 4) * padded.width + 4,
           out.values + static_cast<size_t>(y) * out.width, sizeof(float) * out.width);
  // The blur grows with the enlargement: factor 1 gives sigma 1.68 and a radius of 5. That is
  // wider than the border of 4, but the clamped taps then read the border's zeros.
  vxm_gp_map blurred = vxm_gp_map_blur(padded, 4 * factor * 0.42);
  for (int32_t y = 0; y < out.height; y++)
    for (int32_t x = 0; x < out.width; x++) {
      const float b = blurred.values[static_cast<size_t>(y + 4) * padded.width + x + 4];
      // A steep ramp centred on 0.42: about 0.264 and below become 0, about 0.576 and above become
      // 1. A straight edge blurs to about 0.5 and so comes out above half, which thickens the
      // strokes slightly.
      out.values[static_cast<size_t>(y) * out.width + x] = std::clamp((b - 0.42f) * 3.2f + 0.5f, 0.0f, 1.0f);
    }
  return out;
}
