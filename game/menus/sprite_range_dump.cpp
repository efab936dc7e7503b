// The sprite-drawing override's guest reads that the costume menu's debug
// dump shares (VXM_SPRITE_RANGE_DUMP): kept apart from the override, so that
// the costume menu's call pulls in nothing that needs the other game layers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/menus/menus.h"
#include "game/menus/sprite_private.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// Set before the variable is read, so one call decides for the whole run: a missing or malformed
// range is not looked at again.
bool s_range_dumped = false;

// Copies the four bytes because guest memory holds raw words; reading them through a float pointer
// would break the aliasing rules.
float f32(uint32_t va) {
  float f;
  std::memcpy(&f, guest_ptr(va), 4);
  return f;
}

}  // namespace

// An entry is 8 bytes, header address first, palette header second: n = 2 gives 0x008DBB38, n =
// 1302 gives 0.
uint32_t sprites::game_entry(uint32_t n) { return n <= LAST_GAME_TEXTURE ? TEXTURE_TABLE + 8 * n : 0; }

sprites::Texture sprites::read_texture(uint32_t header, uint32_t palette_header) {
  Texture t;
  // The range check has to come before the format word at +12 is read below.
  if (!header || !xbox_guest_fits(header, 20)) return t;
  int32_t w = 0, h = 0;
  uint32_t* pixels = vxm_guest_texture(header, palette_header, &w, &h);
  if (!pixels) return t;
  t.pixels.assign(pixels, pixels + size_t(w) * size_t(h));
  // The reader hands over a malloc'ed buffer; it is released once its texels are copied.
  free(pixels);
  t.width = w;
  t.height = h;
  t.low_format = guest_read32(header + 12) & 0xFF;
  return t;
}

void sprites::def_rect(uint32_t def, int32_t w, int32_t h, float out[4]) {
  for (uint32_t i = 0; i < 4; ++i) {
    const float v = f32(def + 4 * i);
    const int32_t side = i % 2 ? h : w;
    // Even i is measured against the width, odd i against the height: 128 on a 256-wide texture
    // gives 0.5, while 1.0 stays.
    out[i] = v <= 1.01f || side <= 0 ? v : v / float(side);
  }
}

bool sprites::write_ppm(const char* path, const sprites::Texture& t, uint32_t ground) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  fprintf(f, "P6\n%d %d\n255\n", t.width, t.height * 2);
  std::vector<uint8_t> row(size_t(t.width) * 3);
  for (int32_t half = 0; half < 2; ++half)
    for (int32_t y = 0; y < t.height; ++y) {
      for (int32_t x = 0; x < t.width; ++x) {
        const uint32_t p = t.pixels[size_t(y) * t.width + x];
        const uint32_t a = p >> 24;
        for (int32_t c = 0; c < 3; ++c) {
          const uint32_t ch = (p >> (16 - 8 * c)) & 0xFF;
          // Channel 200 at alpha 128 over ground 40 gives (200 * 128 + 40 * 127) / 255 = 120.
          row[size_t(x) * 3 + c] = half ? uint8_t(a) : uint8_t((ch * a + ground * (255 - a)) / 255);
        }
      }
      fwrite(row.data(), 1, row.size(), f);
    }
  return fclose(f) == 0;
}

void vxm_sprite_range_dump(void) {
  if (s_range_dumped) return;
  s_range_dumped = true;
  unsigned first = 0, last = 0;
  const char* range = getenv("VXM_SPRITE_RANGE_DUMP");
  if (!range || sscanf(range, "%x-%x", &first, &last) != 2) return;
  std::vector<uint32_t> seen;
  // The 0xFFFF bound also ends the loop for a range up to FFFFFFFF, where ++sprite would wrap to
  // 0.
  for (uint32_t sprite = first; sprite <= last && sprite <= 0xFFFF; ++sprite) {
    const uint32_t def = vxm_sprite_def(sprite);
    if (!def) {
      vxm_log("[SPRITES] %04X none\n", sprite);
      continue;
    }
    float d[4];
    std::memcpy(d, guest_ptr(def), sizeof d);
    const uint32_t tex = guest_read32(def + 16);
    vxm_log("[SPRITES] %04X tex %X uv %.3f %.3f %.3f %.3f size %u %u\n", sprite, tex, d[0], d[1], d[2], d[3],
            guest_read16(def + 20), guest_read16(def + 22));
    bool known = false;
    for (uint32_t t : seen) known |= t == tex;
    // After 64 different textures the definitions are still logged, but no more pictures are
    // written.
    if (known || seen.size() >= 64) continue;
    // Noted before the entry is checked, so a texture that cannot be read is tried once.
    seen.push_back(tex);
    const uint32_t entry = sprites::game_entry(tex);
    if (!entry) continue;
    const sprites::Texture t = sprites::read_texture(guest_read32(entry), guest_read32(entry + 4));
    char path[32];
    snprintf(path, sizeof path, "tex_%03X.ppm", tex);
    if (!t.pixels.empty()) sprites::write_ppm(path, t, 40);
  }
}

