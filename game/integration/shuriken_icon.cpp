// The shuriken icon: a flat picture of a shuriken sprite fitted into the
// HUD's 64 x 64 projectile texture, supersampled, with a soft glow and the
// source's own palette plus 16 glow entries, as 8-bit swizzled texels.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/integration/game.h"

namespace {

// Turns one palettised sprite into a 64 x 64 icon with its own palette. The visible part of the
// sprite is measured, scaled into the caller's rectangle and resampled to full colour, and a halo
// is computed from the resulting alpha. Palette entries the icon does not use are then given to
// the halo, and the blend of both is matched to the new palette. The order matters: the unused
// entries are known only after the icon is matched against the untouched palette.
constexpr int32_t SIDE = 64;
constexpr int32_t TEXELS = SIDE * SIDE;
constexpr int32_t COLOURS = 256;
constexpr uint32_t OPAQUE_ENOUGH = 0x10;
constexpr int32_t GLOW_REACH = 3;
// Must stay in step with the reach: three texels away the glow is still 1 - 3 / 3.5, about 0.14,
// and four away it would be negative.
constexpr double GLOW_RADIUS = 3.5;
constexpr double GLOW_STRENGTH = 64.0;
constexpr int32_t GLOW_ENTRIES = 16;

struct Colour {
  double a, r, g, b;
};

struct Source {
  const uint8_t* pixels;
  const uint8_t* palette;
  int32_t width, height;
  // Alpha and colour of the texel under (u, v); outside is transparent.
  Colour at(double u, double v) const {
    // Floor, not a cast: -0.3 would truncate to 0 and count as inside.
    const double x = std::floor(u), y = std::floor(v);
    if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0, 0};
    const uint32_t c = vxm_swizzled_texel(pixels, palette, width, height, int32_t(x), int32_t(y));
    return {double(c >> 24), double((c >> 16) & 0xFF), double((c >> 8) & 0xFF), double(c & 0xFF)};
  }
};

// The 64 x 64 texture's order: x bits on the even bits, y bits on the odd.
uint32_t swizzled(int32_t x, int32_t y) {
  // For example x = 3, y = 1 gives 1 + 4 from x and 2 from y, so 7.
  uint32_t index = 0;
  for (int bit = 0; bit < 6; ++bit) {
    index |= uint32_t((x >> bit) & 1) << (2 * bit);
    index |= uint32_t((y >> bit) & 1) << (2 * bit + 1);
  }
  return index;
}

// Least weighted distance; colour counts only above alpha 8; a tie keeps the
// lower entry.
uint8_t quantise(const uint32_t palette[COLOURS], const Colour& c) {
  double best = 0;
  int32_t pick = 0;
  for (int32_t i = 0; i < COLOURS; ++i) {
    const uint32_t e = palette[i];
    const double da = double(e >> 24) - c.a;
    // Alpha counts double: 10 off in alpha costs 200, as much as 14 off in one colour channel.
    double d = da * da * 2;
    if (c.a > 8) {
      const double dr = double((e >> 16) & 0xFF) - c.r, dg = double((e >> 8) & 0xFF) - c.g,
                   db = double(e & 0xFF) - c.b;
      d += dr * dr + dg * dg + db * db;
    }
    if (i == 0 || d < best) {
      best = d;
      pick = i;
    }
  }
  return uint8_t(pick);
}

// Bounding box [x0, x1) x [y0, y1) of the texels that show; false when none.
bool bounds(const Source& src, int32_t box[4]) {
  // Starts inside out, so a sheet with nothing visible leaves the right edge at 0 and fails the
  // final test.
  box[0] = src.width, box[1] = src.height, box[2] = 0, box[3] = 0;
  for (int32_t y = 0; y < src.height; ++y)
    for (int32_t x = 0; x < src.width; ++x) {
      if ((vxm_swizzled_texel(src.pixels, src.palette, src.width, src.height, x, y) >> 24) <= OPAQUE_ENOUGH)
        continue;
      box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
      box[2] = std::max(box[2], x + 1), box[3] = std::max(box[3], y + 1);
    }
  return box[2] > box[0];
}

