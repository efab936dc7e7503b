/*
 * Makes a small game folder of two archives filled with plain coloured rectangles. Each picture
 * goes through the same steps: a rectangle becomes a palettized texture, a sheet wraps textures
 * with sprite records, the sheets become named archive members, and the archive is written to
 * disk.
 */
#include "tests/kit/game/quick_game.h"

#include <fstream>
#include <vector>

#include "tests/kit/game/game_file_gen.h"

namespace testkit {
namespace {

// A 2^lw x 2^lh texture: colour inside [l, r) x [t, b), transparent outside.
XprTexture shape(uint32_t lw, uint32_t lh, int l, int t, int r, int b, uint32_t colour) {
  XprTexture x;
  x.log_width = lw;
  x.log_height = lh;
  int w = 1 << lw, h = 1 << lh;
  x.indexes.assign(size_t(w) * h, 0);
  for (int y = t; y < b; y++)
    for (int c = l; c < r; c++) x.indexes[size_t(y) * w + c] = 1;
  // Colour 0 has alpha 0, which makes the outside transparent; only entries 0 and 1 are used.
  x.palette.assign(256, 0);
  x.palette[1] = colour;
  return x;
}

// A sheet of n sprite records; record k uses texture pick(k).
std::vector<uint8_t> sheet(uint32_t n, const std::vector<XprTexture>& textures, uint32_t (*pick)(uint32_t) = nullptr) {
  std::vector<XprSprite> sprites;
  // Every record covers its whole texture; without pick they all use texture 0.
  for (uint32_t k = 0; k < n; k++) sprites.push_back({0, 0, 1, 1, pick ? pick(k) : 0});
  return xpr_build(sprites, textures).bytes;
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream in its failed state, so this one test covers both the open and
  // the write.
  return bool(f);
}

}  // namespace

bool quick_game_write(const std::string& dir, bool panels) {
  // Twelve records make number 11, the arrow mark, the last one of its sheet.
  std::vector<AfsMember> spr = {
      {"cos_menu.spr", sheet(12, {shape(4, 3, 2, 1, 12, 5, QUICK_MARK)})},
      {"item.spr", sheet(1, {shape(4, 4, 4, 4, 12, 12, QUICK_ITEM)})},
  };
  for (const char* name : {"katana.spr", "syuri.spr", "scr_1.spr", "re_hp_s.spr"})
    spr.push_back({name, sheet(1, {shape(4, 4, 0, 0, 16, 16, QUICK_DEFAULT)})});
  if (panels) {
    spr.push_back({"saveload.spr", sheet(21, {shape(7, 6, 0, 0, 128, 64, 0xFF203040)})});
    spr.push_back({"mis_menu.spr", sheet(109, {shape(5, 5, 0, 0, 32, 32, 0xC0A0A0A0)})});
  }
  // Records 81, 83 and 85 take textures 1, 2 and 3, and the rest texture 0; the sheet needs 86
  // records to reach number 85.
  auto pick = [](uint32_t k) -> uint32_t { return k == 81 ? 1 : k == 83 ? 2 : k == 85 ? 3 : 0; };
  std::vector<XprTexture> game = {shape(4, 4, 2, 2, 14, 14, 0xFFE0E0E0), shape(4, 4, 2, 2, 14, 14, 0xFFFF8000),
                                  shape(4, 4, 5, 5, 11, 11, 0xFF00E0FF), shape(4, 4, 0, 0, 16, 16, QUICK_CROSSHAIR)};
  return write(dir + "/spr.afs", afs_build(spr)) &&
         write(dir + "/demo.afs", afs_build({{"game.spr", sheet(86, game, pick)}}));
}

}  // namespace testkit