// Four subsamples, each nine taps a third of a step apart, alpha-weighted.
void sample(const Source& src, const int32_t fit[4], const int32_t bb[4], std::vector<Colour>& icon) {
  // Source texels per icon texel. The larger ratio makes both sides fit: a 100 x 50 box in a 50 x
  // 50 rectangle gives 2, not 1. The rectangle must not be empty, as its sides are divisors.
  const double f = std::max(double(bb[2] - bb[0]) / (fit[2] - fit[0]), double(bb[3] - bb[1]) / (fit[3] - fit[1]));
  // Puts the box's centre on the rectangle's: centres 60 and 32 with f = 2 give -4, and -4 + 32 *
  // 2 is 60 again.
  const double ox = (bb[2] - bb[0]) / 2.0 + bb[0] - (fit[0] + fit[2]) / 2.0 * f;
  const double oy = (bb[3] - bb[1]) / 2.0 + bb[1] - (fit[1] + fit[3]) / 2.0 * f;
  const double tap[3] = {-f / 3, 0, f / 3};
  for (int32_t y = 0; y < SIDE; ++y)
    for (int32_t x = 0; x < SIDE; ++x) {
      Colour sum{0, 0, 0, 0};
      for (double sy : {0.25, 0.75})
        for (double sx : {0.25, 0.75}) {
          const double u = ox + (x + sx) * f, v = oy + (y + sy) * f;
          for (double dy : tap)
            for (double dx : tap) {
              const Colour c = src.at(u + dx, v + dy);
              // Weighted by alpha so that the hidden colour of transparent texels does not bleed
              // into the edges.
              sum.a += c.a, sum.r += c.r * c.a, sum.g += c.g * c.a, sum.b += c.b * c.a;
            }
        }
      Colour& out = icon[size_t(y * SIDE + x)];
      // 36 is four subsamples of nine taps. A mean alpha of 64 or less becomes 0, 128 becomes
      // 127.5 and 192 or more becomes 255, which tightens the soft edge.
      out.a = std::clamp((sum.a / 36 - 64) * 1.9921875, 0.0, 255.0);
      out.r = sum.a > 0 ? sum.r / sum.a : 0;
      out.g = sum.a > 0 ? sum.g / sum.a : 0;
      out.b = sum.a > 0 ? sum.b / sum.a : 0;
    }
}

void glow(const std::vector<Colour>& icon, std::vector<double>& out) {
  for (int32_t y = 0; y < SIDE; ++y)
    for (int32_t x = 0; x < SIDE; ++x) {
      double g = 0;
      for (int32_t j = std::max(0, y - GLOW_REACH); j <= std::min(SIDE - 1, y + GLOW_REACH); ++j)
        for (int32_t i = std::max(0, x - GLOW_REACH); i <= std::min(SIDE - 1, x + GLOW_REACH); ++i) {
          const double fall = 1 - std::hypot(double(i - x), double(j - y)) / GLOW_RADIUS;
          // The strongest neighbour wins instead of a sum, so the glow never exceeds
          // GLOW_STRENGTH.
          if (fall > 0) g = std::max(g, fall * (icon[size_t(j * SIDE + i)].a / 255) * GLOW_STRENGTH);
        }
      out[size_t(y * SIDE + x)] = g;
    }
}

// Needs room for 4096 texels and 1024 palette bytes in out; on failure nothing is written there.
bool compose(const Source& src, const int32_t fit[4], uint8_t* out) {
  int32_t bb[4];
  if (!bounds(src, bb)) return false;
  std::vector<Colour> icon(TEXELS);
  std::vector<double> g(TEXELS);
  sample(src, fit, bb, icon);
  glow(icon, g);

  uint32_t palette[COLOURS];
  std::memcpy(palette, src.palette, sizeof palette);  // little-endian words, as the host's
  bool used[COLOURS] = {};
  for (const Colour& c : icon) used[quantise(palette, c)] = true;
  // Takes free entries from the top down, white with alpha 6, 12 and so on up to 96; fewer when
  // the icon leaves fewer than 16 free.
  for (int32_t i = COLOURS - 1, j = 0; i >= 0 && j < GLOW_ENTRIES; --i) {
    if (used[i]) continue;
    palette[i] = uint32_t(6 + 6 * j) << 24 | 0x00FFFFFFu;
    ++j;
  }

  for (int32_t y = 0; y < SIDE; ++y)
    for (int32_t x = 0; x < SIDE; ++x) {
      const Colour& c = icon[size_t(y * SIDE + x)];
      // The halo shows only through what the icon leaves open. With icon alpha 51 and glow 40 it
      // is 32, the total alpha is 83, and a channel of 100 becomes (5100 + 8160) / 83, about 160.
      const double halo = g[size_t(y * SIDE + x)] * (1 - c.a / 255);
      const double a = halo + c.a;
      auto mix = [&](double v) { return a > 0 ? (v * c.a + 255 * halo) / a : 0.0; };
      out[swizzled(x, y)] = quantise(palette, {a, mix(c.r), mix(c.g), mix(c.b)});
    }
  std::memcpy(out + TEXELS, palette, sizeof palette);
  return true;
}

}  // namespace

bool vxm_shuriken_icon(const char* member, const int32_t fit[4], uint8_t* out) {
  uint32_t size = 0;
  uint8_t* sheet = vxm_afs_member("spr.afs", member, &size);
  if (!sheet) return false;
  Source src{};
  const bool ok = vxm_xpr_p8_texture(sheet, size, 0, &src.width, &src.height, &src.pixels, &src.palette) &&
                  src.width > 0 && src.height > 0 && compose(src, fit, out);
  // The source points into the sheet, so it is freed only after composing.
  free(sheet);
  return ok;
}
